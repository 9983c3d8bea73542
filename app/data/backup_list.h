#pragma once
// The files a parameter backup carries: the fixed rows (parameter groups, users, data files, with the
// markers that lay out a backup's listing), then one row per media preset, then an empty row.
#include <string>
#include <vector>

#include "frameworklib/core/backup/backup_image.h"

namespace backuplist {

constexpr const char* kTitle = "[TITLE]";
constexpr const char* kColumn = "[COLUMN]";
constexpr const char* kMediaFolder = "Media/";
constexpr int kFixedRowCount = 23;

struct FileRow {
    const char* path;
    const char* caption;
};
extern const FileRow kFixedRows[kFixedRowCount];

// The fixed rows, a row "Media/<name>" (caption the name) per media file, and the empty end row. A name
// too long for a row's path is left out and logged.
std::vector<backup::BackupEntry> Build(const std::vector<std::string>& mediaFiles);
// The file names of the media presets, in name order.
std::vector<std::string> MediaFiles();

// Whether a restore may write path: a file row of the list, a media preset "Media/<name>", or an older
// data file that the loaders convert.
bool Restorable(const std::string& path);

}  // namespace backuplist
