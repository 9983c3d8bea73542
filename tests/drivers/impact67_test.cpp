// The washer's I/O module against its device model: points, the actuator-supply watch, the emergency table,
// and the PDO settings each module gets at its start.
#include "drivers/impact67.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inverter_fixture.h"
#include "sim/devices/impact67.h"

namespace {

using qv::sim::Impact67Model;

// Pairs each simulated module with its driver on the stepped bus. The two vectors grow together in
// module(), so one index names both halves of a pair. The tests create every module and bind its
// points before startBus(). automation_ holds plain pointers to the drivers, which stay alive
// until the fixture is destroyed, after TearDown.
class Impact67Test : public InverterBench {
protected:
    // The model and the driver meet only through the shared address string. The returned reference
    // survives later calls, because a growing vector moves the unique_ptr and not the driver it
    // owns.
    IMPACT67& module(int node, const std::string& deviceName = Impact67Model::kDefaultName) {
        const std::string address = "pelor_vzb:1->can0:" + std::to_string(node);
        models_.push_back(place(address, std::make_shared<Impact67Model>(static_cast<std::uint8_t>(node), deviceName)));
        drivers_.emplace_back(IMPACT67::Create("Washer Control", 107, address.c_str()));
        EXPECT_TRUE(drivers_.back());
        automation_.AddDevice(drivers_.back().get());
        return *drivers_.back();
    }
    // The index is the order of the module() calls, not the node: with nodes 7, 8, 9 and 10
    // created in turn, model(2) is node 9.
    Impact67Model& model(int i = 0) { return *models_[i]; }
    // The buffer starts as "x", so an empty result proves that Get wrote an empty string rather
    // than leaving the buffer alone.
    std::string text(IMPACT67& m, const char* key, int* answer = nullptr) {
        char buffer[80] = "x";
        const int a = m.Get(key, buffer, 0);
        if (answer) *answer = a;
        return buffer;
    }

    std::vector<std::shared_ptr<Impact67Model>> models_;
    std::vector<std::unique_ptr<IMPACT67>> drivers_;
};

TEST_F(Impact67Test, PointsFollowTheModule) {
    IMPACT67& m = module(7);
    ImageVar<std::uint8_t> in9 = 0, in1 = 0, out3 = 0, out16 = 0;
    m.BindDigitalInput(0, 9, &in9);
    m.BindDigitalInput(0, 1, &in1);
    m.BindDigitalOutput(0, 3, &out3);
    m.BindDigitalOutput(0, 16, &out16);
    ASSERT_TRUE(startBus());
    EXPECT_STREQ(m.version, "IMPACT67 C DIO V0104");
    model().setInput(9, true);
    out3 = out16 = 1;
    cycle(3);
    EXPECT_EQ(in9, 1);
    // Input 1 and output 1 stay off as controls: a shifted or mirrored bit order would show up
    // here.
    EXPECT_EQ(in1, 0);
    EXPECT_TRUE(model().output(3));
    EXPECT_TRUE(model().output(16));
    EXPECT_FALSE(model().output(1));
    EXPECT_EQ(m.axes[0].ready, 1);
    EXPECT_NE(m.FindIoPoint("D.IN:16", qvfdrv::InputSection), 0u);
}

TEST_F(Impact67Test, ActuatorSupplyLowFor3SecondsRaisesOnce) {
    IMPACT67& m = module(7);
    ASSERT_TRUE(startBus());
    struct Case {
        int lowMs;
        int raised;
    };
    // One driver runs through all rows, so each row also needs the watch to have rearmed after the
    // previous recovery. 9500 ms spans more than three 3 s periods and must still raise once.
    for (const Case& c : std::vector<Case>{{2900, 0}, {3000, 1}, {9500, 1}}) {
        SCOPED_TRACE(c.lowMs);
        // raised() counts over the whole test, so only the difference belongs to this row: in the
        // last one it goes from 1 to 2.
        const int before = raised(500, impact67::kSupplyTooLow);
        model().setSupplyLow(true);
        ASSERT_TRUE(cyclesUntil([&] { return m.diagnostic() != 0; }, 10));
        // Timing starts once the driver has noticed the low supply, so the cycles needed to notice
        // it don't blur the 2900/3000 ms boundary.
        const std::int64_t start = nowMs();
        EXPECT_EQ(text(m, "WarningMessage"), "Actuator power supply too low");
        EXPECT_EQ(m.axes[0].ready, 0);
        while (nowMs() - start < c.lowMs) cycle();
        EXPECT_EQ(raised(500, impact67::kSupplyTooLow) - before, c.raised);
        model().setSupplyLow(false);
        ASSERT_TRUE(cyclesUntil([&] { return m.diagnostic() == 0; }, 10));
        cycle();
        int answer = -1;
        EXPECT_EQ(text(m, "WarningMessage", &answer), "");
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(m.axes[0].ready, 1);
        EXPECT_EQ(m.axes[0].driverErrorWord, 0u);
    }
}

TEST_F(Impact67Test, EmergencyTable) {
    IMPACT67& m = module(7);
    ASSERT_TRUE(startBus());
    model().setShortCircuit(true);
    cycle(20);
    EXPECT_EQ(raised(500, 0x2320), 1) << "once per message, not every cycle";
    int answer = 0;
    EXPECT_EQ(text(m, "ErrorMessage", &answer), "Output short circuit");
    EXPECT_EQ(answer, 1);
    model().setShortCircuit(false);
    cycle(20);
    EXPECT_EQ(text(m, "ErrorMessage", &answer), "");
    EXPECT_EQ(answer, 0);

    // A second short circuit is a new message and raises again.
    model().setShortCircuit(true);
    cycle(20);
    // The count is cumulative: one from the first short circuit and one from this.
    EXPECT_EQ(raised(500, 0x2320), 2);
    model().setShortCircuit(false);
    cycle(20);

    // The supply code from a message and codes outside the table raise nothing.
    for (std::uint16_t code : {std::uint16_t{0x3320}, std::uint16_t{0x5000}}) {
        model().emergency(code, 1);
        cycle(3);
        EXPECT_EQ(raised(500, code), 0) << code;
    }
}

TEST_F(Impact67Test, EachModuleTakesItsOwnInhibitAndOutputModulesKeepTheirs) {
    IMPACT67& a = module(7);
    IMPACT67& b = module(8);
    IMPACT67& c = module(9, "IMPACT67 C DO8");
    IMPACT67& d = module(10, "impact67 c do16");
    a.Set("DI Inhibit Time", nullptr, 0x10000 + 20);  // low 16 bits
    b.Set("di inhibit time", nullptr, 70);
    // Accepted here but without effect on an output module: its row below expects 50, not 30.
    c.Set("DI Inhibit Time", nullptr, 30);
    ASSERT_TRUE(startBus());
    EXPECT_EQ(d.inhibitTime(), impact67::kDefaultInhibit);
    struct Case {
        int model;
        std::uint64_t inhibit, eventTimer;
    };
    for (const Case& k : std::vector<Case>{{0, 20, 0}, {1, 70, 0}, {2, 50, 500}, {3, 50, 500}}) {
        SCOPED_TRACE(k.model);
        for (std::uint16_t index : {std::uint16_t{0x1800}, std::uint16_t{0x1805}}) {
            // Subindex 3 of a transmit PDO's communication parameters is the inhibit time in units
            // of 100 µs, so 20 means 2 ms; subindex 5 is the event timer in ms.
            EXPECT_EQ(model(k.model).value(index, 3), k.inhibit);
            EXPECT_EQ(model(k.model).value(index, 5), k.eventTimer);
        }
    }
    EXPECT_STREQ(c.version, "IMPACT67 C DO8 V0104");
}

}  // namespace
