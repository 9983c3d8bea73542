// How every page meets the panel: the change watchers, rebuild on change, the command pattern (a long command
// on the command thread, a second one dropped or run after), routing through the page stack to the main
// window, page changes from other threads, and the millimetre to encoder-count helper.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "app/panel/kvr_panel.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "log_capture.h"
#include "page_bench.h"
#include "pages/flag_watch.h"
#include "pages/page_helpers.h"
#include "pages/unit_calls.h"
#include "pages/value_watch.h"

namespace {

using namespace std::chrono_literals;
using pagetest::PageBench;
using Lines = std::vector<std::string>;

// A page built from a value and a flag: it rebuilds when either changes, and records its operations.
class WatchingPage : public QVFpage {
public:
    explicit WatchingPage(const char* name, const char* side = nullptr) : QVFpage(name), side_(side) {}
    std::int32_t value = 0;
    std::uint8_t flag = 0;
    std::atomic<int> declares{0}, offThread{0};
    std::thread::id uiThread = std::this_thread::get_id();
    ValueWatch valueWatch;
    FlagWatch flagWatch;
    // Ids handled here, and how long (simulated ms) the long command 41 runs on the command thread.
    std::vector<int> handles;
    std::int64_t longMs = 0;

    void DeclareControls(QVFpage* target) override {
        ++declares;
        if (std::this_thread::get_id() != uiThread) ++offThread;
        ClearControls();
        valueWatch.Attach(&value);
        flagWatch.Set({&flag});
        target->AddControl(1, 0, 0, 1, 1, 1, 1, nullptr, UI_KIND_BUTTON, 41, "ID_LONG", "Long");
        target->AddControl(1, 0, 0, 2, 1, 1, 1, nullptr, UI_KIND_BUTTON, 50, "ID_HOST", "Host");
        target->AddControl(1, 0, 0, 3, 1, 1, 1, nullptr, UI_KIND_BUTTON, 1990, "ID_NOBODY", "Nobody");
        if (side_) target->EmbedPage(side_, 0);
    }
    void OnShow() override { PageRecordCall(std::string("OnShow ") + Name()); }
    void OnLeave() override { PageRecordCall(std::string("OnLeave ") + Name()); }
    void Update(bool tick) override {
        if (valueWatch.Changed() || flagWatch.Update()) {
            PageRecordCall(std::string("rebuild ") + Name());
            QVFpanel::Instance()->ShowPage(nullptr);
            return;
        }
        PageRecordCall(std::string("Update ") + Name() + (tick ? " tick" : ""));
    }
    bool OnCommand(int id, bool down) override {
        PageRecordCall(std::string(Name()) + " " + std::to_string(id) + (down ? " down" : ""));
        if (id == 41 && !down) {
            // Without press feedback: with it the panel takes no touch until the command ends.
            QVFpanel::Instance()->StartAsync(41, false);
            return true;
        }
        if (id == 41 && down) {
            const std::uint64_t end = ::GetTickCount64() + static_cast<std::uint64_t>(longMs);
            while (::GetTickCount64() < end) std::this_thread::sleep_for(1ms);
            PageRecordCall("41 done");
            return true;
        }
        return std::find(handles.begin(), handles.end(), id) != handles.end();
    }

private:
    const char* side_;
};

// A side page with a control of its own.
class SidePage : public QVFpage {
public:
    SidePage() : QVFpage("ProbeSide") {}
    void DeclareControls(QVFpage* target) override {
        ClearControls();
        target->AddControl(1, 0, 0, 4, 1, 1, 1, nullptr, UI_KIND_BUTTON, 51, "ID_SIDE", "Side");
    }
    void OnShow() override { PageRecordCall("OnShow ProbeSide"); }
    void Update(bool tick) override { PageRecordCall(std::string("Update ProbeSide") + (tick ? " tick" : "")); }
    bool OnCommand(int id, bool down) override {
        PageRecordCall("ProbeSide " + std::to_string(id) + (down ? " down" : ""));
        return id == 51 || id == 50;
    }
};

Lines pageLines(PageBench& bench) {
    Lines out;
    for (const std::string& l : bench.Trace().Lines())
        if (l.rfind("OnCommand(", 0) == 0 || l.rfind("Probe", 0) == 0 || l.rfind("41 ", 0) == 0 ||
            l.rfind("OnShow", 0) == 0 || l.rfind("OnLeave", 0) == 0 || l.rfind("Update", 0) == 0 ||
            l.rfind("rebuild", 0) == 0)
            out.push_back(l);
    return out;
}

bool has(const Lines& lines, const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

}  // namespace

TEST(PageWatchers, CountMaskAndChanges) {
    std::uint8_t f[17] = {};
    struct Case {
        const char* name;
        std::function<void(FlagWatch&)> set;
        unsigned count;
    };
    const std::vector<Case> cases = {
        {"null third", [&](FlagWatch& w) { w.Set({&f[0], &f[1], nullptr, &f[3]}); }, 2},
        {"16 flags",
         [&](FlagWatch& w) {
             w.Set({&f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], &f[11], &f[12],
                    &f[13], &f[14], &f[15]});
         },
         16},
        {"17 flags keep 16",
         [&](FlagWatch& w) {
             w.Set({&f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], &f[11], &f[12],
                    &f[13], &f[14], &f[15], &f[16]});
         },
         16},
        {"added one by one", [&](FlagWatch& w) { for (int i = 0; i < 17; ++i) w.Add(&f[i]); }, 16},
    };
    for (const Case& c : cases) {
        std::fill(std::begin(f), std::end(f), 0);
        FlagWatch w;
        c.set(w);
        EXPECT_EQ(w.Count(), c.count) << c.name;
        EXPECT_TRUE(w.IsClear()) << c.name;
        EXPECT_FALSE(w.Update()) << c.name;
        // Only bit 0 counts, and only watched flags.
        f[c.count - 1] = 2;
        f[c.count] = 1;
        EXPECT_FALSE(w.Update()) << c.name;
        f[c.count - 1] = 3;
        EXPECT_TRUE(w.Update()) << c.name;
        EXPECT_EQ(w.Mask(), 1 << (c.count - 1)) << c.name;
        EXPECT_FALSE(w.Update()) << c.name;
    }
    std::atomic<std::uint8_t> machineFlag{1};
    FlagWatch atomicWatch;
    atomicWatch.Set({&machineFlag});
    EXPECT_FALSE(atomicWatch.IsClear());
    machineFlag = 0;
    EXPECT_TRUE(atomicWatch.Update());

    std::int32_t state = 5;
    ValueWatch v;
    v.Attach(&state);
    EXPECT_FALSE(v.Changed());
    state = 6;
    EXPECT_TRUE(v.Changed());
    EXPECT_FALSE(v.Changed());
    v.Reset();
    EXPECT_TRUE(v.Changed());
}

TEST(PageHelpers, MillimetresToEncoderCountsTruncateAndRefuseWhatNoInt32Holds) {
    struct Case {
        double mm, resolution, offset;
        std::optional<std::int32_t> counts;
    };
    const Case cases[] = {
        {0.1, 1310000, 0, 5157},        // the Z keypad's +0.1 mm
        {-0.1, 1310000, 0, -5157},      // toward zero
        {1.0, 2540, 500, 600},
        {2.0, 6000, 0, 472},            // 472.44 truncated
        {50, 1310000, 0, 2578740},
        {100000, 1310000, 0, std::nullopt},  // 5.2e9 counts
        {-100000, 1310000, 0, std::nullopt},
        {1, 2540, 2147483647.0, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), 2540, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        qvtest::LogRingCapture log;
        EXPECT_EQ(MmToEncoderCounts(c.mm, c.resolution, c.offset, "Z move"), c.counts) << c.mm;
        bool logged = false;
        for (const std::string& t : log.Texts()) logged = logged || t.find("Z move:") == 0;
        EXPECT_EQ(logged, !c.counts.has_value()) << c.mm;
    }
}

// The page conventions on the program's panel, as one table of stimuli and what the pages and the main
// window saw.
TEST(PageConventions, OnTheProgramsPanel) {
    PageBench bench;
    WatchingPage host("Probe", "ProbeSide");
    SidePage side;

    // A watcher attached while declaring sees no change in the first update.
    ASSERT_TRUE(bench.Show("Probe"));
    EXPECT_EQ(pageLines(bench), (Lines{"OnShow Probe", "OnShow ProbeSide", "Update Probe", "Update ProbeSide"}));

    struct Case {
        const char* name;
        std::function<void()> act;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {"tick", [&] { bench.Tick(); }, {"Update Probe tick", "Update ProbeSide tick"}},
        {"changed value rebuilds, nothing else in that update",
         [&] {
             host.value = 3;
             bench.Tick();
         },
         {"rebuild Probe", "OnLeave Probe", "OnShow Probe", "OnShow ProbeSide", "Update Probe", "Update ProbeSide",
          "Update ProbeSide tick"}},
        {"changed flag rebuilds",
         [&] {
             host.flag = 1;
             bench.Tick();
         },
         {"rebuild Probe", "OnLeave Probe", "OnShow Probe", "OnShow ProbeSide", "Update Probe", "Update ProbeSide",
          "Update ProbeSide tick"}},
        {"id of the shown page stays there",
         [&] {
             host.handles = {50};
             bench.Touch(50);
         },
         {"Probe 50"}},
        {"id of the side page", [&] { bench.Touch(51); }, {"Probe 51", "ProbeSide 51"}},
        {"id of nobody reaches the main window", [&] { bench.Touch(1990); },
         {"Probe 1990", "ProbeSide 1990", "OnCommand(1990, 0)"}},
        {"shown again: leave, declare, show", [&] { bench.Show("Probe"); },
         {"OnLeave Probe", "OnShow Probe", "OnShow ProbeSide", "Update Probe", "Update ProbeSide"}},
    };
    for (const Case& c : cases) {
        bench.Trace().Clear();
        c.act();
        EXPECT_EQ(pageLines(bench), c.expected) << c.name;
    }
    EXPECT_EQ(host.offThread, 0);
}

// A long command runs on the command thread; a second one pressed while it runs waits up to 500 ms for it.
TEST(PageConventions, ASecondLongCommandRunsAfterTheFirstOrIsDropped) {
    struct Case {
        std::int64_t firstMs;
        int runs;
    };
    PageBench bench;
    WatchingPage page("Probe");
    for (const Case& c : {Case{300, 2}, Case{1500, 1}}) {
        page.longMs = c.firstMs;
        ASSERT_TRUE(bench.Show("Probe"));
        bench.Trace().Clear();
        ASSERT_TRUE(bench.Touch(41));
        // The clock moves on once the first command runs, while this (UI) thread waits in the second press.
        std::thread clockHand([&] {
            while (!has(bench.Trace().Lines(), "Probe 41 down")) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(50ms);
            for (int i = 0; i < 400; ++i) {
                bench.Clock().AdvanceMillis(10);
                std::this_thread::sleep_for(2ms);
            }
        });
        ASSERT_TRUE(bench.Touch(41));
        clockHand.join();
        ASSERT_TRUE(bench.WaitCommands());
        int downs = 0;
        for (const std::string& l : bench.Trace().Lines()) downs += l == "Probe 41 down";
        EXPECT_EQ(downs, c.runs) << c.firstMs;
        EXPECT_EQ(page.offThread, 0);
    }
}

// Page changes asked from other threads are carried out on the UI thread, between the panel's updates.
TEST(PageConventions, PageChangesFromOtherThreadsArePosted) {
    PageBench bench;
    WatchingPage page("Probe");
    WatchingPage other("Other");
    ASSERT_TRUE(bench.Show("Probe"));
    std::thread machine([&] {
        for (int i = 0; i < 1000; ++i) {
            bench.Panel().ShowPage(i % 100 == 99 ? "Other" : nullptr);
            if (i % 50 == 0) std::this_thread::sleep_for(1ms);
        }
        bench.Panel().ShowPage("Probe");
    });
    for (int i = 0; i < 200; ++i) bench.Tick();
    machine.join();
    bench.Pump();
    EXPECT_EQ(page.offThread + other.offThread, 0);
    EXPECT_GT(page.declares + other.declares, 2);
    ASSERT_NE(bench.Panel().CurrentPage(), nullptr);
    EXPECT_STREQ(bench.Panel().CurrentPage()->Name(), "Probe");

    // A change asked on the UI thread comes after one posted before it, whatever the messages' order.
    std::thread([&] { bench.Panel().ShowPage("Other"); }).join();
    EXPECT_STREQ(bench.Panel().CurrentPage()->Name(), "Probe");
    bench.Trace().Clear();
    ASSERT_TRUE(bench.Show("Probe"));
    EXPECT_EQ(bench.Trace().Lines("ShowPage"), (Lines{"ShowPage(Other)", "ShowPage(Probe)"}));
}
