/*
 * Plays a gateway on two TCP ports: one answers fixed-size command blocks, the other streams PDO,
 * emergency, heartbeat and line-state records out and takes 16-byte output records in. Four
 * threads share the work: commands, events, heartbeats, and a loop that steps the device models,
 * supervises them and runs the function blocks. mutex_ guards the simulated state, pdoMutex_ the
 * nodes' last inputs, sendMutex_ the client sockets and whole-packet writes. mutex_ may be held
 * when either of the other two is taken, so code holding one of those must not take mutex_. In
 * bootloader mode the command port is closed and the event port takes downloads.
 */
#include "sim/gateway/gateway_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sim/devices/device_model.h"

namespace gwsim {

namespace {

// Built byte by byte, low byte first, so the result depends on neither the host's byte order nor
// the alignment of p: bytes 2, 1, 0, 0 give 258.
std::uint32_t u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    put32(p, static_cast<std::uint32_t>(v));
    put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Returns a listening socket, or -1 after closing whatever it had opened; the caller owns the
// descriptor.
int listenOn(const std::string& address, std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
        // Saved at once, because the calls that follow may change errno before it is printed.
        const int error = errno;
        std::fprintf(stderr, "gateway simulator: cannot listen on %s:%u: %s\n", address.c_str(), port,
                     std::strerror(error));
        ::close(s);
        return -1;
    }
    return s;
}

// Waits for a connection; -1 when the listener closed or the simulator stops.
int acceptOn(const std::atomic<int>* listener, const std::atomic<bool>& running) {
    while (running) {
        // Read anew on each round, since entering or leaving the bootloader swaps the listener
        // under this loop. While it is -1 the loop sleeps and tries again; the short sleep and the
        // 20 ms poll limit how long a stop goes unnoticed.
        int l = listener->load();
        if (l < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pollfd p{l, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
            int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) return c;
        }
    }
    return -1;
}

// A stream socket may deliver a block in pieces, so it reads until n bytes are there. False means
// the peer closed or the read failed, and the buffer may then be partly filled.
bool readAll(int s, void* buffer, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(s, p + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int s, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t sent = 0;
    while (sent < n) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error; without it SIGPIPE would
        // by default end the whole process.
        ssize_t r = ::send(s, p + sent, n - sent, MSG_NOSIGNAL);
        if (r <= 0) return false;
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

// Takes the descriptor by reference and leaves -1 in it, so a second call does nothing and cannot
// close a number the system has since given to another socket.
void closeFd(int& s) {
    if (s >= 0) {
        ::shutdown(s, SHUT_RDWR);
        ::close(s);
    }
    s = -1;
}

std::uint64_t objectKey(int line, int node, std::uint16_t index, std::uint8_t subindex) {
    return std::uint64_t(line) << 40 | std::uint64_t(node) << 24 | std::uint64_t(index) << 8 | subindex;
}

}  // namespace

GatewaySim::GatewaySim(Options options) : options_(std::move(options)) {
    bootloader_ = options_.bootloader;
}

// The threads are joined first, so none steps a model during the detach. The models are shared and
// may outlive this object, while the callbacks given to them in AddModel hold its address.
GatewaySim::~GatewaySim() {
    Stop();
    for (auto& [key, model] : models_) model->detach(this);
}

bool GatewaySim::OpenCommandListener() {
    // A failed listen stores -1 as well, which acceptOn treats as no listener yet.
    int l = listenOn(options_.address, options_.commandPort);
    // A listener it replaces is closed: left open it would hold the port.
    int replaced = commandListener_.exchange(l);
    closeFd(replaced);
    return l >= 0;
}

bool GatewaySim::Start() {
    eventListener_ = listenOn(options_.address, options_.eventPort);
    if (eventListener_ < 0) return false;
    // A simulator that starts in the bootloader has no command port until a download is accepted.
    if (!bootloader_ && !OpenCommandListener()) return false;
    // Must be set before the threads start: each loop tests it and would otherwise end at once.
    running_ = true;
    commandThread_ = std::thread([this] { CommandLoop(); });
    eventThread_ = std::thread([this] { EventLoop(); });
    heartbeatThread_ = std::thread([this] { HeartbeatLoop(); });
    modelThread_ = std::thread([this] { ModelLoop(); });
    return true;
}

void GatewaySim::Stop() {
    // The exchange lets only one caller go on; a later call, such as the destructor's after an
    // explicit Stop, returns here.
    if (!running_.exchange(false)) return;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        // Shutdown wakes a thread blocked in recv but leaves the descriptor open; the thread that
        // serves the socket closes it. The listeners are closed only after the joins, because
        // acceptOn polls them.
        if (commandClient_ >= 0) ::shutdown(commandClient_, SHUT_RDWR);
        if (eventClient_ >= 0) ::shutdown(eventClient_, SHUT_RDWR);
    }
    if (commandThread_.joinable()) commandThread_.join();
    if (eventThread_.joinable()) eventThread_.join();
    if (heartbeatThread_.joinable()) heartbeatThread_.join();
    if (modelThread_.joinable()) modelThread_.join();
    int l = commandListener_.exchange(-1);
    closeFd(l);
    int e = eventListener_.exchange(-1);
    closeFd(e);
}

// Runs on the command thread once the reply to code 16 is out. The flag is set before the links
// are cut, so the controller's next event connection already meets the bootloader. The sockets are
// only shut down here; CommandLoop and EventLoop close them.
void GatewaySim::EnterBootloader() {
    bootloader_ = true;
    int l = commandListener_.exchange(-1);
    closeFd(l);
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (commandClient_ >= 0) ::shutdown(commandClient_, SHUT_RDWR);
    if (eventClient_ >= 0) ::shutdown(eventClient_, SHUT_RDWR);
}

void GatewaySim::LeaveBootloader() {
    bootloader_ = false;
    OpenCommandListener();
}

// Serves one controller at a time; another waits in the listen queue. The socket is published and
// closed under sendMutex_, so Stop and EnterBootloader cannot shut down a number that has already
// been closed and reused.
void GatewaySim::CommandLoop() {
    while (running_) {
        int c = acceptOn(&commandListener_, running_);
        if (c < 0) break;
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            commandClient_ = c;
        }
        ServeCommands(c);
        std::lock_guard<std::mutex> lock(sendMutex_);
        closeFd(commandClient_);
    }
}

void GatewaySim::ServeCommands(int socket) {
    Block64 request;
    while (running_ && readAll(socket, request.data(), request.size())) {
        const std::uint32_t code = u32(request.data());
        int delay = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the reply is made, so a caller that has seen the reply also finds
            // the request. The time is stored in the same lock hold, which keeps both lists
            // matched by position.
            requests_.push_back(request);
            requestTimes_.push_back(std::chrono::steady_clock::now());
            if (auto d = delays_.find(code); d != delays_.end()) delay = d->second;
        }
        if (code == 13) continue;  // the master heartbeat gets no reply
        Block64 reply = Handle(request);
        // Slept without mutex_, so the other threads go on; later commands on this connection wait
        // behind the delayed one.
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (!writeAll(socket, reply.data(), reply.size())) break;
        // Only after the reply has been written, since entering the bootloader shuts this very
        // socket down.
        if (code == 16) {
            EnterBootloader();
            break;
        }
    }
}

// Byte 0 of the reply is the status, 0 for success. An override wins over a failure, and both come
// before the command itself. A code without a case gets an all-zero reply, which reads as success.
Block64 GatewaySim::Handle(const Block64& q) {
    std::lock_guard<std::mutex> lock(mutex_);
    Block64 a{};
    const std::uint32_t code = u32(q.data());
    // Used once and then dropped, and the command is not carried out. A failure, by contrast,
    // stays until ClearFailures.
    if (auto o = overrides_.find(code); o != overrides_.end()) {
        a = o->second;
        overrides_.erase(o);
        return a;
    }
    if (auto f = failures_.find(code); f != failures_.end()) {
        a[0] = f->second;
        // Codes 7 and 8 go on, so their replies carry the line state or the error details along
        // with the failure status.
        if (code != 7 && code != 8) return a;
    }
    // The layout that codes 2 and 3 share: line, node, index with the low byte first, subindex.
    // Other codes read the same bytes differently.
    const int line = q[4], node = q[5];
    const auto index = static_cast<std::uint16_t>(q[6] | q[7] << 8);
    const std::uint8_t subindex = q[8];
    switch (code) {
    case 0:
        put32(a.data() + 4, options_.cpuVersion);
        put32(a.data() + 12, options_.canVersion);
        break;
    case 2: {
        const int length = q[9];
        // The data starts at byte 12 of the block, so 52 bytes reach to byte 63.
        if (length > 52) {
            a[0] = 1;
        } else if (line == 5) {
            auto b = blocks_.find(node);
            if (b == blocks_.end()) a[0] = 1;
            else b->second.objects[std::uint32_t(index) << 8 | subindex] = u32(q.data() + 12);
        } else if (!nodes_.count(std::uint32_t(line) << 8 | node)) {
            a[0] = 1;
        } else if (auto m = models_.find(std::uint32_t(line) << 8 | std::uint32_t(node)); m != models_.end()) {
            a[0] = m->second->sdoWrite(index, subindex, q.data() + 12, static_cast<std::size_t>(length)) ? 1 : 0;
        } else {
            objects_[objectKey(line, node, index, subindex)] = Bytes(q.begin() + 12, q.begin() + 12 + length);
        }
        break;
    }
    case 3: {
        if (auto m = models_.find(std::uint32_t(line) << 8 | std::uint32_t(node)); m != models_.end()) {
            Bytes value;
            if (m->second->sdoRead(index, subindex, value) != 0) {
                a[0] = 1;
                break;
            }
            // The least of the object's size, the length asked for and the 60 bytes left after the
            // 4-byte head. An 8-byte value asked for with length 4 comes back cut to 4, with 4 in
            // byte 1.
            const std::size_t n = std::min<std::size_t>({value.size(), q[9], 60});
            a[1] = static_cast<std::uint8_t>(n);
            std::memcpy(a.data() + 4, value.data(), n);
            break;
        }
        auto o = objects_.find(objectKey(line, node, index, subindex));
        if (!nodes_.count(std::uint32_t(line) << 8 | node) || o == objects_.end()) {
            a[0] = 1;
            break;
        }
        const std::size_t n = std::min<std::size_t>({o->second.size(), q[9], 60});
        a[1] = static_cast<std::uint8_t>(n);
        std::memcpy(a.data() + 4, o->second.data(), n);
        break;
    }
    case 7:
        // The position stops one past the end and the min then repeats the last status: a sequence
        // of 2, 0 answers 2, 0, 0 and so on. The sequence must not be empty, or size() - 1 would
        // wrap.
        a[1] = lcanSequence_[std::min(lcanPosition_, lcanSequence_.size() - 1)];
        if (lcanPosition_ < lcanSequence_.size()) ++lcanPosition_;
        put32(a.data() + 4, lineStatus_[0]);
        put32(a.data() + 8, lineStatus_[1]);
        break;
    case 8: {
        // Copying the details replaces the whole reply, so a status set by FailCommand is kept
        // aside and put back.
        const std::uint8_t status = a[0];
        a = details_[q[4] & 1];
        a[0] = status;
        break;
    }
    case 10: {
        mapped_[q[4]] = q;
        if (q[6] == 5) {
            auto b = blocks_.find(q[7]);
            if (b != blocks_.end() && q[9] != 0) b->second.reportOutputs = q[5] != 0;
        }
        break;
    }
    case 18: {
        const std::uint8_t id = nextBlockId_++;
        blocks_[id].type = u32(q.data() + 4);
        a[1] = id;
        break;
    }
    // Appended without looking for an equal pair, so the same map sent twice is held twice.
    case 26: pdoMaps_.emplace_back(u32(q.data() + 12), u32(q.data() + 16)); break;
    default: break;
    }
    return a;
}

void GatewaySim::EventLoop() {
    while (running_) {
        int c = acceptOn(&eventListener_, running_);
        if (c < 0) break;
        // A bootloader connection never becomes eventClient_, so heartbeats and PDO records cannot
        // get mixed into a download.
        if (bootloader_) {
            ServeBootloader(c);
            closeFd(c);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            closeFd(eventClient_);
            eventClient_ = c;
        }
        // Copied so that the models are called without mutex_; the shared pointers keep them alive
        // meanwhile.
        std::vector<std::shared_ptr<qv::sim::DeviceModel>> models;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [key, model] : models_) models.push_back(model);
        }
        // Gives a newly connected controller the present inputs without waiting for a change. It
        // must follow the assignment of eventClient_, because SendLocked drops packets while there
        // is no client.
        for (auto& model : models)
            for (int n : model->transmitPdoNumbers()) model->requestPdo(n);
        ServeEvents(c);
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (eventClient_ == c) closeFd(eventClient_);
    }
}

// Cuts the byte stream into 16-byte records and keeps the rest for the next read: 40 bytes give
// two records and leave 8 pending. The size of each read is kept too, for OutputChunks.
void GatewaySim::ServeEvents(int socket) {
    Bytes pending;
    std::uint8_t buffer[4096];
    while (running_) {
        ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_.push_back(static_cast<int>(n));
        pending.insert(pending.end(), buffer, buffer + n);
        std::size_t used = 0;
        while (pending.size() - used >= 16) {
            std::array<std::uint8_t, 16> r;
            std::memcpy(r.data(), pending.data() + used, 16);
            outputs_.push_back(r);
            OnOutputRecord(r.data());
            used += 16;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
    }
}

// Takes one download: a start block, packets of a count byte and that many text lines, each
// echoed, then an end block with the checksum. Any early return drops the connection and leaves
// the simulator in the bootloader, so the controller can connect and begin again.
void GatewaySim::ServeBootloader(int socket) {
    Block64 start;
    if (!readAll(socket, start.data(), start.size())) return;
    Download d;
    d.kind = u32(start.data());
    d.lines = u32(start.data() + 4);
    d.line = start[8];
    d.node = start[9];
    d.third = start[10];
    Block64 ready{};
    ready[0] = 1;
    if (!writeAll(socket, ready.data(), ready.size())) return;
    std::uint32_t received = 0, checksum = 0;
    // A start block announcing 0 lines still gets one packet; the break at the end of the body
    // then leaves the loop.
    while (received < d.lines || d.lines == 0) {
        std::uint8_t count;
        if (!readAll(socket, &count, 1) || count == 0) return;
        Bytes packet(1, count);
        int lines = 0;
        while (lines < count) {
            std::uint8_t c;
            if (!readAll(socket, &c, 1)) return;
            packet.push_back(c);
            if (c == '\n' && packet.size() >= 2 && packet[packet.size() - 2] == '\r') ++lines;
        }
        received += count;
        d.packets.push_back(count);
        // The sum takes in the count byte and then each data byte as a signed value, modulo 2^32.
        // One line of A, CR, LF gives 1 + 65 + 13 + 10 = 89, while a byte 0xFF would take 1 away.
        checksum += count;
        for (std::size_t i = 1; i < packet.size(); ++i)
            checksum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(packet[i])));
        d.image.insert(d.image.end(), packet.begin() + 1, packet.end());
        Bytes echo = packet;
        // The last packet comes back with 0xFE in place of its count, which tells the controller
        // that all lines have arrived.
        if (received >= d.lines) echo[0] = 0xFE;
        if (!writeAll(socket, echo.data(), echo.size())) return;
        if (d.lines == 0) break;
    }
    Block64 end;
    if (!readAll(socket, end.data(), end.size())) return;
    d.checksum = u32(end.data() + 4);
    d.checksumOk = d.checksum == checksum;
    const std::uint32_t expectedEnd = d.kind == 14 ? 37 : 43;
    Block64 answer{};
    bool accept;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested before the count goes down, so RefuseEndRequests(1) refuses exactly one end
        // block. An end block that fails for another reason uses up a refusal too.
        accept = d.checksumOk && u32(end.data()) == expectedEnd && refuseEnds_ == 0;
        if (refuseEnds_ > 0) --refuseEnds_;
        if (accept) {
            downloads_.push_back(d);
            if (d.kind == 14) options_.cpuVersion = cpuAfter_;
            if (d.kind == 42) options_.canVersion = canAfter_;
        }
    }
    answer[0] = accept ? 1 : 0;
    writeAll(socket, answer.data(), answer.size());
    // After the answer is written. A refused download stays in the bootloader with the command
    // port closed.
    if (accept) LeaveBootloader();
}

void GatewaySim::HeartbeatLoop() {
    while (running_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.heartbeatMs));
        bool silent, failure;
        {
            // The flags are copied so that the packet is built and sent without mutex_.
            std::lock_guard<std::mutex> lock(mutex_);
            silent = silent_;
            failure = failureFlag_;
        }
        if (silent || bootloader_) continue;
        Bytes r(58, 0);
        r[0] = 91;
        r[1] = 58;
        r[8] = failure ? 1 : 0;
        put32(r.data() + 12, 35 * 4);
        put32(r.data() + 16, 500 * 7);
        put32(r.data() + 48, 120);
        put32(r.data() + 52, 480);
        r[56] = static_cast<std::uint8_t>(options_.resetCounter);
        r[57] = static_cast<std::uint8_t>(options_.resetCounter >> 8);
        SendPacket(r);
    }
}

namespace {
std::uint32_t pdoKey(int line, int node, int pdo) {
    return std::uint32_t(line & 0xFF) << 16 | std::uint32_t(node & 0xFF) << 8 | std::uint32_t(pdo & 0xFF);
}
// A monotonic clock, so a change of the system time cannot upset the blocks' update intervals. Its
// zero point is not the one ModelLoop uses for the models; the two must not be mixed.
std::int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void GatewaySim::OnOutputRecord(const std::uint8_t* r) {
    if (r[0] != 98) return;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(r[8 + i]) << (8 * i);
    if (r[2] != 5) {
        if (!models_.count(std::uint32_t(r[2]) << 8 | r[3])) return;
        nodeOutputs_[pdoKey(r[2], r[3], r[4])] = v;
        DeliverLocked(r[2], r[3], r[4]);
        return;
    }
    auto b = blocks_.find(r[3]);
    if (b == blocks_.end() || r[4] < 1 || r[4] > 4) return;
    b->second.inputs[r[4] - 1] = v;
    RunBlocksLocked();
}

// The controller's last bytes of that PDO with the mapped block outputs written over them.
void GatewaySim::DeliverLocked(int line, int node, int pdo) {
    auto m = models_.find(std::uint32_t(line) << 8 | std::uint32_t(node));
    auto o = nodeOutputs_.find(pdoKey(line, node, pdo));
    // Until the controller has sent this PDO once there are no bytes to patch, so mapped outputs
    // alone deliver nothing. Its first send picks them up from mappedFields_.
    if (m == models_.end() || o == nodeOutputs_.end()) return;
    std::uint64_t v = o->second;
    if (auto f = mappedFields_.find(pdoKey(line, node, pdo)); f != mappedFields_.end())
        for (const FieldWrite& w : f->second) v = WriteField(v, w.bit, w.width, w.value);
    std::uint8_t data[8];
    for (int i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(v >> (8 * i));
    // Output PDO k goes out on the predefined COB-ID of receive PDO k; the device takes it by that COB-ID.
    int number = pdo;
    // For PDO 2 of node 5 this looks up COB-ID 0x305. A result of 0, or a PDO outside 1 to 4,
    // keeps the controller's number.
    if (pdo >= 1 && pdo <= 4)
        if (int n = m->second->receivePdoFor(0x200 + 0x100 * std::uint32_t(pdo - 1) + std::uint32_t(node))) number = n;
    m->second->receivePdo(number, data, 8);
}

// Needs mutex_ held. Computes the blocks, reports those whose outputs changed, and delivers again
// the PDOs whose mapped fields changed.
void GatewaySim::RunBlocksLocked() {
    if (blocks_.empty()) return;
    std::vector<int> changed;
    std::vector<FieldWrite> writes;
    NodeInput input = [this](int line, int node, int pdo) -> std::optional<std::uint64_t> {
        std::lock_guard<std::mutex> lock(pdoMutex_);
        auto i = nodeInputs_.find(pdoKey(line, node, pdo));
        if (i == nodeInputs_.end()) return std::nullopt;
        return i->second;
    };
    RunBlocks(blocks_, pdoMaps_, input, steadyUs(), changed, writes);
    for (int id : changed) ReportBlock(id, blocks_[id]);
    // Grouped by PDO, so a PDO with several mapped fields is delivered once with all of them, not
    // once for each field.
    std::map<std::uint32_t, std::vector<FieldWrite>> fields;
    for (const FieldWrite& w : writes) fields[pdoKey(w.line, w.node, w.pdo)].push_back(w);
    for (auto& [key, list] : fields) {
        auto before = mappedFields_.find(key);
        // Comparing values by position is enough because every map is written on each run and maps
        // are only appended; a new one shows in the size. A PDO seen for the first time counts as
        // changed.
        const bool same = before != mappedFields_.end() && before->second.size() == list.size() &&
                          std::equal(list.begin(), list.end(), before->second.begin(),
                                     [](const FieldWrite& a, const FieldWrite& b) { return a.value == b.value; });
        // Stored before the delivery, since DeliverLocked patches from mappedFields_.
        mappedFields_[key] = list;
        if (!same) DeliverLocked(static_cast<int>(key >> 16), static_cast<int>((key >> 8) & 0xFF), static_cast<int>(key & 0xFF));
    }
}

void GatewaySim::ReportBlock(int id, const FunctionBlock& b) {
    if (!b.reportOutputs) return;
    Bytes r(40, 0);
    r[0] = 97;
    r[1] = 40;
    r[3] = 5;
    r[4] = static_cast<std::uint8_t>(id);
    r[5] = 255;
    r[6] = 1;
    for (int s = 0; s < 4; ++s) put64(r.data() + 8 + 8 * s, b.outputs[s]);
    Bytes packet(r.size() + 2);
    packet[0] = static_cast<std::uint8_t>(r.size());
    std::copy(r.begin(), r.end(), packet.begin() + 2);
    // Called with mutex_ held; the send lock is a different one.
    SendLocked(packet);
}

// Takes sendMutex_ itself, unlike the other methods with this ending, which expect mutex_ to be
// held already. The whole packet goes out under the lock, so packets of different threads cannot
// interleave. False when no client is connected or the write fails.
bool GatewaySim::SendLocked(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return eventClient_ >= 0 && writeAll(eventClient_, bytes.data(), bytes.size());
}

// Sends the bytes without the length head, so the caller can form the packet head itself.
bool GatewaySim::SendRaw(const Bytes& bytes) { return SendLocked(bytes); }

// Puts a two-byte length, low byte first, before the records: 300 bytes give 44, 1. Several
// records may share a packet, as each has its own length in byte 1.
bool GatewaySim::SendPacket(const Bytes& records) {
    Bytes packet(records.size() + 2);
    packet[0] = static_cast<std::uint8_t>(records.size());
    packet[1] = static_cast<std::uint8_t>(records.size() >> 8);
    std::copy(records.begin(), records.end(), packet.begin() + 2);
    return SendLocked(packet);
}

Bytes GatewaySim::PdoRecord(int line, int node, int pdo, std::uint64_t value, std::optional<std::uint32_t> stamp,
                            int direction) {
    // The time stamp adds 4 bytes, and the length in byte 1 tells the receiver whether it is
    // there.
    Bytes r(stamp ? 20 : 16, 0);
    r[0] = 97;
    r[1] = static_cast<std::uint8_t>(r.size());
    r[3] = static_cast<std::uint8_t>(line);
    r[4] = static_cast<std::uint8_t>(node);
    r[5] = static_cast<std::uint8_t>(pdo);
    r[6] = static_cast<std::uint8_t>(direction);
    put64(r.data() + 8, value);
    if (stamp) put32(r.data() + 16, *stamp);
    return r;
}

bool GatewaySim::SendPdo(int line, int node, int pdo, std::uint64_t value, std::optional<std::uint32_t> stamp) {
    return SendPacket(PdoRecord(line, node, pdo, value, stamp));
}

// Makes a node without a model: reads and writes go to the object store, which starts with the
// device type (0x1000) and a name (0x1008).
void GatewaySim::AddNode(int line, int node, std::uint32_t deviceType) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.insert(std::uint32_t(line) << 8 | std::uint32_t(node));
    Bytes type(4);
    put32(type.data(), deviceType);
    objects_[objectKey(line, node, 0x1000, 0)] = type;
    const std::string name = "SimNode" + std::to_string(node);
    objects_[objectKey(line, node, 0x1008, 0)] = Bytes(name.begin(), name.end());
}

void GatewaySim::AddModel(int line, int node, std::shared_ptr<qv::sim::DeviceModel> model) {
    // The callback gets a plain pointer: a shared one kept in the model's own callback would keep
    // the model alive for ever.
    qv::sim::DeviceModel* device = model.get();
    auto pdo = [this, line, node, device](int number, const std::uint8_t* data, std::size_t length) {
        // The gateway names a node's PDOs by their place in the predefined connection set: a device PDO
        // sent on 0x280 + node is the controller's input PDO 2, whatever the device numbers it.
        if (auto cob = device->transmitCobId(number); cob && (*cob & 0x7F) == std::uint32_t(node)) {
            // Only 0x180, 0x280, 0x380 and 0x480 are renumbered. A PDO on 0x205 has base 0x200,
            // fails the remainder test and keeps the device's number.
            const std::uint32_t base = *cob & 0x780;
            if (base >= 0x180 && base <= 0x480 && (base - 0x180) % 0x100 == 0) number = int((base - 0x180) / 0x100) + 1;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < length && i < 8; ++i) value |= std::uint64_t(data[i]) << (8 * i);
        {
            // Not mutex_: a model may send from inside receivePdo, which DeliverLocked calls with
            // mutex_ held, and locking it again would deadlock.
            std::lock_guard<std::mutex> lock(pdoMutex_);
            nodeInputs_[pdoKey(line, node, number)] = value;
        }
        SendPacket(PdoRecord(line, node, number, value));
    };
    auto emergency = [this, line, node](const qv::sim::Emergency& e) {
        Bytes r(18, 0);
        r[0] = 96;
        r[1] = 18;
        r[3] = static_cast<std::uint8_t>(line);
        r[4] = static_cast<std::uint8_t>(node);
        r[10] = static_cast<std::uint8_t>(e.code);
        r[11] = static_cast<std::uint8_t>(e.code >> 8);
        r[12] = e.reg;
        std::memcpy(r.data() + 13, e.data, 5);
        SendPacket(r);
    };
    // The gateway starts a node of its lines again when it boots (after a warm start): the model loop does it,
    // outside the model's own call.
    auto booted = std::make_shared<std::atomic<bool>>(false);
    model->attach(this, pdo, emergency, [booted] { *booted = true; });
    // NMT command 1 starts the node.
    model->nmt(0x01);
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.insert(std::uint32_t(line) << 8 | std::uint32_t(node));
    booted_[std::uint32_t(line) << 8 | std::uint32_t(node)] = booted;
    models_[std::uint32_t(line) << 8 | std::uint32_t(node)] = std::move(model);
}

// Every 2 ms or so it steps the models without mutex_, then supervises them and runs the blocks
// under it. The blocks therefore see the inputs that this step produced.
void GatewaySim::ModelLoop() {
    const auto start = std::chrono::steady_clock::now();
    while (running_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::vector<std::pair<std::shared_ptr<qv::sim::DeviceModel>, std::shared_ptr<std::atomic<bool>>>> models;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [key, model] : models_) models.emplace_back(model, booted_[key]);
        }
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        for (auto& [model, booted] : models) {
            model->step(now.count());
            // Checked after the step, so a model that boots during it is started again in the same
            // pass; the exchange clears the flag so that each boot is answered once.
            if (booted && booted->exchange(false)) model->nmt(0x01);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        SuperviseLocked(now.count());
        RunBlocksLocked();
    }
}

// A node fails guarding once it has been quiet for guardLimitMs, and recovers on the first pass
// that finds it answering. The controller is told only when the set of failed nodes changes.
void GatewaySim::SuperviseLocked(std::int64_t nowUs) {
    bool changed = false;
    for (auto& [key, model] : models_) {
        const bool quiet = guardLost_.count(key) || model->silent();
        if (!quiet) {
            quietSince_.erase(key);
            if (guardFailed_.erase(key)) changed = true;
            continue;
        }
        // emplace keeps an existing entry, so this is the time the silence began. With a limit of
        // 500, a node quiet since 2,000,000 us fails at 2,500,000 us; one already failed is not
        // reported again.
        auto since = quietSince_.emplace(key, nowUs).first->second;
        if (nowUs - since < std::int64_t(options_.guardLimitMs) * 1000 || guardFailed_.count(key)) continue;
        guardFailed_.insert(key);
        const int line = static_cast<int>(key >> 8) & 1;
        Block64& d = details_[line];
        d = {};
        put32(d.data() + 4, 1002);
        put32(d.data() + 12, 1u << 6);
        d[16] = static_cast<std::uint8_t>(key & 0xFF);
        changed = true;
    }
    if (!changed) return;
    // Worked out from the whole set, so a line's bit 5 clears only when its last failed node is
    // back. The other bits, which SetLineStatus may have set, stay.
    for (int line = 0; line < 2; ++line) {
        bool failed = false;
        for (std::uint32_t key : guardFailed_) failed = failed || int(key >> 8) == line;
        if (failed) lineStatus_[line] |= 1u << 5;
        else lineStatus_[line] &= ~(1u << 5);
    }
    general_ = guardFailed_.empty() ? 0 : 1;
    SendLcanStateLocked();
}

void GatewaySim::SendLcanStateLocked() {
    Bytes r(40, 0);
    r[0] = 94;
    r[1] = 40;
    r[8] = general_;
    put32(r.data() + 12, lineStatus_[0]);
    put32(r.data() + 20, lineStatus_[1]);
    Bytes packet(r.size() + 2);
    packet[0] = static_cast<std::uint8_t>(r.size());
    std::copy(r.begin(), r.end(), packet.begin() + 2);
    SendLocked(packet);
}

// Acts at the next model pass, and only for a node that has a model.
void GatewaySim::SetGuardingLost(int line, int node, bool lost) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t key = std::uint32_t(line) << 8 | std::uint32_t(node);
    if (lost) guardLost_.insert(key);
    else guardLost_.erase(key);
}

// Stores without a check, but code 3 reads it back only for a node that was added, and a node with
// a model answers from the model instead.
void GatewaySim::SetObject(int line, int node, std::uint16_t index, std::uint8_t subindex, Bytes value) {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_[objectKey(line, node, index, subindex)] = std::move(value);
}

Bytes GatewaySim::Object(int line, int node, std::uint16_t index, std::uint8_t subindex) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto o = objects_.find(objectKey(line, node, index, subindex));
    return o == objects_.end() ? Bytes{} : o->second;
}

// Held back until a download is accepted: kind 14 then takes the first version, kind 42 the
// second.
void GatewaySim::SetVersionsAfterDownload(std::uint32_t cpu, std::uint32_t can) {
    std::lock_guard<std::mutex> lock(mutex_);
    cpuAfter_ = cpu;
    canAfter_ = can;
}

std::uint32_t GatewaySim::CpuVersion() {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_.cpuVersion;
}

void GatewaySim::FailCommand(std::uint32_t code, std::uint8_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[code] = status;
}

// Clears the delays as well; an override not yet used stays.
void GatewaySim::ClearFailures() {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.clear();
    delays_.clear();
}

void GatewaySim::DelayReply(std::uint32_t code, int milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[code] = milliseconds;
}

void GatewaySim::OverrideReply(std::uint32_t code, Block64 reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[code] = reply;
}

// Stops the heartbeats only; PDOs and command replies go on.
void GatewaySim::SetSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

void GatewaySim::SetHeartbeatFailure(bool failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    failureFlag_ = failure;
}

// Sends nothing by itself: code 7 reports the line words when asked. The general byte lasts until
// guarding next changes, when SuperviseLocked works it out again.
void GatewaySim::SetLineStatus(std::uint8_t general, std::uint32_t line0, std::uint32_t line1) {
    std::lock_guard<std::mutex> lock(mutex_);
    general_ = general;
    lineStatus_[0] = line0;
    lineStatus_[1] = line1;
}

void GatewaySim::SetErrorDetails(int line, std::uint32_t level, std::uint32_t errorFlags, std::uint32_t nodeFlags,
                                 std::uint8_t node) {
    std::lock_guard<std::mutex> lock(mutex_);
    Block64& d = details_[line & 1];
    d = {};
    put32(d.data() + 4, level);
    put32(d.data() + 8, errorFlags);
    put32(d.data() + 12, nodeFlags);
    d[16] = node;
    for (int i = 19; i <= 23; ++i) d[i] = static_cast<std::uint8_t>(i - 18);
}

// An empty list becomes a single 0, because code 7 always needs a last entry to repeat.
void GatewaySim::SetLcanSequence(std::vector<std::uint8_t> statuses) {
    std::lock_guard<std::mutex> lock(mutex_);
    lcanSequence_ = statuses.empty() ? std::vector<std::uint8_t>{0} : std::move(statuses);
    lcanPosition_ = 0;
}

void GatewaySim::RefuseEndRequests(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseEnds_ = count;
}

// Only shuts the link down: the recv in ServeEvents ends, and EventLoop closes the socket and
// accepts the next connection.
void GatewaySim::CloseEventLink() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (eventClient_ >= 0) ::shutdown(eventClient_, SHUT_RDWR);
}

std::vector<Block64> GatewaySim::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::chrono::steady_clock::time_point> GatewaySim::RequestTimes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestTimes_;
}

std::vector<Block64> GatewaySim::Requests(std::uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Block64> out;
    for (const auto& r : requests_)
        if (u32(r.data()) == code) out.push_back(r);
    return out;
}

std::vector<std::array<std::uint8_t, 16>> GatewaySim::OutputRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

std::vector<int> GatewaySim::OutputChunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
}

std::vector<Download> GatewaySim::Downloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloads_;
}

std::map<int, FunctionBlock> GatewaySim::Blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> GatewaySim::PdoMaps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pdoMaps_;
}

bool GatewaySim::EventLinkConnected() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return eventClient_ >= 0;
}

// The condition runs without any lock held, so it may call the accessors above. It is tested once
// more after the deadline, so even 0 ms gives one test.
bool GatewaySim::WaitFor(const std::function<bool()>& condition, int milliseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Clears requests and their times together to keep them matched. Downloads, blocks, maps and
// objects stay.
void GatewaySim::ClearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    requestTimes_.clear();
    outputs_.clear();
    chunks_.clear();
}

}  // namespace gwsim
