/*
 * Defines the single broadcast hook, which starts without a function.
 */
#include "frameworklib/core/hooks/share_hooks.h"

namespace qvf::hooks {
qvf::Hook<void(const ShareLinkList&, QVFparm&)> BroadcastParameter;
}  // namespace qvf::hooks
