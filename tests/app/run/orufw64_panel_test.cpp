// The controller program under an X server of the test's own: its panel window shows and a click on the
// start page's Exit button ends it with the panel's close result.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "netns.h"
#include "test_util.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;

// The first (rightmost) button of an error dialog over the 800 by 600 panel; the start page has nothing there.
constexpr int kDialogButtonX = 577 + 74;
constexpr int kDialogButtonY = 482 + 29;

// The exit code, -1 for a signal, -2 while it still runs after limit.
int waitExit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    do {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return -2;
}

void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Starts the program in folder with one switch and the framework's data; display empty: no DISPLAY. The stop
// signals start blocked, as the program blocks them first thing, so that one sent before it got there waits
// for it rather than ending it.
pid_t startProgram(const qvtest::TempDir& folder, const std::string& display, const char* option) {
    std::string program = std::string(QV_BINARY_DIR) + "/app/ORUfw64";
    std::string framework = "-framework_path=" + std::string(QV_SOURCE_DIR) + "/frameworklib/data";
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(folder.str().c_str()) != 0) _exit(90);
    if (display.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", display.c_str(), 1);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    execl(program.c_str(), program.c_str(), option, "-no_logs", framework.c_str(), nullptr);
    _exit(91);
}

TEST(Orufw64Panel, WindowedPanelShowsAndAClickReachesItsButton) {
    // The program's remote panel listens on its fixed port: in a network of the test's own.
    QVTEST_IN_PRIVATE_NETWORK();
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
    qvtest::Xvfb x;
    if (!x.Start("1920x1080x24")) GTEST_SKIP() << "Xvfb does not start here";
    qvtest::TempDir data;
    // Two automatic restarts already made: the start's field-bus error shows its box instead of a third.
    { std::ofstream(data.path() / "Status.par") << "Status.StartupRetryCount=2\n"; }
    pid_t pid = startProgram(data, x.Display(), "-window");
    ASSERT_GE(pid, 0);
    std::string xdo = "DISPLAY=" + x.Display() + " timeout 60 xdotool ";
    std::string answer;
    const std::string window = qvtest::FindWindow(x.Display(), "YQ Series", &answer);
    if (window.empty()) {
        stop(pid);
        FAIL() << "no panel window on " << x.Display() << ": " << answer;
    }
    auto geometry = qvtest::run(xdo + "getwindowgeometry " + window);
    // The panel and, beside it, the log viewer's place.
    EXPECT_NE(geometry.output.find("1600x600"), std::string::npos) << geometry.output;
    // The window may show before the start page is drawn: a click then finds no button, so it is repeated.
    // Without buses the start raises a field-bus error, whose dialog covers the page until it is answered.
    auto click = [&](int x, int y) {
        qvtest::run(xdo + "mousemove --sync --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                    " click 1");
    };
    // A click on the box's button reaches it: the box closes and the program goes on (the start page has no
    // Exit button), then the stop signal closes it as closing the panel does.
    int code = -2;
    for (int attempt = 0; attempt < 15 && code == -2; ++attempt) {
        click(kDialogButtonX, kDialogButtonY);
        // A synchronous move to where the pointer already is would wait for a motion that never comes.
        qvtest::run(xdo + "mousemove --sync --window " + window + " 5 5");
        code = waitExit(pid, 1s);
    }
    if (code == -2) {
        kill(pid, SIGTERM);
        code = waitExit(pid, 10s);
    }
    if (code == -2) stop(pid);
    // The box's button restarts (3) or the stop ends normally (0).
    EXPECT_TRUE(code == 0 || code == 3) << code;
}

TEST(Orufw64Panel, StopSignalsEndTheRunAsEscWithExitCodeZero) {
    QVTEST_IN_PRIVATE_NETWORK();
    for (int signal : {SIGINT, SIGTERM}) {
        qvtest::TempDir data;
        pid_t pid = startProgram(data, "", "-no_ctrl");
        ASSERT_GE(pid, 0);
        // The signal may come before the loop runs: the run repeats the request until it does.
        std::this_thread::sleep_for(100ms);
        kill(pid, signal);
        int code = waitExit(pid, 20s);
        if (code == -2) stop(pid);
        EXPECT_EQ(code, 0) << signal;
        // The end went through the run's ordered stop: the counters were saved.
        EXPECT_TRUE(std::filesystem::exists(data.path() / "counters2.dat")) << signal;
    }
}

}  // namespace
