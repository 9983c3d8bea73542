/*
 * Reads a package file made of packed members, a directory of entries and a fixed-size trailer at
 * the very end, and unpacks its members to disk. Open works backwards: the trailer gives the
 * directory's position and entry count, and the directory gives each member's position, length,
 * kind and path. ExtractFiles then asks EntryTarget where a member may go and lets InflateEntry
 * write it there, both relying on the file handle, directory and buffers that Open set up. The
 * free functions stand apart from an open package: one turns version text into a comparable
 * number, the others search folders for the highest-numbered package.
 */
#include "frameworklib/core/app/update_package.h"

#include <zlib.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <limits>

#include "frameworklib/core/app/app_log.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/app/safe_file.h"
#include "platform/drives/drive_map.h"

namespace fs = std::filesystem;

namespace {

// All eight bytes are compared, the closing zero included, so a longer word with the same start
// does not match.
constexpr char kMagic[8] = {'P', 'K', 'G', 'I', 'N', 'S', 'T', '\0'};

// The length is bounded by the field's size, so a path that fills the whole field without a
// terminator is still read correctly.
std::string storedPath(const UpdatePackageEntry& e) { return std::string(e.path, strnlen(e.path, sizeof e.path)); }

// Backslashes must be gone before a path is split at '/' or checked for "..", since the checks
// below see only '/' as a separator.
std::string normalized(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// A stored path may be used as it stands only when it stays below the working folder.
bool isSafeRelative(const std::string& path) {
    if (path.empty() || path[0] == '/' || qv::platform::hasDriveLetter(path)) return false;
    // Whole components are compared: "a..b/c" passes, while "a/../b" is refused even though it
    // would end below the folder.
    for (const auto& part : fs::path(path))
        if (part == "..") return false;
    return true;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 may give.
bool iequalsTail(const std::string& text, const std::string& tail) {
    if (text.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) !=
            std::tolower(static_cast<unsigned char>(tail[i])))
            return false;
    return true;
}

bool istartsWith(const std::string& text, const std::string& head) {
    if (text.size() < head.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(head[i])))
            return false;
    return true;
}

}  // namespace

// A zeroed trailer has an empty version text, so GetVersion returns 0 until a package has been
// read.
UpdatePackage::UpdatePackage() { std::memset(&trailer_, 0, sizeof trailer_); }

UpdatePackage::~UpdatePackage() { Close(); }

// May be called repeatedly, and Open calls it first, so one object can read several packages in
// turn. The trailer is left as it is.
void UpdatePackage::Close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    directory_.clear();
    input_ = {};
    output_ = {};
}

bool UpdatePackage::Open(const std::string& path) {
    Close();
    path_ = path;
    file_ = std::fopen(qv::platform::mapDrivePath(path).c_str(), "rb");
    if (!file_) return false;
    auto fail = [&](const char* message) {
        qvf::appLog(message, path.c_str());
        Close();
        return false;
    };
    if (std::fseek(file_, 0, SEEK_END) != 0) return fail("%s: seek failed!");
    fileSize_ = ftello(file_);
    // The size is tested first, so the seek back from the end cannot land before the start of the
    // file.
    if (fileSize_ < static_cast<std::int64_t>(sizeof trailer_) ||
        std::fseek(file_, -static_cast<long>(sizeof trailer_), SEEK_END) != 0 ||
        std::fread(&trailer_, sizeof trailer_, 1, file_) != 1 || std::memcmp(trailer_.magic, kMagic, 8) != 0) {
        std::memset(&trailer_, 0, sizeof trailer_);
        return fail("%s: invalid update package!");
    }
    // The directory must lie inside the file before the trailer; the count can then not ask for more
    // memory than the file holds.
    std::int64_t dirEnd = static_cast<std::int64_t>(trailer_.directoryPosition) +
                          static_cast<std::int64_t>(trailer_.entryCount) * static_cast<std::int64_t>(sizeof(UpdatePackageEntry));
    std::int64_t limit = fileSize_ - static_cast<std::int64_t>(sizeof trailer_);
    if (trailer_.directoryPosition < 0 || trailer_.directoryPosition > limit ||
        std::fseek(file_, trailer_.directoryPosition, SEEK_SET) != 0)
        return fail("%s: seek failed!");
    // Must come before the resize: a negative count would turn into a huge size, and a directory
    // reaching into the trailer is refused.
    if (trailer_.entryCount < 0 || dirEnd > limit) return fail("%s: can't read directory!");
    directory_.resize(static_cast<std::size_t>(trailer_.entryCount));
    if (!directory_.empty() && std::fread(directory_.data(), sizeof(UpdatePackageEntry), directory_.size(), file_) !=
                                   directory_.size())
        return fail("%s: can't read directory!");
    for (auto& e : directory_) e.path[sizeof e.path - 1] = '\0';
    input_.resize(bufferSize_);
    output_.resize(bufferSize_);
    return true;
}

// Packs a version into one number, major in the top byte, so that plain integer comparison orders
// versions. "2.3.5" gives 0x02030500; parts left out count as 0. Empty text, text without a
// leading number, or a part above 255 gives 0.
std::uint32_t ParsePackageVersion(const char* text) {
    std::size_t n = strnlen(text, 44);
    if (n == 0) return 0;
    // Up to three characters are the short form without dots: the first digit is the major number,
    // the rest the minor one. "105" gives major 1 and minor 5, so 0x01050000.
    if (n <= 3) {
        if (!std::isdigit(static_cast<unsigned char>(text[0]))) return 0;
        std::uint32_t major = static_cast<std::uint32_t>(text[0] - '0');
        std::uint32_t minor = static_cast<std::uint32_t>(std::atoi(std::string(text + 1, n - 1).c_str())) & 0xFF;
        return major << 24 | minor << 16;
    }
    unsigned parts[4] = {0, 0, 0, 0};
    // The copy gives sscanf a terminator, which the 44 characters at text need not contain.
    std::string copy(text, n);
    int read = std::sscanf(copy.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
    if (read <= 0) return 0;
    for (unsigned p : parts)
        if (p > 255) return 0;
    return parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
}

std::uint32_t UpdatePackage::GetVersion() const { return ParsePackageVersion(trailer_.version); }

// Only entries of the required kind count. They name files that must already be on the machine,
// and a path that cannot be examined counts as missing.
bool UpdatePackage::HasMissingFiles() const {
    for (const auto& e : directory_) {
        if (e.kind != kPackageEntryRequired) continue;
        std::error_code ec;
        if (!fs::exists(qv::platform::mapDrivePath(storedPath(e)), ec)) return true;
    }
    return false;
}

// Returns the path to write, or an empty string when the entry must not be written. With a
// destination set, only the file name is kept: "a/b/c.bin" lands directly in the destination
// folder.
std::string UpdatePackage::EntryTarget(const UpdatePackageEntry& entry) const {
    std::string stored = normalized(storedPath(entry));
    auto slash = stored.rfind('/');
    std::string name = slash == std::string::npos ? stored : stored.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    if (destination_.empty()) {
        // The stored path as it stands: below the working folder or on one of the mapped drives, never
        // above them and never anywhere else on the machine.
        std::string rest = qv::platform::hasDriveLetter(stored) ? stored.substr(2) : stored;
        // For "C:/app/x.bin" the drive must be mapped, and "app/x.bin" is what gets checked.
        // Leading slashes are dropped only after a drive letter, so "/app/x.bin" without one is
        // refused.
        if (qv::platform::hasDriveLetter(stored) && !qv::platform::isMappedDrive(stored[0])) return {};
        while (!rest.empty() && rest[0] == '/' && qv::platform::hasDriveLetter(stored)) rest.erase(0, 1);
        if (!isSafeRelative(rest)) return {};
        return qv::platform::mapDrivePath(stored);
    }
    if (!isSafeRelative(name)) return {};
    std::string folder = normalized(qv::platform::mapDrivePath(destination_));
    if (folder.back() != '/') folder += '/';
    return folder + name;
}

// Returns 1 once the complete member stands at target, otherwise 0 with the reason logged where a
// step failed. A file already at target is replaced only by the final rename.
std::int32_t UpdatePackage::InflateEntry(std::size_t index, const std::string& target) {
    if (!file_ || index >= directory_.size()) return 0;
    const UpdatePackageEntry& e = directory_[index];
    if (e.position < 0 || e.length < 0 || static_cast<std::int64_t>(e.position) + e.length > fileSize_) {
        qvf::appLog("%s: member %zu lies outside the package", path_.c_str(), index);
        return 0;
    }
    // Written beside the target and renamed at the end, so a failed member leaves no half file behind.
    std::string temp = target + ".part";
    std::FILE* out = std::fopen(temp.c_str(), "wb");
    if (!out) {
        qvf::appLog("can't open %s for write", target.c_str());
        return 0;
    }
    auto fail = [&](const char* message) {
        qvf::appLog(message, target.c_str());
        std::fclose(out);
        std::error_code ec;
        fs::remove(temp, ec);
        return 0;
    };
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return fail("inflate error");
    // Frees the zlib state on every way out below, including the early returns through fail.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};
    if (std::fseek(file_, e.position, SEEK_SET) != 0) return fail("can't seek");
    std::int64_t remaining = e.length;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        if (z.avail_in == 0) {
            // Reading stops at the member's own length. If the stream has not ended by then, want
            // becomes 0, nothing is read and the member fails instead of running on into the bytes
            // that follow.
            std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(bufferSize_)));
            std::size_t got = want ? std::fread(input_.data(), 1, want, file_) : 0;
            if (got == 0) return fail("can't read");
            remaining -= static_cast<std::int64_t>(got);
            z.next_in = input_.data();
            z.avail_in = static_cast<uInt>(got);
        }
        z.next_out = output_.data();
        z.avail_out = static_cast<uInt>(bufferSize_);
        rc = inflate(&z, Z_SYNC_FLUSH);
        // Z_BUF_ERROR only means that no progress was possible this round; the next one brings an
        // empty output buffer and, if needed, more input.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail("inflate error");
        std::size_t produced = bufferSize_ - z.avail_out;
        if (produced && std::fwrite(output_.data(), 1, produced, out) != produced) return fail("%s write error");
    }
    bool ok = std::fflush(out) == 0;
    // The order matters: fclose stands first so that it runs even after a failed flush. Its result
    // counts too, as the rename must wait until all data was accepted.
    ok = std::fclose(out) == 0 && ok;
    std::error_code ec;
    if (ok) fs::rename(temp, target, ec);
    if (!ok || ec) {
        qvf::appLog("%s write error", target.c_str());
        fs::remove(temp, ec);
        return 0;
    }
    return 1;
}

// A refused or failed member does not stop the rest, so false can mean that some members are
// already in place. With commit, each written file also goes through the write filter.
bool UpdatePackage::ExtractFiles(bool commit) {
    bool all = true;
    for (std::size_t i = 0; i < directory_.size(); ++i) {
        const UpdatePackageEntry& e = directory_[i];
        if (e.kind != kPackageEntryExtract) continue;
        std::string target = EntryTarget(e);
        if (target.empty()) {
            qvf::appLog("%s: member '%s' refused", path_.c_str(), storedPath(e).c_str());
            all = false;
            continue;
        }
        if (destination_.empty()) {
            // A member of a folder that the installed version does not have yet brings its folder.
            std::error_code ec;
            fs::path parent = fs::path(target).parent_path();
            if (!parent.empty()) fs::create_directories(parent, ec);
        }
        if (!InflateEntry(i, target)) {
            all = false;
            continue;
        }
        if (commit && !qvf::commitFile(target)) all = false;
    }
    return all;
}

// Returns the highest number found in names like "<name>-12.<extension>", ignoring case, or 0 with
// path untouched when there is none. On equal numbers the earlier folder wins, since only a
// greater number replaces the best.
std::int32_t FindLatestUpdate(const std::vector<std::string>& folders, const std::string& name,
                              const std::string& extension, std::string* path) {
    std::int32_t best = 0;
    const std::string head = name + "-";
    const std::string tail = "." + extension;
    for (const std::string& folder : folders) {
        std::error_code ec;
        const std::string mapped = qv::platform::mapDrivePath(folder);
        // A folder that cannot be opened sets ec, which ends this loop at once and lets the search
        // go on with the next folder.
        for (fs::directory_iterator it(mapped, ec), endIt; !ec && it != endIt;
             it.increment(ec)) {
            std::string file = it->path().filename().string();
            if (file.empty() || file[0] == '.' || it->is_directory(ec)) continue;
            // The length test keeps head and tail from sharing characters of a short name.
            if (!istartsWith(file, head) || !iequalsTail(file, tail) || file.size() < head.size() + tail.size())
                continue;
            // atoll stops at the first character that is not a digit, so "-12-b" after the name
            // counts as 12, and no digits give 0, which never wins.
            long long number = std::atoll(file.c_str() + head.size());
            if (number > best && number <= std::numeric_limits<std::int32_t>::max()) {
                best = static_cast<std::int32_t>(number);
                if (path) *path = mapped + "/" + file;
            }
        }
    }
    return best;
}

// Without an application object only "Updates" in the working folder is searched; otherwise the
// framework's own folder comes first and wins a tie.
std::int32_t FindLatestUpdate(const std::string& name, const std::string& extension, std::string* path) {
    std::vector<std::string> folders;
    if (QVFapp::EmbeddedEditionSet()) {
        folders.push_back("C:/Updates");
    } else {
        std::string framework = QVFapp::Instance() ? QVFapp::Instance()->FrameworkPath() : std::string();
        if (!framework.empty()) folders.push_back(framework + (framework.back() == '/' ? "" : "/") + "Updates");
        folders.push_back("Updates");
    }
    return FindLatestUpdate(folders, name, extension, path);
}
