#include "drivers/lxm32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "drivers/lxm32_tables.h"
#include "frameworklib/core/log/event_logger.h"

using lxm32::State;
using lxm32::Variant;

namespace {

constexpr std::uint32_t kDictionaryAccessCode = 0x4252564D;
constexpr std::uint16_t kRestartRequired = 0x110E;
constexpr std::uint16_t kStoActive = 0x1300;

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

const char* variantName(Variant v) {
    switch (v) {
    case Variant::LXM32i: return "LXM32i";
    case Variant::LXM32M: return "LXM32M";
    case Variant::LXM32A: return "LXM32A";
    default: return "Undefined";
    }
}

}  // namespace

const char* const lxm32::kStateNames =
    "IDLE, HOME_INIT, HOME_WAIT_POWER, HOME_WAIT_OPMODE, HOME_WAIT_START, HOME_WAIT_END, HOME_END, JOG_INIT, "
    "JOG_WAIT_POWER, JOG_WAIT_OPMODE, JOG_WAIT_START, JOG_WAIT_RELEASE, JOG_WAIT_END, JOG_END, JOG_HALT_ACK, "
    "JOG_HALT_WAIT, MOVE_INIT, MOVE_WAIT_POWER, MOVE_START, MOVE_START_ACK, MOVE_CHECK_NOT_TARGET, MOVE_WAIT, "
    "MOVE_END, MOVE_HALT_ACK, MOVE_HALT_WAIT, MOVE_QUICKSTOP_ACK, MOVE_QUICKSTOP_WAIT, TORQUE_INIT, "
    "TORQUE_WAIT_POWER, TORQUE_WAIT_OPMODE, TORQUE_WAIT_START, TORQUE_WAIT_RELEASE, TORQUE_WAIT_END, TORQUE_END, "
    "TORQUE_HALT_ACK, TORQUE_HALT_WAIT,";

LXM32* LXM32::CreateLXM32A(const char* name, int unit, const char* address, const char* options) {
    return Create<LXM32>(name, unit, address, Variant::LXM32A, options);
}
LXM32* LXM32::CreateLXM32M(const char* name, int unit, const char* address, const char* options) {
    return Create<LXM32>(name, unit, address, Variant::LXM32M, options);
}
LXM32* LXM32::CreateLXM32i(const char* name, int unit, const char* address, const char* options) {
    return Create<LXM32>(name, unit, address, Variant::LXM32i, options);
}

LXM32::LXM32(const char* name, int unit, const char* address, Variant variant, const char* options)
    : DeviceDriver(name, unit), variant_(variant) {
    const char* opts = options ? options : "";
    anticipation_ = std::strstr(opts, "EnableAnticipation") != nullptr;
    accDecInPdo_ = !anticipation_;
    analogOut_ = std::strstr(opts, "EnableIOManalogOUT") != nullptr;

    CreateBusNode(address, accdev::kNodeGuarded, {}, "");
    if (node) {
        node->AddRxPDO(in[0], 0x180, 0);
        node->AddRxPDO(in[1], 0x280, 0);
        node->AddRxPDO(in[2], 0x380, accdev::kRxDirect);
        node->AddRxPDO(in[3], 0x480, accdev::kRxDirect);
        node->AddTxPDO(out[0], 0x200);
        node->AddTxPDO(out[1], 0x300);
        node->AddTxPDO(out[2], 0x400);
        node->AddTxPDO(out[3], 0x500);
    }
    axes[0].motionTimeoutMs = 90000;
    if (!analogOut_) setChannelControls(2, 2);

    static const char* const statusBits[] = {"Ready", "On", "Enable", "Fault", "Vset", "QuickStop", "Disabled",
                                             "Warning", "Halt", "Remote", "Target", "Bit11", "Steady/NewTarget",
                                             "Error", "End", "Ref.Done"};
    static const char* const controlBits[] = {"On", "Power", "QuickStop", "Enable", "New target",
                                              "Immediate", "Relative pos.", "Fault reset", "Halt", "Chg on Setp"};
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    row(qvfdrv::kMapTitle, "Status");
    row(qvfdrv::kMapInputPdo + 0, in[0]);
    for (const char* b : statusBits) row(1, b);
    row(16, "PosReg");
    row(-32, "Encoder latch");
    row(qvfdrv::kMapInputPdo + 1, in[1]);
    row(8, "OpMode");
    row(56, nullptr);
    row(qvfdrv::kMapInputPdo + 2, in[2]);
    row(-32, "Encoder");
    row(-32, "Actual speed");
    row(qvfdrv::kMapTitle, "Parms and cmds");
    row(qvfdrv::kMapOutputPdo + 3, out[3]);
    for (const char* b : controlBits) row(1, b);
    row(6, nullptr);
    row(-16, "Torque");
    row(-32, "Jog speed");
    row(qvfdrv::kMapOutputPdo + 1, out[1]);
    row(-32, "Move position");
    row(32, "Move speed");
    row(qvfdrv::kMapOutputPdo + 2, out[2]);
    if (accDecInPdo_) {
        row(-32, "Acceleration");
        row(-32, "Deceleration");
    }
    if (anticipation_) {
        row(-32, "PosReg 1");
        row(-32, "PosReg 2");
    }
    row(qvfdrv::kMapTitle, "I/O");
    if (variant_ == Variant::LXM32M) {
        row(qvfdrv::kMapInputPdo + 3, in[3]);
        for (const char* p : {"D.IN:1", "D.IN:2", "D.IN:3", "D.IN:4", "D.IN:5"}) row(1, p);
        row(11, nullptr);
        for (const char* p : {"D.IN:10", "D.IN:11", "D.IN:12", "D.IN:13"}) row(1, p);
        row(12, nullptr);
        row(-16, "A.IN:11");
        row(-16, "A.IN:12");
        row(qvfdrv::kMapOutputPdo + 0, out[0]);
        row(-16, "A.OUT:11");
        row(-16, "A.OUT:12");
        for (const char* p : {"D.OUT:1", "D.OUT:2", "D.OUT:3"}) row(1, p);
        row(13, nullptr);
        row(1, "D.OUT:10");
        row(1, "D.OUT:11");
        row(14, nullptr);
    } else {
        row(qvfdrv::kMapInputPdo + 3, in[3]);
        for (const char* p : {"D.IN:1", "D.IN:2", "D.IN:3", "D.IN:4"}) row(1, p);
        row(qvfdrv::kMapOutputPdo + 0, out[0]);
        row(32, nullptr);
        row(1, "D.OUT:1");
        row(1, "D.OUT:2");
    }
    row(0, nullptr);
    AddIoNames(rows.data());

    phase_.SetNames(name, lxm32::kStateNames);
    RegisterError(500, "$u|<Driver error>", 0);
    for (int i = 0; i < lxm32::DriveErrorCount(); ++i) {
        lxm32::DriveError e = lxm32::DriveErrorAt(i);
        RegisterError(500, e.code, e.text, 0x10000 | (e.flags ? e.flags : 0x12));
    }
}

LXM32::~LXM32() = default;

// Process image access.
std::uint16_t LXM32::statusword() const { return get16(in[0]); }
std::uint16_t LXM32::posRegStatus() const { return get16(in[0] + 2); }
std::int32_t LXM32::pdo1Position() const { return get32(in[0] + 4); }
std::int32_t LXM32::pdo3Position() const { return get32(in[2]); }
std::int32_t LXM32::pdo3Velocity() const { return get32(in[2] + 4); }
std::uint16_t LXM32::controlword() const { return get16(out[3]); }
void LXM32::setControlword(std::uint16_t v) { put16(out[3], v); }
void LXM32::setTargetTorque(std::int16_t v) { put16(out[3] + 2, static_cast<std::uint16_t>(v)); }
void LXM32::setTargetVelocity(std::int32_t v) { put32(out[3] + 4, v); }
void LXM32::setTargetPosition(std::int32_t v) { put32(out[1], v); }
void LXM32::setProfileVelocity(std::int32_t v) { put32(out[1] + 4, v); }
void LXM32::setChannelControls(std::uint16_t c1, std::uint16_t c2) {
    if (analogOut_) return;
    put16(out[0], c1);
    put16(out[0] + 2, c2);
}

int LXM32::Set(const char* key, const char* text, int value) { return SetValues(key, text, value); }

int LXM32::SetValues(const char* key, const char* text, std::int64_t v1, std::int32_t v2, std::int32_t v3) {
    QVFaxis& ax = axes[0];
    const int a = static_cast<int>(v1);
    if (KeyIs(key, "AdjustJogSpeed")) {
        // The adjustment is the second argument; the first is not used.
        jogAdjust_ = v2;
        std::int32_t target = get32(out[3] + 4);
        std::int32_t magnitude = std::abs(target) + jogAdjust_ * (ax.maxJogSpeed * 5 / 512);
        if (ax.maxJogSpeed && magnitude > ax.maxJogSpeed) magnitude = ax.maxJogSpeed;
        if (magnitude < ax.minJogSpeed) magnitude = ax.minJogSpeed;
        setTargetVelocity(target < 0 ? -magnitude : magnitude);
        jogAdjustTimer_.Start(true);
    } else if (KeyIs(key, "JerkLimitation")) {
        jerk_ = static_cast<std::uint32_t>(a);
        jerkSet_ = true;
    } else if (KeyStartsWith(key, "ConfigFile") && key[10] == ':') {
        motorConfigs_.emplace(key + 11, text ? text : "");
    } else if (KeyIs(key, "ConfigFile")) {
        configFile_ = text ? text : "";
    } else if (KeyIs(key, "MotorConfigFile")) {
        motorConfigFile_ = text ? text : "";
    } else if (KeyIs(key, "EncoderScaling")) {
        scaleNum_ = a;
        scaleDenom_ = v2;
    } else if (KeyIs(key, "PowerTimeout")) {
        powerOffDelayMs_ = a;
    } else if (KeyIs(key, "MillimetersPerRound")) {
        std::memcpy(&millimetersPerRound_, &v1, sizeof millimetersPerRound_);
    } else if (KeyIs(key, "HomePosition")) {
        homePosition_ = a;
        homePending_ = true;
        Home(0, qvfdrv::kKeep, qvfdrv::kKeep);
    } else if (KeyIs(key, "IOM Inhibit Time")) {
        iomInhibitMs_ = a;
    } else if (KeyIs(key, "ForwardPositionRegister")) {
        forward_ = {a, v2, v3};
    } else if (KeyIs(key, "ReversePositionRegister")) {
        reverse_ = {a, v2, v3};
    } else if (KeyIs(key, "MoveToLastPositionIfWithinRange")) {
        moveToLastPositionIfWithinRange(a, v2);
    } else if (KeyIs(key, "MoveToLastRequestedPosition")) {
        moveToLastRequestedPosition(a, v2);
    } else if (KeyIs(key, "InvalidateLastRequestedPosition")) {
        lastRequestedValid_ = false;
    } else if (KeyIs(key, "AllowAbsolutePositioningWithoutHome")) {
        absoluteWithoutHome_ = true;
    }
    return 1;
}

int LXM32::Get(const char* key, void* out, int) {
    if (KeyIs(key, "EncoderResolution")) {
        double r = scaleNum_ ? static_cast<double>(scaleDenom_) / scaleNum_ : 0.0;
        if (out) *static_cast<double*>(out) = r;
        return static_cast<int>(r);
    }
    if (KeyIs(key, "EncoderRange")) {
        if (!scaleNum_) return 0;
        std::int64_t range = static_cast<std::int64_t>(scaleDenom_) * 0x7FFFFFFF / scaleNum_ / 131072;
        return static_cast<int>(range);
    }
    if (KeyIs(key, "ErrorMessage")) {
        if (!lastErrorCode_) return MessageText(out, "");
        char text[120];
        std::snprintf(text, sizeof text, "E%04X %s", lastErrorCode_, lastErrorText_);
        MessageText(out, text);
        return 1;
    }
    if (KeyIs(key, "WarningMessage")) {
        MessageText(out, "");
        if (!(statusword() & 0x80)) return 0;
        std::int32_t word = 0;
        if (ReadValue(0x301C, 0x0C, 4, word)) warningWord_ = static_cast<std::uint32_t>(word);
        const char* text = lxm32::WarningText(warningWord_);
        char unknown[40];
        if (!text) {
            // A warning the table does not know still tells the operator which one it is.
            std::snprintf(unknown, sizeof unknown, "Warning 0x%08X", warningWord_);
            text = unknown;
        }
        MessageText(out, text);
        return 1;
    }
    if (KeyIs(key, "JerkLimitation")) return static_cast<int>(jerk_);
    if (KeyIs(key, "MotorType")) {
        if (out) *static_cast<const char**>(out) = motorType_.c_str();
        return 0;
    }
    return 0;
}

bool LXM32::ResetFault() {
    bool ok = WriteValue(0x6040, 0, 2, 0);
    ok = WriteValue(0x6040, 0, 2, 0x80) && ok;
    ok = WriteValue(0x6040, 0, 2, 0) && ok;
    lastErrorCode_ = 0;
    lastErrorText_[0] = 0;
    return ok;
}

void LXM32::BindDigitalInput(int, int point, std::uint8_t* variable) {
    if (point < 1 || !variable) return;
    int bit = point <= 9 ? point - 1 : point - 10;
    const std::uint8_t* word = in[3] + (point <= 9 ? 0 : 2);
    if (bit > 15) return;
    BindInputBit(variable, word + bit / 8, bit % 8);
}

void LXM32::BindDigitalOutput(int, int point, std::uint8_t* variable) {
    if (point < 1 || !variable) return;
    int bit = point <= 9 ? point - 1 : point - 10;
    std::uint8_t* word = out[0] + (point <= 9 ? 4 : 6);
    if (bit > 15) return;
    BindOutputBit(word + bit / 8, variable, bit % 8);
}

void LXM32::BindAnalogInput(int, int point, std::int16_t* variable) {
    if ((point != 11 && point != 12) || !variable) return;
    BindInput16(reinterpret_cast<std::uint16_t*>(variable),
                reinterpret_cast<const std::uint16_t*>(in[3] + (point == 11 ? 4 : 6)));
}

void LXM32::BindAnalogOutput(int, int point, std::int16_t* variable) {
    if ((point != 11 && point != 12) || !variable) return;
    BindOutput16(reinterpret_cast<std::uint16_t*>(out[0] + (point == 11 ? 0 : 2)),
                 reinterpret_cast<const std::uint16_t*>(variable));
}

bool LXM32::IsJogging(int a) {
    int s = static_cast<int>(state());
    return a == 0 && (requests[0][2] || (s >= 7 && s <= 15));
}

bool LXM32::ReadDriveError(const char* context) {
    QVFaxis& ax = axes[0];
    ax.driverErrorWord = 0;
    std::int32_t code = 0;
    if (!ReadValue(0x603F, 0, 2, code)) code = 0;
    code &= 0xFFFF;
    ax.driverErrorWord = static_cast<std::uint32_t>(code);
    if (code == 0) return false;
    lastErrorText_[0] = 0;
    lxm32::DriveError e = lxm32::FindDriveError(static_cast<std::uint16_t>(code));
    if (e.text) std::snprintf(lastErrorText_, sizeof lastErrorText_, "%s", std::strncmp(e.text, "$u|", 3) ? e.text : e.text + 3);
    EventLogger::Instance().Printf(logSource, "%s error 0x%04X!", lastErrorText_, code);
    (void)context;
    lastErrorCode_ = static_cast<std::uint32_t>(code);
    RaiseDeviceError(code == kStoActive ? 515 : 500, code, 0, 0);
    return true;
}

void LXM32::SelectOpMode(std::uint8_t mode) {
    if (displayMode() != mode) WriteValue(0x6060, 0, 1, mode);
}

void LXM32::PreCycle() {
    QVFaxis& ax = axes[0];
    if (!node) return;
    if (node->lastEmergency.code != 0) {
        std::int32_t latched = 0;
        ReadValue(0x301C, 0x08, 4, latched);
        Log(1, "EMCY _SigLatched: %X", static_cast<unsigned>(latched));
        node->lastEmergency.code = 0;
    }
    std::uint32_t received = node->updatedMask;
    if (received == 0) return;
    std::uint16_t sw = statusword();
    std::uint16_t dins = get16(in[3]);
    ax.homeSwitch = (dins & homeMask_) != 0;
    ax.negLimit = (dins & negLimitMask_) != 0;
    ax.posLimit = (dins & posLimitMask_) != 0;
    ax.ready = (sw & 0x88) == 0;
    ax.refDone = (sw >> 15) & 1;
    ax.statusFlags[0] = (sw >> 14) & 1;
    ax.statusFlags[1] = (sw >> 12) & 1;
    ax.fault = (sw >> 3) & 1;
    if (ax.fault && !lastFault_) ReadDriveError("Fault");
    lastFault_ = ax.fault;
    if (received & 1) {
        put32(in[2], pdo1Position());
        ax.actualPosition = pdo1Position();
        ax.actualSpeed = pdo3Velocity();
        pdo1Latch_ = true;
    } else if (received & 4) {
        if (!pdo1Latch_) ax.actualPosition = pdo3Position();
        pdo1Latch_ = false;
        ax.actualSpeed = pdo3Velocity();
    } else {
        ax.actualSpeed = pdo3Velocity();
    }
}

void LXM32::traceWords() {
    int m = displayMode() <= 7 ? displayMode() : 0;
    std::uint16_t sw = statusword();
    if (sw != tracedStatus_) {
        tracedStatus_ = sw;
        static const char* const base[] = {"READY", "ON", "ENABLE", "FAULT", "VSET", "QSTOP", "DISABLED", "WARNING",
                                           "HALT", "REMOTE"};
        char text[200] = {};
        std::size_t n = 0;
        auto add = [&](const char* s) {
            if (*s) n += std::snprintf(text + n, n < sizeof text ? sizeof text - n : 0, "%s ", s);
        };
        bool named = !(m == 2 || m == 5 || m == 7);
        for (int b = 0; b < 16; ++b) {
            if (!(sw >> b & 1)) continue;
            if (!named) continue;
            if (b < 10) add(base[b]);
            else if (b == 10) add((m == 1 || m == 3 || m == 4 || m == 6) ? "TARGET" : "10");
            else if (b == 11) add("11");
            else if (b == 12) add(m == 1 ? "T.ACK" : (m == 3 || m == 4) ? "STEADY" : m == 6 ? "REF.DONE" : "12");
            else add(b == 13 ? "ERROR" : b == 14 ? "END" : "REF");
        }
        Log(4, "STATUS: %sENC:%d", text, pdo1Position());
    }
    if (displayMode() != tracedMode_) {
        tracedMode_ = displayMode();
        static const char* const modes[] = {"NONE", "PROFILE_POSITION", "2", "PROFILE_VELOCITY", "PROFILE_TORQUE", "5",
                                            "HOMING", "INTERPOLATED_POSITION"};
        Log(4, "OPMODE: %s", modes[m]);
    }
    if (anticipation_ && posRegStatus() != tracedPosReg_) {
        tracedPosReg_ = posRegStatus();
        Log(5, "POSREG: %d < %d < %d - Status %d", posReg1_, pdo3Position(), posReg2_, tracedPosReg_);
    }
    std::uint16_t cw = controlword();
    if (cw != tracedControl_) {
        tracedControl_ = cw;
        char text[200] = {};
        std::size_t n = 0;
        for (int b = 0; b < 16; ++b) {
            if (!(cw >> b & 1)) continue;
            char number[8];
            const char* s = nullptr;
            static const char* const low[] = {"ON", "POWER", "QSTOP", "ENABLE"};
            if (b < 4) s = low[b];
            else if (b == 7) s = "RESET";
            else if (b == 8) s = "HALT";
            else if (m == 1 && b >= 4 && b <= 6) s = b == 4 ? "SETPOINT" : b == 5 ? "IMMEDIATE" : "RELATIVE";
            else if (m == 1 && b == 9) s = "CH_ON_SETP";
            else if (m == 3 && b == 6) s = "RELATIVE";
            else if (m == 3 && b == 9) s = "SETPOINT";
            else if (m == 6 && b == 4) s = "START";
            else if ((m == 0 || m == 1 || m == 3) && b >= 10) s = nullptr;
            if (!s && (m == 0 || m == 1 || m == 3) && (b >= 10 || (m == 0 && b == 9))) {
                std::snprintf(number, sizeof number, "BIT%d", b);
                s = number;
            } else if (!s) {
                std::snprintf(number, sizeof number, "%d", b);
                s = number;
            }
            n += std::snprintf(text + n, n < sizeof text ? sizeof text - n : 0, "%s ", s);
        }
        Log(4, "CONTROL: %s", text);
    }
    if (currentSent_ != tracedCurrent_) {
        tracedCurrent_ = currentSent_;
        Log(5, "I_MAX %d", currentSent_);
    }
}

void LXM32::Process() {
    QVFaxis& ax = axes[0];
    if (LogLevel() >= 4) traceWords();
    if (ax.encoderRefreshMs != encoderRefreshSent_) {
        encoderRefreshSent_ = ax.encoderRefreshMs;
        WriteValue(0x1802, 5, 2, static_cast<std::uint32_t>(ax.encoderRefreshMs * 10));
        Log(2, "encoder refresh changed to %d ms", ax.encoderRefreshMs);
    }
    if (powerOffLatch_) {
        if ((statusword() & 0x6) == 0) {
            powerOffLatch_ = false;
        } else if (latchTimer_.ElapsedMs() >= lxm32::kModeWaitLimitMs) {
            // A drive that never reports the power off must not hold back every later request.
            Log(1, "power off not confirmed by the drive");
            powerOffLatch_ = false;
        }
        return;
    }
    int s = static_cast<int>(state());
    bool torqueState = s >= 27 && s <= 35;
    switch (NextMachine(0, s != 0, true, torqueState)) {
    case drivers::Machine::Home: runHoming(); break;
    case drivers::Machine::Move: runMove(false); break;
    case drivers::Machine::Velocity: runTorque(); break;
    case drivers::Machine::Jog:
        // A jog to the limit runs as a move; once begun it finishes as one.
        if ((s >= 16 && s <= 26) || (s == 0 && ax.minPosition != ax.maxPosition && (statusword() & 0x8000)))
            runMove(true);
        else
            runJog();
        break;
    case drivers::Machine::Idle: runIdle(); break;
    }
}

void LXM32::runIdle() {
    QVFaxis& ax = axes[0];
    ax.abortRequest = 0;
    if (ax.power) {
        if (!ax.fault && !ax.halt) setControlword(controlword() | 0x000F);
        else setControlword(0);
    } else if (powerOffTimer_.Expired(powerOffDelayMs_)) {
        if (controlword() != 0) Log(1, "disable power");
        setControlword(0);
        powerOffLatch_ = true;
        latchTimer_.Start(true);
    }
}

int LXM32::moveToLastPositionIfWithinRange(std::int32_t range, std::int32_t speed) {
    QVFaxis& ax = axes[0];
    std::int32_t position = pdo3Position();
    std::int64_t d = static_cast<std::int64_t>(lastEndPosition_) - position;
    if (lastEndPosition_ <= 0 && position > 0 && scaleNum_) {
        // One wrap of the position counter in user units; 64 bits, or it vanishes with the default scaling.
        std::int64_t wrap = static_cast<std::int64_t>(scaleDenom_ / scaleNum_) * 32768;
        d = lastEndPosition_ + wrap - position - 2;
    }
    Log(1, "MoveToLastPositionIfWithinRange=%lld, range=%d", static_cast<long long>(d), range);
    if ((d < 0 ? -d : d) < range && !requests[0][1]) {
        std::int32_t anticipation = ax.move4;
        Move(0, 1, static_cast<std::int32_t>(d), speed, ax.move[1], ax.move[2], 0);
        bool ok = WaitAxis(0);
        ax.move4 = anticipation;
        return ok ? 1 : 0;
    }
    return 1;
}

int LXM32::moveToLastRequestedPosition(std::int32_t window, std::int32_t speed) {
    QVFaxis& ax = axes[0];
    std::int64_t diff = static_cast<std::int64_t>(lastRequested_) - pdo1Position();
    if (lastRequestedValid_ && (diff < 0 ? -diff : diff) < window) {
        Move(0, 0, lastRequested_, speed, ax.move[1], ax.move[2], 0);
        return WaitAxis(0) ? 1 : 0;
    }
    return 1;
}

int LXM32::InitDevice() {
    QVFaxis& ax = axes[0];
    if (!node) return qvfdrv::InitFailed;
    std::int32_t firmware = 0, versionNumber = 0, revision = 0;
    ReadValue(0x3001, 0x01, 4, firmware);
    ReadValue(0x3001, 0x02, 2, versionNumber);
    ReadValue(0x3001, 0x04, 2, revision);
    std::snprintf(version, sizeof version, "%s PR%d.%02d V%02d.%02d.%02d", variantName(variant_), firmware / 100,
                  firmware % 100, versionNumber / 100, versionNumber % 100, revision);

    if (!tablesRegistered_) {
        tablesRegistered_ = true;
        AddVariable(lxm32::CommonParameters(), "ccr");
        if (variant_ == Variant::LXM32M) {
            AddVariable(lxm32::IoParametersM(), "ccr");
            AddVariable(lxm32::EncoderParametersM(), "ccr");
            AddVariable(lxm32::IomParametersM(), "ccr");
            AddVariable(lxm32::MotorParameters(), "cfm");
        }
    }

    const ACC_PDO_COMM comm[] = {
        {2, 1, 0x180, 255, 0, -1},
        {2, 2, 0x280, 255, 0, -1},
        {2, 3, 0x380, 255, ax.encoderRefreshMs * 10, -1},
        {2, 4, 0x480, 255, iomInhibitMs_ * 10, -1},
        {1, 1, 0x200, 255, -1, -1},
        {1, 2, 0x300, 255, -1, -1},
        {1, 3, 0x400, 255, -1, -1},
        {1, 4, 0x500, 255, -1, -1},
        {0, 0, 0, 0, 0, 0},
    };
    encoderRefreshSent_ = ax.encoderRefreshMs;
    const ACC_PDO_MAP map[] = {
        {2, 1, {mapEntry(0x6041, 0, 16), mapEntry(0x300B, 1, 16), mapEntry(0x6064, 0, 32)}},
        {2, 2, {mapEntry(0x6061, 0, 8)}},
        {2, 3, {mapEntry(0x6064, 0, 32), mapEntry(0x606C, 0, 32)}},
        {2, 4, {mapEntry(0x3008, 0x0F, 16)}},
        {1, 1, {mapEntry(0x300B, 0x0C, 16), mapEntry(0x300B, 0x0D, 16), mapEntry(0x3008, 0x11, 16)}},
        {1, 2, {mapEntry(0x607A, 0, 32), mapEntry(0x6081, 0, 32)}},
        {1, 3, {mapEntry(0x6083, 0, 32), mapEntry(0x6084, 0, 32)}},
        {1, 4, {mapEntry(0x6040, 0, 16), mapEntry(0x6071, 0, 16), mapEntry(0x60FF, 0, 32)}},
        {0, 0, {}},
    };
    node->ConfigurePDOs(comm, map);
    if (anticipation_) {
        const ACC_PDO_MAP regs[] = {{1, 3, {mapEntry(0x300B, 0x08, 32), mapEntry(0x300B, 0x0A, 32)}}, {0, 0, {}}};
        node->ConfigurePDOs(comm, regs);
    }
    if (variant_ == Variant::LXM32M) {
        ACC_PDO_MAP m[] = {
            {1, 1, {mapEntry(0x300B, 0x0C, 16), mapEntry(0x300B, 0x0D, 16), mapEntry(0x3008, 0x11, 16),
                    mapEntry(0x304F, 0x37, 16)}},
            {2, 4, {mapEntry(0x3008, 0x0F, 16), mapEntry(0x304F, 0x35, 16), mapEntry(0x304F, 0x01, 16),
                    mapEntry(0x304F, 0x05, 16)}},
            {0, 0, {}},
        };
        if (analogOut_) {
            m[0].entries[0] = mapEntry(0x304F, 0x24, 16);
            m[0].entries[1] = mapEntry(0x304F, 0x2E, 16);
        }
        node->ConfigurePDOs(nullptr, m);
    }

    static const ACC_SDO_ROW fixed[] = {
        {0x3006, 0x3D, 2, nullptr, 1, nullptr}, {0x3006, 0x03, 2, nullptr, 0, nullptr},
        {0x3041, 0x0B, 2, nullptr, 3, nullptr}, {0x3041, 0x0C, 2, nullptr, 1, nullptr},
        {0x3041, 0x0D, 2, nullptr, 1, nullptr}, {0x3041, 0x0E, 2, nullptr, 7, nullptr},
        {0x300B, 0x02, 2, nullptr, 1, nullptr}, {0x300B, 0x03, 2, nullptr, 1, nullptr},
        {0x300B, 0x0C, 2, nullptr, 2, nullptr}, {0x300B, 0x0D, 2, nullptr, 2, nullptr},
        {0x300B, 0x04, 2, nullptr, 0, nullptr}, {0x300B, 0x05, 2, nullptr, 1, nullptr},
        {0x300B, 0x0E, 2, nullptr, 2, nullptr}, {0x300B, 0x0F, 2, nullptr, 2, nullptr},
        {0x300B, 0x12, 4, nullptr, 0, nullptr}, {0x300B, 0x13, 4, nullptr, 0, nullptr},
        {0x300B, 0x14, 4, nullptr, 0, nullptr}, {0x300B, 0x15, 4, nullptr, 0, nullptr},
        {0, 0, 0, nullptr, 0, nullptr},
    };
    node->SendSDOTable(fixed);

    ResetFault();
    if (anticipation_) {
        posReg1_ = -1000000;
        posReg2_ = 1000000;
        put32(out[2], posReg1_);
        put32(out[2] + 4, posReg2_);
    }

    std::int32_t motorCode = 0;
    motorType_.clear();
    if (ReadValue(0x300D, 0x02, 4, motorCode)) motorType_ = lxm32::MotorTypeName(static_cast<std::uint32_t>(motorCode));
    if (!motorConfigs_.empty()) {
        auto it = motorConfigs_.find(motorType_);
        if (it != motorConfigs_.end()) configFile_ = it->second;
    }

    if (!configFile_.empty()) {
        int result = dictionaryDownload();
        if (result != qvfdrv::InitOk) return result;
    }

    if (scaleNum_ && scaleDenom_) {
        WriteValue(0x3006, 0x07, 4, static_cast<std::uint32_t>(scaleDenom_));
        WriteValue(0x3006, 0x08, 4, static_cast<std::uint32_t>(scaleNum_));
    } else {
        ReadValue(0x3006, 0x07, 4, scaleDenom_);
        ReadValue(0x3006, 0x08, 4, scaleNum_);
    }
    WriteValue(0x3006, 0x06, 2, 1);

    ReadValue(0x3006, 0x40, 4, standstillWindow_);
    Log(3, "MON_p_win_usr=%d (standstill window)", standstillWindow_);

    std::int32_t motorCurrent = 0;
    if (ReadValue(0x300D, 0x06, 2, motorCurrent)) motorMaxCurrent_ = static_cast<std::uint16_t>(motorCurrent);
    currentSent_ = ax.maxCurrent;
    WriteValue(0x3011, 0x0C, 2, ax.maxCurrent ? ax.maxCurrent / 10u : motorMaxCurrent_);

    if (jerkSet_) {
        WriteValue(0x3006, 0x0D, 2, jerk_);
    } else {
        std::int32_t j = 0;
        if (ReadValue(0x3006, 0x0D, 2, j)) jerk_ = static_cast<std::uint32_t>(j & 0xFFFF);
    }
    Log(3, "M_I_max=%d, CTRL_I_max=%d", motorMaxCurrent_, currentSent_ / 10);

    powerOffTimer_.Start(true);
    homeMask_ = posLimitMask_ = negLimitMask_ = 0;
    for (int i = 1; i <= 4; ++i) {
        std::int32_t function = 0;
        if (!ReadValue(0x3007, static_cast<std::uint8_t>(i), 2, function)) continue;
        if (function == 21) homeMask_ |= 1u << (i - 1);
        else if (function == 22) posLimitMask_ |= 1u << (i - 1);
        else if (function == 23) negLimitMask_ |= 1u << (i - 1);
    }
    return qvfdrv::InitOk;
}

int LXM32::dictionaryDownload() {
    char stored[17] = {};
    for (int i = 0; i < 4; ++i)
        node->ReadSDOWithLayout(0x3001, static_cast<std::uint8_t>(0x27 + i), 4, stored + 4 * i, "4");
    stored[16] = 0;
    if (auto slash = configFile_.find('/'); slash != std::string::npos) {
        std::string base = configFile_.substr(slash + 1, 15);
        configName_ = base.substr(0, base.find('.'));
    }
    if (configName_ == stored) return qvfdrv::InitOk;
    Log(1, "LXM32 send dict (%s!=%s)", configName_.c_str(), stored);

    // The drive's save and restore commands report completion by returning to 0; a drive that never does
    // fails the start instead of holding it for ever.
    auto command = [&](std::uint8_t sub, std::uint8_t length, std::uint32_t value) {
        if (!WriteValue(0x3004, sub, length, value)) {
            Log(1, "Command 0x3004:%02X=%u not accepted", sub, value);
            return false;
        }
        drivers::PollResult r =
            PollUntilZero(0x3004, sub, length, lxm32::kCommandPollIntervalMs, lxm32::kCommandPollLimitMs);
        if (r != drivers::PollResult::Done) {
            Log(1, "Command 0x3004:%02X=%u not completed (%s)", sub, value,
                r == drivers::PollResult::TimedOut ? "time-out" : "read failed");
            return false;
        }
        return true;
    };

    bool motorWritten = false;
    if (!motorConfigFile_.empty()) {
        WriteValue(0x3001, 0x0B, 4, kDictionaryAccessCode);
        if (!command(0x10, 4, 4)) return qvfdrv::InitFailed;
        Log(1, "LXM32 send motor dict (%s)", motorConfigFile_.c_str());
        int result = LoadSdoConfig(motorConfigFile_.c_str(), false, nullptr);
        if (result != 0) return result;
        if (!command(0x10, 4, 3)) return qvfdrv::InitFailed;
        if (!command(0x0F, 4, 0x40)) return qvfdrv::InitFailed;
        motorWritten = true;
    }
    int result = LoadSdoConfig(configFile_.c_str(), false, nullptr);
    if (result != 0) {
        Log(1, "Config file %s: %s", configFile_.c_str(), result == qvfdrv::kConfigMissing ? "missing" : "write failed");
        return result;
    }
    char name16[16] = {};
    std::memcpy(name16, configName_.c_str(), std::min<std::size_t>(configName_.size(), 15));
    for (int i = 0; i < 4; ++i)
        node->SendSDOWithLayout(0x3001, static_cast<std::uint8_t>(0x27 + i), 4, name16 + 4 * i, "4");
    Log(1, "Saving parms to EEPROM");
    if (!command(0x01, 2, 1)) return qvfdrv::InitFailed;
    std::int32_t lastError = 0;
    ReadValue(0x301C, 0x09, 2, lastError);
    if ((lastError & 0xFFFF) == kRestartRequired || motorWritten) {
        char text[96];
        std::snprintf(text, sizeof text, "%s dictionary updated. Restarting...", name);
        QVFauto::PostStatus(text);
        Log(1, "Restart required");
        Log(1, "Set access level");
        WriteValue(0x3001, 0x0B, 4, kDictionaryAccessCode);
        Log(1, "Execute warmstart");
        WriteValue(0x3001, 0x1D, 2, 0xA55A);
        FieldBus::Stop();
        return qvfdrv::InitRestart;
    }
    return qvfdrv::InitOk;
}
