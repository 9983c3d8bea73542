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

// Which board serves each column and active row of the job (-1 for none), set at job start.
struct JobBoard {
    std::int16_t controller = -1;
    std::int16_t board = -1;
};

namespace printengine {
// What the controllers' channels keep: a part of the engine's state (printengine/engine_state.h).
struct ChannelsPart {
    // Tables filled by the log records, per controller and board. Temperatures (kind 4) go to the machine's
    // HeadTemperatures by port code, controller 0's counters (kind 3) to its HeadEncoders.
    std::atomic<std::int32_t> headStatusWords[kControllers][8] = {};
    std::atomic<std::uint32_t> boardErrorFlags[kControllers][8] = {};
    std::atomic<std::int32_t> boardCounters[kControllers][8] = {};
    std::atomic<std::int32_t> transferCounts[kControllers][8] = {};
    std::atomic<std::uint8_t> transferRates[kControllers][8] = {};
    // The compatibility code of the head at each layout position [colour][row]: 0 none (or not known), 1 to 3 as
    // the head reports it; the heads diagnostics page colours its LED by it.
    std::atomic<std::uint8_t> headCompatibility[kLayoutColumns][kLayoutRows] = {};
    // The swathe counters, under SwatheCounterMutex.
    std::int32_t swathesAvailable[kControllers][8] = {};
    std::int32_t swathesDone[kControllers][8] = {};
    std::int32_t swathesAvailableEverywhere = 0;
    std::int32_t swathesDoneEverywhere = 0;
    std::int32_t acknowledgesReceived = 0;
    std::int32_t swatheStartThreshold = 0;  // the job's total swathes, at most 3
    std::atomic<std::int32_t> jobSwathesAvailable{0};
    JobBoard jobBoardMap[kLayoutColumns][kLayoutRows];
    std::atomic<std::int32_t> jobActiveRows{0};
};
ChannelsPart& Channels();
}  // namespace printengine

inline std::atomic<std::int32_t> (&HeadStatusWords)[printengine::kControllers][8] =
    printengine::Channels().headStatusWords;
inline std::atomic<std::uint32_t> (&BoardErrorFlags)[printengine::kControllers][8] =
    printengine::Channels().boardErrorFlags;
inline std::atomic<std::int32_t> (&BoardCounters)[printengine::kControllers][8] = printengine::Channels().boardCounters;
inline std::atomic<std::int32_t> (&TransferCounts)[printengine::kControllers][8] =
    printengine::Channels().transferCounts;
inline std::atomic<std::uint8_t> (&TransferRates)[printengine::kControllers][8] = printengine::Channels().transferRates;
inline std::atomic<std::uint8_t> (&HeadCompatibility)[printengine::kLayoutColumns][printengine::kLayoutRows] =
    printengine::Channels().headCompatibility;
extern std::mutex SwatheCounterMutex;
inline std::int32_t (&SwathesAvailable)[printengine::kControllers][8] = printengine::Channels().swathesAvailable;
inline std::int32_t (&SwathesDone)[printengine::kControllers][8] = printengine::Channels().swathesDone;
inline std::int32_t& SwathesAvailableEverywhere = printengine::Channels().swathesAvailableEverywhere;
inline std::int32_t& SwathesDoneEverywhere = printengine::Channels().swathesDoneEverywhere;
inline std::int32_t& AcknowledgesReceived = printengine::Channels().acknowledgesReceived;
inline std::int32_t& SwatheStartThreshold = printengine::Channels().swatheStartThreshold;
inline std::atomic<std::int32_t>& JobSwathesAvailable = printengine::Channels().jobSwathesAvailable;
extern SwatheSemaphore SwatheDoneSemaphore;
inline JobBoard (&JobBoardMap)[printengine::kLayoutColumns][printengine::kLayoutRows] =
    printengine::Channels().jobBoardMap;
inline std::atomic<std::int32_t>& JobActiveRows = printengine::Channels().jobActiveRows;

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
