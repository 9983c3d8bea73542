#include "machine/machine_env.h"

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "state/app_options.h"
#include "state/machine_model.h"

int ModelCode() { return MachineModelCode; }

bool IsLegacyCappingModel() { return ModelTraits().legacyCapping; }
bool IsWasherModel() { return ModelTraits().washer; }
bool IsBuiltinRollModel() { return ModelTraits().builtinRolls; }
bool IsWiperDriveModel() { return ModelTraits().wiperDrive; }

// The application's switches are whole arguments: "-uv" is not found in "-uvx" or in a path.
bool ControllerSimulation() { return AppHasOption("-no_ctrl"); }
bool HeadsSimulation() { return AppHasOption("-no_heads"); }
bool NoMotion() { return AppHasOption("-no_motion"); }
bool UvOption() { return AppHasOption("-uv"); }

namespace {

std::mutex missesMutex;
std::set<std::string, std::less<>> missedKeys;
std::set<std::int32_t> missedIds;

// A key or id the machine reads that nothing declared (a typo, a declaration missing from the tables) reads as 0
// and is named once in the log. Before the files load a declared key is not found yet: that is no miss. A miss
// seen before allocates nothing (the automation cycle may read it every pass).
QVFparm* reportedMiss(QVFparm* parm, const char* key, std::int32_t id) {
    if (parm != &ParmFallback) return parm;
    if (key && QVFparm::FindDeclared(key) != &ParmFallback) return parm;
    {
        std::lock_guard lock(missesMutex);
        if (key ? missedKeys.contains(std::string_view(key)) : missedIds.contains(id)) return parm;
        if (key) missedKeys.emplace(key);
        else missedIds.insert(id);
    }
    auto& log = EventLogger::Instance();
    const std::int32_t source = log.RegisterSource("Parms");
    if (key) log.Printf(source, "parameter %s read but not declared: 0 taken", key);
    else log.Printf(source, "parameter id %d read but not declared: 0 taken", static_cast<int>(id));
    return parm;
}

}  // namespace

double ParmValue(const char* key) { return reportedMiss(QVFparm::Find(key), key, 0)->Value(); }

int ParmInt(const char* key) { return static_cast<int>(*reportedMiss(QVFparm::Find(key), key, 0)); }

double ParmValueById(std::int32_t id) { return reportedMiss(ParmRegistry.Get(id), nullptr, id)->Value(); }

std::vector<std::string> ParmsReadUndeclared() {
    std::lock_guard lock(missesMutex);
    std::vector<std::string> out(missedKeys.begin(), missedKeys.end());
    for (std::int32_t id : missedIds) out.push_back("id " + std::to_string(id));
    return out;
}

namespace {
int toCounts(double mm, const char* resolution) { return static_cast<int>(mm * ParmValue(resolution) / 25.4); }
}  // namespace

int XMm(double mm) { return toCounts(mm, "Motion.Carriage.EncoderResolution"); }
int ZMm(double mm) { return toCounts(mm, "Motion.CarriageHeight.EncoderResolution"); }
int BeltMm(double mm) { return toCounts(mm, "Motion.Belt.EncoderResolution"); }
