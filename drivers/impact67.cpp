/*
 * Binds 16 inputs and 16 outputs and turns the module's emergencies and diagnostic byte into
 * device errors and page texts. PreCycle takes emergency messages, Process watches the diagnostic
 * byte, and both use driverErrorWord of axis 0 as a latch: while it is not 0, neither raises
 * another error. The texts they set are read through Get under a mutex. The inhibit time from Set
 * reaches the module only through InitDevice, so it must be set before that.
 */
#include "drivers/impact67.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "automation/acc_dev.h"

namespace {
// All rows are registered as errors, but PreCycle raises only those marked true. The supply row is
// false because Process raises it itself, after its waiting time.
constexpr impact67::EmergencyRow kEmergencies[] = {
    {0x1000, "$u|Generic error", true},
    {0x2100, "$u|Input power overcurrent", true},
    {0x2320, "$u|Output short circuit", true},
    {0x3120, "$u|Input voltage too low", true},
    {impact67::kSupplyTooLow, "$u|Actuator power supply too low", false},
};
constexpr std::int32_t kErrorFlags = 0x10020;

// The prefix stays in the registered error texts and is cut for the text the pages read.
const char* withoutUnit(const char* text) { return std::strncmp(text, "$u|", 3) == 0 ? text + 3 : text; }
}  // namespace

const impact67::EmergencyRow* impact67::FindEmergency(std::uint16_t code) {
    for (const EmergencyRow& r : kEmergencies)
        if (r.code == code) return &r;
    return nullptr;
}

IMPACT67* IMPACT67::Create(const char* nodeName, int unit, const char* address) {
    return DeviceDriver::Create<IMPACT67>(nodeName, unit, address);
}

IMPACT67::IMPACT67(const char* nodeName, int unit, const char* address) : DeviceDriver(nodeName, unit) {
    CreateBusNode(address, accdev::kNodeGuarded, {}, "");
    if (node) {
        node->AddRxPDO(in[0], 0x180, 0);
        node->AddRxPDO(in[1], 0x280, 0);
        node->AddTxPDO(out[0], 0x200);
    }
    static const char* const kInputs[16] = {"D.IN:1",  "D.IN:2",  "D.IN:3",  "D.IN:4",  "D.IN:5",  "D.IN:6",
                                            "D.IN:7",  "D.IN:8",  "D.IN:9",  "D.IN:10", "D.IN:11", "D.IN:12",
                                            "D.IN:13", "D.IN:14", "D.IN:15", "D.IN:16"};
    static const char* const kOutputs[16] = {"D.OUT:1",  "D.OUT:2",  "D.OUT:3",  "D.OUT:4",  "D.OUT:5",  "D.OUT:6",
                                             "D.OUT:7",  "D.OUT:8",  "D.OUT:9",  "D.OUT:10", "D.OUT:11", "D.OUT:12",
                                             "D.OUT:13", "D.OUT:14", "D.OUT:15", "D.OUT:16"};
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    row(qvfdrv::kMapTitle, "Inputs");
    row(qvfdrv::kMapInputPdo + 0, in[0]);
    for (const char* p : kInputs) row(1, p);
    row(qvfdrv::kMapTitle, "Outputs");
    row(qvfdrv::kMapOutputPdo + 0, out[0]);
    for (const char* p : kOutputs) row(1, p);
    row(0, nullptr);
    AddIoNames(rows.data());

    RegisterError(500, "$u|Module error", kErrorFlags);
    // The codes registered under 500 are the ones PreCycle and Process raise, so a new emergency
    // needs only a new table row.
    for (const impact67::EmergencyRow& r : kEmergencies) RegisterError(500, r.code, r.text, kErrorFlags);
}

IMPACT67::~IMPACT67() = default;

int IMPACT67::Set(const char* key, const char*, int value) {
    // Keeps the low 16 bits, in units of 100 us: the default 100 is 10 ms.
    if (KeyIs(key, "DI Inhibit Time")) inhibit_ = static_cast<std::uint16_t>(value & 0xFFFF);
    return 1;
}

int IMPACT67::Get(const char* key, void* out, int) {
    const bool error = KeyIs(key, "ErrorMessage");
    if (!error && !KeyIs(key, "WarningMessage")) return 0;
    // Held until MessageText is done with the buffer, so setText cannot change the text midway. In
    // this method out is the parameter, not the output image.
    std::lock_guard lock(textMutex_);
    return MessageText(out, error ? errorText_ : warningText_);
}

void IMPACT67::setText(char (&text)[64], const char* value) {
    // Only a change takes the lock, and only for the copy.
    if (std::strcmp(text, value) == 0) return;
    std::lock_guard lock(textMutex_);
    std::snprintf(text, sizeof text, "%s", value);
}

void IMPACT67::BindDigitalInput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 16 || !variable) return;
    // Point 11 is byte 1, bit 2.
    BindInputBit(variable, in[0] + (point - 1) / 8, (point - 1) % 8);
}

void IMPACT67::BindDigitalOutput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 16 || !variable) return;
    BindOutputBit(out[0] + (point - 1) / 8, variable, (point - 1) % 8);
}

void IMPACT67::PreCycle() {
    // This only looks at the message. It is taken further down, once the latch is free, so a
    // waiting message is not lost.
    if (!node || node->LastEmergency().code == 0) return;
    QVFaxis& ax = axes[0];
    // A message waits while another error of the module is held, then is handled once and let go, so each
    // message the module sends raises once.
    if (ax.driverErrorWord != 0) return;
    const std::uint16_t code = node->TakeEmergency().code;
    if (code == 0) return;
    const impact67::EmergencyRow* row = impact67::FindEmergency(code);
    // A code that is not in the table, or is marked false, has been taken by now and is dropped
    // without an error.
    if (!row || !row->fromEmergency) return;
    ax.driverErrorWord = code;
    RaiseDeviceError(500, code, 0, 0);
    setText(errorText_, withoutUnit(row->text));
}

void IMPACT67::Process() {
    QVFaxis& ax = axes[0];
    const std::uint8_t d = diagnostic();
    if (d & impact67::kDiagSupplyLow) {
        if (ax.driverErrorWord == 0) {
            // Started once per low phase, as starting it in each cycle would keep the elapsed time
            // from ever reaching 3000 ms.
            if (!supplyTimer_.IsStarted()) supplyTimer_.Start(true);
            if (supplyTimer_.ElapsedMs() >= impact67::kSupplyWatchMs) {
                supplyTimer_.Start(true);
                // Setting the latch keeps the next cycles from raising the same error again while
                // the supply stays low.
                ax.driverErrorWord = impact67::kSupplyTooLow;
                RaiseDeviceError(500, impact67::kSupplyTooLow, 0, 0);
            }
        }
        // The warning shows from the first low cycle on. A dip of 2900 ms gives the warning but no
        // error.
        setText(warningText_, impact67::kSupplyWarning);
    } else {
        // Frees the latch, also from an emergency code, so PreCycle can take the next message.
        // Stopping the timer makes the next dip count its 3 s from the start.
        ax.driverErrorWord = 0;
        supplyTimer_.Start(false);
    }
    // The texts go only when the whole byte is 0; with any other bit still set they stay and the
    // axis is not ready.
    if (d == 0) {
        setText(errorText_, "");
        setText(warningText_, "");
    }
    ax.ready = d == 0 ? 1 : 0;
}

int IMPACT67::InitDevice() {
    if (!node) return qvfdrv::InitFailed;
    char deviceName[16] = {};
    char software[5] = {};
    node->ReadSDO(0x1008, 0, 15, deviceName, true);
    node->ReadSDO(0x100A, 0, 4, software, true);
    std::snprintf(version, sizeof version, "%s V%c%c%c%c", deviceName, software[0], software[1], software[2],
                  software[3]);
    // The output-only modules keep the communication settings they come with.
    if (strcasecmp(deviceName, "IMPACT67 C DO16") == 0 || strcasecmp(deviceName, "IMPACT67 C DO8") == 0)
        return qvfdrv::InitOk;
    // Each module takes its own inhibit time.
    const ACC_PDO_COMM comm[] = {
        {2, 1, 0x180, 255, inhibit_, 0},
        {2, 6, 0x280, 255, inhibit_, 0},
        {0, 0, 0, 0, 0, 0},
    };
    node->ConfigurePDOs(comm, nullptr);
    return qvfdrv::InitOk;
}
