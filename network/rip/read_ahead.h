#pragma once
// The data port's buffered exact read: one receive call fetches up to 512 KiB, and frames and lines are
// copied out of it, so a stream of short frames costs few system calls.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace rip {
constexpr int kReadAheadSize = 524288;

class ReadAhead {
public:
    ReadAhead() : buffer_(kReadAheadSize) {}
    // Exactly count bytes: count; 0 when a receive timed out while aborted() holds; -1 when the connection is
    // lost. With buffer null and count 0, empties the read-ahead and returns 0.
    int Receive(int socket, void* buffer, int count, const std::function<bool()>& aborted);
    void Clear() { fill_ = 0, position_ = 0; }
    // The raw dump: every received byte is appended, in the chunks in which it arrived (null: none).
    void SetDump(std::FILE* file) { dump_ = file; }
    std::uint64_t ReceiveCalls() const { return receiveCalls_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::int32_t fill_ = 0;
    std::int32_t position_ = 0;
    std::FILE* dump_ = nullptr;
    std::uint64_t receiveCalls_ = 0;
};
}  // namespace rip
