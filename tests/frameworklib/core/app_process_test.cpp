// Whole-process runs of the application object: the single-instance lock, restart, delayed end and exit
// codes. The restart cases run this test program itself as the application (see probeApp below).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/system/process.h"
#include "writefilterlib/fake_filter.h"
#include "platform/instance/instance.h"
#include "stored_events.h"
#include "test_util.h"
#include "emulator.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qvtest::TempDir;

// Started with QVTEST_APP_RESULTS set, this program is an application whose runs append their
// process id and arguments to "runs.txt" and return the results listed in that variable in turn.
class ProbeApp : public QVFapp {
public:
    std::int32_t Run() override {
        std::vector<std::string> lines;
        {
            std::ifstream in("runs.txt");
            for (std::string l; std::getline(in, l);) lines.push_back(l);
        }
        std::ofstream out("runs.txt", std::ios::app);
        out << CommandLine().CommandLine() << "\n";
        out.close();
        std::string results = std::getenv("QVTEST_APP_RESULTS");
        std::size_t run = lines.size();
        std::size_t pos = 0;
        for (std::size_t i = 0; i < run && pos != std::string::npos; ++i) pos = results.find(',', pos + 1);
        if (pos == std::string::npos) return 0;
        return std::atoi(results.c_str() + (run ? pos + 1 : 0));
    }
};

const bool probeApp = [] {
    if (!std::getenv("QVTEST_APP_RESULTS")) return false;
    if (const char* actions = std::getenv("QVTEST_EMBEDDED_ACTIONS")) {
        // An embedded edition with a write filter; system actions are written down instead of run.
        SetEmbeddedEditionOverride(true);
        auto filter = std::make_shared<qv::writefilter::fake::FakeState>();
        qv::writefilter::fake::select(filter);
        static std::string actionsFile = actions;
        SetSystemActionRunner([](const std::vector<std::string>& arguments) {
            std::ofstream out(actionsFile, std::ios::app);
            for (const auto& a : arguments) out << a << " ";
            out << "\n";
            return 0;
        });
    }
    static ProbeApp app;
    app.InitInstance(qv::platform::processArguments());
}();

std::vector<std::string> readLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

std::string shq(const std::string& s) { return "'" + s + "'"; }

TEST(AppProcess, RestartDelayAndExitCodes) {
    QVTEST_SKIP_UNDER_EMULATOR("starts this i386 program again as the application");
    struct Case {
        const char* results;
        int exitCode;
        std::size_t runs;
        double minSeconds;
    };
    const std::vector<Case> cases = {
        {"7", 7, 1, 0},     // any other result is the exit code
        {"0", 0, 1, 0},
        {"-1,3", 0, 2, 0},  // restart: the old process ends with 0, the new one runs with the same arguments
        {"1", 1, 1, 5.0},   // ends 5 seconds late
    };
    std::string self = qv::platform::programPath();
    for (const auto& c : cases) {
        TempDir dir;
        std::string command = "cd " + shq(dir.str()) + " && TMPDIR=" + shq(dir.str()) +
                              " QVTEST_APP_RESULTS=" + c.results + " " + shq(self) +
                              " -run_once -framework_path=/x 'two words' >out.txt 2>&1";
        auto start = Clock::now();
        auto r = qvtest::run(command);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(r.exitCode, c.exitCode) << c.results;
        EXPECT_GE(seconds, c.minSeconds) << c.results;
        if (c.minSeconds == 0) {
            EXPECT_LT(seconds, 4.0) << c.results;
        }
        ASSERT_TRUE(waitFor([&] { return readLines(dir / "runs.txt").size() >= c.runs; }, std::chrono::seconds(10)))
            << c.results;
        auto runs = readLines(dir / "runs.txt");
        EXPECT_EQ(runs.size(), c.runs) << c.results;
        for (const auto& line : runs) EXPECT_EQ(line, self + " -run_once -framework_path=/x two words") << c.results;
        EXPECT_TRUE(fs::exists(dir / "users.dat"));
        EXPECT_TRUE(fs::exists(dir / "admins.dat"));
    }
}

TEST(AppProcess, EmbeddedEditionInstallsMissingFontsAndReboots) {
    QVTEST_SKIP_UNDER_EMULATOR("starts this i386 program again as the application");
    TempDir dir;
    fs::copy_file(qv::platform::programPath(), dir / "probe");
    fs::create_directories(dir / "Fonts" / "folder.ttf");
    fs::create_directories(dir / "Windows" / "Fonts");
    fs::create_directories(dir / "elsewhere");
    qvtest::writeFile(dir / "Fonts" / "new.ttf", "new font");
    qvtest::writeFile(dir / "Fonts" / ".hidden.ttf", "hidden");
    qvtest::writeFile(dir / "Fonts" / "old.ttf", "shipped");
    qvtest::writeFile(dir / "Windows" / "Fonts" / "old.ttf", "installed");
    std::string command = "cd " + shq((dir / "elsewhere").string()) + " && TMPDIR=" + shq(dir.str()) +
                          " QVTEST_APP_RESULTS=7 QVTEST_EMBEDDED_ACTIONS=" + shq((dir / "actions.txt").string()) + " " +
                          shq((dir / "probe").string()) + " >out.txt 2>&1";

    // First start: the missing font is copied and committed, then the machine reboots.
    EXPECT_EQ(qvtest::run(command).exitCode, 0);
    EXPECT_EQ(qvtest::readFile(dir / "Windows" / "Fonts" / "new.ttf"), "new font");
    EXPECT_EQ(qvtest::readFile(dir / "Windows" / "Fonts" / "old.ttf"), "installed");
    EXPECT_FALSE(fs::exists(dir / "Windows" / "Fonts" / ".hidden.ttf"));
    EXPECT_FALSE(fs::exists(dir / "Windows" / "Fonts" / "folder.ttf"));
    EXPECT_EQ(qvtest::readFile(dir / "actions.txt"), "systemctl reboot --force \n");
    EXPECT_FALSE(fs::exists(dir / "runs.txt"));

    // Next start: every font is present, the program runs in its own folder.
    EXPECT_EQ(qvtest::run(command).exitCode, 7);
    EXPECT_EQ(readLines(dir / "runs.txt").size(), 1u);
    EXPECT_TRUE(fs::exists(dir / "users.dat"));
    EXPECT_EQ(qvtest::readFile(dir / "actions.txt"), "systemctl reboot --force \n");
}

// The controller program itself.
const std::string kProgram = QV_BINARY_DIR "/app/ORUfw64";

TEST(AppProcess, SecondCopyWithRunOnceEndsAtOnce) {
    QVTEST_SKIP_UNDER_EMULATOR("starts this i386 program again as the application");
    TempDir dir;
    const char* tmp = std::getenv("TMPDIR");
    std::string previous = tmp ? tmp : "";
    setenv("TMPDIR", dir.str().c_str(), 1);
    std::string lock = qv::platform::InstanceLock::lockPath(fs::canonical(kProgram).string());
    if (previous.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", previous.c_str(), 1);
    fs::create_directory(dir / "second");

    // The lock held from outside, as a running copy holds it.
    auto held = qvtest::run("cd " + shq((dir / "second").string()) + " && TMPDIR=" + shq(dir.str()) +
                            " timeout 20 flock -n " + shq(lock) + " " + shq(kProgram) + " -run_once; echo $?");
    EXPECT_EQ(held.output, "0\n");
    EXPECT_FALSE(fs::exists(dir / "second" / "users.dat"));  // ended before loading any user file

    // Without a running copy "-run_once" starts normally and holds the lock itself.
    fs::create_directory(dir / "first");
    qvtest::run("cd " + shq((dir / "first").string()) + " && (TMPDIR=" + shq(dir.str()) + " QV_CANBUS_DIR=" +
                shq(dir.str()) + " " + shq(kProgram) +
                " -run_once -no_ctrl >out.txt 2>&1 & echo $! >pid.txt; wait $!; echo $? >rc.txt) >/dev/null 2>&1 &");
    // The shell writes the process id while the program starts: both are awaited.
    ASSERT_TRUE(waitFor(
        [&] { return fs::exists(dir / "first" / "users.dat") && qvtest::lineEnded(dir / "first" / "pid.txt"); },
        std::chrono::seconds(10)))
        << "the first copy did not start";
    pid_t pid = std::atoi(qvtest::readFile(dir / "first" / "pid.txt").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(qvtest::run("flock -n " + shq(lock) + " true").exitCode, 0);
    auto second = qvtest::run("cd " + shq((dir / "second").string()) + " && TMPDIR=" + shq(dir.str()) +
                              " timeout 20 " + shq(kProgram) + " -run_once; echo $?");
    EXPECT_EQ(second.output, "0\n");
    EXPECT_FALSE(fs::exists(dir / "second" / "users.dat"));

    // SIGTERM closes it as closing the panel does: a normal exit that frees the lock.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // The redirection makes the file before the exit code is in it: the code's line is awaited.
    ASSERT_TRUE(waitFor([&] { return qvtest::lineEnded(dir / "first" / "rc.txt"); }, std::chrono::seconds(10)))
        << "no exit code 10 s after SIGTERM: '" << qvtest::readFile(dir / "first" / "rc.txt") << "'";
    EXPECT_EQ(qvtest::readFile(dir / "first" / "rc.txt"), "0\n");
    EXPECT_EQ(qvtest::run("flock -n " + shq(lock) + " true").exitCode, 0);
}

// A start that never reached its user files: show what the program printed, logged and where it waits.
void describeStuckStart(const fs::path& folder) {
    std::string pid = qvtest::readFile(folder / "pid.txt");
    std::string report = "pid: " + pid + "rc: " + qvtest::readFile(folder / "rc.txt") + "output:\n" +
                         qvtest::readFile(folder / "out.txt");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder / "Logs", ec))
        report += "log " + e.path().filename().string() + ":\n" + qvtest::readFile(e.path());
    if (std::atoi(pid.c_str()) > 0)
        report += qvtest::run("timeout 20 gdb -p " + std::to_string(std::atoi(pid.c_str())) +
                              " -batch -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)'")
                      .output;
    ADD_FAILURE() << "the program did not start:\n" << report;
}

// Starts the controller program in folder with the given arguments; its exit code lands in "rc.txt". The tests
// pass "-no_ctrl": without a field bus the boot's start-up error would end the program for a restart.
pid_t startProgram(const fs::path& folder, const std::string& arguments) {
    // Each copy gets a CAN bus folder of its own, so copies started side by side never share a line.
    qvtest::run("cd " + shq(folder.string()) + " && (TMPDIR=" + shq(folder.string()) + " QV_CANBUS_DIR=" +
                shq(folder.string()) + " " + shq(kProgram) + " " +
                arguments + " >out.txt 2>&1 & echo $! >pid.txt; wait $!; echo $? >rc.txt) >/dev/null 2>&1 &");
    if (!waitFor([&] { return fs::exists(folder / "users.dat") && qvtest::lineEnded(folder / "pid.txt"); },
                 std::chrono::seconds(30))) {
        describeStuckStart(folder);
        return 0;
    }
    return std::atoi(qvtest::readFile(folder / "pid.txt").c_str());
}

std::string stopProgram(const fs::path& folder, pid_t pid) {
    // kill(0) would signal the whole process group, the test runner included.
    if (pid <= 0) return "";
    kill(pid, SIGTERM);
    waitFor([&] { return !qvtest::readFile(folder / "rc.txt").empty(); }, std::chrono::seconds(10));
    return qvtest::readFile(folder / "rc.txt");
}

TEST(AppProcess, MachineCountersCarryOverFromRunToRun) {
    QVTEST_SKIP_UNDER_EMULATOR("starts this i386 program again as the application");
    TempDir dir;
    for (std::uint32_t run = 1; run <= 2; ++run) {
        // The marks of the run before would end the waits at once.
        fs::remove(dir / "users.dat");
        fs::remove(dir / "rc.txt");
        pid_t pid = startProgram(dir.path(), "-machine=7 -no_ctrl");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(stopProgram(dir.path(), pid), "0\n");
        const std::string bytes = qvtest::readFile(dir / "counters2.dat");
        ASSERT_EQ(bytes.size(), 2128u) << run;
        std::uint32_t powerCycles = 0;
        std::memcpy(&powerCycles, bytes.data(), sizeof powerCycles);
        EXPECT_EQ(powerCycles, run);
    }
}

TEST(AppProcess, LogOfANormalRunShowsStartAndExit) {
    QVTEST_SKIP_UNDER_EMULATOR("starts this i386 program again as the application");
    struct Case {
        std::string arguments;
        bool logged;
    };
    for (const Case& c : std::vector<Case>{{"-machine=7 -no_ctrl", true}, {"-no_logs -no_ctrl", false}}) {
        TempDir dir;
        pid_t pid = startProgram(dir.path(), c.arguments);
        ASSERT_GT(pid, 0) << c.arguments;
        EXPECT_EQ(stopProgram(dir.path(), pid), "0\n") << c.arguments;
        std::vector<std::string> logs;
        for (const auto& e : fs::directory_iterator(dir / "Logs"))
            if (e.path().extension() == ".log") logs.push_back(qvtest::readFile(e.path()));
        if (!c.logged) {
            EXPECT_TRUE(logs.empty());
            continue;
        }
        ASSERT_EQ(logs.size(), 1u);
        const std::string& log = logs[0];
        EXPECT_NE(log.find(" QVF: Starting log\n"), std::string::npos) << log;
        EXPECT_NE(log.find(" QVF: Application start: " + kProgram + " " + c.arguments + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" QVF: Application exit (result 0)\n"), std::string::npos) << log;
    }
}

TEST(AppProcess, FrameworkParametersAreLoadedAndSaved) {
    QVTEST_SKIP_UNDER_EMULATOR("starts this i386 program again as the application");
    TempDir dir;
    // First run: no parameter file yet, so the defaults are written.
    pid_t pid = startProgram(dir.path(), "-no_ctrl");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(stopProgram(dir.path(), pid), "0\n");
    std::string saved = qvtest::readFile(dir / "QVF.par");
    EXPECT_NE(saved.find("QVF.AdminsLogoutTimer=10\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("QVF.VZB204.PowerDownTimeout=100\n"), std::string::npos) << saved;

    // Second run: a changed value is read back and kept through the exit's save.
    std::string edited = saved;
    edited.replace(edited.find("AdminsLogoutTimer=10"), 20, "AdminsLogoutTimer=42");
    qvtest::writeFile(dir / "QVF.par", edited);
    fs::remove(dir / "users.dat");
    fs::remove(dir / "rc.txt");
    pid = startProgram(dir.path(), "-no_ctrl");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(stopProgram(dir.path(), pid), "0\n");
    EXPECT_NE(qvtest::readFile(dir / "QVF.par").find("QVF.AdminsLogoutTimer=42\n"), std::string::npos);
}

// What cannot be read where a parameter file belongs: reported once, set aside, written anew; the program
// starts and a stop signal still ends it at once.
TEST(AppProcess, UnreadableParameterFileIsSetAsideAndTheProgramEnds) {
    QVTEST_SKIP_UNDER_EMULATOR("starts this i386 program again as the application");
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"empty folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"folder with a file", [](const fs::path& p) {
             fs::create_directory(p);
             qvtest::writeFile(p / "inside", "kept");
         }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        c.make(dir / "QVF.par");
        pid_t pid = startProgram(dir.path(), "-no_ctrl");
        ASSERT_GT(pid, 0) << c.what;
        // Started: the files are loaded and the one set aside is written anew.
        EXPECT_TRUE(waitFor([&] { return fs::is_regular_file(dir / "QVF.par"); }, std::chrono::seconds(20))) << c.what;
        // A stop during the start waits for its end: the time is taken from a program whose start is over.
        EXPECT_TRUE(waitFor([&] { return qvtest::eventStored(dir.path(), kEventCodeMachineReady); },
                            std::chrono::seconds(30)))
            << c.what << ": the start did not end";
        auto asked = Clock::now();
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        EXPECT_TRUE(waitFor([&] { return !qvtest::readFile(dir / "rc.txt").empty(); }, std::chrono::seconds(3)))
            << c.what << ": still running 3 s after SIGTERM";
        EXPECT_EQ(stopProgram(dir.path(), pid), "0\n") << c.what;
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3)) << c.what;
        if (qvtest::readFile(dir / "rc.txt").empty()) kill(pid, SIGKILL);  // never left behind

        EXPECT_TRUE(fs::is_directory(dir / "QVF.par.bad")) << c.what;
        EXPECT_NE(qvtest::readFile(dir / "QVF.par").find("QVF.AdminsLogoutTimer=10\n"), std::string::npos) << c.what;
        if (c.what == "folder with a file") {
            EXPECT_EQ(qvtest::readFile(dir / "QVF.par.bad" / "inside"), "kept");
        }
        std::string log;
        for (const auto& e : fs::directory_iterator(dir / "Logs"))
            if (e.path().extension() == ".log") log += qvtest::readFile(e.path());
        std::size_t reports = 0;
        for (std::size_t at = log.find("QVF.par cannot be read (Is a directory), kept as QVF.par.bad");
             at != std::string::npos; at = log.find("QVF.par cannot be read", at + 1))
            ++reports;
        EXPECT_EQ(reports, 1u) << c.what << "\n" << log.substr(0, 4000);
    }
}

// Other files the program reads at start, each a folder: it neither crashes nor hangs, and ends on a stop signal.
TEST(AppProcess, StoredFilesThatAreFoldersNeitherCrashNorHang) {
    QVTEST_SKIP_UNDER_EMULATOR("starts this i386 program again as the application");
    struct Case {
        std::string file;
        std::string logged;  // what the log says about it, if anything
    };
    const std::vector<Case> cases = {
        {"Languages.csv", "Languages.csv cannot be read"},
        {"counters2.dat", ""},
        {"Devices.par", "Devices.par cannot be read (Is a directory), kept as Devices.par.bad"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::create_directory(dir / c.file);
        pid_t pid = startProgram(dir.path(), "-machine=7 -no_ctrl");
        ASSERT_GT(pid, 0) << c.file;
        // A stop during the start waits for its end: the time is taken from a program whose start is over.
        EXPECT_TRUE(waitFor([&] { return qvtest::eventStored(dir.path(), kEventCodeMachineReady); },
                            std::chrono::seconds(30)))
            << c.file << ": the start did not end";
        auto asked = Clock::now();
        kill(pid, SIGTERM);
        waitFor([&] { return !qvtest::readFile(dir / "rc.txt").empty(); }, std::chrono::seconds(5));
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3)) << c.file;
        EXPECT_EQ(qvtest::readFile(dir / "rc.txt"), "0\n") << c.file << "\n" << qvtest::readFile(dir / "out.txt");
        if (qvtest::readFile(dir / "rc.txt").empty()) kill(pid, SIGKILL);
        std::string log;
        for (const auto& e : fs::directory_iterator(dir / "Logs"))
            if (e.path().extension() == ".log") log += qvtest::readFile(e.path());
        if (!c.logged.empty()) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.file << "\n" << log.substr(0, 3000);
        }
    }
}

// A data folder the program cannot write: the log goes to standard error with the real reason, never nowhere.
TEST(AppProcess, ReadOnlyDataFolderLogsToStandardErrorWithItsReason) {
    QVTEST_SKIP_UNDER_EMULATOR("starts this i386 program again as the application");
    if (qvtest::run("unshare -rm true 2>/dev/null").exitCode != 0) GTEST_SKIP() << "no user namespaces here";
    TempDir dir;
    fs::create_directory(dir / "data");
    fs::create_directory(dir / "run");
    const std::string data = (dir / "data").string(), run = (dir / "run").string();
    // Mounted read-only in a namespace of its own; the lock and the bus live in a writable folder.
    qvtest::run("cd " + shq(run) + " && (TMPDIR=" + shq(run) + " QV_CANBUS_DIR=" + shq(run) +
                " unshare -rm sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" \"$0\" && cd \"$0\" && "
                "exec \"$1\" -machine=7' " + shq(data) + " " + shq(kProgram) +
                " >out.txt 2>&1 & echo $! >pid.txt; wait $!; echo $? >rc.txt) >/dev/null 2>&1 &");
    auto output = [&] { return qvtest::readFile(dir / "run" / "out.txt"); };
    // The shell writes the process id while the program starts: both are awaited.
    bool started = waitFor(
        [&] {
            return output().find("QVF: Application start: ") != std::string::npos &&
                   qvtest::lineEnded(dir / "run" / "pid.txt");
        },
        std::chrono::seconds(30));
    pid_t pid = std::atoi(qvtest::readFile(dir / "run" / "pid.txt").c_str());
    if (pid > 0 && qvtest::readFile(dir / "run" / "rc.txt").empty()) kill(pid, SIGTERM);
    if (!waitFor([&] { return !qvtest::readFile(dir / "run" / "rc.txt").empty(); }, std::chrono::seconds(10)) && pid > 0)
        kill(pid, SIGKILL);
    EXPECT_TRUE(started) << output().substr(0, 3000);
    const std::string out = output();
    EXPECT_NE(out.find("event log: cannot write a log file in 'Logs' (the folder cannot be created: Read-only file "
                       "system), the log goes to standard error"),
              std::string::npos)
        << out.substr(0, 3000);
    EXPECT_NE(out.find(" QVF: Starting log\n"), std::string::npos) << out.substr(0, 3000);
    EXPECT_EQ(out.find("No such file or directory"), std::string::npos) << out.substr(0, 3000);
    // Either a clear failure or a normal end with the log on standard error.
    const std::string rc = qvtest::readFile(dir / "run" / "rc.txt");
    EXPECT_TRUE(rc != "0\n" || out.find(" QVF: Application exit (result 0)\n") != std::string::npos)
        << rc << out.substr(0, 3000);
    EXPECT_TRUE(fs::is_empty(dir / "data"));
}

}  // namespace
