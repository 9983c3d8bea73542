// The commands against controllers written in Python from the command tables: what goes on the wire is read
// back by an independent decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>

#include "engine_fixture.h"
#include "netns.h"
#include "printengine/qvhc_commands.h"
#include "state/print_engine_state.h"
#include "test_util.h"

using namespace engine_test;

namespace {

// Runs the controller script as a child process and follows the log file it writes. seen_ is the
// length of log already handed out, so NewLines and WaitLines both speak of the same unread tail.
// Nothing here is locked, so one thread uses the object.
class PythonControllers {
public:
    // log_ is built from dir_, so dir_ has to stay declared before it: members are constructed in
    // declaration order.
    explicit PythonControllers(int count) : log_(dir_ / "peer.log") {
        std::string command = std::string("python3 ") + QV_TEST_DIR + "/controller_peer.py " + log_.string() + " " +
                              std::to_string(count);
        // Mode "w" makes this process hold the script's standard input. pclose closes that pipe
        // and then waits for the child, so the script has to end when its input does.
        pipe_ = popen(command.c_str(), "w");
    }
    ~PythonControllers() {
        if (pipe_) pclose(pipe_);
    }
    bool Ready() {
        // Python may take long to start on a busy machine.
        return qvtest::eventually([&] { return qvtest::readFile(log_).rfind("ready\n", 0) == 0; }, std::chrono::seconds(60));
    }
    // The lines logged since the last call.
    std::vector<std::string> NewLines() {
        // Call WaitLines first: everything read counts as seen, so a line still being written
        // would be split over two calls.
        std::string all = qvtest::readFile(log_);
        std::vector<std::string> lines;
        std::istringstream in(all.substr(seen_));
        seen_ = all.size();
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Waits until the log holds at least n new lines.
    bool WaitLines(std::size_t n) {
        return qvtest::eventually([&] {
            std::string all = qvtest::readFile(log_);
            // Counts newlines past seen_ only. For n = 0 this holds at once, so a case that
            // expects no lines does not wait.
            return static_cast<std::size_t>(std::count(all.begin() + static_cast<long>(seen_), all.end(), '\n')) >= n;
        }, std::chrono::seconds(30));
    }

private:
    qvtest::TempDir dir_;
    std::filesystem::path log_;
    FILE* pipe_ = nullptr;
    std::size_t seen_ = 0;
};

// "n opcode w1 .. w7 payload" for each controller n given.
std::vector<std::string> on(std::initializer_list<int> controllers, const std::string& rest) {
    // Give the controllers in ascending order, as the result is compared with sorted lines: on({1,
    // 3}, "29 0") gives "1 29 0" and "3 29 0".
    std::vector<std::string> lines;
    for (int n : controllers) lines.push_back(std::to_string(n) + " " + rest);
    return lines;
}

}  // namespace

TEST(ControllerPeer, CommandsOnTheWireAsTheTablesSay) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    EngineApp app;
    PythonControllers peer(3);
    ASSERT_TRUE(peer.Ready());
    ASSERT_TRUE(ConnectControllers(3));
    // Drops the ready line and whatever connecting logged, so that the first case starts with an
    // empty tail.
    peer.NewLines();
    // The five values differ from each other, so a number in a logged line tells which parameter
    // was sent: in "46 0 40 7 2 3 2 1 0" the 7 is the power count, the 2 after it the clock
    // divider and the 3 the print dot.
    SetParm("InkSupply.Spitting.ClockDiv", 2);
    SetParm("InkSupply.Spitting.OnIdleCount", 4);
    SetParm("InkSupply.Spitting.OnIdleDot", 5);
    SetParm("InkSupply.Spitting.OnPrintPowerCount", 7);
    SetParm("InkSupply.Spitting.OnPrintDot", 3);
    char identity[10] = {};
    std::uint8_t counters[8][kDropCounterBytes] = {};

    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        std::vector<std::string> lines;
    };
    // The cases run in this order over one connection and leave their settings behind: HeadSpit 6
    // still sees speed class 2 and CLK1 off from the case before. Results such as 2029 are the
    // controller's number times 1000 plus the opcode, here controller 2 and opcode 29.
    const std::vector<Case> cases = {
        {"HeadSpit 1 sends nothing", [] { return QVHC_HeadSpit(1, 0); }, 0, {}},
        {"HeadSpit 7 sends nothing", [] { return QVHC_HeadSpit(7, 0); }, 0, {}},
        {"HeadSpit 5: power count, sent as 2, fast class, CLK1",
         [] {
             // Class 1 puts 40 in the second word, where class 2 in the next case puts 10.
             printengine::JobSpeedClass = 1;
             SetParm("HeadsParms.XT.CLK1_40Mhz", 1);
             return QVHC_HeadSpit(5, 9);
         },
         1, on({1, 2, 3}, "46 0 40 7 2 3 2 1 0")},
        {"HeadSpit 2: idle count, slow class, no CLK1",
         [] {
             printengine::JobSpeedClass = 2;
             SetParm("HeadsParms.XT.CLK1_40Mhz", 0);
             return QVHC_HeadSpit(2, 9);
         },
         1, on({1, 2, 3}, "46 0 10 4 2 5 2 0 0")},
        {"HeadSpit 6 carries the value", [] { return QVHC_HeadSpit(6, 9); }, 1, on({1, 2, 3}, "46 9 10 0 2 3 6 0 0")},
        {"Command42 raises 500 to 2000", [] { return QVHC_Command42(500); }, 1, on({1, 2, 3}, "42 2000 0 0 0 0 0 0 0")},
        {"Command42 keeps 15000", [] { return QVHC_Command42(15000); }, 1, on({1, 2, 3}, "42 15000 0 0 0 0 0 0 0")},
        {"update progress of 0, 51, 101", [] { return QVHC_GetUpdateProgress(); }, 75, on({1, 2, 3}, "40 0 0 0 0 0 0 0 0")},
        {"serial 0 still reads the identity",
         [&] { return QVHC_ReadHeadSerial(1, 3, identity); }, 0, {"2 45 3 0 0 0 0 0 0 0"}},
        {"the next reply is in step", [] { return QVHC_ReadStatus(1); }, 2029, {"2 29 0 0 0 0 0 0 0 0"}},
        {"drop counters: 384 bytes each", [&] { return QVHC_ReadDropCounters(counters); }, 1,
         on({1, 2, 3}, "31 0 0 0 0 0 0 0 0")},
        {"opcode 32 reads nothing", [] { return QVHC_Command32(); }, 1, on({1, 2, 3}, "32 0 0 0 0 0 0 0 0")},
        {"and the link stays in step", [] { return QVHC_ReadStatus(2); }, 3029, {"3 29 0 0 0 0 0 0 0 0"}},
        {"time record", [] { return QVHC_SetTime(CommandSocket[0], 0); }, 1, {"1 33 time ok"}},
        {"download payload", [] { return QVHC_Download(0, 2, "abcdef", 6); }, 1018, {"1 18 2 6 0 0 0 0 0 6"}},
        {"stop job of an ordinary job", [] { return QVHC_StopJob(); }, 1, on({1, 2, 3}, "15 1 0 0 0 0 0 0 0")},
        {"fire settings", [] { return QVHC_SetFire6(2); }, 1, {"3 34 256 1 100 0 0 0 0 0"}},
        {"power off", [] { return QVHC_Command48(0, 0); }, 3048, on({1, 2, 3}, "48 0 0 0 0 0 0 0 0")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.name;
        // A missing line ends the test, since it could otherwise turn up among the lines of a
        // later case.
        ASSERT_TRUE(peer.WaitLines(c.lines.size())) << c.name;
        // The controllers answer on threads of their own: their lines may come in any order.
        auto lines = peer.NewLines();
        // This is a text sort; it gives controller order because the numbers have one digit.
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, c.lines) << c.name;
    }
    EXPECT_EQ(std::string(identity, 6), "ID-2-3");
    // Each controller fills its block with its own number, so the first and last byte show that
    // the whole block arrived in the right row. Row 3 has no controller and keeps its zeros.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(counters[k][0], k + 1);
        EXPECT_EQ(counters[k][kDropCounterBytes - 1], k + 1);
    }
    EXPECT_EQ(counters[3][0], 0);
    CloseControllers();
}
