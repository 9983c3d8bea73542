/*
 * Ties program variables to the PDO bytes of an I/O board and carries its settings to object
 * 0x2011. Set and SetValues collect the settings in s_, and InitDevice sends them once RunVzbInit
 * has succeeded. Latch times and threshold actions can also change later: after the first
 * initialisation they are written at once. Other settings changed after that stay in s_ until
 * InitDevice runs again. The bound variables work directly on in and out, so no cycle code is
 * needed here.
 */
#include "drivers/vzb224.h"

#include <vector>

#include "automation/acc_dev.h"

namespace {
// Times travel in tens of milliseconds in one byte: longer ones take the longest the board can hold rather
// than wrapping to a short one.
std::uint8_t tens(std::int32_t ms) {
    // For example 25 ms gives 2, 2550 ms gives 255 and so does 4000 ms; zero and negative times
    // give 0.
    if (ms <= 0) return 0;
    return ms / 10 > 255 ? 255 : static_cast<std::uint8_t>(ms / 10);
}
}  // namespace

VZB224* VZB224::Create(const char* nodeName, int unit, const char* address) {
    return DeviceDriver::Create<VZB224>(nodeName, unit, address);
}

VZB224::VZB224(const char* nodeName, int unit, const char* address) : DeviceDriver(nodeName, unit) {
    CreateBusNode(address, accdev::kNodeGuarded, {9}, "VZB224");
    // Without a node the PDOs are not attached, but the image arrays and their names are still set
    // up. Rx and Tx are seen from this side: 0x180 and 0x280 are the CANopen bases for PDOs the
    // board transmits.
    if (node) {
        node->AddRxPDO(in[0], 0x180, 0);
        node->AddRxPDO(in[1], 0x280, accdev::kRxDirect);
        node->AddTxPDO(out[0], 0x200);
        node->AddTxPDO(out[1], 0x300);
    }
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    row(qvfdrv::kMapTitle, "Inputs");
    row(qvfdrv::kMapInputPdo + 0, in[0]);
    for (const char* p : {"D.IN:1", "D.IN:2", "D.IN:3", "D.IN:4", "D.IN:5", "D.IN:6", "D.IN:7", "D.IN:8"}) row(1, p);
    for (const char* p : {"D.IN:1-LATCH", "D.IN:2-LATCH", "D.IN:3-LATCH", "D.IN:4-LATCH", "D.IN:5-LATCH",
                          "D.IN:6-LATCH", "D.IN:7-LATCH", "D.IN:8-LATCH"})
        row(1, p);
    // Byte 2 has no names. The two analog latches are therefore bits 0 and 1 of byte 3, which
    // BindDigitalInput reaches as points 25 and 26.
    row(8, nullptr);
    row(1, "A.IN:1-LATCH");
    row(1, "A.IN:2-LATCH");
    row(qvfdrv::kMapInputPdo + 1, in[1]);
    row(16, "A.IN:1");
    row(16, "A.IN:2");
    row(qvfdrv::kMapTitle, "Outputs");
    row(qvfdrv::kMapOutputPdo + 0, out[0]);
    for (const char* p : {"D.OUT:1", "D.OUT:2", "D.OUT:3", "D.OUT:4"}) row(1, p);
    row(qvfdrv::kMapOutputPdo + 1, out[1]);
    row(16, "A.OUT:1");
    row(16, "A.OUT:2");
    row(0, nullptr);
    AddIoNames(rows.data());
    static const SDO_DICT_ROW kEmpty[] = {{0, 0, nullptr}};
    AddSdoTable(kEmpty, "ccr");
}

VZB224::~VZB224() = default;

int VZB224::Set(const char* key, const char* text, int value) { return SetValues(key, text, value); }

// v1 is the channel or point, counted from 1, for keys that have one; a number out of range
// changes nothing. Such calls and unknown keys return 1 as well.
int VZB224::SetValues(const char* key, const char* text, std::int32_t v1, std::int32_t v2, std::int32_t v3,
                      std::int32_t v4, std::int32_t v5) {
    if (KeyIs(key, "ConfigFile")) configFile_ = text ? text : "";
    else if (KeyIs(key, "A Refresh")) s_.analogRefresh = static_cast<std::uint8_t>(v1);
    else if (KeyIs(key, "D Refresh")) s_.digitalRefresh = static_cast<std::uint8_t>(v1);
    else if (KeyIs(key, "AI Filter")) s_.analogFilter = static_cast<std::uint8_t>(v1);
    else if (KeyIs(key, "DI Filter")) s_.digitalFilter = static_cast<std::uint8_t>(v1);
    else if (KeyIs(key, "AI Threshold")) {
        if (v1 >= 1 && v1 <= 2) s_.thresholds[v1 - 1] = v2;
    } else if (KeyIs(key, "AI Inhibit Time")) s_.analogInhibit = static_cast<std::uint16_t>(v1);
    else if (KeyIs(key, "DI Inhibit Time")) s_.digitalInhibit = static_cast<std::uint16_t>(v1);
    else if (KeyIs(key, "DO Keep Last On Error")) {
        // A cleared mask bit keeps the output's last state, a set one applies its bit in
        // errorValues. The defaults, mask 0xFFFF and values 0, switch the outputs off.
        if (v1 >= 1 && v1 <= 16) s_.errorMask &= static_cast<std::uint16_t>(~(1u << (v1 - 1)));
    } else if (KeyIs(key, "DO Set Value On Error")) {
        if (v1 >= 1 && v1 <= 16) {
            // Output 3 with value 1 gives bit 0x0004, set in both words; with value 0 it is set in
            // the mask and cleared in the values.
            const std::uint16_t bit = static_cast<std::uint16_t>(1u << (v1 - 1));
            s_.errorMask |= bit;
            s_.errorValues = v2 ? s_.errorValues | bit : s_.errorValues & ~bit;
        }
    } else if (KeyIs(key, "AO Keep Last On Error")) {
        if (v1 >= 1 && v1 <= 2) s_.analogOnError[v1 - 1] = 0;
    } else if (KeyIs(key, "AO Set Value On Error")) {
        if (v1 >= 1 && v1 <= 2) {
            s_.analogOnError[v1 - 1] = 1;
            s_.analogErrorValue[v1 - 1] = static_cast<std::int16_t>(v2);
        }
    } else if (KeyIs(key, "DI Set Latch Time")) {
        if (v1 >= 1 && v1 <= 8) {
            // A time of zero or less turns the latch off.
            s_.latchEnabled[v1 - 1] = v2 > 0 ? 1 : 0;
            s_.latchTime[v1 - 1] = tens(v2);
            if (initialised_) {
                // Input 1 uses sub-indices 40 and 48, input 8 uses 47 and 55. InitDevice computes
                // the same ones from an index starting at 0, so change both together.
                writeSetting(static_cast<std::uint8_t>(39 + v1), 1, s_.latchEnabled[v1 - 1]);
                writeSetting(static_cast<std::uint8_t>(47 + v1), 1, s_.latchTime[v1 - 1]);
            }
        }
    } else if (KeyIs(key, "AI Set Threshold Action")) {
        if (v1 >= 1 && v1 <= 2) {
            const int c = v1 - 1;
            const auto action = static_cast<std::uint8_t>(v2);
            const auto value = static_cast<std::int16_t>(v3);
            // The comparison below is made on the converted time: 100 ms and 105 ms are both 10,
            // so going from one to the other writes nothing.
            const auto time = tens(v4);
            const auto parameter = static_cast<std::uint8_t>(v5);
            // Before the first initialisation the values are kept; the initialisation sends them.
            const bool send = initialised_;
            // Each of the four values is compared and sent by itself, to spare needless SDO
            // transfers. Channel 2 uses sub-indices 57, 59, 61 and 63, as in InitDevice.
            if (action != s_.action[c]) {
                s_.action[c] = action;
                if (send) writeSetting(static_cast<std::uint8_t>(55 + v1), 1, action);
            }
            if (value != s_.actionValue[c]) {
                s_.actionValue[c] = value;
                if (send) writeSetting(static_cast<std::uint8_t>(57 + v1), 2, value);
            }
            if (time != s_.actionTime[c]) {
                s_.actionTime[c] = time;
                if (send) writeSetting(static_cast<std::uint8_t>(59 + v1), 1, time);
            }
            if (parameter != s_.actionParameter[c]) {
                s_.actionParameter[c] = parameter;
                if (send) writeSetting(static_cast<std::uint8_t>(61 + v1), 1, parameter);
            }
        }
    }
    return 1;
}

// The value is cut to its length, so a negative one goes out in two's complement without stray
// upper bytes: -1 in two bytes is 0xFFFF. Returns false when there is no node.
bool VZB224::writeSetting(std::uint8_t sub, std::uint8_t length, std::int32_t value) {
    std::uint32_t v = static_cast<std::uint32_t>(value);
    if (length == 1) v &= 0xFF;
    else if (length == 2) v &= 0xFFFF;
    return node && node->SendSDOValue(0x2011, sub, length, v, nullptr);
}

// The second column is the PDO number; the row of zeros ends the table.
void VZB224::TransmitTable(ACC_PDO_COMM (&rows)[3]) const {
    rows[0] = {2, 1, -1, 255, s_.digitalInhibit, 0};
    rows[1] = {2, 2, -1, 255, s_.analogInhibit, 0};
    rows[2] = {0, 0, 0, 0, 0, 0};
}

// All 64 bits of in[0] can be bound, not just the inputs: point 9 is bit 0 of byte 1,
// "D.IN:1-LATCH".
void VZB224::BindDigitalInput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 64) return;
    BindInputBit(variable, in[0] + (point - 1) / 8, (point - 1) % 8);
}

void VZB224::BindDigitalOutput(int, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 4) return;
    BindOutputBit(out[0], variable, point - 1);
}

// Point 2 is the word at bytes 2 and 3 of in[1].
void VZB224::BindAnalogInput(int, int point, ImageVar<std::int16_t>* variable) {
    if (point < 1 || point > 2) return;
    BindInput16(variable,
                reinterpret_cast<const std::uint16_t*>(in[1] + 2 * (point - 1)));
}

void VZB224::BindAnalogOutput(int, int point, ImageVar<std::int16_t>* variable) {
    if (point < 1 || point > 2) return;
    BindOutput16(reinterpret_cast<std::uint16_t*>(out[1] + 2 * (point - 1)),
                 variable);
}

int VZB224::InitDevice() {
    // Each board is configured from its own inhibit times.
    ACC_PDO_COMM transmit[3];
    // The recipe holds only a pointer to this table, so the table has to live until RunVzbInit
    // returns.
    TransmitTable(transmit);
    VzbInit recipe{"VZ224", "VZB224", false, {999, 0}, nullptr, transmit, configFile_.c_str()};
    int result = RunVzbInit(recipe);
    // After a failure no setting is sent and initialised_ keeps its value.
    if (result != qvfdrv::InitOk) return result;

    writeSetting(8, 1, s_.digitalRefresh);
    writeSetting(9, 1, s_.analogRefresh);
    writeSetting(10, 1, s_.digitalFilter);
    writeSetting(11, 1, s_.analogFilter);
    writeSetting(16, 2, s_.thresholds[0]);
    writeSetting(17, 2, s_.thresholds[1]);
    writeSetting(18, 2, s_.errorMask);
    writeSetting(19, 2, s_.errorValues);
    writeSetting(20, 1, s_.analogOnError[0]);
    writeSetting(21, 2, s_.analogErrorValue[0]);
    writeSetting(22, 1, s_.analogOnError[1]);
    writeSetting(23, 2, s_.analogErrorValue[1]);
    for (int i = 0; i < 8; ++i) {
        writeSetting(static_cast<std::uint8_t>(40 + i), 1, s_.latchEnabled[i]);
        writeSetting(static_cast<std::uint8_t>(48 + i), 1, s_.latchTime[i]);
    }
    for (int c = 0; c < 2; ++c) {
        writeSetting(static_cast<std::uint8_t>(56 + c), 1, s_.action[c]);
        writeSetting(static_cast<std::uint8_t>(58 + c), 2, s_.actionValue[c]);
        writeSetting(static_cast<std::uint8_t>(60 + c), 1, s_.actionTime[c]);
        writeSetting(static_cast<std::uint8_t>(62 + c), 1, s_.actionParameter[c]);
    }
    // Set after the last write: from now on SetValues sends changed latch times and threshold
    // actions itself. Nothing here takes it back, so it also holds during a later initialisation.
    initialised_ = true;
    return qvfdrv::InitOk;
}
