#pragma once
// What parameters, shared variables and panel widgets carry for the links between machine units, and the
// one call through which a changed parameter reaches them. The link subsystem installs the broadcast.
#include <cstdint>

#include "frameworklib/core/hooks/hook.h"

class QVFparm;
class QVFshare;

struct ShareLinkEntry {
    QVFshare* link;
    std::int64_t remoteHandle;
};

struct ShareLinkList {
    static constexpr std::uint8_t kCapacity = 8;
    ShareLinkList() = default;
    // A copy of a parameter is linked to nothing: the links subscribed to the original.
    ShareLinkList(const ShareLinkList&) {}
    ShareLinkList& operator=(const ShareLinkList&) = delete;
    ~ShareLinkList() { delete[] entries; }

    ShareLinkEntry* entries = nullptr;  // kCapacity entries, made by the first link
    std::uint8_t count = 0;
    std::uint8_t freeSlots = 0;
};

namespace qvf::hooks {
// Sends a changed parameter over its links; nothing when no broadcast is installed.
extern qvf::Hook<void(const ShareLinkList& links, QVFparm& parm)> BroadcastParameter;
}  // namespace qvf::hooks
