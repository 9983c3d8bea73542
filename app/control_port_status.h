#pragma once
// The control port's status semaphore: each release makes a connected auxiliary unit receive one fresh
// status record. The network services create it when they start with that unit enabled; until then it is
// null and the machine status code changes release nothing.
#include <atomic>
#include <semaphore>

using StatusSemaphore = std::counting_semaphore<>;
extern std::atomic<StatusSemaphore*> ControlPortStatusSemaphore;
