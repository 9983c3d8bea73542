// Head-data conversion: every mode of every machine kind, pass by pass, against an independent pixel model in
// Python; then the cases worth reading on their own: sub-pass masks, shading masks, dual-CMYK roles, far lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "job_fixture.h"
#include "log_capture.h"
#include "printengine/head_data.h"
#include "test_util.h"

using namespace job_test;

namespace {
constexpr int kNozzles = 24;  // small heads keep the sections small
constexpr int kWidth = 501;   // print width 501, head lines of 512 dots: the vector kernels and their tails
constexpr int kRows = 6;      // rows converted per swathe
constexpr int kDataLines = 24;

// DualCmykRolesAndVariants picks a key from here by colour position, so entry i has to stay the
// key of colour i + 1.
constexpr engine_test::ParmDeclaration kColourIndexes[] = {
    {"InkSet.Color1.ColorIndex", 0, 0, 24}, {"InkSet.Color2.ColorIndex", 0, 0, 24},
    {"InkSet.Color3.ColorIndex", 0, 0, 24}, {"InkSet.Color4.ColorIndex", 0, 0, 24},
    {"InkSet.Color5.ColorIndex", 0, 0, 24}, {"InkSet.Color6.ColorIndex", 0, 0, 24},
    {"InkSet.Color7.ColorIndex", 0, 0, 24}, {"InkSet.Color8.ColorIndex", 0, 0, 24},
};

// Adds the colour index parameters to those the job tests already declare. The function is static
// because the base constructor takes it before this object exists.
struct HeadDataApp : engine_test::EngineApp {
    HeadDataApp() : EngineApp({}, false, declare) {}
    static void declare() {
        JobApp::declare();
        engine_test::DeclareMissing(kColourIndexes);
    }
};

class HeadData : public ::testing::Test {
public:
    void SetUp() override { SetTimeScale(50); }
    // The kernel switch, the model code and the mode tables outlive a test, so they are put back
    // here and one test's machine cannot leak into the next. Finish also ends the job of a test
    // that left early through an ASSERT or simply kept its job running.
    void TearDown() override {
        UseVectorKernels(true);
        Finish();
        MachineModelCode = 0;
        ResetPrintModes();
        SetTimeScale(1);
    }
    // The machine with small heads: the layout's modes, then heads of kNozzles nozzles.
    void Machine(int model, bool dual, bool uv, int banks, int shaded) {
        // The switches are set even when there are none, so a UV case followed by a plain one does
        // not stay UV.
        app.Switches(uv ? std::vector<std::string>{"-uv"} : std::vector<std::string>{});
        engine_test::SetParm("InkSet.EnableDualCMYKmode", dual);
        engine_test::SetParm("Settings.Belt.ShadedPassSize", shaded);
        Layout(model, 1, banks);
        // The small nozzle counts replace what Layout left, so they come after it and before the
        // bank update, which then runs with the small heads.
        HeadNozzlesUsed = kNozzles;
        HeadNozzlesData = kNozzles;
        HEAD_UpdateBanks(banks, 0);
    }
    HeadDataApp app;
};

// Builds the job header that should make JOB_StartWith choose exactly this entry; CheckEveryMode
// asserts that through Job.modeId.
JobHeader JobFor(const PrintModeEntry& e) {
    JobHeader j = Rip(kWidth, 200, e.xResolution, e.yResolution, e.passes, e.levelCode, 0, e.hq);
    // Levels up to 3 fit a 2-bit pixel. A higher level code, such as 7, gets 4-bit pixels, two to
    // a byte.
    j.advances[kIndexInputBits] = e.levelCode > 3 ? 4 : 2;
    if (e.name[0] == 'B') j.levelMap[3] = 4;  // the B modes stand in for A when level 3 takes drop 4
    if (e.id == PrintModeId("T2") || e.id == PrintModeId("T4")) j.jobFlags = kJobSecondTestMode;
    return j;
}

// Looks the id up among the modes the present machine offers, so Machine has to run first. The
// list can hold empty slots, and the result is null when the machine has no such mode.
const PrintModeEntry* Offered(const char* id) {
    for (const PrintModeEntry* e : PrintModeList)
        if (e && e->id == PrintModeId(id)) return e;
    return nullptr;
}

// Heads whose rows run from the start of the section, as physical controllers take them.
void FlatRows() {
    Job.mirroredRows = 0;
    Job.headLineMargin = 0;
    // With neither margin nor spare bytes a head line is just its dots: 256 dots of 2 bits make 64
    // bytes, and 24 nozzles then make a swathe of 1536 bytes.
    Job.headLineBytes = Job.headLineWidth * Job.advances[kIndexHeadBits] / 8;
    Job.swatheBytes = kNozzles * Job.headLineBytes;
    // A shading mask is as long as a head line, so the masks the job start built no longer fit
    // once headLineBytes has changed.
    BuildShadingMasks();
}

// Commits random lines into every channel; returns them.
std::vector<std::vector<std::uint8_t>> CommitRandomLines(int count, std::mt19937& random) {
    std::vector<std::vector<std::uint8_t>> lines;
    for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> line(Job.lineLength);
        // Any byte value can come up, so 4-bit modes also meet levels above their level code.
        for (auto& b : line) b = static_cast<std::uint8_t>(random());
        // Each channel gets the same line, filled before the one commit that covers them all. The
        // returned lines therefore describe the input whichever channel a conversion reads.
        for (int ch = 0; ch < Job.channels; ++ch) std::memcpy(JOB_GetLineSlot(ch), line.data(), line.size());
        JOB_CommitLine();
        lines.push_back(std::move(line));
    }
    return lines;
}

LineRing Ring(int channel) { return {ChannelRing(channel), Job.ringDepth, Job.lineLength}; }

// Converts rows from channel 0 into a section that starts out zeroed, so bytes the conversion does
// not write compare as blank. The variant and bank are the caller's choice, not taken from a
// colour's role.
std::vector<std::uint8_t> Swathe(int variant, int bank, int swathe, std::int64_t first, int rows = kRows) {
    std::vector<std::uint8_t> section(Job.swatheBytes);
    ConvertSwathe(section.data(), Ring(0), variant, bank, swathe, first, rows);
    return section;
}

void Write(const std::filesystem::path& path, const void* data, std::size_t size) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the Python model opens it.
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A job's inputs and converted sections as the Python model reads them.
void DumpCase(const std::filesystem::path& dir, const PrintModeEntry& e, int model, int banks) {
    std::filesystem::create_directories(dir);
    // Seeding from the mode and the model gives each pair its own data, and the same data on every
    // run.
    std::mt19937 random(e.id ^ static_cast<unsigned>(model));
    // Read before the commit, this is the number of the first line about to be added; both the
    // selectors and the swathes below count from it.
    const std::int64_t first = LinesReceived();
    const auto lines = CommitRandomLines(kDataLines, random);
    std::string bytes;
    for (const auto& l : lines) bytes.append(l.begin(), l.end());
    Write(dir / "lines.bin", bytes.data(), bytes.size());
    bytes.clear();
    // A mode without sub-passes has no selector lines, which leaves sel.bin empty.
    for (int i = 0; i < kDataLines; ++i)
        if (const std::uint8_t* sel = SelectorLine(first + i)) bytes.append(sel, sel + Job.selectorBytes);
    Write(dir / "sel.bin", bytes.data(), bytes.size());
    const int h = Job.shadedPassSize;
    if (h > 0) {
        const int words = Job.headLineBytes / 4;
        std::vector<std::uint32_t> masks;
        // The h masks for false come first, then the h masks for true, each one head line long. A
        // shaded size of 3 gives six masks in a row.
        for (bool b : {false, true})
            for (int k = 0; k < h; ++k) masks.insert(masks.end(), ShadingMask(b, k), ShadingMask(b, k) + words);
        Write(dir / "masks.bin", masks.data(), masks.size() * 4);
    }

    const char* id = nullptr;
    char idText[5] = {};
    // The id packs up to four characters, highest byte first, and zero bytes are skipped:
    // 0x00004132 would give "A2". The zeroed fifth byte of idText ends the string.
    for (int i = 0, shift = 24; shift >= 0; shift -= 8)
        if (const char c = static_cast<char>(e.id >> shift)) idText[i++] = c;
    id = idText;
    const bool dual = std::strncmp(id, "2Q", 2) == 0;
    std::ostringstream outputs;
    int k = 0;
    // A dual-CMYK mode is converted once for each of two variants in every pass, other modes once
    // a pass; k numbers the outputs across both loops and names their files.
    for (int q = 0; q < Job.passes; ++q)
        for (int v = 0; v < (dual ? 2 : 1); ++v, ++k) {
            // Banks take turns, and every odd output uses a swathe number one full round of passes
            // later. With 4 passes and one variant, k = 1 converts swathe 5, which must still act
            // as pass 1.
            const int bank = k % banks, swathe = q + Job.passes * (k % 2);
            const auto section = Swathe(v, bank, swathe, first);
            Write(dir / ("out_" + std::to_string(k) + ".bin"), section.data(), section.size());
            outputs << (k ? "," : "") << "{\"k\":" << k << ",\"q\":" << q << ",\"variant\":" << v << ",\"bank\":" << bank
                    << ",\"swathe\":" << swathe << "}";
        }
    std::ostringstream flags;
    // The bound is inclusive, since the shaded size is itself the last flag the model reads.
    for (int i = 0; i <= kModeFlagShadedSize; ++i) flags << (i ? "," : "") << Job.modeFlags[i];
    // The model knows the job only through this file: the row geometry, the bit depths and, for
    // each output, the pass, variant, bank and swathe it was made with.
    std::ofstream(dir / "meta.json")
        << "{\"id\":\"" << id << "\",\"family\":\"" << e.name[0] << "\",\"model\":" << model
        << ",\"passes\":" << Job.passes << ",\"interlace\":" << Job.interlace
        << ",\"factor\":" << NozzleGroupFactorOf(model) << ",\"width\":" << Job.width
        << ",\"print_width\":" << Job.printWidth << ",\"head_line_width\":" << Job.headLineWidth
        << ",\"head_x_resolution\":" << Job.headXResolution << ",\"x_resolution\":" << Job.xResolution
        << ",\"level_code\":" << Job.advances[kIndexLevelCode] << ",\"input_bits\":" << Job.advances[kIndexInputBits]
        << ",\"head_bits\":" << Job.advances[kIndexHeadBits]
        << ",\"two_bit_input\":" << ((Job.jobFlags & kJobTwoBitInput) ? 1 : 0)
        << ",\"sub_passes\":" << Job.subPassCount << ",\"mode_flags\":[" << flags.str() << "]"
        << ",\"shaded\":" << h << ",\"two_tables\":" << int{Job.twoTables}
        << ",\"line_length\":" << Job.lineLength << ",\"selector_bytes\":" << Job.selectorBytes
        << ",\"head_line_bytes\":" << Job.headLineBytes << ",\"nozzles\":" << kNozzles
        << ",\"mirrored\":" << int{Job.mirroredRows} << ",\"margin\":" << Job.headLineMargin
        << ",\"rows\":" << kRows << ",\"banks\":" << banks << ",\"outputs\":[" << outputs.str() << "]}";
}
}  // namespace

// Every mode of every machine kind converted, then rebuilt by the Python model.
static void CheckEveryMode(HeadData& test) {
    // One machine set-up; every mode it offers is run with it. The cases vary the nozzle group
    // factor, dual-CMYK, UV, banks, shading and row layout in combination rather than one at a
    // time.
    struct Case {
        const char* what;
        int model;
        bool dual, uv;
        int banks, shaded;
        bool mirrored;
    };
    const Case cases[] = {
        {"factor 1", 0, false, false, 1, 0, true},
        {"factor 1, flat rows, shaded, two banks", 0, false, false, 2, 3, false},
        {"factor 1 dual-CMYK", 0, true, false, 1, 0, true},
        {"factor 1 dual-CMYK, flat rows, shaded", 0, true, false, 1, 2, false},
        {"UV, shaded", 0, false, true, 1, 3, true},
        {"UV dual-CMYK, two banks", 0, true, true, 2, 0, false},
        {"factor 2", 4, false, false, 1, 0, true},
        {"factor 2 dual-CMYK, shaded", 4, true, false, 1, 3, true},
        {"factor 4 dual-CMYK, flat rows", 8, true, false, 1, 0, false},
    };
    qvtest::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test.Machine(c.model, c.dual, c.uv, c.banks, c.shaded);
        // The entries are copied by value, so nothing that starting or finishing a job does to the
        // list can disturb the loop.
        std::vector<PrintModeEntry> modes;
        for (const PrintModeEntry* e : PrintModeList)
            if (e) modes.push_back(*e);
        for (const PrintModeEntry& e : modes) {
            SCOPED_TRACE(e.label);
            ASSERT_TRUE(JOB_StartWith(JobFor(e), nullptr));
            ASSERT_EQ(Job.modeId, static_cast<std::int32_t>(e.id));
            // The layout is changed only once the job has started, because the start sets it, and
            // before DumpCase converts anything or writes the geometry down.
            if (!c.mirrored) FlatRows();
            DumpCase(dir / ("case" + std::to_string(n++)), e, c.model, c.banks);
            Finish();
        }
    }
    // All cases are dumped first and checked in a single run of the model; its error output is
    // merged in, so a failure message shows it.
    const auto result = qvtest::run("/usr/bin/python3 " QV_TEST_DIR "/head_data_model.py " + dir.str() + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // Exit code 0 alone would also fit a model that found no cases, so the number it reports must
    // equal the number written.
    EXPECT_NE(result.output.find(std::to_string(n) + " cases checked"), std::string::npos) << result.output;
}

TEST_F(HeadData, EveryModeAgainstThePixelModel) { CheckEveryMode(*this); }

TEST_F(HeadData, EveryModeByTableLookUpsAlone) {
    // Same cases and same expected pixels with the vector kernels off, so both ways of converting
    // answer to one model. TearDown switches them on again.
    UseVectorKernels(false);
    CheckEveryMode(*this);
}

TEST_F(HeadData, NamedCases) {
    struct Case {
        const char* what;
        const char* mode;
        int q;
        std::vector<std::uint8_t> line, head;
    };
    // Pixels are packed from the high bits down. In A2, 0x6D 0xB6 has 1, 3, 2, 1 in its even
    // columns, packed as 01 11 10 01 = 0x79. In C, six bytes hold twelve levels and become three
    // head bytes: 5, 5, 7, 7 gives drops 3, 1, 3, 3 = 0xDF in pass 0 and 1, 3, 3, 3 = 0x7F in pass
    // 1, so the order of the two drops alternates from column to column.
    const Case cases[] = {
        // 2-bit pixels 1,2,3,1 2,3,1,2: even columns in pass 0, odd in pass 1.
        {"A2 even columns", "A2", 0, {0x6D, 0xB6}, {0x79}},
        {"A2 odd columns", "A2", 1, {0x6D, 0xB6}, {0x9E}},
        // 4-bit levels 5,5,7,7: level 5 takes drops 3 and 1, level 7 drops 3 and 3. Levels 8,15,1,0: a level
        // above the code blanks its word (its table entry is never written). Levels 5,6,7,0.
        {"C first row first", "C", 0, {0x55, 0x77, 0x8F, 0x10, 0x56, 0x70}, {0xDF, 0x00, 0xFC}},
        {"C second row first", "C", 1, {0x55, 0x77, 0x8F, 0x10, 0x56, 0x70}, {0x7F, 0x00, 0x6C}},
    };
    Machine(0, false, false, 1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PrintModeEntry* e = Offered(c.mode);
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(JOB_StartWith(JobFor(*e), nullptr));
        // The head line's data, then bytes the kernel must not touch.
        const std::size_t data = Job.headLineWidth * 2 / 8;
        std::vector<std::uint8_t> line(Job.lineLength), head(data + 8, 0xEE);
        std::fill(head.begin(), head.begin() + data, 0x00);
        std::copy(c.line.begin(), c.line.end(), line.begin());
        ConvertRow(line.data(), Job.lineLength, nullptr, head.data(), c.q, 0);
        EXPECT_EQ(std::vector<std::uint8_t>(head.begin(), head.begin() + c.head.size()), c.head);
        // The input line is zero after the given bytes, and level 0 prints nothing, so the rest of
        // the head line has to stay blank.
        EXPECT_TRUE(std::all_of(head.begin() + c.head.size(), head.begin() + data, [](auto b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(head.begin() + data, head.end(), [](auto b) { return b == 0xEE; }));
        // Each of the two passes prints every other column, hence half of the 512 dots. Flags 0
        // and 1 agree with the even columns expected of pass 0 and the odd ones of pass 1.
        if (std::strcmp(c.mode, "A2") == 0) {
            EXPECT_EQ(Job.modeFlags[0], 0);
            EXPECT_EQ(Job.modeFlags[1], 1);
            EXPECT_EQ(Job.headLineWidth, 256);
            EXPECT_EQ(Job.headXResolution, 300);
        }
        Finish();
    }
}

TEST_F(HeadData, SubPassMasksPrintEveryPixelOnce) {
    Machine(0, false, false, 1, 0);
    for (const auto& [mode, n] : {std::pair{"A2HQ", 2}, {"A3", 3}, {"@4", 4}, {"C3", 3}, {"C4HQ", 4}}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(JOB_StartWith(JobFor(*Offered(mode)), nullptr));
        ASSERT_EQ(Job.subPassCount, n);
        // x is a selector byte of four 2-bit fields, one for each pixel of a head byte, and the
        // mask holds the bits that sub-pass v may print. Masks that never overlap and together
        // give 0xFF put each pixel in exactly one sub-pass.
        for (int x = 0; x < 256; ++x) {
            bool valid = true;
            // With three sub-passes a field of 3 does not occur, so bytes holding one, such as
            // 0x1B, are left out; 81 of the 256 remain.
            for (int k = 0; k < 4; ++k) valid = valid && (n != 3 || ((x >> (2 * k)) & 3) < 3);
            if (!valid) continue;
            unsigned all = 0;
            for (int v = 0; v < n; ++v) {
                EXPECT_EQ(all & SubPassMask(v)[x], 0u) << x;
                all |= SubPassMask(v)[x];
            }
            EXPECT_EQ(all, 0xFFu) << x;
        }
        // Selectors of committed lines: random bits, or ternary words whose fields are 0, 1 or 2.
        std::mt19937 random(7);
        const std::int64_t first = LinesReceived();
        CommitRandomLines(64, random);
        int counts[4] = {};
        for (int i = 0; i < 64; ++i)
            for (int b = 0; b < Job.selectorBytes; ++b)
                for (int k = 0; k < 4; ++k) ++counts[(SelectorLine(first + i)[b] >> (2 * k)) & 3];
        const int total = 64 * Job.selectorBytes * 4;
        if (n == 3) {
            EXPECT_EQ(counts[3], 0);
        }
        // Two sub-passes also draw from all four field values, so each is expected in a quarter of
        // the fields; with three sub-passes it is a third. The tolerance is 5% of all fields.
        for (int v = 0; v < (n == 3 ? 3 : 4); ++v)
            EXPECT_NEAR(counts[v], total / (n == 3 ? 3 : 4), total / 20) << v;
        Finish();
    }
    int ternaryCounts[4] = {};
    ASSERT_TRUE(JOB_StartWith(JobFor(*Offered("A3")), nullptr));
    // Each 16-bit word holds eight fields, 524288 in all, so each value should come up about
    // 174762 times, give or take 5242.
    for (int i = 0; i < 65536; ++i)
        for (int k = 0; k < 8; ++k) ++ternaryCounts[(TernarySelectors()[i] >> (2 * k)) & 3];
    EXPECT_EQ(ternaryCounts[3], 0);
    for (int v = 0; v < 3; ++v) EXPECT_NEAR(ternaryCounts[v], 65536 * 8 / 3, 65536 * 8 / 100);
}

TEST_F(HeadData, ShadingMasks) {
    constexpr int h = 4;
    Machine(0, false, false, 1, h);
    ASSERT_TRUE(JOB_StartWith(JobFor(*Offered("C")), nullptr));
    EXPECT_EQ(Job.modeFlags[kModeFlagShadedSize], h);
    const int words = Job.headLineBytes / 4;
    for (int k = 0; k < h; ++k) {
        int kept = 0;
        for (int i = 0; i < words; ++i) {
            const std::uint32_t a = ShadingMask(false, k)[i], b = ShadingMask(true, k)[i];
            // The two masks are exact complements: a pixel cleared by one is kept by the other.
            EXPECT_EQ(a, ~b);
            for (int f = 0; f < 16; ++f) {
                const unsigned field = (b >> (2 * f)) & 3;
                // Both bits of a pixel go together. A field of 1 or 2 would turn a drop into
                // another size instead of keeping or removing it.
                EXPECT_TRUE(field == 0 || field == 3);
                kept += field == 3;
            }
        }
        // Row k keeps the pixels whose random value below h reaches k: all of row 0, about (h - k) / h of the rest.
        if (k == 0) {
            EXPECT_EQ(kept, words * 16);
        }
        // With h = 4, rows 0 to 3 keep about all, three quarters, half and a quarter of the
        // pixels, within an eighth of the line.
        EXPECT_NEAR(kept, words * 16 * (h - k) / h, words * 16 / 8) << k;
    }
    // Masks exist for rows 0 to h - 1 only; the row after them gets null.
    EXPECT_EQ(ShadingMask(false, h), nullptr);
    Finish();

    // No shading: no masks, nothing cleared.
    Machine(0, false, false, 1, 0);
    ASSERT_TRUE(JOB_StartWith(JobFor(*Offered("A")), nullptr));
    EXPECT_EQ(ShadingMask(false, 0), nullptr);
    // Filled with ones, so that any bit shading cleared would show.
    std::vector<std::uint8_t> section(Job.swatheBytes, 0xFF);
    ApplyShading(section.data(), 0, 5, kNozzles);
    EXPECT_TRUE(std::all_of(section.begin(), section.end(), [](auto b) { return b == 0xFF; }));
}

TEST_F(HeadData, DualCmykRolesAndVariants) {
    struct Case {
        const char* what;
        const char* mode;
        std::vector<int> colourIndexes;
        bool accepted;
        std::vector<int> roles, variants;
    };
    // Indexes 8, 11, 6 and 1 take roles 0, 1, 2 and 3; index 3 has none and gets -1. The variant
    // counts earlier colours of the same role, so in 8, 3, 8 the second 8 gets variant 1. Two
    // colours may share a role, a third is refused, except in the test mode, where it becomes
    // variant 2.
    const Case cases[] = {
        {"two heads per role", "2QA", {8, 11, 6, 1, 1, 6, 11, 8}, true, {0, 1, 2, 3, 3, 2, 1, 0}, {0, 0, 0, 0, 1, 1, 1, 1}},
        {"a colour without a role", "2QC", {8, 3, 8}, true, {0, -1, 0}, {0, 0, 1}},
        {"three cyans", "2QC2", {8, 8, 1, 8}, false, {}, {}},
        {"three blacks, plain mode", "2QA", {1, 1, 1}, false, {}, {}},
        {"three cyans, test mode", "T1", {8, 8, 8}, true, {0, 0, 0}, {0, 1, 2}},
    };
    Machine(0, true, false, 1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int colours = static_cast<int>(c.colourIndexes.size());
        // The colours are set before the job starts, because the start works out the roles and
        // decides whether to accept them.
        engine_test::SetParm("HeadsLayout.NumberOfColors", colours);
        for (int i = 0; i < colours; ++i)
            engine_test::SetParm(kColourIndexes[i].key, c.colourIndexes[i]);
        // Errors of an earlier case would spoil the count of exactly one expected below.
        app.ClearErrors();
        qvtest::LogRingCapture log;
        EXPECT_EQ(JOB_StartWith(JobFor(*Offered(c.mode)), nullptr), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(JobState.load(), kJobNone);
            ASSERT_EQ(app.Errors().size(), 1u);
            EXPECT_EQ(app.Errors()[0][0], kErrorRipParameter);
            EXPECT_EQ(app.Errors()[0][1], kRipNoMode);
            const auto texts = log.Texts();
            EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
                return t.find("3 colours share dual-CMYK role") != std::string::npos;
            }));
            // A refused job never started, so there is nothing to finish.
            continue;
        }
        for (int i = 0; i < colours; ++i) {
            EXPECT_EQ(Job.dualRole[i], c.roles[i]) << i;
            EXPECT_EQ(Job.dualVariant[i], c.variants[i]) << i;
            if (std::strcmp(c.mode, "T1") == 0) continue;
            // The role is also the input channel: heads that share a role read the same channel
            // and differ only in their variant.
            EXPECT_EQ(SourceChannel(i), c.roles[i]) << i;
            EXPECT_EQ(ChannelVariant(i), c.variants[i]) << i;
        }
        Finish();
    }
    // TearDown does not restore this parameter, so the test does.
    engine_test::SetParm("HeadsLayout.NumberOfColors", 1);
}

TEST_F(HeadData, FarLinesAndSwatheNumbers) {
    Machine(0, false, false, 1, 0);
    for (const char* mode : {"C", "A3", "E2"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(JOB_StartWith(JobFor(*Offered(mode)), nullptr));
        std::mt19937 random(3);
        const std::int64_t first = LinesReceived();
        CommitRandomLines(kDataLines, random);
        const std::int64_t turns = std::int64_t{1} << 26;  // lines far beyond 2^24 and 2^32, same ring slots
        for (int q = 0; q < Job.passes; ++q) {
            const auto near = Swathe(0, 0, q, first);
            // Two blank sections would be equal whatever the line numbers did, so the near one
            // must print something.
            EXPECT_TRUE(std::any_of(near.begin(), near.end(), [](auto b) { return b != 0; }));
            // Adding a multiple of the ring depth leads back to the same slot. A3 has sub-passes,
            // so its selector lines have to come round in the same way.
            EXPECT_EQ(Swathe(0, 0, q, first + Job.ringDepth * turns), near);
            // Only the swathe number modulo the passes may matter. The sum fits a 32-bit int as
            // long as a mode has fewer than 32 passes.
            EXPECT_EQ(Swathe(0, 0, q + Job.passes * (1 << 26), first), near);
        }
        Finish();
    }
}

TEST_F(HeadData, ShortLinesStayInTheirRows) {
    // 2-bit lines given to a 4-bit mode are half as long as its kernel reads: it stops at the line's end.
    Machine(0, false, false, 1, 0);
    for (const char* mode : {"C", "E", "E2", "C2"}) {
        SCOPED_TRACE(mode);
        JobHeader j = JobFor(*Offered(mode));
        // Only the input depth is lowered; the level code still selects the 4-bit mode.
        j.advances[kIndexInputBits] = 2;
        ASSERT_TRUE(JOB_StartWith(j, nullptr));
        // Without margin or spare bytes the guard bytes begin right after the last dot, so a write
        // even one byte too far is seen.
        FlatRows();
        std::vector<std::uint8_t> line(Job.lineLength, 0x77), head(Job.headLineBytes + 16, 0xEE);
        for (int q = 0; q < Job.passes; ++q) ConvertRow(line.data(), Job.lineLength, nullptr, head.data(), q, 0);
        EXPECT_TRUE(std::all_of(head.begin() + Job.headLineBytes, head.end(), [](auto b) { return b == 0xEE; }));
        Finish();
    }
}

// A worker converts band by band through a small buffer: whatever the band's size, the section is the one the
// whole conversion makes, rows that run on from one head line into the next (mirrored rows start on a multiple of
// 4 bytes, which a head line of odd length puts before its own line) and the shading masks included, moved by the
// smart bidirectional shift; a band whose write failed leaves the buffer blank for the next swathe.
TEST_F(HeadData, BandsOfAnySizeGiveTheWholeSection) {
    struct Case {
        const char* what;
        const char* mode;
        bool mirrored;
        int margin, spare;  // bytes before the data and after it in a head line
        int shaded, swathe, rows, shift;
    };
    const Case cases[] = {
        {"flat rows", "C", false, 0, 0, 0, 0, kNozzles, 0},
        {"flat rows, shaded both ways, moved down", "C3", false, 0, 8, 3, 6, kNozzles - 5, 5},
        {"mirrored rows", "A3", true, 40, 24, 0, 1, kNozzles, 0},
        {"mirrored rows across head lines, shaded, moved up", "E2", true, 1, 6, 2, 6, kNozzles - 7, -4},
        {"mirrored rows across head lines, few rows", "C2", true, 0, 5, 0, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine(0, false, false, 1, c.shaded);
        ASSERT_TRUE(JOB_StartWith(JobFor(*Offered(c.mode)), nullptr));
        const int data = Job.headLineWidth * Job.advances[kIndexHeadBits] / 8;
        // The job's own layout is replaced after the start, and the masks are built again because
        // their length follows headLineBytes.
        Job.mirroredRows = c.mirrored;
        Job.headLineMargin = c.margin;
        Job.headLineBytes = c.margin + data + c.spare;
        Job.swatheBytes = kNozzles * Job.headLineBytes;
        BuildShadingMasks();
        std::mt19937 random(5);
        const std::int64_t first = LinesReceived();
        CommitRandomLines(kDataLines, random);

        // The whole section, moved by the shift (no row leaves it).
        const auto whole = Swathe(0, 0, c.swathe, first, c.rows);
        ASSERT_TRUE(std::any_of(whole.begin(), whole.end(), [](auto b) { return b != 0; }));
        std::vector<std::uint8_t> expected(whole.size(), 0);
        const std::ptrdiff_t move = static_cast<std::ptrdiff_t>(c.shift) * Job.headLineBytes;
        // Expected bytes are the whole section moved by full head lines. With lines of 100 bytes,
        // a shift of 5 puts whole[0] at 500 and leaves zeros before it; a shift of -4 puts
        // whole[400] at 0.
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(whole.size()); ++i)
            if (i - move >= 0 && i - move < static_cast<std::ptrdiff_t>(whole.size())) expected[i] = whole[i - move];

        for (const int bandRows : {1, 2, 3, 7, kNozzles}) {
            SCOPED_TRACE(bandRows);
            // One head line more than the band's rows leaves room for a row that runs on into a
            // neighbouring line.
            SwatheBand band(static_cast<std::size_t>(bandRows + 1) * Job.headLineBytes);
            std::vector<std::uint8_t> section(Job.swatheBytes, 0);
            // Bytes replace what is there instead of being merged, so a band that wrote blanks
            // over rows of an earlier one would fail the comparison below.
            auto into = [&](std::size_t offset, const std::uint8_t* bytes, std::size_t count) {
                EXPECT_LE(offset + count, section.size());
                std::memcpy(section.data() + offset, bytes, count);
                return true;
            };
            // Only a conversion that needs more than one band reaches the second write, the one
            // that fails here.
            if (bandRows < c.rows) {
                // The second band cannot be written: the conversion says so and the band stays usable.
                int writes = 0;
                auto failing = [&](std::size_t, const std::uint8_t*, std::size_t) { return ++writes < 2; };
                EXPECT_FALSE(ConvertSwatheInBands(band, section.size(), c.shift, Ring(0), 0, 0, c.swathe, first, c.rows,
                                                  failing));
            }
            // The same band is used straight after the failure, so data left in it would turn up
            // in this section.
            EXPECT_TRUE(
                ConvertSwatheInBands(band, section.size(), c.shift, Ring(0), 0, 0, c.swathe, first, c.rows, into));
            EXPECT_TRUE(section == expected);
            EXPECT_TRUE(std::all_of(band.Data(), band.Data() + band.Size(), [](auto b) { return b == 0; }));
        }
        Finish();
    }
}

// Each job starts from a conversion of its own: what an earlier job built (tables, masks, the ternary table, its
// selector ring) is not there for the next, which finds what it would find after a fresh start.
TEST_F(HeadData, EveryJobStartsFromAFreshConversion) {
    struct Case {
        const char* first;
        const char* then;
    };
    const Case cases[] = {{"A3", "C"}, {"E2", "A2"}, {"C4HQ", "A"}, {"F", "F"}};
    Machine(0, false, false, 1, 0);
    // Gathers every conversion table and sub-pass mask of the current job into one string of
    // bytes, so two jobs can be compared whole.
    auto snapshot = [] {
        std::vector<std::uint8_t> bytes;
        for (int t = 0; t < kConversionTables; ++t)
            bytes.insert(bytes.end(), ConversionTable(t), ConversionTable(t) + kConversionTableBytes);
        for (int v = 0; v < kMaxSubPasses; ++v) bytes.insert(bytes.end(), SubPassMask(v), SubPassMask(v) + 256);
        return bytes;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.then);
        ASSERT_TRUE(JOB_StartWith(JobFor(*Offered(c.then)), nullptr));
        const auto fresh = snapshot();
        Finish();
        ASSERT_TRUE(JOB_StartWith(JobFor(*Offered(c.first)), nullptr));
        // Holding the pointer keeps the earlier conversion alive. Otherwise a new one could be
        // allocated at the same address and the inequality below would prove nothing.
        const std::shared_ptr<Conversion> earlier = JobConversion();
        std::mt19937 random(9);
        CommitRandomLines(4, random);
        Finish();
        ASSERT_TRUE(JOB_StartWith(JobFor(*Offered(c.then)), nullptr));
        EXPECT_NE(JobConversion(), earlier);
        EXPECT_TRUE(snapshot() == fresh);
        const std::uint16_t* ternary = TernarySelectors();
        // Only three sub-passes need ternary selectors; in other jobs the table must be all zero,
        // even right after a job that filled it.
        if (Job.subPassCount != 3) {
            EXPECT_TRUE(std::all_of(ternary, ternary + 65536, [](auto t) { return t == 0; }));
        }
        if (Job.subPassCount == 0) {
            EXPECT_EQ(SelectorLine(0), nullptr);
        }
        Finish();
    }
}

TEST(HeadDataModes, EveryTableModeHasAGroup) {
    // Uses the tables alone, without a machine or a job, so it first undoes any changes made to
    // them.
    ResetPrintModes();
    for (const PrintModeEntry& e : PrintModeTable) {
        // An entry without a name ends the table.
        if (!e.name) break;
        EXPECT_NE(ModeGroupOf(e.id), ModeGroup::None) << e.name;
        const ModeGroup g = ModeGroupOf(e.id);
        // The range test relies on the order of the enumerators: the split groups have to stay
        // together between these two. Their modes are looked up by the first letter of the name,
        // so each such letter needs a family.
        if (g >= ModeGroup::Split2Rows && g <= ModeGroup::SplitColumns) {
            EXPECT_NE(SplitFamilyOf(e.name[0]), nullptr);
        }
    }
}
