/*
 * Serves the logs in three forms: an HTML page, a JSON feed of the in-memory debug log, and a
 * download of the archived logs. The page picks its rows by mode: the error index, the history
 * index or one stored file, while live mode sends an empty table body. The two indexes link back
 * to the page with mode=stored, and an error entry adds the line to highlight and jump to. Files
 * are read from the EventLogger folder, and lines that do not have the expected fields are
 * skipped.
 */
#include "network/web/log_pages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "automation/control/qvfpid.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/app/language_table.h"
#include "frameworklib/core/app/qvfapp.h"
#include "machine/machine_use.h"
#include "network/machine_web/machine_data.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/ui/qvfwnd.h"
#include "network/web/framework_web.h"

namespace {

constexpr const char* kLogStyle =
    "tr td { margin:0px; padding-right:15px; padding-top:0px; padding-bottom:0px; white-space:nowrap; }\r\n"
    "a { color:black; }\r\n";
constexpr int kMenuLevel = kHttpQvAdmin;
constexpr int kMonitorHeight = 800;

// The lines of a text file, last first; none when it cannot be read.
std::vector<std::string> linesLastFirst(const std::string& path) {
    // The whole file is held in memory, because the order can be reversed only once the last line
    // is known. The file is opened in binary mode, so the '\r' of a CRLF ending is removed by
    // hand.
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}

// The text up to the first of the stop characters (which is passed over); false when none is left.
bool takeField(std::string_view& rest, char stop, std::string& field) {
    // When the stop character is missing, both rest and field keep their earlier values. A stop
    // character at the very start succeeds with an empty field, which is why callers test for
    // empty fields separately.
    const std::size_t at = rest.find(stop);
    if (at == std::string_view::npos) return false;
    field.assign(rest.substr(0, at));
    rest.remove_prefix(at + 1);
    return true;
}

std::string logPath(const char* name) { return EventLogger::Instance().Folder() + "/" + name; }

}  // namespace

// Refuses the empty name, "." and "..", names with a slash or backslash, and ".." at any position,
// so "a..log" is refused as well.
bool IsPlainLogName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/\\") == std::string::npos && name.find("..") == std::string::npos;
}

int QVF_HTTP_HTML_Log_Activity::Serve(HttpRequest& request) {
    const std::string backupName = EncodedBackupName(false);
    const std::string mode = request.GetText("mode", "live", true);
    const std::string auth = request.GetText("auth", "");
    // The Login button below requests this page with auth=yes. A caller under the menu level then
    // gets the unauthorized status before any page output is written; one with enough rights sees
    // the normal page.
    if (!auth.empty() && request.accessLevel < kMenuLevel) return kHttpUnauthorized;

    WebFile script = LoadWebFile("js/logs.js");
    SetScript(script.data ? script.data.get() : "");
    SetStyle(kLogStyle);

    Container("root", "fluid");
    Navbar("Activity logs", nullptr, "name='view_mode' action='log.html' method='GET'");
    Printf("<div class='dropdown'>");
    Printf("<label class='control-label'>View:</label>\r\n");
    Printf("<select class='form-control' id='mode' name='mode' onChange='document.view_mode.submit()'>\r\n");
    Printf("<option %s value='live'>Debug log</option>\r\n", mode == "live" ? "selected" : "");
    Printf("<option %s value='errors'>Error log</option>\r\n", mode == "errors" ? "selected" : "");
    Printf("<option %s value='history'>Log history</option>\r\n", mode == "history" ? "selected" : "");
    const std::string file = request.GetText("file", "Stored.log");
    // Only a plain name inside "Logs" is opened or shown; anything else gives a page without rows.
    const bool plainFile = IsPlainLogName(file) && file.find_first_of("<>'\"&") == std::string::npos;
    // The stored file gets an entry in the list only while it is being viewed, so the selection
    // matches the table.
    if (mode == "stored") Printf("<option selected value='stored'>%s</option>\r\n", plainFile ? file.c_str() : "");
    Printf("</select>\r\n");

    char today[kDateTimeBufferSize];
    FormatDateTime(today, DT_COMPACT_DATE, std::time(nullptr), 0);
    Printf("<input type='button' class='form-control btn-default' value='Download Logs' "
           "onclick=\"window.location.href='Logs-%s-%s.zip';\">\r\n",
           backupName.c_str(), today);
    if (request.accessLevel < kMenuLevel)
        Printf("<input type='button' class='form-control btn-default' value='Login' "
               "onclick=\"window.location.href='log.html?auth=yes';\">\r\n");
    else
        debugWindowMenu(request.accessLevel);
    Printf(" </div>");
    Printf("</form></div></div>\r\n");
    Printf("<table id='log_table' style='width: 100%%;'><tbody id='log_tbody' style='display: block; height: 250px; "
           "overflow-y: scroll'>\r\n");

    // Live mode has no branch here, and neither does a stored request with a refused file name: in
    // both cases the table body stays empty.
    if (mode == "errors")
        errorRows();
    else if (mode == "history")
        historyRows();
    else if (mode == "stored" && plainFile)
        storedRows(file.c_str(), request.GetInt("line", -1));

    Printf("</tbody></table>\r\n");
    Printf("</div>\r\n</body>\r\n");
    Printf("<script>\r\n");
    // The mode goes into a script: only the known ones are written.
    const bool knownMode = mode == "live" || mode == "errors" || mode == "history" || mode == "stored";
    Printf("$(document).ready(initPage('%s'));", knownMode ? mode.c_str() : "");
    Printf("</script>\r\n");
    EndHtml();
    return kHttpSend;
}

// Fills the menu that opens the monitors in separate windows: fixed entries first, then one per
// device with an I/O map, then one per PID controller. The remote panel entry appears from
// developer level on.
void QVF_HTTP_HTML_Log_Activity::debugWindowMenu(int level) {
    const QVFapp* app = QVFapp::Instance();
    const char* module = app ? app->ModuleName().c_str() : "";
    Printf("<button class='btn btn-primary dropdown-toggle' type='button' data-toggle='dropdown'>Debug windows");
    Printf("<span class='caret'></span></button>");
    Printf("<ul class='dropdown-menu'>");
    Printf("<li><a href='#' onclick='window.open(\"auto_monitor\", \"AUTOmon (%s)\", "
           "\"width=260,height=%d,scrollbar=0,location\")'>QVFauto monitor</a></li>",
           module, kMonitorHeight);
    Printf("<li><a href='#' onclick='window.open(\"phase_monitor\", \"PHASEmon (%s)\", "
           "\"width=320,height=%d,scrollbar=0,location\")'>QVFphase monitor</a></li>",
           module, kMonitorHeight);
    if (level >= kHttpDeveloper)
        Printf("<li><a href='#' onclick='window.open(\"remote\", \"Rpanel (%s)\", "
               "\"width=%d,height=%d,scrollbar=0,location\")'>Remote Panel</a></li>",
               module, QVFwnd::Host().LogicalWidth() + 40, QVFwnd::Host().LogicalHeight() + 40);
    Printf("<li class='divider'></li>");
    // The machine's devices, while the machine is lent to the request (none listed once it stops).
    const MachineUse use(machineweb::kWebMachineUser);
    if (QVFauto* automation = use ? QVFauto::Instance() : nullptr) {
        for (int i = 0; i < automation->DeviceCount(); ++i) {
            const QVFdrv* device = automation->GetDevice(i);
            if (!device) continue;
            int columns = 0, rows = 0;
            const IO_MAP_ROW* map = device->GetIoMap(&columns, &rows);
            // A map whose first row has kind 0 counts as empty, so such a device gets no entry.
            if (!map || map[0].kind == 0) continue;
            // The link carries the device's index i, not its position in the menu, as skipped
            // devices leave gaps. The window grows with the map: 2 columns and 10 rows give 370 by
            // 200.
            Printf("<li><a href='#' onclick='window.open(\"pdo_monitor?id=%d\", \"%s\", "
                   "\"width=%d,height=%d,scrollbar=0,location\")'>%s</a></li>",
                   i, device->name, 185 * columns, 18 * rows + 20, device->name);
        }
    }
    bool first = true;
    int index = 0;
    QVFpid::ForEach([&](QVFpid& pid) {
        // The divider is written with the first controller, so a machine without any gets no stray
        // line.
        if (first) Printf("<li class='divider'></li>");
        first = false;
        Printf("<li><a href='#' onclick='window.open(\"pid_monitor?pid_index=%d\", \"%s\", "
               "\"width=%d,height=%d,scrollbar=0,location\")'>%s</a></li>",
               index, pid.Name().c_str(), 185, 300, pid.Name().c_str());
        // The index follows the order of ForEach, and pid_monitor receives it as pid_index; both
        // sides must count in the same order.
        ++index;
    });
    Printf("</ul>");
}

void QVF_HTTP_HTML_Log_Activity::errorRows() {
    for (const std::string& raw : linesLastFirst(logPath("errors.index"))) {
        const std::string line = StripAngleBrackets(raw);
        std::string_view rest(line);
        std::string file, number, date, time, skipped;
        // Takes a line apart from left to right. "a.log;12;DATE TIME X:Y:text" yields file a.log,
        // number 12, the date and the time; the two parts ending in ':' are dropped and "text" is
        // left as the message, which may itself contain colons.
        if (!takeField(rest, ';', file) || !takeField(rest, ';', number) || !takeField(rest, ' ', date) ||
            !takeField(rest, ' ', time) || !takeField(rest, ':', skipped) || !takeField(rest, ':', skipped))
            continue;
        const std::string message(rest);
        if (file.empty() || number.empty() || date.empty() || time.empty()) continue;
        Printf("<tr>\r\n");
        // The number is used twice: as the line argument that selects the highlighted row, and as
        // the anchor "#l12" that storedRows gives to the same row.
        Printf("<td><a href='log.html?mode=stored&file=%s&line=%s#l%s'>%s %s &nbsp;<span class='glyphicon "
               "glyphicon-circle-arrow-right'></span></a></td>",
               file.c_str(), number.c_str(), number.c_str(), date.c_str(), time.c_str());
        Printf("<td>%s</td>", message.c_str());
        Printf("</tr>\r\n");
    }
}

void QVF_HTTP_HTML_Log_Activity::historyRows() {
    for (const std::string& line : linesLastFirst(logPath("history.index"))) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            // Splits at each ';' and keeps empty fields, including one after a final ';'.
            // "a.log;2048;1;x" gives four fields and shows 2 KB and "1 error"; a line with more or
            // fewer fields is skipped.
            const std::size_t at = line.find(';', start);
            fields.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
            if (at == std::string::npos) break;
            start = at + 1;
        }
        if (fields.size() != 4) continue;
        const long long size = std::atoll(fields[1].c_str());
        const int errors = std::atoi(fields[2].c_str());
        Printf("<tr>\r\n");
        // An empty log is shown greyed out and without a link. Text that is not a number also
        // reads as 0 and ends up here.
        if (size == 0) {
            Printf("<td style='color:lightgray;'colspan=4>%s Empty log</td>", fields[0].c_str());
        } else {
            Printf("<td><a href='log.html?mode=stored&file=%s'>%s</a></td>\r\n", fields[0].c_str(), fields[0].c_str());
            // The division rounds down, so a log under 1024 bytes shows as 0 KB.
            Printf("<td class='text-right'>%d KB</td>\r\n", static_cast<int>(size / 1024));
            if (errors == 0)
                Printf("<td>No errors</td>\r\n");
            else
                Printf("<td style='color:red;'>%d error%s</td>\r\n", errors, errors >= 2 ? "s" : "");
            Printf("<td>%s</td>\r\n", fields[3].c_str());
        }
        Printf("</tr>\r\n");
    }
}

// Expects a name the caller has already checked with IsPlainLogName, as it is joined to the log
// folder unchanged. A file that cannot be opened gives no rows. The default of -1 for highlighted
// matches no row, because rows count from 0.
void QVF_HTTP_HTML_Log_Activity::storedRows(const char* file, int highlighted) {
    std::FILE* in = std::fopen(logPath(file).c_str(), "r");
    if (!in) return;
    constexpr const char* kHighlight = "style='background-color:yellow;'";
    char piece[kStoredPiece];
    int row = 0;
    // A line longer than the buffer arrives in several pieces, and each piece is parsed as a line
    // of its own.
    while (std::fgets(piece, sizeof piece, in)) {
        const std::string line = StripAngleBrackets(piece);
        std::string_view rest(line);
        std::string date, time, source;
        if (!takeField(rest, ' ', date) || !takeField(rest, ' ', time) || !takeField(rest, ':', source)) continue;
        std::string message(rest.substr(0, rest.find_first_of("\r\n")));
        if (date.empty() || time.empty() || source.empty() || message.empty()) continue;
        const char* style = row == highlighted ? kHighlight : "";
        const char* messageStyle = style;
        // Outside the highlighted row, the SetError test comes first: such a message is red even
        // when its source is A.Loop.
        if (row != highlighted && message.find("SetError:") != std::string::npos)
            messageStyle = "style='color:red;'";
        else if (source == "A.Loop")
            messageStyle = "style='color:brown;'";
        Printf("<tr>\r\n");
        Printf("<td %s>%s %s</td>", style, date.c_str(), time.c_str());
        Printf("<td %s>%s</td>", style, source.c_str());
        Printf("<td %s id=l%d>%s</td>\r\n", messageStyle, row, message.c_str());
        Printf("</tr>\r\n");
        // Only rows actually written are counted; skipped lines do not advance the number that
        // highlighting and the anchors rely on.
        ++row;
    }
    std::fclose(in);
}

int QVF_HTTP_JSON_Log_Debug::Serve(HttpRequest& request) {
    EventLogger& logger = EventLogger::Instance();
    // The count is read once and used for the range, the loop and the reply, so entries logged
    // meanwhile are left for the next request, which can pass this count as its index.
    const std::int32_t count = logger.HeadCount();
    // A page reloaded after a restart may ask beyond the count: it gets the count to start again from.
    const std::int32_t from = std::clamp(request.GetInt("index", 0), 0, count);
    BeginResponse("application/json");
    OpenObject("DebugLog");
    WriteInt("count", count);
    OpenArray("log");
    // When more entries are waiting than the limit allows, the newest are sent and the older ones
    // dropped. With count 1000, index 100 and a limit of 200, entries 800 to 999 go out; an index
    // equal to the count gives an empty array.
    const std::int32_t shown = std::min(count - from, static_cast<std::int32_t>(kMaxEntries));
    for (std::int32_t i = count - shown; i < count; ++i) {
        const LogEntry entry = logger.Entry(i);
        char time[kDateTimeBufferSize];
        FormatDateTime(time, DT_DATE | DT_TIME | DT_MILLISECONDS, entry.time, entry.milliseconds);
        // The buffer is one byte longer than the entry's text and zeroed, so the copy is
        // terminated even when the text fills its field completely.
        char text[sizeof entry.text + 1] = {};
        std::memcpy(text, entry.text, sizeof entry.text);
        OpenObject("entry");
        WriteText("time", time);
        WriteText("mod", logger.SourceName(entry.source));
        WriteText("msg", StripAngleBrackets(text).c_str());
        CloseElement();
    }
    CloseElement();
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_BINARY_Log_Download::Serve(HttpRequest&) {
    auto archive = EventLogger::Instance().ArchiveLogs();
    // An archive that could not be made is an error, not an empty download.
    if (!archive) return kHttpError;
    BeginResponse("application/octet-stream");
    SetBody(archive->data(), static_cast<std::int32_t>(archive->size()));
    return kHttpSend;
}
