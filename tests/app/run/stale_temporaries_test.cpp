// Writers of every data file, media preset, waveform and the update package killed at many points leave
// temporaries beside their files; the program's next start removes them all (and nothing else), logs how many
// of each file it removed, and every file it leaves reads whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/data/env_log.h"
#include "app/data/event_list.h"
#include "app/data/head_list.h"
#include "app/data/ink_table.h"
#include "app/data/media.h"
#include "app/data/print_job_list.h"
#include "app/data/record_file.h"
#include "app/data/usage_counters.h"
#include "app/data/head_records.h"
#include "frameworklib/core/app/safe_file.h"
#include "netns.h"
#include "test_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFolderVariable = "QV_STALE_TEMPORARIES_FOLDER";
// The child tells the parent through this descriptor that it is about to write, and each round it finished.
constexpr int kReportFd = 3;
constexpr std::int32_t kFirstInstall = 1'600'000'000;
constexpr const char* kWaveform = "Inks/Kill.wf";
constexpr const char* kPackage = "Updates/fw_update.pkg";
constexpr std::size_t kWaveformBytes = 4096;
constexpr std::size_t kPackageBytes = 200000;
// The folders the writers write in, as the data folder names them.
const char* const kFolders[] = {".", "Media", "Inks", "Inks/WFtest", "Updates"};

bool isTemporary(const std::string& name) {
    static const std::regex pattern(R"(.+\.[A-Za-z0-9]{6})");
    return std::regex_match(name, pattern);
}

// The temporaries of folder (relative to the data folder), each as its file's path and how many it has.
std::map<std::string, int> temporaries(const fs::path& data) {
    std::map<std::string, int> found;
    for (const char* folder : kFolders) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data / folder, ec)) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || !isTemporary(name)) continue;
            const std::string file = name.substr(0, name.size() - 7);
            ++found[std::string(folder) == "." ? file : std::string(folder) + "/" + file];
        }
    }
    return found;
}

// Writes what the round makes of every file: the content tells a whole file from a torn one.
void writeRound(std::uint32_t round, EventList& events, PrintJobList& jobs, InkTable& inks) {
    UsageCounters c{};
    c.CarriageScans = round;
    c.CappingMotion = round;
    counters::Write(counters::kFile, c);
    MachineInfo info{};
    datafile::SetText(info.ManufacturingID, "SN-" + std::to_string(round));
    info.InstallationDate = kFirstInstall + static_cast<std::int32_t>(round);
    counters::WriteInfo(counters::kInfoFile, info);
    inks.AddPrinted("[R] Ink One", 8, 1.0f);
    inks.SaveUsage();
    events.Save();
    const std::string name = "job " + std::to_string(round);
    const std::int32_t first = events.AppendText(102, "Start job", name.c_str());
    PrintJobRecord job{};
    datafile::SetText(job.Name, name);
    job.StartTime = 1'700'000'000 + round;
    job.FirstEvent = first;
    jobs.Store(job, true);
    job.EndTime = job.StartTime + 1;
    job.Status = PrintJobList::kStatusCompleted;
    jobs.Store(job, false);
    const char identity[10] = "KM1024i";
    InstalledHeadList.Detect(20000 + static_cast<std::int32_t>(round % 8), identity, 1'700'000'000 + round);
    InstalledHeadList.Save(HeadList::kFile);
    envlog::Append(envlog::kFile, EnvLogRecord{1'700'000'000u + 900u * (round % 100000), 23, 55, {}});
    CurrentMediaRecord.width = static_cast<std::int16_t>(round % 3000);
    MEDIA_Save(kDefaultMediaName);
    MEDIA_Save("Cotton");
    const std::string waveform(kWaveformBytes, static_cast<char>('a' + round % 26));
    qvf::writeFileSafely(kWaveform, waveform.data(), waveform.size());
    const std::string package(kPackageBytes, static_cast<char>('A' + round % 26));
    qvf::writeFileSafely(kPackage, package.data(), package.size());
}

pid_t startWriter(const fs::path& folder, int report) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=StaleTemporaries.WriterChild";
    std::vector<std::string> env = {std::string(kFolderVariable) + "=" + folder.string()};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp, argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, report, kReportFd);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Waits for one report byte; false after limit.
bool awaitReport(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(fd, &byte, 1) == 1;
}

// The program's end code after a stop signal; -1 when it did not end within the limit (it is then killed).
int stopProgram(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 600; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

std::string logText(const fs::path& data) {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(data / "Logs", ec))
        if (e.is_regular_file()) text += qvtest::readFile(e.path());
    return text;
}

}  // namespace

// The writer itself: only when started by the test below. Reports once it starts writing and after each round.
TEST(StaleTemporaries, WriterChild) {
    const char* folder = std::getenv(kFolderVariable);
    if (!folder) GTEST_SKIP() << "started by KilledWritersThenAStartLeaveNoTemporaryAndWholeFiles";
    fs::current_path(folder);
    fs::create_directories("Inks");
    fs::create_directories("Updates");
    EventList events;
    events.Load();
    PrintJobList jobs;
    jobs.Load({});
    InkTable inks;
    inks.LoadUsage({});
    InstalledHeadList.Load(HeadList::kFile);
    const char byte = 1;
    for (std::uint32_t round = static_cast<std::uint32_t>(::getpid());; ++round) {
        if (::write(kReportFd, &byte, 1) != 1) std::_Exit(1);
        writeRound(round, events, jobs, inks);
    }
}

TEST(StaleTemporaries, KilledWritersThenAStartLeaveNoTemporaryAndWholeFiles) {
    // The program opens its fixed ports: in a network of the test's own.
    QVTEST_IN_PRIVATE_NETWORK();
    qvtest::TempDir dir;
    const fs::path& data = dir.path();

    // The first writer runs one round whole, which times a round; the others are killed at a moment of a round
    // left to chance, some before their first round ends.
    std::mt19937 random(105);
    auto round = 20ms;
    int kills = 0;
    const auto end = std::chrono::steady_clock::now() + 6s;
    for (; kills < 150 && std::chrono::steady_clock::now() < end; ++kills) {
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t pid = startWriter(data, report[1]);
        ::close(report[1]);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(awaitReport(report[0], 30s)) << "the writer did not start";
        if (kills == 0) {
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(awaitReport(report[0], 30s)) << "the first round did not end";
            round = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (1000 * round.count() + 1000)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(report[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
    }
    int killedLeft = 0;
    for (const auto& [file, count] : temporaries(data)) killedLeft += count;

    // One of each left for certain, as a power cut leaves them (empty, or whole but not renamed), among them
    // those of files not written yet; and files of other names, which stay.
    const char* const planted[] = {
        "info.dat.AbC123",       "inkusage.dat.x0000Z", "counters2.dat.Q9q9Q9",      "events2.dat.AbC123",
        "printjobs5.dat.AbC123", "heads.dat.AbC123",    "printjobs4.dat.AbC123",     "Media/Default.AbC123",
        "Media/Cotton.AbC123",   "Inks/Kill.wf.AbC123", "Inks/WFtest/New.wf.AbC123", "Updates/fw_update.pkg.AbC123"};
    const char* const others[] = {"notes.txt.AbC123",  "info.dat.bad",           "info.dat.Ab",
                                  "Media/.Cotton.bad", "Inks/readme.txt.AbC123", "Updates/other.pkg.AbC123"};
    fs::create_directories(data / "Inks/WFtest");
    for (std::size_t i = 0; i < std::size(planted); ++i)
        qvtest::writeFile(data / planted[i], std::string(i % 2 * 36, 'x'));
    for (const char* name : others) qvtest::writeFile(data / name, "kept");
    // An operator's preset whose name has the temporaries' form stays: it is a whole preset.
    MediaRecord operatorPreset{};
    operatorPreset.width = 1234;
    qvtest::writeFile(data / "Media/Cotton.summer", MEDIA_FileBytes(operatorPreset));
    // The temporaries of the writers' files, not those of the files of other names; a killed preset writer may
    // also leave a whole preset under a temporary's name, which is kept as the operator's would be.
    const auto left = [&] {
        std::map<std::string, int> found = temporaries(data);
        for (const char* other : {"notes.txt", "Inks/readme.txt", "Updates/other.pkg"}) found.erase(other);
        for (const auto& entry : fs::directory_iterator(data / kMediaFolder)) {
            const std::string bytes = qvtest::readFile(entry.path());
            MediaRecord record{};
            if (bytes.size() != kMediaFileSize) continue;
            std::memcpy(&record, bytes.data(), sizeof record);
            const std::string name = entry.path().filename().string();
            const auto dot = name.rfind('.');
            if (MEDIA_FileBytes(record) == bytes && dot != std::string::npos) {
                const std::string file = std::string(kMediaFolder) + "/" + name.substr(0, dot);
                if (found.count(file) && --found[file] == 0) found.erase(file);
            }
        }
        return found;
    };
    const std::map<std::string, int> before = left();

    pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        if (::chdir(dir.str().c_str()) != 0) _exit(90);
        ::unsetenv("DISPLAY");
        const std::string binary = std::string(QV_BINARY_DIR) + "/app/ORUfw64";
        const std::string framework = "-framework_path=" + std::string(QV_SOURCE_DIR) + "/frameworklib/data";
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        sigprocmask(SIG_BLOCK, &stop, nullptr);
        execl(binary.c_str(), binary.c_str(), "-no_ctrl", framework.c_str(), nullptr);
        _exit(91);
    }
    // The start removes them before it loads the files; the stop then goes through the program's ordered end.
    for (int i = 0; i < 600 && !left().empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stopProgram(program), 0);

    EXPECT_EQ(left(), (std::map<std::string, int>{}));
    for (const char* name : others) EXPECT_EQ(qvtest::readFile(data / name), "kept") << name;
    EXPECT_EQ(qvtest::readFile(data / "Media/Cotton.summer"), MEDIA_FileBytes(operatorPreset));
    const std::string log = logText(data);
    for (const auto& [file, count] : before) {
        const std::string line = file + ": " + std::to_string(count) + " unfinished temporary files removed";
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    for (const char* damage : {"torn record", "after the last whole record", "Incomplete structure", "CRC mismatch",
                               "Missing CRC", "records read"})
        EXPECT_EQ(log.find(damage), std::string::npos) << damage;

    // Whole: every record file a whole number of its records, each fixed one whole and its fields of one round.
    UsageCounters c{};
    ASSERT_TRUE(counters::Read((data / counters::kFile).string(), c));
    EXPECT_EQ(c.CarriageScans, c.CappingMotion);
    EXPECT_EQ(fs::file_size(data / counters::kFile), sizeof(UsageCounters));
    ASSERT_EQ(fs::file_size(data / counters::kInfoFile), sizeof(MachineInfo));
    MachineInfo info{};
    ASSERT_TRUE(counters::ReadInfo((data / counters::kInfoFile).string(), info));
    EXPECT_EQ(datafile::TextOf(info.ManufacturingID), "SN-" + std::to_string(info.InstallationDate - kFirstInstall));
    const std::pair<const char*, std::size_t> records[] = {
        {InkTable::kUsageFile, sizeof(InkUsageRecord)}, {EventList::kFile, sizeof(EventDefinition)},
        {EventList::kLogFile, sizeof(EventRecord)},     {PrintJobList::kFile, sizeof(PrintJobRecord)},
        {HeadList::kFile, sizeof(HeadRecord)},          {envlog::kFile, sizeof(EnvLogRecord)}};
    for (const auto& [file, size] : records) {
        ASSERT_TRUE(fs::exists(data / file)) << file;
        EXPECT_GT(fs::file_size(data / file), 0u) << file;
        EXPECT_EQ(fs::file_size(data / file) % size, 0u) << file;
    }
    for (const char* preset : {kDefaultMediaName, "Cotton"}) {
        const std::string bytes = qvtest::readFile(data / kMediaFolder / preset);
        ASSERT_EQ(bytes.size(), kMediaFileSize) << preset;
        MediaRecord record{};
        std::memcpy(&record, bytes.data(), sizeof record);
        EXPECT_EQ(MEDIA_FileBytes(record), bytes) << preset << ": its CRC does not match";
    }
    for (const auto& [file, size] : {std::pair{kWaveform, kWaveformBytes}, std::pair{kPackage, kPackageBytes}}) {
        const std::string bytes = qvtest::readFile(data / file);
        ASSERT_EQ(bytes.size(), size) << file;
        EXPECT_EQ(bytes, std::string(size, bytes[0])) << file;
    }
    std::printf("%d kills left %d temporaries\n", kills, killedLeft);
}
