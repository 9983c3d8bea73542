/*
 * Checks the table that turns a command line into a machine model code, and the traits table that
 * is looked up by that code. The expected traits are written out again as conditions on the code,
 * so a changed table row fails here until its condition is changed too. The trait loops run over
 * the whole range of codes and put the model's name into a failure's trace. One test writes the
 * global model code and has to put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "state/machine_model.h"

// The winner is the last matching row of the table, not the last option typed: "-re3 -minitessa"
// and the reverse order both give 12, the higher row. The same rule lets "-va4x" give 9 although
// its text also contains "-va4", the option of row 7, so a longer option has to stand below the
// shorter one it begins with.
TEST(MachineModel, LastMatchingOptionWins) {
    struct Case {
        const char* commandLine;
        int code;
        const char* name;
    };
    // The first case has no option and the last one has it in capitals; both fall back to code 0,
    // so matching depends on upper and lower case.
    for (const Case& c : {Case{"ORUfw64", 0, "ZOD"}, Case{"ORUfw64 -va4", 7, "VA4"}, Case{"ORUfw64 -va4x", 9, "VA4x"},
                          Case{"ORUfw64 -va4_16 -window", 10, "VA4'16"}, Case{"ORUfw64 -va4evo17", 11, "VA4evo'17"},
                          Case{"ORUfw64 -zod2", 2, "ZOD2"}, Case{"ORUfw64 -zod20", 13, "ZOD'20"},
                          Case{"ORUfw64 -vu6evo", 5, "VU6evo"}, Case{"ORUfw64 -re3 -minitessa", 12, "MiniTessa"},
                          Case{"ORUfw64 -minitessa -re3", 12, "MiniTessa"}, Case{"ORUfw64 -VA4", 0, "ZOD"}}) {
        SCOPED_TRACE(c.commandLine);
        std::int8_t code = SelectMachineModel(c.commandLine);
        EXPECT_EQ(code, c.code);
        EXPECT_STREQ(MachineModelName(code), c.name);
    }
    // 15 is the first code past the table and has no name, so callers get null instead of a text.
    EXPECT_EQ(MachineModelName(15), nullptr);
    // Every code 0 to 14 has exactly one row, listed in code order.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(kMachineModels[i].code, i);
    // The row after code 14 has a null option, which marks the end of the table.
    EXPECT_EQ(kMachineModels[15].option, nullptr);
}

// Each trait against the grouping of model codes it stands for.
TEST(MachineTraits, RowsMatchTheModelGroups) {
    auto in = [](int m, std::initializer_list<int> codes) {
        return std::find(codes.begin(), codes.end(), m) != codes.end();
    };
    for (int m = 0; m < kMachineModelCount; ++m) {
        SCOPED_TRACE(MachineModelName(m));
        const MachineTraits& t = ModelTraits(m);
        // Addresses are compared, so the lookup must return the table's own row and not an equal
        // copy.
        EXPECT_EQ(&t, &kMachineTraits[m]);
        // Code 9 counts as legacy while 8 does not, so the group is not a plain range.
        const bool legacy = m <= 7 || m == 9;
        // The conditions are tried in order and LegacyPlc takes the rest, 0 to 7 and 9, which is
        // the same set as legacy above.
        const MachineFamily family = m == 8                    ? MachineFamily::Re3
                                     : in(m, {10, 11, 14})     ? MachineFamily::ServoRolls
                                     : in(m, {12, 13})         ? MachineFamily::ServoBelt
                                                               : MachineFamily::LegacyPlc;
        EXPECT_EQ(t.family, family);
        EXPECT_EQ(t.legacyPlc, legacy);
        EXPECT_EQ(t.motion3Plc, in(m, {3, 5, 6}));
        EXPECT_EQ(t.inkSupply3Plc, m == 3);
        // Legacy without codes 0 and 1, which leaves 2 to 7 and 9.
        EXPECT_EQ(t.checksDriverFault, legacy && m >= 2);
        EXPECT_EQ(t.legacyCapping, m <= 2);
        EXPECT_EQ(t.belt, m <= 6 || m == 12 || m == 13);
        EXPECT_EQ(t.washer, m <= 6 || m == 12 || m == 13);
        EXPECT_EQ(t.beltServo, m == 12 || m == 13);
        // Code 8 shares this trait and the next with 10 to 14, but not the two that follow them.
        EXPECT_EQ(t.servoCarriage, m == 8 || (m >= 10 && m <= 14));
        EXPECT_EQ(t.pmuInkSupply, m == 8 || (m >= 10 && m <= 14));
        EXPECT_EQ(t.wiperDrive, m >= 10 && m <= 14);
        EXPECT_EQ(t.headsRestartWithMachine, m >= 10 && m <= 14);
        EXPECT_EQ(t.builtinRolls, in(m, {8, 10, 11, 14}));
        EXPECT_EQ(t.rollControl, in(m, {10, 11, 14}));
        EXPECT_EQ(t.pairedInkTanks, in(m, {7, 9, 10, 11, 14}));
        EXPECT_EQ(t.mirroredInkTanks, in(m, {10, 11, 14}));
        EXPECT_EQ(t.commonInkOutletValve, in(m, {4, 7, 9}));
        EXPECT_EQ(t.showsInkSupplyOptions, m == 1);
        EXPECT_EQ(t.primaryInkTank, m == 0 || m == 2);
        EXPECT_EQ(t.zAxisBrake, in(m, {8, 10, 11, 14}));
        EXPECT_EQ(t.wiperTravelCheck, m == 5 || m == 6);
        EXPECT_EQ(t.xWakeAndShake, m != 0 && m != 8);
        EXPECT_EQ(t.xSettlePulse, m >= 10);
        // None is what remains: 7 to 11 without any gap, and 14.
        const FoldSensor fold = m <= 2                          ? FoldSensor::Switch
                                : in(m, {3, 4, 5, 6, 12, 13})   ? FoldSensor::Analogue
                                                                : FoldSensor::None;
        EXPECT_EQ(t.foldSensor, fold);
        // Small is for 5, 6 and 10 to 14, Large for 3 alone; 0, 1, 2, 4, 7, 8 and 9 have None.
        const HeadsSwitch headsSwitch = m == 3                                     ? HeadsSwitch::Large
                                        : m == 5 || m == 6 || (m >= 10 && m <= 14) ? HeadsSwitch::Small
                                                                                   : HeadsSwitch::None;
        EXPECT_EQ(t.headsSwitch, headsSwitch);
        EXPECT_EQ(t.virtualHeadsControllers, m >= 4 && m <= 14);
        // This group has a head row factor of 2 together with the "-300dpi" switch; code 8 has 4
        // with "-150dpi", and the others have 1 with no switch. Both checks below use it so that
        // factor and switch stay paired.
        const bool rows2 = in(m, {4, 7, 10, 14});
        EXPECT_EQ(t.headRowFactor, m == 8 ? 4 : rows2 ? 2 : 1);
        // EXPECT_STREQ treats a null pointer and an empty text as different, so a missing switch
        // is turned into "" first.
        EXPECT_STREQ(t.dpiSwitch ? t.dpiSwitch : "", m == 8 ? "-150dpi" : rows2 ? "-300dpi" : "");
        // Read from left to right: 8 and 10 to 14 give 2, 1 gives 1, then 4 to 7 and 9 give 2.
        // Codes 0, 2 and 3 reach the end and give 0.
        const int tankMode = m == 8 || m >= 10 ? 2 : m == 1 ? 1 : ((m >= 4 && m <= 7) || m == 9) ? 2 : 0;
        EXPECT_EQ(t.inkTankMode, tankMode);
        EXPECT_EQ(t.inkPumpBanks, m == 12 ? 2 : 1);
        EXPECT_EQ(t.wiperParkTarget, in(m, {4, 7, 9}) ? 2 : 0);
        EXPECT_EQ(t.cappingCheckSpanMm, m == 1 ? 450 : 650);
    }
    // A code just below or just above the range gets row 0, so a lookup stays inside the table.
    EXPECT_EQ(&ModelTraits(-1), &kMachineTraits[0]);
    EXPECT_EQ(&ModelTraits(kMachineModelCount), &kMachineTraits[0]);
}

TEST(MachineTraits, CurrentModelFollowsTheModelCode) {
    // The model code is global to the process, so it is kept here and restored after the loop. The
    // loop uses EXPECT and not ASSERT: a failed ASSERT would return early and skip the restore.
    const std::int8_t saved = MachineModelCode;
    for (MachineModel model : {MachineModel::Zod, MachineModel::Re3, MachineModel::MiniTessa, MachineModel::Va3vaz}) {
        MachineModelCode = static_cast<std::int8_t>(model);
        EXPECT_EQ(CurrentMachineModel(), model);
        EXPECT_TRUE(IsMachineModel(model));
        // Without an argument ModelTraits follows the global code set above.
        EXPECT_EQ(&ModelTraits(), &kMachineTraits[static_cast<int>(model)]);
    }
    MachineModelCode = saved;
    // The names follow the model table's display names in code order.
    EXPECT_STREQ(MachineModelName(static_cast<int>(MachineModel::Va4evo17)), "VA4evo'17");
    // The enum value is used as the table index, so enum and table have to keep the same order.
    EXPECT_STREQ(MachineModelName(static_cast<int>(MachineModel::Zod20)), "ZOD'20");
}

// The traits the print engine, the pages and the panel read, against the model groups they stand for.
TEST(MachineTraits, EngineAndPageRowsMatchTheModelGroups) {
    auto in = [](int m, std::initializer_list<int> codes) {
        return std::find(codes.begin(), codes.end(), m) != codes.end();
    };
    for (int m = 0; m < kMachineModelCount; ++m) {
        SCOPED_TRACE(MachineModelName(m));
        const MachineTraits& t = ModelTraits(m);
        EXPECT_EQ(t.profiledAnticipation, m >= 10 && m <= 14);
        EXPECT_EQ(t.averageSpeedToWinder, in(m, {11, 12, 13}));
        EXPECT_EQ(t.movingRollFollowsPasses, in(m, {0, 1, 2, 4}));
        EXPECT_EQ(t.shadedCycleFeed, m > 7);
        EXPECT_EQ(t.steppedWiping, m > 2 && m != 8);
        EXPECT_EQ(t.forwardFeedOnly, in(m, {7, 8, 9}));
        EXPECT_EQ(t.glueApplication, in(m, {0, 1, 2, 4, 5, 6}));
        EXPECT_EQ(t.headGapMove, m <= 2);
        EXPECT_EQ(t.beltHeater, in(m, {1, 4, 5, 6, 12}));
        // This trait and the two below differ at the edges: 12 and 13 have the intro input but not
        // the legacy panel inputs, and code 8 has the cover inputs alone of the three.
        EXPECT_EQ(t.mediaIntroInput, m <= 7 || in(m, {12, 13}));
        EXPECT_EQ(t.legacyPanelInputs, m <= 7);
        EXPECT_EQ(t.coverInputs, m <= 8);
        // Written as an exclusion: a newly added code would be expected to have X limit switches
        // unless it is listed here.
        EXPECT_EQ(t.xLimitSwitches, !in(m, {8, 12, 13}));
        EXPECT_EQ(t.zLimitSwitches, in(m, {0, 1, 2, 3, 5, 6}));
        EXPECT_EQ(t.wasteTankSensor, in(m, {8, 10, 11, 14}));
        EXPECT_EQ(t.fixedVacuumType, in(m, {7, 9}));
    }
}
