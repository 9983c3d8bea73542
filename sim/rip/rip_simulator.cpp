#include "sim/rip/rip_simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace ripsim {
namespace {
constexpr int kLinePeriod = 251;

void frame(std::vector<std::uint8_t>& out, char letter, std::vector<std::uint8_t> p) {
    out.push_back('X');
    out.push_back(static_cast<std::uint8_t>(letter));
    out.push_back(static_cast<std::uint8_t>(p.size()));
    if (p.empty()) p.push_back(0);
    out.insert(out.end(), p.begin(), p.end());
}

std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

bool sendAll(int s, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n, size -= static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

int LineBytes(const RipJob& job) { return (job.width + 64) * job.inputBits / 8; }

std::uint8_t LineByte(int row, int channel, int index) {
    return static_cast<std::uint8_t>((row * 7 + channel * 31 + index) % kLinePeriod + 1);
}

std::vector<std::uint8_t> JobHead(const RipJob& job) {
    std::vector<std::uint8_t> out;
    auto size = le32(static_cast<std::uint32_t>(job.width));
    const auto height = le32(static_cast<std::uint32_t>(job.rows));
    size.insert(size.end(), height.begin(), height.end());
    frame(out, 'S', size);
    frame(out, 'R', {0x58, 0x02, 0x58, 0x02});
    frame(out, 'P', {static_cast<std::uint8_t>(job.passes), static_cast<std::uint8_t>(job.direction), 0, 0});
    if (job.inputBits == 2) frame(out, 'G', {static_cast<std::uint8_t>(job.levelCode), 1, 2, 3});
    else frame(out, 'G', {static_cast<std::uint8_t>(job.levelCode)});
    frame(out, 'J', std::vector<std::uint8_t>(job.name.begin(), job.name.end()));
    return out;
}

void AppendRow(std::vector<std::uint8_t>& out, const RipJob& job, int row) {
    const auto n = static_cast<std::uint32_t>(LineBytes(job));
    // A line's bytes repeat every 251: each line is a copy out of one pattern, so the sender keeps up with a fast
    // receiver rather than timing its own byte arithmetic.
    thread_local std::vector<std::uint8_t> pattern;
    if (pattern.size() < n + kLinePeriod) {
        pattern.resize(n + kLinePeriod);
        for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = LineByte(0, 0, static_cast<int>(i % kLinePeriod));
    }
    for (int c = 0; c < job.channels; ++c) {
        frame(out, 'D', {static_cast<std::uint8_t>(c), 0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                         static_cast<std::uint8_t>(n >> 16)});
        const std::uint8_t* from = pattern.data() + LineByte(row, c, 0) - 1;
        out.insert(out.end(), from, from + n);
    }
    frame(out, 'L', {});
}

std::vector<std::uint8_t> JobEnd() {
    std::vector<std::uint8_t> out;
    frame(out, 'E', {});
    return out;
}

std::vector<std::uint8_t> JobStream(const RipJob& job) {
    std::vector<std::uint8_t> out = JobHead(job);
    for (int row = 0; row < job.rows; ++row) AppendRow(out, job, row);
    const auto end = JobEnd();
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

namespace {
int connectTo(const std::string& host, int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    if (s >= 0) ::close(s);
    return -1;
}

// Half-closes and waits until the receiver has closed its side too.
void finish(int s) {
    ::shutdown(s, SHUT_WR);
    std::uint8_t byte;
    while (::recv(s, &byte, 1, 0) > 0) {
    }
    ::close(s);
}
}  // namespace

std::int64_t SendStream(const std::string& host, int port, const std::vector<std::uint8_t>& stream) {
    const int s = connectTo(host, port);
    if (s < 0) return -1;
    const bool ok = sendAll(s, stream.data(), stream.size());
    finish(s);
    return ok ? static_cast<std::int64_t>(stream.size()) : -1;
}

std::int64_t RunRip(const std::string& host, int port, const RipOptions& o) {
    const int s = connectTo(host, port);
    if (s < 0) return -1;
    std::int64_t sent = 0;
    std::vector<std::uint8_t> out = JobHead(o.job);
    if (o.fault == RipFault::CloseMidHeader) {
        // The size and resolution frames (3 + 8 and 3 + 4 bytes), then gone.
        sendAll(s, out.data(), 18);
        ::close(s);
        return 18;
    }
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int row = 0; row < o.job.rows && ok; ++row) {
        const std::size_t rowStart = out.size();
        AppendRow(out, o.job, row);
        if (row == o.faultRow && o.fault != RipFault::None) {
            if (o.fault == RipFault::CloseMidLine) {
                // Up to the middle of the first line of the row, then gone.
                out.resize(rowStart + 8 + LineBytes(o.job) / 2);  // the D frame is 8 bytes
                sendAll(s, out.data(), out.size());
                ::close(s);
                return sent + static_cast<std::int64_t>(out.size());
            }
            if (o.fault == RipFault::Garbage) {
                static const std::uint8_t junk[] = {'Q', 'Z', 3, 0, 'X', 'Z', 2, 1, 1};
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(rowStart), std::begin(junk), std::end(junk));
            }
            if (o.fault == RipFault::Stall) {
                ok = sendAll(s, out.data(), out.size());
                sent += static_cast<std::int64_t>(out.size());
                out.clear();
                for (const auto until = std::chrono::steady_clock::now() + o.stall;
                     std::chrono::steady_clock::now() < until && !(o.cancel && o.cancel->load());)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (out.size() >= (1u << 20) || o.rowsPerSecond > 0) {
            ok = ok && sendAll(s, out.data(), out.size());
            sent += static_cast<std::int64_t>(out.size());
            out.clear();
            if (o.rowsSent) *o.rowsSent = row + 1;
        }
        if (o.rowsPerSecond > 0)
            std::this_thread::sleep_until(start + std::chrono::duration<double>((row + 1) / o.rowsPerSecond));
    }
    const auto end = JobEnd();
    out.insert(out.end(), end.begin(), end.end());
    ok = ok && sendAll(s, out.data(), out.size());
    sent += static_cast<std::int64_t>(out.size());
    finish(s);
    return ok ? sent : -1;
}
}  // namespace ripsim
