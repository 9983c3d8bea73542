#pragma once
// The belt machines with built-in roll drives and an I/O station (model codes 10, 11 and 14): what their
// builder (PLOTTER::BuildModels10_11_14) names, and the cyclic tasks it registers beside the roll control
// (machine/roll_units.h).
#include <cstdint>

namespace models_10_11_14 {
// Devices on the gateway's first line, or by their node number on the CAN interface with "-usb2can".
constexpr int kIoModuleNode = 1, kXNode = 11, kYNode = 12, kUnwinderNode = 14, kWinderNode = 15,
              kFrontWinderNode = 16, kFeederNode = 16, kUnwinder500Node = 15;
constexpr const char* kIoLayout = "1:106,2:131,3:105";
constexpr const char* kIoLayoutWide = "1:106,2:131,3:105,4:105";
// Expected order of the nodes on line 0 of gateway 1 (0 the gateway itself, 0xFF the end).
constexpr std::uint8_t kLineTopology[17] = {10,   9,    0,    11,   8,    12,   14,   15,  0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// "Motion.Carriage.PrintingWidth" above this is a wide machine.
constexpr double kWideAbove = 2300;
constexpr int kSlowCycleLimitMs = 25;
// Roll defaults of the drives' axis 0.
constexpr std::int32_t kRollJogSpeed = 300, kRollJogAcceleration = 500, kWinderJogAcceleration = 2500,
                       kRollJogDeceleration = 3000, kRollMaxJogSpeed = 2000;
constexpr std::uint16_t kWinderMaxCurrent = 3700;

// The belt drive's geometry (motor turns per belt roller turn and the roller's diameter in mm), narrow and
// wide machines.
struct BeltGeometry {
    double gearRatio;
    double rollerDiameter;
};
constexpr BeltGeometry kNarrowBelt{16, 110}, kWideBelt{20, 140};

// Vacuum zones switched on for each index (VacuumOn x (vacuum plate power + 1)).
constexpr std::uint8_t kNarrowZones[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}};
constexpr std::uint8_t kWideZones[6][5] = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 1, 0, 0},
                                          {1, 1, 1, 0, 0}, {1, 1, 1, 1, 0}, {1, 1, 1, 1, 1}};

// Columns of PLOTTER::ButtonInputs.
enum Key { WinderFwd = 0, WinderRev = 1, UnwinderFwd = 2, UnwinderRev = 3, MediaFwd = 4, Pause = 5, HaltKey = 6,
           RestoreHalt = 7 };

constexpr std::int32_t kLongPressMs = 2000;
constexpr std::int32_t kDryerPeriodMs = 30000, kFanRunOnMs = 30000;
constexpr std::int32_t kIrNotReadyMs = 1000, kIrRunOnMs = 15000;
constexpr std::int32_t kFeederLearningMs = 15000;
}  // namespace models_10_11_14

// The tasks of these machines, in the order the builder registers them (each only with its devices).
void DryerIr_Task(void* argument);
void MediaMove_Task(void* argument);
void VacuumZones_Task(void* argument);
void PhasesCheck_Task(void* argument);
void FeederVacuum_Task(void* argument);
// Tests start the tasks' working storage afresh (the program keeps it for its whole life).
void ResetModels10_11_14Tasks();
