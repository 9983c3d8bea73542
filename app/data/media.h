#pragma once
// The media presets: the settings of one kind of fabric in use (one process-wide record whose fields are
// bound to key-less parameters by id), and one file per preset, "Media/<name>": the 104-byte record followed
// by its CRC-32 (108 bytes). The current preset's name is "Status.CurrentMediaName", whose choice list is the
// media list built here: "Default" first, the others sorted by byte value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "state/media_record.h"

constexpr const char* kMediaFolder = "Media";
constexpr const char* kDefaultMediaName = "Default";
constexpr std::size_t kMediaFileSize = sizeof(MediaRecord) + 4;
// The list's slots: names shorter than 64 bytes, at most 511 of them.
constexpr std::size_t kMediaNameSize = 64;
constexpr int kMaxMediaNames = 511;
constexpr int kMediaErrorCode = 202;
constexpr float kMediaFailedHeadGap = 10.0f;

// The file's bytes of a record: the record and its CRC-32, little-endian.
std::string MEDIA_FileBytes(const MediaRecord& record);

// Makes sure "Media/Default" exists, corrects the current name and rebuilds the media list; with repair it
// first completes 104-byte files of older versions with their CRC. 0.
int MEDIA_Scan(bool repair);
// Reads the named preset into the record and makes it current: 0, or -1 when it cannot be opened (nothing
// changes) or is damaged (error 202 raised, head gap 10.0; a preset with a wrong CRC is still made current,
// and its file is kept as "Media/.<name>.bad").
int MEDIA_Load(const char* name);
// Writes the record as the named preset (replaced as a whole and committed): 0, or -1 when it was not
// written (logged), also for a preset whose last load failed, so a damaged file is not overwritten unseen.
int MEDIA_Save(const char* name);
// Asks for a name on the keyboard and stores the settings in use under it: 0 done, 1 cancelled, -1 the
// name was refused or not written (the current name then stays).
int MEDIA_New();
// Deletes the current preset after the operator confirms; "Default" is never deleted. 0 deleted, 1 nothing.
int MEDIA_Delete();
// Completes a file of exactly recordSize bytes with the CRC of its bytes: 1 done or nothing to do (a file of
// another size is left as it is), -1 when it cannot be read or written.
int MEDIA_AppendCrc(const char* path, std::size_t recordSize);
// The file's status (stat): 0, or -1 when there is none.
int MEDIA_FileStat(const char* path, struct stat* out);
// strcmp of two 64-byte names, for sorting.
int MEDIA_CompareNames(const void* a, const void* b);

// The current preset's name ("Status.CurrentMediaName").
std::string MEDIA_CurrentName();
// The media list as it stands, "Default" first.
std::size_t MEDIA_ListCount();
const char* MEDIA_ListName(std::size_t index);
