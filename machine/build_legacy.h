#pragma once
// The older machines (model codes 0 to 7 and 9): the motion PLC, the ink-supply PLC and the timed washer.
class PLOTTER;

// The ink-supply PLC (node 104) and the legacy washer, each in its own unit; empty until those units exist.
void BuildLegacyInkSupply(PLOTTER& machine);
void BuildLegacyWasher(PLOTTER& machine);
