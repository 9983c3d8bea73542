#pragma once
// Allocations made on the automation loop's thread while counting is on. Using any of these links in the
// program's replacement of the global operator new (loop_allocations.cpp), which counts them.
#include <atomic>
#include <thread>

namespace loopalloc {

extern std::atomic<bool> counting;
extern std::atomic<long> allocations;
// Set by a task of the loop, so that only its thread is counted.
extern std::atomic<std::thread::id> loopThread;

inline bool OnLoopThread() { return std::this_thread::get_id() == loopThread.load(std::memory_order_relaxed); }

}  // namespace loopalloc
