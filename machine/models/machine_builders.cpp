/*
 * Turns a model code into the function that builds that machine: thin wrappers give PLOTTER's
 * member builders one plain function type, and the lookup scans the table that pairs them with
 * codes.
 */
#include "machine/models/machine_builders.h"

#include "machine/plotter.h"

namespace {

void buildLegacy(PLOTTER& m) { m.BuildLegacy(); }
void buildModel8(PLOTTER& m) { m.BuildModel8(); }
void buildModels12_13(PLOTTER& m) { m.BuildModels12_13(); }
void buildModels10_11_14(PLOTTER& m) { m.BuildModels10_11_14(); }

struct BuilderRow {
    int code;
    MachineBuilder build;
};

// One row per model code; the newer machines' builders add theirs.
constexpr BuilderRow kBuilders[] = {
    {0, buildLegacy}, {1, buildLegacy}, {2, buildLegacy}, {3, buildLegacy}, {4, buildLegacy},
    {5, buildLegacy}, {6, buildLegacy}, {7, buildLegacy}, {9, buildLegacy},
    {8, buildModel8}, {10, buildModels10_11_14}, {11, buildModels10_11_14}, {12, buildModels12_13},
    {13, buildModels12_13}, {14, buildModels10_11_14},
};

}  // namespace

MachineBuilder BuilderForModel(int modelCode) {
    for (const BuilderRow& row : kBuilders)
        if (row.code == modelCode) return row.build;
    // An unlisted code, such as 15 or -1, ends here, so the caller must test the result before
    // calling it.
    return nullptr;
}
