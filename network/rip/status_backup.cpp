#include "network/rip/status_backup.h"

#include <string>

#include "frameworklib/core/backup/backup_image.h"
#include "frameworklib/core/system/file_list.h"
#include "network/rip/netw_log.h"
#include "network/rip/netw_settings.h"
#include "platform/drives/drive_map.h"

namespace rip {
namespace {
struct Row {
    const char* path;
    const char* title;
};
// The application's backup list without "users.dat" (and never "admins.dat").
constexpr Row kRows[] = {
    {"[TITLE]", "Parameters and settings"},
    {"Motion.par", "Motion Controller Parameters"},
    {"HeadsAlignment.par", "Head Alignments Values"},
    {"HeadsLayout.par", "Heads Configuration Layout"},
    {"InkSet.par", "Loaded Ink Set and Waveforms"},
    {"InkSupply.par", "Ink Supply System Parameter"},
    {"Options.par", "Optional Installed Modules"},
    {"Settings.par", "User Preferences Settings"},
    {"Devices.par", "Connected devices"},
    {"HeadsParms.par", "Heads parameters"},
    {"events2.dat", "Event log settings"},
    {"[TITLE]", "Info and counters"},
    {"info.dat", "Machine information data"},
    {"heads.dat", "Heads Logging and Counters"},
    {"counters2.dat", "Machine Usage Counters"},
    {"inkusage.dat", "Inks Consumption Counter"},
    {"[TITLE]", "Logs"},
    {"printjobs5.dat", "Printed Jobs List"},
    {"events.log", "Event log data"},
    {"envlog.dat", "Environment data"},
    {"[COLUMN]", ""},
    {"[TITLE]", "Media settings"},
};
constexpr const char* kMediaMask = "Media/*";
constexpr const char* kDataRoot = "C:";
}  // namespace

std::vector<std::uint8_t> StatusPortBackup() {
    std::vector<backup::BackupEntry> table;
    for (const Row& r : kRows) table.push_back(backup::makeBackupRow(r.path, r.title));
    const std::string root = qv::platform::mapDrivePath(kDataRoot);
    for (const FileListEntry& f : ListFiles(root + "/" + kMediaMask, CompareByName))
        table.push_back(backup::makeBackupRow(std::string("Media/") + f.name, f.name));
    table.push_back(backup::BackupEntry{});
    std::string error;
    auto image = backup::PackBackup(NetwParmText("Settings.PrinterName"), table, root, &error);
    if (!image) {
        NetwLog("Parameters backup failed: %s", error.c_str());
        return {};
    }
    return backup::BackupImageBytes(*image);
}
}  // namespace rip
