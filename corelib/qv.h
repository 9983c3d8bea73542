#pragma once
#include <cstdint>

namespace qv {

// Flag bit: create the log dispatcher.
constexpr std::int32_t kInitLogManager = 2;

bool initialize(std::int32_t flags);
void shutdown();
const char* version();
// The flag word of the last accepted initialize.
std::int32_t initFlags();

}  // namespace qv
