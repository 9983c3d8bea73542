#pragma once
// Data-file tests run in a fresh working folder, where the data files live.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/system/write_filter.h"
#include "log_capture.h"
#include "test_util.h"
#include "writefilterlib/fake_filter.h"

namespace datatest {

// Whether a line logged since the capture began holds text.
inline bool Logged(const qvtest::LogRingCapture& log, const std::string& text) { return log.Holds(text); }

// Calendar time that moves only when told to (or by step on every read).
class FakeClock : public qvf::control::TimeSource {
public:
    explicit FakeClock(std::int64_t seconds, std::int64_t step = 0) : seconds_(seconds), step_(step) {
        qvf::control::SetTimeSource(this);
    }
    ~FakeClock() override { qvf::control::SetTimeSource(nullptr); }
    std::int64_t CounterNs() override { return 1 + seconds_.load() * 1000000000; }
    std::int64_t WallUs() override { return seconds_.fetch_add(step_) * 1000000; }
    void SleepMs(std::uint32_t) override {}
    void Set(std::int64_t seconds) { seconds_ = seconds; }
    std::int64_t Now() const { return seconds_.load(); }

private:
    std::atomic<std::int64_t> seconds_;
    std::int64_t step_;
};

// A present write filter that records the commits (and can refuse them).
class FakeWriteFilter {
public:
    FakeWriteFilter() {
        qv::writefilter::fake::select(state);
        state->setPresent(true);
        WriteFilterInit();
    }
    ~FakeWriteFilter() {
        WriteFilterExit();
        qv::writefilter::fake::select(nullptr);
    }
    // How many commits named a file of that name.
    int CommitsOf(const std::string& name) const {
        int n = 0;
        for (const std::string& c : state->commits()) n += c.ends_with("\\" + name) || c == name;
        return n;
    }
    std::shared_ptr<qv::writefilter::fake::FakeState> state = std::make_shared<qv::writefilter::fake::FakeState>();
};

class DataFolder : public testing::Test {
protected:
    void SetUp() override {
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override {
        std::filesystem::current_path(cwd_);
        std::error_code ec;
        if (!memory_.empty()) std::filesystem::remove_all(memory_, ec);
    }
    // Moves the test to a fresh folder in memory (when the machine has one), for tests about locks and kill
    // points rather than the disk, whose flushes would only slow them.
    void useMemoryFolder() {
        std::string pattern = "/dev/shm/qvtest-XXXXXX";
        if (!std::filesystem::is_directory("/dev/shm") || !mkdtemp(pattern.data())) return;
        memory_ = pattern;
        std::filesystem::current_path(memory_);
    }
    static std::string bytesOf(const std::string& path) { return qvtest::readFile(path); }
    static std::int64_t sizeOf(const std::string& path) {
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        return ec ? -1 : static_cast<std::int64_t>(size);
    }
    // The record script: "write" each kind's fixture to its file, or "check" that each file holds exactly
    // its kind's records. One run for many files: the interpreter's start is the slow part.
    static qvtest::CommandResult records(const std::string& command,
                                         const std::vector<std::pair<std::string, std::string>>& kindsAndFiles) {
        std::string line = "python3 " QV_TEST_DIR "/data/data_records.py " + command;
        for (const auto& [kind, file] : kindsAndFiles) line += " " + kind + " '" + file + "'";
        return qvtest::run(line + " 2>&1");
    }
    qvtest::TempDir dir_;
    std::filesystem::path cwd_;
    std::filesystem::path memory_;
};

}  // namespace datatest
