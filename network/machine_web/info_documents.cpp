/*
 * Answers the machine's information requests: identity, usage counters, events, print heads, inks,
 * environment log and waveforms. Each handler starts its response, gathers its values from
 * machineweb, the state tables or files, writes them and returns kHttpSend, even when there is
 * nothing to show. Except for the raw environment file, the output goes through the structured
 * writer, so every OpenObject or OpenArray needs its CloseElement on each path out. The content
 * type given to BeginResponse decides between XML and JSON, so that call has to come first.
 */
#include "network/machine_web/info_documents.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/data/env_log.h"
#include "app/data/head_records.h"
#include "app/kvr_app.h"
#include "frameworklib/core/system/file_list.h"
#include "frameworklib/core/system/text_utils.h"
#include "network/machine_web/job_documents.h"
#include "network/machine_web/machine_data.h"
#include "printengine/waveform.h"
#include "state/ink_names.h"
#include "state/machine_model.h"

namespace {

constexpr int kAverageDays = 500;
constexpr int kSlotsPerDay = 96;
// Turns a day number into seconds. Unsigned because day 30000 already gives 2592000000, more than
// a signed 32-bit integer holds.
constexpr std::uint32_t kSecondsPerDay = 86400;
// The order matters twice: the list handler pairs each folder with an array name by index, and the
// load handler takes the first folder that has the file.
constexpr const char* kWaveformFolders[] = {"Inks/", "Inks/WFtest/"};

}  // namespace

int QVF_HTTP_XJ_Printer_Info::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    const machineweb::Identity d = machineweb::ReadIdentity();
    OpenObject("Info");
    WriteText("FriendlyName", d.printerName.c_str());
    WriteText("Model", d.modelName.c_str());
    if (!d.modelOptions.empty()) WriteText("Options", d.modelOptions.c_str());
    WriteText("ManufacturingID", d.manufacturingId.c_str());
    WriteText("OrderID", d.orderId.c_str());
    WriteUInt("SystemID", d.systemId);
    WriteText("NetAddress", d.netAddress.c_str());
    WriteText("NetMask", d.netMask.c_str());
    WriteText("Gateway", d.gateway.c_str());
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_XJ_Printer_Usage::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    const UsageCounters c = machineweb::Counters();
    const std::int64_t installed = machineweb::Info().InstallationDate;
    const int jobs = machineweb::PrintJobCount();
    OpenObject("Usage");
    WriteText("InstallationDate", FormatDateTime(nullptr, DT_LONG_DATE, installed, 0));
    WriteInt("PowerCycles", static_cast<int>(c.PowerCycles));
    WriteInt("PowerOnTime", c.PowerOnTime);
    WriteInt("PrintedJobs", jobs);
    WriteReal("PrintedLinearMeters", c.PrintedLinearMeters);
    WriteReal("PrintedSquareMeters", c.PrintedSquareMeters);
    WriteInt("CarriageScans", static_cast<int>(c.CarriageScans));
    // Dividing by 1000.0 keeps the fraction: 2500 is written as 2.500.
    WriteReal("CarriageTravel", c.CarriageTravel / 1000.0);
    if (ModelTraits().legacyCapping) WriteInt("CappingMotion", static_cast<int>(c.CappingMotion));
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_XJ_EventsLog::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    const auto log = machineweb::ReadEventLog();
    const int count = static_cast<int>(log.size());
    // Without "last" the whole log is sent; a value beyond the log is cut to count and a negative
    // one to 0, which leaves the array empty.
    const int last = std::clamp(request.GetInt("last", count), 0, count);
    const int fromTime = request.GetInt("from_time", 0);
    OpenArray("QVevents");
    // Walks back from the end of the log: with 10 events and last 3 it visits 9, 8 and 7.
    for (int i = count - 1; i >= count - last; --i) {
        const EventRecord& e = log[i];
        // Stopping here instead of skipping relies on the log being in time order, oldest first.
        if (e.Time < fromTime) break;
        OpenObject("Event");
        WriteInt("Time", e.Time);
        WriteInt("Code", e.Code);
        // Zero durations and positions and empty texts are omitted, so a reader must take a
        // missing element as zero or empty.
        if (e.Duration) WriteInt("Duration", e.Duration);
        if (e.Meters != 0) WriteReal("Meters", e.Meters);
        if (e.Description[0]) WriteText("Description", machineweb::Text(e.Description).c_str());
        if (e.Notes[0]) WriteText("Notes", machineweb::Text(e.Notes).c_str());
        CloseElement();
    }
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_XJ_Heads::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    const machineweb::HeadsHistory history = machineweb::ReadHeadsHistory();
    OpenObject("PrintheadsHistory");
    OpenArray("Installed");
    for (const auto& h : history.installed) {
        OpenObject("Head");
        WriteInt("Column", h.column + 1);
        WriteInt("Row", h.row + 1);
        WriteText("Serial", h.serial.c_str());
        // 64-bit times do not fit WriteInt; the "#" still makes them unquoted numbers in JSON.
        WriteValue("Installed", "#%lld", static_cast<long long>(h.installed));
        // Colour and ink come from the column's present settings; a removed head below brings its
        // own recorded ones.
        WriteText("Color", ColourName(ColumnInks[h.column].colourIndex));
        WriteText("InkType", machineweb::Text(ColumnInks[h.column].inkName).c_str());
        CloseElement();
    }
    CloseElement();
    OpenArray("Uninstalled");
    for (const auto& h : history.removed) {
        OpenObject("Head");
        WriteText("Serial", h.serial.c_str());
        WriteValue("Installed", "#%lld", static_cast<long long>(h.installed));
        WriteValue("Removed", "#%lld", static_cast<long long>(h.removed));
        WriteText("Color", ColourName(h.colourIndex));
        WriteText("InkType", h.ink.c_str());
        CloseElement();
    }
    CloseElement();
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_XJ_InkConfig::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    OpenObject("InkConfig");
    OpenArray("inks");
    // Every column is listed, in use or not, so the position in the array is the column.
    for (const ColumnInk& ink : ColumnInks) {
        OpenObject("Ink");
        WriteText("color", ColourName(ink.colourIndex));
        WriteText("type", machineweb::Text(ink.inkName).c_str());
        WriteText("rgbcolor", machineweb::ColourHtml(ink.colourIndex));
        CloseElement();
    }
    CloseElement();
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_XJ_InkUsage::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    const std::vector<InkUsageRecord> records = machineweb::InkUsage();
    float perCleaning[3];
    for (int k = 0; k < 3; ++k) perCleaning[k] = machineweb::InkPerCleaning(k);
    // Sums go into this request's own copies: the stored records stay as they are.
    struct Channel {
        std::uint32_t cleanings[3] = {};
        double toPrint = 0, toClean = 0;
    } channels[8];
    for (int c = 0; c < 8; ++c)
        for (const auto& r : records) {
            // A record belongs to a column only when both ink name and colour match; strncmp stops
            // at the field size, so a name that fills the whole field is compared within its
            // bounds.
            if (std::strncmp(r.Name, ColumnInks[c].inkName, sizeof r.Name) != 0 || r.Color != ColumnInks[c].colourIndex)
                continue;
            const std::uint32_t cleanings[3] = {r.Soft, r.Normal, r.Strong};
            for (int k = 0; k < 3; ++k) {
                channels[c].cleanings[k] = cleanings[k];
                // Cleaning counts times the amount per cleaning: 4 soft at 2.5 and 1 strong at 10
                // add 20 to toClean.
                channels[c].toClean += cleanings[k] * static_cast<double>(perCleaning[k]);
            }
            channels[c].toPrint += r.ToPrint;
        }
    OpenArray("QVinkusage");
    for (int c = 0; c < 8; ++c) {
        const ColumnInk& ink = ColumnInks[c];
        // Skipped columns leave no gap, so an entry's position does not tell its column.
        if (!ink.inUse || ink.colourIndex == 0) continue;
        OpenObject("Ink");
        WriteText("Color", ColourName(ink.colourIndex));
        WriteText("Type", machineweb::Text(ink.inkName).c_str());
        // A level the machine could not be read for is left out, not shown as not low.
        if (const std::optional<bool> low = machineweb::TankLow(c)) WriteBool("LowLevel", *low);
        OpenObject("Cleanings");
        WriteInt("Soft", static_cast<int>(channels[c].cleanings[0]));
        WriteInt("Normal", static_cast<int>(channels[c].cleanings[1]));
        WriteInt("Strong", static_cast<int>(channels[c].cleanings[2]));
        CloseElement();
        OpenObject("Usage");
        WriteReal("ToPrint", channels[c].toPrint);
        WriteReal("ToClean", channels[c].toClean);
        CloseElement();
        CloseElement();
    }
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_XJ_Environment_Info::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    int days = 0;
    const auto rows = machineweb::ReadEnvLog(days);
    const int index = request.GetInt("index", days - 1);
    OpenObject("EnvironmentInfo");
    WriteInt("days", days);
    if (days == 0 || index < 0 || index >= days) {
        // Nothing recorded, or a day outside the log: no values to show.
        OpenArray("temperature");
        CloseElement();
        OpenArray("humidity");
        CloseElement();
        CloseElement();
        return kHttpSend;
    }
    WriteInt("day_index", index);
    WriteUInt("first_day", rows[0].day * kSecondsPerDay);
    WriteUInt("current_date", rows[index].day * kSecondsPerDay);
    WriteUInt("last_day", rows[days - 1].day * kSecondsPerDay);
    for (int kind = 0; kind < 2; ++kind) {
        OpenArray(kind == 0 ? "temperature" : "humidity");
        for (int k = 0; k < kSlotsPerDay; ++k) WriteInt(kind == 0 ? "t" : "h", rows[index].slots[k][kind]);
        CloseElement();
    }
    // The averages go out only when the path has no "?", so a query for a single day gets just
    // that day's readings.
    if (!std::strchr(request.path, '?')) {
        const int averaged = std::min(days, kAverageDays);
        for (int kind = 0; kind < 2; ++kind) {
            OpenArray(kind == 0 ? "average_t" : "average_h");
            // Last row first, at most kAverageDays rows: with 600 days d runs from 599 down to
            // 100.
            for (int d = days - 1; d >= days - averaged; --d) {
                // A slot of 0 counts as no reading and stays out of the mean: 20, 0 and 23 give 43
                // / 2 = 21, cut to a whole number. A day without readings writes 0, so the array
                // keeps one entry per day.
                int sum = 0, n = 0;
                for (int k = 0; k < kSlotsPerDay; ++k)
                    if (const int v = rows[d].slots[k][kind]) {
                        sum += v;
                        ++n;
                    }
                WriteInt(kind == 0 ? "t" : "h", n ? sum / n : 0);
            }
            CloseElement();
        }
    }
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_BINARY_Environment_Data::Serve(HttpRequest&) {
    BeginResponse("application/octet-stream");
    // If the file cannot be opened the string stays empty and the body has length 0.
    std::ifstream in(envlog::kFile, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SetBody(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    return kHttpSend;
}

int QVF_HTTP_JSON_Waveform_List::Serve(HttpRequest&) {
    BeginResponse("application/json");
    OpenObject("WaveformList");
    const char* arrays[] = {"wf_list", "wf_test"};
    for (int i = 0; i < 2; ++i) {
        OpenArray(arrays[i]);
        for (const FileListEntry& f : ListFiles(std::string(kWaveformFolders[i]) + "*", CompareByName)) {
            if (f.size == 0 || f.name.find(".txt.wf") != std::string::npos) continue;
            WriteText("file", f.name.c_str());
        }
        CloseElement();
    }
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_JSON_Waveform_Load::Serve(HttpRequest& request) {
    BeginResponse("application/json");
    std::string name = request.GetText("file", "");
    UrlDecode(name.data(), name.data());
    // Decoding in place shortens the text but not the string: "my%20wave" has 9 characters and
    // decodes to 7, so the length is set from the new terminator.
    name.resize(std::strlen(name.c_str()));
    // Zeroed first because a missing, rejected or shorter file leaves bytes unread, and the
    // document is sent all the same.
    std::uint8_t raw[printengine::kWaveformBytes] = {};
    // Tests the decoded name, so a "%2F" is seen as the "/" it stands for.
    if (machineweb::PlainFileName(name))
        for (const char* folder : kWaveformFolders)
            if (FILE* f = std::fopen((folder + name).c_str(), "rb")) {
                std::fread(raw, 1, sizeof raw, f);
                std::fclose(f);
                break;
            }
    std::uint8_t values[printengine::kWaveformBytes];
    HEAD_DescrambleWaveform(raw, values);
    OpenObject("Waveform");
    WriteText("wf_name", name.c_str());
    OpenArray("wf_data");
    for (const std::uint8_t v : values) WriteInt("d", v);
    CloseElement();
    CloseElement();
    return kHttpSend;
}
