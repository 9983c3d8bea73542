/*
 * Checks the backup image code against a separate implementation in python, so that an error made
 * the same way in packing and reading cannot hide itself. Images packed here are read by the
 * python tool, and images the tool writes are read, unpacked and restored here, including the
 * legacy archive form. Damaged images are made by editing the bytes of a good one, and each must
 * give the same message through the file and the memory reader. The helpers build the tool's JSON
 * spec, run it and patch single fields. Each test works in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "frameworklib/core/backup/backup_image.h"
#include "platform/drives/drive_map.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace backup;
using qvtest::randomBytes;

namespace {

const std::string kTool = std::string("python3 ") + QV_TEST_DIR + "/backup_tool.py";

// Two lowercase digits for each byte, high half first: 0xda gives "da". The loop variable is
// unsigned because a plain char of 0x80 or more could be negative and index before the digit
// table.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes seconds since 1970. The file clock may count from another epoch, so the time point is made
// on the system clock and then converted.
void setMtime(const fs::path& p, std::int64_t seconds) {
    auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// One entry for the python writer. Empty data marks a title row, so an empty file cannot be
// described with it.
struct FileSpec {
    std::string path;
    std::string title;
    std::string data;
};

// A JSON spec for the python writer; entries without data are title rows.
std::string imageSpec(const std::vector<FileSpec>& files, const std::string& name = "python image") {
    std::string s = "{\"name\": \"" + name + "\", \"created\": 1700000000, \"entries\": [";
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string path;
        // A backslash has to be doubled to survive JSON, so Media\sub is written as Media\\sub.
        // Only paths get this treatment; names and titles go in as they are and must hold no
        // quotes or backslashes.
        for (char c : files[i].path) path += (c == '\\') ? std::string("\\\\") : std::string(1, c);
        s += (i ? ", " : "") + std::string("{\"path\": \"") + path + "\", \"title\": \"" + files[i].title +
             "\", \"modified\": 1600000000, \"data\": \"" + hex(files[i].data) + "\"}";
    }
    return s + "]}";
}

// Leaves image.qvfbk in dir as well as returning its bytes, and the restore test relies on that
// file. The exit code is checked with EXPECT because the fatal ASSERT macros only compile in
// functions returning void.
std::string pythonImage(const qvtest::TempDir& dir, const std::vector<FileSpec>& files) {
    qvtest::writeFile(dir / "spec.json", imageSpec(files));
    auto r = qvtest::run(kTool + " write '" + (dir / "image.qvfbk").string() + "' '" + (dir / "spec.json").string() + "'");
    EXPECT_EQ(r.exitCode, 0);
    return qvtest::readFile(dir / "image.qvfbk");
}

// Overwrites four bytes in the machine's own byte order. memcpy is used because the offset need
// not be aligned for an integer; offset + 4 must not pass the end of bytes.
void patchInt(std::string& bytes, std::size_t offset, std::int32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

}  // namespace

// A full round trip: pack, write, read with python, read back here. The python line repeats sizes
// computed on this side, so both must agree on the layout and not only on the contents.
TEST(BackupImage, PackedImageIsReadByPythonAndBack) {
    qvtest::TempDir dir;
    fs::create_directories(dir / "work/Media");
    const std::string a = "Settings.Skin=Blue\n";
    const std::string noise = randomBytes(200000, 7);  // incompressible
    qvtest::writeFile(dir / "work/a.par", a);
    qvtest::writeFile(dir / "work/Media/cotton", noise);
    setMtime(dir / "work/a.par", 1600000001);
    setMtime(dir / "work/Media/cotton", 1600000002);

    // The table is passed as a bare pointer, so the row with an empty path is what ends it. Of the
    // seven rows four reach the image: gone.par has no file and is dropped, and after.par lies
    // behind the end row.
    std::vector<BackupEntry> table = {
        makeBackupRow("[TITLE]", "Parameters"), makeBackupRow("a.par", "Settings"),
        makeBackupRow("gone.par", "Missing"),   makeBackupRow("[TITLE]", "Media Settings"),
        makeBackupRow("Media/cotton", "cotton"), makeBackupRow("", ""),
        makeBackupRow("after.par", "after the end row"),
    };
    // Taken before packing, so that the creation time stored in the image can be bracketed between
    // this value and the clock after the read.
    const std::time_t before = std::time(nullptr);
    std::string error;
    auto image = PackBackup("a machine name longer than thirty-one characters", table.data(), dir / "work", &error);
    ASSERT_TRUE(image) << error;
    // The size has to be asked for now, because the WriteBackup call below empties image.
    const auto expectedSize = BackupImageSize(*image);
    ASSERT_TRUE(WriteBackup(dir / "out.qvfbk", image, true));
    EXPECT_FALSE(image);  // freed once written

    auto r = qvtest::run(kTool + " read '" + (dir / "out.qvfbk").string() + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The stream is what remains after the fixed 136 bytes and 88 bytes for each of the four
    // entries, so it starts at 136 + 352 = 488.
    const std::string compressed = std::to_string(expectedSize - 136 - 88 * 4);
    // The name is cut to its first 31 characters, "a machine name longer than thir". The total
    // counts uncompressed bytes of both files: 19 + 200000 = 200019.
    const std::string expected =
        "version=100 count=4 name=a machine name longer than thir total=" + std::to_string(a.size() + noise.size()) +
        " compressed=" + compressed + " file_size=" + std::to_string(expectedSize) + " stream=" + compressed +
        " zlib_header=78da terminator_zero=1\n";
    ASSERT_EQ(r.output.substr(0, r.output.find('\n') + 1), expected);
    // Title rows carry neither time nor size. The file contents follow each other in table order
    // without separators, so the entry sizes alone tell where one file ends and the next begins.
    const std::string entries = "entry [TITLE]|Parameters|0|0\n"
                                "entry a.par|Settings|1600000001|" + std::to_string(a.size()) + "\n"
                                "entry [TITLE]|Media Settings|0|0\n"
                                "entry Media/cotton|cotton|1600000002|" + std::to_string(noise.size()) + "\n"
                                "data " + hex(a + noise) + "\n";
    EXPECT_NE(r.output.find(entries), std::string::npos);
    const auto created = std::stoll(r.output.substr(r.output.find("created=") + 8));
    EXPECT_GE(created, before);
    EXPECT_LE(created, std::time(nullptr));

    auto back = ReadBackup(dir / "out.qvfbk", error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->header.count, 4);
    EXPECT_EQ(std::string(back->data.begin(), back->data.end()), a + noise);
    // After ReadBackup the data member holds inflated contents and no longer the compressed
    // stream, so writing this image again must fail, and must fail before a file is created.
    EXPECT_FALSE(WriteBackup(dir / "again.qvfbk", *back)) << "inflated data is no image stream";
    EXPECT_FALSE(fs::exists(dir / "again.qvfbk"));
    EXPECT_FALSE(WriteBackup(dir / "no/such/folder/x.qvfbk", *PackBackup("x", table.data(), dir / "work")));

    // Removable drives are named by their letter.
    fs::create_directories(dir / "stick");
    qv::platform::setDriveRoot('D', (dir / "stick").string());
    EXPECT_TRUE(WriteBackup("D:/machine.qvfbk", *PackBackup("x", table.data(), dir / "work")));
    EXPECT_TRUE(fs::exists(dir / "stick/machine.qvfbk"));
    EXPECT_TRUE(ReadBackup("D:\\machine.qvfbk", error)) << error;
    // The mapping was made through a free function and no object here undoes it, so the test
    // replaces it itself before dir goes out of scope.
    qv::platform::setDriveRoot('D', "");
}

TEST(BackupImage, PackFailsForFileChangingSize) {
    // procfs reports size 0 and then delivers bytes: a file that grew between sizing and reading.
    qvtest::TempDir dir;
    fs::create_symlink("/proc/self/status", dir / "status.par");
    qvtest::writeFile(dir / "ok.par", "x=1\n");
    // The default-constructed entry is the end row that stops PackBackup. ok.par comes first, so
    // the failure arises after one file has already been accepted.
    std::vector<BackupEntry> table = {makeBackupRow("ok.par", ""), makeBackupRow("status.par", ""), BackupEntry{}};
    std::string error;
    EXPECT_FALSE(PackBackup("grow", table.data(), dir.path(), &error));
    EXPECT_NE(error.find("status.par"), std::string::npos);
}

// Each case restores into root, which already holds an admins.dat, and then compares the tree with
// the expected files. Selection flags count every entry, title rows included: in the first case
// index 3 is skipped.par.
TEST(BackupImage, RestoresPythonImages) {
    struct Case {
        std::string name;
        std::vector<FileSpec> files;
        std::vector<std::uint8_t> selection;
        bool failCommit;
        bool result;
        std::vector<std::pair<std::string, std::string>> written;  // path below the folder, contents
        std::vector<std::string> absent;
    };
    // The outcomes differ on purpose. A protected administrators file is skipped in any letter
    // case and any folder, and the result stays true. A path leaving the folder or a failed commit
    // makes the result false, yet the remaining files are still written. An empty selection
    // restores everything, while entries beyond the end of a shorter one are left out.
    const std::vector<Case> cases = {
        {"selection and protected administrators",
         {{"[TITLE]", "Files", ""}, {"one.par", "", "11"}, {"Admins.DAT", "", "evil"}, {"skipped.par", "", "33"},
          {"Media\\sub", "", "22"}, {"Backup/ADMINS.dat", "", "evil"}, {"two.par", "", "44"}},
         {1, 1, 1, 0, 1, 1, 1}, false, true,
         {{"one.par", "11"}, {"Media/sub", "22"}, {"two.par", "44"}, {"admins.dat", "root"}},
         {"skipped.par", "Admins.DAT", "Backup"}},
        {"paths leaving the folder are refused",
         {{"../escape.par", "", "a"}, {"/abs.par", "", "b"}, {"C:/drive.par", "", "c"}, {"D:drive.par", "", "d"},
          {"x/../../up.par", "", "e"}, {"..\\back.par", "", "f"}, {"ok.par", "", "ok"}},
         {}, false, false, {{"ok.par", "ok"}}, {"../escape.par", "../up.par", "../back.par", "abs.par", "drive.par"}},
        {"failed commit is reported", {{"one.par", "", "1"}, {"two.par", "", "2"}}, {}, true, false,
         {{"one.par", "1"}, {"two.par", "2"}}, {}},
        {"selection shorter than the list", {{"one.par", "", "1"}, {"two.par", "", "2"}}, {1}, false, true,
         {{"one.par", "1"}}, {"two.par"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir;
        fs::create_directories(dir / "root");
        qvtest::writeFile(dir / "root/admins.dat", "root");
        pythonImage(dir, c.files);
        std::string error;
        auto image = ReadBackup(dir / "image.qvfbk", error);
        ASSERT_TRUE(image) << error;
        std::vector<std::string> committed;
        // Records each path even when it reports failure, so the count below also holds for the
        // failed commit case.
        auto commit = [&](const std::string& path) {
            committed.push_back(path);
            return !c.failCommit;
        };
        EXPECT_EQ(RestoreBackupFiles(*image, c.selection, dir / "root", commit), c.result);
        for (const auto& [path, contents] : c.written)
            EXPECT_EQ(qvtest::readFile(dir / "root" / path), contents) << path;
        for (const auto& path : c.absent) EXPECT_FALSE(fs::exists(dir / "root" / path)) << path;
        EXPECT_FALSE(fs::exists(dir / "escape.par"));
        EXPECT_FALSE(fs::exists("/abs.par"));
        // Counts all regular files below root, which catches a file written under an unexpected
        // name. In the first case three commits plus the existing admins.dat make four.
        std::size_t files = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir / "root"))
            if (e.is_regular_file()) ++files;
        EXPECT_EQ(files, committed.size() + 1) << "every written file is committed, admins.dat stays";
        EXPECT_EQ(qvtest::readFile(dir / "root/admins.dat"), "root");
    }
}

// Every case starts from the same good image with entries of 5 and 3000 bytes, so its total is
// 3005.
TEST(BackupImage, DamagedImagesAreRefused) {
    qvtest::TempDir dir;
    const std::string good = pythonImage(dir, {{"a.par", "", "alpha"}, {"b.par", "", randomBytes(3000, 3)}});
    // Two entries put the stream at 136 + 176 = 312. The first entry starts at 48 and the second
    // at 48 + 88, each with its size 84 bytes in; the total is at offset 40.
    const std::size_t streamAt = 136 + 88 * 2;
    struct Case {
        std::string name;
        std::function<void(std::string&)> damage;
        std::string error;
    };
    // The messages show how far reading gets. Sizes that contradict each other fail at the list,
    // while a total above the entries, such as 3006, passes the list and fails only once the
    // stream is inflated.
    const std::vector<Case> cases = {
        {"stream shorter than its size", [](std::string& b) { b.resize(b.size() - 5); }, "<Invalid backup file data>"},
        {"stream missing", [&](std::string& b) { b.resize(streamAt); }, "<Invalid backup file data>"},
        {"header cut", [](std::string& b) { b.resize(100); }, "<Invalid backup file header>"},
        {"list cut", [](std::string& b) { b.resize(200); }, "<Invalid backup file list>"},
        {"negative entry count", [](std::string& b) { b[2] = '\xff'; b[3] = '\xff'; }, "<Invalid backup file list>"},
        {"entry larger than the data", [](std::string& b) { patchInt(b, 48 + 88 + 84, 4000); },
         "<Invalid backup file list>"},
        {"negative entry size", [](std::string& b) { patchInt(b, 48 + 84, -1); }, "<Invalid backup file list>"},
        {"total below the entries", [](std::string& b) { patchInt(b, 40, 3004); }, "<Invalid backup file list>"},
        {"stream longer than the total",
         [](std::string& b) {
             // Lowering the total alone would already fail at the list. With the second entry cut
             // to 2999 the list adds up again, 5 + 2999 = 3004, and only the stream, which still
             // inflates to 3005 bytes, gives the damage away.
             patchInt(b, 40, 3004);
             patchInt(b, 48 + 88 + 84, 2999);
         },
         "<Backup file decompression error>"},
        {"total above the stream", [](std::string& b) { patchInt(b, 40, 3006); }, "<Backup file decompression error>"},
        {"huge total", [](std::string& b) { patchInt(b, 40, 0x7fffffff); }, "<Backup file decompression error>"},
        {"corrupt stream", [&](std::string& b) { b[streamAt + 10] ^= 0x55; b[streamAt + 11] ^= 0x55; },
         "<Backup file decompression error>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so that damage does not add up from case to case.
        std::string bytes = good;
        c.damage(bytes);
        qvtest::writeFile(dir / "bad.qvfbk", bytes);
        std::string fromFile, fromMemory;
        EXPECT_FALSE(ReadBackup(dir / "bad.qvfbk", fromFile));
        EXPECT_FALSE(UnpackBackup(bytes.data(), bytes.size(), fromMemory));
        EXPECT_EQ(fromFile, c.error);
        EXPECT_EQ(fromMemory, c.error);
    }
    std::string error;
    EXPECT_FALSE(ReadBackup(dir / "none.qvfbk", error));
    EXPECT_EQ(error, "<Backup file not found>");
    // Without this check the cases above would also pass if the starting image itself were
    // unreadable.
    EXPECT_TRUE(UnpackBackup(good.data(), good.size(), error)) << "the undamaged image reads";
}

// Reading an old archive yields an image in the current form: version 100, title and column rows
// put in, media placed below Media/, and the one time of the archive given to each file.
TEST(BackupImage, LegacyArchiveBecomesCurrentImage) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "spec.json",
                      "{\"name\": \"old machine\", \"time\": 1300000000,"
                      " \"parms\": [{\"path\": \"Settings.par\", \"title\": \"Settings\", \"data\": \"" +
                          hex("a=1\n") + "\"}, {\"path\": \"Heads.par\", \"title\": \"Heads\", \"data\": \"" +
                          hex("h=2\n") + "\"}],"
                          " \"media\": [{\"name\": \"silk\", \"data\": \"" + hex("SILK") + "\"}]}");
    ASSERT_EQ(qvtest::run(kTool + " legacy '" + (dir / "old.qvfbk").string() + "' '" + (dir / "spec.json").string() + "'")
                  .exitCode,
              0);
    const std::string archive = qvtest::readFile(dir / "old.qvfbk");
    std::string error;
    auto image = ReadBackup(dir / "old.qvfbk", error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->header.version, 100);
    EXPECT_EQ(headerName(image->header), "old machine");
    // The stored stream is the archive less 3884 bytes.
    EXPECT_EQ(image->header.compressedSize, static_cast<std::int32_t>(archive.size() - 3884));
    std::vector<std::string> rows;
    for (const auto& e : image->entries)
        rows.push_back(entryPath(e) + "|" + entryTitle(e) + "|" + std::to_string(e.modified) + "|" +
                       std::to_string(e.size));
    EXPECT_EQ(rows, (std::vector<std::string>{"[TITLE]|Parameters|0|0", "Settings.par|Settings|1300000000|4",
                                              "Heads.par|Heads|1300000000|4", "[COLUMN]||0|0",
                                              "[TITLE]|Media Settings|0|0", "Media/silk|silk|1300000000|4"}));
    EXPECT_TRUE(UnpackBackup(archive.data(), archive.size(), error));

    fs::create_directories(dir / "root");
    // Shows that the commit callback may be null; the empty selection restores every file.
    ASSERT_TRUE(RestoreBackupFiles(*image, {}, dir / "root", nullptr));
    EXPECT_EQ(qvtest::readFile(dir / "root/Heads.par"), "h=2\n");
    EXPECT_EQ(qvtest::readFile(dir / "root/Media/silk"), "SILK");

    // A cut at 3000 bytes falls short of the 3884 that precede the stream and is reported as a
    // length error. Losing the last three bytes leaves the front part whole, so the error comes
    // from inflating.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {archive.substr(0, 3000), "Invalid parameter file length!"},
        {archive.substr(0, archive.size() - 3), "Parameter file decompression error!"},
    };
    for (const auto& [bytes, expected] : damaged) {
        qvtest::writeFile(dir / "bad.qvfbk", bytes);
        std::string fromFile, fromMemory;
        EXPECT_FALSE(ReadBackup(dir / "bad.qvfbk", fromFile));
        EXPECT_FALSE(UnpackBackup(bytes.data(), bytes.size(), fromMemory));
        EXPECT_EQ(fromFile, expected);
        EXPECT_EQ(fromMemory, expected);
    }
}
