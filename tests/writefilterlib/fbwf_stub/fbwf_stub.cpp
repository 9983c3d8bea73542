// Stand-in for the file-based filter's library: keeps the filter state in memory and records commits.
#include <cstdint>
#include <string>

namespace {
// Zero means success. Any other value is returned by every filter function below, which then
// leaves the recorded state as it was.
std::uint32_t g_result = 0;
// Enabling and disabling change g_next alone, so an enabled filter reads as current 0, next 1.
std::uint32_t g_current = 0;
std::uint32_t g_next = 0;
std::u16string g_lastVolume;
std::u16string g_lastPath;
int g_commits = 0;
}  // namespace

extern "C" {

// Test controls.
void fbwfStubSetResult(std::uint32_t result) { g_result = result; }
int fbwfStubCommits() { return g_commits; }
// The pointer refers to the stored string and holds until the next successful commit or a reset.
const char16_t* fbwfStubLastVolume() { return g_lastVolume.c_str(); }
const char16_t* fbwfStubLastPath() { return g_lastPath.c_str(); }
void fbwfStubReset() {
    g_result = g_current = g_next = 0;
    g_lastVolume.clear();
    g_lastPath.clear();
    g_commits = 0;
}

// The failure check comes first, so the count and the last volume and path describe successful
// commits only.
std::uint32_t FbwfCommitFile(const char16_t* volume, const char16_t* path) {
    if (g_result) return g_result;
    g_lastVolume = volume;
    g_lastPath = path;
    ++g_commits;
    return 0;
}
std::uint32_t FbwfRestoreFile(const char16_t*, const char16_t*) { return g_result; }
std::uint32_t FbwfFindFirst(const char16_t*, void*, std::uint32_t*) { return g_result; }
std::uint32_t FbwfFindNext(void*, std::uint32_t*) { return g_result; }
#ifndef FBWF_STUB_INCOMPLETE
// Left out in the incomplete build, which gives a library that loads but lacks one entry point.
std::uint32_t FbwfFindClose() { return g_result; }
#endif
std::uint32_t FbwfEnableFilter() {
    if (!g_result) g_next = 1;
    return g_result;
}
std::uint32_t FbwfDisableFilter() {
    if (!g_result) g_next = 0;
    return g_result;
}
std::uint32_t FbwfIsFilterEnabled(std::uint32_t* current, std::uint32_t* next) {
    if (g_result) return g_result;
    *current = g_current;
    *next = g_next;
    return 0;
}
}
