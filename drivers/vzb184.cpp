/*
 * Drives an I/O board with digital and analog inputs, a 16-bit setpoint, eight digital outputs,
 * eight PWM outputs and calibration banks read and written by SDO. Bindings connect program
 * variables to the PDO buffers, except the PWM values, which pass through pwm[] and are limited in
 * PostCycle. Set keys either keep a value for InitDevice or talk to the board at once. InitDevice
 * also reads the hardware type and writes the kept PWM times and thresholds, so those must be set
 * before it runs.
 */
#include "drivers/vzb184.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "automation/acc_dev.h"

namespace {
// Analog input points by number: PDO and byte offset.
constexpr struct {
    // Point 1 is the first word of in[1] and point 3 the first of in[2]; the order matches the
    // names the constructor gives these PDOs.
    int pdo, offset;
} kAnalogInputs[6] = {{1, 0}, {1, 2}, {2, 0}, {2, 2}, {2, 4}, {2, 6}};
// 0x2011 subindex of the thresholds of analog channels 1-5.
constexpr std::uint8_t kThresholdSubs[5] = {16, 17, 33, 34, 35};

// The board's transmit PDOs: levels at once, analog words at most every 50 ms; COB-IDs as the board has them.
const ACC_PDO_COMM kTransmit[] = {
    {2, 1, -1, 255, 0, 0},
    {2, 2, -1, 255, 500, 0},
    {2, 3, -1, 255, 500, 0},
    {0, 0, 0, 0, 0, 0},
};
}  // namespace

// Only the exact texts count: "2" or "02 " gives 0, as does null. Type 2 is what
// "HighPrecisionSensor" reports.
int vzb184::HardwareType(const char* text) {
    if (!text) return 0;
    if (!std::strcmp(text, "01")) return 1;
    if (!std::strcmp(text, "02")) return 2;
    return 0;
}

// Limits instead of cutting off bits: 300 becomes 255, where a plain cast would give 44, and -5
// becomes 0.
std::uint8_t vzb184::PwmByte(std::int32_t value) {
    if (value < 0) return 0;
    return value > 255 ? 255 : static_cast<std::uint8_t>(value);
}

VZB184* VZB184::Create(const char* nodeName, int unit, const char* address) {
    return DeviceDriver::Create<VZB184>(nodeName, unit, address);
}

VZB184::VZB184(const char* nodeName, int unit, const char* address) : DeviceDriver(nodeName, unit) {
    CreateBusNode(address, accdev::kNodeGuarded, {7}, "VZB184");
    // Without a node no buffers are registered, but the names below are still added.
    if (node) {
        node->AddRxPDO(in[0], 0x180, accdev::kRxDirect);
        node->AddRxPDO(in[1], 0x280, accdev::kRxDirect);
        node->AddRxPDO(in[2], 0x380, accdev::kRxDirect);
        node->AddTxPDO(out[0], 0x200);
        node->AddTxPDO(out[1], 0x300);
    }
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    row(qvfdrv::kMapTitle, "Input");
    row(qvfdrv::kMapInputPdo + 0, in[0]);
    for (const char* p : {"LowLevel 1", "LowLevel 2", "LowLevel 3", "LowLevel 4", "LowLevel 5", "LowLevel 6",
                          "LowLevel 7", "LowLevel 8"})
        row(1, p);
    // These unnamed bits put "D.IN:17" at bit 16, which is where BindDigitalInput looks for point
    // 17.
    row(8, nullptr);
    for (const char* p : {"D.IN:17", "D.IN:18", "Degasser Trap", "D.IN:20"}) row(1, p);
    row(4, nullptr);
    row(qvfdrv::kMapInputPdo + 1, in[1]);
    row(16, "A.IN:1");
    row(16, "CKD Feeback");
    row(qvfdrv::kMapInputPdo + 2, in[2]);
    for (const char* p : {"SMC Feedback", "Pos.Tank", "Neg.Tank", "HPS feedback"}) row(16, p);
    row(qvfdrv::kMapTitle, "Output");
    row(qvfdrv::kMapOutputPdo + 0, out[0]);
    row(16, "SMC SetPoint");
    // With the 16-bit setpoint before them, these eight bits place "D.OUT:1" at byte 3, the byte
    // BindDigitalOutput writes.
    row(8, nullptr);
    for (const char* p : {"D.OUT:1", "Vp", "Vd", "Vn", "PosTankValve", "NegTankValve", "Air Pump", "D.OUT:8"})
        row(1, p);
    row(qvfdrv::kMapOutputPdo + 1, out[1]);
    for (const char* p : {"PWM Out1", "PWM Out2", "PWM Out3", "PWM Out4", "PWM Out5", "PWM Out6", "PWM Out7",
                          "PWM Out8"})
        row(8, p);
    row(0, nullptr);
    AddIoNames(rows.data());
}

VZB184::~VZB184() = default;

int VZB184::Set(const char* key, const char* text, int value) { return SetValues(key, text, value); }

// The numbers mean different things by key: channel and threshold for "AI Threshold", bank,
// subindex and value for "WriteData", bank alone for the two EPROM keys. Keys that write to the
// board answer 0 on failure; the rest answer 1, unknown ones included.
int VZB184::SetValues(const char* key, const char* text, std::int32_t v1, std::int32_t v2, std::int32_t v3) {
    (void)text;
    if (KeyIs(key, "A Refresh")) {
        analogRefresh_ = static_cast<std::uint8_t>(v1);
    } else if (KeyIs(key, "AI Threshold")) {
        if (v1 >= 1 && v1 <= 8) thresholds_[v1 - 1] = v2;
    } else if (KeyIs(key, "AI Filter")) {
        analogFilter_ = static_cast<std::uint8_t>(v1);
    } else if (KeyIs(key, "PWM On Time")) {
        pwmOnTime_ = static_cast<std::uint8_t>(v1);
    } else if (KeyIs(key, "PWM Timeout")) {
        pwmTimeout_ = static_cast<std::uint8_t>(v1);
    } else if (KeyIs(key, "CalibrationData")) {
        return hasBanks() && WriteCalibration(v1, v2) ? 1 : 0;
    } else if (KeyIs(key, "WriteData")) {
        // This changes the bank entry only; storing the bank is a command of its own, sent by
        // "WriteEPROM" after the entries are written.
        bool ok = WriteValue(bankObject(v1), static_cast<std::uint8_t>(v2), 4, static_cast<std::uint32_t>(v3));
        if (!ok) Log(1, "VZB184 sendSDO par error. bank:%d,slot:%d", v1, v2);
        return ok ? 1 : 0;
    } else if (KeyIs(key, "WriteEPROM")) {
        bool ok = WriteValue(bankObject(v1), vzb184::kBankCommand, 1, vzb184::kStoreBank);
        if (!ok) Log(1, "VZB184 WriteEPROM par error. bank:%d", v1);
        return ok ? 1 : 0;
    } else if (KeyIs(key, "ForceReadEPROM")) {
        bool ok = WriteValue(bankObject(v1), vzb184::kBankCommand, 1, vzb184::kReloadBank);
        if (!ok) Log(1, "VZB184 ForceReadEPROM par error. bank:%d", v1);
        return ok ? 1 : 0;
    }
    return 1;
}

int VZB184::Get(const char* key, void* out, int axis) { return GetValues(key, out, axis); }

// What out must hold depends on the key: one 32-bit value for "ReadData" and "ReadFStatus", two
// for "CalibrationData", raw first and pressure second. A null out still gets the return value.
int VZB184::GetValues(const char* key, void* out, std::int32_t v1, std::int32_t v2) {
    if (KeyIs(key, "ErrorMessage") || KeyIs(key, "WarningMessage")) return MessageText(out, "");
    if (KeyIs(key, "ReadData")) {
        // -1 also for a read that failed: never a value the board did not send.
        std::int32_t value = 0;
        if (!hasBanks() || !ReadData(v1, v2, value)) return -1;
        if (out) *static_cast<std::int32_t*>(out) = value;
        return value;
    }
    if (KeyIs(key, "ReadFStatus")) {
        std::int32_t value = 0;
        if (!hasBanks() || !ReadFStatus(value)) return -1;
        if (out) *static_cast<std::int32_t*>(out) = value;
        return value;
    }
    if (KeyIs(key, "CalibrationData")) {
        std::int32_t raw = 0, pressure = 0;
        if (!hasBanks() || !ReadCalibration(raw, pressure)) return 0;
        if (out) {
            static_cast<std::int32_t*>(out)[0] = raw;
            static_cast<std::int32_t*>(out)[1] = pressure;
        }
        return 1;
    }
    if (KeyIs(key, "HighPrecisionSensor")) return hardwareType_ == 2 ? 1 : 0;
    return 1;
}

bool VZB184::ReadData(int bank, int slot, std::int32_t& value) {
    if (!hasBanks()) return false;
    if (ReadValue(bankObject(bank), static_cast<std::uint8_t>(slot), 4, value)) return true;
    Log(1, "VZB184 readSDO par error. bank:%d,slot:%d", bank, slot);
    return false;
}

bool VZB184::ReadFStatus(std::int32_t& value) {
    if (!hasBanks()) return false;
    if (ReadValue(vzb184::kBankStatus, 0, 1, value)) {
        // Keeps the status within 0-255, so it can't be confused with the -1 that GetValues
        // returns for a failed read.
        value &= 0xFF;
        return true;
    }
    Log(1, "VZB184 ReadFStatus par error. ");
    return false;
}

// The outputs are set only after all four reads and both checks succeed; on failure the caller's
// values stay as they were.
bool VZB184::ReadCalibration(std::int32_t& raw, std::int32_t& pressure) {
    if (!hasBanks()) return false;
    std::int32_t v[4] = {};
    for (int i = 0; i < 4; ++i)
        if (!ReadValue(vzb184::kBank0, static_cast<std::uint8_t>(i + 1), 4, v[i])) {
            Log(1, "VZB184 readSDO par error. bank:0,slot:%d", i + 1);
            return false;
        }
    // Each value is stored beside its bitwise complement: 1000 goes with -1001. A bank of zeros
    // fails as well, because ~0 is -1, so an unwritten bank of that kind does not pass as a
    // calibration of 0.
    if (v[0] != ~v[1] || v[2] != ~v[3]) {
        Log(1, "VZB184 calibration data corrupt");
        return false;
    }
    raw = v[0];
    pressure = v[2];
    return true;
}

bool VZB184::WriteCalibration(std::int32_t raw, std::int32_t pressure) {
    // The order is the one ReadCalibration checks, in subindexes 1-4: raw 1000 and pressure 250 go
    // out as 1000, -1001, 250, -251.
    const std::int32_t values[4] = {raw, ~raw, pressure, ~pressure};
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        // Every write is tried; the answer covers all of them, not only the EEPROM command.
        if (!WriteValue(vzb184::kBank0, static_cast<std::uint8_t>(i + 1), 4, static_cast<std::uint32_t>(values[i]))) {
            Log(1, "VZB184 sendSDO par error. bank:1,slot:%d", i % 2 + 1);
            ok = false;
        }
    }
    if (!WriteValue(vzb184::kBank0, vzb184::kBankCommand, 1, vzb184::kStoreBank)) {
        Log(1, "VZB184 WriteEPROM par error. bank:1");
        ok = false;
    }
    return ok;
}

void VZB184::BindDigitalInput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 64) return;
    // Point 20 gives byte 2, bit 3. The 64 points cover the eight bytes of the first PDO.
    BindInputBit(variable, in[0] + (point - 1) / 8, (point - 1) % 8);
}

void VZB184::BindDigitalOutput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 8) return;
    BindOutputBit(out[0] + 3, variable, point - 1);
}

void VZB184::BindAnalogInput(int, int point, ImageVar<std::int16_t>* variable) {
    if (point < 1 || point > 6) return;
    const auto& a = kAnalogInputs[point - 1];
    BindInput16(variable, reinterpret_cast<const std::uint16_t*>(in[a.pdo] + a.offset));
}

// Point 1 writes straight into the first word of out[0]. Points 2-9 go to pwm[0]-pwm[7], because
// the variable has 16 bits and its place in the PDO only eight.
void VZB184::BindAnalogOutput(int, int point, ImageVar<std::int16_t>* variable) {
    if (point == 1) {
        BindOutput16(reinterpret_cast<std::uint16_t*>(out[0]), variable);
    } else if (point >= 2 && point <= 9) {
        BindOutput16(reinterpret_cast<std::uint16_t*>(&pwm[point - 2]), variable);
    }
}

// Fills the second output PDO from pwm[], so out[1] is overwritten each cycle and a value put
// there directly would not last.
void VZB184::PostCycle() {
    for (int i = 0; i < 8; ++i) out[1][i] = vzb184::PwmByte(pwm[i]);
}

int VZB184::InitDevice() {
    VzbInit recipe{"VZ184", "VZB184", false, {0, 0}, nullptr, kTransmit, nullptr};
    int result = RunVzbInit(recipe);
    if (result != qvfdrv::InitOk) return result;

    char hardware[17] = {};
    // The buffer has one byte more than the read may fill. Clipping the returned count to 16 keeps
    // the terminator inside it whatever the count is: a two-character answer ends at index 2.
    std::uint32_t n = node->ReadSDO(0x1009, 0, 16, hardware, true);
    hardware[n < 16 ? n : 16] = 0;
    hardwareType_ = static_cast<std::uint16_t>(vzb184::HardwareType(hardware));
    // The identification names the hardware version too: "VZB184-02 V0107".
    char digits[5] = {};
    // The search runs from the end, since the text also begins with a V: "VZB184-02 V0107" yields
    // "0107". The digits are copied out first because v points into version, which the next call
    // overwrites.
    const char* v = std::strrchr(version, 'V');
    if (v) std::snprintf(digits, sizeof digits, "%s", v + 1);
    std::snprintf(version, sizeof version, "VZB184-%s V%s", hardware, digits);

    WriteValue(0x2011, 36, 1, pwmOnTime_);
    WriteValue(0x2011, 37, 1, pwmTimeout_);
    // A threshold of 0 is not sent, so for that channel nothing is written here.
    for (int i = 0; i < 5; ++i)
        if (thresholds_[i] != 0) WriteValue(0x2011, kThresholdSubs[i], 2, static_cast<std::uint32_t>(thresholds_[i]));
    return qvfdrv::InitOk;
}
