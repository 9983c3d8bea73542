#pragma once
// The machine-state values of models 12 and 13 (the belt machines) kept beside the machine object: what their
// builder binds to the keypad, the safety controller, the belt heater and the unwinder, the drive geometry it
// sets, and the safety-input tables it copies.
#include <cstdint>

#include "machine/plotter.h"

// A row of the stored safety-input tables; an input number of 0 ends a table.
struct SafetyInputEntry {
    std::uint8_t Input;
    std::uint8_t Group;  // 0 emergency, 1 right and left doors, 2 rear
    const char* DisplayName;
    const char* Message;
    std::uint8_t MinVersion;  // lowest "Options.SafetyPLCvers" that has the input
};
extern const SafetyInputEntry kEmergencyInputs[];
extern const SafetyInputEntry kDoorInputs[];

namespace belt {
// Belt drive roller (mm) and the wide-machine test on "Motion.Carriage.PrintingWidth".
constexpr double kDriveRollerMm = 393.0;
constexpr int kWideAboveMm = 2300;
// Unwinder drive: encoder counts per revolution, gear ratio, maximum jog speed.
constexpr double kUnwinderCounts = 0x50000;
constexpr double kUnwinderGearRatio = 10.0;
constexpr std::int32_t kUnwinderMaxSpeed = 3000;
}  // namespace belt

struct BeltMachineState {
    // Keypad button states (position.button) and LED sources.
    ImageVar<std::uint8_t> UnwinderSelectorRev = 0, UnwinderSelectorFwd = 0;  // 4.1, 4.2
    ImageVar<std::uint8_t> UnwinderJogRev = 0, UnwinderJogFwd = 0;            // 8.1, 8.2
    ImageVar<std::uint8_t> UnwinderFeed = 0;                                  // 12.1
    ImageVar<std::uint8_t> BeltSpeedLess = 0, BeltSpeedMore = 0;              // 9.1, 9.2
    ImageVar<std::uint8_t> MediaFwdLamp = 0;  // LED 1, and the external units' "Media move" output

    // Safety controller.
    ImageVar<std::uint8_t> EmergencyStopCopy = 0;
    ImageVar<std::uint8_t> RestartEnabled = 0, TeachRequired = 0;
    ImageVar<std::uint8_t> FoldSwitch = 0, AirBladeEdm = 0, ExausterEdm = 0, VacuumPlateEdm = 0;
    ImageVar<std::uint8_t> PhasesOk = 0, HeadsEdm = 0, ServiceButton = 0;
    ImageVar<std::uint8_t> AirBlade = 0, Exauster = 0;  // output requests
    ImageVar<std::uint8_t> MachineIsWide = 0;
    static constexpr int kEmergencies = 6;
    PLOTTER::DoorEntry EmergencyTable[kEmergencies + 1];
    // Per safety-controller device number: its failure text, and the panel's texts of its emergency inputs.
    const char* ExternalUnitFailure[8] = {};
    const char* ExternalUnitTexts[8][3] = {};

    // Belt heater.
    ImageVar<std::int16_t> BeltTemperature = 0;  // tenths of a degree
    ImageVar<std::uint8_t> BeltHeaterFans = 0;
    ImageVar<std::uint8_t> ThermalHeater = 0, ThermalPad = 0, ThermalFans = 0;

    // Unwinder.
    ImageVar<std::uint8_t> UnwinderLowerSensor = 0;

    // Wiper: encoder counts per wiper step of the pages and commands.
    ImageVar<std::int32_t> WiperPositionStep = 0;

    // Belt drive geometry of the model.
    ImageVar<std::int32_t> BeltMotorMaxSpeed = 0;  // r/min
    double BeltGearRatio = 1;
    double MaxBeltSpeed = 0;  // m/s
    ImageVar<std::int32_t> UnwinderMaxSpeed = 0;
};

// The belt machines' state of the process.
BeltMachineState& BeltMachine();
// Back to the state of a machine not yet built (the builder and tests start from here).
void ResetBeltMachine();

// The belt speed (m/s) that the belt machines' geometry gives for one motor r/min.
double BeltSpeedPerMotorRpm(double gearRatio);
