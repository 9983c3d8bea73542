#pragma once
// An X server of the test's own on a free display number; stopped with the object.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace qvtest {

class Xvfb {
public:
    // False when Xvfb is not installed or does not come up.
    bool Start(const char* geometry = "640x480x24") {
        using namespace std::chrono_literals;
        if (!std::filesystem::exists("/usr/bin/Xvfb")) return false;
        for (int attempt = 0; attempt < 5; ++attempt) {
            display_ = 120 + (getpid() + attempt * 37) % 800;
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display_)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(display_) + "-lock"))
                continue;
            std::string name = ":" + std::to_string(display_);
            const char* argv[] = {"/usr/bin/Xvfb", name.c_str(), "-screen", "0", geometry, "-nolisten", "tcp",
                                  nullptr};
            if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
            for (int i = 0; i < 100; ++i) {
                if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display_))) return true;
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
                std::this_thread::sleep_for(50ms);
            }
            Stop();
        }
        return false;
    }
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    ~Xvfb() { Stop(); }
    std::string Display() const { return ":" + std::to_string(display_); }

private:
    pid_t pid_ = -1;
    int display_ = 0;
};

}  // namespace qvtest
