/*
 * Runs a temperature control board: set point, run and alarm reset go out, while temperatures,
 * error bits and PID terms come in. Set, SetValues and ResetFault leave their requests in shared
 * variables, and Process alone turns them into bytes of out[1], so the requests take effect with
 * the next cycle. Process also turns the board's error word into the code and text that Get
 * reports. Settings remember whether they were given; InitDevice writes the defaults, then the
 * configuration file, then the given settings, so the later source wins.
 */
#include "drivers/vzb231.h"

#include <cstdio>
#include <vector>

#include "automation/acc_dev.h"

using namespace vzb231;

namespace {
constexpr int kExemptVersion = 999;
constexpr std::uint16_t kIoObject = 0x2011, kPidObject = 0x2012;
constexpr std::uint8_t kConfigMode = 37, kHighTemperatureAlarm = 25;
constexpr std::uint16_t kAnalogInhibit = 1000;  // inhibit of the temperature and PID-term PDOs, 100 µs units

// Written at every initialisation, before the configuration file.
constexpr ACC_SDO_ROW kDefaults[] = {
    {kPidObject, 1, 2, nullptr, 100, nullptr},
    {kPidObject, 2, 2, nullptr, 60, nullptr},
    {kPidObject, 3, 2, nullptr, 0, nullptr},
    {kPidObject, 19, 2, nullptr, 0, nullptr},
    {0, 0, 0, nullptr, 0, nullptr},
};

// For 0x0014 this is 2. Only the first kErrorBits bits are searched; -1 means none of them is set.
int lowestBit(std::uint16_t w) {
    for (int b = 0; b < kErrorBits; ++b)
        if (w & (1u << b)) return b;
    return -1;
}
}  // namespace

VZB231* VZB231::Create(const char* nodeName, int unit, const char* address) {
    return DeviceDriver::Create<VZB231>(nodeName, unit, address);
}

VZB231::VZB231(const char* nodeName, int unit, const char* address) : DeviceDriver(nodeName, unit) {
    CreateBusNode(address, accdev::kNodeGuarded, {}, "VZB231");
    if (node) {
        node->AddRxPDO(in[0], 0x180, 0);
        node->AddRxPDO(in[1], 0x280, accdev::kRxDirect);
        node->AddRxPDO(in[2], 0x380, accdev::kRxDirect);
        node->AddRxPDO(in[3], 0x480, accdev::kRxDirect);
        node->AddTxPDO(out[0], 0x200);
        node->AddTxPDO(out[1], 0x300);
    }
    AddSdoTable(ParameterTable(), "ccr");

    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    // in[0] is listed twice: here for the two bits after its first 16, and below under "Inputs"
    // for those 16 themselves.
    row(qvfdrv::kMapTitle, "Status");
    row(qvfdrv::kMapInputPdo + 0, in[0]);
    row(16, nullptr);
    row(1, "Digital Out OK");
    row(1, "PID OK");
    row(qvfdrv::kMapInputPdo + 1, in[1]);
    // The minus sign goes with words that can be negative; the width is still 16 bits. The PID
    // terms further down are listed the same way and logged as signed numbers.
    row(-16, "T.IN:1");
    row(-16, "T.IN:2");
    row(16, "A.IN:1");
    row(qvfdrv::kMapInputPdo + 2, in[2]);
    row(16, "Errors:");
    row(16, "PID.OUT");
    for (const char* b : {"Run", "Alarm", "Valve +", "valve -"}) row(1, b);
    row(qvfdrv::kMapInputPdo + 3, in[3]);
    for (const char* t : {"Y", "P", "I", "D"}) row(-16, t);
    row(qvfdrv::kMapTitle, "Inputs");
    row(qvfdrv::kMapInputPdo + 0, in[0]);
    for (const char* p : {"D.IN:1", "D.IN:2", "D.IN:3", "D.IN:4", "D.IN:5", "D.IN:6", "D.IN:7", "D.IN:8"}) row(1, p);
    for (const char* p : {"D.IN:1-LATCH", "D.IN:2-LATCH", "D.IN:3-LATCH", "D.IN:4-LATCH", "D.IN:5-LATCH",
                          "D.IN:6-LATCH", "D.IN:7-LATCH", "D.IN:8-LATCH"})
        row(1, p);
    row(8, nullptr);
    row(qvfdrv::kMapTitle, "Outputs");
    row(qvfdrv::kMapOutputPdo + 0, out[0]);
    for (const char* p : {"D.OUT:1", "D.OUT:2", "D.OUT:3", "D.OUT:4"}) row(1, p);
    row(qvfdrv::kMapOutputPdo + 1, out[1]);
    row(16, "T.SETP:");
    row(16, "A.OUT:1");
    row(1, "PID.RUN:1");
    row(1, "PID:AL.RESET:1");
    row(0, nullptr);
    AddIoNames(rows.data());

    RegisterError(500, "$u|<Generic error>", 0);
    // Each error bit gets its own entry under 1 << b, the same number Process raises as
    // errorCode_. The two must stay alike for the text to be found.
    for (int b = 0; b < kErrorBits; ++b) RegisterError(500, 1 << b, ErrorText(b), 0x20);
}

VZB231::~VZB231() = default;

// The single value goes to the first number, except for "AI Threshold", which reads the second.
// Keys that need both get 0 as the second one: "DI Set Latch Time" given this way turns the latch
// off.
int VZB231::Set(const char* key, const char* text, int value) {
    if (KeyIs(key, "AI Threshold")) return SetValues(key, text, 0, value);
    return SetValues(key, text, value, 0);
}

int VZB231::SetValues(const char* key, const char* text, std::int32_t value, std::int32_t number) {
    const auto u8 = static_cast<std::uint8_t>(value);
    const auto u16 = static_cast<std::uint16_t>(value);
    if (KeyIs(key, "ConfigFile")) configFile_ = text ? text : "";
    else if (KeyIs(key, "A Refresh")) s_.analogRefresh.set(u8);
    else if (KeyIs(key, "D Refresh")) s_.digitalRefresh.set(u8);
    else if (KeyIs(key, "AI Filter")) s_.analogFilter.set(u8);
    else if (KeyIs(key, "DI Filter")) s_.digitalFilter.set(u8);
    else if (KeyIs(key, "AI Threshold")) s_.analogThreshold.set(static_cast<std::uint16_t>(number));
    else if (KeyIs(key, "AI Inhibit Time")) s_.analogInhibit.set(u16);
    else if (KeyIs(key, "DI Inhibit Time")) {
        // Milliseconds into 100 µs units; a time the word cannot hold takes the longest it can.
        const std::int32_t units = value < 0 ? 0 : value > 6553 ? 65535 : value * 10;
        // 20 ms gives 200 units. 7000 ms gives 65535 instead of 70000, so the difference is logged
        // with 6553 ms as the time used; a negative time becomes 0 and is logged too.
        if (units != value * 10) Log(1, "DI Inhibit Time %d ms out of range, %d used", value, units / 10);
        // This setting has no given mark: it goes out through TransmitTable in each
        // initialisation, 0 included.
        s_.digitalInhibit = static_cast<std::uint16_t>(units);
    } else if (KeyIs(key, "DO Keep Last On Error")) {
        if (value >= 1 && value <= 16) {
            // Each call changes one bit of the word collected so far. Once a single output is
            // given, InitDevice sends the whole word, with the default bits of the others.
            s_.errorMode.set(static_cast<std::uint16_t>(s_.errorMode.value & ~(1u << (value - 1))));
        }
    } else if (KeyIs(key, "DO Set Value On Error")) {
        if (value >= 1 && value <= 16) {
            const auto bit = static_cast<std::uint16_t>(1u << (value - 1));
            s_.errorMode.set(static_cast<std::uint16_t>(s_.errorMode.value | bit));
            s_.errorValue.set(static_cast<std::uint16_t>(number ? s_.errorValue.value | bit : s_.errorValue.value & ~bit));
        }
    } else if (KeyIs(key, "DI Set Latch Time")) {
        if (value >= 1 && value <= 8) {
            const int i = value - 1;
            s_.latchMode[i] = number > 0 ? 1 : 0;
            std::int32_t ms = number > kLongestLatchMs ? kLongestLatchMs : number;
            // The board counts whole seconds: a latch shorter than one would hold for no time at all.
            if (ms > 0 && ms < 1000) {
                Log(1, "DI%d latch time %d ms rounded up to 1 s", value, ms);
                ms = 1000;
            }
            // Fractions of a second are dropped: 2500 ms gives 2, while 400 ms was raised to 1000
            // above and gives 1. Zero or less turns the latch off and is still marked as given, so
            // the board is told.
            s_.latchTime[i] = static_cast<std::uint8_t>(ms > 0 ? ms / 1000 : 0);
            s_.latchGiven[i] = true;
        }
    } else if (KeyIs(key, "OUT Diagnostic")) s_.outDiagnostic.set(u8);
    else if (KeyIs(key, "AO Type")) s_.aoType.set(u8);
    else if (KeyIs(key, "Kp")) s_.kp.set(u16);
    else if (KeyIs(key, "Ki")) s_.ki.set(u16);
    else if (KeyIs(key, "Kd")) s_.kd.set(u16);
    else if (KeyIs(key, "SetPoint")) {
        // Whole words for the cycle, which alone writes the output image: the board never gets half a set point.
        setPoint_ = u16;
    } else if (KeyIs(key, "Run")) {
        // If several requests arrive between two cycles, the last one counts.
        runRequest_ = value ? kRunOn : kRunOff;
    }
    return 1;
}

int VZB231::Get(const char* key, void* out, int) {
    if (KeyIs(key, "ErrorMessage")) {
        if (!errorCode_) return MessageText(out, "");
        // An error in bit 4 has code 0x0010 and reads "E0010" followed by its text.
        if (out) std::sprintf(static_cast<char*>(out), "E%04X %s", errorCode_.load(), errorText_.load());
        return 1;
    }
    if (KeyIs(key, "WarningMessage")) {
        MessageText(out, "");
        return 0;
    }
    return 0;
}

// Only records the wish; the result says nothing about whether the alarm goes away. Process sends
// the reset bit.
bool VZB231::ResetFault() {
    alarmResetRequest_ = 1;
    return true;
}

void VZB231::BindDigitalInput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 16 || !variable) return;
    BindInputBit(variable, in[0] + (point - 1) / 8, (point - 1) % 8);
}

void VZB231::BindDigitalOutput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 4 || !variable) return;
    BindOutputBit(out[0], variable, point - 1);
}

void VZB231::BindAnalogInput(int, int point, ImageVar<std::int16_t>* variable) {
    // Words counted from input PDO 2 on through PDOs 3 and 4: 1 "T.IN:1" ... 5 "Errors:", 6 "PID.OUT" ...
    if (point < 1 || point > 12 || !variable) return;
    const int w = point - 1;
    BindInput16(variable,
                reinterpret_cast<const std::uint16_t*>(in[1 + w / 4] + 2 * (w % 4)));
}

// Bindings are ignored. The set point bytes of out[1] are rewritten by Process in each cycle from
// setPoint_.
void VZB231::BindAnalogOutput(int, int, ImageVar<std::int16_t>*) {}

void VZB231::Process() {
    QVFaxis& ax = axes[0];
    // Byte 4 follows the two words for set point and analog output; it holds the run and alarm
    // reset bits.
    std::uint8_t& command = out[1][4];
    // What other threads asked for since the last cycle.
    const std::uint16_t setPoint = setPoint_;
    // Low byte first, as CANopen sends words: 0x0102 goes out as 02 01.
    out[1][0] = static_cast<std::uint8_t>(setPoint);
    out[1][1] = static_cast<std::uint8_t>(setPoint >> 8);
    // The exchange takes the request and leaves kRunKept in one step, so a request arriving
    // meanwhile is kept for the next cycle. With kRunKept the run bit stays as it was.
    if (const std::uint8_t run = runRequest_.exchange(kRunKept); run == kRunOn)
        command = static_cast<std::uint8_t>(command | kPidRun);
    else if (run == kRunOff)
        command = static_cast<std::uint8_t>(command & ~kPidRun);

    const std::uint16_t errors = word(in[2]);
    const std::uint16_t bits = errors & kErrorMask;

    // Only the masked bits are compared, so other bits of the word do not raise anything. Any
    // change among them that leaves an error standing is logged and raised again, even when it is
    // one of two errors going away.
    if (bits != (ax.driverErrorWord & kErrorMask)) {
        ax.driverErrorWord = errors;
        if (!bits) {
            errorCode_ = 0;
            errorText_ = "";
        } else {
            // With several errors the lowest bit gives code and text: 0x0014 is reported as
            // 0x0004. The full word still goes along in the raised error.
            const int b = lowestBit(bits);
            errorCode_ = static_cast<std::uint16_t>(1u << b);
            errorText_ = ErrorText(b) + 3;  // without "$u|"
            Log(1, "Error 0x%04X!", errors);
            RaiseDeviceError(500, errorCode_, errors, 0);
        }
    }
    if (!bits) {
        command = static_cast<std::uint8_t>(command & ~kAlarmReset);
        errorCode_ = 0;
    }

    const std::uint8_t state = in[2][4];
    // The reset bit is withdrawn as soon as the controller runs or the alarm is gone, so it does
    // not stay on and cancel a later alarm.
    if ((state & kRunning) || !(state & kAlarm)) {
        command = static_cast<std::uint8_t>(command & ~kAlarmReset);
    } else if (bits & kAuxOverTemperature) {
        // Signed: temperatures below zero and alarm levels below the margin compare as numbers.
        const auto aux = static_cast<std::int16_t>(word(in[1] + 2));
        // The driver resets this one alarm by itself, once "T.IN:2" is below the alarm level read
        // in InitDevice by more than the margin. The gap keeps a temperature hovering at the level
        // from switching alarm and reset in turn.
        if (aux < static_cast<std::int16_t>(highTemperatureAlarm_) - kAlarmResetMargin)
            command = static_cast<std::uint8_t>(command | kAlarmReset);
    }

    // This comes after the run request was taken, so it also overrides a request of this same
    // cycle. A "Run" given with set point 0 or during an alarm is used up and has to be given
    // again.
    if (word(out[1]) == 0 || (state & kAlarm)) command = static_cast<std::uint8_t>(command & ~kPidRun);
    // An operator's reset goes out with this cycle at least; the rules above withdraw it once no alarm is left.
    if (alarmResetRequest_.exchange(0)) command = static_cast<std::uint8_t>(command | kAlarmReset);

    if (LogLevel() >= 3) logProgress();
}

// When stopped with a set point and no alarm, it logs in each cycle and restarts the timer, so the
// first line after a start comes a full kRunLogPeriodMs later. When stopped without a set point or
// with an alarm it logs nothing.
void VZB231::logProgress() {
    const bool running = out[1][4] & kPidRun;
    const std::uint16_t setPoint = word(out[1]);
    const bool alarm = in[2][4] & kAlarm;
    bool log = false;
    if (!running && setPoint != 0 && !alarm) {
        log = true;
        logTimer_.Start();
    } else if (running) {
        if (!logTimer_.IsStarted()) logTimer_.Start();
        if (logTimer_.ElapsedMs() >= kRunLogPeriodMs) {
            log = true;
            logTimer_.Start();
        }
    }
    if (!log) return;
    Log(3, "Target: %d, CurTemp:%d, Y:%d, P:%d, I:%d, D:%d", setPoint, word(in[1]),
        static_cast<std::int16_t>(word(in[3])), static_cast<std::int16_t>(word(in[3] + 2)),
        static_cast<std::int16_t>(word(in[3] + 4)), static_cast<std::int16_t>(word(in[3] + 6)));
}

// PDO 3, with the errors and the run state, has inhibit 0 so that its changes are not held back.
// The temperatures and PID terms come at most every 100 ms (1000 units). The row of zeros ends the
// table.
void VZB231::TransmitTable(ACC_PDO_COMM (&rows)[5]) const {
    rows[0] = {2, 1, -1, 255, s_.digitalInhibit, 0};
    rows[1] = {2, 2, -1, 255, kAnalogInhibit, 0};
    rows[2] = {2, 3, -1, 255, 0, 0};
    rows[3] = {2, 4, -1, 255, kAnalogInhibit, 0};
    rows[4] = {0, 0, 0, 0, 0, 0};
}

// The bytes are laid out low byte first whatever the host's order, so a shorter length still takes
// the lower part of the value.
void VZB231::writeSetting(std::uint16_t index, std::uint8_t sub, std::uint8_t length, std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    WriteSdo(index, sub, length, bytes, nullptr);
}

int VZB231::InitDevice() {
    // Each board is configured from its own inhibit time.
    ACC_PDO_COMM transmit[5];
    TransmitTable(transmit);
    // The recipe gets neither defaults nor a file name: both are handled below, where their order
    // against kConfigMode matters.
    VzbInit recipe{"VZ231", "VZB231", false, {kExemptVersion, 0}, nullptr, transmit, ""};
    const int result = RunVzbInit(recipe);
    if (result != qvfdrv::InitOk) return result;

    node->SendSDOTable(kDefaults);
    // kConfigMode is written 0 here and 1 after the last setting. A new setting belongs between
    // the two writes.
    node->SendSDOValue(kPidObject, kConfigMode, 1, 0, nullptr);
    if (!configFile_.empty()) {
        // Its own code (missing file, invalid data): a restart would only meet the same file again.
        const int loaded = LoadSdoConfig(configFile_.c_str(), false, nullptr);
        if (loaded != 0) {
            Log(1, "Configuration %s: %s", configFile_.c_str(),
                loaded == qvfdrv::kConfigMissing ? "missing" : "write failed");
            return loaded;
        }
    }
    // A setting that was never given is not written, so what the defaults or the configuration
    // file put there remains.
    auto write = [&](const auto& setting, std::uint16_t index, std::uint8_t sub, std::uint8_t length) {
        if (setting.given) writeSetting(index, sub, length, setting.value);
    };
    write(s_.digitalRefresh, kIoObject, 8, 1);
    write(s_.analogRefresh, kIoObject, 9, 1);
    write(s_.digitalFilter, kIoObject, 10, 1);
    write(s_.analogFilter, kIoObject, 11, 1);
    write(s_.analogThreshold, kIoObject, 16, 2);
    write(s_.errorMode, kIoObject, 18, 2);
    write(s_.errorValue, kIoObject, 19, 2);
    write(s_.aoType, kPidObject, 28, 1);
    // kDefaults has already written 100, 60 and 0 to these three; a given value replaces its own
    // one only.
    write(s_.kp, kPidObject, 1, 2);
    write(s_.ki, kPidObject, 2, 2);
    write(s_.kd, kPidObject, 3, 2);
    for (int i = 0; i < 8; ++i) {
        if (!s_.latchGiven[i]) continue;
        writeSetting(kIoObject, static_cast<std::uint8_t>(40 + i), 1, s_.latchMode[i]);
        writeSetting(kIoObject, static_cast<std::uint8_t>(48 + i), 1, s_.latchTime[i]);
    }
    write(s_.outDiagnostic, kIoObject, 62, 1);
    node->SendSDOValue(kPidObject, kConfigMode, 1, 1, nullptr);

    std::uint8_t alarm[2] = {};
    // Read last, because the configuration file may have changed the level. The bytes come low
    // first: 0x2C, 0x01 is 300. If the read fails, the previous level stays in use.
    if (node->ReadSDO(kPidObject, kHighTemperatureAlarm, 2, alarm, true) != 0)
        highTemperatureAlarm_ = static_cast<std::uint16_t>(alarm[0] | alarm[1] << 8);
    return qvfdrv::InitOk;
}
