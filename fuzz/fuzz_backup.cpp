// Backup images arrive from removable drives and web uploads: any bytes must be refused cleanly
// or give an image whose entries lie within its data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frameworklib/core/backup/backup_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    auto image = backup::UnpackBackup(data, size, error);
    if (!image) {
        if (error.empty()) std::abort();
        return 0;
    }
    std::int64_t sum = 0;
    for (const auto& e : image->entries) {
        if (e.size < 0) std::abort();
        sum += e.size;
        backup::entryPath(e);
        backup::entryTitle(e);
    }
    if (sum > static_cast<std::int64_t>(image->data.size())) std::abort();
    if (image->data.size() != static_cast<std::size_t>(image->header.totalSize)) std::abort();
    return 0;
}
