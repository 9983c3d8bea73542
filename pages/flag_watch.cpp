/*
 * Packs bit 0 of each watched flag into one integer and compares it with the previous one, so a
 * single call tells whether any flag changed.
 */
#include "pages/flag_watch.h"

void FlagWatch::Reset() {
    for (FlagRef& f : flags_) f = nullptr;
    count_ = 0;
    mask_ = 0;
}

void FlagWatch::Add(FlagRef flag) {
    if (count_ < kMaxFlags) flags_[count_++] = flag;
    Update();
}

void FlagWatch::Set(std::initializer_list<FlagRef> flags) {
    count_ = 0;
    for (const FlagRef& f : flags) {
        if (!f || count_ == kMaxFlags) break;
        flags_[count_++] = f;
    }
    for (unsigned i = count_; i < kMaxFlags; ++i) flags_[i] = nullptr;
    Update();
}

bool FlagWatch::Update() {
    int mask = 0;
    // Flags 1, 0, 1 give 1 | 4 = 5.
    for (unsigned i = 0; i < count_; ++i) mask |= flags_[i].Bit() << i;
    bool changed = mask != mask_;
    mask_ = mask;
    return changed;
}
