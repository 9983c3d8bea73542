#pragma once
// The links that receive an object's changes: up to 8 entries {link, remote handle}.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QVFshare;

struct LinkEntry {
    QVFshare* link = nullptr;
    std::uint64_t remoteHandle = 0;
};

class LinkList {
public:
    static constexpr int kMaxEntries = 8;

    // False when all 8 entries are taken.
    bool Add(QVFshare* link, std::uint64_t remoteHandle);
    // Clears the first entry of the link; false when it has none.
    bool Remove(QVFshare* link);
    // Visits every entry under the list's lock; links cannot leave the list meanwhile.
    void ForEach(const std::function<void(const LinkEntry&)>& visit) const;
    int Count() const;
    bool Empty() const { return count_ == 0; }

private:
    mutable std::mutex mutex_;
    std::unique_ptr<LinkEntry[]> entries_;
    std::uint8_t count_ = 0;
    std::uint8_t free_ = 0;
};
