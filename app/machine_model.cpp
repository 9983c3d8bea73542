/*
 * Maps a command line option to a model code, and the code to a display name, a boot picture and a
 * dryer kind. The lookups walk one table up to its null row; the dryer kind comes from a second
 * table indexed by the code itself. The two must therefore agree on the codes.
 */
#include "app/machine_model.h"

#include "frameworklib/core/parm/qvfparm.h"

// The row with the null option ends every search and has to stay last. A longer option has to
// stand after any shorter one it begins with, see SelectMachineModel.
const MachineModelEntry kMachineModels[16] = {
    {"-yqk", "ZOD", 0, "boot_zod.png", "zod"},
    {"-vu6", "VU6", 1, "boot_vu6.png", "vu6"},
    {"-zod2", "ZOD2", 2, "boot_zod2.png", "zod2"},
    {"-derodu", "DERodu", 3, "boot_derodu.png", "derodu"},
    {"-vi5vuv", "VI5vuv", 4, "boot_vi5vuv.png", "vi5vuv"},
    {"-vu6evo", "VU6evo", 5, "boot_vu6evo.png", "vu6evo"},
    {"-vi7", "VI7", 6, "boot_vi7.png", "vi7"},
    {"-va4", "VA4", 7, "boot_va4.png", "va4"},
    {"-re3", "RE3", 8, "boot_re3.png", "re3"},
    {"-va4x", "VA4x", 9, "boot_va4x.png", "va4x"},
    {"-va4_16", "VA4'16", 10, "boot_va4_16.png", "va4_16"},
    {"-va4evo17", "VA4evo'17", 11, "boot_va4evo17.png", "va4evo17"},
    {"-minitessa", "MiniTessa", 12, "boot_minitessa.png", "minitessa"},
    {"-zod20", "ZOD'20", 13, "boot_zod20.png", "zod20"},
    {"-va3vaz", "VA3vaz", 14, "boot_va3vaz.png", "va3vaz"},
    {nullptr, nullptr, 0, nullptr, nullptr},
};

std::int8_t MachineModelCode = 0;

// The search does not stop at a hit, so the last matching row wins. "-zod20" also contains
// "-zod2": code 2 is found first, then replaced by 13. Without any match the code is 0, the same
// as for "-yqk". The result is only returned; MachineModelCode is not set here.
std::int8_t SelectMachineModel(const std::string& commandLine) {
    std::int8_t code = 0;
    for (const MachineModelEntry* row = kMachineModels; row->option; ++row)
        if (commandLine.find(row->option) != std::string::npos) code = row->code;
    return code;
}

// An unknown code gives null here, while MachineModelBootImage gives an empty string.
const char* MachineModelName(int code) {
    for (const MachineModelEntry* row = kMachineModels; row->option; ++row)
        if (row->code == code) return row->displayName;
    return nullptr;
}

const char* MachineModelBootImage(int code) {
    for (const MachineModelEntry* row = kMachineModels; row->option; ++row)
        if (row->code == code) return row->bootImage;
    return "";
}

namespace {

// Has to match the number of named rows in kMachineModels; a code beyond it gets dryer kind 0.
constexpr int kModels = 15;
constexpr int kDryerOptions = 8;

// Dryer kind by model code (rows) and "Options.EnableDryer" (columns).
constexpr std::uint8_t kDryerKinds[kModels][kDryerOptions] = {
    {0, 3, 0, 0, 6, 0, 0, 0},  // 0
    {0, 3, 0, 0, 6, 0, 0, 0},  // 1
    {0, 3, 0, 0, 6, 0, 0, 0},  // 2
    {0, 3, 0, 0, 6, 0, 0, 0},  // 3
    {0, 3, 0, 0, 6, 0, 0, 0},  // 4
    {0, 3, 0, 0, 6, 0, 0, 0},  // 5
    {0, 3, 0, 0, 6, 0, 0, 0},  // 6
    {0, 3, 0, 0, 6, 0, 0, 0},  // 7
    {0, 1, 2, 0, 0, 0, 0, 0},  // 8
    {0, 3, 0, 0, 6, 0, 0, 0},  // 9
    {0, 3, 0, 0, 0, 0, 0, 0},  // 10
    {0, 3, 0, 0, 0, 0, 0, 0},  // 11
    {0, 6, 7, 0, 0, 0, 0, 0},  // 12
    {0, 6, 7, 0, 0, 0, 0, 0},  // 13
    {0, 3, 0, 0, 0, 0, 0, 0},  // 14
};

}  // namespace

// Values outside the table give 0. Model 12 with option 2 gives kind 7, while model 0 with option
// 2 gives 0.
std::uint8_t GetMachineType(int modelCode, int enableDryer) {
    if (modelCode < 0 || modelCode >= kModels || enableDryer < 0 || enableDryer >= kDryerOptions) return 0;
    std::uint8_t kind = kDryerKinds[modelCode][enableDryer];
    // Kinds 4 and 5 are not driven by this program.
    return kind == 4 || kind == 5 ? 0 : kind;
}

std::uint8_t GetMachineType(const QVFauto*) {
    // A missing parameter counts as option 0, which is kind 0 for every model.
    QVFparm* option = QVFparm::Find("Options.EnableDryer");
    return GetMachineType(MachineModelCode, option ? static_cast<int>(*option) : 0);
}
