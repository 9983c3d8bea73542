#pragma once
// The error texts of the older machines' two PLC units, registered on the units in MotionUnit and
// InkSupplyUnit (device rows of code 500 by the PLC's error values, and the motion unit's axis rows).
// Registering again replaces the same rows, so a rebuilt machine registers them without growth.
void RegisterLegacyMotionErrors();
void RegisterLegacyInkSupplyErrors();
