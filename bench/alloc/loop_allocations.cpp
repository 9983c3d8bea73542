#include "bench/alloc/loop_allocations.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace loopalloc {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<std::thread::id> loopThread{};

}  // namespace loopalloc

namespace {

// QV_LOOP_ALLOC_TRACE=1 writes the call stack of each counted allocation to standard error, to find it.
const bool g_trace = [] {
    const char* v = std::getenv("QV_LOOP_ALLOC_TRACE");
    void* frames[1];
    if (v && *v == '1') ::backtrace(frames, 1);  // loads the unwinder now, not inside the loop
    return v && *v == '1';
}();

void note() {
    if (!loopalloc::counting.load(std::memory_order_relaxed) || !loopalloc::OnLoopThread()) return;
    loopalloc::allocations.fetch_add(1, std::memory_order_relaxed);
    if (!g_trace) return;
    void* frames[32];
    int n = ::backtrace(frames, 32);
    static const char kLine[] = "loop-thread allocation:\n";
    [[maybe_unused]] auto w = ::write(2, kLine, sizeof kLine - 1);
    ::backtrace_symbols_fd(frames, n, 2);
}

}  // namespace

void* operator new(std::size_t size) {
    note();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    note();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The nothrow forms too: every new of the program then pairs with the deletes here (the runtime's own nothrow
// new, under a sanitizer, is not malloc, and free would not take its memory).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    note();
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    note();
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
