// The production moments the panel turns into records of the event log.
#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "app/kvr_app.h"
#include "app/kvr_panel.h"
#include "app/parameters/choice_lists.h"
#include "app/parameters/ink_parameters.h"
#include "app/parameters/settings_parameters.h"
#include "app/parameters/status_parameters.h"

namespace {
// The last index InkColourNames names.
constexpr int kLastInkColourIndex = 24;
}  // namespace

bool KvrPanel::RecordProductionEvent(std::int32_t code, std::int32_t colour) {
    record(fmt::format("RecordProductionEvent({}, {})", code, colour));
    KvrApp* app = KvrApp::Instance();
    if (!app || code < 33 || code > 39 || code == 34 || code == 35) return true;
    if (!SettingsParms.EventLogEnableLog) return true;
    EventRecord event{};
    auto describe = [&event](std::uint8_t eventCode, const char* text) {
        event.Code = eventCode;
        std::snprintf(event.Description, sizeof event.Description, "%s", text);
    };
    std::int64_t time = 0;
    switch (code) {
        case 33:
            describe(101, "Remote mode timeout");
            event.Duration = SettingsParms.EventLogRemoteModeTimeout * 60;
            break;
        case 36: {
            // Nothing is known of the off period before the first counters save.
            const std::int64_t lastPower = app->CountersFileTime();
            if (lastPower == 0) return true;
            describe(100, "Power off");
            time = lastPower;
            event.Duration = static_cast<std::int32_t>(std::time(nullptr) - lastPower);
            break;
        }
        case 37:
            if (StatusParms.CurrentMediaCode[0] == 0) return true;
            describe(104, "Media code");
            std::snprintf(event.Notes, sizeof event.Notes, "%s", StatusParms.CurrentMediaCode);
            break;
        default: {  // 38, 39
            describe(code == 38 ? 105 : 106, code == 38 ? "Ink low" : "Ink end");
            // A colour index the table does not name is shown as its number, never read past the names.
            const int index = colour >= 0 && colour < kInkChannels ? InkSetParms.ColorIndex[colour] : -1;
            if (index >= 0 && index <= kLastInkColourIndex)
                std::snprintf(event.Notes, sizeof event.Notes, "Color %d (%s)", colour + 1, InkColourNames[index]);
            else
                std::snprintf(event.Notes, sizeof event.Notes, "Color %d (%d)", colour + 1, index);
            break;
        }
    }
    app->AddEvent(event, time);
    return true;
}
