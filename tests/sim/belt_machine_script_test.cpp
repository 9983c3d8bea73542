// The belt machine's start script leaves no device program behind, however its controller ends: by the panel's
// Exit or Esc, a stop signal, a crash, or the script itself being stopped or killed. The controller is a stand-in
// that ends as it is told; the devices are the real simulator programs in the script's network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends with 4 (the panel's result for Exit and Esc) when "exit" appears, 0 on a stop signal, as the program does.
constexpr const char* kStandIn = R"(#!/bin/bash
trap 'exit 0' INT TERM
echo $$ > controller.pid
while [ ! -f exit ]; do sleep 0.05; done
exit 4
)";

// Device programs running in a folder, by their executable.
std::vector<pid_t> devicesIn(const fs::path& folder) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
        if (ec || cwd != folder) continue;
        const std::string exe = fs::read_symlink(entry.path() / "exe", ec).filename();
        if (!ec && (exe == "gateway_simulator" || exe == "sim_plc")) found.push_back(std::stoi(name));
    }
    return found;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(BeltMachineScript, NoDeviceProgramOutlivesTheController) {
    if (qvtest::run("unshare -rn true").exitCode != 0) GTEST_SKIP() << "no private network namespace here";
    qvtest::TempDir dir;
    const fs::path build = dir / "build";
    fs::create_directories(build / "sim/gateway");
    fs::create_directories(build / "sim/plc");
    fs::create_directories(build / "app");
    fs::create_symlink(fs::path(QV_BINARY_DIR) / "sim/gateway/gateway_simulator", build / "sim/gateway/gateway_simulator");
    fs::create_symlink(fs::path(QV_BINARY_DIR) / "sim/plc/sim_plc", build / "sim/plc/sim_plc");
    fs::create_directories(build / "sim/machines");
    fs::create_symlink(fs::path(QV_BINARY_DIR) / "sim/machines/set_parameters", build / "sim/machines/set_parameters");
    qvtest::writeFile(build / "app/ORUfw64", kStandIn);
    fs::permissions(build / "app/ORUfw64", fs::perms::owner_all);

    struct Case {
        const char* how;
        // What ends it: "exit" file, a signal to the controller, to the script, or to both (Ctrl+C).
        const char* file;
        int controllerSignal, scriptSignal;
    };
    const Case cases[] = {
        {"panel Exit or Esc", "exit", 0, 0},
        {"Ctrl+C", nullptr, SIGINT, SIGINT},
        {"SIGTERM to the controller", nullptr, SIGTERM, 0},
        {"SIGTERM to the script", nullptr, 0, SIGTERM},
        {"a crash", nullptr, SIGSEGV, 0},
        {"the script killed, then Exit", "exit", 0, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const fs::path data = dir / "data";
        fs::remove_all(data);
        fs::create_directories(data);
        pid_t script = ::fork();
        if (script == 0) {
            if (::chdir(data.c_str()) != 0) ::_exit(90);
            ::setpgid(0, 0);  // the script and its controller in one group, as in a terminal
            const std::string source = std::string(QV_SOURCE_DIR) + "/sim/machines/belt_machine.sh";
            ::execlp("unshare", "unshare", "-rn", "--", "bash", source.c_str(), build.c_str(),
                     (std::string(QV_SOURCE_DIR) + "/frameworklib/data").c_str(), "-minitessa", nullptr);
            ::_exit(91);
        }
        pid_t controller = 0;
        const bool started = qvtest::eventually([&] {
            if (!controller) {
                std::ifstream in(data / "controller.pid");
                in >> controller;
            }
            return controller > 0 && devicesIn(data).size() == 4;
        }, 20s);
        std::vector<pid_t> devices = devicesIn(data);
        if (started) {
            if (c.scriptSignal) ::kill(script, c.scriptSignal);
            if (c.controllerSignal) ::kill(controller, c.controllerSignal);
            if (c.file) qvtest::writeFile(data / c.file, "");
        }
        EXPECT_TRUE(started) << devices.size() << " device programs";
        const bool controllerEnded = qvtest::eventually([&] { return !alive(controller); }, 10s);
        EXPECT_TRUE(controllerEnded);
        const bool devicesEnded = qvtest::eventually([&] { return devicesIn(data).empty(); }, 3s);
        EXPECT_TRUE(devicesEnded) << devicesIn(data).size() << " device programs left";
        // Whatever is left is ended here, so the next case starts clean.
        for (pid_t pid : devicesIn(data)) ::kill(pid, SIGKILL);
        if (controller > 0) ::kill(controller, SIGKILL);
        ::kill(script, SIGKILL);
        ::waitpid(script, nullptr, 0);
        if (!started) break;
    }
}
