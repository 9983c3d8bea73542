#pragma once
// The inks: InkSet (what ink each colour channel holds) and InkSupply (the ink supply's set-points,
// cleaning, pressure unit, spitting and recirculation).
#include <cstdint>
#include <span>

#include "app/parameters/parameter_table.h"

constexpr int kInkChannels = 8;
constexpr int kInkWaveformSize = 32;
constexpr int kInkPartNumberSize = 16;

struct InkSetValues {
    std::uint8_t ColorIndex[kInkChannels] = {};
    char InkWaveform[kInkChannels][kInkWaveformSize] = {};
    char InkPartNumber[kInkChannels][kInkPartNumberSize] = {};
    std::uint8_t EnableDualCMYKmode = 0;  // 2: the ink data decide
};
extern InkSetValues InkSetParms;

// The waveform names of the inks folder: rebuilt in place by the ink list, which the waveform keys point to.
constexpr int kMaxInkWaveforms = 128;
extern const char* InkWaveformChoices[kMaxInkWaveforms + 1];

struct InkSupplyValues {
    float TargetTemperature[kInkChannels] = {};
    std::int16_t TargetMeniscus[kInkChannels] = {};
    std::int8_t NegPressFeedbackOffset[kInkChannels] = {};
    std::uint8_t DisableInkLoading[kInkChannels] = {};
    std::uint8_t TempSensorRangeMax = 0;
    std::uint8_t VacuumType = 0;
    std::uint8_t NumberOftanks = 0;
    std::uint8_t MinTempWarning = 0;
    std::uint8_t MaxTempWarning = 0;
    std::uint8_t EnableWacuumTrapCheck = 0;
    std::uint8_t CleaningPreOpDelay = 0;
    std::uint8_t CleaningTime = 0;  // s
    std::uint8_t SoftCleaningTime = 0;
    std::uint8_t WipingDelay3 = 0;  // s
    std::uint8_t CappingPumpsTimer = 0;
    std::uint8_t StrongPurgeTime1 = 0;
    std::uint8_t StrongPurgeTime2 = 0;
    float CleaningInkUsage[3] = {};  // soft cleaning, cleaning, strong purge
    std::uint8_t CappingType = 0;
    std::uint8_t CarriageShake = 0;
    std::uint8_t SortCleanByLightness = 0;
    std::uint8_t Load2TankDuringPurge = 0;
    std::uint8_t RestoreNegPresBeforeWiping = 0;
    std::uint8_t OpenAllVIAfterWiping = 0;
    std::int16_t NegativePressureMin = 0;
    std::int16_t NegativePressureMax = 0;
    std::int16_t PositivePressureMin = 0;
    std::int16_t PositivePressureMax = 0;
    std::uint8_t PwmFactor = 0;
    std::int32_t SpittingClockDiv = 0;
    std::uint8_t SpittingOnIdleEnable = 0;
    std::int32_t SpittingOnIdleFreq = 0;
    std::int32_t SpittingOnIdleCount = 0;
    std::int32_t SpittingOnIdleDot = 0;
    std::uint8_t SpittingOnPrintEnable = 0;
    std::uint8_t SpittingOnPrintModel = 0;
    float SpittingOnPrintSpace = 0;
    std::int32_t SpittingOnPrintCount = 0;
    std::int32_t SpittingOnPrintDot = 0;
    std::int32_t SpittingOnPrintPowerCount = 0;
    std::uint8_t OnIdleCleaningEnable = 0;
    std::int32_t OnIdleCleaningFreq = 0;  // minutes
    std::uint8_t RecirculationEnable = 0;
    std::int32_t RecirculationOnIdleFreq = 0;  // minutes
    std::int32_t RecirculationOnIdleDuration = 0;  // s
    std::int32_t RecirculationOnIdleDurationON = 0;
    std::int32_t RecirculationOnIdleDurationOFF = 0;
};
extern InkSupplyValues InkSupplyParms;

// The meniscus display format of a model: shown negative on the models that measure a vacuum.
const char* MeniscusFormat(int model);

// Per colour, in the colour loop: the InkSet keys first ...
std::span<const ParmRow> InkSetColourRows();
// ... and the ink supply targets last.
std::span<const ParmRow> InkSupplyColourRows();
std::span<const ParmRow> InkSetRows();
std::span<const ParmRow> InkSupplyRows();
