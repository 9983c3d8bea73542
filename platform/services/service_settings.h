#pragma once
// The start settings of the operating system's services ("Start" under
// SYSTEM\CurrentControlSet\services\<name>). This machine has no such registry: a setting is handed to the
// recorder a test installs, and without one it cannot be written.
#include <cstdint>
#include <functional>
#include <string>

namespace qv::platform {

// True when the value was stored.
bool SetServiceStart(const std::string& service, std::uint32_t value);

// Receives the settings instead of the registry (tests); an empty function removes it.
using ServiceStartRecorder = std::function<bool(const std::string& service, std::uint32_t value)>;
void SetServiceStartRecorder(ServiceStartRecorder recorder);

}  // namespace qv::platform
