/*
 * Declares the abstract interface through which threads, files, processes, modules and folders are
 * reached, with the event callbacks, path helpers and version record that go with it. A derived
 * class supplies the pure virtual calls, while the base stores the callbacks and builds yield on
 * the virtual sleep. Failures are mostly reported through the return value, as false, null, an
 * empty string or an empty optional, so callers have to check it.
 */
#pragma once
// The base library's only door to the operating system.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "corelib/object.h"

namespace boost::posix_time {
// A forward declaration is enough because ptime is used here only through pointers; callers of
// getFileTimes need the Boost header themselves.
class ptime;
}

namespace qv::system {

// Hooks supplied by the host program. Each may be null and is then skipped; init_callback can veto
// start-up by returning false.
struct platform_events_t {
    bool (*init_callback)() = nullptr;
    void (*exit_callback)() = nullptr;
    void (*thread_started_callback)() = nullptr;
    void (*thread_ended_callback)() = nullptr;
};

// Abstract levels in rising order, not system priorities; the implementation maps them to its own
// scheduling values.
enum ThreadPriority : std::int32_t { Idle = 0, Lowest = 1, Normal = 2, Highest = 3, TimeCritical = 4 };

using module_handle_t = void*;
using file_handle_t = std::FILE*;

// Construction runs init_callback before any derived member exists, so that callback must not rely
// on the platform being usable.
class IPlatform : public Object {
public:
    explicit IPlatform(const platform_events_t* events);
    ~IPlatform() override;

    virtual std::string getLastErrorText() = 0;                                   // 1
    virtual std::wstring getModuleFolder() = 0;                                   // 2
    virtual std::wstring getAppDataFolder() = 0;                                  // 3
    virtual std::wstring getTempFolder() = 0;                                     // 4
    virtual std::wstring createTempFile(const std::wstring& folder) = 0;          // 5
    virtual bool isUserAdmin() = 0;                                               // 6
    virtual std::int32_t getProcessorCount() = 0;                                 // 7
    // An empty optional means the figure could not be read, which keeps it apart from a real 0.
    virtual std::optional<std::uint64_t> getProcessMemory() = 0;                  // 8
    // A percentage of the whole machine, averaged over the time since the previous sample, so the
    // result depends on how often it is called.
    virtual std::optional<std::int32_t> getProcessCpuLoad() = 0;                  // 9
    virtual module_handle_t loadLibrary(const std::string& path) = 0;             // 10
    virtual bool freeLibrary(module_handle_t module) = 0;                         // 11
    virtual void* getProcAddress(module_handle_t module, const std::string& name) = 0;  // 12
    virtual void showError(const std::string& message) = 0;                       // 13
    virtual void showMessage(const std::string& message) = 0;                     // 14
    virtual std::uint32_t getCurrentThreadId() = 0;                               // 15
    // Takes an id as returned by getCurrentThreadId.
    virtual bool setThreadPriority(std::uint32_t threadId, ThreadPriority level) = 0;  // 16
    virtual bool isSameThread(std::uint32_t a, std::uint32_t b) = 0;              // 17
    virtual std::uint32_t getCurrentProcessId() = 0;                              // 18
    virtual bool processExists(std::uint32_t processId) = 0;                      // 19
    virtual double getMilliseconds() = 0;                                         // 20
    virtual void sleep(std::uint32_t milliseconds) = 0;                           // 21
    virtual bool getMimeType(const std::string& extension, std::string& type) = 0;      // 22
    virtual bool getMimeExtension(const std::string& type, std::string& extension) = 0; // 23
    virtual bool execute(const std::string& file, const std::string& parameters, bool show, bool wait) = 0;  // 24
    // The handle belongs to the caller and has to be given back to closeFile.
    virtual file_handle_t openFile(const std::wstring& path, const std::wstring& mode) = 0;  // 25
    virtual file_handle_t openFile(const std::string& path, const std::string& mode) = 0;    // 26
    virtual bool closeFile(file_handle_t file) = 0;                               // 27
    virtual std::uint32_t readFile(file_handle_t file, void* destination, std::uint32_t count) = 0;   // 28
    virtual std::uint32_t writeFile(file_handle_t file, const void* source, std::uint32_t count) = 0; // 29
    // origin is 0 for the start, 1 for the current position and 2 for the end.
    virtual bool seekFile(file_handle_t file, std::int64_t offset, std::int32_t origin) = 0;          // 30
    virtual std::int64_t tellFile(file_handle_t file) = 0;                        // 31
    virtual bool flushFile(file_handle_t file) = 0;                               // 32
    virtual bool isEndOfFile(file_handle_t file) = 0;                             // 33
    // Any of the three pointers may be null when that time is not wanted.
    virtual bool getFileTimes(file_handle_t file, boost::posix_time::ptime* created,
                              boost::posix_time::ptime* modified, boost::posix_time::ptime* accessed) = 0;  // 34

    // The path of name in the program's folder.
    std::wstring getModulePath(const std::wstring& name);

    // Calls the hook on the calling thread, so a new thread should make this call itself, and
    // likewise notifyThreadEnded before it finishes.
    void notifyThreadStarted();
    void notifyThreadEnded();
    void yield();

protected:
    // The base destructor still reads this to find exit_callback, so a derived class that changes
    // it also changes what runs at the end.
    platform_events_t events_;
};

// Path normalisation: backslashes become slashes; optionally a trailing separator is added.
std::wstring normalizePath(const std::wstring& path, bool trailingSeparator = false);
// With a trailing separator "a\b" becomes "a/b/", while "a/b/" is left as it is.
std::string normalizePath(const std::string& path, bool trailingSeparator = false);

// The operating-system version record, laid out like the one the original platform fills.
struct OsVersionInfo {
    // Five 4-byte fields and 128 two-byte characters make 20 + 256 = 276 bytes, which the
    // assertion below enforces; adding or widening a field breaks the build.
    std::uint32_t size = 276;
    std::uint32_t majorVersion = 0;
    std::uint32_t minorVersion = 0;
    std::uint32_t buildNumber = 0;
    std::uint32_t platformId = 0;  // 2 on Windows NT; this platform reports kPlatformLinux
    char16_t csdVersion[128] = {};
};
static_assert(sizeof(OsVersionInfo) == 276);
constexpr std::uint32_t kPlatformWindowsNt = 2;
// Differs from kPlatformWindowsNt, which is what makes the Windows tests fail for a record filled
// on this platform.
constexpr std::uint32_t kPlatformLinux = 0x4C58;

OsVersionInfo getOsVersion();
// Without an argument the running system is tested, and that is false here because getOsVersion
// never reports the Windows NT id. Pass a record to test one obtained elsewhere.
bool isWindows10();
bool isWindows10(const OsVersionInfo& version);
bool isWindows7();
bool isWindows7(const OsVersionInfo& version);

// The platform object; null outside initialize/shutdown.
IPlatform& platform();

}  // namespace qv::system
