#pragma once
// The controller's main panel as the machine side uses it: production events and the command handler for
// the ids the machine posts.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "frameworklib/ui/qvfpanel.h"

constexpr const char* kStartupPageName = "StartupPage";

class KvrPanel : public QVFpanel {
public:
    static KvrPanel* Instance();

    // The model's boot picture; empty until the model is chosen.
    std::string bootImage;

    // The first page: the application's start page, or the framework's while that one does not exist.
    void UpdateStatusIcons() override;

    // Records a production event (33 remote-mode time-out, 38 ink tank low, 39 ink tank empty; value: colour).
    // Records the production event of the code (33 remote-mode timeout, 36 power off, 37 media code, 38/39
    // ink low/end of the colour) when the event log is on; true unless the operator refused.
    bool RecordProductionEvent(std::int32_t code, std::int32_t colour);

    // Ids 9 (pause button), 32 (pause and park), 103 to 105 (media feed keys) go to the machine's handler
    // (MachineHooks::panelCommand); other ids to the panel.
    bool OnCommand(int id, int value, bool async) override;

    // Called off the UI thread (a command-thread handler, the machine's restart) the page change is posted to
    // the UI thread, so that a page is never rebuilt beside its Update.
    static constexpr UINT kShowPageMessage = WM_APP + 0x42;
    void ShowPage(const char* name) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void showPosted();
    std::thread::id uiThread_ = std::this_thread::get_id();
    std::mutex postedMutex_;
    // Page names posted and not yet shown; none: rebuild the current page.
    std::deque<std::optional<std::string>> posted_;
};
