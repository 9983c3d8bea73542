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
#include "app/head_records.h"
#include "app/kvr_app.h"
#include "app/machine_model.h"
#include "frameworklib/core/system/file_list.h"
#include "frameworklib/core/system/text_utils.h"
#include "network/machine_web/app_seam.h"
#include "network/machine_web/job_documents.h"
#include "app/data/ink_names.h"
#include "printengine/waveform.h"

namespace {

constexpr int kAverageDays = 500;
constexpr int kColours = 25;
constexpr int kSlotsPerDay = 96;
constexpr std::uint32_t kSecondsPerDay = 86400;
constexpr const char* kWaveformFolders[] = {"Inks/", "Inks/WFtest/"};

UsageCounters machineCounters() {
    const KvrApp* app = KvrApp::Instance();
    return app ? app->counters : appseam::Data().counters;
}

// A waveform name the editor may read: no folder parts.
bool plainName(const std::string& name) {
    return !name.empty() && name.find_first_of("/\\") == std::string::npos && name.find("..") == std::string::npos;
}

}  // namespace

int QVF_HTTP_XJ_Printer_Info::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    appseam::MachineData d;
    {
        std::lock_guard lock(appseam::DataMutex());
        d = appseam::Data();
    }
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
    const UsageCounters c = machineCounters();
    std::int64_t installed;
    {
        std::lock_guard lock(appseam::DataMutex());
        installed = appseam::Data().installationDate;
    }
    int jobs = 0;
    appseam::CopyPrintJobs(jobs);
    OpenObject("Usage");
    WriteText("InstallationDate", FormatDateTime(nullptr, DT_LONG_DATE, installed, 0));
    WriteInt("PowerCycles", static_cast<int>(c.PowerCycles));
    WriteInt("PowerOnTime", c.PowerOnTime);
    WriteInt("PrintedJobs", jobs);
    WriteReal("PrintedLinearMeters", c.PrintedLinearMeters);
    WriteReal("PrintedSquareMeters", c.PrintedSquareMeters);
    WriteInt("CarriageScans", static_cast<int>(c.CarriageScans));
    WriteReal("CarriageTravel", c.CarriageTravel / 1000.0);
    if (MachineModelCode >= 0 && MachineModelCode <= 2) WriteInt("CappingMotion", static_cast<int>(c.CappingMotion));
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_XJ_EventsLog::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    int count = 0;
    const auto log = appseam::ReadEventLog(count);
    const int last = std::clamp(request.GetInt("last", count), 0, count);
    const int fromTime = request.GetInt("from_time", 0);
    OpenArray("QVevents");
    for (int i = count - 1; i >= count - last; --i) {
        const appseam::EventRecord& e = log[i];
        if (e.time < fromTime) break;
        OpenObject("Event");
        WriteInt("Time", e.time);
        WriteInt("Code", e.code);
        if (e.duration) WriteInt("Duration", e.duration);
        if (e.position != 0) WriteReal("Meters", e.position);
        if (e.description[0]) WriteText("Description", appseam::Text(e.description).c_str());
        if (e.notes[0]) WriteText("Notes", appseam::Text(e.notes).c_str());
        CloseElement();
    }
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_XJ_Heads::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    std::lock_guard lock(InstalledHeadList.mutex);
    std::set<const HeadRecord*> installed;
    OpenObject("PrintheadsHistory");
    OpenArray("Installed");
    const int rows = std::clamp(InstalledHeadList.rows, 0, 8);
    for (int column = 0; column < 8; ++column)
        for (int row = 0; row < rows; ++row) {
            const HeadRecord* h = InstalledHeadList.atPosition[column][row];
            if (!h || h->serialText[0] == 0) continue;
            installed.insert(h);
            OpenObject("Head");
            WriteInt("Column", column + 1);
            WriteInt("Row", row + 1);
            WriteText("Serial", appseam::Text(h->serialText).c_str());
            WriteValue("Installed", "#%lld", static_cast<long long>(h->firstSeen));
            WriteText("Color", ColourName(ColumnInks[column].colourIndex));
            WriteText("InkType", appseam::Text(ColumnInks[column].inkName).c_str());
            CloseElement();
        }
    CloseElement();
    OpenArray("Uninstalled");
    for (std::size_t i = 0; i < InstalledHeadList.count; ++i) {
        const HeadRecord& h = InstalledHeadList.records[i];
        if (installed.count(&h)) continue;
        const std::string code = appseam::Text(h.waveformCode);
        const std::size_t hash = code.find('#');
        const std::string ink = code.substr(0, hash);
        int colour = hash == std::string::npos ? 0 : std::atoi(code.c_str() + hash + 1);
        if (colour < 0 || colour >= kColours) colour = 0;
        OpenObject("Head");
        WriteText("Serial", appseam::Text(h.serialText).c_str());
        WriteValue("Installed", "#%lld", static_cast<long long>(h.firstSeen));
        WriteValue("Removed", "#%lld", static_cast<long long>(h.lastSeen));
        WriteText("Color", ColourName(colour));
        WriteText("InkType", ink.c_str());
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
    for (const ColumnInk& ink : ColumnInks) {
        OpenObject("Ink");
        WriteText("color", ColourName(ink.colourIndex));
        WriteText("type", appseam::Text(ink.inkName).c_str());
        WriteText("rgbcolor", appseam::ColourHtml(ink.colourIndex));
        CloseElement();
    }
    CloseElement();
    CloseElement();
    return kHttpSend;
}

int QVF_HTTP_XJ_InkUsage::Serve(HttpRequest& request) {
    BeginResponse(DocumentType(request));
    std::vector<appseam::InkUsageRecord> records;
    float perCleaning[3];
    std::uint8_t tankLow[8];
    {
        std::lock_guard lock(appseam::DataMutex());
        records = appseam::Data().inkUsage;
        std::copy(std::begin(appseam::Data().inkPerCleaning), std::end(appseam::Data().inkPerCleaning), perCleaning);
        std::copy(std::begin(appseam::Data().tankLow), std::end(appseam::Data().tankLow), tankLow);
    }
    // Sums go into this request's own copies: the stored records stay as they are.
    struct Channel {
        std::uint32_t cleanings[3] = {};
        double toPrint = 0, toClean = 0;
    } channels[8];
    for (int c = 0; c < 8; ++c)
        for (const auto& r : records) {
            if (std::strncmp(r.inkName, ColumnInks[c].inkName, sizeof r.inkName) != 0 ||
                r.colourIndex != ColumnInks[c].colourIndex)
                continue;
            for (int k = 0; k < 3; ++k) {
                channels[c].cleanings[k] = r.cleanings[k];
                channels[c].toClean += r.cleanings[k] * static_cast<double>(perCleaning[k]);
            }
            channels[c].toPrint += r.inkToPrint;
        }
    OpenArray("QVinkusage");
    for (int c = 0; c < 8; ++c) {
        const ColumnInk& ink = ColumnInks[c];
        if (!ink.inUse || ink.colourIndex == 0) continue;
        OpenObject("Ink");
        WriteText("Color", ColourName(ink.colourIndex));
        WriteText("Type", appseam::Text(ink.inkName).c_str());
        WriteBool("LowLevel", tankLow[c] != 0);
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
    const auto rows = appseam::ReadEnvLog(days);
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
    if (!std::strchr(request.path, '?')) {
        const int averaged = std::min(days, kAverageDays);
        for (int kind = 0; kind < 2; ++kind) {
            OpenArray(kind == 0 ? "average_t" : "average_h");
            for (int d = days - 1; d >= days - averaged; --d) {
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
    name.resize(std::strlen(name.c_str()));
    std::uint8_t raw[printengine::kWaveformBytes] = {};
    if (plainName(name))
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
