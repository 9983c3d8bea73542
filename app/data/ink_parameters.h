#pragma once
// The ink set as the ink data read and write it: the per-channel ink settings and the few layout values they
// depend on, held in the parameters that app/parameters declares.
#include <array>
#include <string>

struct InkChannelSetting {
    std::string name;        // "InkSet.Color%d.InkWaveform"
    std::string partNumber;  // "InkSet.Color%d.InkPartNumber"
    int colour = 0;          // "InkSet.Color%d.ColorIndex"
};

struct InkSet {
    std::array<InkChannelSetting, 8> channels;
    int numberOfColors = 8;  // "HeadsLayout.NumberOfColors"
    int dualMode = 2;        // "InkSet.EnableDualCMYKmode": 0 off, 1 on, 2 take the detection result
    bool forceDual = false;  // "HeadsLayout.ForceDualCMYK"
    int numberOfHeads = 1;   // "HeadsLayout.NumberOfHeads"
    int model = 0;           // the machine model code
};

// The ink set from the parameters (their defaults where a key is missing) and the machine model.
InkSet ReadInkSet();
// Writes the channels' names, colour codes and the dual-CMYK mode back where they changed.
void WriteInkSet(const InkSet& set);
