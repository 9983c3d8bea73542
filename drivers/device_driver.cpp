/*
 * Gives bus-device drivers their common groundwork: creating the bus node, reading and writing
 * device objects by SDO, choosing the motion machine of a cycle, and bringing up a board at start.
 * CreateBusNode comes first, since the PDO and SDO helpers work on the node it leaves behind.
 * ReadValue and WriteValue carry the single transfers; WriteChanged and PollUntilZero build on
 * them. Blocking waits go through one process-wide sleep function that can be swapped.
 */
#include "drivers/device_driver.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/log/event_logger.h"

namespace {
void realSleep(std::uint32_t ms) { qvf::control::SleepMs(ms); }
// Atomic because SetSleep may swap it while another thread waits; a sleep already begun finishes
// in the function it loaded.
std::atomic<drivers::SleepFunction> g_sleep{realSleep};
}  // namespace

// Null restores the real sleep, so g_sleep is never empty when Sleep calls it.
void drivers::SetSleep(SleepFunction sleep) { g_sleep = sleep ? sleep : realSleep; }
void drivers::Sleep(std::uint32_t milliseconds) { g_sleep.load()(milliseconds); }

DeviceDriver::DeviceDriver(const char* nodeName, int unitNumber) {
    SetName(nodeName);
    deviceId = unitNumber;
    // No request is open yet, so the completion event starts out set.
    axes[0].done.Set();
}

bool DeviceDriver::KeyIs(const char* key, const char* name) { return key && name && !strcasecmp(key, name); }

// An empty prefix matches every non-null key.
bool DeviceDriver::KeyStartsWith(const char* key, const char* prefix) {
    return key && prefix && !strncasecmp(key, prefix, std::strlen(prefix));
}

void DeviceDriver::Log(int level, const char* format, ...) {
    if (LogLevel() < level) return;
    va_list args;
    va_start(args, format);
    EventLogger::Instance().VPrintf(logSource, format, args);
    va_end(args);
}

bool DeviceDriver::CreateBusNode(const char* address, std::uint8_t nodeFlags,
                                 std::initializer_list<std::uint8_t> modules, const char* deviceType) {
    node = FieldBus::CreateNode(name, address, this);
    if (!node) return false;
    node->nodeFlags = nodeFlags;
    // Module bytes go where the gateway reads them (after its own number); none given keeps the preset.
    if (modules.size() != 0) node->SetModuleTypes(modules);
    node->SetDeviceType(deviceType);
    return true;
}

// Pair 1 gets 0x280 and 0x300. Four pairs are the most this numbering can carry: a fifth would
// land on 0x580 and 0x600, which CANopen uses for SDO.
void DeviceDriver::AddPdoPairs(std::uint8_t (*in)[8], std::uint8_t (*out)[8], int pairs, std::uint8_t rxFlags) {
    if (!node) return;
    for (int i = 0; i < pairs; ++i) {
        node->AddRxPDO(in[i], static_cast<std::uint16_t>(0x180 + 0x100 * i), rxFlags);
        node->AddTxPDO(out[i], static_cast<std::uint16_t>(0x200 + 0x100 * i));
    }
}

// The byte is cleared before the event is set, so a released caller finds the request gone.
void DeviceDriver::EndRequest(int a, drivers::Request r) {
    requests[a][static_cast<int>(r)] = 0;
    axes[a].done.Set();
}

// The order of the tests is the priority. An active velocity machine must be tested before the jog
// line, because machineActive alone selects Jog, even after the jog request is cleared.
drivers::Machine DeviceDriver::NextMachine(int a, bool machineActive, bool hasVelocity, bool velocityActive) const {
    using drivers::Machine;
    using drivers::Request;
    if (Requested(a, Request::Home)) return Machine::Home;
    if (Requested(a, Request::Move)) return Machine::Move;
    if (hasVelocity && (Requested(a, Request::Velocity) || velocityActive)) return Machine::Velocity;
    if (Requested(a, Request::Jog) || machineActive) return Machine::Jog;
    return Machine::Idle;
}

// A failed write leaves the copy alone, so the next call tries again. Start the copy at a value
// that is never requested, such as -1, or the first write may be skipped.
bool DeviceDriver::WriteChanged(std::uint16_t index, std::uint8_t sub, std::uint8_t length, std::int32_t value,
                                std::int32_t& sent) {
    if (value == sent) return true;
    if (!WriteValue(index, sub, length, static_cast<std::uint32_t>(value))) return false;
    sent = value;
    return true;
}

// On failure the caller's value is untouched. Bytes arrive lowest first: FE FF with length 2 gives
// -2, while a single FE gives 254.
bool DeviceDriver::ReadValue(std::uint16_t index, std::uint8_t sub, std::uint8_t length, std::int32_t& value) {
    if (!node || length > 4) return false;
    std::uint8_t bytes[4] = {};
    if (node->ReadSDO(index, sub, length, bytes, true) == 0) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < length; ++i) v |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    // Short objects keep their sign as the drive stores it.
    if (length == 2) value = static_cast<std::int16_t>(v);
    else if (length == 1) value = static_cast<std::int32_t>(v);
    else value = static_cast<std::int32_t>(v);
    return true;
}

bool DeviceDriver::WriteValue(std::uint16_t index, std::uint8_t sub, std::uint8_t length, std::uint32_t value) {
    return node && node->SendSDOValue(index, sub, length, value, nullptr);
}

// Counts only the sleeps, not the transfer time. With interval 30 and limit 100 it reads at 0, 30,
// 60, 90 and 120, then times out.
drivers::PollResult DeviceDriver::PollUntilZero(std::uint16_t index, std::uint8_t sub, std::uint8_t length,
                                                std::uint32_t intervalMs, std::uint32_t limitMs) {
    std::uint32_t waited = 0;
    for (;;) {
        std::int32_t v = 0;
        if (!ReadValue(index, sub, length, v)) return drivers::PollResult::ReadFailed;
        // Undoes the sign extension for the log line: 0x8000 shows as 32768. The test for zero is
        // unaffected.
        if (length == 2) v &= 0xFFFF;
        if (v == 0) return drivers::PollResult::Done;
        if (waited >= limitMs) {
            Log(1, "0x%04X:%02X still %d after %u ms", index, sub, v, waited);
            return drivers::PollResult::TimedOut;
        }
        drivers::Sleep(intervalMs);
        waited += intervalMs;
    }
}

// With a null buffer it only tells whether there is a text.
int DeviceDriver::MessageText(void* out, const char* text) {
    if (out) std::strcpy(static_cast<char*>(out), text ? text : "");
    return text && *text ? 1 : 0;
}

int DeviceDriver::RunVzbInit(const VzbInit& r) {
    char deviceName[18] = {};
    if (node->ReadSDO(0x1008, 0, 17, deviceName, true) == 0 || std::strncmp(deviceName, r.model, 5) != 0) {
        Log(1, "Device mismatch: %.17s", deviceName);
        FieldBus::Stop();
        return qvfdrv::InitMismatch;
    }
    char v[5] = {};
    node->ReadSDO(0x100A, 0, 4, v, true);
    firmwareVersion = 0;
    // Stops at the first character that is not a digit: "0412" gives 412.
    for (int i = 0; i < 4 && v[i] >= '0' && v[i] <= '9'; ++i) firmwareVersion = firmwareVersion * 10 + (v[i] - '0');
    std::snprintf(version, sizeof version, "%s V%c%c%c%c", r.displayName, v[0], v[1], v[2], v[3]);

    std::string file;
    int fileVersion = node->FindFirmwareFile(file);
    bool exempt = firmwareVersion == r.exemptVersions[0] || (r.exemptVersions[1] && firmwareVersion == r.exemptVersions[1]) ||
                  firmwareVersion < r.updateFromVersion;
    // With file 120 and board 130, only updateOnAnyOther replaces the firmware.
    bool replaces = fileVersion > 0 && (r.updateOnAnyOther ? fileVersion != firmwareVersion : fileVersion > firmwareVersion);
    if (replaces && !exempt && node->UpdateFirmware(nullptr) != 0) {
        Log(1, "Firmware update %d -> %d (%s)", firmwareVersion, fileVersion, file.c_str());
        FieldBus::Stop();
        node->UpdateFirmware(file.c_str());
        return qvfdrv::InitRestart;
    }
    if (r.defaults) {
        node->StartNode();
        node->SendSDOTable(r.defaults);
    }
    if (r.transmitComm) node->ConfigurePDOs(r.transmitComm, nullptr);
    if (r.configFile && *r.configFile) {
        int result = LoadSdoConfig(r.configFile, false, nullptr);
        if (result != 0) return result;
    }
    return qvfdrv::InitOk;
}
