#pragma once
// The transfer of one firmware file into one node through its CAN boot loader.
#include <chrono>
#include <cstdint>

#include "flashtool/firmware_file.h"
#include "flashtool/flash_result.h"

namespace qv::flash {

struct FlashTiming {
    // The unit of every receive wait: 30 of them for the reset reply, 100 for the boot loader's
    // ready message, 20 for an echo, 200 for the end of the erase.
    std::chrono::milliseconds recvStep{100};
    // How long a frame is offered again while the driver's transmit queue stays full.
    std::chrono::milliseconds resendLimit{1000};
};

// The whole run: adapter search, line set-up, optional reset into the boot loader, handshake,
// records and end marker. Progress dots go to standard output, diagnostics (verbose) to standard error.
FlashExitCode FLASH_Node(std::int32_t node, const FirmwarePlan& plan, bool reset, bool verbose,
                         const FlashTiming& timing = {});

}  // namespace qv::flash
