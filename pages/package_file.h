#pragma once
// An update package read from a removable drive: whole or not at all.
#include <string>
#include <vector>

// The file at a drive path ("E:/QV ZOD-7.exe"), mapped; false when it cannot be opened or the bytes read
// fall short of its size.
bool ReadPackage(const std::string& drivePath, std::vector<char>& bytes);
