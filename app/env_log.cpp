#include "app/env_log.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "frameworklib/core/app/safe_file.h"
#include "frameworklib/core/log/event_logger.h"

namespace envlog {

bool Append(const std::string& path, const EnvLogRecord& record) {
    std::vector<char> bytes;
    if (std::ifstream in(path, std::ios::binary); in)
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
