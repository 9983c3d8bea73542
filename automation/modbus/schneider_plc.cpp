/*
 * Drives an M221 PLC as one device of the automation loop, exchanging process data through an
 * 8-byte image per PDO. The constructor creates the bus node and ties it to the image; the Bind
 * methods then link program variables to bits and words inside that image. InitDevice configures
 * the PDOs and reads the diagnostic registers into the alarm text, so it needs the node made by
 * the constructor. Connect and Disconnect manage the TCP link. Commands share the socket with the
 * node's receive thread, so SendCmd chooses between handing the request to that thread and reading
 * the reply itself.
 */
#include "automation/modbus/schneider_plc.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "automation/fieldbus.h"
#include "automation/modbus/acc_dev_modbus.h"
#include "automation/qvfauto.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/net/socket_error.h"

namespace {

// First index of each direction in image: input PDOs 1 to 3 are image[0] to image[2], output PDOs
// 1 to 3 are image[3] to image[5].
constexpr int kInputs = 0, kOutputs = 3;

// The process-image map: names live as long as the program.
const std::vector<IO_MAP_ROW>& ioMap() {
    // Static, because the rows hold bare c_str() pointers into these strings. The tables are built
    // on the first call and returned unchanged afterwards.
    static std::vector<std::string> names;
    static std::vector<IO_MAP_ROW> rows;
    if (!rows.empty()) return rows;
    names.reserve(128);
    // Pointers into names are taken only after the last name is added, so the layout keeps indexes
    // until then.
    std::vector<std::pair<std::int32_t, int>> layout;  // kind, name index or -1
    auto name = [&](std::int32_t width, std::string text) {
        names.push_back(std::move(text));
        layout.emplace_back(width, static_cast<int>(names.size() - 1));
    };
    auto gap = [&](std::int32_t width) { layout.emplace_back(width, -1); };
    // Both -1 and -2 end as a null name in the finished row; only the kind tells a PDO row from a
    // gap.
    auto row = [&](std::int32_t kind) { layout.emplace_back(kind, -2); };
    auto title = [&](const char* text) {
        names.emplace_back(text);
        layout.emplace_back(qvfdrv::kMapTitle, static_cast<int>(names.size() - 1));
    };
    auto series = [&](std::int32_t width, const char* prefix, int count) {
        for (int n = 1; n <= count; ++n) name(width, prefix + std::to_string(n));
    };
    title("Inputs");
    // The widths under each PDO row add up to 64 bits, the 8 bytes of one PDO. Here 9 + 7 + 2 * 16
    // + 16 = 64, which puts the analog words at byte 2 and module 1 at byte 6, the offsets
    // digitalArea and analogArea use.
    row(qvfdrv::kMapInputPdo + 0);
    series(1, "D.IN:", 9);
    gap(7);
    series(16, "A.IN:", 2);
    series(1, "D.IN:1:", 16);
    row(qvfdrv::kMapInputPdo + 1);
    series(16, "A.IN:3:", 4);
    row(qvfdrv::kMapInputPdo + 2);
    series(16, "A.IN:4:", 4);
    title("Outputs");
    row(qvfdrv::kMapOutputPdo + 0);
    series(1, "D.OUT:", 8);
    gap(8);
    series(16, "A.OUT:", 2);
    series(1, "D.OUT:2:", 16);
    row(qvfdrv::kMapOutputPdo + 1);
    series(16, "A.OUT:5:", 4);
    row(qvfdrv::kMapOutputPdo + 2);
    series(16, "A.OUT:6:", 4);
    for (const auto& [kind, index] : layout)
        rows.push_back({kind, index >= 0 ? names[static_cast<std::size_t>(index)].c_str() : nullptr});
    // An all-zero row closes the table.
    rows.push_back({0, nullptr});
    return rows;
}

// Packs the transaction number into the high half, then 0xFF, then the function code:
// header(0xF100, 16) gives 0xF100FF10.
constexpr std::uint32_t header(std::uint16_t transaction, std::uint8_t function) {
    return static_cast<std::uint32_t>(transaction) << 16 | 0xFFu << 8 | function;
}
// The start register goes into the high half and the count into the low half: registers(100, 4)
// gives 0x00640004.
constexpr std::uint32_t registers(std::uint16_t start, std::uint16_t count) {
    return static_cast<std::uint32_t>(start) << 16 | count;
}

// The identifiers 0x180, 0x280 and 0x380 must stay equal to those the constructor passes to
// AddRxPDO. ConfigurePDOs gets no row count, so the zero row has to stay last.
const ACC_PDO_COMM kComm[] = {
    {2, 1, 0x180, 255, 0, 500}, {2, 2, 0x280, 255, 0, 700}, {2, 3, 0x380, 255, 0, 800}, {0, 0, 0, 0, 0, 0}};
// Output PDOs are written with Modbus function 16 to registers 100 to 111, and input PDOs are read
// with function 3 from registers 0 to 11. Four registers of two bytes fill exactly one 8-byte
// image row.
const ACC_PDO_MAP kMap[] = {
    {1, 1, {header(0xF100, 16), registers(100, 4)}}, {1, 2, {header(0xF200, 16), registers(104, 4)}},
    {1, 3, {header(0xF300, 16), registers(108, 4)}}, {2, 1, {header(0xE100, 3), registers(0, 4)}},
    {2, 2, {header(0xE200, 3), registers(4, 4)}},    {2, 3, {header(0xE300, 3), registers(8, 4)}},
    {0, 0, {}}};

}  // namespace

SchneiderPLC::SchneiderPLC(const char* name, const char* address, const char* options) {
    SetName(name);
    // Without a NetAddress option the network number keeps its default of 1. The number may stand
    // anywhere in the options, and atoi stops at the first character that is not a digit.
    if (options) {
        if (const char* p = std::strstr(options, "NetAddress:")) network_ = std::atoi(p + std::strlen("NetAddress:"));
    }
    plc_ = accdev::ParseDeviceAddress(address).node;
    ready_.Set();
    ACC_DEV_MODBUS::Install();
    node = FieldBus::CreateNode(name, address, this);
    // Without a node no PDOs or I/O names are set up, but the error texts below are still
    // registered and InitDevice returns early.
    if (node) {
        node->nodeFlags = 0;
        // The node is given pointers straight into image, so the image must outlive the node's use
        // of it. The three receive PDOs get identifiers 0x180, 0x280 and 0x380.
        for (int i = 0; i < 3; ++i) node->AddRxPDO(image[kInputs + i], static_cast<std::uint16_t>(0x180 + 0x100 * i),
                                                   accdev::kRxDirect);
        for (int i = 0; i < 3; ++i) node->AddTxPDO(image[kOutputs + i], static_cast<std::uint16_t>(0x200 + 0x100 * i));
        // Back pointer from the node to this driver; the destructor clears it again.
        if (auto* m = dynamic_cast<ACC_DEV_MODBUS*>(node)) m->plc = this;
        const auto& rows = ioMap();
        SetIoNames(rows.data(), rows.size() * sizeof(IO_MAP_ROW));
    }
    // The fourth argument is the sub code under kDriverError, the same number ReportError passes
    // as its code.
    RegisterAutomationError(true, false, m221::kDriverError, 0, "$u|<Driver error>", 18);
    RegisterAutomationError(true, false, m221::kDriverError, 3, "$u|ModBus Unable to create the socket", 18);
    RegisterAutomationError(true, false, m221::kDriverError, 4, "$u|ModBus not connect", 18);
    RegisterAutomationError(true, false, m221::kDriverError, 5, "$u|ModBus timeout", 18);
    RegisterAutomationError(true, false, m221::kDriverError, 6, "$u|digital/analog out sending Error", 18);
    RegisterErrors(plc_);
}

SchneiderPLC::~SchneiderPLC() {
    // The receive thread is stopped before the back pointer is cleared, so the pointer does not
    // change under a running thread.
    if (auto* m = Node()) {
        m->StopReceive();
        m->plc = nullptr;
    }
}

SchneiderPLC* SchneiderPLC::Create(const char* name, int, const char* address, const char* options) {
    return new SchneiderPLC(name, address, options);
}

// The PLC number is registered as the sub code, so each PLC has its own set of rows. Connect
// passes the same number when it raises ErrConnectFailed.
void SchneiderPLC::RegisterErrors(int plcNumber) {
    static const struct {
        std::int32_t code;
        const char* text;
    } rows[] = {
        {modbus::ErrLinkLost, "<Modbus connection with PLC lost>"},
        {modbus::ErrConnectFailed, "<Modbus connection with PLC failed>"},
        {modbus::ErrUnknown, "<Unknown Modbus error>"},
        {modbus::ErrNotConnected, "<Not connected with modbus PLC>"},
        {modbus::ErrWriteFailure, "<PDO write failure on PLC modbus>"},
        {modbus::ErrReadFailure, "<sDO read failure on PLC modbus>"},
    };
    for (const auto& r : rows) RegisterAutomationError(false, false, r.code, plcNumber, r.text, 18);
}

ACC_DEV_MODBUS* SchneiderPLC::Node() const { return dynamic_cast<ACC_DEV_MODBUS*>(node); }

// Answers only IO_Alarms, in any letter case, and returns 0 for other names. The caller receives a
// pointer into alarm_, not a copy: it is valid as long as the driver lives, and its text changes
// when SetAlarmText runs again. A null out merely asks whether the name is known.
int SchneiderPLC::Get(const char* name, void* out, int) {
    if (!name || strcasecmp(name, "IO_Alarms") != 0) return 0;
    if (out) *static_cast<const char**>(out) = alarm_;
    return 1;
}

// Finds the two bytes of a digital module in the first PDO of its direction: module 0 at byte 0,
// the expansion module at byte 6. The expansion is module 1 for inputs but 2 for outputs; other
// numbers give null, which the Bind methods ignore.
std::uint8_t* SchneiderPLC::digitalArea(bool output, int module) {
    if (!output && module == 0) return image[kInputs];
    if (!output && module == 1) return image[kInputs] + 6;
    if (output && module == 0) return image[kOutputs];
    if (output && module == 2) return image[kOutputs] + 6;
    return nullptr;
}

// Module 0 has two analog words, at bytes 2 to 5 of the first PDO. The expansion modules, 3 and 4
// for inputs and 5 and 6 for outputs, fill the second and third PDO with four words each. The
// point count means something only when the result is not null.
std::uint8_t* SchneiderPLC::analogArea(bool output, int module, int* points) {
    const int base = output ? kOutputs : kInputs;
    *points = 4;
    if (module == 0) {
        *points = 2;
        return image[base] + 2;
    }
    if (module == (output ? 5 : 3)) return image[base + 1];
    if (module == (output ? 6 : 4)) return image[base + 2];
    return nullptr;
}

void SchneiderPLC::BindDigitalInput(int module, int point, ImageVar<std::uint8_t>* variable) {
    std::uint8_t* area = digitalArea(false, module);
    // An unknown module, null variable or point outside 1 to 16 is ignored without an error,
    // leaving the variable unbound.
    if (!area || !variable || point < 1 || point > 16) return;
    // Points count from 1 and bits from 0: point 11 is bit 2 of the second byte.
    BindInputBit(variable, area + (point - 1) / 8, (point - 1) % 8);
}

void SchneiderPLC::BindDigitalOutput(int module, int point, ImageVar<std::uint8_t>* variable) {
    std::uint8_t* area = digitalArea(true, module);
    if (!area || !variable || point < 1 || point > 16) return;
    BindOutputBit(area + (point - 1) / 8, variable, (point - 1) % 8);
}

void SchneiderPLC::BindAnalogInput(int module, int point, ImageVar<std::int16_t>* variable) {
    int points = 0;
    std::uint8_t* area = analogArea(false, module, &points);
    if (!area || !variable || point < 1 || point > points) return;
    // Each point takes two bytes, so point 3 starts 4 bytes into the area.
    BindInput16(variable, reinterpret_cast<std::uint16_t*>(area + 2 * (point - 1)));
}

void SchneiderPLC::BindAnalogOutput(int module, int point, ImageVar<std::int16_t>* variable) {
    int points = 0;
    std::uint8_t* area = analogArea(true, module, &points);
    if (!area || !variable || point < 1 || point > points) return;
    BindOutput16(reinterpret_cast<std::uint16_t*>(area + 2 * (point - 1)), variable);
}

// Returns 0 in every case, so a failed diagnostic read does not show in the result; the alarm text
// then stays as it was.
int SchneiderPLC::InitDevice() {
    if (!node) return 0;
    node->ConfigurePDOs(kComm, kMap);
    std::uint8_t registers[2 * m221::kAlarmChars] = {};
    std::uint32_t got = node->ReadSDO(m221::kDiagnosticRegister, 0, sizeof registers, registers, true);
    // The byte count is capped at the 36 bytes of the buffer before SetAlarmText uses it as its
    // limit.
    if (got > 0) SetAlarmText(registers, static_cast<int>(std::min<std::uint32_t>(got, sizeof registers)));
    if (debugFlags) EventLogger::Instance().Printf(logSource_, "Diagnostica analog i/o M221 n.%d = %s", plc_, alarm_);
    return 0;
}

// Turns each register into one character by adding its low byte to '0', so 1 becomes "1". With 3
// bytes received, register 0 is complete, while register 1 lacks its byte at index 3 and shows as
// "0".
void SchneiderPLC::SetAlarmText(const std::uint8_t* registers, int bytes) {
    // Register i's low byte is its second byte on the wire; registers that did not arrive count as 0.
    for (int i = 0; i < m221::kAlarmChars; ++i)
        alarm_[i] = static_cast<char>('0' + (2 * i + 1 < bytes ? registers[2 * i + 1] : 0));
    alarm_[m221::kAlarmChars] = 0;
}

// Retries until the socket is connected or the time limit has passed, and returns 1 or 0. The
// limit is tested before each attempt, so an attempt already begun can run past it.
int SchneiderPLC::Connect() {
    char host[32];
    std::snprintf(host, sizeof host, "2.1.%d.%d", network_, plc_);
    auto& log = EventLogger::Instance();
    // The log source is named after the host and exists only from here on; earlier messages go out
    // under source 0.
    logSource_ = log.RegisterSource(host);
    log.Printf(logSource_, "Connect");
    const auto start = std::chrono::steady_clock::now();
    std::int32_t error = 0;
    while (!socket.IsConnected()) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (elapsed.count() >= modbus::Settings().connectLimitMs) {
            // The error value is that of the last failed attempt, or 0 if the limit passed before
            // one was made.
            FieldBus::RaiseError(3, modbus::ErrConnectFailed, plc_, error, 0, nullptr);
            log.Printf(logSource_, "ACC_ERR_MODBUS_CONNECT_FAILED nella Connect(). WSAGetLastError=%d", error);
            return 0;
        }
        if (!socket.Connect("sckModBus", host, modbus::kPort, 1, false)) error = qvf::net::lastSocketError();
    }
    log.Printf(logSource_, "Connected to userproc!");
    const int on = 1;
    const int fd = socket.Socket();
    // TCP_NODELAY sends the short Modbus requests at once instead of holding them back to fill a
    // packet, and SO_KEEPALIVE lets the system notice a dead peer on a quiet link. Failing to set
    // either is only logged; the connection is still used.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        log.Printf(logSource_, "err2 = %u", static_cast<unsigned>(qvf::net::lastSocketError()));
    else
        log.Printf(logSource_, "Socket options settate");
    return 1;
}

void SchneiderPLC::Disconnect() {
    socket.Disconnect();
    EventLogger::Instance().Printf(logSource_, "Disconnect 2.1.%d.%d", network_, plc_);
}

int SchneiderPLC::ReadAll(QVFsocket& from, void* buffer, int length) {
    modbus::SocketSource source(from);
    return ReadAll(source, buffer, length);
}

// Returns the bytes received, 0 for a timeout or a length of 0 or less, and -1 for a socket error.
// Callers compare the result with the length they asked for, which covers all failures at once.
int SchneiderPLC::ReadAll(modbus::ByteSource& from, void* buffer, int length) {
    if (length <= 0) return 0;
    int n = from.Receive(buffer, length);
    if (n == 0) {
        EventLogger::Instance().Printf(logSource_, "Read timeout");
        return 0;
    }
    if (n < 0) {
        EventLogger::Instance().Printf(logSource_, "Read error code: %d", qvf::net::lastSocketError());
        return -1;
    }
    return n;
}

int SchneiderPLC::ReadCommandReply(modbus::ByteSource& from, std::uint8_t command, std::uint8_t* data, int dataSize,
                                   bool* outOfStep) {
    if (outOfStep) *outOfStep = false;
    // Nine bytes cover the 6-byte prefix, whose last two bytes give the length of what follows,
    // then the unit, the function and the byte count.
    std::uint8_t reply[9];
    if (ReadAll(from, reply, 9) != 9) return 0;
    // The length is sent high byte first.
    const int bodyLength = reply[4] << 8 | reply[5];
    if (bodyLength > modbus::kMaxLength) {
        // Reading a body by that length would take whatever follows with it.
        EventLogger::Instance().Printf(logSource_, "Command reply of length %d: the stream is out of step", bodyLength);
        FieldBus::RaiseError(3, modbus::ErrUnknown, plc_, modbus::BadLength, bodyLength, nullptr);
        if (outOfStep) *outOfStep = true;
        return 0;
    }
    // The rest of the frame is taken whole, so an exception or a stray reply leaves nothing behind.
    int rest = bodyLength - 3;
    if (rest < 0) return 0;
    // The body always fits, since its length is at most kMaxLength - 3 here.
    std::uint8_t body[modbus::kMaxLength];
    if (rest > 0 && ReadAll(from, body, rest) != rest) return 0;
    // The reply is checked only after its body has been read. A reply for four registers has
    // length 11, so rest is 8 and must equal the byte count in reply[8]. A Modbus exception sets
    // the top bit of the function code and so fails the comparison.
    const bool matches = reply[0] == modbus::kCommandId && reply[1] == modbus::kCommandId &&
                         reply[6] == modbus::kUnitId && reply[7] == command && reply[8] == rest;
    if (!matches) return 0;
    // A longer body than dataSize is cut, and a negative dataSize stores nothing.
    const int stored = std::min(rest, std::max(dataSize, 0));
    if (data && stored > 0) std::memcpy(data, body, static_cast<std::size_t>(stored));
    return stored;
}

int SchneiderPLC::SendCmd(std::uint8_t command, int startRegister, int length, void* destination,
                          int destinationSize) {
    if (!socket.IsConnected()) return 0;
    // The length is in bytes while Modbus counts registers: 36 bytes ask for 18 registers, an odd
    // 7 for 3. The upper limit of 127 registers means 254 bytes, which still fit the 255-byte data
    // buffer.
    const int count = std::clamp(length / 2, 0, m221::kMaxCommandRegisters);
    const std::uint8_t request[modbus::kPollSize] = {modbus::kCommandId, modbus::kCommandId, 0, 0, 0, 6,
                                                     modbus::kUnitId, command, 0,
                                                     static_cast<std::uint8_t>(startRegister), 0,
                                                     static_cast<std::uint8_t>(count)};
    EventLogger::Instance().Printf(logSource_,
                                   " SendCmd(M221_READ_SDO, board:%d, trans_id:%d, func:%d, start:%d, length:%d)",
                                   plc_, modbus::kCommandId << 8 | modbus::kCommandId, command, startRegister, length);
    std::uint8_t data[255];
    // The copy is bounded by both the caller's buffer and the length it asked for.
    const int room = std::max(0, std::min(destinationSize, length));
    int result = 0;
    ACC_DEV_MODBUS* m = Node();
    if (m && m->ReceiveRunning()) {
        // The receive thread owns the socket's reads: it hands this request its reply.
        result = m->ExchangeCommand(request, sizeof request, data, sizeof data);
    } else {
        // Held over both the send and the read, so two commands cannot take each other's replies.
        std::lock_guard lock(exchange_);
        if (socket.SendAll(request, sizeof request) != static_cast<int>(sizeof request)) return 0;
        modbus::SocketSource from(socket);
        bool outOfStep = false;
        result = ReadCommandReply(from, command, data, sizeof data, &outOfStep);
        // The connection is dropped, so the receive thread finds it gone and the link is started again.
        if (outOfStep) ::shutdown(socket.Socket(), SHUT_RDWR);
    }
    // A timeout, a socket error and a reply that does not match all reach the caller as 0.
    if (result <= 0) return 0;
    const int copied = std::min(result, room);
    if (destination && copied > 0) std::memcpy(destination, data, static_cast<std::size_t>(copied));
    return copied;
}

// Logs the text with the bare file name, taken after the last slash, then raises kDriverError with
// the code as its first value. Null texts and file names are logged as empty.
void SchneiderPLC::ReportError(const char* text, std::int32_t code, const char* file, int line) {
    const char* base = file ? std::strrchr(file, '/') : nullptr;
    EventLogger::Instance().Printf(logSource_, "%s (File:%s, Linea:%d)", text ? text : "",
                                   base ? base + 1 : (file ? file : ""), line);
    lastCode_ = code;
    RaiseDeviceError(m221::kDriverError, code, 0, 0);
}
