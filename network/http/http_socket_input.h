#pragma once
// The parser's bytes from a connected socket, read in blocks into the connection's own buffer, with the
// server's time limits: the idle wait for a request's first byte, the whole header block, and progress of
// a body or a relayed answer.
#include <chrono>
#include <functional>
#include <memory>

#include "network/http/http_parser.h"

class HttpSocketInput : public HttpInput {
public:
    static constexpr int kBufferSize = 16384;
    using Clock = std::chrono::steady_clock;

    // idleMs, headerMs, progressMs: 0 = no limit. onIdle(true) while the connection waits for a request.
    HttpSocketInput(int socket, int idleMs, int headerMs, int progressMs,
                    std::function<void(bool idle)> onIdle = {});
    int NextByte() override;
    int Read(char* out, int length) override;
    void BeginRequest() override;
    // Forgets buffered bytes and reads from another socket (a forward connection made again).
    void Attach(int socket);
    bool Buffered() const { return position_ < filled_; }
    // The last failed read ran out of time (rather than finding the connection closed or broken).
    bool TimedOut() const { return timedOut_; }

private:
    enum class Phase { kIdle, kHeader, kBody };
    // Waits (within the phase's limit) and reads what the socket has; false on failure, close or time-out.
    bool Fill();
    // One receive into out within the phase's limit; -1 on failure, close or time-out.
    int Receive(char* out, int length);
    // The time a wait may take: -1 none, 0 none left.
    int WaitMs() const;
    // The socket's receive time-out for a wait of ms (-1: no limit).
    void LimitReceive(int ms);
    void LeaveIdle();

    int socket_;
    int idleMs_, headerMs_, progressMs_;
    std::function<void(bool)> onIdle_;
    Phase phase_ = Phase::kBody;
    Clock::time_point deadline_{};
    std::unique_ptr<char[]> buffer_;
    int position_ = 0;
    int filled_ = 0;
    bool timedOut_ = false;
    int limitMs_ = -1;  // the socket's receive time-out, 0 none, -1 not set by us
};
