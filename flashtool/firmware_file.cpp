/*
 * Turns the text of an S-record file into the list of records a node is sent, rejecting the file
 * at the first fault. loadFirmwareFile reads the whole file, gives each line to parseLine, keeps
 * the records isSent accepts and stops at the first end record. placeSingleByteRecords then shifts
 * bytes between neighbours, which has to wait until the list is complete because a neighbour may
 * stand later in the file. The plan receives its records last, so a rejected file leaves it
 * without records.
 */
#include "flashtool/firmware_file.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sys/stat.h>

#include "corelib/utils/srecord.h"

namespace qv::flash {

namespace {

// Firmware for a CAN node is small; anything larger is not an image for it.
constexpr std::uintmax_t kMaxFileSize = 64u << 20;

using qv::srecord::addressBytesOf;
using qv::srecord::isDataType;
using qv::srecord::isEndType;

std::optional<std::uint8_t> hexPair(const std::string& line, std::size_t at) {
    if (at + 1 >= line.size()) return std::nullopt;
    int hi = qv::srecord::hexDigit(line[at]), lo = qv::srecord::hexDigit(line[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<std::uint8_t>(hi * 16 + lo);
}

// A non-empty error marks the line as rejected; the record may then be only partly filled.
struct ParsedLine {
    FirmwareRecord record;
    std::string error;
};

ParsedLine parseLine(const std::string& line) {
    ParsedLine out;
    if (line.empty() || line[0] != 'S') {
        out.error = "line does not begin with 'S'";
        return out;
    }
    if (line.size() < 2 || addressBytesOf(line[1]) < 0) {
        out.error = "unknown record type";
        return out;
    }
    FirmwareRecord& r = out.record;
    r.type = line[1];
    auto count = hexPair(line, 2);
    if (!count) {
        out.error = "bad count";
        return out;
    }
    // The S, the type and two count digits make 4 characters, and each counted byte adds two:
    // S9030000FC has count 3 and ends at 10.
    std::size_t end = 4 + 2 * static_cast<std::size_t>(*count);
    if (line.size() < end) {
        out.error = "record shorter than its count";
        return out;
    }
    for (std::size_t i = end; i < line.size(); ++i) {
        if (line[i] != ' ' && line[i] != '\t') {
            out.error = "characters after the checksum";
            return out;
        }
    }
    // The count covers address, data and checksum, so width + 1 is the least it can be. Only data
    // records and S0 may carry more; other types must match it exactly.
    int width = addressBytesOf(r.type);
    int minimum = width + 1;
    bool fixed = !isDataType(r.type) && r.type != '0';
    if (*count < minimum || (fixed && *count != minimum)) {
        out.error = fmt::format("count {} does not fit an S{} record", *count, r.type);
        return out;
    }
    if (*count > kMaxRecordCount) {
        out.error = fmt::format("count {} exceeds the boot loader's limit of {}", *count, kMaxRecordCount);
        return out;
    }
    // The sum covers the count, address and data but not the last byte, which is the checksum
    // itself: the low eight bits inverted must equal that byte. For S9030000FC the sum is 03 and
    // its inverse FC.
    std::uint8_t sum = *count;
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < *count; ++i) {
        auto b = hexPair(line, 4 + 2 * static_cast<std::size_t>(i));
        if (!b) {
            out.error = "bad hexadecimal digits";
            return out;
        }
        bytes.push_back(*b);
        if (i + 1 < *count) sum = static_cast<std::uint8_t>(sum + *b);
    }
    if (static_cast<std::uint8_t>(~sum) != bytes.back()) {
        out.error = "wrong checksum";
        return out;
    }
    bytes.pop_back();
    for (int i = 0; i < width; ++i) r.address = (r.address << 8) | bytes[static_cast<std::size_t>(i)];
    r.data.assign(bytes.begin() + width, bytes.end());
    return out;
}

// Records that are sent as the node has always received them: data, the S5 count, S7 and S9.
// S0 headers, S6 counts, S8 and empty S2 records carry nothing the node stores.
bool isSent(const FirmwareRecord& r) {
    if (isDataType(r.type)) return !r.data.empty();
    return r.type == '5' || r.type == '7' || r.type == '9';
}

// The count byte that leads the record on the bus.
std::uint8_t wireCount(const FirmwareRecord& r) {
    // The 1 stands for the checksum, which wireBytes does not append, so the count is one more
    // than the bytes that follow it.
    return static_cast<std::uint8_t>(r.addressBytes() + r.data.size() + 1);
}

// A record with one data byte (count 4) would read as the end marker 0x04 on the bus, so its byte travels
// in the record that is contiguous with it in address, wherever that record stands in the file.
bool placeSingleByteRecords(std::vector<FirmwareRecord>& records, std::string& reason) {
    // Where each record starts and ends, per record type, kept up to date as bytes move between records.
    using Key = std::pair<char, std::uint64_t>;
    // emplace keeps the record indexed first for a key, so a second one with the same start or end
    // is not found. The 64-bit key keeps an end past 0xFFFFFFFF from wrapping to 0.
    std::map<Key, std::size_t> byStart, byEnd;
    auto startOf = [&](std::size_t i) { return Key{records[i].type, records[i].address}; };
    auto endOf = [&](std::size_t i) { return Key{records[i].type, std::uint64_t{records[i].address} + records[i].data.size()}; };
    auto index = [&](std::size_t i) {
        byStart.emplace(startOf(i), i);
        byEnd.emplace(endOf(i), i);
    };
    // Keys are computed from the record's present address and data, so a record must leave the
    // index before either changes. An entry that belongs to another record stays.
    auto unindex = [&](std::size_t i) {
        if (auto it = byStart.find(startOf(i)); it != byStart.end() && it->second == i) byStart.erase(it);
        if (auto it = byEnd.find(endOf(i)); it != byEnd.end() && it->second == i) byEnd.erase(it);
    };
    auto find = [](const std::map<Key, std::size_t>& map, Key key, std::size_t self) -> std::optional<std::size_t> {
        auto it = map.find(key);
        if (it == map.end() || it->second == self) return std::nullopt;
        return it->second;
    };
    for (std::size_t i = 0; i < records.size(); ++i)
        if (isDataType(records[i].type)) index(i);

    std::vector<bool> merged(records.size(), false);
    for (std::size_t i = 0; i < records.size(); ++i) {
        FirmwareRecord& r = records[i];
        // An S1 record has two address bytes, so one data byte gives 2 + 1 + 1 = 4.
        if (!isDataType(r.type) || r.data.empty() || wireCount(r) != 0x04) continue;
        const std::uint64_t address = r.address;
        // The record ending where this one starts is tried first: 16 bytes at 0x1000 end at 0x1010
        // and take in a single byte from there.
        if (auto j = find(byEnd, Key{r.type, address}, i)) {
            FirmwareRecord& prev = records[*j];
            unindex(*j);
            unindex(i);
            if (wireCount(prev) < kMaxRecordCount) {
                prev.data.push_back(r.data[0]);
                // The share moves with the byte so that progress still counts the merged line.
                prev.share += r.share;
                // A merged record is not indexed again, so no later byte can be put into it.
                merged[i] = true;
            } else {
                // A full neighbour gives up its last byte instead, leaving two records: 38 bytes
                // at 0x1000 become 37, and the single byte at 0x1026 becomes a two-byte record at
                // 0x1025.
                r.data.insert(r.data.begin(), prev.data.back());
                r.address -= 1;
                prev.data.pop_back();
                index(i);
            }
            index(*j);
            continue;
        }
        if (auto j = find(byStart, Key{r.type, address + 1}, i)) {
            FirmwareRecord& next = records[*j];
            unindex(*j);
            unindex(i);
            if (wireCount(next) < kMaxRecordCount) {
                next.data.insert(next.data.begin(), r.data[0]);
                next.address = r.address;
                next.share += r.share;
                merged[i] = true;
            } else {
                // The mirror case: the full record after it gives up its first byte and starts one
                // address later.
                r.data.push_back(next.data.front());
                next.data.erase(next.data.begin());
                next.address += 1;
                index(i);
            }
            index(*j);
            continue;
        }
        reason = fmt::format("the one-byte record at 0x{:04X} has no contiguous record to travel with", r.address);
        return false;
    }
    // Merged records are dropped only now because the index and the flags refer to positions in
    // the list.
    std::vector<FirmwareRecord> out;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (!merged[i]) out.push_back(std::move(records[i]));
    records = std::move(out);
    return true;
}

}  // namespace

int FirmwareRecord::addressBytes() const { return addressBytesOf(type); }

// Two bytes AA BB at 0x1234 in an S1 record give 05 12 34 AA BB.
std::vector<std::uint8_t> FirmwareRecord::wireBytes() const {
    int width = addressBytes();
    std::vector<std::uint8_t> bytes;
    bytes.push_back(wireCount(*this));
    for (int i = width - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

FlashExitCode loadFirmwareFile(const std::string& path, FirmwarePlan& plan, std::string& reason) {
    plan = {};
    struct stat st {};
    std::ifstream in;
    // A directory, pipe or device counts as a file that cannot be opened.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) in.open(path, std::ios::binary);
    if (!in.is_open()) {
        reason = "cannot open " + path;
        return FLASH_CANT_OPEN_FILE;
    }
    plan.fileSize = static_cast<std::uintmax_t>(st.st_size);
    if (plan.fileSize > kMaxFileSize) {
        reason = "file too large for a node's firmware";
        return FLASH_FILE_CORRUPTED;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::vector<FirmwareRecord> sent;
    std::size_t pos = 0;
    int lineNumber = 0;
    bool ended = false;
    while (!ended) {
        if (pos >= text.size()) {
            reason = "the file ends before its end record";
            return FLASH_FILE_CORRUPTED;
        }
        ++lineNumber;
        std::size_t newline = text.find('\n', pos);
        std::size_t next = newline == std::string::npos ? text.size() : newline + 1;
        std::string line = text.substr(pos, next - pos);
        if (line.size() > kMaxLineLength) {
            reason = fmt::format("line {} is longer than {} characters", lineNumber, kMaxLineLength);
            return FLASH_FILE_CORRUPTED;
        }
        // Taken before the line end is stripped, so shares add up in file bytes.
        std::uintmax_t lineBytes = line.size();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        pos = next;

        ParsedLine parsed = parseLine(line);
        if (!parsed.error.empty()) {
            reason = fmt::format("line {}: {}", lineNumber, parsed.error);
            return FLASH_FILE_CORRUPTED;
        }
        parsed.record.share = lineBytes;
        // Asked apart from isSent, so an end record that is not sent still closes the file; lines
        // after it are not looked at.
        ended = isEndType(parsed.record.type);
        if (isSent(parsed.record)) sent.push_back(std::move(parsed.record));
    }
    if (!placeSingleByteRecords(sent, reason)) return FLASH_FILE_CORRUPTED;
    plan.records = std::move(sent);
    return FLASH_UPDATE_DONE;
}

}  // namespace qv::flash
