/*
 * Declares the Linux side of IPlatform, one object through which the library reaches processes,
 * threads, files, modules and MIME types. Per-object state sits behind the private Impl pointer,
 * while the MIME table path is set by a static method and needs no object. PlatformManager derives
 * from this class to make the single instance of the process. Threads use it through IThread,
 * which asks it for ids, priorities and sleeping.
 */
#pragma once
#include <memory>

#include "corelib/system/iplatform.h"

namespace qv::system {

// IPlatform for Linux.
class PlatformLinux : public IPlatform {
public:
    // PlatformManager passes a null pointer here, so construction has to accept one.
    explicit PlatformLinux(const platform_events_t* events);
    // Impl is only declared in this header, so the destructor must be defined where Impl is
    // complete; unique_ptr cannot delete it otherwise.
    ~PlatformLinux() override;

    std::string getLastErrorText() override;
    std::wstring getModuleFolder() override;
    std::wstring getAppDataFolder() override;
    std::wstring getTempFolder() override;
    std::wstring createTempFile(const std::wstring& folder) override;
    bool isUserAdmin() override;
    std::int32_t getProcessorCount() override;
    // The optional keeps "no value" apart from a real reading of zero.
    std::optional<std::uint64_t> getProcessMemory() override;
    std::optional<std::int32_t> getProcessCpuLoad() override;
    module_handle_t loadLibrary(const std::string& path) override;
    bool freeLibrary(module_handle_t module) override;
    void* getProcAddress(module_handle_t module, const std::string& name) override;
    void showError(const std::string& message) override;
    void showMessage(const std::string& message) override;
    std::uint32_t getCurrentThreadId() override;
    // IThread::onThreadStart calls this on the new thread itself, with the id getCurrentThreadId
    // has just returned.
    bool setThreadPriority(std::uint32_t threadId, ThreadPriority level) override;
    // IThread::isCurrentThread compares ids through this call rather than with ==.
    bool isSameThread(std::uint32_t a, std::uint32_t b) override;
    std::uint32_t getCurrentProcessId() override;
    bool processExists(std::uint32_t processId) override;
    double getMilliseconds() override;
    void sleep(std::uint32_t milliseconds) override;
    bool getMimeType(const std::string& extension, std::string& type) override;
    bool getMimeExtension(const std::string& type, std::string& extension) override;
    bool execute(const std::string& file, const std::string& parameters, bool show, bool wait) override;
    file_handle_t openFile(const std::wstring& path, const std::wstring& mode) override;
    file_handle_t openFile(const std::string& path, const std::string& mode) override;
    bool closeFile(file_handle_t file) override;
    std::uint32_t readFile(file_handle_t file, void* destination, std::uint32_t count) override;
    std::uint32_t writeFile(file_handle_t file, const void* source, std::uint32_t count) override;
    bool seekFile(file_handle_t file, std::int64_t offset, std::int32_t origin) override;
    std::int64_t tellFile(file_handle_t file) override;
    bool flushFile(file_handle_t file) override;
    bool isEndOfFile(file_handle_t file) override;
    bool getFileTimes(file_handle_t file, boost::posix_time::ptime* created, boost::posix_time::ptime* modified,
                      boost::posix_time::ptime* accessed) override;

    // The MIME table file; tests may point it elsewhere.
    static void setMimeTypesFile(const std::string& path);
    // Longest path loadLibrary accepts.
    static constexpr std::size_t kMaxPath = 4096;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::system
