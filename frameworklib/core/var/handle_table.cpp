#include "frameworklib/core/var/handle_table.h"

#include <map>
#include <mutex>

namespace qvf::share {
namespace {

struct Entry {
    void* object;
    HandleKind kind;
};

std::recursive_mutex g_mutex;
std::map<std::uint64_t, Entry> g_byHandle;
std::map<void*, std::uint64_t> g_byObject;
// Handles start high and count up, so they never look like small numbers or addresses of this process.
std::uint64_t g_next = 0x5156460000000001ULL;

}  // namespace

std::uint64_t IssueHandle(void* object, HandleKind kind) {
    std::lock_guard lock(g_mutex);
    auto it = g_byObject.find(object);
    if (it != g_byObject.end()) return it->second;
    std::uint64_t handle = g_next++;
    g_byHandle[handle] = {object, kind};
    g_byObject[object] = handle;
    return handle;
}

bool WithHandle(std::uint64_t handle, HandleKind kind, const std::function<void(void*)>& use) {
    std::lock_guard lock(g_mutex);
    auto it = g_byHandle.find(handle);
    if (it == g_byHandle.end() || it->second.kind != kind) return false;
    use(it->second.object);
    return true;
}

void RevokeHandle(void* object) {
    std::lock_guard lock(g_mutex);
    auto it = g_byObject.find(object);
    if (it == g_byObject.end()) return;
    g_byHandle.erase(it->second);
    g_byObject.erase(it);
}

}  // namespace qvf::share
