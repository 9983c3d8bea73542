/*
 * Small services the pages call: access to the panel, the UV option, unit conversion and logging.
 * A conversion that fails is reported through the same log line the pages use.
 */
#include "pages/page_helpers.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "app/kvr_app.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/ui/qvfpanel.h"

namespace {

std::int32_t logSource() {
    // Until the application exists and has a nonzero main source, lines go to a source registered
    // once, on first use.
    if (KvrApp* app = KvrApp::Instance(); app && app->LogSource(KvrApp::LogMain) != 0)
        return app->LogSource(KvrApp::LogMain);
    static const std::int32_t source = EventLogger::Instance().RegisterSource("MainApp");
    return source;
}

}  // namespace

QVFpanel* MainPanel() { return QVFpanel::Instance(); }

bool UvMachine() { return KvrApp::Instance() && KvrApp::Instance()->UvOption(); }

std::optional<std::int32_t> MmToEncoderCounts(double mm, double countsPerInch, double offsetCounts, const char* what) {
    // At 25400 counts per inch, 1.2345 mm gives 1234.5, cut to 1234 before the offset is added.
    const double counts = std::trunc(mm * countsPerInch / 25.4) + offsetCounts;
    // Checked while still a double, because casting NaN or an out-of-range value to int32 is
    // undefined.
    if (!std::isfinite(counts) || counts < std::numeric_limits<std::int32_t>::min() ||
        counts > std::numeric_limits<std::int32_t>::max()) {
        PageLog("%s: %.2f mm at %.0f counts per inch is out of range, no command", what, mm, countsPerInch);
        return std::nullopt;
    }
    return static_cast<std::int32_t>(counts);
}

void PageLog(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Longer lines are cut to 511 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    EventLogger::Instance().Printf(logSource(), "%s", text);
}
