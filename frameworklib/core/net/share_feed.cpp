/*
 * Runs the share protocol on memory instead of a live link: Feed splits received bytes into
 * messages, and Transmit collects outgoing ones until TakeSent hands them over.
 */
#include "frameworklib/core/net/share_feed.h"

#include <cstring>

QVFshareFeed::QVFshareFeed(bool serverSide, const char* linkName) : QVFshare(linkName) {
    SetServerSide(serverSide);
    RegisterLog("QVFshare");
    OpenQueue();
}

QVFshareFeed::~QVFshareFeed() {
    SetReady(false);
    CloseQueue();
    LeaveJoinedLists();
}

void QVFshareFeed::Subscribe() {
    SendRequests();
    SetReady(true);
}

std::size_t QVFshareFeed::Feed(const std::uint8_t* bytes, std::size_t count) {
    std::size_t at = 0, messages = 0;
    bool cut = false;
    const PayloadReader read = [&](std::uint8_t* out, std::size_t length) {
        // Too few bytes left: the rest is dropped and the loop ends, though the cut message still
        // counts. With 10 left and 16 wanted, at jumps to count.
        if (count - at < length) {
            at = count;
            cut = true;
            return false;
        }
        if (length) std::memcpy(out, bytes + at, length);
        at += length;
        return true;
    };
    while (!cut && count - at >= qvf::share::kHeaderSize) {
        const std::uint8_t* header = bytes + at;
        at += qvf::share::kHeaderSize;
        HandleMessage(header, read);
        ++messages;
    }
    return messages;
}

std::vector<std::vector<std::uint8_t>> QVFshareFeed::TakeSent() {
    // Queued slots are appended behind what Transmit has stored, so they come last in the batch.
    std::uint8_t slot[kSlotSize];
    while (std::size_t length = TakeQueued(slot)) outgoing_.emplace_back(slot, slot + length);
    std::vector<std::vector<std::uint8_t>> sent;
    sent.swap(outgoing_);
    return sent;
}

bool QVFshareFeed::Transmit(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    outgoing_.emplace_back(bytes, bytes + length);
    return true;
}
