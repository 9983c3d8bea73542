// ".ccr" device configuration files are edited by service staff: any line must be taken or refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "automation/qvfdrv.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    std::string path = fuzzutil::writeScratch("drive.ccr", std::string_view(reinterpret_cast<const char*>(data), size));
    QVFdrv drive;
    int changed = 0;
    drive.LoadSdoConfig(path.c_str(), false, &changed);
    drive.LoadSdoConfig(path.c_str(), true, &changed);
    return 0;
}
