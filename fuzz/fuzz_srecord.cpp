// Firmware files are chosen by service staff: any file must be refused with a reason, or give records
// the boot loader's buffer can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "flashtool/firmware_file.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    std::string path = fuzzutil::writeScratch("firmware.s19", std::string_view(reinterpret_cast<const char*>(data), size));
    qv::flash::FirmwarePlan plan;
    std::string reason;
    auto result = qv::flash::loadFirmwareFile(path, plan, reason);
    if (result != qv::flash::FLASH_UPDATE_DONE) {
        if (reason.empty()) std::abort();
        return 0;
    }
    if (plan.records.empty()) std::abort();
    for (const auto& record : plan.records) {
        auto wire = record.wireBytes();
        if (wire.size() > static_cast<std::size_t>(qv::flash::kMaxRecordCount)) std::abort();
    }
    return 0;
}
