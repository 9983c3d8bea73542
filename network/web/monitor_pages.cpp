/*
 * Serves the automation, PID and phase monitors, each as an HTML page and a JSON twin. The page
 * writes its table once through Shell(), and the script in it then requests the twin again and
 * again and puts each value into the cell with the matching id. The ids in a monitor's HTML and
 * JSON must therefore agree. Twin() turns an empty document into an empty page.
 */
#include "network/web/monitor_pages.h"

#include "automation/control/qvfpid.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/monitors/qvfautomonitor.h"
#include "frameworklib/monitors/qvfphasemonitor.h"
#include "frameworklib/monitors/qvfpidmonitor.h"
#include "frameworklib/ui/monitors/monitor_document.h"
#include "machine/machine_use.h"
#include "network/machine_web/machine_data.h"

namespace {

const char* moduleName() {
    const QVFapp* app = QVFapp::Instance();
    return app ? app->ModuleName().c_str() : "";
}

// The name of PID controller index, false when there is none.
bool pidName(int index, std::string& name) {
    // ForEach() hands out no index, so the controllers are counted here. A negative index or one
    // past the end matches nothing and leaves name as it was.
    int i = 0;
    bool found = false;
    QVFpid::ForEach([&](QVFpid& pid) {
        if (i++ == index) {
            name = pid.Name();
            found = true;
        }
    });
    return found;
}

// The format must hold exactly one %s. The text is escaped before it goes in, and the finished
// cell is cut at 511 characters.
std::string titleCell(const char* format, const std::string& text) {
    char cell[512];
    std::snprintf(cell, sizeof cell, format, monitordoc::HtmlText(text).c_str());
    return cell;
}

}  // namespace

// The cell goes in as an argument, not as the format, so a percent sign in a name is printed as it
// is.
void MonitorPage::TitleBar(const std::string& cell) {
    Printf("<table width='100%%' style='background-color:#000000; padding:1px;'>\r\n");
    Printf("<tr>\r\n");
    Printf("%s", cell.c_str());
    Printf("</tr>\r\n");
    Printf("</table>\r\n");
}

// The update text continues the unfinished $.ajax(url) statement, so it must start with ".done"
// and end with a semicolon. The timer is set outside that callback: the next poll comes after 500
// ms even when a request fails.
void MonitorPage::Script(const char* update, const std::string& startLine) {
    Printf("<script>\r\n");
    Printf("function updatePage(url)\r\n");
    Printf("{\r\n");
    Printf("    $.ajax(url)\r\n");
    Printf("%s", update);
    Printf("\tsetTimeout(updatePage, 500, url);\r\n");
    Printf("}\r\n");
    Printf("%s", startLine.c_str());
    Printf("</script>\r\n");
    Printf("</html>");
}

void MonitorPage::Shell(const std::string& cell, const MonitorDocument& table, const std::string& startLine) {
    SetDocType(kHead);
    TitleBar(cell);
    Printf("%s", table.text.c_str());
    Printf("</body>");
    Script(kPairUpdate, startLine);
    EndHtml();
}

void MonitorPage::Twin(const MonitorDocument& document) {
    if (!document.text.empty()) {
        // The writer keeps the type's pointer past this call: the constant, not the document's copy.
        BeginResponse(monitordoc::kJsonType);
        Printf("%s", document.text.c_str());
        return;
    }
    EndHtml();
}

// The use object lives only for the if statement; the page is then written from the filled
// document.
int QVF_HTTP_HTML_AUTOmonitor::Serve(HttpRequest&) {
    MonitorDocument table;
    // The loop's figures are the machine's: read while it is lent to the request, an empty table once it stops.
    if (const MachineUse use(machineweb::kWebMachineUser); use) QVFautoMonitor::WriteHtml(table);
    Shell(titleCell("<td style='color:white; text-align:center;'>QVFauto monitor (%s)</td>\r\n", moduleName()), table,
          "$(document).ready(updatePage('json/auto_monitor'));");
    return kHttpSend;
}

int QVF_HTTP_JSON_AUTOmonitorData::Serve(HttpRequest&) {
    MonitorDocument document;
    if (const MachineUse use(machineweb::kWebMachineUser); use) QVFautoMonitor::WriteJson(document);
    Twin(document);
    return kHttpSend;
}

int QVF_HTTP_HTML_PIDmonitor::Serve(HttpRequest& request) {
    const int index = request.GetInt("pid_index", 0);
    std::string name;
    // No such controller: the empty page.
    if (!pidName(index, name)) {
        EndHtml();
        return kHttpSend;
    }
    MonitorDocument table;
    QVFpidMonitor::WriteHtml(table, index);
    // The index goes into the polled address, so page and twin stay on the same controller:
    // pid_index=2 polls "json/pid_monitor?pid_index=2".
    Shell(titleCell("<td style='color:white; text-align:center;'>QVPID monitor (%s)</td>\r\n", name), table,
          "$(document).ready(updatePage('json/pid_monitor?pid_index=" + std::to_string(index) + "'));");
    return kHttpSend;
}

int QVF_HTTP_JSON_PIDmonitorData::Serve(HttpRequest& request) {
    const int index = request.GetInt("pid_index", 0);
    std::string name;
    MonitorDocument document;
    // It reads the machine's loop: while the machine is lent to the request, an empty document once it stops.
    if (const MachineUse use(machineweb::kWebMachineUser); use && pidName(index, name))
        QVFpidMonitor::WriteJson(document, index);
    Twin(document);
    return kHttpSend;
}

int QVF_HTTP_HTML_PHASEmonitor::Serve(HttpRequest& request) {
    // Runs on every load of the page, with -1 when the address has no toggle_log. The twin does
    // not call it, so polling leaves the log setting alone.
    QVFphaseMonitor::ToggleLog(request.GetInt("toggle_log", -1));
    MonitorDocument table;
    QVFphaseMonitor::WriteHtml(table);
    Shell(titleCell("<td style='color:white; text-align:center;'>QVFphase monitor (%s)</td>\r\n", moduleName()), table,
          "$(document).ready(updatePage('json/phase_monitor'));");
    return kHttpSend;
}

int QVF_HTTP_JSON_PHASEmonitorData::Serve(HttpRequest&) {
    MonitorDocument document;
    QVFphaseMonitor::WriteJson(document);
    Twin(document);
    return kHttpSend;
}
