/*
 * Writes incoming pieces to a temporary file and swaps it in with a rename on Commit. Create opens
 * it, Write may follow repeatedly, and Commit ends the writing whether it succeeds or not; the
 * destructor removes a temporary file that was not renamed.
 */
#include "network/rip/streamed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "frameworklib/core/app/safe_file.h"

namespace rip {
namespace {
constexpr const char* kTemporarySuffix = ".XXXXXX";

// The rename lives in the folder: until the folder is on disk, a power cut may bring the old file back.
void syncFolder(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
}  // namespace

std::unique_ptr<StreamedFile> StreamedFile::Create(const std::string& path) {
    // mkostemp replaces the X's in this string, which then holds the real name for rename and
    // unlink.
    std::string temporary = path + kTemporarySuffix;
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::unique_ptr<StreamedFile>(new StreamedFile(path, std::move(temporary), fd));
}

StreamedFile::StreamedFile(std::string path, std::string temporary, int fd)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}

StreamedFile::~StreamedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool StreamedFile::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0 && fd_ >= 0) {
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

bool StreamedFile::Commit() {
    if (fd_ < 0) return false;
    // mkostemp creates the file readable by its owner only.
    const bool flushed = ::fchmod(fd_, 0644) == 0 && ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    // Makes later writes and commits fail, and keeps the destructor from closing twice.
    fd_ = -1;
    if (!flushed || !closed || ::rename(temporary_.c_str(), path_.c_str()) != 0) return false;
    // After the rename the destructor has nothing to unlink.
    temporary_.clear();
    syncFolder(path_);
    return qvf::commitFile(path_);
}
}  // namespace rip
