#include "pages/package_file.h"

#include <cstdint>
#include <fstream>

#include "platform/drives/drive_map.h"

bool ReadPackage(const std::string& drivePath, std::vector<char>& bytes) {
    // Opening at the end lets tellg give the size before a byte is read.
    std::ifstream in(qv::platform::mapDrivePath(drivePath), std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    // The upload's length field is 32 bits.
    if (size < 0 || size > INT32_MAX) return false;
    in.seekg(0);
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), size);
    // After a short read bytes still has the full size, so callers must ignore it on false.
    return in.gcount() == size;
}
