// The sequence lock as a type: what one thread publishes, readers get whole. One writer publishes records whose
// fields all hold the same count while readers check that every record they read agrees with itself and that the
// count never goes back.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "corelib/threads/seq_lock.h"

namespace {

// Wider than one word and not a multiple of it, as the published records are.
struct Record {
    std::uint64_t words[5];
    std::uint32_t count;
    char text[13];
    std::uint8_t last;
};

Record recordOf(std::uint32_t n) {
    Record r{};
    for (std::uint64_t& w : r.words) w = n * 0x0001000100010001ULL;
    r.count = n;
    std::memset(r.text, static_cast<int>(n & 0x7F), sizeof r.text);
    r.last = static_cast<std::uint8_t>(n);
    return r;
}

// Whether every field holds the record's count.
bool agrees(const Record& r) {
    const Record expected = recordOf(r.count);
    return std::memcmp(r.words, expected.words, sizeof r.words) == 0 &&
           std::memcmp(r.text, expected.text, sizeof r.text) == 0 && r.last == expected.last;
}

}  // namespace

TEST(SeqLock, ReadsWhatWasPublishedLast) {
    qv::SeqLock<Record> lock;
    EXPECT_EQ(lock.Read().count, 0u) << "before any publish a reader gets the zero record";
    EXPECT_TRUE(agrees(lock.Read()));
    for (std::uint32_t n : {1u, 2u, 0xFFFFFFFFu, 7u}) {
        lock.Publish(recordOf(n));
        const Record r = lock.Read();
        EXPECT_EQ(r.count, n);
        EXPECT_TRUE(agrees(r)) << n;
    }
    const qv::SeqLock<Record> made(recordOf(42));
    EXPECT_EQ(made.Read().count, 42u);
    // A record smaller than a word.
    qv::SeqLock<std::array<char, 3>> small;
    small.Publish({'a', 'b', 'c'});
    EXPECT_EQ(small.Read(), (std::array<char, 3>{'a', 'b', 'c'}));
}

TEST(SeqLock, ReadersNeverSeeHalfARecord) {
    constexpr std::uint32_t kPublishes = 200'000;
    constexpr int kReaders = 3;
    qv::SeqLock<Record> lock;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, backwards{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            std::uint32_t seen = 0;
            long n = 0;
            for (bool last = false; !last;) {
                last = done.load();
                const Record r = lock.Read();
                ++n;
                if (!agrees(r)) ++torn;
                if (r.count < seen) ++backwards;
                seen = r.count;
            }
            reads += n;
        });
    }
    for (std::uint32_t n = 1; n <= kPublishes; ++n) lock.Publish(recordOf(n));
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0) << "records read with fields of two publishes";
    EXPECT_EQ(backwards.load(), 0) << "a reader got an older record after a newer one";
    EXPECT_GE(reads.load(), kReaders) << "every reader read at least once";
    EXPECT_EQ(lock.Read().count, kPublishes);
}
