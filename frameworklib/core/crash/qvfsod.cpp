/*
 * Draws the crash screen as plain text and waits for the restart input. RunModalLoop paints once,
 * then reads the input byte by byte into a small stack buffer and compares each finished line; a
 * match ends the process through _exit, which skips exit handlers and static destructors.
 */
#include "frameworklib/core/crash/qvfsod.h"

#include <cerrno>
#include <cstring>

#include "frameworklib/core/crash/crash_handler.h"

namespace {

// Console width the restart text is right-aligned to.
constexpr std::size_t kScreenColumns = 80;

void writeAll(int fd, const char* text, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

}  // namespace

QVFsod::QVFsod(int inputFd, int outputFd) : input_(inputFd), output_(outputFd) {}

void QVFsod::OnPaint() {
    writeText(output_, "\n");
    for (std::size_t i = 0; i < CrashScreenLines::Count(); ++i) {
        writeText(output_, CrashScreenLines::Line(i));
        writeText(output_, "\n");
    }
    const std::size_t width = sizeof kRestartText - 1;
    // The text is 25 characters long without its terminator, so 55 spaces go before it to end at
    // column 80.
    for (std::size_t i = width; i < kScreenColumns; ++i) writeText(output_, " ");
    writeText(output_, kRestartText);
    writeText(output_, "\n");
}

void QVFsod::OnLButtonDblClk() { ::_exit(kExitCode); }

void QVFsod::RunModalLoop() {
    OnPaint();
    char line[64];
    std::size_t used = 0;
    bool overlong = false;
    for (;;) {
        char c;
        ssize_t r = ::read(input_, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (c == '\r') continue;
        if (c != '\n') {
            // One byte stays free for the terminator. A longer line is marked, so that its stored
            // beginning can never match by itself.
            if (used < sizeof line - 1)
                line[used++] = c;
            else
                overlong = true;
            continue;
        }
        line[used] = 0;
        if (!overlong && std::strcmp(line, kDoubleClickInput) == 0) OnLButtonDblClk();
        used = 0;
        overlong = false;
    }
    // Input closed: the screen stays up, as on the panel, until the process is ended from outside.
    for (;;) ::pause();
}
