#include "frameworklib/core/app/safe_file.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "frameworklib/core/system/write_filter.h"

namespace qvf {

bool writeFileSafely(const std::string& path, const void* data, std::size_t size) {
    std::string temp = path + ".new";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return false;
    bool ok = (size == 0 || std::fwrite(data, 1, size, f) == size) && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
    std::error_code ec;
    if (ok) std::filesystem::rename(temp, path, ec);
    if (!ok || ec) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    return commitFile(path);
}

bool commitFile(const std::string& path) { return WriteFilterCommit(path); }

}  // namespace qvf
