/*
 * Passes error raising, error registration and panel commands on to the application object. The
 * shorter RaiseError forms end in the one with both values. The object is looked up afresh on each
 * call; while there is none, the bool functions return false and registrations are dropped.
 */
#include "frameworklib/core/control/raise_error.h"

#include "frameworklib/core/app/qvfapp.h"

// Without an application object there is nobody to show the error to.
bool RaiseError(std::int32_t code, std::int32_t value1, std::int32_t value2, const char* text) {
    QVFapp* app = QVFapp::Instance();
    return app && app->RaiseError(code, value1, value2, 0, text);
}

bool RaiseError(std::int32_t code, std::int32_t value1, const char* text) { return RaiseError(code, value1, 0, text); }

bool RaiseError(std::int32_t code, const char* text) { return RaiseError(code, 0, 0, text); }

void RegisterError(std::int32_t code, const char* text, std::int32_t flags) {
    // A null text is registered as an empty string, whereas RaiseError hands its text on
    // unchanged.
    if (QVFapp* app = QVFapp::Instance()) app->RegisterError(code, text ? text : "", flags);
}

void RegisterError(std::int32_t code, std::int32_t value1, const char* text, std::int32_t flags) {
    if (QVFapp* app = QVFapp::Instance()) app->RegisterError(code, value1, text ? text : "", flags);
}

void RegisterError(std::int32_t code, std::int32_t value1, std::int32_t value2, const char* text, std::int32_t flags) {
    if (QVFapp* app = QVFapp::Instance()) app->RegisterError(code, value1, value2, text ? text : "", flags);
}

bool PostPanelCommand(std::int64_t id, std::int64_t value) {
    QVFapp* app = QVFapp::Instance();
    return app && app->PostPanelCommand(id, value);
}
