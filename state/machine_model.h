#pragma once
// The machine models this program drives, chosen by a command-line option, and the dryer kind of a model.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct MachineModelEntry {
    const char* option;       // command-line option that selects the model
    const char* displayName;
    std::int8_t code;
    const char* bootImage;
    const char* tag;
};

// The 15 models in table order, then an end row with a null option. A shorter option that occurs inside a
// longer one ("-va4" in "-va4x") stands before it, so that the later, longer match wins.
extern const MachineModelEntry kMachineModels[16];

// The model of this run (0 to 14), set once at start.
extern std::int8_t MachineModelCode;

constexpr int kMachineModelCount = 15;

// The code of the last row whose option is one of the arguments (whole arguments, the program's name
// first); 0 when none is.
std::int8_t SelectMachineModel(const std::vector<std::string>& arguments);
// The same for a command line split at blanks.
std::int8_t SelectMachineModel(const std::string& commandLine);
// The simulator's model from the text of "Settings.Simulator.Model": a whole decimal number 0 to 14, else
// (missing, not a number, out of the table) 0 with a log line.
std::int8_t SimulatorModelCode(const std::optional<std::string>& text);
// Entry i: the display name of model i; null after the last. Filled by BuildMachineModelNames.
extern const char* MachineModelNames[kMachineModelCount + 1];
void BuildMachineModelNames();
// The display name of a model code, or null when no row has that code.
const char* MachineModelName(int code);
// The boot image of the first row with that code, or "" when none.
const char* MachineModelBootImage(int code);

