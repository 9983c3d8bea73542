/*
 * Carries error queries from one producing thread to a delivering thread through a fixed ring.
 * Push copies the query and its strings into the slot at head, then publishes head; run hands each
 * slot to deliver_ and only then advances tail, so a slot is not reused while its strings are
 * being read.
 */
#include "automation/loop_errors.h"

#include <algorithm>
#include <cstring>

namespace {

void copyText(char* to, std::size_t size, const char* from) {
    std::size_t n = from ? std::min(std::strlen(from), size - 1) : 0;
    if (n) std::memcpy(to, from, n);
    to[n] = '\0';
}

}  // namespace

void LoopErrors::Start() {
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] { run(); });
}

void LoopErrors::Stop() {
    if (!running_.exchange(false, std::memory_order_acq_rel)) return;
    signals_.fetch_add(1);
    signals_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool LoopErrors::Push(const AutoErrorQuery& query) {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    // Both counters only grow and the slot is the counter modulo 64: head 70 with tail 6 is full,
    // and 70 would land in slot 6, still undelivered.
    if (head - tail_.load(std::memory_order_acquire) >= kCapacity) {
        dropped_.fetch_add(1);
        return false;
    }
    Entry& e = entries_[head % kCapacity];
    e.query = query;
    copyText(e.deviceName, sizeof e.deviceName, query.deviceName);
    copyText(e.axisName, sizeof e.axisName, query.axisName);
    e.hasText = query.text != nullptr;
    copyText(e.text, sizeof e.text, query.text);
    head_.store(head + 1, std::memory_order_release);
    signals_.fetch_add(1, std::memory_order_release);
    signals_.notify_one();
    return true;
}

void LoopErrors::run() {
    for (;;) {
        const std::uint32_t seen = signals_.load(std::memory_order_acquire);
        // Stopping is looked at before the last drain, so nothing queued before Stop is left behind.
        const bool last = !running_.load(std::memory_order_acquire);
        std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        while (tail != head_.load(std::memory_order_acquire)) {
            Entry& e = entries_[tail % kCapacity];
            AutoErrorQuery q = e.query;
            q.deviceName = e.deviceName;
            q.axisName = e.axisName;
            q.text = e.hasText ? e.text : nullptr;
            deliver_(q);
            tail_.store(++tail, std::memory_order_release);
        }
        if (last) return;
        // seen was taken before the drain, so a Push or Stop since then has changed signals_ and
        // the wait returns at once.
        signals_.wait(seen, std::memory_order_acquire);
    }
}
