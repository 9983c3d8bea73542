#pragma once
// Head data: how the received lines of a channel become the heads' 2-bit drop sizes, pass by pass. JOB_Start
// builds the mode's conversion tables, sub-pass masks and shading masks once; JOB_CommitLine writes each line's
// sub-pass selectors; the compute workers then convert swathes reading all of it without locks.
#include <cstddef>
#include <cstdint>

namespace printengine {
constexpr int kConversionTables = 16;
constexpr std::size_t kConversionTableBytes = 0x70000;
constexpr int kModeFlagShadedSize = 32;  // mode flag entry holding the shaded pass size
constexpr int kMaxSubPasses = 4;
constexpr int kDualRoles = 4;  // Cyan, Magenta, Yellow, Black
constexpr int kDualVariants = 2;
constexpr int kNoRole = -1;

// How a mode turns lines into head data; decided by the mode's id.
enum class ModeGroup : std::uint8_t {
    Plain,
    SubPass,
    Column,
    ColumnSubPass,
    Split2Rows,
    Split4Rows,
    Split3Phases,
    Split3PhasesColumns,
    SplitSubPass,
    SplitColumns,  // with a sub-pass count: the columns in sub-passes too
    DualPlain,
    DualSubPass,
    DualSplit,
    DualSplitColumns,
    None,
};
ModeGroup ModeGroupOf(std::uint32_t modeId);
// The level-split rows of a family: row r gives, for every level of a 4-bit pixel, the drop size it prints.
struct SplitFamily {
    char family;
    int rows;
    int levels;
    std::uint8_t row[4][16];
};
// Null for a family without level-split rows.
const SplitFamily* SplitFamilyOf(char family);

// JOB_Start: clears the tables and flags, gives the colours their dual-CMYK roles, then builds what the matched
// mode needs (tables, flags, halved head line, head-data bits, sub-pass count, masks, selector ring). False when
// the job must be refused: more than two colours share a dual-CMYK role, and their variants would read tables
// that are never built.
bool BuildConversion(std::uint32_t modeId, char family);
// JOB_Start, once the head line bytes are known: the shading masks of the job's shaded pass size.
void BuildShadingMasks();
// JOB_CommitLine: the selectors of the line being committed (sub-pass modes only).
void FillSelectors(std::uint32_t line);
// JOB_End: the selector ring goes with the job.
void FreeSelectorRing();

// The ring a channel's head data comes from: its own, or in dual-CMYK modes its role's; -1 when the channel's
// colour has no role there (its sections stay blank).
int SourceChannel(int channel);
// The colour's ordinal within its dual-CMYK role (0 when there is none).
int ChannelVariant(int channel);

// One channel's ring of received lines.
struct LineRing {
    const std::uint8_t* lines;
    int depth;       // lines
    int lineLength;  // bytes
};
// Converts the rows of one channel's swathe into its section (Job.swatheBytes, zero-filled): row r takes ring line
// (r x interlace + firstLine) mod depth; with mirrored rows the rows run from the section's end. Then the shading
// masks of the bank and swathe number are applied.
void ConvertSwathe(std::uint8_t* section, const LineRing& ring, int variant, int bank, int swatheNumber,
                   std::int64_t firstLine, int rows);
// One head row from one source line and its selectors, for pass index q (swathe number mod passes).
void ConvertRow(const std::uint8_t* line, int lineLength, const std::uint8_t* selectors, std::uint8_t* out, int q,
                int variant);
// The shading of one converted swathe (rows as converted).
void ApplyShading(std::uint8_t* section, int bank, int swatheNumber, int rows);

// Whether rows may be converted 32 head bytes at a time where the processor allows (the default), or by table
// look-ups alone: the same bytes either way. For the tests and the benchmark.
void UseVectorKernels(bool use);

// Read-only views for the tests and the pipeline.
const std::uint8_t* ConversionTable(int index);
const std::uint8_t* SubPassMask(int subPass);  // 256 bytes
const std::uint16_t* TernarySelectors();       // 65536 entries
const std::uint8_t* SelectorLine(std::int64_t line);
const std::uint32_t* ShadingMask(bool b, int row);  // mask A or B, head line bytes / 4 words per row
}  // namespace printengine
