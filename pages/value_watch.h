#pragma once
// A change detector over one int: a page attaches it to the value it was built from (the job state, a
// mode) and rebuilds itself when Changed reports a change.
#include <atomic>
#include <cstdint>

class ValueWatch {
public:
    void Reset() { last_ = 0; }
    // Stores the value's place, then Changed (so the next Changed sees no change).
    void Attach(const std::int32_t* value) {
        plain_ = value;
        atomic_ = nullptr;
        Changed();
    }
    void Attach(const std::atomic<std::int32_t>* value) {
        atomic_ = value;
        plain_ = nullptr;
        Changed();
    }
    // Reads the value: true when it differs from the last one, which it then stores.
    bool Changed() {
        std::int32_t now = plain_ ? *plain_ : atomic_ ? atomic_->load(std::memory_order_relaxed) : 0;
        bool changed = now != last_;
        last_ = now;
        return changed;
    }
    std::int32_t Last() const { return last_; }

private:
    const std::int32_t* plain_ = nullptr;
    const std::atomic<std::int32_t>* atomic_ = nullptr;
    std::int32_t last_ = 0;
};
