#pragma once
// Errors raised on the automation loop's thread, handed to a thread of their own that expands them and offers
// them on: expanding takes the registry's lock and allocates, which the cycle must not.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "automation/qvfauto.h"

class LoopErrors {
public:
    using Deliver = void (*)(const AutoErrorQuery& query);

    explicit LoopErrors(Deliver deliver) : deliver_(deliver) {}
    ~LoopErrors() { Stop(); }
    LoopErrors(const LoopErrors&) = delete;
    LoopErrors& operator=(const LoopErrors&) = delete;

    void Start();
    // Delivers what is still queued, then ends the thread.
    void Stop();
    bool Running() const { return running_.load(std::memory_order_acquire); }
    // From one thread at a time (the loop's): copies the query, names and text included. False when the queue is
    // full: the error is dropped and counted.
    bool Push(const AutoErrorQuery& query);
    std::uint32_t Dropped() const { return dropped_.load(); }

private:
    static constexpr std::size_t kCapacity = 64;
    struct Entry {
        AutoErrorQuery query;
        char deviceName[40];
        char axisName[40];
        char text[256];
        bool hasText;
    };

    void run();

    Deliver deliver_;
    Entry entries_[kCapacity] = {};
    std::atomic<std::uint64_t> head_{0};  // written by the loop
    std::atomic<std::uint64_t> tail_{0};  // written by the delivering thread
    std::atomic<std::uint32_t> signals_{0};
    std::atomic<std::uint32_t> dropped_{0};
    std::atomic<bool> running_{false};
    std::thread thread_;
};
