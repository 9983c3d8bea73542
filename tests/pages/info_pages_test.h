#pragma once
// What the information pages' tests share: calendar time of the test's choosing, the Python oracle, and the
// modal answers the bench does not give (a popup's row, a message box's text).
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/core/control/time_source.h"
#include "page_bench.h"

namespace infotest {

// Calendar time stands where the test puts it; counters and sleeps stay real.
class WallClock : public qvf::control::TimeSource {
public:
    explicit WallClock(std::int64_t seconds) : seconds_(seconds) { qvf::control::SetTimeSource(this); }
    ~WallClock() override { qvf::control::SetTimeSource(nullptr); }
    std::int64_t CounterNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               1;
    }
    std::int64_t WallUs() override { return seconds_.load() * 1000000; }
    void SleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    void Set(std::int64_t seconds) { seconds_ = seconds; }
    std::int64_t Now() const { return seconds_.load(); }

private:
    std::atomic<std::int64_t> seconds_;
};

// Local time is UTC (or the zone given) while it lives, so dates in pictures and file names do not follow the
// machine's zone.
class UtcZone {
public:
    explicit UtcZone(const char* zone = "UTC");
    ~UtcZone();

private:
    std::string saved_;
    bool had_ = false;
};

// "python3 info_oracle.py <arguments>": its output, with a failed run as a test failure.
std::string Oracle(const std::string& arguments);
// "r,g,b" of each point of the picture.
std::vector<std::string> Probe(const std::string& png, const std::vector<std::pair<int, int>>& points);
// Whether an "r,g,b" is dark (a curve's pixel).
bool Dark(const std::string& rgb);

// The text of a widget as the dump shows it.
std::string TextOf(const pagetest::PageBench& bench, int id);

// The open popup's row (0 first), touched.
bool ChoosePopupRow(pagetest::PageBench& bench, int row);
// The text of the message box on top once it begins with start (what was last seen when none does within 20 s).
std::string BoxText(pagetest::PageBench& bench, const std::string& start);
// That box's button.
bool Answer(pagetest::PageBench& bench, const std::string& start, int button);

}  // namespace infotest
