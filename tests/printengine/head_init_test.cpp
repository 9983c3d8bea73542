// Heads start-up and shut-down against controller simulators.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "frameworklib/core/system/process.h"
#include "heads_rig.h"
#include "log_capture.h"
#include "netns.h"
#include "printengine/head_channels.h"
#include "printengine/qvhc_commands.h"
#include "test_util.h"

using namespace engine_test;
using namespace printengine;

namespace {

// A socket slot holds 0 while it is not connected, so adding the comparison results gives the
// number of open command connections.
int connectedCommand() {
    int n = 0;
    for (auto& s : CommandSocket) n += s.load() != 0;
    return n;
}
int connectedLog() {
    int n = 0;
    for (auto& s : LogSocket) n += s.load() != 0;
    return n;
}
// The slots are per controller and board, not per head position, so a board that serves two
// positions counts once. Three controllers with eight boards give 24.
int connectedBoards() {
    int n = 0;
    for (auto& row : BoardSocket)
        for (auto& s : row) n += s.load() != 0;
    return n;
}
// Counts one opcode in all that the simulator has logged so far. A test that cares about one phase
// has to call ClearLog before it, or commands of an earlier start-up are counted too.
int opcodeCount(const dravmaster::Controller& sim, int opcode) {
    int n = 0;
    for (const auto& r : sim.OpcodeLog()) n += r.opcode == opcode;
    return n;
}
// The kernel ends each argument with a null byte, the last one included. With these turned into
// spaces the text ends in a space, which the expected strings must have as well.
std::string cmdline(int pid) {
    std::string s = qvtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (auto& c : s)
        if (c == '\0') c = ' ';
    return s;
}

}  // namespace

TEST(HeadsStartUp, ModelTwelveStartsThreeControllerProgramsAndEndsThem) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    qvtest::TempDir work;
    // The controller program is looked up from the working folder, so a link in the temporary
    // folder is enough to have the built one started from there.
    std::filesystem::create_symlink(std::string(QV_BINARY_DIR) + "/app/Dravmaster", work / "Dravmaster");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    {
        // The rig has a block of its own so that its destructor runs while the working folder is
        // still the temporary one. It gets no simulators in this process: the controllers are the
        // programs that the start-up launches.
        HeadsRig rig(0, {"-vk"});
        // Eight colours on three rows, a controller for each row: three programs with eight boards
        // apiece.
        rig.Layout(8, 3);
        ASSERT_TRUE(rig.Init());
        EXPECT_EQ(HeadsState.load(), 3);
        int pids[3];
        for (int k = 0; k < 3; ++k) {
            pids[k] = ControllerProcess(k);
            ASSERT_GT(pids[k], 0);
            // Controllers are numbered from 0 in the code and from 1 on the command line, so index
            // 0 is started with "-vk1".
            EXPECT_EQ(cmdline(pids[k]), "Dravmaster -vk" + std::to_string(k + 1) + " -small-switch ");
            EXPECT_EQ(getpgid(pids[k]), pids[k]);  // a group of its own
            // getpriority may return -1 as a real value, so errno is cleared before the call to
            // keep a failure distinguishable.
            errno = 0;
            EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pids[k])), 10);
        }
        EXPECT_EQ(ControllerProcess(3), 0);
        EXPECT_EQ(connectedCommand(), 3);
        EXPECT_EQ(connectedLog(), 3);
        EXPECT_EQ(connectedBoards(), 24);
        const auto versions = rig.app.Versions();
        EXPECT_NE(std::find(versions.begin(), versions.end(), "Printheads controller: 3.46"), versions.end());
        EXPECT_NE(std::find(versions.begin(), versions.end(), "Printheads boards : FW:1.2 FPGA:3.4"), versions.end());
        EXPECT_EQ(InstalledHeadList.count, 24u);
        // Column 4 of row 2, both counted from 0, is board 5 of controller 3, whose simulated
        // serial is 10000 + 3 * 100 + 5 = 10305.
        EXPECT_EQ(InstalledHeadList.atPosition[4][2]->serial, 10000 + 300 + 5);

        // Two restarts leave one process per controller.
        for (int restart = 0; restart < 2; ++restart) {
            HEAD_SetState(2);
            // The restart goes on in the start-up thread after the call returns. The end of that
            // thread would also be seen after a failed start, so state 3 is asked for together
            // with it.
            ASSERT_TRUE(qvtest::eventually([] { return !HeadsInitRunning() && HeadsState.load() == 3; },
                                           std::chrono::seconds(30)))
                << "heads state " << HeadsState.load() << ", " << HeadsStatusText() << ", running " << HeadsInitRunning();
            for (int k = 0; k < 3; ++k) {
                EXPECT_NE(ControllerProcess(k), pids[k]);
                // Signal 0 delivers nothing and just checks that the process exists. An ended
                // child that nobody has waited for still exists, so -1 also shows that the
                // start-up collected it.
                EXPECT_EQ(kill(pids[k], 0), -1);  // the earlier one is gone
                // The new number is kept so that the second restart is compared with the first
                // restart's processes, not with the original ones.
                pids[k] = ControllerProcess(k);
            }
            EXPECT_EQ(connectedBoards(), 24);
        }

        HEAD_SetState(0);
        // Checked without waiting: switching off has to close the connections and end the programs
        // before HEAD_SetState returns.
        EXPECT_EQ(connectedCommand() + connectedLog() + connectedBoards(), 0);
        EXPECT_EQ(HeadsState.load(), 0);
        EXPECT_EQ(HeadsStatusText(), "<Heads switched off!>");
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(ControllerProcess(k), 0);
            EXPECT_EQ(kill(pids[k], 0), -1);
        }
        // Only this program's own threads are left: no reader thread.
        auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
        // The task folder has one entry per thread. The limit is an upper bound, far below what
        // readers for 24 boards would add.
        EXPECT_LE(threads, 4);
    }
    std::filesystem::current_path(previous);
}

TEST(HeadsStartUp, ControllerSwitchesByModel) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    qvtest::TempDir work;
    qvtest::writeFile(work / "Dravmaster", "#!/bin/sh\necho \"$@\" >> args.txt\nexec sleep 60\n");
    // A file written by the test has no execute permission until it is given here.
    std::filesystem::permissions(work / "Dravmaster", std::filesystem::perms::owner_all);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    struct Case {
        int model;
        std::string args;
    };
    const Case cases[] = {{3, "-vk1 -mem=800 -large-switch"}, {8, "-vk1 -150dpi"}, {10, "-vk1 -small-switch -300dpi"},
                          {12, "-vk1 -small-switch"},           {9, "-vk1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // The script appends, so the line of the previous model has to go before the next case.
        std::filesystem::remove(work / "args.txt");
        HeadsRig rig(0, {"-vk"}, c.model);
        SetTimeScale(2000);  // nobody answers: the connect gives up at once
        // There is no Layout call here. One board is marked on the first controller by hand, which
        // is why a single program with "-vk1" is expected.
        BoardMask[0] = 1;
        HEAD_StartControllers();
        // The line is there once it ends.
        ASSERT_TRUE(qvtest::eventually([&] {
            const std::string args = qvtest::readFile(work / "args.txt");
            return !args.empty() && args.back() == '\n';
        }));
        EXPECT_EQ(qvtest::readFile(work / "args.txt"), c.args + "\n");
        // The number is taken before the processes are ended, so that the process itself can be
        // asked for afterwards.
        const int pid = ControllerProcess(0);
        EndControllerProcesses();
        EXPECT_EQ(kill(pid, 0), -1);
    }
    // "-simulator" starts none.
    std::filesystem::remove(work / "args.txt");
    {
        HeadsRig rig(0, {"-vk", "-simulator"});
        SetTimeScale(2000);
        BoardMask[0] = 1;
        HEAD_StartControllers();
        EXPECT_EQ(ControllerProcess(0), 0);
        EXPECT_FALSE(std::filesystem::exists(work / "args.txt"));
    }
    std::filesystem::current_path(previous);
}

TEST(HeadsStartUp, EmbeddedMachineRunsTheProgramFromItsOwnFolder) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    qvtest::TempDir work;
    std::filesystem::create_directories(work / "Dravmaster");
    // The program lies in a folder of the same name. The script writes to the parent folder, so
    // args.txt turns up where the test looks for it only if the program was started inside its own
    // folder, and pwd puts that folder on the line.
    qvtest::writeFile(work / "Dravmaster" / "Dravmaster", "#!/bin/sh\necho \"$(pwd) $@\" >> ../args.txt\nexec sleep 60\n");
    std::filesystem::permissions(work / "Dravmaster" / "Dravmaster", std::filesystem::perms::owner_all);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    // The override holds for the whole process, so it is taken back after the rig has gone;
    // otherwise later tests would run as the embedded edition.
    SetEmbeddedEditionOverride(true);
    {
        HeadsRig rig(0, {"-vk"}, 12);
        SetTimeScale(2000);
        BoardMask[0] = 1;
        HEAD_StartControllers();
        // The line is there once it ends.
        ASSERT_TRUE(qvtest::eventually([&] {
            const std::string args = qvtest::readFile(work / "args.txt");
            return !args.empty() && args.back() == '\n';
        }));
        // The canonical path is absolute and has no symbolic links, for the comparison with the
        // folder the shell reports.
        const std::string folder = std::filesystem::canonical(work / "Dravmaster").string();
        EXPECT_EQ(qvtest::readFile(work / "args.txt"), folder + " -vk1 -small-switch\n");
        EndControllerProcesses();
    }
    SetEmbeddedEditionOverride(std::nullopt);
    std::filesystem::current_path(previous);
}

TEST(HeadsStartUp, NoControllerProgramIsLoggedAndFails) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    qvtest::TempDir work;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    const char* path = std::getenv("PATH");
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = path ? path : "";
    // Both the working folder and the search path now lead to an empty folder, so a program
    // installed on the test machine cannot be found by chance.
    setenv("PATH", work.str().c_str(), 1);
    {
        HeadsRig rig(0, {"-vk"});
        rig.Layout(2, 1);
        SetTimeScale(2000);
        qvtest::LogRingCapture log;
        // Init returns true although the heads fail: it tells that the start-up came to its end,
        // and HeadsState tells how.
        ASSERT_TRUE(rig.Init());
        EXPECT_EQ(HeadsState.load(), 7);
        EXPECT_EQ(HeadsStatusText(), "<Heads initialization failed!>");
        auto texts = log.Texts();
        // Finding the text at position 0 is a prefix test, since the rest of the command and the
        // reason follow it in the log line.
        EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                               [](const std::string& t) { return t.rfind("Failed to execute command 'Dravmaster -vk1", 0) == 0; }),
                  texts.end());
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Cannot connect to QVHC #1"), texts.end());
    }
    setenv("PATH", saved.c_str(), 1);
    std::filesystem::current_path(previous);
}

TEST(HeadsStartUp, SimulatedHeadsAreNineThenReady) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    HeadsRig rig(0, {"-vk", "-no_heads"});
    rig.Layout(2, 1);
    SetTimeScale(1);  // the steady-encoder wait (1 s) keeps state 9 visible
    std::vector<int> seen;
    std::atomic<bool> stop{false};
    // The watcher notes a state when it differs from the last one noted. The vector has no lock:
    // the watcher alone uses it until the join, and the test reads it after that.
    std::thread watcher([&] {
        while (!stop) {
            int s = HeadsState.load();
            if (seen.empty() || seen.back() != s) seen.push_back(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(rig.Init());
    stop = true;
    watcher.join();
    // The watcher may stop between two samples and miss the last change, so the final state is
    // added here.
    if (seen.empty() || seen.back() != HeadsState.load()) seen.push_back(HeadsState.load());
    EXPECT_EQ(seen.back(), 3);
    EXPECT_NE(std::find(seen.begin(), seen.end(), 9), seen.end());
    EXPECT_EQ(BoardState[0][1].load(), 3);
    EXPECT_EQ(connectedCommand(), 0);
}

TEST(HeadsStartUp, BootCheckReadsVoltagesAndReachesReady) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    HeadsRig rig(2);
    rig.Layout(3, 2);
    rig.Inks(3);
    ASSERT_TRUE(rig.StartSims());
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(HeadsState.load(), 3);
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 2; ++r) {
            // The indexes run the other way round in the two tables: voltages are kept by column
            // and row, board states by controller and board. Here row r is controller r and column
            // c is its board c.
            EXPECT_FLOAT_EQ(HeadVoltageValues[c][r].offset.load(), rig.sims[r]->VoltageOffset(c)) << c << r;
            EXPECT_FLOAT_EQ(HeadVoltageValues[c][r].sub[2].load(), 22.0f);
            EXPECT_EQ(BoardState[r][c].load(), 3);
        }
    // The encoders were reset once the carriage stood still.
    EXPECT_EQ(opcodeCount(*rig.sims[0], 7), 1);
    EXPECT_FALSE(BoardsUpdating.load());
}

TEST(HeadsStartUp, BootCheckTable) {
    QVTEST_COST(14);
    QVTEST_IN_PRIVATE_NAMESPACE();
    struct Case {
        const char* name;
        std::vector<int> bootStates;  // of controller 1
        int serial;                   // of every board of controller 1
        double boardsPower;
        bool emptyLayout;
        int heads;       // HeadsState at the end
        int cycles;      // polling cycles of the boot check (500 ms each)
        bool updating;
        double scale;    // the long waits faster, while a command keeps 100 ms; the short ones keep a second
    };
    // The cycle counts follow from the half-second cycle: 180 s are 360 polls and 360 s are 720.
    // The last boot state of a list stays for all later polls, so {3, 1} is ready at the second
    // poll, while {3, 0} uses up the raised limit. At scale 50 those 360 s take 7.2 s.
    const Case cases[] = {
        {"ready at once", {1}, 0, 1, false, 3, 1, false, 5},
        {"boards updating, then ready", {3, 1}, 0, 1, false, 3, 2, true, 5},
        {"updating raises the limit to 360 s, once", {3, 0}, 0, 1, false, 7, 720, true, 50},
        {"never booted: 180 s", {0}, 0, 1, false, 7, 360, false, 50},
        {"a serial of 10000 fails", {1}, 10000, 1, false, 7, 1, false, 5},
        {"boards without power", {1}, 0, 0, false, -1, 0, false, 5},
        {"empty layout", {1}, 0, 1, true, 3, 1, false, 5},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        HeadsRig rig(1);
        rig.Layout(2, 1);
        SetTimeScale(t.scale);
        // The ports are cleared after Layout has set them, which leaves controllers that answer
        // but no head position to check.
        if (t.emptyLayout)
            for (int c = 0; c < 2; ++c) SetPort(c, 0, 0);
        SetParm("Status.BoardsPower", t.boardsPower);
        rig.sims[0]->SetBootStates(t.bootStates);
        // A zero in the table keeps the simulator's own serials.
        if (t.serial)
            for (int b = 0; b < 8; ++b) rig.sims[0]->SetSerial(b, t.serial);
        ASSERT_TRUE(rig.StartSims());
        // The counter is global. The case without board power has to show 0 cycles, which a count
        // left by the case before would hide.
        BootCheckCycles = 0;
        ASSERT_TRUE(rig.Init());
        EXPECT_EQ(HeadsState.load(), t.heads);
        EXPECT_EQ(BootCheckCycles.load(), t.cycles);
        EXPECT_EQ(BoardsUpdating.load(), t.updating);
        if (t.heads == 7) {
            EXPECT_EQ(HeadsStatusText(), "<Heads initialization failed!>");
        }
        if (t.heads == -1) {
            EXPECT_EQ(HeadsStatusText(), "<Heads switched off!>");
            // Without board power the start-up stops before it sends the controller a single
            // command.
            EXPECT_EQ(rig.sims[0]->OpcodeLog().size(), 0u);
        }
    }
}

TEST(HeadsStartUp, MovingEncoderRestartsTheSteadyCountAndPowerOffAbortsTheWait) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    HeadsRig rig(1);
    rig.Layout(1, 1);
    ASSERT_TRUE(rig.StartSims());
    SetTimeScale(2);  // a reading every 125 ms, the carriage moving every 5
    std::atomic<bool> moving{true};
    Plotter().XImage.Position = 1000;
    // Reading and then writing the position is enough here because this thread is the one writer
    // while it runs.
    std::thread carriage([&] {
        while (moving) {
            Plotter().XImage.Position = Plotter().XImage.Position + 3;  // each step restarts the count
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The two states are set by hand instead of through Init, because the test has to act while
    // the start-up is still running.
    HEAD_SetState(6);
    HEAD_SetState(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(HeadsInitRunning());
    moving = false;
    // The carriage thread has ended before the start-up is awaited, so the position can no longer
    // change and can be compared with the one sent in the reset.
    carriage.join();
    ASSERT_TRUE(qvtest::eventually([] { return !HeadsInitRunning(); }));
    EXPECT_EQ(HeadsState.load(), 3);
    auto log = rig.sims[0]->OpcodeLog();
    ASSERT_FALSE(log.empty());
    // The encoder reset is the last command of the start-up, and its first word is the position at
    // which the carriage came to rest.
    EXPECT_EQ(log.back().opcode, 7);
    EXPECT_EQ(log.back().words[0], Plotter().XImage.Position);

    // Head power goes off while the carriage is awaited: back to 0, no encoder reset.
    HEAD_SetState(0);
    // The first start-up logged an encoder reset of its own. It is cleared so that the count of 0
    // at the end speaks for the second start-up alone.
    rig.sims[0]->ClearLog();
    moving = true;
    std::thread carriage2([&] {
        while (moving) {
            Plotter().XImage.Position = Plotter().XImage.Position + 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    HEAD_SetState(1);
    // Opcode 33 in the log shows that the start-up has reached the controller, so that the power
    // does not go off before the wait has begun.
    ASSERT_TRUE(qvtest::eventually([&] { return opcodeCount(*rig.sims[0], 33) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Plotter().HeadsPower = 0;
    // The carriage keeps moving until the start-up has ended, so the wait cannot have ended
    // because of a steady encoder.
    ASSERT_TRUE(qvtest::eventually([] { return !HeadsInitRunning(); }));
    moving = false;
    carriage2.join();
    EXPECT_EQ(HeadsState.load(), 0);
    EXPECT_EQ(opcodeCount(*rig.sims[0], 7), 0);
    EXPECT_EQ(BoardState[0][0].load(), 0);
}

TEST(HeadsStartUp, ABoardServingSeveralPositionsIsConnectedOnce) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    HeadsRig rig(1);
    rig.Layout(3, 1);
    // Port 11 is controller 1, board 1, which Layout gave to colour 1. Board 2 is then used by no
    // position, and boards 1 and 3 remain.
    SetPort(1, 0, 11);  // colours 1 and 2 on the same board
    ASSERT_TRUE(rig.StartSims());
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(HeadsState.load(), 3);
    EXPECT_EQ(connectedBoards(), 2);
    // Command and log connection, boards 1 and 3.
    EXPECT_EQ(rig.sims[0]->Connections(), 4);
    // The list holds pointers, so equality means that both positions share one head entry and not
    // just equal values.
    EXPECT_EQ(InstalledHeadList.atPosition[0][0], InstalledHeadList.atPosition[1][0]);
}

TEST(HeadsStartUp, PackageUpdateOfAPhysicalControllerGivesUpAfterThreeAttempts) {
    QVTEST_COST(13);
    QVTEST_IN_PRIVATE_NAMESPACE("1.1.1.1/32", "1.1.2.1/32");
    qvtest::TempDir work;
    // "C:" is the working folder.
    std::filesystem::create_directories(work / "Updates");
    qvtest::writeFile(work / "Updates" / "Dravmaster-346.pkg", "package bytes");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    struct Case {
        bool keepVersion;
        int heads;
        int packages;
    };
    // With keepVersion the simulator goes on reporting 300 after an update, so the start-up sends
    // the package three times and fails with state 7. Without it one package is enough and the
    // heads become ready.
    for (const Case& t : {Case{true, 7, 3}, Case{false, 3, 1}}) {
        SCOPED_TRACE(t.keepVersion);
        HeadsRig rig(0, {}, 2);  // model 2: physical controllers
        rig.Layout(2, 1);
        SetTimeScale(20);
        dravmaster::Options o = dravmaster::PhysicalOptions(1);
        o.version = 300;
        o.keepVersion = t.keepVersion;
        rig.sims.push_back(std::make_unique<dravmaster::Controller>(o));
        ASSERT_TRUE(rig.StartSims());
        ASSERT_TRUE(rig.Init());
        EXPECT_EQ(HeadsState.load(), t.heads);
        EXPECT_EQ(opcodeCount(*rig.sims[0], 25), t.packages);
        for (const auto& r : rig.sims[0]->OpcodeLog())
            if (r.opcode == 25) {
                // The length is that of the file written above: "package bytes" has 13 characters.
                EXPECT_EQ(r.payloadLength, 13);
            }
    }
    std::filesystem::current_path(previous);
}

TEST(HeadsStartUp, RefusedBoardPortIsLoggedAndItsThreadEnds) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    HeadsRig rig(0);
    rig.Layout(2, 1);
    dravmaster::Options o = dravmaster::VirtualOptions(1);
    // The mask has one bit per board counted from 0, so 0b10 refuses the second board. The connect
    // message calls it (1,2), counted from 1, while the thread's message below calls it (0, 1).
    o.refusedBoards = 0b10;
    rig.sims.push_back(std::make_unique<dravmaster::Controller>(o));
    ASSERT_TRUE(rig.StartSims());
    SetTimeScale(50);
    qvtest::LogRingCapture log;
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(BoardSocket[0][1].load(), 0);
    EXPECT_NE(BoardSocket[0][0].load(), 0);
    auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Dataport connect failed(1,2)"), texts.end());
    // The thread ends in its own time after the start-up, so its log line is waited for.
    EXPECT_TRUE(qvtest::eventually([&] {
        auto t = log.Texts();
        return std::find(t.begin(), t.end(), "QVHC_AcknowledgeThread(0, 1) ended") != t.end();
    }));
}

// The program that ends (here from the middle of a test) ends its controller programs with it.
TEST(HeadsStartUp, ExitLeavesNoControllerProgram) {
    // The test runs twice. The outer run starts the same test again as a child process in a
    // private network; the inner run starts the controllers, writes down their process numbers and
    // exits. The outer run then checks that those processes are gone.
    qvtest::TempDir pids;
    if (!std::getenv("QV_NETNS_INSIDE")) {
        // The child inherits the environment, which is how it learns where to leave the process
        // numbers.
        setenv("QV_TEST_PID_FILE", (pids / "pids").c_str(), 1);
        auto run = qvtest::RunTestInPrivateNetwork({}, 120, true);
        unsetenv("QV_TEST_PID_FILE");
        if (!run.available) GTEST_SKIP() << "no private namespace";
        ASSERT_EQ(run.exitCode, 0) << run.output;
        std::istringstream in(qvtest::readFile(pids / "pids"));
        int count = 0;
        for (int pid; in >> pid; ++count) EXPECT_EQ(kill(pid, 0), -1) << pid;
        // An empty or short file would pass the loop above without a check, so the count is
        // checked as well.
        EXPECT_EQ(count, 2);
        return;
    }
    qvtest::TempDir work;
    std::filesystem::create_symlink(std::string(QV_BINARY_DIR) + "/app/Dravmaster", work / "Dravmaster");
    std::filesystem::current_path(work.path());
    HeadsRig* rig = new HeadsRig(0, {"-vk"});  // left for the exit
    rig->Layout(2, 2);
    ASSERT_TRUE(rig->Init());
    ASSERT_EQ(HeadsState.load(), 3);
    std::string list = std::to_string(ControllerProcess(0)) + " " + std::to_string(ControllerProcess(1)) + "\n";
    qvtest::writeFile(std::getenv("QV_TEST_PID_FILE"), list);
    // std::exit does not unwind this function, so the rig's destructor plays no part: the
    // controllers have to be ended by what the program does at its exit. The 0 is what the outer
    // run expects.
    std::exit(0);
}

TEST(HeadsStartUp, PrepareSetsTheHeadGeometryOfTheModel) {
    struct Case {
        int model;
        int group, dpiY, used, data, gap;
    };
    // The numbers belong together: the group factor times the vertical dpi is 600, and times the
    // nozzles used it is the nozzles of data. For model 8 that is 4 * 150 = 600 and 4 * 664 =
    // 2656.
    const Case cases[] = {{8, 4, 150, 664, 2656, 688},   {4, 2, 300, 1328, 2656, 624}, {14, 2, 300, 1328, 2656, 624},
                          {12, 1, 600, 2558, 2558, 432}, {0, 1, 600, 2558, 2558, 432}};
    for (const Case& c : cases) {
        ModelChoice model(c.model);
        // State 6 on its own sets the geometry, so the test needs neither simulators nor a
        // start-up.
        HEAD_SetState(6);
        EXPECT_EQ(NozzleGroupFactor.load(), c.group) << c.model;
        EXPECT_EQ(HeadDpiX.load(), 600) << c.model;
        EXPECT_EQ(HeadDpiY.load(), c.dpiY) << c.model;
        EXPECT_EQ(HeadNozzlesUsed.load(), c.used) << c.model;
        EXPECT_EQ(HeadNozzlesData.load(), c.data) << c.model;
        EXPECT_EQ(HeadRowGap.load(), c.gap) << c.model;
        EXPECT_EQ(PrintResolution.load(), 600);
    }
    EXPECT_EQ(HEAD_SetState(8), 0);  // above 7: nothing
}

TEST(HeadsStartUp, StatusText) {
    struct Case {
        const char* text;
        bool ellipsis;
        int percent;
        const char* shown;
        bool busy;
    };
    // A percentage of -1 stands for none and goes with the busy state; 42 is appended to the text
    // and is not busy. A value of 0 is not busy either, but adds nothing to the text.
    const Case cases[] = {{"<Initializing heads>", true, -1, "<Initializing heads>...", true},
                          {"<Updating head boards>", true, 42, "<Updating head boards>... 42%", false},
                          {"<Head failure!>", false, 0, "<Head failure!>", false},
                          {"", false, -1, "", true}};
    for (const Case& c : cases) {
        HEAD_StatusText(c.text, c.ellipsis, c.percent);
        EXPECT_EQ(HeadsStatusText(), c.shown);
        EXPECT_EQ(HeadsStatusBusy(), c.busy) << c.text;
    }
}
