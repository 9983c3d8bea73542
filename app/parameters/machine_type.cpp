/*
 * Turns the dryer option into a machine type by looking it up in a table with one row per model
 * and one column per option value.
 */
#include "app/parameters/machine_type.h"

#include "frameworklib/core/parm/qvfparm.h"
#include "state/machine_model.h"

// The same option value means different equipment on different models: 2 gives type 4 on model 0,
// but 7 on model 12. Column 0 is 0 in every row.
const std::int8_t MachineTypeTable[kMachineModelCount][8] = {
    {0, 3, 4, 5, 6, 0, 0, 0},  // 0
    {0, 3, 4, 5, 6, 0, 0, 0},  // 1
    {0, 3, 4, 5, 6, 0, 0, 0},  // 2
    {0, 3, 4, 5, 6, 0, 0, 0},  // 3
    {0, 3, 4, 5, 6, 0, 0, 0},  // 4
    {0, 3, 4, 5, 6, 0, 0, 0},  // 5
    {0, 3, 4, 5, 6, 0, 0, 0},  // 6
    {0, 3, 4, 5, 6, 0, 0, 0},  // 7
    {0, 1, 2, 0, 0, 0, 0, 0},  // 8
    {0, 3, 4, 5, 6, 0, 0, 0},  // 9
    {0, 3, 0, 0, 0, 0, 0, 0},  // 10
    {0, 3, 0, 0, 0, 0, 0, 0},  // 11
    {0, 6, 7, 0, 0, 0, 0, 0},  // 12
    {0, 6, 7, 0, 0, 0, 0, 0},  // 13
    {0, 3, 0, 0, 0, 0, 0, 0},  // 14
};

std::uint8_t GetMachineType(int modelCode, int enableDryer) {
    // A stored option beyond the row (any byte, as its range 0 to 0 lets through) has no dryer.
    if (modelCode < 0 || modelCode >= kMachineModelCount || enableDryer < 0 || enableDryer >= 8) return 0;
    return static_cast<std::uint8_t>(MachineTypeTable[modelCode][enableDryer]);
}

std::uint8_t GetMachineType() {
    QVFparm* option = QVFparm::FindDeclared("Options.EnableDryer");
    // A missing option and the shared fallback object both count as 0, so the result is no dryer.
    int value = option && option != &ParmFallback ? static_cast<int>(option->Value()) : 0;
    return GetMachineType(MachineModelCode, value);
}

std::uint8_t GetMachineType(const QVFauto*) { return GetMachineType(); }
