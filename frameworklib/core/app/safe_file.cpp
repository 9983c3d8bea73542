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

bool isTemporaryOf(const std::string& name, const std::string& target) {
    if (name.size() != target.size() + 1 + kTempRandom || name.compare(0, target.size(), target) != 0 ||
        name[target.size()] != '.')
        return false;
    for (std::size_t i = target.size() + 1; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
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
    std::string folder = folderOf(path);
    std::string target = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (!isTemporaryOf(name, target)) continue;
        std::string full = folder + "/" + name;
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(full.c_str()) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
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
