/*
 * Brings a tape sensor's position, speed and fault state into axis 0. Set stores a wanted node id,
 * and InitDevice later checks the device, programs that id if it differs and reads the starting
 * values. From then on PreCycle turns emergencies into device errors, controls the ready flag and
 * copies new PDO data. The two share initError_, which carries a fault found at start into the
 * first report, and refreshSent_, which avoids repeated writes of the same refresh time.
 */
#include "drivers/qva501.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "frameworklib/core/log/event_logger.h"

namespace {

// The low byte goes first on the bus, so 0x73, 0x61, 0x76, 0x65 arrive as the letters s, a, v, e.
constexpr std::uint32_t kSaveSignature = 0x65766173;  // "save"
constexpr std::int32_t kErrorFlags = 0x10020;

struct SensorError {
    std::uint16_t code;
    const char* text;
};
constexpr SensorError kErrors[] = {
    {0x8120, "$u|CAN Bus passive mode"},   {0x8140, "$u|Recovered from Bus Off"},
    {0xFF10, "$u|Magnetic tape error"},    {0xFF12, "$u|Velocity error"},
    {0xFF13, "$u|Plausibility error"},     {0xFF14, "$u|Alignment activated?"},
    {0xFF15, "$u|Faulty values detected"}, {0xFF16, "$u|EEPROM Checksum error"},
    {0xFF17, "$u|EEPROM read/write error"},
};

const char* sensorText(std::uint16_t code) {
    // The returned text starts after the three characters "$u|", so each row must keep that
    // prefix. An unknown code gives an empty text, not null.
    for (const SensorError& e : kErrors)
        if (e.code == code) return e.text + 3;
    return "";
}

}  // namespace

QVA501* QVA501::Create(const char* name, int unit, const char* address) {
    return DeviceDriver::Create<QVA501>(name, unit, address);
}

QVA501::QVA501(const char* name, int unit, const char* address) : DeviceDriver(name, unit) {
    axes[0].encoderRefreshMs = qva501::kDefaultRefreshMs;
    CreateBusNode(address, accdev::kNodeGuarded, {}, "");
    if (node) node->AddRxPDO(in, 0x180, accdev::kRxDirect);
    static const IO_MAP_ROW rows[] = {
        {qvfdrv::kMapTitle, "Input"}, {qvfdrv::kMapInputPdo + 0, nullptr}, {-32, "Position:"}, {32, nullptr},
        {qvfdrv::kMapTitle, ""},      {qvfdrv::kMapInputPdo + 0, nullptr}, {32, nullptr},      {-16, "Speed (mm/s):"},
        {16, nullptr},                {0, nullptr},
    };
    std::vector<IO_MAP_ROW> map(std::begin(rows), std::end(rows));
    // The static rows are shared by all sensors, while the image belongs to one object, so the
    // pointers go into a copy. Indexes 1 and 5 are the two kMapInputPdo rows and must be adjusted
    // if rows are inserted before them.
    map[1].pointer = map[5].pointer = in;
    AddIoNames(map.data());
    RegisterError(500, "$u|<Device error>", 0);
    for (const SensorError& e : kErrors) RegisterError(500, e.code, e.text, kErrorFlags);
}

QVA501::~QVA501() = default;

int QVA501::Set(const char* key, const char* text, int value) {
    if (KeyIs(key, "Node_ID")) {
        // Only stored here; InitDevice does the programming. "Value", by contrast, is sent to the
        // sensor at once.
        nodeIdToProgram_ = static_cast<std::uint8_t>(value);
    } else if (KeyIs(key, "Bus_Terminator")) {
        terminator_ = value != 0;
    } else if (KeyIs(key, "Value")) {
        WriteValue(0x6003, 0, 4, static_cast<std::uint32_t>(value));
        WriteValue(0x5115, 0, 1, 1);
    }
    (void)text;
    return 1;
}

int QVA501::Get(const char* key, void* out, int) {
    if (KeyIs(key, "Serial")) return static_cast<int>(serial_);
    // errorCode_ is not reset when the fault clears, so the text of the last fault stays readable
    // after the axis is ready again.
    if (KeyIs(key, "ErrorMessage")) return MessageText(out, errorCode_ ? errorText_ : "");
    if (KeyIs(key, "WarningMessage")) {
        MessageText(out, "");
        return 0;
    }
    return 0;
}

void QVA501::PreCycle() {
    QVFaxis& ax = axes[0];
    if (!node) return;
    const std::uint16_t code = node->LastEmergency().code;
    if (code != 0) {
        // A fault is reported once, when the axis was ready or InitDevice found an error. Clearing
        // ready below keeps the same code from being raised again in the next cycle.
        if (ax.ready || initError_) {
            errorText_[0] = 0;
            ax.driverErrorWord = errorCode_ = code;
            std::snprintf(errorText_, sizeof errorText_, "%s", sensorText(code));
            EventLogger::Instance().Printf(logSource, "error 0x%04X %s", code, errorText_);
            RaiseDeviceError(500, code, 0, 0);
            initError_ = false;
        }
        ax.ready = 0;
        // A returning fault cancels the delay: if it comes back after 600 ms, the full 1000 ms
        // start again once it has cleared.
        readyTimerRunning_ = false;
    } else if (!ax.ready) {
        if (!readyTimerRunning_) {
            readyTimer_.Start(true);
            readyTimerRunning_ = true;
        }
        if (readyTimer_.ElapsedMs() >= qva501::kReadyDelayMs) {
            ax.ready = 1;
            readyTimerRunning_ = false;
        }
    }
    if (ax.encoderRefreshMs != refreshSent_) {
        refreshSent_ = static_cast<std::uint16_t>(ax.encoderRefreshMs);
        WriteValue(0x1800, 5, 2, static_cast<std::uint32_t>(ax.encoderRefreshMs * 10));
        Log(2, "encoder refresh changed to %d ms", ax.encoderRefreshMs.load());
    }
    // Bit 0 stands for the first receive PDO. Without fresh data the axis keeps its last values,
    // including the position InitDevice read.
    if (node->updatedMask & 1) {
        std::int32_t position;
        std::int16_t speed;
        std::memcpy(&position, in, 4);
        std::memcpy(&speed, in + 4, 2);
        ax.actualPosition = position;
        ax.actualSpeed = speed;
    }
}

int QVA501::InitDevice() {
    QVFaxis& ax = axes[0];
    if (!node) return qvfdrv::InitFailed;
    char deviceName[18] = {};
    // Only the first six characters must match, so a longer device name is accepted. Reading at
    // most 17 characters into 18 zeroed bytes keeps the terminator.
    if (node->ReadSDO(0x1008, 0, 17, deviceName, true) == 0 || std::strncmp(deviceName, "QVA501", 6) != 0) {
        Log(1, "Device mismatch: %.17s", deviceName);
        FieldBus::Stop();
        return qvfdrv::InitMismatch;
    }
    char hardware[5] = {}, software[5] = {};
    node->ReadSDO(0x1009, 0, 4, hardware, true);
    node->ReadSDO(0x100A, 0, 4, software, true);
    // The first hardware character is left out: hardware "H012" with software "0105" gives
    // "QVA501-012 0105".
    std::snprintf(version, sizeof version, "QVA501-%c%c%c %c%c%c%c", hardware[1], hardware[2], hardware[3],
                  software[0], software[1], software[2], software[3]);

    // Each sensor gets its own refresh: two sensors of one machine may well run at different rates.
    const ACC_SDO_ROW table[] = {
        {0x1800, 5, 2, nullptr, static_cast<std::uint32_t>(ax.encoderRefreshMs * 10), nullptr},
        {0, 0, 0, nullptr, 0, nullptr},
    };
    node->SendSDOTable(table);
    // Records the value as sent, so the first PreCycle does not write it a second time.
    refreshSent_ = static_cast<std::uint16_t>(ax.encoderRefreshMs);

    const std::uint8_t newId = nodeIdToProgram_;
    // 0 means no change is wanted. After the restart the node already has the new id, so this is
    // false and the start does not loop.
    const bool program = newId != 0 && newId != node->nodeId;
    if (program) {
        if (newId > 127) {
            Log(1, "Node_ID %d refused: node ids are 1 to 127", newId);
            nodeIdToProgram_ = 0;
            return qvfdrv::InitInvalidData;
        }
        WriteValue(0x5F0A, 1, 1, newId);
    }
    WriteValue(0x1015, 0, 2, 1000);
    if (program) {
        // The id is written before the save, which makes it permanent, and the node object changes
        // its id only after both.
        WriteValue(0x1010, 1, 4, kSaveSignature);
        // The sensor answers at its new id from now on; so does the node, or the restart would find nobody.
        EventLogger::Instance().Printf(logSource, "node id %d -> %d", node->nodeId, newId);
        node->nodeId = newId;
        FieldBus::Stop();
        return qvfdrv::InitRestart;
    }

    std::int32_t error = 0, offset = 0, serial = 0;
    if (ReadValue(0x5122, 1, 1, error)) {
        ax.ready = error == 0;
        // The axis is not ready at this point, so PreCycle would otherwise keep quiet about a
        // fault that was present from the start.
        initError_ = error != 0;
    }
    // The position now, not at the first PDO: a ready sensor must not read 0 until then (the two sensors of
    // the height axis would disagree by the whole position for that while).
    std::int32_t position = 0;
    if (ReadValue(0x6004, 0, 4, position)) ax.actualPosition = position;
    ReadValue(0x6509, 0, 4, offset);
    if (ReadValue(0x650B, 0, 4, serial)) serial_ = static_cast<std::uint32_t>(serial);
    EventLogger::Instance().Printf(logSource, "Serial: %d, Error: %d, Offset: %d", serial, error, offset);
    return qvfdrv::InitOk;
}
