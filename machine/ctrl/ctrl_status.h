#pragma once
// One numbered question about the machine (an input, an output, an axis state, a position).
#include <initializer_list>

// The status codes. A range per colour is its first code plus the colour (0 to 7): kInkInletValve + i.
namespace ctrl_status {
enum Code : int {
    kEmergencyStop = 1,
    kErrorResetPending = 2,  // in the legacy motion or ink-supply controller
    kPrintingOn = 3,
    kMediaPosition = 5,  // encoder counts, refreshed first
    kMediaReady = 6,
    kMediaPower = 8,
    kMediaPowerHold = 9,
    kZPosition = 10,  // refreshed first
    kZReady = 11,
    kZHomeInput = 12,
    kZNegLimit = 13,  // the lower limit switch
    kZPosLimit = 14,  // the upper limit switch
    kZReferenced = 15,
    kZPower = 17,
    kZUnlockBrake = 18,
    kXPosition = 19,  // refreshed first
    kXReady = 20,
    kXFault = 21,
    kXHomeInput = 22,
    kXNegLimit = 23,
    kXPosLimit = 24,
    kXReferenced = 25,
    kXPower = 27,
    kXPowerHold = 28,
    kWiperClear = 30,  // the wiper is out of the carriage's way
    kWiperReady = 31,
    kWiperReferenced = 32,
    kCappingClosed = 33,  // refreshes the encoders first
    kCappingOpen = 34,    // refreshes the encoders first
    kCappingOpenAsRead = 35,    // from the last encoder reading
    kCappingClosedAsRead = 36,  // from the last encoder reading
    kWiperStartSensor = 37,
    kWiperEndSensor = 38,
    kWiperDown = 39,
    kWiperUpSensor = 40,
    kWaterTankLow = 41,
    kWasteTankFull = 42,
    kWiperWaterPump = 43,
    kCappingUnlock = 44,
    kCappingPump = 45,  // + colour
    kWinderPosition = 53,
    kWinderReady = 54,
    kUnwinderPosition = 55,
    kUnwinderReady = 56,
    kFeederPosition = 57,
    kFeederReady = 58,
    kFrontWinderPosition = 59,
    kFrontWinderReady = 60,
    kCoversOpen = 61,
    kExternalStop = 62,  // the external unit check is on and the unit has not stopped
    kThermalSwitch = 63,
    kDryerFanThermal = 64,
    kDryerHeaterThermal = 65,
    kSafetyDevicesOff = 66,
    kMediaFeeding = 67,
    kHeadsPower = 68,
    kVacuum = 69,
    kWidener = 70,
    kExtraction = 71,
    kDryer = 72,
    kBeltHeater = 73,
    kIrLampsOk = 75,
    kFoldDetected = 83,
    kAbortFoldSensor = 84,
    kPauseFoldLevel = 85,
    kPauseFoldSensor = 86,
    kAbortFoldLevel = 87,
    kRollPosition = 88,  // refreshed first
    kMovingRollReferenced = 89,
    kMovingRollReady = 90,
    kMovingRollHome = 91,
    kMediaPresent = 92,
    kExtractionSensor = 93,
    kExtractionStop = 94,
    kPressureRollUp = 95,
    kPressureRollDown = 96,
    kProtectionStatus = 97,  // the rear protection is open
    kVacuumType = 98,
    kInkOutletValve = 99,          // + colour
    kHighPressureValve = 107,      // + colour
    kInkInletValve = 115,          // + colour
    kNegativePressureValve = 123,  // + colour
    kAirValve = 131,               // + colour
    kColourFault = 139,            // + colour
    kPumpActive = 147,             // + colour
    kInkTankLow = 163,             // + colour
    kWinderRollFlagClear = 171,
    kUnwinderRollFlag = 172,
    kPressureRollButton = 184,
    kMediaForwardButton = 185,
    kSpeedDownButton = 186,
    kSpeedUpButton = 187,
    kRearPauseButton = 188,
    kMotionStatusWord = 189,  // read from the legacy motion controller
};
}  // namespace ctrl_status
using CtrlStatusCode = ctrl_status::Code;

// The answer to a status code; a code not listed answers 0. Some codes first refresh the encoders.
int CTRL_GetStatus(int code);
// Bit k is (status of the k-th code != 0); the list ends at the first further code 0, the first code always
// counts.
int CTRL_GetStatusBitsList(std::initializer_list<int> codes);
template <class... C>
int CTRL_GetStatusBits(int first, C... further) {
    return CTRL_GetStatusBitsList({first, static_cast<int>(further)...});
}
