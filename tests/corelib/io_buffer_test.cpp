/*
 * Pins down the behaviour of Buffer, a byte store that grows, and Block, a piece of memory that is
 * either owned or borrowed; both carry a cursor. The Buffer tests cover the stored format of
 * strings and buffers, growth, limits, and where the cursor stands after each edit, as later reads
 * and writes start there. The Block tests cover bounds and above all who frees the memory. Only
 * the tests that load and save files use the fixture, which starts the library and gives a
 * temporary folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/shared_ptr.hpp>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "corelib/exception.h"
#include "corelib/io/buffer.h"
#include "corelib/io/file.h"
#include "corelib/memory/block.h"
#include "corelib/text.h"
#include "crypt_test_util.h"

using qv::io::Buffer;
using qv::memory::Block;
using qvtest::bufferOf;
using qvtest::bytesOf;

namespace {

class BufferTest : public qvtest::LibraryTest {};

TEST(Buffer, LengthPrefixes) {
    struct Case {
        std::uint32_t length;
        std::string prefix;
    };
    // Up to 65534 the prefix is the length in two bytes, low byte first. FF FF says that a
    // four-byte length follows, so 65535 itself needs the long form. 70000 is 0x00011170, stored
    // as 70 11 01 00. The sizes are given to std::string because it would otherwise stop at the
    // first zero byte.
    const std::vector<Case> cases = {
        {0, std::string("\x00\x00", 2)},
        {1, std::string("\x01\x00", 2)},
        {65534, "\xFE\xFF"},
        {65535, std::string("\xFF\xFF\xFF\xFF\x00\x00", 6)},
        {70000, std::string("\xFF\xFF\x70\x11\x01\x00", 6)},
    };
    for (const auto& c : cases) {
        Buffer b;
        const std::string text(c.length, 'x');
        ASSERT_TRUE(b.write(text));
        EXPECT_EQ(bytesOf(b).substr(0, c.prefix.size()), c.prefix) << c.length;
        EXPECT_EQ(b.size(), c.prefix.size() + c.length);
        // Writing leaves the cursor behind the last byte, so reading back needs a rewind.
        ASSERT_TRUE(b.rewind());
        std::string back = "stale";
        EXPECT_TRUE(b.read(back));
        EXPECT_EQ(back, text);
        EXPECT_EQ(b.position(), b.size());
    }
}

TEST(Buffer, SerialisedItemsRoundTripAndTruncationFails) {
    Buffer b;
    const std::wstring wide = L"Gr\u00FC\u00DFe \u20AC";
    Buffer inner = bufferOf("abc");
    // The prefix takes two bytes and the text three, so the prefix of the wide string starts at
    // byte 5, which is looked at below. Nothing but the length is stored in front of an item, so
    // the reads must come in the order of the writes.
    ASSERT_TRUE(b.write(std::string("one")));
    ASSERT_TRUE(b.write(wide));
    ASSERT_TRUE(b.write(inner));
    // An empty buffer still writes a prefix, and reading it must replace the old content of the
    // target with nothing.
    ASSERT_TRUE(b.write(Buffer()));
    ASSERT_TRUE(b.rewind());
    std::string s;
    std::wstring w;
    Buffer got = bufferOf("old"), empty = bufferOf("old");
    EXPECT_TRUE(b.read(s));
    EXPECT_TRUE(b.read(w));
    EXPECT_TRUE(b.read(got));
    EXPECT_TRUE(b.read(empty));
    EXPECT_EQ(s, "one");
    EXPECT_EQ(w, wide);
    EXPECT_EQ(got, inner);
    EXPECT_EQ(empty.size(), 0u);
    // Stored as UTF-8: "Grüße €" is 11 bytes.
    EXPECT_EQ(b[5], 11);

    struct Truncated {
        std::string bytes;
        std::uint32_t cursorAfter;
    };
    // A failed read does not put the cursor back: it stays behind what was taken. In the second
    // case the prefix of two bytes is consumed but none of the three content bytes; in the third
    // the marker and the one length byte that is there are gone.
    const std::vector<Truncated> cases = {
        {"\x05", 1},                          // half a prefix
        {std::string("\x05\x00" "abc", 5), 2},  // prefix promises more than is there
        {"\xFF\xFF\x01", 3},                  // long prefix cut short
    };
    for (const auto& c : cases) {
        Buffer t = bufferOf(c.bytes);
        // The two kinds of target differ on failure: a string is emptied, a Buffer keeps what it
        // had.
        std::string text = "kept?";
        EXPECT_FALSE(t.read(text));
        EXPECT_EQ(text, "");
        ASSERT_TRUE(t.rewind());
        Buffer target = bufferOf("kept");
        EXPECT_FALSE(t.read(target));
        EXPECT_EQ(bytesOf(target), "kept");
        EXPECT_EQ(t.position(), c.cursorAfter);
    }
}

TEST(Buffer, GrowthDoublesTheStep) {
    Buffer b(1024);
    // Growth adds whole steps, and the step doubles after each growth: 1024, then 1024 + 2048 =
    // 3072, then 3072 + 4096 = 7168. For 20000 there are 12832 bytes missing, which takes two
    // steps of 8192 and gives 23552. The rows share one buffer, so their order matters.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {1, 1024}, {1024, 1024}, {1025, 3072}, {3073, 7168}, {7168, 7168}, {20000, 23552}};
    for (const auto& [size, capacity] : cases) {
        // reserve also sets the size, not just the capacity.
        ASSERT_TRUE(b.reserve(size));
        EXPECT_EQ(b.capacity(), capacity) << size;
        EXPECT_EQ(b.size(), size);
    }
    // clear gives up the memory and also sets the step back, or the next growth would add more
    // than 1024.
    b.clear();
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(b.data(), nullptr);
    ASSERT_TRUE(b.reserve(1));
    EXPECT_EQ(b.capacity(), 1024u);

    // A granularity of 0 is raised to 1, since a step of 0 would stay 0 however often it is
    // doubled. Three steps of one byte give exactly 3, and the new bytes are zero.
    Buffer tiny(0);
    EXPECT_EQ(tiny.granularity(), 1u);
    ASSERT_TRUE(tiny.reserve(3));
    EXPECT_EQ(tiny.capacity(), 3u);
    EXPECT_EQ(bytesOf(tiny), std::string(3, '\0'));
}

TEST(Buffer, SizesNeverWrapPast4GiB) {
    Buffer b = bufferOf("0123456789");
    ASSERT_TRUE(b.seek(5));
    EXPECT_FALSE(b.reserveAhead(0xFFFFFFFFu));
    // In 32 bits 5 + 0xFFFFFFFC wraps to 1, which would seem to fit in ten bytes. The refusal must
    // come before any copying, as the source is far shorter than the count.
    EXPECT_EQ(b.write("x", 0xFFFFFFFCu), 0u);
    EXPECT_FALSE(b.skip(0xFFFFFFFFu));
    EXPECT_EQ(bytesOf(b), "0123456789");
    EXPECT_EQ(b.position(), 5u);
}

TEST(Buffer, WriteAppendAndCursor) {
    Buffer b = bufferOf("ab");
    ASSERT_TRUE(b.seek(1));
    // Writes over the "b" at the cursor and goes on past the old end, so the size grows from 2 to
    // 4.
    EXPECT_EQ(b.write("xyz", 3), 3u);
    EXPECT_EQ(bytesOf(b), "axyz");
    EXPECT_EQ(b.position(), 4u);
    ASSERT_TRUE(b.rewind());
    // append goes to the end wherever the cursor is, and leaves the cursor alone.
    EXPECT_EQ(b.append("!", 1), 1u);
    EXPECT_EQ(b.position(), 0u);
    // Source and target are one buffer: growing may move the bytes that are being copied, and the
    // count must be the size before the call.
    EXPECT_EQ(b.append(b), 5u);
    EXPECT_EQ(bytesOf(b), "axyz!axyz!");
    EXPECT_EQ(b.poke("AB", 2), 2u);
    EXPECT_EQ(b.position(), 0u);
    char out[4] = {};
    EXPECT_EQ(b.peek(out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "AByz");
    ASSERT_TRUE(b.seek(8));
    // Two bytes are left from 8 to 10; a read takes what there is and returns that count.
    EXPECT_EQ(b.read(out, 4), 2u);
    EXPECT_EQ(b.position(), 10u);

    // Moves outside the content change nothing.
    EXPECT_FALSE(b.seek(11));
    EXPECT_FALSE(b.setCursor(b.data() + 11));
    EXPECT_FALSE(b.setCursor(b.data() - 1));
    EXPECT_FALSE(b.skip(1));
    EXPECT_EQ(b.position(), 10u);
    EXPECT_FALSE(Buffer().rewind());

    // Unlike clear, reset keeps the memory for further use.
    b.reset();
    EXPECT_EQ(b.size(), 0u);
    EXPECT_GT(b.capacity(), 0u);
}

TEST(Buffer, RemoveAndDiscard) {
    struct Case {
        std::string bytes;
        std::uint32_t cursor, offset, count;
        bool ok;
        std::string after;
        std::uint32_t cursorAfter;
    };
    // In the third row the count of 10 is cut to the 3 bytes from offset 1 to the end. In the
    // fourth the cursor at 5 lies behind the two removed bytes and moves to 3, so it still points
    // at the same "f".
    const std::vector<Case> cases = {
        {"abcd", 2, 4, 1, true, "abcd", 2},   // offset = size
        {"abcd", 2, 5, 1, false, "abcd", 2},  // past the end
        {"abcd", 4, 1, 10, true, "a", 1},     // count cut to the end
        {"abcdef", 5, 1, 2, true, "adef", 3}, // cursor after the range moves back
        {"abcdef", 2, 1, 3, true, "aef", 1},  // cursor inside goes to the offset
        {"abcdef", 1, 1, 3, true, "aef", 1},  // cursor at the offset stays
        {"abcdef", 0, 0, 0, true, "abcdef", 0},
    };
    for (const auto& c : cases) {
        Buffer b = bufferOf(c.bytes);
        ASSERT_TRUE(b.seek(c.cursor));
        EXPECT_EQ(b.remove(c.offset, c.count), c.ok) << c.bytes << c.offset;
        EXPECT_EQ(bytesOf(b), c.after);
        EXPECT_EQ(b.position(), c.cursorAfter) << c.bytes << c.offset;
    }
    Buffer b = bufferOf("abcde");
    ASSERT_TRUE(b.seek(3));
    // Drops the three bytes before the cursor and sets it to 0, where the unread rest now starts.
    EXPECT_TRUE(b.discardConsumed());
    EXPECT_EQ(bytesOf(b), "de");
    EXPECT_EQ(b.position(), 0u);
}

TEST(Buffer, CopyEqualityFindAndCheckedAccess) {
    Buffer a(16);
    a.assign("0123456789", 10);
    ASSERT_TRUE(a.seek(5));
    Buffer copy(a);
    EXPECT_EQ(copy.position(), 5u);
    // Another granularity, which must not count when contents are compared.
    Buffer other(4096);
    other.assign("0123456789", 10);
    EXPECT_TRUE(other == a);
    EXPECT_TRUE(a.equals("0123456789", 10));
    EXPECT_FALSE(a.equals("012345678", 9));
    other[0] = 'x';
    EXPECT_TRUE(other != a);

    struct Find {
        std::string pattern;
        int start;  // -1: null
        int at;     // -1: not found
    };
    // A null start means the beginning. "345" stands at 3, so a search from 4 misses it. An empty
    // pattern matches where the search starts, and "89A" must not match on the two bytes before
    // the end.
    const std::vector<Find> cases = {
        {"345", -1, 3}, {"345", 4, -1}, {"", 7, 7}, {"89A", 0, -1}, {"9", 9, 9}, {"0", 10, -1}, {"x", -1, -1}};
    for (const auto& c : cases) {
        const std::uint8_t* start = c.start < 0 ? nullptr : a.data() + c.start;
        const std::uint8_t* hit = a.find(c.pattern, start);
        EXPECT_EQ(hit ? hit - a.data() : -1, c.at) << c.pattern << " from " << c.start;
    }
    EXPECT_EQ(Buffer().find("", nullptr), nullptr);

    EXPECT_EQ(a[9], '9');
    // The bound is the size of 10, not the larger capacity that a granularity of 16 gives.
    EXPECT_THROW(a[10], qv::Exception);
    EXPECT_THROW(Buffer()[0], qv::Exception);

    // The block only borrows the buffer's bytes, so it must not be used once the buffer has freed
    // or moved them.
    Block view = a.toBlock(4);
    EXPECT_EQ(view.size(), 4u);
    EXPECT_FALSE(view.owned());
    EXPECT_EQ(a.toBlock().size(), 10u);
}

TEST_F(BufferTest, LoadAndSaveThroughFiles) {
    const std::string content = qvtest::randomBytes(100, 7);
    qvtest::writeFile(path("in.bin"), content);
    qvtest::writeFile(path("empty.bin"), "");

    Buffer b = bufferOf("old");
    // An empty file loads with success and replaces the old content.
    EXPECT_TRUE(b.load(path("empty.bin")));
    EXPECT_EQ(b.size(), 0u);
    EXPECT_FALSE(b.load(path("missing.bin")));
    EXPECT_EQ(b.size(), 0u);

    auto stream = boost::shared_ptr<qv::io::IStream>(new qv::io::File(path("in.bin"), qv::io::File::kRead));
    // Loading from a stream starts where the stream stands, so the first 10 of the 100 bytes are
    // left out.
    ASSERT_TRUE(stream->seek(10, 0));
    EXPECT_TRUE(b.load(stream));
    EXPECT_EQ(bytesOf(b), content.substr(10));
    EXPECT_EQ(b.position(), 0u);

    // save writes the whole content whatever the cursor, so all 90 bytes must arrive and not only
    // the last 40.
    ASSERT_TRUE(b.seek(50));
    EXPECT_TRUE(b.save(path("out.bin")));
    EXPECT_EQ(qvtest::readFile(path("out.bin")), content.substr(10));
    EXPECT_TRUE(Buffer().save(qv::text::utf8_to_wide(path("created.bin"))));
    EXPECT_TRUE(std::filesystem::exists(path("created.bin")));
    // Missing parent folders are not created; the save fails.
    EXPECT_FALSE(b.save(path("no/such/folder.bin")));

    Block block;
    EXPECT_TRUE(block.load(path("in.bin")));
    EXPECT_TRUE(block.owned());
    EXPECT_TRUE(block.equals(content.data(), 100));
    EXPECT_TRUE(block.save(path("block.bin")));
    EXPECT_EQ(qvtest::readFile(path("block.bin")), content);
    // A file that cannot be opened leaves what was loaded before.
    EXPECT_FALSE(block.load(path("missing.bin")));
    EXPECT_EQ(block.size(), 100u);
}

TEST_F(BufferTest, FilesOf4GiBAndMoreAreRefusedNotTruncated) {
    // Sparse: takes no disk space. The 64-bit call, since a 32-bit off_t cannot name the size.
    const std::string p = path("huge.bin");
    qvtest::writeFile(p, "");
    // Cut to 32 bits this size would be 10, and a load of ten bytes would look like success.
    ASSERT_EQ(truncate64(p.c_str(), (1ll << 32) + 10), 0);
    Buffer b = bufferOf("old");
    EXPECT_FALSE(b.load(p));
    EXPECT_EQ(b.size(), 0u);
    Block block;
    EXPECT_FALSE(block.load(p));
    EXPECT_EQ(block.size(), 0u);
}

TEST(Block, CheckedAccessCursorAndFind) {
    const char bytes[] = "abcdef";
    // With false as the last argument the block only borrows the array, which must live as long as
    // the block does.
    Block b(bytes, 6, false);
    EXPECT_EQ(b.getAt(5), 'f');
    try {
        b.getAt(6);
        FAIL();
    } catch (const qv::Exception& e) {
        EXPECT_EQ(e.message(), "Invalid buffer position");
        EXPECT_EQ(e.file(), "corelib/memory/block.cpp");
    }
    char out[4] = {};
    ASSERT_TRUE(b.seek(4));
    // peek does not move the cursor, so the read after it gets the same two bytes.
    EXPECT_EQ(b.peek(out, 4), 2u);
    EXPECT_EQ(b.read(out, 4), 2u);
    EXPECT_EQ(std::string(out, 2), "ef");
    EXPECT_FALSE(b.skip(1));
    EXPECT_TRUE(b.rewind());
    EXPECT_EQ(b.find("cd") - b.data(), 2);
    EXPECT_EQ(b.find("cd", b.data() + 3), nullptr);
    EXPECT_TRUE(b == Block("abcdef", 6, false));
    EXPECT_FALSE(b == Block("abcde", 5, false));
}

TEST(Block, CopiesNeverOutliveOwnedMemory) {
    auto* owned = static_cast<char*>(std::malloc(4));
    std::memcpy(owned, "wxyz", 4);
    Block copy;
    {
        Block owner(owned, 4, true);
        // A block built from another one only borrows its memory, so view must not be read after
        // owner.release().
        Block view(owner);
        EXPECT_FALSE(view.owned());
        // Assignment, unlike construction, must give copy bytes of its own, even though view owns
        // none; otherwise copy would point to released memory below.
        copy = view;
        owner.release();
        EXPECT_EQ(owner.size(), 0u);
    }
    // The owner is gone; the copy still reads valid memory (the sanitizer build checks it).
    EXPECT_TRUE(copy.equals("wxyz", 4));
    const auto& same = copy;
    // Freeing the old bytes before taking the new ones would destroy the only source here.
    copy = same;  // assigned to itself
    EXPECT_EQ(copy.getAt(3), 'z');

    // A detached owner hands the memory to the caller, who frees it.
    auto* handed = static_cast<char*>(std::malloc(2));
    Block owner(handed, 2, true);
    // After this the block must no longer free the memory at its end, or the free below would be
    // the second one.
    owner.detach();
    EXPECT_EQ(owner.data(), nullptr);
    std::free(handed);
}

}  // namespace
