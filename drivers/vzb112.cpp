/*
 * Drives a modular I/O station whose slots are described by a layout text. The constructor turns
 * the text into module kinds, which then decide the I/O names, the points that may be bound and
 * the objects configured. Settings are only collected per slot until InitDevice runs; it checks
 * the firmware, waits for the modules, compares them with the layout and then writes the settings.
 * Bound variables work directly on the in and out images that the PDOs use. Slots and points count
 * from 1 in the calls and from 0 in the arrays.
 */
#include "drivers/vzb112.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"

namespace {
// The last three slots use the bases of the first three plus 0x40. As CANopen adds the node id to
// a base, ids must stay below 64: node 69 would put slot 1 at 0x1C5, the same identifier as slot 6
// of node 5.
constexpr std::uint16_t kInputBase[vzb112::kSlots] = {0x180, 0x280, 0x380, 0x480, 0x680, 0x1C0, 0x2C0, 0x3C0};
constexpr std::uint16_t kOutputBase[vzb112::kSlots] = {0x200, 0x300, 0x400, 0x500, 0x780, 0x240, 0x340, 0x440};

// Point names shared by every station: [slot][point].
struct PointNames {
    // The widths include the terminator: "D.OUT:8:16" needs 11 of its 12 bytes. Longer formats
    // would be cut by snprintf.
    char digitalIn[vzb112::kSlots][16][12];
    char digitalOut[vzb112::kSlots][16][12];
    char analogIn[vzb112::kSlots][4][12];
    char analogOut[vzb112::kSlots][4][12];
    char titles[vzb112::kSlots][4][28];
    PointNames() {
        for (int s = 0; s < vzb112::kSlots; ++s) {
            for (int p = 0; p < 16; ++p) {
                std::snprintf(digitalIn[s][p], 12, "D.IN:%d:%d", s + 1, p + 1);
                std::snprintf(digitalOut[s][p], 12, "D.OUT:%d:%d", s + 1, p + 1);
            }
            for (int p = 0; p < 4; ++p) {
                std::snprintf(analogIn[s][p], 12, "A.IN:%d:%d", s + 1, p + 1);
                std::snprintf(analogOut[s][p], 12, "A.OUT:%d:%d", s + 1, p + 1);
            }
            std::snprintf(titles[s][0], 28, "Digital in VZB106:%d", s + 1);
            std::snprintf(titles[s][1], 28, "Digital out VZB105:%d", s + 1);
            std::snprintf(titles[s][2], 28, "Mixed in/out VZB107:%d", s + 1);
            std::snprintf(titles[s][3], 28, "Analog in/out VZB131:%d", s + 1);
        }
    }
};
// Built on the first call and kept until the program ends, because the I/O map rows hold pointers
// into these arrays.
const PointNames& names() {
    static const PointNames n;
    return n;
}
}  // namespace

vzb112::Kind vzb112::KindOfCode(int code) {
    switch (code) {
    case 106: return DigitalIn;
    case 105: return DigitalOut;
    case 107: return Mixed;
    case 131: return Analog;
    default: return Empty;
    }
}

// Slots start as Empty, so a null or short layout leaves the rest unused. "1:106,3:131" makes slot
// 1 DigitalIn and slot 3 Analog. If a slot appears twice, the later entry wins.
void vzb112::ParseLayout(const char* layout, std::uint8_t (&kinds)[kSlots]) {
    for (auto& k : kinds) k = Empty;
    if (!layout) return;
    const std::size_t length = std::strlen(layout);
    // Entries sit six characters apart ("1:106,").
    for (std::size_t i = 0; i < kSlots && i * 6 < length; ++i) {
        int slot = 0, code = 0;
        // The fixed spacing needs one-digit slots and three-digit codes. An unreadable entry ends
        // the parsing but keeps what was read before it; a slot number out of range is merely
        // skipped.
        if (std::sscanf(layout + i * 6, "%d:%d", &slot, &code) != 2) break;
        if (slot >= 1 && slot <= kSlots) kinds[slot - 1] = KindOfCode(code);
    }
}

VZB112* VZB112::Create(const char* nodeName, int unit, const char* address, const char* layout) {
    return DeviceDriver::Create<VZB112>(nodeName, unit, address, layout);
}

VZB112::VZB112(const char* nodeName, int unit, const char* address, const char* layout)
    : DeviceDriver(nodeName, unit) {
    std::uint8_t kinds[vzb112::kSlots];
    // The layout comes first, since the kinds are needed for the module table, the bus node and
    // the I/O map below.
    vzb112::ParseLayout(layout, kinds);
    for (int s = 0; s < vzb112::kSlots; ++s) modules_[s].kind = kinds[s];
    CreateBusNode(address, accdev::kNodeGuarded,
                  {kinds[0], kinds[1], kinds[2], kinds[3], kinds[4], kinds[5], kinds[6], kinds[7]}, "VZB112");
    if (node) {
        // PDOs are added for all slots, even empty ones, so the slot number always matches its
        // position in the images and base tables.
        for (int s = 0; s < vzb112::kSlots; ++s) node->AddRxPDO(in[s], kInputBase[s], accdev::kRxDirect);
        for (int s = 0; s < vzb112::kSlots; ++s) node->AddTxPDO(out[s], kOutputBase[s]);
    }
    const PointNames& n = names();
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    for (int s = 0; s < vzb112::kSlots; ++s) {
        switch (kinds[s]) {
        case vzb112::DigitalIn:
            row(qvfdrv::kMapTitle, n.titles[s][0]);
            row(qvfdrv::kMapInputPdo + s, in[s]);
            for (int p = 0; p < 16; ++p) row(1, n.digitalIn[s][p]);
            break;
        case vzb112::DigitalOut:
            row(qvfdrv::kMapTitle, n.titles[s][1]);
            row(qvfdrv::kMapOutputPdo + s, out[s]);
            for (int p = 0; p < 16; ++p) row(1, n.digitalOut[s][p]);
            break;
        case vzb112::Mixed:
            row(qvfdrv::kMapTitle, n.titles[s][2]);
            break;
        case vzb112::Analog:
            row(qvfdrv::kMapTitle, n.titles[s][3]);
            row(qvfdrv::kMapInputPdo + s, in[s]);
            // Four values of 16 bits fill the eight bytes of a PDO; the digital slots list 16
            // single bits instead.
            for (int p = 0; p < 4; ++p) row(16, n.analogIn[s][p]);
            row(qvfdrv::kMapOutputPdo + s, out[s]);
            for (int p = 0; p < 4; ++p) row(16, n.analogOut[s][p]);
            break;
        default: break;
        }
    }
    row(0, nullptr);
    AddIoNames(rows.data());
}

VZB112::~VZB112() = default;

// The single number is passed on as the slot, not as a setting's value.
int VZB112::Set(const char* key, const char* text, int value) { return SetValues(key, text, value); }

int VZB112::SetValues(const char* key, const char* text, std::int32_t slot, std::int32_t v1, std::int32_t v2) {
    (void)text;
    if (slot > vzb112::kSlots) return 1;
    // Slot 0 or a negative one applies the setting to all slots, while a slot above the last is
    // ignored and still returns 1.
    if (slot <= 0) {
        for (int s = 1; s <= vzb112::kSlots; ++s) apply(s, key, v1, v2);
    } else {
        apply(slot, key, v1, v2);
    }
    return 1;
}

void VZB112::apply(int slot, const char* key, std::int32_t v1, std::int32_t v2) {
    // There is no range check here; SetValues must pass 1 to kSlots. The values are only stored,
    // so a change made after the start reaches the module at the next InitDevice.
    Module& m = modules_[slot - 1];
    if (KeyIs(key, "A Refresh")) m.analogRefresh = static_cast<std::uint8_t>(v1);
    else if (KeyIs(key, "D Refresh")) m.digitalRefresh = static_cast<std::uint8_t>(v1);
    else if (KeyIs(key, "AI Threshold")) {
        if (v1 >= 1 && v1 <= 4) m.thresholds[v1 - 1] = v2;
    } else if (KeyIs(key, "AI Filter")) m.analogFilter = static_cast<std::uint8_t>(v1);
    else if (KeyIs(key, "AI Inhibit Time")) m.analogInhibit = static_cast<std::uint16_t>(v1);
    else if (KeyIs(key, "DI Filter")) m.digitalFilter = static_cast<std::uint8_t>(v1);
    else if (KeyIs(key, "DI Inhibit Time")) m.digitalInhibit = static_cast<std::uint16_t>(v1);
    else if (KeyIs(key, "DO Keep Last On Error")) {
        // A cleared mask bit stands for keeping the last state; point 1 is bit 0. The matching bit
        // in errorValues is left alone.
        if (v1 >= 1 && v1 <= 16) m.errorMask &= static_cast<std::uint16_t>(~(1u << (v1 - 1)));
    } else if (KeyIs(key, "DO Set Value On Error")) {
        if (v1 >= 1 && v1 <= 16) {
            const std::uint16_t bit = static_cast<std::uint16_t>(1u << (v1 - 1));
            m.errorMask |= bit;
            // For point 3 the bit is 0x0004: it is set in the mask in either case, and in the
            // values only if v2 is not 0, so v2 = 0 selects off as the error state.
            m.errorValues = v2 ? m.errorValues | bit : m.errorValues & ~bit;
        }
    }
}

bool VZB112::slotHas(int slot, std::uint8_t a, std::uint8_t b) const {
    // Checked before the array access; the Bind methods rely on this to refuse a bad slot before
    // they index the images.
    if (slot < 1 || slot > vzb112::kSlots) return false;
    const std::uint8_t k = modules_[slot - 1].kind;
    return k == a || k == b;
}

void VZB112::BindDigitalInput(int slot, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 16 || !slotHas(slot, vzb112::DigitalIn, vzb112::Mixed)) {
        Log(1, "D.IN:%d:%d: no such point", slot, point);
        return;
    }
    // Point 11 lands in byte 1, bit 2, since 10 / 8 is 1 and 10 % 8 is 2.
    BindInputBit(variable, in[slot - 1] + (point - 1) / 8, (point - 1) % 8);
}

void VZB112::BindDigitalOutput(int slot, int point, ImageVar<std::uint8_t>* variable) {
    if (point < 1 || point > 16 || !slotHas(slot, vzb112::DigitalOut, vzb112::Mixed)) {
        Log(1, "D.OUT:%d:%d: no such point", slot, point);
        return;
    }
    BindOutputBit(out[slot - 1] + (point - 1) / 8, variable, (point - 1) % 8);
}

void VZB112::BindAnalogInput(int slot, int point, ImageVar<std::int16_t>* variable) {
    if (!slotHas(slot, vzb112::Analog, vzb112::Mixed)) {
        Log(1, "A.IN:%d:%d: no such point", slot, point);
        return;
    }
    const bool analog = modules_[slot - 1].kind == vzb112::Analog;
    if (point < 1 || point > (analog ? 4 : 2)) return;
    // An Analog module's points 1 to 4 use words 0 to 3. On a Mixed module, points 1 and 2 use
    // words 2 and 3, bytes 4 to 7, because the digital points occupy the start of the image.
    const int word = analog ? point - 1 : point + 1;
    BindInput16(variable, reinterpret_cast<const std::uint16_t*>(in[slot - 1] + 2 * word));
}

void VZB112::BindAnalogOutput(int slot, int point, ImageVar<std::int16_t>* variable) {
    if (!slotHas(slot, vzb112::Analog, vzb112::Mixed)) {
        Log(1, "A.OUT:%d:%d: no such point", slot, point);
        return;
    }
    const bool analog = modules_[slot - 1].kind == vzb112::Analog;
    if (point < 1 || point > (analog ? 4 : 2)) return;
    const int word = analog ? point - 1 : point + 1;
    // Same word layout as for the inputs, so the two methods must be changed together.
    BindOutput16(reinterpret_cast<std::uint16_t*>(out[slot - 1] + 2 * word), variable);
}

// The slot counts from 1 and is added to the base of the module kind: a digital input in slot 3 is
// configured at 0x2023. Sub-indexes are written in decimal, so 16 means 0x10.
void VZB112::configure(int s) {
    const Module& m = modules_[s - 1];
    auto write = [&](std::uint16_t index, std::uint8_t sub, std::uint8_t length, std::uint32_t value) {
        // The value is masked to the length sent, which also strips the sign extension of a
        // negative threshold: -1 goes out as 0xFFFF in two bytes.
        node->SendSDOValue(index, sub, length, length == 1 ? value & 0xFF : value & 0xFFFF, nullptr);
    };
    switch (m.kind) {
    case vzb112::DigitalIn:
        write(0x2020 + s, 3, 1, m.digitalRefresh);
        write(0x2020 + s, 4, 1, m.digitalFilter);
        break;
    case vzb112::DigitalOut:
        write(0x2030 + s, 3, 1, m.digitalRefresh);
        write(0x2030 + s, 4, 2, m.errorMask);
        write(0x2030 + s, 5, 2, m.errorValues);
        break;
    case vzb112::Mixed:
        write(0x2010 + s, 15, 1, m.analogInhibit);
        write(0x2010 + s, 16, 2, static_cast<std::uint32_t>(m.thresholds[0]));
        write(0x2010 + s, 17, 2, static_cast<std::uint32_t>(m.thresholds[1]));
        break;
    case vzb112::Analog:
        write(0x2040 + s, 9, 1, m.analogRefresh);
        write(0x2040 + s, 10, 1, m.analogFilter);
        write(0x2040 + s, 12, 1, m.analogInhibit);
        for (int t = 0; t < 4; ++t) write(0x2040 + s, static_cast<std::uint8_t>(13 + t), 1, static_cast<std::uint32_t>(m.thresholds[t]));
        break;
    default: break;
    }
}

int VZB112::InitDevice() {
    char v[5] = {};
    node->ReadSDO(0x100A, 0, 4, v, true);
    firmwareVersion = 0;
    // Reads leading digits only: "0105" gives 105, and an empty answer gives 0, so any file with a
    // positive version then counts as newer.
    for (int i = 0; i < 4 && v[i] >= '0' && v[i] <= '9'; ++i) firmwareVersion = firmwareVersion * 10 + (v[i] - '0');
    std::snprintf(version, sizeof version, "VZB112 V%c%c%c%c", v[0], v[1], v[2], v[3]);

    std::string file;
    const int fileVersion = node->FindFirmwareFile(file);
    if (fileVersion > firmwareVersion && node->UpdateFirmware(nullptr) != 0) {
        Log(1, "Firmware update %d -> %d (%s)", firmwareVersion, fileVersion, file.c_str());
        // The bus is stopped before the file is transferred, and the start is then repeated from
        // the beginning.
        FieldBus::Stop();
        node->UpdateFirmware(file.c_str());
        return qvfdrv::InitRestart;
    }

    for (int s = 1; s <= vzb112::kSlots; ++s) {
        std::int32_t kind = 0;
        // The waiting time counts per slot, so one slow module does not use up the time of the
        // next.
        std::uint32_t waited = 0;
        for (;;) {
            kind = 0;
            // A failed read counts as kind 0 and is not retried; only an explicit kNotReady answer
            // leads to waiting.
            if (!ReadValue(0x2000, static_cast<std::uint8_t>(s), 1, kind)) kind = 0;
            kind &= 0xFF;
            if (kind != vzb112::kNotReady) break;
            if (waited >= vzb112::kNotReadyLimitMs) {
                Log(1, "Slot %d: module not ready after %u ms", s, waited);
                return qvfdrv::InitFailed;
            }
            drivers::Sleep(vzb112::kNotReadyIntervalMs);
            waited += vzb112::kNotReadyIntervalMs;
        }
        reported_[s - 1] = static_cast<std::uint8_t>(kind);
    }
    // A module other than the layout's would be configured by one kind and bound by another: refuse the start.
    // A module in a slot the layout leaves empty is not used.
    bool mismatch = false;
    for (int s = 1; s <= vzb112::kSlots; ++s) {
        const std::uint8_t expected = modules_[s - 1].kind;
        // The device's byte is compared directly with the Kind value, so the enum's numbers must
        // stay those the station reports. All slots are checked before the start is refused, so
        // the log names each mismatch.
        if (expected != vzb112::Empty && reported_[s - 1] != expected) {
            Log(1, "Slot %d: module kind %d, layout kind %d", s, reported_[s - 1], expected);
            mismatch = true;
        }
    }
    if (mismatch) return qvfdrv::InitFailed;
    for (int s = 1; s <= vzb112::kSlots; ++s) configure(s);
    return qvfdrv::InitOk;
}
