// Stored files under kills, full disks and damage: every file stays whole, nothing is lost silently.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "emulator.h"
#include "frameworklib/core/app/language_table.h"
#include "frameworklib/core/app/safe_file.h"
#include "frameworklib/core/app/user_list.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "log_capture.h"
#include "test_util.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kParms = 20;
constexpr int kUsers = 10;

pid_t spawnStore(const std::vector<std::string>& args) {
    std::vector<std::string> all = {QV_STORE_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : all) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
    return pid;
}

std::vector<std::string> temporaries(const fs::path& folder) {
    static const std::regex pattern(R"((admins\.dat|users\.dat|Kill\.par)\.[A-Za-z0-9]{6})");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (std::regex_match(e.path().filename().string(), pattern)) names.push_back(e.path().filename().string());
    return names;
}

// Whole: every line of the group in name order with a number, and user lists of whole records.
void expectWhole(const fs::path& folder, const std::string& when) {
    std::istringstream in(qvtest::readFile(folder / "Kill.par"));
    std::string line;
    for (int i = 0; i < kParms; ++i) {
        ASSERT_TRUE(std::getline(in, line)) << when << ": Kill.par has " << i << " lines";
        EXPECT_TRUE(std::regex_match(line, std::regex("Kill\\.Value" + std::to_string(100 + i) + "=\\d+"))) << when << ": " << line;
    }
    EXPECT_FALSE(std::getline(in, line)) << when;
    EXPECT_EQ(fs::file_size(folder / "users.dat"), kUsers * sizeof(UserRecord)) << when;
    EXPECT_EQ(fs::file_size(folder / "admins.dat"), 0u) << when;
}

TEST(StoredFiles, KillsDuringSavesLeaveWholeFilesAndNoTemporaries) {
    QVTEST_SKIP_UNDER_EMULATOR("starts the i386 store program");
    qvtest::TempDir dir;
    // The first run makes the files; then a few hundred kills at random moments of the saves.
    pid_t first = spawnStore({"saves", dir.str()});
    ASSERT_GT(first, 0);
    for (int i = 0; i < 500 && !(fs::exists(dir / "Kill.par") && fs::exists(dir / "users.dat") &&
                                 fs::file_size(dir / "users.dat") == kUsers * sizeof(UserRecord));
         ++i)
        std::this_thread::sleep_for(10ms);
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    expectWhole(dir.path(), "first run");

    std::mt19937 random(12345);
    const auto end = std::chrono::steady_clock::now() + 4s;
    int kills = 0;
    for (; kills < 300 && std::chrono::steady_clock::now() < end; ++kills) {
        pid_t pid = spawnStore({"saves", dir.str()});
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 8000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        expectWhole(dir.path(), "kill " + std::to_string(kills));
        if (HasFailure()) return;
    }
    EXPECT_GT(kills, 50);
    // Whatever the kills left, and one left for certain.
    qvtest::writeFile(dir / "Kill.par.AbC123", "Kill.Value100=");
    qvtest::writeFile(dir / "users.dat.xYz789", std::string(100, '\0'));

    pid_t next = spawnStore({"start", dir.str()});
    int status = 0;
    ::waitpid(next, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    expectWhole(dir.path(), "next start");
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

TEST(StoredFiles, StaleTemporariesOfOurOwnPatternOnlyAreRemoved) {
    qvtest::TempDir dir;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"users.dat.a1B2c3", true},   {"users.dat.ZZZZZZ", true},    {"users.dat.abc", false},
        {"users.dat.a1B2c3d", false}, {"users.dat.a-b_c.", false},   {"other.dat.a1B2c3", false},
        {"users.dat", false},         {"xusers.dat.a1B2c3", false},  {"users.dat.bad", false},
    };
    for (const auto& [name, removed] : cases) qvtest::writeFile(dir / name, "x");
    fs::create_directory(dir / "users.dat.Folder");
    EXPECT_EQ(qvf::removeStaleTemporaries((dir / "users.dat").string()), 2);
    for (const auto& [name, removed] : cases) EXPECT_EQ(fs::exists(dir / name), !removed) << name;
    EXPECT_TRUE(fs::exists(dir / "users.dat.Folder"));
}

// A folder whose files users name (presets): the temporaries of the files named and, swept as such, of every
// file there is; never a file of another pattern, a folder or a link; one log line per file naming how many.
TEST(StoredFiles, FolderSweepTakesTemporariesOfNamedAndExistingFilesOnly) {
    struct Case {
        const char* name;
        bool everyFile;  // removed when every file's temporaries go
        bool named;      // removed when only "Default"'s go
    };
    const Case cases[] = {
        {"Default.a1B2c3", true, true},     // of a named file that is not there yet
        {"Cotton", false, false},           {"Cotton.x9Y8z7", true, false}, {"Cotton.Q1w2E3", true, false},
        {"Silk.a1B2c3", false, false},      // of no file there
        {"Cotton.a1B2c3d", false, false},   {"Cotton.abc12.", false, false}, {"Cotton.bad", false, false},
        {".Cotton.bad", false, false},      {".a1B2c3", false, false},       {"notes.txt", false, false},
        {"Wool.a1B2c3", false, false},      // of a folder, not a file
    };
    for (bool everyFile : {true, false}) {
        SCOPED_TRACE(everyFile ? "every file" : "named only");
        qvtest::TempDir dir;
        for (const Case& c : cases) qvtest::writeFile(dir / c.name, "x");
        fs::create_directory(dir / "Wool");
        fs::create_directory(dir / "Cotton.Z9z9Z9");
        fs::create_symlink(dir / "notes.txt", dir / "Cotton.L1n2k3");
        qvtest::LogRingCapture capture;
        const int removed = qvf::removeStaleTemporaries(
            dir.str(), [](const std::string& name) { return name == "Default"; }, everyFile);
        int expected = 0;
        for (const Case& c : cases) {
            const bool gone = everyFile ? c.everyFile : c.named;
            expected += gone;
            EXPECT_EQ(fs::exists(dir / c.name), !gone) << c.name;
        }
        EXPECT_EQ(removed, expected);
        EXPECT_TRUE(fs::is_directory(dir / "Cotton.Z9z9Z9"));
        EXPECT_TRUE(fs::is_symlink(dir / "Cotton.L1n2k3"));
        std::vector<std::string> lines;
        for (const std::string& line : capture.Texts())
            if (line.find("unfinished temporary files removed") != std::string::npos) lines.push_back(line);
        std::vector<std::string> want = {dir.str() + "/Default: 1 unfinished temporary files removed"};
        if (everyFile) want.insert(want.begin(), dir.str() + "/Cotton: 2 unfinished temporary files removed");
        EXPECT_EQ(lines, want);
    }
}

TEST(StoredFiles, SavesFlushTheFolderAfterTheRename) {
    QVTEST_SKIP_UNDER_EMULATOR("starts the i386 store program");
    if (qvtest::run("command -v strace >/dev/null").exitCode != 0) GTEST_SKIP() << "strace not installed";
    qvtest::TempDir dir;
    auto trace = qvtest::run("strace -f -e trace=openat,rename,renameat,renameat2,fsync -o '" +
                             (dir / "trace").string() + "' '" + QV_STORE_PROGRAM + "' start '" + dir.str() + "' 2>&1");
    if (trace.exitCode != 0) GTEST_SKIP() << "strace cannot trace here: " << trace.output;
    // After the rename of users.dat, the folder itself is opened and flushed.
    std::string text = qvtest::readFile(dir / "trace");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("rename[a-z0-9]*\\([^\\n]*users\\.dat\\.[A-Za-z0-9]{6}\""))) << text;
    std::string after = m.suffix();
    ASSERT_TRUE(std::regex_search(after, m, std::regex("openat\\(AT_FDCWD, \"" + dir.str() + "\", O_RDONLY[^)]*O_DIRECTORY[^)]*\\) = (\\d+)")))
        << after.substr(0, 2000);
    EXPECT_TRUE(std::regex_search(after, std::regex("fsync\\(" + m[1].str() + "\\)\\s+= 0"))) << after.substr(0, 2000);
}

TEST(StoredFiles, FullDiskKeepsOldFilesAndReportsLostLogLines) {
    QVTEST_SKIP_UNDER_EMULATOR("starts the i386 store program");
    // Ending with the writer caught up, or at once when space is back: no line is lost silently either way.
    for (std::string end : {"", "quick"}) {
        SCOPED_TRACE("end: " + end);
        qvtest::TempDir dir;
        // A small tmpfs of our own when user namespaces allow it, else a file-size limit.
        bool tmpfs = qvtest::run("unshare -rm true 2>/dev/null").exitCode == 0;
        std::string command = tmpfs ? "unshare -rm sh -c 'mount -t tmpfs -o size=2m none \"$0\" && exec \"$1\" fulldisk \"$0\" fill " + end + "' '" +
                                          dir.str() + "' '" + QV_STORE_PROGRAM + "'"
                                    : std::string("'") + QV_STORE_PROGRAM + "' fulldisk '" + dir.str() + "' limit " + end;
        auto result = qvtest::run(command + " 2>/dev/null");
        ASSERT_EQ(result.exitCode, 0) << result.output.substr(0, 3000);
        const std::string& out = result.output;
        EXPECT_NE(out.find("saved before: 1 1\n"), std::string::npos) << out.substr(0, 400);
        EXPECT_NE(out.find("saved during: 0 0\n"), std::string::npos) << out.substr(0, 400);
        // The old parameter file and user list, whole; no temporary file left.
        std::string parameters = out.substr(out.find("parameters:\n") + 12);
        parameters = parameters.substr(0, parameters.find("users bytes:"));
        std::string expected;
        for (int i = 0; i < kParms; ++i) expected += "Kill.Value" + std::to_string(100 + i) + "=7\n";
        EXPECT_EQ(parameters, expected);
        EXPECT_NE(out.find("users bytes: 64\n"), std::string::npos);
        EXPECT_EQ(out.find("file: Kill.par."), std::string::npos) << out.substr(0, 400);
        EXPECT_EQ(out.find("file: users.dat."), std::string::npos) << out.substr(0, 400);

        // Every log line whole; every "during" line written or counted as lost, the count written once.
        std::string log = out.substr(out.find("log:\n") + 5);
        std::istringstream lines(log);
        std::regex whole(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \w+: .*)");
        std::regex lost(R"(.* QVF: Log could not be written \((.+)\): (\d+) lines lost)");
        int during = 0, reported = 0, reports = 0;
        bool after = false;
        for (std::string line; std::getline(lines, line);) {
            ASSERT_TRUE(std::regex_match(line, whole)) << "torn line: [" << line << "]";
            std::smatch m;
            if (std::regex_match(line, m, lost)) {
                reported += std::stoi(m[2].str());
                ++reports;
            }
            if (line.find("QVF: during ") != std::string::npos) ++during;
            if (line.ends_with("QVF: after")) after = true;
        }
        EXPECT_EQ(reports, 1);
        EXPECT_GT(reported, 0);
        // The last line finds the ring still full when the program ends at once: then it is among the lost.
        EXPECT_EQ(during + reported + (after ? 1 : 0), EventLogger::kRingSize + 500 + 1);
        if (end.empty()) {
            EXPECT_TRUE(after);
        }
    }
}

// Damaged files at start: one clear log line each, and a ".bad" copy of what will be rewritten.
TEST(StoredFiles, DamagedFilesAreReportedAndKept) {
    qvtest::TempDir dir;
    qvtest::LogRingCapture capture;
    auto logged = [&](const std::string& text) {
        int n = 0;
        for (const auto& line : capture.Texts()) n += line.find(text) != std::string::npos;
        return n;
    };

    // A parameter file of garbage: reported and kept before its next save rewrites it with sound lines.
    std::string garbage = qvtest::randomBytes(3000, 7) + "\nKill.Value100=5\n" + std::string(400, 'L') + "\n";
    qvtest::writeFile(dir / "Kill.par", garbage);
    ResetParmRegistry();
    SetParmFolder(dir.str());
    SetParmSaverTiming({50ms, 60000ms});
    std::int32_t values[2] = {};
    QVFparm a("Kill.Value100", 0, 1, 100, &values[0], 0, "%.0lf");
    QVFparm b("Kill.Value101", 0, 1, 100, &values[1], 0, "%.0lf");
    Load();
    EXPECT_EQ(values[0], 5);
    EXPECT_EQ(logged("Kill.par is damaged ("), 1);
    EXPECT_EQ(qvtest::readFile(dir / "Kill.par.bad"), garbage);
    b.SetValue(2);
    for (int i = 0; i < 300 && qvtest::readFile(dir / "Kill.par") == garbage; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(qvtest::readFile(dir / "Kill.par"), "Kill.Value100=5\nKill.Value101=2\n");
    EXPECT_EQ(qvtest::readFile(dir / "Kill.par.bad"), garbage);
    ResetParmRegistry();
    SetParmFolder("");
    SetParmSaverTiming({});

    // A user list with a cut record: the whole records are read, the file kept before it is rewritten.
    std::string users(2 * 64 + 36, '\0');
    std::memcpy(users.data(), "anna", 4);
    std::memcpy(users.data() + 64, "bert", 4);
    qvtest::writeFile(dir / "users.dat", users);
    UserLists lists(dir.str());
    lists.LoadUsers(lists.AdminsPath().c_str(), lists.UsersPath().c_str());
    EXPECT_EQ(lists.Count(UsersList), 2);
    EXPECT_EQ(logged("users.dat: size 164 is not a multiple of 64, 2 records read, file kept as"), 1);
    EXPECT_EQ(qvtest::readFile(dir / "users.dat.bad"), users);
    EXPECT_EQ(fs::file_size(dir / "users.dat"), 128u);

    // A translation table with one very long line.
    qvtest::writeFile(dir / "Languages.csv", "KEY,EN,DE\nKey,English,Deutsch\nYes,Yes,Ja\nLong,Long," +
                                                 std::string(5'000'000, 'x') + "\nNo,No,Nein\n");
    LanguageTable table;
    EXPECT_TRUE(table.LoadLanguages((dir / "Languages.csv").string()));
    EXPECT_EQ(logged("Languages.csv: 1 lines longer than"), 1);
    std::wstring text;
    table.SetLanguageIndex(2);
    table.Translate("<No>", text);
    EXPECT_EQ(text, L"Nein");

    // A file where the log folder belongs: kept aside, and the log is written.
    qvtest::writeFile(dir / "Logs", "not a folder");
    {
        EventLoggerOptions options;
        options.folder = (dir / "Logs").string();
        options.lowPriority = false;
        EventLogger logger(options);
        EXPECT_TRUE(logger.OpenLogFile(false));
        logger.Flush();
        logger.Close();
    }
    EXPECT_TRUE(fs::is_directory(dir / "Logs"));
    EXPECT_EQ(qvtest::readFile(dir / "Logs.bad"), "not a folder");
    std::string written;
    for (const auto& e : fs::directory_iterator(dir / "Logs")) written += qvtest::readFile(e.path());
    EXPECT_NE(written.find("QVF: '" + (dir / "Logs").string() + "' was not a folder, kept as '"), std::string::npos)
        << written;
}

TEST(StoredFiles, MissingParameterFileIsWrittenSoonNotAtTheRescan) {
    qvtest::TempDir dir;
    ResetParmRegistry();
    SetParmFolder(dir.str());
    SetParmSaverTiming({50ms, 60000ms});
    QVFparm a("Kill.Value100", 0, 3, 100, static_cast<std::int32_t*>(nullptr), 0, "%.0lf");
    EXPECT_FALSE(Load());
    for (int i = 0; i < 500 && !fs::exists(dir / "Kill.par"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(qvtest::readFile(dir / "Kill.par"), "Kill.Value100=3\n");
    ResetParmRegistry();
    SetParmFolder("");
    SetParmSaverTiming({});
}

// A failed save says why.
TEST(StoredFiles, FailedUserSaveLogsItsReason) {
    qvtest::TempDir dir;
    fs::create_directory(dir / "users.dat");  // a folder cannot be renamed over
    qvtest::LogRingCapture capture;
    UserLists lists(dir.str());
    EXPECT_EQ(lists.AddUser(UsersList, "anna", "pw", "pw", 1), 0);
    EXPECT_FALSE(lists.SaveUsers());
    bool found = false;
    for (const auto& line : capture.Texts())
        found |= line.find("users.dat cannot be written (Is a directory)") != std::string::npos;
    EXPECT_TRUE(found);
}

}  // namespace
