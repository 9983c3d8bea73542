/*
 * Connects the framework to the write-filter library: starts it, sends its messages to the event
 * log and commits files through it. WriteFilterInit has to come first, because it registers the
 * log source and sets WriteFilterAvailable, which decides whether commits and state calls reach
 * the library. Commits of a UTF-8 path, a wide path or a folder all end in WriteFilterCommitPath.
 * WriteFilterExit resets the state so that the start can be run again.
 */
#include "frameworklib/core/system/write_filter.h"

#include <atomic>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/system/file_list.h"
#include "frameworklib/core/system/process.h"
#include "frameworklib/core/system/text_utils.h"
#include "writefilterlib/writefilterlib.h"

bool WriteFilterAvailable = false;

namespace {

constexpr std::int32_t kNotPresent = -2;
std::atomic<bool> initialized{false};
std::int32_t writeFilterSource = 0;

void messageCallback(const char* text, std::int32_t) { WriteFilterMessage(text); }

}  // namespace

void WriteFilterMessage(const char* text) {
    EventLogger::Instance().Printf(writeFilterSource, "writefilterlib: '%s'", text ? text : "");
}

bool WriteFilterInitLibrary() {
    // The exchange lets one caller through, even with several threads; further calls return false
    // until WriteFilterExit clears the flag.
    if (initialized.exchange(true)) return false;
    auto& log = EventLogger::Instance();
    // Registered before the library gets the callback, so a message sent during its start already
    // carries this source.
    writeFilterSource = log.RegisterSource("WriteFilter");
    log.Printf(writeFilterSource, "writefilterlib: version '%s' initializing...", writefilterlib_version());
    WriteFilterParams params{0, &messageCallback};
    std::int32_t result = writefilterlib_init(&params);
    if (result >= 0) {
        WriteFilterAvailable = true;
        log.Printf(writeFilterSource, "writefilterlib: initialization completed");
        return true;
    }
    if (result == kNotPresent) {
        WriteFilterAvailable = false;
        log.Printf(writeFilterSource, "writefilterlib: write filter not available on this machine");
        // A missing filter is acceptable on an ordinary system but fails the start on an embedded
        // edition.
        return !IsEmbeddedEdition();
    }
    // The flag is set even though the start failed, so later commits still go to the library and
    // return its result instead of the plain success given when no filter is present.
    WriteFilterAvailable = true;
    log.Printf(writeFilterSource, "writefilterlib: initialization failed (%d)", result);
    return false;
}

bool WriteFilterInitSystem() {
    EmbeddedEdition = IsEmbeddedEdition();
    EventLogger::Instance().RegisterSource("System");
    return true;
}

bool WriteFilterInit() { return WriteFilterInitLibrary() && WriteFilterInitSystem(); }

bool WriteFilterCommitPath(const std::wstring& path) {
    // Without a filter there is nothing to commit, so this counts as success and callers need not
    // test for one.
    if (!WriteFilterAvailable) return true;
    std::string utf8;
    try {
        utf8 = WideToUtf8(AbsoluteWidePath(path));
    } catch (const ConversionError&) {
        return false;
    }
    std::int32_t result = writefilterlib_commit_file(utf8.c_str());
    if (result < 0) {
        EventLogger::Instance().Printf(writeFilterSource, "writefilterlib: '%s' commit failed (%d)", utf8.c_str(), result);
        return false;
    }
    return true;
}

bool WriteFilterCommit(const std::string& utf8Path) {
    std::wstring wide;
    try {
        wide = Utf8ToWide(utf8Path);
    } catch (const ConversionError& e) {
        EventLogger::Instance().Printf(writeFilterSource, "writefilterlib: '%s' commit failed (%s)", utf8Path.c_str(),
                                       e.what());
        return false;
    }
    return WriteFilterCommitPath(wide);
}

bool WriteFilterCommitFile(const std::string& utf8Path) { return WriteFilterCommit(utf8Path); }

bool WriteFilterCommitFolder(const std::string& utf8Folder) {
    if (!WriteFilterAvailable) return true;
    std::wstring folder;
    try {
        folder = Utf8ToWide(utf8Folder);
    } catch (const ConversionError&) {
        return false;
    }
    // Stops at the first failure; files committed before it stay committed.
    for (const auto& path : ListFilesRecursive(folder))
        if (!WriteFilterCommitPath(path)) return false;
    return true;
}

bool WriteFilterIsEnabled() {
    if (!WriteFilterAvailable) return false;
    std::uint8_t current = 0, next = 0;
    if (writefilterlib_get_state(&current, &next) < 0) return false;
    return current != 0;
}

bool WriteFilterEnable() { return WriteFilterAvailable && writefilterlib_enable() >= 0; }
bool WriteFilterDisable() { return WriteFilterAvailable && writefilterlib_disable() >= 0; }

void WriteFilterExit() {
    writefilterlib_exit();
    WriteFilterAvailable = false;
    // Cleared last, so a new start gets through only after the library has been closed.
    initialized = false;
}

void WriteFilterClose() { WriteFilterExit(); }
