// The general I/O board against its device model: settings at start, on-error outputs, latches and
// threshold actions, per-board transmit timing.
#include "drivers/vzb224.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/devices/vzb224.h"
#include "stepped_board.h"

namespace {

using qv::sim::Vzb224Model;

// Fixture for the general I/O board: each driver runs on the stepped bus against a device model at
// the same address. The tests give settings by text key, before or after startBus(), and check
// what arrived in the model's dictionary or in its SDO trace. Tests that look at process values
// also add the driver to automation_, bind image variables and let simulated time pass.
class Vzb224Test : public SteppedBoard {
protected:
    // The model is placed on the bus under the same address the driver is created with, for
    // example "ixxat_can:4". The returned reference stays good when a second board is added,
    // because the vector moves the owning pointers and not the drivers.
    VZB224& board(int node = 4) {
        const std::string address = "ixxat_can:" + std::to_string(node);
        models_.push_back(place(address, std::make_shared<Vzb224Model>(static_cast<std::uint8_t>(node))));
        drivers_.emplace_back(VZB224::Create("AFS-IO", 104, address.c_str()));
        EXPECT_TRUE(drivers_.back());
        return *drivers_.back();
    }
    Vzb224Model& model(int i = 0) { return *models_[i]; }
    // An entry the model does not have reads as all ones, so it cannot pass for one of the small
    // values expected here.
    std::uint64_t setting(int sub, int i = 0) { return model(i).value(Vzb224Model::kSettings, sub).value_or(~0ull); }

    // Both vectors grow together in board(), so index i means the same board in each.
    std::vector<std::shared_ptr<Vzb224Model>> models_;
    std::vector<std::unique_ptr<VZB224>> drivers_;
};

TEST_F(Vzb224Test, DefaultsAndOnErrorOutputs) {
    VZB224& b = board();
    EXPECT_TRUE(startBus());
    ASSERT_EQ(b.InitDevice(), 0);
    EXPECT_TRUE(b.initialised());
    ExpectGolden("vzb224_defaults.trace", model().sdoTrace());
    // Refresh 10/10, filters 5 and 8, every output off on error, both analog outputs to 0.
    EXPECT_EQ(setting(8), 10u);
    EXPECT_EQ(setting(9), 10u);
    EXPECT_EQ(setting(10), 5u);
    EXPECT_EQ(setting(11), 8u);
    // Subindex 18 is a mask with bit n-1 for output n: a set bit drives the output on error to its
    // bit in subindex 19, a clear bit keeps the last state.
    EXPECT_EQ(setting(18), 0xFFFFu);
    EXPECT_EQ(setting(19), 0u);
    EXPECT_EQ(setting(20), 1u);
    EXPECT_EQ(setting(22), 1u);

    struct Case {
        const char* key;
        int output, value;
        std::uint64_t mask, values;
    };
    // The rows run on one board and build on each other. Output 2 is bit 1, so keeping it turns
    // 0xFFFF into 0xFFFD; output 16 is bit 15. Value 5 counts as on, and a kept output leaves its
    // old bit in the values word, which is why 0x8002 survives the fourth row.
    const std::vector<Case> cases = {
        {"DO Keep Last On Error", 2, 0, 0xFFFD, 0},
        {"DO Set Value On Error", 2, 1, 0xFFFF, 0x0002},
        {"DO Set Value On Error", 16, 5, 0xFFFF, 0x8002},
        {"do keep last on error", 16, 0, 0x7FFF, 0x8002},
        {"DO Set Value On Error", 2, 0, 0x7FFF, 0x8000},
        {"DO Keep Last On Error", 17, 0, 0x7FFF, 0x8000},  // no such output
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.output));
        // The result is 1 for output 17 too, so it does not tell whether the output exists.
        EXPECT_EQ(b.SetValues(c.key, nullptr, c.output, c.value), 1);
        ASSERT_EQ(b.InitDevice(), 0);
        EXPECT_EQ(setting(18), c.mask);
        EXPECT_EQ(setting(19), c.values);
    }
    b.SetValues("AO Keep Last On Error", nullptr, 1);
    b.SetValues("AO Set Value On Error", nullptr, 2, -300);
    ASSERT_EQ(b.InitDevice(), 0);
    EXPECT_EQ(setting(20), 0u);
    EXPECT_EQ(setting(22), 1u);
    // In 16 bits -300 is 0xFED4, or 65236 unsigned; the cast brings the sign back before the
    // comparison.
    EXPECT_EQ(static_cast<std::int16_t>(setting(23)), -300);
}

TEST_F(Vzb224Test, LatchTimeIsWrittenOnceTheBoardIsInitialised) {
    VZB224& b = board();
    b.SetValues("DI Set Latch Time", nullptr, 3, 250);
    // Before the start the driver can only keep the value; the start then writes it.
    EXPECT_TRUE(model().sdoWrites().empty());
    ASSERT_TRUE(startBus());
    // For input n the latch mode is subindex 39+n and the time 47+n, in steps of 10 ms: 250 ms
    // gives 25.
    EXPECT_EQ(setting(42), 1u);
    EXPECT_EQ(setting(50), 25u);

    model().clearSdoWrites();
    b.SetValues("DI Set Latch Time", nullptr, 3, 0);
    EXPECT_EQ(model().sdoTrace(), "0x2011,42,0x00\n0x2011,50,0x00\n");
    model().clearSdoWrites();
    b.SetValues("DI Set Latch Time", nullptr, 3, 250);
    EXPECT_EQ(model().sdoTrace(), "0x2011,42,0x01\n0x2011,50,0x19\n");

    // Input 3 through the PDOs: its latch (point 11) holds for 250 ms after the input went off.
    automation_.AddDevice(&b);
    ImageVar<std::uint8_t> input = 0, latch = 0;
    b.BindDigitalInput(0, 3, &input);
    b.BindDigitalInput(0, 11, &latch);
    model().setInput(3, true);
    cycle(3);
    EXPECT_EQ(input, 1);
    EXPECT_EQ(latch, 1);
    model().setInput(3, false);
    // The two waits lie on either side of the 250 ms: the latch is still on after 200 and off
    // after 300.
    stepper_.runFor(200'000);
    EXPECT_EQ(input, 0);
    EXPECT_EQ(latch, 1);
    stepper_.runFor(100'000);
    EXPECT_EQ(latch, 0);
}

TEST_F(Vzb224Test, ThresholdActionSetBeforeTheStartIsKept) {
    VZB224& b = board();
    b.SetValues("AI Set Threshold Action", nullptr, 2, 4, 1250, 3000, 1);
    EXPECT_TRUE(model().sdoWrites().empty());
    ASSERT_TRUE(startBus());
    EXPECT_EQ(setting(57), 4u);
    EXPECT_EQ(setting(59), 1250u);
    EXPECT_EQ(setting(61), 255u);  // 3000 ms is more than the byte of tens holds: the longest, not 44
    EXPECT_EQ(setting(63), 1u);

    // Afterwards only what changed goes to the board.
    model().clearSdoWrites();
    // The comparison has to use the limited time: 3000 ms is held as 255 on the board, and giving
    // it again must not count as a change.
    b.SetValues("AI Set Threshold Action", nullptr, 2, 4, 1250, 3000, 1);
    EXPECT_TRUE(model().sdoWrites().empty());
    b.SetValues("AI Set Threshold Action", nullptr, 2, 4, 1300, 2500, 0);
    // The action stays 4, so subindex 57 is missing from the trace; 1300 is 0x0514 and 2500 ms is
    // 250 steps, 0xFA.
    EXPECT_EQ(model().sdoTrace(), "0x2011,59,0x0514\n0x2011,61,0xFA\n0x2011,63,0x00\n");
}

TEST_F(Vzb224Test, EachBoardGetsItsOwnInhibitTimes) {
    VZB224& first = board(4);
    VZB224& second = board(13);
    first.Set("AI Inhibit Time", nullptr, 100);
    first.Set("DI Inhibit Time", nullptr, 20);
    second.Set("AI Inhibit Time", nullptr, 250);
    EXPECT_TRUE(startBus());
    ASSERT_EQ(first.InitDevice(), 0);
    ASSERT_EQ(second.InitDevice(), 0);
    EXPECT_EQ(model(0).value(0x1800, 3), 20u);
    EXPECT_EQ(model(0).value(0x1801, 3), 100u);
    // The second board was given no digital inhibit time, so a value shared between drivers would
    // show up here as 20.
    EXPECT_EQ(model(1).value(0x1800, 3), 0u);
    EXPECT_EQ(model(1).value(0x1801, 3), 250u);
}

TEST_F(Vzb224Test, AnalogThresholdLatchAndConfigFile) {
    VZB224& b = board();
    b.SetValues("AI Threshold", nullptr, 1, 1000);
    ASSERT_TRUE(startBus());
    b.Set("ConfigFile", "DeviceConfigs/missing-board.ccr", 0);
    EXPECT_EQ(b.InitDevice(), qvfdrv::kConfigMissing);
    b.Set("ConfigFile", "", 0);
    ASSERT_EQ(b.InitDevice(), 0);
    automation_.AddDevice(&b);
    ImageVar<std::int16_t> analog = 0;
    ImageVar<std::uint8_t> latch = 0;
    b.BindAnalogInput(0, 1, &analog);
    b.BindDigitalInput(0, 25, &latch);
    // 1200 is above the threshold of 1000 and 900 below it; with no latch time given, point 25
    // goes off again within three cycles.
    model().setAnalog(1, 1200);
    cycle(3);
    EXPECT_EQ(analog, 1200);
    EXPECT_EQ(latch, 1);
    model().setAnalog(1, 900);
    cycle(3);
    EXPECT_EQ(latch, 0);
}

}  // namespace
