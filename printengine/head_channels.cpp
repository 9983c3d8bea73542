/*
 * Takes in what the head controllers report. QVHC_AcknowledgeThread reads single bytes from one
 * board and passes swathe events to HEAD_OnSwatheAvailable and HEAD_OnSwatheDone, which count per
 * board under SwatheCounterMutex and raise the overall count once the job's boards have caught up;
 * that can start the printing and releases SwatheDoneSemaphore. QVHC_LogThread reads one
 * controller's fixed-size records into the status tables, and some of them can turn ready heads
 * into failed ones.
 */
#include "printengine/head_channels.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/data/head_records.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "printengine/head_init.h"
#include "printengine/head_log.h"
#include "printengine/print_job_control.h"
#include "printengine/qvhc_commands.h"
#include "state/print_engine_state.h"

std::mutex SwatheCounterMutex;
SwatheSemaphore SwatheDoneSemaphore(100);

namespace {

constexpr std::uint8_t kBoardReady = 3;


// Registers the sources on first use; call_once keeps log threads that arrive together from doing
// it twice. Names count from 1, so k = 0 logs as QVHC1.
std::int32_t controllerLog(int k) {
    static std::int32_t sources[printengine::kControllers] = {};
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < printengine::kControllers; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "QVHC%d", i + 1);
            sources[i] = EventLogger::Instance().RegisterSource(name);
        }
    });
    return sources[k];
}

void raise(std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3) {
    if (QVFapp* app = QVFapp::Instance()) app->RaiseError(code, v1, v2, v3, nullptr);
}

// Clamped so that the loops stay inside the layout whatever the job sets.
int columnCount() { return std::clamp(ColumnCount.load(), 0, printengine::kLayoutColumns); }
int activeRows() { return std::clamp(JobActiveRows.load(), 0, printengine::kLayoutRows); }
// A map entry outside the controller and board ranges, such as -1, is a place no swathe is waited
// for.
bool counted(const JobBoard& e) {
    return e.controller >= 0 && e.board >= 0 && e.controller < printengine::kControllers && e.board < 8;
}

// A failure reported by a log record moves ready heads to failed, once. Only boards in use are looked at.
void checkHeadFailure(int k, int kind, const std::atomic<std::int32_t>* words) {
    if (HeadsState.load() != printengine::kHeadsReady) return;
    const std::int32_t mask = BoardMask[k].load();
    for (int b = 0; b < 8; ++b) {
        if (!(mask & (1 << b)) || words[b].load() == 0) continue;
        HeadsState = printengine::kHeadsFailed;
        HEAD_StatusText("<Head failure!>", false, 0);
        // The board number has the controller in the tens, both counted from 1: k = 1, b = 2 gives
        // 23.
        raise(printengine::kErrorHeadFailure, kind, 10 * (k + 1) + b + 1, 0);
        return;
    }
}

}  // namespace

// memcpy reads the numbers at fixed offsets without needing an aligned buffer. A text record
// returns early, with kind, data and extra not filled from the bytes.
QVHC_LogRecord DecodeLogRecord(const std::uint8_t (&bytes)[printengine::kLogRecordBytes]) {
    QVHC_LogRecord r;
    std::int32_t flag;
    std::memcpy(&flag, bytes, 4);
    r.isText = flag != 0;
    if (r.isText) {
        // A controller that fills the whole field leaves no zero: the text ends with the field.
        const char* text = reinterpret_cast<const char*>(bytes + 8);
        r.text.assign(text, strnlen(text, printengine::kLogTextBytes));
        return r;
    }
    std::memcpy(&r.kind, bytes + 12, 4);
    std::memcpy(r.data, bytes + 16, sizeof r.data);
    std::memcpy(r.extra, bytes + 48, sizeof r.extra);
    return r;
}

namespace printengine {

void ClearChannelTables() {
    for (int k = 0; k < kControllers; ++k)
        for (int b = 0; b < 8; ++b) {
            HeadStatusWords[k][b] = 0;
            BoardErrorFlags[k][b] = 0;
            BoardCounters[k][b] = 0;
            TransferCounts[k][b] = 0;
            TransferRates[k][b] = 0;
        }
    for (auto& column : HeadCompatibility)
        for (auto& code : column) code = 0;
}

// One lock covers the whole reset: an overall count left above the per-board ones would hold back
// later swathes until the boards caught up. JobSwathesAvailable is not reset here.
void ClearSwatheCounters() {
    std::lock_guard lock(SwatheCounterMutex);
    std::memset(SwathesAvailable, 0, sizeof SwathesAvailable);
    std::memset(SwathesDone, 0, sizeof SwathesDone);
    SwathesAvailableEverywhere = 0;
    SwathesDoneEverywhere = 0;
    AcknowledgesReceived = 0;
}

}  // namespace printengine

// The overall count moves on when each counted board is past it. With boards at 3 and 2 and the
// overall count at 2, the second board holds it back; its next acknowledge makes 3 and the count
// follows. What is called here runs under SwatheCounterMutex, which is not recursive, so it must
// not take that lock again.
void HEAD_OnSwatheAvailable(int k, int b) {
    std::lock_guard lock(SwatheCounterMutex);
    ++AcknowledgesReceived;
    if (k >= 0 && b >= 0 && k < printengine::kControllers && b < 8) ++SwathesAvailable[k][b];
    for (int c = 0; c < columnCount(); ++c)
        for (int r = 0; r < activeRows(); ++r) {
            const JobBoard& e = JobBoardMap[c][r];
            if (counted(e) && SwathesAvailable[e.controller][e.board] <= SwathesAvailableEverywhere) return;
        }
    ++SwathesAvailableEverywhere;
    const std::int32_t available = ++JobSwathesAvailable;
    PrintJobControl::ReleaseSwathe();
    if (QVFparm::Find("Status.BoardsPower")->Value() != 0) HLOG("Kvr.printjob.availableswathes=%d", available);
    // Counts down while the job is being received and starts printing at zero: a threshold of 2
    // starts it at the second swathe available everywhere. The test for above zero keeps later
    // swathes from starting it again.
    if (JobState.load() == printengine::kJobReceiving && SwatheStartThreshold > 0 && --SwatheStartThreshold == 0) {
        QVHC_Command14();
        PrintJobControl::StartThread();
    }
}

void HEAD_OnSwatheDone(int k, int b) {
    std::lock_guard lock(SwatheCounterMutex);
    if (k >= 0 && b >= 0 && k < printengine::kControllers && b < 8) ++SwathesDone[k][b];
    // Checks one column per step: factor 2 over 4 columns looks at 0 and 2. The minimum of 1 keeps
    // the loop advancing.
    const int step = std::max(1, NozzleGroupFactor.load());
    for (int c = 0; c < columnCount(); c += step)
        for (int r = 0; r < activeRows(); ++r) {
            const JobBoard& e = JobBoardMap[c][r];
            if (!counted(e)) continue;
            const std::uint8_t state = BoardState[e.controller][e.board].load();
            // An unknown board, or a ready one whose colour is switched off, prints nothing: not waited for.
            if (state == 0 || (state == kBoardReady && !ColumnInks[c].enabled)) continue;
            if (SwathesDone[e.controller][e.board] <= SwathesDoneEverywhere) return;
        }
    ++SwathesDoneEverywhere;
    SwatheDoneSemaphore.Release(1);
}

int QVHC_AcknowledgeThread(int parameter) {
    // Unpacks controller and board: 0x00010003 is controller 1, board 3, both from 0.
    const int k = parameter >> 16;
    const int b = parameter & 0xFFFF;
    const int socket = BoardSocket[k][b].load();
    for (std::uint8_t byte; QVHC_ReadStream(socket, &byte, 1, k * 65536);) {
        switch (byte) {
        case printengine::kAckSwatheAvailable: HEAD_OnSwatheAvailable(k, b); break;
        case printengine::kAckSwatheDone: HEAD_OnSwatheDone(k, b); break;
        case printengine::kAckBlock: ShmAckEvent[k][b].Set(); break;
        case printengine::kAckCommunicationFailure:
            // While the job is aborting, communication failures and head errors are dropped
            // without a status read or a raised error.
            if (JobState.load() == printengine::kJobAborting) break;
            HEAD_ReadStatusAll();
            raise(printengine::kErrorCommunicationFailure, 0, 0, 0);
            break;
        default:
            if (byte < printengine::kAckFirstHeadError || JobState.load() == printengine::kJobAborting) break;
            HEAD_ReadStatusAll();
            BoardErrorFlags[k][b] |= printengine::kHeadErrorFlag;
            raise(printengine::kErrorCommunicationFailure, k + 1, b + 1, 0);
            break;
        }
    }
    HLOG("QVHC_AcknowledgeThread(%d, %d) ended", k, b);
    return 0;
}

int QVHC_LogThread(int k) {
    const int socket = LogSocket[k].load();
    std::uint8_t bytes[printengine::kLogRecordBytes];
    while (QVHC_ReadStream(socket, bytes, printengine::kLogRecordBytes, k * 65536)) {
        const QVHC_LogRecord r = DecodeLogRecord(bytes);
        if (r.isText) {
            // The text goes in as an argument, so a percent sign in it is not taken as a format.
            EventLogger::Instance().Printf(controllerLog(k), "%s", r.text.c_str());
            continue;
        }
        switch (r.kind) {
        case 1:
            for (int b = 0; b < 8; ++b) HeadStatusWords[k][b] = r.data[b];
            checkHeadFailure(k, 1, HeadStatusWords[k]);
            break;
        case 2: {
            std::atomic<std::int32_t> flags[8];
            // Flags accumulate: 1 followed by 4 leaves 5, so an error stays set when later records
            // no longer carry it. The check gets the accumulated words, not just this record's.
            for (int b = 0; b < 8; ++b) flags[b] = static_cast<std::int32_t>(BoardErrorFlags[k][b] |= static_cast<std::uint32_t>(r.data[b]));
            checkHeadFailure(k, 2, flags);
            break;
        }
        case 3:
            for (int b = 0; b < 8; ++b) BoardCounters[k][b] = r.data[b];
            if (k == 0)
                for (int b = 0; b < printengine::kHeadEncoders; ++b) HeadEncoders[b] = r.data[b];
            break;
        case 4:
            // Indexed like the board number of a head failure: controller 0, board 0 is 11, and
            // controller 1, board 7 is 28.
            for (int b = 0; b < 8; ++b) HeadTemperatures[10 * (k + 1) + b + 1] = r.data[b];
            break;
        case 5:
            for (int b = 0; b < 8; ++b) {
                TransferCounts[k][b] = r.data[b];
                TransferRates[k][b] = r.extra[b];
            }
            break;
        default: break;  // kinds this program does not use
        }
    }
    HLOG("QVHC_LogThread(%d)=%d", k, errno);
    return 0;
}
