/*
 * Adds one record to a binary log by reading the whole file, trimming an incomplete tail,
 * appending the raw bytes of the record and rewriting everything. A missing file (ENOENT) is no
 * error.
 */
#include "app/env_log.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "corelib/utils/filesystem.h"
#include "frameworklib/core/app/safe_file.h"
#include "frameworklib/core/log/event_logger.h"

namespace envlog {

bool Append(const std::string& path, const EnvLogRecord& record) {
    std::string existing;
    if (!qv::utils::read_file(path, existing) && errno != ENOENT) {
        // Rewriting what could not be read would lose it.
        EventLogger::Instance().Printf(0, "%s cannot be read (%s), record not added", path.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<char> bytes(existing.begin(), existing.end());
    // Records have no separators, so leftover bytes would shift each later record: two whole
    // records plus 3 bytes lose those 3.
    if (std::size_t broken = bytes.size() % sizeof(EnvLogRecord)) {
        EventLogger::Instance().Printf(0, "%s: dropped a broken record of %d bytes", path.c_str(),
                                       static_cast<int>(broken));
        bytes.resize(bytes.size() - broken);
    }
    const char* p = reinterpret_cast<const char*>(&record);
    bytes.insert(bytes.end(), p, p + sizeof record);
    return qvf::writeFileSafely(path, bytes.data(), bytes.size());
}

}  // namespace envlog
