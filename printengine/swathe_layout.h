#pragma once
// The geometry of a job's swathes, computed from plain numbers: the swathe height, where each head row's
// lines end, how far the media moves after each pass, the blank lines ahead of the data, the depth of the
// line rings, the printed width and the bytes of one head line. JOB_Start reads the settings and the heads'
// figures and writes what these answer into the job.
#include "printengine/job_start.h"

namespace printengine {
constexpr int kMaxBanks = 8;

struct SwatheLayoutInput {
    int usableNozzles = 0;  // per head row
    int banks = 0;          // active head rows
    int passes = 0;
    int interlace = 0;
    int shadedPassSize = 0;
    int vuzurUvizOffset = 0;
    bool smartBidirectional = false;
    bool shadedCycleFeed = false;  // the feed of a full cycle leaves the shaded lines out
    double countsPerLine = 0;      // media encoder counts
};

struct SwatheLayout {
    int swatheHeight = 0;  // 0 or less: no layout
    int bankEndLines[kMaxBanks] = {};
    int advances[kAdvanceSlots] = {};
    int feedCounts[kAdvanceSlots] = {};
    int cycleFeedCounts = 0;
    int preload = 0;           // blank lines committed ahead of the data
    int preloadFeedLines = 0;  // lines the media moves before the first pass
};

// The layout of passes (1 to kAdvanceSlots) and banks (0 to kMaxBanks); the advances, feeds and bank ends
// are only meaningful when the swathe height is above 0 and the interlace above 0.
SwatheLayout ComputeSwatheLayout(const SwatheLayoutInput& in);

// True when a cycle of passes moves the media at all (else the height's swathe count would be endless).
bool LayoutFeeds(const std::int32_t* advances, int passes);

// Lines each channel's ring holds: one head's nozzles when the colours share a head, else the heads per
// colour (at least 2) times the nozzles, doubled where the machine asks for it; 256 lines of room on top.
int LineRingDepth(bool sharedHeads, bool doubledRing, int fullNozzles, int headsPerColour);

// The dots actually printed: the job's width, at most the printing width (mm) at the job's resolution.
int PrintedWidth(int width, double printWidthMm, int xResolution);
// The head line's width in dots: the printed width rounded up to a multiple of 32.
int HeadLineWidthOf(int printedWidth);

struct HeadLineLayout {
    int margin = 0;  // bytes ahead of the image in a head line
    int bytes = 0;
};
// Mirrored rows (local controllers taking 2-bit data) carry the heads' row gap on both sides of the image.
HeadLineLayout HeadLineLayoutOf(bool mirroredRows, int rowGap, int headXResolution, int headLineWidth, int headBits);
}  // namespace printengine
