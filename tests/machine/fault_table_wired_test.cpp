// The fault table of the belt machine of model 12, a few cases per device kind, end to end against the device
// models: the fault raises its error, the motion it concerns stops, no command or loop hangs, and the machine
// starts again (restart path and start-up sequence) once the fault is cleared. The whole table runs as the
// benchmark bench_fault_table. Each device kind runs itself again inside a private network namespace.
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

void PrintTo(const KindCases& k, std::ostream* os) { *os << k.name; }

using F = faults::Fault;
using P = faults::Phase;

class FaultTable : public ::testing::TestWithParam<KindCases> {};

}  // namespace

TEST_P(FaultTable, RaisesStopsAndStartsAgain) {
    const KindCases& k = GetParam();
    if (wired_test::RanInPrivateNetwork()) return;
    const faults::Kind* kind = faults::FindKind(k.device);
    ASSERT_NE(kind, nullptr);

    wired_test::WiredBelt w({12, 1800, 2, 2, true, true}, "-minitessa");
    ASSERT_TRUE(w.Build()) << ::testing::PrintToString(w.app.Errors());
    ASSERT_TRUE(w.StartUp()) << ::testing::PrintToString(w.app.Errors());
    faults::Campaign campaign(
        w.rig, [&] { return w.app.Errors(); }, [&] { w.app.ClearErrors(); });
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

INSTANTIATE_TEST_SUITE_P(
    Model12, FaultTable,
    ::testing::Values(KindCases{"Lxm32", "Xaxis", {{F::Emcy, P::Moving}, {F::StuckBit, P::Idle}}},
                      KindCases{"Lxm32BehindGateway4", "ExtUnwinder", {{F::LostHeartbeat, P::Moving}}},
                      KindCases{"Mkt", "Z1 Motor", {{F::Emcy, P::Moving}, {F::SdoAbort, P::Idle}}},
                      KindCases{"Qva501", "Z1 Encoder", {{F::Emcy, P::Moving}}},
                      KindCases{"Vzb196", "Wiper", {{F::Emcy, P::Moving}, {F::StuckBit, P::Idle}}},
                      KindCases{"Vzb183", "Carriage1", {{F::Silence, P::Moving}}},
                      KindCases{"Vzb184", "PMU+ISS", {{F::LostHeartbeat, P::Idle}}},
                      KindCases{"Vzb224", "AFS-IO", {{F::Silence, P::Moving}}},
                      KindCases{"Vzb231", "Belt Heater", {{F::Emcy, P::Idle}}},
                      KindCases{"PressureRollBoard", "Roll Control", {{F::Emcy, P::Idle}}},
                      KindCases{"Vzb238", "Keypad", {{F::LostHeartbeat, P::Moving}}},
                      KindCases{"Flexi", "SafetyPLC", {{F::Emcy, P::Moving}}},
                      KindCases{"Impact67", "Washer Control", {{F::Emcy, P::Moving}}},
                      KindCases{"M200", "Washer Motor", {{F::Emcy, P::Moving}}}),
    [](const auto& info) { return std::string(info.param.name); });
