#include "frameworklib/core/hooks/page_registry.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<const QVFpageRecord* const*> registeredPages{nullptr};
}

void SetPageRegistry(const QVFpageRecord* const* pages) { registeredPages.store(pages); }

const QVFpageRecord* FindRegisteredPage(const char* name) {
    const QVFpageRecord* const* pages = registeredPages.load();
    if (!pages || !name) return nullptr;
    for (; *pages; ++pages)
        if ((*pages)->name && std::strcmp((*pages)->name, name) == 0) return *pages;
    return nullptr;
}
