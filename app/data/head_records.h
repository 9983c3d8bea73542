#pragma once
// What the application keeps of the printheads for the print engine: the head list (the records of
// "heads.dat" and which head sits at each layout position), each position's voltage values, and the ink
// set-up of each colour column.
#include <atomic>
#include <cstdint>

#include "app/data/head_list.h"

// The list of every head seen, with the head at each layout position; the print engine's head detection fills
// it under its mutex.
extern HeadList InstalledHeadList;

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
extern ColumnInk ColumnInks[8];  // filled by FillColumnInks (app/column_inks.h)
