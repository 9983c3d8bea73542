/*
 * Runs the command protocol of one control-port connection. Each round reads a 16-byte word, picks
 * the handler by its leading name and sends the handler's reply byte; a handler that returns
 * nullopt closes the connection instead. File data passes in pieces from the reader to a sink of
 * the back end and replaces its target only at commit. The handlers that write files or set the
 * clock hold the back end's lock from their first step to their return. Data that is refused for
 * its target is still read, so that the stream stays in step with the next command word.
 */
#include "network/rip/control_port.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace rip {
namespace {
// The names are matched as beginnings of the word. None of them begins another, so the order of
// the tests in Round does not matter.
constexpr const char* kLocal = "local";
constexpr const char* kFwUpdate = "fw_update";
constexpr const char* kCopyFile = "copyfile";
constexpr const char* kSetDate = "set_date";
constexpr const char* kVlConnect = "vl_connect";

bool isDriveC(const std::string& path) {
    return path.size() >= 2 && (path[0] == 'C' || path[0] == 'c') && path[1] == ':';
}
}  // namespace

// Turns backslashes into slashes first, so the later tests need to know one separator only. For
// example "C:\Jobs\.\a.txt" becomes "C:/Jobs/./a.txt", loses the drive and its slash, and comes
// out as "Jobs/a.txt".
std::optional<std::string> CopyFileTarget(const std::uint8_t (&field)[kCopyPathSize], std::string& reason) {
    const auto* end = std::find(field, field + kCopyPathSize, 0);
    // No zero among the 64 bytes; the longest path accepted is therefore 63 characters.
    if (end == field + kCopyPathSize) {
        reason = "path without terminator";
        return std::nullopt;
    }
    std::string path(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
    std::replace(path.begin(), path.end(), '\\', '/');
    if (isDriveC(path)) {
        path.erase(0, 2);
        // "C:name" names the data root's current folder as well as "C:/name".
        while (!path.empty() && path[0] == '/') path.erase(0, 1);
    } else if (path.size() >= 2 && path[1] == ':') {
        reason = "other drive";
        return std::nullopt;
    } else if (!path.empty() && path[0] == '/') {
        reason = "absolute path";
        return std::nullopt;
    }
    std::string clean;
    std::size_t start = 0;
    // The bound includes size() so that an empty last part ends the loop normally. "a/b" gives "a"
    // with start 2, then "b" with start 4, which is past size 3.
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            reason = "path leaves the data folder";
            return std::nullopt;
        }
        if (!clean.empty()) clean += '/';
        clean += part;
    }
    if (clean.empty()) {
        reason = "empty path";
        return std::nullopt;
    }
    return clean;
}

// Bytes after the name are not looked at, so the sender's padding does not matter. The length test
// comes first to keep memcmp inside the word.
bool MatchesCommand(const std::uint8_t (&word)[kCommandWordSize], const char* name) {
    const std::size_t n = std::strlen(name);
    return n <= kCommandWordSize && std::memcmp(word, name, n) == 0;
}

// The back end is held by reference and must outlive the session.
ControlPortSession::ControlPortSession(ControlPortBackEnd& backEnd, PortReader read, PortWriter write)
    : backEnd_(backEnd), read_(std::move(read)), write_(std::move(write)) {}

// A line longer than 255 characters is cut there and still ends with a zero.
void ControlPortSession::log(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    backEnd_.Log(text);
}

void ControlPortSession::Run() {
    while (Round()) {
    }
}

bool ControlPortSession::Round() {
    std::uint8_t word[kCommandWordSize] = {};
    // An idle connection may wait for its next word as long as it likes; a word, once begun, must come whole.
    int got = read_(word, 1);
    // The reader gives a negative count for a connection that is over and 0 when nothing came in
    // time; only the second leads to another round.
    if (got < 0) return false;
    if (got == 0) return true;
    if (!readData(word + 1, kCommandWordSize - 1)) return false;
    // An unknown word keeps this 0 as its answer, and the connection stays open.
    Reply reply = 0;
    if (MatchesCommand(word, kLocal)) reply = local();
    else if (MatchesCommand(word, kFwUpdate)) reply = fwUpdate();
    else if (MatchesCommand(word, kCopyFile)) reply = copyFile();
    else if (MatchesCommand(word, kSetDate)) reply = setDate();
    else if (MatchesCommand(word, kVlConnect)) reply = vlConnect();
    // Tests whether there is a reply, not its value: a reply of 0 is still sent.
    if (!reply) return false;
    return write_(&*reply, 1) >= 0;
}

// All or nothing: a short count ends the connection like an error does, because the rest of the
// data could no longer be told from a command word.
bool ControlPortSession::readData(void* buffer, int count) {
    const int got = read_(buffer, count);
    if (got == count) return true;
    if (got == 0) log("ControlPort: data not received in time");
    return false;
}

// A length of 150000 arrives as pieces of 65536, 65536 and 18928 bytes. With length 0 nothing is
// read and written only says whether there is a sink, so an empty file can be committed.
bool ControlPortSession::receiveInto(FileSink* sink, std::uint32_t length, bool& written) {
    std::vector<std::uint8_t> piece(std::min<std::size_t>(length, kTransferPiece));
    bool& writing = written;
    writing = sink != nullptr;
    while (length > 0) {
        const int n = static_cast<int>(std::min<std::size_t>(length, piece.size()));
        if (!readData(piece.data(), n)) return false;
        // A failed write drops the rest, but the data is still read so the next word is found.
        if (writing && !sink->Write(piece.data(), static_cast<std::size_t>(n))) writing = false;
        length -= static_cast<std::uint32_t>(n);
    }
    return true;
}

ControlPortSession::Reply ControlPortSession::local() {
    log("NETW_ControlPortThread EnterLocalMode command received");
    return backEnd_.EnterLocalMode() ? 1 : 0;
}

ControlPortSession::Reply ControlPortSession::fwUpdate() {
    std::lock_guard lock(backEnd_.Lock());
    std::uint32_t length = 0;
    // The four bytes go straight into the integer, so the sender must use this machine's byte
    // order.
    if (!readData(&length, sizeof length)) return std::nullopt;
    if (length > kMaxUpdateBytes) {
        log("ControlPort cmd: fw_update of %u bytes refused (limit %u), connection closed", length, kMaxUpdateBytes);
        // The data is left unread, so no further command word could be found; closing is the only
        // way on.
        return std::nullopt;
    }
    std::unique_ptr<FileSink> sink = backEnd_.CreateFile(kUpdatePackagePath);
    if (!sink) log("ControlPort cmd: fw_update: cannot create %s", kUpdatePackagePath);
    bool written = false;
    if (!receiveInto(sink.get(), length, written)) return std::nullopt;
    // Asked only after the whole package has been read, so the 0 reaches a sender that has
    // finished. The sink is dropped uncommitted, which leaves an earlier package in place.
    if (backEnd_.JobState() != 0) {
        log("ControlPort cmd: fw_update refused while a job is in progress");
        return 0;
    }
    if (!sink) return 0;
    if (!written || !sink->Commit()) {
        log("ControlPort cmd: fw_update: %s could not be written", kUpdatePackagePath);
        return 0;
    }
    // Lets go of the sink before the stored file is read as a package and perhaps removed.
    sink.reset();
    if (!backEnd_.IsUpdatePackage(kUpdatePackagePath)) {
        log("ControlPort cmd: fw_update: the received file is no update package, removed");
        backEnd_.RemoveFile(kUpdatePackagePath);
        return 0;
    }
    log("ControlPort cmd: fw_update (%u bytes)", length);
    // The reply is sent here because it must go out before the panel loop is ended; nullopt then
    // keeps Round from sending a second one.
    const std::uint8_t stored = 1;
    write_(&stored, 1);
    backEnd_.EndPanelLoop(kUpdateResult);
    return std::nullopt;
}

ControlPortSession::Reply ControlPortSession::copyFile() {
    std::lock_guard lock(backEnd_.Lock());
    // Sent once the lock is held, so the sender holds back its path and data until its turn has
    // come.
    if (write_(&kReadyByte, 1) < 0) return std::nullopt;
    std::uint8_t field[kCopyPathSize];
    std::uint32_t length = 0;
    if (!readData(field, kCopyPathSize) || !readData(&length, sizeof length)) return std::nullopt;
    if (length > kMaxCopyBytes) {
        log("ControlPort cmd: copyfile of %u bytes refused (limit %u), connection closed", length, kMaxCopyBytes);
        return std::nullopt;
    }
    const auto* end = std::find(field, field + kCopyPathSize, 0);
    // Without a zero in the field, end is the field's end, so the logged text never runs past the
    // 64 bytes.
    const std::string shown(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
    std::string reason;
    const std::optional<std::string> target = CopyFileTarget(field, reason);
    std::unique_ptr<FileSink> sink;
    if (!target) log("ControlPort cmd: copyfile refused (%s): %s", reason.c_str(), shown.c_str());
    else if (!(sink = backEnd_.CreateFile(*target))) log("ControlPort cmd: copyfile %s: cannot create the file", shown.c_str());
    bool written = false;
    // With no sink this reads the data and drops it, after a refused path as well as after a
    // failed create.
    if (!receiveInto(sink.get(), length, written)) return std::nullopt;
    if (!sink) return 0;
    if (!written || !sink->Commit()) {
        log("ControlPort cmd: copyfile %s failed", shown.c_str());
        return 0;
    }
    if (shown == kAdminsFile) backEnd_.LoadUsers();
    log("ControlPort cmd: copyfile %s", shown.c_str());
    return 0;
}

ControlPortSession::Reply ControlPortSession::setDate() {
    std::lock_guard lock(backEnd_.Lock());
    if (write_(&kReadyByte, 1) < 0) return std::nullopt;
    SystemTimeRecord t{};
    if (!readData(&t, sizeof t)) return std::nullopt;
    // Other editions read and log the time as well, but leave the clock alone.
    if (backEnd_.EmbeddedEdition()) {
        std::int64_t seconds = 0;
        if (SystemTimeSeconds(t, seconds)) backEnd_.SetClock(seconds, t.milliseconds);
        else log("ControlPort cmd: set_date: not a valid time, the clock is left alone");
    }
    log("ControlPort cmd: set_date=%02d/%02d/%d %02d:%02d:%02d (UTC)", t.day, t.month, t.year, t.hour, t.minute,
        t.second);
    return 0;
}

// Takes no lock, since the loop can last as long as the connection and would keep the file and
// clock commands of others waiting.
ControlPortSession::Reply ControlPortSession::vlConnect() {
    char version[kVersionTextSize];
    if (!readData(version, kVersionTextSize)) return std::nullopt;
    // The text may fill all 16 bytes without a zero, hence strnlen. "2.1" is stored as "V2.1".
    backEnd_.AddVersion(kVluxtorVersionName, "V" + std::string(version, strnlen(version, sizeof version)));
    const std::unique_ptr<PushWaiter> push = backEnd_.RegisterPush();
    for (;;) {
        // Each connection fills its own record: two units never see each other's half-written one.
        ConfigurationRecord record = backEnd_.Configuration();
        record.time = backEnd_.UtcNow();
        if (write_(&record, sizeof record) < 0) return std::nullopt;
        // Without the push the unit gets one record and the reply byte, and may send further
        // commands. With it, each further wake sends a fresh record until the peer closes or the
        // push stops, and no reply byte follows.
        if (!push) return 0;
        const PushWake wake = push->Wait();
        if (wake == PushWake::PeerClosed) {
            log("ControlPort: auxiliary unit disconnected");
            return std::nullopt;
        }
        if (wake == PushWake::Stopped) return std::nullopt;
    }
}
}  // namespace rip
