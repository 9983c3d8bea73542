// Parameter backups: the file list, the names, and restores (what they write, refuse and reload), with a
// Python reader as the independent check of the image.
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "app/data/backup_list.h"
#include "app/data/head_list.h"
#include "app/data/head_records.h"
#include "app/data/record_file.h"
#include "app/data/usage_counters.h"
#include "app/kvr_app.h"
#include "data_fixture.h"
#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "state/print_engine_state.h"

namespace {

namespace fs = std::filesystem;

// Puts the program's name in front of the switches, as on a real command line, and sets the model
// name directly, so backup names start with "YQ-1800" without a model being selected.
class App : public KvrApp {
public:
    explicit App(std::vector<std::string> switches = {}) {
        switches.insert(switches.begin(), "ORUfw64");
        ParseCommandLine(switches);
        SetMachineModelName("YQ-1800");
    }
};

// Gives each test a data folder and two live parameters, one text and one number, bound to members
// of the fixture.
class Backups : public datatest::DataFolder {
protected:
    void SetUp() override {
        DataFolder::SetUp();
        ResetParmRegistry();
        SetParmFolder("");
        // An hour is far longer than a test, so the timed saver does not write parameter files in
        // between; saves happen when a test asks for them.
        SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});
        printerName_ = std::make_unique<QVFparm>("Settings.PrinterName", "", printer_, 228, "%s", "");
        speed_ = std::make_unique<QVFparm>("Motion.Speed", 0, 5, 100, &speed_value_, 0, "%.0lf");
        Load();
    }
    void TearDown() override {
        // JobState is shared by the whole process. A test that leaves it at 5 would make the
        // restores of later tests be refused.
        JobState = 0;
        ResetParmRegistry();
        printerName_.reset();
        speed_.reset();
        DataFolder::TearDown();
    }
    static void write(const fs::path& path, const std::string& bytes) {
        // A bare file name has no parent, and an empty path must not go to create_directories.
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A folder's files, path -> bytes.
    static std::map<std::string, std::string> filesBelow(const fs::path& folder) {
        // Keys are relative paths with forward slashes and folders are left out. The map sorts
        // them, so the order in which the folder is walked does not affect a comparison.
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file()) files[fs::relative(e.path(), folder).generic_string()] = bytesOf(e.path());
        return files;
    }
    // A backup of the working folder's files written to path.
    void backupTo(App& app, const std::string& path) {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        auto image = app.BuildBackup();
        ASSERT_NE(image, nullptr);
        ASSERT_TRUE(app.WriteBackup(path, image, true));
    }
    // An image of the given entries (packed from folder) as file bytes.
    static std::string imageOf(const std::vector<std::string>& paths, const fs::path& folder) {
        // Bypasses the application's file list, so an image can carry paths that a normal backup
        // would not. The table is passed without a length, so the empty row at its end must stay.
        std::vector<backup::BackupEntry> table;
        for (const auto& p : paths) table.push_back(backup::makeBackupRow(p, p));
        table.push_back(backup::BackupEntry{});
        auto image = backup::PackBackup("x", table.data(), folder);
        const auto bytes = backup::BackupImageBytes(*image);
        return std::string(bytes.begin(), bytes.end());
    }

    char printer_[64] = {};
    double speed_value_ = 0;
    std::unique_ptr<QVFparm> printerName_, speed_;
};

}  // namespace

TEST_F(Backups, FileListHasTheFixedRowsThenOneRowPerMediaPreset) {
    // Created out of order, so that the sorted result below is the work of MediaFiles and not of
    // the order of creation.
    for (const char* name : {"Silk", "Cotton", "Wool"}) write(fs::path("Media") / name, name);
    write("Media/.hidden", "x");
    const std::vector<std::string> media = backuplist::MediaFiles();
    EXPECT_EQ(media, (std::vector<std::string>{"Cotton", "Silk", "Wool"}));
    const std::vector<backup::BackupEntry> rows = backuplist::Build(media);
    // 23 fixed rows, 3 presets and the empty end row: the presets take rows 23 to 25 and the end
    // is row 26.
    ASSERT_EQ(rows.size(), 23u + 3u + 1u);
    for (int i = 0; i < backuplist::kFixedRowCount; ++i) {
        EXPECT_EQ(backup::entryPath(rows[i]), backuplist::kFixedRows[i].path);
        EXPECT_EQ(backup::entryTitle(rows[i]), backuplist::kFixedRows[i].caption);
    }
    EXPECT_EQ(backup::entryPath(rows[0]), "[TITLE]");
    EXPECT_EQ(backup::entryPath(rows[21]), "[COLUMN]");
    EXPECT_EQ(backup::entryTitle(rows[22]), "Media settings");
    EXPECT_EQ(backup::entryPath(rows[23]), "Media/Cotton");
    EXPECT_EQ(backup::entryTitle(rows[23]), "Cotton");
    EXPECT_EQ(backup::entryPath(rows[25]), "Media/Wool");
    EXPECT_EQ(rows[26].path[0], 0);
    // A name whose path would not fit a row is left out rather than cut into another name.
    EXPECT_EQ(backuplist::Build({std::string(40, 'n')}).size(), 24u);
}

TEST_F(Backups, NamesWithAndWithoutPrinterName) {
    App app;
    std::string name, extensions;
    EXPECT_EQ(app.GetBackupName(name, extensions), 0);
    EXPECT_EQ(name, "YQ-1800");
    EXPECT_EQ(extensions, ".yqbk,.yqx");
    // The name is put together on each call, so the same app object picks up the changed
    // parameter.
    printerName_->SetText("Line 2");
    app.GetBackupName(name, extensions);
    EXPECT_EQ(name, "YQ-1800-Line 2");
}

TEST_F(Backups, BackupThenRestoreGivesTheSameFiles) {
    datatest::FakeWriteFilter filter;
    printerName_->SetText("Line 2");
    // The length is given for users.dat because its third byte is zero, which would otherwise end
    // the string. The other binary files are filled with one repeated byte.
    const std::map<std::string, std::string> original = {
        {"Motion.par", "Motion.Speed=5\n"}, {"users.dat", std::string("\x01\x02\x00\x03", 4)},
        {"heads.dat", std::string(496, '\x11')}, {"envlog.dat", std::string(16, '\x22')},
        {"events.log", std::string(128, 'e')}, {"Media/Cotton", "cotton"}, {"Media/Silk", "silk"},
    };
    for (const auto& [path, bytes] : original) write(path, bytes);
    // These two files lie in the same folder but must stay out of the image; admins.dat must also
    // survive the restore unchanged.
    write("admins.dat", "admins");
    write("other.txt", "not in a backup");
    App app;
    backupTo(app, "machine.yqbk");

    // The independent reader lists the image and takes the files out of it.
    const qvtest::CommandResult listed =
        qvtest::run("python3 " QV_TEST_DIR "/data/backup_read.py machine.yqbk extracted 2>&1");
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    // The image carries the printer's name alone, without the model. 15 is the byte count of
    // "Motion.Speed=5" with its line end.
    EXPECT_NE(listed.output.find("name Line 2\n[TITLE] 0 Parameters and settings\nMotion.par 15 "), std::string::npos)
        << listed.output;
    EXPECT_NE(listed.output.find("[COLUMN] 0 \n[TITLE] 0 Media settings\nMedia/Cotton 6 Cotton\nMedia/Silk 4 Silk\n"),
              std::string::npos)
        << listed.output;
    EXPECT_EQ(listed.output.find("admins"), std::string::npos);
    // Comparing whole maps catches extra files as well as missing or altered ones.
    EXPECT_EQ(filesBelow("extracted"), original);

    // Every file is altered and one then deleted, so the restore has to both overwrite and create.
    for (const auto& [path, bytes] : original) write(path, "changed");
    fs::remove("heads.dat");
    std::string error;
    // An empty selection restores all entries, unlike a selection filled with zeros, which skips
    // them.
    ASSERT_TRUE(app.RestoreBackup("machine.yqbk", {}, error)) << error;
    for (const auto& [path, bytes] : original) EXPECT_EQ(bytesOf(path), bytes) << path;
    EXPECT_EQ(bytesOf("admins.dat"), "admins");
    EXPECT_EQ(filter.CommitsOf("heads.dat"), 1);

    // A selection writes only its entries (0 skips one): Motion.par is entry 1.
    write("Motion.par", "changed");
    write("users.dat", "changed");
    // Indexed by row with the title rows counted, so index 0 is the first [TITLE]. 40 is more than
    // the 25 rows that the fixed list and two presets can give.
    std::vector<std::uint8_t> selection(40, 0);
    selection[1] = 1;
    ASSERT_TRUE(app.RestoreBackup("machine.yqbk", selection, error)) << error;
    EXPECT_EQ(bytesOf("Motion.par"), original.at("Motion.par"));
    EXPECT_EQ(bytesOf("users.dat"), "changed");
}

TEST_F(Backups, RestoreRefusedWhileAJobIsActive) {
    write("Motion.par", "Motion.Speed=5\n");
    App app;
    backupTo(app, "machine.yqbk");
    write("Motion.par", "changed");
    // Tried with everything selected and with the empty selection, since both ask for a full
    // restore and both must be refused before a file is touched.
    for (const std::vector<std::uint8_t>& selection : {std::vector<std::uint8_t>(40, 1), std::vector<std::uint8_t>{}}) {
        JobState = 5;
        std::string error;
        EXPECT_FALSE(app.RestoreBackup("machine.yqbk", selection, error));
        EXPECT_EQ(error, "Printer is not idle!");
        EXPECT_EQ(bytesOf("Motion.par"), "changed");
    }
}

TEST_F(Backups, RestoreWritesOnlyTheFilesABackupCarries) {
    // Packed from a folder of its own, then restored into the working folder "work".
    const fs::path source = fs::absolute("src/source");
    const std::vector<std::string> paths = {"Settings.par", "admins.dat",  "ADMINS.DAT",  "./admins.dat",
                                            "cop40un6.so",  "../x",        "C:/QV-Shell/QV-Shell.exe",
                                            "Media/Cotton", "printjobs4.dat", "Media/../y"};
    // Below src/source the path "../x" lands in src/x. The x beside "work" that the last check
    // looks for could therefore come only from the restore.
    for (const auto& p : paths) write(source / p, "new " + p);
    const std::string image = imageOf(paths, source);
    fs::create_directories("work");
    fs::current_path("work");
    // Both spellings exist beforehand with contents of their own, so a restore over either one
    // would show.
    write("admins.dat", "admins");
    write("ADMINS.DAT", "ADMINS");
    App app;
    write("image.yqbk", image);
    std::string error;
    // Entries that may not be written are passed over without making the restore fail.
    EXPECT_TRUE(app.RestoreBackup("image.yqbk", {}, error)) << error;
    // Of the ten packed paths only Settings.par, Media/Cotton and printjobs4.dat arrive; the other
    // three files were in the folder before.
    EXPECT_EQ(filesBelow("."), (std::map<std::string, std::string>{
                                   {"ADMINS.DAT", "ADMINS"},
                                   {"Media/Cotton", "new Media/Cotton"},
                                   {"Settings.par", "new Settings.par"},
                                   {"admins.dat", "admins"},
                                   {"image.yqbk", image},
                                   {"printjobs4.dat", "new printjobs4.dat"},
                               }));
    EXPECT_FALSE(fs::exists("../x"));
}

TEST_F(Backups, DamagedBackupsWriteNothing) {
    const fs::path source = fs::absolute("source");
    write(source / "Settings.par", std::string(3000, 's'));
    write(source / "Media/Cotton", "cotton");
    const std::string image = imageOf({"Settings.par", "Media/Cotton"}, source);
    // A path of 36 characters without its end: the second entry's path field filled up.
    std::string unended = image;
    // 48 bytes of header and 88 of the first entry put the second entry at offset 136. The text is
    // exactly 36 characters and is copied without its closing zero, so the field has no end.
    std::memcpy(unended.data() + 48 + 88, "Media/CottonCottonCottonCottonCotton", 36);
    std::string beyond = image;
    const std::int16_t count = 1000;
    // The entry count is a 16-bit value at offset 2. 1000 entries of 88 bytes would need 88,000
    // bytes, more than the file has.
    std::memcpy(beyond.data() + 2, &count, 2);
    struct Case {
        const char* name;
        std::string bytes;
        bool result;
    };
    // 20 bytes end inside the 48-byte header; 148 end 12 bytes into the second entry. The unended
    // path is the one case where the restore as a whole still succeeds.
    const Case cases[] = {
        {"cut in the header", image.substr(0, 20), false},
        {"cut in the entries", image.substr(0, 48 + 100), false},
        {"cut in the stream", image.substr(0, image.size() - 10), false},
        {"count beyond the file", beyond, false},
        {"path without end", unended, true},
    };
    fs::create_directories("work");
    fs::current_path("work");
    App app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("image.yqbk", c.bytes);
        std::string error;
        EXPECT_EQ(app.RestoreBackup("image.yqbk", {}, error), c.result);
        if (!c.result) {
            EXPECT_FALSE(error.empty());
        }
        // Holds for the successful case too: the entry with the unended path must not create even
        // its folder.
        EXPECT_FALSE(fs::exists("Media"));
        // Settings.par is itself undamaged in these images, so its absence shows that a refused
        // restore does not stop halfway with some files written.
        if (!c.result) {
            EXPECT_FALSE(fs::exists("Settings.par"));
        }
        // Clears what a successful case may have written, so that the next case starts without it;
        // removing an absent file is no error.
        fs::remove("Settings.par");
    }
}

TEST_F(Backups, OnTheMachineNothingOfThisRunWritesOverRestoredFiles) {
    datatest::FakeWriteFilter filter;
    const std::string counters(sizeof(UsageCounters), '\x05');
    write("counters2.dat", counters);
    write("heads.dat", std::string(496, '\x00'));
    write("Motion.par", "Motion.Speed=7\n");
    write("envlog.dat", std::string(8, '\x01'));
    // Without "-simulator" the app counts as the machine, where memory still holds the values from
    // before the restore and a later save could put them back.
    App app;
    backupTo(app, "machine.yqbk");
    std::string error;
    ASSERT_TRUE(app.RestoreBackup("machine.yqbk", {}, error)) << error;

    // Samples still go on after the restored ones ...
    app.ambientTemperature = 20;
    app.ambientHumidity = 40;
    EXPECT_TRUE(app.AppendEnvLog(1700000100));
    // The 8 restored bytes and one new sample of 8.
    EXPECT_EQ(datafile::SizeOf("envlog.dat"), 16);
    // ... while nothing writes over a restored file.
    app.counters.PowerCycles = 99;
    app.SaveCounters();
    app.SaveHeads();
    speed_->SetValue(42);
    QVFparm::Save(true);
    EXPECT_EQ(bytesOf("counters2.dat"), counters);
    EXPECT_EQ(bytesOf("heads.dat"), std::string(496, '\x00'));
    EXPECT_EQ(bytesOf("Motion.par"), "Motion.Speed=7\n");
}

TEST_F(Backups, TheSimulatorReloadsWhatItRestored) {
    HeadRecord head{};
    head.serial = 12345678;
    write("heads.dat", std::string(reinterpret_cast<const char*>(&head), sizeof head));
    write("Motion.par", "Motion.Speed=7\n");
    App app({"-simulator"});
    backupTo(app, "machine.yqbk");
    // With the file gone the load leaves an empty list, so the one head found at the end can come
    // only from the restore. The speed of 42 does the same for the parameter.
    fs::remove("heads.dat");
    InstalledHeadList.Load(HeadList::kFile);
    ASSERT_EQ(InstalledHeadList.count, 0u);
    speed_->SetValue(42);

    qvf::CallLog log;
    app.SetCallLog(&log);
    std::string error;
    ASSERT_TRUE(app.RestoreBackup("machine.yqbk", {}, error)) << error;
    // The log is declared after the app and so destroyed before it; the app must not keep its
    // address.
    app.SetCallLog(nullptr);
    // Compares the order as well as the calls: parameters are reloaded first and events last.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Reload(parameters)", "ReloadInks(0)", "Reload(print jobs)",
                                                     "Reload(counters)", "LoadHeads", "Reload(events)"}));
    EXPECT_EQ(speed_value_, 7);
    EXPECT_EQ(InstalledHeadList.count, 1u);
    // The text is derived from the serial number on loading: 12345678 becomes two groups of four
    // digits.
    EXPECT_STREQ(InstalledHeadList.records[0].serialText, "1234-5678");
    // The simulator holds nothing back.
    app.SaveHeads();
    EXPECT_EQ(datafile::SizeOf("heads.dat"), 496);
    // The head list is shared by the whole process; loading a file that does not exist empties it
    // for the next test.
    InstalledHeadList.Load("missing.dat");
}
