// Writes a simulated machine's wiring into the controller's parameter files before it starts, the way the
// controller itself reads and writes them: each key once, every other line kept.
//   set_parameters FOLDER [--machine NAME] KEY=VALUE...
// --machine writes the wiring of a machine set (sim/machines) first; the settings after it win.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frameworklib/core/parm/qvfparm.h"
#include "sim/machines/machine_set.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: set_parameters FOLDER [--machine NAME] KEY=VALUE...\n");
        return 2;
    }
    std::vector<std::pair<std::string, std::string>> values;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--machine") == 0 && i + 1 < argc) {
            auto set = qv::sim::makeMachineSet(argv[++i]);
            if (!set) {
                std::fprintf(stderr, "set_parameters: no machine set '%s'\n", argv[i]);
                return 2;
            }
            values.insert(values.end(), set->wiring.begin(), set->wiring.end());
            continue;
        }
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
