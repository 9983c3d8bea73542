#include "frameworklib/core/hooks/share_hooks.h"

#include <atomic>

namespace {
std::atomic<ParameterBroadcast> installed{nullptr};
}

void SetParameterBroadcast(ParameterBroadcast broadcast) { installed.store(broadcast); }

void BroadcastParameter(const ShareLinkList& links, QVFparm& parm) {
    if (ParameterBroadcast broadcast = installed.load()) broadcast(links, parm);
}
