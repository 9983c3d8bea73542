/*
 * Lists the recorded print jobs, page by page with a name filter and a time range, or exports them
 * as CSV. Each request copies the job records once and works on that copy. MatchingJobs() reduces
 * it to a list of indices, which both outputs walk; the index also serves as the job's number in
 * links and for jobs without a name. JobListRange() supplies the limits and the label of a range.
 */
#include "network/web/print_job_list_page.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "frameworklib/core/system/text_utils.h"
#include "network/http/url_coding.h"
#include "network/machine_web/job_documents.h"
#include "network/machine_web/machine_data.h"
#include "network/web/html_text.h"

namespace {

// Range 1 is the current month.
constexpr int kDefaultRange = 1;
constexpr int kInkEntries = 8;
// sizeTable() fits the scrolling table to the window, less 120 pixels and never below 100: a
// window height of 900 gives 780. clearName() empties the filter and submits the form, which loads
// the unfiltered list.
constexpr const char* kScript =
    "function sizeTable() {\r\n"
    "  var t = document.getElementById('jobtable');\r\n"
    "  if (t) t.style.height = Math.max(100, window.innerHeight - 120) + 'px';\r\n"
    "}\r\n"
    "function showClear() {\r\n"
    "  var f = document.getElementById('name_string');\r\n"
    "  document.getElementById('clear').style.visibility = f.value.length ? 'visible' : 'hidden';\r\n"
    "}\r\n"
    "function clearName() {\r\n"
    "  document.getElementById('name_string').value = '';\r\n"
    "  document.forms['filter'].submit();\r\n"
    "}\r\n"
    "window.addEventListener('resize', sizeTable);\r\n";

// Jobs with print mode 0 are listed without a length and without a status.
bool hasPrintMode(const PrintJobRecord& r) { return r.PrintMode != 0; }

std::string lower(std::string text) {
    // The cast matters: tolower() is undefined for the negative values that a plain char can take
    // above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string encoded(const std::string& text) {
    // Percent encoding turns one byte into at most three, plus the final zero: 3 characters need
    // 10 bytes. The string is then cut to what was written.
    std::string out(text.size() * 3 + 1, '\0');
    UrlEncode(text.c_str(), out.data());
    out.resize(std::strlen(out.c_str()));
    return out;
}

const char* when(std::int64_t seconds) { return FormatDateTime(nullptr, DT_DATE | DT_HOURS_MINUTES, seconds, 0); }

double inkUsedLitres(const PrintJobRecord& r) {
    double ml = 0;
    for (int i = 0; i < kInkEntries; ++i) ml += static_cast<double>(r.Inks[i].ToPrint) + r.Inks[i].ToClean;
    return ml / 1000.0;
}

}  // namespace

// Index 1 is the current month in local time, 2 the month before, and so on; 0 and values out of
// range mean all jobs. In January 2024, index 3 gives month 0 - 2 = -2, which mktime() turns into
// November 2023, labelled "November 23" in the C locale.
JobTimeRange JobListRange(int index, std::int64_t now) {
    JobTimeRange range;
    if (index <= 0 || index >= kJobTimeRanges) {
        range.name = "All";
        return range;
    }
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm month{};
    localtime_r(&t, &month);
    // The day must be 1 before the month is moved back. From 31 March, one month back would be 31
    // February, which mktime() would carry over into March again.
    month.tm_mday = 1;
    month.tm_hour = month.tm_min = month.tm_sec = 0;
    month.tm_mon -= index - 1;
    // Lets mktime() work out daylight saving for that month. The setting of today could move the
    // start by an hour.
    month.tm_isdst = -1;
    // mktime brings the month back into its year and fills in the rest.
    range.from = std::mktime(&month);
    char name[32];
    std::strftime(name, sizeof name, "%B %y", &month);
    range.name = name;
    // Starts from the corrected month, so December plus one becomes January of the next year.
    std::tm next = month;
    next.tm_mon += 1;
    next.tm_isdst = -1;
    range.to = std::mktime(&next);
    return range;
}

std::vector<int> MatchingJobs(const std::vector<PrintJobRecord>& jobs, const JobTimeRange& range,
                              const std::string& filter) {
    // Name and filter are both lowered, so the search ignores case and finds the text anywhere in
    // the name.
    const std::string wanted = lower(filter);
    std::vector<int> out;
    // Runs from the last record to the first. The results are indices into jobs, so they are valid
    // only for the same vector.
    for (int i = static_cast<int>(jobs.size()) - 1; i >= 0; --i) {
        const PrintJobRecord& r = jobs[static_cast<std::size_t>(i)];
        // An end of 0 means no time limit.
        if (range.to != 0 && (r.StartTime < range.from || r.StartTime > range.to)) continue;
        if (!wanted.empty() && lower(machineweb::Text(r.Name)).find(wanted) == std::string::npos) continue;
        out.push_back(i);
    }
    return out;
}

// Exports every job of the time range: the empty filter leaves the name search out, and there is
// no paging.
void QVF_HTTP_HTML_PrintJob_List::writeCsv(const std::vector<PrintJobRecord>& jobs, const JobTimeRange& range) {
    BeginResponse("application/octet-stream");
    Printf("Date,Name,Meters,Duration,Ink Used,Status\r\n");
    for (const int i : MatchingJobs(jobs, range, "")) {
        const PrintJobRecord& r = jobs[static_cast<std::size_t>(i)];
        Printf("%s,", when(r.StartTime));
        if (r.Name[0])
            Printf("%s,", CsvQuoted(machineweb::Text(r.Name)).c_str());
        else
            Printf("Job #%d,", i);
        // A missing value still writes its comma, so the later columns stay in place.
        if (hasPrintMode(r))
            Printf("%.1f,", r.PrintedLength / 1000.0);
        else
            Printf(",");
        // A job without an end later than its start gets no duration.
        if (r.EndTime > r.StartTime)
            Printf("%s,", FormatDateTime(nullptr, DT_TIME, r.EndTime - r.StartTime, 0, true));
        else
            Printf(",");
        Printf("%.3lf,", inkUsedLitres(r));
        if (hasPrintMode(r)) {
            // The error numbers are joined by slashes, since commas would split them into extra
            // columns; the HTML table uses commas.
            if (r.Status == 4)
                Printf("error #%d/%d/%d", r.Error[0], r.Error[1], r.Error[2]);
            else
                Printf("%s", JobStatusName(r.Status));
        }
        Printf("\r\n");
    }
}

int QVF_HTTP_HTML_PrintJob_List::Serve(HttpRequest& request) {
    const std::int64_t now = std::time(nullptr);
    int rangeIndex = request.GetInt("time_range", kDefaultRange);
    // An invalid range becomes the default month, not the full list, which has to be asked for
    // with 0.
    if (rangeIndex < 0 || rangeIndex >= kJobTimeRanges) rangeIndex = kDefaultRange;
    const JobTimeRange range = JobListRange(rangeIndex, now);
    const std::vector<PrintJobRecord> jobs = machineweb::CopyPrintJobs();
    // The export link leads to this same handler, and the path tells the two apart. Filter and
    // page are read only after this point.
    if (std::strstr(request.path, "PrintedJobs")) {
        writeCsv(jobs, range);
        return kHttpSend;
    }

    const std::string filter = request.GetText("name_string", "");
    const std::vector<int> matches = MatchingJobs(jobs, range, filter);
    // Rounds up: if a page held 50 rows, 101 matches would give 150 / 50 = 3 pages. The minimum of
    // 1 keeps the upper limit of the clamp below from dropping under 0 when nothing matches.
    const int pages = std::max<int>(1, (static_cast<int>(matches.size()) + kPageRows - 1) / kPageRows);
    const int page = std::clamp(request.GetInt("current_page", 0), 0, pages - 1);
    // Encoded for the address here and escaped for HTML where it is printed; it needs both,
    // because it sits in an address inside an attribute.
    const std::string nameArgument = filter.empty() ? "" : "&name_string=" + encoded(filter);

    SetScript(kScript);
    Container("root", "fluid");
    Navbar("Printed job list", "list", "name=\"filter\" method=\"get\" action=\"pjlist\"");
    Printf("<div class=\"form-group\"><label>Name:</label>\r\n"
           "<input type=\"search\" class=\"form-control\" id=\"name_string\" name=\"name_string\" value=\"%s\" "
           "oninput=\"showClear()\">\r\n"
           "<span id=\"clear\" class=\"glyphicon glyphicon-remove-circle\" onclick=\"clearName()\"></span>\r\n"
           "<label>Time range:</label>\r\n"
           "<select class=\"form-control\" name=\"time_range\" onchange=\"this.form.submit()\">\r\n",
           HtmlText(filter).c_str());
    for (int i = 0; i < kJobTimeRanges; ++i)
        Printf("<option value=\"%d\"%s>%s</option>\r\n", i, i == rangeIndex ? " selected" : "",
               HtmlText(JobListRange(i, now).name).c_str());
    Printf("</select></div>\r\n<div class=\"btn-group pull-right\">\r\n");
    // On the first page the target would be -1, so the button is disabled; the clamp above would
    // turn it into 0 in any case. The button for the next page works the same way at the other
    // end.
    Printf("<button type=\"button\" class=\"btn btn-default\"%s onclick=\"window.location='pjlist?current_page=%d"
           "&time_range=%d%s'\"><span class=\"glyphicon glyphicon-chevron-left\"></span></button>\r\n",
           page == 0 ? " disabled" : "", page - 1, rangeIndex, HtmlText(nameArgument).c_str());
    Printf("<span class=\"btn btn-default disabled\">Page %d of %d</span>\r\n", page + 1, pages);
    Printf("<button type=\"button\" class=\"btn btn-default\"%s onclick=\"window.location='pjlist?current_page=%d"
           "&time_range=%d%s'\"><span class=\"glyphicon glyphicon-chevron-right\"></span></button>\r\n",
           page == pages - 1 ? " disabled" : "", page + 1, rangeIndex, HtmlText(nameArgument).c_str());
    // The range name only shapes the file name. The handler takes the range itself from
    // time_range.
    Printf("<a class=\"btn btn-default\" href=\"PrintedJobs-%s.csv?time_range=%d\">Export</a>\r\n</div>\r\n",
           HtmlText(encoded(range.name)).c_str(), rangeIndex);
    Navbar(nullptr);

    Printf("<div id=\"jobtable\" style=\"overflow-y:auto\">\r\n<table class=\"table table-condensed table-striped\">\r\n"
           "<caption id=\"caption\"></caption>\r\n"
           "<tr><th>Date</th><th>Job name</th><th>Meters</th><th>Duration</th><th>Status</th></tr>\r\n");
    int shown = 0;
    double metres = 0;
    const std::size_t first = static_cast<std::size_t>(page) * kPageRows;
    // The second limit ends a full page and the first a partly filled last one.
    for (std::size_t k = first; k < matches.size() && k < first + kPageRows; ++k) {
        const int i = matches[k];
        const PrintJobRecord& r = jobs[static_cast<std::size_t>(i)];
        std::string name = r.Name[0] ? HtmlText(machineweb::Text(r.Name)) : "Job #" + std::to_string(i);
        char length[32] = "";
        if (hasPrintMode(r)) {
            std::snprintf(length, sizeof length, "%.1f", r.PrintedLength / 1000.0);
            // Adds up only the rows of this page, and the caption reports that sum.
            metres += r.PrintedLength / 1000.0;
        }
        std::string status;
        char text[96];
        if (hasPrintMode(r)) {
            if (r.Status == 4)
                std::snprintf(text, sizeof text, "error #%d,%d,%d", r.Error[0], r.Error[1], r.Error[2]);
            else
                std::snprintf(text, sizeof text, "%s", JobStatusName(r.Status));
            status = text;
            // The space is needed only when both parts are present, as in "error #5,0,1 (3
            // events)". A job without a print mode can still show its events.
            if (r.EventCount) status += " ";
        }
        if (r.EventCount) {
            std::snprintf(text, sizeof text, "(%d events)", r.EventCount);
            status += text;
        }
        Printf("<tr><td>%s</td><td><a href=\"jobs.html?id=%d\">%s</a></td><td>%s</td><td>%s</td><td>%s</td></tr>\r\n",
               when(r.StartTime), i, name.c_str(), length,
               r.EndTime > r.StartTime ? FormatDateTime(nullptr, DT_TIME, r.EndTime - r.StartTime, 0, true) : "",
               status.c_str());
        ++shown;
    }
    Printf("</table>\r\n</div>\r\n");
    // The counts are known only after the rows are written, so a script fills the caption above
    // them. The second number is all recorded jobs, not just the matches. The two calls set the
    // table height and the clear button for the first display.
    Printf("<script>document.getElementById('caption').textContent = "
           "'Showing %d out of %d jobs for a total of %.1f meters'; sizeTable(); showClear();</script>\r\n",
           shown, static_cast<int>(jobs.size()), metres);
    Container(nullptr);
    EndHtml();
    return kHttpSend;
}
