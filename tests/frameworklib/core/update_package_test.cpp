/*
 * Packages made by a small python script are opened with UpdatePackage, extracted into temporary
 * folders and judged by the files that appear there. Open has to succeed before members can be
 * listed or inflated, and SetDestination decides whether members land in one folder or at their
 * stored paths. A bad member makes ExtractFiles return false, but the good ones are still written.
 * The version parser and the search for the newest update file are tested separately, without a
 * package.
 */
#include <gtest/gtest.h>

#include "frameworklib/core/app/update_package.h"
#include "frameworklib/core/system/write_filter.h"
#include "platform/drives/drive_map.h"
#include "writefilterlib/fake_filter.h"
#include "app_test_util.h"
#include "test_util.h"

namespace {

using qvtest::TempDir;
namespace fs = std::filesystem;

// Builds a package: members as (kind, stored path, data, how the stream is spoiled), then the
// directory and the 128-byte trailer, all with python's zlib and struct.
const char* kBuilder = R"PY(
import os, struct, sys, zlib
def build(out, variant):
  members = [
      (7, b'folder\\one.bin', bytes(range(256)) * 300, ''),
      (7, b'sub/two.txt', b'second member\n', ''),
      (5, b'required.dll', b'', ''),
      (3, b'ignored.bin', b'x', ''),
      (7, b'..', b'escape', ''),
      (7, b'up\\..', b'escape', ''),
  ]
  if variant == 'paths':
      members = [(7, p, b'member ' + p, '') for p in [
          b'C:\\Install\\app.bin', b'd:/drive.bin', b'rel\\deep\\x.bin', b'Z:\\outside.bin', b'/tmp/abs.bin',
          b'', b'C:\\..\\up.bin', b'dir\\', b'sub\\..\\..\\esc.bin', b'\\root.bin']]
  if variant == 'bad':
      members += [(7, b'truncated.bin', b'y' * 5000, 'truncate'), (7, b'corrupt.bin', b'z' * 5000, 'corrupt'),
                  (7, b'outside.bin', b'w', 'offset')]
  body = bytearray(b'HEADER')
  entries = []
  for kind, path, data, spoil in members:
      stream = zlib.compress(data, 9)
      if spoil == 'truncate': stream = stream[:len(stream) // 2]
      if spoil == 'corrupt': stream = stream[:2] + bytes(b ^ 0x5A for b in stream[2:])
      pos = len(body)
      body += stream
      if spoil == 'offset': pos = 1 << 30
      entries.append(struct.pack('<B3xiii500s', kind, pos, len(stream), 0, path))
  dirpos, count = len(body), len(entries)
  body += b''.join(entries)
  if variant == 'dirpos': dirpos = 1 << 30
  if variant == 'count': count = 1 << 28
  if variant == 'negcount': count = -1
  magic = b'PKGINST\0' if variant != 'magic' else b'PKGINSX\0'
  body += struct.pack('<8s64s44siii', magic, b'F' * 64, b'7.76.0.0', dirpos, 0, count)
  open(out, 'wb').write(body)
for variant in sys.argv[2:]:
  build(os.path.join(sys.argv[1], variant + '.pkg'), variant)
)PY";

// Builds "<variant>.pkg" in dir for each variant with one python run.
void buildPackages(const TempDir& dir, const std::string& variants) {
    qvtest::writeFile(dir / "build.py", kBuilder);
    // The folder is quoted but the variants are not, so the shell splits "magic dirpos" into two
    // arguments and the script writes one package for each.
    EXPECT_EQ(qvtest::run("python3 '" + (dir / "build.py").string() + "' '" + dir.str() + "' " + variants).exitCode, 0);
}

std::string bytesOf(std::string s, int times) {
    std::string r;
    for (int i = 0; i < times; ++i) r += s;
    return r;
}

TEST(UpdatePackage, OpensExtractsAndRefusesUnsafeMembers) {
    TempDir dir;
    buildPackages(dir, "good");
    fs::path pkg = dir / "good.pkg";
    UpdatePackage p;
    EXPECT_EQ(p.GetTrailerField()[0], 0);
    ASSERT_TRUE(p.Open(pkg.string()));
    // Each part of the version fills one byte: 7 is 0x07, 76 is 0x4C, and the two zeros fill the
    // rest.
    EXPECT_EQ(p.GetVersion(), 0x074C0000u);
    EXPECT_EQ(p.GetTrailerField()[63], 'F');
    // The directory lists all six members, also the ones of kind 5 and 3 and the two ".." paths
    // that extraction leaves out.
    EXPECT_EQ(p.Entries().size(), 6u);

    fs::create_directory(dir / "out");
    p.SetDestination((dir / "out").string());
    auto state = std::make_shared<qv::writefilter::fake::FakeState>();
    // The fake filter has to be selected before WriteFilterInit and is deselected only after
    // WriteFilterExit, so the whole session runs against this state.
    qv::writefilter::fake::select(state);
    ASSERT_TRUE(WriteFilterInit());
    EXPECT_FALSE(p.ExtractFiles(true));  // the ".." members are refused and reported
    // Two members are written, one.bin and two.txt, and each gives one commit.
    EXPECT_EQ(state->commits().size(), 2u);
    WriteFilterExit();
    qv::writefilter::fake::select(nullptr);
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // With a destination set only the last part of the stored path counts, after a slash or a
    // backslash: folder\one.bin becomes out/one.bin.
    EXPECT_EQ(qvtest::readFile(dir / "out" / "one.bin"), bytesOf(all, 300));
    EXPECT_EQ(qvtest::readFile(dir / "out" / "two.txt"), "second member\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "out")) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted. The exact list also shows that
    // required.dll and ignored.bin were not extracted.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one.bin", "two.txt"}));
    EXPECT_FALSE(fs::exists(dir / "escape"));

    qvtest::CurrentFolder cwd(dir.path());
    // The kind 5 member names a file that must already exist. It is looked up in the working
    // folder, so creating required.dll there changes the answer.
    EXPECT_TRUE(p.HasMissingFiles());
    qvtest::writeFile(dir / "required.dll", "present");
    EXPECT_TRUE(!p.HasMissingFiles());
    // Entries are numbered from 0 in directory order, so 1 is sub/two.txt. An index past the end
    // gives 0, and so does a valid one after Close.
    EXPECT_EQ(p.InflateEntry(1, (dir / "copy.txt").string()), 1);
    EXPECT_EQ(qvtest::readFile(dir / "copy.txt"), "second member\n");
    EXPECT_EQ(p.InflateEntry(99, (dir / "none.txt").string()), 0);
    p.Close();
    EXPECT_EQ(p.InflateEntry(1, (dir / "closed.txt").string()), 0);
}

TEST(UpdatePackage, WithoutDestinationMembersGoToTheirStoredPaths) {
    // Below the working folder or on a mapped drive; never above them, elsewhere on the machine or nameless.
    TempDir dir;
    buildPackages(dir, "paths");
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "d");
    qv::platform::setDriveRoot('D', (dir / "d").string());
    qvtest::CurrentFolder cwd(dir / "work");
    UpdatePackage p;
    ASSERT_TRUE(p.Open((dir / "paths.pkg").string()));
    EXPECT_FALSE(p.ExtractFiles(false));  // the refused members are reported
    qv::platform::setDriveRoot('D', "");
    // C: has no root set here, so C:\Install\app.bin loses its drive and goes below the working
    // folder, while d:/drive.bin follows the mapping made for D.
    const std::vector<std::pair<fs::path, std::string>> installed = {
        {dir / "work" / "Install" / "app.bin", "member C:\\Install\\app.bin"},
        {dir / "d" / "drive.bin", "member d:/drive.bin"},
        {dir / "work" / "rel" / "deep" / "x.bin", "member rel\\deep\\x.bin"},
    };
    for (const auto& [path, text] : installed) EXPECT_EQ(qvtest::readFile(path), text) << path;
    std::vector<std::string> all;
    // The listing starts above the working folder, so a member that climbed out would show up:
    // sub\..\..\esc.bin would end as esc.bin beside paths.pkg.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file()) all.push_back(fs::relative(e.path(), dir.path()).string());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"build.py", "d/drive.bin", "paths.pkg", "work/Install/app.bin",
                                             "work/rel/deep/x.bin"}));
    EXPECT_FALSE(fs::exists("/tmp/abs.bin"));
}

TEST(UpdatePackage, DamagedPackagesAndMembersAreErrors) {
    TempDir dir;
    buildPackages(dir, "magic dirpos count negcount bad");
    // Open has to check the trailer against the file: a wrong last letter in the magic, a
    // directory at 1 << 30, far past the end, 1 << 28 entries of 516 bytes, and a count of -1 are
    // each refused.
    for (const char* variant : {"magic", "dirpos", "count", "negcount"}) {
        UpdatePackage p;
        EXPECT_FALSE(p.Open((dir / (std::string(variant) + ".pkg")).string())) << variant;
    }
    // Seven bytes are less than the 128-byte trailer, so there is nothing to read it from.
    qvtest::writeFile(dir / "tiny.pkg", "PKGINST");
    UpdatePackage p;
    EXPECT_FALSE(p.Open((dir / "tiny.pkg").string()));
    EXPECT_FALSE(p.Open((dir / "missing.pkg").string()));

    // The same object has just failed to open two files, and this must not keep it from opening a
    // third.
    ASSERT_TRUE(p.Open((dir / "bad.pkg").string()));
    fs::create_directory(dir / "out");
    // This file stands where a damaged member would go. It has to survive, so the old content may
    // be replaced only once the whole stream has been inflated.
    qvtest::writeFile(dir / "out" / "truncated.bin", "previous version");
    p.SetDestination((dir / "out").string());
    EXPECT_FALSE(p.ExtractFiles(false));
    EXPECT_EQ(qvtest::readFile(dir / "out" / "two.txt"), "second member\n");  // good members still go out
    EXPECT_EQ(qvtest::readFile(dir / "out" / "truncated.bin"), "previous version");
    EXPECT_FALSE(fs::exists(dir / "out" / "corrupt.bin"));
    EXPECT_FALSE(fs::exists(dir / "out" / "outside.bin"));
    // A failed member must not leave its partial output behind under a .part name.
    for (const auto& e : fs::directory_iterator(dir / "out"))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
}

TEST(UpdatePackage, VersionTexts) {
    // A text without dots takes its first digit as the major number and the rest as the minor: 776
    // reads as 7.76. Parts above 255 do not fit a byte and give 0 for the whole text, so 9999,
    // read as 9 and 999, fails too.
    const std::vector<std::pair<const char*, std::uint32_t>> cases = {
        {"7.76.0.0", 0x074C0000u}, {"776", 0x074C0000u}, {"7", 0x07000000u},    {"7.76", 0x074C0000u},
        {"1.2.3.4", 0x01020304u},  {"2.30", 0x021E0000u}, {"256.1.1.1", 0u}, {"1.2.3.999", 0u},
        {"", 0u},                  {"abcd", 0u},          {"x7", 0u},          {"9999", 0u},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(ParsePackageVersion(text), value) << text;
}

TEST(UpdatePackage, FindLatestUpdatePicksTheHighestNumber) {
    TempDir dir;
    fs::create_directories(dir / "fw" / "Updates");
    // A folder with a matching name and the highest number, 77, must not be taken for an update
    // file.
    fs::create_directories(dir / "work" / "Updates" / "VZB204M-77.mhx");
    // Only the 9 and 12 files qualify here; the others have a different extension, a leading dot,
    // another board name or no number. Compared as text 9 would beat 12, so the numbers must be
    // compared as values.
    for (const char* name : {"VZB204M-9.mhx", "VZB204M-12.mhx", "VZB204M-100.txt", ".VZB204M-50.mhx", "VZB204C-99.mhx",
                             "VZB204M-x.mhx"})
        qvtest::writeFile(dir / "work" / "Updates" / name, "fw");
    // The extension matches in either case, so this upper-case file ties with the one in the other
    // folder.
    qvtest::writeFile(dir / "fw" / "Updates" / "VZB204M-12.MHX", "fw");

    std::vector<std::string> folders = {(dir / "fw" / "Updates").string(), (dir / "work" / "Updates").string()};
    std::string path = "untouched";
    EXPECT_EQ(FindLatestUpdate(folders, "VZB204M", "mhx", &path), 12);
    EXPECT_EQ(path, (dir / "fw" / "Updates" / "VZB204M-12.MHX").string());  // the first folder wins a tie
    EXPECT_EQ(FindLatestUpdate({folders[1]}, "VZB204M", "mhx", &path), 12);
    EXPECT_EQ(path, (dir / "work" / "Updates" / "VZB204M-12.mhx").string());
    path = "untouched";
    // Without a match the result is 0 and the caller's path is left as it was.
    EXPECT_EQ(FindLatestUpdate(folders, "VZB204X", "mhx", &path), 0);
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(FindLatestUpdate({(dir / "nothing").string()}, "VZB204M", "mhx", nullptr), 0);
}

}  // namespace
