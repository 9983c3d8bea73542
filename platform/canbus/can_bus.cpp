#include "platform/canbus/can_bus.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/canbus/can_wire.h"

namespace qv::canbus {

namespace {

// The bus itself: a ring of frames in a file every port maps. A sender writes its frame into the next place and
// never waits for a receiver; each port reads at its own pace from its own position, so a port that stops
// reading (a stopped or dead program) only loses its own frames once the ring has gone round, as a CAN
// controller's full receive buffer overruns, and delays nobody.
constexpr const char* kRingName = "bus.ring";
constexpr std::uint64_t kRingMagic = 0x51564342'55533032ull;  // "QVCBUS02"
// Frames a port may fall behind before it loses the oldest: seconds of a busy bus.
constexpr std::uint64_t kRingFrames = 1u << 16;
// A place taken by a sender that stopped before filling it is passed over after this long, as a frame
// destroyed on the wire, so a frozen sender cannot hold the others' frames up.
constexpr auto kFillPatience = std::chrono::milliseconds(10);

// One frame in the ring, seqlock-style: `stamp` is the frame's number + 1 once written, 0 while it is written.
struct Slot {
    std::atomic<std::uint64_t> stamp;
    std::atomic<std::uint64_t> sender;
    std::atomic<std::uint64_t> head;  // WireFrame's id, length and padding
    std::atomic<std::uint64_t> data;
};
static_assert(sizeof(Slot) == 32);

struct Ring {
    std::atomic<std::uint64_t> magic;
    std::atomic<std::uint64_t> nextFrame;  // number the next sender takes
    std::atomic<std::uint64_t> nextPort;
    std::atomic<std::uint64_t> busFreeAt;  // CLOCK_MONOTONIC ns at which the frame on the wire ends
    std::atomic<std::uint32_t> bitRate;    // 0: full speed
    std::atomic<std::uint32_t> written;    // bumped after each frame; receivers wait on it
    std::atomic<std::uint32_t> waiting;    // receivers asleep on `written`
    std::uint32_t reserved[7];
    Slot slots[kRingFrames];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);

// Hands the reason to the caller when it asked for it; a caller that did not gets it on standard error.
void logFailure(const std::string& what, std::string* failure) {
    std::string line = "canbus: " + what;
    if (failure) {
        *failure = line;
        return;
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool validBusName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 64) return false;
    for (char c : name)
        if (c == '/' || c == '\0') return false;
    return true;
}

bool makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    struct stat st {};
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Shared between processes, so no private futex.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::nanoseconds limit) {
    timespec wait{static_cast<time_t>(limit.count() / 1000000000), static_cast<long>(limit.count() % 1000000000)};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, seen, &wait, nullptr, 0);
}

void futexWakeAll(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void wakeReceivers(Ring& ring) {
    ring.written.fetch_add(1, std::memory_order_seq_cst);
    if (ring.waiting.load(std::memory_order_seq_cst) > 0) futexWakeAll(ring.written);
}

std::uint64_t packHead(const WireFrame& wire) {
    std::uint64_t head = 0;
    std::memcpy(&head, &wire, sizeof head);
    return head;
}

// The bus's folder, made when missing; empty on failure.
std::string busFolder(const std::string& busName, std::string* failure) {
    if (!validBusName(busName)) {
        logFailure("invalid bus name \"" + busName + "\"", failure);
        return {};
    }
    std::string root = busRoot();
    std::string folder = root + "/" + busName;
    if (!makeFolder(root) || !makeFolder(folder)) {
        logFailure("cannot create bus folder " + folder + ": " + std::strerror(errno), failure);
        return {};
    }
    return folder;
}

// Maps the bus's ring, making it when missing; null on failure.
Ring* mapRing(const std::string& folder, std::string* failure) {
    std::string path = folder + "/" + kRingName;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        logFailure("cannot open " + path + ": " + std::strerror(errno), failure);
        return nullptr;
    }
    // One opener at a time lays a new ring out; a zeroed ring is an empty bus.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    bool fresh = ok && st.st_size != static_cast<off_t>(sizeof(Ring));
    if (fresh) ok = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, sizeof(Ring)) == 0;
    void* mapped = ok ? ::mmap(nullptr, sizeof(Ring), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    int error = errno;
    Ring* ring = nullptr;
    if (mapped != MAP_FAILED) {
        ring = static_cast<Ring*>(mapped);
        if (ring->magic.load() != kRingMagic) {
            // A new file is all zeroes, an empty bus; one left by another layout starts afresh.
            if (!fresh) std::memset(static_cast<void*>(ring), 0, sizeof(Ring));
            ring->magic.store(kRingMagic);
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (!ring) logFailure("cannot map " + path + ": " + std::strerror(error), failure);
    return ring;
}

class RingCanPort final : public CanPort {
public:
    RingCanPort(std::string busName, std::string folder, Ring* ring)
        : busName_(std::move(busName)), folder_(std::move(folder)), ring_(ring),
          self_(ring->nextPort.fetch_add(1) + 1), next_(ring->nextFrame.load()) {}

    ~RingCanPort() override {
        close();
        ::munmap(ring_, sizeof(Ring));
    }

    bool send(const CanFrame& frame) override {
        if (closed_.load() || frame.length > 8) return false;
        struct stat st {};
        if (::stat(folder_.c_str(), &st) != 0) return false;  // the bus is gone
        WireFrame wire = toWire(frame, /*bigEndianId=*/false);
        if (std::uint32_t rate = ring_->bitRate.load(std::memory_order_relaxed); rate > 0) {
            // The frame reaches the others at its end, having held the bus for its time on the wire after
            // whatever frame is on it now. Only the time is reserved, so a sender stopped here holds up no one.
            std::int64_t wireTime = std::int64_t{frameBits(frame)} * 1000000000 / rate;
            std::uint64_t freeAt = ring_->busFreeAt.load();
            std::int64_t end = 0;
            do {
                end = std::max<std::int64_t>(monotonicNow(), static_cast<std::int64_t>(freeAt)) + wireTime;
            } while (!ring_->busFreeAt.compare_exchange_weak(freeAt, static_cast<std::uint64_t>(end)));
            timespec until{static_cast<time_t>(end / 1000000000), static_cast<long>(end % 1000000000)};
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
        }
        std::uint64_t number = ring_->nextFrame.fetch_add(1);
        Slot& slot = ring_->slots[number % kRingFrames];
        slot.stamp.store(0, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        slot.sender.store(self_, std::memory_order_relaxed);
        slot.head.store(packHead(wire), std::memory_order_relaxed);
        std::uint64_t data = 0;
        std::memcpy(&data, wire.data, sizeof data);
        slot.data.store(data, std::memory_order_relaxed);
        slot.stamp.store(number + 1, std::memory_order_release);
        wakeReceivers(*ring_);
        return true;
    }

    std::optional<CanFrame> receive(std::chrono::milliseconds timeout) override {
        auto giveUp = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(readMutex_);
        for (;;) {
            if (closed_.load()) return std::nullopt;
            std::uint32_t seen = ring_->written.load(std::memory_order_seq_cst);
            if (auto frame = take()) return frame;
            auto now = std::chrono::steady_clock::now();
            if (now >= giveUp) return std::nullopt;
            auto wait = giveUp - now;
            // A place taken and not yet filled is looked at again soon, to pass it over in time.
            if (pendingSince_) wait = std::min<std::chrono::steady_clock::duration>(wait, std::chrono::milliseconds(1));
            // Another thread of the owner may take or poll meanwhile.
            lock.unlock();
            ring_->waiting.fetch_add(1, std::memory_order_seq_cst);
            if (ring_->written.load(std::memory_order_seq_cst) == seen && !closed_.load())
                futexWait(ring_->written, seen, std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
            ring_->waiting.fetch_sub(1, std::memory_order_seq_cst);
            lock.lock();
        }
    }

    void close() override {
        if (closed_.exchange(true)) return;
        // Wakes every receiver of the bus; the others find nothing new and sleep again.
        ring_->written.fetch_add(1, std::memory_order_seq_cst);
        futexWakeAll(ring_->written);
    }

    const std::string& busName() const override { return busName_; }

private:
    // The next frame from another port, if one is there; called with readMutex_ held.
    std::optional<CanFrame> take() {
        for (;;) {
            std::uint64_t last = ring_->nextFrame.load(std::memory_order_acquire);
            if (next_ >= last) return std::nullopt;
            if (last - next_ > kRingFrames) {
                // Fell a whole ring behind: the oldest frames are lost.
                next_ = last - kRingFrames;
                pendingSince_.reset();
            }
            Slot& slot = ring_->slots[next_ % kRingFrames];
            std::uint64_t stamp = slot.stamp.load(std::memory_order_acquire);
            std::uint64_t sender = slot.sender.load(std::memory_order_relaxed);
            std::uint64_t head = slot.head.load(std::memory_order_relaxed);
            std::uint64_t data = slot.data.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            std::uint64_t again = slot.stamp.load(std::memory_order_relaxed);
            if (stamp != next_ + 1 || again != stamp) {
                if (stamp > next_ + 1) {  // overwritten by a later round: lost
                    ++next_;
                    pendingSince_.reset();
                    continue;
                }
                auto now = std::chrono::steady_clock::now();
                if (!pendingSince_) pendingSince_ = now;
                if (now - *pendingSince_ < kFillPatience) return std::nullopt;
                ++next_;  // its sender stopped while writing it
                pendingSince_.reset();
                continue;
            }
            ++next_;
            pendingSince_.reset();
            if (sender == self_) continue;
            WireFrame wire{};
            std::memcpy(&wire, &head, sizeof head);
            std::memcpy(wire.data, &data, sizeof data);
            return fromWire(wire, /*bigEndianId=*/false);
        }
    }

    std::string busName_;
    std::string folder_;
    Ring* ring_;
    std::uint64_t self_;
    std::atomic<bool> closed_{false};
    std::mutex readMutex_;
    std::uint64_t next_;
    std::optional<std::chrono::steady_clock::time_point> pendingSince_;
};

}  // namespace

std::string busRoot() {
    if (const char* dir = std::getenv("QV_CANBUS_DIR"); dir && *dir) return dir;
    return "/tmp/qv-canbus-" + std::to_string(::geteuid());
}

std::uint32_t frameBits(const CanFrame& frame) {
    // Start, identifier, control, CRC, acknowledge, end of frame and inter-frame space around the data.
    std::uint32_t overhead = frame.extended ? 67 : 47;
    return overhead + (frame.remote ? 0 : 8u * std::min<std::uint8_t>(frame.length, 8));
}

bool setBitRate(const std::string& busName, std::uint32_t bitsPerSecond, std::string* failure) {
    std::string folder = busFolder(busName, failure);
    if (folder.empty()) return false;
    Ring* ring = mapRing(folder, failure);
    if (!ring) return false;
    ring->bitRate.store(bitsPerSecond);
    ::munmap(ring, sizeof(Ring));
    return true;
}

std::unique_ptr<CanPort> openPort(const std::string& busName, std::string* failure) {
    std::string folder = busFolder(busName, failure);
    if (folder.empty()) return nullptr;
    Ring* ring = mapRing(folder, failure);
    if (!ring) return nullptr;
    return std::make_unique<RingCanPort>(busName, folder, ring);
}

}  // namespace qv::canbus
