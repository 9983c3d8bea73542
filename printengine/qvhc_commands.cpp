/*
 * Sends numbered commands to the head controllers and reads their answers. Each command fills a
 * QVHC_Packet and usually takes one of two paths: exchange talks to a single controller under its
 * lock, broadcast to every present one under the lock for all. On both paths a timeout closes that
 * controller's command socket, so later commands fail until it is connected again. The package and
 * time commands use a socket handed in by the caller and take no lock. The HEAD_ functions build
 * on these, several of them turning a layout column and row into controller and board.
 */
#include "printengine/qvhc_commands.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include "frameworklib/core/log/event_logger.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "printengine/head_calls.h"
#include "printengine/head_log.h"
#include "printengine/qvhc_link.h"
#include "state/head_requests.h"
#include "state/print_engine_state.h"

static_assert(std::endian::native == std::endian::little, "packets are sent as laid out in memory");

namespace printengine {
}

using printengine::RecordCall;

namespace {

constexpr printengine::Designed kStatusPollPause{250};
constexpr printengine::Designed kPowerSpitPollPause{200};
constexpr printengine::Designed kPowerSpitAbortPause{1000};
constexpr int kCommand42Minimum = 2000;

// Words not listed stay 0. A caller must not list more than p.word holds, as the loop does not
// check.
QVHC_Packet packet(int opcode, std::initializer_list<std::int32_t> words = {}) {
    QVHC_Packet p{};
    p.opcode = opcode;
    int i = 0;
    for (std::int32_t w : words) p.word[i++] = w;
    return p;
}

// Sends the bit pattern, not the value: 1.0f travels as 0x3F800000.
std::int32_t floatWord(float f) { return std::bit_cast<std::int32_t>(f); }

// A zero board mask takes a controller out of broadcasts and status polls, but exchange does not
// ask: a command for one controller is tried regardless.
bool present(int k) { return BoardMask[k].load() != 0; }

// A transfer that ran out of time leaves the connection out of step with its replies: close it, so that later
// commands fail at once instead of reading an old reply. Called under the controller's lock.
void dropIfTimedOut(int k) {
    // Asks about the latest transfer, so the call belongs right after the failed one, before any
    // other read or write.
    if (!printengine::LastTransferTimedOut()) return;
    // Taking the number and storing 0 is one atomic step, so two callers can't both close the same
    // socket; 0 means it was closed already.
    int s = CommandSocket[k].exchange(0);
    if (s) {
        HLOG("QVHC #%d command connection closed: no answer in time", k + 1);
        QVHC_CloseSocket(s);
    }
}

// The single-controller shape: packet (and payload) out, reply word (and further bytes) back, under the
// controller's lock. None when any transfer fails.
std::optional<std::int32_t> exchange(int k, const QVHC_Packet& p, const void* payload = nullptr, int payloadLength = 0,
                                     void* extra = nullptr, int extraLength = 0) {
    // Held from the packet to the last reply byte, so that no other command can come between a
    // packet and its answer.
    printengine::ControllerLock lock(k);
    const int s = CommandSocket[k].load();
    const std::int32_t info = printengine::CommandInfo(k, p.opcode);
    std::int32_t reply = 0;
    // The chain stops at the first failure: after a lost write nothing is read, since no answer
    // would come. A payload or extra length of 0 skips that step.
    bool ok = QVHC_Write(s, &p, sizeof p, info) &&
              (!payloadLength || QVHC_Write(s, payload, payloadLength, printengine::kPayloadInfo)) &&
              QVHC_Read(s, &reply, sizeof reply, info) && (!extraLength || QVHC_Read(s, extra, extraLength, info));
    if (!ok) {
        dropIfTimedOut(k);
        return std::nullopt;
    }
    return reply;
}

// word gives the controller's answer, and 0 also when the exchange failed, so the two can't be
// told apart. done only tells whether an answer came: even an answer of 0 makes it 1.
int word(int k, const QVHC_Packet& p) { return exchange(k, p).value_or(0); }
int done(int k, const QVHC_Packet& p) { return exchange(k, p) ? 1 : 0; }

// The all-controllers shape: the packet to every present controller in index order, then replyBytes from
// each one that took it (none for 0). A failed send or read makes ok false; the others still go on.
struct AllResult {
    // ok speaks of the transfers, not of the answers' values, and stays true when no controller is
    // present. reply[k] counts only where replied[k] is set; when the caller passes rows, the
    // answers go there and reply stays 0.
    bool ok = true;
    bool replied[printengine::kControllers] = {};
    std::int32_t reply[printengine::kControllers] = {};
};
AllResult broadcast(const QVHC_Packet& base, int replyBytes = 4, std::uint8_t (*rows)[kDropCounterBytes] = nullptr,
                    const std::function<void(int, QVHC_Packet&)>& perController = {}) {
    using namespace printengine;
    AllResult r;
    // Taken without an index, this holds all controllers until the last reply is read. The packets
    // all go out before the first read, so the controllers can work side by side instead of one
    // after another.
    ControllerLock lock;
    bool sent[kControllers] = {};
    for (int k = 0; k < kControllers; ++k) {
        if (!present(k)) continue;
        // A fresh copy for each controller, so that what perController changes for one does not
        // reach the next.
        QVHC_Packet p = base;
        if (perController) perController(k, p);
        sent[k] = QVHC_Write(CommandSocket[k].load(), &p, sizeof p, CommandInfo(k, p.opcode)) != 0;
        if (!sent[k]) {
            r.ok = false;
            dropIfTimedOut(k);
        }
    }
    // For a command without an answer, ok then says only that the packets went out.
    if (replyBytes == 0) return r;
    for (int k = 0; k < kControllers; ++k) {
        // Reads only where the packet was sent; elsewhere it would wait for an answer nobody owes.
        if (!sent[k]) continue;
        void* into = rows ? static_cast<void*>(rows[k]) : static_cast<void*>(&r.reply[k]);
        r.replied[k] = QVHC_Read(CommandSocket[k].load(), into, replyBytes, CommandInfo(k, base.opcode)) != 0;
        if (!r.replied[k]) {
            r.ok = false;
            dropIfTimedOut(k);
        }
    }
    return r;
}

// Opcodes 47 and 48: 0 when anything failed or any controller answered 0, else the last answer.
int lastWordUnlessZero(const AllResult& r) {
    // Answers 5 and 7 give 7; 5, 0 and 7 give 0. With no controller present the result is 0 as
    // well.
    if (!r.ok) return 0;
    int last = 0;
    for (int k = 0; k < printengine::kControllers; ++k) {
        if (!r.replied[k]) continue;
        if (r.reply[k] == 0) return 0;
        last = r.reply[k];
    }
    return last;
}

// None for a place outside the layout, checked before the table is indexed; the HEAD_ callers then
// return 0 and send nothing.
std::optional<printengine::PortCode> entryBoard(int column, int row) {
    if (column < 0 || column >= printengine::kLayoutColumns || row < 0 || row >= printengine::kLayoutRows)
        return std::nullopt;
    return printengine::DecodePortCode(HeadsLayoutTable[column][row].port);
}

int clockFlag() { return ParmInt("HeadsParms.XT.CLK1_40Mhz") ? 1 : 0; }

bool powerSpittingDue() {
    if (!ParmInt("InkSupply.Spitting.OnPrintEnable") || ParmInt("InkSupply.Spitting.OnPrintPowerCount") == 0) return false;
    int millimetre = XMm(1.0);
    // Due only with the carriage less than one millimetre from the capping position, on either
    // side. XMm gives that distance in the units the position is compared in.
    return std::abs(CTRL_GetStatus(ctrl_status::kXPosition) - ParmInt("Motion.Carriage.CappingPosition")) < millimetre;
}

// Blocks until the controllers report the end or kPowerSpitPolls polls have passed, then aborts
// and waits once more. Failures are only logged, so the job start that called it goes on.
void powerSpitting() {
    using namespace printengine;
    if (!QVHC_HeadSpit(kSpitPower, 0)) {
        CLOG("Execute PowerSpitting error");
        return;
    }
    CLOG("Execute PowerSpitting");
    for (int poll = 0; poll < kPowerSpitPolls; ++poll) {
        if (QVHC_GetHeadSpit()) return;
        SleepDesigned(kPowerSpitPollPause);
    }
    CLOG(QVHC_HeadSpit(kSpitAbort, 0) ? "PowerSpitting Abort" : "PowerSpitting Abort error");
    SleepDesigned(kPowerSpitAbortPause);
}

}  // namespace

// The outputs are cleared first and filled only once both answers are in, so a failure leaves two
// zeros, never one new value beside an old one.
int QVHC_GetVersions(int k, std::int32_t* version, std::int32_t* boardsVersion) {
    *version = 0;
    *boardsVersion = 0;
    printengine::ControllerLock lock(k);  // both answers from one controller without another command between them
    // exchange locks the same controller again, so ControllerLock has to allow nesting within one
    // thread.
    auto v = exchange(k, packet(0));
    if (!v) return 0;
    auto b = exchange(k, packet(21));
    if (!b) return 0;
    *version = *v;
    *boardsVersion = *b;
    return 1;
}

int QVHC_GetBootState(int k) { return word(k, packet(1)); }
int QVHC_GetBoardStatus(int k, int b) { return word(k, packet(3, {b})); }

// With enable 0 the words stay 0. Otherwise word 0 has all bits set and word 1 carries the
// controller's own mask, or 0 when printMasks is null. The masks are indexed by controller number,
// not by the count of those present.
int QVHC_EnablePrint(int enable, const std::int32_t* printMasks) {
    return broadcast(packet(4), 4, nullptr, [&](int k, QVHC_Packet& p) {
               if (enable) {
                   p.word[0] = -1;
                   p.word[1] = printMasks ? printMasks[k] : 0;
               }
           }).ok;
}

int QVHC_Command5(int k, int totalSwathes, int lineWidth, int bitsPerPixel, int xResolution, int direction) {
    return done(k, packet(5, {totalSwathes, lineWidth, bitsPerPixel, xResolution, direction}));
}
int QVHC_SetLevelMap(int k, int l1, int l2, int l3) { return done(k, packet(6, {0, 0, l1, l2, l3})); }
int QVHC_ResetEncoder(int k, int position) { return done(k, packet(7, {position})); }
// A closed connection is answered with 0 at once, without waiting for the lock.
int QVHC_Command8(int k) { return CommandSocket[k].load() ? word(k, packet(8)) : 0; }
int QVHC_SetEncoderRatio(int k, int multiply, int divide) { return done(k, packet(9, {multiply, divide})); }
int QVHC_Command11(int k, int b) { return word(k, packet(11, {b})); }
int QVHC_SetTemperature(int k, int b, int centiDegrees) { return done(k, packet(12, {b, centiDegrees})); }

int QVHC_StartJob(int k) {
    // Simulation returns a fixed answer before anything is sent, the spitting included.
    if (HeadsSimulation()) return 8;
    // Spitting goes to all controllers: done before this controller's lock is taken, so that two job starts
    // never each hold one lock while waiting for all eight.
    if (powerSpittingDue()) powerSpitting();
    return word(k, packet(13, {(JobFlags.load() & 0x0040) ? 1 : 0}));
}

int QVHC_Command14() { return broadcast(packet(14)).ok; }
// The word is 1 when no job flag is set at this moment, so clearing JobFlags before or after the
// call changes what the controllers are told.
int QVHC_StopJob() { return broadcast(packet(15, {JobFlags.load() == 0 ? 1 : 0})).ok; }
int QVHC_SetPause(int hold) { return broadcast(packet(16, {hold})).ok; }

// The packet announces the length and the data follows under the same lock; length must be the
// exact size of data.
int QVHC_Download(int k, int b, const void* data, int length) {
    return exchange(k, packet(18, {b, length}), data, length).value_or(0);
}

int QVHC_SetBoardMask(int k) { return word(k, packet(19, {BoardMask[k].load()})); }

int QVHC_Command22(int k) {
    // Tests the lowest bit of the speed class: 1 and 3 send 30000, 0 and 2 send 20000.
    // QVHC_HeadSpit uses the same test.
    return done(k, packet(22, {(printengine::JobSpeedClass.load() & 1) ? 30000 : 20000, clockFlag()}));
}

int QVHC_SetPower(int k) { return done(k, packet(23, {0})); }

// The reply word is the offset's bit pattern, and the four sub-voltages follow as extra bytes.
// They are read into a local array first, so a failed exchange leaves the caller's values
// untouched.
int QVHC_GetHeadVoltages(int k, int b, float* offset, float subVoltages[4]) {
    float sub[4] = {};
    auto r = exchange(k, packet(26, {b}), nullptr, 0, sub, sizeof sub);
    if (!r) return 0;
    *offset = std::bit_cast<float>(*r);
    std::memcpy(subVoltages, sub, sizeof sub);
    return 1;
}

int QVHC_SetHeadVoltage(int k, int b, float offset) { return word(k, packet(27, {b, floatWord(offset)})); }
int QVHC_ReadStatus(int k) {
    RecordCall("QVHC_ReadStatus", {k});
    return word(k, packet(29));
}

// counters needs a row for every controller number, present or not; rows of absent controllers
// keep what they held.
int QVHC_ReadDropCounters(std::uint8_t counters[][kDropCounterBytes]) {
    return broadcast(packet(31), kDropCounterBytes, counters).ok;
}

int QVHC_Command32() { return broadcast(packet(32), 0).ok; }

int QVHC_SetFire6(int k) {
    // The density is turned round in steps of 25: 1 sends 75, 4 sends 0.
    return done(k, packet(34, {ParmInt("HeadsLayout.Fire6Interval"), ParmInt("HeadsLayout.Fire6Duration"),
                               100 - 25 * ParmInt("HeadsLayout.Fire6Density")}));
}

int QVHC_Command35(int k, int b) { return word(k, packet(35, {b})); }
int QVHC_Command36(int k, int b, int mask) { return done(k, packet(36, {b, mask})); }

int QVHC_SetHeadSubVoltages(int k, int b, const float v[4]) {
    return word(k, packet(39, {b, floatWord(v[0]), floatWord(v[1]), floatWord(v[2]), floatWord(v[3])}));
}

int QVHC_GetUpdateProgress() {
    // A non-zero answer is the progress plus one, and 0 is left out of the mean. Answers 1, 51 and
    // 0 give (0 + 50) / 2 = 25. If none counts the result is 0, which also avoids a division by
    // zero.
    AllResult r = broadcast(packet(40));
    int sum = 0, count = 0;
    for (int k = 0; k < printengine::kControllers; ++k)
        if (r.replied[k] && r.reply[k] != 0) {
            sum += r.reply[k] - 1;
            ++count;
        }
    return count ? sum / count : 0;
}

int QVHC_Command41(int value) {
    RecordCall("QVHC_Command41", {value});
    return broadcast(packet(41, {value})).ok;
}
int QVHC_Command42(int value) { return broadcast(packet(42, {std::max(value, kCommand42Minimum)})).ok; }

int QVHC_SendText(const char* text, int number, char character) {
    QVHC_Packet p = packet(43);
    auto* bytes = reinterpret_cast<char*>(p.word);
    // strncpy fills a shorter text up to eight bytes with zeros and cuts a longer one without a
    // terminator, so "ABCDEFGHIJ" goes out as "ABCDEFGH". The number after it keeps only its low
    // byte.
    std::strncpy(bytes, text ? text : "", 8);
    bytes[8] = static_cast<char>(number);
    bytes[9] = character;
    AllResult r = broadcast(p);
    int last = 0;
    for (int k = 0; k < printengine::kControllers; ++k)
        if (r.replied[k]) last = r.reply[k];
    return last;
}

int QVHC_SetHeadXT(int k, int b, const char code[4], int value1, int value2) {
    // The 0 only holds the place of word 1, which the four raw characters of code then overwrite;
    // code needs no terminator.
    QVHC_Packet p = packet(44, {b, 0, value1, value2, clockFlag()});
    std::memcpy(&p.word[1], code, 4);
    return done(k, p);
}

int QVHC_ReadHeadSerial(int k, int b, char identity[kHeadIdentityBytes]) {
    return exchange(k, packet(45, {b}), nullptr, 0, identity, kHeadIdentityBytes).value_or(0);
}

int QVHC_GetHeadSpit() {
    RecordCall("QVHC_GetHeadSpit", {});
    QVHC_Packet p = packet(46);
    // Shares its opcode with QVHC_HeadSpit, which puts its subcommand in this same word.
    p.word[5] = 1;
    AllResult r = broadcast(p);
    bool allDone = true;
    for (int k = 0; k < printengine::kControllers; ++k) {
        if (!present(k)) continue;
        // Finished means bit 0 set and a non-zero upper half: 0x00010001 is finished, 0x00000001
        // is not. A present controller that did not answer counts as unfinished; with none present
        // the function returns 1.
        bool finished = r.replied[k] && (r.reply[k] & 1) && (static_cast<std::uint32_t>(r.reply[k]) >> 16) != 0;
        if (finished) HLOG("QVHC_GetHeadSpit ok on Dravmaster[%d]!", k);
        allDone = allDone && finished;
    }
    return r.ok && allDone ? 1 : 0;
}

int QVHC_HeadSpit(int subcommand, int value) {
    using namespace printengine;
    RecordCall("QVHC_HeadSpit", {subcommand, value});
    // Takes every number between the two limits as valid, so a new subcommand must lie within them
    // or move a limit.
    if (subcommand < kSpitOnIdle || subcommand > kSpitOnPrintPrepare) return 0;
    QVHC_Packet p = packet(46);
    p.word[1] = (JobSpeedClass.load() & 1) ? 40 : 10;
    p.word[3] = ParmInt("InkSupply.Spitting.ClockDiv");
    int sent = subcommand;
    switch (subcommand) {
    case kSpitOnIdle:
        p.word[2] = ParmInt("InkSupply.Spitting.OnIdleCount");
        p.word[4] = ParmInt("InkSupply.Spitting.OnIdleDot");
        break;
    case kSpitOnPrint:
    case kSpitOnPrintPrepare:
        p.word[0] = value;
        p.word[2] = ParmInt("InkSupply.Spitting.OnPrintCount");
        p.word[4] = ParmInt("InkSupply.Spitting.OnPrintDot");
        break;
    case kSpitPower:
        p.word[2] = ParmInt("InkSupply.Spitting.OnPrintPowerCount");
        p.word[4] = ParmInt("InkSupply.Spitting.OnPrintDot");
        // The controllers are sent power spitting as idle spitting; only the count and dot
        // settings differ.
        sent = kSpitOnIdle;
        break;
    // A subcommand without a case of its own goes out with words 0, 2 and 4 left at 0.
    default: break;
    }
    p.word[5] = sent;
    p.word[6] = clockFlag();
    return broadcast(p).ok ? 1 : 0;
}

int QVHC_Command47(int on) {
    RecordCall("QVHC_Command47", {on});
    return lastWordUnlessZero(broadcast(packet(47, {on, ParmInt("Settings.HeadsElapsedFromOn")})));
}

int QVHC_Command48(int value1, int value2) {
    RecordCall("QVHC_Command48", {value1, value2});
    return lastWordUnlessZero(broadcast(packet(48, {value1, value2})));
}

// Works on the caller's socket without a lock, so nothing else may use that socket meanwhile, and
// after a failure it is still the caller's to close. k serves only for the transfer info and the
// log.
int QVHC_SendPackage(int socket, int k, const void* package, int length) {
    QVHC_Packet p = packet(25, {length});
    std::int32_t reply = 0;
    const std::int32_t info = printengine::CommandInfo(k, 25);
    if (!QVHC_Write(socket, &p, sizeof p, info) || !QVHC_Write(socket, package, length, printengine::kPayloadInfo) ||
        !QVHC_Read(socket, &reply, sizeof reply, info))
        return 0;
    HLOG("QVHC #%d package update answered %d", k + 1, reply);
    return reply;
}

int QVHC_SetTime(int socket, int k) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // Taken from the same clock reading as the seconds, so the two belong together.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    // Eight 16-bit fields fill four packet words, in UTC. std::tm counts years from 1900 and
    // months from 0, so 125 and 2 go out as 2025 and 3; the weekday starts with Sunday as 0.
    const std::uint16_t record[8] = {static_cast<std::uint16_t>(utc.tm_year + 1900), static_cast<std::uint16_t>(utc.tm_mon + 1),
                                     static_cast<std::uint16_t>(utc.tm_wday),         static_cast<std::uint16_t>(utc.tm_mday),
                                     static_cast<std::uint16_t>(utc.tm_hour),         static_cast<std::uint16_t>(utc.tm_min),
                                     static_cast<std::uint16_t>(utc.tm_sec),          static_cast<std::uint16_t>(ms)};
    QVHC_Packet p = packet(33);
    std::memcpy(p.word, record, sizeof record);
    std::int32_t reply = 0;
    const std::int32_t info = printengine::CommandInfo(k, 33);
    return QVHC_Write(socket, &p, sizeof p, info) && QVHC_Read(socket, &reply, sizeof reply, info) ? 1 : 0;
}

int HEAD_SetPrintPause(int hold) { return QVHC_SetPause(hold); }

int HEAD_ReadStatusAll() {
    // During an emergency stop no controller is asked, and the result looks like a status without
    // any bit set.
    if (CTRL_GetStatus(ctrl_status::kEmergencyStop)) return 0;
    int status = 0;
    for (int k = 0; k < printengine::kControllers; ++k) {
        if (!present(k)) continue;
        // A bit set by any controller shows in the result, but not whose it was: 0x1 and 0x4 give
        // 0x5. A failed read adds nothing.
        status |= QVHC_ReadStatus(k);
        printengine::SleepDesigned(kStatusPollPause);
    }
    return status;
}

int HEAD_SetHeadTemperature(int column, int row, float degrees) {
    auto at = entryBoard(column, row);
    // Sent in hundredths of a degree, cut towards zero: 36.5 becomes 3650.
    return at ? QVHC_SetTemperature(at->controller, at->board, static_cast<int>(degrees * 100)) : 0;
}

int HEAD_SetBoardFloat(int column, int row, float value) {
    auto at = entryBoard(column, row);
    return at ? QVHC_SetHeadVoltage(at->controller, at->board, value) : 0;
}

int HEAD_SetBoardBlock(int column, int row, const void* block16) {
    auto at = entryBoard(column, row);
    if (!at) return 0;
    float v[4];
    // block16 must supply 16 bytes, the four sub-voltages in order; copying them lets the pointer
    // be unaligned.
    std::memcpy(v, block16, sizeof v);
    return QVHC_SetHeadSubVoltages(at->controller, at->board, v);
}

int HEAD_Command8(int k) { return QVHC_Command8(k); }

float HEAD_Command11(int column, int row) {
    auto at = entryBoard(column, row);
    // Dividing by a float keeps the fraction: an answer of 3650 gives 36.5.
    return at ? QVHC_Command11(at->controller, at->board) / 100.0f : 0.0f;
}

// Each controller is reset in an exchange of its own, one after another. The results are not
// collected, so the log line says that the reset was sent round, not that every controller took
// it.
void ResetEncoder(int position) {
    for (int k = 0; k < printengine::kControllers; ++k)
        if (present(k)) QVHC_ResetEncoder(k, position);
    HLOG("ResetEncoder(%d)", position);
}
