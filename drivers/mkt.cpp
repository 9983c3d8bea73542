/*
 * Adapts a CiA 402 servo drive to the shared Cia402Driver base, which gets its PDO images, state
 * names and object profile from here. InitDevice identifies and configures the drive and may stop
 * early for a node address change that needs a restart. PreCycle then watches for emergency
 * changes, hands new ones to ReadDriveError, and copies status, limit switches, position and speed
 * to the axis. A marker object kept in the drive links these steps across starts: it records that
 * a save is due or that the axis is homed.
 */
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

namespace {

// The CiA 301 store signature "save" as a little-endian number.
constexpr std::uint32_t kSaveSignature = 0x65766173;
constexpr std::uint16_t kNodeIdObject = 0x3002;
constexpr std::uint16_t kTermination = 0x306D;

}  // namespace

const char* const mkt::kStateNames =
    "IDLE, JOG_INIT, JOG_WAIT_POWER1, JOG_WAIT_POWER2, JOG_WAIT_OPMODE, JOG_WAIT_EXEC, JOG_WAIT_RELEASE, "
    "JOG_WAIT_END, JOG_END, JOG_HALT_ACK, HOME_INIT, HOME_WAIT_POWER1, HOME_WAIT_POWER2, HOME_WAIT_OPMODE, "
    "HOME_WAIT_EXEC, HOME_WAIT_END, HOME_END, MOVE_INIT, MOVE_WAIT_OPMODE, MOVE_WAIT_POWER1, MOVE_WAIT_POWER2, "
    "MOVE_START, MOVE_START_ACK, MOVE_CHECK_NOT_TARGET, MOVE_WAIT, MOVE_END, MOVE_HALT_ACK, MOVE_QSTOP_ACK, "
    "HOME_HALT_ACK,";

MKT* MKT::Create(const char* name, int unit, const char* address) { return DeviceDriver::Create<MKT>(name, unit, address); }

MKT::MKT(const char* name, int unit, const char* address)
    : Cia402Driver(name, unit, mkt::kProfile, mkt::kStateNames) {
    // Points the base at its words inside the images. The offsets follow the mapping in
    // InitDevice: status word 0x6041 and mode 0x6061 behind the position in in[0], control word
    // 0x6040 behind the velocity 0x60FF in out[2]. A change to that mapping must be repeated here.
    image_ = {in[0] + 4, in[0] + 6, out[2] + 4, out[2]};
    CreateBusNode(address, accdev::kNodeHeartbeat, {}, "");
    DeclarePdos(in, {0, accdev::kRxDirect, accdev::kRxDirect}, out, 3);
    // Counts per revolution.
    scaleDenom_ = 4096;

    // The rows describe the images bit by bit in mapping order. The unnamed ones fill unused
    // places, such as the 29 bits behind the three switches, so that "Error code" starts at bit
    // 32.
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    row(qvfdrv::kMapTitle, "Status");
    row(qvfdrv::kMapInputPdo + 0, in[0]);
    row(-32, "Encoder");
    AddStatusBitRows(rows, "Steady");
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
    AddControlBitRows(rows, "Setpoint", "Imeediate", "SetPoint");
    row(6, nullptr);
    row(8, "OpMode");
    row(8, nullptr);
    row(0, nullptr);
    AddIoNames(rows.data());

    // ReadDriveError raises 500 with the drive's code as the second number, so each table row is
    // registered under that pair. This first entry is the general one for 500.
    RegisterError(500, "$u|<Driver error>", 0);
    for (int i = 0; i < mkt::DriveErrorCount(); ++i) {
        mkt::DriveError e = mkt::DriveErrorAt(i);
        // A row without flags of its own gets 0x12.
        RegisterError(500, e.code, e.text, e.flags ? e.flags : 0x12);
    }
}

MKT::~MKT() = default;

// Process image access.
std::int32_t MKT::pdo1Position() const { return cia402::Get32(in[0]); }
// Both the first and the second PDO carry 0x6064. PreCycle takes the position from this one
// because the speed arrives in the same frame, so the two belong together.
std::int32_t MKT::pdo2Position() const { return cia402::Get32(in[1]); }
void MKT::setTargetPosition(std::int32_t v) { cia402::Put32(out[0], v); }
std::int32_t MKT::targetPosition() const { return cia402::Get32(out[0]); }
void MKT::setProfileVelocity(std::int32_t v) { cia402::Put32(out[0] + 4, v); }

// Turns a speed per minute into counts per second: with 4096 counts per revolution, 5000 gives
// 4096 * 5000 / 60 = 341333. The product is formed in 64 bits because it passes the 32-bit range
// from 524288 upwards.
std::int32_t MKT::Scaled(std::int32_t value) const {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(scaleDenom_) * value / 60);
}

int MKT::Set(const char* key, const char* text, int value) { return SetValues(key, text, value); }

int MKT::SetValues(const char* key, const char* text, std::int64_t v1, std::int32_t v2) {
    const int a = static_cast<int>(v1);
    // The base gets the first look; a key it accepts does not reach the chain below.
    if (SetCommon(key, v1, v2)) return 1;
    if (key && !std::strcmp(key, "ConfigFile")) {
        configFile_ = text ? text : "";
    } else if (KeyIs(key, "PositionWindow")) {
        window_ = a;
        // The second value is the time that belongs to the window; InitDevice sends them to 0x6068
        // and 0x6067.
        windowTimeMs_ = v2;
    } else if (KeyIs(key, "SW Inhibit Time")) {
        swInhibitMs_ = a;
    } else if (KeyIs(key, "CAN Address")) {
        // Only noted here. A non-zero value makes the next InitDevice change the address instead
        // of configuring the drive.
        newCanAddress_ = a;
    } else if (KeyIs(key, "ImmediateSetpoint")) {
        // Only the low byte counts, so 1 switches it on and 256 leaves it off.
        immediateSetpoint_ = (a & 0xFF) != 0;
    } else if (KeyIs(key, "HomingMethod")) {
        // The cast keeps negative methods, which CiA 402 leaves to the manufacturer: 255 is stored
        // as -1. 0 means that InitDevice does not force a method.
        homingMethod_ = static_cast<std::int8_t>(a);
    }
    return 1;
}

// The return value tells whether a message is present, and it follows the stored code, not the
// text. PreCycle clears both when the emergency goes away.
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

// Bit 7 of the control word resets a fault on its rising edge, so it is raised and then dropped to
// be ready for the next reset. The second write stands before "&& ok" and so is sent even when the
// first one failed.
bool MKT::ResetFault() {
    bool ok = WriteValue(0x6040, 0, 2, 0x80);
    ok = WriteValue(0x6040, 0, 2, 0) && ok;
    axes[0].driverErrorWord = 0;
    return ok;
}

void MKT::BindDigitalInput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 16 || !variable) return;
    // The upper half of 0x60FD holds these inputs: point 1 is bit 16, found in byte 2 at bit 0,
    // and point 16 is bit 31, in byte 3 at bit 7.
    const int bit = 16 + point - 1;
    BindInputBit(variable, in[2] + bit / 8, bit % 8);
}

void MKT::BindDigitalOutput(int, int point, ImageVar<std::uint8_t>* variable) {
    // No PDO of this drive carries digital outputs: a bound output would silently never reach the drive.
    EventLogger::Instance().Printf(logSource, "%s: D.OUT:%d refused, the drive has no digital outputs in its PDOs",
                                   name, point);
    (void)variable;
}

// A code of 0 means the caller knows only that something failed, so the code is fetched from
// 0x603F. The result selects the text, the axis error word and the device error to raise.
void MKT::ReadDriveError(const char* text, std::uint16_t code) {
    QVFaxis& ax = axes[0];
    if (code) {
        ax.driverErrorWord = code;
    } else {
        ax.driverErrorWord = 0;
        std::int32_t read = 0;
        // A failed read counts as no code and ends in the 511 branch below.
        if (!ReadValue(0x603F, 0, 2, read)) read = 0;
        code = static_cast<std::uint16_t>(read);
        ax.driverErrorWord = code;
    }
    const mkt::DriveError row = mkt::FindDriveError(code);
    if (row.text) {
        char* target = row.warning ? warningText_ : errorText_;
        // The size of errorText_ bounds both targets, so warningText_ must not be the shorter one.
        std::snprintf(target, sizeof errorText_, "%s", cia402::WithoutPrefix(row.text));
    }
    EventLogger::Instance().Printf(logSource, "%s error 0x%04X!", text, code);
    if (code == 0) {
        // The drive flagged an error but holds no code: the motion did not happen, and a "500 / 0" would name
        // nothing; the axis fault says what is known.
        Log(1, "%s: drive error without code", text);
        RaiseDeviceError(511, 0, 0, 0);
        return;
    }
    // A warning is only recorded while the drive is not commanded to run. With the enable
    // operation bit (bit 3) set in the control word it is raised as an error too.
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
    // The marker is cleared before the store command so that the saved set does not hold "save
    // due" again, which would make the next start save once more. The same object holds the homed
    // mark, so that is wiped as well.
    WriteValue(mkt::kMarkerObject, 0, 2, 0);
    WriteValue(0x3045, 0, 1, 2);
    WriteValue(0x1010, 0x01, 4, kSaveSignature);
    // Blocks while the drive writes its memory, so callers go on only after the wait.
    drivers::Sleep(mkt::kSaveWaitMs);
}

void MKT::PreCycle() {
    QVFaxis& ax = axes[0];
    if (!node) return;
    const ACC_EMCY emergency = node->LastEmergency();
    const std::uint16_t code = emergency.code;
    // Acts on changes only: an emergency that stays active is reported once, not in each cycle.
    if (code != lastEmergency_) {
        if (code) {
            Abort(0);
            ax.fault = 1;
            if (code == mkt::kAlarmEmergency) {
                // Manufacturer bytes 4-7 of the frame: two little-endian words, the first the high one.
                const std::uint8_t* d = emergency.data;
                const std::uint32_t word = static_cast<std::uint32_t>(cia402::Get16(d + 1)) << 16 | cia402::Get16(d + 3);
                if (word) {
                    // Reports the lowest set bit, counted from 1. Data bytes 1 to 4 of 00 00 04 00
                    // give the word 0x00000004, bit 2, and so code 3. The test for a non-zero word
                    // above is what lets the search end.
                    int bit = 0;
                    while (!(word >> bit & 1)) ++bit;
                    ReadDriveError("Fault", static_cast<std::uint16_t>(bit + 1));
                }
            } else {
                ReadDriveError("Emergency", code);
            }
        } else {
            // The emergency has gone. A reset is sent only if the status word still shows a fault,
            // and then the stored messages are dropped.
            if (statusword() & 0x0008) ResetFault();
            errorCode_ = warningCode_ = 0;
            errorText_[0] = warningText_[0] = 0;
        }
        lastEmergency_ = code;
    }
    const std::uint16_t sw = statusword();
    ax.fault = (sw >> 3) & 1;
    // Ready needs voltage enabled (bit 4) and no fault (bit 3): 0x0010 is ready, 0x0018 is not.
    ax.ready = (sw & 0x0010) && !(sw & 0x0008);
    // The values below come from received PDOs. Until one has arrived they are left alone, while
    // fault and ready above are still refreshed.
    if (node->updatedMask == 0) return;
    const std::uint32_t inputs = static_cast<std::uint32_t>(cia402::Get32(in[2]));
    // The masks are set at the end of InitDevice and select bits of 0x60FD.
    ax.homeSwitch = (inputs & homeMask_) != 0;
    ax.negLimit = (inputs & negLimitMask_) != 0;
    ax.posLimit = (inputs & posLimitMask_) != 0;
    // Bit 12 depends on the operating mode; in homing mode CiA 402 uses it for "homing attained".
    ax.statusFlags[1] = (sw >> 12) & 1;
    ax.actualPosition = pdo2Position();
    ax.actualSpeed = cia402::Get32(in[1] + 4);
}

const char* MKT::StatusBitName(int bit, int mode) const { return bit == 12 && mode == 6 ? "STEADY" : nullptr; }

const char* MKT::ControlBitName(int bit, int mode) const {
    // Bits 4 to 6 have their meaning from the operating mode, so without a mode they are shown by
    // number.
    if (mode == 0 && bit >= 4 && bit <= 6) return cia402::kBitNumber;
    if (mode == 1 && bit == 9) return "SETPOINT";
    return nullptr;
}

void MKT::TraceMore() {
    // Remembers the last mode logged, so the trace gets one line per change.
    if (requestedMode() != tracedRequested_) {
        tracedRequested_ = requestedMode();
        Log(5, "REQ_OPMODE: %s", cia402::ModeName(requestedMode()));
    }
}

int MKT::changeNodeId() {
    // The drive takes the id with the parameter save of the next initialisation; until then it answers at the
    // old one, so the restart must initialise it there and the request is done.
    Log(1, "CAN address %d -> %d", node->nodeId, newCanAddress_);
    // Written while the drive still answers at its old address. The next InitDevice finds this
    // mark and calls SaveParameters, which stores the new id.
    WriteValue(mkt::kMarkerObject, 0, 2, mkt::kSaveDue);
    WriteValue(kNodeIdObject, 0, 4, static_cast<std::uint32_t>(newCanAddress_));
    // Cleared so that the restarted InitDevice goes on to configure the drive instead of coming
    // back here and restarting again.
    newCanAddress_ = 0;
    FieldBus::Stop();
    return qvfdrv::InitRestart;
}

int MKT::InitDevice() {
    using cia402::MapEntry;
    QVFaxis& ax = axes[0];
    if (!node) return qvfdrv::InitFailed;
    // Built anew on each call because the inhibit times are settings. CiA 301 counts them in units
    // of 100 microseconds, so 5 ms is sent as 50.
    const ACC_PDO_COMM comm[] = {
        {2, 1, 0x180, 255, swInhibitMs_ * 10, -1},
        {2, 2, 0x280, 255, encoderInhibit(), -1},
        {2, 3, 0x380, 255, -1, -1},
        {2, 4, 0, 0, -1, -1},
        {1, 1, 0x200, 255, -1, -1},
        {1, 2, 0x300, 255, -1, -1},
        {1, 3, 0x400, 255, -1, -1},
        {1, 4, 0, 0, -1, -1},
        {0, 0, 0, 0, 0, 0},
    };
    if (newCanAddress_ != 0) return changeNodeId();

    std::int32_t marker = 0;
    // True on the start after an address change; the save also clears the mark.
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
        // Saved at once, so the drive keeps the setting and later starts skip this step and its
        // wait.
        SaveParameters();
    }

    // InitDevice can run again on the same object, as after an address change, and the table must
    // be added only once.
    if (!tablesRegistered_) {
        tablesRegistered_ = true;
        AddSdoTable(mkt::Parameters(), "ccr");
    }

    // Entry order fixes the byte offsets that the constructor, the accessors and PreCycle rely on:
    // in[1] holds the position at byte 0 and the speed at byte 4, in[2] the inputs at byte 0.
    const ACC_PDO_MAP map[] = {
        {2, 1, {MapEntry(0x6064, 0, 32), MapEntry(0x6041, 0, 16), MapEntry(0x6061, 0, 8)}},
        {2, 2, {MapEntry(0x6064, 0, 32), MapEntry(0x606C, 0, 32)}},
        {2, 3, {MapEntry(0x60FD, 0, 32), MapEntry(0x603F, 0, 16)}},
        {1, 1, {MapEntry(0x607A, 0, 32), MapEntry(0x6081, 0, 32)}},
        {1, 2, {MapEntry(0x6083, 0, 32), MapEntry(0x6084, 0, 32)}},
        {1, 3, {MapEntry(0x60FF, 0, 32), MapEntry(0x6040, 0, 16), MapEntry(0x6060, 0, 8)}},
        {0, 0, {}},
    };
    node->ConfigurePDOs(comm, map);

    // Settings that hold for each start, ended by a zero row. The quick stop ramp 0x6085 is
    // Scaled(5000) = 341333, and 0x605E = 2 makes the drive use that ramp when it reacts to a
    // fault.
    const ACC_SDO_ROW table[] = {
        {0x6085, 0, 4, nullptr, static_cast<std::uint32_t>(Scaled(5000)), nullptr},
        {0x6083, 0, 4, nullptr, 1, nullptr},
        {0x6084, 0, 4, nullptr, 1, nullptr},
        {0x6092, 1, 4, nullptr, static_cast<std::uint32_t>(scaleDenom_), nullptr},
        {0x6092, 2, 4, nullptr, static_cast<std::uint32_t>(scaleNum_), nullptr},
        {0x6067, 0, 4, nullptr, static_cast<std::uint32_t>(window_), nullptr},
        {0x6068, 0, 2, nullptr, static_cast<std::uint32_t>(windowTimeMs_), nullptr},
        {0x3FFF, 1, 4, nullptr, 1, nullptr},
        {0x6007, 0, 2, nullptr, 3, nullptr},
        {0x605E, 0, 2, nullptr, 2, nullptr},
        {0, 0, 0, nullptr, 0, nullptr},
    };
    node->SendSDOTable(table);

    // Read again because a SaveParameters above may have cleared it. A homed mark that is still
    // there lets the axis keep its reference across a restart.
    marker = 0;
    ReadValue(mkt::kMarkerObject, 0, 2, marker);
    ax.refDone = (marker & 0xFFFF) == mkt::kHomed;

    ResetFault();

    if (!configFile_.empty()) {
        const int result = dictionaryDownload();
        if (result != qvfdrv::InitOk) return result;
    }

    // Read after the download, which may have changed both objects. The second read reuses
    // checkWindow_, so what stays there is the position window; the first value is for the log.
    ReadValue(0x302A, 0, 4, checkWindow_);
    Log(3, "Max error=%d", checkWindow_);
    ReadValue(0x6067, 0, 4, checkWindow_);
    Log(3, "Position window=%d", checkWindow_);

    // Comes after the download so that the configured method wins over the one in the file.
    if (homingMethod_) {
        Log(3, "Forcing homing method to=%d", homingMethod_);
        WriteValue(0x6098, 0, 1, static_cast<std::uint8_t>(homingMethod_));
    }
    // Same bit order as the "Neg.Limit", "Pos.Limit" and "Home" rows of the I/O map.
    negLimitMask_ = 1;
    posLimitMask_ = 2;
    homeMask_ = 4;
    powerOffTimer_.Start(true);
    return qvfdrv::InitOk;
}

// The drive's stored dictionary name: eight objects of two characters from 0x306E.
constexpr cia402::NameObjects kStoredName = {0x306E, 0, 8, 2};

// Loads the file only when its name differs from the one in the drive; a file edited under the
// same name is not sent again.
int MKT::dictionaryDownload() {
    configName_ = cia402::ConfigName(configFile_);
    const std::string stored = ReadDictionaryName(kStoredName);
    if (configName_ == stored) return qvfdrv::InitOk;
    Log(1, "MKT send dict (%s!=%s)", configName_.c_str(), stored.c_str());
    Log(1, "MKT send motor dict (%s)", configFile_.c_str());
    const int result = LoadConfigFile(configFile_);
    if (result != 0) return result;
    // The name follows a successful load and goes in before the save, so name and parameters are
    // stored together. After a failed load the old name stays.
    WriteDictionaryName(kStoredName, configName_);
    SaveParameters();
    return qvfdrv::InitOk;
}
