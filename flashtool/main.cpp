// PelorFlash: writes an S-record firmware file into one CAN node through its boot loader.
#include <cstdio>
#include <cstdlib>

#include "flashtool/command_line.h"
#include "flashtool/firmware_file.h"
#include "flashtool/flash_node.h"
#include "flashtool/flash_result.h"

using namespace qv::flash;

namespace {

// Test runs shorten every receive wait; the defaults are the protocol's own.
FlashTiming timingFromEnvironment() {
    FlashTiming timing;
    if (const char* step = std::getenv("QV_FLASH_RECV_STEP_MS")) {
        long ms = std::strtol(step, nullptr, 10);
        // strtol yields 0 for text that is not a number, so such a setting, like zero or a
        // negative one, leaves the defaults in place.
        if (ms > 0) {
            timing.recvStep = std::chrono::milliseconds(ms);
            // Keeps the default ratio of ten steps: 50 ms per step gives a limit of 500 ms.
            timing.resendLimit = timing.recvStep * 10;
        }
    }
    return timing;
}

}  // namespace

int main(int argc, char* argv[]) {
    FlashCommand command = parseCommandLine(argc, argv);
    if (command.verbose) {
        std::printf("PelorFlash Version: %s\n", kVersionText);
        std::fflush(stdout);
        for (const auto& problem : command.problems) std::fprintf(stderr, "%s\n", problem.c_str());
    }

    FlashExitCode result = FLASH_UPDATE_DONE;
    FirmwarePlan plan;
    std::string reason;
    if (!command.valid) {
        // An invalid command is reported through the same codes: no file name counts as an
        // unopened file, anything else as a missing board.
        result = command.file.empty() ? FLASH_CANT_OPEN_FILE : FLASH_BOARD_NOT_FOUND;
    } else if (result = loadFirmwareFile(command.file, plan, reason); result != FLASH_UPDATE_DONE) {
        if (command.verbose) std::fprintf(stderr, "%s\n", reason.c_str());
    } else {
        result = FLASH_Node(command.node, plan, command.reset, command.verbose, timingFromEnvironment());
    }

    if (command.verbose) {
        // The result is one of the FlashExitCode values, so it can index the table directly.
        std::fprintf(stderr, "Error code %d: %s\n", result, FLASH_ResultText[result]);
        std::printf("Press a key to exit.\n");
        std::fflush(stdout);
        // The wait holds back the exit code until a character or the end of input arrives.
        std::getchar();
    }
    return result;
}
