// Where the passes start and end on the carriage, from plain numbers: lengths in counts, the image width, the
// margin, and the pass ends, lamp windows and position registers of the three carriage kinds.
#include <gtest/gtest.h>

#include "printengine/pass_geometry.h"

using namespace printengine;

namespace {
constexpr double kCpi = 2540;  // 100 counts per mm
}

// Counts are cut towards zero, not rounded. The margin is the larger of the ramp and the firing
// span plus 5 mm: 500 of the 2735 counts are the 5 mm, and the remaining 2235 halve at 1200 dpi,
// giving 1617.
TEST(PassGeometry, CountsWidthsAndMargins) {
    struct Case {
        const char* what;
        int got, expected;
    };
    const Case cases[] = {
        {"1 mm", CarriageCounts(1, kCpi), 100},
        {"a part of a count is dropped", CarriageCounts(0.999, kCpi), 99},
        {"towards zero below it", CarriageCounts(-1.505, kCpi), -150},
        {"6000 dots at 600 dpi: 254 mm", ImageCounts(6000, 600, kCpi), 25400},
        {"no resolution: no width", ImageCounts(6000, 0, kCpi), 0},
        {"margin: the firing span at 600 dpi and 5 mm", PassMargin(0, 600, kCpi), 2735},
        {"margin: at 1200 dpi", PassMargin(0, 1200, kCpi), 1617},
        {"margin: a longer ramp", PassMargin(5000, 600, kCpi), 5000},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// For UV the start lies a further 5000 counts before the margin and ignores the row gap: 50000 -
// 23000 - 5000 = 22000. For lamps the margin is at least 100 + 20 mm, or 12000 counts, and the
// start does include the gap: 30000 - 1828 - 12000 = 16172.
TEST(PassGeometry, PassEndsWindowsAndRegisters) {
    struct Case {
        const char* what;
        PassEndsInput in;
        int xStart, xEnd;
        bool anticipates;
        // UV windows lie 500 and 102000 counts in from the pass ends. The lamp registers lie 500
        // counts in at one end and the lamps' span plus offset at the other, (400 + 20) mm or
        // 42000 counts in the first lamps row.
        int uv[4], forward[2], reverse[2];
    };
    // The row gap of 432/600 inch is 1828 counts.
    const Case cases[] = {
        {"plain: the travel and the image, the row gap and the margin before",
         {CarriageKind::Plain, kCpi, 30000, 25400, 2735, 432, 200, 0, 0, 0}, 30000 - 1828 - 2735,
         30000 + 20000 + 25400 + 2735, true, {}, {}, {}},
        {"plain without a row gap", {CarriageKind::Plain, kCpi, 1000, 2540, 3000, 0, 0, 0, 0, 0}, -2000, 6540, true,
         {}, {}, {}},
        {"UV: at least 230 mm of margin, the lamps' span and windows",
         {CarriageKind::Uv, kCpi, 50000, 25400, 2735, 432, 0, 0, 0, 0}, 22000, 22000 + 25400 + 64000 + 46000, false,
         {22500, 157400 - 102000, 22000 + 102000, 157400 - 500}, {}, {}},
        {"UV: a margin above 230 mm stays", {CarriageKind::Uv, kCpi, 50000, 0, 30000, 0, 0, 0, 0, 0}, 15000,
         15000 + 64000 + 60000, false, {15500, 139000 - 102000, 117000, 138500}, {}, {}},
        {"lamps: the lamps' size and offset as margin, registers inside the pass",
         {CarriageKind::Lamps, kCpi, 30000, 2540, 2735, 432, 0, 400, 20, 100}, 30000 - 1828 - 12000,
         30000 + 40000 + 2540 + 12000, false, {}, {16172 + 42000, 84540 - 500}, {16172 + 500, 84540 - 42000}},
        {"lamps: a larger margin stays", {CarriageKind::Lamps, kCpi, 30000, 0, 15000, 0, 0, 100, 0, 50}, 15000,
         55000, false, {}, {25000, 54500}, {15500, 45000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PassEnds got = ComputePassEnds(c.in);
        EXPECT_EQ(got.xStart, c.xStart);
        EXPECT_EQ(got.xEnd, c.xEnd);
        EXPECT_EQ(got.anticipates, c.anticipates);
        // All groups are checked for every kind; the empty braces in the table mean zeros, so a
        // kind must leave the values it does not use at 0.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(got.uvWindows[i], c.uv[i]) << i;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(got.forwardRegister[i], c.forward[i]) << i;
            EXPECT_EQ(got.reverseRegister[i], c.reverse[i]) << i;
        }
    }
}
