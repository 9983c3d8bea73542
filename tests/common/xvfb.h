#pragma once
// An X server of the test's own on a free display number; stopped with the object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace qvtest {

class Xvfb {
public:
    // False when Xvfb is not installed or does not come up. The server picks a free display itself and writes its
    // number once it accepts connections (-displayfd): tests that start servers at the same time never share one,
    // and none is used before it is ready.
    bool Start(const char* geometry = "640x480x24") {
        if (!std::filesystem::exists("/usr/bin/Xvfb")) return false;
        int fds[2];
        if (pipe(fds) != 0) return false;
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry, "-nolisten", "tcp",
                              nullptr};
        const int spawned = posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ);
        close(fds[1]);
        if (spawned != 0) {
            pid_ = -1;
            close(fds[0]);
            return false;
        }
        std::string text;
        pollfd ready{fds[0], POLLIN, 0};
        while (text.find('\n') == std::string::npos && poll(&ready, 1, 30000) > 0) {
            char buffer[16];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (text.find('\n') == std::string::npos) {
            Stop();
            return false;
        }
        display_ = std::stoi(text);
        return true;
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
