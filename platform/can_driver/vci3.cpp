/*
 * Answers the VCI3 C calls in software, with a CanPort behind each open device. Lists, devices,
 * controls and channels live in maps of one process-wide Driver, whose mutex is held by each call
 * except Vci3FormatError. The control decides whether the line runs and which frames pass, and the
 * channel holds the receive queue; both must be opened, initialized and switched on before frames
 * flow. There is no background thread: reads and state changes run collect, which moves waiting
 * frames from the port into the channel. Device, control and channel refer to each other by
 * handle, so a closed one is simply not found.
 */
#include "platform/can_driver/vci3.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/can_driver/entry_list.h"
#include "platform/canbus/can_bus.h"

namespace {

using qv::canbus::CanFrame;
using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultDevices = "can0";

struct Device {
    std::string bus;
    std::unique_ptr<qv::canbus::CanPort> port;
    // This and channel are 0 while none is open; a device has at most one of each.
    VCI3_HANDLE control = 0;
    VCI3_HANDLE channel = 0;
};

struct Control {
    VCI3_HANDLE device = 0;
    bool initialized = false;
    bool started = false;
    std::uint8_t mode = 0;
    std::uint32_t code = 0;  // with mask 0 every standard frame passes
    std::uint32_t mask = 0;
    Clock::time_point startedAt{};
};

struct Channel {
    VCI3_HANDLE device = 0;
    bool initialized = false;
    bool active = false;
    std::size_t rxSize = 0;
    std::deque<VCI3_MESSAGE> rx;
    bool overrun = false;
};

struct Driver {
    std::mutex mutex;
    bool initialized = false;
    // Starts at 1 so that 0 can mean none, and serves lists, devices, controls and channels alike,
    // so a handle of one kind is unknown to the calls of another.
    VCI3_HANDLE nextHandle = 1;
    std::map<VCI3_HANDLE, std::size_t> lists;  // position of the next device
    std::map<VCI3_HANDLE, Device> devices;
    std::map<VCI3_HANDLE, Control> controls;
    std::map<VCI3_HANDLE, Channel> channels;
};

Driver& driver() {
    static Driver d;
    return d;
}

std::vector<std::string> configuredDevices() {
    const char* env = std::getenv("QV_VCI3_DEVICES");
    return qv::can_driver::splitEntries(env ? env : kDefaultDevices, ',');
}

// Null for a handle that is not in the map, 0 included, which lets callers look up a device's
// control or channel without checking first.
template <typename T>
T* find(std::map<VCI3_HANDLE, T>& map, VCI3_HANDLE handle) {
    auto it = map.find(handle);
    return it == map.end() ? nullptr : &it->second;
}

bool passes(const Control& control, const CanFrame& frame) {
    // Extended frames depend on the mode bit alone; the filter is not applied to them.
    if (frame.extended) return (control.mode & VCI3_MODE_EXTENDED) != 0;
    // To admit data frames of 0x7E8 alone, use code 0xFD0 and mask 0xFFF: the identifier shifts to
    // 0xFD0, while its remote request gives 0xFD1 and is refused. Mask 0xFFE lets both in.
    std::uint32_t key = (frame.id << 1) | (frame.remote ? 1u : 0u);
    return (key & control.mask) == (control.code & control.mask);
}

// Moves what reached the device into its channel, as the controller's firmware would have.
void collect(Driver& d, Device& device) {
    if (!device.port) return;
    Control* control = find(d.controls, device.control);
    Channel* channel = find(d.channels, device.channel);
    while (auto frame = device.port->receive(std::chrono::milliseconds(0))) {
        // Frames leave the port even when they are to be dropped, so that they cannot surface
        // after a later start or activation.
        if (!control || !channel || !control->started || !channel->active || !passes(*control, *frame)) continue;
        if (channel->rx.size() >= channel->rxSize) {
            channel->overrun = true;
            continue;
        }
        VCI3_MESSAGE m{};
        // Taken when the frame is collected, not when it arrived, so a slow reader sees late and
        // closely spaced times.
        m.time = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - control->startedAt).count());
        m.id = frame->id;
        m.type = VCI3_MSG_DATA;
        m.flags = static_cast<std::uint8_t>((frame->remote ? VCI3_FLAG_REMOTE : 0) |
                                            (frame->extended ? VCI3_FLAG_EXTENDED : 0) |
                                            (channel->overrun ? VCI3_FLAG_OVERRUN : 0));
        m.length = frame->length;
        std::memcpy(m.data, frame->data, sizeof m.data);
        channel->overrun = false;
        channel->rx.push_back(m);
    }
}

}  // namespace

extern "C" {

VCI3_STATUS Vci3Initialize() {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    d.initialized = true;
    return VCI3_OK;
}

// Uses no shared state and so takes no lock. Status 0xE0010004 gives "Invalid handle
// (0xE0010004)"; a value not listed still shows its number.
void Vci3FormatError(VCI3_STATUS status, char* text, std::size_t size) {
    if (!text || size == 0) return;
    const char* what = "Unknown error";
    switch (status) {
        case VCI3_OK: what = "The operation completed successfully"; break;
        case VCI3_E_UNEXPECTED: what = "Unexpected failure"; break;
        case VCI3_E_INVALID_HANDLE: what = "Invalid handle"; break;
        case VCI3_E_INVALIDARG: what = "Invalid argument"; break;
        case VCI3_E_NO_MORE_ITEMS: what = "No more items"; break;
        case VCI3_E_ACCESSDENIED: what = "Access denied"; break;
        case VCI3_E_NOT_INITIALIZED: what = "Driver not initialized"; break;
        case VCI3_E_BUS_GONE: what = "The CAN line cannot be reached"; break;
        case VCI3_E_RXQUEUE_EMPTY: what = "Receive queue empty"; break;
        case VCI3_E_TXQUEUE_FULL: what = "Transmit queue full"; break;
        default: break;
    }
    std::snprintf(text, size, "%s (0x%08X)", what, status);
}

VCI3_STATUS Vci3EnumDeviceOpen(VCI3_HANDLE* list) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    if (!list) return VCI3_E_INVALIDARG;
    if (!d.initialized) return VCI3_E_NOT_INITIALIZED;
    *list = d.nextHandle++;
    d.lists[*list] = 0;
    return VCI3_OK;
}

VCI3_STATUS Vci3EnumDeviceNext(VCI3_HANDLE list, VCI3_DEVICE_INFO* info) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    std::size_t* position = find(d.lists, list);
    if (!position) return VCI3_E_INVALID_HANDLE;
    if (!info) return VCI3_E_INVALIDARG;
    auto buses = configuredDevices();
    // The position stays put at the end, so further calls give the same answer while the variable
    // is unchanged.
    if (*position >= buses.size()) return VCI3_E_NO_MORE_ITEMS;
    *info = {};
    // Ids are positions plus one, which leaves 0 invalid; Vci3DeviceOpen takes the one off again.
    info->id = *position + 1;
    std::snprintf(info->description, sizeof info->description, "CAN interface on %s", buses[*position].c_str());
    ++*position;
    return VCI3_OK;
}

VCI3_STATUS Vci3EnumDeviceClose(VCI3_HANDLE list) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    return d.lists.erase(list) ? VCI3_OK : VCI3_E_INVALID_HANDLE;
}

VCI3_STATUS Vci3DeviceOpen(std::uint64_t deviceId, VCI3_HANDLE* device) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    if (!device) return VCI3_E_INVALIDARG;
    if (!d.initialized) return VCI3_E_NOT_INITIALIZED;
    auto buses = configuredDevices();
    if (deviceId == 0 || deviceId > buses.size()) return VCI3_E_INVALIDARG;
    Device dev;
    dev.bus = buses[deviceId - 1];
    // The bus is joined here, so frames sent from now on reach the port, though collect drops them
    // until the control runs and the channel is active.
    dev.port = qv::canbus::openPort(dev.bus);
    if (!dev.port) return VCI3_E_BUS_GONE;
    *device = d.nextHandle++;
    d.devices.emplace(*device, std::move(dev));
    return VCI3_OK;
}

VCI3_STATUS Vci3DeviceClose(VCI3_HANDLE device) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Device* dev = find(d.devices, device);
    if (!dev) return VCI3_E_INVALID_HANDLE;
    // The control and channel go with the device, so their handles turn invalid; erasing handle 0
    // does nothing.
    d.controls.erase(dev->control);
    d.channels.erase(dev->channel);
    if (dev->port) dev->port->close();
    d.devices.erase(device);
    return VCI3_OK;
}

VCI3_STATUS Vci3ControlOpen(VCI3_HANDLE device, std::uint32_t line, VCI3_HANDLE* control) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Device* dev = find(d.devices, device);
    if (!dev) return VCI3_E_INVALID_HANDLE;
    if (!control || line != 0) return VCI3_E_INVALIDARG;
    if (dev->control) return VCI3_E_ACCESSDENIED;
    *control = d.nextHandle++;
    d.controls[*control].device = device;
    dev->control = *control;
    return VCI3_OK;
}

VCI3_STATUS Vci3ControlClose(VCI3_HANDLE control) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Control* c = find(d.controls, control);
    if (!c) return VCI3_E_INVALID_HANDLE;
    if (Device* dev = find(d.devices, c->device)) dev->control = 0;
    d.controls.erase(control);
    return VCI3_OK;
}

VCI3_STATUS Vci3ControlInitialize(VCI3_HANDLE control, std::uint8_t mode, std::uint8_t, std::uint8_t) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Control* c = find(d.controls, control);
    if (!c) return VCI3_E_INVALID_HANDLE;
    if (c->started) return VCI3_E_UNEXPECTED;
    c->mode = mode;
    c->initialized = true;
    // Initializing opens the filter fully, so Vci3ControlSetAccFilter must come after it.
    c->code = 0;
    c->mask = 0;
    return VCI3_OK;
}

VCI3_STATUS Vci3ControlStart(VCI3_HANDLE control, bool start) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Control* c = find(d.controls, control);
    if (!c) return VCI3_E_INVALID_HANDLE;
    if (start && !c->initialized) return VCI3_E_NOT_INITIALIZED;
    // Runs before the state changes: on a start it discards frames that came while the control was
    // stopped, and on a stop it moves waiting frames into an active channel, where they can still
    // be read.
    if (Device* dev = find(d.devices, c->device)) collect(d, *dev);  // what came before a stop is not kept
    // Starting a running control keeps its time base.
    if (start && !c->started) c->startedAt = Clock::now();
    c->started = start;
    return VCI3_OK;
}

VCI3_STATUS Vci3ControlSetAccFilter(VCI3_HANDLE control, bool extended, std::uint32_t code, std::uint32_t mask) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Control* c = find(d.controls, control);
    if (!c) return VCI3_E_INVALID_HANDLE;
    if (c->started || extended) return VCI3_E_UNEXPECTED;
    c->code = code;
    c->mask = mask;
    return VCI3_OK;
}

// The exclusive flag has no effect: a second channel on the device is refused either way.
VCI3_STATUS Vci3ChannelOpen(VCI3_HANDLE device, std::uint32_t line, bool, VCI3_HANDLE* channel) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Device* dev = find(d.devices, device);
    if (!dev) return VCI3_E_INVALID_HANDLE;
    if (!channel || line != 0) return VCI3_E_INVALIDARG;
    if (dev->channel) return VCI3_E_ACCESSDENIED;
    *channel = d.nextHandle++;
    d.channels[*channel].device = device;
    dev->channel = *channel;
    return VCI3_OK;
}

VCI3_STATUS Vci3ChannelClose(VCI3_HANDLE channel) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Channel* ch = find(d.channels, channel);
    if (!ch) return VCI3_E_INVALID_HANDLE;
    if (Device* dev = find(d.devices, ch->device)) dev->channel = 0;
    d.channels.erase(channel);
    return VCI3_OK;
}

VCI3_STATUS Vci3ChannelInitialize(VCI3_HANDLE channel, std::uint16_t rxSize, std::uint16_t, std::uint16_t txSize,
                                  std::uint16_t) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Channel* ch = find(d.channels, channel);
    if (!ch) return VCI3_E_INVALID_HANDLE;
    // txSize is checked but not kept, as messages go straight to the port.
    if (rxSize == 0 || txSize == 0) return VCI3_E_INVALIDARG;
    ch->rxSize = rxSize;
    ch->initialized = true;
    return VCI3_OK;
}

VCI3_STATUS Vci3ChannelActivate(VCI3_HANDLE channel, bool active) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Channel* ch = find(d.channels, channel);
    if (!ch) return VCI3_E_INVALID_HANDLE;
    if (active && !ch->initialized) return VCI3_E_NOT_INITIALIZED;
    // Collecting before the switch judges waiting frames by the old state: with the control
    // running, deactivating queues them first, while activating drops them. Messages already
    // queued are left alone.
    if (Device* dev = find(d.devices, ch->device)) collect(d, *dev);
    ch->active = active;
    return VCI3_OK;
}

VCI3_STATUS Vci3ChannelReadMessage(VCI3_HANDLE channel, VCI3_MESSAGE* message) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Channel* ch = find(d.channels, channel);
    if (!ch) return VCI3_E_INVALID_HANDLE;
    if (!message) return VCI3_E_INVALIDARG;
    // Reading does not ask whether the channel is active, so messages queued before a deactivation
    // still come out.
    if (Device* dev = find(d.devices, ch->device)) collect(d, *dev);
    if (ch->rx.empty()) return VCI3_E_RXQUEUE_EMPTY;
    *message = ch->rx.front();
    ch->rx.pop_front();
    return VCI3_OK;
}

VCI3_STATUS Vci3ChannelPostMessage(VCI3_HANDLE channel, const VCI3_MESSAGE* message) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    Channel* ch = find(d.channels, channel);
    if (!ch) return VCI3_E_INVALID_HANDLE;
    // Identifiers are limited to 11 bits; the message's type and extended flag are not looked at.
    if (!message || message->length > 8 || message->id > 0x7FF) return VCI3_E_INVALIDARG;
    Device* dev = find(d.devices, ch->device);
    Control* c = dev ? find(d.controls, dev->control) : nullptr;
    // Sending needs the same two switches as receiving, an active channel and a started control.
    if (!ch->active || !c || !c->started) return VCI3_E_UNEXPECTED;
    CanFrame frame;
    frame.id = message->id;
    frame.length = message->length;
    frame.remote = (message->flags & VCI3_FLAG_REMOTE) != 0;
    std::memcpy(frame.data, message->data, sizeof frame.data);
    // A port skips its own frames when receiving, so the message does not come back through
    // Vci3ChannelReadMessage.
    return dev->port && dev->port->send(frame) ? VCI3_OK : VCI3_E_BUS_GONE;
}

}  // extern "C"
