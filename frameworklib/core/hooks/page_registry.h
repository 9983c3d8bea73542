#pragma once
// The UI's registered pages, as far as the framework core looks pages up: by name.
#include "frameworklib/core/hooks/hook.h"

struct QVFpageRecord {
    const char* name;
};

namespace qvf::hooks {
// The registered page of that name, or null. The UI's page list installs it with its first page.
extern qvf::Hook<const QVFpageRecord*(const char* name)> FindRegisteredPage;
}  // namespace qvf::hooks
