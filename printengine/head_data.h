#pragma once
// Head data: how the received lines of a channel become the heads' 2-bit drop sizes, pass by pass. JOB_Start
// builds the mode's conversion tables, sub-pass masks and shading masks once; JOB_CommitLine writes each line's
// sub-pass selectors; the compute workers then convert swathes reading all of it without locks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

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

// One channel's ring of received lines.
struct LineRing {
    const std::uint8_t* lines;
    int depth;       // lines
    int lineLength;  // bytes
};

// Memory a compute worker converts a band of rows into before the band goes into the swathe's section: small
// enough to stay in the processor's cache, mapped and written once when made, so that no swathe pays for the
// first write to each page of new memory (where a hypervisor shadows the page tables that costs more than the
// conversion). Unmapped when it goes.
class SwatheBand {
public:
    static constexpr std::size_t kDefaultBytes = 256 * 1024;
    explicit SwatheBand(std::size_t bytes = kDefaultBytes);
    ~SwatheBand();
    SwatheBand(const SwatheBand&) = delete;
    SwatheBand& operator=(const SwatheBand&) = delete;
    // At least bytes of room (mapped anew and written once when it must grow); false when no memory is left.
    bool Reserve(std::size_t bytes);
    std::uint8_t* Data() const { return data_; }
    std::size_t Size() const { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Where a converted band goes: its offset in the section and its bytes; false when it could not be written.
using BandWriter = std::function<bool(std::size_t offset, const std::uint8_t* bytes, std::size_t count)>;

// The conversion state of one job: the mode's tables, sub-pass masks, ternary selector table, selector ring and
// shading masks. Each job's start makes a new one, so a job (or a test) never sees what an earlier one built;
// the compute workers read it without locks while the pipeline runs, and only the selector ring changes then
// (each committed line writes its own selectors).
class Conversion {
public:
    Conversion();
    ~Conversion();
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;

    // What BuildConversion and the functions below do, on this conversion.
    bool Build(std::uint32_t modeId, char family);
    void BuildShadingMasks();
    void FillSelectors(std::uint32_t line);
    void FreeSelectorRing();
    int SourceChannel(int channel) const;
    int ChannelVariant(int channel) const;
    void ConvertRow(const std::uint8_t* line, int lineLength, const std::uint8_t* selectors, std::uint8_t* out, int q,
                    int variant) const;
    bool ConvertSwathe(SwatheBand& band, std::size_t sectionBytes, int shiftRows, const LineRing& ring, int variant,
                       int bank, int swatheNumber, std::int64_t firstLine, int rows, const BandWriter& write) const;
    void ApplyShading(std::uint8_t* section, int bank, int swatheNumber, int rows) const;
    const std::uint8_t* Table(int index) const;
    const std::uint8_t* SubPassMask(int subPass) const;
    const std::uint16_t* TernarySelectors() const;
    const std::uint8_t* SelectorLine(std::int64_t line) const;
    const std::uint32_t* ShadingMask(bool b, int row) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The job's conversion: the one the last BuildConversion made (an empty one before the first job). The pipeline
// holds it while it converts, so a conversion outlives the job that made it until its last reader lets it go.
std::shared_ptr<Conversion> JobConversion();

// JOB_Start: a new conversion for the job: gives the colours their dual-CMYK roles, then builds what the matched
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

// Converts the rows of one channel's swathe into its section (Job.swatheBytes, zero-filled): row r takes ring line
// (r x interlace + firstLine) mod depth; with mirrored rows the rows run from the section's end. Then the shading
// masks of the bank and swathe number are applied.
void ConvertSwathe(std::uint8_t* section, const LineRing& ring, int variant, int bank, int swatheNumber,
                   std::int64_t firstLine, int rows);
// The same, band by band through band: every band that holds converted rows goes to write at its offset in a
// zero-filled section of sectionBytes; bands without rows are left as they are. shiftRows moves all rows by whole
// head lines (the smart bidirectional offset); a row that would fall outside the section is left out. False when
// a write failed.
bool ConvertSwatheInBands(SwatheBand& band, std::size_t sectionBytes, int shiftRows, const LineRing& ring, int variant,
                          int bank, int swatheNumber, std::int64_t firstLine, int rows, const BandWriter& write);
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
