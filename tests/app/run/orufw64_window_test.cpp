// The controller program's window under an X server of the test's own: what the panel places beside itself
// lies inside the window, and the panel's Exit ends the program at once, also while the machine starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stored_events.h"
#include "test_util.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The layout editor opens beside the panel, at x = 810, 190 by 389 pixels.
constexpr int kEditorX = 810, kEditorY = 10, kEditorW = 190, kEditorH = 389;

const std::string kProgram = std::string(QV_BINARY_DIR) + "/app/ORUfw64";
const std::string kFramework = "-framework_path=" + std::string(QV_SOURCE_DIR) + "/frameworklib/data";

int waitExit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    int status = 0;
    do {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < end);
    return -2;
}

void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Runs argv in folder with DISPLAY set; the child's pid.
pid_t launch(const std::string& folder, const std::string& display, const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(folder.c_str()) != 0) _exit(90);
    setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(91);
}

struct Window {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

// The first window of that title and its place (qvtest::FindWindow).
Window findWindow(const std::string& display, const std::string& title, std::string* answer = nullptr) {
    Window w;
    w.id = qvtest::FindWindow(display, title, answer);
    if (w.id.empty()) return w;
    std::istringstream lines(
        qvtest::run("DISPLAY=" + display + " timeout 60 xdotool getwindowgeometry --shell " + w.id).output);
    for (std::string line; std::getline(lines, line);) {
        auto value = [&](const char* key) { return line.rfind(key, 0) == 0 ? std::stoi(line.substr(std::string(key).size())) : -1; };
        if (int v = value("X="); v >= 0) w.x = v;
        if (int v = value("Y="); v >= 0) w.y = v;
        if (int v = value("WIDTH="); v >= 0) w.width = v;
        if (int v = value("HEIGHT="); v >= 0) w.height = v;
    }
    return w;
}

// The screen's pixels of a rectangle as the X server shows them (Pillow reads them back).
std::string grab(const std::string& display, int x, int y, int w, int h) {
    return qvtest::run("/usr/bin/python3 -c \"from PIL import ImageGrab; im = ImageGrab.grab(xdisplay='" + display +
                       "', bbox=(" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(x + w) + "," +
                       std::to_string(y + h) + ")); import hashlib; print(hashlib.sha1(im.tobytes()).hexdigest(), "
                       "len(set(im.getdata())))\" 2>&1")
        .output;
}

bool tools(qvtest::Xvfb& x, const char* geometry) {
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) return false;
    if (qvtest::run("/usr/bin/python3 -c 'from PIL import ImageGrab' 2>/dev/null").exitCode != 0) return false;
    return x.Start(geometry);
}

TEST(Orufw64Window, WindowedLayoutEditorOpensInsideTheWindow) {
    qvtest::Xvfb x;
    if (!tools(x, "1920x1080x24")) GTEST_SKIP() << "no Xvfb, xdotool or Pillow here";
    qvtest::TempDir data;
    pid_t pid = launch(data.str(), x.Display(), {kProgram, "-window", "-simulator", "-no_logs", kFramework});
    ASSERT_GT(pid, 0);
    std::string xdo = "DISPLAY=" + x.Display() + " timeout 60 xdotool ";
    std::string answer;
    Window w = findWindow(x.Display(), "YQ Series", &answer);  // "-window" names it so, simulator or not
    if (w.id.empty()) stop(pid);
    ASSERT_FALSE(w.id.empty()) << "no panel window on " << x.Display() << ": " << answer;
    // The editor's whole rectangle lies inside the window.
    EXPECT_GE(w.width, kEditorX + kEditorW);
    EXPECT_GE(w.height, kEditorY + kEditorH);

    // F4 opens the editor: its place on the screen changes and shows more than one colour.
    std::this_thread::sleep_for(1s);
    const int ex = w.x + kEditorX, ey = w.y + kEditorY;
    const std::string before = grab(x.Display(), ex, ey, kEditorW, kEditorH);
    std::string after = before;
    for (int i = 0; i < 40 && after == before; ++i) {
        if (i % 10 == 0) qvtest::run(xdo + "mousemove --sync --window " + w.id + " 400 300 key --window " + w.id + " F4");
        std::this_thread::sleep_for(100ms);
        after = grab(x.Display(), ex, ey, kEditorW, kEditorH);
    }
    EXPECT_NE(after, before) << "nothing changed where the editor opens";
    std::istringstream shown(after);
    std::string hash;
    int colours = 0;
    shown >> hash >> colours;
    EXPECT_GT(colours, 2) << after;
    kill(pid, SIGTERM);
    if (waitExit(pid, 10s) == -2) stop(pid);
}

// A machine whose gateway never answers keeps its field-bus start busy for a long time: a stop still ends the
// program within 3 s. The gateway's address lies on the loopback of a network namespace of the test's own.
TEST(Orufw64Window, ExitEndsTheProgramAtOnceWhileTheMachineStarts) {
    if (qvtest::run("unshare -rn true 2>/dev/null").exitCode != 0) GTEST_SKIP() << "no private network namespace";
    qvtest::Xvfb x;
    if (!tools(x, "1920x1080x24")) GTEST_SKIP() << "no Xvfb, xdotool or Pillow here";
    qvtest::TempDir data;
    pid_t pid = launch(data.str(), x.Display(),
                       {"/usr/bin/unshare", "-rn", "/bin/sh", "-c",
                        "ip link set lo up && ip addr add 2.1.1.1/32 dev lo && exec \"$0\" \"$@\"", kProgram,
                        "-window", "-minitessa", kFramework});
    ASSERT_GT(pid, 0);
    std::string answer;
    Window w = findWindow(x.Display(), "YQ Series", &answer);
    if (w.id.empty()) stop(pid);
    ASSERT_FALSE(w.id.empty()) << "no panel window on " << x.Display() << ": " << answer;
    // Into the machine's start: the boot thread goes on to connect to the gateway.
    const bool starting =
        qvtest::eventually([&] { return qvtest::eventStored(data.path(), kEventCodeInitializing); }, 60s);
    if (!starting) stop(pid);
    ASSERT_TRUE(starting) << "the machine's start did not begin";
    // The stop signal closes the program as closing the panel does (the start page has no Exit button).
    const Clock::time_point asked = Clock::now();
    kill(pid, SIGTERM);
    const int code = waitExit(pid, 3s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    if (code == -2) stop(pid);
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(data / "Logs"))
        if (e.path().extension() == ".log") log += qvtest::readFile(e.path());
    // The log's end tells which step of the exit took the time.
    const std::string end = log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(code, 0) << end;
    EXPECT_LT(took, 3000) << end;
    EXPECT_NE(log.find("Machine model 12"), std::string::npos) << log.substr(0, 3000);
    EXPECT_NE(log.find("Application exit (result 0)"), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

}  // namespace
