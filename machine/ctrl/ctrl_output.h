#pragma once
// One numbered output or flag of the machine.

// The output channels. A range per colour is its first channel plus the colour (0 to 7): kInkInletValve + i.
namespace ctrl_output {
enum Channel : int {
    kEmergencyStop = 1,
    kPrintingOn = 3,
    kDriveResetPulse = 4,
    kMediaResetFault = 7,
    kMediaPower = 8,      // 0 also drops the hold
    kMediaPowerHold = 9,  // power and hold, after a push of the motion parameters
    kZResetFault = 16,
    kZPower = 17,
    kZUnlockBrake = 18,
    kXResetFault = 26,
    kXPower = 27,      // 0 also drops the hold
    kXPowerHold = 28,  // power and hold
    kWiperWater = 43,  // 1 once a day, 2 always, 0 off
    kCappingUnlock = 44,
    kCappingPump = 45,  // + colour
    kCoversOpen = 61,
    kHeadsPower = 68,
    kVacuum = 69,
    kWidener = 70,
    kExtraction = 71,
    kDryer = 72,
    kBeltHeater = 73,
    kIrLamps = 74,
    kRedLamp = 76,
    kYellowLamp = 77,
    kLamp = 79,
    kBeeper = 80,
    kBeeperOnMs = 81,
    kBeeperOffMs = 82,
    kVacuumType = 98,
    kInkOutletValve = 99,          // + colour
    kHighPressureValve = 107,      // + colour; closes the colour's other two pressure valves
    kInkInletValve = 115,          // + colour
    kNegativePressureValve = 123,  // + colour; closes the colour's other two pressure valves
    kAirValve = 131,               // + colour; closes the colour's other two pressure valves
    kColourFault = 139,            // + colour
    kPumpActive = 147,             // + colour
    kInkLoadEnable = 155,          // + colour
};
}  // namespace ctrl_output
using CtrlOutputChannel = ctrl_output::Channel;

// Drives the channel; a channel not listed does nothing. Each colour's three pressure valves (high pressure,
// negative pressure, air) exclude each other: opening one closes the two others.
void CTRL_SetOutput(int channel, int value);
// Opens the ink inlet valve of every colour in use whose ink loading is allowed, closes the others.
void CTRL_OpenInkValves();
