#pragma once
// Where a job's passes start and end on the carriage, computed from plain numbers: the image's width in
// carriage counts, the margin the carriage needs to reach its speed, the pass ends of the three carriage
// kinds, the UV lamps' windows and the lamp carriage's position registers. The job's motion set-up reads the
// settings and writes what these answer into the job and the drives.

namespace printengine {
// A length in mm in carriage counts at the carriage encoder's counts per inch, truncated.
int CarriageCounts(double mm, double countsPerInch);

// The image of width dots at x resolution, in carriage counts.
int ImageCounts(int widthDots, int xResolution, double countsPerInch);

// The room on either side of the image: the acceleration ramp, at least the heads' firing span at their
// encoder resolution (dots per inch, above 0) and 5 mm.
int PassMargin(int ramp, double encoderDotsPerInch, double countsPerInch);

// UV: lamps either side of the heads, fixed on the carriage. Lamps: carriage lamps around the heads that the
// servo drive switches at its position registers. Plain: heads alone.
enum class CarriageKind { Plain, Uv, Lamps };

struct PassEndsInput {
    CarriageKind kind = CarriageKind::Plain;
    double countsPerInch = 0;  // carriage encoder
    int printStart = 0;        // counts: the job's X offset plus the printing position and print start
    int imageCounts = 0;
    int margin = 0;            // PassMargin
    int rowGap = 0;            // the heads' row gap, 1/600 inch
    double travelMm = 0;       // Plain: the carriage's travel width
    double lampsBoxMm = 0;     // Lamps: the heads' bounding box, the lamps' offset and size
    double lampsOffsetMm = 0;
    double lampsSizeMm = 0;
};

struct PassEnds {
    int xStart = 0, xEnd = 0;
    bool anticipates = true;  // false: the lamps need the whole pass, no anticipation
    int uvWindows[4] = {};    // UV: left lamp from, to; right lamp from, to
    int forwardRegister[2] = {};  // Lamps: where the drive switches the lamps on and off, forward and reverse
    int reverseRegister[2] = {};
};

PassEnds ComputePassEnds(const PassEndsInput& in);
}  // namespace printengine
