/*
 * Reads the parameter store and spreads the values over the axis records, the machine image and
 * the attached units. Each public update first takes a MachineRead and does nothing when the
 * machine is not available. Units are optional, so a missing one just skips its part. The motion
 * and ink updates share one mutex for the image, and a push to a controller comes after the values
 * it depends on have been written. In simulation nothing is pushed.
 */
#include "machine/ctrl/ctrl_parameters.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "automation/control/qvfpid.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "machine/units/valve_lock.h"

namespace {

// Not recursive, and CTRL_UpdateInkParameters holds it while calling CTRL_SetOutput. Channels used
// there must not lead back into this file: kMediaPowerHold calls CTRL_UpdateMotionParameters,
// which would lock it a second time and hang.
std::mutex parameterMutex;
// Separate from parameterMutex, so reading the encoders does not wait for a parameter update.
std::mutex encoderMutex;

// The source is registered on the first call and the number reused afterwards.
std::int32_t machineLog() {
    static std::int32_t source = EventLogger::Instance().RegisterSource("Plotter");
    return source;
}

// Settings of one axis of a multi-axis unit: the axis number, then further numbers, travel in the text.
void setOnAxis(QVFdrv* unit, const char* key, int axis, int value) {
    unit->Set(key, fmt::format("{}", axis).c_str(), value);
}
// The first value joins the axis in the text and the second is passed as the number: axis 2 with
// 30 and 60 sends "2,30" and 60.
void setOnAxis(QVFdrv* unit, const char* key, int axis, int value1, int value2) {
    unit->Set(key, fmt::format("{},{}", axis, value1).c_str(), value2);
}

// Takes the colour from 0 and names it from 1: colour 0 gives InkSupply.Color1.
std::string colourKey(int colour, const char* field) { return fmt::format("InkSupply.Color{}.{}", colour + 1, field); }

}  // namespace

// Larger ramps give smaller results: 0.5 gives 200000 and 2 gives 50000. The test is written as
// !(ramp > 0) so that a NaN is caught too.
int RampValue(double ramp, int previous, const char* name) {
    if (!(ramp > 0)) {
        EventLogger::Instance().Printf(machineLog(), "%s=%g is not a ramp, kept %d", name, ramp, previous);
        return previous;
    }
    double value = 1.0 / ramp * 100000.0;
    // A very small ramp is capped at the largest int, because converting a double beyond that
    // range is undefined: 0.00001 would give 10000000000.
    return value >= 2147483647.0 ? 2147483647 : static_cast<int>(value);
}

void CTRL_UpdateEncoders() {
    if (ControllerSimulation() || NoMotion()) return;
    const MachineRead read;
    if (!read) return;
    std::lock_guard lock(encoderMutex);
    PLOTTER& m = Plotter();
    if (m.MotionUnit && !m.MotionUnit->UpdateEncoders())
        EventLogger::Instance().Printf(machineLog(), "UpdateEncoders Failed!");
}

void CTRL_UpdateMotionParameters(bool push) {
    const MachineRead read;
    if (!read) return;
    PLOTTER& m = Plotter();
    if (QVFdrv* motion = m.MotionUnit) {
        // The current value is passed as the fallback, so a bad parameter leaves the axis on its
        // last usable ramp.
        CarriageAccel = RampValue(ParmValue("Motion.Carriage.AccelerationRamp"), CarriageAccel,
                                  "Motion.Carriage.AccelerationRamp");
        CarriageDecel = RampValue(ParmValue("Motion.Carriage.DecelerationRamp"), CarriageDecel,
                                  "Motion.Carriage.DecelerationRamp");
        setOnAxis(motion, "Approach", m.XAxisIndex, ParmInt("Motion.Carriage.Approach"));
        setOnAxis(motion, "MinThreshold", m.XAxisIndex, ParmInt("Motion.Carriage.MinimumThreshold"));
        BeltAccel = RampValue(ParmValue("Motion.Belt.AccelerationRamp"), BeltAccel, "Motion.Belt.AccelerationRamp");
        BeltDecel = RampValue(ParmValue("Motion.Belt.DecelerationRamp"), BeltDecel, "Motion.Belt.DecelerationRamp");
        QVFaxis& media = motion->axes[m.MediaAxisIndex];
        media.move[1] = media.jog[1] = BeltAccel;
        media.move[2] = media.jog[2] = BeltDecel;
        // Jog speed is a percentage of the maximum: 20 with a range of 5000 gives 1000.
        // Multiplying before the integer division keeps small percentages from becoming 0.
        media.jog[0] = ParmInt("Motion.Belt.JogSpeed") * ParmInt("Motion.Belt.MaxSpeedRange") / 100;
        setOnAxis(motion, "Approach", m.MediaAxisIndex, ParmInt("Motion.Belt.Approach"));
        setOnAxis(motion, "MinThreshold", m.MediaAxisIndex, ParmInt("Motion.Belt.MinimumThreshold"));
        setOnAxis(motion, "KeepPosition", m.MediaAxisIndex, ParmInt("Motion.Belt.SlowTorque"),
                  ParmInt("Motion.Belt.FastTorque"));
    }
    if (m.XAxisUnit) {
        QVFaxis& x = m.XAxisUnit->axes[m.XAxisIndex];
        x.jog[0] = ParmInt("Motion.Carriage.JogSpeed") * ParmInt("Motion.Carriage.MaxSpeedRange") / 100;
        if (m.MotionUnit) {
            x.home[0] = ParmInt("Motion.Carriage.ForwardResetSpeed");
            x.home[1] = ParmInt("Motion.Carriage.ReverseResetSpeed");
        }
        x.minPosition = ParmInt("Motion.Carriage.MinPulsesLimit");
        x.maxPosition = ParmInt("Motion.Carriage.MaxPulsesLimit");
        // The carriage ramps are recalculated only when there is a motion unit; without one the
        // axis gets the values already held.
        x.move[1] = x.jog[1] = CarriageAccel;
        x.move[2] = x.jog[2] = CarriageDecel;
    }
    if (m.ZAxisUnit) {
        QVFaxis& z = m.ZAxisUnit->axes[m.ZAxisIndex];
        z.minPosition = ParmInt("Motion.CarriageHeight.MinPulsesLimit");
        z.maxPosition = ParmInt("Motion.CarriageHeight.MaxPulsesLimit");
    }
    m.Pmu.NegativePressureMin = ParmValue("InkSupply.PMU.NegativePressureMin");
    m.Pmu.NegativePressureMax = ParmValue("InkSupply.PMU.NegativePressureMax");
    m.Pmu.PositivePressureMin = ParmValue("InkSupply.PMU.PositivePressureMin");
    m.Pmu.PositivePressureMax = ParmValue("InkSupply.PMU.PositivePressureMax");
    // Cancels only the transmission; the image below is still updated.
    if (!MachineStatusLine.Ready || ControllerSimulation() || NoMotion()) push = false;

    std::lock_guard lock(parameterMutex);
    m.ZImage.CappingOffset = IsLegacyCappingModel() ? 0 : ZMm(0.3);
    m.UpdateFoldThresholds();
    m.IrPower = ParmValue("Settings.Belt.IRpower");
    int heatersTimeout = ParmInt("Settings.Belt.HeatersTimeout");
    m.Belt.HeatersTimeout = heatersTimeout;
    m.Belt.Constant = 100;
    m.DryerState.HeatersTimeout = heatersTimeout;
    m.DryerState.Power = ParmInt("Settings.Belt.DryerPower");
    m.DryerState.TemperatureSetpoint = ParmInt("Settings.Belt.DryerTemperature");
    // The compensation is a percentage on top of the factor: 2 with a compensation of 10 gives 2 x
    // 110 / 100 = 2.2.
    m.Belt.ExtractionFactor = static_cast<float>(ParmValue("Motion.Belt.KExtraction") *
                                                 (100 + ParmValue("Settings.Belt.ExtractionCompensation")) / 100);
    m.Belt.ExtractionFlag = ParmInt("Status.Extraction") == 1 ? 1000 : 0;
    m.Belt.PressureRollTimeout = ParmInt("Settings.Belt.PressureRollTimeout");
    if (ModelTraits().family == MachineFamily::ServoBelt) {
        if (m.MovingRollUnit) {
            // Both setpoints go out in tenths, so 45.5 is sent as 455.
            m.MovingRollUnit->Set("SetPoint", nullptr,
                                  static_cast<int>(ParmValue("Status.PressureRollTemperatureSetpoint") * 10));
            m.MovingRollUnit->Set("Run", nullptr, 1);
        }
        if (m.BeltHeaterBoard) {
            m.BeltHeaterBoard->Set("SetPoint", nullptr, static_cast<int>(ParmValue("Settings.Belt.HeaterPower") * 10));
            m.BeltHeaterBoard->Set("Run", nullptr, ParmInt("Status.BeltHeater"));
        }
    }
    // Comes last, so that the unit transmits after every value above is in place, and still under
    // the lock so that no other update changes the image meanwhile.
    if (push && m.MotionUnit) m.MotionUnit->TransmitUnitParameters();
}

void CTRL_UpdateInkParameters(bool push, bool applyOutputs) {
    const MachineRead read;
    if (!read) return;
    PLOTTER& m = Plotter();
    InkRecord& ink = m.Ink;
    if (ControllerSimulation()) push = false;
    std::lock_guard lock(parameterMutex);
    InkTempSensorRange = ParmInt("InkSupply.TempSensorRangeMax");
    int colours = std::clamp(ParmInt("HeadsLayout.NumberOfColors"), 0, kInkColours);
    // Colours beyond the configured number get no setpoint; the cases below handle only those
    // within it.
    for (int i = colours; i < kInkColours; ++i) ink.MeniscusSetpoint[i] = 0;

    // Per colour: M is the target meniscus, U whether it is in use, D whether its ink loading is
    // disabled.
    int M[kInkColours] = {};
    bool U[kInkColours] = {}, D[kInkColours] = {};
    for (int i = 0; i < kInkColours; ++i) {
        M[i] = static_cast<std::int16_t>(ParmInt(colourKey(i, "TargetMeniscus").c_str()));
        U[i] = ink.ColourInUse[i] != 0;
        D[i] = ParmValue(colourKey(i, "DisableInkLoading").c_str()) != 0;
    }
    // The setpoint is one byte, so a negative target travels as its low eight bits: -5 becomes
    // 251.
    auto low8 = [](int v) { return static_cast<std::uint8_t>(v & 0xFF); };
    // Bit i is set when colour i is to be supplied; the valves and fault flags below follow from
    // it.
    std::uint32_t mask = 0;
    switch (InkTankMode.load()) {
    // Each colour stands alone. Disabled loading zeroes the setpoint but leaves the mask bit set.
    case 0:
        for (int i = 0; i < colours; ++i) {
            if (U[i] && M[i] != 0) mask |= 1u << i;
            ink.MeniscusSetpoint[i] = (U[i] && !D[i]) ? low8(M[i]) : 0;
        }
        break;
    // Colours work in pairs (0 and 1, 2 and 3) on the even colour's target. Both get the same
    // setpoint, which is 0 only when neither is in use or loading is disabled for both.
    case 1:
        for (int i = 0; i < colours; i += 2) {
            int j = i + 1;
            if (j < kInkColours) M[j] = M[i];
            if (U[i] && M[i] != 0) mask |= 1u << i;
            if (j < colours && U[j] && M[j] != 0) mask |= 1u << j;
            bool used = U[i] || (j < kInkColours && U[j]);
            bool disabled = D[i] && (j < kInkColours && D[j]);
            std::uint8_t setpoint = (used && !disabled) ? low8(M[i]) : 0;
            ink.MeniscusSetpoint[i] = setpoint;
            if (j < colours) ink.MeniscusSetpoint[j] = setpoint;
        }
        break;
    // All colours follow colour 0's target. One colour that is in use and not disabled is enough
    // to give every colour the setpoint.
    case 2:
        for (int i = 0; i < colours; ++i) {
            M[i] = M[0];
            if (U[i] && M[0] != 0 && !D[i]) mask |= 1u << i;
        }
        for (int i = 0; i < colours; ++i) ink.MeniscusSetpoint[i] = mask ? low8(M[0]) : 0;
        break;
    default: break;
    }

    const MachineTraits& traits = ModelTraits();
    if (applyOutputs) {
        if (traits.pmuInkSupply) {
            for (int i = 0; i < kInkColours; ++i) ink.ColourFault[i] = !(mask & (1u << i));
        } else {
            {
                // The same lock guards the pressure valves in CTRL_SetOutput, so no other thread
                // can open a second valve of a colour between these stores.
                std::lock_guard valves(ValveMutex());
                for (int i = 0; i < kInkColours; ++i) {
                    ink.AirValve[i] = 0;
                    ink.HighPressureValve[i] = 0;
                    // With a single ink channel any supplied colour opens the valve; otherwise
                    // each colour follows its own bit.
                    ink.NegativePressureValve[i] = SingleInkChannel ? (mask != 0) : ((mask >> i) & 1);
                    ink.ColourFault[i] = !(mask & (1u << i));
                }
            }
            CTRL_OpenInkValves();
        }
    }

    // At least one head, which also keeps the division below from dividing by zero.
    int heads = std::clamp(ParmInt("HeadsLayout.HeadsPerColor"), 1, 8);
    int k = 60;
    if (traits.headRowFactor == 4) k = 15;
    else if (traits.headRowFactor == 2) k = 30 * (2 - std::clamp(ParmInt("InkSupply.NumberOftanks"), 0, 1));
    // The inner division drops its fraction first: 4 heads with k 60 give 1000 / 240 = 4, so
    // 240000. More heads or a larger k shorten the timeout.
    InkLoadingTimeout = (1000 / (heads * k)) * 60 * 1000;

    if (MachineStatusLine.Ready && push && m.InkSupplyUnit) m.InkSupplyUnit->TransmitUnitParameters();

    bool tanks = ParmInt("InkSupply.NumberOftanks") != 0;
    for (int i = 0; i < colours; ++i) {
        if (!U[i]) continue;
        // Runs on every call, whatever applyOutputs says, and for colours in use replaces the
        // fault flag set from the mask above.
        CTRL_SetOutput(ctrl_output::kColourFault + i, D[i] ? 1 : 0);
        // With tanks, colours are paired from both ends (0 with 7, 1 with 6), and loading stays
        // enabled unless both of a pair are disabled.
        int enable = tanks ? !(D[i] && D[kInkColours - 1 - i]) : !D[i];
        CTRL_SetOutput(ctrl_output::kInkLoadEnable + i, enable);
    }
    for (int i = 0; i < kInkColours; ++i) ink.HeaterSetpoint[i] = ParmValue(colourKey(i, "TargetTemperature").c_str());
    if (m.WiperUnit) m.WiperUnit->Set("EncoderRoundUp", nullptr, ParmInt("Motion.Wiper.DownPos"));
}
