// Saves parameters and user lists in a folder, for the tests of stored files under kills and full disks.
//   store_program saves <folder>            saves without end, until it is killed
//   store_program start <folder>            one start: loads both and ends
//   store_program fulldisk <folder> <how>   runs out of space ("fill": fills the file system; "limit":
//                                           a file-size limit) while it logs and saves, then gets it back,
//                                           and prints what it saw
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/core/app/user_list.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kParms = 20;
constexpr int kUsers = 10;
std::int32_t values[kParms];

void declare(const std::string& folder) {
    SetParmFolder(folder);
    SetParmSaverTiming({1000ms, 600000ms});
    static std::vector<std::string> names;
    for (int i = 0; i < kParms; ++i) names.push_back("Kill.Value" + std::to_string(100 + i));
    for (int i = 0; i < kParms; ++i) new QVFparm(names[i].c_str(), 0, 0, 1e9, &values[i], 0, "%.0lf");
    Load();
}

void setAll(int value) {
    for (int i = 0; i < kParms; ++i) QVFparm::Find(("Kill.Value" + std::to_string(100 + i)).c_str())->SetValue(value);
}

int saves(const std::string& folder) {
    declare(folder);
    UserLists users(folder);
    users.LoadUsers(users.AdminsPath().c_str(), users.UsersPath().c_str());
    for (int i = users.Count(UsersList); i < kUsers; ++i)
        users.AddUser(UsersList, "user" + std::to_string(i), "pw", "pw", 1);
    for (int round = 1;; ++round) {
        setAll(round);
        QVFparm::Save(false);
        users.SetPassword("user" + std::to_string(round % kUsers), "pw" + std::to_string(round));
    }
}

int start(const std::string& folder) {
    declare(folder);
    UserLists users(folder);
    users.RemoveStaleTemporaries();
    users.LoadUsers(users.AdminsPath().c_str(), users.UsersPath().c_str());
    return 0;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// quick: the program ends as soon as space is back, within the writer's usual wake-up.
int fullDisk(const std::string& folder, const std::string& how, bool quick) {
    EventLoggerOptions options;
    options.folder = folder + "/Logs";
    options.wakeInterval = quick ? 500ms : 20ms;
    options.fullWait = 0ms;
    options.lowPriority = false;
    EventLogger logger(options);
    logger.OpenLogFile(false);
    declare(folder);
    setAll(7);
    UserLists users(folder);
    users.AddUser(UsersList, "before", "pw", "pw", 1);
    std::printf("saved before: %d %d\n", QVFparm::Save(false), users.SaveUsers());
    for (int i = 0; i < 10; ++i) logger.Printf(0, "before %d", i);
    logger.Flush();

    std::string filler = folder + "/filler";
    if (how == "fill") {
        // Down to the last byte, so that even a small file finds no room.
        std::ofstream f(filler, std::ios::binary);
        std::vector<char> block(65536, 'f');
        for (std::size_t size = block.size(); size > 0; size /= 2) {
            while (f.write(block.data(), static_cast<std::streamsize>(size)) && f.flush()) {
            }
            f.clear();
        }
    } else {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 64;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }

    // More lines than the ring holds, so some cannot be kept.
    constexpr int kDuring = EventLogger::kRingSize + 500;
    for (int i = 0; i < kDuring; ++i) {
        logger.Printf(0, "during %d with some text to fill the disk faster", i);
        if (i % 1000 == 0) std::this_thread::sleep_for(30ms);
    }
    logger.Flush();
    const std::int32_t kept = logger.HeadCount();
    setAll(8);
    std::printf("saved during: %d %d\n", QVFparm::Save(false), users.AddUser(UsersList, "during", "pw", "pw", 1));
    for (const auto& entry : fs::directory_iterator(folder)) std::printf("file: %s\n", entry.path().filename().c_str());
    std::printf("parameters:\n%s", read(folder + "/Kill.par").c_str());
    std::printf("users bytes: %zu\n", read(users.UsersPath()).size());

    if (how == "fill") {
        fs::remove(filler);
    } else {
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The writer tries again on its own and catches up; a quick end leaves that to Flush and Close.
    for (int i = 0; !quick && i < 400 && logger.TailCount() - kept < 0; ++i) std::this_thread::sleep_for(10ms);
    logger.Printf(0, "after");
    if (!quick) {
        std::this_thread::sleep_for(200ms);
        logger.Flush();
    }
    logger.Close();

    for (const auto& entry : fs::directory_iterator(options.folder))
        if (entry.path().extension() == ".log") std::printf("log:\n%s", read(entry.path()).c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1];
    std::string folder = argv[2];
    // The process-wide log stays in memory: nothing opens its file.
    if (::chdir(folder.c_str()) != 0) return 2;
    if (mode == "saves") return saves(folder);
    if (mode == "start") return start(folder);
    if (mode == "fulldisk" && argc > 3) return fullDisk(folder, argv[3], argc > 4 && std::string(argv[4]) == "quick");
    return 2;
}
