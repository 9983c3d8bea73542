/*
 * Maps field ids back to colour, row and sub-voltage, undoing HeadFieldId and SubVoltageId, and
 * bounds the counts used as loop limits, so that ids built from them stay inside their family.
 */
#include "pages/head_positions.h"

#include <algorithm>

#include "machine/machine_env.h"
#include "pages/page_helpers.h"
#include "printengine/qvhc_link.h"
#include "state/machine_model.h"

std::optional<HeadPosition> HeadOfId(int base, int id) {
    const int k = id - base;
    if (k < 0 || k >= kHeadFamilySize) return std::nullopt;
    return HeadPosition{k % kPageMaxColours, k / kPageMaxColours, 0};
}

std::optional<HeadPosition> HeadOfSubVoltageId(int id) {
    const int k = id - kHeadSubVoltageBase;
    if (k < 0 || k >= kHeadFamilySize * kSubVoltageCount) return std::nullopt;
    // Id 699 gives k = 41: colour 10 % 8 = 2, row 41 / 32 = 1, sub 41 % 4 = 1.
    return HeadPosition{(k / kSubVoltageCount) % kPageMaxColours, k / (kSubVoltageCount * kPageMaxColours),
                        k % kSubVoltageCount};
}

int PageChannelCount(const char* page) {
    const int count = ColumnCount.load();
    if (count > kPageMaxColours) {
        PageLog("%s: %d colour channels, only %d shown", page, count, kPageMaxColours);
        return kPageMaxColours;
    }
    // A negative count becomes 0, so loops over the channels do nothing.
    return std::max(count, 0);
}

int PageRowsPerColour() { return std::clamp(ParmInt("HeadsLayout.HeadsPerColor"), 1, kPageMaxRows); }

int ColoursPerHead(int model) { return ModelTraits(model).headRowFactor; }
