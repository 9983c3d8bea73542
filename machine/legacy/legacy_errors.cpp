/*
 * Gives the motion unit and the ink supply unit the texts and flags for their error codes; it
 * raises no errors itself. Both functions take their unit from Plotter() and register a general
 * row for code 500 before the specific ones. A row is keyed by the code alone, by code and value
 * 1, or by code and both values. Motion faults are split between device rows and axis rows, which
 * are registered separately even where the text is the same.
 */
#include "machine/legacy/legacy_errors.h"

#include <cstdio>

#include "automation/qvfdrv.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"

namespace {

constexpr int kAnyAxis = -2;

struct Row {
    // The full value 1, except in kMotionAxisFaults, which holds only the part below 100; the
    // registering loop adds the hundreds.
    int value1;
    const char* text;
    int flags;
};

// Device rows of the motion unit by the PLC's error code (value 1).
constexpr Row kMotionRows[] = {
    {3, "<Motion unit>|<X homing not executed>", 50},
    {4, "<Motion unit>|<Y homing not executed>", 50},
    {5, "<Motion unit>|<X positioning start timeout>", 0},
    {6, "<Motion unit>|<Y positioning start timeout>", 0},
    {7, "<Motion unit>|<X home start timeout>", 0},
    {8, "<Motion unit>|<Forward Y jog start timeout>", 0},
    {9, "<Motion unit>|<Reverse Y jog start timeout>", 0},
    {10, "<Motion unit>|<Forward X jog start timeout>", 0},
    {11, "<Motion unit>|<Reverse X jog start timeout>", 0},
    {12, "<Motion unit>|<X command timeout>", 0},
    {13, "<Motion unit>|<Closing capping timeout>", 0},
    {14, "<Motion unit>|<Opening capping timeout>", 0},
    {15, "<Motion unit>|<Forward X jog while capping engaged>", 0},
    {16, "<Motion unit>|<Reverse X jog while capping engaged>", 0},
    {17, "<Motion unit>|<X home while capping engaged>", 0},
    {18, "<Motion unit>|<X positioning while capping engaged>", 0},
    {19, "<Motion unit>|<Z home start timeout>", 0},
    {20, "<Motion unit>|<Z command timeout>", 0},
    {21, "<Motion unit>|<Z positioning start timeout>", 0},
    {22, "<Motion unit>|<Z homing not executed>", 2},
    {23, "<Motion unit>|<Forward Z jog start timeout>", 32},
    {24, "<Motion unit>|<Reverse Z jog start timeout>", 32},
    {25, "<Motion unit>|<Forward Z jog end timeout>", 32},
    {26, "<Motion unit>|<Reverse Z jog end timeout>", 32},
    {27, "<Motion unit>|<Forward X jog end timeout>", 32},
    {28, "<Motion unit>|<Reverse X jog end timeout>", 32},
    {29, "<Motion unit>|<Capping engaged while moving>", 0},
    {30, "<Motion unit>|<Emergency pressed>", 0},
    {31, "<Motion unit>|<Thermal switch>", 0},
    {32, "<Motion unit>|<Rear cover open while moving belt>", 32},
    {34, "<Motion unit>|<Wiper does not rise up>", 0},
    {35, "<Motion unit>|<Wiper does not move>", 0},
    {36, "<Motion unit>|<Wiper does not return>", 0},
    {37, "<Motion unit>|<Wiper does not go down>", 0},
    {38, "<Motion unit>|<Fold detected while moving carriage>", 32},
    {39, "<Motion unit>|<Cover opened while moving carriage>", 32},
    {40, "<Motion unit>|<Moving roll homimg failure>", 32},
    {41, "<Motion unit>|<Moving roll command exec failed>", 32},
    {42, "<Motion unit>|<Moving roll move forward failure>", 32},
    {43, "<Motion unit>|<Moving roll move backward failure>", 32},
    {44, "<Motion unit>|<Carriage Z axis drive failure>", 32},
    {45, "<Motion unit>|<Belt drive failure>", 32},
    {46, "<Motion unit>|<Moving roll driver failure>", 32},
    {47, "<Motion unit>|<Washer thermal switch>", 16},
    {48, "<Motion unit>|<Widener thermal switch>", 16},
    {49, "<Motion unit>|<Exauster thermal switch>", 48},
    {50, "<Motion unit>|<Unwinder driver failure>", 16},
    {51, "<Motion unit>|<Centering left limit>", 8},
    {52, "<Motion unit>|<Centering right limit>", 8},
    {53, "<Motion unit>|<Centering failure>", 96},
    {54, "<Motion unit>|<Wiper home timeout>", 16},
    {55, "<Motion unit>|<Wiper end timeout>", 16},
    {56, "<Motion unit>|<Wiper down timeout>", 16},
    {57, "<Motion unit>|<Wiper failure>", 16},
    {58, "<Motion unit>|<Pressure roll release timeout>", 16},
    {59, "<Motion unit>|<Moving roll homing not executed>", 16},
    {84, "<Motion unit>|<Pressure roll overtemperature>", 16},
    {85, "<Motion unit>|<Extraction roll timeout reached>", 96},
    {86, "<Motion unit>|<Command handshake timeout>", 96},
    {87, "<Motion unit>|<X drive failure>", 0},
    {88, "<Motion unit>|<Z axis out of position>", 0},
    {89, "<Motion unit>|<Z axis out of position>", 0},
    {90, "<Motion unit>|<Cover opened while moving Z>", 32},
    {91, "<Motion unit>|<Wiper failure or too fast>", 0},
    {92, "<Motion unit>|<Wiper sensors mismatch>", 0},
};

// Axis codes of the motion PLC: the hundreds name the axis, the rest the fault.
constexpr Row kMotionAxisFaults[] = {
    {3, "<Motion unit>|$a S ramp failure", 0},
    {4, "<Motion unit>|$a L ramp failure", 0},
    {6, "<Motion unit>|$a timeout", 0},
    {9, "<Motion unit>|$a <communication failure>", 0},
    {10, "<Motion unit>|$a <encoder failure>", 0},
};

// Full codes, used for device and axis rows alike. They stay clear of the hundreds loop, which for
// 2 yields 203, 204, 206, 209 and 210; a fault 13 or 14 added to kMotionAxisFaults would land on
// them.
constexpr Row kBeltAlarms[] = {
    {213, "<Motion unit>|<Belt protection alarm>", 32},
    {214, "<Motion unit>|<Belt introduction alarm>", 32},
};

}  // namespace

// Has to be called once the motion unit exists: with a null one it returns silently and registers
// nothing.
void RegisterLegacyMotionErrors() {
    QVFdrv* u = Plotter().MotionUnit;
    if (!u) return;
    // First: a device error whose values have no row of their own shows this one.
    u->RegisterError(500, "<Motion unit>|<Error> $e", 0);
    // The numbers before the text are code, value 1 and value 2; the one after it is the flags.
    // This row is for value 1 = 2, the next for the pair 2, 99.
    u->RegisterError(500, 2, "<Motion unit>|<MISOMOSI failure>", 32);
    u->RegisterError(500, 2, 99, "<Motion unit>|<MISOMOSI error>", 32);
    // Values the table skips, such as 33 and 60 to 83, get no row here and are left to the general
    // text above.
    for (const Row& r : kMotionRows) u->RegisterError(500, r.value1, r.text, r.flags);
    // Value 1 = 100 is told apart by value 2: 1 to 3 have rows, and there is none for 100 alone.
    u->RegisterError(500, 100, 1, "<Motion unit>|<Acknowledge timeout>|<Reset Error bit>", 128);
    u->RegisterError(500, 100, 2, "<Motion unit>|<Acknowledge timeout>|<Encoder not ready>", 128);
    u->RegisterError(500, 100, 3, "<Motion unit>|<Acknowledge timeout>|<Encoder ready steady on>", 128);
    for (const Row& r : kBeltAlarms) u->RegisterError(500, r.value1, r.text, r.flags);

    // Hundreds 1 to 4 with five faults each give 20 rows between 103 and 410: h = 3 with fault 6
    // registers 306.
    for (int h = 1; h <= 4; ++h)
        for (const Row& r : kMotionAxisFaults) u->RegisterAxisError(kAnyAxis, 500, 100 * h + r.value1, r.text, r.flags);
    u->RegisterAxisError(kAnyAxis, 514, "<Motion unit>|$a <parameters not set>", 0);
    u->RegisterAxisError(kAnyAxis, 514, 1, "<Motion unit>|$a <invalid parameter>", 0);
    // Unlike 514, codes 513 and 511 get no row without a value, so a further value 1 of theirs
    // needs its own row here.
    u->RegisterAxisError(kAnyAxis, 513, 1, "<Motion unit>|$a <software min limit reached>", 32);
    u->RegisterAxisError(kAnyAxis, 513, 2, "<Motion unit>|$a <software max limit reached>", 32);
    u->RegisterAxisError(kAnyAxis, 511, 2, "<Motion unit>|$a <driver failure>", 32);
    // The belt alarms come as axis errors, where device rows do not apply: they get axis rows of their own.
    for (const Row& r : kBeltAlarms) u->RegisterAxisError(kAnyAxis, 500, r.value1, r.text, r.flags);
}

// The UV lamp texts are registered on this unit too, under the same code 500, so their values
// share one number range with the ink errors. A null unit leaves everything unregistered, as for
// the motion unit.
void RegisterLegacyInkSupplyErrors() {
    QVFdrv* u = Plotter().InkSupplyUnit;
    if (!u) return;
    u->RegisterError(500, "<InkSupply unit>|<Error> $e", 0);
    u->RegisterError(500, 2, "<Ink Supply unit>|MISOMOSI failure", 32);
    // Value 3 stands for two different faults, chosen by the model's primaryInkTank trait. The
    // text is picked once, when this runs, so the traits must be settled before the call.
    u->RegisterError(500, 3,
                     ModelTraits().primaryInkTank ? "<Ink Supply unit>|<Primary tank max level reached>"
                                                  : "<Ink Supply unit>|<Air pressure low or Venturi failure>",
                     32);
    u->RegisterError(500, 49, "<Ink Supply unit>|<Degasser fault>", 96);
    u->RegisterError(500, 50, "<Ink Supply unit>|<Degasser timeout>", 96);
    u->RegisterError(500, 59, "<Ink Supply unit>|CAN aux initialization error", 32);
    // Entry p is the text of phase p + 1. Both loops over it count to a fixed 4, so the array and
    // the loops must change together.
    static const char* const kReinit[] = {
        "<Ink Supply unit>|CAN aux reinit phase 1 failed", "<Ink Supply unit>|CAN aux reinit phase 2 failed",
        "<Ink Supply unit>|CAN aux reinit phase 3 failed", "<Ink Supply unit>|CAN aux reinit phase 4 failed"};
    // The four phases take values 68 to 71; 72 is already the left lamp, so a fifth phase would
    // not fit in this series.
    for (int p = 0; p < 4; ++p) u->RegisterError(500, 68 + p, kReinit[p], 32);
    u->RegisterError(500, 72, "UV Lamps|Left lamp failure", 32);
    u->RegisterError(500, 73, "UV Lamps|Right lamp failure", 32);
    u->RegisterError(500, 74, "UV Lamps|Carriage halted with lamps ON", 32);
    u->RegisterError(500, 100, 1, "<Ink Supply unit>|Acknowledge timeout|Reset Error bit", 128);
    // n is value 2, so each pass adds three rows: (31, 5), (51, 5) and (60, 5) for n = 5. The
    // texts hold $2 in place of a number, which lets one literal serve all eight.
    for (int n = 1; n <= 8; ++n) {
        u->RegisterError(500, 31, n, "<InkSupply unit>|<Secondary tank> $2|<max level reached>", 32);
        u->RegisterError(500, 51, n, "<InkSupply unit>|<Secondary tank> $2|<ink loading failure>", 32);
        u->RegisterError(500, 60, n, "<InkSupply unit>|CAN aux error|Board $2 mismatch", 32);
    }
    // The unit raises a failed reinit phase as (68, phase): each phase finds its own text there.
    for (int p = 0; p < 4; ++p) u->RegisterError(500, 68, p + 1, kReinit[p], 32);
}
