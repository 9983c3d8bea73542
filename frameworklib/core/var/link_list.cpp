/*
 * Keeps the links in a small array allocated on the first Add. count_ covers the slots ever used
 * and free_ the holes left by Remove, which Add fills first: after adding A, B, C and removing B,
 * count_ is 3, free_ is 1 and Count() is 2.
 */
#include "frameworklib/core/var/link_list.h"

bool LinkList::Add(QVFshare* link, std::uint64_t remoteHandle) {
    std::lock_guard lock(mutex_);
    if (!entries_) entries_ = std::make_unique<LinkEntry[]>(kMaxEntries);
    if (free_ == 0) {
        if (count_ >= kMaxEntries) return false;
        entries_[count_++] = {link, remoteHandle};
        return true;
    }
    for (int i = 0; i < count_; ++i) {
        if (!entries_[i].link) {
            entries_[i] = {link, remoteHandle};
            --free_;
            return true;
        }
    }
    return false;
}

bool LinkList::Remove(QVFshare* link) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count_; ++i) {
        if (entries_[i].link == link) {
            entries_[i] = {};
            ++free_;
            return true;
        }
    }
    return false;
}

// visit must not call Add, Remove or Count on this list: mutex_ is not recursive.
void LinkList::ForEach(const std::function<void(const LinkEntry&)>& visit) const {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count_; ++i)
        if (entries_[i].link) visit(entries_[i]);
}

int LinkList::Count() const {
    std::lock_guard lock(mutex_);
    return count_ - free_;
}
