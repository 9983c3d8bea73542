#pragma once
// The alignment test prints: patterns of each colour beside or over the reference column's, so that an offset
// of a head in X or Y, between the passes of the two directions or in the media advance shows as a break or a
// shift. They run on the test-draw thread and take the reference column.
#include <string>
#include <vector>

void TestPrint_AlignmentPattern(int referenceColumn);
void TestPrint_XFineForward(int referenceColumn);
void TestPrint_XFineReverse(int referenceColumn);
void TestPrint_HeadOverlayForward(int referenceColumn);
void TestPrint_HeadOverlayBidirectional(int referenceColumn);
void TestPrint_XAlignmentCheck(int referenceColumn);
void TestPrint_XAlignmentForward(int referenceColumn);
void TestPrint_XAlignmentReverse(int referenceColumn);
void TestPrint_YAlignment(int referenceColumn);
void TestPrint_BidirAlignmentTest(int referenceColumn);
void TestPrint_BidirAlignmentCheck(int referenceColumn);
void TestPrint_BidirLongCheck(int referenceColumn);
void TestPrint_AdvanceBidirCheck(int referenceColumn);

namespace printengine {
// The bidirectional corrections per speed, key-less parameters in speed-list order.
constexpr int ID_BIDIR1 = 187;
constexpr const char* kPrintStartKey = "Status.PrintStart";
// The speed names of the bidirectional series for the running model and switches; an empty entry is skipped.
std::vector<std::string> BidirSpeedNames();
// After a series of test jobs: the carriage to the capping position and capping set, unless it is there
// already or the machine is halted or has detected a fold (withMove false: only capping, no move).
void ParkCarriageAfterTestSeries(bool withMove);
}  // namespace printengine
