// TIFF dumps read back by independent readers: Pillow for the pixels, libtiff's tiffinfo for the header.
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/data/tiff_dump.h"
#include "data_fixture.h"
#include "log_capture.h"

namespace {

class TiffDump : public datatest::DataFolder {};

// The pixels of packed lines (first pixel in the highest bits).
std::vector<int> pixelsOf(const std::vector<std::uint8_t>& bytes, int bits) {
    std::vector<int> out;
    // The shift starts at the top of the byte and goes down by one pixel at a time: 0xE4 at 2 bits
    // is 11 10 01 00, read with shifts 6, 4, 2, 0 as 3, 2, 1, 0.
    for (std::uint8_t b : bytes)
        for (int shift = 8 - bits; shift >= 0; shift -= bits) out.push_back((b >> shift) & ((1 << bits) - 1));
    return out;
}

// Has to give the same text as tiff_read.py prints for a row, since the two are compared as
// strings.
std::string rowText(const std::vector<int>& pixels) {
    std::string s;
    for (std::size_t i = 0; i < pixels.size(); ++i) s += (i ? "," : "") + std::to_string(pixels[i]);
    return s;
}

// Copies the four bytes, so the offset need not be aligned, and reads them in the host's byte
// order. There is no bounds check: the callers assert the size of the file first.
std::uint32_t u32At(const std::string& bytes, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

}  // namespace

// Writes the files of all cases first, has Pillow read them in a single run, then checks them one
// by one: size, two header fields, pixels, and what tiffinfo says. The single run saves starting
// Python for each file.
TEST_F(TiffDump, PicturesAsPillowAndLibtiffReadThem) {
    // Ring of 8 lines of 4 bytes; line n holds n in each byte, except line 0 (0xE4: pixels 3, 2, 1, 0).
    std::vector<std::uint8_t> ring(8 * 4);
    for (int line = 0; line < 8; ++line)
        for (int b = 0; b < 4; ++b) ring[line * 4 + b] = static_cast<std::uint8_t>(line == 0 ? 0xE4 : line);
    auto ringLine = [&](int line) {
        return std::vector<std::uint8_t>(ring.begin() + line * 4, ring.begin() + line * 4 + 4);
    };
    // The first output line is ring line start, and reading wraps at the ring's end: start 5 with
    // 5 lines gives 5, 6, 7, 0, 1. Each line is followed by repeat - 1 zero lines, and blank zero
    // lines close the picture: 2 lines with repeat 3 and blank 1 make 2 * 3 + 1 = 7 rows. The size
    // is 136 bytes plus the rows.
    struct Case {
        const char* file;
        int width, lines, bits, table, expansion, start, repeat, blank;
        int imageWidth;
        std::vector<std::vector<std::uint8_t>> rows;  // expected output lines as bytes
        std::size_t size;
    };
    const std::vector<std::uint8_t> zero4(4), zero8(8);
    const std::vector<std::uint8_t> e4x2 = {0xC8, 0x40, 0xC8, 0x40, 0xC8, 0x40, 0xC8, 0x40};
    const std::vector<std::uint8_t> e4x2t1 = {0x32, 0x10, 0x32, 0x10, 0x32, 0x10, 0x32, 0x10};
    const Case cases[] = {
        {"Dump/plain.tif", 16, 3, 2, 0, 1, 0, 1, 0, 16, {ringLine(0), ringLine(1), ringLine(2)}, 148},
        {"Dump/expanded.tif", 16, 1, 2, 0, 2, 0, 1, 0, 32, {e4x2}, 144},
        {"Dump/expanded1.tif", 16, 1, 2, 1, 2, 0, 1, 0, 32, {e4x2t1}, 144},
        {"Dump/repeat.tif", 16, 2, 2, 0, 1, 0, 3, 1, 16,
         {ringLine(0), zero4, zero4, ringLine(1), zero4, zero4, zero4}, 136 + 28},
        {"Dump/ring.tif", 16, 5, 2, 0, 1, 5, 1, 0, 16,
         {ringLine(5), ringLine(6), ringLine(7), ringLine(0), ringLine(1)}, 156},
        // The start line counts in expansion 2 too.
        {"Dump/ring2.tif", 16, 2, 2, 0, 2, 7, 1, 0, 32,
         {{0x00, 0x4C, 0x00, 0x4C, 0x00, 0x4C, 0x00, 0x4C}, e4x2}, 152},
        {"Dump/bits1.tif", 32, 1, 1, 0, 1, 0, 1, 0, 32, {ringLine(0)}, 140},
        {"Dump/bits4.tif", 8, 1, 4, 0, 1, 2, 1, 0, 8, {ringLine(2)}, 140},
        {"Dump/bits8.tif", 4, 1, 8, 0, 1, 3, 1, 2, 4, {ringLine(3), zero4, zero4}, 148},
        // 15 pixels of 2 bits are 3 whole bytes: the header states the 12 pixels written.
        {"Dump/odd.tif", 15, 1, 2, 0, 1, 0, 1, 0, 12, {{0xE4, 0xE4, 0xE4}}, 139},
    };
    std::string files;
    for (const Case& c : cases) {
        EXPECT_EQ(WriteTiffDump(c.file, c.width, c.lines, ring.data(), c.bits, 8, c.table, c.expansion, c.start,
                                c.repeat, c.blank),
                  0);
        files += std::string(" ") + c.file;
    }
    // The script's output is read as one line per file in the order of its arguments, so the loop
    // below has to take the cases in the same order.
    const qvtest::CommandResult pillow = qvtest::run("/usr/bin/python3 " QV_TEST_DIR "/data/tiff_read.py" + files);
    std::istringstream lines(pillow.output);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = bytesOf(c.file);
        EXPECT_EQ(bytes.size(), c.size);
        ASSERT_GE(bytes.size(), kTiffDumpHeaderSize);
        // The header holds the image width at offset 32 and the number of pixel bytes at offset
        // 128.
        EXPECT_EQ(u32At(bytes, 32), static_cast<std::uint32_t>(c.imageWidth));
        EXPECT_EQ(u32At(bytes, 128), bytes.size() - kTiffDumpHeaderSize);
        std::string expected = std::to_string(c.imageWidth) + " " + std::to_string(c.rows.size()) + " ";
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            std::vector<int> px = pixelsOf(c.rows[r], c.bits);
            // Changes nothing for the present cases, whose rows have exactly the stated width (3
            // bytes of 2 bits are the 12 pixels of odd.tif). It would cut the padding of a row
            // that ends within a byte.
            px.resize(static_cast<std::size_t>(c.imageWidth));
            expected += (r ? "|" : "") + rowText(px);
        }
        std::string got;
        std::getline(lines, got);
        EXPECT_EQ(got, expected);

        // Error output is merged in, so that the searches below also see warnings printed there.
        const qvtest::CommandResult info = qvtest::run(std::string("tiffinfo ") + c.file + " 2>&1");
        EXPECT_EQ(info.exitCode, 0) << info.output;
        EXPECT_EQ(info.output.find("Warning"), std::string::npos) << info.output;
        // Without its first letter the word is found as "Error" and as "error".
        EXPECT_EQ(info.output.find("rror"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("Image Width: " + std::to_string(c.imageWidth) +
                                   " Image Length: " + std::to_string(c.rows.size())),
                  std::string::npos)
            << info.output;
    }
}

TEST_F(TiffDump, WideExpandedLinesNeedNoFixedBuffer) {
    // 300000 pixels of 2 bits: 75000 bytes in, 150000 out, more than the old 131072-byte line buffer.
    constexpr int kWidth = 300000;
    // Two lines of 75000 bytes, the same two that the call names as the ring's length.
    std::vector<std::uint8_t> ring(2 * kWidth / 4, 0xE4);
    WriteTiffDump("Dump/wide.tif", kWidth, 2, ring.data(), 2, 2, 0, 2, 0, 1, 0);
    const std::string bytes = bytesOf("Dump/wide.tif");
    ASSERT_EQ(bytes.size(), kTiffDumpHeaderSize + 2 * 150000);
    EXPECT_EQ(u32At(bytes, 32), 2u * kWidth);
    // The last source byte 0xE4 expands to C8 40, so a line written to its very end closes with
    // 0x40.
    EXPECT_EQ(static_cast<std::uint8_t>(bytes.back()), 0x40);
    const qvtest::CommandResult info = qvtest::run("tiffinfo Dump/wide.tif 2>&1");
    EXPECT_EQ(info.output.find("Warning"), std::string::npos) << info.output;
}

TEST_F(TiffDump, ArgumentsItCannotWriteWriteNothing) {
    std::vector<std::uint8_t> ring(64, 0xE4);
    struct Case {
        const char* file;
        int bits, expansion, table, ringLines;
    };
    // One unusable argument each: expansion 0 or 3, 3 or 16 bits, expansion 2 with 4 bits, table
    // 2, and a ring of no lines. The fields stand in another order than the arguments of
    // WriteTiffDump.
    const Case cases[] = {
        {"Dump/e0.tif", 2, 0, 0, 8}, {"Dump/e3.tif", 2, 3, 0, 8},    {"Dump/b3.tif", 3, 1, 0, 8},
        {"Dump/b16.tif", 16, 1, 0, 8}, {"Dump/e2b4.tif", 4, 2, 0, 8}, {"Dump/t2.tif", 2, 2, 2, 8},
        {"Dump/noring.tif", 2, 1, 0, 0},
    };
    // Has to exist before the calls, as their messages are counted below.
    qvtest::LogRingCapture log;
    for (const Case& c : cases) {
        // The result is 0 here just as for a file that was written, so the missing file is what
        // shows the refusal.
        EXPECT_EQ(WriteTiffDump(c.file, 16, 2, ring.data(), c.bits, c.ringLines, c.table, c.expansion, 0, 1, 0), 0);
        EXPECT_FALSE(std::filesystem::exists(c.file)) << c.file;
    }
    // At least one message for each refused call.
    EXPECT_GE(log.Texts().size(), std::size(cases));
    // A file that cannot be created is skipped.
    std::filesystem::create_directories("Dump/folder.tif");
    // A folder already has this name, so the file cannot be created; the folder has to be left as
    // it is.
    EXPECT_EQ(WriteTiffDump("Dump/folder.tif", 16, 2, ring.data(), 2, 8, 0, 1, 0, 1, 0), 0);
    EXPECT_TRUE(std::filesystem::is_directory("Dump/folder.tif"));
}
