#include "frameworklib/core/var/handle_table.h"

#include <map>
#include <mutex>

namespace qvf::share {
namespace {

struct Entry {
    void* object;
    HandleKind kind;
};

struct Table {
    std::recursive_mutex mutex;
    std::map<std::uint64_t, Entry> byHandle;
    std::map<void*, std::uint64_t> byObject;
    // Handles start high and count up, so they never look like small numbers or addresses of this process.
    std::uint64_t next = 0x5156460000000001ULL;
};

// Never destroyed: variables and parameters with static lifetime revoke their handles during exit, in an
// order no translation unit controls.
Table& table() {
    static Table* const instance = new Table;
    return *instance;
}

}  // namespace

std::uint64_t IssueHandle(void* object, HandleKind kind) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.byObject.find(object);
    if (it != t.byObject.end()) return it->second;
    std::uint64_t handle = t.next++;
    t.byHandle[handle] = {object, kind};
    t.byObject[object] = handle;
    return handle;
}

bool WithHandle(std::uint64_t handle, HandleKind kind, const std::function<void(void*)>& use) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.byHandle.find(handle);
    if (it == t.byHandle.end() || it->second.kind != kind) return false;
    use(it->second.object);
    return true;
}

void RevokeHandle(void* object) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.byObject.find(object);
    if (it == t.byObject.end()) return;
    t.byHandle.erase(it->second);
    t.byObject.erase(it);
}

}  // namespace qvf::share
