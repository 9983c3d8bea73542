#include "network/machine_web/machine_routes.h"

#include <memory>
#include <mutex>
#include <vector>

#include "network/machine_web/info_documents.h"
#include "network/machine_web/job_documents.h"

namespace {

// A row of a machine page not built yet: holds its place in the route order and passes every request on.
class PendingPage : public QVFhttpresource {
public:
    PendingPage(const char* patterns, std::int32_t level) { Register(patterns, level, 0); }
    int Serve(HttpRequest&) override { return kHttpNotHandled; }
};

}  // namespace

void RegisterMachineWebDocuments() {
    static std::once_flag once;
    std::call_once(once, [] {
        static std::vector<std::unique_ptr<QVFhttpresource>> handlers;
        auto add = [](auto handler) { handlers.push_back(std::move(handler)); };
        auto page = [&](const char* patterns, std::int32_t level) {
            add(std::make_unique<PendingPage>(patterns, level));
        };
        add(std::make_unique<QVF_HTTP_BINARY_Environment_Data>());
        add(std::make_unique<QVF_HTTP_CMD_AbortJob>());
        add(std::make_unique<QVF_HTTP_CMD_PauseJob>());
        add(std::make_unique<QVF_HTTP_CMD_PowerOff>());
        page("/eventlog*", kHttpUser);
        page("/setup_eventlog*", kHttpAdmin);
        page("/heads*", kHttpUser);
        page("/inkusage*", kHttpUser);
        page("/menu.html", kHttpAnonymous);
        page("/pjlist*;/PrintedJobs*", kHttpUser);
        page("/info*", kHttpAnonymous);
        page("/status", kHttpUser);
        page("/wfedit*", kHttpDeveloper);
        add(std::make_unique<QVF_HTTP_JSON_PrintJob_Details>());
        add(std::make_unique<QVF_HTTP_JSON_Waveform_List>());
        add(std::make_unique<QVF_HTTP_JSON_Waveform_Load>());
        add(std::make_unique<QVF_HTTP_XJ_Environment_Info>());
        add(std::make_unique<QVF_HTTP_XJ_EventsLog>());
        add(std::make_unique<QVF_HTTP_XJ_Heads>());
        add(std::make_unique<QVF_HTTP_XJ_InkConfig>());
        add(std::make_unique<QVF_HTTP_XJ_InkUsage>());
        add(std::make_unique<QVF_HTTP_XJ_JobDetails>());
        add(std::make_unique<QVF_HTTP_XJ_JobList>());
        add(std::make_unique<QVF_HTTP_XJ_Printer_Info>());
        add(std::make_unique<QVF_HTTP_XJ_Printer_Usage>());
        add(std::make_unique<QVF_HTTP_XJ_Status>());
    });
}
