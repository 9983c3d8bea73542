// The commands against three controller simulators in the test's own namespace.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "engine_fixture.h"
#include "frameworklib/core/hooks/call_log.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_startup.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/plotter.h"
#include "netns.h"
#include "printengine/head_calls.h"
#include "printengine/qvhc_commands.h"
#include "sim/dravmaster/dravmaster.h"
#include "state/print_engine_state.h"
#include "test_util.h"

using namespace engine_test;
using dravmaster::OpcodeRecord;

namespace {

// Three simulators and the engine's connections to them. Declare it after the EngineApp, so that
// it is destroyed first, and inside the private namespace. The simulators are numbered from 1, the
// engine's calls and the logs from 0.
struct Controllers {
    std::array<std::unique_ptr<dravmaster::Controller>, 3> sims;
    // Returns false at the first simulator that does not start and then connects nothing. The ones
    // already made are stopped by the destructor.
    bool Start() {
        for (int k = 0; k < 3; ++k) {
            sims[k] = std::make_unique<dravmaster::Controller>(dravmaster::VirtualOptions(k + 1));
            if (!sims[k]->Start()) return false;
        }
        return ConnectControllers(3);
    }
    // The engine's connections are closed before the simulators stop, so the engine does not see
    // its peers vanish. After a failed Start some entries are still null and are skipped.
    ~Controllers() {
        CloseControllers();
        for (auto& s : sims)
            if (s) s->Stop();
    }
    void ClearLogs() {
        for (auto& s : sims) s->ClearLog();
    }
    // "opcode w1 .. w7 payload" of each command controller k received.
    std::vector<std::string> Log(int k) const {
        // Each line has nine numbers: the opcode, seven words and the payload's length. Comparing
        // whole lines also catches a stray value in a word that should be 0.
        std::vector<std::string> lines;
        for (const OpcodeRecord& r : sims[k]->OpcodeLog()) {
            std::string line = std::to_string(r.opcode);
            for (std::int32_t w : r.words) line += " " + std::to_string(w);
            lines.push_back(line + " " + std::to_string(r.payloadLength));
        }
        return lines;
    }
};

// Power spitting at each job start while the carriage stands at its capping position (0).
void enablePowerSpitting() {
    // Designed time runs 20 times faster than real time, which shortens the waits between the
    // spitting polls.
    printengine::SetTimeScale(20);
    SetParm("InkSupply.Spitting.OnPrintEnable", 1);
    SetParm("InkSupply.Spitting.OnPrintPowerCount", 5);
    SetParm("Motion.Carriage.CappingPosition", 0);
}

}  // namespace

// Each row makes one call and gives its result, the controller it is meant for and the command
// expected there. The logs of all three simulators are compared, so a command sent to the wrong
// controller fails as well as a missing one.
TEST(ControllerCommands, EachOperationRoundTripsWithThreeSimulators) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app;
    Controllers c;
    ASSERT_TRUE(c.Start());
    std::int32_t version = 0, boards = 0;
    float offset = 0, sub[4] = {};
    char identity[10] = {};
    const float newSub[4] = {1.5f, 2.5f, 3.5f, 4.5f};
    // One mask per controller, the five unused ones 0. With printing disabled the command carries
    // 0 in both words although the same masks are passed.
    const std::int32_t masks[8] = {1, 1, 1};
    const std::string all = "all";

    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        int controller;  // -1: every one
        std::string line;
    };
    // Values are packed into 32-bit words. Floats go as their raw bits, so 1.0f is 1065353216.
    // Text goes low byte first: "AB" is 0x4241 = 16961, and its length 3 with 'x' is 0x7803 =
    // 30723. Temperatures by position go in hundredths, cut and not rounded: 45.678 becomes 4567.
    // In the last row the reply of 4000 comes back as 40.0, and the added 0.5 rounds before the
    // cast.
    const std::vector<Case> cases = {
        {"versions", [&] { return QVHC_GetVersions(1, &version, &boards); }, 1, 1, "21 0 0 0 0 0 0 0 0"},
        {"boot state", [] { return QVHC_GetBootState(0); }, 1, 0, "1 0 0 0 0 0 0 0 0"},
        {"board status", [] { return QVHC_GetBoardStatus(2, 0); }, 2, 2, "3 0 0 0 0 0 0 0 0"},
        {"enable print", [&] { return QVHC_EnablePrint(1, masks); }, 1, -1, "4 -1 1 0 0 0 0 0 0"},
        {"disable print", [&] { return QVHC_EnablePrint(0, masks); }, 1, -1, "4 0 0 0 0 0 0 0 0"},
        {"command 5", [] { return QVHC_Command5(0, 3, 640, 2, 600, 1); }, 1, 0, "5 3 640 2 600 1 0 0 0"},
        {"level map", [] { return QVHC_SetLevelMap(0, 5, 6, 7); }, 1, 0, "6 0 0 5 6 7 0 0 0"},
        {"reset encoder", [] { return QVHC_ResetEncoder(1, -1234); }, 1, 1, "7 -1234 0 0 0 0 0 0 0"},
        {"command 8", [] { return QVHC_Command8(2); }, 1, 2, "8 0 0 0 0 0 0 0 0"},
        {"encoder ratio", [] { return QVHC_SetEncoderRatio(0, 3, 4); }, 1, 0, "9 3 4 0 0 0 0 0 0"},
        {"command 11", [] { return QVHC_Command11(0, 4); }, 4004, 0, "11 4 0 0 0 0 0 0 0"},
        {"temperature", [] { return QVHC_SetTemperature(1, 0, 4550); }, 1, 1, "12 0 4550 0 0 0 0 0 0"},
        {"start job", [] { return QVHC_StartJob(2); }, 8, 2, "13 0 0 0 0 0 0 0 0"},
        {"command 14", [] { return QVHC_Command14(); }, 1, -1, "14 0 0 0 0 0 0 0 0"},
        {"pause", [] { return HEAD_SetPrintPause(1); }, 1, -1, "16 1 0 0 0 0 0 0 0"},
        {"download", [] { return QVHC_Download(1, 0, "0123456789", 10); }, 1, 1, "18 0 10 0 0 0 0 0 10"},
        {"board mask", [] { return QVHC_SetBoardMask(2); }, 1, 2, "19 1 0 0 0 0 0 0 0"},
        {"command 22", [] { return QVHC_Command22(0); }, 1, 0, "22 20000 0 0 0 0 0 0 0"},
        {"power", [] { return QVHC_SetPower(1); }, 1, 1, "23 0 0 0 0 0 0 0 0"},
        {"voltages", [&] { return QVHC_GetHeadVoltages(0, 0, &offset, sub); }, 1, 0, "26 0 0 0 0 0 0 0 0"},
        {"voltage", [] { return HEAD_SetBoardFloat(1, 0, 1.0f); }, 1, 1, "27 0 1065353216 0 0 0 0 0 0"},
        {"status", [] { return QVHC_ReadStatus(0); }, 0, 0, "29 0 0 0 0 0 0 0 0"},
        {"fire", [] { return QVHC_SetFire6(0); }, 1, 0, "34 256 1 100 0 0 0 0 0"},
        {"command 35", [] { return QVHC_Command35(0, 0); }, 0xFF, 0, "35 0 0 0 0 0 0 0 0"},
        {"command 36", [] { return QVHC_Command36(0, 0, 0xF); }, 1, 0, "36 0 15 0 0 0 0 0 0"},
        {"sub-voltages", [&] { return HEAD_SetBoardBlock(2, 0, newSub); }, 1, 2,
         "39 0 1069547520 1075838976 1080033280 1083179008 0 0 0"},
        {"update progress", [] { return QVHC_GetUpdateProgress(); }, 100, -1, "40 0 0 0 0 0 0 0 0"},
        {"command 41", [] { return QVHC_Command41(25); }, 1, -1, "41 25 0 0 0 0 0 0 0"},
        {"text", [] { return QVHC_SendText("AB", 3, 'x'); }, 1, -1, "43 16961 0 30723 0 0 0 0 0"},
        {"XT", [] { return QVHC_SetHeadXT(0, 1, "XT12", 5, 6); }, 1, 0, "44 1 842093656 5 6 0 0 0 0"},
        {"serial", [&] { return QVHC_ReadHeadSerial(2, 1, identity); }, 10302, 2, "45 1 0 0 0 0 0 0 0"},
        {"spit", [] { return QVHC_HeadSpit(2, 0); }, 1, -1, "46 0 10 0 0 0 2 0 0"},
        {"heads on", [] { return QVHC_Command47(1); }, 1, -1, "47 1 0 0 0 0 0 0 0"},
        {"temperature by position", [] { return HEAD_SetHeadTemperature(1, 0, 45.678f); }, 1, 1, "12 0 4567 0 0 0 0 0 0"},
        {"empty position",
         [] {
             // This port leads to no board, so the call must return 0 and, as the row's line is
             // empty, no controller may receive anything. The changed entry stays in the global
             // table; the row after this one uses another position.
             HeadsLayoutTable[5][0].port = 20;
             return HEAD_SetHeadTemperature(5, 0, 45.0f);
         },
         0, 0, ""},
        {"command 11 by position", [] { return static_cast<int>(HEAD_Command11(0, 0) * 100 + 0.5f); }, 4000, 0,
         "11 0 0 0 0 0 0 0 0"},
    };
    for (const Case& t : cases) {
        // Cleared before each call, so that a log holds what this one call sent.
        c.ClearLogs();
        EXPECT_EQ(t.call(), t.result) << t.name;
        for (int k = 0; k < 3; ++k) {
            std::vector<std::string> expected;
            // An empty line expects silence everywhere, whatever controller the row names.
            if (!t.line.empty() && (t.controller == -1 || t.controller == k)) expected.push_back(t.line);
            // Reading the versions takes two commands: opcode 0 comes before the opcode 21 given
            // in the row.
            if (std::strcmp(t.name, "versions") == 0 && k == 1) expected.insert(expected.begin(), "0 0 0 0 0 0 0 0 0");
            EXPECT_EQ(c.Log(k), expected) << t.name << " controller " << k;
        }
    }
    // The calls above filled these through references, so they are checked once the whole table
    // has run.
    EXPECT_EQ(version, 346);
    EXPECT_EQ(boards, 0x01020304);
    EXPECT_FLOAT_EQ(offset, 0.5f);
    EXPECT_FLOAT_EQ(sub[3], 23.0f);
    // The identity is ten bytes without a terminating zero, so its length is given explicitly.
    EXPECT_EQ(std::string(identity, 10), c.sims[2]->Identity(1));
}

TEST(ControllerCommands, ControllersWithoutBoardsGetNothing) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app;
    Controllers c;
    ASSERT_TRUE(c.Start());
    // A controller with an empty board mask stays connected but is to be left out of every
    // all-controller command below.
    BoardMask[1] = 0;
    c.ClearLogs();
    std::uint8_t counters[8][kDropCounterBytes] = {};
    EXPECT_EQ(QVHC_HeadSpit(2, 0), 1);
    EXPECT_EQ(QVHC_GetHeadSpit(), 0);  // just started: not done yet
    EXPECT_EQ(QVHC_ReadDropCounters(counters), 1);
    EXPECT_EQ(QVHC_Command32(), 1);
    EXPECT_EQ(QVHC_Command47(1), 1);
    EXPECT_EQ(QVHC_GetUpdateProgress(), 100);
    ResetEncoder(77);
    EXPECT_EQ(HEAD_ReadStatusAll(), 0);
    EXPECT_TRUE(c.Log(1).empty());
    // Eight calls were made above, and each sent exactly one command to a controller with boards.
    EXPECT_EQ(c.Log(0).size(), 8u);
    EXPECT_EQ(c.Log(2).back(), "29 0 0 0 0 0 0 0 0");
    // The rows go by controller number and are not packed together: the skipped controller's row
    // stays 0 and controller 2 still fills row 2.
    EXPECT_EQ(counters[1][0], 0);
    EXPECT_EQ(counters[2][0], 1);
}

TEST(ControllerCommands, SpittingIsDoneAfterAFewPolls) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app;
    Controllers c;
    ASSERT_TRUE(c.Start());
    qvtest::LogRingCapture log;
    ASSERT_EQ(QVHC_HeadSpit(2, 0), 1);
    // Never reached as a count of its own.
    int polls = 1;
    while (!QVHC_GetHeadSpit() && polls < 10) ++polls;
    // The count starts at 1 because the loop's condition already makes the first poll. With two
    // "not done" answers and then a "done" it ends at 3. The limit of 10 ends the loop if the
    // spitting is never reported done.
    EXPECT_EQ(polls, dravmaster::kSpitPollsUntilDone);
    int ok = 0;
    // rfind from position 0 matches at the start of the text alone, so this counts the lines
    // beginning with the prefix. One is expected from each controller.
    for (const auto& t : log.Texts()) ok += t.rfind("QVHC_GetHeadSpit ok on Dravmaster[", 0) == 0;
    EXPECT_EQ(ok, 3);
}

TEST(ControllerCommands, StatusOfAllTakesAQuarterSecondEachAndNothingUnderEmergencyHalt) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app;
    Controllers c;
    ASSERT_TRUE(c.Start());
    c.sims[0]->SetStatus(0x10);
    c.sims[2]->SetStatus(0x01);
    auto start = std::chrono::steady_clock::now();
    // The answers are merged into one value: 0x10 from controller 0 and 0x01 from controller 2
    // give 0x11. They share no bit, so a lost answer would show.
    EXPECT_EQ(HEAD_ReadStatusAll(), 0x11);
    // Three controllers at 250 ms each give the lower bound of 750 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(750));
    Plotter().EmergencyStop = 1;
    c.ClearLogs();
    start = std::chrono::steady_clock::now();
    // The simulators still hold their status values, so the 0 and the quick return show that
    // nobody was asked.
    EXPECT_EQ(HEAD_ReadStatusAll(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // The plotter's state is global and would otherwise keep the halt for the tests that follow.
    Plotter().EmergencyStop = 0;
    EXPECT_TRUE(c.Log(0).empty());
}

// Replies in pieces, late, cut off or never: the caller gets the whole reply or 0, never waits past the
// transfer limit, and a controller that does not answer in time loses its connection while the others go on.
TEST(ControllerCommands, FaultyControllers) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app;
    struct Case {
        const char* faults;
        int status;         // what QVHC_ReadStatus(1) gives
        bool keepsSocket;   // the command connection stays
        int progress;       // what the all-controller progress query gives
    };
    const Case cases[] = {
        {"pieces", 7, true, 100},
        {"slow", 7, true, 100},
        {"close", 0, true, 100},  // the peer closed: the next command fails at once
        {"silent", 0, false, 100},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.faults);
        // New simulators and connections for each case, because a fault can cost controller 1 its
        // connection.
        Controllers c;
        ASSERT_TRUE(c.Start());
        printengine::SetTimeScale(20);  // the 5 s limit in 250 ms
        dravmaster::Faults f = dravmaster::ParseFaults(t.faults);
        // 50 ms lies well below the shortened limit of 250 ms, so the slow case tests a late reply
        // and not a time-out.
        f.slowDelay = std::chrono::milliseconds(50);
        c.sims[1]->SetFaults(f);
        c.sims[1]->SetStatus(7);
        qvtest::LogRingCapture log;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(QVHC_ReadStatus(1), t.status);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        // Only the silent case drops the connection. After "close" the socket's entry is still set
        // although the peer has gone, so a nonzero entry does not mean that the controller
        // answers.
        EXPECT_EQ(CommandSocket[1].load() != 0, t.keepsSocket);
        int timeouts = 0;
        for (const auto& line : log.Texts()) timeouts += line.find("time-out") != std::string::npos;
        // The time-out is logged once, and only where the connection was given up for it.
        EXPECT_EQ(timeouts, t.keepsSocket ? 0 : 1);
        // The others still answer an all-controller command; the silent one is no longer asked.
        c.sims[0]->SetUpdateProgress(101);
        c.sims[2]->SetUpdateProgress(101);
        // After "close" the next command to controller 1 fails, which would spoil the common
        // result, so the query is left out there.
        if (std::strcmp(t.faults, "close") != 0) {
            // Controllers 0 and 2 report 101, yet 100 is expected, also in the silent case where
            // just those two are still asked.
            EXPECT_EQ(QVHC_GetUpdateProgress(), t.progress);
        }
        EXPECT_EQ(QVHC_ReadStatus(2), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

TEST(ControllerCommands, SilentControllerInAnAllControllerCommandHoldsNobodyForEver) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app;
    Controllers c;
    ASSERT_TRUE(c.Start());
    printengine::SetTimeScale(20);
    dravmaster::Faults silent;
    silent.silent = true;
    c.sims[0]->SetFaults(silent);
    // One failed controller makes the whole command return 0, but the later ones still get it, as
    // controller 2's log shows. That log was not cleared, so its size of 1 also means that
    // connecting leaves no entry in it.
    EXPECT_EQ(QVHC_Command41(1000), 0);
    EXPECT_EQ(CommandSocket[0].load(), 0);
    EXPECT_EQ(c.Log(2).size(), 1u);
    // A single command to another controller is not held up afterwards.
    EXPECT_EQ(QVHC_GetBootState(1), 1);
}

// Eight threads ask single controllers while two send all-controller commands over the same
// connections. The replies differ by controller and head, so one handed to the wrong thread is
// noticed.
TEST(ControllerCommands, ManyThreadsGetTheirOwnReplies) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app;
    Controllers c;
    ASSERT_TRUE(c.Start());
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0}, exchanges{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                // Controller and head change with every round, and the threads start on different
                // controllers. Thread 5 in round 4 asks controller (5 + 4) % 3 = 0 about head 4
                // and must get 4004 from command 11.
                int k = (t + i) % 3, b = i % 8;
                char identity[10];
                int serial = QVHC_ReadHeadSerial(k, b, identity);
                std::int32_t version = 0, boards = 0;
                bool ok = serial == c.sims[k]->Serial(b) && std::string(identity, 10) == c.sims[k]->Identity(b) &&
                          QVHC_Command11(k, b) == 4000 + b && QVHC_GetVersions(k, &version, &boards) &&
                          version == 346 && boards == 0x01020304;
                mismatches += !ok;
                ++exchanges;
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            std::uint8_t counters[8][kDropCounterBytes];
            while (!stop) {
                // The array is not initialised, so the read has to come before the checks of its
                // bytes; the order of the && terms ensures that.
                bool ok = QVHC_GetUpdateProgress() == 100 && QVHC_ReadDropCounters(counters) && counters[2][47] == 0 &&
                          counters[2][48] == 2 && QVHC_Command47(1) == 1;
                mismatches += !ok;
                ++exchanges;
            }
        });
    // Ten seconds of real time. The threads look at the flag between rounds, so each finishes its
    // exchange before it is joined, and the counters are final when they are read.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(exchanges.load(), 100);
    // A time-out would have cleared a controller's socket, so this also shows that no connection
    // was given up under the load.
    for (int k = 0; k < 3; ++k) EXPECT_NE(CommandSocket[k].load(), 0);
}

// Each job start is for one controller, but its power spitting occupies all three, so the two
// starts get in each other's way. If they blocked each other, the joins would not return.
TEST(ControllerCommands, TwoJobStartsThatSpitBothEnd) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app;
    Controllers c;
    ASSERT_TRUE(c.Start());
    enablePowerSpitting();
    qvtest::LogRingCapture log;
    std::atomic<int> ended{0};
    std::thread a([&] { ended += QVHC_StartJob(0) == 8; });
    std::thread b([&] { ended += QVHC_StartJob(1) == 8; });
    a.join();
    b.join();
    EXPECT_EQ(ended.load(), 2);
    int spits = 0;
    for (const auto& t : log.Texts()) spits += t == "Execute PowerSpitting";
    // Each start does its own spitting; neither relies on the other's.
    EXPECT_EQ(spits, 2);
    // Power spitting goes to every controller before the job start goes to its own.
    auto log0 = c.Log(0);
    ASSERT_FALSE(log0.empty());
    // The third word is the power count of 5 set in enablePowerSpitting. A plain spit has 0 there.
    EXPECT_EQ(log0.front(), "46 0 10 5 0 0 2 0 0");
    SetParm("InkSupply.Spitting.OnPrintEnable", 0);
}

TEST(ControllerCommands, PowerSpittingNotDoneInTimeIsAborted) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app;
    Controllers c;
    ASSERT_TRUE(c.Start());
    enablePowerSpitting();
    // Away from the capping position: no spitting.
    SetParm("Motion.Carriage.CappingPosition", 10000);
    // The job start still succeeds; the log, not cleared since connecting, holds the start command
    // and no spitting.
    EXPECT_EQ(QVHC_StartJob(0), 8);
    EXPECT_EQ(c.Log(0), std::vector<std::string>{"13 0 0 0 0 0 0 0 0"});
    SetParm("Motion.Carriage.CappingPosition", 0);
    // One controller never reports the spitting done: nine polls, then the abort, then the job start.
    c.sims[2]->SetSpitPolls(1000);
    // Drops the first job start's command, so that the comparison below covers the second start
    // alone.
    c.ClearLogs();
    qvtest::LogRingCapture log;
    EXPECT_EQ(QVHC_StartJob(0), 8);
    std::vector<std::string> expected = {"46 0 10 5 0 0 2 0 0"};
    // The sixth word tells the spitting commands apart: 2 starts, 1 polls, 4 aborts. Controller 0
    // receives every poll and the abort too, although it is controller 2 that holds the job up.
    for (int i = 0; i < printengine::kPowerSpitPolls; ++i) expected.push_back("46 0 0 0 0 0 1 0 0");
    expected.push_back("46 0 10 0 0 0 4 0 0");
    expected.push_back("13 0 0 0 0 0 0 0 0");
    EXPECT_EQ(c.Log(0), expected);
    auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "PowerSpitting Abort"), texts.end());
    SetParm("InkSupply.Spitting.OnPrintEnable", 0);
}

TEST(ControllerCommands, TheMachinesCallsReachTheControllers) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app;
    Controllers c;
    ASSERT_TRUE(c.Start());
    qvf::CallLog calls;
    // The call log is a local object, so the hook is taken out again before the test ends;
    // otherwise the engine would keep a dangling pointer.
    printengine::SetCallLog(&calls);
    c.ClearLogs();
    EXPECT_TRUE(QVHC_HeadSpit(2, 0));  // idle spitting
    QVHC_Command41(25);                 // X encoder scan
    QVHC_Command48(0, 0);               // heads power off
    EXPECT_EQ(HEAD_GetPrintState(0), 1);
    printengine::SetCallLog(nullptr);
    EXPECT_EQ(calls.Lines(), (std::vector<std::string>{"QVHC_HeadSpit(2, 0)", "QVHC_Command41(25)",
                                                        "QVHC_Command48(0, 0)", "HEAD_GetPrintState(0)"}));
    // Asking for the print state uses opcode 16 with 0 in the first word, the same opcode that
    // sets the pause with 1.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(c.Log(k), (std::vector<std::string>{"46 0 10 0 0 0 2 0 0", "41 25 0 0 0 0 0 0 0",
                                                       "48 0 0 0 0 0 0 0 0", "16 0 0 0 0 0 0 0 0"}));
}

namespace {
// The machine's delays pass at once.
struct NoWaiting : CtrlTimeline {
    // Installs itself for as long as it lives, so it must outlive the machine calls that are to
    // run without delay.
    NoWaiting() { SetCtrlTimeline(this); }
    ~NoWaiting() override { SetCtrlTimeline(nullptr); }
    // Looks at the condition once and ignores the time given. An empty condition gives false, as a
    // plain delay that has run out.
    bool WaitUntil(const std::function<bool()>& done, int) override { return done && done(); }
};
}  // namespace

TEST(ControllerCommands, TheMachinesIdleSpittingEncoderScanAndHeadPowerOffReachTheControllers) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app({"-vk", "-no_ctrl"}, true);
    Controllers c;
    ASSERT_TRUE(c.Start());
    NoWaiting noWaiting;
    SetParm("InkSupply.Spitting.OnIdleEnable", 1);
    SetParm("InkSupply.Spitting.OnIdleCount", 6);
    SetParm("InkSupply.Spitting.OnIdleDot", 2);
    SetParm("InkSupply.Spitting.OnIdleFreq", 0);
    // The state of ready heads, set by hand because no head initialisation runs here. It is global
    // and is put back at the end.
    HeadsState = 3;
    c.ClearLogs();
    TimedEventsStart();
    TimedEventsPass();  // starts the idle spitting
    EXPECT_EQ(IdleSpittingActive.load(), 1);
    // Which of the two commands this pass sends depends on the real time since the first one, so
    // both are accepted below.
    TimedEventsPass();  // polls it, or aborts it when a second has passed
    for (int k = 0; k < 3; ++k) {
        auto log = c.Log(k);
        ASSERT_EQ(log.size(), 2u) << k;
        // Count 6 and dot 2 from the parameters arrive as the third and fifth words; the 2 after
        // them starts the spitting.
        EXPECT_EQ(log[0], "46 0 10 6 0 2 2 0 0") << k;
        EXPECT_TRUE(log[1] == "46 0 0 0 0 0 1 0 0" || log[1] == "46 0 10 0 0 0 4 0 0") << log[1];
    }

    // The dual X encoder scan, two positions long, in a folder of its own for the scan's file.
    qvtest::TempDir folder;
    // The working directory belongs to the whole process. It is put back before the temporary
    // folder is removed, and before the checks.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    SetParm("Motion.Carriage.PrintingWidth", 401);
    c.ClearLogs();
    CTRL_CheckDualXEncoders();
    std::filesystem::current_path(previous);
    // The scan sends 25 when it begins and 0 when it ends; the positions in between send nothing
    // to the controllers.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(c.Log(k), (std::vector<std::string>{"41 25 0 0 0 0 0 0 0", "41 0 0 0 0 0 0 0 0"})) << k;

    c.ClearLogs();
    // Switching this output off has to reach all the controllers as opcode 48, the command that
    // QVHC_Command48(0, 0) sends.
    CTRL_SetOutput(68, 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(c.Log(k), std::vector<std::string>{"48 0 0 0 0 0 0 0 0"}) << k;
    HeadsState = -1;
}
