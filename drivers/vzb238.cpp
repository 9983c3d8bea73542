/*
 * Merges the board's input bytes and byte variables of the program into one button word, and turns
 * its changes into panel commands; in the other direction it packs the LED states into the output
 * bytes. Set() and the Bind methods fill the tables that Process() works from. InitDevice() checks
 * the model, may update the firmware and stores the first input word, which Process() must find in
 * the input bytes before it reports events.
 */
#include "drivers/vzb238.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/control/raise_error.h"

namespace {
constexpr std::uint8_t kBoardCode = 11;
// InitDevice() leaves firmware with this number alone, even when the file found is newer.
constexpr int kExemptVersion = 999;
constexpr std::uint16_t kIoObject = 0x2011;
constexpr std::uint8_t kFirstInputSub = 1;

// The row with index 0 closes the table, since SendSDOTable() is given no length.
constexpr ACC_SDO_ROW kSetup[] = {
    {kIoObject, 40, 1, nullptr, 5, nullptr},
    {kIoObject, 41, 1, nullptr, 2, nullptr},
    {0, 0, 0, nullptr, 0, nullptr},
};

// The order follows ButtonBit(): Button:3.2 is entry 2 * 2 + 1 = 5.
constexpr const char* kButtonNames[vzb238::kButtons] = {
    "Button:1.1",  "Button:1.2",  "Button:2.1",  "Button:2.2",  "Button:3.1",  "Button:3.2",
    "Button:4.1",  "Button:4.2",  "Button:5.1",  "Button:5.2",  "Button:6.1",  "Button:6.2",
    "Button:7.1",  "Button:7.2",  "Button:8.1",  "Button:8.2",  "Button:9.1",  "Button:9.2",
    "Button:10.1", "Button:10.2", "Button:11.1", "Button:11.2", "Button:12.1", "Button:12.2"};
constexpr const char* kLedNames[vzb238::kLeds] = {"Led:1", "Led:2", "Led:3",  "Led:4",  "Led:5",  "Led:6",
                                                  "Led:7", "Led:8", "Led:9", "Led:10", "Led:11", "Led:12"};

const char* afterPrefix(const char* key, const char* prefix) { return key + std::strlen(prefix); }
}  // namespace

VZB238* VZB238::Create(const char* nodeName, int unit, const char* address) {
    return DeviceDriver::Create<VZB238>(nodeName, unit, address);
}

VZB238::VZB238(const char* nodeName, int unit, const char* address) : DeviceDriver(nodeName, unit) {
    if (!address || !*address) return;
    CreateBusNode(address, accdev::kNodeGuarded, {kBoardCode, 0, 0, 0, 0, 0, 0, 0}, "VZB243");
    if (!node) return;
    node->AddRxPDO(in, 0x180, 0);
    node->AddTxPDO(out, 0x200);
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    row(qvfdrv::kMapTitle, "Inputs");
    row(qvfdrv::kMapInputPdo + 0, in);
    for (const char* b : kButtonNames) row(1, b);
    row(qvfdrv::kMapTitle, "Outputs");
    row(qvfdrv::kMapOutputPdo + 0, out);
    for (const char* l : kLedNames) row(2, l);
    row(0, nullptr);
    AddIoNames(rows.data());
}

VZB238::~VZB238() = default;

// With allowPosition a bare position passes and leaves j = 0, meaning both buttons: "3" gives k =
// 3, j = 0. Without it, "3" and "3.0" are refused. k and j are overwritten even on failure, so use
// them only after true.
bool VZB238::parseButton(const char* text, int& k, int& j, bool allowPosition) {
    k = j = 0;
    const int n = std::sscanf(text, "%d.%d", &k, &j);
    if (n == 1 && allowPosition) j = 0;
    else if (n != 2) return false;
    return k >= 1 && k <= vzb238::kPositions && (j == 0 ? allowPosition : j >= 1 && j <= 2);
}

int VZB238::Set(const char* key, const char* text, int value) {
    int k = 0, j = 0;
    auto bad = [&](const char* prefix) { Log(1, "%s: no such button", key ? key : prefix); };
    if (KeyStartsWith(key, "OnPress:")) {
        if (parseButton(afterPrefix(key, "OnPress:"), k, j, false)) pressId_[vzb238::ButtonBit(k, j)] = value;
        else bad("OnPress:");
    } else if (KeyStartsWith(key, "OnLongPress:")) {
        if (parseButton(afterPrefix(key, "OnLongPress:"), k, j, false)) {
            // The flag is separate from the id: even with id 0 the press command waits for the
            // release, and is dropped once kLongPressMs has passed.
            longPress_[vzb238::ButtonBit(k, j)] = 1;
            longPressId_[vzb238::ButtonBit(k, j)] = value;
        } else {
            bad("OnLongPress:");
        }
    } else if (KeyStartsWith(key, "OnRelease:")) {
        if (parseButton(afterPrefix(key, "OnRelease:"), k, j, false)) releaseId_[vzb238::ButtonBit(k, j)] = value;
        else bad("OnRelease:");
    } else if (KeyStartsWith(key, "OnChange:")) {
        if (parseButton(afterPrefix(key, "OnChange:"), k, j, true)) {
            // OnChange:3 has j = 0 and fills bits 4 and 5. Press and release share the id; the
            // second argument of the command, 1 or 0, tells them apart.
            for (int b = 1; b <= 2; ++b) {
                if (j != 0 && b != j) continue;
                pressId_[vzb238::ButtonBit(k, b)] = value;
                releaseId_[vzb238::ButtonBit(k, b)] = value;
            }
        } else {
            bad("OnChange:");
        }
    } else if (KeyStartsWith(key, "AddInput:")) {
        // The text argument carries the variable's address here. Only the pointer is kept and
        // Process() reads through it later, so the variable must live as long as the cycle runs.
        const auto* variable = reinterpret_cast<const ImageVar<std::uint8_t>*>(text);
        if (!parseButton(afterPrefix(key, "AddInput:"), k, j, false) || !variable) bad("AddInput:");
        else if (addedCount_ >= vzb238::kMaxAddedInputs) Log(1, "%s: no room for more added inputs", key);
        else added_[addedCount_++] = {1u << vzb238::ButtonBit(k, j), variable};
    }
    return 1;
}

int VZB238::BindAxisOutput(int, const char* signal, ImageVar<std::uint8_t>* variable) {
    int n = 0;
    if (!variable || !KeyStartsWith(signal, "Led:") || std::sscanf(signal + 4, "%d", &n) != 1 || n < 1 ||
        n > vzb238::kLeds) {
        Log(1, "Axis output %s: no such LED", signal ? signal : "");
        return -1;
    }
    BindAxisOutputByte(&leds_[n - 1], variable);
    return 0;
}

int VZB238::BindAxisInput(int, const char* signal, ImageVar<std::uint8_t>* variable) {
    int k = 0, j = 0;
    if (!variable || !KeyStartsWith(signal, "Button:") || !parseButton(signal + 7, k, j, false)) {
        Log(1, "Axis input %s: no such button", signal ? signal : "");
        return -1;
    }
    BindInputByte(variable, &buttons_[vzb238::ButtonBit(k, j)]);
    return 0;
}

// Byte 0 holds the lowest bits: bit 0 of in[1] is bit 8 of the word, button 5.1.
std::uint32_t VZB238::boardWord() const {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

void VZB238::post(std::int32_t id, int pressed) {
    if (id == 0) return;
    // The bound button variables hold the new state by the time the command runs.
    CopyInputs();
    PostPanelCommand(id, pressed);
}

void VZB238::Process() {
    std::uint32_t leds = 0;
    // Each LED takes two bits, so twelve fill 24 and out[3] stays 0. LED 5 in state 2 gives 2 << 8
    // = 0x200, thus out[1] = 2.
    for (int k = 0; k < vzb238::kLeds; ++k) leds |= static_cast<std::uint32_t>(leds_[k] & 3) << (2 * k);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(leds >> (8 * i));

    // Buttons held at the start give no events: they begin once the inputs have been seen as read at init.
    if (firstInput_ != vzb238::kSeen) {
        // With button 1.1 held at init, lastWord_ is 1 while in may still be 0; going on would
        // post a false release and then a press. The LEDs are written above, so they work during
        // the wait.
        if (firstInput_ != boardWord()) return;
        firstInput_ = vzb238::kSeen;
    }

    std::uint32_t w = boardWord();
    // Bits are only added, so a button counts as pressed while the board or one of its variables
    // says so.
    for (int i = 0; i < addedCount_; ++i)
        if (*added_[i].variable) w |= added_[i].mask;

    if (pendingMask_) {
        // A button with a long press posts nothing when it goes down. Let go in time, it posts the
        // press command here, and the loop below posts the release in the same cycle.
        if (!(w & pendingMask_)) {
            post(pressId_[pendingBit_], 1);
            pendingMask_ = 0;
        } else if (pendingSince_ == 0) {
            // The press sets 0, so the time starts to run one cycle later.
            pendingSince_ = qvf::control::PerformanceCounter();
        } else if (qvf::control::TicksToMs(qvf::control::PerformanceCounter() - pendingSince_) >=
                   vzb238::kLongPressMs) {
            pendingSince_ = qvf::control::PerformanceCounter();
            post(longPressId_[pendingBit_], 1);
            pendingMask_ = 0;
        }
    }

    // This return must follow the long-press check, since a held button leaves the word unchanged
    // while its time runs.
    if (w == lastWord_) return;
    const std::uint32_t changed = w ^ lastWord_;
    lastWord_ = w;
    for (int b = 0; b < vzb238::kButtons; ++b) {
        if (!(changed & (1u << b))) continue;
        const std::uint8_t pressed = (w >> b) & 1;
        if (pressed == buttons_[b]) continue;
        buttons_[b] = pressed;
        if (pressed && longPress_[b]) {
            pendingMask_ = 1u << b;
            pendingBit_ = b;
            pendingSince_ = 0;
        } else if (pressed) {
            post(pressId_[b], 1);
        } else {
            post(releaseId_[b], 0);
        }
    }
}

int VZB238::InitDevice() {
    if (!node) return qvfdrv::InitOk;
    char deviceName[18] = {};
    node->ReadSDO(0x1008, 0, 17, deviceName, true);
    if (std::strncmp(deviceName, "VZ238", 5) == 0) std::strcpy(model_, "VZB238");
    else if (std::strncmp(deviceName, "VZ243", 5) == 0) std::strcpy(model_, "VZB243");
    else {
        Log(1, "Device mismatch: %.17s", deviceName);
        FieldBus::Stop();
        return qvfdrv::InitMismatch;
    }
    char v[5] = {};
    node->ReadSDO(0x100A, 0, 4, v, true);
    firmwareVersion = 0;
    // Stops at the first non-digit: "0104" gives 104, "12A4" gives 12.
    for (int i = 0; i < 4 && v[i] >= '0' && v[i] <= '9'; ++i) firmwareVersion = firmwareVersion * 10 + (v[i] - '0');
    std::snprintf(version, sizeof version, "%s V%c%c%c%c", model_, v[0], v[1], v[2], v[3]);

    if (std::strcmp(model_, "VZB243") == 0) {
        std::string file;
        const int fileVersion = node->FindFirmwareFile(file);
        if (fileVersion > firmwareVersion && firmwareVersion != kExemptVersion && node->UpdateFirmware(nullptr) != 0) {
            Log(1, "Firmware update %d -> %d (%s)", firmwareVersion, fileVersion, file.c_str());
            FieldBus::Stop();
            node->UpdateFirmware(file.c_str());
            return qvfdrv::InitRestart;
        }
    }
    node->SendSDOTable(kSetup);

    std::uint8_t first[4] = {};
    if (node->ReadSDO(kIoObject, kFirstInputSub, 4, first, false) != 0) {
        firstInput_ = static_cast<std::uint32_t>(first[0]) | static_cast<std::uint32_t>(first[1]) << 8 |
                      static_cast<std::uint32_t>(first[2]) << 16 | static_cast<std::uint32_t>(first[3]) << 24;
    } else {
        // Waiting for a word that was never read would keep the keypad dead: the present inputs stand in.
        firstInput_ = boardWord();
        Log(1, "First IN not readable, inputs 0x%X taken", firstInput_);
    }
    Log(3, "First IN: %X", firstInput_);
    // Seeds the edge detection: a button held at the start gives no press command, but its later
    // release still counts.
    lastWord_ = firstInput_;
    for (int b = 0; b < vzb238::kButtons; ++b) buttons_[b] = (firstInput_ >> b) & 1;
    return qvfdrv::InitOk;
}
