#pragma once
// The one routine for the machine's data files: plain sequences of fixed-size little-endian records without a
// header. Readers take whole records and report a tail; a replaced file goes through a temporary file and a
// rename; an append first cuts a torn tail (kept as "<file>.bad") so that no later record is shifted, writes
// the record in one write and flushes it. A file is committed through the write filter only after its write
// succeeded.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the data files are stored as they lie in memory");

namespace datafile {

// What a read found: the bytes of the whole records taken, and what was left over.
struct RecordRead {
    std::vector<char> bytes;
    std::size_t count = 0;
    std::size_t tail = 0;     // bytes past the last whole record, or past the last record taken
    bool opened = false;
    bool complete = false;    // the file was read to its end without an error
};

// Reads at most maxRecords whole records of path. A tail, a file longer than maxRecords or a read error is
// logged once with the file's name.
RecordRead ReadRecords(const std::string& path, std::size_t recordSize,
                       std::size_t maxRecords = std::numeric_limits<std::size_t>::max());

template <class T>
std::vector<T> Decode(const RecordRead& read) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::vector<T> records(read.bytes.size() / sizeof(T));
    if (!records.empty()) std::memcpy(records.data(), read.bytes.data(), records.size() * sizeof(T));
    return records;
}

template <class T>
std::vector<T> ReadAll(const std::string& path, std::size_t maxRecords = std::numeric_limits<std::size_t>::max()) {
    return Decode<T>(ReadRecords(path, sizeof(T), maxRecords));
}

// Replaces the whole file (temporary file, flush, rename), then commits it. False, logged, when the write
// failed: the old file then stays as it was and nothing is committed.
bool Replace(const std::string& path, const void* data, std::size_t size);

template <class T>
bool ReplaceAll(const std::string& path, const std::vector<T>& records) {
    static_assert(std::is_trivially_copyable_v<T>);
    return Replace(path, records.data(), records.size() * sizeof(T));
}

// Appends one record and commits the file; the new record's index, or -1 (logged) when the file could not
// be opened or written, in which case the file keeps its whole records.
std::int64_t Append(const std::string& path, const void* record, std::size_t recordSize);

// Writes one record over the last whole record of the file and commits it; a missing or empty file is
// created holding only this record. False (logged) when it could not be written.
bool OverwriteLast(const std::string& path, const void* record, std::size_t recordSize);

// After a restore of a backup on the machine the restored files wait for the restart: no later replace or
// overwrite of this run writes over them (each is logged and reports failure). Appends still add their
// records after the restored ones, so that no event or sample is lost.
void HoldWrites(const std::string& path);
bool WritesHeld(const std::string& path);

// Whether the file exists (as anything); its size in bytes, -1 when it does not exist.
bool Exists(const std::string& path);
std::int64_t SizeOf(const std::string& path);

// Fixed text fields: read up to the first zero or the field's end, written cut to leave room for the zero
// and zero-filled after it.
template <std::size_t N>
std::string TextOf(const char (&field)[N]) {
    const void* zero = std::memchr(field, 0, N);
    return std::string(field, zero ? static_cast<const char*>(zero) - field : N);
}

template <std::size_t N>
void SetText(char (&field)[N], std::string_view text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N - 1);
}

// Makes a field read from a file a terminated text (a field without a zero loses its last character).
template <std::size_t N>
void Terminate(char (&field)[N]) {
    if (!std::memchr(field, 0, N)) field[N - 1] = 0;
}

}  // namespace datafile
