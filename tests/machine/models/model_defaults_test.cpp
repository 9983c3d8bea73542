// The parameters as a machine is delivered: a fresh data folder reads the selected model's own defaults (a model
// 10 has its wiper and carriage board, a belt machine waits for its wiring), and the group files written from
// them name each key once.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/machine_model.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/machine_env.h"
#include "machine/machine_parameters.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

struct Case {
    int model;
    std::vector<std::pair<const char*, double>> expected;
};

TEST(ModelDefaults, AFreshFolderReadsTheModelsOwnDefaultsOnce) {
    const std::vector<Case> cases = {
        {10, {{"Devices.Enable.Wiper", 1}, {"Devices.Enable.Carriage_VZB183", 1}, {"Devices.Enable.Xaxis", 1},
              {"Devices.Enable.Unwinder", 1}, {"Settings.Belt.DryerPower", 50}}},
        {14, {{"Devices.Enable.Wiper", 1}, {"Devices.Enable.Yaxis", 1}}},
        {12, {{"Devices.Enable.Wiper", 0}, {"Devices.Enable.Xaxis", 0}, {"Devices.Enable.Carriage_VZB183", 0}}},
        {8, {{"Devices.Enable.Xaxis", 1}, {"Devices.Enable.Carriage_VZB183", 1}, {"Settings.Belt.DryerPower", 0}}},
    };
    const std::int8_t previousModel = MachineModelCode;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        qvtest::TempDir dir;
        ResetParmRegistry();
        SetParmFolder(dir.str());
        SetParmSaverTiming({10ms, 10ms});
        MachineModelCode = static_cast<std::int8_t>(c.model);
        RedeclareMachineParameters();
        Load();  // false: the folder holds no file yet
        for (const auto& [key, value] : c.expected) EXPECT_EQ(ParmValue(key), value) << key;

        // The saver writes the new folder's group files: every key once.
        const auto file = dir.path() / "Devices.par";
        EXPECT_TRUE(qvtest::eventually([&] { return std::filesystem::exists(file); }, 5s));
        std::map<std::string, int> seen;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) ++seen[line.substr(0, line.find('='))];
        EXPECT_EQ(seen.count("Devices.Enable.Wiper"), 1u);
        for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key;
    }
    ResetParmRegistry();
    SetParmFolder("");
    SetParmSaverTiming({});
    MachineModelCode = previousModel;
}

}  // namespace
