/*
 * Turns the program's arguments into a FlashCommand without printing or stopping. Unknown options
 * are only noted in the problems, while a bad node number or a missing file also makes the command
 * invalid; parsing goes on after either kind of option, so later problems are collected too.
 */
#include "flashtool/command_line.h"

#include <charconv>
#include <string_view>

namespace qv::flash {

namespace {

constexpr std::string_view kReset = "-reset";
constexpr std::string_view kLog = "-log";
constexpr std::string_view kNode = "-node=";

// "127" and "0x7F" both give 127; "128", "12a" and a bare "0x" fail. Signs are refused after the
// prefix is removed, which also catches "0x-5". On failure node keeps its value.
bool parseNode(std::string_view text, std::int32_t& node) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty() || text[0] == '+' || text[0] == '-') return false;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    if (value < 0 || value > kHighestNode) return false;
    node = value;
    return true;
}

}  // namespace

FlashCommand parseCommandLine(int argc, const char* const argv[]) {
    FlashCommand command;
    if (argc < 2) {
        command.valid = false;
        command.problems.push_back("no firmware file given");
        return command;
    }
    // The program's name and the file name are never read as options, whatever they hold.
    command.file = argv[argc - 1];
    for (int i = 1; i < argc - 1; ++i) {
        std::string_view arg = argv[i];
        if (arg.empty()) continue;  // the controller passes an empty text in place of "-reset"
        if (arg == kReset) {
            command.reset = true;
        } else if (arg == kLog) {
            command.verbose = true;
        } else if (arg.substr(0, kNode.size()) == kNode) {
            // With several node options the last usable one sets the number, but a single bad one
            // leaves the command invalid.
            if (!parseNode(arg.substr(kNode.size()), command.node)) {
                command.valid = false;
                command.problems.push_back("node number out of range 0 to 127: " + std::string(arg));
            }
        } else {
            command.problems.push_back("ignoring unknown argument " + std::string(arg));
        }
    }
    return command;
}

}  // namespace qv::flash
