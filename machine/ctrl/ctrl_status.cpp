/*
 * Answers a numeric status code with one integer taken from the shared machine record, the drive
 * units or the parameters. CTRL_GetStatus sorts the code first: ink codes go to inkStatus, pump
 * and button codes index an array directly, and the rest go through one switch. Drive flags pass
 * through axisByte, which also decides what an absent drive answers. Position codes refresh the
 * encoders before they read, while other codes take the last stored value. CTRL_GetStatusBitsList
 * packs several such answers into one bit mask.
 */
#include "machine/ctrl/ctrl_status.h"

#include <cstdlib>

#include "automation/qvfdrv.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "state/app_state.h"

namespace {

// Selects the flag axisByte reads, so that the null and range checks are written once for the four
// of them.
enum class AxisField { Ready, RefDone, Fault, Home };

// The caller chooses in missing what an absent drive means. Ready and RefDone of the media, Z and
// X axes pass 1, so a machine without that unit does not wait for it; the X fault, the wiper, the
// winders, the feeder and the moving roll pass 0. Flags come back as 0 or 1.
int axisByte(QVFdrv* unit, int axis, AxisField field, int missing) {
    if (!unit || axis < 0 || axis >= qvfdrv::kAxes) return missing;
    const QVFaxis& a = unit->axes[axis];
    switch (field) {
    case AxisField::Ready: return a.ready != 0;
    case AxisField::RefDone: return a.refDone != 0;
    case AxisField::Fault: return a.fault != 0;
    case AxisField::Home: return a.homeSwitch != 0;
    }
    return missing;
}

// An absent unit answers 0, which a caller cannot tell from a real position of 0.
int position0(QVFdrv* unit) { return unit ? unit->axes[0].actualPosition.load() : 0; }

// In either mode the wiper counts as down and clear without a look at its sensors.
bool simulatedWiper() { return ControllerSimulation() || NoMotion(); }

// With a single ink channel all eight codes of the range read entry 0. Otherwise code 109 in the
// range starting at 107 reads entry 2.
int colourEntry(int code, int first, bool single) { return single ? 0 : code - first; }

// Whether the code is one of the eight of a range per colour.
bool colourRange(int code, int first) { return code >= first && code < first + kInkColours; }

// Only the high pressure, negative pressure and air valves fold onto entry 0 with a single
// channel; the other ranges keep one entry per colour.
int inkStatus(const PLOTTER& m, int code) {
    using namespace ctrl_status;
    const InkRecord& ink = m.Ink;
    bool single = SingleInkChannel != 0;
    if (colourRange(code, kInkOutletValve)) return ink.InkOutletValve[code - kInkOutletValve];
    if (colourRange(code, kHighPressureValve))
        return ink.HighPressureValve[colourEntry(code, kHighPressureValve, single)];
    if (colourRange(code, kInkInletValve)) return ink.InkInletValve[code - kInkInletValve];
    if (colourRange(code, kNegativePressureValve))
        return ink.NegativePressureValve[colourEntry(code, kNegativePressureValve, single)];
    if (colourRange(code, kAirValve)) return ink.AirValve[colourEntry(code, kAirValve, single)];
    if (colourRange(code, kColourFault)) return ink.ColourFault[code - kColourFault];
    if (colourRange(code, kPumpActive)) return ink.PumpActive[code - kPumpActive];
    if (colourRange(code, kInkTankLow)) return ink.InkTankLow[code - kInkTankLow];
    // Codes 155 to 162 lie between the pump and tank ranges and end here with 0.
    return 0;
}

}  // namespace

int CTRL_GetStatus(int code) {
    using namespace ctrl_status;
    // While the units are being released nothing is known of the machine: every status reads 0.
    const MachineRead read;
    // The guard lives until the function returns, so the whole answer is read under it.
    // kWiperClear calls this function again while holding it, so MachineRead has to allow nesting
    // on one thread.
    if (!read) return 0;
    PLOTTER& m = Plotter();
    const MachineTraits& traits = ModelTraits();
    // Takes every code from 99 to 170, the gap included, so a case for such a code in the switch
    // below would not be reached.
    if (code >= kInkOutletValve && code < kInkTankLow + kInkColours) return inkStatus(m, code);
    if (colourRange(code, kCappingPump)) return m.CappingPump[code - kCappingPump];
    // Codes 184 to 188 follow the order of the array: 186 reads button 2.
    if (code >= kPressureRollButton && code <= kRearPauseButton) return m.OperatorButtons[code - kPressureRollButton];
    switch (code) {
    case kEmergencyStop: return m.EmergencyStop;
    case kErrorResetPending: return m.ErrorResetPending || m.InkErrorResetPending;
    case kPrintingOn: return static_cast<bool>(PrintingON);
    // The refresh has to come before the read, or the answer would be the position of an earlier
    // encoder reading.
    case kMediaPosition: CTRL_UpdateEncoders(); return m.MediaImage.Position;
    case kMediaReady: return axisByte(m.MediaAxisUnit, m.MediaAxisIndex, AxisField::Ready, 1);
    case kMediaPower: return m.MediaImage.Power;
    // The hold state is used only with a motion unit; without one the plain power state stands in
    // for it.
    case kMediaPowerHold: return m.MotionUnit ? m.MediaImage.PowerHold : m.MediaImage.Power;
    case kZPosition: CTRL_UpdateEncoders(); return m.ZImage.Position;
    case kZReady: return axisByte(m.ZAxisUnit, m.ZAxisIndex, AxisField::Ready, 1);
    case kZReferenced: return axisByte(m.ZAxisUnit, m.ZAxisIndex, AxisField::RefDone, 1);
    case kZHomeInput: return m.ZImage.HomeInput;
    case kZNegLimit: return m.ZImage.NegLimit;
    case kZPosLimit: return m.ZImage.PosLimit;
    case kZPower: return m.ZImage.Power;
    case kZUnlockBrake: return m.ZImage.UnlockBrake;
    case kXPosition: CTRL_UpdateEncoders(); return m.XImage.Position;
    case kXReady: return axisByte(m.XAxisUnit, m.XAxisIndex, AxisField::Ready, 1);
    case kXFault: return axisByte(m.XAxisUnit, m.XAxisIndex, AxisField::Fault, 0);
    case kXReferenced: return axisByte(m.XAxisUnit, m.XAxisIndex, AxisField::RefDone, 1);
    case kXHomeInput: return m.XImage.HomeInput;
    case kXNegLimit: return m.XImage.NegLimit;
    case kXPosLimit: return m.XImage.PosLimit;
    case kXPower: return m.XImage.Power;
    case kXPowerHold: return m.MotionUnit ? m.XImage.PowerHold : m.XImage.Power;
    // Clear needs the wiper down and both end sensors off. Models without one of these sensors
    // read it as 0, so it does not hold the answer back.
    case kWiperClear:
        if (simulatedWiper()) return 1;
        return CTRL_GetStatus(kWiperDown) && !CTRL_GetStatus(kWiperStartSensor) && !CTRL_GetStatus(kWiperEndSensor);
    case kWiperReady: return axisByte(m.WiperUnit, 0, AxisField::Ready, 0);
    case kWiperReferenced: return axisByte(m.WiperUnit, 0, AxisField::RefDone, 0);
    case kCappingClosed:
    case kCappingClosedAsRead:
        // Only the plain code pays for an encoder refresh; the AsRead code judges the last
        // reading. Legacy capping models have a feedback input and need no position.
        if (code == kCappingClosed && !IsLegacyCappingModel()) CTRL_UpdateEncoders();
        if (IsLegacyCappingModel()) return m.CappingClosedFeedback;
        // Closed is a window of less than 0.2 mm to either side of the capping height.
        return std::abs(m.ZImage.Position - ParmInt("Motion.Carriage.CappingPositionZ")) < ZMm(0.2);
    case kCappingOpen:
    case kCappingOpenAsRead:
        if (code == kCappingOpen && !IsLegacyCappingModel()) CTRL_UpdateEncoders();
        if (IsLegacyCappingModel()) return m.CappingOpenFeedback;
        // Open is a one-sided test: every height more than 1.5 mm above the wiping position
        // counts. On its way the capping may be neither open nor closed, so a 0 for one does not
        // mean the other.
        return m.ZImage.Position > ParmInt("Motion.Carriage.WipingPositionZ") + ZMm(1.5);
    case kWiperStartSensor: return (traits.legacyPlc && !traits.legacyCapping) ? m.WiperStart.load() : 0;
    case kWiperEndSensor: return traits.motion3Plc ? m.WiperEnd.load() : 0;
    case kWiperDown:
        if (simulatedWiper()) return 1;
        // The wiper drives report their home sensor on the axis; the legacy controller has its own input.
        return !traits.legacyCapping && (traits.legacyPlc ? m.WiperDown : m.WiperHome);
    case kWiperUpSensor: return m.WiperUp;
    case kWaterTankLow: return traits.pmuInkSupply ? m.WaterTankLow.load() : 0;
    case kWasteTankFull: return m.WasteTankFull;
    case kWiperWaterPump: return traits.motion3Plc ? m.WiperWater : m.WaterPump;
    case kCappingUnlock: return m.CappingUnlock;
    case kWinderPosition: return position0(m.WinderUnit);
    case kUnwinderPosition: return position0(m.UnwinderUnit);
    case kFeederPosition: return position0(m.FeederUnit);
    case kFrontWinderPosition: return position0(m.FrontWinderUnit);
    case kWinderReady: return axisByte(m.WinderUnit, 0, AxisField::Ready, 0);
    case kUnwinderReady: return axisByte(m.UnwinderUnit, 0, AxisField::Ready, 0);
    case kFeederReady: return axisByte(m.FeederUnit, 0, AxisField::Ready, 0);
    case kFrontWinderReady: return axisByte(m.FrontWinderUnit, 0, AxisField::Ready, 0);
    case kCoversOpen: return m.CoversOpen;
    // The input counts inverted: with the check on, an input of 0 answers 1. With the option at 0
    // the answer stays 0 whatever the input.
    case kExternalStop: return ParmInt("Options.ExternalUnitCheck") != 0 && !m.MediaFeed.ExternalStop;
    case kThermalSwitch: return m.ThermalSwitch;
    case kDryerFanThermal: return m.DryerFanThermal;
    case kDryerHeaterThermal: return m.DryerHeaterThermal;
    case kSafetyDevicesOff: return m.SafetyDevicesOff;
    case kMediaFeeding: return static_cast<int>(MediaFeeding);
    case kHeadsPower: return HeadsSimulation() ? 1 : m.HeadsPower.load();
    case kVacuum: return m.Vacuum;
    case kWidener: return m.Widener;
    case kExtraction: return m.Extraction;
    case kDryer: return m.Dryer;
    case kBeltHeater: return m.BeltHeater;
    case kIrLampsOk: return m.IrLampsOk;
    case kFoldDetected: return m.MediaFeed.FoldDetected;
    case kAbortFoldSensor: return m.MediaFeed.AbortFoldSensor;
    // The fraction is dropped, not rounded: a level of 2.9 answers 2.
    case kPauseFoldLevel: return static_cast<int>(static_cast<double>(m.MediaFeed.PauseFoldInput));
    case kPauseFoldSensor: return m.MediaFeed.PauseFoldSensor;
    case kAbortFoldLevel: return static_cast<int>(static_cast<double>(m.MediaFeed.AbortFoldInput));
    case kRollPosition: CTRL_UpdateEncoders(); return m.RollImage.Position;
    case kMovingRollReferenced: return axisByte(m.MovingRollUnit, 0, AxisField::RefDone, 0);
    case kMovingRollReady: return axisByte(m.MovingRollUnit, 0, AxisField::Ready, 0);
    case kMovingRollHome: return axisByte(m.MovingRollUnit, 0, AxisField::Home, 0);
    case kMediaPresent: return m.MediaFeed.MediaPresent;
    case kExtractionSensor: return m.ExtractionSensor;
    case kExtractionStop: return m.ExtractionStop;
    case kPressureRollUp: return m.MediaFeed.PressureRollUp;
    case kPressureRollDown: return m.MediaFeed.PressureRollDown;
    case kProtectionStatus: return m.MediaFeed.ProtectionStatus;
    case kVacuumType: return m.VacuumType;
    // Inverted against the unwinder's code below, which hands out its flags as they are.
    case kWinderRollFlagClear: return !m.WinderRoll.Flags;
    case kUnwinderRollFlag: return m.UnwinderRoll.Flags;
    case kMotionStatusWord:
        // Without the legacy motion controller there is no status word to read.
        if (!m.MotionUnit) return 0;
        // Has to run before the word is returned, so that the answer does not stem from an earlier
        // read.
        m.MotionUnit->ReadStatus();
        return static_cast<int>(m.MotionStatusWord);
    default: return 0;
    }
}

// Asking for kXReady, kZReady and kWiperClear with only Z not ready gives 1 + 4 = 5. Each code is
// read on its own, so the bits are no snapshot of one instant.
int CTRL_GetStatusBitsList(std::initializer_list<int> codes) {
    int bits = 0;
    int k = 0;
    for (int code : codes) {
        if (k > 0 && code == 0) break;
        if (CTRL_GetStatus(code)) bits |= 1 << k;
        // Stops after bit 30, so the sign bit of the int is never touched.
        if (++k == 31) break;
    }
    return bits;
}
