/*
 * Serves the entry frame from a web file and lists the application's version rows, as an HTML
 * table or as a document. Both lists take their rows from versionRows(), so they show the same
 * entries in the same order.
 */
#include "network/web/machine_pages.h"

#include <cstring>
#include <string>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"

namespace {

// Without an application object the list is empty and both callers still answer, with no rows.
// Rows "A", "B", "", "C" come back as "A", "B".
std::vector<std::string> versionRows() {
    const QVFapp* app = QVFapp::Instance();
    std::vector<std::string> rows = app ? app->Versions() : std::vector<std::string>{};
    // The first empty row ends the table.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].empty()) {
            rows.resize(i);
            break;
        }
    return rows;
}

}  // namespace

int QVF_HTTP_HTML_Root::Serve(HttpRequest&) {
    SetBodyFromFile(LoadWebFile("frame.html"));
    return kHttpSend;
}

int QVF_HTTP_HTML_MachineInfo::Serve(HttpRequest&) {
    Container("root", "fluid");
    Navbar("Machine info", nullptr, nullptr);
    Printf("<div class=\"form-group\">\r\n");
    Printf("</div>\r\n");
    Navbar(nullptr);
    Printf("<div class=\"row\">\r\n");
    Printf("<div class=\"col-xs-6\">\r\n");
    TablePanel("Firmware / Devices", "hdd");
    for (const std::string& row : versionRows()) TableRow("", "%s", row.c_str());
    TablePanel(nullptr);
    Printf("</div>\r\n");
    Printf("</div>\r\n");
    Container(nullptr);
    EndHtml();
    return kHttpSend;
}

int QVF_HTTP_XJ_DevicesVersions::Serve(HttpRequest& request) {
    // One handler serves both addresses: "xml" anywhere in the path selects XML, and every other
    // path gets JSON.
    BeginResponse(std::strstr(request.path, "xml") ? "application/xml" : "application/json");
    OpenArray("Devices");
    for (const std::string& row : versionRows()) WriteText("Device", row.c_str());
    CloseElement();
    return kHttpSend;
}
