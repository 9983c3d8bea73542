/*
 * Copies the motion unit's input PDO bits into machine and axis state, lets the sequences run, and
 * writes the machine's switches to the output bits. SDO traffic is kept in the cycle as well:
 * UpdateSettings and ReadStatus set a request flag and wait, while sdoService does the transfer
 * and clears the flag. Parameters live in two byte images that UpdateSettings has sent only when a
 * refresh changed them. InitDevice differs: it reads the status and writes the blocks itself, then
 * resets the sequences.
 */
#include "machine/legacy/legacy_motion_plc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "frameworklib/core/control/performance_counter.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_env.h"
#include "machine/legacy/node_firmware.h"
#include "machine/plotter.h"

using namespace legacy;

namespace {

constexpr int kRetryLimit = 4;
constexpr int kRetryDelayMs = 50;
constexpr int kStatusReadIntervalMs = 50;
constexpr std::int32_t kLibraryRefused = 4;  // the CANopen library's result of a write the node refused

std::int64_t nowMs() { return qvf::control::TicksToMs(qvf::control::PerformanceCounter()); }

// The PDO bit description: input PDO 1 bits 0-31 and 39-63, the encoders, the words; the command bits.
const char* const kInputNames[64] = {
    nullptr, nullptr, "Drives fault", "External stop", "Safety devs off", "Fabric present", "Fold detected",
    "Rear door open", "Z Ref.Done", "X Ref.Done", "Front door open", "Rear pause", "P.Roll status", "Emergency",
    "Enc.fetch ready", "Belt rev.but.", "Belt fwd.but.", "P.Roll button", "Z Homing", "Z Jogging", "Z Moving",
    "Capping down", "Capping up", "Y Jogging", "X Jogging", "No parms", nullptr, "Exec/X Homing", "Y Moving",
    "X Moving", "Error flag", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "Capping up", "X home sensor", "Z home sensor", "Z min limit sw", "Z max limit sw", "Speed -",
    "Unwinder sens.", "Speed +", "Pressure roll up", "X min limit sw", "X max limit sw", "Extract.sensor",
    "Thermal switch", "Extract.stop", "Fold (Abort)", "Fold (pause)", "Wiper end", "Wiper home", "Warning flag",
    nullptr, "Wiper down", nullptr, nullptr, nullptr, "S Jogging"};
// The index is the output bit number, so the entries must line up with the SetOut calls: 9 is the
// dryer, 47 the drive reset.
const char* const kOutputNames[64] = {
    "Z Home", "Z Jog Rev", "Z Jog Fwd", "Z Enable", "Capping Enable", "Capping Pos", "X High Speed", "Widener",
    nullptr, "Dryer", "Belt heater", "Extraction", "Washer", "Pressure roll", "X Jog Rev", "X Jog Fwd",
    "Reset error", "Y Jog Speed -", "Y Jog Speed +", "Y Keep Position", "Y Enable", "X Enable", "Wiper Jog",
    "Encoder req.", "Y Rel. move", "Y Abs. move", "X Rel. move", "X Abs. move", "Y Home", "X Home", "Y Jog Rev",
    "Y Jog Fwd", "P.Roll Heater", nullptr, nullptr, nullptr, "Wiper Water", "Wiper down", "Wiper end",
    "Wiper home", nullptr, nullptr, nullptr, "P.Roll fwd-rev", "Washer water 1", "S Home", nullptr,
    "Reset drivers", "Stop brush", "Printing ON", "Stop fold sens.", "Heads power", "Paper vacuum", nullptr,
    "P.Roll move", "Beeper", "Red lamp", "Yellow lamp", "Washer water 2", "Antifoam", "Capping unlock",
    "Wiper cycle", nullptr, "Z Abs. move"};

// Rows of the bit description; the names of unnamed bits are gaps of one bit.
std::vector<IO_MAP_ROW> bitDescription() {
    std::vector<IO_MAP_ROW> rows;
    auto bits = [&](const char* const* names, int first, int last) {
        for (int b = first; b <= last; ++b) rows.push_back({1, names[b] ? names[b] : ""});
    };
    rows.push_back({qvfdrv::kMapTitle, "Status"});
    rows.push_back({qvfdrv::kMapInputPdo, nullptr});
    bits(kInputNames, 0, 31);
    rows.push_back({qvfdrv::kMapTitle, "Status"});
    rows.push_back({qvfdrv::kMapInputPdo, nullptr});
    // Widths 32 and 7 skip to bit 39, the next named input.
    rows.push_back({-32, nullptr});
    rows.push_back({-7, nullptr});
    bits(kInputNames, 39, 63);
    rows.push_back({qvfdrv::kMapInputPdo + 1, nullptr});
    rows.push_back({32, "Encoder X"});
    rows.push_back({32, "Encoder Y"});
    rows.push_back({qvfdrv::kMapInputPdo + 2, nullptr});
    rows.push_back({32, "Encoder S"});
    rows.push_back({32, "Encoder Z"});
    rows.push_back({qvfdrv::kMapInputPdo + 3, nullptr});
    rows.push_back({16, "Last error"});
    rows.push_back({-16, nullptr});
    // Words 2 and 3 of this PDO, which machineInputs reads as the raw fold values.
    rows.push_back({16, "Fold (abort)"});
    rows.push_back({16, "Fold (pause)"});
    rows.push_back({qvfdrv::kMapTitle, "Cmds"});
    rows.push_back({qvfdrv::kMapOutputPdo, nullptr});
    bits(kOutputNames, 0, 31);
    rows.push_back({qvfdrv::kMapTitle, "Cmds"});
    rows.push_back({qvfdrv::kMapOutputPdo, nullptr});
    rows.push_back({-32, nullptr});
    bits(kOutputNames, 32, 63);
    rows.push_back({qvfdrv::kMapOutputPdo + 2, nullptr});
    rows.push_back({-24, nullptr});
    for (const char* n : {"Discharge bars", "Keep X position", "X fault check", "Static bars"}) rows.push_back({1, n});
    rows.push_back({qvfdrv::kMapOutputPdo + 1, nullptr});
    rows.push_back({32, "X target"});
    rows.push_back({32, "Y target"});
    rows.push_back({0, nullptr});
    return rows;
}

// The value goes out as a reciprocal, 2000 becoming 50; zero stays zero, which avoids a division
// by it.
int ramp(std::int32_t value) { return value ? static_cast<int>(100000 / value) : 0; }

int clampInt(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

Legacy_Motion_PLC::Legacy_Motion_PLC(const char* selector, const char* deviceName, int unitNumber,
                                     const char* address)
    : SingleLegacyPlc(deviceName, unitNumber, address) {
    // Decides the firmware family and whether the second parameter block is used; a null selector
    // means Motion1step2 and one block.
    bool motion3 = selector && std::strstr(selector, "Motion3");
    std::snprintf(firmwareBase_, sizeof firmwareBase_, "%s", motion3 ? "Motion3step2" : "Motion1step2");
    block2_ = motion3;
    // No move is under way at the start, so the axes count as done.
    for (int a = 0; a < 4; ++a) axes[a].done.Set();
    axes[AxisWiper].done.Set();
    if (node) {
        statusSdo_ = ACC_DEV::NewSDORead(node, kStatusObject, 0, kStatusRequestSize, &status_, kStatusSize);
        block1Sdo_ = ACC_DEV::NewSDOWrite(node, kParameterObject, 0, kBlockSize, block1_.bytes, kBlockSize);
        block2Sdo_ = ACC_DEV::NewSDOWrite(node, kParameterObject, 0, kBlockSize, block2Image_.bytes, kBlockSize);
        if (statusSdo_) statusSdo_->SetLayout(kStatusLayout);
        if (block1Sdo_) block1Sdo_->SetLayout(kBlock1Layout);
        if (block2Sdo_) block2Sdo_->SetLayout(kBlock2Layout);
    }
    // Both blocks are written to the same object; byte 99 tells them apart, 0 for the first and 1
    // for the second.
    block1_.bytes[99] = 0;
    block2Image_.bytes[99] = 1;
    const char* names[] = {"X", "Y", "Z", "S", "Wiper"};
    for (int a = 0; a < 5; ++a) std::snprintf(axes[a].name, sizeof axes[a].name, "%s", names[a]);
    // Static because AddIoNames is given a pointer into it; later units share the same rows.
    static const std::vector<IO_MAP_ROW> description = bitDescription();
    AddIoNames(description.data());
    // The refused X move raises device code 24; the catalogue's row has no device, so the unit files its own.
    RegisterError(24, "$u|<Capping engaged before moving>", 0);
    sequences_.Reset();
}

Legacy_Motion_PLC::~Legacy_Motion_PLC() {
    delete statusSdo_;
    delete block1Sdo_;
    delete block2Sdo_;
}

std::int32_t Legacy_Motion_PLC::InLong(int pdo, int offset) const {
    // Copied with memcpy because the offset need not be aligned for a 32-bit read; the caller
    // keeps offset + 4 within the PDO.
    std::int32_t v;
    std::memcpy(&v, &in_[pdo][offset], 4);
    return v;
}

// Counts in 16-bit words, so word 3 is bytes 6 and 7.
std::int16_t Legacy_Motion_PLC::InWord(int pdo, int word) const {
    std::int16_t v;
    std::memcpy(&v, &in_[pdo][word * 2], 2);
    return v;
}

void Legacy_Motion_PLC::SetOutLong(int pdo, int offset, std::int32_t value) { std::memcpy(&out_[pdo][offset], &value, 4); }

// The text starts with the axis number, which atoi reads up to a comma. KeepPosition with "1,20"
// and value 50 stores 20 as the slow and 50 as the fast value of axis 1; without a comma the slow
// value is 0. Other axes and unknown keys are accepted without effect. A new axis value reaches
// the PLC once refreshBlock1 has put it in the image and the block is sent.
int Legacy_Motion_PLC::Set(const char* key, const char* text, int value) {
    int axis = text ? std::atoi(text) : 0;
    if (KeyIs(key, "AdjustJogSpeed")) {
        adjustJogSpeed = value;
        return 1;
    }
    if (axis != AxisX && axis != AxisY) return 1;
    AxisSettings& s = axisSettings[axis];
    if (KeyIs(key, "Approach")) s.approach = value;
    else if (KeyIs(key, "MinThreshold")) s.minThreshold = value;
    else if (KeyIs(key, "CheckDriverFault")) s.checkDriverFault = value;
    else if (KeyIs(key, "KeepPosition")) {
        const char* comma = text ? std::strchr(text, ',') : nullptr;
        s.keepSlow = comma ? std::atoi(comma + 1) : 0;
        s.keepFast = value;
    }
    return 1;
}

// Sums a ramp over i = 0 to n in units of d / 512: nothing below s, a units for each i from s up
// to a, i units from a to 511, and nothing more from 512 on. With n 3, d 512, a 2 and s 1 the
// terms are 0, 2, 2 and 3, so 7 is returned; a fraction is cut off.
int Legacy_Motion_PLC::AccDecRamp(int n, int d, int a, int s) {
    double step = d / 512.0;
    double sum = 0;
    for (int i = 0; i <= n; ++i) {
        if (i < s) sum = 0;
        else if (i < a) sum += a * step;
        else if (i < 512) sum += i * step;
    }
    return static_cast<int>(sum);
}

int Legacy_Motion_PLC::Get(const char* key, void* out, int) {
    if (KeyIs(key, "AccDecRamp")) {
        // Here out is an input: four ints in the order n, d, a, s. The sum is the return value, 0
        // for a null pointer.
        const int* v = static_cast<const int*>(out);
        return v ? AccDecRamp(v[0], v[1], v[2], v[3]) : 0;
    }
    if (KeyIs(key, "ErrorMessage") || KeyIs(key, "WarningMessage")) return MessageText(out, "");
    if (KeyIs(key, "EncoderRange")) return 0x7FFFFFFF;
    return 0;
}

// Fills the image from the parameters and axis settings and tells whether a field differs from
// before, so that UpdateSettings can skip needless transfers. The casts cut values to the width of
// their field.
bool Legacy_Motion_PLC::refreshBlock1() {
    PLOTTER& m = Plotter();
    ParameterBlock& b = block1_;
    const QVFaxis& x = axes[AxisX];
    const QVFaxis& y = axes[AxisY];
    bool changed = false;
    auto u8 = [&](int o, int v) { changed |= b.put<std::uint8_t>(o, static_cast<std::uint8_t>(v)); };
    auto u16 = [&](int o, int v) { changed |= b.put<std::uint16_t>(o, static_cast<std::uint16_t>(v)); };
    auto u32 = [&](int o, std::int64_t v) { changed |= b.put<std::uint32_t>(o, static_cast<std::uint32_t>(v)); };
    u16(0, static_cast<int>(m.MediaFeed.PauseFoldInput.RawMinimum()));
    u16(2, static_cast<int>(m.MediaFeed.AbortFoldInput.RawMinimum()));
    u8(4, ParmInt("Settings.Belt.StaticBarsTimeout"));
    // A power of 100 is sent as 124, 50 as 62.
    u8(5, ParmInt("Status.ElectrostaticBars.Power") * 124 / 100);
    u8(6, (IsLegacyCappingModel() ? 0 : ZMm(0.3)) / 500);
    int flow = ParmInt("Settings.Washer.WaterFlow");
    // Two steps in one byte: the low half counts tens up to 50 and is at least 1, the high half
    // counts the tens above 50. A flow of 30 gives 3; 80 gives 5 and 3, that is 0x35.
    u8(7, clampInt(flow / 10, 1, 5) | clampInt((flow - 50) / 10, 0, 5) << 4);
    u32(8, 0);
    u32(12, 0);
    u32(20, y.move4);
    u32(28, x.maxPosition);
    u32(32, x.minPosition);
    // Sent in thousandths: 1.25 becomes 1250.
    u32(36, static_cast<std::int64_t>(m.Belt.ExtractionFactor * 1000));
    u16(40, axisSettings[AxisX].approach);
    u16(42, axisSettings[AxisY].approach);
    u16(46, ramp(y.move[2]));
    u16(50, y.move[0]);
    u16(52, axisSettings[AxisY].keepFast);
    u16(54, axisSettings[AxisY].keepSlow);
    u16(56, x.jog[0]);
    u16(58, y.jog[0]);
    u16(62, ramp(y.move[1]));
    u16(64, x.home[1]);
    u16(66, x.home[0]);
    u16(70, ParmInt("Settings.Belt.PressureRollTimeout"));
    u16(72, 0);
    u16(74, ParmInt("Settings.Belt.HeatersTimeout"));
    u8(76, 0);
    u8(77, axisSettings[AxisX].minThreshold);
    u8(78, axisSettings[AxisY].minThreshold);
    u8(79, 0);
    u8(80, 100);
    u8(81, ParmInt("Settings.Belt.DryerPower"));
    u8(82, ParmInt("Motion.Belt.UnwinderSpeed"));
    u8(83, ParmInt("Motion.Belt.WinderSpeed"));
    u8(84, ParmInt("Motion.Belt.FoldSensorSensibility"));
    u8(85, ParmInt("Status.Extraction") == 1 ? 1 : 0);
    u8(99, 0);
    return changed;
}

bool Legacy_Motion_PLC::refreshBlock2() {
    ParameterBlock& b = block2Image_;
    bool changed = false;
    auto u16 = [&](int o, int v) { changed |= b.put<std::uint16_t>(o, static_cast<std::uint16_t>(v)); };
    auto u32 = [&](int o, std::int64_t v) { changed |= b.put<std::uint32_t>(o, static_cast<std::uint32_t>(v)); };
    u32(4, ParmInt("Motion.PressureRoll.MaxRange"));
    u32(8, ParmInt("Motion.PressureRoll.MinRange"));
    u32(12, ParmInt("Motion.PressureRoll.StopMargin"));
    u32(16, ParmInt("Motion.PressureRoll.StartMargin"));
    // Sent in hundredths, with further digits cut off: 2.5 becomes 250.
    u32(20, static_cast<std::int64_t>(ParmValue("Motion.PressureRoll.Kspeed") * 100));
    u32(24, ParmInt("Motion.PressureRoll.ReturnSpeed"));
    u32(28, ParmInt("Motion.PressureRoll.SlowSpeed"));
    u16(40, ParmInt("Motion.PressureRoll.ReturnSpeedInc"));
    u16(42, ParmInt("Motion.PressureRoll.ReturnSpeedDec"));
    u16(44, ParmInt("Motion.PressureRoll.PendulumSpeed") * 10);
    changed |= b.put<std::uint8_t>(99, 1);
    return changed;
}

// Both images are refreshed before the first wait, then the blocks are requested one after the
// other. A wait ends when sdoService clears the request, after a success or after giving up, so
// true does not prove that the PLC took the block.
bool Legacy_Motion_PLC::UpdateSettings() {
    bool changed1 = refreshBlock1();
    bool changed2 = block2_ && refreshBlock2();
    if (changed1) {
        transmitBlock1 = 1;
        if (!CtrlWaitUntil([&] { return transmitBlock1 == 0; }, 1000)) return false;
    }
    if (changed2) {
        transmitBlock2 = 1;
        if (!CtrlWaitUntil([&] { return transmitBlock2 == 0; }, 1000)) return false;
    }
    return true;
}

// Calls within 50 ms of the last read return at once with the status already held, which spares
// the bus. Otherwise the cycle does the read while this call waits, and the status word is then
// copied to the machine state.
bool Legacy_Motion_PLC::ReadStatus() {
    if (!node) return true;
    if (lastStatusReadMs_ >= 0 && nowMs() - lastStatusReadMs_ < kStatusReadIntervalMs) return true;
    Log(4, "ReadStatus");
    statusRequest = 1;
    if (!CtrlWaitUntil([&] { return statusRequest == 0; }, 1000)) return false;
    Plotter().MotionStatusWord = status_.statusWord;
    lastStatusReadMs_ = nowMs();
    return true;
}

bool Legacy_Motion_PLC::WriteCommands() {
    if (!node) return true;
    // sdoService does not serve this flag; the wait ends once it has been cleared elsewhere.
    encoderRequest = 1;
    return CtrlWaitUntil([&] { return encoderRequest == 0; }, 2000);
}

bool Legacy_Motion_PLC::writeBlock(int block) {
    ACC_SDO* sdo = block == 1 ? block1Sdo_ : block2Sdo_;
    return sdo && sdo->Write();
}

// At most one block is written in a cycle, block 1 before block 2, and the status read has to wait
// until neither is requested. Clearing a flag releases the caller waiting on it, so it must happen
// after a final failure as well.
void Legacy_Motion_PLC::sdoService() {
    static std::int64_t retryAtMs = 0;
    SetOut(42, false);
    for (int block : {1, 2}) {
        std::atomic<std::uint8_t>& request = block == 1 ? transmitBlock1 : transmitBlock2;
        if (!request) continue;
        // While block 1 waits out its delay after a refusal, this return also holds back block 2
        // and the status read.
        if (block == 1 && retries_ > 0 && nowMs() < retryAtMs) return;
        if (writeBlock(block)) {
            Log(1, "SDO TransmitUnitParameters(%d) Done", block);
            retries_ = 0;
            request = 0;
            return;
        }
        fieldbus::LatchedError e = FieldBus::GetError();
        // The first three refusals are cleared and tried again, the fourth raises 414; other
        // errors are reported at once.
        if (e.value1 == kLibraryRefused) {
            FieldBus::ClearError();
            ++retries_;
            Log(1, "SDO TransmitUnitParameters(%d) failed=%d", block, retries_);
            if (retries_ < kRetryLimit) {
                retryAtMs = nowMs() + kRetryDelayMs;
                return;
            }
            FieldbusError(414, e.value1, e.value2, 0, nullptr);
        } else {
            FieldbusError(e.code, e.value1, e.value2, e.value3, nullptr);
        }
        retries_ = 0;
        request = 0;
        return;
    }
    if (statusRequest) {
        if (statusSdo_ && statusSdo_->Read()) {
            Log(5, "SDO Status Request Done");
        } else {
            fieldbus::LatchedError e = FieldBus::GetError();
            FieldbusError(e.code, e.value1, e.value2, e.value3, nullptr);
        }
        statusRequest = 0;
    }
}

int Legacy_Motion_PLC::InitDevice() {
    if (!statusSdo_ || !statusSdo_->Read()) return qvfdrv::InitFailed;
    int v = status_.firmwareVersion;
    int update = UpdateNodeFirmware(this, firmwareBase_, v, kMotionNode, "Updating motion unit...");
    // A negative result lets the initialisation go on with the present firmware; zero or more is
    // returned as its result.
    if (update >= 0) return update;
    std::snprintf(version, sizeof version, "VZB801 V%d.%02d", v / 100, v % 100);
    firmwareVersion = v;
    // Called to fill the images; its result is not needed, because the blocks are written directly
    // below. Dropping the requests after that keeps the cycle from sending the same blocks again.
    UpdateSettings();
    if (!writeBlock(1)) return qvfdrv::InitFailed;
    transmitBlock1 = 0;
    Log(1, "First SDO TransmitUnitParameters(1) Done");
    if (block2_) {
        refreshBlock2();
        if (!writeBlock(2)) return qvfdrv::InitFailed;
        transmitBlock2 = 0;
        Log(1, "First SDO TransmitUnitParameters(2) Done");
    }
    sequences_.Reset();
    return qvfdrv::InitOk;
}

void Legacy_Motion_PLC::PreCycle() {}

// Runs before the sequences so that they see this cycle's switches; the X switches go to both the
// axis and the machine image.
void Legacy_Motion_PLC::machineInputs() {
    PLOTTER& m = Plotter();
    m.EmergencyStop = InBit(13);
    m.CoversOpen = !InBit(10);
    m.SafetyDevicesOff = InBit(4);
    QVFaxis& x = axes[AxisX];
    x.homeSwitch = m.XImage.HomeInput = InBit(40);
    x.negLimit = m.XImage.NegLimit = InBit(48);
    x.posLimit = m.XImage.PosLimit = InBit(49);
    m.ZImage.HomeInput = InBit(41);
    m.ZImage.NegLimit = InBit(42);
    m.ZImage.PosLimit = InBit(43);
    m.MediaFeed.AbortFoldSensor = InBit(53);
    m.MediaFeed.PauseFoldSensor = InBit(54);
    *m.MediaFeed.AbortFoldInput.RawPtr() = static_cast<std::uint16_t>(InWord(3, 2));
    *m.MediaFeed.PauseFoldInput.RawPtr() = static_cast<std::uint16_t>(InWord(3, 3));
    m.ExtractionSensor = InBit(50);
    m.ExtractionStop = InBit(52);
    m.ThermalSwitch = InBit(51);
}

void Legacy_Motion_PLC::machineOutputs() {
    PLOTTER& m = Plotter();
    SetOut(49, CTRL_GetStatus(ctrl_status::kPrintingOn) != 0);
    SetOut(51, m.HeadsPower);
    SetOut(50, false);
    SetOut(11, m.Extraction);
    SetOut(10, m.BeltHeater);
    SetOut(9, m.Dryer);
    SetOut(7, m.Widener);
    SetOut(47, m.DriveResetPulse);
}

// The sequences run between inputs and outputs, so state they change still reaches the output bits
// in this cycle. Without a node these three steps go on working on the PDO images, and the SDO and
// error handling are left out.
void Legacy_Motion_PLC::Process() {
    machineInputs();
    sequences_.Run(*this);
    machineOutputs();
    if (!node) return;
    sdoService();
    sequences_.HandleErrors(*this);
}

void Legacy_Motion_PLC::Unload() {
    // Drops the jog bits, the Z home bit and the beeper while the node is still set. Once it is
    // null, Process stops before the SDO work, and ReadStatus and WriteCommands return true at
    // once.
    if (node) {
        for (int b : {31, 30, 2, 1, 15, 14, 0, 55}) SetOut(b, false);
    }
    node = nullptr;
    Log(3, "Unload");
}
