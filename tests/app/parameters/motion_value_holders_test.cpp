// The Motion group and the key-less value holders: the tables over all groups, presets of the Motion keys
// by model, value holders that are never saved, the shared feed-step variable, date and time fields, and
// the defaults that lie outside their range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/data/media.h"
#include "app/parameters/declare_parameters.h"
#include "app/parameters/heads_parameters.h"
#include "app/parameters/ink_parameters.h"
#include "app/parameters/model_presets.h"
#include "app/parameters/motion_parameters.h"
#include "app/parameters/options_parameters.h"
#include "app/parameters/settings_parameters.h"
#include "app/parameters/status_parameters.h"
#include "app/parameters/value_holder_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "state/machine_model.h"
#include "test_util.h"

namespace {

// One declared parameter of a table, with its key and id for the colour, row and sub-value.
struct Declared {
    // Empty for a value holder, which has no name and can be reached only by its id.
    std::string key;
    // Is 0 for a parameter that is reached by key only, so the tests skip their id checks for it.
    std::int32_t id;
    // Points into the declaring table and is null for the member objects that allDeclared() adds,
    // so it must be tested or known to be set before use.
    const ParmRow* row;
};

// Multiplies each row out, with colours as the outermost loop and sub-values as the innermost. The
// sub-value goes into the id but not into the key, so rows with more than one sub-value give
// distinct entries only through their ids. The stored row pointers need the tables behind the
// spans to outlive the list.
void expand(std::vector<Declared>& out, std::span<const ParmRow> rows, int colours, int heads, int subs) {
    for (const ParmRow& row : rows)
        for (int i = 0; i < colours; ++i)
            for (int j = 0; j < heads; ++j)
                for (int k = 0; k < subs; ++k) {
                    char key[QVFparm::kTextSize];
                    FormatParmKey(row, i, j, key);
                    out.push_back({key, ParmRowId(row, i, j, k), &row});
                }
}

// Gives only what the tables declare. The calibrated speeds are separate objects, so callers add
// kCalibratedSpeeds to reach the full 125 of the group.
std::vector<Declared> motionRows() {
    std::vector<Declared> out;
    expand(out, MotionCarriageBeltRows(), 1, 1, 1);
    expand(out, MotionWindingRows(), 1, 1, 1);
    return out;
}

// The loop counts here have to match those of the declaration: a row of the sub-value table gives
// 8 * 8 * 4 = 256 entries. The holder with id 50 is a member object and not in the list, hence the
// "+ 1" wherever holders are counted.
std::vector<Declared> valueHolderRows() {
    std::vector<Declared> out;
    expand(out, ValueHolderColourRows(), 8, 1, 1);
    expand(out, ValueHolderHeadRows(), 8, 8, 1);
    expand(out, ValueHolderHeadSubRows(), 8, 8, 4);
    expand(out, ValueHolderRows(), 1, 1, 1);
    return out;
}

// Reads in binary so that two states of a file can be compared byte for byte, without line-end
// conversion. A file that can't be opened gives an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test an empty parameter folder and a registry declared for model 0. The registry, the
// folder, the model code and the working directory belong to the whole process, so they are put
// back or cleared afterwards; otherwise one test would change the start of the next.
class MotionAndHolders : public testing::Test {
protected:
    // The working directory moves into the temporary folder so that a test can write a group file
    // by its bare name. The model code has to be remembered before model(0) overwrites it.
    void SetUp() override {
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        previousModel_ = MachineModelCode;
        model(0);
    }
    // Member destructors run after this, so the process has left the temporary directory by the
    // time dir_ is destroyed.
    void TearDown() override {
        ResetParmRegistry();
        SetParmFolder("");
        MachineModelCode = previousModel_;
        std::filesystem::current_path(cwd_);
    }
    // A fresh registry for a model, declared.
    void model(int code) {
        // The reset comes first, since a second declaration on top of the old one would meet its
        // own keys and ids again. Pointers obtained from find() or byId() before this call must be
        // fetched anew.
        ResetParmRegistry();
        SetParmFolder(dir_.str());
        // An hour is far longer than a test runs, so timed saving doesn't interfere with the
        // explicit Save() calls whose files are compared.
        SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});
        // Must be set before the declaration, because the model's presets already shape the
        // defaults while the parameters are declared.
        MachineModelCode = static_cast<std::int8_t>(code);
        BuildMachineModelNames();
        DeclareApplicationParameters();
    }
    // An unknown key yields the shared fallback object and not null. Turning it into null lets a
    // test assert that a key exists before it reads from the result.
    static QVFparm* find(const char* key) {
        QVFparm* p = QVFparm::FindDeclared(key);
        return p == &ParmFallback ? nullptr : p;
    }
    // Does the same for ids, which is the only way to reach the key-less holders.
    static QVFparm* byId(std::int32_t id) {
        QVFparm* p = ParmRegistry.Get(id);
        return p == &ParmFallback ? nullptr : p;
    }
    qvtest::TempDir dir_;
    std::filesystem::path cwd_;
    std::int8_t previousModel_ = 0;
};

}  // namespace

// Checks the tables against the registry in both directions: the sizes, then for each expanded
// entry that its key or id is new and that the registry returns an object of the same type. The
// Settings keys and ids are put in first, so a clash between groups fails as well as one inside a
// group.
TEST_F(MotionAndHolders, TablesOverAllGroupsHaveTheirCountsAndUniqueIds) {
    const std::vector<Declared> motion = motionRows();
    const std::vector<Declared> holders = valueHolderRows();
    EXPECT_EQ(MotionCarriageBeltRows().size() + kCalibratedSpeeds, 59u);
    EXPECT_EQ(MotionWindingRows().size(), 66u);
    EXPECT_EQ(motion.size() + kCalibratedSpeeds, 125u);
    EXPECT_EQ(ValueHolderRows().size() + 1, 57u);  // and id 50
    EXPECT_EQ(holders.size() - ValueHolderRows().size(), 352u);
    EXPECT_EQ(holders.size() + 1, 409u);

    // The object with this id stands in no table, so its id is reserved by hand; a table row that
    // reused it would then fail the insert.
    std::set<std::int32_t> ids = {kPressureRollParmId};
    std::set<std::string> keys;
    for (const ParmRow& row : SettingsRows()) ids.insert(row.id), keys.insert(row.key);
    for (const ParmRow& row : SettingsLastRows()) ids.insert(row.id), keys.insert(row.key);
    // Rows without an id carry 0, which is no id to reserve.
    ids.erase(0);
    for (const Declared& d : motion) {
        SCOPED_TRACE(d.key);
        EXPECT_EQ(d.key.rfind("Motion.", 0), 0u);
        EXPECT_LE(d.key.size(), 63u);
        EXPECT_TRUE(keys.insert(d.key).second);
        if (d.id) {
            EXPECT_TRUE(ids.insert(d.id).second);
            EXPECT_GE(d.id, 6);
            EXPECT_LE(d.id, 1475);
        }
        ASSERT_NE(find(d.key.c_str()), nullptr);
        EXPECT_EQ(find(d.key.c_str())->Id(), d.id);
        EXPECT_EQ(find(d.key.c_str())->Type(), d.row->type);
    }
    // Holders are looked up by id alone, and here an id of 0 is an error because nothing else
    // would lead to them.
    for (const Declared& d : holders) {
        SCOPED_TRACE(d.id);
        EXPECT_TRUE(d.key.empty());
        EXPECT_TRUE(ids.insert(d.id).second);
        EXPECT_GE(d.id, 6);
        EXPECT_LE(d.id, 1475);
        ASSERT_NE(byId(d.id), nullptr);
        EXPECT_STREQ(byId(d.id)->Name(), "");
        EXPECT_EQ(byId(d.id)->Type(), d.row->type);
    }
    // Keyed so far: Settings 44 and Motion 125.
    EXPECT_EQ(keys.size() + kCalibratedSpeeds, 44u + 125u);

    // The member objects are the application's own, registered by key (speeds) and by id (50).
    for (QVFparm& speed : CarriageCalibratedSpeeds) {
        // Compares addresses, which proves that the registry hands out the application's own
        // object and not another one with the same name.
        EXPECT_EQ(find(speed.Name()), &speed);
        EXPECT_EQ(speed.Type(), PARM_INT32);
        EXPECT_EQ(speed.Max(), 512);
    }
    EXPECT_STREQ(CarriageCalibratedSpeeds[5].Name(), "Motion.Carriage.CalibratedSpeed3Reverse");
    EXPECT_EQ(byId(kPressureRollParmId), &PressureRollParm);

    // Family variables follow their ids.
    ASSERT_TRUE(byId(594 + 3 + 8 * 5)->SetValue(-2.5));
    EXPECT_EQ(ValueHolderParms.HeadVoltageOffsets[3 + 8 * 5], -2.5f);
    ASSERT_TRUE(byId(658 + 2 + 4 * 7 + 32 * 6)->SetValue(21.5));
    EXPECT_EQ(ValueHolderParms.HeadSubVoltages[2 + 4 * 7 + 32 * 6], 21.5f);
    ASSERT_TRUE(byId(1304 + 7)->SetValue(1));
    EXPECT_EQ(ValueHolderParms.TestColors[7], 1);
    ASSERT_TRUE(byId(177)->SetValue(33));
    EXPECT_EQ(CurrentMediaRecord.width2, 33);
    // The ids and keys the machine reads are bound to the tables' variables.
    EXPECT_EQ(byId(181)->Bound(), &CurrentMediaRecord.headGap);
    EXPECT_EQ(byId(1332)->Bound(), &ValueHolderParms.TestDisableMediaFeeding);
    EXPECT_EQ(byId(1404)->Bound(), &ValueHolderParms.KeepCappingOpen);
    EXPECT_EQ(find("Motion.Carriage.EncoderResolution")->Bound(), &MotionParms.CarriageEncoderResolution);
    EXPECT_EQ(find("Motion.Carriage.CalibratedSpeed1Forward"), &CarriageCalibratedSpeeds[0]);
    // The four corrections are one block of int16.
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(byId(187 + n)->SetValue(-100 * (n + 1)));
    const std::int16_t block[4] = {-100, -200, -300, -400};
    EXPECT_EQ(std::memcmp(CurrentMediaRecord.bidirAlignment, block, sizeof block), 0);
}

// Every declaration of the sequence, expanded by its loops as the sequence declares it, with the member objects.
std::vector<Declared> allDeclared() {
    std::vector<Declared> out;
    for (auto rows : {SettingsRows(), HeadsSingleRows(), OptionsRows(), StatusRows(), InkSetRows(), DevicesRows()})
        expand(out, rows, 1, 1, 1);
    expand(out, InkSetColourRows(), 8, 1, 1);
    expand(out, HeadsPerHeadRows(), 8, 8, 1);
    expand(out, HeadsLayoutRows(), 8, 8, 1);
    expand(out, InkSupplyColourRows(), 8, 1, 1);
    for (auto rows : {HeadsParmsRows(), InkSupplyRows(), NVramRows(), StatusBarRows()}) expand(out, rows, 1, 1, 1);
    const std::vector<Declared> motion = motionRows(), holders = valueHolderRows();
    out.insert(out.end(), motion.begin(), motion.end());
    out.insert(out.end(), holders.begin(), holders.end());
    expand(out, SettingsLastRows(), 1, 1, 1);
    // These objects come from no table row, so their row pointer stays null and name and id are
    // taken from the objects themselves.
    for (QVFparm* member : {&NVramParms.WinderActiveMotor, &NVramParms.WinderRollDirection,
                            &NVramParms.UnwinderRollDirection, &NVramParms.ExtWinderRollDirection,
                            &NVramParms.ExtUnwinderRollDirection, &PressureRollParm})
        out.push_back({member->Name(), member->Id(), nullptr});
    for (QVFparm& speed : CarriageCalibratedSpeeds) out.push_back({speed.Name(), speed.Id(), nullptr});
    return out;
}

// Counts what the whole sequence declares, 755 keyed parameters and 409 holders making 1164, and
// then holds the same numbers per group against the files that a save produces. Adding or removing
// a parameter means changing the group's entry and the totals together.
TEST_F(MotionAndHolders, FullCountsOverAllGroupsWithUniqueIdsAndKeys) {
    const std::vector<Declared> all = allDeclared();
    std::map<std::string, int> byGroup;
    std::set<std::string> keys;
    std::set<std::int32_t> ids;
    int holders = 0;
    for (const Declared& d : all) {
        SCOPED_TRACE(d.key.empty() ? "id " + std::to_string(d.id) : d.key);
        if (d.id) {
            EXPECT_TRUE(ids.insert(d.id).second) << "id taken twice";
            EXPECT_GE(d.id, 6);
            EXPECT_LE(d.id, 1475);
        }
        // A holder has no group and no file, so it is checked by id and leaves the loop before the
        // key checks.
        if (d.key.empty()) {
            ++holders;
            ASSERT_NE(byId(d.id), nullptr);
            EXPECT_STREQ(byId(d.id)->Name(), "");
            continue;
        }
        EXPECT_TRUE(keys.insert(d.key).second) << "key declared twice";
        EXPECT_LE(d.key.size(), 63u);
        // The group is the text before the first dot, so "Motion.Belt.SlowSpeed" counts under
        // "Motion". The saved files are named the same way, which lets one map of expected counts
        // serve both checks.
        ++byGroup[d.key.substr(0, d.key.find('.'))];
        // The declared object is the one found, by key and by id.
        QVFparm* p = find(d.key.c_str());
        ASSERT_NE(p, nullptr);
        if (d.id) {
            EXPECT_EQ(byId(d.id), p);
        }
    }
    const std::map<std::string, int> expected = {
        {"Settings", 44}, {"Options", 31},         {"Status", 25},     {"Devices", 23},
        {"NVram", 6},     {"HeadsLayout", 139},    {"HeadsAlignment", 129}, {"HeadsParms", 129},
        {"InkSet", 25},   {"InkSupply", 79},       {"Motion", 125},
    };
    EXPECT_EQ(byGroup, expected);
    EXPECT_EQ(holders, 409);
    EXPECT_EQ(keys.size(), 755u);
    EXPECT_EQ(all.size(), 1164u);

    // The registry holds exactly these: after a load into an empty folder every group file names each of its
    // keys once, and no other file is written.
    Load();
    ASSERT_TRUE(QVFparm::Save(false));
    std::map<std::string, int> saved;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        if (entry.path().extension() != ".par") continue;
        std::istringstream lines(readFile(entry.path()));
        std::set<std::string> inFile;
        for (std::string line; std::getline(lines, line);) {
            // A line without "=" is taken whole and then fails the check against the declared
            // keys.
            const std::string key = line.substr(0, line.find('='));
            EXPECT_TRUE(inFile.insert(key).second) << key;
            EXPECT_TRUE(keys.count(key)) << key;
        }
        saved[entry.path().stem().string()] = static_cast<int>(inFile.size());
    }
    // Comparing whole maps also catches a missing group file or an additional one, not only wrong
    // counts.
    EXPECT_EQ(saved, expected);
}

// Takes a copy of the freshly written files, changes every holder, saves again and expects the
// same bytes. The change has to succeed for each holder, as an unchanged one would prove nothing.
TEST_F(MotionAndHolders, ValueHoldersAreNeverSaved) {
    Load();  // no files yet: every group is written
    ASSERT_TRUE(QVFparm::Save(false));
    std::map<std::string, std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        if (entry.path().extension() == ".par") before[entry.path().filename().string()] = readFile(entry.path());
    ASSERT_TRUE(before.count("Motion.par"));
    ASSERT_TRUE(before.count("Settings.par"));

    int changed = 0;
    for (const Declared& d : valueHolderRows()) {
        QVFparm* p = byId(d.id);
        ASSERT_NE(p, nullptr) << d.id;
        bool ok = false;
        // Times and dates are entered as plain digits, here 10:10:10 and 1 January 2020; the other
        // types take a number.
        if (d.row->type == PARM_TIME) ok = p->SetText("101010");
        else if (d.row->type == PARM_DATE) ok = p->SetText("010120");
        else ok = p->SetValue(d.row->max != d.row->min && d.row->def + 1 > d.row->max ? d.row->def - 1 : d.row->def + 1);
        EXPECT_TRUE(ok) << d.id;
        changed += ok;
    }
    ASSERT_TRUE(PressureRollParm.SetValue(7));
    EXPECT_EQ(changed + 1, 409);
    // Both forms of the save are run, since neither may write a holder.
    ASSERT_TRUE(QVFparm::Save(false));
    ASSERT_TRUE(QVFparm::Save(true));
    for (const auto& [name, bytes] : before) {
        // Holder 198 is the variable of "Status.Test.FeedStepMM": that key saves what the holder holds.
        std::string now = readFile(dir_.path() / name), expected = bytes;
        if (name == "Status.par") {
            // Cuts the text of that one line out of both versions and leaves its line break, so
            // the rest of the file is still compared exactly. Without this the changed holder 198
            // would show up as a difference.
            const auto keep = [](std::string& text) {
                const auto at = text.find("Status.Test.FeedStepMM=");
                if (at != std::string::npos) text.erase(at, text.find('\n', at) - at);
            };
            keep(now);
            keep(expected);
        }
        EXPECT_EQ(now, expected) << name;
        std::istringstream lines(bytes);
        for (std::string line; std::getline(lines, line);) {
            // A holder written by mistake would have an empty name, and its line would begin with
            // "=".
            EXPECT_NE(line.find('='), 0u) << name;
        }
    }
    // The loop above looks only at files that existed before, so this one makes sure that the
    // changed holders created no further group file.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        if (entry.path().extension() == ".par") {
            EXPECT_TRUE(before.count(entry.path().filename().string()));
        }
}

// Compares the default and the value of each Motion key in four states per model: after the
// declaration, after a forced application, and after two more with the printing width at and just
// above the limit.
TEST_F(MotionAndHolders, MotionPresetsByModelNarrowAndWide) {
    // NaN can't be confused with a real preset, not even with 0. It is unequal to itself, so it
    // has to be recognised with std::isnan and not by comparison.
    constexpr double D = NAN;  // the declared default
    using Row = std::array<double, 15>;
    // Preset defaults of the Motion keys by model code 0 to 14 (models 10 and 11 narrow).
    const std::map<std::int32_t, Row> narrow = {
        {920, {3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600, 6000, 3600, 6000, 6000, 6000, 6000, 6000}},
        {921, {511, 511, 511, 511, 511, 511, 511, 511, 3850, 511, 6000, 6000, 5000, 5000, 6000}},
        {934, {100, 90, 100, 100, 90, 90, 90, 90, 15, 90, 15, 15, 15, 15, 15}},
        {932, {90, 90, 90, 90, 180, 120, 120, 180, D, 180, D, D, D, D, D}},
        {933, {115, 90, 115, 90, 140, 120, 120, 140, D, 140, D, D, D, D, D}},
        {938, {12, 6, 12, 6, 6, 6, 6, 8, D, 8, D, D, D, D, D}},
        {1098, {35, 52, 35, 51, 44, 63, 63, 44, 38, 44, 46, 46, 66, 48, 46}},
        {919, {D, D, D, D, D, 230, 230, D, D, D, D, D, D, D, D}},
        {922, {1310000, 1310000, 1310000, 325000, 211000, 325000, 325000, 211000, 65024, 211000, 65024, 65024, 2540,
               2540, 65024}},
        {182, {D, 0, D, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {955, {D, D, D, D, D, D, D, 0, -60000, 0, -60000, -60000, -3300, -5000, -60000}},
        {956, {D, D, D, D, D, D, D, 0, 13000, 0, 13000, 13000, 1000, 1000, 13000}},
        {958, {32570, 32570, 32570, 20104, 32570, 32570, 32570, 47070, 188631, 47070, 243737.081, 243737.081,
               42621.786, 80416, 243737.081}},
        {959, {511, 511, 511, 511, 511, 511, 511, 511, 1750, 511, 3000, 3000, 2000, 2000, 3000}},
        {962, {D, D, D, D, D, D, D, D, D, D, 20, 20, D, D, 20}},
        {963, {D, D, D, D, D, D, D, D, D, D, 100, 100, D, D, 100}},
        {966, {300, 300, 300, 70, 300, 300, 300, 200, D, 200, D, D, D, D, D}},
        {967, {200, 200, 200, 100, 200, 200, 200, 200, D, 200, D, D, D, D, D}},
        {968, {30, 30, 30, 30, 30, 30, 30, 30, 15, 30, 15, 15, 15, 15, 15}},
        {974, {2.2, 0.8, 2.2, 2.2, 0.8, 1.0, 1.0, 0.8, D, 0.8, 0.8, 0.8, D, D, 0.8}},
        {1010, {D, D, D, 50000, D, 25000, 25000, D, D, D, D, D, 15000, 15000, D}},
        {1011, {D, D, D, 70000, D, 35000, 35000, D, D, D, D, D, 10000, 10000, D}},
        {1009, {D, D, D, 43576, D, -1000, -1000, D, D, D, D, D, 3000, 3000, D}},
        {1008, {D, D, D, 544739, D, 270000, 270000, D, D, D, D, D, 120000, 85000, D}},
        {1013, {D, D, D, 300, D, 150, 150, D, D, D, D, D, 600, 600, D}},
        {1014, {D, D, D, 40, D, 30, 30, D, D, D, D, D, 50, 50, D}},
        {1012, {D, D, D, D, D, D, D, D, D, D, D, D, 1.42, 0.756, D}},
        {1017, {D, D, D, D, D, D, D, D, D, D, D, D, 0.8, 0.8, D}},
        {1015, {D, D, D, D, D, D, D, D, D, D, D, D, 10, 10, D}},
        {1016, {D, D, D, D, D, D, D, D, D, D, D, D, 7, 7, D}},
        {1037, {D, D, D, D, D, D, D, D, D, D, D, D, 4000, 4000, D}},
        {1038, {D, D, D, D, D, D, D, D, D, D, D, D, 2600, 2600, D}},
        {1039, {D, D, D, D, D, D, D, D, D, D, D, D, 4000, 4000, D}},
        // Forced rows only: not at declaration.
        {1042, {D, D, D, D, D, D, D, D, D, D, D, D, D, D, D}},
        {1059, {D, D, D, D, D, D, D, D, D, D, D, D, D, D, D}},
    };
    // What a forced application changes besides on a machine printing wider than 2300 mm.
    const std::map<int, std::map<std::int32_t, double>> forcedNarrow = {
        {10, {{1042, 0}, {1059, 0}}}, {11, {{1042, 0}, {1059, 0}}}, {14, {{1042, 0}, {1059, 0}}}};
    // On models 10 and 11 the wide machine replaces three narrow presets: 958 goes from 243737.081
    // to 141707.605, 962 from 20 to 10 and 963 from 100 to 30. Model 14 has the same entries as in
    // the narrow map, so its width makes no difference.
    const std::map<int, std::map<std::int32_t, double>> forcedWide = {
        {10, {{1042, 1}, {1059, 1}, {958, 141707.605}, {962, 10}, {963, 30}}},
        {11, {{1042, 1}, {1059, 1}, {958, 141707.605}, {962, 10}, {963, 30}}},
        {14, {{1042, 0}, {1059, 0}}}};

    // The expected value is settled in three steps, the later one winning: the default of the row,
    // the model's column in the preset table, then the extra map. For id 958 on a wide model 10
    // the column gives 243737.081 and the extra map turns it into 141707.605.
    auto check = [&](int code, const std::map<std::int32_t, double>& extra) {
        for (const Declared& d : motionRows()) {
            double want = d.row->def;
            if (d.id && narrow.count(d.id) && !std::isnan(narrow.at(d.id)[code])) want = narrow.at(d.id)[code];
            if (extra.count(d.id)) want = extra.at(d.id);
            const QVFparm* p = find(d.key.c_str());
            EXPECT_EQ(p->Default(), want) << "model " << code << " " << d.key;
            // SetValue() moves this value to 2300 and 2301 while its default stays, so only the
            // default can be compared.
            if (d.id != 940) {  // the width the test edits
                EXPECT_EQ(p->Value(), want) << "model " << code << " " << d.key;
            }
        }
    };
    for (int code = 0; code < 15; ++code) {
        model(code);
        check(code, {});
        // The winder type still has its declared 255 here, because its preset belongs to the
        // forced rows and isn't applied by the declaration.
        EXPECT_EQ(MotionParms.WinderType, 255);
        // The forced application on a narrow machine, then with the printing width edited from 2300 to 2301.
        ApplyModelPresets(true);
        check(code, forcedNarrow.count(code) ? forcedNarrow.at(code) : std::map<std::int32_t, double>{});
        // The limit itself still counts as narrow, so the expectation stays the same as before;
        // 2301 is the first wide width.
        ASSERT_TRUE(find("Motion.Carriage.PrintingWidth")->SetValue(2300));
        ApplyModelPresets(true);
        check(code, forcedNarrow.count(code) ? forcedNarrow.at(code) : std::map<std::int32_t, double>{});
        ASSERT_TRUE(find("Motion.Carriage.PrintingWidth")->SetValue(2301));
        EXPECT_EQ(MotionParms.CarriagePrintingWidth, 2301);
        ApplyModelPresets(true);
        check(code, forcedWide.count(code) ? forcedWide.at(code) : std::map<std::int32_t, double>{});
    }
    EXPECT_EQ(MotionParms.WinderType, 0);  // model 14 stays narrow
    // Declares model 10 from scratch, which discards the width left by the loop. The width must be
    // edited before the forced application, as that is when it decides between narrow and wide.
    model(10);
    ASSERT_TRUE(find("Motion.Carriage.PrintingWidth")->SetValue(2301));
    ApplyModelPresets(true);
    EXPECT_EQ(MotionParms.WinderType, 1);
    EXPECT_EQ(MotionParms.UnwinderType, 1);
    EXPECT_EQ(byId(1042)->TextCopy(), "Pneumatic");
}

// Writes through one parameter and reads through the other, in both orders, to show that neither
// keeps a value of its own.
TEST_F(MotionAndHolders, FeedStepIsOneVariableForTheHolderAndTheStatusKey) {
    // The Status group binds "Status.Test.FeedStepMM" (1337) to the holder's variable; until it is declared
    // here, a stand-in of the same form does.
    QVFparm* status = byId(1337);
    if (!status) {
        ResetParmRegistry();
        KeepParmInRegistry(
            new QVFparm("Status.Test.FeedStepMM", 0, 0, 8, &ValueHolderParms.TestFeedStepMM, 1337, "%.2lf"));
        DeclareApplicationParameters();
        status = byId(1337);
    }
    // Fetched only after the branch above, since its reset would leave an earlier pointer
    // referring to the old declaration.
    QVFparm* holder = byId(198);
    ASSERT_NE(status, nullptr);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(status->Bound(), holder->Bound());
    struct Step {
        QVFparm* first;
        QVFparm* last;
        const char* firstText;
        const char* lastText;
    };
    // The last write wins whichever side makes it: the holder takes 1.25, the status key takes
    // 2.50, and then the variable and both texts show 2.50. The final numbers are exact in binary,
    // so comparing them for equality is sound.
    for (const Step& s : {Step{holder, status, "1.25", "2.50"}, Step{status, holder, "3.75", "0.50"}}) {
        ASSERT_TRUE(s.first->SetText(s.firstText));
        ASSERT_TRUE(s.last->SetText(s.lastText));
        EXPECT_EQ(ValueHolderParms.TestFeedStepMM, std::stof(s.lastText));
        EXPECT_EQ(holder->TextCopy(), s.lastText);
        EXPECT_EQ(status->TextCopy(), s.lastText);
    }
}

// Tries texts at the edges of what the date field (232) and the time field (233) accept, then
// checks which number an accepted text turns into.
TEST_F(MotionAndHolders, DateAndTimeFields) {
    struct Case {
        std::int32_t id;
        // Digits without separators, as day, month, year or hour, minute, second. A short time is
        // filled with zeros on the right, so "12" means 120000.
        const char* text;
        bool accepted;
        const char* shown;  // display text when accepted
    };
    const Case cases[] = {
        {232, "290223", true, "29/02/23"},  // February has 29 days in every year
        {232, "290224", true, "29/02/24"},
        {232, "300223", false, nullptr},
        {232, "000000", true, "00/00/00"},
        {232, "311308", false, nullptr},    // month 13
        {232, "010107", false, nullptr},    // before 2008
        {232, "000108", false, nullptr},    // day 0
        {232, "310408", false, nullptr},    // April has 30
        {232, "311299", true, "31/12/99"},
        {233, "240000", false, nullptr},
        {233, "2360", false, nullptr},      // padded to 236000
        {233, "235960", false, nullptr},
        {233, "12", true, "12:00:00"},
        {233, "235959", true, "23:59:59"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QVFparm* p = byId(c.id);
        ASSERT_NE(p, nullptr);
        // Starts from a known valid entry, so that a refused text can be seen to leave the
        // previous one in place. The date used, 1 January 2008, is also the earliest that the
        // field takes apart from all zeros.
        ASSERT_TRUE(p->SetText(c.id == 232 ? "010108" : "010101"));
        const std::string before = p->TextCopy();
        EXPECT_EQ(p->SetText(c.text), c.accepted);
        // Only the chosen side is converted to a string, so the null in the refused cases is never
        // read.
        EXPECT_EQ(p->TextCopy(), c.accepted ? c.shown : before);
    }
    // Values: seconds of the day, and the calendar time of the day (local midnight) for a date.
    QVFparm* time = byId(233);
    ASSERT_TRUE(time->SetText("12"));
    EXPECT_EQ(time->Value(), 12 * 3600);
    ASSERT_TRUE(time->SetText("010203"));
    // "010203" gives 3600 + 120 + 3 = 3723 seconds.
    EXPECT_EQ(time->Value(), 3600 + 2 * 60 + 3);
    QVFparm* date = byId(232);
    ASSERT_TRUE(date->SetText("000000"));
    // All zeros is accepted as a whole although day 0 is refused in any other date of the table,
    // and it has the value 0.
    EXPECT_EQ(date->Value(), 0);
    for (const char* text : {"290223", "010108", "311299", "150650"}) {
        ASSERT_TRUE(date->SetText(text));
        std::tm tm{};
        // The first two numbers are cut out before the conversion, because std::atoi would
        // otherwise read on through the digits that follow. The year stands last and needs no cut.
        tm.tm_mday = std::atoi(std::string(text, 2).c_str());
        tm.tm_mon = std::atoi(std::string(text + 2, 2).c_str()) - 1;
        // std::tm counts years from 1900, so 23 becomes 123 for 2023 and 99 becomes 199 for 2099.
        tm.tm_year = 100 + std::atoi(text + 4);
        // Asks for standard time, so the June date is worked out by the same rule as the January
        // one.
        tm.tm_isdst = 0;
        // std::mktime carries surplus days over, so 29 February 2023, which the field accepts, is
        // expected to have the value of 1 March 2023.
        EXPECT_EQ(date->Value(), static_cast<double>(std::mktime(&tm))) << text;
    }
}

TEST_F(MotionAndHolders, DefaultsOutsideTheirRangeAreThePartsList) {
    // Keyed (Settings and Motion) defaults below or above their range after the declaration, by model.
    for (int code = 0; code < 15; ++code) {
        // Declared anew for each model, because the presets decide which defaults end up outside
        // their range.
        model(code);
        std::set<std::string> outside;
        for (const Declared& d : motionRows()) {
            const QVFparm* p = find(d.key.c_str());
            // Equal limits stand for no range, so such a parameter can't be outside it.
            if (p->Min() != p->Max() && (p->Default() < p->Min() || p->Default() > p->Max())) outside.insert(d.key);
        }
        for (const ParmRow& row : SettingsRows()) {
            // Text parameters are passed over, since numeric limits say nothing about them.
            const QVFparm* p = find(row.key);
            if (!p->IsText() && p->Min() != p->Max() && (p->Default() < p->Min() || p->Default() > p->Max()))
                outside.insert(row.key);
        }
        std::set<std::string> want;
        // True for codes 8 and 10 to 14; code 9 belongs with the lower ones. The ramp of these
        // models is 0, as the next test shows for model 12, while the smallest entry accepted is
        // 20.
        const bool pmu = code == 8 || code >= 10;
        if (pmu) want.insert({"Motion.Carriage.DecelerationRamp", "Motion.Carriage.MinimumThreshold"});
        if (code == 8 || code == 12 || code == 13) want.insert("Motion.Belt.KExtraction");
        EXPECT_EQ(outside, want) << "model " << code;
    }
    // Value holders: only the four voltages of each head, 0 below 20 to 24.
    int holders = 0;
    for (const Declared& d : valueHolderRows()) {
        const QVFparm* p = byId(d.id);
        if (p->Min() != p->Max() && (p->Default() < p->Min() || p->Default() > p->Max())) {
            ++holders;
            EXPECT_GE(d.id, 658);
            EXPECT_LT(d.id, 658 + 256);
        }
    }
    // 8 * 8 * 4 sub-values, with the ids 658 to 913.
    EXPECT_EQ(holders, 256);
}

// Follows a default that lies outside its range through loading, conversion and entry by hand.
TEST_F(MotionAndHolders, ADecelerationRampBelowItsMinimumNeverReachesTheDrive) {
    // Model 12 without "Motion.par": the ramp stays 0 and the machine keeps its previous one.
    model(12);
    Load();
    QVFparm* ramp = find("Motion.Carriage.DecelerationRamp");
    ASSERT_NE(ramp, nullptr);
    // Loading without a file leaves the default as it is, even though the same 0 is refused when
    // entered as text.
    EXPECT_EQ(ramp->Value(), 0);
    EXPECT_EQ(MotionParms.CarriageDecelerationRamp, 0);
    // The second argument is the ramp in force, and it comes back unchanged for the unusable 0.
    // With 20, further down, the result is 100000 / 20 = 5000 and the 250 no longer matters.
    EXPECT_EQ(RampValue(ramp->Value(), 250, ramp->Name()), 250);
    // Entering 0 afterwards is refused; a value in range is taken.
    EXPECT_FALSE(ramp->SetText("0"));
    EXPECT_FALSE(ramp->SetText("19"));
    EXPECT_TRUE(ramp->SetText("20"));
    EXPECT_EQ(MotionParms.CarriageDecelerationRamp, 20);
    EXPECT_EQ(RampValue(ramp->Value(), 250, ramp->Name()), 100000 / 20);
}

// One of the four lines names a declared Motion key and must take effect. The other three must
// change nothing and leave one log message each.
TEST_F(MotionAndHolders, MotionFileLinesOfHoldersOrOtherGroupsAreIgnored) {
    {
        // The bare name works because the working directory is the parameter folder. The stream
        // closes at the end of this block, so the lines are on disk before Load() reads them.
        std::ofstream out("Motion.par", std::ios::binary);
        out << "Motion.Belt.SlowSpeed=7\n"
            << "198=5\n"                       // a value holder's id
            << "Settings.Belt.IRpower=40\n"    // a key of another group
            << "Motion.NoSuch.Key=1\n";
    }
    // Has to exist before Load() so that the messages of the loading are caught.
    qvtest::LogRingCapture log;
    Load();
    EXPECT_EQ(MotionParms.BeltSlowSpeed, 7);
    EXPECT_EQ(ValueHolderParms.TestFeedStepMM, 0);
    // Still 30 and not the 40 from the file, although the key is a declared one: a group file sets
    // only keys of its own group.
    EXPECT_EQ(SettingsParms.BeltIRpower, 30);
    EXPECT_EQ(QVFparm::Find("198"), &ParmFallback);
    EXPECT_EQ(QVFparm::Find("Motion.NoSuch.Key"), &ParmFallback);
    int ignored = 0;
    for (const std::string& line : log.Texts()) ignored += line.find("ignored") != std::string::npos;
    EXPECT_EQ(ignored, 3);
}

// Checks how declared defaults appear as text for model 0, including number formats, units and
// choices shown by name.
TEST_F(MotionAndHolders, TextsOfMotionKeys) {
    struct Case {
        const char* key;
        const char* text;
    };
    for (const Case& c : {Case{"Motion.ExtUnwinder.pid_ki", "-0.000"}, Case{"Motion.ExtWinder.pid_ki", "-0.000"},
                          Case{"Motion.PressureRoll.Kspeed", "0.350"}, Case{"Motion.WinderBigRoll.Ki", "0.0009"},
                          Case{"Motion.Carriage.InkTanksHeight", "35 cm"}, Case{"Motion.Winder.Type", "255"},
                          Case{"Motion.Belt.RE3MotorLocation", "Left"},
                          Case{"Motion.CarriageLamps.Installed", "Not installed"}}) {
        QVFparm* p = find(c.key);
        ASSERT_NE(p, nullptr) << c.key;
        EXPECT_EQ(p->TextCopy(), c.text) << c.key;
    }
    // The double nearest to the float 0.35, so a comparison with a plain 0.35 would fail; the same
    // holds for the minimum of 0.1 below.
    EXPECT_EQ(find("Motion.PressureRoll.Kspeed")->Default(), 0.3499999940395355);
    EXPECT_EQ(find("Motion.PressureRoll.Kspeed")->Min(), 0.10000000149011612);
    // Looks at the sign bit because negative zero compares equal to zero, so an ordinary
    // comparison couldn't explain the minus sign in "-0.000".
    EXPECT_TRUE(std::signbit(MotionParms.ExtWinderpid_ki));
    // The lamps and a few others are read by key only.
    EXPECT_EQ(find("Motion.CarriageLamps.Size")->Bound(), nullptr);
    EXPECT_EQ(find("Motion.Belt.MaxJogSpeedPercent")->Bound(), nullptr);
    EXPECT_NE(find("Motion.PressureRoll.PendulumSpeed")->Bound(), nullptr);
}
