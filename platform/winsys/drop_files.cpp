// Dropped files: the list WM_DROPFILES carries, and the delivery of a drop to the window that accepts it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/winsys/screen.h"
#include "platform/winsys/winsys_internal.h"

// The object behind an HDROP: InjectDropFiles allocates it and DragFinish deletes it.
struct DropFiles {
    std::vector<std::string> paths;
};

// Index 0xFFFFFFFF asks for the number of paths. Otherwise the result is the full path length,
// even if the buffer holds less: a path of 10 characters with size 5 copies 4 and a terminator,
// and returns 10.
UINT DragQueryFile(HDROP drop, UINT index, char* buffer, UINT size) {
    if (!drop) return 0;
    if (index == 0xFFFFFFFFu) return static_cast<UINT>(drop->paths.size());
    if (index >= drop->paths.size()) return 0;
    const std::string& path = drop->paths[index];
    if (buffer && size > 0) {
        const std::size_t n = std::min<std::size_t>(path.size(), size - 1);
        std::memcpy(buffer, path.data(), n);
        buffer[n] = 0;
    }
    return static_cast<UINT>(path.size());
}

void DragFinish(HDROP drop) { delete drop; }

namespace winsys {

bool InjectDropFiles(const std::vector<std::string>& paths) {
    if (paths.empty()) return false;
    HWND target = nullptr;
    {
        // Held for the search only, as PostMessage locks the same mutex.
        std::lock_guard lock(detail::screenMutex());
        const std::vector<HWND>& windows = detail::topLevel();
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            if ((*it)->visible && ((*it)->exStyle & WS_EX_ACCEPTFILES)) {
                target = *it;
                break;
            }
        }
    }
    if (!target) return false;
    auto* drop = new DropFiles{paths};
    // Once posted, the list belongs to the receiver, which releases it with DragFinish; a failed
    // post leaves it here.
    if (PostMessage(target, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0)) return true;
    delete drop;
    return false;
}

}  // namespace winsys
