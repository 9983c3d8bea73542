/*
 * Plays a print-head controller over TCP: a command port that answers 32-byte opcode packets, a
 * log port that sends records out, and board ports that take swathes in and send one-byte
 * acknowledgements back. Start opens the listeners; their threads start a thread per connection,
 * which runs serve for commands and hold for the rest. Opcodes set the line width, pixel depth and
 * level map by which later swathes are sized and counted, and a print opcode uses up what keep has
 * stored. mutex_ guards the job data and the logs, sendMutex_ the log and board sockets.
 */
#include "sim/dravmaster/dravmaster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace dravmaster {
namespace {

constexpr int kPacketBytes = 32;
constexpr int kDownloadOpcode = 18;
constexpr int kPackageOpcode = 25;
constexpr int kSpitOpcode = 46;
constexpr std::int32_t kSpitDone = 1 | (1 << 16);  // bit 0 and a non-zero upper half
constexpr std::int32_t kBoardsVersion = 0x01020304;
// Bounds on sizes that come from the peer, checked before a buffer is made for them: 64 MiB for an
// opcode's payload, 256 MiB for a swathe or its shared-memory section.
constexpr std::int32_t kLargestPayload = 64 << 20;
constexpr std::size_t kLargestSwathe = std::size_t{256} << 20;
constexpr std::uint8_t kAckAvailable = 1, kAckDone = 2, kAckFailure = 3, kAckBlock = 4;
constexpr auto kWarmTick = std::chrono::milliseconds(20);

// Loops because recv may return part of what was asked for. A closed connection and an error other
// than EINTR both give false; the bytes read so far are then gone from the stream, so callers end
// the connection instead of trying again.
bool readAll(int s, void* buffer, std::size_t count) {
    auto* at = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::recv(s, at + got, count - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool sendAll(int s, const void* data, std::size_t count) {
    const auto* at = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < count) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end the process; with it, send fails and the caller gets false.
        ssize_t n = ::send(s, at + sent, count - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void put(std::vector<std::uint8_t>& out, const void* data, std::size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + count);
}

// The word goes out in the host's byte order, and serve reads packets the same way, so both ends
// must share that order.
void putWord(std::vector<std::uint8_t>& out, std::int32_t word) { put(out, &word, sizeof word); }

}  // namespace

// Starts from default faults and sets those named, so "slow,noack" sets two. Names must match
// exactly: in "slow, noack" the second item begins with a space and is reported as unknown.
Faults ParseFaults(const std::string& text) {
    Faults f;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (item == "silent") f.silent = true;
        else if (item == "slow") f.slow = true;
        else if (item == "pieces") f.pieces = true;
        else if (item == "close") f.closeMidReply = true;
        else if (item == "refuse") f.refuse = true;
        else if (item == "noslots") f.noSlots = true;
        else if (item == "noack") f.noAck = true;
        else if (item == "nodone") f.noDone = true;
        else if (item == "cold") f.coldHeads = true;
        else if (!item.empty()) std::fprintf(stderr, "Dravmaster: unknown fault \"%s\" ignored\n", item.c_str());
    }
    return f;
}

// Replaces the options whose variable is set and leaves the others as they were; boot states are
// added to those already there. Numbers go through atoi, so text that does not start with a number
// counts as 0.
void ApplyEnvironment(Options& options) {
    if (const char* folder = std::getenv("QV_DRAVMASTER_RECORD")) options.recordFolder = folder;
    if (const char* boot = std::getenv("QV_DRAVMASTER_BOOT")) {
        std::stringstream in(boot);
        for (std::string item; std::getline(in, item, ',');) options.bootStates.push_back(std::atoi(item.c_str()));
    }
    if (const char* warm = std::getenv("QV_DRAVMASTER_WARM")) options.warmStep = std::max(0, std::atoi(warm));
    if (const char* polls = std::getenv("QV_DRAVMASTER_SPIT_POLLS")) options.spitPolls = std::max(0, std::atoi(polls));
    if (const char* version = std::getenv("QV_DRAVMASTER_VERSION")) {
        // atoi stops at the "!", so "7!" gives version 7 and also keeps it when a package is
        // downloaded; without the mark, serve then changes the version to kVersion.
        options.version = std::atoi(version);
        options.keepVersion = std::strchr(version, '!') != nullptr;
    }
    const char* faults = std::getenv("QV_DRAVMASTER_FAULTS");
    if (!faults) return;
    std::string text = faults;
    // Without a colon the list holds whatever this controller's number is. With one, entries are
    // split at semicolons and picked by number: "1:slow;2:silent,noack" leaves controller 2 silent
    // and without acknowledgements. Should a number come twice, the later entry replaces the
    // earlier one.
    if (text.find(':') == std::string::npos) {
        options.faults = ParseFaults(text);
        return;
    }
    std::stringstream in(text);
    for (std::string entry; std::getline(in, entry, ';');) {
        auto colon = entry.find(':');
        if (colon == std::string::npos) continue;
        if (std::atoi(entry.substr(0, colon).c_str()) == options.number)
            options.faults = ParseFaults(entry.substr(colon + 1));
    }
}

// Unknown switches are passed over, and of two that set the same option the later one wins. The
// nozzle count must match the sender's, because a physical controller works out from it how many
// bytes a swathe has.
void ApplySwitches(Options& options, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-small-switch") options.slots = 4;
        else if (a == "-large-switch") options.slots = 16;
        else if (a == "-150dpi") options.nozzles = 664;
        else if (a == "-300dpi") options.nozzles = 1328;
    }
}

Options VirtualOptions(int number) {
    Options o;
    o.number = number;
    // Shifts the ports so that several controllers can share a host: number 3 adds 2000 to its
    // command, log and board ports. The number has to be set before ApplyEnvironment, which picks
    // the faults by it.
    const int step = 1000 * (number - 1);
    o.commandPort += step;
    o.logPort += step;
    o.boardPortBase += step;
    ApplyEnvironment(o);
    return o;
}

std::string PhysicalHost(int number, int digit) { return "1." + std::to_string(number) + "." + std::to_string(digit) + ".1"; }

Options PhysicalOptions(int number) {
    Options o;
    o.number = number;
    o.physical = true;
    o.host = PhysicalHost(number, 1);
    ApplyEnvironment(o);
    return o;
}

Controller::Controller(Options options) : options_(std::move(options)) {
    // Controller 2's first board gets 10000 + 200 + 0 + 1 = 10201.
    for (int b = 0; b < kBoards; ++b) serials_[b] = 10000 + options_.number * 100 + b + 1;
    // -1 means that no connection is open for the board; SendAck and BoardConnected test for it.
    for (int& s : boardSockets_) s = -1;
    for (auto& t : temperatures_) t = kAmbientTemperature;
    warmStep_ = options_.warmStep;
    spitPolls_ = options_.spitPolls;
    version_ = options_.version;
    bootStates_ = options_.bootStates;
}

Controller::~Controller() { Stop(); }

bool Controller::listen(const std::string& host, int port, Channel channel, int board) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int one = 1;
    // Lets a restarted controller bind its port while connections of the earlier run are still in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    // A client trying this port meanwhile may hold it for a moment, connected to itself: tried again for a while.
    int bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // At most 50 more tries, 20 ms apart, so about one second in all. An error other than a port
    // in use ends the tries at once.
    for (int retry = 0; bound != 0 && errno == EADDRINUSE && retry < 50; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (bound != 0 || ::listen(s, 8) != 0) {
        std::fprintf(stderr, "Dravmaster %d: cannot listen on %s:%d (%s)\n", options_.number, host.c_str(), port,
                     std::strerror(errno));
        ::close(s);
        return false;
    }
    auto listener = std::make_unique<Listener>();
    listener->socket = s;
    listener->channel = channel;
    listener->board = board;
    // The thread gets the pointer to the Listener itself, which stays valid when listeners_ grows
    // and moves its unique_ptrs.
    Listener* raw = listener.get();
    listeners_.push_back(std::move(listener));
    raw->thread = std::thread([this, raw] { acceptLoop(raw); });
    return true;
}

bool Controller::Start() {
    stopping_ = false;
    // A refusing controller counts as started but opens no port, so clients find nothing
    // listening.
    if (faults().refuse) return true;
    const std::string& host = options_.host;
    bool ok = listen(host, options_.commandPort, Channel::Command, -1) && listen(host, options_.logPort, Channel::Log, -1);
    // A physical controller at its machine-network address serves odd boards on the second one; moved to
    // another host (a benchmark on the loopback) it serves every connection there.
    const bool machineAddresses = options_.physical && host == PhysicalHost(options_.number, 1);
    // A set bit b in refusedBoards leaves board b without a port: 5 leaves out boards 0 and 2. The
    // first port that fails ends the loop, and Stop then closes those already open.
    for (int b = 0; ok && b < kBoards; ++b)
        if (!(options_.refusedBoards & (1 << b)))
            ok = listen(machineAddresses ? PhysicalHost(options_.number, (b & 1) + 1) : host, options_.boardPortBase + b,
                        Channel::Board, b);
    if (!ok) {
        Stop();
        return false;
    }
    if (!warmThread_.joinable()) warmThread_ = std::thread([this] { warmLoop(); });
    return true;
}

void Controller::Stop() {
    {
        // Set under the warm loop's mutex, so that the flag cannot change between that loop's test
        // and its wait, where the notification would be missed until the next tick.
        std::lock_guard lock(warmMutex_);
        stopping_ = true;
    }
    warmStop_.notify_all();
    if (warmThread_.joinable()) warmThread_.join();
    // The shutdown wakes the threads blocked in accept. The sockets are closed after the join, so
    // their numbers cannot be handed out again while a thread still uses them.
    for (auto& l : listeners_) ::shutdown(l->socket, SHUT_RDWR);
    for (auto& l : listeners_) {
        if (l->thread.joinable()) l->thread.join();
        ::close(l->socket);
    }
    listeners_.clear();
    // The accept threads have ended, so no connection can be added now. The threads are swapped
    // out and joined without the lock: serve and hold take mutex_ on their way out, and a join
    // under it would wait forever.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int s : connectionSockets_) ::shutdown(s, SHUT_RDWR);
        threads.swap(connectionThreads_);
    }
    for (auto& t : threads) t.join();
}

void Controller::SetFaults(const Faults& f) {
    std::lock_guard lock(mutex_);
    options_.faults = f;
}

Faults Controller::faults() const {
    std::lock_guard lock(mutex_);
    return options_.faults;
}

// Returns a copy made under the lock, so the caller can walk through it while command connections
// go on recording.
std::vector<OpcodeRecord> Controller::OpcodeLog() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void Controller::ClearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void Controller::SetSerial(int board, int serial) {
    std::lock_guard lock(mutex_);
    serials_[board] = serial;
}

int Controller::Serial(int board) const {
    std::lock_guard lock(mutex_);
    return serials_[board];
}

// Gives exactly kIdentityBytes, filled up with zeros or cut. Controller 2's first board with
// serial 10201 reads "KM2-1-201". Serial takes mutex_, so a caller must not hold it.
std::string Controller::Identity(int board) const {
    char text[32];
    std::snprintf(text, sizeof text, "KM%d-%d-%03d", options_.number % 10, (board + 1) % 10, Serial(board) % 1000);
    return std::string(text).append(kIdentityBytes, '\0').substr(0, kIdentityBytes);
}

void Controller::acceptLoop(Listener* listener) {
    while (!stopping_) {
        int s = ::accept4(listener->socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) {
            // A signal, or a client that gave up before it was accepted, does not end the
            // listener. Other errors do, among them the one that follows the shutdown in Stop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        int one = 1;
        // Sends small replies and single-byte acknowledgements at once instead of letting the
        // system gather them.
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        // Tested again under the lock, so that a connection accepted while Stop is under way is
        // closed here and gets no thread.
        if (stopping_) {
            ::close(s);
            return;
        }
        connectionSockets_.push_back(s);
        // Copied out of the listener, because Stop destroys the listeners before it joins the
        // connection threads.
        const Channel channel = listener->channel;
        const int board = listener->board;
        connectionThreads_.emplace_back([this, s, channel, board] {
            if (channel == Channel::Command) serve(s);
            else hold(s, channel, board);
        });
    }
}

// Logs the opcode, its words and the payload's length, not the payload. The file is written under
// the lock too, so lines from several command connections do not mix.
void Controller::record(const OpcodeRecord& command) {
    std::lock_guard lock(mutex_);
    log_.push_back(command);
    if (options_.recordFolder.empty()) return;
    std::ofstream out(options_.recordFolder + "/QVHC" + std::to_string(options_.number) + "-opcodes.txt", std::ios::app);
    out << command.opcode;
    for (std::int32_t w : command.words) out << ' ' << w;
    out << ' ' << command.payloadLength << '\n';
}

// Handles one packet at a time: read it with its payload, record it, then answer, so replies keep
// the order of the requests. A failed read or write ends the connection.
void Controller::serve(int s) {
    ++connections_;
    for (;;) {
        std::int32_t raw[8];
        if (!readAll(s, raw, kPacketBytes)) break;
        OpcodeRecord command{};
        command.opcode = raw[0];
        std::memcpy(command.words, raw + 1, sizeof command.words);
        std::int32_t payload = 0;
        // These two opcodes are followed by a payload, with its length in the second word for a
        // download, whose first word is the board, and in the first word for a package. Left
        // unread, the payload would be taken for the next packets.
        if (command.opcode == kDownloadOpcode) payload = command.words[1];
        if (command.opcode == kPackageOpcode) payload = command.words[0];
        if (payload < 0 || payload > kLargestPayload) break;  // out of step: nothing sensible follows
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(payload));
        if (payload && !readAll(s, bytes.data(), bytes.size())) break;
        command.payloadLength = payload;
        record(command);
        // A download for a board that does not exist is still read and logged, but not stored.
        if (command.opcode == kDownloadOpcode && command.words[0] >= 0 && command.words[0] < kBoards) {
            std::lock_guard lock(mutex_);
            downloads_[command.words[0]].push_back(bytes);
        }
        if (command.opcode == kPackageOpcode && !options_.keepVersion) version_ = kVersion;
        // Taken once per packet, so a change of faults in between cannot split one reply. A silent
        // controller has already logged the packet and stored its download, but skips answer and
        // thus what the opcode would change there.
        const Faults f = faults();
        if (f.silent) continue;
        std::vector<std::uint8_t> reply = answer(command);
        if (reply.empty()) continue;
        if (f.slow) std::this_thread::sleep_for(f.slowDelay);
        if (f.closeMidReply) {
            // Sends half the reply, at least one byte, then closes: of a four-byte word the client
            // gets two.
            sendAll(s, reply.data(), std::max<std::size_t>(1, reply.size() / 2));
            break;
        }
        bool ok = true;
        if (f.pieces) {
            // One byte per send with a pause between, so that the client has to put the reply
            // together from several reads.
            for (std::size_t i = 0; ok && i < reply.size(); ++i) {
                ok = sendAll(s, &reply[i], 1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        } else {
            ok = sendAll(s, reply.data(), reply.size());
        }
        if (!ok) break;
    }
    ::shutdown(s, SHUT_RDWR);
    --connections_;
    std::lock_guard lock(mutex_);
    // Closed under the lock, so that Stop never shuts down a number the system has handed out again.
    std::erase(connectionSockets_, s);
    ::close(s);
}

// Builds the reply and applies what the opcode changes. An empty result means that nothing is
// sent, which is so for opcode 32; opcodes not listed get the word 1. The first word is read as a
// board number up front, and boardOk guards its use as an index.
std::vector<std::uint8_t> Controller::answer(const OpcodeRecord& c) {
    std::vector<std::uint8_t> out;
    const int board = c.words[0];
    const bool boardOk = board >= 0 && board < kBoards;
    switch (c.opcode) {
    case 0: putWord(out, version_); break;
    case 1: {
        std::lock_guard lock(mutex_);
        int state = 1;
        // Goes through the list one poll at a time and then stays on its last state: 0,0,1 answers
        // 0, 0, 1, 1 and so on. With an empty list the answer is 1 from the start.
        if (!bootStates_.empty()) {
            state = bootStates_[std::min(bootStep_, bootStates_.size() - 1)];
            ++bootStep_;
        }
        putWord(out, state);
        break;
    }
    case 3: putWord(out, boardOk ? boardStatus_.load() : 0); break;
    case 11: putWord(out, boardOk ? 4000 + board : 0); break;  // hundredths of a degree
    case 5: {
        std::lock_guard lock(mutex_);
        // A physical controller computes the length of the swathes that follow from these two
        // values, so this opcode must come before the first one.
        lineWidth_ = c.words[1];
        bitsPerPixel_ = c.words[2];
        putWord(out, 1);
        break;
    }
    case 6: {
        std::lock_guard lock(mutex_);
        // Words 2 to 4 give the drop sizes of pixel values 1 to 3; keep counts drops through them.
        for (int i = 0; i < 3; ++i) levelMap_[i] = c.words[2 + i];
        putWord(out, 1);
        break;
    }
    case 12: {
        // The heads follow their set points (at once, or warming tick by tick); the controller reports its
        // temperatures on its log connection.
        if (boardOk) {
            setPoints_[board] = c.words[1];
            if (warmStep_.load() == 0) temperatures_[board] = faults().coldHeads ? kAmbientTemperature : c.words[1];
        }
        reportTemperatures();
        putWord(out, 1);
        break;
    }
    case 13: {
        std::lock_guard lock(mutex_);
        // Clears the held swathes and the drop counters; opcode 15 below clears the held ones and
        // leaves the counters running. The swathes recorded for Swathes stay in both cases.
        std::memset(held_, 0, sizeof held_);
        std::memset(drops_, 0, sizeof drops_);
        // Reads options_.faults directly because the lock is already held, and faults() would take
        // it again.
        putWord(out, options_.faults.noSlots ? 0 : options_.slots);
        break;
    }
    case 15: {
        std::lock_guard lock(mutex_);
        std::memset(held_, 0, sizeof held_);
        putWord(out, 1);
        break;
    }
    case 21: putWord(out, kBoardsVersion); break;
    case 26: {
        float offset = boardOk ? VoltageOffset(board) : 0.0f;
        float sub[4] = {20.0f, 21.0f, 22.0f, 23.0f};
        put(out, &offset, sizeof offset);
        put(out, sub, sizeof sub);
        break;
    }
    case 29: putWord(out, status_); break;
    case 31: {
        // Drop counters: each board's 48 bytes are six int64, its number, then the drops of sizes 1 to 4.
        std::uint8_t counters[kDropCounterBytes] = {};
        std::lock_guard lock(mutex_);
        for (int b = 0; b < kBoards; ++b) {
            // Boards are numbered from 1 on the wire. The sixth value of a board's block stays
            // zero.
            const std::int64_t number = b + 1;
            std::memcpy(counters + b * 48, &number, sizeof number);
            std::memcpy(counters + b * 48 + 8, drops_[b], sizeof drops_[b]);
        }
        put(out, counters, sizeof counters);
        break;
    }
    case 32: {
        // A pass was printed: every board that holds a swathe prints its oldest one. Answered by nothing.
        int printed[kBoards] = {};
        {
            std::lock_guard lock(mutex_);
            for (int b = 0; b < kBoards; ++b)
                if (held_[b] > 0) {
                    --held_[b];
                    printed[b] = 1;
                }
        }
        for (int b = 0; b < kBoards; ++b)
            if (printed[b] && !faults().noDone) SendAck(b, kAckDone);
        break;
    }
    case 35: putWord(out, 0xFF); break;
    case 40: putWord(out, progress_); break;
    case 45: {
        putWord(out, boardOk ? Serial(board) : 0);
        std::string id = boardOk ? Identity(board) : std::string(kIdentityBytes, '\0');
        put(out, id.data(), kIdentityBytes);
        break;
    }
    case kSpitOpcode: {
        // Subcommand 4 makes the next poll report done; the others except 1 start a new count.
        // With spitPolls_ at 2, the first poll answers 0 and the second kSpitDone; with 0, the
        // first already does.
        const int sub = c.words[5];
        if (sub == 1) {  // a poll: done after a few of them
            int left = spitPollsLeft_.load();
            if (left > 0) spitPollsLeft_ = --left;
            putWord(out, left == 0 ? kSpitDone : 0);
        } else {
            spitPollsLeft_ = sub == 4 ? 0 : spitPolls_.load();
            putWord(out, 1);
        }
        break;
    }
    default: putWord(out, 1); break;
    }
    return out;
}

void Controller::hold(int s, Channel channel, int board) {
    ++connections_;
    {
        // Makes the socket known to SendAck and the log senders. A newer connection for the same
        // board, or for the log, takes the place of the older one.
        std::lock_guard lock(sendMutex_);
        if (channel == Channel::Log) logSocket_ = s;
        else boardSockets_[board] = s;
    }
    if (channel == Channel::Board) {
        receiveSwathes(s, board);
    } else {
        // The print engine sends nothing on the log connection; a read ends when it closes it.
        for (char byte;;) {
            ssize_t n = ::recv(s, &byte, 1, 0);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
    }
    {
        // Forgets the socket if it is still the current one; a newer connection may have replaced
        // it and must stay reachable. This comes before the close, so that no sender uses a number
        // the system has given to something else.
        std::lock_guard lock(sendMutex_);
        if (channel == Channel::Log && logSocket_ == s) logSocket_ = -1;
        if (channel == Channel::Board && boardSockets_[board] == s) boardSockets_[board] = -1;
    }
    --connections_;
    std::lock_guard lock(mutex_);
    std::erase(connectionSockets_, s);
    ::close(s);
}

bool Controller::LogConnected() const {
    std::lock_guard lock(sendMutex_);
    return logSocket_ >= 0;
}

bool Controller::BoardConnected(int board) const {
    std::lock_guard lock(sendMutex_);
    return board >= 0 && board < kBoards && boardSockets_[board] >= 0;
}

// Returns false if the board does not exist, is not connected or the send fails. The lock is held
// during the send, so hold cannot close the socket halfway.
bool Controller::SendAck(int board, std::uint8_t byte) {
    if (board < 0 || board >= kBoards) return false;
    std::lock_guard lock(sendMutex_);
    return boardSockets_[board] >= 0 && sendAll(boardSockets_[board], &byte, 1);
}

namespace {
// The 128-byte log record: text flag, unused word, then the text (text records) or kind, eight words and
// eight bytes (data records).
struct LogRecord {
    std::int32_t textFlag;
    std::int32_t unused;
    union {
        char text[120];
        struct {
            std::int32_t unusedText;
            std::int32_t kind;
            std::int32_t words[8];
            std::uint8_t extra[8];
        } data;
    };
};
// The struct is sent as it lies in memory, so its layout is the wire format; padding or a changed
// field would shift what the client reads.
static_assert(sizeof(LogRecord) == 128);
}  // namespace

bool Controller::SendLogText(const std::string& text) {
    LogRecord r{};
    r.textFlag = 1;
    // Longer text is cut at 120 bytes; shorter text is followed by the zeros the record starts
    // with.
    std::memcpy(r.text, text.data(), std::min(text.size(), sizeof r.text));  // a full-length text has no zero
    std::lock_guard lock(sendMutex_);
    return logSocket_ >= 0 && sendAll(logSocket_, &r, sizeof r);
}

bool Controller::SendLogRecord(std::int32_t kind, const std::int32_t words[8], const std::uint8_t* extra) {
    LogRecord r{};
    r.data.kind = kind;
    std::memcpy(r.data.words, words, sizeof r.data.words);
    // Without extra bytes the field stays zero.
    if (extra) std::memcpy(r.data.extra, extra, sizeof r.data.extra);
    std::lock_guard lock(sendMutex_);
    return logSocket_ >= 0 && sendAll(logSocket_, &r, sizeof r);
}

std::vector<std::vector<std::uint8_t>> Controller::Downloads(int board) const {
    std::lock_guard lock(mutex_);
    return downloads_[board];
}

int Controller::Temperature(int board) const { return temperatures_[board]; }

void Controller::reportTemperatures() {
    // SendLogRecord copies eight words, so kBoards must not be below 8.
    std::int32_t words[kBoards];
    for (int b = 0; b < kBoards; ++b) words[b] = temperatures_[b];
    SendLogRecord(4, words);
}

void Controller::warmLoop() {
    std::unique_lock lock(warmMutex_);
    while (!stopping_) {
        // Releases warmMutex_ while waiting, and returns on Stop's notification or after a tick.
        // The step is read afresh after that, and at 0 the temperatures are left alone.
        warmStop_.wait_for(lock, kWarmTick);
        const int step = warmStep_.load();
        if (stopping_ || step <= 0) continue;
        const bool cold = faults().coldHeads;
        bool changed = false;
        for (int b = 0; b < kBoards; ++b) {
            // A heater switched off (or failing) lets the head cool to the room.
            const int target = cold ? kAmbientTemperature : std::max(setPoints_[b].load(), kAmbientTemperature);
            const int t = temperatures_[b];
            if (t == target) continue;
            // Stops at the target instead of overshooting: with a step of 50, a head at 230 and a
            // target of 250, min(250, 280) gives 250.
            temperatures_[b] = t < target ? std::min(target, t + step) : std::max(target, t - step);
            changed = true;
        }
        // One report per tick, and none once the heads have settled.
        if (changed) reportTemperatures();
    }
}

// Physical: the word, then the swathe's bytes (as many as opcode 5 and the nozzles make). Virtual: the word,
// then the name of the shared-memory section that holds them, acknowledged as a block (4) once copied.
void Controller::receiveSwathes(int s, int board) {
    // One buffer for the connection's swathes: a fresh 48 MB one per swathe costs more than the transfer.
    std::vector<std::uint8_t> bytes;
    for (;;) {
        std::uint32_t word = 0;
        if (!readAll(s, &word, sizeof word)) return;
        if (options_.physical) {
            std::size_t size;
            {
                std::lock_guard lock(mutex_);
                // 1328 nozzles, 1000 pixels a line and 2 bits give 1328 * 1000 * 2 / 8 = 332,000
                // bytes. Negative values count as 0 and end in the refusal below. Read anew for
                // each swathe, so a job set up in between takes effect.
                size = static_cast<std::size_t>(options_.nozzles) * std::max(0, lineWidth_) * std::max(0, bitsPerPixel_) / 8;
            }
            if (size == 0 || size > kLargestSwathe) {
                std::fprintf(stderr, "Dravmaster %d: a swathe for board %d before its job was set up\n", options_.number,
                             board + 1);
                return;  // out of step: nothing sensible follows
            }
            if (bytes.size() != size) bytes.resize(size);
            if (!readAll(s, bytes.data(), size)) return;
        } else {
            char name[kSectionNameBytes];
            if (!readAll(s, name, sizeof name)) return;
            // The name comes in a field of fixed length and may lack its final zero.
            name[sizeof name - 1] = '\0';
            if (!readSection(name, bytes)) {
                std::fprintf(stderr, "Dravmaster %d: cannot read section \"%s\" for board %d\n", options_.number, name,
                             board + 1);
                // The word and the name have been read in full, so the stream is still in step and
                // the connection can go on after a failure.
                SendAck(board, kAckFailure);
                continue;
            }
        }
        // Stored before it is acknowledged, so a client that has seen the acknowledgement can
        // count on the swathe being held. With noAck it is still stored and counted.
        keep(board, word, bytes);
        if (faults().noAck) continue;
        if (!options_.physical) SendAck(board, kAckBlock);
        SendAck(board, kAckAvailable);
    }
}

bool Controller::readSection(const char* name, std::vector<std::uint8_t>& into) {
    // A POSIX section name is one slash and a name without further slashes; the leading one is
    // added here.
    if (!*name || std::strchr(name, '/')) return false;
    const int fd = ::shm_open((std::string("/") + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    struct stat st {};
    // An empty section or one above the limit fails before memory is set aside for it.
    bool ok = ::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= kLargestSwathe;
    if (ok) {
        const auto size = static_cast<std::size_t>(st.st_size);
        // Read, not mapped: a copy out of the section without a page fault for each of its pages.
        into.resize(size);
        std::size_t got = 0;
        while (ok && got < size) {
            const ssize_t n = ::pread(fd, into.data() + got, size - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            // A read of 0 bytes, as when the section has shrunk meanwhile, counts as failure;
            // otherwise the loop would not end.
            ok = n > 0;
            if (ok) got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

void Controller::keep(int board, std::uint32_t word, const std::vector<std::uint8_t>& bytes) {
    // Four part histograms, so that runs of equal bytes do not wait on one counter.
    std::uint32_t parts[4][256] = {};
    // With 10 bytes, whole is 8: the first eight go round the four tables, and the last two into
    // the first table.
    const std::size_t n = bytes.size(), whole = n / 4 * 4;
    for (std::size_t i = 0; i < whole; i += 4) {
        ++parts[0][bytes[i]];
        ++parts[1][bytes[i + 1]];
        ++parts[2][bytes[i + 2]];
        ++parts[3][bytes[i + 3]];
    }
    for (std::size_t i = whole; i < n; ++i) ++parts[0][bytes[i]];
    std::int64_t histogram[256];
    for (int v = 0; v < 256; ++v)
        histogram[v] = std::int64_t{parts[0][v]} + parts[1][v] + parts[2][v] + parts[3][v];
    // The bytes are counted before the lock is taken, so a large swathe does not hold up the
    // command connections for that long.
    std::lock_guard lock(mutex_);
    // Drops of each byte by size, through the level map: 2-bit pixels four to a byte, 4-bit ones two, the first
    // in the high bits; pixel values the map does not name fire nothing.
    const int bits = bitsPerPixel_ == 4 ? 4 : 2;
    // Works out the drops once per byte value, then multiplies by how often it occurs. With 2-bit
    // pixels and level map 1, 2, 3, the byte 0x1B holds pixels 0, 1, 2, 3 and adds one drop each
    // of sizes 1, 2 and 3.
    std::uint8_t perByte[256][4] = {};
    for (int v = 0; v < 256; ++v)
        for (int shift = 8 - bits; shift >= 0; shift -= bits) {
            const int pixel = (v >> shift) & ((1 << bits) - 1);
            const int size = pixel >= 1 && pixel <= 3 ? levelMap_[pixel - 1] : 0;
            if (size >= 1 && size <= 4) ++perByte[v][size - 1];
        }
    for (int v = 0; v < 256; ++v)
        for (int i = 0; i < 4; ++i) drops_[board][i] += histogram[v] * perByte[v][i];
    ++held_[board];

    SwatheRecord r;
    // Numbers start at 0 for each board and go on across jobs, since swathes_ is not cleared.
    r.number = static_cast<int>(swathes_[board].size());
    r.word = word;
    r.size = bytes.size();
    if (!options_.recordFolder.empty()) {
        char file[64];
        std::snprintf(file, sizeof file, "QVHC%d-B%d-S%04d.bin", options_.number, board + 1, r.number);
        std::ofstream(options_.recordFolder + "/" + file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Bytes per nozzle line: 332,000 bytes with 1328 nozzles give 250. The max avoids a
        // division by zero.
        const int lineBytes = bytes.empty() ? 0 : static_cast<int>(bytes.size() / std::max(1, options_.nozzles));
        std::ofstream index(options_.recordFolder + "/QVHC" + std::to_string(options_.number) + "-swathes.txt",
                            std::ios::app);
        index << board + 1 << ' ' << r.number << ' ' << word << ' ' << bytes.size() << ' ' << lineBytes << ' ' << bits
              << ' ' << (options_.physical ? 0 : 1) << ' ' << file << '\n';
    }
    // Without keepSwathes the record holds the number, word and size but no bytes, which spares
    // memory over a long run.
    if (options_.keepSwathes) r.bytes = bytes;
    swathes_[board].push_back(std::move(r));
}

std::vector<SwatheRecord> Controller::Swathes(int board) const {
    std::lock_guard lock(mutex_);
    return board >= 0 && board < kBoards ? swathes_[board] : std::vector<SwatheRecord>{};
}

int Controller::Held(int board) const {
    std::lock_guard lock(mutex_);
    return board >= 0 && board < kBoards ? held_[board] : 0;
}

// Sizes run from 1 to 4; a board or size outside its range gives 0.
std::int64_t Controller::Drops(int board, int size) const {
    std::lock_guard lock(mutex_);
    return board >= 0 && board < kBoards && size >= 1 && size <= 4 ? drops_[board][size - 1] : 0;
}

// The new list is played from its first state, however far the old one had got.
void Controller::SetBootStates(std::vector<int> states) {
    std::lock_guard lock(mutex_);
    bootStates_ = std::move(states);
    bootStep_ = 0;
}

}  // namespace dravmaster
