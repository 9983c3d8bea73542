// The fault table of the belt machine of model 12, a few cases per device kind, end to end against the device
// models: the fault raises its error, the motion it concerns stops, no command or loop hangs, and the machine
// starts again (restart path and start-up sequence) once the fault is cleared. The whole table runs as the
// benchmark bench_fault_table. The device kinds run in a few groups, each group inside a private network
// namespace of its own on one machine: every case ends with the machine started again, which is the next case's
// starting point, so a group pays for one first start-up instead of one per kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/machines/fault_campaign.h"
#include "log_capture.h"
#include "wired_fixture.h"

namespace {

struct Case {
    faults::Fault fault;
    faults::Phase phase;
};

struct KindCases {
    const char* name;    // the test's name
    const char* device;  // the device of that kind in the fault table
    std::vector<Case> cases;
};

// Kinds that run one after the other on one machine: the groups' times are about even, so that they run side by
// side.
struct Group {
    const char* name;
    std::vector<KindCases> kinds;
};

void PrintTo(const Group& g, std::ostream* os) { *os << g.name; }

using F = faults::Fault;
using P = faults::Phase;

class FaultTable : public ::testing::TestWithParam<Group> {};

}  // namespace

TEST_P(FaultTable, RaisesStopsAndStartsAgain) {
    if (wired_test::RanInPrivateNetwork()) return;
    wired_test::WiredBelt w({12, 1800, 2, 2, true, true}, "-minitessa");
    ASSERT_TRUE(w.Build()) << ::testing::PrintToString(w.app.Errors());
    ASSERT_TRUE(w.StartUp()) << ::testing::PrintToString(w.app.Errors());
    faults::Campaign campaign(
        w.rig, [&] { return w.app.Errors(); }, [&] { w.app.ClearErrors(); });
    for (const KindCases& k : GetParam().kinds) {
        SCOPED_TRACE(k.name);
        const faults::Kind* kind = faults::FindKind(k.device);
        EXPECT_NE(kind, nullptr) << k.device;
        if (!kind) continue;
        for (const Case& c : k.cases) {
            SCOPED_TRACE(std::string(faults::Name(c.fault)) + " " + faults::Name(c.phase));
            qvtest::LogRingCapture log;
            const faults::Outcome o = campaign.Run(*kind, c.fault, c.phase);
            EXPECT_TRUE(o.ok()) << o.Summary();
            // What the machine logged meanwhile tells why.
            if (!o.ok())
                for (const std::string& line : log.Lines()) std::printf("  | %s\n", line.c_str());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Model12, FaultTable,
    ::testing::Values(
        Group{"ServoDrives",
              {{"Lxm32", "Xaxis", {{F::Emcy, P::Moving}, {F::StuckBit, P::Idle}}},
               {"Lxm32BehindGateway4", "ExtUnwinder", {{F::LostHeartbeat, P::Moving}}},
               {"Mkt", "Z1 Motor", {{F::Emcy, P::Moving}, {F::SdoAbort, P::Idle}}}}},
        Group{"SensorAndMotionBoards",
              {{"Qva501", "Z1 Encoder", {{F::Emcy, P::Moving}}},
               {"Vzb196", "Wiper", {{F::Emcy, P::Moving}, {F::StuckBit, P::Idle}}},
               {"Vzb183", "Carriage1", {{F::Silence, P::Moving}}}}},
        Group{"IoAndHeaterBoards",
              {{"Vzb184", "PMU+ISS", {{F::LostHeartbeat, P::Idle}}},
               {"Vzb224", "AFS-IO", {{F::Silence, P::Moving}}},
               {"Vzb231", "Belt Heater", {{F::Emcy, P::Idle}}},
               {"PressureRollBoard", "Roll Control", {{F::Emcy, P::Idle}}},
               {"Vzb238", "Keypad", {{F::LostHeartbeat, P::Moving}}}}},
        Group{"SafetyAndWasher",
              {{"Flexi", "SafetyPLC", {{F::Emcy, P::Moving}}},
               {"Impact67", "Washer Control", {{F::Emcy, P::Moving}}},
               {"M200", "Washer Motor", {{F::Emcy, P::Moving}}}}}),
    [](const auto& info) { return std::string(info.param.name); });
