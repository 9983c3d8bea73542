/*
 * Chooses one back end, owns it and forwards calls to it. createFilter must succeed before the
 * forwarding calls, which go through filter() and throw when there is no back end. cleanup ends
 * the back end's life, and the destructor does the same for one that is still held.
 */
#include "writefilterlib/write_filter_app.h"

#include <fmt/format.h>

#include "corelib/system/iplatform.h"
#include "writefilterlib/fake_filter.h"
#include "writefilterlib/fbwf_filter.h"
#include "writefilterlib/uwf_filter.h"

namespace qv::writefilter {

std::string withErrorCode(const std::string& text, std::uint32_t code) {
    return fmt::format("{} (error code = 0x{:x})", text, code);
}

WriteFilterApp::~WriteFilterApp() {
    if (!filter_) return;
    try {
        // An exception leaving a destructor would end the process, so a failed release is dropped
        // here.
        filter_->release();
    } catch (...) {
    }
}

void WriteFilterApp::createFilter(const WriteFilterParams& params) {
    if (auto state = fake::selected()) {
        filter_ = std::make_unique<fake::FakeFilter>(std::move(state));
    } else if (system::isWindows10()) {
        report("Windows 10 version detected", false);
        filter_ = std::make_unique<uwf::UWFFilter>();
    } else {
        report("Windows 7 version detected", false);
        filter_ = std::make_unique<fbwf::FBWFFilter>();
    }
    try {
        filter_->init(params);
    } catch (...) {
        try {
            // A failure here is swallowed so that the error from init is the one rethrown below.
            cleanup();
        } catch (...) {
        }
        throw;
    }
}

void WriteFilterApp::cleanup() {
    if (!filter_) throw WriteFilterException("bad api call (no implementation instance)");
    // Moving first leaves filter_ empty even if release throws, so the destructor will not release
    // again.
    std::unique_ptr<IWriteFilter> filter = std::move(filter_);
    filter->release();
}

IWriteFilter& WriteFilterApp::filter() {
    if (!filter_) throw WriteFilterException("bad api call (no implementation instance)");
    return *filter_;
}

void WriteFilterApp::enable() { filter().enable(); }
void WriteFilterApp::disable() { filter().disable(); }
void WriteFilterApp::queryState(bool& current, bool& next) { filter().queryState(current, next); }
void WriteFilterApp::commitFile(const std::string& utf8Path) { filter().commitFile(utf8Path); }

}  // namespace qv::writefilter
