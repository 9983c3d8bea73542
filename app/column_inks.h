#pragma once
// The colour columns' ink set-up (ColumnInks, app/head_records.h) as the print engine and the machine read it,
// filled from the ink set whenever the inks are reloaded.
#include <array>

struct InkSet;

// The columns' ink names, colour indexes and in-use flags from the ink set, and the machine's colour-in-use
// flags with them; a channel's disable switch (parameter 255 + c) clears its enabled flag.
void FillColumnInks(const InkSet& set, const std::array<bool, 8>& inUse);
// The enabled flags again from the disable switches, which the operator toggles without a reload.
void UpdateColumnInkSwitches();
