// Crashes on purpose in the way its argument names, with the crash handler installed and the
// event log written to "Logs" in the current folder.
#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "frameworklib/core/crash/crash_handler.h"
#include "frameworklib/core/log/event_logger.h"

namespace {

volatile std::uintptr_t g_badAddress = 16;
volatile int g_zero = 0;
volatile int g_hundred = 100;
volatile double g_zeroDouble = 0.0;

// The sanitizers would report the division themselves instead of letting it fault.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) int divide(int a, int b) { return a / b; }

[[gnu::noinline]] int overflowStack(int depth) {
    volatile char block[4096];
    block[0] = static_cast<char>(depth);
    if (depth < 0) return 0;  // never: the recursion runs until the stack is gone
    return overflowStack(depth + 1) + block[0];
}

[[gnu::noinline]] void crashDeep(const std::string& kind) {
    if (kind == "write") *reinterpret_cast<volatile int*>(g_badAddress) = 1;
    if (kind == "read") std::printf("%d\n", *reinterpret_cast<volatile int*>(g_badAddress));
    if (kind == "divide") std::printf("%d\n", divide(g_hundred, g_zero));
    if (kind == "float") {
        feenableexcept(FE_DIVBYZERO);
        std::printf("%f\n", 1.0 / g_zeroDouble);
    }
    if (kind == "illegal") __builtin_trap();
    if (kind == "overflow") std::printf("%d\n", overflowStack(0));
    if (kind == "abort") std::abort();
    if (kind == "exception") throw std::runtime_error("nobody catches this");
}

[[gnu::noinline]] void crashOuter(const std::string& kind) {
    if (kind == "thread") {
        std::thread([] { crashDeep("write"); }).join();
        return;
    }
    crashDeep(kind);
}

void onCrash() { EventLogger::Instance().Printf(0, "crash callback ran"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    EventLogger::Instance().OpenLogFile(false);
    InstallCrashHandler(true, onCrash);
    crashOuter(argv[1]);
    std::puts("no crash");
    return 0;
}
