// Control value classes: analog scaling against python's arithmetic, timers on a test counter.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "frameworklib/core/app/panel_queue.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/control/analog_input.h"
#include "frameworklib/core/control/analog_output.h"
#include "frameworklib/core/control/control_helpers.h"
#include "frameworklib/core/control/delay_timer.h"
#include "frameworklib/core/control/interval_timer.h"
#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/core/control/raise_error.h"
#include "recording_app.h"
#include "test_util.h"

namespace {

// Runs a python program over input lines and returns its output lines.
std::vector<std::string> pythonLines(const std::string& program, const std::string& input) {
    // Program and input go through files, which spares quoting them for the shell. The exit code
    // is not looked at: a failing script shows as missing lines, so callers must check the number
    // of lines before indexing.
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "ref.py", program);
    qvtest::writeFile(dir / "in.txt", input);
    auto r = qvtest::run("python3 " + (dir / "ref.py").string() + " < " + (dir / "in.txt").string());
    std::vector<std::string> lines;
    std::istringstream s(r.output);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    return lines;
}

// The same line through two points, truncation towards zero and the 16-bit limits, written independently.
const char* kAnalogReference = R"(
import math, sys
def trunc_into(v, lo, hi):
    if math.isnan(v): return 0
    return int(min(max(math.trunc(v), lo), hi))
for line in sys.stdin:
    r1, e1, r2, e2, raw, eng, lo, hi = line.split()
    r1, e1, r2, e2, raw, lo, hi = map(int, (r1, e1, r2, e2, raw, lo, hi))
    eng = float(eng)
    gain = (e2 - e1) / (r2 - r1) if r2 != r1 else 1.0
    offset = e1 - gain * r1 if r2 != r1 else 0.0
    value = raw * gain + offset
    setraw = trunc_into((eng - offset) / gain, 0, 65535) if gain != 0 else 0
    span = hi - lo
    pct = (raw - lo) * 100.0 / span if span else 0.0
    if gain <= 0: pct = 100.0 - pct
    ogain = (r2 - r1) / (e2 - e1) if e2 != e1 else 1.0
    ooffset = r1 - ogain * e1 if e2 != e1 else 0.0
    out = trunc_into(eng * ogain + ooffset, -32768, 65535) & 0xFFFF
    print(repr(value), setraw, repr(pct), out)
)";

// Each case goes through python and through both classes with the same two scale points. For
// 4000..20000 onto 0..1000 the gain is 0.0625 and the offset -250, so raw 12000 reads as 500, lies
// at 50 percent, and setting 500 gives 12000 again.
TEST(ControlAnalog, ScalingMatchesReferenceArithmetic) {
    struct Case {
        int raw1, eng1, raw2, eng2;  // input line (raw, eng); output line uses (eng1, raw1), (eng2, raw2)
        std::uint16_t raw;
        double eng;
        std::int16_t low, high;
    };
    const std::vector<Case> cases = {
        {0, 0, 32767, 100, 16384, 100, 0, 32767},       // about 50.0; Set(100) stores 32767
        {0, 0, 32767, 100, 16384, 250, 0, 32767},       // beyond the range: cut to 65535, never wrapped
        {0, 0, 32767, 100, 100, -5, 0, 32767},          // below zero: cut to 0
        {4000, 0, 20000, 1000, 12000, 500, 4000, 20000},
        {0, 100, 10000, 0, 2500, 50, 0, 10000},          // negative gain: the percentage counts down
        {0, 0, 10, 10, 5, 1e12, 0, 0},                   // zero span; huge value cut
        {100, 5, 100, 9, 7, 3, -32768, 32767},           // equal scale points: the scale stays 1:1
        {-32768, -10, 32767, 10, 40000, -12.5, -32768, 32767},
    };
    std::string input;
    for (const auto& c : cases) {
        std::ostringstream line;
        // 17 significant digits carry a double through text without loss. Python's repr does the
        // same on the way back, so the comparisons need no wider tolerance.
        line.precision(17);
        line << c.raw1 << ' ' << c.eng1 << ' ' << c.raw2 << ' ' << c.eng2 << ' ' << c.raw << ' ' << c.eng << ' '
             << c.low << ' ' << c.high << '\n';
        input += line.str();
    }
    auto reference = pythonLines(kAnalogReference, input);
    // Has to stop the test, because the loop below indexes reference by case number.
    ASSERT_EQ(reference.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(reference[i]);
        std::istringstream ref(reference[i]);
        double value, percent;
        int setRaw, outRaw;
        ref >> value >> setRaw >> percent >> outRaw;

        AnalogInput in;
        // SetScale reports false when both raw points are equal, since no slope can be formed from
        // them; gain 1 and offset 0 then apply.
        EXPECT_EQ(in.SetScale(c.raw1, c.eng1, c.raw2, c.eng2), c.raw1 != c.raw2);
        in.SetRawRange(c.low, c.high);
        *in.RawPtr() = c.raw;
        EXPECT_DOUBLE_EQ(static_cast<double>(in), value);
        // The percentage is not limited to 0..100: raw 40000 in the range -32768..32767 gives
        // about 111.
        EXPECT_DOUBLE_EQ(in.Percent(), percent);
        // Comes after the two readings because it replaces the raw value they are computed from.
        EXPECT_EQ(in.Set(c.eng), setRaw);

        AnalogOutput out;
        // The output maps the other way, so the points are swapped and the engineering values must
        // differ instead. With 5 and 9 both mapped to raw 100 this is valid, although the input
        // scale with the same numbers is refused.
        EXPECT_EQ(out.SetScale(c.eng1, c.raw1, c.eng2, c.raw2), c.eng1 != c.eng2);
        // Unlike the input, the output keeps negative results as 16-bit two's complement. For -5
        // on the 0..100 scale, -1638.35 is truncated to -1638 and stored as 63898, where the
        // input's Set gives 0.
        EXPECT_EQ(out = c.eng, outRaw);
        EXPECT_EQ(out.Raw(), outRaw);
    }
}

TEST(ControlAnalog, ZeroGainNeverDivides) {
    AnalogInput in;
    // Accepted because the raw points differ; only equal raw points are refused. The zero gain
    // therefore reaches every function that converts back to raw, and each of them must answer 0.
    ASSERT_TRUE(in.SetScale(0, 7, 100, 7));  // flat line: gain 0
    EXPECT_EQ(in.Set(50), 0);
    EXPECT_EQ(in.ScaleDivide(10), 0);
    in.SetRawRangeEng(0, 100);
    EXPECT_EQ(in.RawMinimum(), 0);
    EXPECT_EQ(in.RawMaximum(), 0);
    EXPECT_DOUBLE_EQ(in.Percent(), 100.0);  // no span, gain not positive
    AnalogOutput out;
    // NaN compares false with any limit, so clamping alone would not catch it before the
    // conversion to an integer.
    EXPECT_EQ(out = std::nan(""), 0);
}

// Time for the timer tests. It moves only through advanceMs, so the steps are exact and need no
// sleeping. The count carries on from one test to the next, which is why the tests rely on
// differences only.
std::atomic<std::int64_t> g_ticks{1'000'000};
std::int64_t testCounter() { return g_ticks.load(); }
// Converts through MsToTicks, so the steps stay in milliseconds whatever the tick rate is.
void advanceMs(std::int64_t ms) { g_ticks += qvf::control::MsToTicks(ms); }

// The counter source is a process-wide setting. TearDown takes testCounter out again, since timers
// used by later tests would otherwise see a clock that stands still.
class ControlTimers : public ::testing::Test {
protected:
    void SetUp() override { qvf::control::SetPerformanceCounterSource(testCounter); }
    void TearDown() override { qvf::control::SetPerformanceCounterSource(nullptr); }
};

// With an on-delay of 500 the output is still 0 after 499 ms and turns 1 at exactly 500. A pulse
// that ends after 100 ms of a 300 ms on-delay never reaches the output, but the timer does not yet
// count as idle at the moment the pulse drops.
TEST_F(ControlTimers, DelayTimerHoldsEdgesForTheirDelays) {
    struct Step {
        std::int64_t advanceMs;
        int input;  // -1: leave the input
        int output;
        bool idle;
    };
    struct Case {
        const char* name;
        std::int32_t onDelay, offDelay;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"on-delay 500", 500, 0, {{0, 1, 0, false}, {499, -1, 0, false}, {1, -1, 1, true}, {10, 0, 0, true}}},
        {"off-delay 200", 0, 200, {{0, 1, 1, true}, {10, 0, 1, false}, {199, -1, 1, false}, {1, -1, 0, true}}},
        {"short pulse inside the on-delay", 300, 0, {{0, 1, 0, false}, {100, 0, 0, false}, {300, -1, 0, true}}},
        {"same value twice starts nothing", 300, 300, {{0, 0, 0, true}, {10, 0, 0, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DelayTimer timer(c.onDelay, c.offDelay);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            // Time moves before the input changes, so an edge is stamped with the time after the
            // step's advance.
            advanceMs(s.advanceMs);
            if (s.input >= 0) timer.SetInput(static_cast<std::uint8_t>(s.input));
            EXPECT_EQ(timer.GetOutput(), s.output) << "step " << i;
            EXPECT_EQ(timer.IsIdle(), s.idle) << "step " << i;
        }
    }
}

TEST_F(ControlTimers, IntervalTimerArmsThenExpiresEachPeriod) {
    IntervalTimer t;
    EXPECT_EQ(t.ElapsedMs(), 0);
    EXPECT_FALSE(t.Expired(1000));  // the first call arms
    advanceMs(999);
    EXPECT_FALSE(t.Expired(1000));
    advanceMs(21);
    EXPECT_TRUE(t.Expired(1000));
    // LastPeriod gives the time that really passed, 999 + 21 = 1020, and not the nominal 1000.
    EXPECT_EQ(qvf::control::TicksToMs(t.LastPeriod()), 1020);
    advanceMs(500);
    EXPECT_EQ(t.ElapsedMs(), 500);  // re-armed when the expiry was noticed
    // The new period counts from the late expiry at 1020 and not from 1000, so the full 1000 ms
    // are needed again.
    advanceMs(500);
    EXPECT_TRUE(t.Expired(1000));
    t.Start(false);
    EXPECT_FALSE(t.IsStarted());

    IntervalTimer disabled;
    disabled.Disable(true);
    // An enabled timer would arm on the first pass and expire on the second, so one pass alone
    // would prove nothing.
    for (int i = 0; i < 3; ++i) {
        advanceMs(5000);
        EXPECT_FALSE(disabled.Expired(1000));
    }
    // Days between start and reading do not overflow the millisecond figure.
    IntervalTimer longRun;
    longRun.Start();
    // 200 days are 17,280,000,000 ms, more than 32 bits hold. The LL suffix keeps the product
    // itself from overflowing int.
    advanceMs(200LL * 24 * 3600 * 1000);
    EXPECT_EQ(longRun.ElapsedMs(), 200LL * 24 * 3600 * 1000);
}

TEST_F(ControlTimers, IntervalTimerWhileConditionHolds) {
    struct Step {
        std::int64_t advanceMs;
        bool condition;
        bool expired;
    };
    // True every 100 ms while the condition holds; a false condition starts the count again.
    const std::vector<Step> steps = {{0, true, false},  {60, true, false}, {40, true, true},  {100, true, true},
                                     {50, false, false}, {0, true, false}, {99, true, false}, {1, true, true}};
    IntervalTimer t;
    for (size_t i = 0; i < steps.size(); ++i) {
        advanceMs(steps[i].advanceMs);
        EXPECT_EQ(t.Expired(steps[i].condition, 100), steps[i].expired) << "step " << i;
    }
}

TEST(ControlHelpers, OneLineForms) {
    EXPECT_EQ(AbsInt(-5), 5);
    // The positive counterpart of INT_MIN does not fit an int, so the result is cut to INT_MAX.
    EXPECT_EQ(AbsInt(INT_MIN), INT_MAX);
    EXPECT_DOUBLE_EQ(PowInt(2.0, 10), 1024.0);
    EXPECT_DOUBLE_EQ(PowInt(2.0, -2), 0.25);
    EXPECT_TRUE(IsEmptyText(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(IsEmptyText(""));
    EXPECT_FALSE(IsEmptyText("x"));
    // The two clocks are read one after the other, so a second may tick over in between.
    EXPECT_NEAR(static_cast<double>(GetTime()), static_cast<double>(std::time(nullptr)), 2.0);
    auto owned = std::make_unique<int>(3);
    EXPECT_EQ(AsPointer(owned), owned.get());
}

// "short code, message" of each error offered to the application.
std::vector<std::string> shortForms(RecordingApp& app) {
    std::vector<std::string> forms;
    for (const ErrorRecord& e : app.Records()) forms.push_back(e.shortCode + " " + e.message);
    return forms;
}

TEST(ControlRaiseError, ShortFormsFillZeroValues) {
    // Must run before the RecordingApp below exists: without an application RaiseError reports
    // false and the error is not kept, which is why the panel ends with three entries and not
    // four.
    EXPECT_FALSE(RaiseError(905, "no application yet"));
    RecordingApp app;
    PanelQueue panel;
    app.SetMainPanel(&panel);
    app.RegisterFrameworkErrors();
    // Values left out count as zero, and trailing zeros do not appear in the short code: 4711,3,5
    // is shown in full, while the next call gives #4711,3. The registered code 905 brings its own
    // text, whereas 4711 falls back to a generic one.
    EXPECT_TRUE(RaiseError(4711, 3, 5, "three"));
    EXPECT_TRUE(RaiseError(4711, 3, "two"));
    EXPECT_TRUE(RaiseError(905, "Dryer"));
    EXPECT_EQ(shortForms(app), (std::vector<std::string>{"#4711,3,5 Error #4711,3,5|three", "#4711,3 Error #4711,3|two",
                                                         "#905 Dryer|Connection Lost!"}));
    EXPECT_EQ(panel.Size(), 3u);
}

}  // namespace
