/*
 * Builds the web service's answers about print jobs and the machine status, and carries out the
 * abort, pause and power-off commands. A document's Serve begins the response, takes copies of the
 * job records from machineweb and writes fields into the resource itself, closing what it opened
 * before it returns kHttpSend. WriteJobInfo is shared by the job details and the status document,
 * so a change there shows in both. Live values such as progress, the status line and print mode
 * names come through machineweb::Hooks(), and an unset hook yields an empty or zero value.
 */
#include "network/machine_web/job_documents.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>
#include <ctime>
#include <string>

#include "app/data/head_records.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/system/text_utils.h"
#include "printengine/waveform.h"
#include "state/command_ids.h"
#include "state/ink_names.h"
#include "state/print_engine_state.h"


namespace {

// Indexed by a record's Status, so the order must stay. Status 0 is treated elsewhere here as a
// job still going on, and status 4 is the one whose three error numbers are written.
constexpr const char* kJobStatusNames[] = {"in progress...",          "completed", "terminated from RIP",
                                           "terminated from printer", "error",     "incomplete log!"};
constexpr const char* kDirectionNames[] = {"Uni", "Bidi", "VuzurUviz"};

// Encoding turns one byte into at most three, so a 3-byte name gets a buffer of 10: nine for the
// worst case and one for the terminator. The unused tail is then cut off at the first zero byte.
std::string encoded(const std::string& text) {
    std::string out(text.size() * 3 + 1, '\0');
    UrlEncode(text.c_str(), out.data());
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Codes 0 to 3 select from the table, so code 1 gives 75. Any other code gives 0 instead of
// reading outside the table.
int fireDensityPercent(int code) {
    constexpr int kPercent[] = {100, 75, 50, 25};
    return code >= 0 && code < 4 ? kPercent[code] : 0;
}

// With a single row of heads, a job's ActiveRows says nothing new, so both job documents leave it
// out then.
bool severalHeadRows() { return InstalledHeadList.rows > 1; }

// The hook is tested before the call because calling an empty std::function throws. Without it the
// mode name is simply empty.
std::string printModeName(std::int32_t id) {
    const auto& hook = machineweb::Hooks().printModeName;
    return hook ? hook(id) : std::string();
}

std::string statusLine() {
    const auto& hook = machineweb::Hooks().statusText;
    return hook ? hook() : std::string();
}

}  // namespace

// The limit comes from the table's size, so a name appended there is accepted without a change
// here. Status 4 gives "error"; -1 and 6 fall outside.
const char* JobStatusName(int status) {
    return status >= 0 && status < static_cast<int>(std::size(kJobStatusNames)) ? kJobStatusNames[status] : "";
}

const char* DirectionName(int direction) {
    return direction >= 0 && direction < static_cast<int>(std::size(kDirectionNames)) ? kDirectionNames[direction]
                                                                                       : "";
}

// The search covers the whole of request.path, query included, and is case-sensitive: "XML" in
// capitals still selects JSON.
const char* DocumentType(const HttpRequest& request) {
    return std::strstr(request.path, "xml") ? "application/xml" : "application/json";
}

// The caller must have begun the response. endTime is passed apart from the record because the
// status document supplies the current time for a job that has not ended. Optional fields are left
// out when empty or zero, so a reader must not expect them.
void WriteJobInfo(QVFhttpresource& doc, const PrintJobRecord& r, std::int64_t endTime) {
    doc.OpenObject("QVjobinfo");
    // Name and UUID are URL-encoded; the other texts of the record go to WriteText as they are.
    doc.WriteText("Name", encoded(machineweb::Text(r.Name)).c_str());
    if (r.UUID[0]) doc.WriteText("UUID", encoded(machineweb::Text(r.UUID)).c_str());
    doc.WriteInt("Status", r.Status);
    if (r.Status == 4) doc.WriteValue("Error", "%d,%d,%d", r.Error[0], r.Error[1], r.Error[2]);
    if (r.User[0]) doc.WriteText("User", machineweb::Text(r.User).c_str());
    doc.WriteText("PrintMode", printModeName(r.PrintMode).c_str());
    doc.WriteText("Direction", DirectionName(r.Direction));
    if (r.ActiveRows && severalHeadRows()) doc.WriteInt("ActiveRows", r.ActiveRows);
    if (r.Order[0]) doc.WriteText("Order", machineweb::Text(r.Order).c_str());
    if (r.Media[0]) doc.WriteText("Media", machineweb::Text(r.Media).c_str());
    // The record holds tenths of a millimetre on top of the machine's base gap: a HeadGap of 15
    // with a base of 0.5 is written as 2.0.
    doc.WriteReal("HeadGap", r.HeadGap / 10.0 + machineweb::BaseHeadGap.load());
    doc.WriteInt("Width", r.Width);
    // Without this flag the five fire values are not part of the record, so they are left out
    // rather than shown as zeros.
    if (r.FireDataPresent) {
        doc.WriteInt("FireDensity", fireDensityPercent(r.FireDensity));
        doc.WriteInt("FireCount", r.FireCount);
        doc.WriteInt("FireDistance", r.FireDistance);
        doc.WriteInt("FirePulses", r.FirePulses);
        doc.WriteInt("ShadedSize", r.ShadedSize);
    }
    doc.WriteInt("RequestedLength", r.RequestedLength);
    // 64-bit, so that times after 2038 stay right.
    doc.WriteValue("StartTime", "#%lld", static_cast<long long>(r.StartTime));
    if (endTime != 0) doc.WriteValue("EndTime", "#%lld", static_cast<long long>(endTime));
    doc.WriteInt("PrintedLength", r.PrintedLength);
    doc.WriteInt("FoldDetected", r.FoldDetected);
    if (r.PauseCounter) {
        doc.WriteInt("PauseCounter", r.PauseCounter);
        doc.WriteInt("PauseTime", r.PauseTime);
    }
    doc.OpenArray("QVinkusage");
    // The channel number indexes both the machine's columns and the record's inks. The present
    // column setup decides which channels are listed, while the colour, type and amounts come from
    // the record.
    for (int channel = 0; channel < 8; ++channel) {
        const ColumnInk& ink = ColumnInks[channel];
        if (!ink.inUse || ink.colourIndex == 0) continue;
        const PrintJobInk& e = r.Inks[channel];
        doc.OpenObject("Ink");
        doc.WriteText("Color", ColourName(e.Color));
        doc.WriteText("Type", machineweb::Text(e.Type).c_str());
        if (e.PartNumber[0]) doc.WriteText("PartNumber", machineweb::Text(e.PartNumber).c_str());
        doc.OpenObject("Cleanings");
        doc.WriteInt("Soft", e.Soft);
        doc.WriteInt("Normal", e.Normal);
        doc.WriteInt("Strong", e.Strong);
        doc.CloseElement();
        doc.OpenObject("Usage");
        doc.WriteReal("ToPrint", e.ToPrint);
        doc.WriteReal("ToClean", e.ToClean);
        doc.CloseElement();
        doc.CloseElement();
    }
    doc.CloseElement();
    // The event log is read only for a job that has events, which spares the others the cost of
    // copying it.
    if (r.EventCount) {
        const auto log = machineweb::ReadEventLog();
        const auto count = static_cast<std::int64_t>(log.size());
        doc.OpenArray("QVevents");
        for (int j = 0; j < r.EventCount; ++j) {
            // FirstEvent is the index just before the job's first event: with FirstEvent 9 the
            // events start at log[10], and with -1 at log[0]. The sum is made in 64 bits so that
            // it can't overflow.
            const std::int64_t index = static_cast<std::int64_t>(r.FirstEvent) + j + 1;
            // A negative index is skipped, not ended on, because a later j can still reach the
            // log: FirstEvent -3 gives -2, -1 and then 0. Past the end the loop stops, as the
            // index only grows.
            if (index < 0) continue;
            if (index >= count) break;
            const EventRecord& e = log[index];
            doc.OpenObject("Event");
            doc.WriteInt("Time", e.Time);
            doc.WriteInt("Code", e.Code);
            doc.WriteText("Description", machineweb::Text(e.Description).c_str());
            if (e.Notes[0]) doc.WriteText("Notes", machineweb::Text(e.Notes).c_str());
            if (e.Duration) doc.WriteInt("Duration", e.Duration);
            if (e.Meters != 0) doc.WriteReal("Meters", e.Meters);
            doc.CloseElement();
        }
        doc.CloseElement();
    }
    doc.CloseElement();
}

// The job counter is noted first, then the machine is taken out of remote mode, and the abort goes
// out only if the counter is unchanged. Reading the counter any later would lose the means to tell
// the job that was meant from its successor.
int QVF_HTTP_CMD_AbortJob::Serve(HttpRequest&) {
    // A test print keeps the machine in its mode.
    const std::uint32_t job = JobStarts.load();
    // Stays true when no mode change is tried, for a test print or with no hook set, so those
    // cases are not reported as a failure.
    bool local = true;
    if (JobFlags.load() == 0 && machineweb::Hooks().enterLocalMode) local = machineweb::Hooks().enterLocalMode();
    // The job may have ended while the moves were waited for, and a later one may have started: that one was
    // not asked to stop.
    if (JobStarts.load() == job) AbortJobInProgress();
    // The job is stopped all the same, but the machine did not leave remote mode: the caller is told.
    if (!local) return kHttpError;
    EndHtml();
    return kHttpSend;
}

// The reply confirms only that the command was posted to the panel, not that the machine has
// paused or parked.
int QVF_HTTP_CMD_PauseJob::Serve(HttpRequest&) {
    PostPanelCommand(kPanelPauseAndPark, 0);
    EndHtml();
    return kHttpSend;
}

// Nothing is switched off here: the request is left in a flag for other code to act on. When
// power-off is not allowed the flag stays as it was and the reply is the same.
int QVF_HTTP_CMD_PowerOff::Serve(HttpRequest&) {
    if (machineweb::PowerOffAllowed.load()) machineweb::PowerOffRequest = true;
    EndHtml();
    return kHttpSend;
}

// The job is named either by digits after a dash in the path, as in "job-12.xml" for index 12, or
// by the "id" parameter. The index stays -1 when neither gives a usable number, and the response
// then holds no job.
int QVF_HTTP_XJ_JobDetails::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    const auto jobs = machineweb::CopyPrintJobs();
    const auto count = static_cast<long long>(jobs.size());
    long long index = -1;
    // A dash of the query ("?id=-1") is no index.
    const char* question = std::strchr(request.path, '?');
    // The first dash in the path counts. If it lies behind the question mark it is dropped, and
    // the "id" parameter is used instead.
    const char* dash = std::strchr(request.path, '-');
    if (dash && question && dash > question) dash = nullptr;
    if (dash) {
        // Only digits name a job: "-U..." and a number too large for the list show nothing.
        if (std::isdigit(static_cast<unsigned char>(dash[1]))) {
            // strtoll leaves errno alone on success, so an old ERANGE would make a good number
            // look too large unless it is cleared first.
            errno = 0;
            index = std::strtoll(dash + 1, nullptr, 10);
            if (errno == ERANGE) index = -1;
        }
    } else {
        index = request.GetInt("id", 0);
    }
    // A job without an end has EndTime 0, which makes WriteJobInfo leave that field out.
    if (index >= 0 && index < count) WriteJobInfo(*this, jobs[index], jobs[index].EndTime);
    return kHttpSend;
}

// Two ways to list: without "from_id" the newest jobs come first, and with it the jobs run upwards
// from that index.
int QVF_HTTP_XJ_JobList::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    const auto jobs = machineweb::CopyPrintJobs();
    const int n = static_cast<int>(jobs.size());
    // The default n selects the whole list, and the clamp keeps the loops below inside the copied
    // records whatever the query says.
    const int last = std::clamp(request.GetInt("last", n), 0, n);
    const int fromId = request.GetInt("from_id", -1);
    std::vector<int> order;
    // Presence is tested through the text, since the number -1 could also have been sent by the
    // caller.
    if (request.GetText("from_id", nullptr) == nullptr) {
        // Here "last" is a count: with 10 jobs and last=3 the order is 9, 8, 7.
        for (int i = n - 1; i >= n - last; --i) order.push_back(i);
    } else {
        // Here "last" is the index to stop before: with 10 jobs, from_id=4 and last=7 list 4, 5,
        // 6. A start at or above "last" gives an empty list.
        for (int i = std::clamp(fromId, 0, n); i < last; ++i) order.push_back(i);
    }
    OpenArray("QVjoblist");
    for (const int i : order) {
        const PrintJobRecord& r = jobs[i];
        OpenObject("Job");
        // The Id is the position in the list, the same number the job details take as "id".
        WriteInt("Id", i);
        WriteValue("StartTime", "%lld", static_cast<long long>(r.StartTime));
        if (r.Name[0]) WriteText("Name", encoded(machineweb::Text(r.Name)).c_str());
        // Millimetres to metres: 12500 is written as 12.5.
        WriteReal("Length", r.PrintedLength / 1000.0);
        if (r.EndTime) WriteValue("EndTime", "%lld", static_cast<long long>(r.EndTime));
        WriteInt("Status", r.Status);
        if (r.Status == 4) WriteValue("Error", "%d,%d,%d", r.Error[0], r.Error[1], r.Error[2]);
        CloseElement();
    }
    CloseElement();
    return kHttpSend;
}

namespace {

std::string duration(std::int64_t seconds, std::uint32_t flags) {
    return FormatDateTime(nullptr, flags, seconds, 0, flags == DT_TIME);
}

}  // namespace

// Any negative id, and a request without one, shows the job that PrintJobAt takes from JobShown.
// For an index past the list the record is all zero, so the StartTime test below leaves only the
// machine's own fields.
int QVF_HTTP_JSON_PrintJob_Details::Serve(HttpRequest& request) {
    BeginResponse("application/json");
    const int id = request.GetInt("id", -1);
    // An index past the list reads as no job.
    int count = 0;
    const PrintJobRecord r = machineweb::PrintJobAt(id, count);

    const std::int64_t now = std::time(nullptr);
    // The time is measured up to the end of a finished job, and up to now for one still going on
    // or without a recorded end.
    const std::int64_t reference = r.Status != 0 && r.EndTime != 0 ? r.EndTime : now;
    // This is about the machine, not the record shown: the abort and pause buttons are also
    // enabled while an older job is being looked at.
    const bool jobRunning = JobState.load() != printengine::kJobNone;
    const auto& hooks = machineweb::Hooks();
    OpenObject("Job");
    WriteText("machine_status", statusLine().c_str());
    WriteInt("jobs_count", count);
    WriteText("idle_entry", r.PrintMode == 0 ? "true" : "false");
    // ParmInt gives 0 for a parameter that does not exist as well, so the button is hidden in that
    // case too.
    WriteText("power_off", machineweb::ParmInt("Devices.Enable.PowerControl") == 0 ? "hidden"
                           : machineweb::PowerOffAllowed.load()        ? "enabled"
                                                                    : "disabled");
    WriteText("abort_job", jobRunning ? "enabled" : "disabled");
    WriteText("pause_job", jobRunning ? "enabled" : "disabled");
    // A StartTime of 0 marks an empty record; its job fields and inks would be meaningless.
    if (r.StartTime != 0) {
        const std::int32_t needed = hooks.linesNeeded ? hooks.linesNeeded() : 0;
        const std::int32_t received = hooks.linesReceived ? hooks.linesReceived() : 0;
        // 250 of 1000 lines give 25. The product is made in 64 bits because 32 bits would overflow
        // above 21,474,836 lines. A finished job, or one with no known line count, shows 0, which
        // also keeps the division from a zero divisor.
        const long long progress = r.Status != 0 || needed <= 0 ? 0 : static_cast<long long>(received) * 100 / needed;
        WriteValue("job_progress", "%lld", progress);
        if (request.accessLevel >= kHttpQvAdmin && jobRunning)
            WriteValue("buffer_value", "%d", hooks.bufferFill ? hooks.bufferFill() : 0);
        WriteText("job_name", machineweb::Text(r.Name).c_str());
        if (r.Order[0]) WriteText("order_number", machineweb::Text(r.Order).c_str());
        if (r.User[0]) WriteText("user_name", machineweb::Text(r.User).c_str());
        WriteText("start_time", FormatDateTime(nullptr, DT_DATE | DT_TIME, r.StartTime, 0));
        // Guards the division by elapsed below, and leaves the times out if the clock stands
        // before the start of the job.
        if (reference > r.StartTime) {
            const std::int64_t elapsed = reference - r.StartTime;
            WriteText("elapsed_time", duration(elapsed, DT_TIME).c_str());
            if (r.PrintedLength > 0) {
                // Millimetres per second to metres per hour: 5000 mm in 600 s give 30.0 m/h.
                WriteValue("average_speed", "%.1f m/h", r.PrintedLength * 3600.0 / elapsed / 1000.0);
                WriteValue("printed_length", "%.1f m", r.PrintedLength / 1000.0);
            }
        }
        if (r.Status == 4)
            WriteValue("job_status", "Terminated with error code %d,%d,%d", r.Error[0], r.Error[1], r.Error[2]);
        else
            WriteText("job_status", JobStatusName(r.Status));
        WriteValue("print_mode", "%s %s", printModeName(r.PrintMode).c_str(), DirectionName(r.Direction));
        if (r.ActiveRows && severalHeadRows()) WriteValue("active_heads", "%d", r.ActiveRows);
        WriteText("media_name", machineweb::Text(r.Media).c_str());
        WriteValue("head_gap", "%.1f mm", r.HeadGap / 10.0 + machineweb::BaseHeadGap.load());
        WriteValue("print_width", "%d mm", r.Width);
        if (r.FireDataPresent) {
            WriteValue("fire_density", "%d", fireDensityPercent(r.FireDensity));
            WriteValue("fire_count", "%d", r.FireCount);
            WriteValue("fire_distance", "%d", r.FireDistance);
            WriteValue("fire_pulses", "%d", r.FirePulses);
            WriteValue("shaded_size", "%d", r.ShadedSize);
        }
        WriteValue("requested_length", "%.1f m", r.RequestedLength / 1000.0);
        if (r.PrintMode != 0) {
            WriteValue("fold_detected", "%d", r.FoldDetected);
            if (r.PauseCounter)
                WriteValue("pause_counter", "%d (%s)", r.PauseCounter, duration(r.PauseTime, DT_DURATION).c_str());
        }
    }
    // Both add to the "Job" object that is still open, so they must run before it is closed.
    if (r.StartTime != 0) writeInks(r);
    if (r.EventCount) writeEvents(r);
    CloseElement();
    return kHttpSend;
}

// Lists the first ColorCount entries of the record, at most the 8 it can hold, whatever the
// columns contain today. The totals are added up in the same pass and written after the array is
// closed, which makes them fields of the job.
void QVF_HTTP_JSON_PrintJob_Details::writeInks(const PrintJobRecord& r) {
    OpenArray("inks");
    long sums[3] = {};
    double sumPrint = 0, sumClean = 0;
    for (int i = 0; i < std::min<int>(r.ColorCount, 8); ++i) {
        const PrintJobInk& e = r.Inks[i];
        OpenObject("Ink");
        WriteText("color", ColourName(e.Color));
        WriteText("type", machineweb::Text(e.Type).c_str());
        WriteText("rgbcolor", machineweb::ColourHtml(e.Color));
        WriteInt("clean_soft", e.Soft);
        WriteInt("clean_normal", e.Normal);
        WriteInt("clean_strong", e.Strong);
        WriteReal("ink_toprint", e.ToPrint);
        WriteReal("ink_toclean", e.ToClean);
        // The cast makes the addition run in double, as the totals below do.
        WriteReal("ink_total", static_cast<double>(e.ToPrint) + e.ToClean);
        CloseElement();
        sums[0] += e.Soft;
        sums[1] += e.Normal;
        sums[2] += e.Strong;
        sumPrint += e.ToPrint;
        sumClean += e.ToClean;
    }
    CloseElement();
    WriteInt("sum_clean_soft", static_cast<int>(sums[0]));
    WriteInt("sum_clean_normal", static_cast<int>(sums[1]));
    WriteInt("sum_clean_strong", static_cast<int>(sums[2]));
    WriteReal("sum_ink_toprint", sumPrint);
    WriteReal("sum_ink_toclean", sumClean);
    WriteReal("sum_ink_total", sumPrint + sumClean);
}

// Uses the same index rule as WriteJobInfo: with FirstEvent 41 the first event shown is log[42].
// The surrounding Serve calls it only for a job with events.
void QVF_HTTP_JSON_PrintJob_Details::writeEvents(const PrintJobRecord& r) {
    {
        const auto log = machineweb::ReadEventLog();
        const auto logCount = static_cast<std::int64_t>(log.size());
        OpenArray("events");
        for (int j = 0; j < r.EventCount; ++j) {
            const std::int64_t index = static_cast<std::int64_t>(r.FirstEvent) + j + 1;
            if (index < 0) continue;
            if (index >= logCount) break;
            const EventRecord& e = log[index];
            OpenObject("event");
            WriteText("time", FormatDateTime(nullptr, DT_DATE | DT_HOURS_MINUTES, e.Time, 0));
            // A missing duration or position is written as an empty text, so that each event has
            // the same fields.
            WriteText("duration", e.Duration ? duration(e.Duration, DT_DURATION).c_str() : "");
            // Two digits at least: code 7 is shown as "07".
            WriteValue("code", "%02d", e.Code);
            if (e.Meters != 0)
                WriteValue("position", "%.2fm", e.Meters);
            else
                WriteText("position", "");
            WriteText("description", machineweb::Text(e.Description).c_str());
            WriteText("notes", machineweb::Text(e.Notes).c_str());
            CloseElement();
        }
        CloseElement();
    }
}

// The status line and time are given in any state; the job is added only in machine state 3 with a
// started job. An unset hook leaves the job out.
int QVF_HTTP_XJ_Status::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    const std::int64_t now = std::time(nullptr);
    OpenObject("QVstatus");
    WriteText("StatusString", statusLine().c_str());
    WriteValue("CurrentTime", "#%llu", static_cast<unsigned long long>(now));
    const PrintJobRecord current = machineweb::CurrentJob();
    const auto& status = machineweb::Hooks().machineStatus;
    // The current time goes in as the end time, so a running job's "EndTime" moves on with each
    // request. The test and the output use the same copy of the record, so they can't disagree.
    if (status && status() == 3 && current.StartTime != 0) WriteJobInfo(*this, current, now);
    CloseElement();
    return kHttpSend;
}
