#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "frameworklib/core/control/performance_counter.h"
#include "frameworklib/ui/qvfgraph.h"
#include "hud_fixture.h"

TEST(QVFgraph, TracesUpToEightNamesOnce) {
    QVFgraph graph;
    EXPECT_EQ(QVFgraph::Instance(), &graph);
    ImageVar<std::int32_t> values[10] = {};
    for (int i = 0; i < 9; ++i) {
        std::string name = "T" + std::to_string(i);
        EXPECT_EQ(graph.AddTrace(name.c_str(), &values[i], 0, 100, 0), i < 8) << i;
    }
    EXPECT_EQ(graph.TraceCount(), 8);
    graph.AddTrace(nullptr, nullptr, 0, 0, 0);
    EXPECT_EQ(graph.TraceCount(), 0);
    EXPECT_TRUE(graph.AddTrace("Pressure", &values[0], -50, 150, 1));
    EXPECT_FALSE(graph.AddTrace("Pressure", &values[1], 0, 10, 0));
    const std::string longName(40, 'x');
    EXPECT_TRUE(graph.AddTrace(longName.c_str(), &values[2], 0, 1, 0));
    QVFgraph::Trace t = graph.GetTrace(0);
    EXPECT_EQ(t.span, 200);
    EXPECT_EQ(t.noSampling, 1);
    EXPECT_EQ(std::string(graph.GetTrace(1).name), std::string(31, 'x'));
}

namespace {

using hudtest::HudScreen;

std::atomic<std::int64_t> g_ticks{1};
std::int64_t injectedCounter() { return g_ticks.load(); }

// Samples taken by hand at the given times (ms), with the counter the graph reads set to each. The sampler
// thread may add a sample of its own in between: it reads the same counter, so its sample repeats the time
// of the one before and moves nothing on the time axis.
void sampleAt(QVFgraph& graph, std::initializer_list<std::int64_t> times) {
    for (std::int64_t t : times) {
        g_ticks = qvf::control::MsToTicks(t);
        graph.Sample();
    }
}

std::vector<int> numbers(const std::string& line) {
    std::vector<int> out;
    std::istringstream in(line);
    for (int v; in >> v;) out.push_back(v);
    return out;
}

class GraphOnScreen : public testing::Test {
protected:
    void TearDown() override { qvf::control::SetPerformanceCounterSource(nullptr); }
};

TEST_F(GraphOnScreen, SamplesMarkSecondsAndLateOnes) {
    QVFgraph graph;  // never opened: no sampler thread, only the samples taken here
    ImageVar<std::int32_t> value = 0;
    graph.AddTrace("V", &value, -100, 100, 0);
    qvf::control::SetPerformanceCounterSource(injectedCounter);
    graph.periodMs = 20;
    sampleAt(graph, {1000});
    EXPECT_EQ(graph.sampleCounter.load(), 0) << "sampled while stopped";
    graph.running = true;
    sampleAt(graph, {1000, 1020, 1040, 1081, 1101});
    // The first sample opens a second; 41 ms after the one before is more than two periods.
    EXPECT_EQ(graph.SampleMark(4), QVFgraph::kMarkSecond);
    EXPECT_EQ(graph.SampleMark(2), 0);
    EXPECT_EQ(graph.SampleMark(1), QVFgraph::kMarkLate);
    EXPECT_EQ(graph.SampleMark(0), 0);
    EXPECT_EQ(graph.SampleValue(0, 0), 50);
}

TEST_F(GraphOnScreen, TimeAxisSecondLinesLateSamplesAndTraceHeight) {
    HudScreen screen;
    QVFgraph graph;
    ImageVar<std::int32_t> speed = 1500;
    graph.AddTrace("Speed", &speed, 0, 3000, 0);
    graph.Open(10, 10);
    ASSERT_TRUE(graph.IsOpen());
    EXPECT_FALSE(graph.Running());
    qvf::control::SetPerformanceCounterSource(injectedCounter);
    graph.OnTitleButton(QVFgraph::kPeriod10);
    graph.running = true;
    for (int k = 0; k < 250; ++k) sampleAt(graph, {10000 + 10 * k});
    graph.running = false;
    EXPECT_EQ(graph.SampleValue(0, 0), 50);

    // Plot row 136 lies between two grid lines and away from the trace (50 % is row 65 at "x1").
    const std::string secondLines = "xs " + std::to_string(30 + 136) + " 150,870 128,128,128";
    struct Case {
        bool doubleScale;
        int spacing;
    };
    for (Case c : {Case{false, 100}, Case{true, 200}}) {
        SCOPED_TRACE(c.spacing);
        graph.doubleScale = c.doubleScale;
        graph.PaintAll();
        std::vector<std::string> seen = screen.Probe({secondLines, "count 750,95,870,96 255,0,0", "count 750,160,870,161 255,0,0"});
        ASSERT_EQ(seen.size(), 3u);
        std::vector<int> xs = numbers(seen[0]);
        ASSERT_GE(xs.size(), 3u) << seen[0];
        for (std::size_t i = 1; i < xs.size(); ++i) EXPECT_EQ(xs[i] - xs[i - 1], c.spacing) << seen[0];
        // The newest sample came at 12490 ms: the second 12000 lies 49 periods back.
        EXPECT_EQ(xs.back(), 150 + 720 - 49 * c.spacing / 100);
        EXPECT_GT(std::stoi(seen[1]), 0) << "the trace at 50 % a quarter of the plot above its middle";
        EXPECT_EQ(std::stoi(seen[2]), 0);
    }

    // At 20 ms a sample 60 ms after the one before is late and shades the gap it left.
    graph.doubleScale = false;
    graph.OnTitleButton(QVFgraph::kPeriod20);
    graph.running = true;
    sampleAt(graph, {20000, 20020, 20040, 20100});
    graph.running = false;
    graph.PaintAll();
    // The newest sample sits at plot x 720, the one before it three periods left, at 717; the samples before
    // those came on time.
    std::vector<std::string> shade = screen.Probe({"count 867,40,870,60 22,22,22", "count 865,40,867,60 22,22,22"});
    ASSERT_EQ(shade.size(), 2u);
    EXPECT_EQ(std::stoi(shade[0]), 3 * 20) << "the gap of the late sample is shaded";
    EXPECT_EQ(std::stoi(shade[1]), 0) << "samples on time leave no shade";
}

TEST_F(GraphOnScreen, PressesAndClosingWhileSamplingEveryMillisecond) {
    HudScreen screen;
    QVFgraph graph;
    ImageVar<std::int32_t> value = 7, flat = 5;
    graph.AddTrace("Value", &value, 0, 100, 0);
    graph.AddTrace("Flat", &flat, 5, 5, 0);
    graph.Open(10, 10);
    ASSERT_TRUE(graph.SamplerRunning());
    graph.OnTitleButton(QVFgraph::kPeriod1);
    EXPECT_EQ(graph.periodMs.load(), 1);
    // Stopped until "RUN": nothing is sampled.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(graph.sampleCounter.load(), 0);

    // Below the eighth trace row a press runs the graph; the first column shows or hides, the second selects.
    hudtest::Click(graph, 50, 20 + 14 * 8 + 7);
    EXPECT_TRUE(graph.Running());
    hudtest::Click(graph, 10, 20 + 7);
    EXPECT_EQ(graph.GetTrace(0).shown, 0);
    hudtest::Click(graph, 50, 20 + 14 + 7);
    EXPECT_EQ(graph.selected, 1);
    hudtest::Click(graph, 50, 20 + 14 + 7);
    EXPECT_EQ(graph.selected, -1);

    for (int i = 0; i < 1000 && graph.sampleCounter.load() < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(graph.sampleCounter.load(), 20);
    EXPECT_EQ(graph.SampleValue(0, 0), 7);
    EXPECT_EQ(graph.SampleValue(1, 0), 0) << "a trace without span stays on the zero line";
    graph.PaintAll();
    graph.Close();
    EXPECT_FALSE(graph.SamplerRunning());
    const int counted = graph.sampleCounter.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(graph.sampleCounter.load(), counted);
    // Opened again it samples again, and closes again.
    graph.Open(10, 10);
    EXPECT_TRUE(graph.SamplerRunning());
    graph.Close();
    EXPECT_FALSE(graph.SamplerRunning());
}

}  // namespace
