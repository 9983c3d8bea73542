// The whole boot of a model, in a private network namespace (the RIP ports and the web server open), with
// the machine controller simulated: the calls it makes, in order, against a golden log beside this test.
// QV_UPDATE_GOLDEN=1 rewrites the logs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/kvr_app.h"
#include "app/machine_model.h"
#include "frameworklib/core/hooks/call_log.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/machine_run.h"
#include "netns.h"
#include "network/http/qvfhttp.h"
#include "network/rip/netw_ports.h"
#include "printengine/head_calls.h"
#include "printengine/head_init.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Parses the command line on construction, so the switches are in force before the test calls
// SelectModel.
class BootApp : public KvrApp {
public:
    explicit BootApp(const std::vector<std::string>& arguments) { ParseCommandLine(arguments); }
};

struct BootCase {
    int model;
    const char* motion;  // "Motion.par" before the boot; null: none (a fresh installation)
    const char* golden;
};

// Takes the first row with the code. The end row's null option is skipped, and an unknown code
// gives an empty string, which the test asserts against.
std::string modelOption(int code) {
    for (const MachineModelEntry& m : kMachineModels)
        if (m.option && m.code == code) return m.option;
    return {};
}

class BootOrder : public testing::TestWithParam<BootCase> {};

}  // namespace

TEST_P(BootOrder, CallsInTheGoldenOrder) {
    QVTEST_IN_PRIVATE_NETWORK("2.1.1.1/32");
    const BootCase& c = GetParam();
    qvtest::TempDir dir;
    const fs::path previous = fs::current_path();
    // The boot uses relative file names, so it runs inside the temporary folder.
    fs::current_path(dir.path());
    if (c.motion) std::ofstream("Motion.par") << c.motion;
    const std::string option = modelOption(c.model);
    ASSERT_FALSE(option.empty());
    // Declared outside the block so that it outlives the app, which keeps its address.
    qvf::CallLog log;
    {
        BootApp app({"ORUfw64", "-no_logs", "-no_ctrl",
                     "-framework_path=" + std::string(QV_SOURCE_DIR) + "/frameworklib/data", option});
        app.SelectModel();
        ASSERT_EQ(MachineModelCode, c.model);
        app.DeclareParameters();
        // Recording starts after the model and parameters are set up and before the boot thread
        // exists, so the log holds only what follows.
        app.SetCallLog(&log);
        CTRL_SetCallLog(&log);
        std::thread boot([&app] { app.BootThread(); });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Listen(1) is the sign that the boot has come far enough. A timeout does not fail here;
        // the missing lines show in the comparison below.
        while (log.Lines("Listen(1)").empty() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // EXPECT rather than ASSERT: an early return would destroy a joinable thread, which ends
        // the whole test program.
        EXPECT_TRUE(app.StopBootThread(std::chrono::seconds(20)));
        boot.join();
        CTRL_SetCallLog(nullptr);
        HEAD_SetState(0);
        NETW_Stop();
        QVFhttp::Stop();
        MachineDestroy();
    }
    fs::current_path(previous);

    std::string lines;
    for (const std::string& line : log.Lines()) lines += line + "\n";
    const fs::path golden = fs::path(QV_TEST_DIR) / "golden" / c.golden;
    // The variable counts as set whatever its value. The new log is read back at once, so the
    // comparison then runs against itself.
    if (std::getenv("QV_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << lines;
    std::ifstream in(golden, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(lines, expected) << "against " << golden;
}

INSTANTIATE_TEST_SUITE_P(Models, BootOrder,
                         testing::Values(BootCase{8, nullptr, "boot_model8.txt"},
                                         BootCase{10, "Motion.Carriage.PrintingWidth=2301\n", "boot_model10_2301.txt"},
                                         BootCase{12, nullptr, "boot_model12.txt"}),
                         [](const testing::TestParamInfo<BootCase>& info) {
                             // Drops "boot_" (5 characters) and ".txt" (4): "boot_model8.txt" has
                             // 15, so 6 are kept, "model8". Test names allow only letters, digits
                             // and underscores.
                             return std::string(info.param.golden).substr(5, std::string(info.param.golden).size() - 9);
                         });
