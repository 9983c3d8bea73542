/*
 * Turns an image's place and width into the carriage positions where a pass starts and ends, in
 * encoder counts. ComputePassEnds widens the image by the caller's margin and by the fixed lengths
 * of the carriage kind; millimetres become counts through CarriageCounts, which truncates. Nothing
 * is kept between calls, so the same input gives the same ends.
 */
#include "printengine/pass_geometry.h"

#include <algorithm>

namespace printengine {
namespace {
constexpr int kHeadsDots = 528;  // the heads' firing span beyond the image, in encoder dots
// UV carriage (mm): the least margin, the start's extra room, the lamps' span added to the pass, the lamps'
// reach into the pass and the windows' inset from the pass ends.
constexpr double kUvMargin = 230, kUvStartRoom = 50, kUvSpan = 640, kUvReach = 1020, kLampInset = 5;
}  // namespace

int CarriageCounts(double mm, double countsPerInch) { return static_cast<int>(mm * countsPerInch / 25.4); }

int ImageCounts(int widthDots, int xResolution, double countsPerInch) {
    const double mm = xResolution != 0 ? widthDots * 25.4 / xResolution : 0;
    return CarriageCounts(mm, countsPerInch);
}

int PassMargin(int ramp, double encoderDotsPerInch, double countsPerInch) {
    // At 600 dots per inch the span is 528 * 25.4 / 600 = 22.35 mm, so at 100 counts per mm the
    // margin is at least 2735 counts, however short the ramp.
    return std::max(ramp, CarriageCounts(kHeadsDots * 25.4 / encoderDotsPerInch + 5, countsPerInch));
}

PassEnds ComputePassEnds(const PassEndsInput& in) {
    auto counts = [&](double mm) { return CarriageCounts(mm, in.countsPerInch); };
    PassEnds out;
    int margin = in.margin;
    out.xStart = in.printStart;
    const int marginConstant = static_cast<int>(in.rowGap * in.countsPerInch / 600);
    switch (in.kind) {
    case CarriageKind::Uv:
        out.anticipates = false;
        margin = std::max(margin, counts(kUvMargin));
        out.xStart -= margin + counts(kUvStartRoom);
        // Counted from the start already moved back: with the least margin of 230 mm the pass runs
        // from 280 mm before the print start to 820 mm beyond the image's width.
        out.xEnd = out.xStart + in.imageCounts + counts(kUvSpan) + 2 * margin;
        out.uvWindows[0] = out.xStart + counts(kLampInset);
        out.uvWindows[1] = out.xEnd - counts(kUvReach);
        out.uvWindows[2] = out.xStart + counts(kUvReach);
        out.uvWindows[3] = out.xEnd - counts(kLampInset);
        break;
    case CarriageKind::Plain:
        // The end is taken from the unshifted print start, so it must be computed before xStart
        // moves back.
        out.xEnd = out.xStart + counts(in.travelMm) + in.imageCounts;
        out.xStart -= marginConstant + margin;
        out.xEnd += margin;
        break;
    case CarriageKind::Lamps:
        out.anticipates = false;
        margin = std::max(margin, counts(in.lampsSizeMm + in.lampsOffsetMm));
        out.xEnd = out.xStart + counts(in.lampsBoxMm) + in.imageCounts;
        out.xStart -= marginConstant + margin;
        out.xEnd += margin;
        out.forwardRegister[0] = out.xStart + counts(in.lampsBoxMm + in.lampsOffsetMm);
        out.forwardRegister[1] = out.xEnd - counts(kLampInset);
        out.reverseRegister[0] = out.xStart + counts(kLampInset);
        out.reverseRegister[1] = out.xEnd - counts(in.lampsBoxMm + in.lampsOffsetMm);
        break;
    }
    return out;
}
}  // namespace printengine
