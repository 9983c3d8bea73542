/*
 * Brings one servo axis up on the bus and keeps its axis record in step with the drive. The
 * constructor lays out the process image and registers names and error texts; settings then
 * collect in members, and InitDevice maps the PDOs, loads a configuration whose name differs from
 * the stored one, and writes scaling and limits. From then on PreCycle turns received bytes into
 * positions, switches and fault state before the motion machines use them. Settings that
 * InitDevice sends have to be given before it runs. SDO access serves set-up, errors and rare
 * changes, while cyclic values travel through the in and out buffers.
 */
#include "drivers/lxm32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "drivers/lxm32_tables.h"
#include "frameworklib/core/log/event_logger.h"

using lxm32::Variant;

namespace {

// Written to 0x3001:0B ahead of the motor dictionary and again ahead of the warm start.
constexpr std::uint32_t kDictionaryAccessCode = 0x4252564D;
// Compared with the low 16 bits of 0x301C:09 after the parameters are saved; a match makes the
// download end in a warm start.
constexpr std::uint16_t kRestartRequired = 0x110E;
// ReadDriveError raises this drive code as device error 515, while other codes go out as 500.
constexpr std::uint16_t kStoActive = 0x1300;

const char* variantName(Variant v) {
    switch (v) {
    case Variant::LXM32i: return "LXM32i";
    case Variant::LXM32M: return "LXM32M";
    case Variant::LXM32A: return "LXM32A";
    default: return "Undefined";
    }
}

}  // namespace

// The names stand in the order of lxm32::State, so the name at position n belongs to state n. A
// state added or moved in the enum needs the same change here, or the shown phase gets the wrong
// text.
const char* const lxm32::kStateNames =
    "IDLE, HOME_INIT, HOME_WAIT_POWER, HOME_WAIT_OPMODE, HOME_WAIT_START, HOME_WAIT_END, HOME_END, JOG_INIT, "
    "JOG_WAIT_POWER, JOG_WAIT_OPMODE, JOG_WAIT_START, JOG_WAIT_RELEASE, JOG_WAIT_END, JOG_END, JOG_HALT_ACK, "
    "JOG_HALT_WAIT, MOVE_INIT, MOVE_WAIT_POWER, MOVE_START, MOVE_START_ACK, MOVE_CHECK_NOT_TARGET, MOVE_WAIT, "
    "MOVE_END, MOVE_HALT_ACK, MOVE_HALT_WAIT, MOVE_QUICKSTOP_ACK, MOVE_QUICKSTOP_WAIT, TORQUE_INIT, "
    "TORQUE_WAIT_POWER, TORQUE_WAIT_OPMODE, TORQUE_WAIT_START, TORQUE_WAIT_RELEASE, TORQUE_WAIT_END, TORQUE_END, "
    "TORQUE_HALT_ACK, TORQUE_HALT_WAIT, HOME_HALT_ACK, HOME_HALT_WAIT,";

// The three factories differ in the variant alone, which later selects the I/O names, the extra
// PDO mapping, the parameter tables and the version text.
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
    : Cia402Driver(name, unit, lxm32::kProfile, lxm32::kStateNames), variant_(variant) {
    // These addresses have to agree with the mapping in configurePdos: 0x6041 opens in[0], 0x6061
    // opens in[1], 0x6040 opens out[3] and 0x60FF sits four bytes into out[3].
    image_ = {in[0], in[1], out[3], out[3] + 4};
    const char* opts = options ? options : "";
    // Options are found by a case-sensitive substring search, so their order and separators do not
    // matter.
    anticipation_ = std::strstr(opts, "EnableAnticipation") != nullptr;
    // The eight bytes of out[2] carry either the two ramps or the two position registers. With
    // anticipation the registers take them, and SetRamps falls back to SDO writes.
    accDecInPdo_ = !anticipation_;
    // With this option the first two words of out[0] belong to analog outputs, and
    // setChannelControls leaves them alone.
    analogOut_ = std::strstr(opts, "EnableIOManalogOUT") != nullptr;

    CreateBusNode(address, accdev::kNodeGuarded, {}, "");
    DeclarePdos(in, {0, 0, accdev::kRxDirect, accdev::kRxDirect}, out, 4);
    // Default denominator of the position scaling. writeScalingAndLimits sends the pair when both
    // parts are nonzero and otherwise asks the drive for both.
    scaleDenom_ = 131072;
    axes[0].motionTimeoutMs = 90000;
    // Both channel words rest at 2; startMove puts one of them to 1 for a move that uses position
    // registers.
    if (!analogOut_) setChannelControls(2, 2);

    // After each PDO row the magnitudes of the kinds are bit widths in the order of the mapped
    // bytes, and a null text fills a gap. For in[1] the 8 bits of the mode and a gap of 56 make up
    // the 64 bits of the PDO.
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    row(qvfdrv::kMapTitle, "Status");
    row(qvfdrv::kMapInputPdo + 0, in[0]);
    AddStatusBitRows(rows, "Steady/NewTarget");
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
    AddControlBitRows(rows, "New target", "Immediate", "Chg on Setp");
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
    // The M variant maps four 16-bit words each way. For in[3] that is 5 + 11 bits, 4 + 12 bits
    // and two analog words of 16, together 64; the points from 10 up therefore start at byte 2, as
    // BindDigitalInput assumes.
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
        // This gap covers the two channel control words, so D.OUT:1 starts at byte 4 of out[0],
        // where BindDigitalOutput puts it.
        row(32, nullptr);
        row(1, "D.OUT:1");
        row(1, "D.OUT:2");
    }
    // AddIoNames is given no row count, so this zero row has to stay last.
    row(0, nullptr);
    AddIoNames(rows.data());

    RegisterError(500, "$u|<Driver error>", 0);
    // Each table entry is registered under 500 with its own drive code, the pair that
    // ReadDriveError raises later. An entry without flags gets 0x12, which makes 0x10012 with the
    // bit added to all of them.
    for (int i = 0; i < lxm32::DriveErrorCount(); ++i) {
        lxm32::DriveError e = lxm32::DriveErrorAt(i);
        RegisterError(500, e.code, e.text, 0x10000 | (e.flags ? e.flags : 0x12));
    }
}

LXM32::~LXM32() = default;

// Process image access.
std::uint16_t LXM32::posRegStatus() const { return cia402::Get16(in[0] + 2); }
// This position shares its PDO with the statusword, so the two belong to the same moment.
std::int32_t LXM32::pdo1Position() const { return cia402::Get32(in[0] + 4); }
// PreCycle copies the PDO 1 position over these bytes when PDO 1 arrives, so the value can stem
// from either PDO.
std::int32_t LXM32::pdo3Position() const { return cia402::Get32(in[2]); }
std::int32_t LXM32::pdo3Velocity() const { return cia402::Get32(in[2] + 4); }
// The cast keeps the bit pattern, so a negative torque goes out in two's complement.
void LXM32::setTargetTorque(std::int16_t v) { cia402::Put16(out[3] + 2, static_cast<std::uint16_t>(v)); }
void LXM32::setTargetPosition(std::int32_t v) { cia402::Put32(out[1], v); }
void LXM32::setProfileVelocity(std::int32_t v) { cia402::Put32(out[1] + 4, v); }
void LXM32::setChannelControls(std::uint16_t c1, std::uint16_t c2) {
    if (analogOut_) return;
    cia402::Put16(out[0], c1);
    cia402::Put16(out[0] + 2, c2);
}

// Keys that take two or three numbers get zeros for the rest when they come this way; SetValues
// passes them in full.
int LXM32::Set(const char* key, const char* text, int value) { return SetValues(key, text, value); }

// SetCommon sees each key first, so a key it takes does not reach the chain below. The result is 1
// for known and unknown keys alike.
int LXM32::SetValues(const char* key, const char* text, std::int64_t v1, std::int32_t v2, std::int32_t v3) {
    // The keys below work with 32 bits; SetCommon has already had the full 64-bit value.
    const int a = static_cast<int>(v1);
    if (SetCommon(key, v1, v2)) return 1;
    if (KeyIs(key, "JerkLimitation")) {
        jerk_ = static_cast<std::uint32_t>(a);
        jerkSet_ = true;
    } else if (KeyStartsWith(key, "ConfigFile") && key[10] == ':') {
        motorConfigs_.emplace(key + 11, text ? text : "");
    } else if (KeyIs(key, "ConfigFile")) {
        configFile_ = text ? text : "";
    } else if (KeyIs(key, "MotorConfigFile")) {
        motorConfigFile_ = text ? text : "";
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
        // The next "MoveToLastRequestedPosition" then starts no move until the drive has
        // acknowledged a new target.
        lastRequestedValid_ = false;
    } else if (KeyIs(key, "AllowAbsolutePositioningWithoutHome")) {
        absoluteWithoutHome_ = true;
    }
    return 1;
}

// What out has to point to depends on the key: a double for the resolution, a const char* for the
// motor type, a text buffer for the messages. A null out is accepted for the resolution and the
// motor type.
int LXM32::Get(const char* key, void* out, int) {
    if (KeyIs(key, "EncoderResolution")) {
        // A zero numerator yields 0 instead of a division by zero. With 131072 over 16 the double
        // is 8192.0, and the return value is the same number with any fraction cut off.
        double r = scaleNum_ ? static_cast<double>(scaleDenom_) / scaleNum_ : 0.0;
        if (out) *static_cast<double*>(out) = r;
        return static_cast<int>(r);
    }
    if (KeyIs(key, "EncoderRange")) {
        if (!scaleNum_) return 0;
        // The product is formed in 64 bits because 131072 times 0x7FFFFFFF does not fit in 32.
        // With a numerator of 1 the result is 2147483647, with 2 it is 1073741823.
        std::int64_t range = static_cast<std::int64_t>(scaleDenom_) * 0x7FFFFFFF / scaleNum_ / 131072;
        return static_cast<int>(range);
    }
    if (KeyIs(key, "ErrorMessage")) {
        if (!lastErrorCode_) return MessageText(out, "");
        // The code is masked to 16 bits when it is stored, so the prefix takes six characters and
        // the text at most 79, which fits.
        char text[120];
        std::snprintf(text, sizeof text, "E%04X %s", lastErrorCode_, lastErrorText_);
        MessageText(out, text);
        return 1;
    }
    if (KeyIs(key, "WarningMessage")) {
        // The buffer is emptied first, so the caller gets no stale text when bit 7 of the
        // statusword reports no warning.
        MessageText(out, "");
        if (!(statusword() & 0x80)) return 0;
        std::int32_t word = 0;
        // If the read fails, the warning word of the last successful read is shown again.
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
        // The pointer leads into motorType_, which InitDevice clears and fills again, so a caller
        // that keeps the text longer has to copy it.
        if (out) *static_cast<const char**>(out) = motorType_.c_str();
        return 0;
    }
    return 0;
}

// The drive resets a fault on the rising edge of bit 7, so the bit is written as 0, 1 and 0; the
// first 0 guarantees an edge even if the bit was still set. Each write stands left of the &&, so
// all three go out even after one has failed. The stored error is cleared in either case.
bool LXM32::ResetFault() {
    bool ok = WriteValue(0x6040, 0, 2, 0);
    ok = WriteValue(0x6040, 0, 2, 0x80) && ok;
    ok = WriteValue(0x6040, 0, 2, 0) && ok;
    lastErrorCode_ = 0;
    lastErrorText_[0] = 0;
    return ok;
}

// Points 1 to 9 are bits 0 to 8 of the first word of in[3], points from 10 up start again at bit 0
// of the second word. Point 9 is thus bit 0 of byte 1, and point 12 is bit 2 of byte 2. The first
// parameter has no influence.
void LXM32::BindDigitalInput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || !variable) return;
    int bit = point <= 9 ? point - 1 : point - 10;
    const std::uint8_t* word = in[3] + (point <= 9 ? 0 : 2);
    // Points above 25 would leave the second word and are ignored.
    if (bit > 15) return;
    BindInputBit(variable, word + bit / 8, bit % 8);
}

// Numbering as for the inputs, but four bytes further on, because the first two words of out[0]
// hold channel controls or analog values. Point 11 is bit 1 of byte 6.
void LXM32::BindDigitalOutput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || !variable) return;
    int bit = point <= 9 ? point - 1 : point - 10;
    std::uint8_t* word = out[0] + (point <= 9 ? 4 : 6);
    if (bit > 15) return;
    BindOutputBit(word + bit / 8, variable, bit % 8);
}

void LXM32::BindAnalogInput(int, int point, ImageVar<std::int16_t>* variable) {
    if ((point != 11 && point != 12) || !variable) return;
    BindInput16(variable,
                reinterpret_cast<const std::uint16_t*>(in[3] + (point == 11 ? 4 : 6)));
}

// Points 11 and 12 use the same two words as setChannelControls, which stays away from them when
// "EnableIOManalogOUT" is set.
void LXM32::BindAnalogOutput(int, int point, ImageVar<std::int16_t>* variable) {
    if ((point != 11 && point != 12) || !variable) return;
    BindOutput16(reinterpret_cast<std::uint16_t*>(out[0] + (point == 11 ? 0 : 2)),
                 variable);
}

// The numbers 7 to 15 are JOG_INIT to JOG_HALT_WAIT, so this test depends on the order of the
// State enum. A jog towards a limit runs through the move states and counts as jogging while its
// request stands.
bool LXM32::IsJogging(int a) {
    int s = static_cast<int>(state());
    return a == 0 && (requests[0][2] || (s >= 7 && s <= 15));
}

bool LXM32::ReadDriveError(const char* context) {
    QVFaxis& ax = axes[0];
    ax.driverErrorWord = 0;
    std::int32_t code = 0;
    // A failed read counts as no code: the function returns false, and ReportDriveError then
    // raises its error without a code.
    if (!ReadValue(0x603F, 0, 2, code)) code = 0;
    code &= 0xFFFF;
    ax.driverErrorWord = static_cast<std::uint32_t>(code);
    if (code == 0) return false;
    lastErrorText_[0] = 0;
    lxm32::DriveError e = lxm32::FindDriveError(static_cast<std::uint16_t>(code));
    if (e.text) std::snprintf(lastErrorText_, sizeof lastErrorText_, "%s", cia402::WithoutPrefix(e.text));
    EventLogger::Instance().Printf(logSource, "%s error 0x%04X!", lastErrorText_, code);
    (void)context;
    lastErrorCode_ = static_cast<std::uint32_t>(code);
    // The code travels as the detail of the device error, which is how the texts registered in the
    // constructor are matched.
    RaiseDeviceError(code == kStoActive ? 515 : 500, code, 0, 0);
    return true;
}

void LXM32::ReportDriveError(const char* context) {
    if (ReadDriveError(context)) return;
    // The drive flagged an error but holds no code: the motion did not happen, say so.
    Log(1, "%s: drive error without code", context);
    RaiseDeviceError(cia402::kDriveFaultWithoutCode, 0, 0, 0);
}

// The SDO write is saved when the drive already shows the mode. The change takes time, so the
// callers wait for displayMode() before they start the motion.
void LXM32::SelectOpMode(std::uint8_t mode) {
    if (displayMode() != mode) WriteValue(0x6060, 0, 1, mode);
}

void LXM32::PreCycle() {
    QVFaxis& ax = axes[0];
    if (!node) return;
    // The emergency leads to a log entry alone; the fault itself is taken from the statusword
    // further down.
    if (node->TakeEmergency().code != 0) {
        std::int32_t latched = 0;
        ReadValue(0x301C, 0x08, 4, latched);
        Log(1, "EMCY _SigLatched: %X", static_cast<unsigned>(latched));
    }
    std::uint32_t received = node->updatedMask;
    // With no new PDO the axis values stay as they were, so the edge detection below works on
    // fresh data.
    if (received == 0) return;
    std::uint16_t sw = statusword();
    std::uint16_t dins = cia402::Get16(in[3]);
    // A mask is 0 when no input has the function, and the switch then reads as off.
    ax.homeSwitch = (dins & homeMask_) != 0;
    ax.negLimit = (dins & negLimitMask_) != 0;
    ax.posLimit = (dins & posLimitMask_) != 0;
    // Bit 3 is the fault and bit 7 the warning, so a pending warning also takes ready away.
    ax.ready = (sw & 0x88) == 0;
    ax.refDone = (sw >> 15) & 1;
    ax.statusFlags[0] = (sw >> 14) & 1;
    ax.statusFlags[1] = (sw >> 12) & 1;
    ax.fault = (sw >> 3) & 1;
    // The error is read on the rising edge of the fault, which keeps a standing fault from causing
    // SDO traffic and a new error in each cycle.
    if (ax.fault && !lastFault_) ReadDriveError("Fault");
    lastFault_ = ax.fault;
    // The position is copied into in[2] as well, so pdo3Position() and pdo1Position() agree after
    // PDO 1.
    if (received & 1) {
        cia402::Put32(in[2], pdo1Position());
        ax.actualPosition = pdo1Position();
        ax.actualSpeed = pdo3Velocity();
        pdo1Latch_ = true;
    } else if (received & 4) {
        // The first PDO 3 after a PDO 1 updates the speed but not the position; the next one
        // updates both. With 500 from PDO 1 and then 498 and 497 from PDO 3, the axis shows 500,
        // 500 and 497.
        if (!pdo1Latch_) ax.actualPosition = pdo3Position();
        pdo1Latch_ = false;
        ax.actualSpeed = pdo3Velocity();
    } else {
        ax.actualSpeed = pdo3Velocity();
    }
}

const char* LXM32::StatusBitName(int bit, int mode) const {
    switch (bit) {
    case 8: return "HALT";
    case 9: return "REMOTE";
    case 12: return mode == 6 ? "REF.DONE" : nullptr;
    case 13: return "ERROR";
    case 14: return "END";
    case 15: return "REF";
    default: return nullptr;
    }
}

const char* LXM32::ControlBitName(int bit, int mode) const {
    if (mode == 1 && bit == 9) return "CH_ON_SETP";
    if (mode == 3 && bit == 6) return "RELATIVE";
    if (mode == 3 && bit == 9) return "SETPOINT";
    if ((mode == 0 || mode == 1 || mode == 3) && (bit >= 10 || (mode == 0 && bit == 9))) return cia402::kBitNumber;
    return nullptr;
}

void LXM32::TraceStatus(const char* bits) { Log(4, "STATUS: %sENC:%d", bits, pdo1Position()); }

void LXM32::TraceMore() {
    // Logs on a change of the register status, not in each cycle. tracedPosReg_ starts at 0xFFFF
    // so that an ordinary first status is logged too.
    if (anticipation_ && posRegStatus() != tracedPosReg_) {
        tracedPosReg_ = posRegStatus();
        Log(5, "POSREG: %d < %d < %d - Status %d", posReg1_, pdo3Position(), posReg2_, tracedPosReg_);
    }
}

// Returns the axis to where its last motion ended if it has drifted by less than range. Returns 1
// when no move was needed or the move succeeded, 0 when the wait for it failed. The call blocks
// until the move is over.
int LXM32::moveToLastPositionIfWithinRange(std::int32_t range, std::int32_t speed) {
    QVFaxis& ax = axes[0];
    std::int32_t position = pdo3Position();
    std::int64_t d = static_cast<std::int64_t>(lastEndPosition_) - position;
    // A last position at or below zero with a present one above it is treated as a wrap of the
    // counter. With 131072 over 1 a wrap is 4294967296; a last position of -2147483000 and a
    // present one of 2147483000 then give a distance of 1294, the 2 already taken off.
    if (lastEndPosition_ <= 0 && position > 0 && scaleNum_) {
        // One wrap of the position counter in user units; 64 bits, or it vanishes with the default scaling.
        std::int64_t wrap = static_cast<std::int64_t>(scaleDenom_ / scaleNum_) * 32768;
        d = lastEndPosition_ + wrap - position - 2;
    }
    Log(1, "MoveToLastPositionIfWithinRange=%lld, range=%d", static_cast<long long>(d), range);
    if ((d < 0 ? -d : d) < range && !requests[0][1]) {
        // The correction runs without anticipation, and the setting in move4 is put back once it
        // is over.
        std::int32_t anticipation = ax.move4;
        // The move is relative, so the short distance computed above also holds across a wrap of
        // the counter.
        Move(0, 1, static_cast<std::int32_t>(d), speed, ax.move[1], ax.move[2], 0);
        bool ok = WaitAxis(0);
        ax.move4 = anticipation;
        return ok ? 1 : 0;
    }
    return 1;
}

// Repeats the last acknowledged target as an absolute move if the axis stands closer to it than
// window; a window of 0 gives no move. JogEnded clears the valid flag, so a jogged axis is not
// pulled back.
int LXM32::moveToLastRequestedPosition(std::int32_t window, std::int32_t speed) {
    QVFaxis& ax = axes[0];
    std::int64_t diff = static_cast<std::int64_t>(lastRequested_) - pdo1Position();
    if (lastRequestedValid_ && (diff < 0 ? -diff : diff) < window) {
        Move(0, 0, lastRequested_, speed, ax.move[1], ax.move[2], 0);
        return WaitAxis(0) ? 1 : 0;
    }
    return 1;
}

// The order counts. The motor type is read before the configuration file is chosen, and scaling
// and limits are written after the download so that the settings prevail over values from the
// file. A failed download or a restart returns before those last steps.
int LXM32::InitDevice() {
    if (!node) return qvfdrv::InitFailed;
    std::int32_t firmware = 0, versionNumber = 0, revision = 0;
    ReadValue(0x3001, 0x01, 4, firmware);
    ReadValue(0x3001, 0x02, 2, versionNumber);
    ReadValue(0x3001, 0x04, 2, revision);
    // Firmware 1234, version number 105 and revision 3 give "PR12.34 V01.05.03". Numbers the drive
    // does not deliver are shown as zeros.
    std::snprintf(version, sizeof version, "%s PR%d.%02d V%02d.%02d.%02d", variantName(variant_), firmware / 100,
                  firmware % 100, versionNumber / 100, versionNumber % 100, revision);

    // InitDevice may run again after a restart, and the tables are to be added once per object.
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

    configurePdos();

    // Written on each start; the row with index 0 ends the table. 0x300B:0C and 0x300B:0D get 2,
    // the same value that out[0] sends for the two channels at rest.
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
        // Until a move sets them, the registers lie far out on either side.
        posReg1_ = -1000000;
        posReg2_ = 1000000;
        cia402::Put32(out[2], posReg1_);
        cia402::Put32(out[2] + 4, posReg2_);
    }

    std::int32_t motorCode = 0;
    motorType_.clear();
    // If the read fails the type stays empty, and an entry stored for a motor type is not found
    // under it.
    if (ReadValue(0x300D, 0x02, 4, motorCode)) motorType_ = lxm32::MotorTypeName(static_cast<std::uint32_t>(motorCode));
    if (!motorConfigs_.empty()) {
        auto it = motorConfigs_.find(motorType_);
        // A file given for this motor type replaces the general one; without a match the general
        // file stays in force.
        if (it != motorConfigs_.end()) configFile_ = it->second;
    }

    if (!configFile_.empty()) {
        int result = dictionaryDownload();
        if (result != qvfdrv::InitOk) return result;
    }

    writeScalingAndLimits();

    powerOffTimer_.Start(true);
    homeMask_ = posLimitMask_ = negLimitMask_ = 0;
    for (int i = 1; i <= 4; ++i) {
        std::int32_t function = 0;
        if (!ReadValue(0x3007, static_cast<std::uint8_t>(i), 2, function)) continue;
        // The function numbers of inputs 1 to 4 become masks for the first word of in[3], which
        // PreCycle tests. Input 3 with function 22 sets posLimitMask_ to 4; two inputs with the
        // same function are combined by OR.
        if (function == 21) homeMask_ |= 1u << (i - 1);
        else if (function == 22) posLimitMask_ |= 1u << (i - 1);
        else if (function == 23) negLimitMask_ |= 1u << (i - 1);
    }
    return qvfdrv::InitOk;
}

// The PDOs of every variant, the anticipation's position registers and the M variant's I/O words.
void LXM32::configurePdos() {
    using cia402::MapEntry;
    // Rows starting with 2 are sent by the drive, rows starting with 1 are received by it, and a
    // row of zeros ends the table. Inhibit times count in steps of 100 microseconds, so 10 ms are
    // passed as 100.
    const ACC_PDO_COMM comm[] = {
        {2, 1, 0x180, 255, 0, -1},
        {2, 2, 0x280, 255, 0, -1},
        {2, 3, 0x380, 255, encoderInhibit(), -1},
        {2, 4, 0x480, 255, iomInhibitMs_ * 10, -1},
        {1, 1, 0x200, 255, -1, -1},
        {1, 2, 0x300, 255, -1, -1},
        {1, 3, 0x400, 255, -1, -1},
        {1, 4, 0x500, 255, -1, -1},
        {0, 0, 0, 0, 0, 0},
    };
    // The order and widths of the entries fix the byte offsets used by the accessors. In the first
    // PDO two 16-bit objects precede the position, which is why pdo1Position() reads at byte 4.
    const ACC_PDO_MAP map[] = {
        {2, 1, {MapEntry(0x6041, 0, 16), MapEntry(0x300B, 1, 16), MapEntry(0x6064, 0, 32)}},
        {2, 2, {MapEntry(0x6061, 0, 8)}},
        {2, 3, {MapEntry(0x6064, 0, 32), MapEntry(0x606C, 0, 32)}},
        {2, 4, {MapEntry(0x3008, 0x0F, 16)}},
        {1, 1, {MapEntry(0x300B, 0x0C, 16), MapEntry(0x300B, 0x0D, 16), MapEntry(0x3008, 0x11, 16)}},
        {1, 2, {MapEntry(0x607A, 0, 32), MapEntry(0x6081, 0, 32)}},
        {1, 3, {MapEntry(0x6083, 0, 32), MapEntry(0x6084, 0, 32)}},
        {1, 4, {MapEntry(0x6040, 0, 16), MapEntry(0x6071, 0, 16), MapEntry(0x60FF, 0, 32)}},
        {0, 0, {}},
    };
    node->ConfigurePDOs(comm, map);
    // Replaces the ramps in the third received PDO by the two position registers, in the layout
    // that startMove writes to out[2].
    if (anticipation_) {
        const ACC_PDO_MAP regs[] = {{1, 3, {MapEntry(0x300B, 0x08, 32), MapEntry(0x300B, 0x0A, 32)}}, {0, 0, {}}};
        node->ConfigurePDOs(comm, regs);
    }
    // The communication settings are already in place, so the extended mapping is passed without
    // them.
    if (variant_ == Variant::LXM32M) {
        ACC_PDO_MAP m[] = {
            {1, 1, {MapEntry(0x300B, 0x0C, 16), MapEntry(0x300B, 0x0D, 16), MapEntry(0x3008, 0x11, 16),
                    MapEntry(0x304F, 0x37, 16)}},
            {2, 4, {MapEntry(0x3008, 0x0F, 16), MapEntry(0x304F, 0x35, 16), MapEntry(0x304F, 0x01, 16),
                    MapEntry(0x304F, 0x05, 16)}},
            {0, 0, {}},
        };
        // The analog outputs take over the bytes of the two channel controls; the digital outputs
        // behind them keep their place.
        if (analogOut_) {
            m[0].entries[0] = MapEntry(0x304F, 0x24, 16);
            m[0].entries[1] = MapEntry(0x304F, 0x2E, 16);
        }
        node->ConfigurePDOs(nullptr, m);
    }
}

// Position scaling, the standstill window, the current limit and the jerk: written where set, else read back.
void LXM32::writeScalingAndLimits() {
    QVFaxis& ax = axes[0];
    if (scaleNum_ && scaleDenom_) {
        WriteValue(0x3006, 0x07, 4, static_cast<std::uint32_t>(scaleDenom_));
        WriteValue(0x3006, 0x08, 4, static_cast<std::uint32_t>(scaleNum_));
    } else {
        ReadValue(0x3006, 0x07, 4, scaleDenom_);
        ReadValue(0x3006, 0x08, 4, scaleNum_);
    }
    WriteValue(0x3006, 0x06, 2, 1);

    // RunMove measures the end of an absolute move against this window.
    ReadValue(0x3006, 0x40, 4, standstillWindow_);
    Log(3, "MON_p_win_usr=%d (standstill window)", standstillWindow_);

    std::int32_t motorCurrent = 0;
    if (ReadValue(0x300D, 0x06, 2, motorCurrent)) motorMaxCurrent_ = static_cast<std::uint16_t>(motorCurrent);
    currentSent_ = ax.maxCurrent;
    // A set limit is divided by ten, so 450 is sent as 45. Zero means no limit was set, and the
    // motor's own maximum, read just before, is sent undivided.
    WriteValue(0x3011, 0x0C, 2, ax.maxCurrent ? ax.maxCurrent / 10u : motorMaxCurrent_);

    if (jerkSet_) {
        WriteValue(0x3006, 0x0D, 2, jerk_);
    } else {
        std::int32_t j = 0;
        if (ReadValue(0x3006, 0x0D, 2, j)) jerk_ = static_cast<std::uint32_t>(j & 0xFFFF);
    }
    Log(3, "M_I_max=%d, CTRL_I_max=%d", motorMaxCurrent_, currentSent_ / 10);
}

// The drive's stored dictionary name: four objects of four characters from 0x3001:27.
constexpr cia402::NameObjects kStoredName = {0x3001, 0x27, 4, 4};

// The name alone decides: if the name in the drive equals that of the file, nothing is sent.
// Failures return before the save, InitRestart asks for a new start, and InitOk lets InitDevice go
// on.
int LXM32::dictionaryDownload() {
    const std::string stored = ReadDictionaryName(kStoredName);
    // A path without '/' keeps the name last compared.
    if (configFile_.find('/') != std::string::npos) configName_ = cia402::ConfigName(configFile_);
    if (configName_ == stored) return qvfdrv::InitOk;
    Log(1, "LXM32 send dict (%s!=%s)", configName_.c_str(), stored.c_str());

    // The drive's save and restore commands report completion by returning to 0; a drive that never does
    // fails the start instead of holding it for ever.
    auto command = [&](std::uint8_t sub, std::uint8_t length, std::uint32_t value) {
        // The lambda succeeds when the write is accepted and the object has returned to 0; both
        // failures are logged with the value.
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
    // The motor file goes first and is enclosed in commands to 0x3004. A failure here returns
    // before the main file and the name are written, so the names still differ at the next start
    // and the download is tried again.
    if (!motorConfigFile_.empty()) {
        WriteValue(0x3001, 0x0B, 4, kDictionaryAccessCode);
        if (!command(0x10, 4, 4)) return qvfdrv::InitFailed;
        Log(1, "LXM32 send motor dict (%s)", motorConfigFile_.c_str());
        if (int result = LoadConfigFile(motorConfigFile_); result != 0) return result;
        if (!command(0x10, 4, 3)) return qvfdrv::InitFailed;
        if (!command(0x0F, 4, 0x40)) return qvfdrv::InitFailed;
        motorWritten = true;
    }
    if (int result = LoadConfigFile(configFile_); result != 0) return result;
    // The name is written after the file has loaded without error and before the save, so that it
    // is stored along with the parameters it stands for.
    WriteDictionaryName(kStoredName, configName_);
    Log(1, "Saving parms to EEPROM");
    if (!command(0x01, 2, 1)) return qvfdrv::InitFailed;
    std::int32_t lastError = 0;
    ReadValue(0x301C, 0x09, 2, lastError);
    // New motor data forces the restart even when the drive does not ask for one.
    if ((lastError & 0xFFFF) == kRestartRequired || motorWritten) {
        char text[96];
        std::snprintf(text, sizeof text, "%s dictionary updated. Restarting...", name);
        QVFauto::PostStatus(text);
        Log(1, "Restart required");
        Log(1, "Set access level");
        WriteValue(0x3001, 0x0B, 4, kDictionaryAccessCode);
        Log(1, "Execute warmstart");
        WriteValue(0x3001, 0x1D, 2, 0xA55A);
        // The warm start takes the drive off the bus, so the bus is stopped and the caller told to
        // begin again.
        FieldBus::Stop();
        return qvfdrv::InitRestart;
    }
    return qvfdrv::InitOk;
}
