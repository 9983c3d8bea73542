#pragma once
// The handler of fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT): it names the fault,
// writes it and the failing thread's stack to the event log, flushes the log and shows the crash
// screen, whose double-click ends the process with exit code 3.
#include <cstddef>

using CrashCallback = void (*)();

// true installs the handler, false restores the default actions; the callback (run first in a
// crash, before anything is logged) is stored in both cases.
void InstallCrashHandler(bool install, CrashCallback callback);

// Gives the calling thread a stack of its own for the handler, so that a stack overflow is
// still reported. InstallCrashHandler does this for its thread; other threads call it when they
// start. Released when the thread ends.
bool PrepareCrashStack();

// The lines the crash screen shows: copies of the texts stored in the log, up to 100; lines
// beyond are dropped.
class CrashScreenLines {
public:
    static constexpr std::size_t kMaxLines = 100;
    static constexpr std::size_t kLineSize = 128;

    static bool Append(const char* text);
    static std::size_t Count();
    static const char* Line(std::size_t index);
    static void Clear();
};
