#include "printengine/head_parameters.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "machine/machine_env.h"
#include "machine/machine_parameters.h"
#include "printengine/qvhc_link.h"

namespace printengine {

int DefaultHeadPort(int model, int i, int j) {
    if (model == 3) return 10 * (i / 2 + 1) + (i % 2) + 1 + 2 * j;
    return 10 * (j + 1) + i + 1;
}

int DefaultHeadOffset(int model, int i, int j) {
    switch (model) {
    case 0:
    case 2: return 74 * i + (j % 2 == 0 ? 37 : 0);
    case 1:
    case 5: return 50 * i;
    case 3:
    case 6: return 74 * i + (j % 2 == 1 ? 37 : 0);
    case 4:
    case 7:
    case 10:
    case 14: return 55 * (i / 2);
    case 8: return 60 * (i / 4);
    case 9: return 55 * i;
    case 11: return 45 * i;
    case 12: return 80 * i + 147 * (i / 4) + (j % 2 == 1 ? 40 : 0);
    case 13: return 80 * i + (j % 2 == 1 ? 40 : 0);
    default: return 0;
    }
}

}  // namespace printengine

namespace {
using Row = ParmDeclaration;

constexpr Row kRows[] = {
    {"HeadsLayout.NumberOfColors", 1, 8, 8},
    {"HeadsLayout.HeadsPerColor", 1, 1, 8},
    {"HeadsLayout.NumberOfHeads", 1, 1, 2},
    {"HeadsLayout.Fire6Interval", 0, 256, 65000},
    {"HeadsLayout.Fire6Duration", 1, 1, 1000},
    {"HeadsLayout.Fire6Density", 0, 0, 4},
    {"HeadsLayout.Fire6Pulses", 0, 0, 4},
    {"Status.BoardsPower", 0, 1, 1},
    {"HeadsParms.XT.CLK1_40Mhz", 0, 0, 1},
    {"InkSupply.Spitting.ClockDiv", 0, 0, 1e9},
    {"InkSupply.Spitting.OnIdleCount", 0, 0, 1e9},
    {"InkSupply.Spitting.OnIdleDot", 0, 0, 1e9},
    {"InkSupply.Spitting.OnPrintEnable", 0, 0, 1},
    {"InkSupply.Spitting.OnPrintCount", 0, 0, 1e9},
    {"InkSupply.Spitting.OnPrintDot", 0, 0, 1e9},
    {"InkSupply.Spitting.OnPrintPowerCount", 0, 0, 1e9},
    {"Settings.HeadsElapsedFromOn", 0, 0, 1e9},
    {"Motion.Carriage.EncoderResolution", 1, 2540, 100000},
    {"Motion.Carriage.CappingPosition", -1e9, 0, 1e9},
    {"Motion.Carriage.PrintingWidth", 0, 3200, 10000},
    {"Motion.Belt.EncoderResolution", 1, 10000, 1e6},
    {"Status.PrintWidth", 0, 3200, 10000},
    {"Settings.Belt.ShadedPassSize", 0, 0, 256},
    {"Settings.Belt.VuzurUvizOffset", 0, 0, 2656},
    {"HeadsLayout.DGHsequence", 0, 0, 1},
    {"HeadsLayout.ForceDualCMYK", 0, 0, 1},
    {"HeadsLayout.DisableNozzles.Bottom", 0, 0, 256},
    {"InkSet.EnableDualCMYKmode", 0, 0, 1},
    {"Settings.EventLog.EnableLog", 0, 0, 1},
    {"Settings.EventLog.CreateIdlePrintJob", 0, 0, 1},
    {"InkSupply.Spitting.OnPrintSpace", 0, 0, 1e6},
    {"HeadsAlignment.EnableReverseAlignment", 0, 0, 1},
    {"Motion.Carriage.PrintingPosition", -500000, 0, 1000000},
    {"Status.PrintStart", -1e6, 0, 1e6},
    {"Settings.HeadsHeaterTimeout", 0, 5, 1440},
    {"InkSupply.Cleaning.SoftCleanInkUsage", 0, 1, 30},
    {"InkSupply.Cleaning.CleanigInkUsage", 0, 3, 30},
    {"InkSupply.Cleaning.StrongPurgeInkUsage", 0, 5, 30},
};

std::deque<std::string>& ownedKeys() {
    static std::deque<std::string> keys;  // the parameters keep pointers to their names
    return keys;
}

const char* owned(const char* format, int colour, int row) {
    char key[80];
    std::snprintf(key, sizeof key, format, colour + 1, row + 1);
    ownedKeys().emplace_back(key);
    return ownedKeys().back().c_str();
}
}  // namespace

void DeclareHeadParameters() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    DeclareMissing(kRows);
    const int model = ModelCode();
    std::vector<ParmDeclaration> layout;
    for (int i = 0; i < printengine::kLayoutColumns; ++i)
        for (int j = 0; j < printengine::kLayoutRows; ++j) {
            layout.push_back({owned("HeadsLayout.Color%dRow%d.Port", i, j), 0,
                              static_cast<double>(printengine::DefaultHeadPort(model, i, j)), 100});
            layout.push_back({owned("HeadsLayout.Color%dRow%d.Offset", i, j), 0,
                              static_cast<double>(printengine::DefaultHeadOffset(model, i, j)), 1000});
            layout.push_back({owned("HeadsAlignment.Color%dRow%d.ForwardAlignment", i, j), -500, 0, 500});
            layout.push_back({owned("HeadsAlignment.Color%dRow%d.ReverseAlignment", i, j), -500, 0, 500});
            layout.push_back({owned("HeadsParms.Color%dRow%d.StdSpeed.XT", i, j), 0, 0, 9});
            layout.push_back({owned("HeadsParms.Color%dRow%d.HiSpeed.XT", i, j), 0, 0, 9});
        }
    for (int i = 0; i < printengine::kLayoutColumns; ++i)
        layout.push_back({owned("InkSupply.Color%d.TargetTemperature", i, 0), 0, 32, 55});
    DeclareMissing(layout);
}
