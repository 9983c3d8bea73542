// The parameters as a machine is delivered are the application's: a fresh data folder enables no device on any
// model, and a simulated machine's wiring written into the group files before the load is what the machine
// reads; the group files written afterwards name each key once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/parameters/declare_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "log_capture.h"
#include "machine/machine_env.h"
#include "sim/machines/machine_set.h"
#include "state/machine_model.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

using Wiring = std::vector<std::pair<std::string, std::string>>;

struct Case {
    int model;
    Wiring wiring;  // written before the load
    std::vector<std::pair<const char*, double>> expected;
};

TEST(ModelDefaults, DevicesComeFromTheWrittenWiringOnly) {
    const Wiring va416 = qv::sim::makeMachineSet("va4_16")->wiring;
    const Wiring re3 = {{"Devices.Enable.Xaxis", "1"}, {"Devices.Enable.Carriage_VZB183", "1"}};
    const std::vector<Case> cases = {
        {10, {}, {{"Devices.Enable.Wiper", 0}, {"Devices.Enable.Xaxis", 0}, {"Settings.Belt.DryerPower", 50}}},
        {10, va416, {{"Devices.Enable.Wiper", 1}, {"Devices.Enable.Carriage_VZB183", 1}, {"Devices.Enable.IOmodule", 1},
                     {"Devices.Enable.PMU_ISS_VZB184", 1}, {"Options.EnableIRlamps", 0}}},
        {14, {}, {{"Devices.Enable.Wiper", 0}, {"Devices.Enable.Yaxis", 0}}},
        {12, {}, {{"Devices.Enable.Wiper", 0}, {"Devices.Enable.Xaxis", 0}, {"Devices.Enable.Carriage_VZB183", 0}}},
        {8, {}, {{"Devices.Enable.Xaxis", 0}, {"Devices.Enable.Carriage_VZB183", 0}}},
        {8, re3, {{"Devices.Enable.Xaxis", 1}, {"Devices.Enable.Carriage_VZB183", 1}, {"Devices.Enable.Yaxis", 0}}},
        {3, {}, {{"Devices.Enable.Xaxis", 0}}},
    };
    const std::int8_t previousModel = MachineModelCode;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        qvtest::TempDir dir;
        ResetParmRegistry();
        SetParmFolder(dir.str());
        SetParmSaverTiming({10ms, 10ms});
        std::string error;
        ASSERT_TRUE(c.wiring.empty() || SetParmsInFiles(dir.str(), c.wiring, error)) << error;
        MachineModelCode = static_cast<std::int8_t>(c.model);
        DeclareApplicationParameters();
        Load();  // false without wiring: the folder holds no file yet
        for (const auto& [key, value] : c.expected) EXPECT_EQ(ParmValue(key), value) << key;
        for (const auto& [key, value] : c.wiring) EXPECT_EQ(ParmValue(key.c_str()), std::stod(value)) << key;

        // The saver writes the new folder's group files: every key once. A file the wiring wrote is left as read.
        const auto file = dir.path() / "Devices.par";
        if (c.wiring.empty()) {
            EXPECT_TRUE(qvtest::eventually(
                [&] {
                    std::ifstream in(file);
                    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                    return text.find("Devices.Enable.Wiper=") != std::string::npos;
                },
                5s));
        }
        std::map<std::string, int> seen;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) ++seen[line.substr(0, line.find('='))];
        const auto devices = static_cast<std::size_t>(std::count_if(
            c.wiring.begin(), c.wiring.end(), [](const auto& w) { return w.first.rfind("Devices.", 0) == 0; }));
        EXPECT_EQ(seen.size(), c.wiring.empty() ? 23u : devices);
        for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key;
    }
    ResetParmRegistry();
    SetParmFolder("");
    SetParmSaverTiming({});
    MachineModelCode = previousModel;
}

TEST(ModelDefaults, AKeyNothingDeclaredReadsAsZeroAndIsNamedOnce) {
    qvtest::TempDir dir;
    ResetParmRegistry();
    SetParmFolder(dir.str());
    SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});
    DeclareApplicationParameters();
    EXPECT_EQ(ParmValue("Motion.Belt.SlowSpeed"), 0);  // declared, before the load: not found yet, no miss
    Load();
    const auto before = ParmsReadUndeclared();
    EXPECT_EQ(std::count(before.begin(), before.end(), "Motion.Belt.SlowSpeed"), 0);
    qvtest::LogRingCapture log;
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(ParmValue("Motion.Belt.NoSuchKey"), 0);
        EXPECT_EQ(ParmInt("Motion.Belt.NoSuchKey"), 0);
        EXPECT_EQ(ParmValueById(1476), 0);
    }
    const auto after = ParmsReadUndeclared();
    EXPECT_EQ(std::count(after.begin(), after.end(), "Motion.Belt.NoSuchKey"), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), "id 1476"), 1);
    int lines = 0;
    for (const std::string& line : log.Texts()) lines += line.find("but not declared") != std::string::npos;
    EXPECT_EQ(lines, 2);
    ResetParmRegistry();
    SetParmFolder("");
    SetParmSaverTiming({});
}

}  // namespace
