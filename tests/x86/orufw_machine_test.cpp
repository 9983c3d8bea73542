// The x86 program ORUfw as scripts/run starts an older machine: model 9 ("-va4x") with its motion PLC (node
// 103) and ink-supply PLC (node 104) as programs on the CAN line, the CANopen master library of generation 4
// (which the program's name selects) beside it; the start-up reaches "Machine ready" and a stop signal ends
// the program with exit code 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "emulator.h"
#include "netns.h"
#include "node_program.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuild = QV_BINARY_DIR;

// The exit code, -1 for a signal, -2 while it still runs after limit.
int waitExit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(50ms);
    }
    return -2;
}

// Whether a log file under folder holds text.
bool logged(const fs::path& folder, const std::string& text) {
    return qvtest::run("grep -rqsF --include='*.log' '" + text + "' '" + folder.string() + "'").exitCode == 0;
}

}  // namespace

TEST(OrufwMachine, Model9ComesUpAgainstItsTwoPlcsWithTheGeneration4Library) {
    QVTEST_SKIP_UNDER_EMULATOR("starts the i386 programs ORUfw, set_parameters and the PLCs' device programs");
    // The program's web and RIP ports and the CAN line's shared memory: in a namespace of the test's own.
    QVTEST_IN_PRIVATE_NAMESPACE();
    qvtest::TempDir folder;
    ::setenv("QV_CANBUS_DIR", folder.str().c_str(), 1);
    // Only the generation 4 library is there: any other choice fails the start.
    fs::create_symlink(kBuild / "platform/canopen_master/cop40un6.so", folder.path() / "cop40un6.so");
    // The wiring scripts/run writes for this model: no external unwinder, no infrared lamps.
    const auto wiring = qvtest::run((kBuild / "sim/machines/set_parameters").string() + " " + folder.str() +
                                    " Options.ExternalUnwinderType=0 Options.EnableIRlamps=0 2>&1");
    ASSERT_EQ(wiring.exitCode, 0) << wiring.output;

    qvtest::NodeProgram motion("legacy_motion_plc_z_capping", 103), ink("legacy_ink_supply_plc", 104);
    ASSERT_TRUE(motion.running() && ink.running());
    const std::string program = (kBuild / "app/ORUfw").string();
    const std::string framework = "-framework_path=" + std::string(QV_SOURCE_DIR) + "/frameworklib/data";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(folder.str().c_str()) != 0) _exit(90);
        unsetenv("DISPLAY");
        execl(program.c_str(), program.c_str(), "-va4x", framework.c_str(), nullptr);
        _exit(91);
    }
    const bool ready = qvtest::eventually([&] { return logged(folder.path(), "Machine ready"); }, 120s);
    kill(pid, SIGTERM);
    int code = waitExit(pid, 30s);
    if (code == -2) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(ready) << qvtest::run("cat '" + folder.str() + "'/*/*.log 2>&1 | tail -40").output;
    EXPECT_EQ(code, 0);
}
