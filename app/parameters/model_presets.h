#pragma once
// Defaults that depend on the machine model: one narrow and one wide list per model code; a list ends with
// an id of 0.
#include <cstdint>

#include "state/machine_model.h"

struct ModelPresetEntry {
    std::uint8_t forced;  // 1: applied only when forced
    std::int32_t id;
    double value;
};

struct ModelPresetRow {
    const ModelPresetEntry* narrow;
    const ModelPresetEntry* wide;  // null: the model has no wide variant
};

// Rows by model code 0 to 14.
extern const ModelPresetRow ModelPresetTable[kMachineModelCount];

// A machine is wide above this printing width (mm).
constexpr int kWidePrintingWidth = 2300;

// The preset list of a model for a printing width (the narrow one when the model has no wide one).
const ModelPresetEntry* ModelPresetList(int model, int printingWidth);

// Sets each listed parameter's default and resets it to it: rows marked forced only when force is set.
// The model is the running one, the width that of "Motion.Carriage.PrintingWidth".
void ApplyModelPresets(bool force);
