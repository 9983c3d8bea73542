#pragma once
// The commands of the printhead controllers: one packet on a controller's command connection, one reply.
// Single-controller commands hold that controller's lock; all-controller commands hold all eight and go to
// every present controller (BoardMask not 0). A failed exchange gives 0.
#include <atomic>
#include <cstdint>

#include "printengine/qvhc_link.h"

// 32 bytes, little-endian; the words a command does not use are 0.
struct QVHC_Packet {
    std::int32_t opcode;
    std::int32_t word[7];  // arguments 1..7 are word[0..6]
};
static_assert(sizeof(QVHC_Packet) == 32);

constexpr int kDropCounterBytes = 384;  // per controller: 8 boards x 48 bytes
constexpr int kHeadIdentityBytes = 10;

// Opcodes 0 and 21: version x 100 and the boards' versions (FW major, minor, FPGA major, minor from the top byte).
int QVHC_GetVersions(int controller, std::int32_t* version, std::int32_t* boardsVersion);
int QVHC_GetBootState(int controller);                 // 1 ready, 3 boards being updated, 0 no answer
int QVHC_GetBoardStatus(int controller, int board);   // 2 ready
int QVHC_EnablePrint(int enable, const std::int32_t* printMasks);  // masks per controller, used when enabling
int QVHC_Command5(int controller, int totalSwathes, int lineWidth, int bitsPerPixel, int xResolution, int direction);
int QVHC_SetLevelMap(int controller, int level1, int level2, int level3);
int QVHC_ResetEncoder(int controller, int position);
int QVHC_Command8(int controller);
int QVHC_SetEncoderRatio(int controller, int multiply, int divide);
int QVHC_Command11(int controller, int board);
int QVHC_SetTemperature(int controller, int board, int centiDegrees);
int QVHC_StartJob(int controller);
int QVHC_Command14();
int QVHC_StopJob();
int QVHC_SetPause(int hold);
int QVHC_Download(int controller, int board, const void* data, int length);
int QVHC_SetBoardMask(int controller);
int QVHC_Command22(int controller);
int QVHC_SetPower(int controller);
int QVHC_GetHeadVoltages(int controller, int board, float* offset, float subVoltages[4]);
int QVHC_SetHeadVoltage(int controller, int board, float offset);
int QVHC_ReadStatus(int controller);
int QVHC_ReadDropCounters(std::uint8_t counters[][kDropCounterBytes]);  // 8 rows
int QVHC_Command32();
int QVHC_SetFire6(int controller);
int QVHC_Command35(int controller, int board);
int QVHC_Command36(int controller, int board, int mask);
int QVHC_SetHeadSubVoltages(int controller, int board, const float subVoltages[4]);
int QVHC_GetUpdateProgress();
int QVHC_Command41(int value);
int QVHC_Command42(int value);
int QVHC_SendText(const char* text, int number, char character);
int QVHC_SetHeadXT(int controller, int board, const char code[4], int value1, int value2);
int QVHC_ReadHeadSerial(int controller, int board, char identity[kHeadIdentityBytes]);
int QVHC_GetHeadSpit();
int QVHC_HeadSpit(int subcommand, int value);
int QVHC_Command47(int on);
int QVHC_Command48(int value1, int value2);

// Inline commands of the connect thread, on a socket not yet published (no lock): the package update
// (opcode 25, reply word) and the time setting (opcode 33).
int QVHC_SendPackage(int socket, int controller, const void* package, int length);
int QVHC_SetTime(int socket, int controller);

int HEAD_SetPrintPause(int hold);
// The ORed status words of the present controllers, 250 ms apart; 0 at once under an emergency halt.
int HEAD_ReadStatusAll();
int HEAD_SetHeadTemperature(int column, int row, float degrees);
int HEAD_SetBoardFloat(int column, int row, float value);
int HEAD_SetBoardBlock(int column, int row, const void* block16);
int HEAD_Command8(int controller);
float HEAD_Command11(int column, int row);
void ResetEncoder(int position);

namespace printengine {
// The speed class of the job being set up (JobSpeedClass, printengine/qvhc_link.h).
constexpr int kPowerSpitPolls = 9;
}  // namespace printengine
