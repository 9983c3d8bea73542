#pragma once
// File-system functions of the base library. None throws except disk_space: failures give false,
// an empty path or an unchanged output.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <string>

#include "corelib/memory/allocators.h"

namespace qv::utils {

// Byte counts of a volume; all ones stands for "no value".
struct DiskSpace {
    static constexpr std::uint64_t kNoValue = ~std::uint64_t{0};
    std::uint64_t capacity = kNoValue;
    std::uint64_t free = kNoValue;
    std::uint64_t available = kNoValue;  // to the calling user
    std::uint64_t used = kNoValue;
};

using PathList = std::list<std::filesystem::path, memory::StdAllocator<std::filesystem::path>>;
using PathFilter = std::function<bool(const std::filesystem::path&)>;
using PathAction = std::function<bool(const std::filesystem::path&)>;

bool exists(const std::filesystem::path& path);
bool is_directory(const std::filesystem::path& path);
bool is_regular_file(const std::filesystem::path& path);
// The whole file into bytes; false, with errno telling why, when it cannot be opened or read to its end
// (missing, a folder, an I/O error): a read error is never taken for the end of the file.
bool read_file(const std::filesystem::path& path, std::string& bytes);
// An existing target is not overwritten.
bool copy_file(const std::filesystem::path& source, const std::filesystem::path& target);
bool rename(const std::filesystem::path& from, const std::filesystem::path& to);
// True when a file or an empty folder was removed; false when nothing was there.
bool remove(const std::filesystem::path& path);
// True when the removal finished, also when nothing was there.
bool remove_all(const std::filesystem::path& path);
// True only when a new folder was created.
bool create_directory(const std::filesystem::path& path);
// True when the path and all its parents are folders afterwards.
bool create_directories(const std::filesystem::path& path);

// Depth-first walks: each folder's entries come right after the folder's own entry. Folders are offered to
// the filter and listed like files. A folder reached again through a symbolic link is not entered again.
// False when the folder does not exist, the walk fails or the action returns false.
bool list_files(const std::filesystem::path& folder, PathList& out, const PathFilter& filter, bool recursive);
bool for_each_file(const std::filesystem::path& folder, const PathAction& action, const PathFilter& filter,
                   bool recursive);

// Throws std::filesystem::filesystem_error when the volume cannot be queried.
DiskSpace disk_space(const std::filesystem::path& path);

// True when other is base or lies below it, compared by whole path components.
bool is_within_path(const std::filesystem::path& base, const std::filesystem::path& other);

std::filesystem::path current_path();
bool set_current_path(const std::filesystem::path& path);

// Restores the working folder of its construction when it goes out of scope.
class CurrentPathGuard {
public:
    CurrentPathGuard() : saved_(current_path()) {}
    ~CurrentPathGuard() { set_current_path(saved_); }
    CurrentPathGuard(const CurrentPathGuard&) = delete;
    CurrentPathGuard& operator=(const CurrentPathGuard&) = delete;

private:
    std::filesystem::path saved_;
};

}  // namespace qv::utils
