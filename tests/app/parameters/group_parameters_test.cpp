// The Options, Status, Devices, NVram, heads and ink groups: their tables, model-dependent declarations,
// presets, ".par" round trips, what their keys accept and where their values land.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/parameters/choice_lists.h"
#include "app/parameters/declare_parameters.h"
#include "app/parameters/heads_parameters.h"
#include "app/parameters/ink_parameters.h"
#include "app/parameters/model_presets.h"
#include "app/parameters/options_parameters.h"
#include "app/parameters/status_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "log_capture.h"
#include "parameter_fixture.h"
#include "state/machine_model.h"
#include "test_util.h"

namespace {

// A table and how many times its rows are declared (8 per colour, 64 per head).
struct Table {
    // A view, so the rows themselves must outlive the Table; instances() keeps pointers to them
    // after the Tables are gone.
    std::span<const ParmRow> rows;
    // Bounds of the two loops in instances(). A table declared once has 1 and 1, a per-colour
    // table 8 and 1, a per-head table 8 and 8, which makes 64 declarations of one row.
    int colours;
    int headRows;
};

// The pairs of numbers have to agree with how the application declares each table: a wrong pair
// makes instances() format keys that find() does not know, or leaves some unchecked so that the
// group counts no longer fit.
std::vector<Table> groupTables() {
    return {
        {OptionsRows(), 1, 1},      {StatusRows(), 1, 1},       {StatusBarRows(), 1, 1},
        {DevicesRows(), 1, 1},      {NVramRows(), 1, 1},        {HeadsSingleRows(), 1, 1},
        {HeadsPerHeadRows(), 8, 8}, {HeadsLayoutRows(), 8, 8},  {HeadsParmsRows(), 1, 1},
        {InkSetColourRows(), 8, 1}, {InkSupplyColourRows(), 8, 1}, {InkSetRows(), 1, 1},
        {InkSupplyRows(), 1, 1},
    };
}

// One declared parameter as the tests expect it: the formatted key and id next to the row and the
// indexes they came from, so that a test can go back to the row's type, default and range.
struct Instance {
    std::string key;
    std::int32_t id;
    const ParmRow* row;
    // Zero-based colour and head row, both 0 for a table declared once.
    int i, j;
};

// Every keyed declaration of these groups, keys and ids formatted.
std::vector<Instance> instances() {
    std::vector<Instance> all;
    for (const Table& t : groupTables())
        for (const ParmRow& row : t.rows)
            for (int i = 0; i < t.colours; ++i)
                for (int j = 0; j < t.headRows; ++j) {
                    // The buffer is filled anew for each instance; push_back copies it into the
                    // string, so nothing points at it afterwards.
                    char key[QVFparm::kTextSize];
                    FormatParmKey(row, i, j, key);
                    all.push_back({key, ParmRowId(row, i, j), &row, i, j});
                }
    return all;
}

// "HeadsLayout.Color3Row2.Port" gives "HeadsLayout", which is also the name of the group's file
// without ".par". A key without a dot would come back whole, since find() then returns npos.
std::string group(const std::string& key) { return key.substr(0, key.find('.')); }

// Each test starts with model 0 declared. A test that needs another model calls declare() again
// and then looks its parameters up anew by key.
class GroupParameters : public ParameterFixture {
protected:
    void SetUp() override {
        ParameterFixture::SetUp();
        declare(0);
    }
    // The model code has to be set before the declaration, because default ports and offsets,
    // ranges, choice lists and display formats are settled by it while the parameters are
    // declared.
    void declare(int model) {
        fresh();
        MachineModelCode = static_cast<std::int8_t>(model);
        DeclareApplicationParameters();
    }
    // An undeclared key ends the test with an exception that names it, where using find() directly
    // would dereference null.
    static QVFparm& at(const std::string& key) {
        QVFparm* p = find(key);
        if (!p) throw std::runtime_error("undeclared " + key);
        return *p;
    }
    // The printing width the presets read: declared here until the motion group declares it.
    static void setPrintingWidth(int mm) {
        // Static because the parameter is bound to this variable and stays in use after the
        // function returns. A later call that finds the key undeclared again binds a new parameter
        // to the same variable.
        static std::uint16_t width = 0;
        QVFparm* p = find("Motion.Carriage.PrintingWidth");
        if (!p)
            p = KeepParmInRegistry(
                new QVFparm(PARM_UINT16, "Motion.Carriage.PrintingWidth", 0, 0, 5000, &width, 0, "%.0lf"));
        // The ASSERT macros return without a value, so this helper has to be void.
        ASSERT_TRUE(p->SetValue(mm));
    }
};

}  // namespace

// Checks the tables against the registry in both directions: each formatted key must be found with
// its expected id, and each nonzero id must lead back to the same parameter object.
TEST_F(GroupParameters, GroupsHaveTheirKeysAndIdFamilies) {
    std::map<std::string, int> counts;
    std::set<std::string> keys;
    std::set<std::int32_t> ids;
    for (const Instance& in : instances()) {
        SCOPED_TRACE(in.key);
        ++counts[group(in.key)];
        EXPECT_TRUE(keys.insert(in.key).second);
        EXPECT_LE(in.key.size(), 63u);
        // An id of 0 means the parameter is reached by key alone. Many keys share it, so it is
        // left out of the uniqueness check and of the lookup by id.
        if (in.id) {
            EXPECT_TRUE(ids.insert(in.id).second);
            EXPECT_GE(in.id, 6);
            EXPECT_LE(in.id, 1475);
        }
        const ParmRow& r = *in.row;
        // Equal minimum and maximum mean that the row declares no range, so there is nothing to
        // hold the default against; texts have no numeric default to check.
        if (r.type < PARM_TEXT && r.min != r.max) {
            EXPECT_GE(r.def, r.min);
            EXPECT_LE(r.def, r.max);
        }
        QVFparm* p = find(in.key);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->Id(), in.id);
        if (in.id) {
            EXPECT_EQ(ParmRegistry.Get(in.id), p);
        }
    }
    // These five are not rows of NVramRows(), so the loop did not count them: the table gives 1
    // and the total becomes 6.
    counts["NVram"] += 5;  // the units' own parameters
    // The per-head and per-colour rows make up most of these numbers. HeadsAlignment has forward
    // and reverse for 64 heads plus one single key, 2 * 64 + 1 = 129; InkSet has three rows for 8
    // colours plus one, 3 * 8 + 1 = 25. A row added to a table changes its group's count here.
    const std::map<std::string, int> expected = {
        {"Options", 31},        {"Status", 25},         {"Devices", 23},  {"NVram", 6},      {"HeadsLayout", 139},
        {"HeadsAlignment", 129}, {"HeadsParms", 129},   {"InkSet", 25},   {"InkSupply", 79},
    };
    EXPECT_EQ(counts, expected);

    // Ids from the colour i and row j, keys from i + 1 and j + 1.
    struct Family {
        const char* key;
        std::int32_t id;
    };
    // An id is the row's base + i + 8 * j. Color3Row2 has i = 2 and j = 1, so its port is 308 + 2
    // + 8 = 318. A per-head row therefore takes 64 ids in a block: the ports fill 308 to 371 and
    // the offsets start at 372.
    for (const Family& f : {Family{"HeadsLayout.Color3Row2.Port", 308 + 2 + 8},
                            Family{"HeadsLayout.Color8Row8.Offset", 372 + 7 + 56},
                            Family{"HeadsAlignment.Color1Row5.ForwardAlignment", 461 + 32},
                            Family{"HeadsAlignment.Color6Row1.ReverseAlignment", 525 + 5},
                            Family{"InkSet.Color4.InkWaveform", 239 + 3}, Family{"InkSet.Color8.ColorIndex", 247 + 7},
                            Family{"InkSet.Color2.InkPartNumber", 264 + 1},
                            Family{"InkSupply.Color5.DisableInkLoading", 1104 + 4},
                            Family{"InkSupply.Color1.TargetMeniscus", 1168},
                            Family{"InkSupply.Color7.NegPressFeedbackOffset", 1176 + 6},
                            Family{"InkSupply.Color8.TargetTemperature", 1184 + 7},
                            Family{"HeadsParms.Color8Row8.HiSpeed.XT", 0}, Family{"NVram.WiperWaterChanged", 152}}) {
        ASSERT_NE(find(f.key), nullptr) << f.key;
        EXPECT_EQ(find(f.key)->Id(), f.id) << f.key;
    }
    // The units' own parameters: int32, no bound variable, found by key.
    for (const char* key : {"NVram.WinderActiveMotor", "NVram.WinderRollDirection", "NVram.UnwinderRollDirection",
                            "NVram.ExtWinderRollDirection", "NVram.ExtUnwinderRollDirection"}) {
        QVFparm* p = find(key);
        ASSERT_NE(p, nullptr) << key;
        EXPECT_EQ(p->Type(), PARM_INT32) << key;
        EXPECT_EQ(p->Bound(), nullptr) << key;
    }
    // The registry holds the address of the member itself, so code that uses NVramParms and code
    // that looks the key up work on one object.
    EXPECT_EQ(find("NVram.WinderActiveMotor"), &NVramParms.WinderActiveMotor);
    EXPECT_FALSE(at("NVram.WinderRollDirection").SetText("3"));
    EXPECT_TRUE(at("NVram.WinderRollDirection").SetText("-2"));
}

// Ports and offsets are checked as declared defaults first, then as the values that the presets
// put in their place on a wide machine.
TEST_F(GroupParameters, HeadPortsAndOffsetsFollowTheModel) {
    struct Case {
        int model;
        const char* head;  // "Color%dRow%d"
        int port, offset;
    };
    for (const Case& c : {Case{0, "Color1Row1", 11, 37}, Case{0, "Color2Row2", 22, 74},
                          Case{3, "Color3Row1", 21, 148}, Case{3, "Color3Row2", 23, 185},
                          Case{12, "Color5Row2", 25, 507}, Case{13, "Color5Row2", 25, 360},
                          Case{8, "Color6Row1", 16, 60}, Case{14, "Color4Row3", 34, 55},
                          Case{11, "Color6Row1", 16, 225}, Case{1, "Color3Row1", 13, 100}}) {
        SCOPED_TRACE(testing::Message() << "model " << c.model << " " << c.head);
        // Defaults are fixed at declaration, so each case needs a declaration of its own; changing
        // the model code alone would leave the previous model's numbers.
        declare(c.model);
        const std::string base = std::string("HeadsLayout.") + c.head;
        EXPECT_EQ(at(base + ".Port").Default(), c.port);
        EXPECT_EQ(at(base + ".Offset").Default(), c.offset);
    }
    // Model 11's wide ports: one form for every row, above 2300 only.
    EXPECT_EQ(HeadPortDefault(11, 5, 3, 2301), 22);
    // At exactly 2300 the narrow form still holds, the row's digit before the colour's: (3 + 1) *
    // 10 + (5 + 1) = 46. One more gives the wide form, 17 + 5 = 22.
    EXPECT_EQ(HeadPortDefault(11, 5, 3, 2300), 46);
    // Declared bound to the head records.
    declare(0);
    // Color2Row2 is element [1][1]; the record must carry the declared defaults without any
    // SetValue call.
    EXPECT_EQ(HeadPositionTable[1][1].port, 22);
    EXPECT_EQ(HeadPositionTable[1][1].offset, 74);

    // Models 10 and 11 above 2300 with force: the first-row ports of colours 5 to 8.
    for (int model : {10, 11}) {
        declare(model);
        // Still the narrow port, 10 + 5, because no width has been set since the declaration. The
        // width must be set before ApplyModelPresets, which reads it.
        EXPECT_EQ(at("HeadsLayout.Color5Row1.Port").Value(), 15);
        setPrintingWidth(2400);
        ApplyModelPresets(true);
        for (int i = 4; i < 8; ++i) {
            // Row 1 has j = 0, so 308 + i is the whole id. Colour 5 goes from 15 to 17 + 4 = 21,
            // in the parameter and in the bound record alike.
            EXPECT_EQ(ParmRegistry.Get(308 + i)->Value(), 17 + i) << model;
            EXPECT_EQ(HeadPositionTable[i][0].port, 17 + i) << model;
        }
        EXPECT_EQ(at("Options.EnableDryer").Value(), 0);  // the wide list
    }
}

// Looks at the values right after declare(), with no call of ApplyModelPresets and no printing
// width set by the test. That is why models 10 and 11 have the dryer on here, while the wide list
// turns it off.
TEST_F(GroupParameters, PresetsOfTheseGroupsForEveryModel) {
    for (int model = 0; model < 15; ++model) {
        SCOPED_TRACE(testing::Message() << "model " << model);
        declare(model);
        auto in = [model](std::initializer_list<int> models) {
            for (int m : models)
                if (m == model) return true;
            return false;
        };
        const int colours = in({7, 8, 9, 14}) ? 4 : 8;
        EXPECT_EQ(at("HeadsLayout.NumberOfColors").Value(), colours);
        EXPECT_EQ(HeadsParms.NumberOfColors, colours);
        // The preset and the limit differ: models 7, 8 and 9 start with 4 colours but may be
        // raised to 8, and model 14 alone is held to 4.
        EXPECT_EQ(at("HeadsLayout.NumberOfColors").Max(), model == 14 ? 4 : 8);
        EXPECT_EQ(at("Options.EnableDryer").Value(), in({1, 4, 5, 6, 7, 8, 9, 10, 11, 14}) ? 1 : 0);
        EXPECT_EQ(at("Options.EnableExtraction").Value(), in({1, 4, 5, 6}) ? 1 : 0);
        EXPECT_EQ(at("Options.EnableBeltHeater").Value(), in({0, 1, 2, 4, 5, 6}) ? 1 : 0);
        // Declared 1, preset 1 on these; the others keep the declared 1 as well.
        EXPECT_EQ(at("Options.PressureRoll").Value(), 1);
        EXPECT_EQ(at("Options.EnableMovingRoll").Value(), in({12, 13}) ? 1 : 0);
        EXPECT_EQ(at("Options.MovingRollHeater").Value(), 1);
        // The preset reaches the first colour alone; the second colour is checked below to have
        // stayed at 0.
        const int meniscus = model == 8 ? 43 : in({10, 11, 14}) ? 54 : in({12, 13}) ? 74 : 0;
        EXPECT_EQ(at("InkSupply.Color1.TargetMeniscus").Value(), meniscus);
        EXPECT_EQ(InkSupplyParms.TargetMeniscus[0], meniscus);
        EXPECT_EQ(at("InkSupply.Color2.TargetMeniscus").Value(), 0);
        // The models with a meniscus preset show it with a minus sign that comes from the format.
        // The stored number is positive: 54 is displayed as -54.
        EXPECT_STREQ(at("InkSupply.Color3.TargetMeniscus").Format(), in({8, 10, 11, 12, 13, 14}) ? "-%.0lf" : "%.0lf");
        // The dryer's choices are the model's.
        EXPECT_EQ(at("Options.EnableDryer").Choices(), DryerChoiceLists(model));
    }
}

// Moves each parameter off its default, saves, declares everything again and loads. What comes
// back can then have come from the files alone.
TEST_F(GroupParameters, EachGroupFileRoundTrips) {
    declare(12);
    ASSERT_FALSE(Load());
    // These two have texts of their own because the built text below would be "T0Curr" for both,
    // and swapped values would go unnoticed.
    const std::map<std::string, std::string> texts = {
        {"Status.CurrentMediaCode", "MC-77"}, {"Status.CurrentMediaName", "Cotton 200"}};
    std::map<std::string, std::pair<double, std::string>> set;
    std::map<std::string, std::set<std::string>> byGroup;
    for (const Instance& in : instances()) {
        QVFparm& p = at(in.key);
        const ParmRow& r = *in.row;
        if (r.type >= PARM_TEXT) {
            // The built text is "T", the colour index and four characters of the key after
            // position 7: "InkSet.Color4.InkWaveform" gives "T3Colo". It has to stay within the
            // smallest text buffer, 15 characters for a part number.
            std::string text = texts.count(in.key) ? texts.at(in.key) : "T" + std::to_string(in.i) + in.key.substr(7, 4);
            ASSERT_TRUE(p.SetText(text.c_str())) << in.key;
        } else {
            const double def = p.Default();
            // The value is one above the default, or one below when that would pass the maximum: a
            // default of 8 with maximum 8 becomes 7. Without a declared range 255 counts as the
            // top, so 255 becomes 254.
            const bool atTop = r.max != r.min ? def + 1 > r.max : def >= 255;
            const double value = atTop ? def - 1 : def + 1;
            ASSERT_TRUE(p.SetValue(value)) << in.key;
            // A value left at its default would pass the comparison after loading even if the file
            // had not been read.
            ASSERT_NE(p.Value(), def) << in.key;
        }
        set[in.key] = {p.Value(), p.TextCopy()};
        byGroup[group(in.key)].insert(in.key);
    }
    // This parameter is in no table, so instances() does not supply it; it is entered by hand in
    // the expected values and in its group's keys.
    ASSERT_TRUE(at("NVram.WinderActiveMotor").SetValue(2));
    byGroup["NVram"].insert("NVram.WinderActiveMotor");
    set["NVram.WinderActiveMotor"] = {2, "2"};
    ASSERT_TRUE(QVFparm::Save(false));
    for (const auto& [name, keys] : byGroup) {
        std::ifstream file(name + ".par");
        std::set<std::string> saved;
        // Keeps what stands before the equals sign; the values are checked later, through Load().
        for (std::string line; std::getline(file, line);) saved.insert(line.substr(0, line.find('=')));
        for (const std::string& key : keys) EXPECT_TRUE(saved.count(key)) << key;
    }

    // Puts the defaults back, so that the values set above do not survive in memory and hide a
    // failed load.
    declare(12);
    Load();
    for (const auto& [key, value] : set) {
        EXPECT_EQ(at(key).Value(), value.first) << key;
        EXPECT_EQ(at(key).TextCopy(), value.second) << key;
    }
    // Loading must also reach the variables behind the parameters; the last head is taken, as it
    // shows a wrong index in either direction.
    EXPECT_EQ(HeadPositionTable[7][7].port, at("HeadsLayout.Color8Row8.Port").Value());
    EXPECT_STREQ(InkSetParms.InkPartNumber[3], at("InkSet.Color4.InkPartNumber").TextCopy().c_str());
}

TEST_F(GroupParameters, ChoicesRangesAndValuesWithoutText) {
    declare(14);
    // Model 14 stops at 4 colours, model 0 at 8, so the same text "5" is refused here and accepted
    // after the next declaration.
    EXPECT_FALSE(at("HeadsLayout.NumberOfColors").SetText("5"));
    EXPECT_TRUE(at("HeadsLayout.NumberOfColors").SetText("3"));
    declare(0);
    EXPECT_TRUE(at("HeadsLayout.NumberOfColors").SetText("5"));
    EXPECT_FALSE(at("HeadsLayout.NumberOfColors").SetText("9"));

    // The widener: three choices on models 12 and 13, two elsewhere; a stored 2 shows its number there.
    declare(12);
    ASSERT_TRUE(at("Options.EnableWidener").SetText("E+L Widener"));
    // A choice is stored as its index in the list, so the third text becomes 2.
    EXPECT_EQ(OptionsParms.EnableWidener, 2);
    declare(10);
    const char* const* widener = at("Options.EnableWidener").Choices();
    EXPECT_STREQ(widener[1], "QV Widener");
    // The lists end with a null pointer, so two choices mean null at index 2.
    EXPECT_EQ(widener[2], nullptr);
    EXPECT_FALSE(at("Options.EnableWidener").SetText("E+L Widener"));
    // SetValue takes a number that the list has no text for, whereas SetText with the missing text
    // was refused just above. TextCopy then falls back to the digits.
    ASSERT_TRUE(at("Options.EnableWidener").SetValue(2));
    EXPECT_EQ(at("Options.EnableWidener").TextCopy(), "2");

    // A dryer choice past the model's list shows its number.
    ASSERT_TRUE(at("Options.EnableDryer").SetValue(3));
    EXPECT_EQ(at("Options.EnableDryer").TextCopy(), "3");
    ASSERT_TRUE(at("Options.EnableDryer").SetText("Fan heater"));
    EXPECT_EQ(OptionsParms.EnableDryer, 1);

    struct Shown {
        const char* key;
        const char* text;
    };
    // Values as declared for model 10. The first three have no matching choice text and appear as
    // numbers; the colour index does have one.
    for (const Shown& s : {Shown{"Options.EnableIRlamps", "255"}, Shown{"InkSet.EnableDualCMYKmode", "2"},
                           Shown{"Status.HeadsPower", "-1"}, Shown{"InkSet.Color1.ColorIndex", "<Unused>"}})
        EXPECT_EQ(at(s.key).TextCopy(), s.text) << s.key;
    QVFparm& dual = at("InkSet.EnableDualCMYKmode");
    // The text must be given as the list spells it, brackets and suffix included; it is stored as
    // index 0 or 1.
    ASSERT_TRUE(dual.SetText("<Disabled#2>"));
    EXPECT_EQ(InkSetParms.EnableDualCMYKmode, 0);
    ASSERT_TRUE(dual.SetText("<Enabled#2>"));
    EXPECT_EQ(InkSetParms.EnableDualCMYKmode, 1);

    struct Entry {
        const char* key;
        const char* text;
        bool accepted;
    };
    // The entries run in order on the same parameters, and the checks after the loop read what the
    // last accepted one left: HeadsPower refuses -2 and then takes 1.
    for (const Entry& e : {Entry{"InkSupply.Spitting.OnPrintSpace", "0", false},
                           Entry{"InkSupply.Spitting.OnPrintSpace", "0.2", true},
                           Entry{"InkSupply.Color1.NegPressFeedbackOffset", "121", false},
                           Entry{"InkSupply.Color1.NegPressFeedbackOffset", "-120", true},
                           Entry{"Status.HeadsPower", "-2", false}, Entry{"Status.HeadsPower", "1", true},
                           Entry{"HeadsLayout.Color1Row1.Port", "101", false},
                           Entry{"HeadsLayout.Color1Row1.Offset", "-1", false},
                           Entry{"Options.Trk", "0.09", false}, Entry{"Options.Trk", "2", true},
                           Entry{"Status.PrintStart", "123456", true}})
        EXPECT_EQ(at(e.key).SetText(e.text), e.accepted) << e.key << " " << e.text;
    EXPECT_EQ(StatusParms.HeadsPower, 1);
    EXPECT_EQ(InkSupplyParms.NegPressFeedbackOffset[0], -120);

    // A waveform that matches none of the current choices is kept as text.
    InkWaveformChoices[0] = "Wave A";
    // The null ends the list after its single entry.
    InkWaveformChoices[1] = nullptr;
    ASSERT_TRUE(at("InkSet.Color2.InkWaveform").SetText("Wave A"));
    EXPECT_STREQ(InkSetParms.InkWaveform[1], "Wave A");
    ASSERT_TRUE(at("InkSet.Color2.InkWaveform").SetText("Not in the folder"));
    EXPECT_STREQ(InkSetParms.InkWaveform[1], "Not in the folder");
    // The list is a global that outlives the test; a null first entry leaves it empty for whatever
    // runs next.
    InkWaveformChoices[0] = nullptr;
}

// Writes through keys and reads the plain records, to prove that key numbers, which start at 1,
// land on indexes that start at 0: Color3Row2 is [2][1].
TEST_F(GroupParameters, KeysWriteTheirBoundRecords) {
    ASSERT_TRUE(at("HeadsLayout.Color3Row2.Offset").SetText("321"));
    EXPECT_EQ(HeadPositionTable[2][1].offset, 321);
    ASSERT_TRUE(at("HeadsAlignment.Color3Row2.ForwardAlignment").SetText("-17"));
    ASSERT_TRUE(at("HeadsAlignment.Color3Row2.ReverseAlignment").SetText("18"));
    EXPECT_EQ(HeadPositionTable[2][1].forward, -17);
    EXPECT_EQ(HeadPositionTable[2][1].reverse, 18);
    // The neighbouring row must still agree with its own parameter after the write to row 2.
    EXPECT_EQ(HeadPositionTable[2][0].offset, at("HeadsLayout.Color3Row1.Offset").Value());
    // A head's two speeds are adjacent bytes.
    ASSERT_TRUE(at("HeadsParms.Color2Row3.StdSpeed.XT").SetText("4"));
    ASSERT_TRUE(at("HeadsParms.Color2Row3.HiSpeed.XT").SetText("7"));
    // Color2Row3 is [1][2]; the standard speed comes first and the high speed second, and code
    // that takes a pointer to the pair relies on that order.
    const std::uint8_t* pair = &HeadSpeedTable[1][2][0];
    EXPECT_EQ(pair[0], 4);
    EXPECT_EQ(pair[1], 7);
    EXPECT_EQ(&HeadSpeedTable[1][2][1], pair + 1);
    // The three cleaning usages are one array.
    ASSERT_TRUE(at("InkSupply.Cleaning.StrongPurgeInkUsage").SetText("7.5"));
    // The first two keep their declared 1 and 3 while the third takes the new value. These numbers
    // are exact in a float, so plain equality is enough.
    EXPECT_EQ(InkSupplyParms.CleaningInkUsage[0], 1.0f);
    EXPECT_EQ(InkSupplyParms.CleaningInkUsage[1], 3.0f);
    EXPECT_EQ(InkSupplyParms.CleaningInkUsage[2], 7.5f);
    // The carriage tank heaters are one pair of bytes.
    ASSERT_TRUE(at("Devices.Enable.CarriageTankHeater2").SetValue(1));
    EXPECT_EQ(DevicesParms.CarriageTankHeater[0], 0);
    EXPECT_EQ(DevicesParms.CarriageTankHeater[1], 1);
    // Index 7 is colour 8, the last one; the test has not set these, so they show that the
    // declared defaults filled the arrays to their end.
    EXPECT_EQ(InkSupplyParms.DisableInkLoading[7], 1);
    EXPECT_EQ(InkSupplyParms.TargetTemperature[7], 32.0f);
}

TEST_F(GroupParameters, TextsBoundToSmallBuffersTakeAtMostTheirSize) {
    // From the keyboard and the web a longer text is refused; the buffer keeps its text.
    QVFparm& waveform = at("InkSet.Color1.InkWaveform");
    QVFparm& part = at("InkSet.Color1.InkPartNumber");
    // 31 characters and the terminating zero fill the waveform buffer of 32 bytes; the
    // 32-character text below would leave no room for the zero.
    ASSERT_TRUE(waveform.SetText(std::string(31, 'w').c_str()));
    EXPECT_EQ(std::string(InkSetParms.InkWaveform[0]), std::string(31, 'w'));
    EXPECT_FALSE(waveform.SetText(std::string(32, 'v').c_str()));
    EXPECT_EQ(std::string(InkSetParms.InkWaveform[0]), std::string(31, 'w'));
    EXPECT_EQ(waveform.TextCopy(), std::string(31, 'w'));
    ASSERT_TRUE(part.SetText("PN-123456789012"));  // 15 characters
    EXPECT_FALSE(part.SetText("PN-1234567890123"));
    EXPECT_STREQ(InkSetParms.InkPartNumber[0], "PN-123456789012");
    EXPECT_EQ(InkSetParms.InkPartNumber[1][0], 0);  // the next colour's buffer is untouched
    // The keyboard's entry stops at the buffer's size.
    EXPECT_EQ(waveform.InputLength(), 31);
    EXPECT_EQ(part.InputLength(), 15);
    EXPECT_EQ(at("Status.CurrentMediaCode").InputLength(), 63);
}

// A bad number in a file is dropped and the declared value stays, while an overlong text is
// shortened instead of refused as SetText does. Either way the lines after it are still read.
TEST_F(GroupParameters, BadGroupFileLinesKeepTheOldValues) {
    {
        // The stream is a temporary that closes at the end of its statement, so the file is
        // complete on disk before Load() reads it.
        std::ofstream("HeadsLayout.par") << "HeadsLayout.Color1Row1.Port=150\n"
                                         << "HeadsLayout.Color1Row2.Offset=-5\n"
                                         << "HeadsLayout.NumberOfColors=9\n"
                                         << "HeadsLayout.Color2Row1.Port=44\n";
        std::ofstream("InkSet.par") << "InkSet.Color1.InkWaveform=" << std::string(40, 'x') << "\n"
                                    << "InkSet.Color2.InkPartNumber=" << std::string(20, 'p') << "\n";
        std::ofstream("Status.par") << "Status.HeadsPower=-2\nStatus.Vacuum=1\n";
    }
    declare(0);
    qvtest::LogRingCapture log;
    Load();
    // 150 is above the port's limit, so the declared 11 for Color1Row1 remains.
    EXPECT_EQ(at("HeadsLayout.Color1Row1.Port").Value(), 11);
    EXPECT_EQ(HeadPositionTable[0][0].port, 11);
    EXPECT_EQ(at("HeadsLayout.Color1Row2.Offset").Value(), 0);
    EXPECT_EQ(at("HeadsLayout.NumberOfColors").Value(), 8);
    // This line follows three rejected ones in the same file and must still take effect.
    EXPECT_EQ(HeadPositionTable[1][0].port, 44);
    EXPECT_EQ(StatusParms.HeadsPower, -1);
    EXPECT_EQ(StatusParms.Vacuum, 1);
    // Texts too long for their buffers are cut, with a log line.
    EXPECT_EQ(std::string(InkSetParms.InkWaveform[0]), std::string(31, 'x'));
    EXPECT_EQ(at("InkSet.Color1.InkWaveform").TextCopy(), std::string(31, 'x'));
    EXPECT_EQ(std::string(InkSetParms.InkPartNumber[1]), std::string(15, 'p'));
    // A 20-character part number was cut to 15 for colour 2; writing it whole would have run into
    // colour 3's buffer, which starts here.
    EXPECT_EQ(InkSetParms.InkPartNumber[2][0], 0);
    int rejected = 0, cut = 0;
    for (const std::string& line : log.Texts()) {
        // Adds 1 for a line that contains the word and 0 otherwise, so several matches in one line
        // count once.
        rejected += line.find("rejected") != std::string::npos;
        cut += line.find("text cut") != std::string::npos;
    }
    // Port, offset and number of colours in HeadsLayout.par, and the heads' power in Status.par.
    // Any other rejected line in the log would make the count fail.
    EXPECT_EQ(rejected, 4);
    EXPECT_EQ(cut, 2);
}
