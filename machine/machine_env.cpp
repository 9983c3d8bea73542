#include "machine/machine_env.h"

#include "app/app_options.h"
#include "app/kvr_app.h"
#include "app/machine_model.h"
#include "frameworklib/core/parm/qvfparm.h"

int ModelCode() { return MachineModelCode; }

bool IsLegacyCappingModel() { return ModelCode() <= 2; }

bool IsWasherModel() {
    int m = ModelCode();
    return m <= 6 || m == 12 || m == 13;
}

bool IsBuiltinRollModel() {
    int m = ModelCode();
    return m == 8 || m == 10 || m == 11 || m == 14;
}

bool IsWiperDriveModel() { return ModelCode() >= 10 && ModelCode() <= 14; }

// The application's switches are whole arguments: "-uv" is not found in "-uvx" or in a path.
bool ControllerSimulation() { return AppHasOption("-no_ctrl"); }
bool HeadsSimulation() { return AppHasOption("-no_heads"); }
bool NoMotion() { return AppHasOption("-no_motion"); }
bool UvOption() { return AppHasOption("-uv"); }

double ParmValue(const char* key) { return QVFparm::Find(key)->Value(); }

int ParmInt(const char* key) { return static_cast<int>(*QVFparm::Find(key)); }

double ParmValueById(std::int32_t id) { return ParmRegistry.Get(id)->Value(); }

namespace {
int toCounts(double mm, const char* resolution) { return static_cast<int>(mm * ParmValue(resolution) / 25.4); }
}  // namespace

int XMm(double mm) { return toCounts(mm, "Motion.Carriage.EncoderResolution"); }
int ZMm(double mm) { return toCounts(mm, "Motion.CarriageHeight.EncoderResolution"); }
int BeltMm(double mm) { return toCounts(mm, "Motion.Belt.EncoderResolution"); }
