#pragma once
// What the controllers send on their own: one-byte acknowledges on each board's data connection and 128-byte
// log records on the log connection, the tables the records fill, and the swathe counters that the
// acknowledges drive.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "machine/swathe_semaphore.h"
#include "printengine/qvhc_link.h"

// Acknowledge bytes.
namespace printengine {
constexpr std::uint8_t kAckSwatheAvailable = 1;
constexpr std::uint8_t kAckSwatheDone = 2;
constexpr std::uint8_t kAckCommunicationFailure = 3;
constexpr std::uint8_t kAckBlock = 4;
constexpr std::uint8_t kAckFirstHeadError = 101;
constexpr std::int32_t kErrorCommunicationFailure = 224;
constexpr std::int32_t kErrorHeadFailure = 226;
constexpr std::uint32_t kHeadErrorFlag = 0x80000000u;
constexpr int kLogRecordBytes = 128;
constexpr int kLogTextBytes = 120;
}  // namespace printengine

// One log record as read: a text, or a data record of a kind (1..5) with a word and a byte per board.
struct QVHC_LogRecord {
    bool isText = false;
    std::string text;  // at most 120 characters, also when the controller sent no zero
    std::int32_t kind = 0;
    std::int32_t data[8] = {};
    std::uint8_t extra[8] = {};
};
QVHC_LogRecord DecodeLogRecord(const std::uint8_t (&bytes)[printengine::kLogRecordBytes]);

// Tables filled by the log records, per controller and board. Temperatures (kind 4) go to the machine's
// HeadTemperatures by port code, controller 0's counters (kind 3) to its HeadEncoders.
extern std::atomic<std::int32_t> HeadStatusWords[printengine::kControllers][8];
extern std::atomic<std::uint32_t> BoardErrorFlags[printengine::kControllers][8];
extern std::atomic<std::int32_t> BoardCounters[printengine::kControllers][8];
extern std::atomic<std::int32_t> TransferCounts[printengine::kControllers][8];
extern std::atomic<std::uint8_t> TransferRates[printengine::kControllers][8];
// The compatibility code of the head at each layout position [colour][row]: 0 none (or not known), 1 to 3 as
// the head reports it; the heads diagnostics page colours its LED by it.
extern std::atomic<std::uint8_t> HeadCompatibility[printengine::kLayoutColumns][printengine::kLayoutRows];

// The swathe counters, under SwatheCounterMutex.
extern std::mutex SwatheCounterMutex;
extern std::int32_t SwathesAvailable[printengine::kControllers][8];
extern std::int32_t SwathesDone[printengine::kControllers][8];
extern std::int32_t SwathesAvailableEverywhere;
extern std::int32_t SwathesDoneEverywhere;
extern std::int32_t AcknowledgesReceived;
extern std::int32_t SwatheStartThreshold;  // the job's total swathes, at most 3
extern std::atomic<std::int32_t> JobSwathesAvailable;
extern SwatheSemaphore SwatheDoneSemaphore;

// Which board serves each column and active row of the job (-1 for none), set at job start.
struct JobBoard {
    std::int16_t controller = -1;
    std::int16_t board = -1;
};
extern JobBoard JobBoardMap[printengine::kLayoutColumns][printengine::kLayoutRows];
extern std::atomic<std::int32_t> JobActiveRows;

void HEAD_OnSwatheAvailable(int controller, int board);
void HEAD_OnSwatheDone(int controller, int board);
// parameter: controller index x 65536 + board index.
int QVHC_AcknowledgeThread(int parameter);
int QVHC_LogThread(int controller);

namespace printengine {
// Clears the log tables and the counters (a new initialisation).
void ClearChannelTables();
void ClearSwatheCounters();
}  // namespace printengine
