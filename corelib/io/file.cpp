/*
 * Implements the byte stream over a file handle of the platform layer. open() turns the flags into
 * a mode text and obtains the handle; reading, writing, seeking and closing then pass through it,
 * and a null handle means closed. Transfers are cut into chunks and stop at the first short one,
 * so the returned count shows how far they got.
 */
#include "corelib/io/file.h"

#include <algorithm>

#include "corelib/system/platform_manager.h"
#include "corelib/text.h"

namespace qv::io {

// A failed open is not reported here; check isOpen() afterwards.
File::File(const std::string& path, std::uint32_t flags) { open(path, flags); }

File::~File() {
    // A file left open past the library's shut-down has no platform to close it through.
    if (handle_ && system::PlatformManager::exists()) system::platform().closeFile(handle_);
}

// Write with append and text gives "at", read alone "rb", append alone an empty text. Read with
// write gives "w+b", which in C stdio empties an existing file; no flags lead to "r+".
std::string File::modeString(std::uint32_t flags) {
    std::string mode;
    switch (flags & (kRead | kWrite)) {
        case kRead: mode = "r"; break;
        case kWrite: mode = (flags & kAppend) ? "a" : "w"; break;
        case kRead | kWrite: mode = (flags & kAppend) ? "a+" : "w+"; break;
        default: return mode;
    }
    mode += (flags & kText) ? "t" : "b";
    return mode;
}

// The previous file is closed first, and stays closed even if the new one cannot be opened.
bool File::open(const std::wstring& path, std::uint32_t flags) {
    close();
    const std::string mode = modeString(flags);
    if (mode.empty()) return false;
    handle_ = system::platform().openFile(path, text::ansi_to_wide(mode));
    return handle_ != nullptr;
}

bool File::open(const std::string& path, std::uint32_t flags) {
    close();
    const std::string mode = modeString(flags);
    if (mode.empty()) return false;
    handle_ = system::platform().openFile(path, mode);
    return handle_ != nullptr;
}

bool File::isOpen() { return handle_ != nullptr; }

bool File::close() {
    if (!handle_) return true;
    const bool ok = system::platform().closeFile(handle_);
    // Dropped even when closing reported an error, so the destructor does not close the same
    // handle again.
    handle_ = nullptr;
    return ok;
}

std::uint32_t File::read(void* destination, std::uint32_t count) {
    if (!handle_ || count == 0) return 0;
    auto* at = static_cast<unsigned char*>(destination);
    std::uint32_t total = 0;
    // With chunks of 1 MiB, a request for 2.5 MiB becomes calls for 1, 1 and 0.5 MiB. A short
    // chunk means end or error, and asking on would gain nothing.
    while (total < count) {
        const std::uint32_t chunk = std::min(count - total, kChunk);
        const std::uint32_t got = system::platform().readFile(handle_, at + total, chunk);
        total += got;
        if (got < chunk) break;
    }
    return total;
}

std::uint32_t File::write(const void* source, std::uint32_t count) {
    if (!handle_ || count == 0) return 0;
    const auto* at = static_cast<const unsigned char*>(source);
    std::uint32_t total = 0;
    while (total < count) {
        const std::uint32_t chunk = std::min(count - total, kChunk);
        const std::uint32_t put = system::platform().writeFile(handle_, at + total, chunk);
        total += put;
        if (put < chunk) break;
    }
    return total;
}

bool File::seek(std::int64_t offset, std::int32_t origin) {
    if (!handle_) return false;
    // An unknown origin counts as the start of the file.
    if (origin != kFromCurrent && origin != kFromEnd) origin = kFromStart;
    return system::platform().seekFile(handle_, offset, origin);
}

std::int64_t File::tell() { return handle_ ? system::platform().tellFile(handle_) : 0; }

// Measures by seeking to the end and back, so the position moves for a moment; another thread must
// not use the file meanwhile.
std::int64_t File::size() {
    if (!handle_) return 0;
    const std::int64_t at = tell();
    seekEnd();
    const std::int64_t end = tell();
    seek(at, kFromStart);
    return end;
}

bool File::flush() { return handle_ && system::platform().flushFile(handle_); }

// A closed file counts as ended, so a loop that runs until eof() stops.
bool File::eof() { return !handle_ || system::platform().isEndOfFile(handle_); }

// The mark goes out at the current position, so call this before any other output. An unknown kind
// writes nothing.
bool File::writeBOM(std::int32_t kind) {
    static constexpr unsigned char kUtf8[] = {0xEF, 0xBB, 0xBF};
    static constexpr unsigned char kUtf16Le[] = {0xFF, 0xFE};
    if (kind == kBomUtf8) {
        write(kUtf8, sizeof(kUtf8));
    } else if (kind == kBomUtf16Le) {
        write(kUtf16Le, sizeof(kUtf16Le));
    } else {
        return false;
    }
    return true;
}

bool File::getFileTimes(boost::posix_time::ptime* created, boost::posix_time::ptime* modified,
                        boost::posix_time::ptime* accessed) {
    return system::platform().getFileTimes(handle_, created, modified, accessed);
}

bool File::getFileTimes(const std::string& path, boost::posix_time::ptime* created,
                        boost::posix_time::ptime* modified, boost::posix_time::ptime* accessed) {
    File file;
    if (!file.open(path, kRead)) return false;
    const bool ok = file.getFileTimes(created, modified, accessed);
    file.close();
    return ok;
}

}  // namespace qv::io
