// The legacy ink-supply PLC's unit, the legacy washer and the legacy error texts, against the PLC models on the
// stepped bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/fieldbus.h"
#include "legacy/legacy_machine.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/legacy/legacy_washer_unit.h"
#include "printengine/engine_state.h"
#include "state/print_engine_state.h"

using namespace legacy_test;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(LegacyInkSupply, MainTanksMirrorWithFourTanks) {
    struct Case {
        int tanks;
        std::vector<int> low;       // colours whose main-tank-low bit is set
        std::vector<int> expected;  // MainTankOk of colours 1 to 8
    };
    // With the parameter at 1, colour n above 4 reads the bit of tank 9 - n. Low tank 1 therefore
    // also clears colour 8, and low tank 3 clears colour 6, while the low bit of colour 6 itself
    // changes nothing.
    const std::vector<Case> cases = {
        {0, {1, 6}, {0, 1, 1, 1, 1, 0, 1, 1}},
        // Four tanks: colours 5 to 8 take the tanks of colours 4 to 1; their own bits are not read.
        {1, {1, 6}, {0, 1, 1, 1, 1, 1, 1, 0}},
        {1, {3}, {1, 1, 0, 1, 1, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tanks);
        LegacyMachine t;
        Parameters::Set("InkSupply.NumberOftanks", c.tanks);
        ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
        for (int colour : c.low) t.ink->setMainTankLow(colour, true);
        t.RunMs(50);
        for (int n = 1; n <= 8; ++n) {
            EXPECT_EQ(t.machine.Ink.MainTankOk[n - 1], c.expected[n - 1]) << "colour " << n;
            // InkTankLow must stay the exact opposite of MainTankOk, for mirrored colours too.
            EXPECT_EQ(t.machine.Ink.InkTankLow[n - 1], !c.expected[n - 1]) << "colour " << n;
        }
    }
}

TEST(LegacyInkSupply, TankIsConfirmedAfterTheTankDelayAndADropStartsIt) {
    LegacyMachine t;
    ASSERT_TRUE(t.Start());
    // The delay is in milliseconds and global, so the test puts it back to 0 at its end.
    InkLoadingTimeout = 2000;
    t.ink->setMainTankLow(2, true);
    t.RunMs(50);
    t.ink->setMainTankLow(2, false);
    t.RunMs(1500);
    // MainTankOk follows the bit within a few cycles; only the confirmation waits for the delay.
    EXPECT_TRUE(t.machine.Ink.MainTankOk[1]);
    EXPECT_FALSE(t.machine.Ink.MainTankConfirmed[1]);
    // A short drop: the delay starts again.
    t.ink->setMainTankLow(2, true);
    t.RunMs(20);
    EXPECT_FALSE(t.machine.Ink.MainTankOk[1]);
    t.ink->setMainTankLow(2, false);
    // 1900 ms after the drop the tank is still unconfirmed, though 3420 ms have passed since it
    // first came back. The delay counts from the last return, and the next 200 ms take it past
    // 2000.
    t.RunMs(1900);
    EXPECT_FALSE(t.machine.Ink.MainTankConfirmed[1]);
    t.RunMs(200);
    EXPECT_TRUE(t.machine.Ink.MainTankConfirmed[1]);
    EXPECT_TRUE(t.machine.Ink.MainTankConfirmed[0]);  // never low: confirmed long since
    InkLoadingTimeout = 0;
}

TEST(LegacyInkSupply, ParameterBlockIsWrittenAndReadBackFromThePlc) {
    LegacyMachine t;
    ASSERT_TRUE(t.Start());
    // What the start wrote: the block (big-endian fields, 12 zero bytes after the 88 used), then the guarding.
    std::string sent(200, '0');
    // The trace has two hex digits per byte, so byte 58 starts at digit 116. The field there is
    // two bytes long, 0x0640 = 1600, and the one at byte 85 is a single byte. The rest of the
    // block is zero at this point.
    sent.replace(2 * 58, 4, "0640");
    sent.replace(2 * 85, 2, "01");
    EXPECT_EQ(t.ink->sdoTrace(), "0x2500,0," + sent + "\n0x100C,0,0x03E8\n0x100D,0,0x04\n");
    EXPECT_EQ(t.ink->parameter(58), 1600u);
    EXPECT_EQ(t.ink->parameter(85), 1u);
    int writes = t.ink->parameterWrites();
    for (int c = 0; c < 8; ++c) t.machine.Ink.MeniscusSetpoint[c] = static_cast<std::uint8_t>(10 + c);
    UvLampPower = 50;
    // The windows are signed 32-bit fields. -1000 checks that the sign survives as two's
    // complement, and the other three don't fit into 16 bits, so a narrower field would show.
    const std::int32_t windows[4] = {-1000, 70000, 102000, 180000};
    for (int i = 0; i < 4; ++i) UvLampWindows[i] = windows[i];
    EXPECT_TRUE(t.inkUnit->TransmitUnitParameters());
    // All the changes above travel in one write of the whole block, so the counter rises by one
    // and not once per field.
    EXPECT_EQ(t.ink->parameterWrites(), writes + 1);
    for (int c = 0; c < 8; ++c) EXPECT_EQ(t.ink->parameter(62 + c), 10u + c);
    // The lamp power is scaled from percent to 0..4095 in integer arithmetic: 50 x 4095 / 100
    // gives 2047, the fraction dropped.
    EXPECT_EQ(t.ink->parameter(60), 50u * 4095 / 100);
    EXPECT_EQ(t.ink->parameter(8), static_cast<std::uint32_t>(windows[0]));
    EXPECT_EQ(t.ink->parameter(12), static_cast<std::uint32_t>(windows[1]));
    EXPECT_EQ(t.ink->parameter(16), static_cast<std::uint32_t>(windows[2]));
    EXPECT_EQ(t.ink->parameter(20), static_cast<std::uint32_t>(windows[3]));
    EXPECT_EQ(t.ink->parameter(58), 1600u);
    auto block = t.ink->parameterBlock();
    for (int i = 88; i < 100; ++i) EXPECT_EQ(block[static_cast<std::size_t>(i)], 0) << i;
    // Nothing changed: nothing is sent.
    EXPECT_TRUE(t.inkUnit->TransmitUnitParameters());
    EXPECT_EQ(t.ink->parameterWrites(), writes + 1);
    printengine::ResetState();
}

TEST(LegacyInkSupply, RefusedParameterWritesAreRetriedFourTimesThenReported) {
    struct Case {
        int refusals;
        bool reported;
    };
    // Four tries are made in all. Three refusals leave the fourth to succeed, which counts one
    // write and raises nothing; four refusals use up the tries, so error 414 is raised and no
    // write is counted.
    for (Case c : {Case{3, false}, Case{4, true}}) {
        SCOPED_TRACE(c.refusals);
        LegacyMachine t;
        ASSERT_TRUE(t.Start());
        int writes = t.ink->parameterWrites();
        t.ink->refuseWrites(c.refusals);
        // The block has to differ from the one last sent, or the unit would skip the write and no
        // refusal would occur.
        t.machine.Ink.MeniscusSetpoint[0] = 99;
        t.inkUnit->TransmitUnitParameters();
        t.RunMs(100);
        EXPECT_EQ(t.app.Has(414), c.reported);
        EXPECT_EQ(t.ink->parameterWrites(), writes + (c.reported ? 0 : 1));
        // The request is cleared on failure too, so the unit doesn't go on trying after it has
        // reported.
        EXPECT_EQ(t.inkUnit->transmitRequest, 0);
        if (c.reported) {
            EXPECT_EQ(t.app.Raised_().back().value1, 4);  // the library's result of a refused write
        }
    }
}

TEST(LegacyInkSupply, HardwareTypeComesFromStatusByte23) {
    struct Case {
        int code, type;
    };
    // Code 7 is not in the unit's table: it must leave the type as it was, which the preset 9
    // below makes visible. Both the preset and the code have to be in place before the start, as
    // the type is read there.
    for (Case c : {Case{0, 6}, Case{4, 5}, Case{5, 4}, Case{6, 3}, Case{9, 2}, Case{10, 1}, Case{7, 9}}) {
        SCOPED_TRACE(c.code);
        LegacyMachine t;
        t.machine.Ink.InkSupplyType = 9;
        t.ink->setHardwareCode(static_cast<std::uint8_t>(c.code));
        ASSERT_TRUE(t.Start());
        EXPECT_EQ(t.machine.Ink.InkSupplyType, c.type);
        EXPECT_STREQ(t.inkUnit->version, "VZB801 V1.00");
        EXPECT_STREQ(t.inkUnit->FirmwareBaseName(), "InkSupply");
    }
}

// Each PLC error code to the error the unit raises and the text it shows; the reset handshake clears it.
TEST(LegacyInkSupply, ErrorCodesShowTheirTexts) {
    struct Case {
        int model, plcCode;
        int value1, value2;  // raised as 500 with these values, or no error at all when value1 is 0
        const char* text;
    };
    // Codes that belong to a group are raised as the group's first code plus a position counted
    // from 1: 35 becomes 31 with 5, 52 becomes 51 with 2, 71 becomes 68 with 4. Code 45 has no
    // text of its own and shows the general one. Code 3 reads differently by model: air pressure
    // on 4, primary tank on 0 and 2. Code 30 raises nothing.
    const std::vector<Case> cases = {
        {4, 35, 31, 5, "<InkSupply unit>|<Secondary tank> 5|<max level reached>"},
        {4, 45, 45, 0, "<InkSupply unit>|<Error> #500"},
        {4, 52, 51, 2, "<InkSupply unit>|<Secondary tank> 2|<ink loading failure>"},
        {4, 61, 60, 2, "<InkSupply unit>|CAN aux error|Board 2 mismatch"},
        {4, 68, 68, 1, "<Ink Supply unit>|CAN aux reinit phase 1 failed"},
        {4, 69, 68, 2, "<Ink Supply unit>|CAN aux reinit phase 2 failed"},
        {4, 70, 68, 3, "<Ink Supply unit>|CAN aux reinit phase 3 failed"},
        {4, 71, 68, 4, "<Ink Supply unit>|CAN aux reinit phase 4 failed"},
        {4, 3, 3, 0, "<Ink Supply unit>|<Air pressure low or Venturi failure>"},
        {0, 3, 3, 0, "<Ink Supply unit>|<Primary tank max level reached>"},
        {2, 3, 3, 0, "<Ink Supply unit>|<Primary tank max level reached>"},
        {4, 30, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "model " << c.model << " code " << c.plcCode);
        LegacyMachine t(c.model);
        ASSERT_TRUE(t.Start());
        t.RunMs(50);
        t.ink->raiseError(c.plcCode);
        t.RunMs(50);
        // The status goes to 1 for each code of the table, even for 30, which raises no error.
        EXPECT_EQ(CTRL_GetStatus(2), 1);
        std::vector<Raised> seen;
        std::string text;
        auto raised = t.app.Raised_();
        auto messages = t.app.Messages();
        for (std::size_t i = 0; i < raised.size(); ++i) {
            // Messages and raised errors share their index, so the text belongs to the error of
            // the same position. Errors other than 500 are passed over.
            if (raised[i].code != 500) continue;
            seen.push_back(raised[i]);
            text = messages[i];
        }
        if (c.value1) {
            // Comparing the whole list also shows that the error is raised once, although the PLC
            // keeps its flag up over several cycles.
            EXPECT_EQ(seen, (std::vector<Raised>{{500, -1, c.value1, c.value2}}));
            EXPECT_TRUE(Contains(text, c.text)) << text;
        } else {
            EXPECT_TRUE(seen.empty());
        }
        // Two seconds are enough for the whole reset handshake. At its end the PLC's flag, the
        // status and the unit's output bit 16 must all be down.
        t.RunMs(2000);
        EXPECT_EQ(CTRL_GetStatus(2), 0);
        EXPECT_FALSE(t.ink->errorFlag());
        EXPECT_FALSE(t.inkUnit->OutBit(16));
    }
}

TEST(LegacyInkSupply, ResetWithoutAcknowledgeRaisesItsTimeout) {
    LegacyMachine t;
    ASSERT_TRUE(t.Start());
    t.ink->setResetIgnored(true);
    // Code 30 raises no error itself, so the acknowledge timeout is what must stand last in the
    // list.
    t.ink->raiseError(30);
    t.RunMs(1600 + 1000 + 100);
    auto raised = t.app.Raised_();
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised.back(), (Raised{500, -1, 100, 1}));
    EXPECT_TRUE(Contains(t.app.Messages().back(), "Acknowledge timeout|Reset Error bit"));
    // After the timeout the handshake gives up: it goes back to idle and drops its output instead
    // of waiting on, even though the PLC never acknowledged.
    EXPECT_EQ(t.inkUnit->ResetPhase(), legacy::InkReset::IDLE);
    EXPECT_FALSE(t.inkUnit->OutBit(16));
}

TEST(LegacyInkSupply, ThreeFailedStatusReadsLatchTheFieldBusError) {
    LegacyMachine t;
    ASSERT_TRUE(t.Start());
    t.RunMs(50);
    t.ink->failStatusReads(true);
    // The model counts only the reads it answers, so an unchanged counter later shows that none
    // got through.
    int before = t.ink->statusReads();
    t.ink->raiseError(35);
    t.RunMs(100);
    int fieldBusErrors = 0;
    for (auto& r : t.app.Raised_()) {
        // The error code comes from the status read. As long as that fails, the unit must not
        // raise a 500 with a code it doesn't know.
        EXPECT_NE(r.code, 500);
        if (r.code == 413) ++fieldBusErrors;
    }
    // The error is latched: the reads fail more than once in these 100 ms, yet 413 appears a
    // single time.
    EXPECT_EQ(fieldBusErrors, 1);
    EXPECT_EQ(t.ink->statusReads(), before);  // every read timed out
    // The reset handshake still runs.
    t.ink->failStatusReads(false);
    t.RunMs(2000);
    EXPECT_FALSE(t.ink->errorFlag());
    EXPECT_EQ(CTRL_GetStatus(2), 0);
}

TEST(LegacyInkSupply, OutputsAndReadingsFollowTheMachineState) {
    LegacyMachine t;
    ASSERT_TRUE(t.Start());
    InkRecord& ink = t.machine.Ink;
    // The record counts colours from 0 and the output bytes run from the top bit down: index 0 is
    // bit 7 (0x80) and index 7 is bit 0 (0x01). The capping pump at index 1 therefore gives 0x40.
    ink.HighPressureValve[0] = 1;
    ink.InkOutletValve[7] = 1;
    ink.ColourFault[0] = 1;  // a set flag sends a 0 bit
    t.machine.CappingPump[1] = 1;
    ink.InkLoadEnable[0] = 1;
    UvLampsEnabled = 1;
    UvLampPower = 40;
    UvLamp2 = 1;
    InkTempSensorRange = 100;
    t.ink->setTemperature(200);
    t.ink->setHumidity(100);
    t.ink->setPressure(1, -5);
    t.ink->setPressure(8, 12);
    t.ink->setSecondaryLow(3, true);
    t.ink->setSecondaryMax(4, true);
    t.ink->setLoading(2, true);
    t.RunMs(50);
    EXPECT_EQ(t.ink->outByte(0, 0), 0x80);  // "Ink 1 Vp" in bit 7
    EXPECT_EQ(t.ink->outByte(0, 7), 0x01);
    // One fault at index 0 clears bit 7 alone; the seven healthy colours send 1, which makes 0x7F.
    EXPECT_EQ(t.ink->outByte(1, 2), 0x7F);
    EXPECT_EQ(t.ink->outByte(1, 3), 0x40);
    EXPECT_TRUE(t.ink->outBit(24));  // "MainTank 1 pres"
    EXPECT_FALSE(t.ink->outBit(13));
    EXPECT_TRUE(t.ink->outBit(14));
    // The added half rounds to the nearest whole number once the cast drops the fraction: 22000 /
    // 255 is 86.27, plus 0.5 is 86.77, so 86. The humidity goes from 43.14 to 43.64 and so to 43.
    EXPECT_EQ(static_cast<int>(t.machine.AmbientTemperature), 86);  // 220 x 100 / 255 + 0.5
    EXPECT_EQ(static_cast<int>(t.machine.AmbientHumidity), 43);     // 100 x 110 / 255 + 0.5
    // The sign is turned round on the way in, so -5 from the PLC reads as 5, and the PLC's channel
    // 8 lands at index 7.
    EXPECT_FLOAT_EQ(ink.PressureReading[0], 5.0f);
    EXPECT_FLOAT_EQ(ink.PressureReading[7], -12.0f);
    EXPECT_TRUE(ink.SecondaryTankMin[2]);
    EXPECT_TRUE(ink.SecondaryTankMax[3]);
    EXPECT_FALSE(ink.SecondaryTankMax[2]);
    EXPECT_TRUE(ink.InkLoading[1]);
    EXPECT_EQ(t.machine.LegacyInkSupplyActive, 1);
    printengine::ResetState();
}

TEST(LegacyInkSupply, OutputPdo2IsDescribedInTheOrderTheCycleWritesIt) {
    LegacyMachine t;
    // Colour 1 is bit 7 of each byte: bit 23 of output PDO 2 for loading, bit 31 for the capping pump.
    for (auto [name, bit] : {std::pair{"Ink 1 load", 23}, {"Ink 8 load", 16}, {"Ink 1 cap.pump", 31}}) {
        // The answer packs the place of the point into one number, with 0 for a name that isn't
        // found. Bits 10 to 13 hold the PDO counted from 0, so 1 means PDO 2, and bits 14 to 20
        // hold the bit inside it.
        std::uint32_t point = t.inkUnit->FindIoPoint(name, qvfdrv::OutputSection);
        ASSERT_NE(point, 0u) << name;
        EXPECT_EQ((point >> 10) & 0xF, 1u) << name;  // output PDO 2
        EXPECT_EQ((point >> 14) & 0x7F, static_cast<std::uint32_t>(bit)) << name;
    }
}

// The washer has no sensor: it waits its time and then reports the position it was sent to.
TEST(LegacyWasher, RaisesAndLowersOnTimeAndKeepsTheFirstRequest) {
    struct Case {
        const char* what;
        int target;
        int secondTarget;  // -1: none; else a second request 1000 ms into the wait
        bool startUp;
        int expectedUp;
        int minMs, maxMs;
    };
    // Raising takes 3500 ms and lowering 5500 ms, with 40 ms allowed for the cycles. The second
    // request comes 1000 ms into the wait and must neither restart it, which would end at 4500 ms,
    // nor turn the washer round. Any target but 0 counts as up.
    const std::vector<Case> cases = {
        {"raise", 1, -1, false, 1, 3500, 3540},
        {"any target raises", 2, -1, false, 1, 3500, 3540},
        {"lower", 0, -1, true, 0, 5500, 5540},
        {"second request during the wait", 1, 0, false, 1, 3500, 3540},
        {"already there", 1, -1, true, 1, 0, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LegacyMachine t(4);
        ASSERT_TRUE(t.Start());
        ASSERT_NE(t.machine.WasherSlot, nullptr);
        // The position is an assumption kept in the machine record, so setting it here is enough
        // to choose where the move begins.
        t.machine.WasherUp = c.startUp;
        QVFdrv* washer = t.machine.WasherSlot;
        std::int64_t start = t.stepper.nowUs();
        washer->Move(0, 0, c.target, 0, 0, 0, 0);
        // The request clears the done event at once, even when the washer is already in place, so
        // a caller who waits next can't be let through by an earlier move.
        EXPECT_FALSE(washer->axes[0].done.IsSet());
        if (c.secondTarget >= 0) {
            t.RunMs(1000);
            washer->Move(0, 0, c.secondTarget, 0, 0, 0, 0);
        }
        ASSERT_TRUE(t.RunUntil([&] { return washer->axes[0].done.IsSet(); }, 10000));
        std::int64_t ms = (t.stepper.nowUs() - start) / 1000;
        EXPECT_GE(ms, c.minMs);
        EXPECT_LE(ms, c.maxMs);
        EXPECT_EQ(t.machine.WasherUp, c.expectedUp);
        EXPECT_EQ(WasherRaise, c.expectedUp);
        EXPECT_EQ(washer->requests[0][1], 0);
        // The motion PLC lifts the washer by its output.
        t.RunMs(10);
        EXPECT_EQ(t.plc->outBit(12), c.expectedUp == 1);
    }
}

TEST(LegacyWasher, AlreadyInPlaceEndsTwoCyclesAfterTheRequest) {
    LegacyMachine t(4);
    t.machine.WasherUp = 1;
    QVFdrv* washer = t.machine.WasherSlot;
    washer->Move(0, 0, 1, 0, 0, 0, 0);
    // Single steps pin down the cycle: done is still clear after the first and second and set
    // after the third.
    t.stepper.run(1);
    EXPECT_FALSE(washer->axes[0].done.IsSet());
    t.stepper.run(1);
    EXPECT_FALSE(washer->axes[0].done.IsSet());
    t.stepper.run(1);
    EXPECT_TRUE(washer->axes[0].done.IsSet());
}

TEST(LegacyMachineBuild, UnitsFollowTheModelAndSwitches) {
    struct Case {
        int model;
        std::vector<std::string> switches;
        bool motion, ink, washer;
        const char* inkBase;
    };
    // Model 7 has no washer, and model 3 uses a firmware name of its own for the ink supply.
    // Leaving out the motion unit doesn't take away the washer slot, although the motion PLC
    // drives the washer's output.
    const std::vector<Case> cases = {
        {4, {}, true, true, true, "InkSupply"},
        {3, {}, true, true, true, "InkSupply3"},
        {7, {}, true, true, false, "InkSupply"},
        {4, {"-no_inksupply"}, true, false, true, ""},
        {4, {"-no_motion"}, false, true, true, "InkSupply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        LegacyMachine t(c.model, c.switches);
        EXPECT_EQ(t.machine.MotionUnit != nullptr, c.motion);
        EXPECT_EQ(t.machine.InkSupplyUnit != nullptr, c.ink);
        EXPECT_EQ(t.machine.WasherSlot != nullptr, c.washer);
        // Without an ink-supply unit there is nothing to ask for a name, so the check is limited
        // to the cases that have one.
        if (c.ink) {
            EXPECT_STREQ(t.inkUnit->FirmwareBaseName(), c.inkBase);
        }
    }
}

// Motion errors without a row of their own: the unit's generic text, for device and axis errors alike.
TEST(LegacyMotionErrors, UnlistedCodesShowTheGenericText) {
    struct Case {
        int plcCode;
        Raised raised;
        const char* text;
    };
    // The second number of the raised error is the axis: 0 for code 106, 1 for 213 and 214, and -1
    // for 33 and 45, which concern the whole device. Among these codes only 33 falls back to the
    // text with the bare error number.
    const std::vector<Case> cases = {
        {33, {500, -1, 33, 0}, "<Motion unit>|<Error> #500"},
        {45, {500, -1, 45, 0}, "<Motion unit>|<Belt drive failure>"},
        {213, {500, 1, 213, 0}, "<Motion unit>|<Belt protection alarm>"},
        {214, {500, 1, 214, 0}, "<Motion unit>|<Belt introduction alarm>"},
        {106, {500, 0, 106, 0}, "<Motion unit>|<X axis> timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plcCode);
        LegacyMachine t;
        ASSERT_TRUE(t.Start());
        t.RunMs(50);
        t.plc->raiseError(static_cast<std::int16_t>(c.plcCode));
        t.RunMs(50);
        auto raised = t.app.Raised_();
        auto messages = t.app.Messages();
        bool found = false;
        for (std::size_t i = 0; i < raised.size(); ++i) {
            // Other errors may stand in the list as well; the test asks only that the expected one
            // is there, and checks the text at its index.
            if (!(raised[i] == c.raised)) continue;
            found = true;
            EXPECT_TRUE(Contains(messages[i], c.text)) << messages[i];
        }
        EXPECT_TRUE(found);
    }
}

TEST(LegacyWasher, WasherCommandLowersItAndWaitsForTheAssumedPosition) {
    LegacyMachine t(4);
    ASSERT_TRUE(t.Start());
    // Position and command both start as up, so the command has a real move to make and can't end
    // early as already in place.
    t.machine.WasherUp = 1;
    WasherRaise = 1;
    std::int64_t start = t.stepper.nowUs();
    // The capture has to exist before the command runs, because the line is logged during the
    // call.
    qvtest::LogRingCapture log;
    // With CMD_WAIT the call returns only after the move, so the 5500 ms of lowering pass inside
    // it and the new position can be read right after.
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WASHER | CMD_WAIT, 0), 1);
    bool assumed = false;
    for (auto& line : log.Texts()) assumed = assumed || Contains(line, "Washer down: position assumed");
    EXPECT_TRUE(assumed);  // no sensor tells
    EXPECT_GE(t.stepper.nowUs() - start, 5'500'000);
    EXPECT_EQ(t.machine.WasherUp, 0);
    t.RunMs(10);
    EXPECT_FALSE(t.plc->outBit(12));
}

// The PDO bit names are one table for the process: a second machine built in it names its bits from the same rows
// and texts instead of adding a copy of them.
TEST(LegacyInkSupply, BitNamesAreBuiltOnceForTheProcess) {
    // These outlive the loop body, while each machine ends with its pass. The second machine is
    // thus built after the first is gone, and the saved pointers hold only because the table
    // belongs to the process.
    const std::vector<IO_MAP_ROW>* table = nullptr;
    std::size_t rows = 0;
    const char* firstName = nullptr;
    for (int build = 0; build < 2; ++build) {
        SCOPED_TRACE(build);
        LegacyMachine t;
        ASSERT_TRUE(t.Start()) << FieldBus::GetError().code;
        const std::vector<IO_MAP_ROW>& description = legacy::InkSupplyBitDescription();
        if (!table) {
            table = &description;
            rows = description.size();
            // The kind is tested before the cast, since the pointer is read as text only for rows
            // of kind 1. The name serves as a sample whose address is compared in the second pass.
            for (const IO_MAP_ROW& row : description)
                if (row.kind == 1 && row.pointer && std::string(static_cast<const char*>(row.pointer)) == "Ink 8 loading")
                    firstName = static_cast<const char*>(row.pointer);
            ASSERT_NE(firstName, nullptr);
            continue;
        }
        EXPECT_EQ(&description, table);
        EXPECT_EQ(description.size(), rows);
        bool same = false;
        // The address is compared and not the text: a fresh copy of the name would read the same
        // but lie elsewhere.
        for (const IO_MAP_ROW& row : description) same = same || row.pointer == firstName;
        EXPECT_TRUE(same) << "the rows point at new texts";
    }
}
