/*
 * Hands out one process-wide mutex, constructed on the first call.
 */
#include "machine/units/valve_lock.h"

std::mutex& ValveMutex() {
    static std::mutex mutex;
    return mutex;
}
