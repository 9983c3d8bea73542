#include "printengine/head_data.h"
#include "printengine/head_log.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "frameworklib/core/log/event_logger.h"
#include "machine/machine_env.h"
#include "printengine/job_start.h"
#include "printengine/print_modes.h"

namespace printengine {
namespace {
constexpr SplitFamily kFamilies[] = {
    {'C', 2, 8, {{0, 1, 0, 2, 2, 3, 2, 3}, {0, 0, 2, 1, 2, 1, 3, 3}}},
    {'D', 2, 9, {{0, 1, 1, 2, 1, 1, 2, 3, 3}, {0, 0, 1, 0, 2, 3, 2, 2, 3}}},
    {'E', 3, 10, {{0, 0, 1, 1, 1, 2, 2, 2, 3, 3}, {0, 1, 0, 1, 2, 1, 2, 3, 2, 3}, {0, 0, 1, 1, 1, 2, 2, 2, 3, 3}}},
    {'F',
     4,
     13,
     {{0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 2, 3},
      {0, 1, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3},
      {0, 0, 1, 0, 1, 1, 2, 2, 2, 3, 2, 3, 3},
      {0, 0, 0, 1, 1, 2, 1, 1, 2, 2, 3, 3, 3}}},
    {'G',
     3,
     11,
     {{0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3}, {0, 1, 0, 1, 2, 2, 1, 2, 3, 2, 3}, {0, 0, 1, 1, 0, 1, 2, 2, 2, 3, 3}}},
    {'H',
     4,
     16,
     {{0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 3, 3},
      {0, 1, 0, 1, 1, 1, 2, 1, 2, 2, 2, 2, 2, 3, 3, 3},
      {0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3},
      {0, 0, 0, 1, 1, 2, 1, 2, 1, 2, 2, 2, 3, 2, 2, 3}}},
    {'V', 2, 6, {{0, 1, 0, 1, 2, 3}, {0, 0, 2, 2, 2, 3}}},
    {'W', 3, 9, {{0, 0, 1, 1, 1, 2, 2, 3, 3}, {0, 1, 0, 1, 2, 1, 2, 2, 3}, {0, 0, 1, 1, 1, 2, 2, 3, 3}}},
    {'X',
     4,
     11,
     {{0, 1, 0, 1, 1, 2, 2, 2, 2, 3, 3},
      {0, 0, 2, 1, 1, 1, 1, 2, 2, 2, 3},
      {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3},
      {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3}}},
};

struct GroupRow {
    const char* id;
    ModeGroup group;
};
constexpr GroupRow kGroups[] = {
    {"@", ModeGroup::Plain},          {"A", ModeGroup::Plain},          {"B", ModeGroup::Plain},
    {"U", ModeGroup::Plain},          {"T1", ModeGroup::Plain},         {"T2", ModeGroup::Plain},
    {"T3", ModeGroup::Plain},         {"T4", ModeGroup::Plain},         {"@2", ModeGroup::SubPass},
    {"@3", ModeGroup::SubPass},       {"@4", ModeGroup::SubPass},       {"A3", ModeGroup::SubPass},
    {"B3", ModeGroup::SubPass},       {"U3", ModeGroup::SubPass},       {"A2HQ", ModeGroup::SubPass},
    {"A4HQ", ModeGroup::SubPass},     {"B2HQ", ModeGroup::SubPass},     {"B4HQ", ModeGroup::SubPass},
    {"U2HQ", ModeGroup::SubPass},     {"U4HQ", ModeGroup::SubPass},     {"A2", ModeGroup::Column},
    {"B2", ModeGroup::Column},        {"U2", ModeGroup::Column},        {"A4", ModeGroup::ColumnSubPass},
    {"B4", ModeGroup::ColumnSubPass}, {"U4", ModeGroup::ColumnSubPass}, {"C", ModeGroup::Split2Rows},
    {"D", ModeGroup::Split2Rows},     {"V", ModeGroup::Split2Rows},     {"F", ModeGroup::Split4Rows},
    {"H", ModeGroup::Split4Rows},     {"X", ModeGroup::Split4Rows},     {"E", ModeGroup::Split3Phases},
    {"G", ModeGroup::Split3Phases},   {"W", ModeGroup::Split3Phases},   {"E2", ModeGroup::Split3PhasesColumns},
    {"W2", ModeGroup::Split3PhasesColumns},
    {"C3", ModeGroup::SplitSubPass},  {"D3", ModeGroup::SplitSubPass},  {"V3", ModeGroup::SplitSubPass},
    {"C2HQ", ModeGroup::SplitSubPass}, {"C4HQ", ModeGroup::SplitSubPass}, {"D2HQ", ModeGroup::SplitSubPass},
    {"D4HQ", ModeGroup::SplitSubPass}, {"V2HQ", ModeGroup::SplitSubPass}, {"V4HQ", ModeGroup::SplitSubPass},
    {"C2", ModeGroup::SplitColumns},  {"D2", ModeGroup::SplitColumns},  {"V2", ModeGroup::SplitColumns},
    {"C4", ModeGroup::SplitColumns},  {"D4", ModeGroup::SplitColumns},  {"V4", ModeGroup::SplitColumns},
    {"2Q@s", ModeGroup::DualPlain},   {"2QAs", ModeGroup::DualPlain},   {"2QBs", ModeGroup::DualPlain},
    {"2QA", ModeGroup::DualPlain},    {"2QB", ModeGroup::DualPlain},    {"2QU", ModeGroup::DualPlain},
    {"2QA2", ModeGroup::DualSubPass}, {"2QA3", ModeGroup::DualSubPass}, {"2QA4", ModeGroup::DualSubPass},
    {"2QB2", ModeGroup::DualSubPass}, {"2QB3", ModeGroup::DualSubPass}, {"2QB4", ModeGroup::DualSubPass},
    {"2QU2", ModeGroup::DualSubPass}, {"2QU3", ModeGroup::DualSubPass}, {"2QU4", ModeGroup::DualSubPass},
    {"2QC", ModeGroup::DualSplit},    {"2QD", ModeGroup::DualSplit},    {"2QV", ModeGroup::DualSplit},
    {"2QC2", ModeGroup::DualSplitColumns}, {"2QD2", ModeGroup::DualSplitColumns},
    {"2QV2", ModeGroup::DualSplitColumns}, {"2QC4", ModeGroup::DualSplitColumns},
    {"2QD4", ModeGroup::DualSplitColumns}, {"2QV4", ModeGroup::DualSplitColumns},
};

// The modes of the split and dual split columns groups that also spread the columns over sub-passes.
constexpr std::uint32_t kColumnsWithSubPasses[] = {PrintModeId("C4"), PrintModeId("D4"), PrintModeId("V4"),
                                                   PrintModeId("2QC4"), PrintModeId("2QD4"), PrintModeId("2QV4")};
constexpr std::uint32_t kTwoSubPassHq[] = {PrintModeId("C2HQ"), PrintModeId("D2HQ"), PrintModeId("V2HQ")};
constexpr std::uint32_t kTestModes[] = {PrintModeId("T1"), PrintModeId("T2"), PrintModeId("T3"), PrintModeId("T4")};

// Dual-CMYK roles by colour index: Cyan, Magenta, Yellow, Black.
constexpr int kRoleColourIndex[kDualRoles] = {8, 11, 6, 1};

// The selectors' source: every committed line draws a line's worth of bits, on the data port's thread, so it must
// cost far less than receiving the line (the Mersenne twister cost as much as the line itself). SplitMix64:
// uniform 64-bit values from a counter, a few operations each.
struct SelectorBits {
    std::uint64_t state;
    std::uint64_t operator()() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};
// What the S4 tables were built from, so the vector kernel can reproduce their entries.
struct S4Source {
    bool built = false;
    int rows[4] = {};
};
// What the pair tables were built from: first and second row, odd columns.
struct PairSource {
    bool built = false;
    int first = 0, second = 0;
    bool odd = false;
};
}  // namespace

struct Conversion::State {
    std::vector<std::uint8_t> tables[kConversionTables];  // empty until built: reads as a blank table
    std::uint8_t masks[kMaxSubPasses][256] = {};
    std::vector<std::uint16_t> ternary = std::vector<std::uint16_t>(65536);
    std::vector<std::uint8_t> selectorRing;
    std::vector<std::uint8_t> noSelectors;  // read by the kernels when the mode keeps no selector ring
    int selectorDepth = 0;
    std::vector<std::uint32_t> shadingA, shadingB;
    int shadingRows = 0, shadingWords = 0;
    int headsPerColour = 1;
    std::unique_ptr<SelectorBits> selectorSource;  // created by the first committed line that needs it
    S4Source s4[kConversionTables];
    PairSource pairSources[kConversionTables];
    bool split3Built[kConversionTables] = {};  // tables of the split 3 phases groups, by table index i
    const SplitFamily* family = nullptr;
    int levelCode = 0;
};

namespace {
using State = Conversion::State;

// The table a kernel reads: a built one, or zeros (a table index past the built ones converts to blank rows).
const std::uint8_t* blankTable() {
    static const std::vector<std::uint8_t> blank(kConversionTableBytes);
    return blank.data();
}

// A table about to be built: cleared to zeros on first use, since its entries beyond the level code stay 0.
std::uint8_t* building(State& s, int index) {
    if (s.tables[index].empty()) s.tables[index].assign(kConversionTableBytes, 0);
    return s.tables[index].data();
}

template <std::size_t N>
bool contains(const std::uint32_t (&ids)[N], std::uint32_t id) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

std::mt19937_64 seeded() {
    std::random_device device;
    return std::mt19937_64((static_cast<std::uint64_t>(device()) << 32) ^ device());
}

// The 4-bit word of pixels p0 .. p3: p0, p1 in the first byte (high nibble first), p2, p3 in the second.
constexpr unsigned word4(unsigned p0, unsigned p1, unsigned p2, unsigned p3) {
    return (p0 << 4) | p1 | (p2 << 12) | (p3 << 8);
}

// Calls f(w, p0, p1, p2, p3) for every 4-bit word whose pixels are all at most the level code: the only
// entries a table holds, the others stay 0.
template <class F>
void eachWord4(int levelCode, F f) {
    const unsigned top = static_cast<unsigned>(std::clamp(levelCode, 0, 15));
    for (unsigned p0 = 0; p0 <= top; ++p0)
        for (unsigned p1 = 0; p1 <= top; ++p1)
            for (unsigned p2 = 0; p2 <= top; ++p2)
                for (unsigned p3 = 0; p3 <= top; ++p3) f(word4(p0, p1, p2, p3), p0, p1, p2, p3);
}

// A row's drop size of a level; levels past the row print nothing.
unsigned drop(const SplitFamily& fam, int row, unsigned level) {
    return level < static_cast<unsigned>(fam.levels) ? fam.row[row % fam.rows][level] : 0;
}

void buildS4(State& s, int table, const SplitFamily& fam, int levelCode, int a1, int a2, int a3, int a4) {
    s.s4[table] = {true, {a1, a2, a3, a4}};
    std::uint8_t* t = building(s, table);
    eachWord4(levelCode, [&](unsigned w, unsigned p0, unsigned p1, unsigned p2, unsigned p3) {
        t[w] = static_cast<std::uint8_t>(drop(fam, a1, p0) * 64 + drop(fam, a2, p1) * 16 + drop(fam, a3, p2) * 4 +
                                         drop(fam, a4, p3));
    });
}

// Pair tables of the split columns: even (odd) pixels of a word, the first (second) word of a head byte.
void buildPair(State& s, int table, const SplitFamily& fam, int levelCode, int a1, int a2, bool odd) {
    s.pairSources[table] = {true, a1, a2, odd};
    std::uint8_t* t = building(s, table);
    eachWord4(levelCode, [&](unsigned w, unsigned p0, unsigned p1, unsigned p2, unsigned p3) {
        const unsigned x = odd ? p1 : p0, y = odd ? p3 : p2;
        const unsigned v = drop(fam, a1, x) * 4 + drop(fam, a2, y);
        t[2 * w] = static_cast<std::uint8_t>(v << 4);
        t[2 * w + 1] = static_cast<std::uint8_t>(v);
    });
}

// K0 (even pixels) and K1 (odd pixels) of a 2-bit word as head bytes.
void buildColumns(State& s, int levelCode) {
    std::uint8_t* const k0 = building(s, 0);
    std::uint8_t* const k1 = building(s, 1);
    for (unsigned w = 0; w < 65536; ++w) {
        unsigned pixel[8];
        bool inRange = true;
        for (int i = 0; i < 8; ++i) {
            const unsigned byte = i < 4 ? (w & 0xFF) : (w >> 8);
            pixel[i] = (byte >> (6 - 2 * (i % 4))) & 3;
            inRange = inRange && static_cast<int>(pixel[i]) <= levelCode;
        }
        if (!inRange) continue;
        k0[w] = static_cast<std::uint8_t>(pixel[0] << 6 | pixel[2] << 4 | pixel[4] << 2 | pixel[6]);
        k1[w] = static_cast<std::uint8_t>(pixel[1] << 6 | pixel[3] << 4 | pixel[5] << 2 | pixel[7]);
    }
}

void buildSplit3(State& s, const SplitFamily& fam, int levelCode, int steps) {
    for (int i = 0; i < steps && i < kConversionTables; ++i)
        for (int a = 0; a < 3; ++a) {
            s.split3Built[i] = true;
            std::uint8_t* t = building(s, i);
            const int q0 = a + i, q1 = a + i + 1, q2 = a + i + 2;
            eachWord4(levelCode, [&](unsigned w, unsigned p0, unsigned p1, unsigned p2, unsigned p3) {
                t[3 * w + a] = static_cast<std::uint8_t>(drop(fam, q0, p0) * 64 + drop(fam, q1, p1) * 16 +
                                                         drop(fam, q2, p2) * 4 + drop(fam, q0, p3));
            });
        }
}

void buildSplit3Columns(State& s, const SplitFamily& fam, int levelCode, int steps) {
    for (int i = 0; i < steps && i + 3 < kConversionTables; ++i)
        for (int a = 0; a < 3; ++a) {
            s.split3Built[i] = s.split3Built[i + 3] = true;
            const int q0 = a + i, q1 = a + i + 1, q2 = a + i + 2;
            for (int odd = 0; odd < 2; ++odd) {
                std::uint8_t* t = building(s, i + 3 * odd);
                eachWord4(levelCode, [&](unsigned w, unsigned p0, unsigned p1, unsigned p2, unsigned p3) {
                    const unsigned x = odd ? p1 : p0, y = odd ? p3 : p2;
                    t[6 * w + 2 * a] = static_cast<std::uint8_t>((drop(fam, q0, x) * 4 + drop(fam, q1, y)) * 16);
                    t[6 * w + 2 * a + 1] = static_cast<std::uint8_t>(drop(fam, q2, x) * 4 + drop(fam, q0, y));
                });
            }
        }
}

void buildPairs(State& s, const SplitFamily& fam, int levelCode) {
    buildPair(s, 0, fam, levelCode, 0, 1, false);
    buildPair(s, 1, fam, levelCode, 1, 0, false);
    buildPair(s, 2, fam, levelCode, 0, 1, true);
    buildPair(s, 3, fam, levelCode, 1, 0, true);
}

void buildSubPasses(State& s, int n, std::mt19937_64& random) {
    for (int v = 0; v < n && v < kMaxSubPasses; ++v)
        for (int x = 0; x < 256; ++x) {
            unsigned m = 0;
            for (int k = 0; k < 4; ++k) {
                const int field = n == 2 ? (x >> (2 * k)) & 1 : (x >> (2 * k)) & 3;
                if (field == v) m |= 3u << (2 * k);
            }
            s.masks[v][x] = static_cast<std::uint8_t>(m);
        }
    if (n == 3) {
        std::uniform_int_distribution<unsigned> third(0, 2);
        for (auto& entry : s.ternary) {
            unsigned value = 0;
            for (int field = 0; field < 8; ++field) value = (value << 2) | third(random);
            entry = static_cast<std::uint16_t>(value);
        }
    }
    s.selectorDepth = std::max(Job.ringDepth, 0);
    s.selectorRing.assign(static_cast<std::size_t>(s.selectorDepth) * Job.selectorBytes, 0);
}

void halve() {
    Job.headLineWidth /= 2;
    Job.headXResolution /= 2;
}

void setFlags(std::initializer_list<int> steps) {
    for (int s : steps) Job.modeFlags[s] = 1;
}

// Roles by colour index and ordinals within each role; false when a role has more colours than variants.
bool assignRoles(bool dualGroup) {
    const bool dual = ParmValue("InkSet.EnableDualCMYKmode") != 0 || ParmValue("HeadsLayout.ForceDualCMYK") != 0;
    if (!dual) return true;
    const int colours = std::clamp(ParmInt("HeadsLayout.NumberOfColors"), 0, 8);
    int count[kDualRoles] = {};
    for (int c = 0; c < colours; ++c) {
        char key[64];
        std::snprintf(key, sizeof key, "InkSet.Color%d.ColorIndex", c + 1);
        const int index = ParmInt(key);
        for (int role = 0; role < kDualRoles; ++role)
            if (kRoleColourIndex[role] == index) {
                Job.dualRole[c] = role;
                Job.dualVariant[c] = count[role]++;
            }
    }
    if (!dualGroup) return true;
    for (int role = 0; role < kDualRoles; ++role)
        if (count[role] > kDualVariants) {
            PLOG("Print job refused: %d colours share dual-CMYK role %d, at most %d can", count[role], role,
                 kDualVariants);
            return false;
        }
    return true;
}

std::size_t ceilDiv(long long a, long long b) { return a <= 0 ? 0 : static_cast<std::size_t>((a + b - 1) / b); }

inline unsigned word(const std::uint8_t* p, std::size_t j) { return p[2 * j] | (p[2 * j + 1] << 8); }

const std::uint8_t* selectorsOrNone(const State& s, const std::uint8_t* selectors) {
    return selectors ? selectors : s.noSelectors.data();
}

// A table index outside the tables reads nothing: the row stays blank.
const std::uint8_t* table(const State& s, int index) {
    if (index < 0 || index >= kConversionTables) return nullptr;
    return s.tables[index].empty() ? blankTable() : s.tables[index].data();
}
const std::uint8_t* mask(const State& s, int subPass) {
    return subPass >= 0 && subPass < kMaxSubPasses ? s.masks[subPass] : nullptr;
}

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The sub-pass masks of eight selector bytes at once: byte for byte the entries mask[v][selector] of the mask
// table, without a look-up per byte.
std::uint64_t subPassMask64(std::uint64_t sel, int v, int n) {
    constexpr std::uint64_t low = 0x5555555555555555ull;  // bit 2k of every field
    std::uint64_t z;
    if (n == 2) {
        z = (v ? sel : ~sel) & low;
    } else {
        const std::uint64_t t = sel ^ (low * static_cast<std::uint64_t>(v));
        z = ~(t | (t >> 1)) & low;
    }
    return z | (z << 1);
}

// The sub-pass v of n whose pixels a row keeps; none when the mode built no such mask.
struct SubPass {
    const std::uint8_t* selectors = nullptr;  // null: no sub-passes, every pixel stays
    int v = 0, n = 0;
};

// Output bytes j < count, each ANDed with its selector's mask when sub-passes are given: eight(j) gives bytes
// j .. j + 7 as one word (byte j lowest), from whole 8-byte loads of the line and one 8-byte store, byte(j) the
// bytes after the last eight.
template <class Eight, class Byte>
void emit(std::uint8_t* out, std::size_t count, const SubPass& sub, Eight eight, Byte byte) {
    std::size_t j = 0;
    if (!sub.selectors) {
        for (; j + 8 <= count; j += 8) {
            const std::uint64_t r = eight(j);
            std::memcpy(out + j, &r, 8);
        }
        for (; j < count; ++j) out[j] = byte(j);
        return;
    }
    for (; j + 8 <= count; j += 8) {
        const std::uint64_t r = eight(j) & subPassMask64(load64(sub.selectors + j), sub.v, sub.n);
        std::memcpy(out + j, &r, 8);
    }
    for (; j < count; ++j) out[j] = static_cast<std::uint8_t>(byte(j) & subPassMask64(sub.selectors[j], sub.v, sub.n));
}

// Entry stride x w + offset of a table for the 16-bit word k of v (0 to 3), as a 64-bit value.
inline std::uint64_t entry(const std::uint8_t* t, std::uint64_t v, int k, unsigned stride = 1, unsigned offset = 0) {
    return t[stride * ((v >> (16 * k)) & 0xFFFF) + offset];
}

// The sub-passes of the head bytes from j on.
SubPass from(const SubPass* sub, std::size_t j) { return sub ? SubPass{sub->selectors + j, sub->v, sub->n} : SubPass{}; }

void lookUp(const std::uint8_t* in, std::uint8_t* out, std::size_t count, const std::uint8_t* t,
            const SubPass& sub = {}) {
    const auto eight = [&](std::size_t j) {
        const std::uint64_t a = load64(in + 2 * j), b = load64(in + 2 * j + 8);
        return entry(t, a, 0) | entry(t, a, 1) << 8 | entry(t, a, 2) << 16 | entry(t, a, 3) << 24 |
               entry(t, b, 0) << 32 | entry(t, b, 1) << 40 | entry(t, b, 2) << 48 | entry(t, b, 3) << 56;
    };
    emit(out, count, sub, eight, [&](std::size_t j) { return t[word(in, j)]; });
}

// Split columns: one head byte from two words, the first shifted into the high half by its table.
void pairs(const std::uint8_t* in, std::uint8_t* out, std::size_t count, const std::uint8_t* t,
           const SubPass& sub = {}) {
    const auto eight = [&](std::size_t j) {
        std::uint64_t r = 0;
        for (int k = 0; k < 4; ++k) {
            const std::uint64_t v = load64(in + 4 * j + 8 * k);
            const std::uint64_t two =
                (entry(t, v, 0, 2) | entry(t, v, 1, 2, 1)) | (entry(t, v, 2, 2) | entry(t, v, 3, 2, 1)) << 8;
            r |= two << (16 * k);
        }
        return r;
    };
    emit(out, count, sub, eight,
         [&](std::size_t j) { return t[2 * word(in, 2 * j)] | t[2 * word(in, 2 * j + 1) + 1]; });
}

#if defined(__x86_64__)
// A switch of the tests and benchmarks, not of a job: the bytes are the same either way.
std::atomic<bool> vectorKernels{true};

bool haveAvx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes && vectorKernels.load(std::memory_order_relaxed);
}

// The entries of an S4 table for 32 head bytes (64 line bytes) at a time, from the family's rows: each nibble
// looked up in its row, a word with a level above the code blanked, four pixels packed into a head byte.
// A family row as 16 byte-sized drops in both halves of a vector, for nibble look-ups.
__attribute__((target("avx2"))) __m256i rowVector(const State& s, int row) {
    const SplitFamily& fam = *s.family;
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fam.row[row % fam.rows])));
}

__attribute__((target("avx2"))) __m256i subPassMaskVector(__m256i sel, int v, int n);

// Stores 32 head bytes at out + j, each ANDed with its selector's mask when sub-passes are given.
__attribute__((target("avx2"))) void storeHead(std::uint8_t* out, std::size_t j, __m256i head, const SubPass* sub) {
    if (sub) {
        const __m256i sel = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sub->selectors + j));
        head = _mm256_and_si256(head, subPassMaskVector(sel, sub->v, sub->n));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), head);
}

// 32 line bytes as nibbles, and the words whose four levels are all within the level code (the only words the
// tables hold entries for).
struct Nibbles {
    __m256i hi, lo, whole;
};
__attribute__((target("avx2"))) Nibbles nibbles(const std::uint8_t* p, int levelCode) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i nibble = _mm256_set1_epi8(0x0F), top = _mm256_set1_epi8(static_cast<char>(levelCode));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble), lo = _mm256_and_si256(x, nibble);
    const __m256i above = _mm256_or_si256(_mm256_cmpgt_epi8(hi, top), _mm256_cmpgt_epi8(lo, top));
    return {hi, lo, _mm256_cmpeq_epi16(above, _mm256_setzero_si256())};
}

__attribute__((target("avx2"))) std::size_t s4Vector(const State& s, const std::uint8_t* in, std::uint8_t* out,
                                                     std::size_t count, const S4Source& source, const SubPass* sub) {
    const __m256i r1 = rowVector(s, source.rows[0]), r2 = rowVector(s, source.rows[1]),
                  r3 = rowVector(s, source.rows[2]), r4 = rowVector(s, source.rows[3]);
    const __m256i oddBytes = _mm256_set1_epi16(static_cast<short>(0xFF00)), lowBytes = _mm256_set1_epi16(0x00FF);
    std::size_t j = 0;
    for (; j + 32 <= count; j += 32) {
        __m256i half[2];
        for (int h = 0; h < 2; ++h) {
            const auto [hi, lo, whole] = nibbles(in + 2 * j + 32 * h, s.levelCode);
            // p0, p1 in the word's first byte (rows 1, 2), p2, p3 in its second (rows 3, 4).
            const __m256i dh = _mm256_blendv_epi8(_mm256_shuffle_epi8(r1, hi), _mm256_shuffle_epi8(r3, hi), oddBytes);
            const __m256i dl = _mm256_blendv_epi8(_mm256_shuffle_epi8(r2, lo), _mm256_shuffle_epi8(r4, lo), oddBytes);
            const __m256i d = _mm256_or_si256(_mm256_slli_epi16(dh, 2), dl);
            const __m256i w = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(d, lowBytes), 4), _mm256_srli_epi16(d, 8));
            half[h] = _mm256_and_si256(w, whole);
        }
        storeHead(out, j, _mm256_permute4x64_epi64(_mm256_packus_epi16(half[0], half[1]), 0xD8), sub);
    }
    return j;
}

// The entries of a pair table for 32 head bytes (128 line bytes) at a time: the even (odd) nibble of each byte
// looked up in the word's first or second row, a word with a level above the code blanked, four drops packed.
__attribute__((target("avx2"))) std::size_t pairsVector(const State& s, const std::uint8_t* in, std::uint8_t* out,
                                                        std::size_t count, const PairSource& source,
                                                        const SubPass* sub) {
    const __m256i first = rowVector(s, source.first), second = rowVector(s, source.second);
    const __m256i oddBytes = _mm256_set1_epi16(static_cast<short>(0xFF00));
    const __m256i weights = _mm256_set1_epi32(0x01041040), ones = _mm256_set1_epi16(1);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    std::size_t j = 0;
    for (; j + 32 <= count; j += 32) {
        __m256i sums[4];
        for (int h = 0; h < 4; ++h) {
            const auto [hi, lo, whole] = nibbles(in + 4 * j + 32 * h, s.levelCode);
            const __m256i pixel = source.odd ? lo : hi;
            const __m256i d = _mm256_and_si256(
                _mm256_blendv_epi8(_mm256_shuffle_epi8(first, pixel), _mm256_shuffle_epi8(second, pixel), oddBytes),
                whole);
            // Drops d0 .. d3 of two words: d0 x 64 + d1 x 16 + d2 x 4 + d3.
            sums[h] = _mm256_madd_epi16(_mm256_maddubs_epi16(d, weights), ones);
        }
        const __m256i words = _mm256_packus_epi16(_mm256_packus_epi32(sums[0], sums[1]),
                                                  _mm256_packus_epi32(sums[2], sums[3]));
        storeHead(out, j, _mm256_permutevar8x32_epi32(words, order), sub);
    }
    return j;
}

// The three rows of a split 3 phases family, each nibble looked up in the row its byte names (0, 1 or 2).
__attribute__((target("avx2"))) __m256i threeRows(const __m256i rows[3], __m256i nibble, __m256i rowOf) {
    const __m256i d0 = _mm256_shuffle_epi8(rows[0], nibble), d1 = _mm256_shuffle_epi8(rows[1], nibble),
                  d2 = _mm256_shuffle_epi8(rows[2], nibble);
    const __m256i d = _mm256_blendv_epi8(d0, d1, _mm256_cmpeq_epi8(rowOf, _mm256_set1_epi8(1)));
    return _mm256_blendv_epi8(d, d2, _mm256_cmpeq_epi8(rowOf, _mm256_set1_epi8(2)));
}

// The entries of the split 3 phases tables (with columns: its column tables) for whole groups of 48 head
// bytes, from the family's rows. Head byte j takes phase a = j mod 3 and rows Qn = row (a + i + n) mod 3.
__attribute__((target("avx2"))) std::size_t phases3Vector(const State& s, const std::uint8_t* in, std::uint8_t* out,
                                                          std::size_t count, int index, bool columns) {
    const int i = columns ? index % 3 : index;
    const bool odd = columns && index >= 3;
    const __m256i rows[3] = {rowVector(s, 0), rowVector(s, 1), rowVector(s, 2)};
    // Per line byte of a 32-byte load, for each phase of the load's first head byte: the rows of its nibbles.
    alignas(32) std::uint8_t hiRow[3][32], loRow[3][32];
    for (int phase = 0; phase < 3; ++phase)
        for (int b = 0; b < 32; ++b) {
            if (!columns) {
                // Byte b: word b / 2 is head byte phase + b / 2; its first byte holds Q0, Q1, its second Q2, Q0.
                const int a = (phase + b / 2) % 3, e = b % 2;
                hiRow[phase][b] = static_cast<std::uint8_t>((a + i + 2 * e) % 3);
                loRow[phase][b] = static_cast<std::uint8_t>((a + i + 1 + 2 * e) % 3);
            } else {
                // Byte b: head byte phase + b / 4, whose four line bytes give Q0, Q1, Q2, Q0.
                const int a = (phase + b / 4) % 3, n = b % 4 == 3 ? 0 : b % 4;
                hiRow[phase][b] = loRow[phase][b] = static_cast<std::uint8_t>((a + i + n) % 3);
            }
        }
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    const __m256i weights = _mm256_set1_epi32(0x01041040), ones = _mm256_set1_epi16(1);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const std::size_t perLoad = columns ? 8 : 16;  // head bytes of one 32-byte load
    std::size_t j = 0;
    for (; j + 48 <= count; j += 48) {
        __m256i parts[6];
        const int loads = static_cast<int>(48 / perLoad);
        for (int h = 0; h < loads; ++h) {
            const std::size_t first = j + h * perLoad;
            const int phase = static_cast<int>(first % 3);
            const auto [hi, lo, whole] = nibbles(in + (columns ? 4 : 2) * first, s.levelCode);
            const __m256i hiRows = _mm256_load_si256(reinterpret_cast<const __m256i*>(hiRow[phase]));
            const __m256i loRows = _mm256_load_si256(reinterpret_cast<const __m256i*>(loRow[phase]));
            if (!columns) {
                const __m256i d = _mm256_or_si256(_mm256_slli_epi16(threeRows(rows, hi, hiRows), 2),
                                                  threeRows(rows, lo, loRows));
                const __m256i w = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(d, lowBytes), 4),
                                                  _mm256_srli_epi16(d, 8));
                parts[h] = _mm256_and_si256(w, whole);  // 16 head bytes in the words' low bytes
            } else {
                const __m256i d = _mm256_and_si256(threeRows(rows, odd ? lo : hi, odd ? loRows : hiRows), whole);
                parts[h] = _mm256_madd_epi16(_mm256_maddubs_epi16(d, weights), ones);  // 8 head bytes in dwords
            }
        }
        if (!columns) {
            for (int h = 0; h < 3; ++h) {
                const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(parts[h], parts[h]), 0xD8);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 16 * h), _mm256_castsi256_si128(packed));
            }
        } else {
            for (int h = 0; h < 6; h += 2) {
                const __m256i words = _mm256_packus_epi32(parts[h], parts[h + 1]);
                const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 8 * h), _mm256_castsi256_si128(packed));
            }
        }
    }
    return j;
}

// The sub-pass masks of 32 selector bytes, as subPassMask64.
__attribute__((target("avx2"))) __m256i subPassMaskVector(__m256i sel, int v, int n) {
    const __m256i low = _mm256_set1_epi8(0x55);
    __m256i z;
    if (n == 2) {
        z = v ? _mm256_and_si256(sel, low) : _mm256_andnot_si256(sel, low);
    } else {
        const __m256i t = _mm256_xor_si256(sel, _mm256_set1_epi8(static_cast<char>(0x55 * v)));
        z = _mm256_andnot_si256(_mm256_or_si256(t, _mm256_srli_epi16(t, 1)), low);
    }
    return _mm256_or_si256(z, _mm256_slli_epi16(z, 1));
}

// K0 or K1 of 16 head bytes (32 line bytes) at a time, as columns4; with input sub-passes each line byte is
// first masked by its own selector (dual sub-pass).
__attribute__((target("avx2"))) std::size_t columnsVector(const std::uint8_t* in, std::uint8_t* out,
                                                          std::size_t count, bool odd, const SubPass* inputSub,
                                                          const SubPass* outputSub) {
    const __m256i high2 = _mm256_set1_epi8(static_cast<char>(0xC0)), mid2 = _mm256_set1_epi8(0x0C);
    const __m256i nibbleHi = _mm256_set1_epi16(0x00F0), nibbleLo = _mm256_set1_epi16(0x000F);
    std::size_t j = 0;
    for (; j + 32 <= count; j += 32) {
        __m256i half[2];
        for (int h = 0; h < 2; ++h) {
            __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * j + 32 * h));
            if (inputSub) {
                const __m256i sel =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputSub->selectors + 2 * j + 32 * h));
                x = _mm256_and_si256(x, subPassMaskVector(sel, inputSub->v, inputSub->n));
            }
            if (odd) x = _mm256_slli_epi16(x, 2);
            const __m256i y =
                _mm256_or_si256(_mm256_and_si256(x, high2), _mm256_slli_epi16(_mm256_and_si256(x, mid2), 2));
            half[h] = _mm256_or_si256(_mm256_and_si256(y, nibbleHi), _mm256_and_si256(_mm256_srli_epi16(y, 12), nibbleLo));
        }
        storeHead(out, j, _mm256_permute4x64_epi64(_mm256_packus_epi16(half[0], half[1]), 0xD8), outputSub);
    }
    return j;
}

__attribute__((target("avx2"))) std::size_t keepVector(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                                                       const SubPass& sub) {
    std::size_t j = 0;
    for (; j + 32 <= count; j += 32) {
        storeHead(out, j, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + j)), &sub);
    }
    return j;
}
#endif

// K0 (even pixels) or K1 (odd pixels) of four 2-bit words at once: the entries of the column tables, which hold
// every word when the level code is 3.
std::uint32_t columns4(std::uint64_t x, bool odd) {
    if (odd) x <<= 2;
    // Each byte: its two pixels in the high nibble; each word: its head byte in the low byte; then the four bytes.
    const std::uint64_t y = (x & 0xC0C0C0C0C0C0C0C0ull) | ((x & 0x0C0C0C0C0C0C0C0Cull) << 2);
    std::uint64_t z = (y & 0x00F000F000F000F0ull) | ((y >> 12) & 0x000F000F000F000Full);
    z = (z | (z >> 8)) & 0x0000FFFF0000FFFFull;
    return static_cast<std::uint32_t>(z | (z >> 16));
}

// Column tables 0 and 1 (K0, K1), with the mask of each output byte's selector when sub-passes are given.
void columns(const State& s, const std::uint8_t* in, std::uint8_t* out, std::size_t count, int index,
             const SubPass* sub) {
    std::size_t j = 0;
#if defined(__x86_64__)
    if (s.levelCode >= 3 && (index == 0 || index == 1) && haveAvx2()) {
        j = columnsVector(in, out, count, index == 1, nullptr, sub);
    }
#endif
    if (s.levelCode >= 3 && (index == 0 || index == 1)) {
        const bool odd = index == 1;
        for (; j + 8 <= count; j += 8) {
            std::uint64_t r =
                columns4(load64(in + 2 * j), odd) | std::uint64_t{columns4(load64(in + 2 * j + 8), odd)} << 32;
            if (sub) r &= subPassMask64(load64(sub->selectors + j), sub->v, sub->n);
            std::memcpy(out + j, &r, 8);
        }
        for (; j + 4 <= count; j += 4) {
            std::uint32_t r = columns4(load64(in + 2 * j), index == 1);
            if (sub) {
                std::uint32_t sel;
                std::memcpy(&sel, sub->selectors + j, 4);
                r &= static_cast<std::uint32_t>(subPassMask64(sel, sub->v, sub->n));
            }
            std::memcpy(out + j, &r, 4);
        }
    }
    if (const std::uint8_t* t = table(s, index)) lookUp(in + 2 * j, out + j, count - j, t, from(sub, j));
}

// An S4 table's bytes t[w(j)], with the masks of the selectors when sub-passes are given.
void lookUpS4(const State& s, const std::uint8_t* in, std::uint8_t* out, std::size_t count, int index,
              const SubPass* sub) {
    const std::uint8_t* t = table(s, index);
    if (!t) return;
    std::size_t j = 0;
#if defined(__x86_64__)
    if (s.family && s.s4[index].built && haveAvx2()) j = s4Vector(s, in, out, count, s.s4[index], sub);
#endif
    lookUp(in + 2 * j, out + j, count - j, t, from(sub, j));
}

// A pair table's head bytes, with the masks of the selectors when sub-passes are given.
void lookUpPairs(const State& s, const std::uint8_t* in, std::uint8_t* out, std::size_t count, int index,
                 const SubPass* sub) {
    const std::uint8_t* t = table(s, index);
    if (!t) return;
    std::size_t j = 0;
#if defined(__x86_64__)
    if (s.family && s.pairSources[index].built && haveAvx2())
        j = pairsVector(s, in, out, count, s.pairSources[index], sub);
#endif
    pairs(in + 4 * j, out + j, count - j, t, from(sub, j));
}

// Sub-pass modes keep the line's own pixels: eight bytes at a time under their masks.
void keep(const std::uint8_t* in, std::uint8_t* out, std::size_t count, const SubPass& sub) {
    std::size_t j = 0;
#if defined(__x86_64__)
    if (haveAvx2()) j = keepVector(in, out, count, sub);
#endif
    for (; j + 8 <= count; j += 8) {
        const std::uint64_t r = load64(in + j) & subPassMask64(load64(sub.selectors + j), sub.v, sub.n);
        std::memcpy(out + j, &r, 8);
    }
    for (; j < count; ++j) out[j] = static_cast<std::uint8_t>(in[j] & subPassMask64(sub.selectors[j], sub.v, sub.n));
}

// Head byte j takes phase j mod 3 (j starts at a multiple of 3): 24 head bytes, three 8-byte stores, at a time.
void phases3(const std::uint8_t* in, std::uint8_t* out, std::size_t count, const std::uint8_t* t, std::size_t j) {
    for (; j + 24 <= count; j += 24) {
        std::uint64_t r[3] = {};
#pragma GCC unroll 24
        for (int m = 0; m < 24; ++m)
            r[m / 8] |= entry(t, load64(in + 2 * j + 8 * (m / 4)), m % 4, 3, m % 3) << (8 * (m % 8));
        std::memcpy(out + j, r, 24);
    }
    for (; j + 3 <= count; j += 3) {
        out[j] = t[3 * word(in, j)];
        out[j + 1] = t[3 * word(in, j + 1) + 1];
        out[j + 2] = t[3 * word(in, j + 2) + 2];
    }
    for (; j < count; ++j) out[j] = t[3 * word(in, j) + j % 3];
}

void phases3Columns(const std::uint8_t* in, std::uint8_t* out, std::size_t count, const std::uint8_t* t,
                    std::size_t j) {
    for (; j + 24 <= count; j += 24) {
        std::uint64_t r[3] = {};
#pragma GCC unroll 24
        for (int m = 0; m < 24; ++m) {
            // Head byte m from words 2m and 2m + 1: one half of an 8-byte load.
            const std::uint64_t v = load64(in + 4 * j + 8 * (m / 2));
            const int k = 2 * (m % 2), a = 2 * (m % 3);
            r[m / 8] |= (entry(t, v, k, 6, a) | entry(t, v, k + 1, 6, a + 1)) << (8 * (m % 8));
        }
        std::memcpy(out + j, r, 24);
    }
    for (; j + 3 <= count; j += 3) {
        out[j] = t[6 * word(in, 2 * j)] | t[6 * word(in, 2 * j + 1) + 1];
        out[j + 1] = t[6 * word(in, 2 * j + 2) + 2] | t[6 * word(in, 2 * j + 3) + 3];
        out[j + 2] = t[6 * word(in, 2 * j + 4) + 4] | t[6 * word(in, 2 * j + 5) + 5];
    }
    for (; j < count; ++j) {
        const std::size_t a = 2 * (j % 3);
        out[j] = t[6 * word(in, 2 * j) + a] | t[6 * word(in, 2 * j + 1) + a + 1];
    }
}

std::int64_t ringLine(std::int64_t line, int depth) {
    const std::int64_t r = line % depth;
    return r < 0 ? r + depth : r;
}

int nozzlesPerHead() { return Job.headLineBytes > 0 ? Job.swatheBytes / Job.headLineBytes : 0; }

void andRow(std::uint8_t* row, const std::uint32_t* m, int words) {
    for (int i = 0; i < words; ++i) {
        std::uint32_t v;
        std::memcpy(&v, row + 4 * i, 4);
        v &= m[i];
        std::memcpy(row + 4 * i, &v, 4);
    }
}

// A row the shading of a swathe masks: its buffer row and the mask row it takes.
struct ShadedRow {
    int bufferRow;
    const std::uint32_t* mask;
};
template <class F>
void eachShadedRow(const State& s, int bank, int swatheNumber, int rows, F f) {
    const int h = std::min(Job.shadedPassSize, s.shadingRows);
    const int N = nozzlesPerHead();
    if (h <= 0 || Job.headLineBytes <= 0 || N <= 0) return;
    auto apply = [&](int bufferRow, const std::vector<std::uint32_t>& m, int maskRow) {
        if (bufferRow < 0 || bufferRow >= N) return;
        f(ShadedRow{bufferRow, m.data() + static_cast<std::size_t>(maskRow) * s.shadingWords});
    };
    const bool fadeIn = bank == 0 && swatheNumber >= Job.passes;
    const bool fadeOut = bank == Job.banks - 1;
    for (int j = 0; j < h; ++j) {
        if (!Job.mirroredRows) {
            if (fadeIn && j < rows) apply(j, s.shadingA, j);
            if (fadeOut) apply(rows - h + j, s.shadingB, j);
        } else {
            if (fadeOut) apply(N - rows + j, s.shadingA, j);
            if (fadeIn) apply(N - h + j, s.shadingB, j);
        }
    }
}

int shadingWordsOf(const State& s) { return std::min(s.shadingWords, Job.headLineBytes / 4); }

std::mutex conversionMutex;  // guards the job's conversion pointer
std::shared_ptr<Conversion>& jobConversion = CurrentJob().conversion;

// The band the in-memory conversion goes through on this thread, kept from one call to the next.
SwatheBand& threadBand() {
    thread_local SwatheBand band;
    return band;
}
}  // namespace

ModeGroup ModeGroupOf(std::uint32_t modeId) {
    for (const GroupRow& g : kGroups)
        if (PrintModeId(g.id) == modeId) return g.group;
    return ModeGroup::None;
}

const SplitFamily* SplitFamilyOf(char family) {
    for (const SplitFamily& f : kFamilies)
        if (f.family == family) return &f;
    return nullptr;
}

SwatheBand::SwatheBand(std::size_t bytes) { Reserve(bytes); }

SwatheBand::~SwatheBand() {
    if (data_) munmap(data_, size_);
}

bool SwatheBand::Reserve(std::size_t bytes) {
    if (bytes <= size_) return true;
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<std::uint8_t*>(p);
    size_ = bytes;
    // Every page written now, once: the conversions after it find them mapped.
    std::memset(data_, 0, size_);
    return true;
}

Conversion::Conversion() : state_(std::make_unique<State>()) {}
Conversion::~Conversion() = default;

bool Conversion::Build(std::uint32_t modeId, char family) {
    State& s = *state_;
    std::fill(std::begin(Job.modeFlags), std::end(Job.modeFlags), 0);
    Job.modeFlags[kModeFlagShadedSize] = static_cast<std::int16_t>(Job.shadedPassSize);
    Job.subPassCount = 0;
    Job.selectorBytes = static_cast<std::int32_t>(ceilDiv(Job.width, 16) * 4);
    std::fill(std::begin(Job.dualRole), std::end(Job.dualRole), kNoRole);
    std::fill(std::begin(Job.dualVariant), std::end(Job.dualVariant), 0);
    Job.twoTables = 0;
    s.noSelectors.assign(static_cast<std::size_t>(Job.selectorBytes), 0);
    s.headsPerColour = std::max(1, ParmInt("HeadsLayout.NumberOfHeads"));
    s.family = SplitFamilyOf(family);
    s.levelCode = std::clamp(Job.advances[kIndexLevelCode], 0, 15);

    const ModeGroup group = ModeGroupOf(modeId);
    Job.modeGroup = static_cast<std::uint8_t>(group);
    const bool dualGroup = group == ModeGroup::DualPlain || group == ModeGroup::DualSubPass ||
                           group == ModeGroup::DualSplit || group == ModeGroup::DualSplitColumns;
    if (!assignRoles(dualGroup)) return false;

    const int levelCode = Job.advances[kIndexLevelCode];
    const int passes = Job.passes;
    const int steps = Job.interlace > 0 ? passes / Job.interlace : 0;
    const int factor = NozzleGroupFactorOf(ModelCode());
    const SplitFamily* fam = s.family;
    const bool columnSubPasses = contains(kColumnsWithSubPasses, modeId);
    const bool splitGroup = group >= ModeGroup::Split2Rows && group <= ModeGroup::SplitColumns;
    if ((splitGroup || group == ModeGroup::DualSplit || group == ModeGroup::DualSplitColumns) && !fam) {
        PLOG("Print job mode %08X has no level-split rows for family '%c'", modeId, family);
        return true;  // nothing built: the sections stay blank
    }

    switch (group) {
    case ModeGroup::Plain:
        if (contains(kTestModes, modeId)) Job.advances[kIndexHeadBits] = (Job.jobFlags & kJobTwoBitInput) ? 2 : 4;
        break;
    case ModeGroup::SubPass: Job.subPassCount = steps; break;
    case ModeGroup::Column:
        buildColumns(s, levelCode);
        setFlags({1});
        halve();
        break;
    case ModeGroup::ColumnSubPass:
        buildColumns(s, levelCode);
        Job.subPassCount = 2;
        setFlags({2, 3});
        halve();
        break;
    case ModeGroup::Split2Rows:
        for (int i = 0; i < steps && i < kConversionTables; ++i) buildS4(s, i, *fam, levelCode, i, i + 1, i, i + 1);
        break;
    case ModeGroup::Split4Rows:
        for (int i = 0; i < steps && i < kConversionTables; ++i)
            buildS4(s, i, *fam, levelCode, i, i + 1, i + 2, i + 3);
        break;
    case ModeGroup::Split3Phases: buildSplit3(s, *fam, levelCode, steps); break;
    case ModeGroup::Split3PhasesColumns:
        buildSplit3Columns(s, *fam, levelCode, steps / 2);
        setFlags({3, 4, 5});
        halve();
        break;
    case ModeGroup::SplitSubPass:
        buildS4(s, 0, *fam, levelCode, 0, 1, 0, 1);
        buildS4(s, 1, *fam, levelCode, 1, 0, 1, 0);
        Job.subPassCount = contains(kTwoSubPassHq, modeId) ? 2 : steps / 2;
        break;
    case ModeGroup::SplitColumns:
        buildPairs(s, *fam, levelCode);
        halve();
        if (columnSubPasses) {
            Job.subPassCount = 2;
            setFlags({4, 5, 6, 7});
        } else {
            setFlags({2, 3});
        }
        break;
    case ModeGroup::DualPlain:
    case ModeGroup::DualSubPass:
        buildColumns(s, levelCode);
        halve();
        Job.twoTables = 1;
        if (group == ModeGroup::DualSubPass || passes > 1) Job.subPassCount = passes / factor;
        break;
    case ModeGroup::DualSplit:
        buildS4(s, 0, *fam, levelCode, 0, 1, 0, 1);
        buildS4(s, 1, *fam, levelCode, 1, 0, 1, 0);
        break;
    case ModeGroup::DualSplitColumns:
        buildPairs(s, *fam, levelCode);
        halve();
        if (columnSubPasses) {
            Job.subPassCount = 2;
            setFlags({2, 3});
        } else {
            setFlags({1});
        }
        break;
    case ModeGroup::None: PLOG("Print job mode %08X converts nothing", modeId); break;
    }

    if (Job.subPassCount >= 2 && Job.subPassCount <= kMaxSubPasses) {
        std::mt19937_64 random = seeded();
        buildSubPasses(s, Job.subPassCount, random);
    }
    return true;
}

void Conversion::BuildShadingMasks() {
    State& s = *state_;
    const int h = Job.shadedPassSize;
    s.shadingRows = 0;
    s.shadingWords = std::max(Job.headLineBytes, 0) / 4;
    s.shadingA.clear();
    s.shadingB.clear();
    if (h <= 0 || s.shadingWords == 0) return;
    s.shadingRows = h;
    const std::size_t size = static_cast<std::size_t>(h) * s.shadingWords;
    s.shadingA.resize(size);
    s.shadingB.resize(size);
    std::mt19937_64 random = seeded();
    for (int k = 0; k < h; ++k)
        for (int i = 0; i < s.shadingWords; ++i) {
            std::uint32_t b = 0;
            for (int field = 0; field < 16; field += 2) {
                const std::uint64_t r = random();
                // Two values below h from one draw, by multiply-shift rather than a division each.
                const std::uint64_t v0 = ((r & 0xFFFFFFFFu) * static_cast<std::uint64_t>(h)) >> 32;
                const std::uint64_t v1 = ((r >> 32) * static_cast<std::uint64_t>(h)) >> 32;
                b = (b << 2) | (v0 >= static_cast<std::uint64_t>(k) ? 3u : 0u);
                b = (b << 2) | (v1 >= static_cast<std::uint64_t>(k) ? 3u : 0u);
            }
            s.shadingB[static_cast<std::size_t>(k) * s.shadingWords + i] = b;
            s.shadingA[static_cast<std::size_t>(k) * s.shadingWords + i] = ~b;
        }
}

void Conversion::FillSelectors(std::uint32_t line) {
    State& s = *state_;
    const int n = Job.subPassCount;
    if (s.selectorRing.empty() || s.selectorDepth <= 0 || Job.selectorBytes <= 0) return;
    if (!s.selectorSource) s.selectorSource = std::make_unique<SelectorBits>(SelectorBits{seeded()()});
    SelectorBits& random = *s.selectorSource;
    std::uint8_t* sel =
        s.selectorRing.data() + static_cast<std::size_t>(line % s.selectorDepth) * Job.selectorBytes;
    const std::size_t bytes = static_cast<std::size_t>(Job.selectorBytes);
    auto next = [&] {
        std::uint64_t r = random();
        if (n != 3) return r;
        // Four random indexes into the ternary table, one per selector word.
        std::uint64_t words = 0;
        for (int k = 0; k < 4; ++k)
            words |= static_cast<std::uint64_t>(s.ternary[(r >> (16 * k)) & 0xFFFF]) << (16 * k);
        return words;
    };
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        const std::uint64_t r = next();
        std::memcpy(sel + i, &r, 8);
    }
    if (i < bytes)
        for (std::uint64_t r = next(), k = 0; i + k < bytes; ++k) sel[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
}

void Conversion::FreeSelectorRing() {
    State& s = *state_;
    s.selectorRing.clear();
    s.selectorRing.shrink_to_fit();
    s.selectorDepth = 0;
}

int Conversion::SourceChannel(int channel) const {
    if (channel < 0) return -1;
    const auto group = static_cast<ModeGroup>(Job.modeGroup);
    const bool dual = group == ModeGroup::DualPlain || group == ModeGroup::DualSubPass ||
                      group == ModeGroup::DualSplit || group == ModeGroup::DualSplitColumns;
    if (!dual) return channel;
    const int perColour = state_->headsPerColour;
    const int colour = channel / perColour;
    if (colour >= 8 || Job.dualRole[colour] == kNoRole) return -1;
    return Job.dualRole[colour] * perColour + channel % perColour;
}

int Conversion::ChannelVariant(int channel) const {
    const int colour = channel / state_->headsPerColour;
    return channel >= 0 && colour < 8 ? Job.dualVariant[colour] : 0;
}

void Conversion::ConvertRow(const std::uint8_t* in, int lineLength, const std::uint8_t* selectors, std::uint8_t* out,
                            int q, int v) const {
    const State& st = *state_;
    const int I = std::max(Job.interlace, 1);
    const int s = q / I;
    const int headBits = Job.advances[kIndexHeadBits];
    const std::size_t outBytes = static_cast<std::size_t>(std::max(Job.headLineWidth, 0)) * headBits / 8;
    const std::size_t inBytes = static_cast<std::size_t>(std::max(lineLength, 0));
    const std::size_t inWords = inBytes / 2;
    const std::size_t selectorBytes = static_cast<std::size_t>(std::max(Job.selectorBytes, 0));
    const long long pw = Job.printWidth;
    const long long hlw = Job.headLineWidth;
    const std::uint8_t* sel = selectorsOrNone(st, selectors);
    // Every kernel reads within the line and the selectors and writes within the head line, whatever the
    // job's input bits say.
    auto limit = [&](std::size_t count, std::size_t inputPerOut, bool withSelectors) {
        count = std::min({count, outBytes, inputPerOut ? inWords / inputPerOut : inBytes});
        return withSelectors ? std::min(count, selectorBytes) : count;
    };

    // The sub-pass v of the row, when the mode built its masks.
    const int n = Job.subPassCount;
    auto subPass = [&](int v) -> std::optional<SubPass> {
        if (n < 2 || n > kMaxSubPasses || v < 0 || v >= n) return std::nullopt;
        return SubPass{sel, v, n};
    };

    switch (static_cast<ModeGroup>(Job.modeGroup)) {
    case ModeGroup::Plain:
        std::memcpy(out, in, std::min({static_cast<std::size_t>(std::max(Job.width, 0)) * headBits / 8, inBytes, outBytes}));
        return;
    case ModeGroup::SubPass:
        if (const auto sub = subPass(s)) keep(in, out, limit(ceilDiv(pw, 4), 0, true), *sub);
        return;
    case ModeGroup::Column: columns(st, in, out, limit(ceilDiv(hlw, 4), 1, false), s, nullptr); return;
    case ModeGroup::ColumnSubPass:
        if (const auto sub = subPass(s % 2)) columns(st, in, out, limit(ceilDiv(hlw, 4), 1, true), s / 2, &*sub);
        return;
    case ModeGroup::Split2Rows:
    case ModeGroup::Split4Rows: lookUpS4(st, in, out, limit(ceilDiv(pw, 4), 1, false), s, nullptr); return;
    case ModeGroup::Split3Phases:
    case ModeGroup::Split3PhasesColumns: {
        const bool columns = static_cast<ModeGroup>(Job.modeGroup) == ModeGroup::Split3PhasesColumns;
        const std::uint8_t* t = table(st, s);
        if (!t) return;
        const std::size_t count =
            columns ? limit(ceilDiv(pw, 24) * 3, 2, false) : limit(ceilDiv(pw, 12) * 3, 1, false);
        std::size_t j = 0;
#if defined(__x86_64__)
        if (st.family && st.split3Built[s] && haveAvx2()) j = phases3Vector(st, in, out, count, s, columns);
#endif
        if (columns)
            phases3Columns(in, out, count, t, j);
        else
            phases3(in, out, count, t, j);
        return;
    }
    case ModeGroup::SplitSubPass:
        if (const auto sub = subPass(s / 2)) lookUpS4(st, in, out, limit(ceilDiv(pw, 4), 1, true), s % 2, &*sub);
        return;
    case ModeGroup::SplitColumns:
    case ModeGroup::DualSplitColumns: {
        const bool dual = static_cast<ModeGroup>(Job.modeGroup) == ModeGroup::DualSplitColumns;
        const int base = dual ? v : 0, stride = dual ? 2 : 1;
        if (n > 0) {
            if (const auto sub = subPass(s % 2))
                lookUpPairs(st, in, out, limit(ceilDiv(pw, 8), 2, true), base + stride * (s / 2), &*sub);
        } else {
            lookUpPairs(st, in, out, limit(ceilDiv(pw, 8), 2, false), base + stride * s, nullptr);
        }
        return;
    }
    case ModeGroup::DualPlain: columns(st, in, out, limit(ceilDiv(hlw, 4), 1, false), v, nullptr); return;
    case ModeGroup::DualSubPass: {
        const int factor = NozzleGroupFactorOf(ModelCode());
        const std::uint8_t* t = table(st, v);
        const auto sub = n > 0 ? subPass((q / factor) % n) : std::nullopt;
        if (!t || !sub) return;
        // Each source byte takes its own selector: mask eight source bytes at a time, then look their words up.
        const std::size_t count = std::min(limit(ceilDiv(hlw, 4), 1, false), selectorBytes / 2);
        std::size_t j = 0;
#if defined(__x86_64__)
        if (st.levelCode >= 3 && v < 2 && haveAvx2()) j = columnsVector(in, out, count, v == 1, &*sub, nullptr);
#endif
        if (st.levelCode >= 3 && v < 2)
            for (; j + 8 <= count; j += 8) {
                const std::uint64_t a = load64(in + 2 * j) & subPassMask64(load64(sel + 2 * j), sub->v, n);
                const std::uint64_t b = load64(in + 2 * j + 8) & subPassMask64(load64(sel + 2 * j + 8), sub->v, n);
                const std::uint64_t r = columns4(a, v == 1) | std::uint64_t{columns4(b, v == 1)} << 32;
                std::memcpy(out + j, &r, 8);
            }
        for (; j + 4 <= count; j += 4) {
            const std::uint64_t source = load64(in + 2 * j) & subPassMask64(load64(sel + 2 * j), sub->v, n);
            if (st.levelCode >= 3 && v < 2) {
                const std::uint32_t r = columns4(source, v == 1);
                std::memcpy(out + j, &r, 4);
            } else {
                for (int k = 0; k < 4; ++k) out[j + k] = t[(source >> (16 * k)) & 0xFFFF];
            }
        }
        for (; j < count; ++j) {
            const std::uint64_t source = (in[2 * j] | in[2 * j + 1] << 8) &
                                         subPassMask64(sel[2 * j] | sel[2 * j + 1] << 8, sub->v, n);
            out[j] = t[source & 0xFFFF];
        }
        return;
    }
    case ModeGroup::DualSplit: lookUpS4(st, in, out, limit(ceilDiv(pw, 4), 1, false), v + 2 * s, nullptr); return;
    case ModeGroup::None: return;
    }
}

bool Conversion::ConvertSwathe(SwatheBand& band, std::size_t sectionBytes, int shiftRows, const LineRing& ring,
                               int variant, int bank, int swatheNumber, std::int64_t firstLine, int rows,
                               const BandWriter& write) const {
    const State& s = *state_;
    const std::int64_t hlb = Job.headLineBytes;
    const int N = nozzlesPerHead();
    if (!ring.lines || ring.depth <= 0 || hlb <= 0 || N <= 0 || Job.passes <= 0) return true;
    rows = std::clamp(rows, 0, N);
    const int headBits = Job.advances[kIndexHeadBits];
    const std::int64_t dataBytes = static_cast<std::int64_t>(std::max(Job.headLineWidth, 0)) * headBits / 8;
    std::int64_t start = 0, stride = hlb;
    if (Job.mirroredRows) {
        if (Job.headLineMargin < 0 || Job.headLineMargin + dataBytes > hlb) {
            PLOG("Head line of %lld bytes cannot hold a margin of %d and %lld bytes of data",
                 static_cast<long long>(hlb), Job.headLineMargin, static_cast<long long>(dataBytes));
            return true;
        }
        start = (static_cast<std::int64_t>(N - 1) * hlb + Job.headLineMargin) / 4 * 4;
        stride = -hlb;
    } else if (dataBytes > hlb) {
        return true;
    }
    start += static_cast<std::int64_t>(shiftRows) * hlb;
    const auto size = static_cast<std::int64_t>(sectionBytes);
    const std::int64_t sectionRows = size / hlb;

    // The band is blank between conversions. A band is whole head lines of the section, plus one line of room for
    // a row that starts in the band and runs on into the next (mirrored rows start at a margin): that part is
    // carried into the next band.
    if (!band.Reserve(static_cast<std::size_t>(2 * hlb))) {
        PLOG("Swathe band of %lld bytes failed: %d", static_cast<long long>(2 * hlb), errno);
        return false;
    }
    const std::int64_t bandRows = std::max<std::int64_t>(1, static_cast<std::int64_t>(band.Size()) / hlb - 1);
    const std::int64_t bandBytes = bandRows * hlb;
    std::uint8_t* const buffer = band.Data();
    std::int64_t index = -1;  // the band held, -1 none
    std::int64_t used = 0;    // bytes of the buffer written since it was last cleared
    std::int64_t carried = 0;

    std::vector<ShadedRow> shading;
    eachShadedRow(s, bank, swatheNumber, rows, [&](const ShadedRow& r) { shading.push_back(r); });
    const int words = shadingWordsOf(s);

    // Finishes the band held: its shading, its write; then whatever ran past its end starts the next band.
    auto flush = [&]() -> bool {
        const std::int64_t from = index * bandBytes, to = std::min(from + bandBytes, size);
        for (const ShadedRow& r : shading) {
            const std::int64_t row = r.bufferRow + shiftRows;
            if (row < 0 || row >= sectionRows || row * hlb < from || row * hlb >= to) continue;
            andRow(buffer + (row * hlb - from), r.mask, words);
        }
        if (to > from && !write(static_cast<std::size_t>(from), buffer, static_cast<std::size_t>(to - from))) {
            std::memset(buffer, 0, static_cast<std::size_t>(used));  // the next swathe finds the band blank
            return false;
        }
        carried = used > bandBytes && to < size ? used - bandBytes : 0;
        if (carried > 0) std::memmove(buffer, buffer + bandBytes, static_cast<std::size_t>(carried));
        std::memset(buffer + carried, 0, static_cast<std::size_t>(used - carried));
        used = carried;
        index = carried > 0 ? index + 1 : -1;
        return true;
    };

    const int I = std::max(Job.interlace, 1);
    const int q = static_cast<int>(ringLine(swatheNumber, Job.passes));
    // The rows in the order of their place in the section, so each band is finished once.
    for (int k = 0; k < rows; ++k) {
        const int r = stride > 0 ? k : rows - 1 - k;
        const std::int64_t at = start + r * stride;
        if (at < 0 || at + dataBytes > size) continue;
        const std::int64_t b = at / bandBytes;
        while (index >= 0 && index != b)
            if (!flush()) return false;
        index = b;
        const std::int64_t line = ringLine(static_cast<std::int64_t>(r) * I + firstLine, ring.depth);
        ConvertRow(ring.lines + line * ring.lineLength, ring.lineLength, SelectorLine(line),
                   buffer + (at - b * bandBytes), q, variant);
        used = std::max(used, at - b * bandBytes + dataBytes);
    }
    while (index >= 0)
        if (!flush()) return false;
    return true;
}

void Conversion::ApplyShading(std::uint8_t* section, int bank, int swatheNumber, int rows) const {
    if (!section) return;
    const std::size_t hlb = static_cast<std::size_t>(std::max(Job.headLineBytes, 0));
    const int words = shadingWordsOf(*state_);
    eachShadedRow(*state_, bank, swatheNumber, rows, [&](const ShadedRow& r) {
        andRow(section + static_cast<std::size_t>(r.bufferRow) * hlb, r.mask, words);
    });
}

const std::uint8_t* Conversion::Table(int index) const { return table(*state_, index); }
const std::uint8_t* Conversion::SubPassMask(int subPass) const { return mask(*state_, subPass); }
const std::uint16_t* Conversion::TernarySelectors() const { return state_->ternary.data(); }

const std::uint8_t* Conversion::SelectorLine(std::int64_t line) const {
    const State& s = *state_;
    if (s.selectorRing.empty() || s.selectorDepth <= 0) return nullptr;
    return s.selectorRing.data() + static_cast<std::size_t>(ringLine(line, s.selectorDepth)) * Job.selectorBytes;
}

const std::uint32_t* Conversion::ShadingMask(bool b, int row) const {
    const State& s = *state_;
    if (row < 0 || row >= s.shadingRows) return nullptr;
    return (b ? s.shadingB : s.shadingA).data() + static_cast<std::size_t>(row) * s.shadingWords;
}

std::shared_ptr<Conversion> JobConversion() {
    std::lock_guard lock(conversionMutex);
    if (!jobConversion) jobConversion = std::make_shared<Conversion>();
    return jobConversion;
}

bool BuildConversion(std::uint32_t modeId, char family) {
    auto conversion = std::make_shared<Conversion>();
    const bool built = conversion->Build(modeId, family);
    std::lock_guard lock(conversionMutex);
    jobConversion = std::move(conversion);
    return built;
}

void BuildShadingMasks() { JobConversion()->BuildShadingMasks(); }
void FillSelectors(std::uint32_t line) { JobConversion()->FillSelectors(line); }
void FreeSelectorRing() { JobConversion()->FreeSelectorRing(); }
int SourceChannel(int channel) { return JobConversion()->SourceChannel(channel); }
int ChannelVariant(int channel) { return JobConversion()->ChannelVariant(channel); }

void ConvertRow(const std::uint8_t* in, int lineLength, const std::uint8_t* selectors, std::uint8_t* out, int q,
                int v) {
    JobConversion()->ConvertRow(in, lineLength, selectors, out, q, v);
}

void ConvertSwathe(std::uint8_t* section, const LineRing& ring, int variant, int bank, int swatheNumber,
                   std::int64_t firstLine, int rows) {
    if (!section || Job.swatheBytes <= 0) return;
    const auto into = [section](std::size_t offset, const std::uint8_t* bytes, std::size_t count) {
        std::memcpy(section + offset, bytes, count);
        return true;
    };
    JobConversion()->ConvertSwathe(threadBand(), static_cast<std::size_t>(Job.swatheBytes), 0, ring, variant, bank,
                                   swatheNumber, firstLine, rows, into);
}

bool ConvertSwatheInBands(SwatheBand& band, std::size_t sectionBytes, int shiftRows, const LineRing& ring, int variant,
                          int bank, int swatheNumber, std::int64_t firstLine, int rows, const BandWriter& write) {
    return JobConversion()->ConvertSwathe(band, sectionBytes, shiftRows, ring, variant, bank, swatheNumber, firstLine,
                                          rows, write);
}

void ApplyShading(std::uint8_t* section, int bank, int swatheNumber, int rows) {
    JobConversion()->ApplyShading(section, bank, swatheNumber, rows);
}

void UseVectorKernels(bool use) {
#if defined(__x86_64__)
    vectorKernels = use;
#else
    (void)use;
#endif
}

const std::uint8_t* ConversionTable(int index) { return JobConversion()->Table(index); }
const std::uint8_t* SubPassMask(int subPass) { return JobConversion()->SubPassMask(subPass); }
const std::uint16_t* TernarySelectors() { return JobConversion()->TernarySelectors(); }
const std::uint8_t* SelectorLine(std::int64_t line) { return JobConversion()->SelectorLine(line); }
const std::uint32_t* ShadingMask(bool b, int row) { return JobConversion()->ShadingMask(b, row); }
}  // namespace printengine
