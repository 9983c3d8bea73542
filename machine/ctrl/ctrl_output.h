#pragma once
// One numbered output or flag of the machine.

// Drives the channel; a channel not listed does nothing. Each colour's three pressure valves (high pressure,
// negative pressure, air) exclude each other: opening one closes the two others.
void CTRL_SetOutput(int channel, int value);
// Opens the ink inlet valve of every colour in use whose ink loading is allowed, closes the others.
void CTRL_OpenInkValves();
