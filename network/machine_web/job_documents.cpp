#include "network/machine_web/job_documents.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>
#include <ctime>
#include <string>

#include "app/head_records.h"
#include "frameworklib/core/control/raise_error.h"
#include "frameworklib/core/system/text_utils.h"
#include "printengine/print_engine_state.h"
#include "app/data/ink_names.h"
#include "printengine/waveform.h"

using appseam::EventRecord;
using appseam::PrintJobRecord;

namespace {

constexpr const char* kJobStatusNames[] = {"in progress...",          "completed", "terminated from RIP",
                                           "terminated from printer", "error",     "incomplete log!"};
constexpr const char* kDirectionNames[] = {"Uni", "Bidi", "VuzurUviz"};
constexpr int kPauseCommand = 32;

std::string encoded(const std::string& text) {
    std::string out(text.size() * 3 + 1, '\0');
    UrlEncode(text.c_str(), out.data());
    out.resize(std::strlen(out.c_str()));
    return out;
}

int fireDensityPercent(int code) {
    constexpr int kPercent[] = {100, 75, 50, 25};
    return code >= 0 && code < 4 ? kPercent[code] : 0;
}

bool severalHeadRows() { return InstalledHeadList.rows > 1; }

std::string printModeName(std::int32_t id) {
    const auto& hook = appseam::Hooks().printModeName;
    return hook ? hook(id) : std::string();
}

std::string statusLine() {
    const auto& hook = appseam::Hooks().statusText;
    return hook ? hook() : std::string();
}

}  // namespace

const char* JobStatusName(int status) {
    return status >= 0 && status < static_cast<int>(std::size(kJobStatusNames)) ? kJobStatusNames[status] : "";
}

const char* DirectionName(int direction) {
    return direction >= 0 && direction < static_cast<int>(std::size(kDirectionNames)) ? kDirectionNames[direction]
                                                                                       : "";
}

const char* DocumentType(const HttpRequest& request) {
    return std::strstr(request.path, "xml") ? "application/xml" : "application/json";
}

void WriteJobInfo(QVFhttpresource& doc, const PrintJobRecord& r, std::int64_t endTime) {
    doc.OpenObject("QVjobinfo");
    doc.WriteText("Name", encoded(appseam::Text(r.name)).c_str());
    if (r.uuid[0]) doc.WriteText("UUID", encoded(appseam::Text(r.uuid)).c_str());
    doc.WriteInt("Status", r.status);
    if (r.status == 4) doc.WriteValue("Error", "%d,%d,%d", r.errorCode, r.errorValue1, r.errorValue2);
    if (r.userName[0]) doc.WriteText("User", appseam::Text(r.userName).c_str());
    doc.WriteText("PrintMode", printModeName(r.printModeId).c_str());
    doc.WriteText("Direction", DirectionName(r.direction));
    if (r.activeRows && severalHeadRows()) doc.WriteInt("ActiveRows", r.activeRows);
    if (r.orderNumber[0]) doc.WriteText("Order", appseam::Text(r.orderNumber).c_str());
    if (r.mediaName[0]) doc.WriteText("Media", appseam::Text(r.mediaName).c_str());
    doc.WriteReal("HeadGap", r.headGap / 10.0 + appseam::Data().baseHeadGap);
    doc.WriteInt("Width", r.width);
    if (r.fireSettings) {
        doc.WriteInt("FireDensity", fireDensityPercent(r.fireDensity));
        doc.WriteInt("FireCount", r.fireCount);
        doc.WriteInt("FireDistance", r.fireDistance);
        doc.WriteInt("FirePulses", r.firePulses);
        doc.WriteInt("ShadedSize", r.shadedSize);
    }
    doc.WriteInt("RequestedLength", r.requestedLength);
    // 64-bit, so that times after 2038 stay right.
    doc.WriteValue("StartTime", "#%lld", static_cast<long long>(r.startTime));
    if (endTime != 0) doc.WriteValue("EndTime", "#%lld", static_cast<long long>(endTime));
    doc.WriteInt("PrintedLength", r.printedLength);
    doc.WriteInt("FoldDetected", r.foldDetections);
    if (r.pauseCounter) {
        doc.WriteInt("PauseCounter", r.pauseCounter);
        doc.WriteInt("PauseTime", r.pauseTime);
    }
    doc.OpenArray("QVinkusage");
    for (int channel = 0; channel < 8; ++channel) {
        const ColumnInk& ink = ColumnInks[channel];
        if (!ink.inUse || ink.colourIndex == 0) continue;
        const appseam::PrintJobInk& e = r.inks[channel];
        doc.OpenObject("Ink");
        doc.WriteText("Color", ColourName(e.colourIndex));
        doc.WriteText("Type", appseam::Text(e.inkType).c_str());
        if (e.partNumber[0]) doc.WriteText("PartNumber", appseam::Text(e.partNumber).c_str());
        doc.OpenObject("Cleanings");
        doc.WriteInt("Soft", e.cleanSoft);
        doc.WriteInt("Normal", e.cleanNormal);
        doc.WriteInt("Strong", e.cleanStrong);
        doc.CloseElement();
        doc.OpenObject("Usage");
        doc.WriteReal("ToPrint", e.inkToPrint);
        doc.WriteReal("ToClean", e.inkToClean);
        doc.CloseElement();
        doc.CloseElement();
    }
    doc.CloseElement();
    if (r.eventCount) {
        int count = 0;
        const auto log = appseam::ReadEventLog(count);
        doc.OpenArray("QVevents");
        for (int j = 0; j < r.eventCount; ++j) {
            const std::int64_t index = static_cast<std::int64_t>(r.firstEvent) + j + 1;
            if (index < 0) continue;
            if (index >= count) break;
            const EventRecord& e = log[index];
            doc.OpenObject("Event");
            doc.WriteInt("Time", e.time);
            doc.WriteInt("Code", e.code);
            doc.WriteText("Description", appseam::Text(e.description).c_str());
            if (e.notes[0]) doc.WriteText("Notes", appseam::Text(e.notes).c_str());
            if (e.duration) doc.WriteInt("Duration", e.duration);
            if (e.position != 0) doc.WriteReal("Meters", e.position);
            doc.CloseElement();
        }
        doc.CloseElement();
    }
    doc.CloseElement();
}

int QVF_HTTP_CMD_AbortJob::Serve(HttpRequest&) {
    // A test print keeps the machine in its mode.
    if (JobFlags.load() == 0 && appseam::Hooks().enterLocalMode) appseam::Hooks().enterLocalMode();
    JobState = 6;
    EndHtml();
    return kHttpSend;
}

int QVF_HTTP_CMD_PauseJob::Serve(HttpRequest&) {
    PostPanelCommand(kPauseCommand, 0);
    EndHtml();
    return kHttpSend;
}

int QVF_HTTP_CMD_PowerOff::Serve(HttpRequest&) {
    if (appseam::PowerOffAllowed.load()) appseam::PowerOffRequest = true;
    EndHtml();
    return kHttpSend;
}

int QVF_HTTP_XJ_JobDetails::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    int count = 0;
    const auto jobs = appseam::CopyPrintJobs(count);
    long long index = -1;
    // A dash of the query ("?id=-1") is no index.
    const char* question = std::strchr(request.path, '?');
    const char* dash = std::strchr(request.path, '-');
    if (dash && question && dash > question) dash = nullptr;
    if (dash) {
        // Only digits name a job: "-U..." and a number too large for the list show nothing.
        if (std::isdigit(static_cast<unsigned char>(dash[1]))) {
            errno = 0;
            index = std::strtoll(dash + 1, nullptr, 10);
            if (errno == ERANGE) index = -1;
        }
    } else {
        index = request.GetInt("id", 0);
    }
    if (index >= 0 && index < count) WriteJobInfo(*this, jobs[index], jobs[index].endTime);
    return kHttpSend;
}

int QVF_HTTP_XJ_JobList::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    int n = 0;
    const auto jobs = appseam::CopyPrintJobs(n);
    const int last = std::clamp(request.GetInt("last", n), 0, n);
    const int fromId = request.GetInt("from_id", -1);
    std::vector<int> order;
    if (request.GetText("from_id", nullptr) == nullptr) {
        for (int i = n - 1; i >= n - last; --i) order.push_back(i);
    } else {
        for (int i = std::clamp(fromId, 0, n); i < last; ++i) order.push_back(i);
    }
    OpenArray("QVjoblist");
    for (const int i : order) {
        const PrintJobRecord& r = jobs[i];
        OpenObject("Job");
        WriteInt("Id", i);
        WriteValue("StartTime", "%lld", static_cast<long long>(r.startTime));
        if (r.name[0]) WriteText("Name", encoded(appseam::Text(r.name)).c_str());
        WriteReal("Length", r.printedLength / 1000.0);
        if (r.endTime) WriteValue("EndTime", "%lld", static_cast<long long>(r.endTime));
        WriteInt("Status", r.status);
        if (r.status == 4) WriteValue("Error", "%d,%d,%d", r.errorCode, r.errorValue1, r.errorValue2);
        CloseElement();
    }
    CloseElement();
    return kHttpSend;
}

namespace {

PrintJobRecord currentJobCopy() {
    appseam::LockPrintJobs(true);
    const PrintJobRecord r = appseam::CurrentJobRecord();
    appseam::LockPrintJobs(false);
    return r;
}

std::string duration(std::int64_t seconds, std::uint32_t flags) {
    return FormatDateTime(nullptr, flags, seconds, 0, flags == DT_TIME);
}

}  // namespace

int QVF_HTTP_JSON_PrintJob_Details::Serve(HttpRequest& request) {
    BeginResponse("application/json");
    const int id = request.GetInt("id", -1);
    PrintJobRecord r{};
    appseam::LockPrintJobs(true);
    const int count = appseam::PrintJobCountLocked();
    // An index past the list reads as no job.
    if (id < 0)
        r = appseam::CurrentJobRecord();
    else if (id < count)
        r = appseam::PrintJobLocked(id);
    appseam::LockPrintJobs(false);

    const std::int64_t now = std::time(nullptr);
    const std::int64_t reference = r.status != 0 && r.endTime != 0 ? r.endTime : now;
    const bool jobRunning = JobState.load() != 0;
    const auto& hooks = appseam::Hooks();
    OpenObject("Job");
    WriteText("machine_status", statusLine().c_str());
    WriteInt("jobs_count", count);
    WriteText("idle_entry", r.printModeId == 0 ? "true" : "false");
    WriteText("power_off", appseam::PowerControlEnabled.load() == 0 ? "hidden"
                           : appseam::PowerOffAllowed.load()        ? "enabled"
                                                                    : "disabled");
    WriteText("abort_job", jobRunning ? "enabled" : "disabled");
    WriteText("pause_job", jobRunning ? "enabled" : "disabled");
    if (r.startTime != 0) {
        const std::int32_t needed = hooks.linesNeeded ? hooks.linesNeeded() : 0;
        const std::int32_t received = hooks.linesReceived ? hooks.linesReceived() : 0;
        const long long progress = r.status != 0 || needed <= 0 ? 0 : static_cast<long long>(received) * 100 / needed;
        WriteValue("job_progress", "%lld", progress);
        if (request.accessLevel >= kHttpQvAdmin && jobRunning)
            WriteValue("buffer_value", "%d", hooks.bufferFill ? hooks.bufferFill() : 0);
        WriteText("job_name", appseam::Text(r.name).c_str());
        if (r.orderNumber[0]) WriteText("order_number", appseam::Text(r.orderNumber).c_str());
        if (r.userName[0]) WriteText("user_name", appseam::Text(r.userName).c_str());
        WriteText("start_time", FormatDateTime(nullptr, DT_DATE | DT_TIME, r.startTime, 0));
        if (reference > r.startTime) {
            const std::int64_t elapsed = reference - r.startTime;
            WriteText("elapsed_time", duration(elapsed, DT_TIME).c_str());
            if (r.printedLength > 0) {
                WriteValue("average_speed", "%.1f m/h", r.printedLength * 3600.0 / elapsed / 1000.0);
                WriteValue("printed_length", "%.1f m", r.printedLength / 1000.0);
            }
        }
        if (r.status == 4)
            WriteValue("job_status", "Terminated with error code %d,%d,%d", r.errorCode, r.errorValue1, r.errorValue2);
        else
            WriteText("job_status", JobStatusName(r.status));
        WriteValue("print_mode", "%s %s", printModeName(r.printModeId).c_str(), DirectionName(r.direction));
        if (r.activeRows && severalHeadRows()) WriteValue("active_heads", "%d", r.activeRows);
        WriteText("media_name", appseam::Text(r.mediaName).c_str());
        WriteValue("head_gap", "%.1f mm", r.headGap / 10.0 + appseam::Data().baseHeadGap);
        WriteValue("print_width", "%d mm", r.width);
        if (r.fireSettings) {
            WriteValue("fire_density", "%d", fireDensityPercent(r.fireDensity));
            WriteValue("fire_count", "%d", r.fireCount);
            WriteValue("fire_distance", "%d", r.fireDistance);
            WriteValue("fire_pulses", "%d", r.firePulses);
            WriteValue("shaded_size", "%d", r.shadedSize);
        }
        WriteValue("requested_length", "%.1f m", r.requestedLength / 1000.0);
        if (r.printModeId != 0) {
            WriteValue("fold_detected", "%d", r.foldDetections);
            if (r.pauseCounter)
                WriteValue("pause_counter", "%d (%s)", r.pauseCounter, duration(r.pauseTime, DT_DURATION).c_str());
        }
    }
    if (r.startTime != 0) writeInks(r);
    if (r.eventCount) writeEvents(r);
    CloseElement();
    return kHttpSend;
}

void QVF_HTTP_JSON_PrintJob_Details::writeInks(const PrintJobRecord& r) {
    OpenArray("inks");
    long sums[3] = {};
    double sumPrint = 0, sumClean = 0;
    for (int i = 0; i < std::min<int>(r.inkCount, 8); ++i) {
        const appseam::PrintJobInk& e = r.inks[i];
        OpenObject("Ink");
        WriteText("color", ColourName(e.colourIndex));
        WriteText("type", appseam::Text(e.inkType).c_str());
        WriteText("rgbcolor", appseam::ColourHtml(e.colourIndex));
        WriteInt("clean_soft", e.cleanSoft);
        WriteInt("clean_normal", e.cleanNormal);
        WriteInt("clean_strong", e.cleanStrong);
        WriteReal("ink_toprint", e.inkToPrint);
        WriteReal("ink_toclean", e.inkToClean);
        WriteReal("ink_total", static_cast<double>(e.inkToPrint) + e.inkToClean);
        CloseElement();
        sums[0] += e.cleanSoft;
        sums[1] += e.cleanNormal;
        sums[2] += e.cleanStrong;
        sumPrint += e.inkToPrint;
        sumClean += e.inkToClean;
    }
    CloseElement();
    WriteInt("sum_clean_soft", static_cast<int>(sums[0]));
    WriteInt("sum_clean_normal", static_cast<int>(sums[1]));
    WriteInt("sum_clean_strong", static_cast<int>(sums[2]));
    WriteReal("sum_ink_toprint", sumPrint);
    WriteReal("sum_ink_toclean", sumClean);
    WriteReal("sum_ink_total", sumPrint + sumClean);
}

void QVF_HTTP_JSON_PrintJob_Details::writeEvents(const PrintJobRecord& r) {
    {
        int logCount = 0;
        const auto log = appseam::ReadEventLog(logCount);
        OpenArray("events");
        for (int j = 0; j < r.eventCount; ++j) {
            const std::int64_t index = static_cast<std::int64_t>(r.firstEvent) + j + 1;
            if (index < 0) continue;
            if (index >= logCount) break;
            const EventRecord& e = log[index];
            OpenObject("event");
            WriteText("time", FormatDateTime(nullptr, DT_DATE | DT_HOURS_MINUTES, e.time, 0));
            WriteText("duration", e.duration ? duration(e.duration, DT_DURATION).c_str() : "");
            WriteValue("code", "%02d", e.code);
            if (e.position != 0)
                WriteValue("position", "%.2fm", e.position);
            else
                WriteText("position", "");
            WriteText("description", appseam::Text(e.description).c_str());
            WriteText("notes", appseam::Text(e.notes).c_str());
            CloseElement();
        }
        CloseElement();
    }
}

int QVF_HTTP_XJ_Status::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    const std::int64_t now = std::time(nullptr);
    OpenObject("QVstatus");
    WriteText("StatusString", statusLine().c_str());
    WriteValue("CurrentTime", "#%llu", static_cast<unsigned long long>(now));
    const PrintJobRecord current = currentJobCopy();
    const auto& status = appseam::Hooks().machineStatus;
    if (status && status() == 3 && current.startTime != 0) WriteJobInfo(*this, current, now);
    CloseElement();
    return kHttpSend;
}
