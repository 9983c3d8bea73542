/*
 * Tests crash reporting from outside and from inside. For the fatal cases a separate program is
 * made to crash in a chosen way, and its exit code, its log files and the screen text it sends to
 * stderr are compared with each other. The helpers collect the log and pick out the stack lines,
 * so the same frames can be looked for on the screen. The line buffer of the screen and the stack
 * walker are tested directly in this process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "emulator.h"
#include "frameworklib/core/crash/crash_handler.h"
#include "frameworklib/core/crash/stack_walker.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Gives empty text when no Logs folder was made. The order of directory entries is unspecified, so
// with several log files the text need not be in order of time.
std::string logText(const fs::path& folder) {
    std::string all;
    if (!fs::exists(folder / "Logs")) return all;
    for (const auto& e : fs::directory_iterator(folder / "Logs"))
        if (e.path().extension() == ".log") all += qvtest::readFile(e.path());
    return all;
}

// The stack lines of a log text ("<time> QVF:     <frame>"), in order.
std::vector<std::string> stackLines(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto mark = line.find(" QVF: ");
        // The mark is six characters long and a frame is indented by four more spaces, which tells
        // it from ordinary log lines. The returned text keeps the indent, as the screen shows it
        // too. The check for npos must come first, because npos + 6 would wrap to 5.
        if (mark != std::string::npos && line.compare(mark + 6, 4, "    ") == 0) lines.push_back(line.substr(mark + 6));
        pos = end + 1;
    }
    return lines;
}

// Keeps names and line numbers at matching indexes. The Last call is dropped, so it adds no entry.
struct Recorder : StackWalker {
    std::vector<std::string> names;
    std::vector<int> lineNumbers;
    void OnFrame(FrameKind kind, const StackFrame& frame) override {
        if (kind == FrameKind::Last) return;
        names.push_back(frame.undecoratedName);
        lineNumbers.push_back(frame.lineNumber);
    }
};

// Must keep a stack frame of its own, since the test expects this name first; inlining would merge
// it into the test body.
[[gnu::noinline]] void walkFromHere(Recorder& recorder) {
    recorder.WalkStack();
    asm volatile("");  // keeps the call from becoming a tail jump
}

}  // namespace

TEST(CrashHandler, FatalSignalsAreLoggedAndScreenEndsWithThree) {
    QVTEST_SKIP_UNDER_EMULATOR("starts the i386 crash program");
    struct Case {
        std::string kind;
        std::string name;
        std::string function;  // expected among the stack lines
    };
    const std::vector<Case> cases = {
        {"write", "EXCEPTION_ACCESS_VIOLATION (WRITE)", "crashDeep"},
        {"read", "EXCEPTION_ACCESS_VIOLATION (READ)", "crashDeep"},
        {"divide", "EXCEPTION_INT_DIVIDE_BY_ZERO", "crashDeep"},
        {"float", "EXCEPTION_FLT_DIVIDE_BY_ZERO", "crashDeep"},
        {"illegal", "EXCEPTION_ILLEGAL_INSTRUCTION", "crashDeep"},
        {"overflow", "EXCEPTION_STACK_OVERFLOW", "overflowStack"},
        {"abort", "EXCEPTION_UNKNOWN", "crashDeep"},
        {"exception", "EXCEPTION_UNKNOWN", "crashDeep"},
        {"thread", "EXCEPTION_ACCESS_VIOLATION (WRITE)", "crashDeep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        qvtest::TempDir dir;
        // Other lines do not count as the double-click.
        auto r = qvtest::run("cd '" + dir.str() + "' && printf 'click\\ndouble-click\\n' | '" QV_CRASH_PROGRAM "' " +
                             c.kind + " 2>screen.txt");
        // A pipeline returns the status of its last command, so this is the exit code of the crash
        // program and not of printf.
        EXPECT_EQ(r.exitCode, 3);
        const std::string log = logText(dir.path());
        const auto callback = log.find("crash callback ran");
        const auto fatal = log.find("FATAL ERROR: " + c.name + "\n");
        // Stops here because substr would throw when given npos. A missing callback line needs no
        // check of its own: npos is never less than fatal, so the next comparison fails.
        ASSERT_NE(fatal, std::string::npos) << log;
        EXPECT_LT(callback, fatal) << "the application's callback runs first";
        const auto lines = stackLines(log.substr(fatal));
        ASSERT_FALSE(lines.empty());
        EXPECT_LE(lines.size(), 99u) << "the screen holds 100 lines";
        bool named = false;
        // The function may stand anywhere in the list, as frames of the runtime can lie above it,
        // for example after an abort.
        for (const auto& l : lines) named = named || l.find(c.function) != std::string::npos;
        EXPECT_TRUE(named) << log.substr(fatal);

        const std::string screen = qvtest::readFile(dir / "screen.txt");
        EXPECT_NE(screen.find("FATAL ERROR: " + c.name + "\n" + lines.front() + "\n"), std::string::npos) << screen;
        EXPECT_NE(screen.find("DOUBLE-CLICK TO RESTART! \n"), std::string::npos);
    }
}

TEST(CrashHandler, ScreenStaysWithoutDoubleClick) {
    QVTEST_SKIP_UNDER_EMULATOR("starts the i386 crash program");
    qvtest::TempDir dir;
    // Runs in the background and prints its process id. Its own stdout goes to /dev/null so that
    // it does not hold the pipe that run reads from, and stdin ends at once, so no double-click
    // can arrive.
    auto r = qvtest::run("cd '" + dir.str() + "' && { '" QV_CRASH_PROGRAM "' write </dev/null >/dev/null 2>screen.txt & echo $!; }");
    const std::string pid = r.output.substr(0, r.output.find('\n'));
    ASSERT_FALSE(pid.empty());
    bool shown = false;
    // Polls for up to 300 times 100 ms, about 30 seconds, and leaves as soon as the prompt is
    // there.
    for (int i = 0; i < 300 && !shown; ++i) {
        shown = qvtest::readFile(dir / "screen.txt").find("DOUBLE-CLICK TO RESTART! ") != std::string::npos;
        if (!shown) usleep(100000);
    }
    EXPECT_TRUE(shown);
    usleep(200000);
    // Signal 0 delivers nothing and only tells whether the process exists. The pause before it
    // gives a program that quits at the end of its input time to do so.
    EXPECT_EQ(qvtest::run("kill -0 " + pid).exitCode, 0) << "the screen waits when its input has ended";
    // SIGKILL cannot be caught, so nothing can be written to the log at exit and the text checked
    // next was already there.
    qvtest::run("kill -9 " + pid);
    EXPECT_NE(logText(dir.path()).find("FATAL ERROR: EXCEPTION_ACCESS_VIOLATION (WRITE)"), std::string::npos)
        << "the log is flushed before the screen shows";
}

TEST(CrashHandler, ScreenLinesAreBoundedCopies) {
    CrashScreenLines::Clear();
    char text[32] = "FATAL ERROR: first";
    EXPECT_TRUE(CrashScreenLines::Append(text));
    // Reuses the caller's buffer to show that Append copied the text and did not keep the pointer.
    std::snprintf(text, sizeof text, "overwritten");
    EXPECT_STREQ(CrashScreenLines::Line(0), "FATAL ERROR: first");
    for (std::size_t i = 1; i < CrashScreenLines::kMaxLines; ++i) EXPECT_TRUE(CrashScreenLines::Append("    frame"));
    EXPECT_FALSE(CrashScreenLines::Append("    one too many"));
    EXPECT_EQ(CrashScreenLines::Count(), CrashScreenLines::kMaxLines);
    EXPECT_STREQ(CrashScreenLines::Line(CrashScreenLines::kMaxLines), "");
    const std::string longText(300, 'x');
    CrashScreenLines::Clear();
    CrashScreenLines::Append(longText.c_str());
    // One byte of each line is kept for the terminating zero, so kLineSize - 1 characters remain.
    EXPECT_EQ(std::string(CrashScreenLines::Line(0)), longText.substr(0, CrashScreenLines::kLineSize - 1));
    // The lines are static and shared by the whole process, so they are emptied for whatever runs
    // next.
    CrashScreenLines::Clear();
}

TEST(CrashHandler, StackWalkerNamesCallerWithLine) {
    Recorder recorder;
    ASSERT_TRUE(recorder.LoadSymbols());
    walkFromHere(recorder);
    // At least walkFromHere and its caller are needed. The walker's own frames must not come
    // first.
    ASSERT_GE(recorder.names.size(), 2u);
    EXPECT_NE(recorder.names.front().find("walkFromHere"), std::string::npos) << recorder.names.front();
#if defined(__GNUC__) && !defined(__clang__)
    // Clang defines __GNUC__ as well, hence the second condition; a line number is demanded only
    // in GCC builds.
    EXPECT_GT(recorder.lineNumbers.front(), 0);
#endif
}
