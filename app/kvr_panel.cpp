/*
 * Turns production event codes into event log records, passes a few command ids to the machine's
 * handler and keeps page changes on the UI thread. Event records are built here and stored through
 * the application object. A page change asked on another thread is queued under a mutex and
 * announced by a window message; the UI thread then empties the queue in order. A direct change on
 * the UI thread empties that queue first.
 */
#include "app/kvr_panel.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "app/kvr_app.h"
#include "app/machine_hooks.h"
#include "app/parameters/choice_lists.h"
#include "app/parameters/ink_parameters.h"
#include "app/parameters/settings_parameters.h"
#include "app/parameters/status_parameters.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/start_page.h"

namespace {
// The last index InkColourNames names.
constexpr int kLastInkColourIndex = 24;
}  // namespace

// Null when no panel exists or when the current one is of another class, so callers have to check.
KvrPanel* KvrPanel::Instance() { return dynamic_cast<KvrPanel*>(QVFpanel::Instance()); }

void KvrPanel::UpdateStatusIcons() { ShowPage(QVFpage::Find(kStartupPageName) ? kStartupPageName : kStartPageName); }

// Handles codes 33 and 36 to 39. Every path returns true, also when nothing is recorded because
// the code is not handled, the log is off or there is no application object.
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
    // Only the power-off event sets a time of its own; the others pass 0.
    std::int64_t time = 0;
    switch (code) {
        case 33:
            describe(101, "Remote mode timeout");
            // The setting is multiplied by 60 to give seconds, the unit the power-off duration
            // uses too: 5 becomes 300.
            event.Duration = SettingsParms.EventLogRemoteModeTimeout * 60;
            break;
        case 36: {
            // Nothing is known of the off period before the first counters save.
            const std::int64_t lastPower = app->CountersFileTime();
            if (lastPower == 0) return true;
            describe(100, "Power off");
            time = lastPower;
            // The off period runs from the last counters save to now: a save at 1000 and a start
            // at 4600 give 3600 seconds.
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
            // The text counts colours from 1: colour 2 is shown as "Color 3" with its name. A
            // colour outside the channels has index -1 and shows that number.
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

bool KvrPanel::OnCommand(int id, int value, bool async) {
    switch (id) {
        case 9:
        case 32:
        case 103:
        case 104:
        case 105:
            // GetMachineHooks returns a copy, so the handler runs without the hooks' lock held.
            // With no handler set, the id falls through to the base panel like any other.
            if (auto handler = GetMachineHooks().panelCommand) {
                record(fmt::format("OnCommand({}, {})", id, value));
                return handler(id, value);
            }
            break;
        default:
            break;
    }
    return QVFpanel::OnCommand(id, value, async);
}

void KvrPanel::ShowPage(const char* name) {
    if (!m_hWnd || std::this_thread::get_id() == uiThread_) {
        // Changes asked earlier from other threads come first, so the latest request decides the page.
        showPosted();
        QVFpanel::ShowPage(name);
        return;
    }
    {
        std::lock_guard lock(postedMutex_);
        // A null name is kept as an empty optional, since a std::string cannot be built from null.
        std::optional<std::string> page = name ? std::optional<std::string>(name) : std::nullopt;
        // Repeats of one request change nothing: a burst of rebuilds stays one.
        if (!posted_.empty() && posted_.back() == page) return;
        // Only the newest entry is compared, so A, B, A stays three requests and ends on A.
        posted_.push_back(std::move(page));
    }
    ::PostMessage(m_hWnd, kShowPageMessage, 0, 0);
}

LRESULT KvrPanel::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_CREATE arrives on the thread that creates the window, which may differ from the one that
    // constructed the panel.
    if (message == WM_CREATE) uiThread_ = std::this_thread::get_id();
    if (message != kShowPageMessage) return QVFpanel::WindowProc(message, wParam, lParam);
    showPosted();
    return 0;
}

// The lock covers only taking an entry, not showing it: a page that calls ShowPage while being
// built comes back here and would otherwise lock the same mutex twice. A message that finds the
// queue already emptied does nothing.
void KvrPanel::showPosted() {
    for (;;) {
        std::optional<std::string> page;
        {
            std::lock_guard lock(postedMutex_);
            if (posted_.empty()) break;
            page = std::move(posted_.front());
            posted_.pop_front();
        }
        QVFpanel::ShowPage(page ? page->c_str() : nullptr);
    }
}
