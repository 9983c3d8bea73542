#pragma once
// Helpers of the fuzz targets whose parsers read files: one scratch folder per process.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzutil {

// A folder of its own for this process, made on the first call. Memory-backed where there is one, since
// the readers' safe writes flush to disk and a disk flush per input would slow fuzzing to a crawl.
inline const std::string& scratch() {
    static const std::string folder = [] {
        char pattern[] = "/dev/shm/qvfuzz-XXXXXX";
        char fallback[] = "/tmp/qvfuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) made = ::mkdtemp(fallback);
        if (!made) std::abort();
        return std::string(made);
    }();
    return folder;
}

inline std::string writeScratch(const std::string& name, std::string_view bytes) {
    std::string path = scratch() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
    return path;
}

// Splits the input at each separator byte, so that one input gives several fields.
inline std::vector<std::string> fields(const std::uint8_t* data, std::size_t size, char separator) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (static_cast<char>(data[i]) == separator) out.emplace_back();
        else out.back().push_back(static_cast<char>(data[i]));
    }
    return out;
}

}  // namespace fuzzutil
