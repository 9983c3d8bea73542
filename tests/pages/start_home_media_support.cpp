/*
 * Puts the machine's global safety state to known values, answers driver calls from plain fields,
 * and reads results back from the trace or from files. SetSafety overwrites every field it covers,
 * so nothing of an earlier call remains. A test using the driver model sets Plotter().SafetyPlc
 * itself, after ClearSafety, which nulls it.
 */
#include "start_home_media_support.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "drivers/flexi.h"
#include "machine/models/belt_machine.h"
#include "machine/plotter.h"
#include "pages/startup_page.h"

namespace pagetest {

int SafetyDriverModel::Set(const char* name, const char* text, int value) {
    if (name && std::strcmp(name, "Teach") == 0) ++teaches;
    return 1;
}

int SafetyDriverModel::Get(const char* name, void* out, int axis) {
    if (!name || !out) return 0;
    if (std::strcmp(name, "Version") == 0) {
        ++versionReads;
        *static_cast<int*>(out) = version;
        return 1;
    }
    if (std::strcmp(name, "Status") == 0) {
        // The parentheses zero the array, so the entry after the last line ends the list; the
        // pointers stay valid only while lines is unchanged.
        auto* list = new const char*[flexi::kStatusEntries]();
        // One entry is kept for the null: of 200 lines, 127 fit into the 128 entries.
        for (std::size_t i = 0; i < lines.size() && i + 1 < static_cast<std::size_t>(flexi::kStatusEntries); ++i)
            list[i] = lines[i].c_str();
        *static_cast<const char***>(out) = list;
        return 1;
    }
    return 0;
}

void SetSafety(const SafetyState& s) {
    PLOTTER& m = Plotter();
    m.EmergencyStop = s.emergency;
    m.CoversOpen = s.covers;
    m.MediaFeed.ProtectionStatus = s.rollCover;
    m.SafetyGatewayStatus = s.busStatus;
    m.SafetyGatewayOperational = s.operational;
    m.SafetyPauseRequest = s.pauseRequest;
    BeltMachine().TeachRequired = s.teach;
    BeltMachine().RestartEnabled = s.restartEnabled;
}

void ClearSafety() {
    // The defaults are not all false: busStatus and operational become true.
    SetSafety({});
    Plotter().SafetyPlc = nullptr;
    for (SafetyUnitRecord& unit : SafetyUnits) {
        unit.flags = 0;
        unit.text = nullptr;
        for (auto& cause : unit.causes) cause = nullptr;
    }
}

std::vector<std::string> TraceLines(PageBench& bench, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : bench.Trace().Lines())
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

int CountTrace(PageBench& bench, const std::string& prefix) {
    return static_cast<int>(TraceLines(bench, prefix).size());
}

std::string FileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that fails to open yields no characters, so missing and empty files look alike.
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace pagetest
