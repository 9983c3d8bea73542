/*
 * Refreshes the shared ink and ambient state from the machine image and turns it into warnings.
 * CTRL_UpdateInkLevels stores levels, pressures, head temperatures and ambient readings;
 * CTRL_UpdateInkStatusBits derives the status words and lamp outputs from what that call left, so
 * it belongs after it and is only as fresh as the last update. Level states and status words of
 * colours not in use keep their last value. The valve and pulse functions at the end stand apart
 * from this path.
 */
#include "machine/ctrl/ctrl_ink_status.h"

#include <cstdio>

#include "automation/qvfauto.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/machine_env.h"
#include "machine/machine_hooks.h"
#include "state/print_engine_state.h"
#include "state/production_events.h"

namespace {

// Environment log entries are aligned to slots of this length, with at most one entry per slot.
constexpr int kEnvLogSlotSeconds = 900;

// Colours count from 0 in the code and from 1 in the parameter names: colour 0 reads
// InkSupply.Color1.
double colourValue(int colour, const char* name) {
    char key[80];
    std::snprintf(key, sizeof key, "InkSupply.Color%d.%s", colour + 1, name);
    return ParmValue(key);
}

// The result bounds the second index of HeadTemperature, so a parameter outside 0 to 8 is clamped
// here rather than in each loop.
int headsPerColour() {
    int h = ParmInt("HeadsLayout.HeadsPerColor");
    return h < 0 ? 0 : (h > kHeadsPerColourMax ? kHeadsPerColourMax : h);
}

// The head-controller channel of a head (tens the controller, units the channel); 0 when none is fitted.
int headPort(int colour, int head) {
    char key[64];
    std::snprintf(key, sizeof key, "HeadsLayout.Color%dRow%d.Port", colour + 1, head + 1);
    int port = ParmInt(key);
    // A port outside the table counts as not fitted, which keeps it a valid index into
    // HeadTemperatures.
    return port > 0 && port < printengine::kHeadTemperatureSlots ? port : 0;
}

// Readings are in hundredths of a degree: 3850 becomes 38.5. Heads without a port are skipped and
// keep their stored value.
void updateHeadTemperatures() {
    int heads = headsPerColour();
    for (int c = 0; c < kInkColours; ++c)
        for (int h = 0; h < heads; ++h)
            if (int port = headPort(c, h))
                MachineInkStatus.HeadTemperature[c][h] = static_cast<float>(HeadTemperatures[port].load()) / 100.0f;
}

// Records the event only when the flag goes from 0 to set, so a tank that stays low or empty over
// many polls gives one event. Clearing the flag arms it again.
void recordTankChange(std::uint8_t now, std::uint8_t& last, std::int32_t event, int colour) {
    if (now && last == 0) {
        machine_hooks::RecordProductionEvent(event, colour);
    }
    last = now;
}

void updatePressures(PLOTTER& m) {
    InkStatus& s = MachineInkStatus;
    double tanksHeight = ParmValue("Motion.Carriage.InkTanksHeight");
    if (m.Ink.InkSupplyType == 9) {
        // The pressure unit's meniscus sensor serves every colour.
        double meniscus = static_cast<double>(m.Pmu.Meniscus);
        for (int c = 0; c < kInkColours; ++c) s.Pressure[c] = static_cast<float>(-(meniscus / 100) + tanksHeight);
        return;
    }
    // In mode 1 an odd colour shares the reading of the even colour before it (colour 3 uses 2);
    // in mode 2 all use colour 0. The offset comes from the same source colour, since it belongs
    // to that sensor.
    int mode = InkTankMode;
    for (int c = 0; c < kInkColours; ++c) {
        int source = c;
        if (mode == 1 && (c % 2) == 1) source = c - 1;
        else if (mode == 2) source = 0;
        double reading = m.Ink.PressureReading[source];
        double offset = colourValue(source, "NegPressFeedbackOffset");
        s.Pressure[c] = static_cast<float>(reading - offset + tanksHeight);
    }
}

}  // namespace

bool CTRL_UpdateInkLevels() {
    PLOTTER& m = Plotter();
    InkStatus& s = MachineInkStatus;
    // Simulation reports full tanks and fixed plausible readings, and returns before the tank
    // events, the machine status flags and the environment log.
    if (ControllerSimulation()) {
        for (int c = 0; c < kInkColours; ++c) {
            if (!m.Ink.ColourInUse[c]) continue;
            s.LevelState[c] = 2;
            s.Pressure[c] = -5.0f;
        }
        updateHeadTemperatures();
        MachineAmbient.Temperature = 23;
        MachineAmbient.Humidity = 55;
        MachineAmbient.Valid = true;
        return true;
    }
    updateHeadTemperatures();
    bool anyEmpty = false, anyLow = false;
    for (int c = 0; c < kInkColours; ++c) {
        if (!m.Ink.ColourInUse[c]) continue;
        std::uint8_t level = m.Ink.InkTankEmpty[c] ? 0 : (m.Ink.InkTankLow[c] ? 1 : 2);
        s.LevelState[c] = level;
        anyEmpty = anyEmpty || level == 0;
        anyLow = anyLow || level == 1;
        // Until the unit is ready the last states are left alone, so a tank already low by then is
        // recorded on the first ready pass if its last state was 0.
        if (PmuReady) {
            recordTankChange(m.Ink.InkTankLow[c] ? 1 : 0, LastTankLow[c], production_event::kInkLow, c);
            recordTankChange(m.Ink.InkTankEmpty[c] ? 1 : 0, LastTankEmpty[c], production_event::kInkEnd, c);
        }
    }
    // Must come before the flag is updated below: the flag still holds the previous pass, so the
    // error is raised once when a tank runs empty, not on every poll.
    if (ParmInt("InkSupply.Recirculation.Enable") && anyEmpty && !(MachineStatusFlags & status_flag::InkTankEmpty))
        FieldbusError(64, 34);
    if (anyEmpty) MachineStatusFlags |= status_flag::InkTankEmpty;
    else MachineStatusFlags &= ~status_flag::InkTankEmpty;
    // Empty outranks low: the low flag is cleared while any colour in use is empty, even if
    // another is low.
    if (!anyEmpty && anyLow) MachineStatusFlags |= status_flag::InkTankLow;
    else MachineStatusFlags &= ~status_flag::InkTankLow;
    updatePressures(m);

    // The casts drop the fraction before the validity test, so 5.9 degrees becomes 5 and counts as
    // invalid.
    int temperature = static_cast<int>(static_cast<double>(m.AmbientTemperature));
    int humidity = static_cast<int>(static_cast<double>(m.AmbientHumidity));
    MachineAmbient.Temperature = temperature;
    MachineAmbient.Humidity = humidity;
    bool valid = temperature > 5 && humidity > 10;
    MachineAmbient.Valid = valid;
    std::int64_t now = TimeNow(nullptr);
    if (valid && now > MachineAmbient.NextLogTime.load()) {
        // The entry carries the start of its slot: at 1000 s the slot is 900 and the next entry
        // waits until after 1800. Invalid readings leave NextLogTime unchanged, so the first valid
        // one afterwards is logged.
        std::int64_t slot = now - now % kEnvLogSlotSeconds;
        machine_hooks::AppendEnvLog(slot, temperature, humidity);
        MachineAmbient.NextLogTime = slot + kEnvLogSlotSeconds;
    }
    return true;
}

void CTRL_UpdateInkStatusBits() {
    using namespace ink_status_bit;
    PLOTTER& m = Plotter();
    InkStatus& s = MachineInkStatus;
    int heads = headsPerColour();
    bool headsOff = HeadState.load() == printengine::kHeadsOff;
    bool job = JobState.load() != printengine::kJobNone;
    int jobFirst = JobFirstHead.load(), jobCount = JobHeadCount.load();
    double hotLimit = ParmValue("InkSupply.MaxTempWarning");
    int inUse = 0;
    bool allFilled = true, someLow = false;
    for (int c = 0; c < kInkColours; ++c) {
        if (!m.Ink.ColourInUse[c]) continue;
        ++inUse;
        // The word is changed in a local copy and stored once at the end, so readers never see it
        // half updated.
        std::uint32_t w = s.StatusWord[c];
        auto put = [&w](std::uint32_t bit, bool on) { w = on ? (w | bit) : (w & ~bit); };
        std::uint8_t level = s.LevelState[c];
        put(TankLow, level < 2);
        allFilled = allFilled && level != 0;
        someLow = someLow || level == 1;
        // With the inlet valve closed both pressure bits keep their last value.
        if (m.Ink.InkInletValve[c]) {
            put(PressureLow, s.Pressure[c] < -30);
            put(PressureHigh, s.Pressure[c] > 10);
        }
        bool hot = false;
        if (!headsOff)
            for (int h = 0; h < heads; ++h) hot = hot || s.HeadTemperature[c][h] > hotLimit;
        put(HeadHot, hot);
        if (job && !headsOff) {
            // A head is cold when more than 2 degrees below target: with a target of 40, below 38.
            // Only heads the job uses count, so first head 1 and count 2 means heads 1 and 2, and
            // a head without a port is ignored because its temperature is never refreshed.
            double cold = colourValue(c, "TargetTemperature") - 2;
            bool anyCold = false;
            for (int h = 0; h < heads; ++h) {
                bool used = h >= jobFirst && h < jobFirst + jobCount;
                if (used && headPort(c, h) && s.HeadTemperature[c][h] < cold) anyCold = true;
            }
            put(HeadCold, anyCold);
        } else {
            put(Reserved, false);
            put(HeadCold, false);
        }
        s.StatusWord[c] = w;
    }
    // Red means a colour in use is empty or no colour is in use; yellow needs every tank above
    // empty and one low, so the two exclude each other. The beeper sounds for either, with a 1 s
    // pause when a tank is empty and 5 s when one is only low.
    CTRL_SetOutput(ctrl_output::kRedLamp, (!allFilled || inUse == 0) ? 1 : 0);
    CTRL_SetOutput(ctrl_output::kYellowLamp, (allFilled && someLow && inUse > 0) ? 1 : 0);
    CTRL_SetOutput(ctrl_output::kBeeper, (inUse > 0 && (!allFilled || someLow)) ? 1 : 0);
    CTRL_SetOutput(ctrl_output::kBeeperOnMs, 1000);
    CTRL_SetOutput(ctrl_output::kBeeperOffMs, (allFilled && inUse > 0) ? 5000 : 1000);
}

// Closes the valves of all eight colours, including those not in use, before the single wait.
void CTRL_CloseInkValves() {
    for (int c = 0; c < kInkColours; ++c) CTRL_SetOutput(ctrl_output::kInkInletValve + c, 0);
    CTRL_Delay(1000);
}

// Calling again during a pulse sets the count back to 12; pulses do not add up.
void CTRL_StartInkSupplyPulse() { InkSupplyPulseCountdown = 12; }
