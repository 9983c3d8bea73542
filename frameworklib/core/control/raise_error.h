#pragma once
// Short forms of raising a registered error from the application object: missing values are 0.
#include <cstdint>

bool RaiseError(std::int32_t code, std::int32_t value1, std::int32_t value2, const char* text);
bool RaiseError(std::int32_t code, std::int32_t value1, const char* text);
bool RaiseError(std::int32_t code, const char* text);

// Error texts for no device and no axis: (code, text, flags), (code, value, text, flags) and
// (code, first value, second value, text, flags); a later registration of the same key wins.
void RegisterError(std::int32_t code, const char* text, std::int32_t flags);
void RegisterError(std::int32_t code, std::int32_t value1, const char* text, std::int32_t flags);
void RegisterError(std::int32_t code, std::int32_t value1, std::int32_t value2, const char* text, std::int32_t flags);

// Posts command id and value to the main panel (WM_APP+0x40) without waiting; false when nobody can take it.
bool PostPanelCommand(std::int64_t id, std::int64_t value);
