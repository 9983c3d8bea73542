/*
 * Turns a caller's UTF-8 file name into a volume and a path on it. The name is widened, given
 * backslashes and, if relative, put behind the working folder. rootLength then fixes the part that
 * canonical must leave alone, and the cleaned result is cut just before the root's last backslash.
 */
#include "writefilterlib/file_path.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "corelib/text.h"
#include "writefilterlib/iwrite_filter.h"

namespace qv::writefilter {

namespace {
bool isRelative(const std::wstring& path) {
    if (!path.empty() && path[0] == L'\\') return false;
    // A drive letter without a backslash, as in "C:a.txt", counts as not relative; rootLength then
    // gives 0 and the path is refused.
    return !(path.size() >= 2 && path[1] == L':');
}

// Length of the root ("C:\", "\\server\share\", "\"), or 0 when there is none.
std::size_t rootLength(const std::wstring& path) {
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') return 3;
    if (path.rfind(L"\\\\", 0) == 0) {
        std::size_t server = path.find(L'\\', 2);
        if (server == std::wstring::npos || server == 2) return 0;
        std::size_t share = path.find(L'\\', server + 1);
        if (share == std::wstring::npos || share == server + 1) return 0;
        // For "\\srv\pub\a" server is 5 and share is 9, so the root is 10 characters, closing
        // backslash included.
        return share + 1;
    }
    if (!path.empty() && path[0] == L'\\') return 1;
    return 0;
}

std::wstring canonical(const std::wstring& root, const std::wstring& rest) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find(L'\\', start);
        if (end == std::wstring::npos) end = rest.size();
        std::wstring part = rest.substr(start, end - start);
        if (part == L"..") {
            // A ".." with nothing left to remove is dropped, so the path cannot climb above its
            // root.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::wstring out = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += L'\\';
        out += parts[i];
    }
    return out;
}
}  // namespace

CommitPath prepareCommitPath(const std::string& utf8Path) {
    std::wstring path = text::utf8_to_wide(utf8Path);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (isRelative(path)) {
        std::error_code ec;
        std::wstring folder = text::utf8_to_wide(std::filesystem::current_path(ec).string());
        std::replace(folder.begin(), folder.end(), L'/', L'\\');
        if (!ec && !folder.empty()) path = folder + L'\\' + path;
    }
    std::size_t root = rootLength(path);
    if (root == 0) throw WriteFilterException("PathSkipRoot failed on path '" + text::wide_to_utf8(path) + "'");
    path = canonical(path.substr(0, root), path.substr(root));
    // "C:\a\..\b.txt" has become "C:\b.txt" with root 3, giving "C:" and "\b.txt"; with root 1 the
    // volume is empty.
    return CommitPath{path.substr(0, root - 1), path.substr(root - 1)};
}

}  // namespace qv::writefilter
