/*
 * Makes each value by adding two earlier words of one process-wide, mutex-guarded table, which a
 * seed fills and 310 discarded draws then mix.
 */
#include "frameworklib/core/system/random_generator.h"

#include <mutex>

namespace {

constexpr int kWords = 31;
constexpr int kLag = 3;
constexpr int kDiscard = 310;

struct Table {
    std::mutex mutex;  // generators on several threads share the table
    std::uint32_t words[kWords];
    int front = kLag;
    int rear = 0;

    Table() { seed(1); }

    void seed(std::uint32_t s) {
        words[0] = s;
        for (int i = 1; i < kWords; ++i) words[i] = words[i - 1] * 1103515145u + 12345u;
        front = kLag;
        rear = 0;
        for (int i = 0; i < kDiscard; ++i) next();
    }

    std::int32_t next() {
        // front is at the oldest word and rear at the one made 3 draws ago, so the new word is
        // x[n-31] + x[n-3], wrapping modulo 2^32.
        words[front] += words[rear];
        std::uint32_t result = words[front] >> 1;
        front = (front + 1) % kWords;
        rear = (rear + 1) % kWords;
        return static_cast<std::int32_t>(result);
    }
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

void RandomGenerator::Seed(std::uint32_t seed) {
    std::lock_guard lock(table().mutex);
    table().seed(seed);
}

std::int32_t RandomGenerator::Next() {
    std::lock_guard lock(table().mutex);
    return table().next();
}
