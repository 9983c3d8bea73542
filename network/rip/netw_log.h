#pragma once
// The "Network" log source of the RIP ports.
#include <cstdint>

namespace rip {
std::int32_t NetworkLogSource();
}  // namespace rip

#define NetwLog(...) EventLogger::Instance().Printf(rip::NetworkLogSource(), __VA_ARGS__)
#include "frameworklib/core/log/event_logger.h"
