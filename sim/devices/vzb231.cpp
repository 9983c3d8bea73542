/*
 * Simulates a temperature controller whose main temperature ramps toward a set point while the
 * host's run bit is set. The host's commands and settings, and the readings that the setters
 * inject, meet in the object dictionary; onStep reads them, moves the temperature, and writes back
 * the PID terms, error word, state byte and input latches. What must outlast a step without being
 * visible on the bus sits in members: the unused part of the elapsed time, the latch deadlines,
 * the injected errors and the over-temperature flag. Setters therefore show their derived effects
 * at the next step, not at once.
 */
#include "sim/devices/vzb231.h"

#include <cstdio>
#include <stdexcept>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {
ObjectDictionary dictionaryFor(std::uint8_t nodeId) {
    std::string error;
    auto od = ObjectDictionary::parse(Vzb231Model::description(), nodeId, &error);
    // The text is built in, so a parse failure is a programming error and stops construction
    // instead of leaving a board without objects.
    if (!od) throw std::logic_error("VZB231 dictionary: " + error);
    return std::move(*od);
}
// Yields one complete dictionary line with its newline, so calls can be chained with +. The
// longest lines built here, such as "0x2012 25 i16 rw 800", stay far below the 64-byte buffer.
std::string entry(std::uint16_t index, int sub, const char* type, const char* access, int value = 0) {
    char text[64];
    std::snprintf(text, sizeof text, "0x%04X %d %s %s %d\n", index, sub, type, access, value);
    return text;
}
}  // namespace

std::string Vzb231Model::description() {
    using odtext::map;
    std::string s = odtext::identity(0x00000191, "VZ231 temp board");
    s += "0x100A 0 str ro \"0102\"\n";
    s += odtext::pdo(false, 1, 0x180, 0xFF, {map(kInputs, 1, 8), map(kInputs, 2, 8), map(kInputs, 3, 8)});
    s += odtext::pdo(false, 2, 0x280, 0xFF,
                     {map(kTemperatures, 1, 16), map(kTemperatures, 2, 16), map(kTemperatures, 3, 16)});
    s += odtext::pdo(false, 3, 0x380, 0xFF, {map(kPidState, 1, 16), map(kPidState, 2, 16), map(kPidState, 3, 8)});
    s += odtext::pdo(false, 4, 0x480, 0xFF, {map(kTerms, 1, 16), map(kTerms, 2, 16), map(kTerms, 3, 16), map(kTerms, 4, 16)});
    s += odtext::pdo(true, 1, 0x200, 0xFF, {map(kOutputs, 1, 8)});
    s += odtext::pdo(true, 2, 0x300, 0xFF, {map(kCommand, 1, 16), map(kCommand, 2, 16), map(kCommand, 3, 8)});
    s += entry(kInputs, 0, "u8", "ro", 3) + entry(kInputs, 1, "u8", "ro") + entry(kInputs, 2, "u8", "ro") +
         entry(kInputs, 3, "u8", "ro", 3);
    s += entry(kTemperatures, 0, "u8", "ro", 3) + entry(kTemperatures, 1, "i16", "ro") +
         entry(kTemperatures, 2, "i16", "ro") + entry(kTemperatures, 3, "u16", "ro");
    s += entry(kPidState, 0, "u8", "ro", 3) + entry(kPidState, 1, "u16", "ro") + entry(kPidState, 2, "u16", "ro") +
         entry(kPidState, 3, "u8", "ro");
    s += entry(kTerms, 0, "u8", "ro", 4);
    for (int i = 1; i <= 4; ++i) s += entry(kTerms, i, "i16", "ro");
    s += entry(kOutputs, 0, "u8", "ro", 1) + entry(kOutputs, 1, "u8", "rw");
    s += entry(kCommand, 0, "u8", "ro", 3) + entry(kCommand, 1, "u16", "rw") + entry(kCommand, 2, "u16", "rw") +
         entry(kCommand, 3, "u8", "rw");
    s += entry(kIoSettings, 0, "u8", "ro", 64);
    for (int sub : {8, 9, 10, 11, 62, 64}) s += entry(kIoSettings, sub, "u8", "rw");
    for (int sub : {16, 18, 19}) s += entry(kIoSettings, sub, "u16", "rw");
    for (int sub = 40; sub <= 55; ++sub) s += entry(kIoSettings, sub, "u8", "rw");
    s += entry(kPidSettings, 0, "u8", "ro", 37);
    // The gaps in this list matter: 25, 28 and 37 follow with other types or defaults, and the
    // remaining numbers up to 37 get no entry.
    for (int sub : {1, 2, 3, 4, 5, 6, 8, 9, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 27, 29, 30, 31, 32, 33})
        s += entry(kPidSettings, sub, "u16", "rw");
    s += entry(kPidSettings, 25, "i16", "rw", kDefaultAlarmLevel);
    s += entry(kPidSettings, 28, "u8", "rw") + entry(kPidSettings, 37, "u8", "rw", 1);
    return s;
}

Vzb231Model::Vzb231Model(std::uint8_t nodeId) : DeviceModel(dictionaryFor(nodeId), nodeId) {}

std::int16_t Vzb231Model::temperature() const {
    return static_cast<std::int16_t>(value(kTemperatures, 1).value_or(0));
}

void Vzb231Model::setTemperature(std::int16_t v) { setValue(kTemperatures, 1, static_cast<std::uint16_t>(v)); }

void Vzb231Model::setAuxTemperature(std::int16_t v) { setValue(kTemperatures, 2, static_cast<std::uint16_t>(v)); }

void Vzb231Model::setInput(int input, bool on) {
    std::lock_guard lock(mutex());
    // Input 1 is bit 0 and input 8 is 0x80. The lock covers the whole read-modify-write, so
    // concurrent changes to different inputs both survive.
    const std::uint64_t bit = 1u << (input - 1);
    const std::uint64_t v = dictionary().get(kInputs, 1).value_or(0);
    setValue(kInputs, 1, on ? v | bit : v & ~bit);
}

void Vzb231Model::setErrors(std::uint16_t bits) {
    std::lock_guard lock(mutex());
    // Replaces the earlier set instead of adding to it, so 0 withdraws the injected errors. The
    // error word follows when onStep next merges them in.
    injected_ = bits;
}

std::uint16_t Vzb231Model::errorWord() const { return static_cast<std::uint16_t>(value(kPidState, 1).value_or(0)); }

std::uint8_t Vzb231Model::command() const { return static_cast<std::uint8_t>(value(kCommand, 3).value_or(0)); }

void Vzb231Model::onStep(std::int64_t nowUs, std::int64_t elapsedUs) {
    auto& od = dictionary();
    // The object is a u16 but is read as signed, so 0xFFF6 asks for -10.
    const auto setPoint = static_cast<std::int16_t>(od.get(kCommand, 1).value_or(0));
    const auto command = static_cast<std::uint8_t>(od.get(kCommand, 3).value_or(0));
    const auto aux = static_cast<std::int16_t>(od.get(kTemperatures, 2).value_or(0));
    const auto alarmLevel = static_cast<std::int16_t>(od.get(kPidSettings, 25).value_or(0));

    // The level is tested before the reset bit, so a reset held by the host can't clear the alarm
    // while it is still too hot. With the default level 801 trips and 800 does not. Running is
    // worked out afterwards, so a trip stops the ramp in the same step.
    if (aux > alarmLevel) overTemperature_ = true;
    else if (command & kAlarmReset) overTemperature_ = false;
    const bool running = (command & kPidRun) && !overTemperature_;

    auto temp = static_cast<std::int16_t>(od.get(kTemperatures, 1).value_or(0));
    // Time that doesn't fill a whole degree is carried over, which keeps the rate independent of
    // the step length. At 100 degrees per second one degree takes 10,000 us: a step of 25,000 us
    // gives 2 degrees and carries 5,000 us.
    carryUs_ += elapsedUs;
    const std::int64_t usPerDegree = 1'000'000 / kRatePerSecond;
    std::int64_t steps = carryUs_ / usPerDegree;
    carryUs_ %= usPerDegree;
    // Whole degrees that fall due while stopped are dropped, so a later start doesn't jump. The
    // ramp ends exactly on the set point.
    if (running)
        while (steps-- > 0 && temp != setPoint) temp = static_cast<std::int16_t>(temp + (temp < setPoint ? 1 : -1));
    setValue(kTemperatures, 1, static_cast<std::uint16_t>(temp));

    // Measured after the ramp has moved. With set point 300 and temperature 250 both terms are 50;
    // with 200 and 250 the second term is -50 while the output is held at 0.
    const int error = running ? setPoint - temp : 0;
    const int y = error < 0 ? 0 : error > 1000 ? 1000 : error;
    setValue(kTerms, 1, static_cast<std::uint16_t>(y));
    setValue(kTerms, 2, static_cast<std::uint16_t>(static_cast<std::int16_t>(error)));
    setValue(kPidState, 2, static_cast<std::uint16_t>(y));

    // Injected bits only show in the error word; the run and alarm states depend on the
    // over-temperature flag alone.
    const std::uint16_t errors = static_cast<std::uint16_t>(injected_ | (overTemperature_ ? kAuxOverTemperature : 0));
    setValue(kPidState, 1, errors);
    std::uint8_t state = 0;
    if (running) state |= kRun;
    if (overTemperature_) state |= kAlarm;
    if (running && temp < setPoint) state |= 1u << 2;  // "Valve +"
    setValue(kPidState, 3, state);

    const std::uint64_t inputs = od.get(kInputs, 1).value_or(0);
    std::uint64_t latches = 0;
    for (int i = 0; i < 8; ++i) {
        if (!od.get(kIoSettings, static_cast<std::uint8_t>(40 + i)).value_or(0)) continue;
        // Here the hold time is in whole seconds: 3 keeps the latch for 3,000,000 us after the
        // last step that saw the input on.
        const std::int64_t holdUs =
            static_cast<std::int64_t>(od.get(kIoSettings, static_cast<std::uint8_t>(48 + i)).value_or(0)) * 1'000'000;
        if (inputs & (1u << i)) latchUntil_[i] = nowUs + holdUs;
        if ((inputs & (1u << i)) || nowUs < latchUntil_[i]) latches |= 1u << i;
    }
    setValue(kInputs, 2, latches);
}

}  // namespace qv::sim
