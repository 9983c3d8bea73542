// A program killed while its housekeeping loop writes the head records and the counters leaves both files
// whole: the previous or the new contents, never a torn file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "app/data/head_list.h"
#include "app/data/head_records.h"
#include "app/data/usage_counters.h"
#include "app/kvr_app.h"
#include "frameworklib/core/control/time_source.h"
#include "test_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* kFolderVariable = "QV_HOUSEKEEPING_KILL_FOLDER";

// Sleeps pass at once, so the loop saves again and again.
class FastTime : public qvf::control::TimeSource {
public:
    std::atomic<std::int64_t> ms{1000};
    std::int64_t CounterNs() override { return ms * 1000000; }
    std::int64_t WallUs() override { return (1'700'000'000'000 + ms) * 1000; }
    void SleepMs(std::uint32_t milliseconds) override { ms += milliseconds; }
};

class SavingApp : public KvrApp {
public:
    void SaveForever() {
        {
            std::lock_guard lock(bootStopMutex_);
            bootRunning_ = true;
        }
        Housekeeping();
    }
};

pid_t startSaver(const fs::path& folder) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=HousekeepingKill.SaverChild";
    const std::string variable = std::string(kFolderVariable) + "=" + folder.string();
    std::vector<std::string> env = {variable, "QV_NO_REALTIME=1"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp, argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    return error == 0 ? pid : -1;
}

}  // namespace

// The saver itself: only when started by the test below.
TEST(HousekeepingKill, SaverChild) {
    const char* folder = std::getenv(kFolderVariable);
    if (!folder) GTEST_SKIP() << "started by KilledDuringSavesLeavesWholeFiles";
    fs::current_path(folder);
    FastTime time;
    qvf::control::SetTimeSource(&time);
    SavingApp app;
    app.LoadCounters();
    // Heads to write, so that the head file is more than empty.
    const char identity[10] = "KM1024i";
    for (int i = 0; i < 8; ++i) InstalledHeadList.Detect(20000 + i, identity, 1'700'000'000);
    // Each save differs from the one before.
    std::thread bump([&app] {
        for (;;) {
            app.counters.PrintedLinearMeters = app.counters.PrintedLinearMeters + 1;
            std::this_thread::yield();
        }
    });
    bump.detach();
    app.SaveForever();
}

TEST(HousekeepingKill, KilledDuringSavesLeavesWholeFiles) {
    qvtest::TempDir dir;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> delayMs(1, 40);
    for (int round = 0; round < 12; ++round) {
        const pid_t pid = startSaver(dir.path());
        ASSERT_GT(pid, 0);
        // Killed once it saves, at a moment of the loop left to chance.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(dir.path() / counters::kFile) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the saver ended by itself";
        ASSERT_TRUE(fs::exists(dir.path() / counters::kFile)) << round;
        EXPECT_EQ(fs::file_size(dir.path() / counters::kFile), sizeof(UsageCounters)) << round;
        UsageCounters read{};
        EXPECT_TRUE(counters::Read((dir.path() / counters::kFile).string(), read)) << round;
        if (fs::exists(dir.path() / HeadList::kFile)) {
            EXPECT_EQ(fs::file_size(dir.path() / HeadList::kFile) % sizeof(HeadRecord), 0u) << round;
        }
    }
}
