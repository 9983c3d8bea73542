/*
 * Runs the event logger in temporary folders and compares what it leaves on disk with exact
 * expectations. Entries go through a ring to a background writer, which fills log files, starts
 * new parts and keeps two index files. A test that reads a log file therefore calls Flush and
 * Close first. testOptions supplies a clock that stands still, so time stamps and file names can
 * be computed in advance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/system/file_list.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// 2026-03-04 05:06:07.089 UTC as the logger's clock.
constexpr std::int64_t kFixedSeconds = 1772600767;
constexpr std::int64_t kFixedMs = 89;

// The logger calls this as its clock. Since it returns the same instant each time, parts opened in
// one test compete for the same file name, which the rotation test depends on.
std::chrono::system_clock::time_point fixedTime() {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(kFixedSeconds * 1000 + kFixedMs));
}

// Formats in the machine's own time zone, as the expected log lines are local times and the tests
// must pass in any zone. The result has to fit in 64 bytes with its terminator, or strftime leaves
// the buffer undefined.
std::string localText(std::int64_t seconds, const char* format) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

// Logs go to a subfolder, so a test can move it away or look for files beside it. The short wake
// interval keeps the waits for the writer brief.
EventLoggerOptions testOptions(const qvtest::TempDir& dir) {
    EventLoggerOptions options;
    options.folder = (dir / "Logs").string();
    options.clock = fixedTime;
    options.wakeInterval = 20ms;
    options.lowPriority = false;
    return options;
}

// Splits at newlines only: a carriage return would stay in the line, and a last line without a
// newline still counts. An empty file gives no lines.
std::vector<std::string> lines(const fs::path& path) {
    std::vector<std::string> out;
    std::istringstream in(qvtest::readFile(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Leaves out the index files by their extension. Directory order is unspecified, so the names are
// sorted; they start with date and time, which puts older logs first. A missing folder makes the
// iterator throw.
std::vector<std::string> logFiles(const qvtest::TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "Logs"))
        if (entry.path().extension() == ".log") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(EventLogger, SourcesTextsAndNotify) {
    qvtest::TempDir dir;
    EventLogger logger(testOptions(dir));
    std::atomic<int> notified{0};
    // The user pointer comes back to the callback as void*, so the cast must name exactly the type
    // passed here.
    logger.SetNotify([](void* user) { ++*static_cast<std::atomic<int>*>(user); }, &notified);

    struct Case {
        const char* name;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {"Motion", 1},
        {"Heads", 2},
        {"Motion", 1},
        {"ABCDEFGHIJKLMNOP", 3},   // kept as its first 15 characters
        {"ABCDEFGHIJKLMNOQ", 3},   // equal in those 15
    };
    for (const auto& c : cases) EXPECT_EQ(logger.RegisterSource(c.name), c.expected) << c.name;
    EXPECT_STREQ(logger.SourceName(3), "ABCDEFGHIJKLMNO");
    // Repeated names count too: the five calls gave only three different numbers but moved the
    // counter by five.
    EXPECT_EQ(logger.RegistrationCounter().load(), 5);
    // Takes the numbers from 4 up to the last one. The next new name then gets 0, the source
    // number whose lines carry "QVF" in the other tests.
    for (int i = 4; i < EventLogger::kSourceCount; ++i) logger.RegisterSource(("S" + std::to_string(i)).c_str());
    EXPECT_EQ(logger.RegisterSource("one too many"), 0);

    // Without a log file the ring still takes entries and the viewer still hears of them.
    std::string longText(200, 'x');
    // Printf returns the stored text, cut here from 200 to 118 characters.
    EXPECT_EQ(std::string(logger.Printf(1, "%s", longText.c_str())), std::string(118, 'x'));
    EXPECT_STREQ(logger.Printf(2, "value %d", 42), "value 42");
    EXPECT_EQ(notified.load(), 2);
    EXPECT_TRUE(logFiles(dir).empty());
}

TEST(EventLogger, BurstFromThreadsReachesFileInOrder) {
    qvtest::TempDir dir;
    EventLogger logger(testOptions(dir));
    logger.SetVersion("4.2.1");
    std::int32_t source = logger.RegisterSource("Burst");
    ASSERT_TRUE(logger.OpenLogFile(false));

    constexpr int kThreads = 4;
    constexpr int kPerThread = 3000;  // 12000 entries: more than the ring holds
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Numbering the entries per thread lets the check below find losses and swaps without
            // assuming anything about how the threads interleave.
            for (int i = 0; i < kPerThread; ++i) logger.Printf(source, "thread %d entry %d", t, i);
        });
    for (auto& th : threads) th.join();
    logger.Flush();
    logger.Close();

    auto names = logFiles(dir);
    ASSERT_EQ(names.size(), 1u);
    // The format has a literal "20" before the two-digit year, so %y giving 26 becomes 2026.
    EXPECT_EQ(names[0], localText(kFixedSeconds, "20%y-%m-%d %H.%M.%S.log"));
    auto text = lines(dir / "Logs" / names[0]);
    const std::string stamp = localText(kFixedSeconds, "%d/%m/%y %H:%M:%S") + ".089 ";
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], stamp + "QVF: Starting log");

    std::regex entry("(\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} )Burst: thread (\\d) entry (\\d+)");
    // Holds the next entry number expected from each thread. If entry 5 of a thread were missing,
    // its entry 6 would meet an expected 5 and fail.
    std::vector<int> next(kThreads, 0);
    int burstLines = 0;
    for (const auto& line : text) {
        // fullWait keeps its default in this test, so a full ring has to make the callers wait for
        // the writer instead of losing entries.
        EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
        std::smatch m;
        if (!std::regex_match(line, m, entry)) continue;
        EXPECT_EQ(m[1].str(), stamp);
        int t = std::stoi(m[2].str());
        EXPECT_EQ(std::stoi(m[3].str()), next[t]) << "thread " << t;
        next[t] = std::stoi(m[3].str()) + 1;
        ++burstLines;
    }
    EXPECT_EQ(burstLines, kThreads * kPerThread);
    EXPECT_EQ(logger.DroppedCount(), 0);
}

TEST(EventLogger, FullRingCountsDroppedLines) {
    // Every stored entry is either in the file or in a reported drop count, with the file opened after the
    // burst (the ring wrapped meanwhile) or before it (no waiting for the writer).
    for (bool openFirst : {false, true}) {
        qvtest::TempDir dir;
        auto options = testOptions(dir);
        // With no waiting allowed, a full ring loses entries at once, which is the case this test
        // counts.
        options.fullWait = 0ms;
        EventLogger logger(options);
        if (openFirst) {
            ASSERT_TRUE(logger.OpenLogFile(false));
        }
        constexpr int kEntries = EventLogger::kRingSize * 2;
        for (int i = 0; i < kEntries; ++i) logger.Printf(0, "n %d", i);
        if (!openFirst) {
            ASSERT_TRUE(logger.OpenLogFile(false));
        }
        logger.Flush();
        logger.Flush();
        logger.Close();

        auto names = logFiles(dir);
        ASSERT_EQ(names.size(), 1u);
        long long written = 0, reported = 0;
        std::regex dropped(".*QVF: Log ring full: (\\d+) entries dropped");
        for (const auto& line : lines(dir / "Logs" / names[0])) {
            std::smatch m;
            // A drop report adds the number it names, and a stored line adds one. The report line
            // itself is in neither sum, because it was not among the entries logged here.
            if (std::regex_match(line, m, dropped))
                reported += std::stoll(m[1].str());
            else if (line.find("QVF: n ") != std::string::npos || line.ends_with("QVF: Starting log"))
                ++written;
        }
        if (!openFirst) {
            // The burst and "Starting log" make kEntries + 1 entries, and the ring keeps the
            // newest kRingSize of them. With a ring of 8, for instance, 17 entries would leave 9
            // reported as dropped.
            EXPECT_EQ(reported, kEntries + 1 - EventLogger::kRingSize);
        }
        EXPECT_EQ(written + reported, kEntries + 1) << openFirst;
        EXPECT_EQ(reported, logger.DroppedCount()) << openFirst;
    }
}

TEST(EventLogger, RotationInSameSecondKeepsBothFiles) {
    qvtest::TempDir dir;
    auto options = testOptions(dir);
    // A line of the loop below takes 76 characters plus its newline, so 60 of them pass 4000 bytes
    // and call for a second part.
    options.partSize = 4000;
    EventLogger logger(options);
    logger.CreateErrorLogThread();
    ASSERT_TRUE(logger.OpenLogFile(false));
    for (int i = 0; i < 60; ++i) logger.Printf(0, "line %02d SetError: padding padding padding padding", i);
    logger.Flush();
    // These lines belong to the second part and lack "SetError", so that part's error count must
    // stay at 0.
    for (int i = 0; i < 3; ++i) logger.Printf(0, "after rotation %d", i);
    logger.Flush();
    logger.Close();

    auto names = logFiles(dir);
    ASSERT_EQ(names.size(), 2u);  // same clock second: the second file must not replace the first
    EXPECT_NE(names[0], names[1]);
    auto first = qvtest::readFile(dir / "Logs" / names[0]);
    // The closing banner is the very end of the file, with no newline after it.
    EXPECT_TRUE(first.ends_with("\n---------- Automatic log close ----------")) << first.substr(first.size() - 80);
    auto second = lines(dir / "Logs" / names[1]);
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(second[0].ends_with("QVF: continued from previous log (part 2)")) << second[0];
    EXPECT_EQ(logger.PartNumber(), 2);

    auto history = lines(dir / "Logs" / "history.index");
    ASSERT_EQ(history.size(), 2u);
    // A history row holds file name, size in bytes, number of SetError lines and opening text. The
    // version is blank because SetVersion was not called.
    EXPECT_EQ(history[0], names[0] + ";" + std::to_string(fs::file_size(dir / "Logs" / names[0])) +
                              ";60;Starting log Version ");
    EXPECT_TRUE(history[1].starts_with(names[1] + ";")) << history[1];
    EXPECT_TRUE(history[1].ends_with(";0;continued from previous log (part 2)")) << history[1];

    // An error row holds file name, zero-based line index and the whole log line.
    auto errors = lines(dir / "Logs" / "errors.index");
    ASSERT_EQ(errors.size(), 60u);
    // Line index 0 is "Starting log", 1 and 2 the rebuild's own entries.
    EXPECT_TRUE(errors[0].starts_with(names[0] + ";3;")) << errors[0];
    EXPECT_TRUE(errors[0].ends_with("QVF: line 00 SetError: padding padding padding padding")) << errors[0];
}

TEST(EventLogger, FailedReopenIsRetriedAndReported) {
    qvtest::TempDir dir;
    auto options = testOptions(dir);
    // Ten lines of about 50 characters exceed this limit, which forces the writer to open a new
    // part while the folder is blocked.
    options.partSize = 300;
    options.fullWait = 0ms;
    EventLogger logger(options);
    ASSERT_TRUE(logger.OpenLogFile(false));
    logger.Flush();
    // The folder disappears under the writer and a file takes its name, so no log file can be created.
    fs::path logs = dir / "Logs";
    // The writer's open file moves along with the renamed folder and can still be written on POSIX
    // systems. The failure comes when the next part has to be created under the old path.
    fs::rename(logs, dir / "Moved");
    qvtest::writeFile(logs, "blocked");
    for (int i = 0; i < 10; ++i) logger.Printf(0, "filling the first part %d", i);
    logger.Flush();
    // The writer notices the failure in its own time, so this polls for at most half a second
    // instead of assuming the state right after Flush.
    for (int i = 0; i < 50 && logger.IsLogFileOpen(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(logger.IsLogFileOpen());
    logger.Printf(0, "kept while no file can be opened");
    // Five wake intervals of 20 ms give the writer time to retry while the path is still blocked.
    std::this_thread::sleep_for(100ms);
    fs::remove(logs);
    fs::create_directory(logs);
    // Nobody calls OpenLogFile again: the writer has to recover by itself within about two
    // seconds.
    for (int i = 0; i < 200 && !logger.IsLogFileOpen(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(logger.IsLogFileOpen());
    logger.Flush();
    logger.Close();

    auto names = logFiles(dir);
    // The first part lies in "Moved", so the reopened file is the only one here. It must hold the
    // failure report, the entry logged meanwhile and the notice of reopening.
    ASSERT_EQ(names.size(), 1u);
    std::string text = qvtest::readFile(logs / names[0]);
    EXPECT_NE(text.find("QVF: Cannot open a new log file in"), std::string::npos) << "[" << text << "]";
    EXPECT_NE(text.find("QVF: kept while no file can be opened"), std::string::npos) << text;
    EXPECT_NE(text.find("QVF: Log file reopened after"), std::string::npos) << text;
}

TEST(EventLogger, IndexesAreRebuiltFromLogFiles) {
    qvtest::TempDir dir;
    fs::create_directory(dir / "Logs");
    struct File {
        std::string name;
        std::string text;
        std::int64_t time;
    };
    const std::vector<File> files = {
        {"2026-01-01 10.00.00.log",
         "01/01/26 10:00:00.000 QVF: Starting log\r\n01/01/26 10:00:00.001 App: Version 3.1\r\n"
         "01/01/26 10:00:01.000 App: SetError: 419 lost\r\n---------- Automatic log close ----------",
         1000},
        {"2026-01-01 11.00.00.log",
         "01/01/26 11:00:00.000 QVF: continued from previous log (part 2)\n01/01/26 11:00:00.500 App: SetError: 420\n"
         "01/01/26 11:00:00.600 App: SetError: 421\n",
         2000},
        {"2026-01-01 12.00.00.log", "", 3000},
    };
    for (const auto& f : files) {
        qvtest::writeFile(dir / "Logs" / f.name, f.text);
        // A larger time means a newer file: 1000 becomes 9000 seconds ago and 3000 becomes 7000.
        // The age order thus agrees with the name order.
        fs::last_write_time(dir / "Logs" / f.name,
                            fs::file_time_type::clock::now() - std::chrono::seconds(10000 - f.time));
    }
    // Line indexes start at 0, so the error on the first file's third line has index 2. The
    // carriage returns of that file must not reach the index.
    const std::vector<std::string> expectedErrors = {
        "2026-01-01 10.00.00.log;2;01/01/26 10:00:01.000 App: SetError: 419 lost",
        "2026-01-01 11.00.00.log;1;01/01/26 11:00:00.500 App: SetError: 420",
        "2026-01-01 11.00.00.log;2;01/01/26 11:00:00.600 App: SetError: 421",
    };
    // The version is taken from a later line of the log and added to "Starting log". A continued
    // part keeps its own opening text, and an empty file still gets a row.
    const std::vector<std::string> expectedHistory = {
        "2026-01-01 10.00.00.log;" + std::to_string(files[0].text.size()) + ";1;Starting log Version 3.1",
        "2026-01-01 11.00.00.log;" + std::to_string(files[1].text.size()) + ";2;continued from previous log (part 2)",
        "2026-01-01 12.00.00.log;0;0;Empty log",
    };
    // The first round starts with no index at all. The next two remove one index and leave the
    // other in place, and both must come out complete, without rows added twice.
    for (const char* removed : {"", "history.index", "errors.index"}) {
        if (*removed) fs::remove(dir / "Logs" / removed);
        EventLogger logger(testOptions(dir));
        logger.CreateErrorLogThread();
        // The indexes are read without waiting, so they have to be finished when
        // CreateErrorLogThread returns.
        EXPECT_EQ(lines(dir / "Logs" / "errors.index"), expectedErrors) << removed;
        EXPECT_EQ(lines(dir / "Logs" / "history.index"), expectedHistory) << removed;
    }
}

TEST(EventLogger, CleanLogKeepsNewestUnderLimit) {
    qvtest::TempDir dir;
    auto options = testOptions(dir);
    options.folderLimit = 250;
    EventLogger logger(options);
    const std::vector<std::pair<std::string, int>> files = {{"a.log", 100}, {"b.log", 100}, {"c.log", 100},
                                                            {"d.log", 10}, {"keep.txt", 1000}};
    int age = 0;
    for (const auto& [name, size] : files) {
        qvtest::writeFile(dir / "Logs" / name, std::string(static_cast<std::size_t>(size), 'x'));
        // The modification times run from 10 hours ago for a.log to 6 hours ago for keep.txt, so
        // the list is ordered from oldest to newest.
        fs::last_write_time(dir / "Logs" / name, fs::file_time_type::clock::now() - std::chrono::hours(10 - age++));
    }
    EXPECT_EQ(logger.CleanLog(), 0);
    std::vector<std::string> left;
    // keep.txt alone is larger than the limit, yet it survives and does not push out any log,
    // since cleaning counts and deletes only log files.
    for (const auto& f : ListFiles((dir / "Logs" / "*").string(), CompareByName)) left.push_back(f.name);
    // Newest first: d (10), c (110), b (210) stay; a would pass 250.
    EXPECT_EQ(left, (std::vector<std::string>{"b.log", "c.log", "d.log", "keep.txt"}));
}

TEST(EventLogger, ArchiveIsAValidZip) {
    qvtest::TempDir dir;
    EventLogger logger(testOptions(dir));
    ASSERT_TRUE(logger.OpenLogFile(false));
    logger.Printf(0, "archived entry");
    // There is no Flush before this call and the log stays open, so archiving must itself bring
    // the waiting entry into the file it packs.
    auto archive = logger.ArchiveLogs();
    ASSERT_TRUE(archive.has_value());
    // The archive is returned as bytes, and no zip file may stay behind next to the log folder.
    EXPECT_FALSE(fs::exists(dir / "logs_machine.zip"));
    qvtest::writeFile(dir / "copy.zip", std::string(archive->begin(), archive->end()));
    // Independent tools check the result: unzip tests the structure and checksums, then Python
    // reads a log back. Error output is merged in so that a failure shows its cause.
    auto test = qvtest::run("unzip -t '" + (dir / "copy.zip").string() + "' 2>&1");
    EXPECT_EQ(test.exitCode, 0) << test.output;
    auto listing = qvtest::run("python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                               "print([n for n in z.namelist() if n.endswith('.log')][0]); "
                               "print(z.read([n for n in z.namelist() if n.endswith('.log')][0]).decode())\" '" +
                               (dir / "copy.zip").string() + "'");
    EXPECT_EQ(listing.exitCode, 0);
    // Names inside the archive keep the folder in front, as in "Logs/" followed by the log's file
    // name.
    EXPECT_NE(listing.output.find("Logs/" + logFiles(dir)[0]), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("QVF: archived entry"), std::string::npos) << listing.output;
    logger.Close();
}
