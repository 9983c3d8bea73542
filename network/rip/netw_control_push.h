#pragma once
// The control port's status push: its semaphore and the 256-byte configuration record it sends. The control
// port itself fills and sends them; the port start only resets them.
#include <cstdint>

namespace rip {
constexpr int kConfigurationRecordSize = 256;
constexpr int kPushSemaphoreMaximum = 100;
// Clears the record and drops the semaphore; with create, makes a new one (count 0).
void ResetControlPush(bool create);
bool ControlPushActive();
}  // namespace rip
