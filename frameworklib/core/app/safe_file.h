#pragma once
// Files that must survive a crash or power cut: written beside the old one, flushed, renamed over it,
// the folder flushed, then committed through the write filter.
#include <cstddef>
#include <functional>
#include <string>

namespace qvf {

// false when the file could not be written, renamed or committed; the old file then stays as it was.
bool writeFileSafely(const std::string& path, const void* data, std::size_t size);

// The same without the commit: false, with errno telling why, when the file could not be written or renamed.
bool replaceFile(const std::string& path, const void* data, std::size_t size);

// Commits a written file through the write filter.
bool commitFile(const std::string& path);

// Removes the temporary files that a writer of path killed before its rename left beside it ("<path>.XXXXXX").
// Call at start, before anything writes path; the number removed, logged when not 0.
int removeStaleTemporaries(const std::string& path);

// The same for a folder: the temporaries of the files whose names ours accepts and, with ofEveryFile, of every
// file the folder holds (where users name the files, as media presets); one log line for each file that had
// some, naming how many. Call at start, before anything writes there; the number removed. Where users name the
// files, a name of the temporaries' form may be a user's own file: one that whole says is a whole file of the
// folder's kind is kept.
int removeStaleTemporaries(const std::string& folder, const std::function<bool(const std::string& name)>& ours,
                           bool ofEveryFile = false,
                           const std::function<bool(const std::string& path)>& whole = {});

// Keeps a damaged file as "<path>.bad" (replacing an older one) before it is read past or rewritten;
// false when no copy could be made.
bool keepDamagedCopy(const std::string& path);

// Moves what cannot be read at all (a folder, a file the system refuses) to "<path>.bad", so the file can be
// written again; false, with errno telling why, when it could not be moved.
bool setAsideUnreadable(const std::string& path);

}  // namespace qvf
