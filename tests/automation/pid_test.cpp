// The PID law against an independent python computation, and its history on a test counter.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "automation/control/qvfpid.h"
#include "frameworklib/core/log/event_logger.h"
#include "automation/qvfauto.h"
#include "frameworklib/core/control/performance_counter.h"
#include "test_util.h"

namespace {

// Hand-driven clock shared by the history rows. It is never reset between them, so a row may rely
// on the gaps it adds but not on absolute ticks.
std::atomic<std::int64_t> g_ticks{5'000'000'000};
std::int64_t testCounter() { return g_ticks.load(); }
void advanceMs(std::int64_t ms) { g_ticks += qvf::control::MsToTicks(ms); }

const char* kPidReference = R"(
import sys
def clamp(v, lo, hi): return max(lo, min(hi, v))
for line in sys.stdin:
    f = [float(x) for x in line.split()]
    kp, ki, kd, kff, dead, omin, omax, imin, imax, dfac, reset, sp = f[:12]
    iscale, ioff, fscale, foff, oscale, ooff = f[12:18]
    inputs = f[18:]
    i = 0.0; prev = 0.0; out = []
    ssp = sp * iscale + ioff
    for k in range(0, len(inputs), 2):
        x = inputs[k] * iscale + ioff
        ff = (inputs[k + 1] * fscale + foff) * kff
        e = ssp - x
        if abs(dead) > abs(e): e = 0.0
        p = e * kp
        i = clamp(i + e * ki, imin, imax)
        if reset and ((prev <= 0 and e >= 0) or (prev >= 0 and e <= 0)): i = 0.0
        d = (e - prev) * dfac * kd
        o = clamp(p + ff + i + d, omin, omax)
        prev = e
        out.append('%r %r %r %r %r %r' % (o * oscale + ooff, e, p, i, d, ff))
    print(' | '.join(out))
)";

TEST(PidLaw, MatchesReferenceComputation) {
    struct Case {
        const char* name;
        double kp, ki, kd, kff, deadband, outMin, outMax, intMin, intMax, dfac;
        bool reset;
        double setpoint;
        // Output points are stored with the raw output value first, matching the argument order of
        // SetOutputScale.
        double inScale[4], ffScale[4], outScale[4];  // x1 y1 x2 y2 (output: y1 x1 y2 x2)
        std::vector<double> inputs;                  // pairs: input, feed-forward input
    };
    const std::vector<Case> cases = {
        {"proportional and integral", 2, 0.5, 0, 0, 0, 0, 100, -100, 100, 0, false, 50,
         {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {10, 0, 20, 0, 45, 0, 49, 0, 55, 0}},
        {"output clamped, integral on its own limits", 10, 5, 0, 0, 0, -20, 20, -30, 30, 0, false, 100,
         {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 0, 0, 0, 0, 200, 0, 200, 0, 200, 0}},
        {"deadband zeroes P and I", 1, 1, 0, 0, 5, -100, 100, -100, 100, 0, false, 10,
         {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {8, 0, 12, 0, 3, 0, 14.9, 0}},
        {"integral reset at zero crossing", 1, 1, 0, 0, 0, -100, 100, -100, 100, 0, true, 10,
         {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {5, 0, 6, 0, 12, 0, 13, 0, 9, 0}},
        {"derivative, feed-forward and scaling", 1.5, 0.2, 0.7, 0.5, 0, -1000, 1000, -50, 50, 2, false, 2000,
         {0, 0, 4000, 100}, {0, 0, 10, 50}, {0, 0, 32767, 100}, {1000, 2, 1500, 4, 1800, 6, 2100, 8}},
    };
    std::string input;
    for (const auto& c : cases) {
        std::ostringstream l;
        // 17 significant digits carry a double through text without loss, so both sides compute
        // from identical inputs.
        l.precision(17);
        // The reference takes scale and offset, computed here the obvious way from the points.
        auto line = [](const double* p, bool output) {
            double x1 = output ? p[1] : p[0], y1 = output ? p[0] : p[1], x2 = output ? p[3] : p[2],
                   y2 = output ? p[2] : p[3];
            double s = (y2 - y1) / (x2 - x1);
            return std::make_pair(s, y1 - s * x1);
        };
        auto in = line(c.inScale, false), ff = line(c.ffScale, false), out = line(c.outScale, true);
        l << c.kp << ' ' << c.ki << ' ' << c.kd << ' ' << c.kff << ' ' << c.deadband << ' ' << c.outMin << ' '
          << c.outMax << ' ' << c.intMin << ' ' << c.intMax << ' ' << c.dfac << ' ' << (c.reset ? 1 : 0) << ' '
          << c.setpoint << ' ' << in.first << ' ' << in.second << ' ' << ff.first << ' ' << ff.second << ' '
          << out.first << ' ' << out.second;
        for (double v : c.inputs) l << ' ' << v;
        input += l.str() + "\n";
    }
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "ref.py", kPidReference);
    qvtest::writeFile(dir / "in.txt", input);
    // Python runs once for the whole table and answers one line per case in table order, so the
    // loop below must walk the cases in the same order. If the script yields nothing, the getline
    // assertion stops the test.
    std::istringstream reference(
        qvtest::run("python3 " + (dir / "ref.py").string() + " < " + (dir / "in.txt").string()).output);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line;
        ASSERT_TRUE(std::getline(reference, line));
        std::istringstream steps(line);
        // Integral and previous error carry over from step to step, so every case needs a
        // controller of its own.
        QVFpid pid;
        pid.Kp = c.kp;
        pid.Ki = c.ki;
        pid.Kd = c.kd;
        pid.Kff = c.kff;
        pid.deadband = c.deadband;
        pid.integralMinimum = c.intMin;
        pid.integralMaximum = c.intMax;
        pid.derivativeFactor = c.dfac;
        pid.integralReset = c.reset;
        pid.SetOutputLimits(c.outMin, c.outMax);
        pid.SetInputScale(c.inScale[0], c.inScale[1], c.inScale[2], c.inScale[3]);
        pid.SetFeedForwardScale(c.ffScale[0], c.ffScale[1], c.ffScale[2], c.ffScale[3]);
        pid.SetOutputScale(c.outScale[0], c.outScale[1], c.outScale[2], c.outScale[3]);
        pid.SetSetpoint(c.setpoint);
        pid.Enable(true);
        for (size_t k = 0; k < c.inputs.size(); k += 2) {
            double out, e, p, i, d, ff;
            std::string bar;
            // The bar stands between steps, so there is none to skip before the first.
            if (k) steps >> bar;
            steps >> out >> e >> p >> i >> d >> ff;
            // Update has to come first: the getters below report the terms of the step it has just
            // computed.
            EXPECT_NEAR(pid.Update(c.inputs[k], c.inputs[k + 1]), out, 1e-9) << "step " << k / 2;
            EXPECT_NEAR(pid.Error(), e, 1e-9);
            EXPECT_NEAR(pid.P(), p, 1e-9);
            EXPECT_NEAR(pid.I(), i, 1e-9);
            EXPECT_NEAR(pid.D(), d, 1e-9);
            EXPECT_NEAR(pid.FF(), ff, 1e-9);
        }
    }
}

// A disabled controller returns its last output: 10 - 5 = 5 is still reported for input 0. Two
// scale points with the same x would mean division by zero, so the setters return false and leave
// the scale alone; input 4 then gives 10 - 4 = 6. For the output scale, x is the second and fourth
// argument, here 4 and 4.
TEST(PidLaw, DisabledKeepsOutputAndEqualPointsKeepScale) {
    QVFpid pid;
    pid.Kp = 1;
    EXPECT_EQ(pid.Update(5), 0.0);
    pid.Enable(true);
    pid.SetSetpoint(10);
    EXPECT_EQ(pid.Update(5), 5.0);
    pid.Enable(false);
    EXPECT_EQ(pid.Update(0), 5.0);
    EXPECT_FALSE(pid.SetInputScale(3, 1, 3, 9));
    EXPECT_FALSE(pid.SetOutputScale(1, 4, 2, 4));
    pid.Enable(true);
    EXPECT_EQ(pid.Update(4), 6.0);
}

class PidHistory : public ::testing::Test {
protected:
    // The counter is swapped before the test body creates a controller, so its timing runs on test
    // ticks from the start. TearDown must undo this, or later tests would see time stand still.
    void SetUp() override { qvf::control::SetPerformanceCounterSource(testCounter); }
    void TearDown() override { qvf::control::SetPerformanceCounterSource(nullptr); }
};

// The first Update records nothing; afterwards every full interval yields a sample, even when
// several passed between two calls. A gap of 300 ms at 100 ms gives 3 samples, while 50 + 40 ms
// gives none. One slot per second is marked: at 250 ms that is every fourth, slots 0 and 4, and at
// 2000 ms every slot. An hour at 10 ms would be 360000 samples, so the count stops at
// kHistorySize.
TEST_F(PidHistory, SamplesPerIntervalBoundedAndMarked) {
    struct Case {
        const char* name;
        std::int32_t intervalMs;
        std::vector<std::int64_t> gapsMs;  // between Update calls
        std::uint32_t samples;
        std::vector<int> markedSlots;  // slots whose marker is 1 (checked among the first 10)
    };
    const std::vector<Case> cases = {
        {"one per interval", 100, {0, 100, 100, 100}, 3, {0}},
        {"late by three intervals", 100, {0, 300}, 3, {0}},
        {"below the interval", 100, {0, 50, 40}, 0, {}},
        {"whole seconds marked", 250, {0, 250, 250, 250, 250, 250}, 5, {0, 4}},
        {"long pause", 10, {0, 3'600'000}, QVFpid::kHistorySize, {0, 100, 200, 300}},
        {"interval above a second", 2000, {0, 2000, 2000, 4000}, 4, {0, 1, 2, 3}},
        {"no history", 0, {0, 1000, 1000}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVFpid pid;
        pid.historyIntervalMs = c.intervalMs;
        pid.Enable(true);
        pid.Kp = 1;
        pid.SetSetpoint(3);
        for (auto gap : c.gapsMs) {
            advanceMs(gap);
            pid.Update(1);
        }
        EXPECT_EQ(pid.SampleCount(), c.samples);
        for (int slot = 0; slot < static_cast<int>(std::min<std::uint32_t>(c.samples, QVFpid::kHistorySize));
             ++slot) {
            bool marked = std::find(c.markedSlots.begin(), c.markedSlots.end(), slot) != c.markedSlots.end();
            // Beyond the first ten slots just the listed ones are checked, so a row need not name
            // every later marker.
            if (slot < 10 || marked) {
                EXPECT_EQ(pid.Marker(slot), marked ? 1 : 0) << slot;
            }
            // Input and setpoint stay constant within a row, so samples filled in for missed
            // intervals must hold the same values, 1 and 3 - 1 = 2.
            EXPECT_EQ(pid.Sample(slot)[0], 1.0);  // scaled input
            EXPECT_EQ(pid.Sample(slot)[2], 2.0);  // error
        }
    }
    // Holding freezes the history.
    QVFpid held;
    held.historyIntervalMs = 10;
    held.Update(1);
    held.historyHold = 1;
    advanceMs(100);
    held.Update(1);
    EXPECT_EQ(held.SampleCount(), 0u);
}

// A controller enters the table when it gets its name and leaves it when destroyed. The first name
// sticks: "Again" neither renames it nor adds a second entry.
TEST(PidTable, NamedControllersListedOnceAndBounded) {
    const int before = QVFpid::TableCount();
    {
        QVFpid unnamed;
        EXPECT_EQ(QVFpid::TableCount(), before);
        unnamed.SetName("Tension");
        unnamed.SetName("Again");
        EXPECT_EQ(unnamed.Name(), "Tension");
        EXPECT_EQ(QVFpid::TableCount(), before + 1);
        EXPECT_GT(EventLogger::Instance().RegisterSource("PID: Tension"), 0);
    }
    EXPECT_EQ(QVFpid::TableCount(), before);
    std::vector<std::unique_ptr<QVFpid>> many;
    for (int i = 0; i < QVFpid::kTableSize + 3; ++i)
        many.push_back(std::make_unique<QVFpid>(("P" + std::to_string(i)).c_str()));
    EXPECT_EQ(QVFpid::TableCount(), QVFpid::kTableSize);
    // Frees a listed controller; the three or more that did not fit are not entered afterwards, so
    // the count drops by one.
    many.front().reset();
    EXPECT_EQ(QVFpid::TableCount(), QVFpid::kTableSize - 1);
}

}  // namespace
