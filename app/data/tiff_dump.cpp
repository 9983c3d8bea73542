/*
 * Writes lines from a ring buffer of packed pixels to disk as an uncompressed TIFF picture.
 * WriteTiffDump first refuses bad arguments and sizes, then fills a fixed header template with the
 * dimensions, and after that streams the lines one by one. Each line goes out as it lies in the
 * ring or through a lookup table that spreads its pixels to double width. Because the header
 * states the byte count before any line is written, the loops must produce exactly the computed
 * total. A failed write removes the file, so no picture shorter than its header claims is meant to
 * remain.
 */
#include "app/data/tiff_dump.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "frameworklib/core/log/event_logger.h"

namespace {

std::int32_t logSource() {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("PrintEngine");
    return source;
}

// The header: byte order, the directory of ten entries and its end. Only the image width, the line count
// (twice), the bits per pixel and the strip's byte count change per file.
constexpr std::size_t kWidthAt = 32, kLengthAt = 44, kBitsAt = 56, kRowsPerStripAt = 116, kStripBytesAt = 128;

// Builds the constant bytes of the header. Values left 0 for width, length, bits, rows and strip
// size must be filled in by the caller before the header is written.
constexpr std::array<std::uint8_t, kTiffDumpHeaderSize> headerTemplate() {
    std::array<std::uint8_t, kTiffDumpHeaderSize> h{};
    auto put16 = [&h](std::size_t at, std::uint16_t v) {
        h[at] = static_cast<std::uint8_t>(v);
        h[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    auto put32 = [&h](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // "II" declares little-endian order and 42 is the TIFF mark. The directory starts at byte 10
    // with its entry count, which puts the first entry at 12.
    h[0] = 'I';
    h[1] = 'I';
    h[2] = 42;
    put32(4, 10);
    put16(10, 10);
    constexpr std::uint16_t kLong = 4, kShort = 3;
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    // TIFF wants the entries in ascending tag order, and a new entry would move the strip offset,
    // the header size and the offsets patched per file.
    constexpr Entry entries[10] = {
        {254, kLong, 0},    // NewSubfileType
        {256, kLong, 0},    // ImageWidth
        {257, kLong, 0},    // ImageLength
        {258, kShort, 0},   // BitsPerSample
        {259, kShort, 1},   // Compression: none
        {262, kShort, 0},   // PhotometricInterpretation: white is zero
        {273, kLong, 136},  // StripOffsets
        {277, kShort, 1},   // SamplesPerPixel
        {278, kLong, 0},    // RowsPerStrip
        {279, kLong, 0},    // StripByteCounts
    };
    for (std::size_t i = 0; i < 10; ++i) {
        // An entry takes 12 bytes with its value 8 bytes in. Entry 1, the width, starts at 24 and
        // has its value at 32, which is kWidthAt; entry 9 gives 128, kStripBytesAt.
        const std::size_t at = 12 + 12 * i;
        put16(at, entries[i].tag);
        put16(at + 2, entries[i].type);
        // One value per entry, so it fits in the entry itself. A short value written as 32 bits
        // still lies in the first two bytes, where little-endian TIFF expects it.
        put32(at + 4, 1);
        put32(at + 8, entries[i].value);
    }
    return h;  // the next directory's offset (132) stays 0
}

void put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// For each input byte of four 2-bit pixels p3..p0, the two output bytes holding them in the first (table 0)
// or the second (table 1) pixel of each output pair.
using ExpansionTable = std::array<std::array<std::uint8_t, 2>, 256>;

// Example: 0xE4 holds the pixels 3, 2, 1, 0. Table 0 gives 0xC8 0x40, the pixels 3 0 2 0 and 1 0 0
// 0; table 1 gives 0x32 0x10, the pixels 0 3 0 2 and 0 1 0 0.
constexpr ExpansionTable expansionTable(int table) {
    ExpansionTable t{};
    const int shift = table == 0 ? 2 : 0;
    for (int b = 0; b < 256; ++b) {
        const int p3 = (b >> 6) & 3, p2 = (b >> 4) & 3, p1 = (b >> 2) & 3, p0 = b & 3;
        // The low byte of the word is written first, so the left pixels p3 and p2 go there and p1
        // and p0 into the high byte.
        const int word = (p3 << (4 + shift)) | (p2 << shift) | (p1 << (12 + shift)) | (p0 << (8 + shift));
        t[static_cast<std::size_t>(b)] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)};
    }
    return t;
}

// Computed at compile time, so expanding a line costs one lookup per input byte.
constexpr std::array<ExpansionTable, 2> kExpansion = {expansionTable(0), expansionTable(1)};

bool supportedBits(int bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8; }

struct FileCloser {
    // The result of fclose is dropped here, which is why the writer flushes and checks before
    // closing.
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int WriteTiffDump(const char* path, int width, int lines, const std::uint8_t* ring, int bitsPerPixel, int ringLines,
                  int table, int expansion, int startLine, int lineRepeat, int blankLines) {
    // The first rule broken supplies the logged reason. A ring is required only when lines is
    // above 0, so a dump of blank lines alone is accepted.
    const char* refusal = nullptr;
    if (expansion != 1 && expansion != 2) refusal = "expansion must be 1 or 2";
    else if (!supportedBits(bitsPerPixel)) refusal = "bits per pixel must be 1, 2, 4 or 8";
    else if (expansion == 2 && bitsPerPixel != 2) refusal = "expansion 2 needs 2 bits per pixel";
    else if (expansion == 2 && table != 0 && table != 1) refusal = "expansion table must be 0 or 1";
    else if (!path || width < 0 || lines < 0 || startLine < 0 || lineRepeat < 1 || blankLines < 0)
        refusal = "bad size";
    else if (lines > 0 && (!ring || ringLines < 1)) refusal = "no ring";
    if (refusal) {
        EventLogger::Instance().Printf(logSource(), "TIFF dump %s not written: %s", path ? path : "", refusal);
        return 0;
    }

    std::error_code ec;
    // Errors in creating folders are not checked here; a folder that is still missing shows when
    // the file is opened.
    std::filesystem::create_directories(kTiffDumpFolder, ec);
    const std::filesystem::path target(path);
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);

    // A line that is no whole number of bytes is cut to whole bytes; the header states what is written.
    const std::size_t inBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel) / 8;
    const std::size_t outBytes = inBytes * static_cast<std::size_t>(expansion);
    // Pixels that fit in the whole bytes: a width of 10 at 2 bits is 20 bits, cut to 2 bytes, so 8
    // pixels are written, or 16 with expansion 2.
    const std::uint64_t written = static_cast<std::uint64_t>(inBytes) * 8 / static_cast<std::uint64_t>(bitsPerPixel);
    // 100 lines with lineRepeat 3 and 5 blank lines make 305 rows. The sum is 64-bit so that it
    // can be compared with the limit below instead of wrapping.
    const std::uint64_t total = static_cast<std::uint64_t>(lines) * static_cast<std::uint64_t>(lineRepeat) +
                                static_cast<std::uint64_t>(blankLines);
    const std::uint64_t stripBytes = total * outBytes;
    // These header fields have 32 bits. The test of total also covers a strip size that wrapped,
    // since that needs far more rows than 32 bits can count.
    if (written * static_cast<std::uint64_t>(expansion) > UINT32_MAX || total > UINT32_MAX || stripBytes > UINT32_MAX) {
        EventLogger::Instance().Printf(logSource(), "TIFF dump %s not written: larger than a TIFF file holds", path);
        return 0;
    }

    std::array<std::uint8_t, kTiffDumpHeaderSize> header = headerTemplate();
    put32(&header[kWidthAt], static_cast<std::uint32_t>(written * static_cast<std::uint64_t>(expansion)));
    put32(&header[kLengthAt], static_cast<std::uint32_t>(total));
    put32(&header[kBitsAt], static_cast<std::uint32_t>(bitsPerPixel));
    put32(&header[kRowsPerStripAt], static_cast<std::uint32_t>(total));
    put32(&header[kStripBytesAt], static_cast<std::uint32_t>(stripBytes));

    // Opening truncates an existing file, so it comes after all refusals; a refused call leaves an
    // earlier dump as it was.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "wb"));
    if (!file) {
        EventLogger::Instance().Printf(logSource(), "TIFF dump %s cannot be created (%s)", path, std::strerror(errno));
        return 0;
    }
    std::vector<std::uint8_t> line(outBytes);
    const std::vector<std::uint8_t> zeros(outBytes);
    bool ok = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size();
    // After the first failure further calls write nothing, so the loops need no error handling of
    // their own.
    auto writeLine = [&](const std::uint8_t* bytes) {
        ok = ok && std::fwrite(bytes, 1, outBytes, file.get()) == outBytes;
    };
    for (int i = 0; i < lines && ok; ++i) {
        // With ringLines 100 and startLine 98 the lines taken are 98, 99, 0, 1. The sum is 64-bit
        // so that a large startLine cannot overflow before the modulo.
        const std::uint8_t* in = ring + static_cast<std::size_t>((static_cast<std::int64_t>(startLine) + i) % ringLines) * inBytes;
        if (expansion == 1) {
            writeLine(in);
        } else {
            for (std::size_t b = 0; b < inBytes; ++b) {
                line[2 * b] = kExpansion[static_cast<std::size_t>(table)][in[b]][0];
                line[2 * b + 1] = kExpansion[static_cast<std::size_t>(table)][in[b]][1];
            }
            writeLine(line.data());
        }
        // Starts at 1 because the line itself is the first of the lineRepeat rows; the rest are
        // zeros, not copies.
        for (int r = 1; r < lineRepeat; ++r) writeLine(zeros.data());
    }
    for (int i = 0; i < blankLines; ++i) writeLine(zeros.data());
    // The flush stands before "&& ok" so that it runs in either case, and it brings out errors of
    // data still buffered.
    ok = std::fflush(file.get()) == 0 && ok;
    if (!ok) {
        EventLogger::Instance().Printf(logSource(), "TIFF dump %s cannot be written (%s)", path, std::strerror(errno));
        // Closed before the removal, and only after the log line, because closing may change
        // errno.
        file.reset();
        std::filesystem::remove(path, ec);
    }
    return 0;
}
