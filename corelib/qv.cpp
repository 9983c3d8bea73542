#include "corelib/qv.h"

#include "corelib/log/log_manager.h"
#include "corelib/system/platform_manager.h"

namespace qv {
namespace {
std::int32_t g_flags = 0;
}

bool initialize(std::int32_t flags) {
    // A second start while the library runs would orphan the live platform object: keep the first.
    if (system::PlatformManager::exists()) return true;
    g_flags = flags;
    system::PlatformManager::create<Singleton<system::PlatformManager>::DynamicAccessor>();
    if (flags & kInitLogManager) log::LogManager::create<Singleton<log::LogManager>::DynamicAccessor>();
    return true;
}

void shutdown() {
    if ((g_flags & kInitLogManager) && log::LogManager::exists()) log::LogManager::destroy();
    if (system::PlatformManager::exists()) system::PlatformManager::destroy();
}

const char* version() { return "1.1.6"; }

std::int32_t initFlags() { return g_flags; }

}  // namespace qv
