// Phase objects: names, logged changes and the monitor's table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "automation/control/qvfphase.h"
#include "automation/qvfauto.h"
#include "log_capture.h"

namespace {

class PhaseTest : public ::testing::Test {};

// A phase starts at state 0, and setting the state it already has logs nothing. In the first row
// the states 0, 1, 1, 2, 7, -1 therefore give six names but four log lines. States without a name,
// here 7 and -1, show as their number.
TEST_F(PhaseTest, NamesChangesAndLogLines) {
    struct Case {
        const char* name;
        // A factory, so that the phase is created inside its row's log capture and destroyed
        // before the next row begins.
        std::function<std::unique_ptr<QVFphase>()> make;
        std::vector<int> states;
        std::vector<std::string> shown;  // name after each Set
        std::vector<std::string> logged;
    };
    // Static storage lets the captureless lambda below use the array; nullptr ends the list of
    // names.
    static const char* const kArray[] = {"Off", "On", nullptr};
    const std::vector<Case> cases = {
        {"arguments", [] { return std::make_unique<QVFphase>("Wiper", "Idle", "Moving", "Done", nullptr); },
         {0, 1, 1, 2, 7, -1},
         {"Idle", "Moving", "Moving", "Done", "7", "-1"},
         {"A.Loop Wiper: Moving", "A.Loop Wiper: Done", "A.Loop Wiper: 7", "A.Loop Wiper: -1"}},
        {"comma text",
         [] {
             auto p = std::make_unique<QVFphase>();
             // Blanks after a comma are dropped but those before one are kept, so state 1 reads
             // "Fill " with its trailing blank.
             p->SetNames("Pump", "Stop,  Fill , Run");
             return p;
         },
         {2, 1, 3},
         {"Run", "Fill ", "3"},
         {"A.Loop Pump: Run", "A.Loop Pump: Fill ", "A.Loop Pump: 3"}},
        {"array",
         [] {
             auto p = std::make_unique<QVFphase>();
             p->SetNames("Heater", kArray);
             return p;
         },
         {1, 0},
         {"On", "Off"},
         {"A.Loop Heater: On", "A.Loop Heater: Off"}},
        {"no names", [] { return std::make_unique<QVFphase>("Bare"); }, {0, 4}, {"", "4"}, {"A.Loop Bare: 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::LogRingCapture log;
        auto phase = c.make();
        phase->SetLogFlag(true);
        for (size_t i = 0; i < c.states.size(); ++i) {
            phase->Set(c.states[i]);
            EXPECT_EQ(static_cast<int>(*phase), c.states[i]);
            EXPECT_EQ(std::string(phase->Name()), c.shown[i]) << i;
        }
        EXPECT_EQ(log.Lines(), c.logged);
    }
}

TEST_F(PhaseTest, NextAndSilentUnlessFlagged) {
    qvtest::LogRingCapture log;
    QVFphase phase("Feed", "A", "B", "C", nullptr);
    // Next steps from the initial 0 to 1 and returns the new state. Without the log flag both
    // steps stay silent, while Log() below still writes the current name on demand.
    EXPECT_EQ(phase.Next(), 1);
    EXPECT_EQ(phase.Next(), 2);
    EXPECT_STREQ(phase.Name(), "C");
    EXPECT_TRUE(log.Lines().empty());
    phase.Log();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"A.Loop Feed: C"});
    // More than 64 names in a text: the first 64 are kept.
    std::string many;
    for (int i = 0; i < 70; ++i) many += (i ? "," : "") + std::to_string(i);
    phase.SetNames("Many", many.c_str());
    EXPECT_EQ(phase.NameCount(), QVFphase::kMaxNames);
}

TEST_F(PhaseTest, TableReplacesByLabelAndStaysBounded) {
    const int before = QVFphase::TableCount();
    {
        QVFphase a("Unit", "x", nullptr);
        QVFphase b("Other", "y", nullptr);
        EXPECT_EQ(QVFphase::TableCount(), before + 2);
        QVFphase c("Unit", "z", nullptr);  // same label: takes a's place
        EXPECT_EQ(QVFphase::TableCount(), before + 2);
        std::vector<std::string> labels;
        QVFphase::ForEach([&](QVFphase& p) { labels.push_back(p.Label()); });
        // "Other:" is last only if c took over a's position instead of being appended behind b.
        EXPECT_EQ(labels.back(), "Other:");
        EXPECT_EQ(std::count(labels.begin(), labels.end(), "Unit:"), 1);
        QVFphase empty;
        EXPECT_EQ(QVFphase::TableCount(), before + 2);
    }
    // The displaced a is destroyed here too, yet its entry now belongs to c, so it must not lower
    // the count a second time.
    EXPECT_EQ(QVFphase::TableCount(), before);

    std::vector<std::unique_ptr<QVFphase>> phases;
    for (int i = 0; i < QVFphase::kTableSize + 5; ++i) {
        phases.push_back(std::make_unique<QVFphase>(("P" + std::to_string(i)).c_str(), "s", nullptr));
        phases.back()->Set(3);  // still a working state variable
        EXPECT_EQ(static_cast<int>(*phases.back()), 3);
    }
    EXPECT_EQ(QVFphase::TableCount(), QVFphase::kTableSize);
    phases.erase(phases.begin());
    // Phases that found the table full do not move up into the freed place.
    EXPECT_EQ(QVFphase::TableCount(), QVFphase::kTableSize - 1);
    // A label longer than the field is cut, never overrun.
    QVFphase longOne(std::string(60, 'L').c_str(), "s", nullptr);
    // The colon that ends shorter labels is lost to the cut as well.
    EXPECT_EQ(std::string(longOne.Label()), std::string(31, 'L'));
}

}  // namespace
