/*
 * Each cycle turns the input PDO image into per-colour tank, pressure and climate state, and the
 * machine state back into valve, pump and lamp outputs. Slower data goes by SDO: a parameter block
 * that UpdateSettings marks for sending and the cycle writes, and a status block read at device
 * initialisation and after the PLC raises its error flag. The tank confirmations and the reset
 * handshake share one set of timeout slots, and the two kinds of transfer share the latched
 * fieldbus error.
 */
#include "machine/legacy/legacy_ink_supply_plc.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/legacy/node_firmware.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "state/print_engine_state.h"

using namespace legacy;

namespace {

constexpr int kTransferAttempts = 4;
constexpr int kStatusAttempts = 3;
constexpr std::int32_t kLibraryRefused = 4;  // the CANopen library's result of a write the node refused
constexpr int kResetDelayMs = 1600, kResetAckMs = 1000;
// Tank slots are 11 to 18; the reset slots below must stay outside that range, because they live
// in the same timeouts_ object.
constexpr int kSlotTankDelay = 10;  // + colour 1..8
constexpr int kSlotResetAck = 28, kSlotResetDelay = 29;

// Input bits.
constexpr int kErrorFlag = 30;
// Output bits.
constexpr int kResetEncoder = 12, kUvLampLeft = 13, kUvLampRight = 14, kWiperWater = 15, kResetError = 16;
constexpr int kPrintingOn = 25, kUnusedCommand = 26, kSaveConfig = 27, kCappingPumpOutput = 64 + 15;

// Parameter block offsets.
constexpr int kUvLeft1 = 8, kUvLeft2 = 12, kUvRight1 = 16, kUvRight2 = 20, kConstant1600 = 58, kUvPower = 60,
              kSetPoints = 62, kOne = 85, kZero = 86;

// Hardware type of the machine state by the PLC's code (status byte 23); other codes change nothing.
struct HardwareRow {
    int code, type;
};
constexpr HardwareRow kHardwareTypes[] = {{0, 6}, {4, 5}, {5, 4}, {6, 3}, {9, 2}, {10, 1}};

// The PDO bit description with the texts its rows point at. Both bytes of output PDO 2 name the colours in the
// order the cycle writes them (colour 1 in bit 7).
struct BitDescription {
    BitDescription();
    std::deque<std::string> names;  // never moved: the rows point into it
    std::vector<IO_MAP_ROW> rows;
};

// Row widths add up to bit positions, so the nameless rows are needed as spacers: 16 + 1 + 8 + 5
// bits come before the error flag and put it on bit 30, where kErrorFlag expects it.
BitDescription::BitDescription() {
    // Keeps a formatted text alive for its row. A deque leaves its elements in place on push_back;
    // a growing vector would move the strings and leave dangling pointers.
    auto text = [&](std::string s) -> const char* {
        names.push_back(std::move(s));
        return names.back().c_str();
    };
    // Counts down because rows start at the lowest bit: colour 8 takes bit 0, colour 1 bit 7.
    auto colours = [&](const char* format) {
        for (int c = 8; c >= 1; --c) {
            char b[32];
            std::snprintf(b, sizeof b, format, c);
            rows.push_back({1, text(b)});
        }
    };
    rows.push_back({qvfdrv::kMapTitle, "Status"});
    rows.push_back({qvfdrv::kMapInputPdo, nullptr});
    for (int k = 0; k < 8; ++k) {
        char b[32];
        std::snprintf(b, sizeof b, "Ink %d loading", 8 - k);
        rows.push_back({1, text(b)});
        rows.push_back({1, nullptr});
    }
    rows.push_back({1, nullptr});  // bit 16
    colours("MainTank %d low");
    rows.push_back({5, nullptr});
    rows.push_back({1, "Error flag"});
    rows.push_back({1, nullptr});
    rows.push_back({qvfdrv::kMapTitle, "Status"});
    rows.push_back({qvfdrv::kMapInputPdo, nullptr});
    rows.push_back({48, nullptr});
    colours("2ndTank %d low");
    colours("2ndTank %d max");
    rows.push_back({qvfdrv::kMapTitle, "Status"});
    rows.push_back({qvfdrv::kMapInputPdo + 1, nullptr});
    for (int c = 8; c >= 1; --c) {
        char b[32];
        std::snprintf(b, sizeof b, "Neg. Press. %d", c);
        rows.push_back({c == 1 ? -8 : 8, text(b)});
    }
    rows.push_back({qvfdrv::kMapInputPdo + 2, nullptr});
    rows.push_back({8, "Temperature"});
    rows.push_back({8, "Humidity"});
    rows.push_back({16, "Unused?"});
    rows.push_back({-32, "Encoder"});
    rows.push_back({qvfdrv::kMapInputPdo + 3, nullptr});
    rows.push_back({32, "last error"});
    rows.push_back({qvfdrv::kMapTitle, "Cmds"});
    rows.push_back({qvfdrv::kMapOutputPdo, nullptr});
    colours("Ink %d Vp");
    rows.push_back({4, nullptr});
    for (const char* n : {"Reset encoder", "UV lamp SX", "UV lamp DX", "Wiper water", "Reset error"})
        rows.push_back({1, n});
    colours("MainTank %d pres");
    rows.push_back({1, "Printing ON"});
    rows.push_back({1, nullptr});
    rows.push_back({1, "Save config."});
    rows.push_back({4, nullptr});
    rows.push_back({qvfdrv::kMapTitle, "Valves"});
    rows.push_back({qvfdrv::kMapOutputPdo, nullptr});
    rows.push_back({32, nullptr});
    colours("Ink %d Vd");
    colours("Ink %d Vn");
    rows.push_back({qvfdrv::kMapTitle, "Valves"});
    rows.push_back({qvfdrv::kMapOutputPdo, nullptr});
    rows.push_back({48, nullptr});
    colours("Ink %d Vi");
    colours("Ink %d Vr");
    rows.push_back({qvfdrv::kMapTitle, "Cmds"});
    rows.push_back({qvfdrv::kMapOutputPdo + 1, nullptr});
    rows.push_back({16, nullptr});
    colours("Ink %d load");
    colours("Ink %d cap.pump");
    // A row of width zero closes the table; AddIoNames gets a bare pointer and no count.
    rows.push_back({0, nullptr});
}

// Colour 1 in bit 7 down to colour 8 in bit 0.
std::uint8_t colourByte(const ImageVar<std::uint8_t>* flags, bool inverted = false) {
    // Colours 1 and 3 set give 0x80 | 0x20 = 0xA0; inverted, the same flags give 0x5F.
    std::uint8_t b = 0;
    for (int c = 0; c < kInkColours; ++c)
        if ((flags[c] != 0) != inverted) b |= static_cast<std::uint8_t>(0x80u >> c);
    return b;
}

}  // namespace

const std::vector<IO_MAP_ROW>& legacy::InkSupplyBitDescription() {
    // Built once in the process: every machine built names its bits from the same rows and texts.
    static const BitDescription description;
    return description.rows;
}

Legacy_InkSupply_PLC::Legacy_InkSupply_PLC(const char* selector, const char* deviceName, int unitNumber,
                                           const char* address)
    : SingleLegacyPlc(deviceName, unitNumber, address) {
    std::snprintf(firmwareBase_, sizeof firmwareBase_, "%s",
                  selector && std::strstr(selector, "InkSupply3") ? "InkSupply3" : "InkSupply");
    if (node) {
        // The SDOs are bound to status_ and parameters_, so a later Read() or Write() works on
        // these members and needs no arguments.
        statusSdo_ = ACC_DEV::NewSDORead(node, kStatusObject, 0, kStatusRequestSize, &status_, kInkStatusSize);
        parameterSdo_ =
            ACC_DEV::NewSDOWrite(node, kParameterObject, 0, kBlockSize, parameters_.bytes, kBlockSize);
        if (statusSdo_) statusSdo_->SetLayout(kInkStatusLayout);
        if (parameterSdo_) parameterSdo_->SetLayout(kInkParameterLayout);
    }
    present_ = true;
    AddIoNames(InkSupplyBitDescription().data());
}

Legacy_InkSupply_PLC::~Legacy_InkSupply_PLC() {
    delete statusSdo_;
    delete parameterSdo_;
}

bool Legacy_InkSupply_PLC::refreshParameters() {
    ParameterBlock& b = parameters_;
    const InkRecord& ink = Plotter().Ink;
    // Collected with |= because || would stop calling put after the first difference and leave the
    // later fields old.
    bool changed = false;
    for (int c = 0; c < kInkColours; ++c) changed |= b.put<std::uint8_t>(kSetPoints + c, ink.MeniscusSetpoint[c]);
    // Percent becomes 0 to 4095 in whole numbers: 50 gives 204750 / 100 = 2047.
    changed |= b.put<std::uint16_t>(kUvPower, static_cast<std::uint16_t>(UvLampPower.load() * 4095 / 100));
    changed |= b.put<std::uint32_t>(kUvRight1, static_cast<std::uint32_t>(UvLampWindows[2].load()));
    changed |= b.put<std::uint32_t>(kUvRight2, static_cast<std::uint32_t>(UvLampWindows[3].load()));
    changed |= b.put<std::uint32_t>(kUvLeft1, static_cast<std::uint32_t>(UvLampWindows[0].load()));
    changed |= b.put<std::uint32_t>(kUvLeft2, static_cast<std::uint32_t>(UvLampWindows[1].load()));
    return changed;
}

// Unchanged values cost no transfer. Otherwise the cycle writes the block while this call waits
// for the request to be cleared. That also happens when a failing transfer is given up, so true
// means the request is over, not that the PLC took the block.
bool Legacy_InkSupply_PLC::UpdateSettings() {
    if (!refreshParameters()) return true;
    transmitRequest = 1;
    return CtrlWaitUntil([&] { return transmitRequest == 0; }, 1000);
}

bool Legacy_InkSupply_PLC::TransmitInkSupplyParameters() {
    if (!present_) return true;
    ParameterBlock& b = parameters_;
    b.put<std::uint16_t>(kConstant1600, 1600);
    b.put<std::uint8_t>(kOne, 1);
    b.put<std::uint8_t>(kZero, 0);
    for (int c = 0; c < kInkColours; ++c) b.put<std::uint8_t>(kSetPoints + c, Plotter().Ink.MeniscusSetpoint[c]);
    if (parameterSdo_ && parameterSdo_->Write()) {
        Log(1, "SDO TransmitInkSupplyParameters Done");
        transferAttempts_ = 0;
        return true;
    }
    // A refusal is cleared and leaves transmitRequest set, so Process tries again next cycle. The
    // fourth refusal raises 414; other errors are reported at once.
    fieldbus::LatchedError e = FieldBus::GetError();
    if (e.value1 == kLibraryRefused) {
        FieldBus::ClearError();
        ++transferAttempts_;
        Log(1, "SDO TransmitInkSupplyParameters failed=%d", transferAttempts_);
        if (transferAttempts_ < kTransferAttempts) return false;
        FieldbusError(414, e.value1, e.value2, 0, nullptr);
    } else {
        FieldbusError(e.code, e.value1, e.value2, e.value3, nullptr);
    }
    // Giving up ends the request too; otherwise the failing transfer would start over in the next
    // cycle.
    transmitRequest = 0;
    transferAttempts_ = 0;
    return false;
}

int Legacy_InkSupply_PLC::InitDevice() {
    if (!statusSdo_ || !statusSdo_->Read()) return qvfdrv::InitFailed;
    int v = status_.firmwareVersion;
    int update = UpdateNodeFirmware(this, firmwareBase_, v, kInkSupplyNode, "Updating inksupply unit...");
    // A negative result lets the initialisation go on; zero or more is handed on as its result.
    if (update >= 0) return update;
    std::snprintf(version, sizeof version, "VZB801 V%d.%02d", v / 100, v % 100);
    firmwareVersion = v;
    if (present_) {
        for (const HardwareRow& r : kHardwareTypes)
            if (r.code == status_.hardwareCode) Plotter().Ink.InkSupplyType = static_cast<std::uint8_t>(r.type);
    }
    return TransmitInkSupplyParameters() ? qvfdrv::InitOk : qvfdrv::InitFailed;
}

void Legacy_InkSupply_PLC::copyTanks() {
    InkRecord& ink = Plotter().Ink;
    const bool fourTanks = ParmInt("InkSupply.NumberOftanks") == 1;
    // Ascending order matters with four tanks: colour 5 copies index 3 and colour 8 index 0, which
    // this loop has already filled. The input bit means low, hence the inversion.
    for (int n = 1; n <= kInkColours; ++n) {
        // With four tanks colours 5 to 8 share the tanks of colours 4 to 1.
        if (fourTanks && n > 4) ink.MainTankOk[n - 1] = ink.MainTankOk[8 - n];
        else ink.MainTankOk[n - 1] = !InBit(25 - n);
        ink.InkTankLow[n - 1] = !ink.MainTankOk[n - 1];
        ink.InkLoading[n - 1] = InBit(2 * (n - 1));
    }
    // A filled tank is confirmed only once its slot has run out; one low reading withdraws the
    // confirmation at once and resets the slot.
    for (int n = 1; n <= kInkColours; ++n) {
        int slot = kSlotTankDelay + n;
        if (!ink.MainTankOk[n - 1]) {
            ink.MainTankConfirmed[n - 1] = 0;
            timeouts_.Reset(slot);
        } else if (!ink.MainTankConfirmed[n - 1] && timeouts_.Expired(InkLoadingTimeout, slot)) {
            ink.MainTankConfirmed[n - 1] = 1;
        }
        ink.SecondaryTankMin[n - 1] = InBit(56 - n);
        ink.SecondaryTankMax[n - 1] = InBit(64 - n);
    }
}

void Legacy_InkSupply_PLC::copyOutputs() {
    PLOTTER& m = Plotter();
    InkRecord& ink = m.Ink;
    SetOut(kSaveConfig, InkSupplyPulseCountdown != 0);
    SetOut(kUnusedCommand, false);
    SetOut(kPrintingOn, m.VacuumType != 0);
    // The later motion firmware drives the wiper water itself.
    SetOut(kWiperWater, !ModelTraits().motion3Plc && m.WaterPump);
    SetOut(kCappingPumpOutput, RecirculationPump != 0);
    for (int n = 1; n <= kInkColours; ++n) SetOut(25 - n, ink.InkLoadEnable[n - 1]);
    // Whole bytes are overwritten from here on. The single bits set above and in Process survive
    // because they lie in bytes 1 to 3 of this PDO and byte 1 of the next.
    out_[0][0] = colourByte(ink.HighPressureValve);
    out_[0][4] = colourByte(ink.AirValve);
    out_[0][5] = colourByte(ink.NegativePressureValve);
    out_[0][6] = colourByte(ink.InkInletValve);
    out_[0][7] = colourByte(ink.InkOutletValve);
    // Inverted: a set bit stands for a colour without a fault.
    out_[1][2] = colourByte(ink.ColourFault, true);
    out_[1][3] = colourByte(m.CappingPump);
}

void Legacy_InkSupply_PLC::copyAnalogs() {
    PLOTTER& m = Plotter();
    int t = in_[2][0], h = in_[2][1];
    int range = InkTempSensorRange;
    // The raw byte is raised by a tenth in whole numbers, then scaled to the sensor range; adding
    // 0.5 rounds. With a range of 100, raw 100 becomes 110, then 43.1, stored as 43.
    m.AmbientTemperature.Set(static_cast<int>(static_cast<double>(t * 110 / 100) * range / 255 + 0.5));
    m.AmbientHumidity.Set(static_cast<int>(h * 110 / 255.0 + 0.5));
    // The sensor byte is signed and its sign is turned: 0xEC is -20 and becomes 20.0.
    for (int n = 1; n <= kInkColours; ++n)
        m.Ink.PressureReading[n - 1] = -static_cast<float>(static_cast<std::int8_t>(in_[1][8 - n]));
}

void Legacy_InkSupply_PLC::Process() {
    PLOTTER& m = Plotter();
    m.LegacyInkSupplyActive = 1;
    SetOut(kResetEncoder, m.UvHomePulse);
    bool lamps = UvLampsEnabled && UvLampPower != 0;
    SetOut(kUvLampLeft, lamps && UvLamp1);
    SetOut(kUvLampRight, lamps && UvLamp2);
    if (!present_) return;
    copyTanks();
    copyOutputs();
    copyAnalogs();
    if (transmitRequest && TransmitInkSupplyParameters()) transmitRequest = 0;
    // Goes before the handshake, so a reset asked for here is picked up in the same cycle.
    handleErrors();
    resetHandshake();
}

// Runs of codes are raised as their first code plus the place in the run: 34 becomes 31 with 4, 62
// becomes 60 with 3. Code 30 raises nothing, though handleErrors still latches it and asks for the
// reset.
void Legacy_InkSupply_PLC::raisePlcError(int e) {
    if (e == 30) return;
    if (e >= 31 && e <= 38) RaiseDeviceError(500, 31, e - 30, 0);
    else if (e >= 51 && e <= 58) RaiseDeviceError(500, 51, e - 50, 0);
    else if (e >= 60 && e <= 67) RaiseDeviceError(500, 60, e - 59, 0);
    else if (e >= 68 && e <= 71) RaiseDeviceError(500, 68, e - 67, 0);  // failed phase of the CAN aux reinit
    else RaiseDeviceError(500, e, 0, 0);
}

// Handles each rise of the error flag once: errorLatch_ is set after the report and released when
// the flag falls.
void Legacy_InkSupply_PLC::handleErrors() {
    PLOTTER& m = Plotter();
    if (!InBit(kErrorFlag)) {
        errorLatch_ = false;
        return;
    }
    if (errorLatch_) return;
    if (statusSdo_ && statusSdo_->Read()) {
        statusAttempts_ = 0;
        raisePlcError(status_.errorCode);
    } else if (++statusAttempts_ >= kStatusAttempts) {
        statusAttempts_ = 0;
        fieldbus::LatchedError e = FieldBus::GetError();
        FieldbusError(e.code, e.value1, e.value2, e.value3, nullptr);
    } else {
        FieldBus::ClearError();  // only the third failure is reported
        return;                  // tried again next cycle
    }
    // Reached after a decoded error and after the third failed read, so a reset is asked for even
    // when the code could not be fetched.
    errorLatch_ = true;
    m.InkErrorResetPending = 1;
}

// Waits out a delay, raises the reset output and takes the fall of the error flag as the
// acknowledgement. A missing acknowledgement also leads back to IDLE; errorLatch_ then stays set
// while the flag is up, so handleErrors asks for no new reset until the flag has fallen and risen
// again.
void Legacy_InkSupply_PLC::resetHandshake() {
    PLOTTER& m = Plotter();
    auto go = [&](InkReset next) { resetPhase_.Set(static_cast<int>(next)); };
    switch (ResetPhase()) {
    case InkReset::IDLE:
        if (!m.InkErrorResetPending) break;
        go(InkReset::ATTESA_SET);
        [[fallthrough]];
    case InkReset::ATTESA_SET:
        if (timeouts_.Expired(kResetDelayMs, kSlotResetDelay)) {
            SetOut(kResetError, true);
            go(InkReset::ATTESA_ACK);
            timeouts_.Reset(kSlotResetAck);
            // The result is dropped: the call is there to start the slot just reset, so the time
            // counts from the rise of the output.
            timeouts_.Expired(kResetAckMs, kSlotResetAck);
        }
        break;
    case InkReset::ATTESA_ACK:
        if (!InBit(kErrorFlag)) {
            SetOut(kResetError, false);
            go(InkReset::IDLE);
            m.InkErrorResetPending = 0;
        } else if (timeouts_.Expired(kResetAckMs, kSlotResetAck)) {
            SetOut(kResetError, false);
            RaiseDeviceError(500, 100, 1, 0);
            go(InkReset::IDLE);
            m.InkErrorResetPending = 0;
        }
        break;
    }
}
