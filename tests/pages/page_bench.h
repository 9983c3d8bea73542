#pragma once
// The program's application object and main panel, headless, in a temporary working folder, for one page
// test or the gallery. See README.md beside this file.
//
//   PageBench bench({.model = 12, .level = 3});
//   bench.Show("Diagnostics");            // ShowPage on the UI thread (this thread), messages pumped
//   bench.Tick();                         // 500 ms of the injected clock: the panel's Refresh(true)
//   bench.Touch(1346);                    // a finger down and up on the control's centre
//   bench.WaitCommands();                 // the command thread has run what StartAsync handed it
//   bench.Dump(1346)                      // "1346 ID_DEBUG 'Motion\nDiagnostics' on=1 en=1 vis=1 ..."
//   bench.Trace().Lines("CTRL_")          // what the pages sent, in order
//   bench.MatchesGolden("menu_parms")     // the screen against golden/menu_parms.png (+-6 per channel)
//
// The machine is the model's own (built and prepared for the model by the program's functions), run with
// "-no_ctrl": the command layer accepts every command without buses, and the trace records what was sent.
// With {.stepped = true} the machine is built and started instead, against the model's device models on the
// stepped field bus (stepped_machine.h), and every Tick or Hold runs its cycles for as much simulated time:
//
//   PageBench bench({.model = "12", .stepped = true});
//   bench.Machine()->Device("Xaxis")->stickBits(0x6041, 0, 0x08, 0x08);   // the drive in fault
//   bench.Tick();                          // 500 ms of cycles: the page sees the axis not ready
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/ui/panel_hooks.h"
#include "platform/winsys/winsys.h"
#include "saved_panel_hooks.h"
#include "test_util.h"

class KvrApp;
namespace boottest {
class BootClock;
}
namespace qvtest {
class SteppedMachine;
}
namespace pagetest {
using qvtest::SteppedMachine;
}
class KvrPanel;
class QVFmodal;
class QVFpage;
class QVFwidget;
class QVFwnd;

namespace pagetest {

struct BenchOptions {
    // A model code (0 to 14) or a model option ("-minitessa").
    std::string model = "12";
    int level = 0;  // the logged-in access level
    std::vector<std::string> switches = {};  // more switches of the program's command line
    // false: a raised error is recorded in the trace ("ErrorDialog(202, Media: x\nCRC mismatch)") and
    // answered with no action, instead of opening the error dialog on this thread.
    bool errorDialogs = false;
    // The panel's remote panel on TCP 9201: only in a network of the test's own.
    bool remotePanel = false;
    // Test prints are only recorded ("TestDraw_Start(id)" in the trace), none runs.
    bool recordTestPrints = false;
    // The program's machine built and running against the model's device models on simulated time, instead of
    // "-no_ctrl".
    bool stepped = false;
    // The program's own boot on that stepped machine, as an operator finds the machine: the parameter and data
    // files, the network services, the machine started and its start-up sequence run, the heads on the
    // printhead-controller simulators the program starts ("-vk"). Implies stepped; the caller runs in a network
    // namespace and a /dev/shm of its own (the page gallery does), since the fixed ports open. A machine that does
    // not come up whole (its start-up sequence fails, its heads do not start, a device does not answer) throws.
    bool boot = false;
    // Values (key, value) written into the parameter group files before they load.
    std::vector<std::pair<std::string, std::string>> parameters = {};
};

// One widget as a page left it.
struct WidgetState {
    int id = 0;
    std::string name, text, icon;
    int on = 0, enabled = 0, visible = 0, colour = 0;
    int x = 0, y = 0, w = 0, h = 0;
    // Each text as drawn: its lines' box, the place it may cover (the widget and the text's slot), and whether it
    // was wider than its place even at the smallest size.
    struct Text {
        int x = 0, y = 0, w = 0, h = 0;
        int areaX = 0, areaY = 0, areaW = 0, areaH = 0;
        bool cut = false;
    };
    std::vector<Text> texts;
    std::string kind;       // "label", "button", "value", "scrollbar" or "led"
    bool background = false;  // a background colour fills the widget
    int overlays = 0;       // the widget this one is drawn over (its control row says so), 0 none
    int iconX = 0, iconY = 0, iconW = 0, iconH = 0;  // the icon as drawn, 0x0 none
    // "id name 'text' on=.. en=.. vis=.. col=.. icon=.. x,y wxh", line feeds written as \n.
    std::string Line() const;
    // Line(), " kind=..", " back" with a background colour, " over=id" for a widget drawn over another, the
    // icon as drawn " [icon x,y wxh]" and each drawn text " [text x,y wxh in x,y wxh]" ("[cut text ...]" for one
    // wider than its place).
    std::string LineWithTexts() const;
};

struct GoldenResult {
    bool ok = false;
    std::string message;
};

class PageBench {
public:
    static constexpr std::int64_t kTickMs = 500;

    explicit PageBench(BenchOptions options = {});
    ~PageBench();
    PageBench(const PageBench&) = delete;
    PageBench& operator=(const PageBench&) = delete;

    KvrApp& App() { return *app_; }
    KvrPanel& Panel() { return *panel_; }
    // The stepped machine's device models and cycles; null without {.stepped = true}.
    SteppedMachine* Machine() { return machine_.get(); }
    winsys::ManualClock& Clock() { return clock_; }
    const std::filesystem::path& Folder() const { return dir_.path(); }
    // What the pages sent, in order: ShowPage and OnCommand of the panel, CTRL_ExecuteCommand, HEAD_ calls,
    // unit Set/Jog/Home, and the raised errors (ErrorDialog) unless the real dialog is asked for.
    qvf::CallLog& Trace() { return trace_; }

    void SetLevel(int level);
    // Shows the page (null: rebuilds the current one) and handles what that posted; false when the named
    // page is not the current page afterwards.
    bool Show(const char* name);
    // Moves the clock on by n refresh periods (and a stepped machine's cycles with it), each followed by the
    // messages that became due.
    void Tick(int n = 1);
    void Pump();

    // A finger on the control's centre: Touch is down and up; Hold keeps it down for ms of the clock.
    bool Touch(int id);
    bool Hold(int id, std::int64_t ms);
    bool Release(int id);
    // Waits (real time, bounded) until the command thread is idle (a stepped machine runs its cycles meanwhile);
    // false when it still runs.
    bool WaitCommands(int limitMs = 5000);

    // Modal windows (message boxes, the keyboard, popups) open on the thread that asks for them: run that
    // work with Aside, answer with the calls below, and collect its result with Result, while this (UI)
    // thread handles the panel's messages.
    template <class F>
    auto Aside(F work) {
        return std::async(std::launch::async, std::move(work));
    }
    template <class R>
    R Result(std::future<R>& result) {
        Until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return result.get();
    }
    // Handles messages until done holds; false after 20 s.
    bool Until(const std::function<bool()>& done);
    // The modal window on top once its loop runs; null when none opens within 20 s.
    QVFmodal* WaitModal();
    bool TouchIn(QVFwnd* window, int id);
    // The open message box's button of that index (0 first).
    bool AnswerBox(int button);
    // Types the text on the open keyboard's keys, then Enter (or Esc with cancel).
    bool Type(const std::string& text, bool cancel = false);

    QVFwidget* Widget(int id);
    // The listed widgets of the panel (the shown page's controls), by id.
    std::vector<WidgetState> Dump() const;
    std::string Dump(int id) const;
    // Every listed widget's LineWithTexts(), one a line.
    std::string DumpText() const;

    // The panel as a PNG.
    bool Screenshot(const std::filesystem::path& path) const;
    // The screen against the golden PNG of that name beside the tests; a failure keeps the picture and a
    // difference image in the test's output folder and says where. QV_UPDATE_GOLDEN=1 rewrites the golden.
    GoldenResult MatchesGolden(const std::string& name) const;

private:
    void advance(std::int64_t ms);
    void boot();
    void endBoot();
    void teardown();

    qvtest::TempDir dir_;
    std::unique_ptr<SteppedMachine> machine_;
    std::unique_ptr<boottest::BootClock> bootClock_;
    qvf::CallLog bootLog_;
    std::filesystem::path previousFolder_;
    qvtest::SavedPanelHooks savedHooks_;
    winsys::ManualClock clock_{100000};
    qvf::CallLog trace_;
    std::unique_ptr<KvrApp> app_;
    std::vector<std::unique_ptr<QVFpage>> pages_;
    std::unique_ptr<KvrPanel> panel_;
};

}  // namespace pagetest
