// The program's switches come from whoever starts it: any arguments must parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frameworklib/core/app/command_line_info.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) return 0;
    // One argument per line; the first is the program name.
    auto arguments = fuzzutil::fields(data, size, '\n');
    QVFCommandLineInfo info;
    info.ParseCommandLine(arguments);
    for (const auto& [key, value] : info.Switches()) {
        const std::string* found = info.Value(key);
        if (!found || *found != value) std::abort();
    }
    for (const auto& argument : arguments) info.HasSwitch(argument);
    return 0;
}
