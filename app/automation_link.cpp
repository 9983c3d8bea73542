/*
 * Fills a table of callbacks that lets the automation side report errors, versions and file
 * commits without knowing the application class. The error and version callbacks look up the
 * application instance on each call and do nothing while there is none.
 */
#include "app/automation_link.h"

#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/app/safe_file.h"

namespace {

void raise(const AutoErrorQuery& q) {
    QVFapp* app = QVFapp::Instance();
    if (!app) return;
    ErrorRecord query;
    // The text pointers may be null and become empty strings, so the record is never built from a
    // null pointer.
    query.deviceId = q.deviceId;
    query.deviceName = q.deviceName ? q.deviceName : "";
    query.axis = q.axis;
    query.axisName = q.axisName ? q.axisName : "";
    query.code = q.code;
    query.value1 = q.value1;
    query.value2 = q.value2;
    query.value3 = q.value3;
    query.message = q.text ? q.text : "";
    app->OfferError(app->ExpandError(query, false));
}

void registerError(bool anyDevice, bool anyAxis, std::int32_t code, std::int32_t sub, const char* text,
                   std::int32_t flags) {
    // A negative sub-code is registered as 0, and a null text as an empty one.
    if (QVFapp* app = QVFapp::Instance())
        app->RegisterError(anyDevice ? ErrorDevice::any() : nullptr, anyAxis ? ErrorAxis::Any : ErrorAxis::None, code,
                           sub < 0 ? 0 : sub, 0, 0, text ? text : "", flags);
}

void addVersion(const char* name, const char* version) {
    if (QVFapp* app = QVFapp::Instance()) app->AddVersion(name, version);
}

bool commitFile(const char* path) { return qvf::commitFile(path); }

}  // namespace

void LinkAutomation(QVFapp& app) {
    AutomationServices services;
    services.raise = raise;
    services.registerError = registerError;
    services.addVersion = addVersion;
    services.commitFile = commitFile;
    // These two flags are taken as they stand at this call.
    services.noAuto = app.NoAuto();
    services.debugAuto = app.DebugAuto();
    SetAutomationServices(services);
}
