/*
 * Checks the file helpers of qv::utils against independent witnesses: std::filesystem and the
 * find, ls and df commands. Each FileSystem test gets a fresh tree from SetUp, so it may delete or
 * change what it likes, but steps within a test often build on earlier ones. The helpers tested
 * here report failure by returning false, except disk_space, which throws. The last test looks at
 * the platform's module paths and starts and stops the library itself, as it has no fixture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/qv.h"
#include "corelib/system/iplatform.h"
#include "corelib/utils/filesystem.h"
#include "test_util.h"

namespace fs = std::filesystem;
namespace utils = qv::utils;

namespace {

// A small tree in a temporary folder: a.txt, sub/b.txt, sub/deep/c.log, empty/, and a link loop sub/deep/up -> ..
class FileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path();
        qvtest::writeFile(root / "a.txt", "a");
        fs::create_directories(root / "sub" / "deep");
        fs::create_directory(root / "empty");
        qvtest::writeFile(root / "sub" / "b.txt", "bb");
        qvtest::writeFile(root / "sub" / "deep" / "c.log", "ccc");
        // A relative target is resolved from the link's own folder, so up leads to sub, and a walk
        // that followed it would come back to sub/deep/up again and again.
        fs::create_directory_symlink("..", root / "sub" / "deep" / "up");
        fs::create_symlink("a.txt", root / "link.txt");
        // The link is there but its target is not: a listing must show it, while exists() must say
        // no.
        fs::create_symlink("missing", root / "dangling");
    }
    // Returns the paths find prints, as a set because find promises no order. -mindepth 1 leaves
    // out the root itself, and args adds further tests. Each path starts with root as given, so it
    // compares as plain text with the paths of our walk.
    std::set<std::string> find(const std::string& args) {
        auto r = qvtest::run("find " + root.string() + " -mindepth 1 " + args);
        std::set<std::string> lines;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) lines.insert(line);
        return lines;
    }
    qvtest::TempDir dir;
    fs::path root;
};

}  // namespace

// The helpers look through links: link.txt counts as a regular file, up as a folder, and dangling
// as nothing at all. A path below a regular file is simply absent, not an error.
TEST_F(FileSystem, KindTests) {
    struct Case {
        const char* name;
        bool exists, directory, regular;
    };
    for (Case c : {Case{"a.txt", true, false, true}, Case{"sub", true, true, false}, Case{"link.txt", true, false, true},
                   Case{"sub/deep/up", true, true, false}, Case{"dangling", false, false, false},
                   Case{"nothing", false, false, false}, Case{"a.txt/below", false, false, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::exists(root / c.name), c.exists);
        EXPECT_EQ(utils::is_directory(root / c.name), c.directory);
        EXPECT_EQ(utils::is_regular_file(root / c.name), c.regular);
    }
}

TEST_F(FileSystem, CopyRenameRemove) {
    EXPECT_TRUE(utils::copy_file(root / "a.txt", root / "copy.txt"));
    EXPECT_EQ(qvtest::readFile(root / "copy.txt"), "a");
    // copy_file never overwrites here: the call fails and the target keeps "a", as the next line
    // checks.
    EXPECT_FALSE(utils::copy_file(root / "sub/b.txt", root / "copy.txt")) << "existing target";
    EXPECT_EQ(qvtest::readFile(root / "copy.txt"), "a");
    EXPECT_FALSE(utils::copy_file(root / "nothing", root / "x"));

    EXPECT_TRUE(utils::rename(root / "copy.txt", root / "moved.txt"));
    EXPECT_FALSE(fs::exists(root / "copy.txt"));
    EXPECT_EQ(qvtest::readFile(root / "moved.txt"), "a");
    EXPECT_FALSE(utils::rename(root / "nothing", root / "x"));

    struct Case {
        const char* name;
        bool remove, removeAll;  // results of remove, then of remove_all on what is left
        bool goneAfter;
    };
    // remove fails on a missing name and on a folder that is not empty, while remove_all counts a
    // missing name as success. So "moved.txt" gives true twice, although the second call finds
    // nothing, and "sub" is left by remove and taken whole by remove_all.
    for (Case c : {Case{"moved.txt", true, true, true}, Case{"nothing", false, true, true},
                   Case{"empty", true, true, true}, Case{"sub", false, true, true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::remove(root / c.name), c.remove);
        EXPECT_EQ(utils::remove_all(root / c.name), c.removeAll);
        // symlink_status looks at the entry itself; plain exists() would call a dangling link gone
        // while it is still there.
        EXPECT_EQ(!fs::exists(fs::symlink_status(root / c.name)), c.goneAfter);
    }
    EXPECT_TRUE(fs::exists(root / "a.txt")) << "the loop link was removed, not followed";
}

// create_directory makes one level and is false if the folder is already there; create_directories
// makes the missing parents and is true for an existing folder. Both are false where a file is in
// the way. Since the second call runs after the first, it also meets the folder just made.
TEST_F(FileSystem, CreateFolders) {
    struct Case {
        std::string path;
        bool single, all;  // create_directory, then create_directories
    };
    // A backslash is an ordinary character in a POSIX name. If it were taken for a separator, the
    // single create_directory would fail for want of a parent folder.
    const std::string odd = "\xc3\xa4 b\\c:*?\"<|>#%";
    // The order counts: odd must have been made before odd inside odd, which a single
    // create_directory can only add to an existing parent.
    for (const Case& c : std::vector<Case>{{"sub", false, true},
                                           {"new", true, true},
                                           {"x/y/z", false, true},
                                           {"a.txt", false, false},
                                           {"a.txt/inside", false, false},
                                           {odd, true, true},
                                           {odd + "/" + odd, true, true},
                                           {"trailing/", true, true}}) {
        SCOPED_TRACE(c.path);
        fs::path p = root / c.path;
        EXPECT_EQ(utils::create_directory(p), c.single);
        EXPECT_EQ(utils::create_directories(p), c.all);
        EXPECT_EQ(fs::is_directory(p), c.all);
    }
    // Every character of the name survives, as ls sees it.
    auto ls = qvtest::run("ls -1 " + root.string());
    EXPECT_NE(ls.output.find(odd + "\n"), std::string::npos) << ls.output;
    EXPECT_TRUE(utils::create_directories(root / "abs"));
    EXPECT_FALSE(utils::create_directories(""));
}

TEST_F(FileSystem, WalksAgreeWithFind) {
    utils::PathList list;
    // With no filter the walk reports folders and links as well as files; the last argument asks
    // for the levels below.
    ASSERT_TRUE(utils::list_files(root, list, nullptr, true));
    std::vector<std::string> walked;
    for (const fs::path& p : list) walked.push_back(p.string());
    // find lists the loop link but does not follow it; neither does the walk.
    EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()), find(""));
    // The sets above would hide an entry reported twice, so the counts are compared too.
    EXPECT_EQ(walked.size(), find("").size()) << "no entry twice";
    // Depth first: each folder's entries follow the folder's own entry.
    for (std::size_t i = 0; i < walked.size(); ++i) {
        fs::path parent = fs::path(walked[i]).parent_path();
        // The walk does not report root, so entries at the top have no parent to look for.
        if (parent == root) continue;
        auto at = std::find(walked.begin(), walked.end(), parent.string());
        ASSERT_NE(at, walked.end());
        // Whatever stands between a folder and one of its entries must lie in that folder too. The
        // order sub, empty, sub/b.txt would fail, since empty comes between sub and its file.
        for (auto k = at + 1; k != walked.begin() + static_cast<long>(i); ++k)
            EXPECT_EQ(k->rfind(parent.string() + "/", 0), 0u) << *k << " between " << parent << " and " << walked[i];
    }

    // The list still holds the full walk here; the comparison below holds only if the call
    // replaces the content, not adds to it.
    ASSERT_TRUE(utils::list_files(root, list, nullptr, false));
    std::set<std::string> top;
    for (const fs::path& p : list) top.insert(p.string());
    EXPECT_EQ(top, find("-maxdepth 1"));

    // The filter decides what is reported, not where the walk goes: sub does not match, yet
    // sub/b.txt must be found.
    auto isTxt = [](const fs::path& p) { return p.extension() == ".txt"; };
    ASSERT_TRUE(utils::list_files(root, list, isTxt, true));
    std::set<std::string> txt;
    for (const fs::path& p : list) txt.insert(p.string());
    EXPECT_EQ(txt, find("-name '*.txt'"));

    // A failed call must empty the list too, so that old entries cannot pass for a result.
    list.push_back("stale");
    EXPECT_FALSE(utils::list_files(root / "nothing", list, nullptr, true));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(utils::list_files(root / "a.txt", list, nullptr, true));

    int visited = 0;
    // The callback gives true at 1 and false at 2, which must end the walk at once and become the
    // result.
    EXPECT_FALSE(utils::for_each_file(root, [&](const fs::path&) { return ++visited < 2; }, nullptr, true));
    EXPECT_EQ(visited, 2) << "stops at the first false";
    visited = 0;
    // The callback is called only for what the filter lets through: a.txt, link.txt and sub/b.txt,
    // so three times.
    EXPECT_TRUE(utils::for_each_file(root, [&](const fs::path&) { return ++visited > 0; }, isTxt, true));
    EXPECT_EQ(visited, static_cast<int>(txt.size()));
}

TEST_F(FileSystem, DiskSpaceAgreesWithDf) {
    utils::DiskSpace space = utils::disk_space(root);
    // -B1 makes df count in bytes, and tail drops its heading, which leaves three numbers to read.
    auto df = qvtest::run("df -B1 --output=size,used,avail " + root.string() + " | tail -1");
    ASSERT_EQ(df.exitCode, 0);
    std::istringstream in(df.output);
    std::uint64_t size = 0, used = 0, avail = 0;
    in >> size >> used >> avail;
    EXPECT_EQ(space.capacity, size);
    // Other processes write meanwhile: allow 64 MB of drift.
    const double slack = 64.0 * 1024 * 1024;
    EXPECT_NEAR(static_cast<double>(space.available), static_cast<double>(avail), slack);
    EXPECT_NEAR(static_cast<double>(space.used), static_cast<double>(used), slack);
    // used is derived from free, not from available: file systems may keep back blocks that
    // ordinary users cannot have, so the two can differ.
    EXPECT_EQ(space.used, space.capacity - space.free);
    EXPECT_THROW(utils::disk_space(root / "nothing" / "here"), fs::filesystem_error);
    // The default is the largest 64-bit value, not zero.
    EXPECT_EQ(utils::DiskSpace{}.capacity, ~std::uint64_t{0});
}

// The paths need not exist. Dots are resolved first, so /data/x/../y is /data/y and within, while
// /data/../etc is /etc and not. Then whole names are compared, with case: /database only shares
// letters with /data. A path lies within itself, and a relative one counts from the working
// folder.
TEST_F(FileSystem, WithinPathComparesWholeComponents) {
    struct Case {
        std::string base, other;
        bool within;
    };
    const std::string cwd = fs::current_path().string();
    for (const Case& c : std::vector<Case>{{"/data", "/data", true},
                                           {"/data", "/data/x", true},
                                           {"/data/", "/data/x", true},
                                           {"/data", "/data/", true},
                                           {"/data", "/database", false},
                                           {"/data", "/dat", false},
                                           {"/Data", "/data/x", false},
                                           {"/data", "/data/x/../y", true},
                                           {"/data", "/data/../etc", false},
                                           {"/data/./x", "/data/x/y", true},
                                           {"/", "/anything", true},
                                           {"rel", cwd + "/rel/a", true},
                                           {cwd, "rel", true},
                                           {"/data/x", "/data", false}}) {
        EXPECT_EQ(utils::is_within_path(c.base, c.other), c.within) << c.base << " / " << c.other;
    }
}

TEST_F(FileSystem, WorkingFolderAndGuard) {
    fs::path before = utils::current_path();
    EXPECT_EQ(before, fs::current_path());
    {
        // Puts the working folder back at the end of the block. That folder belongs to the whole
        // process, so a change left behind would reach later tests.
        utils::CurrentPathGuard guard;
        EXPECT_TRUE(utils::set_current_path(root / "sub"));
        // The system reports the working folder with links resolved, so the expected path must be
        // resolved as well.
        EXPECT_EQ(utils::current_path(), fs::canonical(root / "sub"));
        // A failed change, to a missing folder or to a file, must leave the working folder as it
        // was.
        EXPECT_FALSE(utils::set_current_path(root / "nothing"));
        EXPECT_FALSE(utils::set_current_path(root / "a.txt"));
        EXPECT_EQ(utils::current_path(), fs::canonical(root / "sub"));
    }
    EXPECT_EQ(utils::current_path(), before);
}

TEST(ModulePath, NameInTheProgramFolder) {
    qv::initialize(0);
    auto& platform = qv::system::platform();
    std::wstring folder = platform.getModuleFolder();
    // The names are joined to the folder with nothing between, so getModuleFolder must end in a
    // separator. A backslash becomes a slash, and an empty name gives the folder itself.
    for (auto [name, expected] : std::vector<std::pair<std::wstring, std::wstring>>{
             {L"cfg/a.txt", L"cfg/a.txt"}, {L"cfg\\a.txt", L"cfg/a.txt"}, {L"", L""}}) {
        EXPECT_EQ(platform.getModulePath(name), folder + expected);
    }
    // Needs the test program to be built under this name.
    std::wstring exe = platform.getModulePath(L"corelib_tests");
    EXPECT_TRUE(fs::exists(exe));
    qv::shutdown();
}
