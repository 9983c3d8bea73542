#include "frameworklib/core/crash/crash_handler.h"

#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frameworklib/core/crash/qvfsod.h"
#include "frameworklib/core/crash/stack_walker.h"
#include "frameworklib/core/log/event_logger.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Room for the handler, the symbol look-up and the log call.
constexpr std::size_t kCrashStackSize = 256 * 1024;
// A fault this close to the stack pointer is the stack running into its guard page.
constexpr std::uintptr_t kStackOverflowReach = 64 * 1024;

char g_lines[CrashScreenLines::kMaxLines][CrashScreenLines::kLineSize];
std::atomic<std::size_t> g_lineCount{0};

std::atomic<CrashCallback> g_callback{nullptr};
// The thread id of the thread handling a crash; 0 while none does.
std::atomic<long> g_crashingThread{0};

struct AltStack {
    std::unique_ptr<char[]> memory;
    ~AltStack() {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
};
thread_local AltStack t_altStack;

void storeLine(const char* text) {
    // The screen keeps its own copy: the log ring may be overwritten while it is shown.
    CrashScreenLines::Append(text);
}

class CrashStackWalker : public StackWalker {
protected:
    void OnFrame(FrameKind kind, const StackFrame& frame) override {
        if (kind == FrameKind::Last || frame.address == 0) return;
        // Lines beyond the screen's room are neither logged nor shown.
        if (CrashScreenLines::Count() >= CrashScreenLines::kMaxLines) return;
        const char* name = frame.undecoratedFullName[0] ? frame.undecoratedFullName
                           : frame.undecoratedName[0]   ? frame.undecoratedName
                                                        : frame.name;
        const char* stored;
        if (name[0] && frame.lineNumber > 0)
            stored = EventLogger::Instance().Printf(0, "    %s:%d", name, frame.lineNumber);
        else if (name[0])
            stored = EventLogger::Instance().Printf(0, "    %s", name);
        else
            stored = EventLogger::Instance().Printf(0, "    <Unknown function at offset #0x%llX>",
                                                    static_cast<unsigned long long>(frame.address));
        storeLine(stored);
    }
};

const char* exceptionName(int sig, const siginfo_t* info, const ucontext_t* context) {
    switch (sig) {
    case SIGSEGV: {
        const auto fault = reinterpret_cast<std::uintptr_t>(info->si_addr);
        bool write = false;
        std::uintptr_t sp = 0;
#if defined(__x86_64__)
        write = (context->uc_mcontext.gregs[REG_ERR] & 2) != 0;
        sp = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
        write = (context->uc_mcontext.gregs[REG_ERR] & 2) != 0;
        sp = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_ESP]);
#endif
        if (sp && (fault > sp ? fault - sp : sp - fault) < kStackOverflowReach) return "EXCEPTION_STACK_OVERFLOW";
        return write ? "EXCEPTION_ACCESS_VIOLATION (WRITE)" : "EXCEPTION_ACCESS_VIOLATION (READ)";
    }
    case SIGILL:
        return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case SIGFPE:
        if (info->si_code == FPE_INTDIV) return "EXCEPTION_INT_DIVIDE_BY_ZERO";
        if (info->si_code == FPE_FLTDIV) return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
        return "EXCEPTION_UNKNOWN";
    default:
        // abort(), and with it a C++ exception that no handler caught.
        return "EXCEPTION_UNKNOWN";
    }
}

void crashFilter(int sig, siginfo_t* info, void* raw) {
    const long self = syscall(SYS_gettid);
    long idle = 0;
    if (!g_crashingThread.compare_exchange_strong(idle, self)) {
        if (idle == self) {
            // A fault inside the handler itself: nothing more can be shown, end the usual way.
            signal(sig, SIG_DFL);
            raise(sig);
            return;
        }
        // Another thread already shows the crash screen; this one waits for the end.
        for (;;) pause();
    }
    const auto* context = static_cast<const ucontext_t*>(raw);
    CrashStackWalker walker;
    if (CrashCallback callback = g_callback.load()) callback();

    storeLine(EventLogger::Instance().Printf(0, "FATAL ERROR: %s", exceptionName(sig, info, context)));
    walker.WalkStack(context);
    EventLogger::Instance().Flush();

    QVFsod screen;
    screen.RunModalLoop();
}

}  // namespace

bool CrashScreenLines::Append(const char* text) {
    std::size_t slot = g_lineCount.load();
    do {
        if (slot >= kMaxLines) return false;
    } while (!g_lineCount.compare_exchange_weak(slot, slot + 1));
    std::snprintf(g_lines[slot], kLineSize, "%s", text ? text : "");
    return true;
}

std::size_t CrashScreenLines::Count() { return g_lineCount.load(); }

const char* CrashScreenLines::Line(std::size_t index) { return index < Count() ? g_lines[index] : ""; }

void CrashScreenLines::Clear() { g_lineCount = 0; }

bool PrepareCrashStack() {
    if (t_altStack.memory) return true;
    auto memory = std::make_unique<char[]>(kCrashStackSize);
    stack_t stack{};
    stack.ss_sp = memory.get();
    stack.ss_size = kCrashStackSize;
    if (sigaltstack(&stack, nullptr) != 0) return false;
    t_altStack.memory = std::move(memory);
    return true;
}

void InstallCrashHandler(bool install, CrashCallback callback) {
    g_callback = callback;
    if (!install) {
        for (int sig : kFatalSignals) signal(sig, SIG_DFL);
        return;
    }
    // Everything a crash needs is set up now, not inside the handler.
    EventLogger::Instance();
    StackWalker probe;
    probe.LoadSymbols();
    PrepareCrashStack();
    struct sigaction action{};
    action.sa_sigaction = crashFilter;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
}
