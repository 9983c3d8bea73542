/*
 * Serves two pages: the event log, newest entry first and limited to a time range, and the form
 * for its settings. The log page only reads. The settings page stores a submitted form through
 * apply and then draws the form from the stored values, so a refused entry shows up with its old
 * value. Both reach the parameters, the log and the event table through machineweb, and texts from
 * the records pass through HtmlText before they are printed.
 */
#include "network/web/event_log_pages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/data/event_list.h"
#include "app/data/record_file.h"
#include "frameworklib/core/system/text_utils.h"
#include "network/machine_web/machine_data.h"
#include "network/web/html_text.h"

namespace {

struct TimeRange {
    const char* name;
    std::int64_t seconds;
};
// The position in this table is the time_range value in the page's address, and kDefaultRange is a
// position too, so reordering changes what an existing link shows. A month counts as 31 days here,
// three months as 90 and six as 180.
constexpr TimeRange kRanges[] = {
    {"Last week", 604800},
    {"Last month", 2678400},
    {"Last three months", 7776000},
    {"Last six months", 15552000},
};
constexpr int kDefaultRange = 0;

// The parameter name doubles as the name of the form field; the second text is the label.
constexpr const char* kCheckboxes[][2] = {
    {"Settings.EventLog.EnableLog", "Enable Idle Time Event Log"},
    {"Settings.EventLog.RequestPowerOffReason", "Compute power off time"},
    {"Settings.EventLog.CreateIdlePrintJob", "Create #IDLE# print job entry during pause time"},
};
constexpr const char* kRemoteTimeout = "Settings.EventLog.RemoteModeTimeout";
constexpr const char* kMinimumPause = "Settings.EventLog.MinimumPauseTime";
// The form allows 40 characters; the table's row holds 37 and the terminator.
constexpr int kDescriptionField = 40;

const char* when(std::int64_t seconds) { return FormatDateTime(nullptr, DT_DATE | DT_HOURS_MINUTES, seconds, 0); }

// A whole decimal number within 0...max, or -1.
long wholeNumber(const char* text, long max) {
    // strtol reports overflow only through errno, which must therefore be cleared first. The test
    // of *end refuses trailing characters: "12" gives 12, "12x" gives -1. Leading blanks and a
    // plus sign are accepted.
    if (!text || !*text) return -1;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno || *end || v < 0 || v > max) return -1;
    return v;
}

}  // namespace

int QVF_HTTP_HTML_EventLog::Serve(HttpRequest& request) {
    int range = request.GetInt("time_range", kDefaultRange);
    // A range outside the table falls back to the default instead of indexing past its end.
    if (range < 0 || range >= static_cast<int>(std::size(kRanges))) range = kDefaultRange;
    const std::int64_t cutOff = static_cast<std::int64_t>(std::time(nullptr)) - kRanges[range].seconds;

    Container("root", "fluid");
    Navbar("Event log", "list-alt", "name=\"filter\" method=\"get\" action=\"eventlog\"");
    Printf("<div class=\"form-group\"><label>Time range:</label>\r\n"
           "<select class=\"form-control\" name=\"time_range\" onchange=\"this.form.submit()\">\r\n");
    for (int i = 0; i < static_cast<int>(std::size(kRanges)); ++i)
        Printf("<option value=\"%d\"%s>%s</option>\r\n", i, i == range ? " selected" : "", kRanges[i].name);
    Printf("</select>\r\n<a class=\"btn btn-default\" href=\"setup_eventlog\">"
           "<span class=\"glyphicon glyphicon-cog\"></span> Settings</a></div>\r\n");
    Navbar(nullptr);

    Printf("<div class=\"panel panel-default\">\r\n<table class=\"table table-condensed table-striped\">\r\n"
           "<caption id=\"caption\"></caption>\r\n"
           "<tr><th>Date</th><th>Duration</th><th>Code</th><th>Description</th><th>Notes</th><th>Position</th></tr>\r\n");
    const std::vector<EventRecord> log = machineweb::ReadEventLog();
    int shown = 0;
    // Walks from the end of the log and stops at the first entry older than the cut-off, so it
    // relies on the log being stored oldest first. That last entry is counted in the caption too.
    for (auto e = log.rbegin(); e != log.rend(); ++e) {
        char position[32] = "";
        // A position of 0 is left blank.
        if (e->Meters != 0) std::snprintf(position, sizeof position, "%.2f m", e->Meters);
        Printf("<tr><td>%s</td><td>%s</td><td>%02d</td><td>%s</td><td>%s</td><td>%s</td></tr>\r\n", when(e->Time),
               e->Duration ? FormatDateTime(nullptr, DT_DURATION, e->Duration, 0) : "", e->Code,
               HtmlText(machineweb::Text(e->Description)).c_str(), HtmlText(machineweb::Text(e->Notes)).c_str(),
               position);
        ++shown;
        // The first event older than the range is still listed: it shows what was going on at its start.
        if (e->Time < cutOff) break;
    }
    Printf("</table>\r\n</div>\r\n");
    // The number of events is known only once the rows are out, so a script fills in the caption
    // that stands above them.
    Printf("<script>document.getElementById('caption').textContent = 'Showing %d events since %s';</script>\r\n",
           shown, when(cutOff));
    Container(nullptr);
    EndHtml();
    return kHttpSend;
}

void QVF_HTTP_HTML_EventLog_Settings::apply(HttpRequest& request) {
    // Browsers leave an unticked checkbox out of the form, so a missing field means off. A request
    // without the form's fields therefore clears all of these settings.
    for (const auto& box : kCheckboxes) machineweb::SetParmFromText(box[0], request.GetText(box[0], nullptr) ? "1" : "0");
    for (const char* field : {kRemoteTimeout, kMinimumPause}) {
        const char* text = request.GetText(field, nullptr);
        // For a text field, missing means unchanged, unlike the checkboxes above.
        if (!text) continue;
        // The number is tested first, so SetParmFromText is not called with text that is no number
        // or is above 1000000. A refusal leaves the loop running and the other fields are still
        // applied.
        if (wholeNumber(text, 1000000) < 0 || !machineweb::SetParmFromText(field, text))
            machineweb::LogLine("setup_eventlog: %s '%.20s' refused", field, text);
    }
    EventDefinition* table = machineweb::EventTable();
    // The parameters above stay changed even when there is no table.
    if (!table) return;
    for (int i = 0; i < EventList::kRows; ++i) {
        EventDefinition& row = table[i];
        char name[32];
        std::snprintf(name, sizeof name, "CODE_%d", i);
        const char* code = request.GetText(name, "");
        // An empty or missing code frees the row's code as 0, which the form shows as blank again.
        // "300" is above 255, so it is logged and the old code stays.
        if (!*code) {
            row.Code = 0;
        } else if (const long v = wholeNumber(code, 255); v >= 0) {
            row.Code = static_cast<std::uint8_t>(v);
        } else {
            machineweb::LogLine("setup_eventlog: code '%.8s' of row %d is no number 0...255, kept %d", code, i,
                                row.Code);
        }
        std::snprintf(name, sizeof name, "DESCRIPTION_%d", i);
        // Set even when the row's code was refused; a missing field empties the description.
        datafile::SetText(row.Description, request.GetText(name, ""));
        std::snprintf(name, sizeof name, "REMARKS_REQUIRED_%d", i);
        const char* remarks = request.GetText(name, nullptr);
        // "on" is what browsers send for a ticked checkbox without a value attribute, as the form
        // below has them.
        row.RemarksRequired = remarks && std::strcmp(remarks, "on") == 0 ? 1 : 0;
    }
    // Saved once, after all rows are in place.
    machineweb::SaveEventList();
}

int QVF_HTTP_HTML_EventLog_Settings::Serve(HttpRequest& request) {
    // The form posts to a path containing "apply"; without it the page only shows the settings.
    if (std::strstr(request.path, "apply")) apply(request);

    Container("root", "fluid");
    Navbar("Event log settings", "cog", nullptr);
    Navbar(nullptr);
    Printf("<form name=\"setup\" method=\"post\" action=\"setup_eventlog_apply\">\r\n<div class=\"row\">\r\n"
           "<div class=\"col-sm-4\">\r\n");
    Panel("Options", "wrench");
    Printf("<div class=\"panel-body\">\r\n");
    for (const auto& box : kCheckboxes)
        Printf("<div class=\"checkbox\"><label><input type=\"checkbox\" name=\"%s\"%s> %s</label></div>\r\n", box[0],
               machineweb::ParmInt(box[0]) ? " checked" : "", box[1]);
    Printf("<p>Return to Local Mode after <input type=\"text\" size=\"2\" maxlength=\"2\" name=\"%s\" value=\"%d\"> "
           "minutes (0=never)</p>\r\n",
           kRemoteTimeout, machineweb::ParmInt(kRemoteTimeout));
    Printf("<p>Ignore pause time less than <input type=\"text\" size=\"2\" maxlength=\"2\" name=\"%s\" value=\"%d\"> "
           "seconds</p>\r\n",
           kMinimumPause, machineweb::ParmInt(kMinimumPause));
    Printf("<button type=\"submit\" class=\"btn btn-primary\">Apply</button>\r\n</div>\r\n");
    Panel(nullptr);
    Printf("</div>\r\n<div class=\"col-sm-8\">\r\n<table class=\"table table-condensed\">\r\n"
           "<tr><th>Code</th><th>Description</th><th>Notes</th></tr>\r\n");
    const EventDefinition* table = machineweb::EventTable();
    // Without a table the form is still complete, just with no rows.
    for (int i = 0; table && i < EventList::kRows; ++i) {
        const EventDefinition& row = table[i];
        char code[8] = "";
        // Code 7 is shown as "07". wholeNumber reads in base 10, so the leading zero does no harm
        // when the form comes back.
        if (row.Code) std::snprintf(code, sizeof code, "%02d", row.Code);
        Printf("<tr><td><input type=\"text\" size=\"2\" maxlength=\"2\" name=\"CODE_%d\" value=\"%s\"></td>"
               "<td><input type=\"text\" size=\"40\" maxlength=\"%d\" name=\"DESCRIPTION_%d\" value=\"%s\"></td>"
               "<td><input type=\"checkbox\" name=\"REMARKS_REQUIRED_%d\"%s></td></tr>\r\n",
               i, code, kDescriptionField, i, HtmlText(machineweb::Text(row.Description)).c_str(), i,
               row.RemarksRequired ? " checked" : "");
    }
    Printf("</table>\r\n</div>\r\n</div>\r\n</form>\r\n");
    Container(nullptr);
    EndHtml();
    return kHttpSend;
}
