#pragma once
// A Motorola S-record firmware file, checked in full and turned into the records the boot
// loader receives, before anything goes on the bus.
#include <cstdint>
#include <string>
#include <vector>

#include "flashtool/flash_result.h"

namespace qv::flash {

// The boot loader's record buffer holds the count byte's worth of address and data bytes: 40.
constexpr int kMaxRecordCount = 41;
// The longest line taken, line end included.
constexpr std::size_t kMaxLineLength = 127;

struct FirmwareRecord {
    char type = '0';
    std::uint32_t address = 0;        // data and end records
    std::vector<std::uint8_t> data;   // the bytes after the address
    std::uintmax_t share = 0;         // bytes of the file this record accounts for in the progress

    int addressBytes() const;
    // The count byte followed by address and data, as they go on the bus.
    std::vector<std::uint8_t> wireBytes() const;
};

struct FirmwarePlan {
    std::uintmax_t fileSize = 0;
    std::vector<FirmwareRecord> records;  // in file order, the end record last
};

// FLASH_UPDATE_DONE with the plan filled, FLASH_CANT_OPEN_FILE or FLASH_FILE_CORRUPTED with a reason.
FlashExitCode loadFirmwareFile(const std::string& path, FirmwarePlan& plan, std::string& reason);

}  // namespace qv::flash
