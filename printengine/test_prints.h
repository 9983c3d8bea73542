#pragma once
// The general test prints: each draws its pattern on canvases, starts an internal job, feeds the canvases'
// rows as the job's lines and ends the job. They run on the test-draw thread and take the reference column.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

class Canvas;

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

// What the test prints share to feed their jobs.
// The canvas whose rows go to each column (null: the column gets no row).
using TestColumns = std::array<const Canvas*, kTestCanvases>;
// True once the job is aborting or the print's end was asked for.
bool TestPrintStopped();
// Feeds a print's lines, showing each to the line tap before its commit.
class TestFeeder {
public:
    TestFeeder();
    // One line: each canvas's row to its column.
    void Line(const TestColumns& columns, int row);
    void Blank(int lines);
    // Rows 0 .. count - 1; false when the print is to stop.
    bool Rows(const TestColumns& columns, int count);

private:
    TestLineTap tap_;
};
// A one-pass internal job; false (logged) when refused or the print is to stop.
bool StartTestPrintJob(const char* name, int width, int height, int x, int y, int direction, int flags);
// The print-mode variant: the job from the chosen mode, the test width and length (height when not negative),
// HQ from the mode when asked; inputBits tells the canvases' bits. False (logged) when refused.
bool StartPrintModeTestJob(const char* name, const TestPrintValues& v, int height, std::int32_t flags, int& inputBits,
                           bool copyHq);
// "dd/mm/yyyy hh:mm:ss", local time.
std::string TestDateTimeText();
}  // namespace printengine
