/*
 * Owns the handler objects behind the machine's web pages, documents and commands. Registration
 * makes one object of each handler class and keeps it in a single list; removal takes them out of
 * the route table and destroys them from the back. Both functions hold the same mutex from start
 * to end, and the list itself is the only state: empty means nothing is registered, so registering
 * after a removal builds a fresh set.
 */
#include "network/machine_web/machine_routes.h"

#include <memory>
#include <mutex>
#include <vector>

#include "network/machine_web/info_documents.h"
#include "network/machine_web/job_documents.h"
#include "network/web/event_log_pages.h"
#include "network/web/heads_page.h"
#include "network/web/ink_usage_page.h"
#include "network/web/machine_menu_page.h"
#include "network/web/print_job_list_page.h"
#include "network/web/printer_info_page.h"
#include "network/web/waveform_editor_page.h"

namespace {
// Registration and removal exclude each other, so neither can meet a half-built or half-emptied
// list.
std::mutex handlersMutex;
// Never destroyed at exit: the route tables they would take themselves out of may be gone by then.
std::vector<std::unique_ptr<QVFhttpresource>>& handlers = *new std::vector<std::unique_ptr<QVFhttpresource>>;
}  // namespace

void RegisterMachineWebDocuments() {
    std::lock_guard lock(handlersMutex);
    // Tested under the lock, so two callers at once cannot both find the list empty and make the
    // handlers twice.
    if (!handlers.empty()) return;
    {
        // Takes each handler as its own unique_ptr type and moves it into the list, which becomes
        // the sole owner.
        auto add = [](auto handler) { handlers.push_back(std::move(handler)); };
        add(std::make_unique<QVF_HTTP_BINARY_Environment_Data>());
        add(std::make_unique<QVF_HTTP_CMD_AbortJob>());
        add(std::make_unique<QVF_HTTP_CMD_PauseJob>());
        add(std::make_unique<QVF_HTTP_CMD_PowerOff>());
        add(std::make_unique<QVF_HTTP_HTML_EventLog>());
        add(std::make_unique<QVF_HTTP_HTML_EventLog_Settings>());
        add(std::make_unique<QVF_HTTP_HTML_Heads>());
        add(std::make_unique<QVF_HTTP_HTML_InkUsage>());
        add(std::make_unique<QVF_HTTP_HTML_MainMenu>());
        add(std::make_unique<QVF_HTTP_HTML_PrintJob_List>());
        add(std::make_unique<QVF_HTTP_HTML_Printer_Info>());
        add(std::make_unique<QVF_HTTP_HTML_Printer_Status>());
        add(std::make_unique<QVF_HTTP_HTML_Waveform_Editor>());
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
    }
}

void RemoveMachineWebDocuments() {
    std::lock_guard lock(handlersMutex);
    // Last made, first gone; each leaves its routes before it ends, once no request is using it.
    while (!handlers.empty()) {
        // pop_back destroys the handler, so the plain pointer handed over here is valid only
        // before it.
        RouteTable::Remove(handlers.back().get());
        handlers.pop_back();
    }
}
