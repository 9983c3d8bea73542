/*
 * Checks File against real files on disk: what it writes is read back through the readFile helper
 * or a second File, and what it reads was put there by writeFile or an earlier File. The flag bits
 * given to open pick a mode string, and that mode decides whether old content survives. Several
 * tests close a writer by ending its scope before they look at the result, so the order of the
 * blocks matters. Offsets are 64-bit throughout, and a closed File has to give plain zero or false
 * answers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <vector>

#include "corelib/io/file.h"
#include "corelib/text.h"
#include "crypt_test_util.h"

using qv::io::File;
using qvtest::readFile;
using qvtest::writeFile;

namespace {

class FileTest : public qvtest::LibraryTest {};

TEST(FileModes, FlagsBecomeModeStrings) {
    // Read from the table: 0x01 reads, 0x02 writes, 0x04 appends and 0x10 selects text. Append
    // counts together with write, so 0x05 stays "rb" and 0x04 alone gives no mode, just as 0x10
    // alone does. An empty string means there is nothing to open with.
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0x00, ""},    {0x01, "rb"},  {0x02, "wb"},  {0x06, "ab"},  {0x03, "w+b"}, {0x07, "a+b"},
        {0x11, "rt"},  {0x12, "wt"},  {0x16, "at"},  {0x04, ""},    {0x10, ""},    {0x05, "rb"},
    };
    for (const auto& [flags, mode] : cases) EXPECT_EQ(File::modeString(flags), mode) << flags;
}

TEST_F(FileTest, OpenTruncatesAppendsAndFailsCleanly) {
    const std::string p = path("a.bin");
    writeFile(p, "abc");
    File f;
    // This combination must keep the three bytes already there; the write then lands behind them
    // and gives "abcd".
    ASSERT_TRUE(f.open(p, File::kRead | File::kWrite | File::kAppend));
    EXPECT_EQ(f.size(), 3);
    EXPECT_EQ(f.write("d", 1), 1u);
    ASSERT_TRUE(f.close());
    EXPECT_EQ(readFile(p), "abcd");

    ASSERT_TRUE(f.open(qv::text::utf8_to_wide(p), File::kRead | File::kWrite));
    EXPECT_EQ(f.size(), 0);  // "w+b" truncates
    // No read and no write bit: false, and the open file is closed.
    EXPECT_FALSE(f.open(p, 0));
    EXPECT_FALSE(f.isOpen());
    EXPECT_FALSE(f.open(path("missing/x"), File::kRead));
    // A constructor has no result to return, so a failed open shows up through isOpen().
    File constructed(path("missing.bin"), File::kRead);
    EXPECT_FALSE(constructed.isOpen());
}

TEST_F(FileTest, LargeTransfersCrossChunks) {
    // Two and a half chunks, so the transfer loop has to handle whole chunks and a shorter last
    // one.
    const std::string content = qvtest::randomBytes(5 * File::kChunk / 2, 1);
    const std::string p = path("big.bin");
    {
        // The block ends the writer's life before readFile looks, so bytes it may still buffer
        // have to be in the file by then.
        File out(p, File::kWrite);
        ASSERT_EQ(out.write(content.data(), static_cast<std::uint32_t>(content.size())), content.size());
    }
    EXPECT_EQ(readFile(p), content);
    File in(p, File::kRead);
    // Asks for three chunks where the file holds two and a half: read must return the short count,
    // and running into the end is what makes eof() true below.
    std::string got(3 * File::kChunk, '\0');
    EXPECT_EQ(in.read(got.data(), static_cast<std::uint32_t>(got.size())), content.size());
    got.resize(content.size());
    EXPECT_EQ(got, content);
    EXPECT_TRUE(in.eof());
}

// Past the signed and the unsigned 32-bit limits, in a sparse file: the 32-bit build must reach these bytes too.
TEST_F(FileTest, WritesAndReadsBackPastTwoAndFourGibibytes) {
    // mid is 2147483661 and end is 4294967303. Cut to 32 bits, end would turn into 7 and mid,
    // taken as signed, into a negative offset, so a narrowing anywhere on the way misplaces the
    // pieces.
    const std::int64_t mid = (std::int64_t{1} << 31) + 13, end = (std::int64_t{1} << 32) + 7;
    const std::string p = path("sparse.bin");
    {
        File out(p, File::kWrite);
        ASSERT_EQ(out.write("head", 4), 4u);
        ASSERT_TRUE(out.seek(end, File::kFromStart));
        EXPECT_EQ(out.tell(), end);
        ASSERT_EQ(out.write("tail", 4), 4u);
        // Goes back into the hole after the tail is written; a write inside the file must leave
        // its size at end + 4.
        ASSERT_TRUE(out.seek(mid, File::kFromStart));
        ASSERT_EQ(out.write("mid", 3), 3u);
        EXPECT_EQ(out.size(), end + 4);
    }
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, end + 4);
    // Opened again, as a reader of a file that big: every piece where it was written, the holes zero.
    File in(p, File::kRead);
    ASSERT_TRUE(in.isOpen());
    EXPECT_EQ(in.size(), end + 4);
    // Two pieces straddle the border between hole and data: one zero on both sides of "mid", and
    // three zeros before the "t" of "tail". The explicit length 5 is needed because the literal
    // starts with a zero byte.
    const std::vector<std::pair<std::int64_t, std::string>> pieces = {
        {0, "head"}, {mid - 1, std::string("\0mid\0", 5)}, {end, "tail"}, {end - 3, std::string(3, '\0') + "t"},
    };
    for (const auto& [at, bytes] : pieces) {
        ASSERT_TRUE(in.seek(at, File::kFromStart)) << at;
        // Filled with 'x' so that zeros from a hole must really have been read.
        std::string got(bytes.size(), 'x');
        EXPECT_EQ(in.read(got.data(), static_cast<std::uint32_t>(got.size())), got.size()) << at;
        EXPECT_EQ(got, bytes) << at;
        EXPECT_EQ(in.tell(), at + static_cast<std::int64_t>(bytes.size())) << at;
    }
    ASSERT_TRUE(in.seek(-4, File::kFromEnd));
    EXPECT_EQ(in.tell(), end);
}

TEST_F(FileTest, ReadLineSplitsOnLineFeedAndDropsCarriageReturns) {
    // A carriage return is dropped wherever it stands, so "a\rb" becomes "ab". A lone "\r" still
    // yields one empty line because a byte was consumed, while an empty file yields none.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"ab\r\ncd", {"ab", "cd"}},
        {"a\rb\n", {"ab"}},
        {"\n\nx\n", {"", "", "x"}},
        {"", {}},
        {"\r", {""}},
    };
    for (const auto& [bytes, lines] : cases) {
        writeFile(path("lines.txt"), bytes);
        File f(path("lines.txt"), File::kRead);
        std::vector<std::string> got;
        // The old value shows that the failing last call clears the string, even for the empty
        // file where the loop body does not run.
        std::string line = "stale";
        while (f.readLine(line)) got.push_back(line);
        EXPECT_EQ(got, lines) << bytes;
        EXPECT_EQ(line, "");
    }
}

TEST_F(FileTest, ByteOrderMarks) {
    const std::vector<std::tuple<int, bool, std::string>> cases = {
        {File::kBomUtf8, true, "\xEF\xBB\xBF"},
        {File::kBomUtf16Le, true, "\xFF\xFE"},
        {2, false, ""},
        {-1, false, ""},
    };
    for (const auto& [kind, ok, bytes] : cases) {
        {
            File f(path("bom.txt"), File::kWrite);
            EXPECT_EQ(f.writeBOM(kind), ok) << kind;
        }
        EXPECT_EQ(readFile(path("bom.txt")), bytes) << kind;
    }
}

TEST_F(FileTest, ClosedFileAnswersWithoutThePlatform) {
    File f;
    char c;
    EXPECT_TRUE(f.eof());
    EXPECT_TRUE(f.close());
    EXPECT_EQ(f.tell(), 0);
    EXPECT_EQ(f.size(), 0);
    EXPECT_FALSE(f.seek(0, 0));
    EXPECT_FALSE(f.flush());
    EXPECT_EQ(f.read(&c, 1), 0u);
    EXPECT_EQ(f.write("x", 1), 0u);
    EXPECT_FALSE(File::getFileTimes(path("none"), nullptr, nullptr, nullptr));
}

TEST_F(FileTest, SizePeekAndPokeKeepThePosition) {
    writeFile(path("p.bin"), "0123456789");
    File f(path("p.bin"), File::kRead | File::kWrite | File::kAppend);
    ASSERT_TRUE(f.seek(4, File::kFromStart));
    EXPECT_EQ(f.size(), 10);
    EXPECT_EQ(f.tell(), 4);
    EXPECT_EQ(f.remaining(), 6);
    char got[3] = {};
    EXPECT_EQ(f.peek(got, 3), 3u);
    EXPECT_EQ(std::string(got, 3), "456");
    EXPECT_EQ(f.tell(), 4);
    ASSERT_TRUE(f.seekEnd());
    EXPECT_EQ(f.peek(got, 3), 0u);
    EXPECT_EQ(f.tell(), 10);
    // An unknown origin counts from the start.
    ASSERT_TRUE(f.seek(2, 9));
    EXPECT_EQ(f.tell(), 2);
    // The position is 2 before and after, although the bytes went to offset 10.
    EXPECT_EQ(f.poke("ab", 2), 2u);  // append mode: lands at the end
    EXPECT_EQ(f.tell(), 2);
    // f is still open, so its buffered bytes must be pushed out before readFile opens the same
    // path.
    ASSERT_TRUE(f.flush());
    EXPECT_EQ(readFile(path("p.bin")), "0123456789ab");

    boost::posix_time::ptime modified;
    EXPECT_TRUE(File::getFileTimes(path("p.bin"), nullptr, &modified, nullptr));
    EXPECT_FALSE(modified.is_not_a_date_time());
}

}  // namespace
