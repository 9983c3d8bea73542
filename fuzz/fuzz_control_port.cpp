// The control and status ports take words, paths, lengths and data from the network: any bytes must end in
// replies or a closed connection, never in a file outside the data root, a huge allocation or a wait
// without end. The back ends record what the sessions ask of them.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "network/rip/control_port.h"
#include "network/rip/status_port.h"

namespace {
using namespace rip;

// Relative, and no component leaves its folder.
bool belowRoot(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    std::size_t start = 0;
    // The bound includes the end, so a path ending in a slash gives one last empty component,
    // which passes. A missing slash is clipped to the path's size: for "a/.." the second pass has
    // start 2 and slash 4, finds ".." and refuses. Whole components are compared, so "a..b"
    // passes.
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (path.compare(start, slash - start, "..") == 0) return false;
        start = slash + 1;
    }
    return true;
}

class Recorder : public ControlPortBackEnd {
public:
    // Counts the bytes and drops them, so no file is written. The counter belongs to the recorder,
    // so a sink must not outlive it.
    struct Sink : FileSink {
        std::size_t& written;
        explicit Sink(std::size_t& w) : written(w) {}
        bool Write(const void*, std::size_t n) override {
            written += n;
            return true;
        }
        bool Commit() override { return true; }
    };
    // Waiters count down the recorder's one pushes_ value, so registering again grants no new
    // wakes. With 2 left, Wait gives Status twice and then PeerClosed, which bounds the waiting.
    struct Waiter : PushWaiter {
        int& left;
        explicit Waiter(int& l) : left(l) {}
        PushWake Wait() override { return left-- > 0 ? PushWake::Status : PushWake::PeerClosed; }
    };
    // The low four bits of the flags choose the back end's answers, the high four the number of
    // wakes: 0x35 grants local mode, says yes to an update package and allows three wakes.
    explicit Recorder(std::uint8_t flags) : flags_(flags), pushes_(flags >> 4) {}
    bool EnterLocalMode() override { return flags_ & 1; }
    std::int32_t JobState() override { return flags_ & 2 ? 5 : 0; }
    std::unique_ptr<FileSink> CreateFile(const std::string& path) override {
        // Whatever the client sent, a file stays below the data root.
        if (!belowRoot(path)) __builtin_trap();
        return std::make_unique<Sink>(written_);
    }
    bool IsUpdatePackage(const std::string&) override { return flags_ & 4; }
    void RemoveFile(const std::string&) override {}
    void EndPanelLoop(int) override {}
    void LoadUsers() override {}
    void AddVersion(const std::string&, const std::string& text) override {
        if (text.size() > 1 + kVersionTextSize) __builtin_trap();
    }
    bool EmbeddedEdition() override { return flags_ & 8; }
    void SetClock(std::int64_t, int) override {}
    ConfigurationRecord Configuration() override { return {}; }
    SystemTimeRecord UtcNow() override { return {}; }
    std::unique_ptr<PushWaiter> RegisterPush() override {
        return pushes_ ? std::make_unique<Waiter>(pushes_) : nullptr;
    }
    std::mutex& Lock() override { return lock_; }
    void Log(const char* text) override {
        if (std::strlen(text) > 255) __builtin_trap();
    }

private:
    std::uint8_t flags_;
    int pushes_;
    std::size_t written_ = 0;
    std::mutex lock_;
};

class Source : public StatusSource {
public:
    StatusRecord Status() override { return {}; }
    InkInfoRecord Inks() override { return {}; }
    std::vector<std::uint8_t> Backup() override { return {1, 2, 3}; }
    MachineInfoRecord MachineInfo() override { return {}; }
    std::vector<PrintModeRecord> Modes() override { return std::vector<PrintModeRecord>(2); }
    ConfigurationRecord Configuration() override { return {}; }
    void Log(const char*) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    std::size_t position = 1;
    const auto reader = [&](void* buffer, int count) {
        // A read is all or nothing: a negative count is refused before the cast, and a count past
        // the end gives -1 with position unchanged. At position 8 of 10 bytes, 2 succeeds and 4
        // fails.
        if (count < 0 || position + static_cast<std::size_t>(count) > size) return -1;
        std::memcpy(buffer, data + position, static_cast<std::size_t>(count));
        position += static_cast<std::size_t>(count);
        return count;
    };
    std::size_t sent = 0;
    const auto writer = [&](const void*, int count) {
        sent += static_cast<std::size_t>(count);
        return count;
    };
    Recorder backEnd(data[0]);
    ControlPortSession control(backEnd, reader, writer);
    // The round limit ends the loop even if Round keeps returning true without consuming input.
    for (int round = 0; round < 100000 && control.Round(); ++round) {
    }

    // The reader holds position by reference, so this makes the second session take the same bytes
    // from the start, again without the flags byte.
    position = 1;
    Source source;
    StatusPortSession status(source, reader, writer);
    for (int round = 0; round < 100000 && status.Round(); ++round) {
    }

    std::uint8_t field[kCopyPathSize] = {};
    // Shorter input leaves zeros behind it; longer input fills the field, possibly with no zero at
    // all.
    std::memcpy(field, data, std::min(size, sizeof field));
    std::string reason;
    if (const auto target = CopyFileTarget(field, reason)) {
        if (!belowRoot(*target)) __builtin_trap();
    }
    return 0;
}
