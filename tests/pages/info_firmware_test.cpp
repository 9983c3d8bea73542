// The firmware, counters and backup page: the removable drive and its lists, backup and restore through the
// application's own writer and reader, package install, counter resets, identity edits, the versions'
// columns, and the package upload to the auxiliary unit (a Python peer in a private network namespace).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/kvr_app.h"
#include "frameworklib/core/backup/backup_image.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "info_pages_test.h"
#include "netns.h"
#include "page_bench.h"
#include "pages/info_firmware_page.h"
#include "pages/vluxtor_upload.h"
#include "platform/drives/drive_map.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

using infotest::Answer;
using infotest::ChoosePopupRow;
using infotest::Oracle;
using pagetest::PageBench;

// The time sets the date in backup names: with the clock held here in UTC, the name carries
// 241004.
constexpr std::int64_t kNoon = 20000LL * 86400 + 43200;  // 4 October 2024, 12:00

// The removable drives D: to J: as folders of the bench that do not exist until a test makes them, and C: as
// the bench's own folder.
class Drives {
public:
    // Program paths such as E:/file then lead into the bench's folder. Mapping a letter creates
    // nothing, so a drive counts as absent until Insert makes its folder.
    explicit Drives(const fs::path& folder) : folder_(folder) {
        for (char letter = 'D'; letter <= 'J'; ++letter) qv::platform::setDriveRoot(letter, Of(letter).string());
        qv::platform::setDriveRoot('C', folder.string());
    }
    // The roots are set through free functions and outlast this object, so every letter set by the
    // constructor is set again here. Tests declare Drives after the bench, which makes this run
    // while the bench still exists.
    ~Drives() {
        for (char letter = 'C'; letter <= 'J'; ++letter) qv::platform::setDriveRoot(letter, "");
    }
    fs::path Of(char letter) const { return folder_ / fmt::format("drive_{}", letter); }
    // Can be called again for a drive that is already there; its files stay.
    fs::path Insert(char letter) const {
        fs::create_directories(Of(letter));
        return Of(letter);
    }
    void Remove(char letter) const { fs::remove_all(Of(letter)); }

private:
    fs::path folder_;
};

// The cast is unchecked: the page must be registered under this name and be of this class, so a
// bench has to exist before the first call.
UI_PAGE_Info_Firmware& page() { return *static_cast<UI_PAGE_Info_Firmware*>(QVFpage::Find("Info_Firmware")); }

// The spaces around the field make it match as a whole word of the dump, so a longer value that
// starts with 1 does not count as visible.
bool visible(const PageBench& bench, int id) { return bench.Dump(id).find(" vis=1 ") != std::string::npos; }


// The command on another thread (its message boxes open there), answered by answer on this one.
template <class Answer>
void command(PageBench& bench, int id, Answer answer) {
    // Result waits for the command to return, so whatever the answering lambda captured by
    // reference is still alive. Pump comes after it, so that the checks which follow see the page
    // as the command left it. An answer missing from the lambda leaves a box open and the command
    // waiting.
    auto done = bench.Aside([id] { return page().OnCommand(id, false); });
    answer();
    EXPECT_TRUE(bench.Result(done)) << id;
    bench.Pump();
}

// Name, size and time of every file of the working folder (the drives left out).
std::string folderState(const fs::path& folder) {
    std::string state;
    for (const fs::directory_entry& f : fs::recursive_directory_iterator(folder)) {
        // The drives lie inside the same folder and are changed by the tests themselves, so any
        // path containing drive_ is skipped.
        if (!f.is_regular_file() || f.path().string().find("drive_") != std::string::npos) continue;
        // The write time is included so that a file rewritten with the same length still changes
        // the text.
        state += fmt::format("{} {} {}\n", f.path().string(), f.file_size(),
                             f.last_write_time().time_since_epoch().count());
    }
    return state;
}

// Searches the whole trace, which these tests do not clear. Once a loop has ended with a result
// this stays true, so checks that nothing ended must come before the step that does end it.
bool ended(PageBench& bench, int result) {
    return !bench.Trace().Lines(fmt::format("EndModalLoop({})", result)).empty();
}

}  // namespace

TEST(InfoFirmware, TheRemovableDriveAndItsLists) {
    PageBench bench;
    Drives drives(bench.Folder());
    ASSERT_TRUE(bench.Show("Info_Firmware"));
    for (int id : {158, 159, 160}) EXPECT_FALSE(visible(bench, id)) << id;

    const fs::path e = drives.Insert('E');
    // The page looks for drives on its tick. An empty drive is enough for the backup button 159,
    // while restore 160 and install 158 need files to offer.
    bench.Tick();
    EXPECT_EQ(page().Drive(), 'E');
    EXPECT_TRUE(visible(bench, 159));
    EXPECT_FALSE(visible(bench, 160));
    EXPECT_FALSE(visible(bench, 158));

    // Written from b39 down to b00, so the order of creation is the reverse of the order expected
    // in the list. Of the 40 files the list keeps the first 32 by name, b00 to b31.
    for (int i = 0; i < 40; ++i) qvtest::writeFile(e / fmt::format("b{:02}.yqbk", 39 - i), "x");
    qvtest::writeFile(e / "old.yqx", "x");
    // Three of the five are offered: setup.exe has none of the accepted name beginnings and QV
    // ZOD.txt is not an exe.
    for (const char* name : {"QV ZOD-7.exe", "QV-CalorA-2.exe", "Vluxtor-3.exe", "setup.exe", "QV ZOD.txt"})
        qvtest::writeFile(e / name, "package");
    bench.Tick();
    EXPECT_TRUE(visible(bench, 160));
    EXPECT_TRUE(visible(bench, 158));
    ASSERT_EQ(page().Backups().size(), 32u);
    EXPECT_EQ(page().Backups().front().name, "b00.yqbk");
    EXPECT_EQ(page().Backups().back().name, "b31.yqbk");
    std::vector<std::string> packages;
    for (const FileListEntry& f : page().Packages()) packages.push_back(f.name);
    EXPECT_EQ(packages, (std::vector<std::string>{"QV ZOD-7.exe", "QV-CalorA-2.exe", "Vluxtor-3.exe"}));

    // D: comes first; once both are gone the drive found stays while the page is shown.
    drives.Insert('D');
    // The new drive is empty, so the lists taken from E: are replaced by empty ones and the
    // restore button goes.
    bench.Tick();
    EXPECT_EQ(page().Drive(), 'D');
    EXPECT_FALSE(visible(bench, 160));
    drives.Remove('D');
    drives.Remove('E');
    bench.Tick();
    EXPECT_EQ(page().Drive(), 'D');
    EXPECT_TRUE(visible(bench, 159));
    EXPECT_FALSE(visible(bench, 158));
    // Shown again, the page starts without a drive.
    ASSERT_TRUE(bench.Show("Info_Firmware"));
    EXPECT_EQ(page().Drive(), 0);
    EXPECT_FALSE(visible(bench, 159));
}

TEST(InfoFirmware, BackupFileNames) {
    struct Case {
        char drive;
        const char* id;
        const char* expected;
    };
    // Characters that cannot stand in a Windows file name each become one underscore: the third id
    // holds seven of them and gets seven underscores. An empty id still leaves the space before
    // the date.
    const Case cases[] = {
        {'E', "AB12", "E:/AB12 241004.yqbk"},
        {'D', "AB/12", "D:/AB_12 241004.yqbk"},
        {'E', "a\\b|c<d>e*f?g:h", "E:/a_b_c_d_e_f_g_h 241004.yqbk"},
        {'J', "", "J:/ 241004.yqbk"},
    };
    for (const Case& c : cases) EXPECT_EQ(UI_PAGE_Info_Firmware::BackupFileName(c.drive, c.id, "241004"), c.expected);
}

TEST(InfoFirmware, BackupIsReadBackAndRestoreEndsTheLoopWithSeven) {
    const infotest::UtcZone utc;
    PageBench bench;
    Drives drives(bench.Folder());
    // The clock and the zone are both fixed; otherwise the date in the file name would depend on
    // the day and place of the run.
    infotest::WallClock clock(kNoon);
    std::snprintf(bench.App().info.ManufacturingID, sizeof bench.App().info.ManufacturingID, "%s", "AB12");
    const fs::path e = drives.Insert('E');
    ASSERT_TRUE(bench.Show("Info_Firmware"));

    command(bench, 159, [&] {
        EXPECT_TRUE(Answer(bench, "Backup done.", 0));
    });
    const fs::path written = e / "AB12 241004.yqbk";
    ASSERT_TRUE(fs::exists(written));
    std::string error;
    // Reading the file back with the program's own reader shows that the backup is complete, which
    // its mere existence would not.
    const std::unique_ptr<backup::BackupImage> image = backup::ReadBackup(written, error);
    ASSERT_NE(image, nullptr) << error;
    EXPECT_FALSE(image->entries.empty());

    // A damaged backup (first by name) is refused and nothing ends.
    qvtest::writeFile(e / "AA damaged.yqbk", "not a backup");
    // The tick takes the new file into the list. "AA damaged" sorts before "AB12", so row 0 is the
    // damaged backup and row 1 the good one in all the choices below.
    bench.Tick();
    ASSERT_EQ(page().Backups().size(), 2u);
    const std::string before = folderState(bench.Folder());
    // Three steps in order: the row, the confirmation answered with 1 for yes, and the failure
    // message. The folder is compared afterwards because a restore that failed halfway could
    // already have replaced files.
    command(bench, 160, [&] {
        EXPECT_TRUE(ChoosePopupRow(bench, 0));
        EXPECT_TRUE(Answer(bench, "Restoring parameters from", 1));
        EXPECT_TRUE(Answer(bench, "Restore failed!", 0));
    });
    EXPECT_FALSE(ended(bench, 7));
    EXPECT_EQ(folderState(bench.Folder()), before);

    // "No" restores nothing.
    command(bench, 160, [&] {
        EXPECT_TRUE(ChoosePopupRow(bench, 1));
        EXPECT_TRUE(Answer(bench, "Restoring parameters from", 0));
    });
    EXPECT_FALSE(ended(bench, 7));

    // The drive pulled out between the list and the touch.
    fs::rename(e, bench.Folder() / "pulled");
    command(bench, 159, [&] {
        EXPECT_EQ(infotest::BoxText(bench, "Backup failed!"), "Backup failed!");
        EXPECT_TRUE(bench.AnswerBox(0));
    });
    // Put back with its files, since the last restore needs the good backup again.
    fs::rename(bench.Folder() / "pulled", e);

    // Ending the loop closes the panel's modal windows: last.
    command(bench, 160, [&] {
        EXPECT_TRUE(ChoosePopupRow(bench, 1));
        EXPECT_TRUE(Answer(bench, "Restoring parameters from", 1));
    });
    EXPECT_TRUE(ended(bench, 7));
}

TEST(InfoFirmware, PackageInstallCopiesWholeThenEndsWithFive) {
    PageBench bench;
    Drives drives(bench.Folder());
    const fs::path e = drives.Insert('E');
    // All 100000 bytes are compared after the copy, so a copy cut short would be noticed.
    const std::string package(100000, 'p');
    qvtest::writeFile(e / "QV ZOD-7.exe", package);
    ASSERT_TRUE(bench.Show("Info_Firmware"));
    ASSERT_TRUE(visible(bench, 158));

    // A copy that cannot be made is shown and the page stays.
    qvtest::writeFile(bench.Folder() / "Updates", "a file where the folder belongs");
    // A plain file named Updates stands where the folder is needed, so the folder cannot be made.
    // The user has already confirmed by then, yet the loop must not end, because there would be no
    // package to install.
    command(bench, 158, [&] {
        EXPECT_TRUE(ChoosePopupRow(bench, 0));
        EXPECT_TRUE(Answer(bench, "Installing QV ZOD-7.exe", 1));
        EXPECT_TRUE(Answer(bench, "Copy failed!", 0));
    });
    EXPECT_FALSE(ended(bench, 5));

    // With the file out of the way, the same choice succeeds without showing the page again.
    fs::remove(bench.Folder() / "Updates");
    command(bench, 158, [&] {
        EXPECT_TRUE(ChoosePopupRow(bench, 0));
        EXPECT_TRUE(Answer(bench, "Installing", 1));
    });
    EXPECT_TRUE(ended(bench, 5));
    // The copy gets one fixed name whatever the package was called on the drive.
    EXPECT_EQ(qvtest::readFile(bench.Folder() / "Updates/fw_update.pkg"), package);
    // The copied package must be the only entry: a partial or temporary file would fail here.
    for (const fs::directory_entry& f : fs::directory_iterator(bench.Folder() / "Updates"))
        EXPECT_EQ(f.path().filename(), "fw_update.pkg") << "left behind: " << f.path();
}

TEST(InfoFirmware, CounterResetsAndIdentityEdits) {
    PageBench bench({.level = 3});
    KvrApp& app = bench.App();
    app.counters.PrintedLinearMeters = 12.5;
    app.counters.PrintedSquareMeters = 30;
    app.counters.CarriageScans = 40;
    // The travel is kept in thousandths of a metre: 48000 is shown as 48.00 m.
    app.counters.CarriageTravel = 48000;
    ASSERT_TRUE(bench.Show("Info_Firmware"));
    EXPECT_EQ(infotest::TextOf(bench, 169), "Printed meters: 12.50 (30.00 sqm)");
    EXPECT_EQ(infotest::TextOf(bench, 168), "Carriage scans: 40 (48.00 m)");
    // The bench runs at level 3, below the 4 of widget 162. The edit of 162 further down still
    // works because command calls the page's OnCommand directly instead of touching the widget.
    EXPECT_EQ(bench.Widget(162)->level, 4);
    EXPECT_EQ(bench.Widget(169)->level, 3);

    command(bench, 168, [&] {
        EXPECT_TRUE(Answer(bench, "Reset", 0));  // no
    });
    EXPECT_EQ(app.counters.CarriageScans, 40u);

    // One reset clears both the linear and the square metres and leaves the carriage scans at 40.
    command(bench, 169, [&] { EXPECT_TRUE(Answer(bench, "Reset", 1)); });
    // Reads counters2.dat from the disk, so the reset must have been saved and not just made in
    // memory.
    EXPECT_EQ(Oracle("counters " + (bench.Folder() / "counters2.dat").string()), "2128 0.0 0.0\n");
    EXPECT_EQ(infotest::TextOf(bench, 169), "Printed meters: 0.00 (0.00 sqm)");
    EXPECT_EQ(app.counters.CarriageScans, 40u);

    // The slash is kept in the stored id; it is replaced only when a backup file name is made from
    // it.
    command(bench, 162, [&] { EXPECT_TRUE(bench.Type("xy/9")); });
    EXPECT_STREQ(app.info.ManufacturingID, "xy/9");
    EXPECT_EQ(infotest::TextOf(bench, 162), "Manufacturing ID: xy/9");
    // The length 5 is given explicitly so that the terminating zero is part of the comparison;
    // without it the literal would end at the 9. The id is the first field of the file.
    EXPECT_EQ(qvtest::readFile(bench.Folder() / "info.dat").substr(0, 5), std::string("xy/9\0", 5));
    command(bench, 164, [&] { EXPECT_TRUE(bench.Type("", true)); });
    EXPECT_STREQ(app.info.OrderID, "");
    // Six digits are read as day, month and two-digit year: 041024 becomes 04/10/2024.
    command(bench, 163, [&] { EXPECT_TRUE(bench.Type("041024")); });
    EXPECT_EQ(infotest::TextOf(bench, 163), "Installation date: 04/10/2024 ");
    // Capping motion is counted on models 0 to 2 only.
    EXPECT_EQ(bench.Widget(167), nullptr);
}

TEST(InfoFirmware, TwentyVersionRowsStandInTwoColumns) {
    PageBench bench;
    // A drive with a backup and a package, so the picture shows the three buttons.
    Drives drives(bench.Folder());
    const fs::path e = drives.Insert('E');
    qvtest::writeFile(e / "a.yqbk", "x");
    qvtest::writeFile(e / "QV ZOD-7.exe", "x");
    struct Case {
        int rows;
        bool twoColumns;
    };
    // Versions are only added, never removed, so the case with fewer rows has to come first.
    for (const Case c : {Case{17, false}, Case{20, true}}) {
        while (static_cast<int>(bench.App().Versions().size()) < c.rows)
            bench.App().AddVersion(fmt::format("Unit {:02}", bench.App().Versions().size()), "1.0");
        ASSERT_TRUE(bench.Show("Info_Firmware"));
        const QVFwidget* first = bench.Widget(1624);
        const QVFwidget* second = bench.Widget(1625);
        const QVFwidget* third = bench.Widget(1626);
        // In two columns the ids run across before they run down: 1624 stands left, 1625 right at
        // the same height, and 1626 under 1624, 18 pixels lower. In one column 1625 simply stands
        // below 1624.
        if (c.twoColumns) {
            EXPECT_EQ(first->y, 49);
            EXPECT_EQ(second->y, 49);
            EXPECT_EQ(third->y - first->y, 18);
            EXPECT_LT(first->x, second->x);
            EXPECT_EQ(first->x, third->x);
        } else {
            EXPECT_EQ(first->x, second->x);
            EXPECT_GT(second->y, first->y);
        }
        // The last row has id 1623 + rows - 1, which is 1642 for 20 rows. Its being visible shows
        // that the whole list fits on the page.
        EXPECT_NE(bench.Dump(1623 + c.rows - 1).find(" vis=1 "), std::string::npos);
    }
    for (int id : {158, 159, 160}) EXPECT_TRUE(visible(bench, id)) << id;
    // The picture is taken after the loop, so it shows the 20 rows in two columns.
    const pagetest::GoldenResult golden = bench.MatchesGolden("info_firmware");
    EXPECT_TRUE(golden.ok) << golden.message;
}

namespace {

// The peer's bytes: the command word, the length and the file.
std::string uploaded(const std::string& file) {
    // The word is filled with zeros to 16 bytes and followed by the length in four bytes, lowest
    // first. The 70007-byte package below has length 0x11177, sent as 77 11 01 00, so the peer's
    // file holds 16 + 4 + 70007 = 70027 bytes.
    std::string word = "vl_update";
    word.resize(16, '\0');
    const auto n = static_cast<std::uint32_t>(file.size());
    return word + std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF),
                              static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 24)} +
           file;
}

std::future<qvtest::CommandResult> peer(const fs::path& out, const std::string& reply) {
    const std::string command = fmt::format("timeout 30 /usr/bin/python3 {}/tests/pages/info_oracle.py vluxtor {} {} {} {}",
                                            QV_SOURCE_DIR, kVluxtorUnitAddress, kVluxtorControlPort, out.string(), reply);
    // Launched at once on its own thread, since the peer has to run while this one waits and later
    // uploads. The command is captured by copy because it is local to this function.
    auto started = std::async(std::launch::async, [command] { return qvtest::run(command); });
    // Listening once a connection is no longer refused; Python may start slowly on a busy machine.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Looks at the table of listening sockets instead of connecting, so the peer's connection is
    // left for the upload under test.
    while (qvtest::run(fmt::format("ss -ltn 'sport = :{}' | grep -q LISTEN", kVluxtorControlPort)).exitCode != 0) {
        // After 30 s the failure is recorded and the loop left, and the caller still gets the
        // future and can collect the peer's exit.
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "the peer does not listen on port " << kVluxtorControlPort << " after 30 s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return started;
}

}  // namespace

TEST(InfoFirmware, UploadToTheAuxiliaryUnit) {
    // The unit's fixed address is given to this private network, so the page can connect to its
    // usual address and reach the peer started here.
    QVTEST_IN_PRIVATE_NETWORK(std::string(kVluxtorUnitAddress) + "/32");
    PageBench bench;
    Drives drives(bench.Folder());
    const fs::path e = drives.Insert('E');
    // More than 65535 bytes, so the length needs its third byte as well.
    const std::string package = "VLUXTOR" + std::string(70000, 'v');
    qvtest::writeFile(e / "Vluxtor-3.exe", package);
    ASSERT_TRUE(bench.Show("Info_Firmware"));

    // The page's way: chosen, confirmed, sent, and the outcome shown.
    {
        const fs::path out = bench.Folder() / "peer1.bin";
        // Started before the command, because the page connects as soon as the install is
        // confirmed.
        auto served = peer(out, "7");
        command(bench, 158, [&] {
            EXPECT_TRUE(ChoosePopupRow(bench, 0));
            EXPECT_TRUE(Answer(bench, "Installing Vluxtor-3.exe", 1));
            EXPECT_TRUE(Answer(bench, "Package sent.", 0));
        });
        // Waiting for the peer to exit comes first: only then is its output file complete.
        EXPECT_EQ(served.get().exitCode, 0);
        EXPECT_EQ(qvtest::readFile(out), uploaded(package));
        // A package for the unit is sent and the program stays open, whereas the package installed
        // in the earlier test ends the loop with 5.
        EXPECT_FALSE(ended(bench, 5));
    }

    struct Case {
        const char* what;
        bool peerRuns;
        const char* reply;  // "" keeps quiet
        std::string file;   // a drive path
        VluxtorUploadResult expected;
        std::uint8_t replyByte;
    };
    // The reply byte is 0 in every case but the answered one. With no reply the package has still
    // arrived whole; with an unreadable file the peer receives nothing, yet ends normally.
    const Case cases[] = {
        {"answered", true, "1", "E:/Vluxtor-3.exe", VluxtorUploadResult::Sent, 1},
        {"nobody listens", false, "", "E:/Vluxtor-3.exe", VluxtorUploadResult::NoConnection, 0},
        {"no reply", true, "", "E:/Vluxtor-3.exe", VluxtorUploadResult::NoReply, 0},
        {"unreadable file", true, "", "E:/missing.exe", VluxtorUploadResult::ReadShort, 0},
    };
    for (const Case& c : cases) {
        const fs::path out = bench.Folder() / "peer2.bin";
        // The same output file serves every case, so bytes left by the one before must not pass
        // for this one's.
        fs::remove(out);
        std::future<qvtest::CommandResult> served;
        if (c.peerRuns) served = peer(out, c.reply);
        const VluxtorUpload result = SendToVluxtor(c.file, kVluxtorUnitAddress, kVluxtorControlPort, 300);
        EXPECT_EQ(result.result, c.expected) << c.what;
        EXPECT_EQ(result.reply, c.replyByte) << c.what;
        // Without a peer the future is empty, and calling get on it would be undefined.
        if (c.peerRuns) {
            EXPECT_EQ(served.get().exitCode, 0) << c.what;
            EXPECT_EQ(qvtest::readFile(out),
                      c.expected == VluxtorUploadResult::ReadShort ? std::string() : uploaded(package))
                << c.what;
        }
    }
}
