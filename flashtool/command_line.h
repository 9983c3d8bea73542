#pragma once
// The flash tool's command line: "-reset", "-log", "-node=" (decimal or "0x" hexadecimal), the
// firmware file last.
#include <cstdint>
#include <string>
#include <vector>

namespace qv::flash {

constexpr const char* kVersionText = "2.0.0";
constexpr std::int32_t kHighestNode = 127;

struct FlashCommand {
    bool reset = false;
    bool verbose = false;
    std::int32_t node = 0;
    std::string file;
    bool valid = true;                  // false: a node number that cannot be used, or no file
    std::vector<std::string> problems;  // what was refused or ignored, for the verbose log
};

FlashCommand parseCommandLine(int argc, const char* const argv[]);

}  // namespace qv::flash
