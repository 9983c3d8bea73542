/*
 * Builds the object dictionary text of two PLC nodes and hands each out as a C string. Both go
 * through plc(), which writes identity, PDO and object lines in one layout, so they differ in name
 * and in the length and content of the status block. Each text is built on the first call and kept
 * in a function-local static, so the returned pointer stays valid and later calls return the same
 * one.
 */
#include "sim/devices/legacy_plc_dictionaries.h"

#include <cstdio>
#include <string>

#include "sim/devices/dictionary_text.h"

namespace qv::sim {

namespace {

std::string hexBytes(const std::uint8_t* bytes, std::size_t n) {
    std::string s;
    // Two hex digits and the terminating null fill this buffer exactly.
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        s += b;
    }
    return s;
}

std::string plc(const char* name, const std::uint8_t* status, std::size_t statusSize) {
    std::string s = odtext::identity(0, name);
    for (int n = 1; n <= 4; ++n) {
        // The base steps by 0x100 per PDO: n = 1 gives 0x180 and n = 4 gives 0x480, and the
        // receive side below runs from 0x200 to 0x500.
        s += odtext::pdo(false, n, 0x80 + 0x100 * unsigned(n), 0xFF,
                         {odtext::map(kPlcInputs, static_cast<std::uint8_t>(n), 64)}, 1);
        s += odtext::pdo(true, n, 0x100 + 0x100 * unsigned(n), 0xFF,
                         {odtext::map(kPlcOutputs, static_cast<std::uint8_t>(n), 64)}, 1);
    }
    s += "0x2000 0 u8 ro 4\n0x2100 0 u8 ro 4\n";
    for (int n = 1; n <= 4; ++n) {
        s += "0x2000 " + std::to_string(n) + " u64 ro 0\n";
        s += "0x2100 " + std::to_string(n) + " u64 rw 0\n";
    }
    s += "0x2510 0 dom ro " + hexBytes(status, statusSize) + "\n";
    s += "0x2500 0 dom rw\n";
    s += "0x4800 0 u8 rw 0\n";
    return s;
}

}  // namespace

const char* legacyMotionPlcDescription() {
    static const std::string text = [] {
        std::uint8_t status[20] = {};
        // High byte first: 105 becomes 0x00 at offset 18 and 0x69 at offset 19.
        status[18] = static_cast<std::uint8_t>(kMotionPlcFirmware >> 8);
        status[19] = static_cast<std::uint8_t>(kMotionPlcFirmware);
        return plc("Motion PLC", status, sizeof status);
    }();
    return text.c_str();
}

const char* legacyInkSupplyPlcDescription() {
    static const std::string text = [] {
        std::uint8_t status[28] = {};
        status[23] = 1;  // hardware type code
        status[26] = static_cast<std::uint8_t>(kInkSupplyPlcFirmware >> 8);
        status[27] = static_cast<std::uint8_t>(kInkSupplyPlcFirmware);
        return plc("InkSupply PLC", status, sizeof status);
    }();
    return text.c_str();
}

}  // namespace qv::sim
