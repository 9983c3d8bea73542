// The swathe layout of a job from plain numbers: swathe height, bank ends, advances and feeds, preload, the
// line rings' depth, the printed width and the head line's bytes.
#include <gtest/gtest.h>

#include <vector>

#include "printengine/swathe_layout.h"

using namespace printengine;

TEST(SwatheLayout, AdvancesFeedsAndPreload) {
    struct Case {
        const char* what;
        SwatheLayoutInput in;
        // Nozzles times rows, rounded down to a multiple of the passes: 1000 nozzles in 3 passes
        // give 999.
        int swatheHeight;
        // A smart bidirectional offset is taken off each bank end: two rows of 1000 with offset
        // 100 end at 900 and 1900.
        std::vector<int> bankEnds, advances;
        int cycleFeed, preload, preloadFeedLines;
    };
    constexpr double K = 10000.0 / 600;  // media counts per line at 600 dpi
    // The inputs stand in this order: nozzles per row, rows, passes, interlace step, shaded lines,
    // smart bidirectional offset, the smart bidirectional flag, the flag that leaves shaded lines
    // out of the cycle's feed, and counts per line.
    const Case cases[] = {
        {"4 rows of 2558, 4 passes, no interlace",
         {2558, 4, 4, 1, 0, 0, false, false, K}, 10232, {2558, 5116, 7674, 10232}, {2558, 2558, 2558, 2558},
         static_cast<int>(K * 10232), 7674, 2558},
        {"interlace 2: even passes one line more, odd ones but the last one less",
         {1328, 1, 4, 2, 0, 0, false, false, K}, 1328, {2656}, {665, 663, 665, 664}, static_cast<int>(K * 1328 * 2),
         1992, 664},
        {"interlace 4: +1 +1 +1 -3, the last pass as it is",
         {664, 1, 8, 4, 0, 0, false, false, K}, 664, {2656}, {333, 333, 333, 329, 333, 333, 333, 332},
         static_cast<int>(K * 664 * 4), 2324, 332},
        {"the last pass takes the rest of the shaded swathe",
         {1000, 1, 3, 1, 10, 0, false, false, 1.0}, 999, {999}, {329, 329, 331}, 999, 658, 341},
        {"shaded lines left out of the cycle's feed",
         {2558, 2, 2, 1, 100, 0, false, true, 10.0}, 5116, {2558, 5116}, {2508, 2508}, 50160, 2508, 2608},
        {"smart bidirectional: the offset, then the rest; no preload",
         {2558, 1, 2, 1, 0, 100, true, false, K}, 2558, {2458}, {100, 2358}, static_cast<int>(K * 2458), 0, 2558},
        {"smart bidirectional over two rows",
         {1000, 2, 3, 1, 50, 100, true, false, 1.0}, 1998, {900, 1900}, {100, 1750, 0}, 1850, 0, 1998},
        {"fewer nozzles than passes: no swathe", {2, 1, 4, 1, 0, 0, false, false, K}, 0, {0}, {0, 0, 0, 0}, 0, 0, 0},
        {"no interlace step: no layout", {2558, 1, 1, 0, 0, 0, false, false, K}, 2558, {0}, {0}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SwatheLayout got = ComputeSwatheLayout(c.in);
        EXPECT_EQ(got.swatheHeight, c.swatheHeight);
        // The expected vectors set how many entries are compared; entries beyond them are not
        // looked at.
        for (std::size_t k = 0; k < c.bankEnds.size(); ++k) EXPECT_EQ(got.bankEndLines[k], c.bankEnds[k]) << k;
        for (std::size_t p = 0; p < c.advances.size(); ++p) {
            EXPECT_EQ(got.advances[p], c.advances[p]) << p;
            EXPECT_EQ(got.feedCounts[p], static_cast<int>(c.advances[p] * c.in.countsPerLine)) << p;
        }
        // The cycle's feed is cut to whole counts once, not summed from the passes: in the first
        // case 10232 lines give 170533 counts, while four feeds of 42633 make 170532.
        EXPECT_EQ(got.cycleFeedCounts, c.cycleFeed);
        // The plain advance times the passes less one, before the interlace corrections: 3 x 664 =
        // 1992, although the first three advances add up to 1993.
        EXPECT_EQ(got.preload, c.preload);
        // What the preload leaves of swathe height times interlace: 2656 - 1992 = 664.
        EXPECT_EQ(got.preloadFeedLines, c.preloadFeedLines);
        // One zero advance does not make a layout unusable: the two-row smart bidirectional case
        // ends in 0 and still feeds. The last two cases, whose advances are all 0, do not.
        EXPECT_EQ(LayoutFeeds(got.advances, c.in.passes), c.swatheHeight > 0 && c.in.interlace > 0);
    }
}

TEST(SwatheLayout, RingsWidthsAndHeadLines) {
    struct Ring {
        bool shared, doubled;
        int nozzles, headsPerColour, depth;
    };
    // Doubling covers the extra 256 lines as well: (5116 + 256) x 2 = 10744.
    const Ring rings[] = {
        {true, false, 2656, 4, 2656 + 256},          // colours sharing a head: one head's nozzles
        {false, false, 2558, 4, 4 * 2558 + 256},
        {false, false, 2558, 1, 2 * 2558 + 256},     // at least two heads' worth
        {false, true, 2558, 1, (2 * 2558 + 256) * 2},
    };
    for (const Ring& r : rings)
        EXPECT_EQ(LineRingDepth(r.shared, r.doubled, r.nozzles, r.headsPerColour), r.depth)
            << r.shared << r.doubled << " " << r.headsPerColour;

    struct Width {
        int width;
        double printWidthMm;
        int xResolution, printed, headLine;
    };
    // 200 mm at 600 dpi are 200 / 25.4 x 600 = 4724 whole pixels, and 148 x 32 = 4736 is the next
    // multiple. At 1000 mm the limit is far above these widths, so nothing is cut.
    const Width widths[] = {
        {6000, 200, 600, 4724, 4736},  // cut to 200 mm, then up to a multiple of 32
        {3000, 200, 600, 3000, 3008},
        {4736, 1000, 600, 4736, 4736},
        {1, 1000, 600, 1, 32},
    };
    for (const Width& w : widths) {
        EXPECT_EQ(PrintedWidth(w.width, w.printWidthMm, w.xResolution), w.printed) << w.width;
        // Takes the expected width, not the computed one, so an error in PrintedWidth does not
        // show up here a second time.
        EXPECT_EQ(HeadLineWidthOf(w.printed), w.headLine) << w.width;
    }

    struct Line {
        bool mirrored;
        int rowGap, xResolution, width, bits, margin, bytes;
    };
    // Bytes are width x bits / 8 plus the margin twice, the margin being in bytes: 4736 x 2 / 8 +
    // 2 x 240 = 1664. Unmirrored lines get no margin, whatever their row gap.
    const Line lines[] = {
        {false, 432, 600, 4736, 2, 0, 1184},
        {false, 432, 600, 4736, 4, 0, 2368},
        {true, 432, 600, 4736, 2, 240, 480 + 1184},   // the row gap and the firing span on both sides
        {true, 624, 1200, 3200, 2, 576, 1152 + 800},
    };
    for (const Line& l : lines) {
        const HeadLineLayout got = HeadLineLayoutOf(l.mirrored, l.rowGap, l.xResolution, l.width, l.bits);
        EXPECT_EQ(got.margin, l.margin) << l.rowGap << " " << l.xResolution;
        EXPECT_EQ(got.bytes, l.bytes) << l.rowGap << " " << l.xResolution;
    }
}
