#include "drivers/mkt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "drivers/mkt_tables.h"
#include "frameworklib/core/log/event_logger.h"

using mkt::State;

namespace {

// The CiA 301 store signature "save" as a little-endian number.
constexpr std::uint32_t kSaveSignature = 0x65766173;
constexpr std::uint16_t kNodeIdObject = 0x3002;
constexpr std::uint16_t kTermination = 0x306D;
constexpr std::uint16_t kNameFirst = 0x306E;
constexpr int kNameObjects = 8;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::int32_t get32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }

std::uint32_t mapEntry(std::uint16_t index, std::uint8_t sub, std::uint8_t bits) {
    return static_cast<std::uint32_t>(index) << 16 | static_cast<std::uint32_t>(sub) << 8 | bits;
}

const char* withoutPrefix(const char* text) { return std::strncmp(text, "$u|", 3) ? text : text + 3; }

}  // namespace

const char* const mkt::kStateNames =
    "IDLE, JOG_INIT, JOG_WAIT_POWER1, JOG_WAIT_POWER2, JOG_WAIT_OPMODE, JOG_WAIT_EXEC, JOG_WAIT_RELEASE, "
    "JOG_WAIT_END, JOG_END, JOG_HALT_ACK, HOME_INIT, HOME_WAIT_POWER1, HOME_WAIT_POWER2, HOME_WAIT_OPMODE, "
    "HOME_WAIT_EXEC, HOME_WAIT_END, HOME_END, MOVE_INIT, MOVE_WAIT_OPMODE, MOVE_WAIT_POWER1, MOVE_WAIT_POWER2, "
    "MOVE_START, MOVE_START_ACK, MOVE_CHECK_NOT_TARGET, MOVE_WAIT, MOVE_END, MOVE_HALT_ACK, MOVE_QSTOP_ACK,";

MKT* MKT::Create(const char* name, int unit, const char* address) { return DeviceDriver::Create<MKT>(name, unit, address); }

MKT::MKT(const char* name, int unit, const char* address) : DeviceDriver(name, unit) {
    CreateBusNode(address, accdev::kNodeHeartbeat, {}, "");
    if (node) {
        node->AddRxPDO(in[0], 0x180, 0);
        node->AddRxPDO(in[1], 0x280, accdev::kRxDirect);
        node->AddRxPDO(in[2], 0x380, accdev::kRxDirect);
        node->AddTxPDO(out[0], 0x200);
        node->AddTxPDO(out[1], 0x300);
        node->AddTxPDO(out[2], 0x400);
    }

    static const char* const statusBits[] = {"Ready", "On", "Enable", "Fault", "Vset", "QuickStop", "Disabled",
                                             "Warning", "Halt", "Remote", "Target", "Bit11", "Steady", "Error",
                                             "End", "Ref.Done"};
    static const char* const controlBits[] = {"On", "Power", "QuickStop", "Enable", "Setpoint",
                                              "Imeediate", "Relative pos.", "Fault reset", "Halt", "SetPoint"};
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    row(qvfdrv::kMapTitle, "Status");
    row(qvfdrv::kMapInputPdo + 0, in[0]);
    row(-32, "Encoder");
    for (const char* b : statusBits) row(1, b);
    row(8, "OpMode");
    row(8, nullptr);
    row(qvfdrv::kMapInputPdo + 1, in[1]);
    row(-32, "Encoder");
    row(-32, "Actual speed");
    row(qvfdrv::kMapInputPdo + 2, in[2]);
    row(1, "Neg.Limit");
    row(1, "Pos.Limit");
    row(1, "Home");
    row(29, nullptr);
    row(16, "Error code");
    row(16, nullptr);
    row(qvfdrv::kMapTitle, "Parms and cmds");
    row(qvfdrv::kMapOutputPdo + 0, out[0]);
    row(-32, "Target Pos.");
    row(32, "Move speed");
    row(qvfdrv::kMapOutputPdo + 1, out[1]);
    row(32, "Acceleration");
    row(32, "Deceleration");
    row(qvfdrv::kMapOutputPdo + 2, out[2]);
    row(-32, "Jog speed");
    for (const char* b : controlBits) row(1, b);
    row(6, nullptr);
    row(8, "OpMode");
    row(8, nullptr);
    row(0, nullptr);
    AddIoNames(rows.data());

    phase_.SetNames(name, mkt::kStateNames);
    RegisterError(500, "$u|<Driver error>", 0);
    for (int i = 0; i < mkt::DriveErrorCount(); ++i) {
        mkt::DriveError e = mkt::DriveErrorAt(i);
        RegisterError(500, e.code, e.text, e.flags ? e.flags : 0x12);
    }
}

MKT::~MKT() = default;

// Process image access.
std::uint16_t MKT::statusword() const { return get16(in[0] + 4); }
std::int32_t MKT::pdo1Position() const { return get32(in[0]); }
std::int32_t MKT::pdo2Position() const { return get32(in[1]); }
std::uint16_t MKT::controlword() const { return get16(out[2] + 4); }
void MKT::setControlword(std::uint16_t v) { put16(out[2] + 4, v); }
std::int32_t MKT::targetVelocity() const { return get32(out[2]); }
void MKT::setTargetVelocity(std::int32_t v) { put32(out[2], v); }
void MKT::setTargetPosition(std::int32_t v) { put32(out[0], v); }
std::int32_t MKT::targetPosition() const { return get32(out[0]); }
void MKT::setProfileVelocity(std::int32_t v) { put32(out[0] + 4, v); }
void MKT::setRamps(std::int32_t acc, std::int32_t dec) {
    put32(out[1], Scaled(acc));
    put32(out[1] + 4, Scaled(dec));
}

std::int32_t MKT::Scaled(std::int32_t value) const {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(countsPerRev_) * value / 60);
}

int MKT::Set(const char* key, const char* text, int value) { return SetValues(key, text, value); }

int MKT::SetValues(const char* key, const char* text, std::int64_t v1, std::int32_t v2) {
    QVFaxis& ax = axes[0];
    const int a = static_cast<int>(v1);
    if (KeyIs(key, "AdjustJogSpeed")) {
        // The adjustment is the second argument; the first is not used.
        jogAdjust_ = v2;
        const std::int32_t target = targetVelocity();
        std::int32_t magnitude = std::abs(target) + jogAdjust_ * (ax.maxJogSpeed * 5 / 512);
        if (ax.maxJogSpeed && magnitude > ax.maxJogSpeed) magnitude = ax.maxJogSpeed;
        if (magnitude < ax.minJogSpeed) magnitude = ax.minJogSpeed;
        setTargetVelocity(target < 0 ? -magnitude : magnitude);
    } else if (key && !std::strcmp(key, "ConfigFile")) {
        configFile_ = text ? text : "";
    } else if (KeyIs(key, "EncoderScaling")) {
        scaleNum_ = a;
        countsPerRev_ = v2;
    } else if (KeyIs(key, "PowerTimeout")) {
        powerOffDelayMs_ = a;
    } else if (KeyIs(key, "MillimetersPerRound")) {
        std::memcpy(&millimetersPerRound_, &v1, sizeof millimetersPerRound_);
    } else if (KeyIs(key, "HomePosition")) {
        homePosition_ = a;
        homePending_ = true;
        Home(0, qvfdrv::kKeep, qvfdrv::kKeep);
    } else if (KeyIs(key, "PositionWindow")) {
        window_ = a;
        windowTimeMs_ = v2;
    } else if (KeyIs(key, "SW Inhibit Time")) {
        swInhibitMs_ = a;
    } else if (KeyIs(key, "CAN Address")) {
        newCanAddress_ = a;
    } else if (KeyIs(key, "ImmediateSetpoint")) {
        immediateSetpoint_ = (a & 0xFF) != 0;
    } else if (KeyIs(key, "HomingMethod")) {
        homingMethod_ = static_cast<std::int8_t>(a);
    }
    return 1;
}

int MKT::Get(const char* key, void* out, int) {
    if (KeyIs(key, "ErrorMessage")) {
        MessageText(out, errorCode_ ? errorText_ : "");
        return errorCode_ ? 1 : 0;
    }
    if (KeyIs(key, "WarningMessage")) {
        MessageText(out, warningCode_ ? warningText_ : "");
        return warningCode_ ? 1 : 0;
    }
    return 0;
}

bool MKT::ResetFault() {
    bool ok = WriteValue(0x6040, 0, 2, 0x80);
    ok = WriteValue(0x6040, 0, 2, 0) && ok;
    axes[0].driverErrorWord = 0;
    return ok;
}

void MKT::BindDigitalInput(int, int point, std::uint8_t* variable) {
    if (point < 1 || point > 16 || !variable) return;
    const int bit = 16 + point - 1;
    BindInputBit(variable, in[2] + bit / 8, bit % 8);
}

void MKT::BindDigitalOutput(int, int point, std::uint8_t* variable) {
    // No PDO of this drive carries digital outputs: a bound output would silently never reach the drive.
    EventLogger::Instance().Printf(logSource, "%s: D.OUT:%d refused, the drive has no digital outputs in its PDOs",
                                   name, point);
    (void)variable;
}

void MKT::ReadDriveError(const char* text, std::uint16_t code) {
    QVFaxis& ax = axes[0];
    if (code) {
        ax.driverErrorWord = code;
    } else {
        ax.driverErrorWord = 0;
        std::int32_t read = 0;
        if (!ReadValue(0x603F, 0, 2, read)) read = 0;
        code = static_cast<std::uint16_t>(read);
        ax.driverErrorWord = code;
    }
    const mkt::DriveError row = mkt::FindDriveError(code);
    if (row.text) {
        char* target = row.warning ? warningText_ : errorText_;
        std::snprintf(target, sizeof errorText_, "%s", withoutPrefix(row.text));
    }
    EventLogger::Instance().Printf(logSource, "%s error 0x%04X!", text, code);
    if (code == 0) {
        // The drive flagged an error but holds no code: the motion did not happen, and a "500 / 0" would name
        // nothing; the axis fault says what is known.
        Log(1, "%s: drive error without code", text);
        RaiseDeviceError(511, 0, 0, 0);
        return;
    }
    if (!row.warning || (controlword() & 0x0008)) {
        errorCode_ = code;
        if (code == mkt::kStoPowerRequest) RaiseDeviceError(515, 0, 0, 0);
        else RaiseDeviceError(500, code, 0, 0);
    } else {
        warningCode_ = code;
    }
}

void MKT::SaveParameters() {
    Log(1, "Saving parms to EEPROM");
    WriteValue(mkt::kMarkerObject, 0, 2, 0);
    WriteValue(0x3045, 0, 1, 2);
    WriteValue(0x1010, 0x01, 4, kSaveSignature);
    drivers::Sleep(mkt::kSaveWaitMs);
}

void MKT::PreCycle() {
    QVFaxis& ax = axes[0];
    if (!node) return;
    const std::uint16_t code = node->lastEmergency.code;
    if (code != lastEmergency_) {
        if (code) {
            Abort(0);
            ax.fault = 1;
            if (code == mkt::kAlarmEmergency) {
                // Manufacturer bytes 4-7 of the frame: two little-endian words, the first the high one.
                const std::uint8_t* d = node->lastEmergency.data;
                const std::uint32_t word = static_cast<std::uint32_t>(get16(d + 1)) << 16 | get16(d + 3);
                if (word) {
                    int bit = 0;
                    while (!(word >> bit & 1)) ++bit;
                    ReadDriveError("Fault", static_cast<std::uint16_t>(bit + 1));
                }
            } else {
                ReadDriveError("Emergency", code);
            }
        } else {
            if (statusword() & 0x0008) ResetFault();
            errorCode_ = warningCode_ = 0;
            errorText_[0] = warningText_[0] = 0;
        }
        lastEmergency_ = code;
    }
    const std::uint16_t sw = statusword();
    ax.fault = (sw >> 3) & 1;
    ax.ready = (sw & 0x0010) && !(sw & 0x0008);
    if (node->updatedMask == 0) return;
    const std::uint32_t inputs = static_cast<std::uint32_t>(get32(in[2]));
    ax.homeSwitch = (inputs & homeMask_) != 0;
    ax.negLimit = (inputs & negLimitMask_) != 0;
    ax.posLimit = (inputs & posLimitMask_) != 0;
    ax.statusFlags[1] = (sw >> 12) & 1;
    ax.actualPosition = pdo2Position();
    ax.actualSpeed = get32(in[1] + 4);
}

void MKT::traceWords() {
    const int m = displayMode() <= 7 ? displayMode() : 0;
    static const char* const modes[] = {"NONE", "PROFILE_POSITION", "2", "PROFILE_VELOCITY", "PROFILE_TORQUE", "5",
                                        "HOMING", "INTERPOLATED_POSITION"};
    auto bitText = [](char* text, std::size_t size, std::uint16_t word, const char* (*nameOf)(int, int, char*), int mode) {
        std::size_t n = 0;
        text[0] = 0;
        for (int b = 0; b < 16; ++b) {
            if (!(word >> b & 1)) continue;
            char number[8];
            const char* s = nameOf(b, mode, number);
            if (s && *s) n += std::snprintf(text + n, n < size ? size - n : 0, "%s ", s);
        }
    };
    const std::uint16_t sw = statusword();
    if (sw != tracedStatus_) {
        tracedStatus_ = sw;
        char text[200];
        bitText(text, sizeof text, sw,
                [](int b, int mode, char* number) -> const char* {
                    static const char* const base[] = {"READY", "ON", "ENABLE", "FAULT", "VSET", "QSTOP", "DISABLED",
                                                       "WARNING"};
                    if (mode == 2 || mode == 5 || mode == 7) return nullptr;
                    if (b < 8) return base[b];
                    if (b == 10 && (mode == 1 || mode == 3 || mode == 4 || mode == 6)) return "TARGET";
                    if (b == 12 && mode == 1) return "T.ACK";
                    if (b == 12 && (mode == 3 || mode == 4 || mode == 6)) return "STEADY";
                    std::snprintf(number, 8, "%d", b);
                    return number;
                },
                m);
        Log(4, "STATUS: %s", text);
    }
    if (displayMode() != tracedMode_) {
        tracedMode_ = displayMode();
        Log(4, "OPMODE: %s", modes[m]);
    }
    if (requestedMode() != tracedRequested_) {
        tracedRequested_ = requestedMode();
        Log(5, "REQ_OPMODE: %s", modes[requestedMode() <= 7 ? requestedMode() : 0]);
    }
    const std::uint16_t cw = controlword();
    if (cw != tracedControl_) {
        tracedControl_ = cw;
        char text[200];
        bitText(text, sizeof text, cw,
                [](int b, int mode, char* number) -> const char* {
                    static const char* const low[] = {"ON", "POWER", "QSTOP", "ENABLE"};
                    if (b < 4) return low[b];
                    if (b == 7) return "RESET";
                    if (b == 8) return "HALT";
                    if (mode == 0 && b >= 4 && b <= 6) return b == 4 ? "BIT4" : b == 5 ? "BIT5" : "BIT6";
                    if (mode == 1 && b == 9) return "SETPOINT";
                    if (mode == 1 && b >= 4 && b <= 6) return b == 4 ? "SETPOINT" : b == 5 ? "IMMEDIATE" : "RELATIVE";
                    if (mode == 6 && b == 4) return "START";
                    std::snprintf(number, 8, "%d", b);
                    return number;
                },
                m);
        Log(4, "CONTROL: %s", text);
    }
    if (axes[0].maxCurrent != tracedCurrent_) {
        tracedCurrent_ = axes[0].maxCurrent;
        Log(5, "I_MAX %d", tracedCurrent_);
    }
}

void MKT::Process() {
    QVFaxis& ax = axes[0];
    if (LogLevel() >= 4) traceWords();
    if (ax.encoderRefreshMs != encoderRefreshSent_) {
        encoderRefreshSent_ = ax.encoderRefreshMs;
        WriteValue(0x1801, 5, 2, static_cast<std::uint32_t>(ax.encoderRefreshMs * 10));
        Log(2, "encoder refresh changed to %d ms", ax.encoderRefreshMs);
    }
    if (powerOffLatch_) {
        if ((statusword() & 0x0006) == 0) {
            powerOffLatch_ = false;
        } else if (latchTimer_.ElapsedMs() >= powerOffDelayMs_ + 1500) {
            powerOffLatch_ = false;
            Log(1, "---------------------> disable power timeout");
        }
        return;
    }
    latchTimer_.Start(true);
    const int s = static_cast<int>(state());
    const bool homing = s >= static_cast<int>(State::HOME_INIT) && s <= static_cast<int>(State::HOME_END);
    const bool moving = s >= static_cast<int>(State::MOVE_INIT);
    if (Requested(0, drivers::Request::Home) || homing) {
        runHoming();
    } else if (Requested(0, drivers::Request::Move)) {
        runMove(false);
    } else if (Requested(0, drivers::Request::Jog) || s != 0) {
        // A jog to the limit runs as a move; once begun it finishes as one.
        if (moving || (s == 0 && ax.minPosition != ax.maxPosition && ax.refDone)) runMove(true);
        else runJog();
    } else {
        runIdle();
    }
}

void MKT::runIdle() {
    QVFaxis& ax = axes[0];
    ax.abortRequest = 0;
    if (ax.power) {
        if (ax.fault) setControlword(0);
        else if (ax.halt) setControlword(0x0006);
        else setControlword(controlword() | 0x000F);
    } else if (powerOffTimer_.Expired(powerOffDelayMs_)) {
        if (controlword() & ~0x0006) Log(1, "disable power");
        setControlword(0);
        powerOffLatch_ = true;
        latchTimer_.Start(true);
    }
}

int MKT::changeNodeId() {
    // The drive takes the id with the parameter save of the next initialisation; until then it answers at the
    // old one, so the restart must initialise it there and the request is done.
    Log(1, "CAN address %d -> %d", node->nodeId, newCanAddress_);
    WriteValue(mkt::kMarkerObject, 0, 2, mkt::kSaveDue);
    WriteValue(kNodeIdObject, 0, 4, static_cast<std::uint32_t>(newCanAddress_));
    newCanAddress_ = 0;
    FieldBus::Stop();
    return qvfdrv::InitRestart;
}

int MKT::InitDevice() {
    QVFaxis& ax = axes[0];
    if (!node) return qvfdrv::InitFailed;
    const ACC_PDO_COMM comm[] = {
        {2, 1, 0x180, 255, swInhibitMs_ * 10, -1},
        {2, 2, 0x280, 255, ax.encoderRefreshMs * 10, -1},
        {2, 3, 0x380, 255, -1, -1},
        {2, 4, 0, 0, -1, -1},
        {1, 1, 0x200, 255, -1, -1},
        {1, 2, 0x300, 255, -1, -1},
        {1, 3, 0x400, 255, -1, -1},
        {1, 4, 0, 0, -1, -1},
        {0, 0, 0, 0, 0, 0},
    };
    encoderRefreshSent_ = ax.encoderRefreshMs;
    if (newCanAddress_ != 0) return changeNodeId();

    std::int32_t marker = 0;
    if (ReadValue(mkt::kMarkerObject, 0, 2, marker) && (marker & 0xFFFF) == mkt::kSaveDue) SaveParameters();

    std::int32_t hardware = 0, software = 0;
    ReadValue(0x1009, 0, 4, hardware);
    ReadValue(0x100A, 0, 4, software);
    std::snprintf(version, sizeof version, "Axor-MKT Hw:%04X Sw:%04X", static_cast<unsigned>(hardware),
                  static_cast<unsigned>(software) & 0xFFFF);

    std::int32_t termination = 0;
    ReadValue(kTermination, 0, 4, termination);
    Log(1, "CAN BUS Termination %s", termination ? "enabled" : "disabled");
    if (termination) {
        Log(1, "Disabling termination");
        WriteValue(kTermination, 0, 4, 0);
        SaveParameters();
    }

    if (!tablesRegistered_) {
        tablesRegistered_ = true;
        AddSdoTable(mkt::Parameters(), "ccr");
    }

    const ACC_PDO_MAP map[] = {
        {2, 1, {mapEntry(0x6064, 0, 32), mapEntry(0x6041, 0, 16), mapEntry(0x6061, 0, 8)}},
        {2, 2, {mapEntry(0x6064, 0, 32), mapEntry(0x606C, 0, 32)}},
        {2, 3, {mapEntry(0x60FD, 0, 32), mapEntry(0x603F, 0, 16)}},
        {1, 1, {mapEntry(0x607A, 0, 32), mapEntry(0x6081, 0, 32)}},
        {1, 2, {mapEntry(0x6083, 0, 32), mapEntry(0x6084, 0, 32)}},
        {1, 3, {mapEntry(0x60FF, 0, 32), mapEntry(0x6040, 0, 16), mapEntry(0x6060, 0, 8)}},
        {0, 0, {}},
    };
    node->ConfigurePDOs(comm, map);

    const ACC_SDO_ROW table[] = {
        {0x6085, 0, 4, nullptr, static_cast<std::uint32_t>(Scaled(5000)), nullptr},
        {0x6083, 0, 4, nullptr, 1, nullptr},
        {0x6084, 0, 4, nullptr, 1, nullptr},
        {0x6092, 1, 4, nullptr, static_cast<std::uint32_t>(countsPerRev_), nullptr},
        {0x6092, 2, 4, nullptr, static_cast<std::uint32_t>(scaleNum_), nullptr},
        {0x6067, 0, 4, nullptr, static_cast<std::uint32_t>(window_), nullptr},
        {0x6068, 0, 2, nullptr, static_cast<std::uint32_t>(windowTimeMs_), nullptr},
        {0x3FFF, 1, 4, nullptr, 1, nullptr},
        {0x6007, 0, 2, nullptr, 3, nullptr},
        {0x605E, 0, 2, nullptr, 2, nullptr},
        {0, 0, 0, nullptr, 0, nullptr},
    };
    node->SendSDOTable(table);

    marker = 0;
    ReadValue(mkt::kMarkerObject, 0, 2, marker);
    ax.refDone = (marker & 0xFFFF) == mkt::kHomed;

    ResetFault();

    if (!configFile_.empty()) {
        const int result = dictionaryDownload();
        if (result != qvfdrv::InitOk) return result;
    }

    ReadValue(0x302A, 0, 4, checkWindow_);
    Log(3, "Max error=%d", checkWindow_);
    ReadValue(0x6067, 0, 4, checkWindow_);
    Log(3, "Position window=%d", checkWindow_);

    if (homingMethod_) {
        Log(3, "Forcing homing method to=%d", homingMethod_);
        WriteValue(0x6098, 0, 1, static_cast<std::uint8_t>(homingMethod_));
    }
    negLimitMask_ = 1;
    posLimitMask_ = 2;
    homeMask_ = 4;
    powerOffTimer_.Start(true);
    return qvfdrv::InitOk;
}

int MKT::dictionaryDownload() {
    const std::size_t slash = configFile_.find('/');
    std::string base = configFile_.substr(slash == std::string::npos ? 0 : slash + 1, 15);
    configName_ = base.substr(0, base.find('.'));
    char stored[2 * kNameObjects + 1] = {};
    for (int i = 0; i < kNameObjects; ++i)
        node->ReadSDOWithLayout(static_cast<std::uint16_t>(kNameFirst + i), 0, 2, stored + 2 * i, "2");
    stored[2 * kNameObjects - 1] = 0;
    if (configName_ == stored) return qvfdrv::InitOk;
    Log(1, "MKT send dict (%s!=%s)", configName_.c_str(), stored);
    Log(1, "MKT send motor dict (%s)", configFile_.c_str());
    const int result = LoadSdoConfig(configFile_.c_str(), false, nullptr);
    if (result != 0) {
        Log(1, "Config file %s: %s", configFile_.c_str(), result == qvfdrv::kConfigMissing ? "missing" : "write failed");
        return result;
    }
    char name16[2 * kNameObjects] = {};
    std::memcpy(name16, configName_.c_str(), std::min<std::size_t>(configName_.size(), 15));
    for (int i = 0; i < kNameObjects; ++i)
        node->SendSDOWithLayout(static_cast<std::uint16_t>(kNameFirst + i), 0, 2, name16 + 2 * i, "2");
    SaveParameters();
    return qvfdrv::InitOk;
}
