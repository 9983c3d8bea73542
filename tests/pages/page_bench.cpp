/*
 * Brings up the application, its panel and, on request, a stepped machine inside the test process,
 * and lets a test drive the panel as an operator would. The constructor prepares a working folder,
 * a test clock and the parameter files, opens the panel on a headless screen and waits for the
 * boot; teardown undoes this roughly in reverse. Touches go in as injected mouse events and are
 * handled when the message queue is pumped, while Tick moves the clock and the machine together.
 * Waits for other threads use real time instead and leave the test clock alone. Results come back
 * as widget dumps, a trace of recorded calls and screenshots compared with golden images.
 */
#include "page_bench.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "app/data/media.h"
#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/run/global_objects.h"
#include "app/run/kvr_program.h"
#include "boot_clock.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/panel_dialogs.h"
#include "frameworklib/ui/panel_hooks.h"
#include "frameworklib/ui/qvfkeyboard.h"
#include "frameworklib/ui/qvfmodal.h"
#include "frameworklib/ui/qvfmsgbox.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/machine_run.h"
#include "network/http/qvfhttp.h"
#include "network/rip/netw_ports.h"
#include "pages/unit_calls.h"
#include "platform/winsys/screen.h"
#include "printengine/head_calls.h"
#include "printengine/head_init.h"
#include "state/print_engine_state.h"
#include "printengine/test_draw.h"
#include "state/machine_model.h"
#include "stepped_machine.h"

namespace pagetest {

namespace {

// The menu tests rest on this division: a cell is 99 by 59 pixels inside margins of 4 and 5, since
// 4 + 8 * 99 + 4 = 800 and 5 + 10 * 59 + 5 = 600.
constexpr int kPanelWidth = 800, kPanelHeight = 600, kColumns = 8, kRows = 10;
constexpr auto kBootLimit = std::chrono::seconds(30);
// Machine time run per pass of a waiting loop. A pass sleeps for only 1 ms of real time, so the
// machine can run well ahead of the real clock.
constexpr std::int64_t kWaitStepMs = 10;
// The program's boot on a stepped machine: the start-up sequence and the heads' start take real seconds.
constexpr auto kProgramBootLimit = std::chrono::seconds(60);
constexpr auto kBootStopLimit = std::chrono::seconds(20);
constexpr int kPrinterStateInitialising = 2, kPrinterStateRunning = 3;
constexpr int kHeadsInitialising = 2, kHeadsReady = 3;
constexpr int kCappingPassMs = 1;

// The application with a boot of its own (the parameter files and the media presets, no buses), or the program's.
class BenchApp : public KvrProgram {
public:
    BenchApp(const std::vector<std::string>& arguments, bool programBoot) : programBoot_(programBoot) {
        ParseCommandLine(arguments);
    }
    // Either path must end with booted_ fulfilled, because the bench's constructor blocks in
    // WaitBooted. The program's boot returns early here and leaves that to the base class.
    void BootThread() override {
        if (programBoot_) {
            boottest::onBootThread = true;
            KvrProgram::BootThread();
            return;
        }
        // The presets are scanned before the current one is loaded by name, and the promise is set
        // last, so the constructor goes on only when parameters and media are in place.
        Load();
        MEDIA_Scan(true);
        MEDIA_Load(MEDIA_CurrentName().c_str());
        booted_.set_value();
    }
    bool WaitBooted() const { return bootedFuture_.wait_for(kBootLimit) == std::future_status::ready; }

private:
    bool programBoot_;
};

// Turns a model code into its command line switch; text that already starts with '-' passes
// through unchanged. Table entries without a switch are skipped, so a code that has only such
// entries throws, as an unknown code does.
std::string modelOption(const std::string& model) {
    if (!model.empty() && model[0] == '-') return model;
    const int code = std::atoi(model.c_str());
    for (const MachineModelEntry& m : kMachineModels)
        if (m.option && m.code == code) return m.option;
    throw std::invalid_argument("no machine model " + model);
}

// Keeps a recorded text on one line, so that traces and dumps can be compared line by line. Only
// the newline is replaced; quotes and backslashes stay as they are, so the result cannot be turned
// back without doubt.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

}  // namespace

// Tests match the start of this line, such as "914 ID_MECHPARMS 'Mechanical\nparameters' on=0 en=1
// vis=1", so the order of the fields is part of the contract. An empty icon is written as "-" to
// keep its field filled.
std::string WidgetState::Line() const {
    return fmt::format("{} {} '{}' on={} en={} vis={} col={} icon={} {},{} {}x{}", id, name, escaped(text), on,
                       enabled, visible, colour, icon.empty() ? "-" : icon, x, y, w, h);
}

// Adds the drawn geometry to Line. The optional parts appear only when they apply: an icon box
// needs a positive width and height, and a text box is followed by the area it was laid out in,
// with "cut" in front if it was marked so.
std::string WidgetState::LineWithTexts() const {
    std::string line = Line() + " kind=" + kind;
    if (background) line += " back";
    if (overlays) line += fmt::format(" over={}", overlays);
    if (iconW > 0 && iconH > 0) line += fmt::format(" [icon {},{} {}x{}]", iconX, iconY, iconW, iconH);
    for (const Text& t : texts)
        line += fmt::format(" [{}text {},{} {}x{} in {},{} {}x{}]", t.cut ? "cut " : "", t.x, t.y, t.w, t.h, t.areaX,
                            t.areaY, t.areaW, t.areaH);
    return line;
}

// The order matters: folder and clock come before anything that reads them, parameter files before
// the application, and the application and pages before the panel's window, whose opening starts
// the boot thread.
PageBench::PageBench(BenchOptions options) {
    previousFolder_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    winsys::SetClock(&clock_);
    ResetParmRegistry();
    SetParmFolder(dir_.str());
    // Hour-long times keep the parameter saver's timed work out of a test; teardown puts the
    // default timing back.
    SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});

    if (options.boot) {
        // A program boot uses machine_ without a null check further down, so it brings the stepped
        // machine with it even when the caller did not ask for one.
        options.stepped = true;
        options.switches.push_back("-vk");
    }
    const std::string model = modelOption(options.model);
    std::vector<std::pair<std::string, std::string>> files;
    if (options.stepped) {
        machine_ = std::make_unique<SteppedMachine>(SelectMachineModel(std::vector<std::string>{"ORUfw64", model}),
                                                    options.parameters);
        machine_->WriteDeviceConfigs(dir_.path());
        files = machine_->Wiring();
    }
    files.insert(files.end(), options.parameters.begin(), options.parameters.end());
    // The files are changed before the application exists, so that its boot loads these values.
    // With neither a machine nor parameters the list is empty and no file is touched.
    if (std::string error; !files.empty() && !SetParmsInFiles(dir_.str(), files, error))
        throw std::runtime_error("parameter files: " + error);

    std::vector<std::string> arguments = {"ORUfw64", "-no_logs",
                                          "-framework_path=" + std::string(QV_SOURCE_DIR) + "/frameworklib/data",
                                          model};
    // Inserting at position 2 gives "ORUfw64 -no_logs -no_ctrl -framework_path=... model"; the
    // caller's switches then follow at the end.
    if (!options.stepped) arguments.insert(arguments.begin() + 2, "-no_ctrl");
    arguments.insert(arguments.end(), options.switches.begin(), options.switches.end());
    if (options.boot) {
        // The program's own machine start brings the stepped bus up; it starts the printhead-controller
        // simulators from its working folder.
        machine_->Attach();
        bootClock_ = std::make_unique<boottest::BootClock>(machine_->Stepper(), bootLog_);
        // The service thread that sees the capping arrive polls on the real clock while the waiting command runs
        // the machine's cycles as fast as it can: it looks often, and hands the arrival on at once.
        SetServiceThreadTiming({kCappingPassMs, 0, GetServiceThreadTiming().timedPassMs});
        std::filesystem::create_symlink(std::filesystem::path(QV_BINARY_DIR) / "app/Dravmaster",
                                        dir_.path() / "Dravmaster");
    }
    app_ = std::make_unique<BenchApp>(arguments, options.boot);
    // The log must be attached before the window opens and the boot thread starts, because boot()
    // waits for a line in it.
    if (options.boot) app_->SetCallLog(&bootLog_);
    // The pages are made before the first page is shown, as the program's construction function does.
    for (const PageMaker& page : ProgramPages()) pages_.push_back(page.make());
    InstallPanelDialogs();
    if (!options.errorDialogs) {
        // Installed after the panel's own dialogs so that it takes their place: an error becomes a
        // trace line, and no error window waits for an answer. The failure messages of the
        // constructor and of boot() are built from these lines.
        panel_hooks::ErrorDialog.Install([this](QVFpanel&, const ErrorRecord& error) {
            trace_.Record(fmt::format("ErrorDialog({}, {})", error.code, escaped(error.message)));
            return 0;
        });
    }
    // The number is static and outlives a bench, so it is also set to 0 when no remote panel is
    // wanted.
    KvrPanel::RemotePanelNumber = options.remotePanel ? KvrPanel::kRemotePanelNumber : 0;
    panel_ = std::make_unique<KvrPanel>();
    panel_->commandLine = "ORUfw64 -no_logs";
    panel_->SetLogicalSize(kPanelWidth, kPanelHeight, kColumns, kRows);
    app_->SelectModel();
    // As the program's run does: the start page's background is the model's boot picture.
    panel_->bootImage = app_->BootImage();
    winsys::ScreenOptions screen;
    screen.width = kPanelWidth;
    screen.height = kPanelHeight;
    screen.backend = winsys::Backend::Headless;
    winsys::StartScreen(screen);
    // Opening the window declares the parameters here and starts the boot thread.
    if (!panel_->OpenWindow("panel", false)) throw std::runtime_error("the panel did not open");
    // Blocks without pumping messages, for at most 30 seconds. The cast holds because app_ was
    // made as a BenchApp above.
    if (!static_cast<BenchApp&>(*app_).WaitBooted()) throw std::runtime_error("the boot did not end");
    if (options.boot) {
        // A machine that did not come up is taken down as the bench's end would, before the error goes on.
        try {
            boot();
        } catch (...) {
            // A constructor that throws runs no destructor, so the threads, hooks and global
            // pointers have to be taken down by hand here.
            teardown();
            throw;
        }
    } else if (std::string error; machine_ && !machine_->Start(error)) {
        // The reason for a failed start may have gone to an error dialog, so the recorded ones are
        // added to the message.
        for (const std::string& line : trace_.Lines("ErrorDialog")) error += "; " + line;
        throw std::runtime_error(error);
    }
    SetLevel(options.level);
    Pump();
    // Cleared before the call logs are attached, so the trace a test sees holds nothing from the
    // bench's own start.
    trace_.Clear();
    panel_->SetCallLog(&trace_);
    printengine::SetCallLog(&trace_);
    CTRL_SetCallLog(&trace_);
    PageSetCallLog(&trace_);
    // A replacement that does nothing, so test prints can be asked for without being drawn. It
    // differs from the empty function that teardown installs.
    if (options.recordTestPrints) printengine::hooks::ReplaceTestDraw.Install([](std::int32_t) {});
}

PageBench::~PageBench() { teardown(); }

// Runs once for a bench, from the destructor or from the constructor's failed boot. Running
// commands come first, since they use the panel and the logs. The log pointers are then cleared
// because trace_ is a member and would be left dangling in the globals.
void PageBench::teardown() {
    WaitCommands();
    printengine::hooks::ReplaceTestDraw.Install({});
    PageSetCallLog(nullptr);
    CTRL_SetCallLog(nullptr);
    printengine::SetCallLog(nullptr);
    panel_->SetCallLog(nullptr);
    Pump();
    if (bootClock_) endBoot();
    // The machine's threads redraw the panel through its instance: they end before the panel goes, as in the
    // program's own stop.
    MachineDestroy();
    if (machine_) machine_->Stop();
    panel_->DestroyWindow();
    panel_.reset();
    pages_.clear();
    app_.reset();
    winsys::StopScreen();
    savedHooks_.Restore();
    ResetParmRegistry();
    SetParmFolder("");
    SetParmSaverTiming({});
    // The boot clock was given the machine's stepper, so it goes before machine_.
    bootClock_.reset();
    machine_.reset();
    // clock_ is a member too, so the global pointer to it must not outlive the bench.
    winsys::SetClock(nullptr);
    std::filesystem::current_path(previousFolder_);
}

void PageBench::boot() {
    // The boot goes on past the data files: the network services, the heads, the machine and its start-up
    // sequence, whose commands run the machine's cycles while they wait; the heads then start once the carriage
    // is homed, and while they do the machine's cycles run here, as its loop thread would run them.
    auto waitFor = [this](const std::function<bool()>& done, bool cycles) {
        // The limit is taken anew in each call, so the three waits below may last up to 60 seconds
        // each.
        const auto end = std::chrono::steady_clock::now() + kProgramBootLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            Pump();
            if (cycles) machine_->RunMs(kWaitStepMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    if (!waitFor([this] { return !bootLog_.Lines("Listen(1)").empty(); }, false))
        throw std::runtime_error("the boot did not reach its housekeeping");
    // The join is given a limit of 0 and asked again on each pass, so messages keep being handled
    // while the background threads finish. It is not asked at all until the printer state has left
    // 2.
    if (!waitFor([this] { return app_->PrinterState() != kPrinterStateInitialising && CTRL_JoinBackgroundThreads(0); },
                 false))
        throw std::runtime_error("the start-up sequence did not end");
    // Handles messages still waiting in the queue, so that an error they report is in the trace
    // before the state is judged.
    Pump();
    if (app_->PrinterState() != kPrinterStateRunning) {
        std::string problem =
            fmt::format("the start-up sequence did not end well (printer state {})", app_->PrinterState());
        for (const std::string& line : trace_.Lines("ErrorDialog")) problem += "; " + line;
        throw std::runtime_error(problem);
    }
    // Leaving the initialising state is not enough: the wait ends on any other state once the
    // start has stopped running, and only state 3 counts as success.
    if (!waitFor([] { return !printengine::HeadsInitRunning() && HeadsState.load() != kHeadsInitialising; }, true) ||
        HeadsState.load() != kHeadsReady)
        throw std::runtime_error(fmt::format("the heads did not start (heads state {})", HeadsState.load()));
    if (std::string error; !machine_->Started(error)) throw std::runtime_error(error);
}

void PageBench::endBoot() {
    SetServiceThreadTiming({});
    bootClock_->Release();
    // Only reported, because this also runs from the destructor, where throwing would end the
    // process.
    if (!app_->StopBootThread(kBootStopLimit)) std::fprintf(stderr, "page bench: the boot thread did not end\n");
    HEAD_SetState(0);
    NETW_Stop();
    QVFhttp::Stop();
}

// Changes a copy of the current login, so its other fields keep their values. Level 0 or below
// gets an empty name. The level must fit in a signed byte.
void PageBench::SetLevel(int level) {
    CurrentLogin login = app_->GetCurrentLogin();
    login.name = level > 0 ? "bench" : "";
    login.level = static_cast<std::int8_t>(level);
    app_->SetCurrentLogin(login);
}

// Stops after 100 rounds even if handlers keep posting, so that a page which refreshes itself
// without end cannot hang a test.
void PageBench::Pump() {
    // Messages may post more messages (a posted page change shows a page that posts a refresh).
    for (int round = 0; round < 100 && ::PumpMessages() > 0; ++round) {
    }
}

// The result tells whether the page asked for is really the current one, as the panel may end up
// on another. A null name returns true whatever page follows.
bool PageBench::Show(const char* name) {
    panel_->ShowPage(name);
    Pump();
    QVFpage* current = panel_->CurrentPage();
    return !name || (current && std::string(current->Name()) == name);
}

// The clock moves before the machine's cycles run, so those cycles already see the new time. Both
// move by the same amount.
void PageBench::advance(std::int64_t ms) {
    clock_.AdvanceMillis(ms);
    if (machine_) machine_->RunMs(ms);
}

// Messages are handled after every single tick, so timers fall due one step at a time and not all
// at once after a long jump.
void PageBench::Tick(int n) {
    for (int i = 0; i < n; ++i) {
        advance(kTickMs);
        Pump();
    }
}

// For results that come from other threads. It neither moves the test clock nor runs the machine,
// so a condition that depends on either needs Tick; after 20 real seconds it gives up with false.
bool PageBench::Until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The top window counts only if it is a modal one with running set, so that touches are not sent
// to a window still being opened. Returns null when none appears within Until's limit.
QVFmodal* PageBench::WaitModal() {
    QVFmodal* found = nullptr;
    Until([&] {
        HWND top = QVFwnd::Host().TopWindowHandle();
        auto* window = top ? dynamic_cast<QVFmodal*>(CWnd::FromHandle(top)) : nullptr;
        if (window && window->running) found = window;
        return found != nullptr;
    });
    return found;
}

// True means that the events were injected, not that the window has acted on them: a modal window
// may run on a thread of its own, so callers wait for the effect. An id the window lacks can come
// back as the shared dummy widget, which is refused like null.
bool PageBench::TouchIn(QVFwnd* window, int id) {
    if (!window) return false;
    QVFwidget* w = window->FindWidget(static_cast<std::uint32_t>(id));
    if (!w || w == QVFwnd::DummyWidget()) return false;
    // Modal windows lie over the screen's origin: their widgets' places are screen places.
    const int x = w->x + w->w / 2, y = w->y + w->h / 2;
    winsys::InjectMouse(winsys::MouseAction::Down, x, y);
    winsys::InjectMouse(winsys::MouseAction::Up, x, y);
    Pump();
    return true;
}

bool PageBench::AnswerBox(int button) {
    auto* box = dynamic_cast<QVFmsgbox*>(WaitModal());
    return box && TouchIn(box, QVFmsgbox::kButtonBaseId + button);
}

// Stops with false at the first character that has no key, leaving the keyboard open. The cast to
// unsigned char keeps the key id above the base: where char is signed, byte 0xE9 would otherwise
// count as -23 instead of 233.
bool PageBench::Type(const std::string& text, bool cancel) {
    auto* keyboard = dynamic_cast<QVFkeyboard*>(WaitModal());
    if (!keyboard) return false;
    for (char c : text)
        if (!TouchIn(keyboard, QVFkeyboard::kCharBaseId + static_cast<unsigned char>(c))) return false;
    return TouchIn(keyboard, cancel ? QVFkeyboard::kEscId : QVFkeyboard::kEnterId);
}

// Slots exist whether or not the page uses them, so a slot that is not listed counts as absent.
QVFwidget* PageBench::Widget(int id) {
    if (id < 0 || id >= KvrPanel::kSlotCount) return nullptr;
    QVFwidget& w = panel_->Slot(id);
    return w.listed ? &w : nullptr;
}

bool PageBench::Touch(int id) {
    QVFwidget* w = Widget(id);
    if (!w) return false;
    // The centre is worked out before the press, because handling the press may change the page
    // and with it the slot. Press and release are pumped separately, so the press is fully handled
    // first.
    const int x = w->x + w->w / 2, y = w->y + w->h / 2;
    winsys::InjectMouse(winsys::MouseAction::Down, x, y);
    Pump();
    winsys::InjectMouse(winsys::MouseAction::Up, x, y);
    Pump();
    return true;
}

// Leaves the button pressed; Release ends the hold. Time moves in steps of at most 100 ms with
// messages handled in between, so 250 ms runs as 100, 100 and 50, and repeat timers can fire along
// the way.
bool PageBench::Hold(int id, std::int64_t ms) {
    QVFwidget* w = Widget(id);
    if (!w) return false;
    winsys::InjectMouse(winsys::MouseAction::Down, w->x + w->w / 2, w->y + w->h / 2);
    Pump();
    for (std::int64_t held = 0; held < ms; held += 100) {
        advance(std::min<std::int64_t>(100, ms - held));
        Pump();
    }
    return true;
}

// Looks the widget up again, so if it has left the page meanwhile, no release is sent and the
// result is false.
bool PageBench::Release(int id) {
    QVFwidget* w = Widget(id);
    if (!w) return false;
    winsys::InjectMouse(winsys::MouseAction::Up, w->x + w->w / 2, w->y + w->h / 2);
    Pump();
    return true;
}

bool PageBench::WaitCommands(int limitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // Both conditions are needed for idle: no command marked busy and no command id still set. The
    // limit counts real milliseconds, and the test clock stands still meanwhile.
    while (panel_->asyncBusy.load() || panel_->AsyncCommandId() != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        Pump();
        // A command may wait for the machine in ways of its own: the cycles go on meanwhile.
        if (machine_) machine_->RunMs(kWaitStepMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Handles what the last command posted as it ended, so its effects are on the panel when this
    // returns.
    Pump();
    return true;
}

std::vector<WidgetState> PageBench::Dump() const {
    std::vector<WidgetState> states;
    // The command thread may be drawing meanwhile.
    std::lock_guard lock(panel_->drawMutex);
    // Ids come out in ascending order, and slot 0 is left out.
    for (int id = 1; id < KvrPanel::kSlotCount; ++id) {
        const QVFwidget& w = panel_->Slot(id);
        if (!w.listed) continue;
        WidgetState s;
        s.id = id;
        s.name = w.name;
        // An input field shows its value once it has one; before that, and for other kinds, the
        // raw text is taken.
        s.text = (w.flags & UI_KIND_MASK) == UI_INPUT && w.valueText[0] ? w.valueText : w.rawText;
        s.icon = w.iconSpec;
        s.on = w.on;
        s.enabled = w.enabled;
        s.visible = w.visible;
        s.colour = static_cast<int>(w.flags & UI_LED_MASK);
        s.x = w.x;
        s.y = w.y;
        s.w = w.w;
        s.h = w.h;
        switch (w.kind) {
            case UI_BUTTON: s.kind = "button"; break;
            case UI_INPUT: s.kind = "value"; break;
            case UI_SCROLLBAR: s.kind = "scrollbar"; break;
            case UI_LED: s.kind = "led"; break;
            default: s.kind = "label"; break;
        }
        s.background = w.backSet != 0;
        // Finds the widget that has this one as its child. If several do, the highest id is kept;
        // 0 means none.
        for (int other = 1; other < KvrPanel::kSlotCount; ++other)
            if (panel_->Slot(other).listed && panel_->Slot(other).child == &w) s.overlays = other;
        s.iconX = w.drawnIcon.left;
        s.iconY = w.drawnIcon.top;
        s.iconW = w.drawnIcon.right - w.drawnIcon.left;
        s.iconH = w.drawnIcon.bottom - w.drawnIcon.top;
        for (const QVFwidget::DrawnTextBox& t : w.drawnTexts)
            s.texts.push_back({t.left, t.top, t.right - t.left, t.bottom - t.top, t.areaLeft, t.areaTop,
                               t.areaRight - t.areaLeft, t.areaBottom - t.areaTop, t.cut});
        states.push_back(std::move(s));
    }
    return states;
}

// An empty string means that the widget is not on the page, which tests use to check for absence.
std::string PageBench::Dump(int id) const {
    for (const WidgetState& s : Dump())
        if (s.id == id) return s.Line();
    return "";
}

std::string PageBench::DumpText() const {
    std::string text;
    for (const WidgetState& s : Dump()) text += s.LineWithTexts() + "\n";
    return text;
}

bool PageBench::Screenshot(const std::filesystem::path& path) const { return winsys::Screenshot(path.string()); }

// The screenshot is written to the build folder even when it matches, and the comparison script is
// given a path beside it for a difference image. Its exit code 0 means a match, and its output,
// errors included, becomes the message.
GoldenResult PageBench::MatchesGolden(const std::string& name) const {
    const std::filesystem::path golden = std::filesystem::path(QV_SOURCE_DIR) / "tests/pages/golden" / (name + ".png");
    const std::filesystem::path out = std::filesystem::path(QV_BINARY_DIR) / "tests/pages/golden_out";
    std::filesystem::create_directories(out);
    const std::filesystem::path actual = out / (name + ".png");
    if (!Screenshot(actual)) return {false, "no screenshot " + actual.string()};
    const char* update = std::getenv("QV_UPDATE_GOLDEN");
    // Only the exact value "1" rewrites the golden image. The result is then a success without any
    // comparison, so such a run proves nothing about the look.
    if (update && std::string(update) == "1") {
        std::filesystem::create_directories(golden.parent_path());
        std::filesystem::copy_file(actual, golden, std::filesystem::copy_options::overwrite_existing);
        return {true, "golden rewritten: " + golden.string()};
    }
    qvtest::CommandResult r = qvtest::run("/usr/bin/python3 " + std::string(QV_SOURCE_DIR) +
                                          "/tests/pages/compare_png.py " + golden.string() + " " + actual.string() +
                                          " " + (out / (name + ".diff.png")).string() + " 2>&1");
    return {r.exitCode == 0, r.output};
}

}  // namespace pagetest
