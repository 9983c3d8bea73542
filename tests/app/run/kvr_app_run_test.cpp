// The application's run without its window: command-line rewrites and model choice, the ordered end and its
// exit codes, the error hook, and the global objects' order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/data/ink_table.h"
#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/run/global_objects.h"
#include "app/run/kvr_program.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpage.h"
#include "log_capture.h"
#include "network/machine_web/machine_data.h"
#include "printengine/job_abort.h"
#include "printengine/job_start.h"
#include "printengine/print_job_record.h"
#include "state/control_port_status.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"
#include "test_util.h"

namespace {

// Stands in for the program in these tests: it takes the switches without the program name,
// answers the link question from two fields instead of a real connection, and makes FinishRun
// callable from outside the class.
class RunApp : public KvrProgram {
public:
    // The name goes in at index 0, so {"-window"} is parsed as "ORUfw64 -window". Parsing is all
    // that happens here; a test that needs the rewrites or the model calls RewriteCommandLine and
    // then SelectModel itself.
    explicit RunApp(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), "ORUfw64");
        ParseCommandLine(arguments);
    }
    // The linked unit: connected until the given simulated time (ms), never when negative.
    std::int64_t linkOpenUntilMs = -1;
    // Borrowed from the test's SimulatedTime, which has to outlive its use here. While it is null,
    // a finite linkOpenUntilMs counts as a closed link.
    std::int64_t* clockMs = nullptr;
    // INT64_MAX is tested first, so a link that stays open needs no clock. The comparison is
    // strict: with a limit of 1300 the link is open at 1299 and closed at 1300.
    bool UnitLinkConnected() const override {
        return linkOpenUntilMs >= 0 && (linkOpenUntilMs == INT64_MAX || (clockMs && *clockMs < linkOpenUntilMs));
    }
    using KvrProgram::FinishRun;
};

// Simulated time: a sleep moves the clock on at once.
class SimulatedTime : public qvf::control::TimeSource {
public:
    // The one counter behind both clocks, so they cannot drift apart: at 1000 ms CounterNs gives
    // 1,000,000,000 and WallUs gives 1,000,000. It moves only through SleepMs or a direct write,
    // so code that polls without sleeping would see time stand still.
    std::int64_t ms = 1000;
    std::int64_t CounterNs() override { return ms * 1000000; }
    std::int64_t WallUs() override { return ms * 1000; }
    void SleepMs(std::uint32_t milliseconds) override { ms += milliseconds; }
};

class AppRun : public testing::Test {
protected:
    // The old folder has to be read before the change, as TearDown returns to it.
    void SetUp() override {
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    // Runs also after a failed ASSERT has left a test early. The time source is reset here for
    // that case, since the SimulatedTime it points to was a local of the test and is already gone.
    // The folder is left before dir_ is destroyed with the fixture.
    void TearDown() override {
        qvf::control::SetTimeSource(nullptr);
        std::filesystem::current_path(cwd_);
    }
    // Replaces the whole file. Binary mode keeps line ends such as "\r\n" exactly as given, and
    // the temporary stream closes at the end of the statement, so the text is on disk before the
    // code under test reads it.
    static void writeSettings(const std::string& text) { std::ofstream("Settings.par", std::ios::binary) << text; }
    qvtest::TempDir dir_;
    std::filesystem::path cwd_;
};

// Matches a part of a line, so whatever the log puts around the text does not matter.
bool contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST_F(AppRun, CommandLineChoosesModelNameBootImageAndFlags) {
    struct Case {
        std::vector<std::string> arguments;
        std::string settings;  // "Settings.par", none when empty
        int model;
        const char* name;
        bool uv, vk, simulator;
    };
    // A switch counts only as a whole argument: "-va4x_old", "-uvx" and names inside a path choose
    // nothing. With "-simulator" the model comes from the settings file, so "-re3" is passed over:
    // 11 with the setting, 0 without it. "-test_pmu" alone ends at model 8 because its rewrite
    // adds "-re3".
    const Case cases[] = {
        {{}, "", 0, "ZOD", false, false, false},
        {{"-no_ctrl", "-va4x"}, "", 9, "VA4x", false, true, false},
        {{"-no_ctrl", "-va4", "-va4x"}, "", 9, "VA4x", false, true, false},
        {{"-no_ctrl", "-va4x", "-va4"}, "", 9, "VA4x", false, true, false},  // the table's order, not the line's
        {{"-no_ctrl", "-va4"}, "", 7, "VA4", false, true, false},
        {{"-no_ctrl", "-vu6", "-uv"}, "", 1, "VU6", true, false, false},
        {{"-no_ctrl", "-vu6", "-vk"}, "", 1, "VU6", false, true, false},
        {{"-no_ctrl", "-derodu", "-uvx"}, "", 3, "DERodu", false, false, false},
        {{"-no_ctrl", "/data/-uv/-va4", "-zod2"}, "", 2, "ZOD2", false, false, false},
        {{"-no_ctrl", "-va4x_old"}, "", 0, "ZOD", false, false, false},
        {{"-simulator", "-re3"}, "Settings.Simulator.Model=11\n", 11, "VA4evo'17", false, true, true},
        {{"-simulator", "-re3"}, "", 0, "ZOD", false, false, true},
        {{"-test_pmu"}, "", 8, "RE3", false, true, false},
    };
    for (const Case& c : cases) {
        // The cases share one folder, so a settings file left by the case before would otherwise
        // decide this one's model.
        std::filesystem::remove("Settings.par");
        if (!c.settings.empty()) writeSettings(c.settings);
        RunApp app(c.arguments);
        // The rewrite has to come before the choice: in the "-test_pmu" case the model switch is
        // not on the line until then.
        app.RewriteCommandLine();
        app.SelectModel();
        std::string line = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(MachineModelCode, c.model) << line;
        EXPECT_EQ(app.CurrentModelName(), c.name) << line;
        EXPECT_EQ(app.MachineModelName(), c.name) << line;
        EXPECT_EQ(app.BootImage(), MachineModelBootImage(c.model)) << line;
        EXPECT_EQ(app.UvOption(), c.uv) << line;
        EXPECT_EQ(app.VirtualControllers(), c.vk) << line;
        EXPECT_EQ(app.IsSimulator(), c.simulator) << line;
        // The simulator is logged in at level 3 without anyone entering a password; the other
        // lines, "-test_pmu" included, start at level 0.
        EXPECT_EQ(app.GetCurrentLogin().level, c.simulator ? 3 : 0) << line;
    }
    // The plain name array repeats the model table's names index for index and has one more
    // element, a null that ends it. A model added to one has to be added to the other at the same
    // place.
    for (int i = 0; i < kMachineModelCount; ++i) EXPECT_STREQ(MachineModelNames[i], kMachineModels[i].displayName);
    EXPECT_EQ(MachineModelNames[kMachineModelCount], nullptr);
}

TEST_F(AppRun, RewritesAddTheirSwitchesOnceAndTheRestartKeepsTheOriginalLine) {
    RunApp app({"-simulator", "-test_pmu", "-window"});
    app.RewriteCommandLine();
    // The given line stays in front and the added switches follow it. What the two rewrites add is
    // not merged, so "-showcursor", "-no_logs", "-no_heads" and "-no_passwd" each stand there
    // twice.
    EXPECT_EQ(app.CommandLine().CommandLine(),
              "ORUfw64 -simulator -test_pmu -window -simulator -showcursor -no_logs -no_heads -no_ctrl -no_passwd "
              "-re3 -showcursor -no_logs -no_heads -no_passwd");
    EXPECT_TRUE(app.TestPmu());
    EXPECT_TRUE(app.ControllerSimulation());
    // The restart starts the program with the original line, which the new run rewrites once again.
    EXPECT_EQ(app.RestartArguments(), (std::vector<std::string>{"ORUfw64", "-simulator", "-test_pmu", "-window"}));
    // Neither rewriting switch is present, so the line comes through unchanged and the restart
    // line equals it.
    RunApp plain({"-window"});
    plain.RewriteCommandLine();
    EXPECT_EQ(plain.CommandLine().CommandLine(), "ORUfw64 -window");
    EXPECT_FALSE(plain.IsSimulator());
    EXPECT_EQ(plain.RestartArguments(), (std::vector<std::string>{"ORUfw64", "-window"}));
}

TEST_F(AppRun, SimulatorModelSettingOutsideTheTableGivesModelZeroAndALogLine) {
    struct Case {
        const char* settings;
        int model;
        bool logged;
    };
    // The table's numbers run from 0 to 14, so 14 and 15 test both sides of the upper limit. The
    // value must be a number as a whole: "7x" is refused, not read as 7, while a carriage return
    // after it is accepted. Model 0 is both a valid setting and the result of a bad one, so the
    // log line is what tells them apart.
    const Case cases[] = {
        {"Settings.Simulator.Model=14\n", 14, false},
        {"Settings.Simulator.Model=0\r\n", 0, false},
        {"Settings.Simulator.Model=15\n", 0, true},
        {"Settings.Simulator.Model=255\n", 0, true},
        {"Settings.Simulator.Model=-1\n", 0, true},
        {"Settings.Simulator.Model=abc\n", 0, true},
        {"Settings.Simulator.Model=7x\n", 0, true},
        {"Settings.Skin=Dark\n", 0, true},  // missing key
        {nullptr, 0, true},                  // missing file
    };
    for (const Case& c : cases) {
        std::filesystem::remove("Settings.par");
        if (c.settings) writeSettings(c.settings);
        // Made anew for each case and before the model is chosen, so it holds this case's lines
        // and none from the one before.
        qvtest::LogRingCapture log;
        // "-va4x" would give model 9 on a line without "-simulator". Expecting 0 for the bad
        // settings shows that the switch is no fallback for them.
        RunApp app({"-simulator", "-va4x"});
        app.RewriteCommandLine();
        app.SelectModel();
        EXPECT_EQ(MachineModelCode, c.model) << (c.settings ? c.settings : "none");
        EXPECT_EQ(contains(log.Texts(), "Settings.Simulator.Model"), c.logged) << (c.settings ? c.settings : "none");
    }
}

TEST_F(AppRun, SkinComesFromTheSettingsFileOrIsTheDefault) {
    struct Case {
        const char* settings;
        const char* skin;
        bool logged;
    };
    // A key with an empty value is treated like a missing file: the default skin and a log line.
    const Case cases[] = {
        {"Settings.Skin=Dark\n", "Dark", false},
        {"Settings.Skin=\n", "Default", true},
        {nullptr, "Default", true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove("Settings.par");
        if (c.settings) writeSettings(c.settings);
        qvtest::LogRingCapture log;
        EXPECT_EQ(KvrApp::SkinFromSettings(), c.skin);
        EXPECT_EQ(contains(log.Texts(), "Settings.Skin"), c.logged);
    }
    // A settings file that cannot be read.
    writeSettings("Settings.Skin=Dark\n");
    std::filesystem::permissions("Settings.par", std::filesystem::perms::none);
    // Root can open the file in spite of its permissions. The check is therefore made only where
    // the file really cannot be opened.
    if (!std::ifstream("Settings.par")) {
        EXPECT_EQ(KvrApp::SkinFromSettings(), "Default");
    }
    std::filesystem::permissions("Settings.par", std::filesystem::perms::owner_all);
}

TEST_F(AppRun, AHugeCommandLineChoosesTheDefaults) {
    // One argument of 65,536 characters, then one that begins with a model switch but is 1005
    // characters long. Model 0 instead of 9 shows that a matching beginning is not enough.
    std::vector<std::string> arguments(1, std::string(64 * 1024, 'x'));
    arguments.push_back("-va4x" + std::string(1000, 'y'));
    RunApp app(arguments);
    app.RewriteCommandLine();
    app.SelectModel();
    EXPECT_EQ(MachineModelCode, 0);
    EXPECT_FALSE(app.IsSimulator());
    EXPECT_FALSE(app.UvOption());
}

TEST_F(AppRun, LoopResultsStopInOrderAndBecomeExitCodes) {
    struct Case {
        std::int32_t result;
        bool simulator;
        std::int32_t code;
        int kind;  // the machine controller's stop
        bool saves;
    };
    // Results 3, 4, 5 and 7 are passed on as the machine controller's stop, the others become 0.
    // An unknown result such as 9 ends like a normal one, with code 0. The simulator changes the
    // code for result 2 alone, to -1, and result 7 is the one that skips saving.
    const Case cases[] = {
        {0, false, 2, 0, true},  {2, false, 0, 0, true}, {2, true, -1, 0, true}, {3, false, 3, 3, true},
        {4, false, 0, 4, true},  {4, true, 0, 4, true},  {5, false, 1, 5, true}, {7, false, 3, 7, false},
        {7, true, 3, 7, false},  {9, false, 0, 0, true},
    };
    for (const Case& c : cases) {
        RunApp app(c.simulator ? std::vector<std::string>{"-simulator"} : std::vector<std::string>{});
        // Counters that were not loaded are not saved at the end, so without this call the
        // "SaveCounters" line would be missing from every case that expects it.
        app.LoadCounters();
        KvrPanel panel;
        qvf::CallLog log;
        app.SetCallLog(&log);
        // A state other than 0, so that the 0 checked at the end comes from FinishRun and not from
        // the start value.
        app.SetPrinterState(3);
        std::vector<std::string> expected = {"SetPrinterState(0)", "ShowPage(StartupPage)"};
        if (c.saves) expected.insert(expected.end(), {"SaveCounters", "ReloadInks(0)"});
        // The heads get the loop's result as it is, the machine controller gets the reduced kind:
        // result 9 gives "HEAD_SetState(9)" but "CTRL_Init(0)".
        expected.insert(expected.end(), {"HEAD_SetState(" + std::to_string(c.result) + ")",
                                         "CTRL_Init(" + std::to_string(c.kind) + ")", "NETW_Stop",
                                         "Exit(" + std::to_string(c.code) + ")"});
        EXPECT_EQ(app.FinishRun(c.result), c.code) << c.result << " " << c.simulator;
        // The whole list is compared, so an added, missing or moved step fails. Result 5 without a
        // link gives the state reset, the start page, the saving, the ink reload, heads, machine,
        // ports and "Exit(1)".
        EXPECT_EQ(log.Lines(), expected) << c.result << " " << c.simulator;
        EXPECT_EQ(app.PrinterState(), 0);
    }
}

// A job still coming in or printing when the loop ends is aborted before the heads, the machine and the ports
// stop, so that none of their stops waits for it; one already aborting or none is left alone.
TEST_F(AppRun, TheEndAbortsAJobInProgressFirst) {
    struct Case {
        std::int32_t state;
        bool aborts;
    };
    using namespace printengine;
    const Case cases[] = {{kJobNone, false}, {kJobReceiving, true}, {kJobPrinting, true}, {kJobAborting, false}};
    for (const Case& c : cases) {
        RunApp app;
        qvf::CallLog log;
        app.SetCallLog(&log);
        // The job state is global and outlives the app, so each case sets it before the end runs
        // and puts it back to kJobNone afterwards.
        JobState = c.state;
        app.FinishRun(4);
        const auto lines = log.Lines();
        // Stops the test here when nothing was logged, as front() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front() == "JOB_Abort", c.aborts) << c.state;
        EXPECT_EQ(JobState.load(), c.state == kJobNone ? kJobNone : kJobAborting) << c.state;
        JobState = kJobNone;
    }
}

TEST_F(AppRun, CountersThatWereNeverLoadedAreNotSavedAtTheEnd) {
    { std::ofstream("counters2.dat", std::ios::binary) << std::string(2128, '\x07'); }
    // LoadCounters is deliberately left out. Saving now would put the app's unloaded values over
    // the 2128 bytes on disk, which is why the file is compared as well as the log.
    RunApp app;
    qvf::CallLog log;
    app.SetCallLog(&log);
    app.FinishRun(4);
    EXPECT_TRUE(log.Lines("SaveCounters").empty());
    std::ifstream in("counters2.dat", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, std::string(2128, '\x07'));
}

TEST_F(AppRun, UpdateWaitsAtMostFiveSecondsForTheLinkedUnitToClose) {
    struct Case {
        std::int64_t openForMs;  // -1 no link; INT64_MAX never closes
        std::int64_t waitedMs;
        const char* last;
    };
    // The clock starts at 1000 ms. A link that stays open is given up at 6000, one that closes at
    // 1300 ends the wait there, and without a link the clock does not move.
    const Case cases[] = {
        {-1, 0, "NETW_Stop"},
        {INT64_MAX, 5000, "LinkStillOpen"},
        {1250, 300, "LinkClosed"},  // relative: closes 300 ms after the wait begins
    };
    for (const Case& c : cases) {
        // Declared before the app, so it is destroyed after it and the clock pointer stays valid
        // for the app's whole life.
        SimulatedTime time;
        qvf::control::SetTimeSource(&time);
        RunApp app;
        app.clockMs = &time.ms;
        // 1250 is just a marker for the relative case and is not itself a time; the limit used is
        // the current time plus 300.
        app.linkOpenUntilMs = c.openForMs == 1250 ? time.ms + 300 : c.openForMs;
        qvf::CallLog log;
        app.SetCallLog(&log);
        const std::int64_t before = time.ms;
        const auto wallStart = std::chrono::steady_clock::now();
        EXPECT_EQ(app.FinishRun(5), 1);
        EXPECT_EQ(time.ms - before, c.waitedMs);
        // Real time stays short even for the simulated five seconds, which shows that the wait
        // sleeps through the time source and not on the real clock.
        EXPECT_LT(std::chrono::steady_clock::now() - wallStart, std::chrono::seconds(2));
        std::vector<std::string> lines = log.Lines();
        ASSERT_GE(lines.size(), 2u);
        // "Exit" is the last line, so the one before it tells how the wait ended. Without a link
        // there is no such line and "NETW_Stop" stands there.
        EXPECT_EQ(lines[lines.size() - 2], c.last);
        // The widget is switched only when a link was open as the end began, whether or not it
        // closed in time.
        EXPECT_EQ(!log.Lines("ShareWidgetState(237, 1)").empty(), c.openForMs >= 0);
        qvf::control::SetTimeSource(nullptr);
    }
}

TEST_F(AppRun, SetErrorDropsFiltersOrRecordsTheError) {
    // The glue application mode's value holder.
    static std::uint8_t glueMode = 0;
    // The holder is given the address of glueMode and is not deleted, so both are static and stay
    // valid after the test returns.
    static QVFparm* holder = new QVFparm(static_cast<const char*>(nullptr), 0, 0, 1, &glueMode, 215, nullptr, "%.0lf");
    ASSERT_NE(holder, nullptr);
    struct Case {
        int glue;
        std::int32_t unit, code, value1, value2, flags;
        const char* message;
        bool accepted;
        bool logged;   // "SetError:" line
        bool event;
        bool aborts;
    };
    // The first row is dropped only as a full match of glue mode 1, unit 103, code 500 and value
    // 58; the next three rows change one of these each and are recorded. Code 905 is refused for
    // value 2 but is an ordinary error for value 1. Flag 0x40 makes an error accepted without log
    // line, event or abort.
    const Case cases[] = {
        {1, 103, 500, 58, 0, 0, "<Wiper>|<Glue>", false, false, false, false},
        {0, 103, 500, 58, 0, 0, "<Wiper>|<Glue>", true, true, true, true},
        {1, 103, 500, 57, 0, 0, "<Wiper>", true, true, true, true},
        {1, 104, 500, 58, 0, 0, "<Ink>", true, true, true, true},
        {0, 0, 905, 2, 0, 0, "<Link>", false, false, false, false},
        {0, 0, 905, 1, 0, 0, "<Link>", true, true, true, true},
        {0, 7, 66, 1, 2, 0x40, "<Filtered>", true, false, false, false},
        {0, 7, 55, 3, 4, 0x01, "<Carriage>|<Wiper not clear>", true, true, true, true},
    };
    for (const Case& c : cases) {
        RunApp app;
        // A new panel for each case, so a pending message can come only from this case's error.
        KvrPanel panel;
        glueMode = static_cast<std::uint8_t>(c.glue);
        holder->SetValue(c.glue);
        // State 5 is one that a recorded error turns into 6, which is how the abort is seen. Both
        // globals are set again for every case, because the one before may have changed them.
        JobState = 5;
        JobErrorCode = 0;
        qvtest::LogRingCapture log;
        ErrorRecord e;
        e.deviceId = c.unit;
        e.code = c.code;
        e.value1 = c.value1;
        e.value2 = c.value2;
        e.flags = c.flags;
        e.shortCode = "#" + std::to_string(c.code);
        e.message = c.message;
        std::string label = e.shortCode + " " + std::to_string(c.value1);
        // Compared as a difference, so events already in the log do not count for this case.
        const std::size_t before = app.ReadEventLog().size();
        EXPECT_EQ(app.SetError(e), c.accepted) << label;
        EXPECT_EQ(contains(log.Texts(), "SetError:"), c.logged) << label;
        EXPECT_EQ(app.ReadEventLog().size() - before, c.event ? 1u : 0u) << label;
        EXPECT_EQ(JobState.load(), c.aborts ? 6 : 5) << label;
        if (c.aborts) {
            EXPECT_EQ(JobErrorCode.load(), c.code) << label;
            EXPECT_EQ(JobErrorValue2.load(), c.value2) << label;
        }
        if (c.flags & 0x40) {
            EXPECT_TRUE(contains(log.Texts(), "EnterLocalMode due to filtered error #66")) << label;
            EXPECT_TRUE(contains(log.Texts(), "CTRL_EnterLocalMode")) << label;
        }
        // The lost link is handed to the panel as its command 30.
        EXPECT_EQ(panel.HasPendingMessage(), c.code == 905 && c.value1 == 2) << label;
    }
    // The holder and the job state live on after the test; left set, they would change how later
    // tests treat an error.
    glueMode = 0;
    holder->SetValue(0);
    JobState = 0;
}

TEST_F(AppRun, ErrorEventIsAZeroedRecordWithTheCodeTitleAndAShortNote) {
    RunApp app;
    JobState = 0;
    struct Case {
        std::string message;
        std::string note;
    };
    // The brackets are removed before the text is cut to 76 characters: 80 letters in brackets
    // still give 76 letters, not 75. An empty message gives an empty note and is still recorded.
    const Case cases[] = {
        {"<Carriage>|<Wiper not clear>", "Carriage|Wiper not clear"},
        {std::string(100, 'a'), std::string(76, 'a')},
        {"<" + std::string(80, 'b') + ">", std::string(76, 'b')},
        {"", ""},
    };
    for (const Case& c : cases) {
        ErrorRecord e;
        e.code = 55;
        e.value1 = 1;
        e.shortCode = "#55,U7";
        e.message = c.message;
        EXPECT_TRUE(app.SetError(e));
        // The newest event is the last one, so it belongs to the error just set.
        EventRecord r = app.ReadEventLog().back();
        // Stamped with the time it was logged.
        EXPECT_NEAR(r.Time, qvf::control::WallClockSeconds(), 5);
        EXPECT_EQ(r.Duration, 0);
        EXPECT_EQ(r.Meters, 0.0f);
        EXPECT_EQ(r.Code, 200);
        EXPECT_STREQ(r.Description, "Error: #55,U7");
        EXPECT_EQ(std::string(r.Notes), c.note);
        // The longest note fills indexes 0 to 75, so index 76 has to hold the end of the string.
        EXPECT_EQ(r.Notes[76], '\0');
        // Nothing past the texts: the record was cleared.
        EXPECT_TRUE(std::all_of(r.Description + std::strlen(r.Description), r.Description + sizeof r.Description,
                                [](char ch) { return ch == 0; }));
    }
    // An idle print engine stays idle; the error is still stored as the job's.
    EXPECT_EQ(JobState.load(), 0);
    EXPECT_EQ(JobErrorCode.load(), 55);
}

// The log is declared outside the inner block because the teardown writes its lines when that
// block ends and the objects go.
TEST(GlobalObjects, BuiltInOrderAndTornDownInReverse) {
    qvf::CallLog log;
    {
        std::unique_ptr<GlobalObjects> globals = BuildGlobalObjects(&log);
        EXPECT_EQ(KvrApp::Instance(), &globals->App());
        // Every page made is found before the panel shows its first page.
        for (const PageMaker& page : ProgramPages()) EXPECT_NE(QVFpage::Find(page.name), nullptr) << page.name;
        EXPECT_EQ(globals->ApplicationHandlers().size(), 26u);
        EXPECT_EQ(globals->ApplicationHandlers().front(), "QVF_HTTP_HTML_MainMenu");
        EXPECT_EQ(globals->ApplicationHandlers().back(), "QVF_HTTP_XJ_EventsLog");
        // A reference into the global objects, so it is used only inside this block.
        const std::vector<WebRoute>& routes = globals->Routes();
        ASSERT_EQ(routes.size(), 24u);
        EXPECT_STREQ(routes.front().patterns, "/");
        EXPECT_STREQ(routes.back().patterns, "/errors");
        struct Level {
            const char* pattern;
            int level, table;
        };
        for (const Level& l : {Level{"/", 0, 1}, Level{"/xml/devices;/json/devices", 0, 0}, Level{"/Backup-*", 4, 1},
                               Level{"/set_parm?*", 4, 1}, Level{"/restore_selection", 4, 1}, Level{"/restore", 4, 1},
                               Level{"/access*", 1, 1}, Level{"/remote*", 5, 0}, Level{"/pid_monitor", 5, 1},
                               Level{"/json/parms", 0, 1}}) {
            // Routes are looked up by their full pattern text, with several patterns in one entry
            // joined by semicolons. The ASSERT guards the reads through the iterator when a
            // pattern is not found.
            auto it = std::find_if(routes.begin(), routes.end(),
                                   [&](const WebRoute& r) { return std::strcmp(r.patterns, l.pattern) == 0; });
            ASSERT_NE(it, routes.end()) << l.pattern;
            EXPECT_EQ(it->level, l.level) << l.pattern;
            EXPECT_EQ(it->table, l.table) << l.pattern;
        }
        // The restore steps come after the backup download, "/restore_selection" before "/restore".
        auto at = [&](const char* p) {
            return std::find_if(routes.begin(), routes.end(), [&](const WebRoute& r) { return !std::strcmp(r.patterns, p); }) -
                   routes.begin();
        };
        EXPECT_LT(at("/Backup-*"), at("/restore_selection"));
        EXPECT_LT(at("/restore_selection"), at("/restore"));
    }
    const std::vector<std::string> built = {"KvrApp",   "PLOTTER",  "UnitBlocks", "ApplicationWebHandlers",
                                            "Pages",    "Monitors", "FrameworkWebHandlers"};
    // The seven names are followed by the same names reversed with "~" in front, 14 lines in all:
    // the first teardown line is "~FrameworkWebHandlers" and the last is "~KvrApp".
    std::vector<std::string> expected = built;
    for (auto it = built.rbegin(); it != built.rend(); ++it) expected.push_back("~" + *it);
    EXPECT_EQ(log.Lines(), expected);
    EXPECT_EQ(KvrApp::Instance(), nullptr);
}

namespace {

TEST_F(AppRun, JobsTheEngineStoresReachTheApplicationsJobListAndItsWebData) {
    // The engine's records in memory are global, so those left by another test would upset the
    // counts below. They are cleared again at the end for the same reason.
    printengine::ClearMemoryRecords();
    // The record starts zeroed and the copy leaves out the last byte, so a longer name is cut but
    // still ends with a zero. An end time of 0 stands for a job not yet finished.
    const auto job = [](const char* name, std::int64_t end) {
        PrintJobRecord record{};
        std::strncpy(record.Name, name, sizeof record.Name - 1);
        record.StartTime = 1700000000;
        record.EndTime = end;
        return record;
    };
    {
        // From here until the block ends, the engine's records go to the application instead of
        // its own memory, which is why StoredPrintJobs is empty below.
        std::unique_ptr<GlobalObjects> globals = BuildGlobalObjects();
        // The engine stores a job at its start, then writes its end over it.
        printengine::StorePrintJob(job("Banner", 0), true);
        // False replaces the stored job instead of adding one, so a single job remains and carries
        // the later end time.
        printengine::StorePrintJob(job("Banner", 1700000100), false);
        const std::vector<PrintJobRecord> jobs = globals->App().CopyPrintJobs(false);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_STREQ(jobs[0].Name, "Banner");
        EXPECT_EQ(jobs[0].EndTime, 1700000100);
        const std::vector<PrintJobRecord> served = machineweb::CopyPrintJobs();
        ASSERT_EQ(served.size(), 1u);
        EXPECT_STREQ(served[0].Name, "Banner");
        EXPECT_TRUE(printengine::StoredPrintJobs().empty());
        EXPECT_TRUE(std::filesystem::exists("printjobs5.dat"));
        // The ink a job used for printing goes to the usage row of its ink, added up over the jobs.
        printengine::AddInkUsage("[R] Black ink", 1, 0.5f);
        // A second amount for the same name and colour is added to the same row: 0.5 and 0.25 give
        // 0.75. All three are exact in binary, so the sum has no rounding error.
        printengine::AddInkUsage("[R] Black ink", 1, 0.25f);
        const std::vector<InkUsageRecord> usage = globals->App().Inks().Usage();
        // The name is turned into a string so that its text is compared; comparing the array
        // itself would compare addresses.
        const auto black = std::find_if(usage.begin(), usage.end(), [](const InkUsageRecord& r) {
            return std::string(r.Name) == "[R] Black ink" && r.Color == 1;
        });
        ASSERT_NE(black, usage.end());
        EXPECT_DOUBLE_EQ(black->ToPrint, 0.75);
    }
    // Without the application the engine keeps its records in memory again.
    printengine::StorePrintJob(job("Later", 0), true);
    ASSERT_EQ(printengine::StoredPrintJobs().size(), 1u);
    EXPECT_STREQ(printengine::StoredPrintJobs()[0].Name, "Later");
    printengine::ClearMemoryRecords();
}

}  // namespace
