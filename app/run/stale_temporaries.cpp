// The start's clearing of the temporary files that writers stopped before their rename (a kill, a power cut)
// left in the folders the program writes through the safe-file writer. The parameter files and the user lists
// are cleared by their own first loads, the layouts by theirs, the field bus's debug flags by the loop's start.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/data/env_log.h"
#include "app/data/event_list.h"
#include "app/data/head_list.h"
#include "app/data/ink_table.h"
#include "app/data/media.h"
#include "app/data/print_job_list.h"
#include "app/run/kvr_program.h"
#include "frameworklib/core/app/safe_file.h"
#include "pages/info_firmware_page.h"
#include "platform/drives/drive_map.h"

namespace {

// The data files of the working folder: those the data lists write, and the older forms a restore may write.
bool isDataFile(const std::string& name) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all = {
            EventList::kFile,    EventList::kLegacyFile, EventList::kLogFile, counters::kFile, counters::kLegacyFile,
            counters::kInfoFile, InkTable::kUsageFile,   PrintJobList::kFile, HeadList::kFile, envlog::kFile};
        for (int version : PrintJobList::kOldVersions) {
            char old[32];
            std::snprintf(old, sizeof old, PrintJobList::kOldFileFormat, version);
            all.emplace_back(old);
        }
        return all;
    }();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A media preset as the store writes it: the record and its CRC.
bool isWholePreset(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() != kMediaFileSize) return false;
    MediaRecord record;
    std::memcpy(&record, bytes.data(), sizeof record);
    return MEDIA_FileBytes(record) == bytes;
}

}  // namespace

void KvrProgram::RemoveStaleTemporaries() {
    qvf::removeStaleTemporaries(".", isDataFile);
    // The operator names the presets: the temporaries of every preset there is, and of "Default", which the
    // start writes when it is missing. A whole preset is the operator's, whatever its name.
    qvf::removeStaleTemporaries(
        kMediaFolder, [](const std::string& name) { return name == kDefaultMediaName; }, true, isWholePreset);
    // Waveforms are named by their makers; a waveform's name ends in ".wf", also before its first write ends.
    for (const char* folder : InkTable::kWaveformFolders)
        qvf::removeStaleTemporaries(
            folder, [](const std::string& name) { return name.ends_with(InkTable::kWaveformSuffix); }, true);
    qvf::removeStaleTemporaries(qv::platform::mapDrivePath(UI_PAGE_Info_Firmware::kUpdatePackagePath));
}
