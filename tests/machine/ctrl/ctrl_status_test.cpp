// Status codes, output channels and the parameter pushes against a built machine image.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/units/valve_lock.h"
#include "machine_fixture.h"

namespace machine_test {
namespace {

// Every named status code and output channel against its number in the command layer's interface tables; a
// range per colour is named by its first number.
TEST(CtrlNames, EveryStatusCodeAndOutputChannelHasItsNumber) {
    struct Case {
        // Plain ints let the constants of both namespaces share one table. The name is kept only
        // to say which row failed.
        int named, number;
        const char* name;
    };
// Each row takes its value and its printed name from the same tokens, so the two cannot drift
// apart: CASE(ctrl_status, kXPower, 27) becomes Case{ctrl_status::kXPower, 27,
// "ctrl_status::kXPower"}.
#define CASE(ns, name, number) Case{ns::name, number, #ns "::" #name}
    const Case cases[] = {
        CASE(ctrl_status, kEmergencyStop, 1),          CASE(ctrl_status, kErrorResetPending, 2),
        CASE(ctrl_status, kPrintingOn, 3),             CASE(ctrl_status, kMediaPosition, 5),
        CASE(ctrl_status, kMediaReady, 6),             CASE(ctrl_status, kMediaPower, 8),
        CASE(ctrl_status, kMediaPowerHold, 9),         CASE(ctrl_status, kZPosition, 10),
        CASE(ctrl_status, kZReady, 11),                CASE(ctrl_status, kZHomeInput, 12),
        CASE(ctrl_status, kZNegLimit, 13),             CASE(ctrl_status, kZPosLimit, 14),
        CASE(ctrl_status, kZReferenced, 15),           CASE(ctrl_status, kZPower, 17),
        CASE(ctrl_status, kZUnlockBrake, 18),          CASE(ctrl_status, kXPosition, 19),
        CASE(ctrl_status, kXReady, 20),                CASE(ctrl_status, kXFault, 21),
        CASE(ctrl_status, kXHomeInput, 22),            CASE(ctrl_status, kXNegLimit, 23),
        CASE(ctrl_status, kXPosLimit, 24),             CASE(ctrl_status, kXReferenced, 25),
        CASE(ctrl_status, kXPower, 27),                CASE(ctrl_status, kXPowerHold, 28),
        CASE(ctrl_status, kWiperClear, 30),            CASE(ctrl_status, kWiperReady, 31),
        CASE(ctrl_status, kWiperReferenced, 32),       CASE(ctrl_status, kCappingClosed, 33),
        CASE(ctrl_status, kCappingOpen, 34),           CASE(ctrl_status, kCappingOpenAsRead, 35),
        CASE(ctrl_status, kCappingClosedAsRead, 36),   CASE(ctrl_status, kWiperStartSensor, 37),
        CASE(ctrl_status, kWiperEndSensor, 38),        CASE(ctrl_status, kWiperDown, 39),
        CASE(ctrl_status, kWiperUpSensor, 40),         CASE(ctrl_status, kWaterTankLow, 41),
        CASE(ctrl_status, kWasteTankFull, 42),         CASE(ctrl_status, kWiperWaterPump, 43),
        CASE(ctrl_status, kCappingUnlock, 44),         CASE(ctrl_status, kCappingPump, 45),
        CASE(ctrl_status, kWinderPosition, 53),        CASE(ctrl_status, kWinderReady, 54),
        CASE(ctrl_status, kUnwinderPosition, 55),      CASE(ctrl_status, kUnwinderReady, 56),
        CASE(ctrl_status, kFeederPosition, 57),        CASE(ctrl_status, kFeederReady, 58),
        CASE(ctrl_status, kFrontWinderPosition, 59),   CASE(ctrl_status, kFrontWinderReady, 60),
        CASE(ctrl_status, kCoversOpen, 61),            CASE(ctrl_status, kExternalStop, 62),
        CASE(ctrl_status, kThermalSwitch, 63),         CASE(ctrl_status, kDryerFanThermal, 64),
        CASE(ctrl_status, kDryerHeaterThermal, 65),    CASE(ctrl_status, kSafetyDevicesOff, 66),
        CASE(ctrl_status, kMediaFeeding, 67),          CASE(ctrl_status, kHeadsPower, 68),
        CASE(ctrl_status, kVacuum, 69),                CASE(ctrl_status, kWidener, 70),
        CASE(ctrl_status, kExtraction, 71),            CASE(ctrl_status, kDryer, 72),
        CASE(ctrl_status, kBeltHeater, 73),            CASE(ctrl_status, kIrLampsOk, 75),
        CASE(ctrl_status, kFoldDetected, 83),          CASE(ctrl_status, kAbortFoldSensor, 84),
        CASE(ctrl_status, kPauseFoldLevel, 85),        CASE(ctrl_status, kPauseFoldSensor, 86),
        CASE(ctrl_status, kAbortFoldLevel, 87),        CASE(ctrl_status, kRollPosition, 88),
        CASE(ctrl_status, kMovingRollReferenced, 89),  CASE(ctrl_status, kMovingRollReady, 90),
        CASE(ctrl_status, kMovingRollHome, 91),        CASE(ctrl_status, kMediaPresent, 92),
        CASE(ctrl_status, kExtractionSensor, 93),      CASE(ctrl_status, kExtractionStop, 94),
        CASE(ctrl_status, kPressureRollUp, 95),        CASE(ctrl_status, kPressureRollDown, 96),
        CASE(ctrl_status, kProtectionStatus, 97),      CASE(ctrl_status, kVacuumType, 98),
        CASE(ctrl_status, kInkOutletValve, 99),        CASE(ctrl_status, kHighPressureValve, 107),
        CASE(ctrl_status, kInkInletValve, 115),        CASE(ctrl_status, kNegativePressureValve, 123),
        CASE(ctrl_status, kAirValve, 131),             CASE(ctrl_status, kColourFault, 139),
        CASE(ctrl_status, kPumpActive, 147),           CASE(ctrl_status, kInkTankLow, 163),
        CASE(ctrl_status, kWinderRollFlagClear, 171),  CASE(ctrl_status, kUnwinderRollFlag, 172),
        CASE(ctrl_status, kPressureRollButton, 184),   CASE(ctrl_status, kMediaForwardButton, 185),
        CASE(ctrl_status, kSpeedDownButton, 186),      CASE(ctrl_status, kSpeedUpButton, 187),
        CASE(ctrl_status, kRearPauseButton, 188),      CASE(ctrl_status, kMotionStatusWord, 189),

        CASE(ctrl_output, kEmergencyStop, 1),          CASE(ctrl_output, kPrintingOn, 3),
        CASE(ctrl_output, kDriveResetPulse, 4),        CASE(ctrl_output, kMediaResetFault, 7),
        CASE(ctrl_output, kMediaPower, 8),             CASE(ctrl_output, kMediaPowerHold, 9),
        CASE(ctrl_output, kZResetFault, 16),           CASE(ctrl_output, kZPower, 17),
        CASE(ctrl_output, kZUnlockBrake, 18),          CASE(ctrl_output, kXResetFault, 26),
        CASE(ctrl_output, kXPower, 27),                CASE(ctrl_output, kXPowerHold, 28),
        CASE(ctrl_output, kWiperWater, 43),            CASE(ctrl_output, kCappingUnlock, 44),
        CASE(ctrl_output, kCappingPump, 45),           CASE(ctrl_output, kCoversOpen, 61),
        CASE(ctrl_output, kHeadsPower, 68),            CASE(ctrl_output, kVacuum, 69),
        CASE(ctrl_output, kWidener, 70),               CASE(ctrl_output, kExtraction, 71),
        CASE(ctrl_output, kDryer, 72),                 CASE(ctrl_output, kBeltHeater, 73),
        CASE(ctrl_output, kIrLamps, 74),               CASE(ctrl_output, kRedLamp, 76),
        CASE(ctrl_output, kYellowLamp, 77),            CASE(ctrl_output, kLamp, 79),
        CASE(ctrl_output, kBeeper, 80),                CASE(ctrl_output, kBeeperOnMs, 81),
        CASE(ctrl_output, kBeeperOffMs, 82),           CASE(ctrl_output, kVacuumType, 98),
        CASE(ctrl_output, kInkOutletValve, 99),        CASE(ctrl_output, kHighPressureValve, 107),
        CASE(ctrl_output, kInkInletValve, 115),        CASE(ctrl_output, kNegativePressureValve, 123),
        CASE(ctrl_output, kAirValve, 131),             CASE(ctrl_output, kColourFault, 139),
        CASE(ctrl_output, kPumpActive, 147),           CASE(ctrl_output, kInkLoadEnable, 155),
    };
#undef CASE
    // EXPECT rather than ASSERT, so one run reports every row that differs. The loop sees just
    // what the table lists: a new constant needs a row of its own.
    for (const Case& c : cases) EXPECT_EQ(c.named, c.number) << c.name;
}

// Fields are set directly in the image and on the scripted axes, then read back by code number
// through CTRL_GetStatus. The positions differ from each other and one is negative, so a code that
// reads the wrong axis or loses the sign shows up.
TEST_F(MachineFixture, StatusCodesReadTheImageAndTheAxes) {
    PLOTTER& m = t.machine;
    m.EmergencyStop = 1;
    m.MediaImage.Position = -77;
    m.ZImage.Position = 1234;
    m.XImage.Position = 4321;
    m.XImage.Power = 1;
    // Code 28 is expected to read 1 below although this field is 0, so that code must not simply
    // return PowerHold.
    m.XImage.PowerHold = 0;
    m.ZImage.NegLimit = 1;
    t.x.axes[0].fault = 1;
    // Z and the wiper are referenced and X is left as it was, which is why codes 15 and 32 expect
    // 1 and code 25 expects 0.
    t.z.axes[0].refDone = 1;
    t.wiper.axes[0].refDone = 1;
    // Codes of a range are the first number plus a zero-based index: pump 3 is 45 + 3 = 48, and
    // its neighbour 47 must stay 0. In the same way valve 2 is 107 + 2 = 109, tank 7 is 163 + 7 =
    // 170 and button 4 is 184 + 4 = 188.
    m.CappingPump[3] = 1;
    m.Ink.HighPressureValve[2] = 1;
    m.Ink.InkTankLow[7] = 1;
    m.MediaFeed.PressureRollDown = 1;
    m.OperatorButtons[4] = 1;
    // The two roll flags read with opposite sense: a winder flag of 0 makes code 171 answer 1,
    // while an unwinder flag of 1 makes code 172 answer 1.
    m.WinderRoll.Flags = 0;
    m.UnwinderRoll.Flags = 1;
    struct Case {
        int code, expected;
    } cases[] = {
        {1, 1},    {5, -77},  {6, 1},   {10, 1234}, {11, 1},  {13, 1},  {15, 1},  {19, 4321}, {20, 1},
        {21, 1},   {25, 0},   {27, 1},  {28, 1},    {30, 1},  {31, 1},  {32, 1},  {37, 0},    {39, 1},
        {48, 1},   {47, 0},   {54, 0},  {53, 0},    {89, 0},  {96, 1},  {109, 1}, {108, 0},   {170, 1},
        {171, 1},  {172, 1},  {188, 1}, {189, 0},   {4, 0},   {999, 0}, {-3, 0},  {67, 0},
    };
    // Numbers without a status must answer 0 instead of failing: 4 exists only as an output
    // channel, 999 lies past the table and -3 is negative.
    for (const Case& c : cases) EXPECT_EQ(CTRL_GetStatus(c.code), c.expected) << "status " << c.code;

    // Capping closed within 0.2 mm of the capping height, open 1.5 mm above the wiping height.
    m.ZImage.Position = 200 + 10;
    EXPECT_EQ(CTRL_GetStatus(33), 1);
    // The two positions lie on either side of the tolerance: 10 counts from the capping height
    // still reads closed, 25 counts no longer does.
    m.ZImage.Position = 200 + 25;
    EXPECT_EQ(CTRL_GetStatus(33), 0);
    // The limit for open lies between 1140 and 1151. The upper position is read through code 34
    // and the lower one through code 35.
    m.ZImage.Position = 1151;
    EXPECT_EQ(CTRL_GetStatus(34), 1);
    m.ZImage.Position = 1140;
    EXPECT_EQ(CTRL_GetStatus(35), 0);

    // The first code gives bit 0, the next bit 1 and so on: codes 1, 6 and 21 read 1 and code 25
    // reads 0, hence 0b0111. Nothing from the 0 onwards counts, otherwise the last 1 would set a
    // higher bit.
    EXPECT_EQ(CTRL_GetStatusBits(1, 6, 21, 25, 0, 1), 0b0111);
    EXPECT_EQ(CTRL_GetStatusBits(999), 0);
}

// With no unit attached, the media, Z and X axes count as ready, and Z and X as referenced, while
// X reports no fault. The wiper goes the other way: its codes 31 and 32 answer 0.
TEST_F(MachineFixture, MissingUnitsAnswerTheirDefaults) {
    PLOTTER& m = t.machine;
    m.XAxisUnit = m.MediaAxisUnit = m.ZAxisUnit = m.WiperUnit = nullptr;
    // Code 25 reads 0 in the test above, where X has a unit that is not referenced, so the 1 here
    // can come only from the missing unit.
    for (int code : {6, 11, 15, 20, 25}) EXPECT_EQ(CTRL_GetStatus(code), 1) << code;
    for (int code : {21, 31, 32, 54, 55, 56, 57, 58, 59, 60, 89, 90, 91}) EXPECT_EQ(CTRL_GetStatus(code), 0) << code;
}

TEST_F(MachineFixture, OutputChannelsDriveTheImage) {
    PLOTTER& m = t.machine;
    InkRecord& ink = m.Ink;
    // Switching power on must leave the hold output alone; it has its own channel, 9.
    CTRL_SetOutput(8, 1);
    EXPECT_EQ(m.MediaImage.Power, 1);
    EXPECT_EQ(m.MediaImage.PowerHold, 0);
    CTRL_SetOutput(9, 1);
    EXPECT_EQ(m.MediaImage.PowerHold, 1);
    // Switching power off has to drop the hold output too. The sum is 0 only when both are off,
    // and X is checked the same way with channels 28 and 27.
    CTRL_SetOutput(8, 0);
    EXPECT_EQ(m.MediaImage.Power + m.MediaImage.PowerHold, 0);
    CTRL_SetOutput(28, 1);
    CTRL_SetOutput(27, 0);
    EXPECT_EQ(m.XImage.Power + m.XImage.PowerHold, 0);
    // The value written is not the value stored here: a 1 on channel 79 leaves 3 in the lamp byte.
    CTRL_SetOutput(79, 1);
    EXPECT_EQ(m.LampByte, 3);
    // A switch channel reduces any non-zero value to 1, so 7 is stored as 1.
    CTRL_SetOutput(98, 7);
    EXPECT_EQ(m.VacuumType, 1);
    CTRL_SetOutput(3, 5);
    EXPECT_TRUE(static_cast<bool>(PrintingON));
    // PrintingON is a global outside the machine image, so it is switched off again by hand.
    CTRL_SetOutput(3, 0);

    // Opening one pressure valve of a colour closes the other two; closing leaves them.
    CTRL_SetOutput(123 + 2, 1);
    // Channels 125, 133 and 109 all belong to colour index 2. Each opening is followed by a check
    // that the valve opened just before it has closed.
    CTRL_SetOutput(131 + 2, 1);
    EXPECT_EQ(ink.NegativePressureValve[2], 0);
    CTRL_SetOutput(107 + 2, 1);
    EXPECT_EQ(ink.AirValve[2], 0);
    EXPECT_EQ(ink.HighPressureValve[2], 1);
    // The air valve is already closed at this point. Closing it again must not run the code that
    // shuts the other two, or the high pressure valve would drop.
    CTRL_SetOutput(131 + 2, 0);
    EXPECT_EQ(ink.HighPressureValve[2], 1);
    // One ink channel: every colour's valve channel acts on colour 0.
    SingleInkChannel = 1;
    CTRL_SetOutput(107 + 5, 1);
    EXPECT_EQ(ink.HighPressureValve[0], 1);
    EXPECT_EQ(ink.HighPressureValve[5], 0);
    // Reading is redirected like writing: nothing opened the valve at index 6, so the 1 comes from
    // colour 0.
    EXPECT_EQ(CTRL_GetStatus(107 + 6), 1);
    SingleInkChannel = 0;

    // Outlet valves of all colours in use on model 4.
    t.Rebuild(4);
    // One write to channel 99 opens the outlet valves of four colours at once. The references m
    // and ink were taken before Rebuild and are still used here, so Rebuild has to keep the
    // machine object in place.
    CTRL_SetOutput(99, 1);
    EXPECT_EQ(std::count(ink.InkOutletValve, ink.InkOutletValve + 8, 1), 4);

    // Channels outside the table change nothing.
    for (int channel : {2, 5, 6, 10, 42, 60, 75, 97, 163, 500, -1}) CTRL_SetOutput(channel, 1);
    // Channel 42 sits directly below the water pump's 43, so a number off by one would show here.
    EXPECT_EQ(m.WaterPump, 0);
    EXPECT_EQ(m.HeadsPower, 0);
}

// Three threads fight over the valves of colour index 1 while a fourth looks for a moment with two
// of them open.
TEST_F(MachineFixture, PressureValvesOfAColourAreNeverOpenTogether) {
    InkRecord& ink = t.machine.Ink;
    std::atomic<bool> stop{false};
    std::atomic<int> together{0};
    std::thread watcher([&] {
        while (!stop) {
            // The lock makes the three reads one snapshot. The count means something only if the
            // writers change the valves under this same mutex.
            std::lock_guard lock(ValveMutex());
            if (ink.HighPressureValve[1] + ink.NegativePressureValve[1] + ink.AirValve[1] > 1) ++together;
        }
    });
    auto writer = [&](int channel) {
        for (int i = 0; i < 20000; ++i) {
            CTRL_SetOutput(channel, 1);
            // Even rounds close the valve and odd rounds open it again, so both paths are raced.
            // The last round, 19999, is odd, so each writer ends by opening its valve.
            CTRL_SetOutput(channel, i & 1);
        }
    };
    std::thread a(writer, 107 + 1), b(writer, 123 + 1), c(writer, 131 + 1);
    a.join();
    b.join();
    c.join();
    // Set after the writers have ended, so the watcher covers their whole run, and before its
    // join, which would otherwise never return.
    stop = true;
    watcher.join();
    EXPECT_EQ(together.load(), 0);
    EXPECT_LE(ink.HighPressureValve[1] + ink.NegativePressureValve[1] + ink.AirValve[1], 1);
}

TEST_F(MachineFixture, WiperWaterChangesOncePerDayUnlessForced) {
    PLOTTER& m = t.machine;
    t.Rebuild(10);
    // A change stored as happening right now makes the daily limit refuse the plain request 1; the
    // value 2 below gets past it.
    Parameters::Set("NVram.WiperWaterChanged", static_cast<double>(TimeNow(nullptr)));
    CTRL_SetOutput(43, 1);
    EXPECT_EQ(m.WaterPump, 0);  // changed less than a day ago
    CTRL_SetOutput(43, 2);
    EXPECT_EQ(m.WaterPump, 1);
    CTRL_SetOutput(43, 0);
    EXPECT_EQ(m.WaterPump, 0);
    // A time of 0 lies far more than a day back, so the full waste tank is the only thing left to
    // refuse the request.
    Parameters::Set("NVram.WiperWaterChanged", 0);
    m.WasteTankFull = 1;
    CTRL_SetOutput(43, 1);
    EXPECT_EQ(m.WaterPump, 0);
    m.WasteTankFull = 0;
    // Set again so that the next request does not depend on what the refused one did to the stored
    // time.
    Parameters::Set("NVram.WiperWaterChanged", 0);
    CTRL_SetOutput(43, 1);
    EXPECT_EQ(m.WaterPump, 1);
    // A change that goes through stores its own time. Two seconds of tolerance cover the clock
    // moving on between the write and this check.
    EXPECT_NEAR(QVFparm::Find("NVram.WiperWaterChanged")->Value(), TimeNow(nullptr), 2);
}

TEST_F(MachineFixture, InkParametersFollowTheTankMode) {
    InkRecord& ink = t.machine.Ink;
    for (int i = 0; i < 4; ++i) ink.ColourInUse[i] = 1;
    struct Case {
        int mode;
        int disabled;  // colour number with loading disabled, 0 none
        // Mode 0 gives each colour its own setpoint, mode 1 gives colours 1 and 2 that of colour 1
        // and colours 3 and 4 that of colour 3, and mode 2 gives all four that of colour 1.
        std::uint8_t meniscus[4];
        // Disabling acts differently by mode: in mode 0 colour 2 loses its setpoint but its valve
        // stays open, in mode 2 colour 3 keeps the shared 11 but its valve closes.
        std::uint8_t negativeValve[4];
    } cases[] = {
        {0, 0, {11, 22, 33, 44}, {1, 1, 1, 1}},
        {0, 2, {11, 0, 33, 44}, {1, 1, 1, 1}},
        {1, 0, {11, 11, 33, 33}, {1, 1, 1, 1}},
        {2, 3, {11, 11, 11, 11}, {1, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        InkTankMode = c.mode;
        // Parameters count colours from 1 and the image arrays from 0. All four are written for
        // each row, so a colour disabled by an earlier row is enabled again; with disabled at 0
        // none matches.
        for (int i = 1; i <= 4; ++i)
            Parameters::Set(fmt::format("InkSupply.Color{}.DisableInkLoading", i).c_str(), i == c.disabled);
        CTRL_UpdateInkParameters(false, true);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(ink.MeniscusSetpoint[i], c.meniscus[i]) << i;
            EXPECT_EQ(ink.NegativePressureValve[i], c.negativeValve[i]) << i;
            EXPECT_EQ(ink.HighPressureValve[i] + ink.AirValve[i], 0);
            EXPECT_EQ(ink.InkInletValve[i], i + 1 != c.disabled) << i;
        }
    }
    // 4 × 60 = 240, and the stored timeout is a thousand times that.
    EXPECT_EQ(InkLoadingTimeout.load(), 240000);  // 4 heads per colour at 60
}

TEST_F(MachineFixture, RampsOfZeroNeverDivide) {
    t.machine.MotionUnit = &t.washerUnit;  // any unit stands for the legacy motion controller here
    CTRL_UpdateMotionParameters(false);
    EXPECT_EQ(CarriageAccel.load(), 200000);
    EXPECT_EQ(CarriageDecel.load(), 400000);
    EXPECT_EQ(BeltAccel.load(), 50000);
    // These values cannot serve as divisors. The negative one matters as well: a check for zero
    // alone would let -1 through and turn the deceleration negative.
    Parameters::Set("Motion.Carriage.AccelerationRamp", 0);
    Parameters::Set("Motion.Belt.DecelerationRamp", -1);
    CTRL_UpdateMotionParameters(false);
    EXPECT_EQ(CarriageAccel.load(), 200000);
    EXPECT_EQ(BeltDecel.load(), 25000);
    // The acceleration is also pushed to the X axis itself, not just kept in the global.
    EXPECT_EQ(t.x.axes[0].move[1], 200000);
    t.machine.MotionUnit = nullptr;
}

}  // namespace
}  // namespace machine_test
