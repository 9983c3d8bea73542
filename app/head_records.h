#pragma once
// What the application keeps of the printheads for the print engine: the installed heads (the records of
// "heads.dat", which the application reads and writes), which head sits at each layout position, each
// position's voltage values, and the ink set-up of each colour column.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

struct HeadRecord {
    std::int32_t serial = 0;
    char serialText[16] = {};
    std::int64_t firstSeen = 0;  // seconds since 1970
    std::int64_t lastSeen = 0;
    char waveformCode[2][40] = {};  // ink name "#" colour index
    char identity[10] = {};
    std::uint8_t installed = 0;
};

struct InstalledHeads {
    std::mutex mutex;
    std::deque<HeadRecord> records;  // a deque: the position pointers stay valid while it grows
    bool changed = false;
    HeadRecord empty;
    HeadRecord* atPosition[8][8] = {};  // [column][row]; the empty record where no head was found
    std::int32_t rows = 1;
};
extern InstalledHeads InstalledHeadList;

// Writes the installed heads to their file; the application installs the writer, a test may count calls.
void SaveHeads();
void SetHeadsWriter(std::function<void()> writer);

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
