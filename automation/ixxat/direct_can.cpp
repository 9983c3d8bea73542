#include "automation/ixxat/direct_can.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "automation/qvfauto.h"
#include "corelib/utils/srecord.h"
#include "frameworklib/core/log/event_logger.h"
#include "platform/can_driver/vci3.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint8_t kMode = VCI3_MODE_STANDARD | VCI3_MODE_ERRFRAME;
constexpr std::uint8_t kBitTiming0 = 0x00;  // 500 kbit/s
constexpr std::uint8_t kBitTiming1 = 0x1C;
constexpr std::uint16_t kQueueSize = 1000;

constexpr std::uint32_t kSdoRequestId = 0x600;
constexpr std::uint32_t kSdoReplyId = 0x580;
constexpr std::uint32_t kBootReplyId = 0x5C0;
constexpr std::uint32_t kBootRequestId = 0x640;
constexpr std::uint8_t kBootEnterRequest[8] = {0x2F, 0x00, 0x48, 0x00, 0x28, 0x00, 0x00, 0x00};
constexpr std::uint8_t kBootEnterReply[4] = {0x60, 0x00, 0x48, 0x00};

constexpr auto kPollPause = std::chrono::microseconds(500);

struct Handles {
    VCI3_HANDLE list = 0, device = 0, control = 0, channel = 0;
};

Handles g_vci;
char g_errorText[256] = {};
std::mutex g_timingMutex;
XatFlashTiming g_timing;
std::mutex g_downloadMutex;

XatFlashTiming timing() {
    std::lock_guard lock(g_timingMutex);
    return g_timing;
}

int fieldBusSource() { return EventLogger::Instance().RegisterSource("FieldBus"); }

// Keeps the driver's text of a failing call; passes the status on.
VCI3_STATUS check(VCI3_STATUS status) {
    if (status != VCI3_OK) Vci3FormatError(status, g_errorText, sizeof g_errorText);
    return status;
}

enum class Rx { Data, Timeout, Unusable, DriverFailure };

struct Received {
    Rx kind = Rx::Timeout;
    std::uint8_t data[8] = {};
    std::uint8_t length = 0;
    VCI3_STATUS status = VCI3_OK;
};

Received receive(milliseconds timeout) {
    Received r;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        VCI3_MESSAGE m{};
        VCI3_STATUS status = Vci3ChannelReadMessage(g_vci.channel, &m);
        if (status == VCI3_E_RXQUEUE_EMPTY) {
            if (Clock::now() >= deadline) {
                EventLogger::Instance().Printf(fieldBusSource(), "VCI3_RecvMessage: timeout");
                r.kind = Rx::Timeout;
                return r;
            }
            std::this_thread::sleep_for(kPollPause);
            continue;
        }
        if (status != VCI3_OK) {
            check(status);
            r.kind = Rx::DriverFailure;
            r.status = status;
            return r;
        }
        if (m.type == VCI3_MSG_DATA) {
            constexpr std::uint8_t kRefused =
                VCI3_FLAG_OVERRUN | VCI3_FLAG_SELF | VCI3_FLAG_REMOTE | VCI3_FLAG_EXTENDED;
            if (m.flags & kRefused) {
                r.kind = Rx::Unusable;
                return r;
            }
            r.length = m.length > 8 ? 8 : m.length;
            std::memcpy(r.data, m.data, r.length);
            r.kind = Rx::Data;
            return r;
        }
        if (m.type == VCI3_MSG_ERROR) {
            char text[256] = {};
            Vci3FormatError(VCI3_OK, text, sizeof text);
            EventLogger::Instance().Printf(fieldBusSource(), "VCI3_RecvMessage: %s", text);
            r.kind = Rx::Unusable;
            return r;
        }
        // Info and status messages say nothing to the download.
    }
}

bool answerIs(const Received& r, std::uint8_t first) { return r.kind == Rx::Data && r.length >= 1 && r.data[0] == first; }

void post(const std::string& text) { QVFauto::PostStatus(text.c_str()); }

using qv::srecord::addressBytesOf;
using qv::srecord::hexDigit;
using qv::srecord::isCountType;
using qv::srecord::isDataType;
using qv::srecord::isEndType;

struct Record {
    char type = 0;
    std::uint32_t countValue = 0;  // the value of an S5 or S6 record
    bool hasData = false;          // a data record with at least one byte to write
};

// The node parses the line itself, so only a whole, well-formed record may reach it; "" when it is one.
std::string checkRecord(std::string_view line, Record& record) {
    if (line[0] != 'S') return "does not begin with 'S'";
    if (line.size() < 2 || addressBytesOf(line[1]) < 0) return "unknown record type";
    record.type = line[1];
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 2; i < line.size(); i += 2) {
        if (i + 1 >= line.size()) return "odd number of hexadecimal digits";
        int hi = hexDigit(line[i]), lo = hexDigit(line[i + 1]);
        if (hi < 0 || lo < 0) return "bad hexadecimal digits";
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    if (bytes.empty()) return "no count";
    const std::size_t count = bytes[0];
    if (count + 1 != bytes.size())
        return fmt::format("count {} does not match the {} bytes of the line", count, bytes.size() - 1);
    const int width = addressBytesOf(record.type);
    const bool fixed = !isDataType(record.type) && record.type != '0';
    if (count < static_cast<std::size_t>(width) + 1 || (fixed && count != static_cast<std::size_t>(width) + 1))
        return fmt::format("count {} does not fit an S{} record", count, record.type);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    if (static_cast<std::uint8_t>(~sum) != bytes.back()) return "wrong checksum";
    if (isCountType(record.type))
        for (int i = 0; i < width; ++i) record.countValue = (record.countValue << 8) | bytes[1 + i];
    record.hasData = isDataType(record.type) && count > static_cast<std::size_t>(width) + 1;
    return {};
}

XatLine cutIntoMessages(std::string_view text) {
    XatLine messages;
    const std::size_t length = text.size();
    XatMessage m;
    m.data[0] = static_cast<std::uint8_t>(length + 0x80);
    m.length = 1;
    for (char c : text) {
        if (m.length == 8) {
            messages.push_back(m);
            m = {};
        }
        m.data[m.length++] = static_cast<std::uint8_t>(c);
    }
    messages.push_back(m);
    return messages;
}

}  // namespace

bool XAT_ReadDownload(std::string_view text, std::vector<XatLine>& lines, std::string& reason) {
    lines.clear();
    reason.clear();
    std::vector<XatLine> out;
    std::size_t pos = 0, lineNumber = 0, dataRecords = 0;
    bool ended = false, anyData = false;
    while (pos < text.size()) {
        // CR LF, LF and a lone CR each end a line; blank lines carry nothing and are not sent.
        std::size_t stop = text.find_first_of("\r\n", pos);
        if (stop == std::string_view::npos) stop = text.size();
        std::string_view line = text.substr(pos, stop - pos);
        pos = stop;
        if (pos < text.size()) pos += text.compare(pos, 2, "\r\n") == 0 ? 2 : 1;
        ++lineNumber;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (ended) {
            reason = fmt::format("line {} follows the end record", lineNumber);
            return false;
        }
        if (line.size() + 2 > static_cast<std::size_t>(kXatMaxLineLength)) {
            reason = fmt::format("line {} is too long ({})", lineNumber, line.size() + 2);
            return false;
        }
        Record record;
        std::string fault = checkRecord(line, record);
        if (!fault.empty()) {
            reason = fmt::format("line {}: {}", lineNumber, fault);
            return false;
        }
        if (isCountType(record.type) && record.countValue != dataRecords) {
            reason = fmt::format("line {}: the file holds {} data records, its count record says {}", lineNumber,
                                 dataRecords, record.countValue);
            return false;
        }
        if (isDataType(record.type)) ++dataRecords;
        anyData = anyData || record.hasData;
        ended = isEndType(record.type);
        out.push_back(cutIntoMessages(std::string(line) + "\r\n"));
    }
    // The node is erased before the first line: a file without data would leave it empty.
    if (!anyData) {
        reason = "no data to write";
        return false;
    }
    lines = std::move(out);
    return true;
}

bool XAT_ReadDownloadFile(const char* file, std::vector<XatLine>& lines, std::string& reason) {
    lines.clear();
    std::error_code error;
    const std::filesystem::path path(file ? file : "");
    if (!file || !std::filesystem::is_regular_file(path, error)) {
        reason = "not a file";
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > kXatMaxFileSize) {
        reason = error ? error.message() : "too large for a node's firmware";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    // A file that grew since its size was taken is read only that far, and that is caught as a cut record.
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
        reason = "cannot be read";
        return false;
    }
    return XAT_ReadDownload(text, lines, reason);
}

void XAT_SetFlashTiming(const XatFlashTiming& t) {
    std::lock_guard lock(g_timingMutex);
    g_timing = t;
}

XatFlashTiming XAT_GetFlashTiming() { return timing(); }

const char* VCI3_ErrorText() { return g_errorText; }

std::uint32_t VCI3_Open() {
    VCI3_STATUS s = check(Vci3Initialize());
    if (s) return s;
    if ((s = check(Vci3EnumDeviceOpen(&g_vci.list)))) return s;
    VCI3_DEVICE_INFO info{};
    s = check(Vci3EnumDeviceNext(g_vci.list, &info));
    Vci3EnumDeviceClose(g_vci.list);
    g_vci.list = 0;
    if (s) return s;
    if ((s = check(Vci3DeviceOpen(info.id, &g_vci.device)))) {
        g_vci.device = 0;
        return s;
    }
    if ((s = check(Vci3ControlOpen(g_vci.device, 0, &g_vci.control)))) return s;
    if ((s = check(Vci3ControlInitialize(g_vci.control, kMode, kBitTiming0, kBitTiming1)))) return s;
    if ((s = check(Vci3ChannelOpen(g_vci.device, 0, true, &g_vci.channel)))) return s;
    if ((s = check(Vci3ChannelInitialize(g_vci.channel, kQueueSize, 1, kQueueSize, 1)))) return s;
    if ((s = check(Vci3ControlStart(g_vci.control, true)))) return s;
    return check(Vci3ChannelActivate(g_vci.channel, true));
}

// Every handle is given back even when a step fails; the first failure is the result.
std::uint32_t VCI3_Close() {
    VCI3_STATUS first = VCI3_OK;
    auto step = [&](VCI3_STATUS s) {
        if (s != VCI3_OK && first == VCI3_OK) first = check(s);
    };
    if (g_vci.channel) {
        step(Vci3ChannelActivate(g_vci.channel, false));
        step(Vci3ChannelClose(g_vci.channel));
        g_vci.channel = 0;
    }
    if (g_vci.control) {
        step(Vci3ControlStart(g_vci.control, false));
        step(Vci3ControlClose(g_vci.control));
        g_vci.control = 0;
    }
    if (g_vci.device) {
        step(Vci3DeviceClose(g_vci.device));
        g_vci.device = 0;
    }
    return first;
}

std::uint32_t VCI3_SetFilter(std::uint32_t identifier) {
    VCI3_STATUS s = check(Vci3ControlStart(g_vci.control, false));
    if (s) return s;
    if ((s = check(Vci3ControlSetAccFilter(g_vci.control, false, identifier * 2, 0xFFF)))) return s;
    return check(Vci3ControlStart(g_vci.control, true));
}

int VCI3_SendMessage(std::uint32_t identifier, const std::uint8_t* data, std::uint8_t length) {
    VCI3_MESSAGE m{};
    m.id = identifier;
    m.type = VCI3_MSG_DATA;
    m.length = length > 8 ? 8 : length;
    if (data) std::memcpy(m.data, data, m.length);
    auto deadline = Clock::now() + timing().sendRetry;
    for (;;) {
        VCI3_STATUS s = Vci3ChannelPostMessage(g_vci.channel, &m);
        if (s == VCI3_OK) return 0;
        check(s);
        if (s != VCI3_E_TXQUEUE_FULL || Clock::now() >= deadline) return 1;
        std::this_thread::sleep_for(kPollPause);
    }
}

int VCI3_SendByte(std::uint32_t identifier, std::uint8_t byte) { return VCI3_SendMessage(identifier, &byte, 1); }

std::uint32_t VCI3_RecvMessage(std::uint8_t out[8], std::uint32_t timeoutMs) {
    Received r = receive(milliseconds(timeoutMs));
    switch (r.kind) {
        case Rx::Data:
            std::memcpy(out, r.data, r.length);
            return 0;
        case Rx::DriverFailure: return r.status;
        default: return 1;
    }
}

int VCI3_FlushRx() {
    for (;;) {
        VCI3_MESSAGE m{};
        VCI3_STATUS s = Vci3ChannelReadMessage(g_vci.channel, &m);
        if (s == VCI3_E_RXQUEUE_EMPTY) return 0;
        if (s != VCI3_OK) {
            check(s);
            return 1;
        }
    }
}

int XAT_FlashNode(const char* name, int node, const char* file, bool resetFirst) {
    const XatFlashTiming t = timing();
    const std::string nodeName = name ? name : "";
    post("Updating " + nodeName + "...");
    std::this_thread::sleep_for(t.settle);

    // Read before any traffic: a file that cannot go out whole leaves the node's firmware untouched.
    std::vector<XatLine> lines;
    std::string reason;
    if (!XAT_ReadDownloadFile(file, lines, reason)) {
        EventLogger::Instance().Printf(fieldBusSource(), "XAT_FlashNode: '%s': %s", file ? file : "", reason.c_str());
        return -1;
    }

    if (VCI3_FlushRx()) return -1;

    if (resetFirst) {
        if (VCI3_SetFilter(kSdoReplyId + node)) return -1;
        if (VCI3_SendMessage(kSdoRequestId + node, kBootEnterRequest, 8)) return -1;
        Received r = receive(t.resetReply);
        if (r.kind != Rx::Data) return -1;
        if (r.length < 4 || std::memcmp(r.data, kBootEnterReply, 4) != 0) return 1;
    }

    if (VCI3_SetFilter(kBootReplyId + node)) return -1;

    auto readyDeadline = Clock::now() + t.readyOverall;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(readyDeadline - Clock::now());
        if (left.count() <= 0) return -1;
        Received r = receive(std::min(t.readyEach, left));
        if (r.kind == Rx::Timeout || r.kind == Rx::DriverFailure) return -1;
        if (answerIs(r, 'k')) break;
    }

    const std::uint32_t tx = kBootRequestId + node;
    if (VCI3_SendByte(tx, 'k') || VCI3_SendByte(tx, 'M')) return -1;
    // Ready messages the node sent before it saw our "k" may still be queued.
    Received answer;
    auto handshakeEnd = Clock::now() + t.handshake;
    do {
        auto left = std::chrono::duration_cast<milliseconds>(handshakeEnd - Clock::now());
        answer = receive(std::max(left, milliseconds(0)));
    } while (answerIs(answer, 'k') && Clock::now() < handshakeEnd);
    if (!answerIs(answer, 'M')) return -1;
    if (!answerIs(receive(t.erase), 'h')) return -1;

    std::uint8_t sum = 0;
    const std::size_t count = lines.size();
    for (std::size_t i = 0; i < count; ++i) {
        for (const XatMessage& m : lines[i]) {
            for (std::uint8_t k = 0; k < m.length; ++k) sum = static_cast<std::uint8_t>(sum + m.data[k]);
            if (VCI3_SendMessage(tx, m.data, m.length)) return -1;
        }
        Received r = receive(t.echo);
        if (!answerIs(r, 'c') || r.length < 2 || r.data[1] != sum) return -1;
        post("Updating " + nodeName + "... " + std::to_string((i + 1) * 100 / count) + "%");
    }

    std::uint8_t end[5] = {0x80, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
                           static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
    for (std::uint8_t b : end) sum = static_cast<std::uint8_t>(sum + b);
    if (VCI3_SendMessage(tx, end, 5)) return -1;
    Received r = receive(t.echo);
    if (!answerIs(r, 'o') || r.length < 2 || r.data[1] != sum) return -1;

    if (VCI3_SendByte(tx, 'R')) return -1;
    return answerIs(receive(t.echo), 'r') ? 0 : -1;
}

int XAT_UpdateNodeFirmware(const char* name, int node, const char* file, bool resetFirst) {
    std::lock_guard lock(g_downloadMutex);  // the driver handles are process-wide
    if (!file || !std::ifstream(file)) return -1;
    if (VCI3_Open()) {
        VCI3_Close();
        return -1;
    }
    int result = XAT_FlashNode(name, node, file, resetFirst);
    VCI3_Close();
    if (result == 0) std::this_thread::sleep_for(timing().afterSuccess);
    return result;
}
