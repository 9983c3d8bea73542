/*
 * Turns drive-letter paths into local folder paths. The letter picks a slot in a root table that
 * all threads share under one mutex. An empty slot falls back to an environment variable and then
 * to a built-in folder, looked up again on each call.
 */
#include "platform/drives/drive_map.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace qv::platform {
namespace {

constexpr char kFirst = 'C';
constexpr char kLast = 'J';

std::mutex& driveMutex() {
    static std::mutex m;
    return m;
}

// Slot letter - kFirst holds the folder, so 'C' is 0 and 'J' is 7; hold driveMutex while touching
// it.
std::array<std::string, kLast - kFirst + 1>& roots() {
    static std::array<std::string, kLast - kFirst + 1> r;
    return r;
}

std::string defaultRoot(char letter) {
    std::string var = std::string("QV_DRIVE_") + letter;
    if (const char* v = std::getenv(var.c_str()); v && *v) return v;
    if (letter == 'C') return ".";
    return std::string("/media/") + letter;
}

}  // namespace

bool hasDriveLetter(const std::string& path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

bool isMappedDrive(char letter) {
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    return letter >= kFirst && letter <= kLast;
}

void setDriveRoot(char letter, const std::string& folder) {
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    if (letter < kFirst || letter > kLast) return;
    std::lock_guard lock(driveMutex());
    roots()[static_cast<std::size_t>(letter - kFirst)] = folder;
}

std::string mapDrivePath(const std::string& path) {
    std::string p = path;
    for (char& c : p)
        if (c == '\\') c = '/';
    if (!hasDriveLetter(p)) return p;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    if (letter < kFirst || letter > kLast) return p;
    std::string root;
    {
        // Copy the root out so the lock isn't held during the environment lookup and string work.
        std::lock_guard lock(driveMutex());
        root = roots()[static_cast<std::size_t>(letter - kFirst)];
    }
    if (root.empty()) root = defaultRoot(letter);
    // "D:\logs\a" and "D:logs/a" both leave "logs/a", giving "/media/D/logs/a" by default.
    std::string rest = p.substr(2);
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    if (rest.empty()) return root;
    if (root.back() != '/') root += '/';
    return root + rest;
}

}  // namespace qv::platform
