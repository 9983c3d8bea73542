#include <cstdio>

#include "corelib/exception.h"
#include "corelib/qv.h"

int main(int argc, char** argv) {
    try {
        qv::initialize(0);
    } catch (const qv::Exception& e) {
        std::fprintf(stderr, "start-up failed: %s\n", e.what());
        return 1;
    }
    std::printf("ORUfw64 base library %s started\n", qv::version());
    qv::shutdown();
    return 0;
}
