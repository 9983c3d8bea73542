#pragma once
// The printer control side of a job, as far as the acknowledges drive it: a swathe held by every board lets
// the pass loop go on, and the start threshold starts the printer control thread.
#include <atomic>
#include <cstdint>

class PrintJobControl {
public:
    // One more swathe for the pass loop (nothing while the job is being aborted).
    static void ReleaseSwathe();
    // Starts the printer control thread of the job.
    static void StartThread();
    // Times StartThread was called, for tests.
    static std::atomic<int> threadStarts;
};
