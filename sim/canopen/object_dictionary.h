#pragma once
// The object dictionary of a simulated CANopen node, built from a small text description: one
// entry per line, "index sub type access value", for example
//   0x1017 0 u16 rw 500
//   0x1800 1 u32 rw $NODEID+0x180
//   0x1008 0 str ro "IO module"
//   0x2000 0 dom rw 00112233
// Types u8 u16 u32 u64 i8 i16 i32 i64 str dom; access ro, wo, rw, const. '#' starts a comment.
// A later line for the same index and sub replaces the earlier one.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::sim {

enum class OdType { U8, U16, U32, U64, I8, I16, I32, I64, Str, Dom };
enum class OdAccess { ReadOnly, WriteOnly, ReadWrite, Const };

struct OdEntry {
    OdType type = OdType::U8;
    OdAccess access = OdAccess::ReadWrite;
    std::vector<std::uint8_t> value;
    std::vector<std::uint8_t> initial;

    // Bytes of a fixed-size type, 0 for strings and domains.
    std::size_t fixedSize() const;
    bool readable() const { return access != OdAccess::WriteOnly; }
    bool writable() const { return access == OdAccess::ReadWrite || access == OdAccess::WriteOnly; }
};

class ObjectDictionary {
public:
    // Null with a reason in `error` (line number and what is wrong) for a bad description.
    static std::optional<ObjectDictionary> parse(std::string_view description, std::uint8_t nodeId,
                                                 std::string* error = nullptr);
    // The communication objects of a small I/O node: identity, guarding, heartbeat, four receive
    // and four transmit PDOs (the first of each mapped to 0x6200 and 0x6000 subs 1 to 8, the
    // second to 0x2200 and 0x2100 subs 1 and 2) and a 64-byte domain at 0x2000.
    static const char* standardDescription();

    OdEntry* find(std::uint16_t index, std::uint8_t sub);
    const OdEntry* find(std::uint16_t index, std::uint8_t sub) const;
    bool hasIndex(std::uint16_t index) const;

    // Little-endian value of a numeric entry; null when absent.
    std::optional<std::uint64_t> get(std::uint16_t index, std::uint8_t sub) const;
    // False when absent or not numeric; keeps the entry's size.
    bool set(std::uint16_t index, std::uint8_t sub, std::uint64_t value);

    // Back to the described values: all entries, or those of the communication area (0x1000-0x1FFF).
    void reset(bool communicationOnly);
    // The present values become those a reset returns to (a device's "save").
    void keepValues();

    // Every entry in index and sub-index order.
    template <class F>
    void forEach(F&& f) const {
        for (const auto& [key, entry] : entries_) f(key.first, key.second, entry);
    }

private:
    std::map<std::pair<std::uint16_t, std::uint8_t>, OdEntry> entries_;
};

}  // namespace qv::sim
