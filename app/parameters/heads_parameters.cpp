/*
 * Describes the printhead keys as constant tables of rows and holds the variables those rows are
 * bound to. DeclareApplicationParameters walks the spans returned at the end: the single rows
 * once, the per-head and layout rows for each colour i and row j. The colour count, port and
 * offset rows carry a hook that replaces the table's default using MachineModelCode, so the model
 * must be known before the declaration starts. The model presets are applied after the whole
 * sequence and can change defaults once more.
 */
#include "app/parameters/heads_parameters.h"

#include "app/parameters/model_presets.h"
#include "state/machine_model.h"

HeadPositionRecord HeadPositionTable[kHeadColours][kHeadRows];
std::uint8_t HeadSpeedTable[kHeadColours][kHeadRows][2];
HeadsValues HeadsParms;

int HeadPortDefault(int model, int i, int j, int printingWidth) {
    const auto named = static_cast<MachineModel>(model);
    // Two colours share a tens digit and each row moves on by two: colour 3, row 1 gives 10 * 2 +
    // 1 + 1 + 2 = 24.
    if (named == MachineModel::DERodu) return 10 * (i / 2 + 1) + i % 2 + 1 + 2 * j;
    // The comparison is strict, so a width of exactly 2300 keeps the narrow numbering. Here four
    // colours share a tens digit and the row plays no part: colour 5 gives 22 whatever j is.
    if (named == MachineModel::Va4evo17 && printingWidth > kWidePrintingWidth) return 10 * (i / 4 + 1) + i % 4 + 1;
    // The row gives the tens and the colour the units: colour 2, row 1 gives 23.
    return 10 * (j + 1) + i + 1;
}

namespace {
// A head's default X offset (mm) by colour i and row j: step for each group of colours that share a head,
// a further step every four colours, and a shift of the even or the odd rows.
struct HeadOffsetRow {
    // coloursPerStep is a divisor, so it must be at least 1; with 1, each colour gets its own
    // step.
    int step, coloursPerStep, fourColourStep, evenRowShift, oddRowShift;
};
// Also the fallback for a model code outside the table. Colours 4 and 5 both get 55 * 2 = 110.
constexpr HeadOffsetRow kGroupedHeads{55, 2, 0, 0, 0};
// By model code.
constexpr HeadOffsetRow kHeadOffsets[kMachineModelCount] = {
    {74, 1, 0, 37, 0}, {50, 1, 0, 0, 0},   {74, 1, 0, 37, 0}, {74, 1, 0, 0, 37}, kGroupedHeads,
    {50, 1, 0, 0, 0},  {74, 1, 0, 0, 37},  kGroupedHeads,     {60, 4, 0, 0, 0},  {55, 1, 0, 0, 0},
    kGroupedHeads,     {45, 1, 0, 0, 0},   {80, 1, 147, 0, 40}, {80, 1, 0, 0, 40}, kGroupedHeads,
};
}  // namespace

int HeadOffsetDefault(int model, int i, int j) {
    const HeadOffsetRow& r = model >= 0 && model < kMachineModelCount ? kHeadOffsets[model] : kGroupedHeads;
    // The integer divisions form the groups: model 12, colour 5, row 1 gives 80 * 5 + 147 * 1 + 40
    // = 587.
    return r.step * (i / r.coloursPerStep) + r.fourColourStep * (i / 4) + (j % 2 == 0 ? r.evenRowShift : r.oddRowShift);
}

namespace {

using P = ParmRow;
constexpr HeadsValues& h = HeadsParms;
// The bound strides count bytes, so the step between heads is the record's size with its padding.
constexpr std::int32_t kRecord = sizeof(HeadPositionRecord);

constexpr const char* kDensities[] = {"100%", "75%", "50%", "25%", "0%", nullptr};
constexpr const char* kPulses[] = {"Default", "1", "2", "3", "4", nullptr};

// The VA3vaz carries four colours at most.
void coloursOfModel(ParmRow& row, int, int) {
    if (IsMachineModel(MachineModel::Va3vaz)) row.def = row.max = 4;
}
// The printing width's variable is declared later in the sequence and still holds 0 here, so model 11
// takes its narrow ports; the wide ones come from its presets.
void portOfModel(ParmRow& row, int i, int j) { row.def = HeadPortDefault(MachineModelCode, i, j, 0); }
void offsetOfModel(ParmRow& row, int i, int j) { row.def = HeadOffsetDefault(MachineModelCode, i, j); }

constexpr ParmRow kSingleRows[] = {
    P{.key = "HeadsLayout.NumberOfColors", .id = 295, .min = 1, .def = 8, .max = 8, .bound = &h.NumberOfColors,
      .atDeclaration = coloursOfModel},
    P{.key = "HeadsLayout.HeadsPerColor", .id = 296, .min = 1, .def = 1, .max = 8, .bound = &h.HeadsPerColor},
    P{.key = "HeadsLayout.NumberOfHeads", .id = 298, .min = 1, .def = 1, .max = 2, .bound = &h.NumberOfHeads},
    P{.key = "HeadsLayout.DGHsequence", .def = 1, .bound = &h.DGHsequence},
    P{.key = "HeadsLayout.Fire6Interval", .id = 303, .type = PARM_INT32, .def = 256, .max = 65000},
    P{.key = "HeadsLayout.Fire6Duration", .id = 304, .type = PARM_INT32, .min = 1, .def = 1, .max = 1000},
    P{.key = "HeadsLayout.Fire6Density", .id = 305, .choices = kDensities},
    P{.key = "HeadsLayout.Fire6Pulses", .id = 306, .choices = kPulses},
    P{.key = "HeadsLayout.DisableNozzles.Bottom", .type = PARM_INT32, .max = 1000, .bound = &h.DisableNozzlesBottom},
    P{.key = "HeadsLayout.ForceMirroredWiping", .type = PARM_INT32, .max = 1},
    P{.key = "HeadsLayout.ForceDualCMYK", .type = PARM_INT32, .max = 1},
    P{.key = "HeadsAlignment.EnableReverseAlignment", .id = 457, .max = 1, .bound = &h.EnableReverseAlignment},
};

// The ids run through the colours first, then the rows: ForwardAlignment of colour 2, row 1 is 461
// + 2 + 8 = 471. Each block takes 64 ids, so 461 to 524 ends right before ReverseAlignment at 525.
// The variables are colour-major instead, which is why the two stride pairs differ.
constexpr ParmRow kPerHeadRows[] = {
    P{.key = "HeadsParms.Color%dRow%d.StdSpeed.XT", .max = 9, .bound = &HeadSpeedTable[0][0][0],
      .boundStrideI = kHeadRows * 2, .boundStrideJ = 2},
    P{.key = "HeadsParms.Color%dRow%d.HiSpeed.XT", .max = 9, .bound = &HeadSpeedTable[0][0][1],
      .boundStrideI = kHeadRows * 2, .boundStrideJ = 2},
    P{.key = "HeadsAlignment.Color%dRow%d.ForwardAlignment", .id = 461, .type = PARM_INT16, .min = -500, .max = 500,
      .bound = &HeadPositionTable[0][0].forward, .strideI = 1, .strideJ = 8, .boundStrideI = kHeadRows * kRecord,
      .boundStrideJ = kRecord},
    P{.key = "HeadsAlignment.Color%dRow%d.ReverseAlignment", .id = 525, .type = PARM_INT16, .min = -500, .max = 500,
      .bound = &HeadPositionTable[0][0].reverse, .strideI = 1, .strideJ = 8, .boundStrideI = kHeadRows * kRecord,
      .boundStrideJ = kRecord},
};

constexpr ParmRow kLayoutRows[] = {
    P{.key = "HeadsLayout.Color%dRow%d.Offset", .id = 372, .type = PARM_INT16, .max = 1000,
      .bound = &HeadPositionTable[0][0].offset, .strideI = 1, .strideJ = 8, .boundStrideI = kHeadRows * kRecord,
      .boundStrideJ = kRecord, .atDeclaration = offsetOfModel},
    P{.key = "HeadsLayout.Color%dRow%d.Port", .id = 308, .max = 100, .bound = &HeadPositionTable[0][0].port,
      .strideI = 1, .strideJ = 8, .boundStrideI = kHeadRows * kRecord, .boundStrideJ = kRecord,
      .atDeclaration = portOfModel},
};

constexpr ParmRow kParmsRows[] = {
    P{.key = "HeadsParms.XT.CLK1_40Mhz", .max = 1, .bound = &h.ClockOption40MHz},
};

}  // namespace

std::span<const ParmRow> HeadsSingleRows() { return kSingleRows; }
std::span<const ParmRow> HeadsPerHeadRows() { return kPerHeadRows; }
std::span<const ParmRow> HeadsLayoutRows() { return kLayoutRows; }
std::span<const ParmRow> HeadsParmsRows() { return kParmsRows; }
