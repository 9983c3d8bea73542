/*
 * Runs four heater zones, each with one 8-byte input PDO and one output PDO. Set points and
 * temperatures are bound straight to the first word of a zone's image, while Process writes the
 * "Alarm_1" threshold into the last word. The "Alarm_2" level goes by SDO when it changes, and
 * InitDevice sends it again if the device holds another value. InitDevice also compares the
 * configuration file's name with the one stored in the device and loads the file only when they
 * differ, so values given to SetValues before it take part in the start-up.
 */
#include "drivers/gfx4.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "automation/acc_dev.h"
#include "drivers/gfx4_tables.h"

std::string gfx4::DictionaryName(const std::string& path) {
    const std::size_t slash = path.find('/');
    if (slash == std::string::npos) return {};
    // The cut to 16 characters comes before the search for the dot, so a dot beyond them has no
    // effect. "cfg/zones_a.ccr" gives "zones_a"; with "a/b/c.x" the first slash counts and the
    // name is "b/c".
    std::string name = path.substr(slash + 1, kNameSize);
    const std::size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

GFX4* GFX4::Create(const char* nodeName, int unit, const char* address) {
    return DeviceDriver::Create<GFX4>(nodeName, unit, address);
}

GFX4::GFX4(const char* nodeName, int unit, const char* address) : DeviceDriver(nodeName, unit) {
    static constexpr std::uint16_t kInputBase[gfx4::kZones] = {0x180, 0x280, 0x380, 0x480};
    static constexpr std::uint16_t kOutputBase[gfx4::kZones] = {0x200, 0x300, 0x400, 0x500};
    static const char* const kZoneTitles[gfx4::kZones] = {"Zone 1", "Zone 2", "Zone 3", "Zone 4"};
    CreateBusNode(address, accdev::kNodeGuarded, {}, "");
    if (node)
        for (int z = 0; z < gfx4::kZones; ++z) {
            node->AddRxPDO(in[z], kInputBase[z], accdev::kRxDirect);
            node->AddTxPDO(out[z], kOutputBase[z]);
        }
    AddSdoTable(gfx4::ParameterTable(), "ccr");
    std::vector<IO_MAP_ROW> rows;
    auto row = [&](std::int32_t kind, const void* p) { rows.push_back({kind, p}); };
    for (int z = 0; z < gfx4::kZones; ++z) {
        row(qvfdrv::kMapTitle, kZoneTitles[z]);
        row(qvfdrv::kMapOutputPdo + z, out[z]);
        // The rows of each PDO must add up to 64 bits. Here 16 + 16 + 3 + 4 + 9 = 48, which puts
        // "AL.threshold" on bytes 6 and 7, where Process writes it.
        row(16, "SetPoint");
        row(16, nullptr);
        row(3, nullptr);
        row(1, "Off");
        row(1, "Manual");
        row(1, nullptr);
        row(1, "Remote");
        row(9, nullptr);
        row(16, "AL.threshold");
        row(qvfdrv::kMapInputPdo + z, in[z]);
        row(16, "Temp.");
        for (const char* b : {"Alarm (1-4,HB)", "Low", "High", "ERR", "SBR", "Heating", "Cooling", "LBA", "AL1",
                              "AL2", "AL3", "AL4", "ALHB", "Off", "Manual", "Remote"})
            row(1, b);
        row(16, nullptr);
        row(16, "Active set");
    }
    row(0, nullptr);
    AddIoNames(rows.data());
}

GFX4::~GFX4() = default;

// The value travels as the zone and the number keeps its default 0, so a threshold other than 0
// needs SetValues.
int GFX4::Set(const char* key, const char* text, int value) { return SetValues(key, text, value); }

int GFX4::SetValues(const char* key, const char* text, std::int32_t zone, std::int32_t number) {
    if (KeyIs(key, "ConfigFile")) {
        // Only stored here and used at the next InitDevice. A null text empties it, and InitDevice
        // then leaves the device's parameters alone.
        configFile_ = text ? std::string(text).substr(0, 259) : std::string();
    } else if (KeyIs(key, "Alarm_1")) {
        // The cycle puts the whole word into the zone's output PDO.
        if (zone >= 1 && zone <= gfx4::kZones) alarm1_[zone - 1] = static_cast<std::uint16_t>(number);
    } else if (KeyIs(key, "Alarm_2")) {
        if (zone >= 1 && zone <= gfx4::kZones) {
            const auto v = static_cast<std::uint16_t>(number);
            // Only a change is written, so repeated calls with the same level cause no bus
            // traffic.
            if (v != al2Level_[zone - 1]) {
                al2Level_[zone - 1] = v;
                WriteValue(gfx4::kAl2Level, static_cast<std::uint8_t>(zone), 2, v);
            }
        }
    }
    return 1;
}

void GFX4::Process() {
    for (int z = 0; z < gfx4::kZones; ++z) {
        // One read of the shared value, so both bytes belong to the same threshold even if
        // SetValues changes it meanwhile. The low byte goes first, as CANopen orders it: 0x0123
        // becomes 0x23, 0x01.
        const std::uint16_t v = alarm1_[z];
        out[z][6] = static_cast<std::uint8_t>(v);
        out[z][7] = static_cast<std::uint8_t>(v >> 8);
    }
}

int GFX4::BindAxisInput(int, const char*, ImageVar<std::uint8_t>*) { return 0; }

void GFX4::BindDigitalInput(int zone, int point, ImageVar<std::uint8_t>*) {
    Log(1, "Digital input %d:%d: the heater controller has no digital points", zone, point);
}

void GFX4::BindDigitalOutput(int zone, int point, ImageVar<std::uint8_t>*) {
    Log(1, "Digital output %d:%d: the heater controller has no digital points", zone, point);
}

void GFX4::BindAnalogInput(int zone, int point, ImageVar<std::int16_t>* variable) {
    if (zone < 1 || zone > gfx4::kZones || point != 0) {
        Log(1, "Analog input %d:%d: no such zone", zone, point);
        return;
    }
    // The word is bytes 0 and 1 of the zone's PDO, the "Temp." of the map; zone 3 reads in[2].
    BindInput16(variable, reinterpret_cast<const std::uint16_t*>(in[zone - 1]));
}

void GFX4::BindAnalogOutput(int zone, int point, ImageVar<std::int16_t>* variable) {
    if (zone < 1 || zone > gfx4::kZones || point != 0) {
        Log(1, "Analog output %d:%d: no such zone", zone, point);
        return;
    }
    BindOutput16(reinterpret_cast<std::uint16_t*>(out[zone - 1]), variable);
}

bool GFX4::readDictionaryName(char (&name)[gfx4::kNameSize + 1]) {
    std::memset(name, 0, sizeof name);
    bool ok = true;
    for (int zone = 1; zone <= gfx4::kZones; ++zone)
        for (int k = 0; k < 2; ++k) {
            // The 16 characters lie in pairs over two objects with one subindex per zone: zone 3
            // with the second object holds characters 10 and 11. writeDictionaryName must use the
            // same layout.
            char* part = name + (zone - 1) * 4 + k * 2;
            if (node->ReadSDOWithLayout(gfx4::kNameObjects[k], static_cast<std::uint8_t>(zone), 2, part, "2") != 2)
                ok = false;
        }
    // Terminates the name even after a failed read, since InitDevice logs it in that case too.
    name[gfx4::kNameSize] = 0;
    return ok;
}

void GFX4::writeDictionaryName(const std::string& name) {
    // Zero padding makes a short name overwrite all 16 characters, so no rest of a longer old name
    // stays behind.
    char bytes[gfx4::kNameSize] = {};
    std::memcpy(bytes, name.data(), name.size() < gfx4::kNameSize ? name.size() : gfx4::kNameSize);
    for (int zone = 1; zone <= gfx4::kZones; ++zone)
        for (int k = 0; k < 2; ++k)
            node->SendSDOWithLayout(gfx4::kNameObjects[k], static_cast<std::uint8_t>(zone), 2,
                                    bytes + (zone - 1) * 4 + k * 2, "2");
}

int GFX4::InitDevice() {
    char v[5] = {};
    node->ReadSDO(0x100A, 0, 4, v, true);
    std::snprintf(version, sizeof version, "GFX4 V%c%c%c%c", v[0], v[1], v[2], v[3]);

    for (int zone = 1; zone <= gfx4::kZones; ++zone) {
        std::uint16_t level = 0;
        node->ReadSDO(gfx4::kAl2Level, static_cast<std::uint8_t>(zone), 2, &level, true);
        // 0 stands for no level asked for, and the device then keeps its own.
        const std::uint16_t wanted = al2Level_[zone - 1];
        if (wanted != 0 && wanted != level) WriteValue(gfx4::kAl2Level, static_cast<std::uint8_t>(zone), 2, wanted);
    }
    if (configFile_.empty()) return qvfdrv::InitOk;

    const std::string wanted = gfx4::DictionaryName(configFile_);
    char held[gfx4::kNameSize + 1];
    // A name that could not be read counts as another one: the file is sent again.
    if (!readDictionaryName(held)) {
        Log(1, "GFX4 dictionary name not readable");
    } else if (std::strncmp(wanted.c_str(), held, gfx4::kNameSize) == 0) {
        return qvfdrv::InitOk;
    }
    Log(1, "GFX4 send dict (%s!=%s)", wanted.c_str(), held);
    const int result = LoadSdoConfig(configFile_.c_str(), false, nullptr);
    // The name is written only after the whole file went through. After a failed load the device
    // does not carry the new name, so the next start does not take the file as already loaded.
    if (result != 0) return result;
    writeDictionaryName(wanted);
    return qvfdrv::InitOk;
}
