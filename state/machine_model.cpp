/*
 * Turns a start switch or a simulator setting into a machine model code, and a code into the
 * model's traits, display name and boot image. The selectors only return a code; it takes effect
 * once it is stored in MachineModelCode, which ModelTraits() and CurrentMachineModel() read on
 * each call. Code 0 is the fallback: no switch, an unusable setting and a trait lookup out of
 * range all lead to it. The name and boot image lookups search the model table instead and answer
 * an unknown code with null or an empty string.
 */
#include "state/machine_model.h"

#include <charconv>
#include <sstream>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "state/app_options.h"

// A row's code is also its index in kMachineTraits, so a new model needs matching places in both
// tables. The row of nulls ends every search, and a model placed after it would not be found.
const MachineModelEntry kMachineModels[16] = {
    {"-yqk", "ZOD", 0, "boot_zod", "zod"},
    {"-vu6", "VU6", 1, "boot_vu6", "vu6"},
    {"-zod2", "ZOD2", 2, "boot_zod2", "zod2"},
    {"-derodu", "DERodu", 3, "boot_derodu", "derodu"},
    {"-vi5vuv", "VI5vuv", 4, "boot_vi5vuv", "vi5vuv"},
    {"-vu6evo", "VU6evo", 5, "boot_vu6evo", "vu6evo"},
    {"-vi7", "VI7", 6, "boot_vi7", "vi7"},
    {"-va4", "VA4", 7, "boot_va4", "va4"},
    {"-re3", "RE3", 8, "boot_re3", "re3"},
    {"-va4x", "VA4x", 9, "boot_va4x", "va4x"},
    {"-va4_16", "VA4'16", 10, "boot_va4_16", "va4_16"},
    {"-va4evo17", "VA4evo'17", 11, "boot_va4evo17", "va4evo17"},
    {"-minitessa", "MiniTessa", 12, "boot_minitessa", "minitessa"},
    {"-zod20", "ZOD'20", 13, "boot_zod20", "zod20"},
    {"-va3vaz", "VA3vaz", 14, "boot_va3vaz", "va3vaz"},
    {nullptr, nullptr, 0, nullptr, nullptr},
};

// Starts at model 0, so traits read before a selected code is stored here are those of the first
// row.
std::int8_t MachineModelCode = 0;

namespace {
using F = MachineFamily;
using Fold = FoldSensor;
using HS = HeadsSwitch;
// One-letter flags keep a model's traits on a single line. The values are positional, so a new
// trait has to go in at the same place in each row.
constexpr bool y = true, n = false;
}  // namespace

// clang-format off
const MachineTraits kMachineTraits[kMachineModelCount] = {
//   family        legacy motion3 ink3  drvFlt cap  belt washer bServo sCarr pmu  wiper hdRst bRoll rollC pairT mirrT comOut opts  primT  zBrk   wipChk xWake  xPuls  fold           switch     vCtrl rows dpi        tank banks park span  antic avgW mrPas shCyc stWip fwdO glue gapMv bHeat intro lPanel cover xLim zLim waste vacT
    {F::LegacyPlc,  y,    n,      n,    n,     y,   y,   y,     n,     n,    n,   n,    n,    n,    n,    n,    n,    n,     n,    y,     n,     n,     n,     n,     Fold::Switch,   HS::None,  n,    1,   nullptr,   0,   1,    0,   650,  n,    n,   y,    n,    n,    n,   y,   y,    n,    y,    y,     y,    y,   y,   n,    n},  // ZOD
    {F::LegacyPlc,  y,    n,      n,    n,     y,   y,   y,     n,     n,    n,   n,    n,    n,    n,    n,    n,    n,     y,    n,     n,     n,     y,     n,     Fold::Switch,   HS::None,  n,    1,   nullptr,   1,   1,    0,   450,  n,    n,   y,    n,    n,    n,   y,   y,    y,    y,    y,     y,    y,   y,   n,    n},  // VU6
    {F::LegacyPlc,  y,    n,      n,    y,     y,   y,   y,     n,     n,    n,   n,    n,    n,    n,    n,    n,    n,     n,    y,     n,     n,     y,     n,     Fold::Switch,   HS::None,  n,    1,   nullptr,   0,   1,    0,   650,  n,    n,   y,    n,    n,    n,   y,   y,    n,    y,    y,     y,    y,   y,   n,    n},  // ZOD2
    {F::LegacyPlc,  y,    y,      y,    y,     n,   y,   y,     n,     n,    n,   n,    n,    n,    n,    n,    n,    n,     n,    n,     n,     n,     y,     n,     Fold::Analogue, HS::Large, n,    1,   nullptr,   0,   1,    0,   650,  n,    n,   n,    n,    y,    n,   n,   n,    n,    y,    y,     y,    y,   y,   n,    n},  // DERodu
    {F::LegacyPlc,  y,    n,      n,    y,     n,   y,   y,     n,     n,    n,   n,    n,    n,    n,    n,    n,    y,     n,    n,     n,     n,     y,     n,     Fold::Analogue, HS::None,  y,    2,   "-300dpi", 2,   1,    2,   650,  n,    n,   y,    n,    y,    n,   y,   n,    y,    y,    y,     y,    y,   n,   n,    n},  // VI5vuv
    {F::LegacyPlc,  y,    y,      n,    y,     n,   y,   y,     n,     n,    n,   n,    n,    n,    n,    n,    n,    n,     n,    n,     n,     y,     y,     n,     Fold::Analogue, HS::Small, y,    1,   nullptr,   2,   1,    0,   650,  n,    n,   n,    n,    y,    n,   y,   n,    y,    y,    y,     y,    y,   y,   n,    n},  // VU6evo
    {F::LegacyPlc,  y,    y,      n,    y,     n,   y,   y,     n,     n,    n,   n,    n,    n,    n,    n,    n,    n,     n,    n,     n,     y,     y,     n,     Fold::Analogue, HS::Small, y,    1,   nullptr,   2,   1,    0,   650,  n,    n,   n,    n,    y,    n,   y,   n,    y,    y,    y,     y,    y,   y,   n,    n},  // VI7
    {F::LegacyPlc,  y,    n,      n,    y,     n,   n,   n,     n,     n,    n,   n,    n,    n,    n,    y,    n,    y,     n,    n,     n,     n,     y,     n,     Fold::None,     HS::None,  y,    2,   "-300dpi", 2,   1,    2,   650,  n,    n,   n,    n,    y,    y,   n,   n,    n,    y,    y,     y,    y,   n,   n,    y},  // VA4
    {F::Re3,        n,    n,      n,    n,     n,   n,   n,     n,     y,    y,   n,    n,    y,    n,    n,    n,    n,     n,    n,     y,     n,     n,     n,     Fold::None,     HS::None,  y,    4,   "-150dpi", 2,   1,    0,   650,  n,    n,   n,    y,    n,    y,   n,   n,    n,    n,    n,     y,    n,   n,   y,    n},  // RE3
    {F::LegacyPlc,  y,    n,      n,    y,     n,   n,   n,     n,     n,    n,   n,    n,    n,    n,    y,    n,    y,     n,    n,     n,     n,     y,     n,     Fold::None,     HS::None,  y,    1,   nullptr,   2,   1,    2,   650,  n,    n,   n,    y,    y,    y,   n,   n,    n,    n,    n,     n,    y,   n,   n,    y},  // VA4x
    {F::ServoRolls, n,    n,      n,    n,     n,   n,   n,     n,     y,    y,   y,    y,    y,    y,    y,    y,    n,     n,    n,     y,     n,     y,     y,     Fold::None,     HS::Small, y,    2,   "-300dpi", 2,   1,    0,   650,  y,    n,   n,    y,    y,    n,   n,   n,    n,    n,    n,     n,    y,   n,   y,    n},  // VA4'16
    {F::ServoRolls, n,    n,      n,    n,     n,   n,   n,     n,     y,    y,   y,    y,    y,    y,    y,    y,    n,     n,    n,     y,     n,     y,     y,     Fold::None,     HS::Small, y,    1,   nullptr,   2,   1,    0,   650,  y,    y,   n,    y,    y,    n,   n,   n,    n,    n,    n,     n,    y,   n,   y,    n},  // VA4evo'17
    {F::ServoBelt,  n,    n,      n,    n,     n,   y,   y,     y,     y,    y,   y,    y,    n,    n,    n,    n,    n,     n,    n,     n,     n,     y,     y,     Fold::Analogue, HS::Small, y,    1,   nullptr,   2,   2,    0,   650,  y,    y,   n,    y,    y,    n,   n,   n,    y,    y,    n,     n,    n,   n,   n,    n},  // MiniTessa
    {F::ServoBelt,  n,    n,      n,    n,     n,   y,   y,     y,     y,    y,   y,    y,    n,    n,    n,    n,    n,     n,    n,     n,     n,     y,     y,     Fold::Analogue, HS::Small, y,    1,   nullptr,   2,   1,    0,   650,  y,    y,   n,    y,    y,    n,   n,   n,    n,    y,    n,     n,    n,   n,   n,    n},  // ZOD'20
    {F::ServoRolls, n,    n,      n,    n,     n,   n,   n,     n,     y,    y,   y,    y,    y,    y,    y,    y,    n,     n,    n,     y,     n,     y,     y,     Fold::None,     HS::Small, y,    2,   "-300dpi", 2,   1,    0,   650,  y,    n,   n,    y,    y,    n,   n,   n,    n,    n,    n,     n,    y,   n,   y,    n},  // VA3vaz
};
// clang-format on

const MachineTraits& ModelTraits(int code) {
    // An index outside the table would read past it, so -1 or kMachineModelCount gives row 0.
    return kMachineTraits[code >= 0 && code < kMachineModelCount ? code : 0];
}

const MachineTraits& ModelTraits() { return ModelTraits(MachineModelCode); }

MachineModel CurrentMachineModel() { return static_cast<MachineModel>(MachineModelCode); }

// All null until BuildMachineModelNames has run. The extra slot holds the null that ends the list.
const char* MachineModelNames[kMachineModelCount + 1] = {};

// Stores pointers to the table's string literals, so nothing has to be freed and a second call
// gives the same list.
void BuildMachineModelNames() {
    for (int i = 0; i < kMachineModelCount; ++i) MachineModelNames[i] = MachineModelName(i);
    MachineModelNames[kMachineModelCount] = nullptr;
}

// Goes through every row without stopping at a match, so the last matching row decides, whatever
// the order of the arguments: '-va4 -vu6' after the program name gives 7, because the VA4 row
// comes after the VU6 row. Switches are compared whole, so '-zod20' gives 13 and does not match
// the '-zod2' row.
std::int8_t SelectMachineModel(const std::vector<std::string>& arguments) {
    std::int8_t code = 0;
    for (const MachineModelEntry* row = kMachineModels; row->option; ++row)
        if (HasOption(arguments, row->option)) code = row->code;
    return code;
}

// Splits at white space only, so quotes do not hold a path with spaces together. The first word
// has to be the program, as HasOption skips it: '-vi7' alone gives 0, 'prog -vi7' gives 6.
std::int8_t SelectMachineModel(const std::string& commandLine) {
    std::vector<std::string> words;
    std::istringstream in(commandLine);
    for (std::string word; in >> word;) words.push_back(word);
    return SelectMachineModel(words);
}

// Accepts only a plain decimal number that fills the whole text: '12' gives 12, while '12x', '
// 12', '+12', an empty text and a number past the last model are logged and give 0.
std::int8_t SimulatorModelCode(const std::optional<std::string>& text) {
    int code = -1;
    if (text) {
        const char* first = text->data();
        const char* last = first + text->size();
        auto [end, error] = std::from_chars(first, last, code);
        // For '12x' from_chars stores 12 and stops at the x, so the parsed value has to be thrown
        // away when end falls short of last.
        if (error != std::errc() || end != last) code = -1;
    }
    if (code >= 0 && code < kMachineModelCount) return static_cast<std::int8_t>(code);
    // Static, so the source is registered once, at the first unusable setting.
    static const std::int32_t source = EventLogger::Instance().RegisterSource("MainApp");
    EventLogger::Instance().Printf(source, "Settings.Simulator.Model '%.20s' is no machine model: model 0",
                                   text ? text->c_str() : "(missing)");
    return 0;
}

// An unknown code gives null, which BuildMachineModelNames would store as it is, ending its list
// early.
const char* MachineModelName(int code) {
    for (const MachineModelEntry* row = kMachineModels; row->option; ++row)
        if (row->code == code) return row->displayName;
    return nullptr;
}

// An unknown code gives an empty string here, so the result needs no null check, unlike that of
// MachineModelName.
const char* MachineModelBootImage(int code) {
    for (const MachineModelEntry* row = kMachineModels; row->option; ++row)
        if (row->code == code) return row->bootImage;
    return "";
}
