#pragma once
// A write filter that only records what it is asked to do, for tests of the code that commits files.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "writefilterlib/iwrite_filter.h"

namespace qv::writefilter::fake {

class FakeState {
public:
    // What the filter refuses; a refused call fails with errorCode in its message.
    struct Failures {
        bool init = false;
        bool release = false;
        bool query = false;
        bool enable = false;
        bool disable = false;
        bool commit = false;
    };

    void setPresent(bool present);
    void setFailures(const Failures& failures, std::uint32_t errorCode = 0x1f);
    void setState(bool current, bool next);
    // The next boot: the next-session setting becomes the current one.
    void reboot();

    bool present() const;
    bool currentEnabled() const;
    bool nextEnabled() const;
    // "init", "release", "query", "enable", "disable", "commit" in call order, failed calls included.
    std::vector<std::string> calls() const;
    // Committed files as volume plus path, UTF-8 with backslashes ("C:\data\a.txt").
    std::vector<std::string> commits() const;
    void clearRecords();

private:
    friend class FakeFilter;
    mutable std::mutex mutex_;
    bool present_ = true;
    bool current_ = false;
    bool next_ = false;
    Failures failures_;
    std::uint32_t errorCode_ = 0x1f;
    std::vector<std::string> calls_;
    std::vector<std::string> commits_;
};

// Selects the fake for the following writefilterlib_init calls; null selects this machine's own filter.
void select(std::shared_ptr<FakeState> state);
std::shared_ptr<FakeState> selected();

class FakeFilter : public IWriteFilter {
public:
    explicit FakeFilter(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
    void init(const WriteFilterParams& params) override;
    void release() override;
    void queryState(bool& current, bool& next) override;
    void enable() override;
    void disable() override;
    void commitFile(const std::string& utf8Path) override;

private:
    std::shared_ptr<FakeState> state_;
    bool initialized_ = false;
};

}  // namespace qv::writefilter::fake
