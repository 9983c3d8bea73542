#include "app/data/env_log.h"

#include "app/data/record_file.h"

namespace envlog {

bool Append(const std::string& path, const EnvLogRecord& record) {
    return datafile::Append(path, &record, sizeof record) >= 0;
}

}  // namespace envlog
