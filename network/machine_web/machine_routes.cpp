#include "network/machine_web/machine_routes.h"

#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "network/machine_web/info_documents.h"
#include "network/http/web_route.h"
#include "network/machine_web/job_documents.h"
#include "network/web/event_log_pages.h"
#include "network/web/heads_page.h"
#include "network/web/ink_usage_page.h"
#include "network/web/machine_menu_page.h"
#include "network/web/print_job_list_page.h"
#include "network/web/printer_info_page.h"
#include "network/web/waveform_editor_page.h"

namespace {
std::mutex handlersMutex;
// Never destroyed at exit: the route tables they would take themselves out of may be gone by then.
std::vector<std::unique_ptr<QVFhttpresource>>& handlers = *new std::vector<std::unique_ptr<QVFhttpresource>>;

constexpr WebRoute kMachineRoutes[] = {
    {"QVF_HTTP_HTML_MainMenu", "/menu.html", kHttpAnonymous, 0, MakeWebHandler<QVF_HTTP_HTML_MainMenu>},
    {"QVF_HTTP_HTML_Printer_Info", "/info*", kHttpAnonymous, 0, MakeWebHandler<QVF_HTTP_HTML_Printer_Info>},
    {"QVF_HTTP_XJ_Printer_Info", "/xml/info;/json/info", kHttpAnonymous, 0, MakeWebHandler<QVF_HTTP_XJ_Printer_Info>},
    {"QVF_HTTP_XJ_Printer_Usage", "/xml/usage;/json/usage", kHttpAnonymous, 0,
     MakeWebHandler<QVF_HTTP_XJ_Printer_Usage>},
    {"QVF_HTTP_HTML_Printer_Status", "/status", kHttpUser, 0, MakeWebHandler<QVF_HTTP_HTML_Printer_Status>},
    {"QVF_HTTP_CMD_PowerOff", "/power_off", kHttpAdmin, 0, MakeWebHandler<QVF_HTTP_CMD_PowerOff>},
    {"QVF_HTTP_CMD_AbortJob", "/abort_job", kHttpAdmin, 0, MakeWebHandler<QVF_HTTP_CMD_AbortJob>},
    {"QVF_HTTP_CMD_PauseJob", "/pause_job", kHttpAdmin, 0, MakeWebHandler<QVF_HTTP_CMD_PauseJob>},
    {"QVF_HTTP_XJ_InkConfig", "/xml/inkconfig;/json/inkconfig", kHttpAnonymous, 0,
     MakeWebHandler<QVF_HTTP_XJ_InkConfig>},
    {"QVF_HTTP_HTML_InkUsage", "/inkusage*", kHttpUser, 0, MakeWebHandler<QVF_HTTP_HTML_InkUsage>},
    {"QVF_HTTP_HTML_Heads", "/heads*", kHttpUser, 0, MakeWebHandler<QVF_HTTP_HTML_Heads>},
    {"QVF_HTTP_XJ_Heads", "/xml/heads;/json/heads", kHttpAnonymous, 0, MakeWebHandler<QVF_HTTP_XJ_Heads>},
    {"QVF_HTTP_HTML_PrintJob_List", "/pjlist*;/PrintedJobs*", kHttpUser, 0,
     MakeWebHandler<QVF_HTTP_HTML_PrintJob_List>},
    {"QVF_HTTP_JSON_PrintJob_Details", "/json/job;/json/job?id=", kHttpAnonymous, 0,
     MakeWebHandler<QVF_HTTP_JSON_PrintJob_Details>},
    {"QVF_HTTP_HTML_EventLog", "/eventlog*", kHttpUser, 0, MakeWebHandler<QVF_HTTP_HTML_EventLog>},
    {"QVF_HTTP_HTML_EventLog_Settings", "/setup_eventlog*", kHttpAdmin, 0,
     MakeWebHandler<QVF_HTTP_HTML_EventLog_Settings>},
    {"QVF_HTTP_BINARY_Environment_Data", "/envlog.dat", kHttpAnonymous, 1,
     MakeWebHandler<QVF_HTTP_BINARY_Environment_Data>},
    {"QVF_HTTP_XJ_Environment_Info", "/json/envlog*;/xml/envlog*", kHttpAnonymous, 1,
     MakeWebHandler<QVF_HTTP_XJ_Environment_Info>},
    {"QVF_HTTP_HTML_Waveform_Editor", "/wfedit*", kHttpDeveloper, 0, MakeWebHandler<QVF_HTTP_HTML_Waveform_Editor>},
    {"QVF_HTTP_JSON_Waveform_List", "/json/wf_list*", kHttpAnonymous, 0, MakeWebHandler<QVF_HTTP_JSON_Waveform_List>},
    {"QVF_HTTP_JSON_Waveform_Load", "/json/wf_load*", kHttpAnonymous, 0, MakeWebHandler<QVF_HTTP_JSON_Waveform_Load>},
    {"QVF_HTTP_XJ_Status", "/xml/status;/json/status", kHttpAnonymous, 0, MakeWebHandler<QVF_HTTP_XJ_Status>},
    {"QVF_HTTP_XJ_JobDetails", "/xml/jobid*;/json/jobid*", kHttpAnonymous, 0, MakeWebHandler<QVF_HTTP_XJ_JobDetails>},
    {"QVF_HTTP_XJ_InkUsage", "/xml/inkusage;/json/inkusage", kHttpAnonymous, 0, MakeWebHandler<QVF_HTTP_XJ_InkUsage>},
    {"QVF_HTTP_XJ_JobList", "/xml/joblist*;/json/joblist*", kHttpAnonymous, 0, MakeWebHandler<QVF_HTTP_XJ_JobList>},
    {"QVF_HTTP_XJ_EventsLog", "/xml/events*;/json/events*", kHttpAnonymous, 0, MakeWebHandler<QVF_HTTP_XJ_EventsLog>},
};
static_assert(std::size(kMachineRoutes) == 26);
}  // namespace

void RegisterMachineWebDocuments() {
    std::lock_guard lock(handlersMutex);
    if (handlers.empty()) RegisterWebRoutes(kMachineRoutes, handlers);
}

std::span<const WebRoute> MachineWebRoutes() { return kMachineRoutes; }

void RemoveMachineWebDocuments() {
    std::lock_guard lock(handlersMutex);
    // Last made, first gone; each leaves its routes before it ends, once no request is using it.
    while (!handlers.empty()) {
        RouteTable::Remove(handlers.back().get());
        handlers.pop_back();
    }
}
