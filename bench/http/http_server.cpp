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

#include "app/data/head_records.h"
#include "network/http/qvfhttp.h"
#include "network/machine_web/machine_data.h"
#include "network/machine_web/machine_routes.h"
#include "printengine/job_start.h"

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
    machineweb::Hooks().machineStatus = [] { return 3; };
    machineweb::Hooks().statusText = [] { return std::string("Printing 42%"); };
    machineweb::Hooks().printModeName = [](std::int32_t) { return std::string("600x600 4 pass"); };
    PrintJobRecord& r = JobRecord;
    std::strcpy(r.Name, "Bench job & co");
    std::strcpy(r.Media, "Cotton");
    r.PrintMode = 1;
    r.Width = 1600;
    r.RequestedLength = 50000;
    r.PrintedLength = 12000;
    r.StartTime = std::time(nullptr) - 600;
    r.ColorCount = 4;
    for (int c = 0; c < 4; ++c) {
        r.Inks[c].Color = static_cast<std::uint8_t>(c + 1);
        r.Inks[c].ToPrint = 10.0f * c;
    }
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
