#pragma once
// Short forms of raising a registered error from the application object: missing values are 0.
#include <cstdint>

bool RaiseError(std::int32_t code, std::int32_t value1, std::int32_t value2, const char* text);
bool RaiseError(std::int32_t code, std::int32_t value1, const char* text);
bool RaiseError(std::int32_t code, const char* text);
