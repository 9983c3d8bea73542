/*
 * Plays a CAN node whose firmware can be replaced. An SDO write moves it from the application into
 * the boot loader, which then announces itself, shakes hands, erases, and receives firmware as
 * binary records or as S-record text lines, answering with checksums. Received frames and ticks
 * drive one state machine; the caller passes in the time, so without regular onTick calls no ready
 * byte repeats, no erase ends and no quiet host times out. One configured fault can spoil a chosen
 * step, while stream errors are only counted and do not stop a transfer.
 */
#include "sim/bootloader/boot_loader.h"

#include <algorithm>

#include "corelib/utils/srecord.h"

namespace qv::sim {

namespace {

// The node number is added to each base: node 5 takes SDO requests on 0x605 and answers on 0x585,
// and takes boot bytes on 0x645 and answers on 0x5C5.
constexpr std::uint32_t kSdoRequestId = 0x600;
constexpr std::uint32_t kSdoReplyId = 0x580;
constexpr std::uint32_t kBootReplyId = 0x5C0;
constexpr std::uint32_t kBootRequestId = 0x640;
constexpr std::uint8_t kReady = 'k';
constexpr std::uint8_t kHandshake = 'M';
constexpr std::uint8_t kErased = 'h';
constexpr std::uint8_t kEndMarker = 0x04;
constexpr std::uint8_t kLineFlag = 0x80;  // a text line's first byte: 0x80 + its length; 0x80 alone ends
constexpr std::uint8_t kLineEcho = 'c';
constexpr std::uint8_t kLinesEnd = 'o';
constexpr std::uint8_t kRestart = 'R';
constexpr std::uint8_t kRestarted = 'r';
constexpr int kBlockSize = 80;
constexpr int kChatterTicks = 10;

// Object 0x4800 sub 0: writing 0x28 starts the boot loader.
constexpr std::uint8_t kBootObjectLow = 0x00, kBootObjectHigh = 0x48;
constexpr std::uint8_t kBootCommand = 0x28;

}  // namespace

std::optional<BootFault> bootFaultFromName(const std::string& name) {
    static const std::map<std::string, BootFault> names = {
        {"none", BootFault::None},
        {"no-reset-reply", BootFault::NoResetReply},
        {"bad-reset-reply", BootFault::BadResetReply},
        {"no-ready", BootFault::NoReady},
        {"remote-ready", BootFault::RemoteReady},
        {"chatter", BootFault::Chatter},
        {"wrong-handshake", BootFault::WrongHandshake},
        {"no-erased", BootFault::NoErased},
        {"wrong-echo", BootFault::WrongEcho},
        {"no-echo", BootFault::NoEcho},
        {"wrong-final-echo", BootFault::WrongFinalEcho},
    };
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

BootLoader::BootLoader(BootSettings settings, Send send)
    : settings_(settings), send_(std::move(send)),
      state_(settings.startInBootLoader ? BootState::WaitingForHost : BootState::Application) {}

// A CAN frame holds at most 8 data bytes, so the list must not be longer.
void BootLoader::reply(std::initializer_list<std::uint8_t> bytes, bool remote) {
    canbus::CanFrame frame;
    frame.id = kBootReplyId + static_cast<std::uint32_t>(settings_.node);
    frame.remote = remote;
    frame.length = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), frame.data);
    send_(frame);
}

void BootLoader::echo(std::uint8_t sum) { reply({sum}); }

// Making the ready byte due now and ticking at once sends the first one without waiting for the
// caller's next tick.
void BootLoader::enter(Clock::time_point now) {
    state_ = BootState::WaitingForHost;
    enteredAt_ = now;
    nextReady_ = now;
    onTick(now);
}

void BootLoader::onFrame(const canbus::CanFrame& frame, Clock::time_point now) {
    if (frame.extended || frame.remote) return;
    auto node = static_cast<std::uint32_t>(settings_.node);
    if (frame.id == kSdoRequestId + node) onSdo(frame, now);
    if (frame.id == kBootRequestId + node) onHostBytes(frame, now);
}

void BootLoader::onSdo(const canbus::CanFrame& frame, Clock::time_point now) {
    if (state_ != BootState::Application) return;  // the boot loader speaks no SDO
    canbus::CanFrame answer;
    answer.id = kSdoReplyId + static_cast<std::uint32_t>(settings_.node);
    answer.length = 8;
    // 0x2F is the SDO write of a single byte, and the index travels low byte first, so a boot
    // request begins 2F 00 48 00 28.
    bool bootRequest = frame.length == 8 && frame.data[0] == 0x2F && frame.data[1] == kBootObjectLow &&
                       frame.data[2] == kBootObjectHigh && frame.data[3] == 0x00 && frame.data[4] == kBootCommand;
    // Requests are counted before the faults apply, so one left unanswered or refused counts too;
    // in both cases the node stays in the application.
    if (bootRequest) ++resetRequests_;
    if (bootRequest && settings_.fault == BootFault::NoResetReply) return;
    if (bootRequest && settings_.fault != BootFault::BadResetReply) {
        const std::uint8_t ok[8] = {0x60, kBootObjectLow, kBootObjectHigh, 0x00, 0, 0, 0, 0};
        std::copy(ok, ok + 8, answer.data);
        // The confirmation must go out before enter, which sends the first ready byte itself.
        send_(answer);
        enter(now);
        return;
    }
    // Abort: "data cannot be transferred" for a refused boot request, "object does not exist" otherwise.
    std::uint32_t code = bootRequest ? 0x08000020u : 0x06020000u;
    const std::uint8_t abort[8] = {0x80, frame.data[1], frame.data[2], frame.data[3],
                                   static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
                                   static_cast<std::uint8_t>(code >> 16), static_cast<std::uint8_t>(code >> 24)};
    std::copy(abort, abort + 8, answer.data);
    send_(answer);
}

void BootLoader::onHostBytes(const canbus::CanFrame& frame, Clock::time_point now) {
    if (frame.length == 0) return;
    switch (state_) {
        case BootState::Application:
            return;
        case BootState::WaitingForHost:
            if (frame.data[0] == kReady) {
                state_ = BootState::Handshake;
                lastHostFrame_ = now;
            }
            return;
        case BootState::Handshake:
            // Any frame from the host restarts the timeout, even one that is not the handshake.
            lastHostFrame_ = now;
            if (frame.data[0] != kHandshake) return;
            reply({settings_.fault == BootFault::WrongHandshake ? std::uint8_t{'?'} : kHandshake});
            state_ = BootState::Erasing;
            erasedAt_ = now + settings_.eraseTime;
            // With an erase time of zero this tick finishes the erase at once, after the handshake
            // reply.
            onTick(now);
            return;
        case BootState::Erasing:
            return;  // the host waits for "h" before it sends anything
        case BootState::Receiving:
            lastHostFrame_ = now;
            // The first byte fixes the form for the whole transfer, so a binary transfer must open
            // with a count below 0x80; later records may have larger counts.
            if (form_ == Form::Unknown) form_ = frame.data[0] >= kLineFlag ? Form::Lines : Form::Records;
            if (form_ == Form::Lines) {
                onLineFrame(frame);
                return;
            }
            // The state is tested for each byte because the end marker leaves Receiving, and bytes
            // behind it in the same frame are ignored.
            for (int i = 0; i < frame.length && state_ == BootState::Receiving; ++i) onStreamByte(frame.data[i]);
            return;
    }
}

void BootLoader::onStreamByte(std::uint8_t byte) {
    // 0x04 ends the stream only where a count byte is due; inside a record it is data. No record
    // can therefore have a count of 4.
    bool endMarker = record_.empty() && byte == kEndMarker;
    if (!endMarker) {
        record_.push_back(byte);
        if (record_[0] == 0) {
            ++streamErrors_;
            record_.clear();
        } else if (record_.size() == static_cast<std::size_t>(record_[0])) {
            finishRecord();
        }
    }
    blockSum_ = static_cast<std::uint8_t>(blockSum_ + byte);
    // Blocks ignore record and frame borders. A stream of 200 bytes, end marker included, is
    // echoed after 80 and 160 bytes, and the final echo covers the last 40. If the marker
    // completes a block, the block echo comes first and the final echo is 0.
    if (++blockBytes_ == kBlockSize) {
        if (auto value = echoValue(blockSum_)) echo(*value);
        blockSum_ = 0;
        blockBytes_ = 0;
    }
    if (endMarker) {
        echo(settings_.fault == BootFault::WrongFinalEcho ? static_cast<std::uint8_t>(blockSum_ + 1) : blockSum_);
        ++transfersDone_;
        state_ = BootState::Application;  // the new firmware runs
    }
}

// The count byte counts itself out of the checksum it replaces: count - 1 bytes follow it.
void BootLoader::finishRecord() {
    int width = settings_.addressBytes;
    int fields = static_cast<int>(record_.size()) - 1;
    if (fields < width) {
        ++streamErrors_;  // a record of another address width (an S5 count, say) holds nothing to store
    } else {
        // With four address bytes, 07 00 00 10 00 AA BB stores AA at 0x1000 and BB at 0x1001. A
        // record with an address and no data gives the start address.
        std::uint32_t address = 0;
        for (int i = 0; i < width; ++i) address = (address << 8) | record_[1 + static_cast<std::size_t>(i)];
        if (fields == width) {
            startAddress_ = address;
        } else {
            store(address, record_.data() + 1 + width, static_cast<std::size_t>(fields - width));
        }
    }
    record_.clear();
}

std::optional<std::uint8_t> BootLoader::echoValue(std::uint8_t sum) {
    // Must be called once per echo due, since it does the counting: faultAt 3 spoils the third
    // echo after an erase, and the others pass unchanged.
    bool hit = ++echoes_ == settings_.faultAt;
    if (hit && settings_.fault == BootFault::NoEcho) return std::nullopt;
    return hit && settings_.fault == BootFault::WrongEcho ? static_cast<std::uint8_t>(sum + 1) : sum;
}

void BootLoader::store(std::uint32_t address, const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) memory_[address++] = bytes[i];
}

void BootLoader::onLineFrame(const canbus::CanFrame& frame) {
    const std::uint8_t* bytes = frame.data;
    // This sum runs over the whole transfer, flag bytes included, and is not reset between lines.
    for (int i = 0; i < frame.length; ++i) runningSum_ = static_cast<std::uint8_t>(runningSum_ + bytes[i]);
    // Inside a line no byte is read as a flag or command, so each new line must begin in a new
    // frame.
    if (lineRemaining_ > 0) {
        line_.append(reinterpret_cast<const char*>(bytes), frame.length);
        lineRemaining_ -= frame.length;
        if (lineRemaining_ <= 0) finishLine();
        return;
    }
    // The line count follows low byte first: 80 2C 01 00 00 announces 300 lines. A different count
    // is an error but is still answered, and the node stays in Receiving until the restart byte or
    // the timeout.
    if (bytes[0] == kLineFlag && frame.length == 5) {
        std::uint32_t lines = bytes[1] | (bytes[2] << 8) | (bytes[3] << 16) | (static_cast<std::uint32_t>(bytes[4]) << 24);
        if (lines != linesReceived_) ++streamErrors_;
        std::uint8_t sum = settings_.fault == BootFault::WrongFinalEcho ? static_cast<std::uint8_t>(runningSum_ + 1)
                                                                         : runningSum_;
        reply({kLinesEnd, sum});
        ++transfersDone_;
        return;
    }
    // This test must precede the next one, which rejects every first byte up to 0x80.
    if (bytes[0] == kRestart && frame.length == 1) {
        reply({kRestarted});
        state_ = BootState::Application;
        return;
    }
    if (bytes[0] <= kLineFlag) {
        ++streamErrors_;
        return;
    }
    // A line of 44 characters starts with 0xAC and 7 characters, leaving 37 for the following
    // frames.
    line_.assign(reinterpret_cast<const char*>(bytes + 1), frame.length - 1);
    lineRemaining_ = (bytes[0] - kLineFlag) - (frame.length - 1);
    if (lineRemaining_ <= 0) finishLine();
}

// A text line is an S-record with its line end; its type gives the address width.
void BootLoader::finishLine() {
    // Malformed lines count as well, so the total can still match the host's.
    ++linesReceived_;
    lineRemaining_ = 0;
    std::string text = line_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::vector<std::uint8_t> bytes;
    // S1051000AABB85 passes: count 05 covers the five bytes after it, and 85 is the complement of
    // the low byte of the sum 17A. It stores AA and BB from 0x1000.
    bool ok = text.size() >= 4 && text[0] == 'S' && text.size() % 2 == 0;
    for (std::size_t i = 2; ok && i + 1 < text.size(); i += 2) {
        int hi = srecord::hexDigit(text[i]), lo = srecord::hexDigit(text[i + 1]);
        ok = hi >= 0 && lo >= 0;
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    std::uint8_t sum = 0;
    for (std::size_t i = 0; ok && i + 1 < bytes.size(); ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    ok = ok && !bytes.empty() && bytes[0] + 1u == bytes.size() && static_cast<std::uint8_t>(~sum) == bytes.back();
    // Headers and counts hold nothing to store.
    int width = ok && (srecord::isDataType(text[1]) || srecord::isEndType(text[1]))
                    ? std::max(srecord::addressBytesOf(text[1]), 0)
                    : 0;
    // The length test also keeps the unsigned subtraction below from wrapping when a line is too
    // short for its address.
    if (!ok || (width > 0 && bytes.size() < static_cast<std::size_t>(width) + 2)) {
        ++streamErrors_;
    } else if (width > 0) {
        std::uint32_t address = 0;
        for (int i = 0; i < width; ++i) address = (address << 8) | bytes[1 + static_cast<std::size_t>(i)];
        std::size_t data = bytes.size() - 2 - static_cast<std::size_t>(width);
        if (srecord::isEndType(text[1])) {
            startAddress_ = address;
        } else {
            store(address, bytes.data() + 1 + width, data);
        }
    }
    // A rejected line is echoed like a good one, because the echo covers the bytes received and
    // not their meaning.
    if (auto value = echoValue(runningSum_)) reply({kLineEcho, *value});
}

void BootLoader::onTick(Clock::time_point now) {
    switch (state_) {
        case BootState::WaitingForHost:
            if (now < nextReady_ || settings_.fault == BootFault::NoReady) return;
            // Counting from now, not from the missed due time, keeps a late tick from causing a
            // burst of ready bytes.
            nextReady_ = now + settings_.readyInterval;
            if (settings_.fault == BootFault::Chatter && now < enteredAt_ + settings_.readyInterval * kChatterTicks) {
                reply({'x'});
                return;
            }
            if (settings_.fault == BootFault::RemoteReady) {
                reply({kReady}, /*remote=*/true);
            } else {
                reply({kReady});
            }
            return;
        case BootState::Erasing:
            if (now < erasedAt_) return;
            // The previous image and all stream state last until here, so each transfer starts
            // empty. The counts of finished transfers and reset requests are kept.
            memory_.clear();
            startAddress_.reset();
            record_.clear();
            blockSum_ = 0;
            blockBytes_ = 0;
            echoes_ = 0;
            streamErrors_ = 0;
            form_ = Form::Unknown;
            line_.clear();
            lineRemaining_ = 0;
            runningSum_ = 0;
            linesReceived_ = 0;
            state_ = BootState::Receiving;
            // Without this, a long erase would count as silence of the host and trip the timeout.
            lastHostFrame_ = now;
            if (settings_.fault != BootFault::NoErased) reply({kErased});
            return;
        case BootState::Handshake:
        case BootState::Receiving:
            // A host that went quiet (it failed or was stopped) may come back: wait for it anew.
            if (now - lastHostFrame_ > settings_.hostTimeout) enter(now);
            return;
        default:
            return;
    }
}

}  // namespace qv::sim
