#include "frameworklib/core/app/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "frameworklib/core/system/write_filter.h"

namespace qvf {

bool writeFileSafely(const std::string& path, const void* data, std::size_t size) {
    return replaceFile(path, data, size) && commitFile(path);
}

bool replaceFile(const std::string& path, const void* data, std::size_t size) {
    // A name of its own in the same folder, so the rename stays on one volume and no two writers share it.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    const char* bytes = static_cast<const char*>(data);
    std::size_t left = size;
    bool ok = true;
    while (left > 0) {
        ssize_t written = ::write(fd, bytes, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        int error = errno;
        ::unlink(temp.c_str());
        errno = error;
    }
    return ok;
}

bool commitFile(const std::string& path) { return WriteFilterCommit(path); }

}  // namespace qvf
