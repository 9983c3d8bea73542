// Serves <folder>/Http on <port> with one JSON document of about 1 KiB at "/json/bench", until SIGINT or SIGTERM.
//   bench_http_server <folder> <port>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "network/http/qvfhttp.h"

namespace {

class BenchDocument : public QVFhttpresource {
public:
    BenchDocument() { Register("/json/bench", 0, 1); }
    int Serve(HttpRequest&) override {
        BeginResponse("application/json");
        OpenObject("bench");
        for (int i = 0; i < 24; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "value%02d", i);
            WriteText(name, "a text of some twenty chars");
        }
        CloseElement();
        return kHttpSend;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || ::chdir(argv[1]) != 0) {
        std::fprintf(stderr, "usage: bench_http_server <folder> <port>\n");
        return 2;
    }
    BenchDocument document;
    if (!QVFhttp::Start("/", static_cast<std::uint16_t>(std::atoi(argv[2])))) return 1;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int signal = 0;
    sigwait(&signals, &signal);
    std::_Exit(0);
}
