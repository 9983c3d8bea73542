#include "automation/ixxat/direct_can.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "automation/qvfauto.h"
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

// The file as the lines that go out, each ended by CR LF; false when it cannot be read or a line does not fit
// the length byte.
bool readLines(const char* file, std::vector<std::string>& lines) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::size_t cr = line.find('\r');
        if (cr != std::string::npos) line.resize(cr);
        line += "\r\n";
        if (static_cast<int>(line.size()) > kXatMaxLineLength) {
            EventLogger::Instance().Printf(fieldBusSource(), "XAT_FlashNode: line %zu of '%s' is too long (%zu)",
                                           lines.size() + 1, file, line.size());
            return false;
        }
        lines.push_back(std::move(line));
    }
    return !in.bad();
}

}  // namespace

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
    std::vector<std::string> lines;
    if (!file || !readLines(file, lines)) return -1;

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
        const std::string& line = lines[i];
        std::uint8_t frame[8];
        frame[0] = static_cast<std::uint8_t>(line.size() + 0x80);
        sum = static_cast<std::uint8_t>(sum + frame[0]);
        std::size_t pos = 0, used = 1;
        while (pos < line.size() || used > 1) {
            while (used < 8 && pos < line.size()) {
                frame[used] = static_cast<std::uint8_t>(line[pos++]);
                sum = static_cast<std::uint8_t>(sum + frame[used++]);
            }
            if (VCI3_SendMessage(tx, frame, static_cast<std::uint8_t>(used))) return -1;
            used = 0;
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
