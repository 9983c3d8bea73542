#pragma once
// The VCI V3 direct CAN driver of the controller: devices whose CAN line 0 sits on a bus of platform/canbus.
// Calls return a status: 0 is success, the VCI3_E_ values below are failures (Vci3FormatError gives the text).
//
// Devices present: $QV_VCI3_DEVICES, a comma-separated list of bus names, one device each (default "can0";
// an empty value means no device).
#include <cstddef>
#include <cstdint>

extern "C" {

using VCI3_STATUS = std::uint32_t;
using VCI3_HANDLE = std::uintptr_t;  // 0 is never a valid handle

constexpr VCI3_STATUS VCI3_OK = 0;
constexpr VCI3_STATUS VCI3_E_UNEXPECTED = 0xE0010001;
constexpr VCI3_STATUS VCI3_E_INVALID_HANDLE = 0xE0010004;
constexpr VCI3_STATUS VCI3_E_INVALIDARG = 0xE0010005;
constexpr VCI3_STATUS VCI3_E_NO_MORE_ITEMS = 0xE0010009;
constexpr VCI3_STATUS VCI3_E_ACCESSDENIED = 0xE000000A;  // the channel is held exclusively
constexpr VCI3_STATUS VCI3_E_NOT_INITIALIZED = 0xE001000C;
constexpr VCI3_STATUS VCI3_E_BUS_GONE = 0xE0010010;
constexpr VCI3_STATUS VCI3_E_RXQUEUE_EMPTY = 0xE0010012;
constexpr VCI3_STATUS VCI3_E_TXQUEUE_FULL = 0xE0010013;

struct VCI3_DEVICE_INFO {
    std::uint64_t id;
    char description[128];
};

// Message types.
constexpr std::uint8_t VCI3_MSG_DATA = 0;
constexpr std::uint8_t VCI3_MSG_INFO = 1;
constexpr std::uint8_t VCI3_MSG_ERROR = 2;
constexpr std::uint8_t VCI3_MSG_STATUS = 3;
// Message flags.
constexpr std::uint8_t VCI3_FLAG_OVERRUN = 0x01;  // messages were lost before this one
constexpr std::uint8_t VCI3_FLAG_SELF = 0x02;     // the channel's own message, received back
constexpr std::uint8_t VCI3_FLAG_REMOTE = 0x04;
constexpr std::uint8_t VCI3_FLAG_EXTENDED = 0x08;

struct VCI3_MESSAGE {
    std::uint32_t time;  // milliseconds since the control started
    std::uint32_t id;
    std::uint8_t type;
    std::uint8_t flags;
    std::uint8_t length;
    std::uint8_t data[8];
};

// Operating modes of the control (bits).
constexpr std::uint8_t VCI3_MODE_STANDARD = 0x01;
constexpr std::uint8_t VCI3_MODE_EXTENDED = 0x02;
constexpr std::uint8_t VCI3_MODE_ERRFRAME = 0x04;

VCI3_STATUS Vci3Initialize();
// The text of a status, cut to size (always terminated when size > 0).
void Vci3FormatError(VCI3_STATUS status, char* text, std::size_t size);

VCI3_STATUS Vci3EnumDeviceOpen(VCI3_HANDLE* list);
VCI3_STATUS Vci3EnumDeviceNext(VCI3_HANDLE list, VCI3_DEVICE_INFO* info);  // VCI3_E_NO_MORE_ITEMS at the end
VCI3_STATUS Vci3EnumDeviceClose(VCI3_HANDLE list);

VCI3_STATUS Vci3DeviceOpen(std::uint64_t deviceId, VCI3_HANDLE* device);
VCI3_STATUS Vci3DeviceClose(VCI3_HANDLE device);

VCI3_STATUS Vci3ControlOpen(VCI3_HANDLE device, std::uint32_t line, VCI3_HANDLE* control);
VCI3_STATUS Vci3ControlClose(VCI3_HANDLE control);
VCI3_STATUS Vci3ControlInitialize(VCI3_HANDLE control, std::uint8_t mode, std::uint8_t bitTiming0,
                                  std::uint8_t bitTiming1);
VCI3_STATUS Vci3ControlStart(VCI3_HANDLE control, bool start);
// A frame passes when ((id << 1) | remote) & mask == code & mask; only with the control stopped.
VCI3_STATUS Vci3ControlSetAccFilter(VCI3_HANDLE control, bool extended, std::uint32_t code, std::uint32_t mask);

VCI3_STATUS Vci3ChannelOpen(VCI3_HANDLE device, std::uint32_t line, bool exclusive, VCI3_HANDLE* channel);
VCI3_STATUS Vci3ChannelClose(VCI3_HANDLE channel);
VCI3_STATUS Vci3ChannelInitialize(VCI3_HANDLE channel, std::uint16_t rxSize, std::uint16_t rxThreshold,
                                  std::uint16_t txSize, std::uint16_t txThreshold);
VCI3_STATUS Vci3ChannelActivate(VCI3_HANDLE channel, bool active);
// Without waiting: VCI3_E_RXQUEUE_EMPTY when nothing is queued.
VCI3_STATUS Vci3ChannelReadMessage(VCI3_HANDLE channel, VCI3_MESSAGE* message);
VCI3_STATUS Vci3ChannelPostMessage(VCI3_HANDLE channel, const VCI3_MESSAGE* message);

}  // extern "C"
