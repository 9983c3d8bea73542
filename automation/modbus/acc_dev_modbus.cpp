/*
 * Runs the Modbus-TCP link to each PLC with two flows of control. ModBusPLC connects and
 * initialises the PLCs and starts a receive thread for each; after that SendPdos writes at most
 * one request per call and does not wait for the answer. The receive thread reads frames and
 * matches each to an input PDO, an output write or a waiting command by its transaction id. The
 * two sides share the link state through atomics and a command in flight under commandMutex_. The
 * request headers and registers must have been filled through SendSDO before they are sent.
 */
#include "automation/modbus/acc_dev_modbus.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "automation/fieldbus.h"
#include "automation/modbus/schneider_plc.h"
#include "automation/qvfauto.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/net/socket_error.h"

namespace modbus {
Timing& Settings() {
    static Timing timing;
    return timing;
}

int SocketSource::Receive(void* buffer, int length) { return socket_.Receive(buffer, length, true); }

MemorySource::MemorySource(const std::uint8_t* data, std::size_t size, std::vector<std::size_t> timeouts)
    : data_(data), size_(size), timeouts_(std::move(timeouts)) {
    // Receive looks only at the entry at nextTimeout_, which works only in ascending order.
    std::sort(timeouts_.begin(), timeouts_.end());
}

int MemorySource::Receive(void* buffer, int length) {
    if (!buffer || length <= 0) return 0;
    const std::size_t wanted = static_cast<std::size_t>(length);
    // A time-out consumes its entry but no bytes, so the same read succeeds when repeated. With a
    // time-out at 4, reads of 1 and 3 bytes pass, the next read of 2 would reach 6 and gives 0,
    // and its repeat returns the bytes.
    if (nextTimeout_ < timeouts_.size() && position_ + wanted > timeouts_[nextTimeout_]) {
        ++nextTimeout_;
        return 0;
    }
    if (wanted > size_ - position_) {
        position_ = size_;
        return -1;
    }
    std::memcpy(buffer, data_ + position_, wanted);
    position_ += wanted;
    return length;
}
}  // namespace modbus

namespace {

struct PlcTable {
    ACC_DEV_MODBUS* plcs[modbus::kMaxPlcs] = {};
    // Kept when count is reset, so a restart does not register the error texts of a slot again.
    bool registered[modbus::kMaxPlcs] = {};
    int count = 0;
};
PlcTable& Plcs() {
    static PlcTable table;
    return table;
}

std::atomic<std::uint32_t> g_frameMicros{0};

// Any length other than 1 or 2 copies four bytes, so data must hold at least that many. Null reads
// as 0.
std::uint32_t readValue(const void* data, std::uint8_t length) {
    if (!data) return 0;
    if (length == 1) return *static_cast<const std::uint8_t*>(data);
    if (length == 2) {
        std::uint16_t v;
        std::memcpy(&v, data, 2);
        return v;
    }
    std::uint32_t v;
    std::memcpy(&v, data, 4);
    return v;
}

// Modbus puts the high byte first: 0x00640004 becomes 00 64 00 04, which in a read request is
// start address 100 and four registers.
void storeBigEndian(std::uint8_t out[4], std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

ACC_DEV_MODBUS::ACC_DEV_MODBUS() : ACC_DEV(accdev::KindModbus) {
    for (auto& r : inputs) r.period = modbus::kFirstPeriodMs;
}

// The thread runs on this object's members, so it has to be joined before they are destroyed.
ACC_DEV_MODBUS::~ACC_DEV_MODBUS() { StopReceive(); }

ACC_DEV* ACC_DEV_MODBUS::Create(const char*) { return new ACC_DEV_MODBUS(); }

void ACC_DEV_MODBUS::Install() {
    FieldBus::RegisterNodeFactory(accdev::KindModbus, &ACC_DEV_MODBUS::Create);
    FieldBus::SetModbusHooks(&ModBusPLC, &StopModbus);
}

// Both conditions are needed, since the receive thread gives up a link by setting linkLost_
// without calling Disconnect on the PLC.
bool ACC_DEV_MODBUS::LinkUp() const {
    return plc && plc->socket.IsConnected() && !linkLost_.load(std::memory_order_acquire);
}

void ACC_DEV_MODBUS::LinkMade() {
    linkLost_.store(false, std::memory_order_release);
    lossUnreported_.store(false, std::memory_order_release);
}

// The field bus keeps only the first error until it is cleared; a lost link is raised again each cycle until the
// latch holds it, so an earlier error cannot hide it from the operator.
void ACC_DEV_MODBUS::reportLinkLost() {
    const std::int32_t plcNumber = plc ? plc->PlcNumber() : nodeId;
    FieldBus::RaiseError(3, modbus::ErrLinkLost, plcNumber, 91, 0, nullptr);
    const auto latched = FieldBus::GetError();
    // The PLC number is compared as well as the code, so another PLC's lost link in the latch does
    // not count as this one's report. While the flag stays true, SendPdos calls here again.
    lossUnreported_.store(!(latched.code == modbus::ErrLinkLost && latched.value1 == plcNumber),
                          std::memory_order_release);
}

bool ACC_DEV_MODBUS::Disconnect() {
    SetConnected(false);
    return true;
}

std::uint8_t* ACC_DEV_MODBUS::outputSource(int i) { return tx[i].source ? tx[i].source : tx[i].ownSource; }

void ACC_DEV_MODBUS::raiseSocket(std::int32_t code) {
    FieldBus::RaiseError(3, code, nodeId, qvf::net::lastSocketError(), 0, nullptr);
}

bool ACC_DEV_MODBUS::sendWhole(const std::uint8_t* data, int size) {
    if (plc->socket.SendAll(data, size) == size) return true;
    raiseSocket(modbus::ErrWriteFailure);
    return false;
}

// The longest period of all eight input records counts, used or not. With seven at 100 ms and one
// at 500 the time-out is 1000 ms, so the normal gap between two polls does not look like silence.
// A positive receiveTimeoutMs overrides this.
void ACC_DEV_MODBUS::applyReceiveTimeout() {
    std::int32_t longest = 0;
    for (const auto& r : inputs) longest = std::max(longest, r.period);
    const std::int32_t timeout =
        modbus::Settings().receiveTimeoutMs > 0 ? modbus::Settings().receiveTimeoutMs : 2 * longest;
    if (plc && plc->socket.IsConnected()) plc->socket.SetReceiveTimeout(timeout);
}

// Nothing is sent to the PLC: the write only fills the local records. The low digit of index picks
// the record; 0x180n subindex 5 sets the poll period of input n, while 0x160n and 0x1A0n fill
// output n and input n, subindex 1 the header and 2 the registers. For example, 0xE101FF03 to
// 0x1A00 subindex 1 gives input 0 the transaction id E1 01, unit 255 and function 3. Other indexes
// are accepted and ignored.
bool ACC_DEV_MODBUS::SendSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, const void* data) {
    std::uint32_t value = readValue(data, length);
    int number = index & 0x0F;
    // Only eight records exist although the index ranges span sixteen.
    if (number >= accdev::kMaxPdos) return true;
    if ((index & 0xFFF0) == 0x1800 && subindex == 5) {
        inputs[number].period = static_cast<std::int32_t>(value);
        applyReceiveTimeout();
    } else if ((index & 0xFFF0) == 0x1600 || (index & 0xFFF0) == 0x1A00) {
        Record& r = (index & 0xFFF0) == 0x1600 ? outputs[number] : inputs[number];
        if (subindex == 1) storeBigEndian(r.header, value);
        else if (subindex == 2) storeBigEndian(r.registers, value);
    }
    return true;
}

std::uint32_t ACC_DEV_MODBUS::ReadSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, void* buffer,
                                      bool report) {
    if ((index & 0xFFF0) == 0x1800 && subindex == 0) {
        if (buffer && length > 0) *static_cast<std::uint8_t*>(buffer) = 5;
        return 1;
    }
    // A node that is not live answers 1 but leaves buffer untouched, so the result alone does not
    // prove that data was read.
    if (!live) return 1;
    if (LinkUp()) {
        int r = plc->SendCmd(m221::kReadSdo, index & 0xFF, length, buffer, length);
        if (r > 0) return static_cast<std::uint32_t>(r);
        EventLogger::Instance().Printf(logSource, "ReadSDO MODBUS failed: m221=%s ip=2.1.nnn.%d addrmodbus=%d len=%d\n",
                                       plc->name, nodeId, index, length);
        if (report) FieldBus::RaiseError(3, modbus::ErrReadFailure, 0, plc->PlcNumber(), 0, nullptr);
        return 0;
    }
    // Raised whatever report says; that parameter only governs the error of a read that was tried
    // and failed.
    FieldBus::RaiseError(2, modbus::ErrNotConnected, 0, nodeId, 0, nullptr);
    return 0;
}

// Polls come first: the lowest-numbered input whose period is over is requested and the call ends.
// Only when no poll goes out are the outputs compared with what was last sent, and the first one
// that differs is written. Spreading the requests over calls keeps each call short.
bool ACC_DEV_MODBUS::SendPdos() {
    if (!plc) return true;
    if (lossUnreported_.load(std::memory_order_acquire)) reportLinkLost();
    auto& log = EventLogger::Instance();
    QVFsocket& s = plc->socket;
    bool ok = true;
    if (s.IsConnected()) {
        pollfd p{s.Socket(), POLLOUT, 0};
        // The zero time-out only asks for the state, so a full send buffer does not hold up the
        // caller. In that case the function returns before any timer or lastSent is touched, and
        // the next call tries again.
        int ready = ::poll(&p, 1, 0);
        if (ready < 0 || (ready > 0 && (p.revents & (POLLERR | POLLNVAL)))) {
            log.Printf(logSource, "ACC_ERR_MODBUS_CONNECT_FAILED in the select() function to wait the writably");
            raiseSocket(modbus::ErrConnectFailed);
            ok = false;
        } else if (ready == 0) {
            log.Printf(logSource, "ATTENTION: select() returns 0. It means the socket is not writable");
            return true;
        }
    }
    const bool up = LinkUp();
    if (txCount > 0) outputSource(0)[0] |= 0x80;
    // force skips the polls and lets output 0 go out even when unchanged, so the PLC keeps getting
    // a write while the values stand still. It stays set until output 0 has its turn, which may be
    // a later call if outputIndex is further on.
    if (resendTimer.Expired(modbus::Settings().resendMs)) force = 1;

    if (!force) {
        for (int i = 0; i < rxCount; ++i) {
            if (!up) {
                log.Printf(logSource, "ACC_ERR_MODBUS_CONNECT_FAILED in SendPdos al polling");
                raiseSocket(modbus::ErrConnectFailed);
                continue;
            }
            Record& r = inputs[i];
            if (!r.timer.Expired(r.period)) continue;
            // Transaction id, protocol id 0, then length 6, which counts what follows it: unit id,
            // function, start address and register count.
            const std::uint8_t request[modbus::kPollSize] = {r.header[0], r.header[1], 0, 0, 0, 6, r.header[2],
                                                             r.header[3], r.registers[0], r.registers[1],
                                                             r.registers[2], r.registers[3]};
            if (!sendWhole(request, modbus::kPollSize)) ok = false;
            if (traceSent) log.Printf(logSource, "Mando un polling x PDO= %d", i + 1);
            return ok;
        }
    }

    while (outputIndex < txCount) {
        // Advanced before the comparison, so the next call goes on with the following output and
        // one that changes constantly cannot keep the others from being sent.
        const int i = outputIndex++;
        ACC_TXPDO& p = tx[i];
        std::uint64_t v = (load64(outputSource(i)) & p.andMask) | p.orMask;
        if (std::memcmp(&v, p.lastSent, 8) == 0 && !(i == 0 && force)) continue;
        if (i == 0) {
            force = 0;
            resendTimer.Start();
        }
        if (!up) {
            // The value stays unsent, so it goes out once the link is back.
            log.Printf(logSource, "ACC_ERR_MODBUS_CONNECT_FAILED in SendPdos al mio invio");
            raiseSocket(modbus::ErrConnectFailed);
            return ok;
        }
        std::memcpy(p.lastSent, &v, 8);
        ++pdosSent;
        FieldBus::NotePdoSent();
        if (traceSent) log.Printf(logSource, "TxPDO%d=0x%016llX", i + 1, static_cast<unsigned long long>(v));
        const Record& r = outputs[i];
        // Length 15 is the unit id, the function, two bytes each of address and register count,
        // the byte count and 8 data bytes; with the 6 bytes before them that makes kWriteSize, 21.
        std::uint8_t request[modbus::kWriteSize] = {r.header[0], r.header[1], 0, 0, 0, 15, r.header[2],
                                                    r.header[3], r.registers[0], r.registers[1],
                                                    r.registers[2], r.registers[3], 8};
        const std::uint8_t* value = p.lastSent;
        // Each register travels high byte first while the value holds its low byte first, so the
        // bytes are swapped in pairs: 34 12 goes out as 12 34.
        for (int w = 0; w < 8; w += 2) {
            request[13 + w] = value[w + 1];
            request[14 + w] = value[w];
        }
        if (!sendWhole(request, modbus::kWriteSize)) ok = false;
        return ok;
    }
    // Reached only when no remaining output had to be sent; the next call starts again from output
    // 0.
    outputIndex = 0;
    return ok;
}

void ACC_DEV_MODBUS::StartReceive() {
    // Assigning to a std::thread that is still joinable ends the program, so an earlier thread is
    // joined first. That also keeps it from seeing stopping_ cleared below.
    StopReceive();
    stopping_ = false;
    linkLost_ = false;
    thread_ = std::thread(&ACC_DEV_MODBUS::CallbackThread, this);
}

void ACC_DEV_MODBUS::StopReceive() {
    if (!thread_.joinable()) return;
    // Set before the shutdown, so the thread, once its read fails, takes this for a wanted stop
    // and does not report a lost link. As this function joins, it must not run on the receive
    // thread itself.
    stopping_ = true;
    // Closing alone does not wake a blocked read on Linux; shutting the socket down does.
    if (plc && plc->socket.Socket() != QVFsocket::kNoSocket) ::shutdown(plc->socket.Socket(), SHUT_RDWR);
    thread_.join();
}

// Has to come before the request is sent, or a quick reply would find no command pending and be
// thrown away. body must stay valid until endCommand clears it, and there is room for one command
// at a time.
void ACC_DEV_MODBUS::AwaitCommand(std::uint8_t* body, int bodySize) {
    std::lock_guard lock(commandMutex_);
    commandPending_ = true;
    commandAnswered_ = false;
    commandResult_ = 0;
    commandBody_ = body;
    commandBodySize_ = bodySize;
}

// The caller holds commandMutex_. Clearing the body pointer under it keeps a late reply from
// writing into a buffer the caller has already given up.
std::int32_t ACC_DEV_MODBUS::endCommand() {
    std::int32_t result = commandAnswered_ ? commandResult_ : 0;
    commandPending_ = false;
    commandBody_ = nullptr;
    return result;
}

std::int32_t ACC_DEV_MODBUS::EndCommand() {
    std::lock_guard lock(commandMutex_);
    return endCommand();
}

// Sends the request and sleeps until handleFrame, on the receive thread, has copied the reply into
// body. The result is the number of data bytes copied; 0 stands alike for a failed send, a
// time-out, an exception reply and a link lost meanwhile.
std::int32_t ACC_DEV_MODBUS::ExchangeCommand(const std::uint8_t* request, int requestSize, std::uint8_t* body,
                                             int bodySize) {
    AwaitCommand(body, bodySize);
    bool sent = plc->socket.SendAll(request, requestSize) == requestSize;
    std::unique_lock lock(commandMutex_);
    // The wait tests commandAnswered_ first, so a reply that arrived before the lock was taken
    // ends it at once. After a failed send there is nothing to wait for.
    if (sent)
        commandDone_.wait_for(lock, std::chrono::milliseconds(modbus::Settings().commandTimeoutMs),
                              [&] { return commandAnswered_; });
    return endCommand();
}

void ACC_DEV_MODBUS::badReply(std::int32_t detail, int value) {
    FieldBus::RaiseError(3, modbus::ErrUnknown, plc ? plc->PlcNumber() : nodeId, detail, value, nullptr);
}

// body starts with the unit id and the function; its third byte is the byte count of a read reply
// or the code of an exception. Command replies are sorted out before exceptions, so an exception
// to a command ends that command's wait instead of being stored as an emergency.
void ACC_DEV_MODBUS::handleFrame(const std::uint8_t* header, const std::uint8_t* body, int length) {
    auto& log = EventLogger::Instance();
    const std::int32_t source = plc->LogSource();
    // body[2] is read further down, so shorter frames must not get past this point.
    if (length < 3) {
        badReply(modbus::BadLength, length);
        return;
    }
    const std::uint8_t unit = body[0], function = body[1];
    if (unit != modbus::kUnitId) {
        log.Printf(source, "9- Callback: invalid UnitID (%d). Must be 255!", unit);
        badReply(modbus::BadUnitId, unit);
        return;
    }
    if (function != modbus::kReadHolding && function != modbus::kWriteMultiple && function != modbus::kReadException &&
        function != modbus::kWriteException) {
        log.Printf(source, "10- Callback: invalid functionID (%d). Must be 3!", function);
        badReply(modbus::BadFunction, function);
        return;
    }

    if (header[0] == modbus::kCommandId && header[1] == modbus::kCommandId) {
        std::lock_guard lock(commandMutex_);
        if (!commandPending_) {
            badReply(modbus::BadTransaction, header[0]);
            return;
        }
        commandResult_ = 0;
        // Any other reply, or a byte count beyond the frame, leaves the result at 0 but still
        // wakes the waiting command.
        if (function == modbus::kReadHolding && body[2] <= length - 3) {
            // Clipped to the caller's buffer: a reply of 8 bytes for a buffer of 4 copies 4 and
            // reports 4.
            int count = std::min<int>(body[2], commandBodySize_);
            if (commandBody_ && count > 0) std::memcpy(commandBody_, body + 3, static_cast<std::size_t>(count));
            commandResult_ = count;
        }
        commandAnswered_ = true;
        commandDone_.notify_all();
        return;
    }

    if (function == modbus::kReadException || function == modbus::kWriteException) {
        log.Printf(source, "11- Callback: Alarm on MODBUS");
        ACC_EMCY message;
        message.code = function;
        message.reg = body[2];
        StoreEmergency(message);
        log.Printf(source, "MODBUS EMCY: value=0x%04X AlarmCode=0x%04X", static_cast<unsigned>(function),
                   static_cast<unsigned>(body[2]));
        return;
    }

    // The low digit of the first id byte is the PDO number counted from 1: 0xE1 gives 0, and 0xE0
    // gives -1, which is refused below.
    const int pdo = (header[0] & 0x0F) - 1;
    if (function == modbus::kWriteMultiple) {
        // The answer to a write holds no data, only unit id, function, start address and register
        // count: 6 bytes.
        if (length != 6) {
            log.Printf(source, "Callback: code 0x10");
            badReply(modbus::BadLength, length);
        } else if (pdo < 0 || pdo >= txCount) {
            badReply(modbus::BadTransaction, header[0]);
        }
        return;
    }

    const int count = body[2];
    if (pdo < 0 || pdo >= rxCount) {
        badReply(modbus::BadTransaction, header[0]);
        return;
    }
    if (count > length - 3) {
        badReply(modbus::BadByteCount, count);
        return;
    }
    // With the check above, the byte count must match the frame exactly: 8 data bytes need length
    // 11.
    if (length > 3 + count) {
        log.Printf(source, "12- Callback: code 0x03");
        badReply(modbus::BadLength, length);
        return;
    }
    // Only PDOs with this flag are stored here; the others are still counted and signalled.
    if (rx[pdo].flags & accdev::kRxDirect) {
        std::uint8_t value[8] = {};
        std::memcpy(value, body + 3, static_cast<std::size_t>(std::min(count, 8)));
        // Turns each register back to low byte first. A reply of 4 bytes swaps two pairs and
        // leaves the last four bytes of value at 0.
        for (int w = 0; w < std::min(count / 2, 4); ++w) std::swap(value[2 * w], value[2 * w + 1]);
        StoreDirect(static_cast<std::uint8_t>(pdo), value, 8);
        if (traceReceived)
            log.Printf(source, "RxPDO%d=0x%016llX", pdo + 1, static_cast<unsigned long long>(load64(value)));
    }
    ++pdosReceived;
    FieldBus::SignalReceive();
}

// Reads a frame in steps of 1, 3, 2 and length bytes. Taking the first byte alone lets the loop
// skip bytes that cannot start a reply until it finds one that can. Returning means the link is
// given up or a stop was asked for; CallbackThread tells the two apart by stopping_.
void ACC_DEV_MODBUS::ReceiveFrames(modbus::ByteSource& s) {
    auto& log = EventLogger::Instance();
    const std::int32_t source = plc->LogSource();
    const std::int32_t plcNumber = plc->PlcNumber();
    std::uint8_t header[6];
    std::uint8_t body[modbus::kMaxLength];
    int retries = 0;
    auto tooMany = [&] {
        // Five failures are let pass and the sixth ends the loop. The count is not per frame: it
        // goes back to 0 only on a recognisable reply.
        if (++retries <= modbus::kMaxRetries) return false;
        log.Printf(source, "Callback: Ritentattivi maggiore di 5 faccio break;");
        return true;
    };
    while (!stopping_) {
        int n = s.Receive(header, 1);
        if (n < 0) break;
        if (n == 0) {
            log.Printf(source, "1- Callback: timeout nella lettura dei primi 4 bute (st=0). Ritentativi=%d", retries);
            if (tooMany()) break;
            continue;
        }
        bool command = false;
        if (header[0] == modbus::kCommandId) {
            // The command id 0xD0 lies below kFirstInputId, so it counts as a start byte only
            // while a command is waiting; the flag is shared with the thread that sends commands.
            std::lock_guard lock(commandMutex_);
            command = commandPending_;
        }
        if (header[0] < modbus::kFirstInputId && !command) {
            log.Printf(source, "3- Callback: start byte non valid %d", header[0]);
            continue;
        }
        n = s.Receive(header + 1, 3);
        if (n < 0) break;
        if (n == 0) {
            log.Printf(source, "4- Callback: error during the read of the next 3 bytes of the header. st=%d", n);
            FieldBus::RaiseError(3, modbus::ErrLinkLost, plcNumber, 91, 0, nullptr);
            if (tooMany()) break;
            continue;
        }
        // These two bytes are the protocol id, which is 0 in Modbus-TCP; anything else means the
        // bytes before were not the start of a frame.
        if (header[2] != 0 || header[3] != 0) {
            log.Printf(source, "5- Callback: invalid format %d-%d-%d-%d", header[0], header[1], header[2], header[3]);
            badReply(modbus::BadHeader, header[2] << 8 | header[3]);
            if (tooMany()) break;
            continue;
        }
        n = s.Receive(header + 4, 2);
        // From here on a time-out ends the link as well, unlike in the two reads above.
        if (n <= 0) {
            log.Printf(source, "6- Callback: errore nella lettura del byte della len: st=%d", n);
            break;
        }
        const auto started = std::chrono::steady_clock::now();
        // High byte first: 00 0B is 11, the reply to a poll of four registers.
        const int length = header[4] << 8 | header[5];
        if (length > modbus::kMaxLength) {
            // No Modbus-TCP frame is that long: these bytes are no header, and reading a body by them would take
            // the following replies with it. Only a new connection brings the stream back in step.
            if (length > modbus::kMaxBody)
                log.Printf(source, "7- Callback: packet size larger than 1500 bytes! (rx_len=%d)", length);
            log.Printf(source, "Callback: length %d beyond any Modbus frame, the stream is out of step", length);
            badReply(modbus::BadLength, length);
            break;
        }
        if (length > 0 && s.Receive(body, length) != length) {
            log.Printf(source, "8- Callback: errore nella lettura dei bytes del body");
            break;
        }
        // Checked for the expected unit and function, so that frames of garbage cannot keep
        // resetting the count.
        if (length >= 2 && body[0] == modbus::kUnitId &&
            (body[1] == modbus::kReadHolding || body[1] == modbus::kWriteMultiple ||
             body[1] == modbus::kReadException || body[1] == modbus::kWriteException))
            retries = 0;
        handleFrame(header, body, length);
        g_frameMicros.store(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                           std::chrono::steady_clock::now() - started)
                                                           .count()),
                            std::memory_order_relaxed);
    }
}

void ACC_DEV_MODBUS::CallbackThread() {
    modbus::SocketSource from(plc->socket);
    ReceiveFrames(from);
    if (!stopping_) {
        // Raised before the loop can see the link down, so the loss is what the latch holds, not the refused sends.
        reportLinkLost();
        // Sends now count as not connected, so the loop reports the lost link instead of writing into nothing.
        // The connection is dropped: whatever else the PLC sends on it would be read out of step; the next start
        // of the link connects again.
        linkLost_.store(true, std::memory_order_release);
        ::shutdown(plc->socket.Socket(), SHUT_RDWR);
    }
    {
        // The thread is ending and no reply can come any more, so a waiting command is released
        // with result 0 instead of sitting out its time limit.
        std::lock_guard lock(commandMutex_);
        if (commandPending_) {
            commandAnswered_ = true;
            commandResult_ = 0;
            commandDone_.notify_all();
        }
    }
    EventLogger::Instance().Printf(plc->LogSource(), "Callback Thread ended.");
}

// For each live Modbus node with a PLC driver the order is connect, initialise, first send,
// receive thread. A failure returns at once and leaves the nodes before it running; StopModbus
// ends them.
bool ModBusPLC() {
    PlcTable& t = Plcs();
    t.count = 0;
    for (int i = 0; i < FieldBus::NodeCount(); ++i) {
        auto* node = dynamic_cast<ACC_DEV_MODBUS*>(FieldBus::Node(i));
        if (!node || !node->live || node->kind != accdev::KindModbus) continue;
        auto* plc = dynamic_cast<SchneiderPLC*>(node->driver);
        if (!plc || t.count >= modbus::kMaxPlcs) continue;
        node->plc = plc;
        if (!t.registered[t.count]) {
            RegisterAutomationError(false, false, modbus::ErrConnectFailed, node->nodeId,
                                    "<modbus PLC connection failed>", 18);
            RegisterAutomationError(false, false, modbus::ErrUnknown, node->nodeId, "<Unknown ModBus error>", 18);
            t.registered[t.count] = true;
        }
        if (node->LinkLost()) {
            // The connection the receive thread gave up on is not used again.
            node->StopReceive();
            if (plc->socket.IsConnected()) plc->Disconnect();
        }
        if (!plc->socket.IsConnected() && plc->Connect() != 1) return false;
        // Before the initialisation, whose register read needs the link up.
        node->LinkMade();
        // Gives the PLC five seconds to answer during the initialisation, far more than twice the
        // default poll period of 100 ms.
        plc->socket.SetReceiveTimeout(modbus::kStartReceiveTimeoutMs);
        EventLogger::Instance().Printf(node->logSource, "ModBusPLC: Log fatto con devs[n]->debug.log_module");
        EventLogger::Instance().Printf(plc->LogSource(),
                                       "ModBusPLC: Log fatto con modbus_list[modbus_count]->log_module");
        node->SetConnected(true);
        int result = plc->InitDevice();
        if (result != 0) {
            FieldBus::ErrorKindToCode(node, result);
            return false;
        }
        // A reply to this first request waits in the socket until the thread started next reads
        // it.
        node->SendPdos();
        node->StartReceive();
        t.plcs[t.count++] = node;
    }
    return true;
}

void StopModbus() {
    // Every node of the field bus is disconnected first, whatever its class; for a Modbus node
    // that only clears its connected state, and its socket is closed in the second loop.
    for (int i = 0; i < FieldBus::NodeCount(); ++i) FieldBus::Node(i)->Disconnect();
    for (int i = 0; i < FieldBus::NodeCount(); ++i) {
        auto* node = dynamic_cast<ACC_DEV_MODBUS*>(FieldBus::Node(i));
        if (!node || !node->plc) continue;
        // Joined before Disconnect, so the thread is no longer reading when the connection is
        // taken down.
        node->StopReceive();
        if (node->plc->socket.IsConnected()) node->plc->Disconnect();
    }
    Plcs().count = 0;
}
