#pragma once
// Guards the stores of a colour's three pressure valves, which must never be open two at a time.
#include <mutex>

std::mutex& ValveMutex();
