// The machine's print modes: which table rows a machine offers, their labels, the choice lists and clamps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine_fixture.h"
#include "machine/machine_env.h"
#include "printengine/head_channels.h"
#include "printengine/head_init.h"
#include "printengine/print_modes.h"
#include "state/machine_model.h"

using namespace printengine;

namespace {
// Key-less choice parameters by id, declared beside the engine's own.
struct ModeApp : engine_test::EngineApp {
    // The base class gets declare as its callback. EngineApp takes no reference to this object
    // there, so declare is static and works without a ModeApp.
    explicit ModeApp(std::vector<std::string> switches = {}) : EngineApp(std::move(switches), false, declare) {}
    static void declare() {
        // The parameters keep the addresses of these variables, so they are static: locals would
        // be gone when declare returns, while the parameters, which are not deleted here, live on.
        static std::int32_t mode, direction, level, rows;
        new QVFparm("PrintModeChoice", 0, 0, 200, &mode, kIdPrintModeChoice, "%d");
        new QVFparm("DirectionChoice", 0, 1, 3, &direction, kIdDirectionChoice, "%d");
        new QVFparm("LevelChoice", 0, 0, 16, &level, kIdLevelChoice, "%d");
        new QVFparm("Settings.ActiveHeadsRows", 0, 0, 35, &rows, kIdActiveRowsChoice, "%d");
    }
};

// PrintModeList ends with a null entry, which is not counted.
int listSize() { return static_cast<int>(PrintModeList.size()) - 1; }

// The result of Get is used unchecked, so the id has to be declared first, which constructing a
// ModeApp does.
void setId(std::int32_t id, double v) { ParmRegistry.Get(id)->SetValue(v, false); }

class PrintModes : public ::testing::Test {
protected:
    // The model code and the mode tables are global. They are put back after each test, also when
    // an assertion has ended it early.
    void TearDown() override {
        MachineModelCode = 0;
        ResetPrintModes();
    }
};
}  // namespace

// For each machine variant the offered entries must carry one of the masks in its row. In each of
// these rows the choice labels are four fewer than the list entries, as in 37 and 33.
TEST_F(PrintModes, MachineListsByFactorDualAndUv) {
    struct Case {
        int model;
        bool dual, uv;
        int entries, labels;
        std::uint8_t masks[3];
    };
    const Case cases[] = {
        {0, false, false, 37, 33, {0x88, 0xC1}},
        {4, true, false, 21, 17, {0x90, 0xA0, 0x82}},
        {0, false, true, 19, 15, {0x48, 0xC1}},
        {0, true, true, 11, 7, {0x50, 0xC1}},
        {8, false, false, 37, 33, {0x88, 0x84}},
    };
    ModeApp app;  // one per process: the parameters are declared once
    for (const Case& c : cases) {
        // PRINTMODE_Init applies the model's factor once to the tables, so they go back to their
        // initial state before the next model is set. Model, switches and the dual parameter must
        // all be in place before Init runs.
        ResetPrintModes();
        MachineModelCode = static_cast<std::int8_t>(c.model);
        app.Switches(c.uv ? std::vector<std::string>{"-uv"} : std::vector<std::string>{});
        engine_test::SetParm("InkSet.EnableDualCMYKmode", c.dual);
        PRINTMODE_Init();
        // The trace number packs the case: model 4 with dual and without UV shows as 410, model 0
        // with both as 11.
        SCOPED_TRACE(c.model * 100 + c.dual * 10 + c.uv);
        int shown = 0;
        for (const PrintModeEntry* e : PrintModeList) {
            if (!e) break;
            EXPECT_TRUE(std::find(std::begin(c.masks), std::end(c.masks), e->mask) != std::end(c.masks)) << e->label;
            if (c.uv && e->name[0] != 'T') { EXPECT_TRUE(std::strchr("UVWX", e->name[0])) << e->label; }
            ++shown;
        }
        // The count up to the first null equals the list's size less one, so the null stands at
        // the very end and nowhere before.
        EXPECT_EQ(shown, listSize());
        EXPECT_EQ(PrintModeChoices().size(), static_cast<std::size_t>(c.labels));
        EXPECT_EQ(listSize(), c.entries);
        // hardware_concurrency may return 0 when the number is unknown, which counts as 1. A
        // machine with 64 threads gets 16.
        EXPECT_EQ(ComputeWorkerCount(), std::min<int>(std::max(1u, std::thread::hardware_concurrency()), 16));
    }
}

TEST_F(PrintModes, LabelsAfterTheFactorOnce) {
    MachineModelCode = 4;
    ModeApp app;
    engine_test::SetParm("InkSet.EnableDualCMYKmode", 1);
    PRINTMODE_Init();
    PRINTMODE_Init();  // the factor is applied once
    EXPECT_STREQ(PRINTMODE_Name(PrintModeId("2QA2")), "A2: 4passes 4levels MaxSpeed");
    EXPECT_STREQ(PRINTMODE_Name(PrintModeId("2QAs")), "As: 1pass 4levels HiSpeed");
    EXPECT_STREQ(PRINTMODE_Name(PrintModeId("T1")), "SinglePass Test StdSpeed");
    EXPECT_STREQ(PRINTMODE_Name(PrintModeId("A2")), kUnknownPrintMode);  // in the table, not offered
    EXPECT_STREQ(PRINTMODE_Name(0x12345678), kUnknownPrintMode);
    // The next model needs fresh tables. The factor shows in A2HQ: 4 passes on model 10 here, 2
    // passes on model 0 further down.
    ResetPrintModes();
    MachineModelCode = 10;
    engine_test::SetParm("InkSet.EnableDualCMYKmode", 0);
    PRINTMODE_Init();
    EXPECT_STREQ(PRINTMODE_Name(PrintModeId("A2HQ")), "A2: 4passes 4levels HiSpeed HQ");
    EXPECT_STREQ(PRINTMODE_Name(PrintModeId("A2")), "A2: 4passes 4levels MaxSpeed");
    EXPECT_STREQ(PRINTMODE_Name(PrintModeId("@")), "@: 2passes 4levels FastSpeed");
    ResetPrintModes();
    MachineModelCode = 0;
    PRINTMODE_Init();
    EXPECT_STREQ(PRINTMODE_Name(PrintModeId("A2HQ")), "A2: 2passes 4levels HiSpeed HQ");
    EXPECT_STREQ(PRINTMODE_Name(PrintModeId("C4")), "C4: 8passes 8levels MaxSpeed");
}

TEST_F(PrintModes, ChoiceListsAndClamps) {
    ModeApp app;
    engine_test::SetParm("HeadsLayout.HeadsPerColor", 4);
    setId(kIdActiveRowsChoice, 35);  // beyond the list: all rows
    PRINTMODE_Init();
    std::vector<std::string> rows;
    for (const auto& r : ActiveRowsChoices()) rows.push_back(r.text);
    // Runs of neighbouring rows, longest first and then by first row: four rows give 1 + 2 + 3 + 4
    // = 10 entries. The choice is an index into this list, so 35 falls outside it and is written
    // back as 0.
    EXPECT_EQ(rows, (std::vector<std::string>{"4: 1..4", "3: 1..3", "3: 2..4", "2: 1..2", "2: 2..3", "2: 3..4",
                                              "1: 1..1", "1: 2..2", "1: 3..3", "1: 4..4"}));
    EXPECT_EQ(ParmValueById(kIdActiveRowsChoice), 0);
    EXPECT_EQ(JobActiveRows.load(), 4);
    setId(kIdActiveRowsChoice, 4);  // 2: 2..3
    PRINTMODE_Init();
    EXPECT_EQ(JobActiveRows.load(), 2);
    // The first row counts from 0 while the text counts from 1: "2: 2..3" gives two rows starting
    // at 1.
    EXPECT_EQ(JobFirstRow.load(), 1);

    // The mode parameter holds a position in the offered list, not an id. A mode that is not
    // offered gives -1, which must not be used as an index, so the cases below name offered modes.
    auto index = [](const char* id) {
        for (std::size_t i = 0; PrintModeList[i]; ++i)
            if (PrintModeList[i]->id == PrintModeId(id)) return static_cast<int>(i);
        return -1;
    };
    struct Case {
        const char* mode;
        int direction, level;
        std::size_t directions;
        int directionAfter, levelAfter;
    };
    // The two clamps differ. Direction 2 on a mode with two directions (C2, A) falls back to 0,
    // while a level that is too high drops to the mode's highest: 9 becomes 8 on D, 5 becomes 3 on
    // A.
    const Case cases[] = {
        {"C", 2, 7, 3, 2, 7}, {"D", 2, 9, 3, 2, 8}, {"C2", 2, 3, 2, 0, 3}, {"A", 2, 5, 2, 0, 3}, {"A", 1, 3, 2, 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Init writes clamped values back into the parameters, so every case sets all three again.
        setId(kIdPrintModeChoice, index(c.mode));
        setId(kIdDirectionChoice, c.direction);
        setId(kIdLevelChoice, c.level);
        PRINTMODE_Init();
        ASSERT_EQ(DirectionChoices().size(), c.directions);
        if (c.directions == 3) { EXPECT_EQ(DirectionChoices()[2], "VuzurUviz"); }
        EXPECT_EQ(ParmValueById(kIdDirectionChoice), c.directionAfter);
        EXPECT_EQ(ParmValueById(kIdLevelChoice), c.levelAfter);
        EXPECT_EQ(LevelChoices().back(), std::to_string(PrintModeList[index(c.mode)]->levelCode));
    }
    setId(kIdPrintModeChoice, 150);  // past the labels
    PRINTMODE_Init();
    EXPECT_EQ(ParmValueById(kIdPrintModeChoice), 0);
}

TEST_F(PrintModes, TableIdsAreTheirTexts) {
    ModeApp app;
    PRINTMODE_Init();
    // The id holds the four characters with the first in the top byte: 0x41 'A', 0x32 '2', 0x48
    // 'H', 0x51 'Q' make "A2HQ". The next one reads "2QA2" in the same way.
    EXPECT_EQ(PrintModeTable[8].id, 0x41324851u);
    EXPECT_EQ(PrintModeTable[13].id, 0x32514132u);
    // The row after the last mode has no name and marks the table's end.
    EXPECT_EQ(PrintModeTable[kPrintModeCount].name, nullptr);
}
