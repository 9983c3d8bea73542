#include "machine/ctrl/ctrl_output.h"

#include <mutex>

#include "automation/qvfdrv.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/machine_hooks.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "machine/units/valve_lock.h"
#include "state/app_state.h"
#include "state/head_requests.h"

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
    if (legacy || !CTRL_GetStatus(ctrl_status::kWasteTankFull)) output = 1;
    if (changed != &ParmFallback) changed->SetValue(static_cast<double>(now));
}

// Whether the channel is one of the eight of a range per colour.
bool colourRange(int channel, int first) { return channel >= first && channel < first + kInkColours; }

void resetFault(QVFdrv* unit) {
    if (unit) unit->ResetFault();
}

}  // namespace

void CTRL_SetOutput(int channel, int value) {
    using namespace ctrl_output;
    // The outputs are the machine object's own; only the units' parts wait for a machine that is being rebuilt.
    const MachineRead read;
    PLOTTER& m = Plotter();
    InkRecord& ink = m.Ink;
    bool single = SingleInkChannel != 0;
    if (colourRange(channel, kCappingPump)) {
        m.CappingPump[channel - kCappingPump] = byteOf(value);
        return;
    }
    if (colourRange(channel, kInkOutletValve)) {
        if (ModelTraits().commonInkOutletValve) {
            int colours = std::min(ParmInt("HeadsLayout.NumberOfColors"), kInkColours);
            for (int i = 0; i < colours; ++i) ink.InkOutletValve[i] = byteOf(value);
        } else {
            ink.InkOutletValve[channel - kInkOutletValve] = byteOf(value);
        }
        return;
    }
    if (colourRange(channel, kHighPressureValve)) {
        int c = single ? 0 : channel - kHighPressureValve;
        pressureValve(&ink.HighPressureValve[c], &ink.NegativePressureValve[c], &ink.AirValve[c], value);
        return;
    }
    if (colourRange(channel, kInkInletValve)) {
        ink.InkInletValve[channel - kInkInletValve] = byteOf(value);
        return;
    }
    if (colourRange(channel, kNegativePressureValve)) {
        int c = single ? 0 : channel - kNegativePressureValve;
        pressureValve(&ink.NegativePressureValve[c], &ink.HighPressureValve[c], &ink.AirValve[c], value);
        return;
    }
    if (colourRange(channel, kAirValve)) {
        int c = single ? 0 : channel - kAirValve;
        pressureValve(&ink.AirValve[c], &ink.HighPressureValve[c], &ink.NegativePressureValve[c], value);
        return;
    }
    if (colourRange(channel, kColourFault)) {
        ink.ColourFault[channel - kColourFault] = byteOf(value);
        return;
    }
    if (colourRange(channel, kPumpActive)) {
        ink.PumpActive[channel - kPumpActive] = byteOf(value);
        return;
    }
    if (colourRange(channel, kInkLoadEnable)) {
        ink.InkLoadEnable[channel - kInkLoadEnable] = byteOf(value);
        return;
    }
    switch (channel) {
    case kEmergencyStop: m.EmergencyStop = byteOf(value); break;
    case kPrintingOn:
        PrintingON = value != 0;
        // A servo carriage drive without its power request drops power after its delay and then refuses every
        // move: while the machine prints the carriage is powered and holds, as with channel 28, which the job's
        // end switches off again.
        if (value && read && m.XAxisUnit && !m.MotionUnit) m.XImage.Power = m.XImage.PowerHold = 1;
        break;
    case kDriveResetPulse:
        if (read && m.MotionUnit) {
            m.DriveResetPulse = 1;
            // The pulse is one action: a shorter one resets no drive.
            CTRL_DelayWhole(500);
            m.DriveResetPulse = 0;
        }
        break;
    case kMediaResetFault:
        if (read) resetFault(m.MediaAxisUnit);
        break;
    case kMediaPower:
        m.MediaImage.Power = byteOf(value);
        if (!value) m.MediaImage.PowerHold = 0;
        break;
    case kMediaPowerHold:
        CTRL_UpdateMotionParameters(true);
        m.MediaImage.Power = m.MediaImage.PowerHold = byteOf(value);
        break;
    case kZResetFault:
        if (read) resetFault(m.ZAxisUnit);
        break;
    case kZPower: m.ZImage.Power = byteOf(value); break;
    case kZUnlockBrake: m.ZImage.UnlockBrake = byteOf(value); break;
    case kXResetFault:
        if (read) resetFault(m.XAxisUnit);
        break;
    case kXPower:
        m.XImage.Power = byteOf(value);
        if (!value) m.XImage.PowerHold = 0;
        break;
    case kXPowerHold: m.XImage.Power = m.XImage.PowerHold = byteOf(value); break;
    case kWiperWater: wiperWater(value); break;
    case kCappingUnlock: m.CappingUnlock = byteOf(value); break;
    case kCoversOpen: m.CoversOpen = byteOf(value); break;
    case kHeadsPower:
        if (!value) {
            machine_hooks::QVHC_Command48(printengine::kHeadsPowerDownNotice, printengine::kHeadsPowerDownNotice);
            // The heads' notice has its whole time before their power goes, whatever ended the thread's work.
            CTRL_DelayWhole(2500);
        }
        m.HeadsPower = byteOf(value);
        break;
    case kVacuum: m.Vacuum = byteOf(value); break;
    case kWidener: m.Widener = byteOf(value); break;
    case kExtraction: m.Extraction = byteOf(value); break;
    case kDryer: m.Dryer = byteOf(value); break;
    case kBeltHeater: m.BeltHeater = byteOf(value); break;
    case kIrLamps: m.IrLamps = byteOf(value); break;
    case kRedLamp: m.StatusLamps[0] = byteOf(value); break;
    case kYellowLamp: m.StatusLamps[1] = byteOf(value); break;
    case kBeeper: m.StatusLamps[2] = byteOf(value); break;
    case kLamp: m.LampByte = byteOf(3 * value); break;
    case kBeeperOnMs: m.LampBlinkPeriods[0] = value; break;
    case kBeeperOffMs: m.LampBlinkPeriods[1] = value; break;
    case kVacuumType: m.VacuumType = value != 0; break;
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
        CTRL_SetOutput(ctrl_output::kInkInletValve + c, open ? 1 : 0);
    }
}
