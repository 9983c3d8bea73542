// One picture per page family of the start, home and media pages.
#include <gtest/gtest.h>

#include "app/kvr_app.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/plotter.h"
#include "page_bench.h"
#include "pages/startup_page.h"
#include "start_home_media_support.h"
#include "state/print_engine_state.h"

using pagetest::PageBench;

TEST(StartHomeMediaGolden, StartupPageModel12WaitingForInitialize) {
    PageBench bench({.model = "12"});
    UI_PAGE_StartupPage::ResetProcessState();
    pagetest::ClearSafety();
    // Ready without Initialising, together with printer state 1 below, gives the page of a built
    // machine that has not been initialised yet.
    MachineStatusLine.Ready = true;
    MachineStatusLine.Initialising = false;
    bench.App().SetPrinterState(1);
    ASSERT_TRUE(bench.Show("StartupPage"));
    // The start page reads the machine in its tick, so the picture is compared only after one has
    // run.
    bench.Tick();
    const pagetest::GoldenResult r = bench.MatchesGolden("startup_page_model12");
    EXPECT_TRUE(r.ok) << r.message;
}

TEST(StartHomeMediaGolden, LocalModePageModels10And12) {
    struct Case {
        const char* model;
        const char* golden;
    };
    // Each pass makes its own bench, so the globals and parameters are set again inside the loop,
    // after it.
    for (const Case& c : {Case{"10", "local_mode_page_model10"}, Case{"12", "local_mode_page_model12"}}) {
        PageBench bench({.model = c.model});
        MachineStatusFlags = 0;
        JobState = 0;
        HeadsState = 3;
        // Model 10 without a winder shows the tension beside the media name.
        QVFparm::Find("Motion.Winder.Type")->SetValue(0);
        QVFparm::Find("Motion.Belt.MoveBackButtonOffset")->SetValue(100);
        bench.App().SetPrinterState(3);
        ASSERT_TRUE(bench.Show("LocalModePage"));
        bench.Tick();
        const pagetest::GoldenResult r = bench.MatchesGolden(c.golden);
        // A mismatch is not fatal, so model 12 is still compared when model 10 differs; the
        // message tells which one failed.
        EXPECT_TRUE(r.ok) << c.model << ": " << r.message;
    }
}

TEST(StartHomeMediaGolden, MediaAndAlignmentsModel8) {
    PageBench bench({.model = "8"});
    // JobState is process-wide, so a value left by an earlier test could otherwise show in this
    // picture.
    JobState = 0;
    ASSERT_TRUE(bench.Show("MediaAndAlignments"));
    bench.Tick();
    const pagetest::GoldenResult r = bench.MatchesGolden("media_and_alignments_model8");
    EXPECT_TRUE(r.ok) << r.message;
}
