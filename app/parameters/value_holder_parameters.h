#pragma once
// Parameters without a key: typed, range-limited values of page fields (the field's control id is the
// parameter's id). They belong to no group and are never saved; their values live in these variables, and
// the media fields in the media preset in use (CurrentMediaRecord).
#include <cstdint>
#include <span>

#include "app/parameters/parameter_table.h"
#include "state/command_ids.h"

struct ValueHolderValues {
    // Per colour i, at index i.
    std::uint8_t TestColors[8] = {};       // 1304 + i: colours of a test print
    std::uint8_t DisabledInks[8] = {};     // 255 + i
    std::uint8_t CleanColors[8] = {};      // 131 + i: manual cleaning
    std::uint8_t AutoCleanColors[8] = {};  // 141 + i: automatic cleaning
    // Per head, at index i + 8 j (colour i, row j), and its four voltages at k + 4 i + 32 j.
    float HeadVoltageOffsets[64] = {};  // 594 + i + 8 j
    float HeadSubVoltages[256] = {};    // 658 + k + 4 i + 32 j

    std::uint8_t GlueApplicationMode = 0;  // 215
    std::uint8_t DebugWinderEnable = 0;
    std::uint8_t DebugFrontWinderEnable = 0;
    std::uint8_t DebugUnwinderEnable = 0;
    std::uint8_t DebugFeederEnable = 0;
    std::int32_t InkSupplyValue = 0;      // 1099
    std::uint8_t XAlignDirection = 0;
    std::uint8_t VAdjustColor = 0;
    float TestFeedStepMM = 0;  // 198, also the variable of "Status.Test.FeedStepMM"
    std::int32_t StepBackBeforeTest = 0;  // 437
    std::int32_t StepBackDistance = 0;    // 438
    std::int32_t TestWidth = 0;
    std::int32_t TestLength = 0;
    std::uint8_t FullDensityPrintMode = 0;
    std::uint8_t FullDensityPrintDir = 0;
    std::uint8_t TestDotSize = 0;
    std::int16_t HeadDataValue = 0;  // 1335
    std::uint8_t TestDisableMediaFeeding = 0;
    std::uint8_t DebugCappingWater = 0;
    std::uint8_t CappingPumps = 0;
    std::uint8_t AutoCleanType = 0;
    std::int16_t AutoCleanFrequency = 0;
    std::uint8_t RedFlag = 0;
    std::uint8_t YellowFlag = 0;
    std::uint8_t KeepCappingOpen = 0;
    std::uint8_t ControllerStartOption = 0;  // 1453
    std::uint8_t EnableInkComputation = 0;
    std::uint8_t DebugWasherWater1 = 0;
    std::uint8_t DebugWasherWater2 = 0;
    std::uint8_t DebugWasherBrushes = 0;
    std::uint8_t WasherDebugAntifoam = 0;
};
extern ValueHolderValues ValueHolderParms;

// The families, declared in the colour loops with their colour, row and sub-value numbers.
std::span<const ParmRow> ValueHolderColourRows();   // 1304 + i, 255 + i, 131 + i, 141 + i
std::span<const ParmRow> ValueHolderHeadRows();     // 594 + i + 8 j
std::span<const ParmRow> ValueHolderHeadSubRows();  // 658 + k + 4 i + 32 j
// The single ones in declaration order (50 is the moving-roll unit's member object, declared apart).
std::span<const ParmRow> ValueHolderRows();

// Id 50 of the moving-roll unit, owned by the application so that units rebuilt by a controller restart
// find the same object.
constexpr std::int32_t kPressureRollParmId = ID_PRESSURE_ROLL;
extern QVFparm PressureRollParm;
void DeclarePressureRollParm();
