/*
 * Checks the system helpers (paths, addresses, text, dates, checksums, file lists, processes,
 * random numbers and the write filter) against fixed expected results, mostly as tables of cases
 * run through one loop. Files are made in temporary folders, while network, power and write filter
 * actions go to a recorder or a fake, so the tests compare what was requested. Several helpers
 * keep process-wide state: EmbeddedEdition, the edition override, the action runner, the selected
 * fake and the random table. A test that changes one of the first four puts it back before it
 * ends, because later tests run in the same process.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "emulator.h"
#include "frameworklib/core/system/file_list.h"
#include "frameworklib/core/system/process.h"
#include "frameworklib/core/system/random_generator.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/core/system/write_filter.h"
#include "test_util.h"
#include "writefilterlib/fake_filter.h"

namespace fs = std::filesystem;
namespace fake = qv::writefilter::fake;

TEST(SystemUtils, PathJoinAndSeparators) {
    struct Case {
        std::string first, second, expected;
    };
    // A backslash is inserted only when both parts are non-empty and neither brings a separator at
    // the joint. Nothing is collapsed: "data\" and "\file.txt" keep both backslashes.
    const std::vector<Case> cases = {
        {"C:\\data\\", "file.txt", "C:\\data\\file.txt"},
        {"data", "file.txt", "data\\file.txt"},
        {"", "file.txt", "file.txt"},
        {"data", "", "data"},
        {"data/", "file.txt", "data/file.txt"},
        {"data", "/file.txt", "data/file.txt"},
        {"data\\", "\\file.txt", "data\\\\file.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathJoin(c.first, c.second), c.expected) << c.first << " + " << c.second;
        // Widening char by char is enough here because the cases are plain ASCII.
        std::wstring wide = PathJoin(std::wstring(c.first.begin(), c.first.end()),
                                     std::wstring(c.second.begin(), c.second.end()));
        EXPECT_EQ(wide, std::wstring(c.expected.begin(), c.expected.end()));
    }
    struct Sep {
        const char* text;
        std::ptrdiff_t at;  // -1: none
    };
    // A backslash wins over a later forward slash: in "a\b/c" the answer is index 1, not 3.
    // Forward slashes count only when there is no backslash, and then the last one is taken, index
    // 3 in "a/b/c".
    for (const Sep& s : std::vector<Sep>{{"a\\b/c", 1}, {"a/b/c", 3}, {"abc", -1}, {"", -1}}) {
        const char* found = FindLastSeparator(s.text);
        EXPECT_EQ(found ? found - s.text : -1, s.at) << s.text;
    }
}

TEST(SystemUtils, IPv4ParsingAndPacking) {
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    const std::vector<Case> cases = {
        {"192.168.1.10", 0xC0A8010A}, {"256.1.1.1", 0},       {"1.2", 0x01020000}, {"", 0},
        {"abc", 0},                    {"2.1.1.255", 0x020101FF}, {"1.2.3.256", 0},  {"0.0.0.0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseIPv4(c.text), c.value) << c.text;

    EXPECT_EQ(PackIPv4(192, 168, 1, 10), 0xC0A8010Au);
    // Each part keeps only its low eight bits: 256 becomes 0 and does not spill into a
    // neighbouring octet.
    EXPECT_EQ(PackIPv4(256, 1, 2, 3), 0x00010203u);
    std::uint8_t a, b, c, d;
    UnpackIPv4(0xC0A8010A, a, b, c, d);
    // Comparing as int makes a failure print numbers; uint8_t values would be shown as characters.
    EXPECT_EQ(std::vector<int>({a, b, c, d}), std::vector<int>({192, 168, 1, 10}));

    for (const char* ok : {"10.0.0.1", "255.255.255.0"}) EXPECT_TRUE(IsValidIPv4(ok)) << ok;
    // Stricter than ParseIPv4: "1.2" parses there but is refused here, as are a trailing space and
    // any text after the fourth octet.
    for (const char* bad : {"1.2", "256.1.1.1", "1.2.3.4 ", "1.2.3.4;reboot", "", "1..2.3", "-1.2.3.4"})
        EXPECT_FALSE(IsValidIPv4(bad)) << bad;
}

TEST(SystemUtils, VersionsAndText) {
    struct Case {
        std::uint32_t packed;
        bool drop;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{0x074C0000, true, "7.76"},
                                           {0, true, "0"},
                                           {0x074C0000, false, "7.76.0.0"},
                                           {0x01000203, true, "1.0.2.3"}})
        EXPECT_EQ(FormatVersion(c.packed, c.drop), c.text);
    EXPECT_EQ(FormatText("%s-%05d", "ab", 42), "ab-00042");
    // The result must grow with the text; a fixed internal buffer would cut these 5000 characters
    // short.
    EXPECT_EQ(FormatText("%s", std::string(5000, 'y').c_str()).size(), 5000u);

    EXPECT_EQ(Utf8ToWide("\xc3\xa9t\xc3\xa9"), L"\u00e9t\u00e9");
    EXPECT_EQ(WideToUtf8(L"\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9");
    // In order: a lead byte with nothing after it, a byte that never occurs in UTF-8, an overlong
    // form, and a lead byte followed by a plain character.
    for (const char* bad : {"\xc3", "\xff", "\xe0\x80\x80", "a\xc3("}) {
        try {
            Utf8ToWide(bad);
            ADD_FAILURE() << "accepted invalid text";
        } catch (const ConversionError& e) {
            EXPECT_STREQ(e.what(), "found invalid unicode in a string");
        }
    }
}

TEST(SystemUtils, FormatDateTimeFlags) {
    constexpr std::int64_t t = 1772600767;  // 2026-03-04 05:06:07 UTC
    struct Case {
        std::uint32_t flags;
        std::int64_t seconds;
        std::int32_t ms;
        const char* text;
    };
    // Durations show days only when there are any: 90061 seconds is 1 day, 1 hour, 1 minute, 1
    // second. DT_DURATION overrides DT_DATE. Zero seconds without DT_DURATION means no date, and
    // is written with a four-digit year and a colon before the time. A date alone keeps its
    // trailing space, and a compact date follows the time with no gap.
    const std::vector<Case> cases = {
        {DT_DURATION, 86400 + 3600 + 61, 0, "1:01:01:01"},
        {DT_DURATION, 3600 + 61, 0, "1:01:01"},
        {DT_DURATION, 25 * 3600, 0, "1:01:00:00"},
        {DT_DURATION | DT_DATE, 59, 0, "0:00:59"},
        {DT_DATE | DT_TIME | DT_MILLISECONDS, 0, 5, "00/00/0000:00:00.005"},
        {DT_LONG_DATE, 0, 0, "00/00/0000"},
        {DT_DATE, t, 0, "04/03/26 "},
        {DT_LONG_DATE, t, 0, "04/03/2026 "},
        {DT_DATE | DT_TIME | DT_MILLISECONDS, t, 89, "04/03/26 05:06:07.089"},
        {DT_COMPACT_DATE, t, 0, "260304"},
        {DT_HOURS_MINUTES, t, 0, "05:06"},
        {DT_TIME | DT_COMPACT_DATE, t, 0, "05:06:07260304"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(FormatDateTime(nullptr, c.flags, c.seconds, c.ms, true), c.text) << c.flags;
        char buffer[kDateTimeBufferSize];
        // With a caller's buffer the text is written there and that same pointer is returned; with
        // nullptr, as above, the function supplies the storage.
        EXPECT_EQ(FormatDateTime(buffer, c.flags, c.seconds, c.ms, true), buffer);
        EXPECT_STREQ(buffer, c.text);
    }
    // On an embedded edition times are always UTC.
    EmbeddedEdition = true;
    EXPECT_STREQ(FormatDateTime(nullptr, DT_TIME, t, 0, false), "05:06:07");
    // The flag is global, so it must be false again before the threads below and later tests read
    // it.
    EmbeddedEdition = false;

    // Each thread gets its own buffers: texts of other threads never show through.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([k, &wrong] {
            for (int i = 0; i < 20000; ++i) {
                // The hour is the thread's number, so text leaking from another thread differs in
                // its first character. For k = 2 and i = 61 the input is 7201 seconds and the text
                // "2:00:01".
                std::int64_t s = 3600 * k + i % 60;
                const char* text = FormatDateTime(nullptr, DT_DURATION, s, 0);
                char expected[32];
                std::snprintf(expected, sizeof expected, "%d:00:%02d", k, i % 60);
                // Mismatches are only counted here and checked once after the join, which keeps
                // the loops tight and the assertion on the main thread.
                if (std::strcmp(text, expected) != 0) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SystemUtils, Crc32MatchesZlib) {
    std::string pattern;
    // Since 7 is odd, the low byte of i * 7 runs through all 256 values before repeating, so 1000
    // steps use every byte value, including those that are negative as signed char.
    for (int i = 0; i < 1000; ++i) pattern.push_back(static_cast<char>(i * 7));
    const std::vector<std::string> inputs = {std::string(), std::string("a"), std::string("123456789"), pattern};
    qvtest::TempDir dir;
    std::string files;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        qvtest::writeFile(dir / std::to_string(i), inputs[i]);
        files += " '" + (dir / std::to_string(i)).string() + "'";
    }
    // Python prints one checksum per line in argument order, which is the order of inputs, so the
    // loop below can pair them by position.
    auto r = qvtest::run("python3 -c \"import sys,zlib; [print(zlib.crc32(open(f,'rb').read())) for f in sys.argv[1:]]\"" +
                         files);
    ASSERT_EQ(r.exitCode, 0);
    std::istringstream expected(r.output);
    for (const auto& data : inputs) {
        unsigned long value = 0;
        expected >> value;
        EXPECT_EQ(Crc32(data.data(), data.size()), value) << data.size();
    }
    // The published check value of CRC-32 for "123456789", which does not depend on the Python
    // run.
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
}

TEST(SystemUtils, ListFilesOrdersAndSkips) {
    qvtest::TempDir dir;
    struct File {
        const char* name;
        std::int64_t size;
        int age;  // hours
    };
    // 5 GiB does not fit in 32 bits, and cut to 32 bits it would equal the 1 GiB of one.dat, so
    // the size orders also prove 64-bit comparison.
    const std::vector<File> files = {
        {"big.dat", 5LL << 30, 3}, {"one.dat", 1LL << 30, 1}, {"small.dat", 10, 2}, {".hidden.dat", 1, 4}};
    for (const auto& f : files) {
        fs::path p = dir / f.name;
        qvtest::writeFile(p, "");
        fs::resize_file(p, static_cast<std::uintmax_t>(f.size));  // sparse
        // The time is set last because writing and resizing both update it.
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(f.age));
    }
    // The folder matches *.dat and other.txt does not; neither may appear in the lists below.
    fs::create_directory(dir / "folder.dat");
    qvtest::writeFile(dir / "other.txt", "x");
    struct Order {
        FileListOrder order;
        std::vector<std::string> names;
    };
    // Ascending time means oldest first: big.dat is 3 hours old and leads. Size, time and name
    // each give a different order, so a mixed-up key is noticed.
    const std::vector<Order> orders = {
        {CompareBySize, {"small.dat", "one.dat", "big.dat"}},
        {CompareBySizeDesc, {"big.dat", "one.dat", "small.dat"}},
        {CompareByTime, {"big.dat", "small.dat", "one.dat"}},
        {CompareByTimeDesc, {"one.dat", "small.dat", "big.dat"}},
        {CompareByName, {"big.dat", "one.dat", "small.dat"}},
        {CompareByNameDesc, {"small.dat", "one.dat", "big.dat"}},
    };
    for (const auto& o : orders) {
        std::vector<std::string> names;
        for (const auto& e : ListFiles((dir / "*.dat").string(), o.order)) names.push_back(e.name);
        EXPECT_EQ(names, o.names);
    }
    // A bar separates patterns, and sorting covers the merged result: big.dat comes first although
    // its pattern is second.
    auto both = ListFiles((dir / "*.txt").string() + "|" + (dir / "big.*").string(), CompareByName);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].size, 5LL << 30);
    EXPECT_EQ(both[1].name, "other.txt");

    // The recursive lister keeps hidden files and walks sub-folders.
    qvtest::writeFile(dir / "folder.dat" / ".inner", "");
    auto all = ListFilesRecursive(dir.path().wstring());
    // Four .dat files with the hidden one, other.txt and .inner make six; the folder itself is not
    // listed.
    EXPECT_EQ(all.size(), 6u);
    EXPECT_NE(std::find(all.begin(), all.end(), (dir / "folder.dat" / ".inner").wstring()), all.end());
    EXPECT_TRUE(ListFilesRecursive(L"/nonexistent/folder").empty());
}

TEST(SystemUtils, TextLinesAndFolders) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "index", "a;1;x\r\nb;2;y;z\nlast without feed");
    TextLines lines((dir / "index").string());
    // Only text ended by a line feed counts as a line, so the last piece is left out. The carriage
    // return is removed along with the feed.
    ASSERT_EQ(lines.Count(), 2);
    EXPECT_EQ(lines.Line(0), "a;1;x");
    std::vector<std::string_view> fields;
    // At most three fields are made, and the last takes the rest unsplit: "b;2;y;z" gives "b", "2"
    // and "y;z".
    EXPECT_EQ(lines.Split(1, ";", fields, 3), 3);
    EXPECT_EQ(fields[2], "y;z");
    EXPECT_EQ(TextLines((dir / "missing").string()).Count(), 0);

    // True does not prove a folder: index is a plain file, and its existence is enough.
    EXPECT_TRUE(EnsureFolder((dir / "index").string()));
    // Only one level is created, so a missing parent means failure and leaves nothing behind.
    EXPECT_FALSE(EnsureFolder((dir / "no" / "child").string()));
    EXPECT_FALSE(fs::exists(dir / "no"));
    EXPECT_TRUE(EnsureFolder((dir / "made").string()));
    EXPECT_TRUE(fs::is_directory(dir / "made"));

    EXPECT_TRUE(FlushVolume(dir.str()));
    EXPECT_FALSE(FlushVolume((dir / "missing").string()));
}

TEST(SystemUtils, RunProcessResults) {
    QVTEST_SKIP_UNDER_EMULATOR("qemu-user runs posix_spawn's child as a plain fork: a program that cannot start "
                               "is reported as started");
    struct Case {
        std::string command;
        bool wait;
        std::int32_t result;
    };
    // With waiting, the result is the exit code, or 128 plus the signal number, here 137. Without
    // waiting, 0 means only that the program started, and a program that cannot start is still
    // reported.
    const std::vector<Case> cases = {
        {"true", true, 0},
        {"sh -c \"exit 7\"", true, 7},
        {"sh -c \"kill -9 $$\"", true, 128 + 9},
        {"/nonexistent/program", true, kRunProcessFailed},
        {"", true, kRunProcessFailed},
        {"sleep 0.1", false, 0},
        {"/nonexistent/program", false, kRunProcessFailed},
    };
    for (const auto& c : cases) EXPECT_EQ(RunProcess(c.command, c.wait), c.result) << c.command;
    EXPECT_EQ(RunProgram({"sleep", "5"}, true, std::chrono::milliseconds(50)), kRunProcessTimedOut);

    // Programs started without waiting are reaped: none is left as a zombie. Each ends and is reaped in its own
    // time, so the count is taken until it is none or the limit passes.
    for (int i = 0; i < 5; ++i) RunProcess("true", false);
    qvtest::CommandResult zombies;
    qvtest::eventually([&] {
        // The text is compared rather than the exit code, because grep -c prints 0 but exits with
        // 1 when nothing matches.
        zombies = qvtest::run("ps -o stat= --ppid " + std::to_string(getpid()) + " | grep -c Z");
        return zombies.output == "0\n";
    });
    EXPECT_EQ(zombies.output, "0\n");
    EXPECT_EQ(SplitCommandLine("zip -9 \"logs machine.zip\" \"a\\\"b\""),
              (std::vector<std::string>{"zip", "-9", "logs machine.zip", "a\"b"}));
}

TEST(SystemUtils, AdapterAndShutdownArePassedAsArguments) {
    std::vector<std::vector<std::string>> seen;
    std::int32_t code = 0;
    // The recorder stands in for running commands, and code plays their exit status. Both locals
    // are captured by reference, so changing code later changes the outcome, and the runner must
    // be removed before they go out of scope.
    SetSystemActionRunner([&](const std::vector<std::string>& args) {
        seen.push_back(args);
        return code;
    });
    struct Case {
        std::string adapter, address, mask, gateway;
        bool ok;
        std::vector<std::vector<std::string>> commands;
    };
    const std::vector<Case> cases = {
        {"eth1", "dhcp", "garbage", "garbage", true, {{"dhclient", "-nw", "eth1"}}},
        {"eth1", "2.1.1.100", "255.255.255.0", "2.1.1.1", true,
         {{"ip", "addr", "flush", "dev", "eth1"},
          {"ip", "addr", "add", "2.1.1.100/24", "dev", "eth1"},
          {"ip", "route", "replace", "default", "via", "2.1.1.1", "dev", "eth1"}}},
        {"eth1", "10.0.0.5", "255.0.0.0", "", true,
         {{"ip", "addr", "flush", "dev", "eth1"}, {"ip", "addr", "add", "10.0.0.5/8", "dev", "eth1"}}},
        {"eth1", "1.2.3.4\" & reboot", "255.0.0.0", "", false, {}},
        {"eth1", "256.1.1.1", "255.0.0.0", "", false, {}},
        {"eth1", "1.2.3.4", "255.0.255.0", "", false, {}},
        {"eth1; reboot", "1.2.3.4", "255.0.0.0", "", false, {}},
        {"", "1.2.3.4", "255.0.0.0", "", false, {}},
    };
    for (const auto& c : cases) {
        seen.clear();
        EXPECT_EQ(SetAdapterAddress(c.adapter, c.address, c.mask, c.gateway), c.ok) << c.adapter << " " << c.address;
        EXPECT_EQ(seen, c.commands) << c.address;
    }
    code = 2;
    seen.clear();
    EXPECT_FALSE(SetAdapterAddress("eth1", "10.0.0.5", "255.0.0.0", ""));
    EXPECT_EQ(seen.size(), 1u);  // the first failing step ends it

    code = 0;
    seen.clear();
    EXPECT_TRUE(RequestReboot());
    EXPECT_TRUE(RequestShutdown());
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"systemctl", "reboot", "--force"},
                                                            {"systemctl", "poweroff", "--force"}}));
    SetSystemActionRunner(nullptr);
}

TEST(SystemUtils, RandomGeneratorIsSharedAndRepeatable) {
    RandomGenerator a(12345);
    std::vector<std::int32_t> first;
    for (int i = 0; i < 50; ++i) first.push_back(a.Next());
    RandomGenerator b;
    b.Seed(12345);  // reseeds the table that a draws from too
    std::vector<std::int32_t> interleaved;
    // Even steps draw from b and odd ones from a, yet the sequence matches the first run. With
    // separate state, a would carry on from its 51st number instead.
    for (int i = 0; i < 50; ++i) interleaved.push_back(i % 2 ? a.Next() : b.Next());
    EXPECT_EQ(first, interleaved);
    for (auto v : first) EXPECT_GE(v, 0);
}

TEST(SystemUtils, AddressAfterKeyAndMac) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "cfg.xml", "<x ServerIP=\"2.1.1.7\"/>\n<y host='10.0.0.1'>");
    struct Case {
        std::string key;
        std::uint32_t value;
    };
    // The key is matched without regard to case: "serverip=" finds ServerIP=. A key that is not
    // found gives 0, as does a missing file.
    for (const Case& c : std::vector<Case>{{"serverip=\"", 0x02010107}, {"host='", 0x0A000001}, {"none=", 0}})
        EXPECT_EQ(ReadAddressAfterKey((dir / "cfg.xml").string(), c.key), c.value) << c.key;
    EXPECT_EQ(ReadAddressAfterKey((dir / "missing").string(), "host='"), 0u);
    EXPECT_EQ(GetAdapterMac("no-such-adapter"), 0u);
    std::string name;
    GetAdapterMac("lo*", &name);  // loopback has an all-zero address; the call must simply not fail
    std::string version;
    EXPECT_FALSE(GetFileVersionText("/bin/sh", version));
}

TEST(SystemUtils, WriteFilterGlue) {
    auto state = std::make_shared<fake::FakeState>();
    fake::select(state);
    qvtest::TempDir dir;
    for (const char* name : {"a.par", "b.par", "c.par"}) qvtest::writeFile(dir / name, "x");

    // No filter present: ordinary edition goes on, embedded edition refuses; neither sets EmbeddedEdition.
    struct Init {
        bool embedded;
        bool result;
    };
    state->setPresent(false);
    for (const Init& c : std::vector<Init>{{false, true}, {true, false}}) {
        SetEmbeddedEditionOverride(c.embedded);
        // Cleared before each case so that the check below shows initialisation itself leaves it
        // alone.
        EmbeddedEdition = false;
        EXPECT_EQ(WriteFilterInitLibrary(), c.result);
        EXPECT_FALSE(WriteFilterInitLibrary());  // once only
        EXPECT_FALSE(EmbeddedEdition);
        // Without a filter there is nothing to commit, so the call succeeds; the empty commit list
        // after the loop shows that the fake was not asked.
        EXPECT_TRUE(WriteFilterCommit((dir / "a.par").string()));
        WriteFilterExit();
    }
    SetEmbeddedEditionOverride(std::nullopt);
    EXPECT_TRUE(state->commits().empty());

    state->setPresent(true);
    ASSERT_TRUE(WriteFilterInit());
    EXPECT_TRUE(WriteFilterAvailable);
    EXPECT_TRUE(WriteFilterCommit((dir / "a.par").string()));
    ASSERT_EQ(state->commits().size(), 1u);
    EXPECT_TRUE(state->commits()[0].ends_with("\\a.par")) << state->commits()[0];
    // A missing folder counts as success and adds no commits.
    EXPECT_TRUE(WriteFilterCommitFolder((dir / "missing").string()));
    EXPECT_TRUE(WriteFilterCommitFolder(dir.str()));
    // One commit from the single call and three from the .par files in the folder.
    EXPECT_EQ(state->commits().size(), 4u);
    EXPECT_TRUE(WriteFilterEnable());
    // Enabling takes effect only at the next restart, which the fake simulates with reboot().
    EXPECT_FALSE(WriteFilterIsEnabled());
    state->reboot();
    EXPECT_TRUE(WriteFilterIsEnabled());

    // The first failed commit ends a folder run.
    state->clearRecords();
    state->setFailures({.commit = true});
    EXPECT_FALSE(WriteFilterCommit((dir / "a.par").string()));
    EXPECT_FALSE(WriteFilterCommitFolder(dir.str()));
    auto calls = state->calls();
    // One attempt from the single call and one from the folder run; going on through all three
    // files would make four.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "commit"), 2);
    WriteFilterExit();
    EXPECT_FALSE(WriteFilterAvailable);
    // The fake is still set to fail commits, so success here shows that after WriteFilterExit the
    // call no longer reaches it.
    EXPECT_TRUE(WriteFilterCommit((dir / "a.par").string()));
    fake::select(nullptr);
}
