#pragma once
// A RIP on the data port: a job of synthetic lines, streamed at full speed or paced, with faults (closing in
// the middle of a line, stalling, garbage between frames) for benchmarks and fault tests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ripsim {
struct RipJob {
    int width = 600;      // pixels
    int rows = 10;
    int channels = 2;
    int inputBits = 2;    // 2 or 4
    int levelCode = 3;    // 'G' dpd: below 4 for 2 bits, an extended code for 4
    int passes = 1;       // 'P'
    int direction = 0;    // 'P': 0 uni, 1 bidi
    std::string name = "sim_job";
};

// CloseMidHeader: gone after the size and resolution frames, before the job could start.
enum class RipFault { None, CloseMidLine, Stall, Garbage, CloseMidHeader };

struct RipOptions {
    RipJob job;
    double rowsPerSecond = 0;  // 0: full speed
    RipFault fault = RipFault::None;
    int faultRow = 0;
    std::chrono::milliseconds stall{1000};
    // Rows the receiver has taken are not known to the sender: rows handed to the socket so far (for a
    // benchmark that times the stream from the sender's side).
    std::atomic<int>* rowsSent = nullptr;
    // Raised: a stall ends at once (the receiver has let the connection go).
    std::atomic<bool>* cancel = nullptr;
};

int LineBytes(const RipJob& job);
// The job's frames up to the first row: S R P G J.
std::vector<std::uint8_t> JobHead(const RipJob& job);
// One row: a 'D' frame and its line per channel, then 'L'.
void AppendRow(std::vector<std::uint8_t>& out, const RipJob& job, int row);
std::vector<std::uint8_t> JobEnd();
// The byte of a row's line: what a receiver compares against.
std::uint8_t LineByte(int row, int channel, int index);

// The whole job as one stream, and a plain sender of such a stream (full speed, no faults): the bytes sent or -1.
std::vector<std::uint8_t> JobStream(const RipJob& job);
std::int64_t SendStream(const std::string& host, int port, const std::vector<std::uint8_t>& stream);
// Connects to host:port and streams the job; the bytes sent, or -1 when the connection failed.
std::int64_t RunRip(const std::string& host, int port, const RipOptions& options);
}  // namespace ripsim
