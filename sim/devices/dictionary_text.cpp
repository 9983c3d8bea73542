/*
 * Builds dictionary descriptions as text, one entry per line with index, sub-index, type, access
 * and initial value. Both builders return a fragment ending in a newline, so a caller can append
 * them to its own entries before the whole is parsed. The node id stays symbolic as $NODEID, which
 * keeps the text the same for every node.
 */
#include "sim/devices/dictionary_text.h"

#include <cstdio>

namespace qv::sim::odtext {

namespace {
// Text beyond 95 characters is cut without an error, so a longer format needs a larger buffer.
std::string line(const char* format, unsigned a, unsigned b, unsigned c = 0) {
    char text[96];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}
}  // namespace

std::string identity(std::uint32_t deviceType, const std::string& deviceName, std::uint32_t vendor,
                     std::uint32_t product, std::uint32_t revision) {
    std::string s;
    s += line("0x1000 0 u32 ro 0x%08X\n", deviceType, 0);
    s += "0x1001 0 u8 ro 0\n";
    s += "0x1008 0 str const \"" + deviceName + "\"\n";
    s += "0x100C 0 u16 rw 0\n0x100D 0 u8 rw 0\n";
    s += "0x1010 0 u8 ro 1\n0x1010 1 u32 rw 1\n";
    s += "0x1014 0 u32 ro $NODEID+0x80\n";
    s += "0x1016 0 u8 ro 1\n0x1016 1 u32 rw 0\n0x1017 0 u16 rw 0\n";
    s += "0x1018 0 u8 ro 4\n";
    s += line("0x1018 1 u32 ro 0x%08X\n0x1018 2 u32 ro 0x%08X\n", vendor, product);
    s += line("0x1018 3 u32 ro 0x%08X\n0x1018 4 u32 ro 0\n", revision, 0);
    return s;
}

std::string pdo(bool receive, int number, std::uint32_t cobBase, std::uint8_t transmissionType,
                const std::vector<std::uint32_t>& mapping, int entries) {
    static const unsigned kRxDefault[4] = {0x200, 0x300, 0x400, 0x500};
    static const unsigned kTxDefault[4] = {0x180, 0x280, 0x380, 0x480};
    const unsigned comm = (receive ? 0x1400u : 0x1800u) + unsigned(number - 1);
    const unsigned map = (receive ? 0x1600u : 0x1A00u) + unsigned(number - 1);
    // With cobBase 0, receive PDO 2 gets 0x80000300 and PDO 5 only 0x80000000; number must be at
    // least 1 because it indexes the tables.
    const unsigned base = cobBase ? cobBase
                                  : 0x80000000u + (number <= 4 ? (receive ? kRxDefault : kTxDefault)[number - 1] : 0);
    std::string s;
    s += line("0x%04X 0 u8 ro %u\n", comm, receive ? 2 : 5);
    s += line("0x%04X 1 u32 rw $NODEID+0x%X\n", comm, base);
    s += line("0x%04X 2 u8 rw 0x%X\n", comm, transmissionType);
    if (!receive) s += line("0x%04X 3 u16 rw 0\n0x%04X 5 u16 rw 0\n", comm, comm);
    s += line("0x%04X 0 u8 rw %u\n", map, static_cast<unsigned>(mapping.size()));
    for (int i = 1; i <= entries; ++i) {
        // Subs beyond the given mapping still exist, as 0; a mapping longer than entries would
        // make sub 0 count subs that are not there.
        const std::uint32_t v = i <= static_cast<int>(mapping.size()) ? mapping[i - 1] : 0;
        s += line("0x%04X %u u32 rw 0x%08X\n", map, static_cast<unsigned>(i), v);
    }
    return s;
}

}  // namespace qv::sim::odtext
