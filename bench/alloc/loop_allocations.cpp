#include "bench/alloc/loop_allocations.h"

#include <cstdlib>
#include <new>

namespace loopalloc {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<std::thread::id> loopThread{};

}  // namespace loopalloc

namespace {

void note() {
    if (loopalloc::counting.load(std::memory_order_relaxed) && loopalloc::OnLoopThread())
        loopalloc::allocations.fetch_add(1, std::memory_order_relaxed);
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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
