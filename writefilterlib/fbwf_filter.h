/*
 * Declares a write filter whose functions are bound at run time, so the program itself needs no
 * link to the library. init fills the private Record, the other operations call through its
 * pointers, and release or the destructor gives the library back.
 */
#pragma once
#include <cstdint>
#include <string>

#include "corelib/system/iplatform.h"
#include "writefilterlib/iwrite_filter.h"

namespace qv::writefilter::fbwf {

constexpr const char* kLibraryName = "fbwflib.dll";
constexpr const char* kManagerTool = "fbwfMgr.exe";

// The File-Based Write Filter, reached through its library and its manager tool.
class FBWFFilter : public IWriteFilter {
public:
    FBWFFilter() = default;
    ~FBWFFilter() override;

    void init(const WriteFilterParams& params) override;
    void release() override;
    void queryState(bool& current, bool& next) override;
    void enable() override;
    void disable() override;
    void commitFile(const std::string& utf8Path) override;

    // Entry points take UTF-16 texts and return 0 on success.
    using CommitFileFn = std::uint32_t (*)(const char16_t* volume, const char16_t* path);
    using RestoreFileFn = std::uint32_t (*)(const char16_t* volume, const char16_t* path);
    using FindFirstFn = std::uint32_t (*)(const char16_t* volume, void* detail, std::uint32_t* size);
    using FindNextFn = std::uint32_t (*)(void* detail, std::uint32_t* size);
    using FindCloseFn = std::uint32_t (*)();
    using EnableFn = std::uint32_t (*)();
    using DisableFn = std::uint32_t (*)();
    using IsEnabledFn = std::uint32_t (*)(std::uint32_t* current, std::uint32_t* next);

private:
    // Everything gained by init sits in one struct, so a single assignment installs it and
    // assigning Record{} resets it.
    struct Record {
        std::uint8_t flagBit0 = 0;
        // Nonzero sends commitFile through kManagerTool; zero uses the library's own function.
        std::uint8_t commitByTool = 0;
        // Null means not initialized; the function pointers below are valid only while this handle
        // is held.
        system::module_handle_t library = nullptr;
        CommitFileFn commitFile = nullptr;
        RestoreFileFn restoreFile = nullptr;
        FindFirstFn findFirst = nullptr;
        FindNextFn findNext = nullptr;
        FindCloseFn findClose = nullptr;
        EnableFn enableFilter = nullptr;
        DisableFn disableFilter = nullptr;
        IsEnabledFn isFilterEnabled = nullptr;
    };
    Record record_;
};

}  // namespace qv::writefilter::fbwf
