/*
 * Reads and writes files of fixed-size records through POSIX calls, so that a crash or a full disk
 * costs at most the record being written. Both in-place writers go through openWhole, which cuts
 * the file to whole records before anything is added or overwritten, then flush, close and commit
 * in that order. Whole-file replacement is left to the framework's helper. A process-wide set of
 * held paths blocks replacing and overwriting but not appending. Failures are logged here, and
 * callers see only the result.
 */
#include "app/data/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "frameworklib/core/app/safe_file.h"
#include "frameworklib/core/log/event_logger.h"

// A data file past 2 GiB needs 64-bit offsets; a 32-bit build gets them from _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

namespace datafile {

namespace {

std::int32_t logSource() {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("MainApp");
    return source;
}

// Closes the descriptor on every way out.
struct Descriptor {
    // -1 means there is nothing to close. Code that closes early must set it to -1, or the
    // destructor would close the number again, which another thread may have been given meanwhile.
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Continues after a short write from where it stopped. A result of 0 counts as failure, since
// retrying it could loop forever.
bool writeAll(int fd, const char* bytes, std::size_t size, off_t offset) {
    while (size > 0) {
        ssize_t written = ::pwrite(fd, bytes, size, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

// Opens path for writing and cuts a torn tail to whole records, keeping the damaged file as "<path>.bad"
// first. The size of the whole records, or -1 with errno set.
off_t openWhole(const std::string& path, std::size_t recordSize, Descriptor& file, int flags = 0) {
    file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | flags, 0644);
    if (file.fd < 0) return -1;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return -1;
    // With 1024-byte records a file of 2500 bytes has a tail of 452 and is cut to 2048. A file
    // just created has size 0 and no tail.
    const off_t tail = st.st_size % static_cast<off_t>(recordSize);
    if (tail == 0) return st.st_size;
    // The copy has to come before the truncation, which destroys the torn bytes.
    const bool kept = qvf::keepDamagedCopy(path);
    EventLogger::Instance().Printf(logSource(), "%s: a torn record of %d bytes cut%s", path.c_str(),
                                   static_cast<int>(tail), kept ? ", the file kept as .bad" : "");
    if (::ftruncate(file.fd, st.st_size - tail) != 0) return -1;
    return st.st_size - tail;
}

// Guards heldFiles. The set lives only in memory, so a restart releases the held paths.
std::mutex heldMutex;
std::set<std::string> heldFiles;  // normalised paths

// Makes different spellings of one path compare equal, such as "a.dat" and "./a.dat". It works on
// the text alone and does not resolve symbolic links.
std::string normalised(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : absolute).lexically_normal().string();
}

// True, logged, when path is held.
bool held(const std::string& path) {
    if (!WritesHeld(path)) return false;
    EventLogger::Instance().Printf(logSource(), "%s: restored from a backup, not written before the restart",
                                   path.c_str());
    return true;
}

// Reports errno as it stands, so it must be called before anything else can change it.
void reportWriteFailure(const std::string& path) {
    EventLogger::Instance().Printf(logSource(), "%s: cannot be written (%s)", path.c_str(), std::strerror(errno));
}

}  // namespace

RecordRead ReadRecords(const std::string& path, std::size_t recordSize, std::size_t maxRecords) {
    RecordRead read;
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    // A directory can be opened for reading too, so anything but a regular file is turned away and
    // looks to the caller like a file that did not open.
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return read;
    read.opened = true;
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    std::size_t count = size / recordSize;
    if (count > maxRecords) count = maxRecords;
    read.bytes.resize(count * recordSize);
    std::size_t got = 0;
    while (got < read.bytes.size()) {
        ssize_t n = ::pread(file.fd, read.bytes.data() + got, read.bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // 0 means the file became shorter after its size was taken; what was read so far is kept.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    read.complete = got == read.bytes.size();
    read.count = got / recordSize;
    read.bytes.resize(read.count * recordSize);
    // Counts records beyond maxRecords as well: five 1024-byte records read with a limit of 2
    // leave a tail of 3072.
    read.tail = size - read.bytes.size();
    if (!read.complete)
        EventLogger::Instance().Printf(logSource(), "%s: read %d of %d records", path.c_str(),
                                       static_cast<int>(read.count), static_cast<int>(count));
    else if (read.tail != 0)
        EventLogger::Instance().Printf(logSource(), "%s: %d bytes after the last whole record ignored",
                                       path.c_str(), static_cast<int>(read.tail));
    return read;
}

void HoldWrites(const std::string& path) {
    std::lock_guard lock(heldMutex);
    heldFiles.insert(normalised(path));
}

bool WritesHeld(const std::string& path) {
    std::lock_guard lock(heldMutex);
    // The test for an empty set comes first, so the usual case skips building the normalised path.
    return !heldFiles.empty() && heldFiles.count(normalised(path)) != 0;
}

bool Replace(const std::string& path, const void* data, std::size_t size) {
    if (held(path)) return false;
    if (!qvf::replaceFile(path, data, size)) {
        reportWriteFailure(path);
        return false;
    }
    qvf::commitFile(path);
    return true;
}

std::int64_t Append(const std::string& path, const void* record, std::size_t recordSize) {
    Descriptor file{-1};
    const off_t end = openWhole(path, recordSize, file, O_APPEND);
    // Stays -1 when the file could not be opened, which leads into the failure branch below.
    ssize_t written = -1;
    if (end >= 0) {
        do written = ::write(file.fd, record, recordSize);
        while (written < 0 && errno == EINTR);
    }
    // The position after the write names the record even if another writer appended meanwhile.
    const off_t after = written > 0 ? ::lseek(file.fd, 0, SEEK_CUR) : -1;
    if (written != static_cast<ssize_t>(recordSize) || after < 0 || ::fsync(file.fd) != 0) {
        // A short write sets no errno, so it is reported as a full disk. The code is saved first
        // because the truncation may overwrite errno.
        const int error = written >= 0 && written != static_cast<ssize_t>(recordSize) ? ENOSPC : errno;
        // A part written before the failure would be a torn record: the file goes back to its whole ones.
        if (written > 0 && after >= 0 && ::ftruncate(file.fd, after - written) != 0) {}
        errno = error;
        reportWriteFailure(path);
        return -1;
    }
    ::close(file.fd);
    file.fd = -1;
    qvf::commitFile(path);
    // With 1024-byte records, a position of 3072 after the write gives index 2.
    return after / static_cast<off_t>(recordSize) - 1;
}

bool OverwriteLast(const std::string& path, const void* record, std::size_t recordSize) {
    if (held(path)) return false;
    Descriptor file{-1};
    // Opened without O_APPEND, because on Linux pwrite on such a descriptor appends and ignores
    // the offset.
    const off_t end = openWhole(path, recordSize, file);
    // Three 1024-byte records end at 3072, so the last is rewritten at 2048; an empty file is
    // written from 0.
    const off_t at = end > 0 ? end - static_cast<off_t>(recordSize) : 0;
    if (end < 0 || !writeAll(file.fd, static_cast<const char*>(record), recordSize, at) || ::fsync(file.fd) != 0) {
        reportWriteFailure(path);
        return false;
    }
    ::close(file.fd);
    file.fd = -1;
    qvf::commitFile(path);
    return true;
}

bool Exists(const std::string& path) { return SizeOf(path) >= 0; }

std::int64_t SizeOf(const std::string& path) {
    struct stat st {};
    // Any failure of stat gives -1, an unreachable folder as much as a missing file.
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
}

}  // namespace datafile
