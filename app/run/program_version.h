#pragma once
#include <cstdint>

// The key before the version number inside an installable program file.
inline constexpr const char* kVersionKey = "InstallerVersion ";

// The version after the key in a program file; 0 when the file or a readable version is missing, logged
// when the file is there.
std::uint32_t ProgramVersion(std::int32_t log, const char* path);
