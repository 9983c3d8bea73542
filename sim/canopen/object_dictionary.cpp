/*
 * Turns a text description into a table of typed entries and gives access to them by index and
 * sub-index. Each value is held as little-endian bytes, next to the bytes a reset returns to. The
 * parser checks a line completely before storing its entry, and the first bad line ends the whole
 * parse. The numeric accessors work on those bytes and leave strings and domains alone; access
 * rights are recorded here but not enforced by get or set.
 */
#include "sim/canopen/object_dictionary.h"

#include <charconv>
#include <sstream>

namespace qv::sim {

namespace {

// Size 0 marks a type without a fixed length. The same rows serve the parser, for names and
// ranges, and fixedSize(), so a new OdType needs a row here or its entries count as non-numeric.
struct TypeName {
    const char* name;
    OdType type;
    std::size_t size;
    bool isSigned;
};
constexpr TypeName kTypes[] = {
    {"u8", OdType::U8, 1, false},  {"u16", OdType::U16, 2, false}, {"u32", OdType::U32, 4, false},
    {"u64", OdType::U64, 8, false}, {"i8", OdType::I8, 1, true},    {"i16", OdType::I16, 2, true},
    {"i32", OdType::I32, 4, true},  {"i64", OdType::I64, 8, true},  {"str", OdType::Str, 0, false},
    {"dom", OdType::Dom, 0, false},
};

// Accepts decimal, 0x hex, a leading minus, and $NODEID alone or followed by '+' and a number. For
// node 5, "$NODEID+0x180" gives 5 + 384 = 389, which is 0x185. The result is only a 64-bit number;
// the caller checks that it fits its field.
bool parseNumber(std::string_view text, std::uint8_t nodeId, std::int64_t& out) {
    std::int64_t base = 0;
    constexpr std::string_view kNodeId = "$NODEID";
    if (text.substr(0, kNodeId.size()) == kNodeId) {
        base = nodeId;
        text.remove_prefix(kNodeId.size());
        if (text.empty()) {
            out = base;
            return true;
        }
        if (text[0] != '+') return false;
        text.remove_prefix(1);
    }
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    int radix = 10;
    // The prefix counts only with a digit position behind it: a bare "0x" stays decimal, stops at
    // the 'x' and is refused below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, radix);
    // Trailing characters are an error, so "12ab" is refused instead of being read as 12. A number
    // beyond 64 bits fails through ec.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    out = base + (negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value));
    return true;
}

// Reads two digits per byte without a prefix: "00112233" gives 00 11 22 33. Empty text succeeds
// and leaves the domain empty.
bool parseHexBytes(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint8_t b = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
        // A pair such as "1g" parses as 1 but stops after one character; the end check catches
        // that.
        if (ec != std::errc() || end != text.data() + i + 2) return false;
        out.push_back(b);
    }
    return true;
}

}  // namespace

std::size_t OdEntry::fixedSize() const {
    for (const auto& t : kTypes)
        if (t.type == type) return t.size;
    return 0;
}

std::optional<ObjectDictionary> ObjectDictionary::parse(std::string_view description, std::uint8_t nodeId,
                                                        std::string* error) {
    ObjectDictionary od;
    std::istringstream in{std::string(description)};
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) -> std::optional<ObjectDictionary> {
        if (error) *error = "line " + std::to_string(number) + ": " + why;
        return std::nullopt;
    };
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in an error matches the line in the
        // text.
        ++number;
        // getline splits at '\n' only, so text with CRLF line ends still carries the '\r' here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string fields;
        // The value of a string may hold blanks and '#': split it off first.
        std::string quoted;
        bool hasQuoted = false;
        if (auto q = line.find('"'); q != std::string::npos) {
            auto close = line.find('"', q + 1);
            if (close == std::string::npos) return fail("unterminated string");
            quoted = line.substr(q + 1, close - q - 1);
            hasQuoted = true;
            // Drops everything from the opening quote on, including whatever follows the closing
            // one, so only the four leading fields remain to be split into words.
            line.erase(q);
        }
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string indexText, subText, typeText, accessText, valueText;
        if (!(words >> indexText)) {
            if (hasQuoted) return fail("string without an entry");
            continue;
        }
        if (!(words >> subText >> typeText >> accessText)) return fail("expected index sub type access value");
        // The value may be left out: a number then becomes 0, and a string or domain starts empty.
        words >> valueText;
        std::string extra;
        if (words >> extra) return fail("unexpected '" + extra + "'");

        std::int64_t index = 0, sub = 0;
        // Checked while still 64 bits wide, because the casts at the end would cut 0x10000 down to
        // index 0.
        if (!parseNumber(indexText, nodeId, index) || index < 0 || index > 0xFFFF) return fail("bad index");
        if (!parseNumber(subText, nodeId, sub) || sub < 0 || sub > 0xFF) return fail("bad sub-index");
        const TypeName* type = nullptr;
        for (const auto& t : kTypes)
            if (typeText == t.name) type = &t;
        if (!type) return fail("unknown type '" + typeText + "'");
        OdEntry entry;
        entry.type = type->type;
        if (accessText == "ro") entry.access = OdAccess::ReadOnly;
        else if (accessText == "wo") entry.access = OdAccess::WriteOnly;
        else if (accessText == "rw") entry.access = OdAccess::ReadWrite;
        else if (accessText == "const") entry.access = OdAccess::Const;
        else return fail("unknown access '" + accessText + "'");

        if (type->type == OdType::Str) {
            if (!hasQuoted && !valueText.empty()) return fail("a string value is quoted");
            entry.value.assign(quoted.begin(), quoted.end());
        } else if (hasQuoted) {
            return fail("only str values are quoted");
        } else if (type->type == OdType::Dom) {
            if (!parseHexBytes(valueText, entry.value)) return fail("bad domain bytes");
        } else {
            std::int64_t v = 0;
            if (valueText.empty()) valueText = "0";
            if (!parseNumber(valueText, nodeId, v)) return fail("bad value '" + valueText + "'");
            // For i8 the limits are -128 and 127, for u8 0 and 255. Eight-byte types are left out
            // because a shift by 64 bits is undefined; they keep the 64-bit pattern of the parsed
            // number.
            if (type->size < 8) {
                std::int64_t lo = type->isSigned ? -(std::int64_t{1} << (8 * type->size - 1)) : 0;
                std::int64_t hi = type->isSigned ? (std::int64_t{1} << (8 * type->size - 1)) - 1
                                                 : (std::int64_t{1} << (8 * type->size)) - 1;
                if (v < lo || v > hi) return fail("value out of range");
            }
            // Lowest byte first: 0x185 as u32 is stored as 85 01 00 00. The length set here is the
            // one get() and set() go by later.
            for (std::size_t i = 0; i < type->size; ++i)
                entry.value.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
        }
        entry.initial = entry.value;
        // Assigning through operator[] is what lets a later line replace an earlier one with the
        // same key.
        od.entries_[{static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(sub)}] = std::move(entry);
    }
    return od;
}

OdEntry* ObjectDictionary::find(std::uint16_t index, std::uint8_t sub) {
    auto it = entries_.find({index, sub});
    return it == entries_.end() ? nullptr : &it->second;
}

const OdEntry* ObjectDictionary::find(std::uint16_t index, std::uint8_t sub) const {
    auto it = entries_.find({index, sub});
    return it == entries_.end() ? nullptr : &it->second;
}

bool ObjectDictionary::hasIndex(std::uint16_t index) const {
    // Keys sort by index, then sub, so the first key at or after sub 0 decides. An index that has
    // only sub 1 is still found, while a missing index lands on a higher one or on the end.
    auto it = entries_.lower_bound({index, 0});
    return it != entries_.end() && it->first.first == index;
}

// Signed values come back without sign extension: an i8 of -1 is stored as FF and read as 255, so
// the caller must widen it by the entry's type.
std::optional<std::uint64_t> ObjectDictionary::get(std::uint16_t index, std::uint8_t sub) const {
    const OdEntry* e = find(index, sub);
    if (!e || e->fixedSize() == 0) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < e->value.size(); ++i) v |= std::uint64_t{e->value[i]} << (8 * i);
    return v;
}

bool ObjectDictionary::set(std::uint16_t index, std::uint8_t sub, std::uint64_t value) {
    OdEntry* e = find(index, sub);
    if (!e || e->fixedSize() == 0) return false;
    // Writes only as many bytes as the entry has and drops the higher ones: 0x1234 into a u8
    // leaves 0x34.
    for (std::size_t i = 0; i < e->value.size(); ++i) e->value[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return true;
}

void ObjectDictionary::reset(bool communicationOnly) {
    for (auto& [key, entry] : entries_) {
        // A communication reset leaves application objects such as 0x6200 at their present values.
        if (communicationOnly && (key.first < 0x1000 || key.first > 0x1FFF)) continue;
        entry.value = entry.initial;
    }
}

void ObjectDictionary::keepValues() {
    // Overwrites the values from the description, so a later reset cannot bring those back.
    for (auto& [key, entry] : entries_) entry.initial = entry.value;
}

// The text holds $NODEID unresolved, so one description serves any node id given to parse().
const char* ObjectDictionary::standardDescription() {
    // The lines starting with '#' are part of the string and are removed by parse(). A mapping
    // value packs index, sub-index and length in bits: 0x62000108 is 0x6200 sub 1 with 8 bits, and
    // eight of those fill the 8 bytes of a frame. Bit 31 in a PDO's COB-id marks it as not in use,
    // so the third and fourth PDOs of each direction start switched off; for node 5,
    // $NODEID+0x80000400 becomes 0x80000405.
    return R"(# identity and monitoring
0x1000 0 u32 ro 0x00000191
0x1001 0 u8 ro 0
0x1008 0 str const "QV simulated I/O node"
0x100C 0 u16 rw 0
0x100D 0 u8 rw 0
0x1014 0 u32 ro $NODEID+0x80
0x1016 0 u8 ro 1
0x1016 1 u32 rw 0
0x1017 0 u16 rw 0
0x1018 0 u8 ro 4
0x1018 1 u32 ro 0x000000AB
0x1018 2 u32 ro 0x00000001
0x1018 3 u32 ro 0x00010000
0x1018 4 u32 ro 0x00000000
# receive PDOs
0x1400 0 u8 ro 2
0x1400 1 u32 rw $NODEID+0x200
0x1400 2 u8 rw 0xFF
0x1401 0 u8 ro 2
0x1401 1 u32 rw $NODEID+0x300
0x1401 2 u8 rw 0xFF
0x1402 0 u8 ro 2
0x1402 1 u32 rw $NODEID+0x80000400
0x1402 2 u8 rw 0xFF
0x1403 0 u8 ro 2
0x1403 1 u32 rw $NODEID+0x80000500
0x1403 2 u8 rw 0xFF
0x1600 0 u8 rw 8
0x1600 1 u32 rw 0x62000108
0x1600 2 u32 rw 0x62000208
0x1600 3 u32 rw 0x62000308
0x1600 4 u32 rw 0x62000408
0x1600 5 u32 rw 0x62000508
0x1600 6 u32 rw 0x62000608
0x1600 7 u32 rw 0x62000708
0x1600 8 u32 rw 0x62000808
0x1601 0 u8 rw 2
0x1601 1 u32 rw 0x22000120
0x1601 2 u32 rw 0x22000220
0x1602 0 u8 rw 0
0x1603 0 u8 rw 0
# transmit PDOs
0x1800 0 u8 ro 5
0x1800 1 u32 rw $NODEID+0x180
0x1800 2 u8 rw 0xFE
0x1800 5 u16 rw 0
0x1801 0 u8 ro 5
0x1801 1 u32 rw $NODEID+0x280
0x1801 2 u8 rw 0xFE
0x1801 5 u16 rw 0
0x1802 0 u8 ro 5
0x1802 1 u32 rw $NODEID+0x80000380
0x1802 2 u8 rw 0xFE
0x1802 5 u16 rw 0
0x1803 0 u8 ro 5
0x1803 1 u32 rw $NODEID+0x80000480
0x1803 2 u8 rw 0xFE
0x1803 5 u16 rw 0
0x1A00 0 u8 rw 8
0x1A00 1 u32 rw 0x60000108
0x1A00 2 u32 rw 0x60000208
0x1A00 3 u32 rw 0x60000308
0x1A00 4 u32 rw 0x60000408
0x1A00 5 u32 rw 0x60000508
0x1A00 6 u32 rw 0x60000608
0x1A00 7 u32 rw 0x60000708
0x1A00 8 u32 rw 0x60000808
0x1A01 0 u8 rw 2
0x1A01 1 u32 rw 0x21000120
0x1A01 2 u32 rw 0x21000220
0x1A02 0 u8 rw 0
0x1A03 0 u8 rw 0
# application
0x2000 0 dom rw
0x2100 0 u8 ro 2
0x2100 1 u32 ro 0
0x2100 2 u32 ro 0
0x2200 0 u8 ro 2
0x2200 1 u32 rw 0
0x2200 2 u32 rw 0
0x6000 0 u8 ro 8
0x6000 1 u8 ro 0
0x6000 2 u8 ro 0
0x6000 3 u8 ro 0
0x6000 4 u8 ro 0
0x6000 5 u8 ro 0
0x6000 6 u8 ro 0
0x6000 7 u8 ro 0
0x6000 8 u8 ro 0
0x6200 0 u8 ro 8
0x6200 1 u8 rw 0
0x6200 2 u8 rw 0
0x6200 3 u8 rw 0
0x6200 4 u8 rw 0
0x6200 5 u8 rw 0
0x6200 6 u8 rw 0
0x6200 7 u8 rw 0
0x6200 8 u8 rw 0
)";
}

}  // namespace qv::sim
