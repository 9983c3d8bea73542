#include "frameworklib/core/net/net_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "corelib/exception.h"

namespace qvf::net {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_sources{"QVF"};
std::function<void(const std::string&, const std::string&)> g_watcher;

}  // namespace

std::int32_t registerLogSource(const char* name) {
    std::lock_guard lock(g_mutex);
    std::string key = std::string(name ? name : "").substr(0, 15);
    for (size_t i = 1; i < g_sources.size(); ++i)
        if (g_sources[i] == key) return static_cast<std::int32_t>(i);
    if (g_sources.size() >= 64) return 0;
    g_sources.push_back(key);
    return static_cast<std::int32_t>(g_sources.size() - 1);
}

void logLine(std::int32_t source, const char* format, ...) {
    char text[120];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    std::function<void(const std::string&, const std::string&)> watcher;
    std::string name;
    {
        std::lock_guard lock(g_mutex);
        name = source >= 0 && static_cast<size_t>(source) < g_sources.size() ? g_sources[source] : "QVF";
        watcher = g_watcher;
    }
    if (watcher)
        watcher(name, text);
    else
        qv::debugOutput(name + ": " + text);
}

void setLogWatcher(std::function<void(const std::string&, const std::string&)> watcher) {
    std::lock_guard lock(g_mutex);
    g_watcher = std::move(watcher);
}

}  // namespace qvf::net
