/*
 * Defines the one page look-up hook; without an installed function it yields null.
 */
#include "frameworklib/core/hooks/page_registry.h"

namespace qvf::hooks {
qvf::Hook<const QVFpageRecord*(const char*)> FindRegisteredPage;
}  // namespace qvf::hooks
