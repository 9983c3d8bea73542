/*
 * Checks that the graph takes at most eight traces, refuses a name it already has, empties itself
 * on a null name and cuts names to 31 characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "frameworklib/ui/qvfgraph.h"

TEST(QVFgraph, TracesUpToEightNamesOnce) {
    QVFgraph graph;
    EXPECT_EQ(QVFgraph::Instance(), &graph);
    std::int32_t values[10] = {};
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
    // The span is the upper limit less the lower one: 150 - (-50) = 200.
    EXPECT_EQ(t.span, 200);
    EXPECT_EQ(t.noSampling, 1);
    EXPECT_EQ(std::string(graph.GetTrace(1).name), std::string(31, 'x'));
}
