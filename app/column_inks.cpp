/*
 * Copies the ink set into the per-column records and the machine's colour flags, then derives the
 * enabled flags from the operator's switches.
 */
#include "app/column_inks.h"

#include <algorithm>
#include <cstdio>

#include "app/data/head_records.h"
#include "app/data/ink_parameters.h"
#include "app/parameters/value_holder_parameters.h"
#include "machine/plotter.h"

void FillColumnInks(const InkSet& set, const std::array<bool, 8>& inUse) {
    PLOTTER& machine = Plotter();
    for (int c = 0; c < 8; ++c) {
        ColumnInk& ink = ColumnInks[c];
        // A name longer than 31 characters is cut and still terminated.
        std::snprintf(ink.inkName, sizeof ink.inkName, "%s", set.channels[c].name.c_str());
        // Clamped before narrowing: 256 becomes 255 instead of wrapping to 0.
        ink.colourIndex = static_cast<std::uint8_t>(std::clamp(set.channels[c].colour, 0, 255));
        ink.inUse = inUse[c];
        machine.Ink.ColourInUse[c] = inUse[c] ? 1 : 0;
    }
    UpdateColumnInkSwitches();
}

void UpdateColumnInkSwitches() {
    for (int c = 0; c < 8; ++c) ColumnInks[c].enabled = ValueHolderParms.DisabledInks[c] == 0;
}
