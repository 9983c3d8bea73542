// The print engine's ink set-up per colour column, filled by the application's ink reload from the ink set: the
// heads take their waveforms from it and a job prints a column only while its colour is in use and not
// switched off.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/data/ink_table.h"
#include "app/head_records.h"
#include "app/kvr_app.h"
#include "app/parameters/ink_parameters.h"
#include "app/parameters/parameter_table.h"
#include "data_fixture.h"
#include "frameworklib/core/parm/qvfparm.h"

namespace {

class ColumnInksFromTheInkSet : public datatest::DataFolder {
protected:
    void SetUp() override {
        DataFolder::SetUp();
        ResetParmRegistry();
        SetParmFolder(dir_.str());
        SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});
        DeclareParmTable(InkSetRows());
        for (int c = 0; c < kInkChannels; ++c) DeclareParmTable(InkSetColourRows(), c);
        // The colours' "Disable" switches, key-less as the application declares them.
        const ParmRow disable[] = {ParmRow{.id = kDisableInkId, .bound = disabled_, .strideI = 1}};
        for (int c = 0; c < kInkChannels; ++c) DeclareParmTable(disable, c);
        Load();
    }
    void TearDown() override {
        for (ColumnInk& ink : ColumnInks) ink = {};
        ResetParmRegistry();
        SetParmFolder("");
        DataFolder::TearDown();
    }
    static void SetInk(int c, const char* name, int colour) {
        const std::string prefix = "InkSet.Color" + std::to_string(c + 1);
        QVFparm::Find((prefix + ".InkWaveform").c_str())->SetText(name);
        QVFparm::Find((prefix + ".ColorIndex").c_str())->SetValue(colour);
    }

    std::uint8_t disabled_[kInkChannels] = {};
};

class App : public KvrApp {
public:
    App() { ParseCommandLine({"ORUfw64"}); }
};

}  // namespace

TEST_F(ColumnInksFromTheInkSet, ReloadFillsNameColourInUseAndEnabled) {
    struct Case {
        const char* name;
        int colour;
        bool disabled;
        bool inUse, enabled;
    };
    const Case cases[kInkChannels] = {
        {"[R] Black ink", 1, false, true, true},  {"[R] Cyan ink", 8, true, true, false},
        {InkTable::kNotSet, 11, false, false, false}, {"[R] Yellow ink", 0, false, false, false},
        {InkTable::kNotSet, 0, false, false, false}, {InkTable::kNotSet, 0, false, false, false},
        {InkTable::kNotSet, 0, false, false, false}, {InkTable::kNotSet, 0, false, false, false},
    };
    for (int c = 0; c < kInkChannels; ++c) {
        SetInk(c, cases[c].name, cases[c].colour);
        ParmRegistry.Get(kDisableInkId + c)->SetValue(cases[c].disabled ? 1 : 0);
    }
    App app;
    EXPECT_EQ(app.ReloadInks(false), 0);
    for (int c = 0; c < kInkChannels; ++c) {
        SCOPED_TRACE(c);
        EXPECT_STREQ(ColumnInks[c].inkName, cases[c].name);
        EXPECT_EQ(ColumnInks[c].colourIndex, cases[c].colour);
        EXPECT_EQ(ColumnInks[c].inUse, cases[c].inUse);
        EXPECT_EQ(ColumnInks[c].enabled, cases[c].enabled);
    }

    // Switched on again, the colour prints from the next job on, without another reload.
    ParmRegistry.Get(kDisableInkId + 1)->SetValue(0);
    RefreshColumnInksEnabled();
    EXPECT_TRUE(ColumnInks[1].enabled);
    EXPECT_FALSE(ColumnInks[2].enabled);
}
