#pragma once
// The general test prints: each draws its pattern on canvases, starts an internal job, feeds the canvases'
// rows as the job's lines and ends the job. They run on the test-draw thread and take the reference column.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

void TestPrint_TestDraw(int referenceColumn);
void TestPrint_VerticalLines(int referenceColumn);
void TestPrint_XEncoderCheck(int referenceColumn);
void TestPrint_Grid(int referenceColumn);
void TestPrint_PlanarCheck(int referenceColumn);
void TestPrint_FeedingTest(int referenceColumn);
void TestPrint_FeedingCross(int referenceColumn);
void TestPrint_PrintBitmap(int referenceColumn);

namespace printengine {
constexpr int kTestCanvases = 8;
// The advanced-tests settings, key-less parameters of the maintenance pages.
constexpr std::int32_t ID_TESTCOLOR1 = 1304, ID_TESTDOTSIZE = 1321, ID_FULLDENSITY_PRINTMODE = 1328,
                       ID_TESTWIDTH = 1330, ID_TESTLENGTH = 1331, ID_FEEDING_STEP_ADVANCE = 1337;
constexpr const char* kFeedStepKey = "Status.Test.FeedStepMM";
constexpr const char* kTestBitmapName = "test_draw";
constexpr int kTrailingBlankLines = 25;
constexpr int kFeedingRepeats = 100;
// Patterns of the prints: "." solid, "_" a gap.
constexpr const char* kSolid = ".";
constexpr const char* kStepDash = "....____";
constexpr const char* kGridPrimaryDash = "..............................____________________";
constexpr const char* kGridSecondaryDash = "______________________________....................";
constexpr const char* kFeedDash29 = ".............................___________________________________________";
constexpr const char* kFeedDash15 = "..............._________________________________________________________";

// The values a print reads when it starts.
struct TestPrintValues {
    int X = 600, Y = 600;  // heads' resolutions
    int N = 0;             // nozzles per head
    int U = 0;             // usable nozzles
    int B = 0;             // active rows (banks)
    int R = 0;             // heads per colour
    int M = 0;             // head columns in use
    int K = 0;             // colours
    int T = 0, L = 0;      // test width and length, mm
    int dotSize = 0;
    int lvl = 0;  // the dot size, at most 3
    bool colourOn[kTestCanvases] = {};
    int printMode = 0, direction = 0;
    double feedStep = 0;  // mm
};
TestPrintValues ReadTestPrintValues();
// ⌊d × r ÷ 25.4⌋: the pixels of d millimetres at r dpi.
int MmPixels(double mm, int dpi);

// Sees every line a test print commits, before the commit: the slot of each column that got a row (null for a
// column left blank) and the line's length in bytes. For tests; an empty function removes it.
using TestLineTap = std::function<void(const std::array<const std::uint8_t*, kTestCanvases>& slots, int bytes)>;
void SetTestLineTap(TestLineTap tap);
}  // namespace printengine
