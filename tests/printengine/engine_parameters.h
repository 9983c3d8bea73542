/*
 * Fills the parameter registry with the keys the print engine looks up, so that tests run without
 * the application's tables. DeclareMissing takes a test's own list; DeclareEngineParameters takes
 * a fixed table, two optional idle spitting keys and then keys generated for each column and row
 * of the head layout. Both skip a key that is already declared, so the first declaration wins and
 * the calls can be repeated or combined. The machine model is read during the call and picks the
 * default ports and offsets, so it has to be set before. EngineApp declares after it has reset the
 * registry and before it loads.
 */
#pragma once
// The print-engine tests' own parameters: the keys the engine reads, as plain doubles with the small defaults
// these tests were written for (the program declares the application's tables instead). The head layout's
// ports and offsets follow the machine model.
#include <cstdio>
#include <span>
#include <string>

#include "frameworklib/core/parm/qvfparm.h"
#include "machine/machine_env.h"
#include "printengine/qvhc_link.h"

namespace engine_test {

// A parameter a test declares: its key, range and default.
struct ParmDeclaration {
    // The default stands between the bounds, in the order the QVFparm constructor is given them.
    const char* key;
    double min, def, max;
};
// Declares each of them that is not declared yet; the registry owns what it declares.
inline void DeclareMissing(std::span<const ParmDeclaration> parameters) {
    for (const ParmDeclaration& r : parameters) {
        // FindDeclared answers an unknown key with the address of ParmFallback, so any other
        // address means that the key exists.
        if (QVFparm::FindDeclared(r.key) != &ParmFallback) continue;
        KeepParmInRegistry(new QVFparm(PARM_DOUBLE, r.key, r.min, r.def, r.max, nullptr, 0, "%g"));
    }
}

// A port code holds the controller in its tens and the board in its units, both counted from 1,
// while i (colour) and j (row) count from 0.
inline int DefaultHeadPort(int model, int i, int j) {
    // Two colours share a controller and each row takes the next pair of boards: i = 5, j = 1
    // gives 30 + 1 + 1 + 2 = 34, controller 3, board 4.
    if (model == 3) return 10 * (i / 2 + 1) + (i % 2) + 1 + 2 * j;
    // Here a row has its own controller and the colour picks the board: i = 5, j = 1 gives 26.
    return 10 * (j + 1) + i + 1;
}

// Where j is tested, every second row is shifted. Models 0 and 2 shift the even j, models 3 and 6
// the odd: for i = 2, j = 0 the first pair gives 148 + 37 = 185, the second 148.
inline int DefaultHeadOffset(int model, int i, int j) {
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
    // The integer division gives neighbouring colours one offset: i = 4 and i = 5 both get 110.
    // Model 8 does the same in groups of four.
    case 14: return 55 * (i / 2);
    case 8: return 60 * (i / 4);
    case 9: return 55 * i;
    case 11: return 45 * i;
    // A further gap follows each four colours: i = 5, j = 1 gives 400 + 147 + 40 = 587.
    case 12: return 80 * i + 147 * (i / 4) + (j % 2 == 1 ? 40 : 0);
    case 13: return 80 * i + (j % 2 == 1 ? 40 : 0);
    default: return 0;
    }
}

// Declares each key that is not declared yet, with the machine's idle spitting switches when asked; the
// registry owns what it declares.
inline void DeclareEngineParameters(bool withMachine = false) {
    struct Row {
        const char* key;
        double min, def, max;
    };
    static constexpr Row kRows[] = {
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
    auto declare = [](const char* key, double min, double def, double max) {
        if (QVFparm::FindDeclared(key) != &ParmFallback) return;
        KeepParmInRegistry(new QVFparm(PARM_DOUBLE, key, min, def, max, nullptr, 0, "%g"));
    };
    for (const Row& r : kRows) declare(r.key, r.min, r.def, r.max);
    // Unless a test declares these two keys itself, SetParm on them fails its assertion when
    // withMachine is false.
    if (withMachine) {
        declare("InkSupply.Spitting.OnIdleEnable", 0, 0, 1);
        declare("InkSupply.Spitting.OnIdleFreq", 0, 0, 1e9);
    }
    const int model = ModelCode();
    // Turns indices from 0 into the names' numbers from 1: (0, 1) gives Color1Row2. A format with
    // a single number ignores the second argument, which the temperature keys below rely on.
    auto key = [](const char* format, int i, int j) {
        char text[80];
        std::snprintf(text, sizeof text, format, i + 1, j + 1);
        return std::string(text);
    };
    // Covers the whole layout and not just the colours in use, so a test can raise the number of
    // colours later.
    for (int i = 0; i < printengine::kLayoutColumns; ++i)
        for (int j = 0; j < printengine::kLayoutRows; ++j) {
            declare(key("HeadsLayout.Color%dRow%d.Port", i, j).c_str(), 0, DefaultHeadPort(model, i, j), 100);
            declare(key("HeadsLayout.Color%dRow%d.Offset", i, j).c_str(), 0, DefaultHeadOffset(model, i, j), 1000);
            declare(key("HeadsAlignment.Color%dRow%d.ForwardAlignment", i, j).c_str(), -500, 0, 500);
            declare(key("HeadsAlignment.Color%dRow%d.ReverseAlignment", i, j).c_str(), -500, 0, 500);
            declare(key("HeadsParms.Color%dRow%d.StdSpeed.XT", i, j).c_str(), 0, 0, 9);
            declare(key("HeadsParms.Color%dRow%d.HiSpeed.XT", i, j).c_str(), 0, 0, 9);
        }
    for (int i = 0; i < printengine::kLayoutColumns; ++i)
        declare(key("InkSupply.Color%d.TargetTemperature", i, 0).c_str(), 0, 32, 55);
}

}  // namespace engine_test
