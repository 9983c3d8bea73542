#pragma once
// The older machines (model codes 0 to 7 and 9): the motion PLC, the ink-supply PLC and the timed washer.
class PLOTTER;

// The ink-supply PLC (node 104) with its error texts, and the legacy washer, each in its machine slot.
void BuildLegacyInkSupply(PLOTTER& machine);
void BuildLegacyWasher(PLOTTER& machine);
