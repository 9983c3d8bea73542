#pragma once
// A shared-variable link fed from memory instead of a socket: the bytes a peer sent go through the link's own
// message handling, and what the link would send is collected. For tests and fuzzing.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frameworklib/core/net/qvfshare.h"

class QVFshareFeed : public QVFshare {
public:
    // A server side answers subscriptions; a client side is named and sends its requests with Subscribe.
    explicit QVFshareFeed(bool serverSide, const char* linkName = "");
    // Ends the link as its loop does when the peer goes: it leaves every list it joined.
    ~QVFshareFeed() override;

    // The client's requests for its registrations, then ready, as after a connect.
    void Subscribe();
    // Acts on the messages in bytes in order, as if they arrived on the link; a message cut short ends the
    // feed as a closed connection ends the loop. Returns the headers read.
    std::size_t Feed(const std::uint8_t* bytes, std::size_t count);
    // What the link sent since the last call: replies as they were written, then the queued messages.
    std::vector<std::vector<std::uint8_t>> TakeSent();

protected:
    bool Transmit(const void* data, std::size_t length) override;

private:
    std::vector<std::vector<std::uint8_t>> outgoing_;
};
