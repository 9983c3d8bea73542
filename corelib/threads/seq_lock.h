#pragma once
// A small record one thread publishes whole (once a cycle, once a pass) and other threads read whole, without a
// lock the writer could wait for: a sequence count odd while a publish runs, and readers that try again when the
// count moved under them. The record travels as relaxed atomic words, so a reader that raced a publish throws
// away what it read and never acts on half a record.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace qv {

template <class T>
class SeqLock {
    static_assert(std::is_trivially_copyable_v<T>, "a published record is plain data");
    static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

public:
    SeqLock() { Publish(T{}); }
    explicit SeqLock(const T& value) { Publish(value); }
    SeqLock(const SeqLock&) = delete;
    SeqLock& operator=(const SeqLock&) = delete;

    // One writer at a time (the owner of the record); never waits.
    void Publish(const T& value) noexcept {
        std::uint64_t words[kWords] = {};
        std::memcpy(words, &value, sizeof(T));
        const std::uint32_t s = sequence_.load(std::memory_order_relaxed);
        sequence_.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
        sequence_.store(s + 2, std::memory_order_release);
    }

    // Any thread: the last record published, whole.
    T Read() const noexcept {
        std::uint64_t words[kWords];
        for (;;) {
            const std::uint32_t before = sequence_.load(std::memory_order_acquire);
            if (before & 1u) {
                std::this_thread::yield();
                continue;
            }
            for (std::size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before) break;
        }
        T value;
        std::memcpy(&value, words, sizeof(T));
        return value;
    }

private:
    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<std::uint64_t> words_[kWords] = {};
};

}  // namespace qv
