#include "machine/ctrl/ctrl_status.h"

#include <cstdlib>

#include "automation/qvfdrv.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "state/app_state.h"

namespace {

enum class AxisField { Ready, RefDone, Fault, Home };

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

int position0(QVFdrv* unit) { return unit ? unit->axes[0].actualPosition.load() : 0; }

bool simulatedWiper() { return ControllerSimulation() || NoMotion(); }

int colourEntry(int code, int first, bool single) { return single ? 0 : code - first; }

int inkStatus(const PLOTTER& m, int code) {
    const InkRecord& ink = m.Ink;
    bool single = SingleInkChannel != 0;
    if (code >= 99 && code <= 106) return ink.InkOutletValve[code - 99];
    if (code >= 107 && code <= 114) return ink.HighPressureValve[colourEntry(code, 107, single)];
    if (code >= 115 && code <= 122) return ink.InkInletValve[code - 115];
    if (code >= 123 && code <= 130) return ink.NegativePressureValve[colourEntry(code, 123, single)];
    if (code >= 131 && code <= 138) return ink.AirValve[colourEntry(code, 131, single)];
    if (code >= 139 && code <= 146) return ink.ColourFault[code - 139];
    if (code >= 147 && code <= 154) return ink.PumpActive[code - 147];
    if (code >= 163 && code <= 170) return ink.InkTankLow[code - 163];
    return 0;
}

}  // namespace

int CTRL_GetStatus(int code) {
    PLOTTER& m = Plotter();
    const MachineTraits& traits = ModelTraits();
    if (code >= 99 && code <= 170) return inkStatus(m, code);
    if (code >= 45 && code <= 52) return m.CappingPump[code - 45];
    if (code >= 184 && code <= 188) return m.OperatorButtons[code - 184];
    switch (code) {
    case 1: return m.EmergencyStop;
    case 2: return m.ErrorResetPending || m.InkErrorResetPending;
    case 3: return static_cast<bool>(PrintingON);
    case 5: CTRL_UpdateEncoders(); return m.MediaImage.Position;
    case 6: return axisByte(m.MediaAxisUnit, m.MediaAxisIndex, AxisField::Ready, 1);
    case 8: return m.MediaImage.Power;
    case 9: return m.MotionUnit ? m.MediaImage.PowerHold : m.MediaImage.Power;
    case 10: CTRL_UpdateEncoders(); return m.ZImage.Position;
    case 11: return axisByte(m.ZAxisUnit, m.ZAxisIndex, AxisField::Ready, 1);
    case 15: return axisByte(m.ZAxisUnit, m.ZAxisIndex, AxisField::RefDone, 1);
    case 12: return m.ZImage.HomeInput;
    case 13: return m.ZImage.NegLimit;
    case 14: return m.ZImage.PosLimit;
    case 17: return m.ZImage.Power;
    case 18: return m.ZImage.UnlockBrake;
    case 19: CTRL_UpdateEncoders(); return m.XImage.Position;
    case 20: return axisByte(m.XAxisUnit, m.XAxisIndex, AxisField::Ready, 1);
    case 21: return axisByte(m.XAxisUnit, m.XAxisIndex, AxisField::Fault, 0);
    case 25: return axisByte(m.XAxisUnit, m.XAxisIndex, AxisField::RefDone, 1);
    case 22: return m.XImage.HomeInput;
    case 23: return m.XImage.NegLimit;
    case 24: return m.XImage.PosLimit;
    case 27: return m.XImage.Power;
    case 28: return m.MotionUnit ? m.XImage.PowerHold : m.XImage.Power;
    case 30:
        if (simulatedWiper()) return 1;
        return CTRL_GetStatus(39) && !CTRL_GetStatus(37) && !CTRL_GetStatus(38);
    case 31: return axisByte(m.WiperUnit, 0, AxisField::Ready, 0);
    case 32: return axisByte(m.WiperUnit, 0, AxisField::RefDone, 0);
    case 33:
    case 36:
        if (code == 33 && !IsLegacyCappingModel()) CTRL_UpdateEncoders();
        if (IsLegacyCappingModel()) return m.CappingClosedFeedback;
        return std::abs(m.ZImage.Position - ParmInt("Motion.Carriage.CappingPositionZ")) < ZMm(0.2);
    case 34:
    case 35:
        if (code == 34 && !IsLegacyCappingModel()) CTRL_UpdateEncoders();
        if (IsLegacyCappingModel()) return m.CappingOpenFeedback;
        return m.ZImage.Position > ParmInt("Motion.Carriage.WipingPositionZ") + ZMm(1.5);
    case 37: return (traits.legacyPlc && !traits.legacyCapping) ? m.WiperStart.load() : 0;
    case 38: return traits.motion3Plc ? m.WiperEnd.load() : 0;
    case 39:
        if (simulatedWiper()) return 1;
        // The wiper drives report their home sensor on the axis; the legacy controller has its own input.
        return !traits.legacyCapping && (traits.legacyPlc ? m.WiperDown : m.WiperHome);
    case 40: return m.WiperUp;
    case 41: return traits.pmuInkSupply ? m.WaterTankLow.load() : 0;
    case 42: return m.WasteTankFull;
    case 43: return traits.motion3Plc ? m.WiperWater : m.WaterPump;
    case 44: return m.CappingUnlock;
    case 53: return position0(m.WinderUnit);
    case 55: return position0(m.UnwinderUnit);
    case 57: return position0(m.FeederUnit);
    case 59: return position0(m.FrontWinderUnit);
    case 54: return axisByte(m.WinderUnit, 0, AxisField::Ready, 0);
    case 56: return axisByte(m.UnwinderUnit, 0, AxisField::Ready, 0);
    case 58: return axisByte(m.FeederUnit, 0, AxisField::Ready, 0);
    case 60: return axisByte(m.FrontWinderUnit, 0, AxisField::Ready, 0);
    case 61: return m.CoversOpen;
    case 62: return ParmInt("Options.ExternalUnitCheck") != 0 && !m.MediaFeed.ExternalStop;
    case 63: return m.ThermalSwitch;
    case 64: return m.DryerFanThermal;
    case 65: return m.DryerHeaterThermal;
    case 66: return m.SafetyDevicesOff;
    case 67: return static_cast<int>(MediaFeeding);
    case 68: return HeadsSimulation() ? 1 : m.HeadsPower.load();
    case 69: return m.Vacuum;
    case 70: return m.Widener;
    case 71: return m.Extraction;
    case 72: return m.Dryer;
    case 73: return m.BeltHeater;
    case 75: return m.IrLampsOk;
    case 83: return m.MediaFeed.FoldDetected;
    case 84: return m.MediaFeed.AbortFoldSensor;
    case 85: return static_cast<int>(static_cast<double>(m.MediaFeed.PauseFoldInput));
    case 86: return m.MediaFeed.PauseFoldSensor;
    case 87: return static_cast<int>(static_cast<double>(m.MediaFeed.AbortFoldInput));
    case 88: CTRL_UpdateEncoders(); return m.RollImage.Position;
    case 89: return axisByte(m.MovingRollUnit, 0, AxisField::RefDone, 0);
    case 90: return axisByte(m.MovingRollUnit, 0, AxisField::Ready, 0);
    case 91: return axisByte(m.MovingRollUnit, 0, AxisField::Home, 0);
    case 92: return m.MediaFeed.MediaPresent;
    case 93: return m.ExtractionSensor;
    case 94: return m.ExtractionStop;
    case 95: return m.MediaFeed.PressureRollUp;
    case 96: return m.MediaFeed.PressureRollDown;
    case 97: return m.MediaFeed.ProtectionStatus;
    case 98: return m.VacuumType;
    case 171: return !m.WinderRoll.Flags;
    case 172: return m.UnwinderRoll.Flags;
    case 189:
        // Without the legacy motion controller there is no status word to read.
        if (!m.MotionUnit) return 0;
        m.MotionUnit->ReadStatus();
        return static_cast<int>(m.MotionStatusWord);
    default: return 0;
    }
}

int CTRL_GetStatusBitsList(std::initializer_list<int> codes) {
    int bits = 0;
    int k = 0;
    for (int code : codes) {
        if (k > 0 && code == 0) break;
        if (CTRL_GetStatus(code)) bits |= 1 << k;
        if (++k == 31) break;
    }
    return bits;
}
