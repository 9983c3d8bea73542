// The production moments the panel turns into records of the event log: the operator's pause reason (asked
// on the panel's keyboard and list), job start and end, the media code, the power-off period, the end of a
// remote-mode wait and the ink warnings.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/data/event_list.h"
#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/parameters/choice_lists.h"
#include "app/parameters/ink_parameters.h"
#include "app/parameters/options_parameters.h"
#include "app/parameters/settings_parameters.h"
#include "app/parameters/status_parameters.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/text_utils.h"
#include "machine/plotter.h"
#include "printengine/job_start.h"
#include "state/print_engine_state.h"
#include "state/production_events.h"

namespace {

// The last index InkColourNames names.
constexpr int kLastInkColourIndex = 24;
constexpr std::size_t kOrderNumberLength = 15;
constexpr std::size_t kOrderNumberMinimum = 7;
constexpr std::size_t kNotesLength = 40;
constexpr int kListRowHeight = 35;
constexpr const char* kOrderNumberPrompt = "Numero ordine/disposizione";
constexpr const char* kNotesPrompt = "Enter notes";
constexpr const char* kPauseTitle = "Enter pause reason (Elapsed time: %s)";

std::int64_t now() { return qvf::control::WallClockSeconds(); }

bool jobActive() { return JobState.load() != printengine::kJobNone; }

float jobMetres() { return jobActive() ? printengine::JobShown().printedMetres : 0.0f; }

void describe(EventRecord& event, std::uint8_t code, const char* text) {
    event.Code = code;
    std::snprintf(event.Description, sizeof event.Description, "%s", text);
}

// The keyboard on a text of its own; the entry, or nothing when the operator cancelled.
std::optional<std::string> askText(KvrPanel& panel, const char* prompt) {
    // A prototype made once: a parameter cannot be made after the parameters are loaded.
    static QVFparm* prototype = [] {
        auto* parm = new QVFparm("", "", 0, "%s", "");
        parm->SetTextCapacity(QVFparm::kTextSize);
        return parm;
    }();
    QVFparm typed(*prototype);
    typed.SetText("", false);
    if (!panel.EditText(prompt, &typed, 0)) return std::nullopt;
    return typed.TextCopy(false);
}

bool validOrderNumber(const std::string& text) {
    return text.size() >= kOrderNumberMinimum &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool pauseReason(KvrPanel& panel, KvrApp& app) {
    const bool active = jobActive();
    if (active && OptionsParms.LumbrosaOrderNumberRequired && app.orderNumber[0] == 0) {
        std::optional<std::string> entry = askText(panel, kOrderNumberPrompt);
        if (!entry) return false;
        // Checked as kept: a sixteenth character is dropped before the check.
        entry->resize(std::min(entry->size(), kOrderNumberLength));
        if (!validOrderNumber(*entry)) {
            app.orderNumber[0] = 0;
            return false;
        }
        std::snprintf(app.orderNumber, sizeof app.orderNumber, "%s", entry->c_str());
    }
    if (!SettingsParms.EventLogEnableLog) return true;
    const std::int64_t start = IdleSince.load();
    const std::int64_t elapsed = now() - start;
    if (elapsed < SettingsParms.EventLogMinimumPauseTime) return true;

    const EventDefinition* table = app.EventTable();
    std::vector<const EventDefinition*> rows;
    std::vector<std::string> texts;
    for (int i = 0; table && i < EventList::kRows; ++i) {
        if (table[i].Code == 0) continue;
        rows.push_back(&table[i]);
        texts.push_back(fmt::format("{:02d} - {}", table[i].Code,
                                    std::string(table[i].Description, strnlen(table[i].Description,
                                                                              sizeof table[i].Description))));
    }
    if (rows.empty()) {
        // No reason to choose from: asking would only refuse remote mode for ever, so it is not asked and the
        // pause is not recorded.
        EventLogger::Instance().Printf(app.LogSource(KvrApp::LogMain),
                                       "Pause reason not asked: the event table has no event types");
        return true;
    }
    std::vector<const char*> items;
    for (const std::string& t : texts) items.push_back(t.c_str());
    items.push_back(nullptr);
    char duration[kDateTimeBufferSize];
    FormatDateTime(duration, DT_DURATION, elapsed, 0, true);
    char title[128];
    std::snprintf(title, sizeof title, kPauseTitle, duration);
    const int choice = panel.Popup(nullptr, title, items.data(), nullptr, kListRowHeight);
    if (choice <= 0 || choice > static_cast<int>(rows.size())) return false;
    const EventDefinition& type = *rows[choice - 1];

    EventRecord event{};
    event.Code = type.Code;
    std::snprintf(event.Description, sizeof event.Description, "%.*s", static_cast<int>(sizeof type.Description),
                  type.Description);
    if (type.RemarksRequired) {
        std::optional<std::string> notes = askText(panel, kNotesPrompt);
        if (!notes) return false;
        std::snprintf(event.Notes, sizeof event.Notes, "%.*s", static_cast<int>(kNotesLength), notes->c_str());
    }
    event.Duration = static_cast<std::int32_t>(now() - start);
    event.Meters = jobMetres();
    app.AddEvent(event, start);
    // The print engine publishes the record meanwhile: the change goes through its lock.
    if (jobActive()) {
        printengine::PublishJobDisplay([&] {
            ++JobRecord.PauseCounter;
            ++JobRecord.EventCount;
            JobRecord.PauseTime += event.Duration;
        });
    }
    return true;
}

}  // namespace

bool KvrPanel::RecordProductionEvent(std::int32_t code, std::int32_t colour) {
    using namespace production_event;
    record(fmt::format("RecordProductionEvent({}, {})", code, colour));
    KvrApp* app = KvrApp::Instance();
    if (!app) return true;
    if (code == kPauseReason) return pauseReason(*this, *app);
    // The job's end starts the wait in remote mode that kRemoteModeTimeout closes.
    if (code == kEndJob) RemoteWaitStart = now();
    if (code < kRemoteModeTimeout || code > kInkEnd || !SettingsParms.EventLogEnableLog) return true;
    EventRecord event{};
    std::int64_t time = 0;
    switch (code) {
        case kRemoteModeTimeout: {
            describe(event, 101, "Remote mode timeout");
            event.Duration = SettingsParms.EventLogRemoteModeTimeout * 60;
            time = RemoteWaitStart.exchange(0);
            break;
        }
        case kStartJob: {
            describe(event, 102, "Start job");
            const std::int32_t index = app->AddEvent(event, 0);
            app->jobStartEventIndex = index;
            printengine::PublishJobDisplay([&] { JobRecord.FirstEvent = index; });
            return RecordProductionEvent(kMediaCode, 0);
        }
        case kEndJob:
            describe(event, 103, "End job");
            // A job ended from the printer ended when the machine went to local mode.
            if (printengine::CurrentJobRecord().Status == 3) time = IdleSince.load();
            break;
        case kPowerOff: {
            // Nothing is known of the off period before the first counters save.
            const std::int64_t lastPower = app->CountersFileTime();
            if (lastPower == 0) return true;
            describe(event, 100, "Power off");
            time = lastPower;
            event.Duration = static_cast<std::int32_t>(now() - lastPower);
            break;
        }
        case kMediaCode:
            if (StatusParms.CurrentMediaCode[0] == 0) return true;
            describe(event, 104, "Media code");
            std::snprintf(event.Notes, sizeof event.Notes, "%s", StatusParms.CurrentMediaCode);
            event.Meters = jobMetres();
            break;
        default: {  // kInkLow, kInkEnd
            describe(event, code == kInkLow ? 105 : 106, code == kInkLow ? "Ink low" : "Ink end");
            // A colour index the table does not name is shown as its number, never read past the names.
            const int index = colour >= 0 && colour < kInkChannels ? InkSetParms.ColorIndex[colour] : -1;
            if (index >= 0 && index <= kLastInkColourIndex)
                std::snprintf(event.Notes, sizeof event.Notes, "Color %d (%s)", colour + 1, InkColourNames[index]);
            else
                std::snprintf(event.Notes, sizeof event.Notes, "Color %d (%d)", colour + 1, index);
            event.Meters = jobMetres();
            break;
        }
    }
    app->AddEvent(event, time);
    if (code >= kMediaCode && jobActive()) printengine::PublishJobDisplay([] { ++JobRecord.EventCount; });
    return true;
}
