#include "platform/canbus/can_bus.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/canbus/can_wire.h"

namespace qv::canbus {

namespace {

constexpr const char* kSocketSuffix = ".port";
// Held by the port whose frame is on the bus, in every process alike.
constexpr const char* kLockName = "bus.lock";
// The bus's bit rate in decimal; absent or 0: full speed.
constexpr const char* kBitRateName = "bitrate";
// A receiver whose queue stays full this long loses the frame, as a CAN controller overruns. Long enough that a
// live reader starved by a busy machine still gets every frame.
constexpr auto kSendPatience = std::chrono::milliseconds(1000);
constexpr int kReceiveBuffer = 1 << 20;
// Frames beyond this wait unread in a port are lost, as in a receive overrun.
constexpr std::size_t kQueueLimit = 16384;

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

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

std::uint32_t readBitRate(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

// The bus is taken for one frame at a time, across threads and processes.
class BusTurn {
public:
    explicit BusTurn(int lockFd) : fd_(lockFd) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~BusTurn() { ::flock(fd_, LOCK_UN); }
    BusTurn(const BusTurn&) = delete;
    BusTurn& operator=(const BusTurn&) = delete;

private:
    int fd_;
};

class UnixCanPort final : public CanPort {
public:
    UnixCanPort(std::string busName, std::string folder, std::string ownPath, int socketFd, int wakeFd, int lockFd)
        : busName_(std::move(busName)), folder_(std::move(folder)), ownPath_(std::move(ownPath)),
          ownName_(ownPath_.substr(folder_.size() + 1)), socket_(socketFd), wake_(wakeFd), lock_(lockFd) {
        reader_ = std::thread([this] { readLoop(); });
    }

    ~UnixCanPort() override {
        close();
        reader_.join();
        ::unlink(ownPath_.c_str());
        ::close(socket_);
        ::close(wake_);
        ::close(lock_);
    }

    bool send(const CanFrame& frame) override {
        if (closed_.load() || frame.length > 8) return false;
        WireFrame wire = toWire(frame, /*bigEndianId=*/false);
        std::lock_guard lock(sendMutex_);
        // Every peer gets this frame before anyone can send the next, so no port hears an answer before
        // the frame it answers.
        BusTurn turn(lock_);
        if (!refreshPeers()) return false;
        if (bitRate_ > 0) {
            // The frame reaches the others at its end, having held the bus for its time on the wire.
            auto wireTime = std::chrono::nanoseconds(std::uint64_t{frameBits(frame)} * 1000000000u / bitRate_);
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + wireTime);
        }
        for (auto it = peers_.begin(); it != peers_.end();) {
            if (deliver(*it, wire)) {
                ++it;
            } else {
                it = peers_.erase(it);
            }
        }
        return true;
    }

    std::optional<CanFrame> receive(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(queueMutex_);
        queueReady_.wait_for(lock, timeout, [this] { return closed_.load() || !queue_.empty(); });
        if (closed_.load() || queue_.empty()) return std::nullopt;
        CanFrame frame = queue_.front();
        queue_.pop_front();
        return frame;
    }

    void close() override {
        {
            std::lock_guard lock(queueMutex_);
            if (closed_.exchange(true)) return;
        }
        // Off the bus at once: nobody reads the socket any more, and a sender would wait on it while the bus
        // is its.
        ::unlink(ownPath_.c_str());
        queueReady_.notify_all();
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
    }

    const std::string& busName() const override { return busName_; }

private:
    struct Peer {
        std::string path;
        sockaddr_un address;
        bool stalled = false;
    };

    // The peer list is re-read only when the bus folder changed (a port came or went).
    bool refreshPeers() {
        struct stat st {};
        if (::stat(folder_.c_str(), &st) != 0) return false;
        if (havePeers_ && stable_ && st.st_mtim.tv_sec == folderTime_.tv_sec &&
            st.st_mtim.tv_nsec == folderTime_.tv_nsec && st.st_ino == folderInode_)
            return true;
        DIR* dir = ::opendir(folder_.c_str());
        if (!dir) return false;
        std::vector<Peer> found;
        std::size_t suffix = std::strlen(kSocketSuffix);
        bool haveBitRate = false;
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name == kBitRateName) haveBitRate = true;
            if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kSocketSuffix) != 0) continue;
            if (name == ownName_) continue;
            std::string path = folder_ + "/" + name;
            if (path.size() >= sizeof(sockaddr_un::sun_path)) continue;
            bool stalled = false;
            for (const auto& known : peers_)
                if (known.path == path) stalled = known.stalled;
            found.push_back({path, socketAddress(path), stalled});
        }
        ::closedir(dir);
        bitRate_ = haveBitRate ? readBitRate(folder_ + "/" + kBitRateName) : 0;
        peers_ = std::move(found);
        folderTime_ = st.st_mtim;
        folderInode_ = st.st_ino;
        // Folder times tick coarsely: a port opened in the same tick as the last change leaves the
        // time unchanged, so a recent time is trusted only after it has aged.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        stable_ = now.tv_sec - st.st_mtim.tv_sec >= 2;
        havePeers_ = true;
        return true;
    }

    // Keeps the socket drained so that senders rarely find it full, whatever the owner's pace.
    void readLoop() {
        while (!closed_.load()) {
            pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            for (;;) {
                WireFrame wire{};
                ssize_t n = ::recv(socket_, &wire, sizeof wire, MSG_DONTWAIT);
                if (n < 0) break;
                if (n != static_cast<ssize_t>(sizeof wire)) continue;  // a stray datagram is no frame
                std::lock_guard lock(queueMutex_);
                if (queue_.size() < kQueueLimit) queue_.push_back(fromWire(wire, /*bigEndianId=*/false));
                queueReady_.notify_one();
            }
        }
    }

    // False when the peer is gone for good (its socket file is stale).
    bool deliver(Peer& peer, const WireFrame& wire) {
        // A peer that let a frame time out is not waited for again until it takes one.
        auto giveUp = std::chrono::steady_clock::now() + (peer.stalled ? std::chrono::milliseconds(0) : kSendPatience);
        for (;;) {
            ssize_t n = ::sendto(socket_, &wire, sizeof wire, MSG_DONTWAIT | MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&peer.address), sizeof peer.address);
            if (n == static_cast<ssize_t>(sizeof wire)) {
                peer.stalled = false;
                return true;
            }
            if (errno == ECONNREFUSED || errno == ENOENT) {
                // The owner died without cleaning up; take its leftover off the bus.
                if (errno == ECONNREFUSED) ::unlink(peer.path.c_str());
                havePeers_ = false;
                return false;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOBUFS) return true;
            if (std::chrono::steady_clock::now() >= giveUp || closed_.load()) {
                peer.stalled = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::string busName_;
    std::string folder_;
    std::string ownPath_;
    std::string ownName_;
    int socket_;
    int wake_;
    int lock_;
    std::atomic<bool> closed_{false};

    std::thread reader_;
    std::mutex queueMutex_;
    std::condition_variable queueReady_;
    std::deque<CanFrame> queue_;

    std::mutex sendMutex_;
    std::vector<Peer> peers_;
    bool havePeers_ = false;
    bool stable_ = false;
    std::uint32_t bitRate_ = 0;
    timespec folderTime_{};
    ino_t folderInode_ = 0;
};

}  // namespace

std::string busRoot() {
    if (const char* dir = std::getenv("QV_CANBUS_DIR"); dir && *dir) return dir;
    return "/tmp/qv-canbus-" + std::to_string(::geteuid());
}

namespace {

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

}  // namespace

std::uint32_t frameBits(const CanFrame& frame) {
    // Start, identifier, control, CRC, acknowledge, end of frame and inter-frame space around the data.
    std::uint32_t overhead = frame.extended ? 67 : 47;
    return overhead + (frame.remote ? 0 : 8u * std::min<std::uint8_t>(frame.length, 8));
}

bool setBitRate(const std::string& busName, std::uint32_t bitsPerSecond, std::string* failure) {
    std::string folder = busFolder(busName, failure);
    if (folder.empty()) return false;
    std::string path = folder + "/" + kBitRateName;
    if (bitsPerSecond == 0) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        logFailure("cannot remove " + path + ": " + std::strerror(errno), failure);
        return false;
    }
    // Written aside and renamed in place, so a port never reads half a number.
    std::string temporary = path + ".new";
    std::string text = std::to_string(bitsPerSecond) + "\n";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        logFailure("cannot write " + path + ": " + std::strerror(errno), failure);
        ::unlink(temporary.c_str());
    }
    return ok;
}

std::unique_ptr<CanPort> openPort(const std::string& busName, std::string* failure) {
    std::string folder = busFolder(busName, failure);
    if (folder.empty()) return nullptr;

    static std::atomic<unsigned> counter{0};
    // A shared library loaded into the process (the CANopen master) holds its own copy of this code and
    // counter: the counter's address keeps the names of the two copies apart.
    std::string path = folder + "/" + std::to_string(::getpid()) + "-" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(&counter) % 1000003) + "-" +
                       std::to_string(counter++) + kSocketSuffix;
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        logFailure("bus folder path too long: " + folder, failure);
        return nullptr;
    }
    std::string lockPath = folder + "/" + kLockName;
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        logFailure("cannot open " + lockPath + ": " + std::strerror(errno), failure);
        return nullptr;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logFailure(std::string("socket: ") + std::strerror(errno), failure);
        ::close(lock);
        return nullptr;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    ::unlink(path.c_str());  // a leftover of an earlier process with the same id
    sockaddr_un addr = socketAddress(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        logFailure("cannot bind " + path + ": " + std::strerror(errno), failure);
        ::close(fd);
        ::close(lock);
        return nullptr;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        logFailure(std::string("eventfd: ") + std::strerror(errno), failure);
        ::unlink(path.c_str());
        ::close(fd);
        ::close(lock);
        return nullptr;
    }
    return std::make_unique<UnixCanPort>(busName, folder, path, fd, wake, lock);
}

}  // namespace qv::canbus
