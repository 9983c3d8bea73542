#pragma once
#include <memory>

#include "writefilterlib/iwrite_filter.h"

namespace qv::writefilter {

// Holder of the one back end chosen for this machine.
class WriteFilterApp {
public:
    WriteFilterApp() = default;
    ~WriteFilterApp();
    WriteFilterApp(const WriteFilterApp&) = delete;
    WriteFilterApp& operator=(const WriteFilterApp&) = delete;

    void createFilter(const WriteFilterParams& params);
    // Releases and deletes the back end, also when release fails.
    void cleanup();
    void enable();
    void disable();
    void queryState(bool& current, bool& next);
    void commitFile(const std::string& utf8Path);

private:
    IWriteFilter& filter();

    std::unique_ptr<IWriteFilter> filter_;
};

// Passes a message to the caller's callback, if one was given.
void report(const std::string& text, bool isError);

}  // namespace qv::writefilter
