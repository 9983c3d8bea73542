/*
 * Holds the fixed error texts and parameter names of the board and hands them out through three
 * small functions. An error text is found by its bit number, while a parameter row pairs an object
 * index and subindex with a name. Everything here is constant data without run-time state, so the
 * functions need no set-up and can be called in any order.
 */
#include "drivers/vzb231.h"

#include <iterator>

#include "automation/qvfdrv.h"

namespace {
// The position is the bit number in the error word, so a new text must not shift the others: entry
// 6, the auxiliary over-temperature, belongs to kAuxOverTemperature = 1u << 6.
constexpr const char* kErrorTexts[vzb231::kErrorBits] = {
    "$u|<Feedback input locked>",
    "$u|<Control input locked>",
    "$u|<Main input>|<Probe shortcut>",
    "$u|<Aux input>|<Probe shortcut>",
    "$u|<Main input>|<Probe disconnected>",
    "$u|<Aux input>|<Probe disconnected>",
    "$u|<Aux input>|<overtemperature>",
    "$u|<PT100 Module>|<init failed>",
    "$u|<Main input PID locked>",
    "$u|<Aux input PID locked>",
    "$u|<Analog out not set>",
    "$u|<Analog out (4-20mA) not connected>",
    "$u|<Analog outovertemperature>",
    "$u|<Motor valves feedback failure>",
    "$u|<Digital out failure>",
};

// The all-zero row must stay last, because ParameterRowCount() takes off exactly one row for it.
constexpr SDO_DICT_ROW kParameters[] = {
    {0x2011, 9, "A Refresh"},
    {0x2011, 8, "D Refresh"},
    {0x2011, 11, "AI Filter"},
    {0x2011, 16, "AI1 Threshold"},
    {0x2011, 18, "DO Error Mode"},
    {0x2011, 19, "DO Error Value"},
    {0x2011, 40, "DI1 Mode"},
    {0x2011, 41, "DI2 Mode"},
    {0x2011, 42, "DI3 Mode"},
    {0x2011, 43, "DI4 Mode"},
    {0x2011, 44, "DI5 Mode"},
    {0x2011, 45, "DI6 Mode"},
    {0x2011, 46, "DI7 Mode"},
    {0x2011, 47, "DI8 Mode"},
    {0x2011, 48, "DI1 Latch Time"},
    {0x2011, 49, "DI2 Latch Time"},
    {0x2011, 50, "DI3 Latch Time"},
    {0x2011, 51, "DI4 Latch Time"},
    {0x2011, 52, "DI5 Latch Time"},
    {0x2011, 53, "DI6 Latch Time"},
    {0x2011, 54, "DI7 Latch Time"},
    {0x2011, 55, "DI8 Latch Time"},
    {0x2011, 62, "DO Diagnostic"},
    {0x2011, 64, "Module Mode"},
    {0x2012, 1, "Kp"},
    {0x2012, 2, "Ki"},
    {0x2012, 3, "Kd"},
    {0x2012, 4, "ModReg"},
    {0x2012, 5, "Integrative Max Limit"},
    {0x2012, 6, "Integrative Min Limit"},
    {0x2012, 8, "Derivative Max Error"},
    {0x2012, 9, "Proportional Deadband"},
    {0x2012, 14, "Input Channel Selection"},
    {0x2012, 15, "Output Channel Selection"},
    {0x2012, 16, "Valve Actuator Time"},
    {0x2012, 17, "Valve Minimum Pulse Time"},
    {0x2012, 18, "Valve Pulsating Command Band"},
    {0x2012, 19, "Valve Deadband"},
    {0x2012, 20, "Zero preset"},
    {0x2012, 21, "Main Input Scale Max"},
    {0x2012, 22, "Main Input Scale Min"},
    {0x2012, 23, "Aux Input Scale Max"},
    {0x2012, 24, "Aux Input Scale Min"},
    {0x2012, 25, "High Temperature Alarm"},
    {0x2012, 26, "Main Channel Threshold"},
    {0x2012, 27, "Aux Channel Threshold"},
    {0x2012, 28, "Analog Output Configuration"},
    {0x2012, 29, "Analog Input (J14) Configuration"},
    {0x2012, 30, "Analog Input Filter"},
    {0x2012, 31, "Main Channel Input Offset"},
    {0x2012, 32, "Aux Channel Input Offset"},
    {0x2012, 33, "Analog Input (J14) Threshold"},
    {0, 0, nullptr},
};
}  // namespace

// The range check guards the array: bits 0 to 14 have a text, while a negative bit or bit 15 gives
// an empty string instead of a null pointer.
const char* vzb231::ErrorText(int bit) { return bit >= 0 && bit < kErrorBits ? kErrorTexts[bit] : ""; }

const SDO_DICT_ROW* vzb231::ParameterTable() { return kParameters; }

// Leaves out the closing row: 53 entries give 52 parameters.
std::size_t vzb231::ParameterRowCount() { return std::size(kParameters) - 1; }
