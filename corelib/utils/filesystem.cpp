/*
 * Wraps std::filesystem and POSIX reading so that callers get a bool instead of an exception.
 * Calls that can throw run inside guarded, while others take an error code or catch for
 * themselves; disk_space lets its exception through. Both folder listings share the recursive walk
 * and differ in the visitor they hand to it. The functions keep no state of their own, but
 * set_current_path changes the working folder of the whole process, which relative paths depend
 * on.
 */
#include "corelib/utils/filesystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <set>

#include "corelib/system/iplatform.h"

namespace qv::utils {

namespace fs = std::filesystem;

namespace {
// Catches whatever derives from std::exception, so an exception thrown by a caller's filter or
// action inside a walk also ends as false.
template <class Body>
bool guarded(Body&& body) {
    try {
        return body();
    } catch (const std::exception&) {
        return false;
    }
}

using Visit = std::function<bool(const fs::path&)>;

// ancestors holds the real paths of the folders being walked, so a link back to one of them ends the descent.
bool walk(const fs::path& folder, const fs::path& prefix, const Visit& visit, const PathFilter& filter,
          bool recursive, std::set<fs::path>& ancestors) {
    // prefix is the part below folder, so reported paths keep the caller's spelling of folder:
    // folder "a" with prefix "b" and entry "c" reports "a/b/c".
    fs::path full = prefix.empty() ? folder : folder / prefix;
    if (!fs::exists(full)) return false;
    fs::path real = fs::canonical(full);
    if (!ancestors.insert(real).second) return true;
    for (const fs::directory_entry& entry : fs::directory_iterator(full)) {
        fs::path rel = prefix.empty() ? entry.path().filename() : prefix / entry.path().filename();
        fs::path p = folder / rel;
        // The filter decides on the visit alone; a rejected folder is still entered below when the
        // walk is recursive.
        if (!filter || filter(p)) {
            if (!visit(p)) return false;
        }
        // With the error code, an entry whose type cannot be read counts as no folder and does not
        // end the walk.
        std::error_code ec;
        if (recursive && fs::is_directory(entry.path(), ec)) {
            if (ancestors.count(fs::canonical(entry.path()))) continue;
            if (!walk(folder, rel, visit, filter, recursive, ancestors)) return false;
        }
    }
    // The set holds the current chain of folders, not the whole history, so leaving a folder must
    // take it out again. After an early false it may stay, since the callers then drop the set.
    ancestors.erase(real);
    return true;
}

// Absolute, without "." and ".." steps and without a trailing separator.
fs::path complete(const fs::path& path) {
    // Works on the text without resolving links: "/a/b/../c/" becomes "/a/c/", then "/a/c". The
    // root "/" has no relative part and is left as it is.
    fs::path full = fs::absolute(path).lexically_normal();
    if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
    return full;
}
}  // namespace

bool exists(const fs::path& path) {
    return guarded([&] {
        std::error_code ec;
        // Links are followed, so a link whose target is gone counts as missing.
        fs::file_status status = fs::status(path, ec);
        return status.type() != fs::file_type::none && status.type() != fs::file_type::not_found;
    });
}

bool is_directory(const fs::path& path) {
    return guarded([&] { return fs::is_directory(path); });
}

bool is_regular_file(const fs::path& path) {
    return guarded([&] { return fs::is_regular_file(path); });
}

bool read_file(const fs::path& path, std::string& bytes) {
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[65536];
    // Reads until a read gives 0 bytes; a read interrupted by a signal (EINTR) is repeated. After
    // another error, bytes keeps the part read so far.
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            bytes.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // close may overwrite errno, which the caller needs to learn the reason.
            const int error = errno;
            ::close(fd);
            errno = error;
            return n == 0;
        }
    }
}

bool copy_file(const fs::path& source, const fs::path& target) {
    return guarded([&] { return fs::copy_file(source, target, fs::copy_options::none); });
}

bool rename(const fs::path& from, const fs::path& to) {
    return guarded([&] {
        fs::rename(from, to);
        return true;
    });
}

bool remove(const fs::path& path) {
    return guarded([&] { return fs::remove(path); });
}

bool remove_all(const fs::path& path) {
    return guarded([&] {
        // The number of removed entries is dropped, so removing nothing still counts as success.
        fs::remove_all(path);
        return true;
    });
}

bool create_directory(const fs::path& path) {
    return guarded([&] { return fs::create_directory(path); });
}

bool create_directories(const fs::path& path) {
    if (path.empty()) return false;
    std::error_code ec;
    fs::create_directories(path, ec);
    // The library call also returns false when the folders were there already, so the result is
    // taken from the path itself. The utils:: prefix is needed: argument-dependent lookup would
    // otherwise find the std::filesystem function too and make the call ambiguous.
    return utils::is_directory(path);
}

bool list_files(const fs::path& folder, PathList& out, const PathFilter& filter, bool recursive) {
    out.clear();
    return guarded([&] {
        std::set<fs::path> ancestors;
        return walk(folder, {}, [&](const fs::path& p) {
            // Entries are added during the walk, so after a failure out can hold those found
            // before it.
            out.push_back(p);
            return true;
        }, filter, recursive, ancestors);
    });
}

bool for_each_file(const fs::path& folder, const PathAction& action, const PathFilter& filter, bool recursive) {
    return guarded([&] {
        std::set<fs::path> ancestors;
        // An empty action accepts the entry, which turns the call into a check that the folder can
        // be walked.
        return walk(folder, {}, [&](const fs::path& p) { return action ? action(p) : true; }, filter, recursive,
                    ancestors);
    });
}

DiskSpace disk_space(const fs::path& path) {
    DiskSpace space;
    fs::space_info info = fs::space(path);
    // The library marks a value it cannot determine with all ones, the same pattern as kNoValue,
    // so such values are copied as they are. used needs both operands known: capacity 100 and free
    // 30 give 70.
    constexpr auto unknown = static_cast<std::uintmax_t>(-1);
    space.capacity = info.capacity;
    space.free = info.free;
    space.available = info.available;
    if (info.capacity != unknown && info.free != unknown) space.used = info.capacity - info.free;
    return space;
}

bool is_within_path(const fs::path& base, const fs::path& other) {
    try {
        fs::path b = complete(base), o = complete(other);
        auto bi = b.begin(), oi = o.begin();
        // Comparing components keeps "/a/bc" out of "/a/b", which a text prefix test would let in.
        // An other path that ends first is above base and gives false.
        for (; bi != b.end(); ++bi, ++oi) {
            if (oi == o.end() || *bi != *oi) return false;
        }
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

fs::path current_path() {
    std::error_code ec;
    fs::path path = fs::current_path(ec);
    return ec ? fs::path() : path;
}

bool set_current_path(const fs::path& path) {
    std::error_code ec;
    fs::current_path(path, ec);
    return !ec;
}

}  // namespace qv::utils

namespace qv::system {

std::wstring IPlatform::getModulePath(const std::wstring& name) {
    namespace fs = std::filesystem;
    // An absolute name replaces the module folder, as the path operator does.
    std::wstring joined = (fs::path(getModuleFolder()) / fs::path(name)).wstring();
    return joined.empty() ? joined : normalizePath(joined);
}

}  // namespace qv::system
