/*
 * Works out how far the medium advances in each pass of a swathe cycle, and the buffer and line
 * sizes that go with it. ComputeSwatheLayout fills the advances in lines and in feed counts, and
 * LayoutFeeds checks that such a set moves forward at all.
 */
#include "printengine/swathe_layout.h"

#include <algorithm>

namespace printengine {
SwatheLayout ComputeSwatheLayout(const SwatheLayoutInput& in) {
    SwatheLayout out;
    const int n = in.usableNozzles, b = in.banks, passes = in.passes, I = in.interlace;
    const int shaded = in.shadedPassSize, vuzur = in.vuzurUvizOffset;
    const bool smart = in.smartBidirectional;
    const double K = in.countsPerLine;
    if (passes <= 0) return out;
    // Rounded down to a multiple of the passes: 2 banks of 100 nozzles in 3 passes give 198.
    const int S = n * b / passes * passes;
    out.swatheHeight = S;
    if (I <= 0 || S <= 0) return out;

    // The last bank ends at the rounded height, so that example ends at 100 and 198 with interlace
    // 1.
    for (int k = 0; k < std::min(b, kMaxBanks); ++k)
        out.bankEndLines[k] = smart ? n * I * (k + 1) - vuzur : (k == b - 1 ? S * I : n * I * (k + 1));

    int A = S * I;
    out.cycleFeedCounts = static_cast<int>(K * (in.shadedCycleFeed ? S - shaded : S) * I);
    int sum = 0;
    for (int p = 0; p < std::min(passes, kAdvanceSlots); ++p) {
        int& adv = out.advances[p];
        if (smart) {
            if (p == 0) adv = vuzur;
            // Both advances add up to n * b - vuzur - shaded, the same distance as the cycle feed
            // below.
            if (p == 1) adv = n * b - 2 * vuzur - shaded;
            out.cycleFeedCounts = static_cast<int>(K * (n * b - vuzur - shaded));
        } else {
            if (p < passes - 1) {
                adv = (S - shaded) / passes * I;
                A -= adv;
            } else {
                // The last pass takes what the division left over. The sum is taken before the
                // interlace shifts, so they do not alter this remainder.
                adv = (S - shaded) * I - sum;
            }
            sum += adv;
            // Interlaced passes alternate by a line so that the rows of each step fall between the last.
            if (I == 2) {
                if (p % 2 == 0) adv += 1;
                else if (p != passes - 1) adv -= 1;
            } else if (I == 4 && p != passes - 1) {
                static constexpr int kStep[] = {1, 1, 1, -3};
                adv += kStep[p % 4];
            }
        }
        out.feedCounts[p] = static_cast<int>(adv * K);
    }
    out.preload = smart ? 0 : S * I - A;
    out.preloadFeedLines = A;
    return out;
}

bool LayoutFeeds(const std::int32_t* advances, int passes) {
    // More passes than slots would read past the advances. Single advances may be negative as long
    // as the total is positive.
    if (passes <= 0 || passes > kAdvanceSlots) return false;
    long long cycle = 0;
    for (int p = 0; p < passes; ++p) cycle += advances[p];
    return cycle > 0;
}

int LineRingDepth(bool sharedHeads, bool doubledRing, int fullNozzles, int headsPerColour) {
    if (sharedHeads) return fullNozzles + 256;
    // At least two heads are counted: 1 head of 100 nozzles gives 456 lines, or 912 doubled.
    return (std::max(headsPerColour, 2) * fullNozzles + 256) * (doubledRing ? 2 : 1);
}

int PrintedWidth(int width, double printWidthMm, int xResolution) {
    return std::min(width, static_cast<int>(printWidthMm * xResolution / 25.4));
}

// Rounds up to a multiple of 32: 33 becomes 64, and 64 stays.
int HeadLineWidthOf(int printedWidth) { return (printedWidth + 31) / 32 * 32; }

HeadLineLayout HeadLineLayoutOf(bool mirroredRows, int rowGap, int headXResolution, int headLineWidth, int headBits) {
    if (!mirroredRows) return {0, headLineWidth * headBits / 8};
    // With gap 72, resolution 600, width 1024 and 2 bits this gives 150 and 300 + 256 = 556.
    return {(rowGap + 528) * headXResolution / 2400,
            (2 * rowGap + 1056) * headXResolution / 2400 + headLineWidth * headBits / 8};
}
}  // namespace printengine
