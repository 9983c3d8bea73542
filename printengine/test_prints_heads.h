#pragma once
// The head test prints: slant and stacking of the heads of a colour, drop density and drop-size combinations,
// voltage, the heads' firing parameters (XT) and the data path to the controllers. All but the connection test
// run on the test-draw thread and take the reference column.
#include <cstdint>

void TestPrint_SlantTestAll(int referenceColumn);
void TestPrint_StackAdjustAll(int referenceColumn);
void TestPrint_StackFine(int referenceColumn);
void TestPrint_ColourStackForward(int referenceColumn);
void TestPrint_ColourStackReverse(int referenceColumn);
void TestPrint_HeadSlant(int referenceColumn);
void TestPrint_FullDensity(int referenceColumn);
void TestPrint_VoltageAdjust30(int referenceColumn);
void TestPrint_VoltageAdjust20(int referenceColumn);
void TestPrint_DotsSpeed(int referenceColumn);
void TestPrint_HeadParmsA(int referenceColumn);
void TestPrint_HeadParmsB(int referenceColumn);
void TestPrint_AllLevelsTestDraw(int referenceColumn);

// The heads connection test: blank data through the pipeline to every controller and board, no ink. It runs
// only by claiming the job (a running job refuses it) and keeps the data port closed to RIP jobs meanwhile.
void TEST_HeadsConnection();
// Starts it on a thread of its own (the heads diagnostics page); false when a job is running.
bool HeadsConnectionTest_Start();

namespace printengine {
// The heads-voltages page's test colour, 0 to 7.
constexpr std::int32_t ID_VADJUST_COLOR = 593;
constexpr const char* kBoardsPowerKey = "Status.BoardsPower";
// The first column in use whose test colour is on, else the reference column.
int TestColumn(int referenceColumn);
}  // namespace printengine
