#pragma once
// An X server of the test's own on a free display number; stopped with the object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "test_util.h"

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

// The id of the first window of that title on display, waited for (60 s at the most, only to end a hung run).
// xdotool answering an error (a display it cannot open at once on a loaded machine) is asked again. Empty when no
// window came; answer then holds xdotool's last answer, for the failure message.
inline std::string FindWindow(const std::string& display, const std::string& title, std::string* answer = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string id;
    while (id.empty() && std::chrono::steady_clock::now() < end) {
        const auto found =
            run("DISPLAY=" + display + " timeout 60 xdotool search --sync --name '" + title + "' 2>&1 | head -1");
        const std::string first = found.output.substr(0, found.output.find('\n'));
        if (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos) id = first;
        else std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (answer) *answer = first;
    }
    return id;
}

}  // namespace qvtest
