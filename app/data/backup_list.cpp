/*
 * Builds the list of files for a backup and decides which stored paths a restore may write. Both
 * directions use the same fixed table, so a file added there is backed up and also accepted on
 * restore. Media presets are found by listing their folder, then passed to Build as plain names.
 */
#include "app/data/backup_list.h"

#include <algorithm>
#include <cstring>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/system/file_list.h"

namespace backuplist {

// The number of rows must match kFixedRowCount: an extra row does not compile, while a missing one
// leaves null pointers that the loops below would follow. The media title stays last because Build
// puts the preset rows straight after it.
const FileRow kFixedRows[kFixedRowCount] = {
    {kTitle, "Parameters and settings"},
    {"Motion.par", "Motion Controller Parameters"},
    {"HeadsAlignment.par", "Head Alignments Values"},
    {"HeadsLayout.par", "Heads Configuration Layout"},
    {"InkSet.par", "Loaded Ink Set and Waveforms"},
    {"InkSupply.par", "Ink Supply System Parameter"},
    {"Options.par", "Optional Installed Modules"},
    {"Settings.par", "User Preferences Settings"},
    {"Devices.par", "Connected devices"},
    {"HeadsParms.par", "Heads parameters"},
    {"users.dat", "Authentication Passwords"},
    {"events2.dat", "Event log settings"},
    {kTitle, "Info and counters"},
    {"info.dat", "Machine information data"},
    {"heads.dat", "Heads Logging and Counters"},
    {"counters2.dat", "Machine Usage Counters"},
    {"inkusage.dat", "Inks Consumption Counter"},
    {kTitle, "Logs"},
    {"printjobs5.dat", "Printed Jobs List"},
    {"events.log", "Event log data"},
    {"envlog.dat", "Environment data"},
    {kColumn, ""},
    {kTitle, "Media settings"},
};

namespace {

// The older forms of the data files, which an older machine's backup carries and the loaders convert.
constexpr const char* kConvertedFiles[] = {"counters.dat", "events.dat", "printjobs4.dat", "printjobs3.dat",
                                           "printjobs2.dat"};

std::int32_t logSource() {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("MainApp");
    return source;
}

// Accepts a bare file name only, so a name such as "../users.dat" cannot lead out of the media
// folder.
bool isMediaName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

}  // namespace

std::vector<backup::BackupEntry> Build(const std::vector<std::string>& mediaFiles) {
    std::vector<backup::BackupEntry> rows;
    // The extra one is for the empty end row.
    rows.reserve(kFixedRowCount + mediaFiles.size() + 1);
    for (const FileRow& row : kFixedRows) rows.push_back(backup::makeBackupRow(row.path, row.caption));
    for (const std::string& name : mediaFiles) {
        const std::string path = kMediaFolder + name;
        // A cut path would name another file.
        if (path.size() >= sizeof(backup::BackupEntry::path)) {
            EventLogger::Instance().Printf(logSource(), "Backup: media preset '%s' left out, its name is too long",
                                           name.c_str());
            continue;
        }
        rows.push_back(backup::makeBackupRow(path, name));
    }
    rows.push_back(backup::BackupEntry{});
    return rows;
}

std::vector<std::string> MediaFiles() {
    std::vector<std::string> names;
    for (const FileListEntry& entry : ListFiles(std::string(kMediaFolder) + "*", CompareByName))
        names.push_back(entry.name);
    return names;
}

// Matching is exact and case-sensitive, apart from the slashes.
bool Restorable(const std::string& stored) {
    std::string path = stored;
    // Backslashes count as separators, so "Media\a" is checked as "Media/a".
    std::replace(path.begin(), path.end(), '\\', '/');
    // A path in the media folder is decided here alone: "Media/a/b" leaves "a/b", which is refused
    // for its slash.
    if (path.starts_with(kMediaFolder)) return isMediaName(path.substr(std::strlen(kMediaFolder)));
    for (const FileRow& row : kFixedRows)
        if (row.path[0] != '[' && path == row.path) return true;
    // Title and column markers were skipped above, so a stored "[TITLE]" ends up here and is
    // refused.
    return std::find_if(std::begin(kConvertedFiles), std::end(kConvertedFiles),
                        [&](const char* name) { return path == name; }) != std::end(kConvertedFiles);
}

}  // namespace backuplist
