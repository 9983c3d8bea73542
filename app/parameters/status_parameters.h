#pragma once
// State kept across restarts: the Status group (switch states, powers, media and print area), the Devices
// group (which bus devices the machine builders build) and the NVram group (values units keep).
#include <cstdint>
#include <span>

#include "app/parameters/parameter_table.h"

struct StatusValues {
    std::uint8_t BoardsPower = 0;
    std::int8_t HeadsPower = 0;  // -1: no state yet
    std::uint8_t Vacuum = 0;
    std::uint8_t Widener = 0;
    std::uint8_t WidenerELCentering = 0;
    std::uint8_t WidenerSelvedgesPresent = 0;
    std::uint8_t Extraction = 0;
    std::uint8_t ExtractionShield = 0;
    char CurrentMediaCode[QVFparm::kTextSize] = {};
    std::uint8_t IR = 0;
    std::uint8_t Dryer = 0;
    std::uint8_t BeltHeater = 0;
    std::uint8_t Washer = 0;
    std::uint8_t BeltAirBlade = 0;
    std::int16_t PressureRollTemperatureSetpoint = 0;
    std::int32_t TestFeedStepDistance = 0;
    char CurrentMediaName[QVFparm::kTextSize] = {};
    std::uint8_t FeederVacuum = 0;
    std::int32_t PrintStart = 0;
    std::int32_t PrintWidth = 0;
    std::uint8_t ElectrostaticBarsEnable = 0;
    std::int16_t ElectrostaticBarsDischarge = 0;
    std::int16_t ElectrostaticBarsPower = 0;
};
extern StatusValues StatusParms;

struct DevicesValues {
    std::uint8_t Xaxis = 0, Yaxis = 0, Zaxis = 0;
    std::uint8_t Carriage_VZB183 = 0, PMU_ISS_VZB184 = 0;
    std::uint8_t Winder = 0, Unwinder = 0, Wiper = 0, IOmodule = 0, Feeder = 0, FrontWinder = 0;
    std::uint8_t Washer = 0, MovingRoll = 0, FoldSensors = 0, Keypad = 0, SafetyPLC = 0;
    std::uint8_t MainTankHeater1 = 0, MainTankHeater2 = 0;
    std::uint8_t CarriageTankHeater[2] = {};  // read as one pair by the ink heater builder
    std::uint8_t PowerControl = 0;
    std::uint8_t DebugIgnoreWarnings = 0;
};
extern DevicesValues DevicesParms;

// The NVram group: five parameters of the machine's units, kept by the application because the machine
// builds its units after the files are read and finds them by key; and one bound value.
struct NVramValues {
    QVFparm WinderActiveMotor{QVFparm::Unregistered{}};
    QVFparm WinderRollDirection{QVFparm::Unregistered{}};
    QVFparm UnwinderRollDirection{QVFparm::Unregistered{}};
    QVFparm ExtWinderRollDirection{QVFparm::Unregistered{}};
    QVFparm ExtUnwinderRollDirection{QVFparm::Unregistered{}};
    std::int32_t WiperWaterChanged = 0;
};
extern NVramValues NVramParms;

// The media preset names, filled in place by the media presets store.
constexpr int kMaxMediaPresetNames = 511;
extern const char* MediaPresetNames[kMaxMediaPresetNames + 1];

// The Status rows before the electrostatic bars, and the bars.
std::span<const ParmRow> StatusRows();
std::span<const ParmRow> StatusBarRows();
std::span<const ParmRow> DevicesRows();
std::span<const ParmRow> NVramRows();
// The five unit parameters of NVram.
void DeclareNVramMembers();
