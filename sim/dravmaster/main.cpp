// The printhead-controller program as the print engine starts it: "Dravmaster -vk<n> ..." serves virtual
// controller n on 127.0.0.1 until it is ended. The memory switches set the swathes a board holds, the dpi
// switches the nozzles of a head.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim/dravmaster/dravmaster.h"

int main(int argc, char** argv) {
    // The print engine ends us when it stops; should it die first, we end too rather than hold the ports. (A
    // parent-death signal would come when the parent's starting thread ends, which is long before the parent.)
    const pid_t parent = getppid();
    int number = 0;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-vk", 3) == 0) number = std::atoi(argv[i] + 3);
    if (number < 1 || number > 8) {
        std::fprintf(stderr, "usage: Dravmaster -vk<controller number 1..8> [switches]\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    dravmaster::Options options = dravmaster::VirtualOptions(number);
    dravmaster::ApplySwitches(options, argc, argv);
    dravmaster::Controller controller(options);
    if (!controller.Start()) return 1;
    std::thread([parent] {
        while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(getpid(), SIGTERM);
    }).detach();
    int signal = 0;
    sigwait(&stop, &signal);
    controller.Stop();
    return 0;
}
