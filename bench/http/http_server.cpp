// Serves <folder>/Http on <port> with one JSON document of about 1 KiB at "/json/bench" and the machine's
// documents with a job running ("/json/status"), until SIGINT or SIGTERM.
//   bench_http_server <folder> <port>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <ctime>
#include <string>

#include "app/head_records.h"
#include "network/http/qvfhttp.h"
#include "network/machine_web/app_seam.h"
#include "network/machine_web/machine_routes.h"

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

// A job started ten minutes ago on a ready machine with four inks in use.
void plantRunningJob() {
    for (int c = 0; c < 4; ++c) {
        ColumnInks[c].inUse = true;
        ColumnInks[c].colourIndex = static_cast<std::uint8_t>(c + 1);
        std::snprintf(ColumnInks[c].inkName, sizeof ColumnInks[c].inkName, "Ink %d", c + 1);
    }
    appseam::Hooks().machineStatus = [] { return 3; };
    appseam::Hooks().statusText = [] { return std::string("Printing 42%"); };
    appseam::Hooks().printModeName = [](std::int32_t) { return std::string("600x600 4 pass"); };
    appseam::LockPrintJobs(true);
    appseam::PrintJobRecord& r = appseam::CurrentJobRecord();
    std::strcpy(r.name, "Bench job & co");
    std::strcpy(r.mediaName, "Cotton");
    r.printModeId = 1;
    r.width = 1600;
    r.requestedLength = 50000;
    r.printedLength = 12000;
    r.startTime = std::time(nullptr) - 600;
    r.inkCount = 4;
    for (int c = 0; c < 4; ++c) {
        r.inks[c].colourIndex = static_cast<std::uint8_t>(c + 1);
        r.inks[c].inkToPrint = 10.0f * c;
    }
    appseam::LockPrintJobs(false);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || ::chdir(argv[1]) != 0) {
        std::fprintf(stderr, "usage: bench_http_server <folder> <port>\n");
        return 2;
    }
    BenchDocument document;
    RegisterMachineWebDocuments();
    plantRunningJob();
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
