#pragma once
// The printheads: HeadsLayout (colours, rows, each head's port and offset, nozzle activation),
// HeadsAlignment (each head's alignments) and HeadsParms (each head's two speeds, the clock option).
#include <cstdint>
#include <span>

#include "app/parameters/parameter_table.h"

constexpr int kHeadColours = 8;
constexpr int kHeadRows = 8;

// One head, as the print engine reads it (not the installed head's record of state/head_record.h).
struct HeadPositionRecord {
    std::uint8_t port;
    std::int16_t offset;
    std::int16_t forward;
    std::int16_t reverse;
};
// Colour-major: [colour][row].
extern HeadPositionRecord HeadPositionTable[kHeadColours][kHeadRows];
// Standard then high speed of each head: [colour][row][0 or 1].
extern std::uint8_t HeadSpeedTable[kHeadColours][kHeadRows][2];

struct HeadsValues {
    std::uint8_t NumberOfColors = 0;
    std::uint8_t HeadsPerColor = 0;
    std::uint8_t NumberOfHeads = 0;
    std::uint8_t DGHsequence = 0;
    std::int32_t DisableNozzlesBottom = 0;
    std::uint8_t EnableReverseAlignment = 0;
    std::uint8_t ClockOption40MHz = 0;
};
extern HeadsValues HeadsParms;

// The declared defaults of a head's port and offset on a model (colour i, row j from 0); the wide port
// form of model 11 applies above a printing width of 2300.
int HeadPortDefault(int model, int i, int j, int printingWidth);
int HeadOffsetDefault(int model, int i, int j);

// Single keys of HeadsLayout and HeadsAlignment.
std::span<const ParmRow> HeadsSingleRows();
// Per colour and row: the two speeds then the two alignments ...
std::span<const ParmRow> HeadsPerHeadRows();
// ... and, in a second pass over the rows, offset and port.
std::span<const ParmRow> HeadsLayoutRows();
// "HeadsParms.XT.CLK1_40Mhz", after the colour loop.
std::span<const ParmRow> HeadsParmsRows();
