// The application's parameter declarations: the group tables, the ".par" round trip, model presets, the
// machine type, and what the Settings keys accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/parameters/choice_lists.h"
#include "app/parameters/declare_parameters.h"
#include "app/parameters/machine_type.h"
#include "app/parameters/model_presets.h"
#include "app/parameters/settings_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "log_capture.h"
#include "parameter_fixture.h"
#include "state/machine_model.h"
#include "test_util.h"

namespace {

// Checks the application's declared parameters on a registry that starts empty in a temporary
// folder. The tests declare the parameters, in some cases set them or write ".par" lines, then
// load or save, and read the outcome through the parameter objects, their ids and the bound
// variables in SettingsParms. Declaring comes before Load, so that the lines of a file have
// parameters to go to. The registry, the folder and MachineModelCode are shared state, so a test
// that needs a second start calls fresh() and looks its parameters up again.
std::vector<ParmRow> settingsRows() {
    std::vector<ParmRow> rows(SettingsRows().begin(), SettingsRows().end());
    rows.insert(rows.end(), SettingsLastRows().begin(), SettingsLastRows().end());
    return rows;
}

// Keys come back in file order with repeats kept, which the checks for missing and doubled keys
// rely on. A line without '=' is returned whole, because substr takes everything when find gives
// npos; a missing file gives an empty list.
std::vector<std::string> fileKeys(const std::string& path) {
    std::vector<std::string> keys;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) keys.push_back(line.substr(0, line.find('=')));
    return keys;
}

// The ids the application declares (on any model: they do not depend on it).
const std::set<std::int32_t>& declaredIds() {
    // Built once, on the first call, and that call empties the registry before and after its scan.
    // A test must therefore make its first call before it declares anything it wants to keep;
    // later calls just return the set.
    static const std::set<std::int32_t> ids = [] {
        std::set<std::int32_t> found;
        ResetParmRegistry();
        DeclareApplicationParameters();
        // Id 0 is left out because a row carries it when it has no id. An id nobody declared
        // yields ParmFallback, so comparing with its address tells the two cases apart.
        for (std::int32_t id = 1; id < 1500; ++id)
            if (ParmRegistry.Get(id) != &ParmFallback) found.insert(id);
        ResetParmRegistry();
        return found;
    }();
    return ids;
}

class Parameters : public ParameterFixture {};

}  // namespace

TEST_F(Parameters, SettingsTableHasItsKeysIdsAndDefaultsInRange) {
    const std::vector<ParmRow> rows = settingsRows();
    // The last test expects the same 44 keys in the saved file, so a new Settings row changes both
    // counts.
    EXPECT_EQ(rows.size(), 44u);
    std::set<std::string> keys;
    std::set<std::int32_t> ids;
    for (const ParmRow& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_TRUE(keys.insert(row.key).second);
        EXPECT_LE(std::strlen(row.key), 63u);
        // rfind with position 0 can match only at the start, so this is a prefix check.
        EXPECT_EQ(std::string(row.key).rfind("Settings.", 0), 0u);
        // Rows without an id share the 0, so uniqueness and the range 6 to 1475 are asked of real
        // ids alone.
        if (row.id != 0) {
            EXPECT_TRUE(ids.insert(row.id).second);
            EXPECT_GE(row.id, 6);
            EXPECT_LE(row.id, 1475);
        }
        // Equal limits mean that the row has no range, and types from PARM_TEXT upwards have no
        // numeric default to compare.
        if (row.type < PARM_TEXT && row.min != row.max) {
            EXPECT_GE(row.def, row.min);
            EXPECT_LE(row.def, row.max);
        }
    }
    DeclareApplicationParameters();
    for (const ParmRow& row : rows) {
        QVFparm* p = find(row.key);
        ASSERT_NE(p, nullptr) << row.key;
        EXPECT_EQ(p->Id(), row.id) << row.key;
        if (row.id) {
            EXPECT_EQ(ParmRegistry.Get(row.id), p) << row.key;
        }
    }
    // The bound variables hold the defaults at once.
    EXPECT_EQ(SettingsParms.CarriageSpeedLimit, 100);
    EXPECT_EQ(SettingsParms.BeltStaticBarsTimeout, 20);
    EXPECT_STREQ(SettingsParms.NetworkSubNetMask, "255.255.255.0");
    EXPECT_STREQ(SettingsParms.LanguageString, "<English>");
}

TEST_F(Parameters, SettingsFileRoundTripsEveryKey) {
    const std::vector<ParmRow> rows = settingsRows();
    DeclareApplicationParameters();
    ASSERT_FALSE(Load());  // no files yet
    // Holds a value for each text row. The lookup below uses at(), which throws for a missing key,
    // so a new text row needs an entry here.
    const std::map<std::string, std::string> texts = {
        {"Settings.PrinterName", "Linea ã 1"},         {"Settings.Network.Address", "10.1.2.3"},
        {"Settings.Network.SubNetMask", "255.255.0.0"}, {"Settings.Network.Gateway", "10.1.2.254"},
        {"Settings.Skin", "Modern"},                    {"Settings.LanguageString", "<Italiano>"},
    };
    std::map<std::string, std::pair<double, std::string>> set;
    for (const ParmRow& row : rows) {
        QVFparm* p = find(row.key);
        ASSERT_NE(p, nullptr) << row.key;
        if (row.type >= PARM_TEXT) {
            ASSERT_TRUE(p->SetText(texts.at(row.key).c_str())) << row.key;
        } else {
            // Moves one step away from the default: up, or down when up would pass the maximum.
            // The carriage speed limit goes from 100 to 99 this way, which the end of the test
            // checks. A row without a range goes up.
            double value = row.max != row.min && row.def + 1 > row.max ? row.def - 1 : row.def + 1;
            ASSERT_TRUE(p->SetValue(value)) << row.key;
        }
        // Records what the parameter holds after the set, not what was passed in, so the reload is
        // compared with the accepted value.
        set[row.key] = {p->Value(), p->TextCopy()};
        if (row.type < PARM_TEXT) {
            // A value equal to its default would survive the reload even if it had never been
            // saved, so the round trip would prove nothing.
            EXPECT_NE(p->Value(), row.def) << row.key;
        }
    }
    ASSERT_TRUE(QVFparm::Save(false));
    std::vector<std::string> saved = fileKeys("Settings.par");
    std::vector<std::string> expected;
    for (const ParmRow& row : rows) expected.push_back(row.key);
    // Both lists are sorted because the order of the lines is not under test. A missing, extra or
    // doubled key still makes them differ.
    std::sort(saved.begin(), saved.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(saved, expected);

    // Empties the registry but keeps the folder. The new declaration brings the defaults back, so
    // the changed values can come from nowhere but the saved file.
    fresh();
    DeclareApplicationParameters();
    Load();
    for (const ParmRow& row : rows) {
        QVFparm* p = find(row.key);
        ASSERT_NE(p, nullptr) << row.key;
        EXPECT_EQ(p->Value(), set[row.key].first) << row.key;
        EXPECT_EQ(p->TextCopy(), set[row.key].second) << row.key;
    }
    EXPECT_STREQ(SettingsParms.PrinterName, "Linea ã 1");
    EXPECT_EQ(SettingsParms.CarriageSpeedLimit, 99);
}

TEST_F(Parameters, BadSettingsLinesKeepTheirDefaultsAndTheFileIsKeptAside) {
    {
        // Binary mode keeps the line ends exactly as written, including the one CRLF. The
        // enclosing block closes the stream, so the text is on disk before Load reads it.
        std::ofstream out("Settings.par", std::ios::binary);
        out << "Settings.Belt.IRpower=40\r\n"            // CRLF: loads
            << "Settings.Unknown.Key=5\n"                // unknown: ignored
            << "Settings.Belt.DryerPower=abc\n"          // not a number: default 50
            << "Settings.Carriage.SpeedLimit=5\n"        // below 10: default 100
            << "Settings.Network.Address=256.1.1.1\n"    // no address
            << "Settings.Network.Gateway=0.1.1.1\n"      // first number 0
            << "Settings.Washer.BrushSpeed=20\n"
            << "Settings.Washer.BrushSpeed=30\n"         // duplicated: the later line
            << "this line has no equals sign\n"
            << "Settings.Belt.WasherOverr";              // cut short
    }
    DeclareApplicationParameters();
    // Must exist before Load, whose log lines are counted below.
    qvtest::LogRingCapture log;
    Load();
    EXPECT_EQ(static_cast<int>(*find("Settings.Belt.IRpower")), 40);
    EXPECT_EQ(static_cast<int>(*find("Settings.Belt.DryerPower")), 50);
    EXPECT_EQ(static_cast<int>(*find("Settings.Carriage.SpeedLimit")), 100);
    EXPECT_STREQ(find("Settings.Network.Address")->TextCopy().c_str(), kDefaultMachineAddress);
    EXPECT_EQ(find("Settings.Network.Gateway")->TextCopy(), "");
    EXPECT_EQ(static_cast<int>(*find("Settings.Washer.BrushSpeed")), 30);
    // The cut line holds part of a key, "WasherOverr", which matches no declared one, so the full
    // key stays at 50.
    EXPECT_EQ(static_cast<int>(*find("Settings.Belt.WasherOverrun")), 50);
    int rejected = 0;
    // The comparison is made before the addition, so a line containing the word adds 1 and another
    // adds 0. The four expected match the declared keys with unusable values: dryer power, speed
    // limit, address and gateway.
    for (const std::string& line : log.Texts()) rejected += line.find("rejected") != std::string::npos;
    EXPECT_EQ(rejected, 4);
    EXPECT_TRUE(std::filesystem::exists("Settings.par.bad"));
}

// Goes through the models at three widths. Declaring must bring in the unforced entries of the
// narrow list; setting the width and applying with force must then bring in all entries of the
// list for that width, forced ones included.
TEST_F(Parameters, ModelPresetsSetDefaultsAndForcedRowsWaitForForce) {
    declaredIds();  // before the loop's registries
    // 2300 is still narrow and 2500 is wide; the lookup with 2301 at the end of the test takes the
    // first wide width.
    struct Width {
        int mm;
        bool wide;
    };
    for (int model = 0; model < 15; ++model) {
        for (Width width : {Width{1800, false}, Width{2300, false}, Width{2500, true}}) {
            SCOPED_TRACE(testing::Message() << "model " << model << " width " << width.mm);
            fresh();
            MachineModelCode = static_cast<std::int8_t>(model);
            const ModelPresetEntry* list = ModelPresetList(model, width.mm);
            const ModelPresetRow& row = ModelPresetTable[model];
            // A model without a wide list keeps its narrow one at any width.
            EXPECT_EQ(list, width.wide && row.wide ? row.wide : row.narrow);
            // Every listed id that no group declares yet stands in as a value holder with a marked default
            // (a group's declaration takes its id over).
            const std::set<std::int32_t>& settingsIds = declaredIds();
            // Maps let a later entry for the same id replace an earlier one, so the expectation is
            // the value applied last.
            std::map<std::int32_t, std::pair<double, bool>> declared, last;  // id -> value, forced
            for (const ModelPresetEntry* e = list; e->id; ++e) {
                // An id listed twice gets one holder, because the line below adds it to `last`.
                // The holder starts at -7, so a preset that was never applied shows up as that
                // number.
                if (!settingsIds.count(e->id) && !last.count(e->id))
                    KeepParmInRegistry(new QVFparm(PARM_DOUBLE, "", -1e9, -7, 1e9, nullptr, e->id, "%g"));
                last[e->id] = {e->value, e->forced != 0};
            }
            // At declaration the printing width is its default: the narrow list.
            for (const ModelPresetEntry* e = row.narrow; e->id; ++e) declared[e->id] = {e->value, e->forced != 0};
            // The holders have to be in the registry by now, since declaring already applies
            // presets to the listed ids.
            DeclareApplicationParameters();
            for (auto& [id, entry] : declared) {
                QVFparm* p = ParmRegistry.Get(id);
                ASSERT_NE(p, nullptr) << id;
                // A forced entry must not have been applied yet. This check needs the forced value
                // to differ from the default the parameter was declared with.
                if (entry.second) {
                    EXPECT_NE(p->Default(), entry.first) << id;
                } else {
                    EXPECT_EQ(p->Default(), entry.first) << id;
                }
                // No file has been loaded, so the value has to move together with its default.
                EXPECT_EQ(p->Value(), p->Default()) << id;
            }
            // The width is set first because it decides which list the next call applies.
            ASSERT_TRUE(find("Motion.Carriage.PrintingWidth")->SetValue(width.mm));
            ApplyModelPresets(true);
            for (auto& [id, entry] : last) EXPECT_EQ(ParmRegistry.Get(id)->Default(), entry.first) << id;
            // The cleaning height preset.
            const int height = model <= 2 || model == 12 || model == 13 ? 0 : model == 3 ? 4 : 2;
            EXPECT_EQ(static_cast<int>(*find("Settings.Carriage.CleaningHeight")), height);
            EXPECT_EQ(SettingsParms.CarriageCleaningHeight, height);
        }
    }
    // Models 10 and 11, wide: winder and unwinder types 1 and the first-row ports of colours 5 to 8.
    const ModelPresetEntry* wide = ModelPresetList(10, 2301);
    std::map<std::int32_t, double> values;
    for (const ModelPresetEntry* e = wide; e->id; ++e) values[e->id] = e->value;
    // Indexing the map with an id the list lacks would insert 0, so a dropped entry fails these
    // checks as well.
    EXPECT_EQ(values[1042], 1);
    EXPECT_EQ(values[1059], 1);
    EXPECT_EQ(values[312], 21);
    EXPECT_EQ(values[315], 24);
}

TEST_F(Parameters, SetNumberChangesTheDefaultOnly) {
    // Static because the registry keeps the parameter, and with it this address, until TearDown,
    // which runs after the locals of the test are gone.
    static std::int32_t bound = 0;
    QVFparm* p = KeepParmInRegistry(new QVFparm(PARM_INT32, "Settings.Test", 0, 5, 100, &bound, 0, "%.0lf"));
    p->SetValue(9);
    // The result tells whether the default changed: 5 to 12 does, 12 to 12 does not. The value set
    // before stays at 9.
    EXPECT_TRUE(p->SetNumber(12));
    EXPECT_FALSE(p->SetNumber(12));
    EXPECT_EQ(p->Default(), 12);
    EXPECT_EQ(p->Value(), 9);
    // NaN is unequal to itself, so setting it a second time counts as a change again.
    EXPECT_TRUE(p->SetNumber(std::nan("")));
    EXPECT_TRUE(p->SetNumber(std::nan("")));
    // Unlike SetNumber, this also moves the value, from 9 to 20, and the bound variable with it.
    EXPECT_TRUE(p->SetDefaultAndReset(20));
    EXPECT_EQ(p->Value(), 20);
    EXPECT_EQ(bound, 20);
}

TEST_F(Parameters, MachineTypeFollowsModelAndDryerOption) {
    // Types for the options 0 to 4 by model.
    const int expected[15][5] = {
        {0, 3, 4, 5, 6}, {0, 3, 4, 5, 6}, {0, 3, 4, 5, 6}, {0, 3, 4, 5, 6}, {0, 3, 4, 5, 6},
        {0, 3, 4, 5, 6}, {0, 3, 4, 5, 6}, {0, 3, 4, 5, 6}, {0, 1, 2, 0, 0}, {0, 3, 4, 5, 6},
        {0, 3, 0, 0, 0}, {0, 3, 0, 0, 0}, {0, 6, 7, 0, 0}, {0, 6, 7, 0, 0}, {0, 3, 0, 0, 0},
    };
    // Static for the same reason as any bound variable here: the registry outlives the test body.
    static std::uint8_t option = 0;
    KeepParmInRegistry(new QVFparm("Options.EnableDryer", 0, 0, 0, &option, 0, nullptr, "%.0lf"));
    QVFparm* parm = find("Options.EnableDryer");
    ASSERT_NE(parm, nullptr);
    for (int model = 0; model < 15; ++model) {
        MachineModelCode = static_cast<std::int8_t>(model);
        // Runs through all values a byte can hold. On model 12, choices 1 and 2 give types 6 and
        // 7, and from 3 up to 255 the answer is 0.
        for (int choice = 0; choice <= 255; ++choice) {
            ASSERT_TRUE(parm->SetValue(choice));
            const int want = choice < 5 ? expected[model][choice] : 0;
            // The call without arguments takes the model from MachineModelCode and the choice from
            // the parameter just set, and must agree with the explicit call.
            ASSERT_EQ(GetMachineType(), want) << model << "/" << choice;
            ASSERT_EQ(GetMachineType(model, choice), want) << model << "/" << choice;
        }
    }
    // Models outside 0 to 14 and a negative choice give type 0.
    EXPECT_EQ(GetMachineType(15, 1), 0);
    EXPECT_EQ(GetMachineType(-1, 1), 0);
    EXPECT_EQ(GetMachineType(12, -1), 0);
    // The dryer choices of each model name as many kinds as the table drives.
    EXPECT_STREQ(DryerChoiceLists(12)[2], "3rd party via QV-Link");
    EXPECT_EQ(DryerChoiceLists(7)[2], nullptr);
}

TEST_F(Parameters, NetworkAddressesAreFourNumbersWithANonZeroFirst) {
    DeclareApplicationParameters();
    struct Case {
        const char* text;
        bool accepted;
    };
    for (const char* key : {"Settings.Network.Address", "Settings.Network.SubNetMask", "Settings.Network.Gateway"}) {
        QVFparm* p = find(key);
        ASSERT_NE(p, nullptr);
        for (const Case& c : {Case{"10.0.0.1", true}, Case{"255.255.255.255", true}, Case{"1.2.3.0", true},
                              Case{"256.1.1.1", false}, Case{"0.1.1.1", false}, Case{"1.2.3", false},
                              Case{"1.2.3.4.5", false}, Case{"a.b.c.d", false}, Case{"1.2.3.-4", false},
                              Case{"1.2.3.1000", false}}) {
            // Starts each case from a known address, so a refused text has to leave exactly this
            // one and an earlier accepted case cannot hide a change.
            ASSERT_TRUE(p->SetText("192.168.0.1"));
            EXPECT_EQ(p->SetText(c.text), c.accepted) << key << " " << c.text;
            EXPECT_EQ(p->TextCopy(), c.accepted ? c.text : "192.168.0.1") << key << " " << c.text;
        }
    }
    // The last case, "1.2.3.1000", is refused, so the bound variable still holds the address set
    // just before it.
    EXPECT_STREQ(SettingsParms.NetworkGateway, "192.168.0.1");
}

TEST_F(Parameters, PrinterNameDropsItsForbiddenCharactersAsWholeCharacters) {
    DeclareApplicationParameters();
    QVFparm* p = find("Settings.PrinterName");
    ASSERT_NE(p, nullptr);
    // Strings rather than single characters, because "£" and "§" take two bytes in UTF-8.
    const std::string forbidden[] = {"|", "\\", "\"", "!", "£", "$", "%", "&", "/", "?",
                                     "^", "'", "*", "§", ":", ",", ";", "<", ">"};
    EXPECT_EQ(std::size(forbidden), 19u);
    for (const std::string& c : forbidden) {
        ASSERT_TRUE(p->SetText(("A" + c + "B").c_str()));
        EXPECT_EQ(p->TextCopy(), "AB") << c;
    }
    // Letters that share a byte with "£" (C2 A3) or "§" (C2 A7) stay whole.
    for (const char* name : {"Linea ã", "Straße 7", "Ĳ§ç", "Ç£"}) {
        ASSERT_TRUE(p->SetText(name));
        // Works out the expected name by erasing both bytes of a forbidden sign: "Ĳ§ç" becomes
        // "Ĳç" and "Ç£" becomes "Ç". Filtering byte by byte would instead take A3 out of "ã" (C3
        // A3) and leave a broken letter.
        std::string kept = name;
        for (const char* drop : {"§", "£"})
            for (std::size_t at; (at = kept.find(drop)) != std::string::npos;) kept.erase(at, 2);
        EXPECT_EQ(p->TextCopy(), kept) << name;
    }
    // A text that is too long is shortened, not refused: SetText still returns true and 63 of the
    // 70 bytes stay.
    ASSERT_TRUE(p->SetText(std::string(70, 'x').c_str()));
    EXPECT_EQ(p->TextCopy(), std::string(63, 'x'));
    // A two-byte letter that would end past 63 bytes is left out whole.
    ASSERT_TRUE(p->SetText((std::string(62, 'x') + "ã").c_str()));
    EXPECT_EQ(p->TextCopy(), std::string(62, 'x'));
    EXPECT_STREQ(SettingsParms.PrinterName, std::string(62, 'x').c_str());
}

// 3 is the last value tried that has a name and 4 the first without one. Values up to 255 are
// accepted all the same, and the bound variable holds the number in both cases.
TEST_F(Parameters, AChoiceValueWithoutTextShowsItsNumber) {
    DeclareApplicationParameters();
    QVFparm* p = find("Settings.LeftInfoPane");
    ASSERT_NE(p, nullptr);
    struct Case {
        int value;
        const char* text;
    };
    for (const Case& c : {Case{0, "<None>"}, Case{3, "<Receiving buffer>"}, Case{4, "4"}, Case{7, "7"}, Case{255, "255"}}) {
        ASSERT_TRUE(p->SetValue(c.value));
        EXPECT_EQ(p->TextCopy(), c.text) << c.value;
        EXPECT_EQ(SettingsParms.LeftInfoPane, c.value);
    }
}

TEST_F(Parameters, ChoiceListsAndMemberParameters) {
    const char* const* list = MakeChoiceList({"<Disabled#2>", "<Enabled#2>"});
    EXPECT_STREQ(list[0], "<Disabled#2>");
    EXPECT_STREQ(list[1], "<Enabled#2>");
    EXPECT_EQ(list[2], nullptr);
    // An empty list is still an array holding the closing null, so code that walks to the null
    // needs no special case.
    EXPECT_EQ(MakeChoiceList({})[0], nullptr);
    // Entries well down each list are compared, so that one dropped or added before them shows up
    // as a shift.
    EXPECT_STREQ(InkColourNames[24], "<Flavine>");
    EXPECT_STREQ(kPercentSteps[10], "100 %");

    // A unit's own parameter object: an int32 parameter without bound variable, found by key and id.
    static QVFparm member(QVFparm::Unregistered{});
    // The numbers are minimum 0, default 1, maximum 2 and id 1477. The object itself is
    // registered, not a copy: both lookups below return its address.
    InitMemberParameter(member, "NVram.WinderActiveMotor", 0, 1, 2, 1477);
    EXPECT_EQ(member.Type(), PARM_INT32);
    EXPECT_EQ(member.Value(), 1);
    EXPECT_EQ(member.Bound(), nullptr);
    EXPECT_STREQ(member.Format(), "%.0lf");
    EXPECT_EQ(find("NVram.WinderActiveMotor"), &member);
    EXPECT_EQ(ParmRegistry.Get(1477), &member);
    EXPECT_FALSE(member.SetText("3"));  // outside 0 to 2
}

TEST_F(Parameters, TheSettingsFileNamesEachKeyOnce) {
    DeclareApplicationParameters();
    Load();
    // Nothing was changed since the declaration, yet the file must come out with all its keys.
    ASSERT_TRUE(QVFparm::Save(true));
    std::vector<std::string> keys = fileKeys("Settings.par");
    EXPECT_EQ(keys.size(), 44u);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
    EXPECT_EQ(static_cast<int>(*find("Settings.Belt.DryerPower")), 50);
    EXPECT_EQ(find("Settings.Belt.DryerPower")->Id(), 59);
}
