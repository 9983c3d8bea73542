/*
 * Builds one HTML page from machine data and, when the path starts with kSetPrefix, first stores
 * the values carried in its query. Serve picks the case by path, lets applySettings check the
 * level and write, and only then reads identity, info and counters, so the same answer already
 * shows the new values. Text left in refused ends as an alert above the tables, while too low a
 * level returns kHttpUnauthorized before any output. The links in the identification table run
 * kScript, whose functions send the browser back to "/info_set?".
 */
#include "network/web/printer_info_page.h"

#include <cstring>
#include <string>
#include <vector>

#include "app/data/record_file.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/system/text_utils.h"
#include "network/machine_web/machine_data.h"
#include "network/web/html_text.h"
#include "state/machine_model.h"

namespace {

// The '?' belongs to the prefix, so "/info_set" without a query matches neither path and is not
// handled.
constexpr const char* kSetPrefix = "/info_set?";
constexpr const char* kPage = "/info.html";
constexpr const char* kNameParameter = "Settings.PrinterName";
constexpr std::int64_t kSecondsPerDay = 86400;

// prompt gives null on Cancel; that and an unchanged value send no request. encodeURIComponent
// keeps a typed '&' or '=' inside the value instead of letting it split the query. The argument
// names spelled here must match those applySettings reads.
constexpr const char* kScript =
    "function GetParm(text, old) {\r\n"
    "  var v = prompt(text, old);\r\n"
    "  if (v != null && v != old) window.location = 'info_set?Settings.PrinterName=' + encodeURIComponent(v);\r\n"
    "}\r\n"
    "function GetSerial(old) {\r\n"
    "  var v = prompt('Enter Serial Number', old);\r\n"
    "  if (v != null && v != old) window.location = 'info_set?SerialNumber=' + encodeURIComponent(v);\r\n"
    "}\r\n"
    "function GetOrderID(old) {\r\n"
    "  var v = prompt('Enter Order Number', old);\r\n"
    "  if (v != null && v != old) window.location = 'info_set?OrderNumber=' + encodeURIComponent(v);\r\n"
    "}\r\n";

// value into field when it fits with its terminator; false (nothing changed) when it does not.
template <std::size_t N>
bool setField(char (&field)[N], const char* value) {
    // An argument absent from the request arrives as null and counts as success, so a request with
    // SerialNumber alone leaves the order number as it was.
    if (!value) return true;
    // N includes the terminator: a field of 16 bytes takes at most 15 characters.
    if (std::strlen(value) >= N) return false;
    datafile::SetText(field, value);
    return true;
}

// A link's text: an empty one could not be clicked to set the value.
std::string linkText(const std::string& value) { return value.empty() ? "(not set)" : HtmlText(value); }

// Without an application object the list is empty and the firmware panel has no rows; blank
// version strings are dropped.
std::vector<std::string> versionRows() {
    const QVFapp* app = QVFapp::Instance();
    std::vector<std::string> rows;
    if (app)
        for (const std::string& row : app->Versions())
            if (!row.empty()) rows.push_back(row);
    return rows;
}

}  // namespace

bool QVF_HTTP_HTML_Printer_Info::applySettings(HttpRequest& request, std::string& refused) {
    // The path still holds the query, so the argument's name can be found in it. A request that
    // names the printer is finished in this branch, and serial or order arguments beside it are
    // ignored.
    if (std::strstr(request.path, "PrinterName")) {
        if (request.accessLevel < kHttpAdmin) return false;
        const char* name = request.GetText(kNameParameter, nullptr);
        if (name && !machineweb::SetParmFromText(kNameParameter, name)) {
            machineweb::LogLine("info_set: printer name '%.80s' refused", name);
            refused = name;
        }
        return true;
    }
    if (request.accessLevel < kHttpQvAdmin) return false;
    MachineInfo info = machineweb::Info();
    const char* serial = request.GetText("SerialNumber", nullptr);
    const char* order = request.GetText("OrderNumber", nullptr);
    // Both fit or neither changes: the info file never holds half a request.
    MachineInfo changed = info;
    // The first call may already have filled its field when the second fails; returning without
    // SetInfo discards the whole copy.
    if (!setField(changed.ManufacturingID, serial) || !setField(changed.OrderID, order)) {
        machineweb::LogLine("info_set: serial or order number longer than %d characters refused",
                            static_cast<int>(sizeof info.OrderID - 1));
        // The joining space keeps this text non-empty, which is what Serve tests before it shows
        // the alert.
        refused = std::string(serial ? serial : "") + " " + (order ? order : "");
        return true;
    }
    // SaveInfo takes no argument, so the new values have to be handed over by SetInfo first.
    machineweb::SetInfo(changed);
    machineweb::SaveInfo();
    return true;
}

int QVF_HTTP_HTML_Printer_Info::Serve(HttpRequest& request) {
    std::string refused;
    if (std::strncmp(request.path, kSetPrefix, std::strlen(kSetPrefix)) == 0) {
        if (!applySettings(request, refused)) return kHttpUnauthorized;
    } else if (std::strcmp(request.path, kPage) != 0) {
        return kHttpNotHandled;
    }

    const machineweb::Identity id = machineweb::ReadIdentity();
    const MachineInfo info = machineweb::Info();
    const UsageCounters c = machineweb::Counters();
    SetScript(kScript);
    Container("root", "fluid");
    Navbar("Printer info", nullptr, nullptr);
    Navbar(nullptr);
    if (!refused.empty()) Alert("danger", "Not changed:", ("too long or not allowed: " + HtmlText(refused)).c_str());
    Printf("<div class=\"row\">\r\n<div class=\"col-sm-6\">\r\n");
    TablePanel("Identification", "barcode");
    // The same name is needed in two forms: as a script argument, where the format has no quotes
    // around %s and ScriptString must supply them, and as the visible HTML text from linkText.
    TableRow("Name:", "<a href=\"#\" onclick=\"GetParm('Enter Machine Name', %s); return false;\">%s</a>",
             ScriptString(id.printerName).c_str(), linkText(id.printerName).c_str());
    TableRow("Model:", "%s %s", HtmlText(id.modelName).c_str(), HtmlText(id.modelOptions).c_str());
    TableRow("Manufacturing ID:", "<a href=\"#\" onclick=\"GetSerial(%s); return false;\">%s</a>",
             ScriptString(id.manufacturingId).c_str(), linkText(id.manufacturingId).c_str());
    TableRow("Order number/Serial number:", "<a href=\"#\" onclick=\"GetOrderID(%s); return false;\">%s</a>",
             ScriptString(id.orderId).c_str(), linkText(id.orderId).c_str());
    if (id.systemId)
        TableRow("System ID:", "%u", id.systemId);
    else
        TableRow("System ID:", nullptr);
    TableRow("Network IP config:", "%s/%s", HtmlText(id.netAddress).c_str(), HtmlText(id.netMask).c_str());
    TablePanel(nullptr);

    TablePanel("Usage", "time");
    TableRow("Installation date:", "%s", FormatDateTime(nullptr, DT_LONG_DATE, info.InstallationDate, 0));
    TableRow("Power cycles:", "%u", c.PowerCycles);
    // A negative counter is shown as zero. 200000 seconds give 200000 / 86400 = 2 days, and the
    // remaining 27200 seconds go to the time format.
    const std::int64_t on = c.PowerOnTime < 0 ? 0 : c.PowerOnTime;
    TableRow("Power on time:", "%d days %s hours", static_cast<int>(on / kSecondsPerDay),
             FormatDateTime(nullptr, DT_TIME, on % kSecondsPerDay, 0, true));
    TableRow("Printed jobs:", "%d", machineweb::PrintJobCount());
    TableRow("Printed meters:", "%.2f linear / %.2f square", c.PrintedLinearMeters, c.PrintedSquareMeters);
    // The travel is divided by 1000 to print meters: 12500 appears as 12.50.
    TableRow("Carriage scans:", "%u / %.2f meters", c.CarriageScans, c.CarriageTravel / 1000.0);
    if (ModelTraits().legacyCapping)
        TableRow("Capping motion:", "%u", c.CappingMotion);
    TablePanel(nullptr);
    Printf("</div>\r\n<div class=\"col-sm-6\">\r\n");
    TablePanel("Firmware / Devices", "hdd");
    for (const std::string& row : versionRows()) TableRow("", "%s", HtmlText(row).c_str());
    TablePanel(nullptr);
    Printf("</div>\r\n</div>\r\n");
    Container(nullptr);
    EndHtml();
    return kHttpSend;
}
