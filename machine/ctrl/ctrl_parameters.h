#pragma once
// Copies the current parameter values into the axis records, the machine image and the controllers.

// Has the legacy motion controller read its encoders into the axis images.
void CTRL_UpdateEncoders();
// Motion parameters into the axis records and the image; push also sends them to the legacy motion controller.
void CTRL_UpdateMotionParameters(bool push);
// Ink-supply parameters into the ink image; applyOutputs also sets the colours' valves; push sends them to the
// legacy ink-supply controller.
void CTRL_UpdateInkParameters(bool push, bool applyOutputs);
// 1 / ramp x 100000 as int; a ramp of 0 or below (or not a number) keeps the previous value and logs it.
int RampValue(double ramp, int previous, const char* name);
