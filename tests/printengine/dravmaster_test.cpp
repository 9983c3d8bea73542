// The controller simulator's own switches: environment, record folder, and the program ending with its parent.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "engine_fixture.h"
#include "netns.h"
#include "printengine/qvhc_commands.h"
#include "sim/dravmaster/dravmaster.h"
#include "test_util.h"

// In the fault list, semicolons separate controllers and commas separate the faults of one
// controller. Controller 1 is not named and gets none, while the boot states and the version carry
// no controller number.
TEST(DravmasterSimulator, EnvironmentChoosesFaultsBootStatesAndVersion) {
    setenv("QV_DRAVMASTER_FAULTS", "2:silent,slow;3:pieces", 1);
    setenv("QV_DRAVMASTER_BOOT", "0,3,1", 1);
    setenv("QV_DRAVMASTER_VERSION", "300!", 1);
    const dravmaster::Options two = dravmaster::VirtualOptions(2), three = dravmaster::VirtualOptions(3),
                              one = dravmaster::VirtualOptions(1);
    // The options are already held by value, so the variables go before the first check and cannot
    // reach later tests.
    unsetenv("QV_DRAVMASTER_FAULTS");
    unsetenv("QV_DRAVMASTER_BOOT");
    unsetenv("QV_DRAVMASTER_VERSION");
    EXPECT_TRUE(two.faults.silent && two.faults.slow && !two.faults.pieces);
    EXPECT_TRUE(three.faults.pieces && !three.faults.silent);
    EXPECT_FALSE(one.faults.silent || one.faults.slow || one.faults.pieces);
    EXPECT_EQ(two.bootStates, (std::vector<int>{0, 3, 1}));
    EXPECT_EQ(two.version, 300);
    // The exclamation mark after 300 sets keepVersion; the number is read without it.
    EXPECT_TRUE(two.keepVersion);
    EXPECT_EQ(two.commandPort, 51000);
    EXPECT_EQ(two.logPort, 51100);
    EXPECT_EQ(two.boardPortBase, 51001);
    const dravmaster::Options physical = dravmaster::PhysicalOptions(3);
    EXPECT_EQ(physical.host, "1.3.1.1");
    EXPECT_EQ(physical.commandPort, 50000);
}

TEST(DravmasterSimulator, JobSwitchesAndFaults) {
    struct Case {
        std::vector<const char*> argv;
        int slots, nozzles;
    };
    // Without a switch there are 8 slots; the small one gives 4, the large one 16. The nozzle
    // count drops from 1328 at 300 dpi to half of that, 664, at 150 dpi.
    for (const Case& c : {Case{{"Dravmaster", "-vk1"}, 8, 2558}, Case{{"Dravmaster", "-vk2", "-small-switch", "-300dpi"}, 4, 1328},
                          Case{{"Dravmaster", "-vk3", "-mem=800", "-large-switch", "-150dpi"}, 16, 664}}) {
        dravmaster::Options o;
        // ApplySwitches takes arguments in the form main gets them. The cast drops const from
        // string literals, so it must not write to them, and the list has no closing null: the
        // count is its only end.
        dravmaster::ApplySwitches(o, static_cast<int>(c.argv.size()), const_cast<char**>(c.argv.data()));
        EXPECT_EQ(o.slots, c.slots) << c.argv.size();
        EXPECT_EQ(o.nozzles, c.nozzles);
    }
    // ParseFaults takes the fault list of one controller, without the number and colon used in the
    // environment.
    const dravmaster::Faults f = dravmaster::ParseFaults("noslots,noack,nodone,cold");
    EXPECT_TRUE(f.noSlots && f.noAck && f.noDone && f.coldHeads && !f.silent);
    setenv("QV_DRAVMASTER_WARM", "150", 1);
    setenv("QV_DRAVMASTER_SPIT_POLLS", "1000000", 1);
    EXPECT_EQ(dravmaster::VirtualOptions(1).warmStep, 150);
    EXPECT_EQ(dravmaster::VirtualOptions(1).spitPolls, 1000000);
    unsetenv("QV_DRAVMASTER_WARM");
    unsetenv("QV_DRAVMASTER_SPIT_POLLS");
    // The defaults are back once the variables are gone, so the environment is read at each call
    // and not kept from the first.
    EXPECT_EQ(dravmaster::VirtualOptions(1).warmStep, 0);
    EXPECT_EQ(dravmaster::VirtualOptions(1).spitPolls, dravmaster::kSpitPollsUntilDone);
}

TEST(DravmasterSimulator, RecordFolderKeepsTheOpcodeLog) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    engine_test::EngineApp app;
    qvtest::TempDir record;
    // The variable is set only while the simulator is built; the folder stays in use after it is
    // removed.
    setenv("QV_DRAVMASTER_RECORD", record.str().c_str(), 1);
    dravmaster::Controller sim(dravmaster::VirtualOptions(1));
    unsetenv("QV_DRAVMASTER_RECORD");
    ASSERT_TRUE(sim.Start());
    ASSERT_TRUE(engine_test::ConnectControllers(1));
    EXPECT_EQ(QVHC_Command11(0, 3), 4003);
    EXPECT_EQ(QVHC_Download(0, 2, "abc", 3), 1);
    // Each line is the opcode, seven words and the payload length: the download to 2 of 3 bytes
    // gives 18, then 2 and 3, five zeros and 3. The file is read without waiting, so the lines
    // have to be written by the time the calls return.
    EXPECT_EQ(qvtest::readFile(record / "QVHC1-opcodes.txt"), "11 3 0 0 0 0 0 0 0\n18 2 3 0 0 0 0 0 3\n");
    EXPECT_EQ(sim.Downloads(2), (std::vector<std::vector<std::uint8_t>>{{'a', 'b', 'c'}}));
    engine_test::CloseControllers();
}

TEST(DravmasterSimulator, ProgramEndsWithItsParent) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    // A shell starts the program and ends once the program serves its command port, by when it has taken note of
    // its parent: the program notices the shell's end and ends too.
    const std::string program = std::string(QV_BINARY_DIR) + "/app/Dravmaster";
    const int port = dravmaster::VirtualOptions(5).commandPort;
    char listening[40];
    // The kernel prints ports as four hexadecimal digits, so 51000 would show as :C738; the zeros
    // are the empty remote end and 0A is the listening state.
    std::snprintf(listening, sizeof listening, ":%04X 00000000:0000 0A", port);  // its row in /proc/net/tcp
    // The program's own output is discarded, so the echoed process id is all that r.output starts
    // with. The loop looks 600 times at 0.05 s, which makes the 30 s named below.
    auto r = qvtest::run("sh -c '" + program + " -vk5 >/dev/null 2>&1 & echo $!; for i in $(seq 600); do grep -q \"" +
                         listening + "\" /proc/net/tcp && exit 0; sleep 0.05; done; exit 1'");
    const int pid = std::atoi(r.output.c_str());
    ASSERT_GT(pid, 0);
    // On a timeout the program may still be running, so it is killed before the assertion leaves
    // the test.
    if (r.exitCode != 0) kill(pid, SIGKILL);
    ASSERT_EQ(r.exitCode, 0) << "the program did not listen on port " << port << " within 30 s";
    // Ended: gone, or a zombie its new parent has not collected yet.
    auto ended = [&] {
        const std::string stat = qvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
        // The state letter stands two characters after the parenthesis that closes the program
        // name, as in "77 (Dravmaster) Z 1". The last one is searched for because a name may
        // contain parentheses itself.
        const auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
    };
    EXPECT_TRUE(qvtest::eventually(ended, std::chrono::seconds(5)));
}
