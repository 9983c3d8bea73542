#include "machine/ctrl/ctrl_output.h"

#include <mutex>

#include "automation/qvfdrv.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/machine_hooks.h"
#include "machine/plotter.h"
#include "machine/units/valve_lock.h"
#include "state/app_state.h"

namespace {

constexpr std::int64_t kWiperWaterPeriodS = 86400;

std::uint8_t byteOf(int value) { return static_cast<std::uint8_t>(value); }

// Opening one pressure valve of a colour closes the two others; the three stores happen under the valve lock
// so that two threads never leave two of them open.
void pressureValve(ImageVar<std::uint8_t>* open, ImageVar<std::uint8_t>* other1, ImageVar<std::uint8_t>* other2,
                   int value) {
    std::lock_guard lock(ValveMutex());
    if (value) {
        *other1 = 0;
        *other2 = 0;
    }
    *open = byteOf(value);
}

void wiperWater(int value) {
    PLOTTER& m = Plotter();
    // The legacy motion controller of the later firmware has the wiper water output; the others the water pump.
    bool legacy = ModelTraits().motion3Plc;
    ImageVar<std::uint8_t>& output = legacy ? m.WiperWater : m.WaterPump;
    if (!value) {
        output = 0;
        return;
    }
    QVFparm* changed = QVFparm::Find("NVram.WiperWaterChanged");
    std::int64_t now = TimeNow(nullptr);
    if (value != 2 && now - static_cast<std::int64_t>(changed->Value()) <= kWiperWaterPeriodS) return;
    if (legacy || !CTRL_GetStatus(42)) output = 1;
    if (changed != &ParmFallback) changed->SetValue(static_cast<double>(now));
}

void resetFault(QVFdrv* unit) {
    if (unit) unit->ResetFault();
}

}  // namespace

void CTRL_SetOutput(int channel, int value) {
    PLOTTER& m = Plotter();
    InkRecord& ink = m.Ink;
    bool single = SingleInkChannel != 0;
    if (channel >= 45 && channel <= 52) {
        m.CappingPump[channel - 45] = byteOf(value);
        return;
    }
    if (channel >= 99 && channel <= 106) {
        if (ModelTraits().commonInkOutletValve) {
            int colours = std::min(ParmInt("HeadsLayout.NumberOfColors"), kInkColours);
            for (int i = 0; i < colours; ++i) ink.InkOutletValve[i] = byteOf(value);
        } else {
            ink.InkOutletValve[channel - 99] = byteOf(value);
        }
        return;
    }
    if (channel >= 107 && channel <= 114) {
        int c = single ? 0 : channel - 107;
        pressureValve(&ink.HighPressureValve[c], &ink.NegativePressureValve[c], &ink.AirValve[c], value);
        return;
    }
    if (channel >= 115 && channel <= 122) {
        ink.InkInletValve[channel - 115] = byteOf(value);
        return;
    }
    if (channel >= 123 && channel <= 130) {
        int c = single ? 0 : channel - 123;
        pressureValve(&ink.NegativePressureValve[c], &ink.HighPressureValve[c], &ink.AirValve[c], value);
        return;
    }
    if (channel >= 131 && channel <= 138) {
        int c = single ? 0 : channel - 131;
        pressureValve(&ink.AirValve[c], &ink.HighPressureValve[c], &ink.NegativePressureValve[c], value);
        return;
    }
    if (channel >= 139 && channel <= 146) {
        ink.ColourFault[channel - 139] = byteOf(value);
        return;
    }
    if (channel >= 147 && channel <= 154) {
        ink.PumpActive[channel - 147] = byteOf(value);
        return;
    }
    if (channel >= 155 && channel <= 162) {
        ink.InkLoadEnable[channel - 155] = byteOf(value);
        return;
    }
    switch (channel) {
    case 1: m.EmergencyStop = byteOf(value); break;
    case 3:
        PrintingON = value != 0;
        // A servo carriage drive without its power request drops power after its delay and then refuses every
        // move: while the machine prints the carriage is powered and holds, as with channel 28, which the job's
        // end switches off again.
        if (value && m.XAxisUnit && !m.MotionUnit) m.XImage.Power = m.XImage.PowerHold = 1;
        break;
    case 4:
        if (m.MotionUnit) {
            m.DriveResetPulse = 1;
            CTRL_Delay(500);
            m.DriveResetPulse = 0;
        }
        break;
    case 7: resetFault(m.MediaAxisUnit); break;
    case 8:
        m.MediaImage.Power = byteOf(value);
        if (!value) m.MediaImage.PowerHold = 0;
        break;
    case 9:
        CTRL_UpdateMotionParameters(true);
        m.MediaImage.Power = m.MediaImage.PowerHold = byteOf(value);
        break;
    case 16: resetFault(m.ZAxisUnit); break;
    case 17: m.ZImage.Power = byteOf(value); break;
    case 18: m.ZImage.UnlockBrake = byteOf(value); break;
    case 26: resetFault(m.XAxisUnit); break;
    case 27:
        m.XImage.Power = byteOf(value);
        if (!value) m.XImage.PowerHold = 0;
        break;
    case 28: m.XImage.Power = m.XImage.PowerHold = byteOf(value); break;
    case 43: wiperWater(value); break;
    case 44: m.CappingUnlock = byteOf(value); break;
    case 61: m.CoversOpen = byteOf(value); break;
    case 68:
        if (!value) {
            machine_hooks::QVHC_Command48(0, 0);
            CTRL_Delay(2500);
        }
        m.HeadsPower = byteOf(value);
        break;
    case 69: m.Vacuum = byteOf(value); break;
    case 70: m.Widener = byteOf(value); break;
    case 71: m.Extraction = byteOf(value); break;
    case 72: m.Dryer = byteOf(value); break;
    case 73: m.BeltHeater = byteOf(value); break;
    case 74: m.IrLamps = byteOf(value); break;
    case 76: m.StatusLamps[0] = byteOf(value); break;
    case 77: m.StatusLamps[1] = byteOf(value); break;
    case 80: m.StatusLamps[2] = byteOf(value); break;
    case 79: m.LampByte = byteOf(3 * value); break;
    case 81: m.LampBlinkPeriods[0] = value; break;
    case 82: m.LampBlinkPeriods[1] = value; break;
    case 98: m.VacuumType = value != 0; break;
    default: break;  // accepted and ignored
    }
}

void CTRL_OpenInkValves() {
    PLOTTER& m = Plotter();
    int colours = ParmInt("HeadsLayout.NumberOfColors");
    for (int c = 0; c < kInkColours; ++c) {
        char key[64];
        std::snprintf(key, sizeof key, "InkSupply.Color%d.DisableInkLoading", c + 1);
        bool open = c < colours && m.Ink.ColourInUse[c] && ParmValue(key) == 0 && !PmuTestMode;
        CTRL_SetOutput(115 + c, open ? 1 : 0);
    }
}
