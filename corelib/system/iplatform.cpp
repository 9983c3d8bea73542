/*
 * Holds the system-independent part of the platform layer: running the host's event callbacks,
 * normalising paths and reading the system version. The IPlatform constructor and destructor
 * bracket the platform's life with the init and exit callbacks, and platform() reaches the live
 * object through PlatformManager.
 */
#include "corelib/system/iplatform.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>

#include "corelib/exception.h"
#include "corelib/system/platform_manager.h"
#include "corelib/text.h"

namespace qv::system {

// The events are copied, so the caller's structure need not outlive the call. When init_callback
// returns false the constructor throws, and exit_callback then never runs, because an object that
// was not fully built is not destroyed.
IPlatform::IPlatform(const platform_events_t* events) {
    if (!text::initialize()) QV_THROW("text initialization failed");
    events_ = events ? *events : platform_events_t{};
    if (events_.init_callback && !events_.init_callback()) QV_THROW("internal error (init_callback failed)");
}

IPlatform::~IPlatform() {
    // Runs after the derived destructor, so the derived platform's own state is already gone when
    // the callback is called.
    if (events_.exit_callback) events_.exit_callback();
}

void IPlatform::notifyThreadStarted() {
    if (events_.thread_started_callback) events_.thread_started_callback();
}

void IPlatform::notifyThreadEnded() {
    if (events_.thread_ended_callback) events_.thread_ended_callback();
}

void IPlatform::yield() { sleep(0); }

namespace {
template <class S>
S normalize(const S& path, bool trailing) {
    // An empty path stays empty even when a trailing separator is asked for; this also keeps
    // back() off an empty string.
    if (path.empty()) return path;
    S out = path;
    std::replace(out.begin(), out.end(), typename S::value_type('\\'), typename S::value_type('/'));
    if (trailing && out.back() != typename S::value_type('/')) out.push_back(typename S::value_type('/'));
    return out;
}
}  // namespace

std::wstring normalizePath(const std::wstring& path, bool trailingSeparator) { return normalize(path, trailingSeparator); }
std::string normalizePath(const std::string& path, bool trailingSeparator) { return normalize(path, trailingSeparator); }

OsVersionInfo getOsVersion() {
    OsVersionInfo info;
    utsname name{};
    if (uname(&name) != 0) return info;
    char* end = nullptr;
    // Each number is read only if a dot follows the one before: "5.15.0-91-generic" gives 5, 15
    // and 0. A missing part stays 0.
    info.majorVersion = static_cast<std::uint32_t>(std::strtoul(name.release, &end, 10));
    if (end && *end == '.') info.minorVersion = static_cast<std::uint32_t>(std::strtoul(end + 1, &end, 10));
    if (end && *end == '.') info.buildNumber = static_cast<std::uint32_t>(std::strtoul(end + 1, &end, 10));
    info.platformId = kPlatformLinux;
    std::wstring sys = text::utf8_to_wide(name.sysname);
    // Stopping at 127 leaves the last element zero, so the text is terminated.
    for (std::size_t i = 0; i < sys.size() && i < 127; ++i) info.csdVersion[i] = static_cast<char16_t>(sys[i]);
    return info;
}

bool isWindows10(const OsVersionInfo& v) {
    return v.platformId == kPlatformWindowsNt && v.majorVersion == 10 && v.minorVersion == 0;
}
bool isWindows7(const OsVersionInfo& v) {
    return v.platformId == kPlatformWindowsNt && v.majorVersion == 6 && v.minorVersion == 1;
}
bool isWindows10() { return isWindows10(getOsVersion()); }
bool isWindows7() { return isWindows7(getOsVersion()); }

IPlatform& platform() { return *PlatformManager::instance(); }

}  // namespace qv::system
