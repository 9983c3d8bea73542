#pragma once
// What the application keeps of the printheads for the print engine: the head list (the records of
// "heads.dat" and which head sits at each layout position), each position's voltage values, and the ink
// set-up of each colour column.
#include <atomic>
#include <cstdint>
#include <string>

#include "app/data/head_list.h"

// The list of every head seen, with the head at each layout position; the print engine's head detection fills
// it under its mutex.
extern HeadList InstalledHeadList;

// Writes the head list to "heads.dat" through the application object (nothing without one).
void SaveHeads();

// A layout position's voltage offset and four sub-voltages, the values of the heads-voltages page; read from
// the boards at start-up and never saved: the boards keep them.
struct HeadVoltages {
    std::atomic<float> offset{0};
    std::atomic<float> sub[4] = {};
};
extern HeadVoltages HeadVoltageValues[8][8];

// The ink set-up of one colour column, filled from the ink set.
struct ColumnInk {
    char inkName[32] = {};
    std::uint8_t colourIndex = 0;  // 0..24
    bool inUse = false;            // a waveform set and a colour index other than 0
    bool enabled = false;
};
extern ColumnInk ColumnInks[8];

// A colour column's "Disable" switch (the key-less parameter 255 + column).
constexpr std::int32_t kDisableInkId = 255;

// Fills the columns' ink set-up from the ink set: names and colour indexes as the set gives them, in use as
// the ink table found them.
void SetColumnInks(const std::string (&names)[8], const int (&colours)[8], const bool (&inUse)[8]);
// A column prints when its colour is in use and not switched off: the switch is read again for each job.
void RefreshColumnInksEnabled();
