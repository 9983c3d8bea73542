// Writes a simulated machine's wiring into the controller's parameter files before it starts, the way the
// controller itself reads and writes them: each key once, every other line kept.
//   set_parameters FOLDER KEY=VALUE...
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/core/parm/qvfparm.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: set_parameters FOLDER KEY=VALUE...\n");
        return 2;
    }
    std::vector<std::pair<std::string, std::string>> values;
    for (int i = 2; i < argc; ++i) {
        std::string setting = argv[i];
        auto equals = setting.find('=');
        if (equals == std::string::npos) {
            std::fprintf(stderr, "set_parameters: '%s' is no KEY=VALUE\n", argv[i]);
            return 2;
        }
        values.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
    }
    std::string error;
    if (!SetParmsInFiles(argv[1], values, error)) {
        std::fprintf(stderr, "set_parameters: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
