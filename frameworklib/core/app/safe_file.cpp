#include "frameworklib/core/app/safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "frameworklib/core/app/app_log.h"
#include "frameworklib/core/system/write_filter.h"

namespace qvf {

namespace {

constexpr const char* kTempSuffix = ".XXXXXX";
constexpr std::size_t kTempRandom = 6;
constexpr const char* kDamagedSuffix = ".bad";

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename lives in the folder: until the folder is on disk, a power cut may bring the old file back.
bool syncFolder(const std::string& path) {
    int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Some file systems cannot flush a folder; the rename is then as safe as they make it.
    bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// The name of the file that name is a temporary of ("<file>.XXXXXX"), or empty when it is none.
std::string fileOfTemporary(const std::string& name) {
    if (name.size() < 2 + kTempRandom || name[name.size() - kTempRandom - 1] != '.') return {};
    for (std::size_t i = name.size() - kTempRandom; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return {};
    return name.substr(0, name.size() - kTempRandom - 1);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool writeAll(int fd, const char* bytes, std::size_t left) {
    while (left > 0) {
        ssize_t written = ::write(fd, bytes, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool writeFileSafely(const std::string& path, const void* data, std::size_t size) {
    return replaceFile(path, data, size) && commitFile(path);
}

bool replaceFile(const std::string& path, const void* data, std::size_t size) {
    // A name of its own in the same folder, so the rename stays on one volume and no two writers share it.
    std::string temp = path + kTempSuffix;
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    bool ok = writeAll(fd, static_cast<const char*>(data), size) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = error;
        return false;
    }
    return syncFolder(path);
}

bool commitFile(const std::string& path) { return WriteFilterCommit(path); }

int removeStaleTemporaries(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string target = path.substr(slash == std::string::npos ? 0 : slash + 1);
    return removeStaleTemporaries(folderOf(path), [&](const std::string& name) { return name == target; });
}

int removeStaleTemporaries(const std::string& folder, const std::function<bool(const std::string& name)>& ours,
                           bool ofEveryFile, const std::function<bool(const std::string& path)>& whole) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    std::set<std::string> names;
    std::vector<std::pair<std::string, std::string>> temporaries;  // the temporary, the file it belongs to
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (std::string file = fileOfTemporary(name); !file.empty()) temporaries.emplace_back(name, file);
        if (ofEveryFile) names.insert(std::move(name));
    }
    ::closedir(dir);
    const std::string prefix = folder == "." ? "" : folder.ends_with('/') ? folder : folder + "/";
    std::map<std::string, int> removed;
    for (const auto& [name, file] : temporaries) {
        const bool owned = (ours(file) || (ofEveryFile && names.count(file) != 0 && isRegularFile(prefix + file))) &&
                           !(whole && whole(prefix + name));
        if (owned && isRegularFile(prefix + name) && ::unlink((prefix + name).c_str()) == 0) ++removed[file];
    }
    int total = 0;
    for (const auto& [file, count] : removed) {
        appLog("%s%s: %d unfinished temporary files removed", prefix.c_str(), file.c_str(), count);
        total += count;
    }
    return total;
}

bool keepDamagedCopy(const std::string& path) {
    std::error_code ec;
    std::filesystem::copy_file(path, path + kDamagedSuffix, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
}

bool setAsideUnreadable(const std::string& path) {
    const std::string aside = path + kDamagedSuffix;
    if (std::rename(path.c_str(), aside.c_str()) == 0) return true;
    // An older copy of another kind (a file where a folder goes, or a folder with contents) makes way;
    // anything bigger than an empty folder is left as it is.
    if (errno != ENOTDIR && errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return false;
    if (::unlink(aside.c_str()) != 0 && ::rmdir(aside.c_str()) != 0) return false;
    return std::rename(path.c_str(), aside.c_str()) == 0;
}

}  // namespace qvf
