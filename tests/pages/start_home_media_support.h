#pragma once
// What the start, home and media page tests share: a stand-in safety controller driver (its "Version",
// "Status" and "Teach" by name), the machine's safety state set in one call, and trace helpers.
#include <filesystem>
#include <string>
#include <vector>

#include "automation/qvfdrv.h"
#include "page_bench.h"

namespace pagetest {

// The safety controller as the start page calls it: the version it reports, the status lines it lists (as
// the driver does: a new array of 128 entries ended by a null, freed by the caller) and the teach calls.
class SafetyDriverModel : public QVFdrv {
public:
    int version = 1;
    std::vector<std::string> lines;
    int teaches = 0;
    int versionReads = 0;
    int Set(const char* name, const char* text, int value) override;
    int Get(const char* name, void* out, int axis) override;
};

// The machine's safety inputs the start page reads.
struct SafetyState {
    bool emergency = false, covers = false, rollCover = false;
    bool busStatus = true, operational = true, teach = false;
    bool restartEnabled = false, pauseRequest = false;
};
void SetSafety(const SafetyState& s);
// Back to a machine with nothing set and no safety driver.
void ClearSafety();

// The trace lines that start with prefix, in order.
std::vector<std::string> TraceLines(PageBench& bench, const std::string& prefix);
int CountTrace(PageBench& bench, const std::string& prefix);
// A file's bytes; empty when it cannot be read.
std::string FileBytes(const std::filesystem::path& path);

}  // namespace pagetest
