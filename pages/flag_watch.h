#pragma once
// A change detector over up to 16 byte flags (bit 0 of each): a page attaches it to the flags it was built
// from and rebuilds itself when Update reports a change.
#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "frameworklib/core/control/image_var.h"

// One watched flag: a plain byte, or an atomic one or an image variable of the machine side.
class FlagRef {
public:
    FlagRef(std::nullptr_t = nullptr) {}
    FlagRef(const std::uint8_t* flag) : plain_(flag) {}
    FlagRef(const std::atomic<std::uint8_t>* flag) : atomic_(flag) {}
    FlagRef(const ImageVar<std::uint8_t>* flag) : image_(flag) {}
    explicit operator bool() const { return plain_ || atomic_ || image_; }
    int Bit() const {
        const int value = plain_    ? *plain_
                          : atomic_ ? atomic_->load(std::memory_order_relaxed)
                          : image_  ? image_->load()
                                    : 0;
        return value & 1;
    }

private:
    const std::uint8_t* plain_ = nullptr;
    const std::atomic<std::uint8_t>* atomic_ = nullptr;
    const ImageVar<std::uint8_t>* image_ = nullptr;
};

class FlagWatch {
public:
    static constexpr unsigned kMaxFlags = 16;

    FlagWatch() { Reset(); }
    void Reset();
    // Appends one flag (at most 16 are kept), then Update.
    void Add(FlagRef flag);
    // Watches the leading non-null flags (a null ends the list, at most 16), then Update.
    void Set(std::initializer_list<FlagRef> flags);
    // Rebuilds the mask (bit i = bit 0 of flag i); true when it differs from the one stored, which it replaces.
    bool Update();
    bool IsClear() const { return mask_ == 0; }
    unsigned Count() const { return count_; }
    int Mask() const { return mask_; }

private:
    FlagRef flags_[kMaxFlags];
    unsigned count_ = 0;
    int mask_ = 0;
};
