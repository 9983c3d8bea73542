/*
 * Turns two constant tables into error registrations with the application object, and interprets
 * the flags that go with them. Both register functions pass their table to one template, which
 * picks a RegisterError overload from the row's two values. Flags are registered as written, with
 * 0 left as 0; the default is put in only when EffectiveErrorFlags or ErrorButtonTexts is called.
 * The functions keep no state of their own, so the sole ordering need is that the application
 * object exists before a table is registered.
 */
#include "machine/machine_errors.h"

#include <cmath>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"

namespace {

// A 0 in value1 or value2 means "not given" and selects a shorter registration, so a row cannot
// register an explicit 0 for its last value.
struct ErrorRow {
    std::int32_t code;
    std::int32_t value1;
    std::int32_t value2;  // -1: one row per colour 1 to 8, value 2 being the colour
    // Passed on unchanged, markers such as $e and $2 included. The tables use string literals, so
    // the pointer stays valid for the whole run.
    const char* text;
    // A sum of error_flags bits: 50 is Restart 2 + Maintenance 16 + Continue 32. 0 stands for the
    // default pair.
    std::int32_t flags;
};

constexpr std::int32_t kPerColour = -1;
constexpr int kColours = 8;

// Several codes have a row without values beside rows for particular ones: 225 is registered once
// by code alone and once with value 1.
constexpr ErrorRow kSystemErrors[] = {
    {202, 0, 0, "<Invalid parameter data>|", 32},
    {206, 0, 0, "<Fatal error!>|<SafetyPLC need to be updated!>", 4},
    {224, 0, 0, "<Head communication failure>", 2048},
    {225, 1, 0, "<Head communication timeout>|<Trigger failure>", 2048},
    {225, 0, 0, "<Head communication timeout>", 2048},
    {226, 0, 0, "<Head failure!>", 2048},
    {241, 0, 0, "<Network init failed>", 32},
    {243, 0, 0, "<Can't open data port>", 32},
    {244, 0, 0, "<Can't open status port>", 32},
    {245, 0, 0, "<Can't open control port>", 32},
    {246, 0, 0, "<Can't open HTTP port>", 32},
    {248, 2, 0, "<RIP command error>|<Incomplete sequence>", 32},
    {248, 1, 0, "<RIP command error>|<XG must be sent after XR and XP>", 32},
    {248, 0, 0, "<RIP command error>", 32},
    {249, 6, 0, "<RIP parameter error>|<Print mode not implemented in this firmware version>", 32},
    {249, 5, 0, "<RIP parameter error>|<Print mode not available in this configuration>", 32},
    {249, 4, 0, "<RIP parameter error>|<Invalid data line length>", 32},
    {249, 3, 0, "<RIP parameter error>|<Invalid XG parms>", 32},
    {249, 1, 0, "<RIP parameter error>|<Invalid image width>", 32},
    {249, 0, 0, "<RIP parameter error>", 32},
    {260, 0, 0, "<X start overrun out of range>", 32},
    {261, 0, 0, "<X end overrun out of range>", 32},
};

// Rows with flags 96 (Filtered 64 + Continue 32) count as hidden in ErrorIsHidden, although their
// Continue bit still yields a button text.
constexpr ErrorRow kMachineErrors[] = {
    {24, 0, 0, "<Capping engaged before moving>", 32},
    {42, 0, 0, "<Capping motion error>", 32},
    {50, 0, 0, "<Can't move!>|<Wiper position unknown>", 32},
    {51, 0, 0, "<Closing capping while carriage is moving>", 32},
    {52, 0, 0, "<Closing capping with carriage in wrong position>", 32},
    {53, 0, 0, "<X motor calibration failed>", 16},
    {54, 0, 0, "<Initialization aborted due to fold detected>", 32},
    {55, 0, 0, "<Wiper engaged>", 50},
    {56, 0, 0, "<Cannot move wiper>|<Carriage engaged>", 50},
    {57, 0, 0, "<Cannot close capping>|<Wiper engaged>", 50},
    {58, 0, 0, "<Cannot move carriage>|<Belt engaged>", 50},
    {59, 0, 0, "<Cannot move down carriage>|<Wiper engaged>", 50},
    {60, 0, 0, "<Cannot move down carriage>|<Belt engaged>", 50},
    {76, 0, 0, "<Z Axis not ready, init fault>|<Switch off and on machine>", 18},
    {77, 0, 0, "<Cannot move X>|<Z Axis not ready>", 50},
    {64, 0, 0, "<Carriage unit>|<Error> $e", 0},
    {64, 31, kPerColour, "<Carriage unit>|<Secondary tank> $2|<max level reached>", 32},
    {64, 33, 0, "<Carriage unit>|<Ink present in secondary tank vacuum trap>", 32},
    {64, 32, 0, "<Carriage unit>|<Ink present in degasser vacuum trap>", 32},
    {64, 34, 0, "<Carriage unit>|<Ink discharged while recirculation active>", 32},
    {61, 0, 0, "<PMU unit>|<Error> $e", 0},
    {61, 1, 1, "<PMU unit>|<Unable to load positive pressure tank. Maybe the airgun is open?>", 0},
    {61, 1, 2, "<PMU unit>|<Unable to load negative pressure tank. Air leaking from degasser pipe?>", 0},
    {61, 2, 0, "<PMU unit>|<Negative pressure sensor failure>", 0},
    {61, 3, 0, "<PMU unit>|<Positive pressure sensor failure>", 0},
    {61, 4, 0, "<PMU unit>|<Negative pressure cycle timeout>", 0},
    {61, 5, 0, "<PMU unit>|<Positive pressure cycle timeout>", 0},
    {61, 6, 0, "<PMU unit>|<Unable to maintain negative pressure! Air leaking from carriage pipe?>", 0},
    {61, 7, 0, "<PMU unit>|<Feedback sensor failure>", 0},
    {61, 8, 0, "<PMU unit>|<Board failure>", 0},
    {61, 9, 0, "<PMU unit>|<Degasser vacuum trap warning>", 96},
    {61, 10, 0, "<PMU unit>|<External air source missing>", 32},
    {62, 0, 0, "<ISS unit>|<Error> $e", 0},
    {62, 51, kPerColour, "<ISS unit>|<Secondary tank> $2|<ink loading failure>", 32},
    {63, 0, 0, "<Dryer unit>|<Error> $e", 96},
    {63, 1, 0, "<Dryer unit>|<Thermal protection>", 96},
    {63, 2, 0, "<Dryer unit>|<Fan thermal protection>", 96},
    {63, 3, 0, "<Dryer unit>|<Heater thermal protection>", 96},
    {63, 4, 0, "<Dryer unit>|<Temperature sensor failure>", 96},
    {68, 0, 0, "<IR unit>|<Error> $e", 96},
    {68, 1, 0, "<IR unit>|<IR not ready>", 32},
    {66, 0, 0, "<Unwinder unit>|<Error> $e", 32},
    {66, 1, 0, "<Unwinder unit>|<Upper limit reached>", 32},
    {66, 2, 0, "<Unwinder unit>|<Timeout during setpoint search>", 32},
    {67, 0, 0, "<Winder unit>|<Error> $e", 32},
    {67, 1, 0, "<Winder unit>|<Upper limit reached>", 32},
    {67, 2, 0, "<Winder unit>|<Timeout during setpoint search>", 32},
    {69, 0, 0, "<Feeder unit>|<Error> $e", 32},
    {69, 1, 0, "<Feeder unit>|<Upper limit reached (front)>", 32},
    {69, 2, 0, "<Feeder unit>|<Timeout during setpoint search>", 32},
    {69, 3, 0, "<Feeder unit>|<Lower limit reach (front)>", 32},
    {65, 0, 0, "Power supply line|phases out of sequence", 4},
    {70, 0, 0, "Heads power|Overcurrent or|thermal switch open", 32},
    {71, 0, 0, "<Fold detected>", 32},
    {71, 1, 0, "<Fold detected on carriage>", 32},
    {71, 2, 0, "<Fold detected on belt>", 32},
    {71, 3, 0, "<Fold detected on belt (Pause)>", 32},
    {72, 0, 0, "<Motion stopped from SafePLC>", 32},
    {74, 0, 0, "<Y motor cooler overload>", 32},
};

// N is deduced from the array, so a row added to a table is registered without a count to update.
template <std::size_t N>
void registerRows(const ErrorRow (&rows)[N]) {
    QVFapp* app = QVFapp::Instance();
    // Without an application object nothing is registered and nothing is remembered for later; the
    // caller has to call again.
    if (!app) return;
    for (const ErrorRow& row : rows) {
        // Tested before the general non-zero case, which -1 would also satisfy. The row {64, 31,
        // kPerColour} becomes eight registrations, (64, 31, 1) to (64, 31, 8), sharing one text
        // and one set of flags.
        if (row.value2 == kPerColour) {
            for (int colour = 1; colour <= kColours; ++colour)
                app->RegisterError(row.code, row.value1, colour, row.text, row.flags);
        } else if (row.value2 != 0) {
            // value2 decides before value1, so both go along here: {61, 1, 2} registers code 61
            // with values 1 and 2.
            app->RegisterError(row.code, row.value1, row.value2, row.text, row.flags);
        } else if (row.value1 != 0) {
            // {71, 1, 0} registers code 71 with value 1 alone.
            app->RegisterError(row.code, row.value1, row.text, row.flags);
        } else {
            app->RegisterError(row.code, row.text, row.flags);
        }
    }
}

struct Button {
    std::int32_t bit;
    const char* text;  // null: the bit adds no button
};

// The order here is the order of the button texts. Restart and RestartApp share a text, so flags
// with both bits give it twice.
constexpr Button kButtons[] = {
    {error_flags::Retry, "<Retry>"},
    {error_flags::Restart, "<Restart>"},
    {error_flags::PowerOff, "<Power off>"},
    {error_flags::Ignore, "<Ignore>"},
    {error_flags::Maintenance, "<Maintenance>"},
    {error_flags::Continue, "<Continue>"},
    {error_flags::Filtered, nullptr},
    {error_flags::RestartApp, "<Restart>"},
    {error_flags::Reset, "<Reset>"},
    {error_flags::Reinit, "<Reinit>"},
    {error_flags::Recovery, "Recovery"},
    {error_flags::HeadsDiagnostic, "<Heads|diagnostic>"},
};

}  // namespace

void RegisterSystemErrors() { registerRows(kSystemErrors); }

void RegisterMachineErrors() { registerRows(kMachineErrors); }

// 0 becomes 18 (Restart 2 + Maintenance 16); other flags pass unchanged, so a row that sets one
// bit gets no default added.
std::int32_t EffectiveErrorFlags(std::int32_t flags) { return flags == 0 ? error_flags::Default : flags; }

std::vector<std::string> ErrorButtonTexts(std::int32_t flags) {
    // Must come before the loop, as flags of 0 would match no bit and leave the box without
    // buttons. HexValues alone is not 0, so it gets no default and gives an empty list.
    flags = EffectiveErrorFlags(flags);
    std::vector<std::string> texts;
    for (const Button& b : kButtons)
        if ((flags & b.bit) && b.text) texts.emplace_back(b.text);
    return texts;
}

// Takes the flags as registered: 0 needs no default first, since the default pair contains neither
// bit.
bool ErrorIsHidden(std::int32_t flags) { return (flags & (error_flags::Ignore | error_flags::Filtered)) != 0; }

// The second parameter is not read when the first is 0.
bool QVFparm_BothNonZero(const QVFparm& first, const QVFparm& second) {
    // A NaN compares unequal to 0, so it counts as set.
    return first.Value() != 0 && second.Value() != 0;
}
