/*
 * Turns a fixed table of print modes into what the current machine can offer. PRINTMODE_Init fills
 * PrintModeTable from kModeRows, completes passes and labels once, and filters the rows by mask
 * into PrintModeList. From that list it builds the operator's choices in a set order, since the
 * chosen mode decides which directions and levels exist. Stored choices that no longer fit are
 * corrected on the way, and the head banks are set at the end. The state lives in Modes(), and
 * init, reset and name lookup hold the mode mutex.
 */
#include "printengine/print_modes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/parameters/choice_lists.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/machine_env.h"
#include "printengine/head_init.h"
#include "state/machine_model.h"

namespace {
// One mode as written in the source; entryOf makes a PrintModeEntry of it. name is what the label
// shows and repeats, as A2 does for A2, A2HQ and 2QA2, while idText tells such rows apart. The ids
// of the test rows repeat too, but their masks let just one group of four onto a machine.
struct ModeRow {
    const char* name;
    const char* idText;
    std::uint16_t x, y;
    std::uint8_t passes, levelCode, hq, speed, directionLimit, ink;
    std::uint8_t levelMap[3];
    // Two groups of bits, and a row needs a hit in both. 0x40 and 0x80 stand for a machine with
    // and without the UV option. The rest is the head-row factor (0x01, 0x02, 0x04), no dual CMYK
    // (0x08), dual CMYK (0x10), or dual CMYK with factor 2 (0x20). So 0x88 is offered without UV
    // and without dual CMYK, and 0xC1 with or without UV at factor 1.
    std::uint8_t mask;
    const char* label;
};

// Order matters. The test rows must stay last, because completeTable and the mode choices stop at
// the first one they meet. The operator's mode is stored as an index into the filtered list, so a
// row put in the middle shifts the meaning of the indexes after it. kPrintModeCount must match the
// rows: a missing one would leave a null idText for PrintModeId to read.
constexpr ModeRow kModeRows[printengine::kPrintModeCount] = {
    {"@s", "2Q@s", 600, 300, 0, 3, 0, 2, 1, 18, {1, 3, 4}, 0xA0, ""},
    {"@", "@", 300, 600, 1, 3, 0, 2, 1, 18, {1, 3, 4}, 0x88, ""},
    {"@2", "@2", 300, 600, 2, 3, 0, 2, 1, 18, {1, 3, 4}, 0x88, ""},
    {"@3", "@3", 300, 600, 3, 3, 0, 2, 1, 18, {1, 3, 4}, 0x88, ""},
    {"@4", "@4", 300, 600, 4, 3, 0, 2, 1, 18, {1, 3, 4}, 0x88, ""},
    {"As", "2QAs", 1200, 300, 0, 3, 0, 1, 1, 12, {0, 0, 0}, 0xA0, ""},
    {"A", "A", 600, 600, 1, 3, 0, 1, 1, 12, {0, 0, 0}, 0x88, ""},
    {"A2", "A2", 600, 600, 2, 3, 0, 3, 1, 12, {0, 0, 0}, 0x88, ""},
    {"A2", "A2HQ", 600, 600, 2, 3, 1, 1, 1, 12, {0, 0, 0}, 0x88, ""},
    {"A3", "A3", 600, 600, 3, 3, 0, 1, 1, 12, {0, 0, 0}, 0x88, ""},
    {"A4", "A4", 600, 600, 4, 3, 0, 3, 1, 12, {0, 0, 0}, 0x88, ""},
    {"A4", "A4HQ", 600, 600, 4, 3, 1, 1, 1, 12, {0, 0, 0}, 0x88, ""},
    {"A", "2QA", 600, 600, 1, 3, 0, 3, 1, 12, {0, 0, 0}, 0x90, ""},
    {"A2", "2QA2", 600, 600, 2, 3, 0, 3, 1, 12, {0, 0, 0}, 0x90, ""},
    {"A3", "2QA3", 600, 600, 3, 3, 0, 3, 1, 12, {0, 0, 0}, 0x90, ""},
    {"A4", "2QA4", 600, 600, 4, 3, 0, 3, 1, 12, {0, 0, 0}, 0x90, ""},
    {"Bs", "2QBs", 1200, 300, 0, 3, 0, 0, 1, 18, {0, 0, 0}, 0xA0, ""},
    {"B", "B", 600, 600, 1, 3, 0, 0, 1, 18, {0, 0, 0}, 0x88, ""},
    {"B2", "B2", 600, 600, 2, 3, 0, 2, 1, 18, {0, 0, 0}, 0x88, ""},
    {"B2", "B2HQ", 600, 600, 2, 3, 1, 0, 1, 18, {0, 0, 0}, 0x88, ""},
    {"B3", "B3", 600, 600, 3, 3, 0, 0, 1, 18, {0, 0, 0}, 0x88, ""},
    {"B4", "B4", 600, 600, 4, 3, 0, 2, 1, 18, {0, 0, 0}, 0x88, ""},
    {"B4", "B4HQ", 600, 600, 4, 3, 1, 0, 1, 18, {0, 0, 0}, 0x88, ""},
    {"B", "2QB", 600, 600, 1, 3, 0, 2, 1, 18, {0, 0, 0}, 0x90, ""},
    {"B2", "2QB2", 600, 600, 2, 3, 0, 2, 1, 18, {0, 0, 0}, 0x90, ""},
    {"B3", "2QB3", 600, 600, 3, 3, 0, 2, 1, 18, {0, 0, 0}, 0x90, ""},
    {"B4", "2QB4", 600, 600, 4, 3, 0, 2, 1, 18, {0, 0, 0}, 0x90, ""},
    {"C", "C", 600, 600, 2, 7, 0, 1, 2, 24, {1, 2, 3}, 0x88, ""},
    {"C2", "C2", 600, 600, 4, 7, 0, 3, 1, 24, {1, 2, 3}, 0x88, ""},
    {"C2", "C2HQ", 600, 600, 4, 7, 1, 1, 1, 24, {1, 2, 3}, 0x88, ""},
    {"C3", "C3", 600, 600, 6, 7, 0, 1, 1, 24, {1, 2, 3}, 0x88, ""},
    {"C4", "C4", 600, 600, 8, 7, 0, 3, 1, 24, {1, 2, 3}, 0x88, ""},
    {"C4", "C4HQ", 600, 600, 8, 7, 1, 1, 1, 24, {1, 2, 3}, 0x88, ""},
    {"C", "2QC", 600, 600, 1, 7, 0, 1, 2, 24, {1, 2, 3}, 0x90, ""},
    {"C2", "2QC2", 600, 600, 2, 7, 0, 3, 1, 24, {1, 2, 3}, 0x90, ""},
    {"C4", "2QC4", 600, 600, 4, 7, 0, 3, 1, 24, {1, 2, 3}, 0x90, ""},
    {"D", "D", 600, 600, 2, 8, 0, 0, 2, 36, {1, 3, 4}, 0x88, ""},
    {"D2", "D2", 600, 600, 4, 8, 0, 2, 1, 36, {1, 3, 4}, 0x88, ""},
    {"D2", "D2HQ", 600, 600, 4, 8, 1, 0, 1, 36, {1, 3, 4}, 0x88, ""},
    {"D3", "D3", 600, 600, 6, 8, 0, 0, 1, 36, {1, 3, 4}, 0x88, ""},
    {"D4", "D4", 600, 600, 8, 8, 0, 2, 1, 36, {1, 3, 4}, 0x88, ""},
    {"D4", "D4HQ", 600, 600, 8, 8, 1, 0, 1, 36, {1, 3, 4}, 0x88, ""},
    {"D", "2QD", 600, 600, 1, 8, 0, 0, 2, 36, {1, 3, 4}, 0x90, ""},
    {"D2", "2QD2", 600, 600, 2, 8, 0, 2, 1, 36, {1, 3, 4}, 0x90, ""},
    {"D4", "2QD4", 600, 600, 4, 8, 0, 2, 1, 36, {1, 3, 4}, 0x90, ""},
    {"E", "E", 600, 600, 3, 9, 0, 1, 1, 36, {1, 2, 3}, 0x88, ""},
    {"E2", "E2", 600, 600, 6, 9, 0, 3, 1, 36, {1, 2, 3}, 0x88, ""},
    {"F", "F", 600, 600, 4, 12, 0, 1, 1, 48, {1, 2, 3}, 0x88, ""},
    {"G", "G", 600, 600, 3, 10, 0, 0, 1, 54, {1, 3, 4}, 0x88, ""},
    {"H", "H", 600, 600, 4, 15, 0, 0, 1, 72, {1, 3, 4}, 0x88, ""},
    {"U", "U", 600, 600, 1, 3, 0, 0, 1, 14, {1, 3, 4}, 0x48, ""},
    {"U2", "U2", 600, 600, 2, 3, 0, 2, 1, 14, {1, 3, 4}, 0x48, ""},
    {"U2", "U2HQ", 600, 600, 2, 3, 1, 0, 1, 14, {1, 3, 4}, 0x48, ""},
    {"U3", "U3", 600, 600, 3, 3, 0, 0, 1, 14, {1, 3, 4}, 0x48, ""},
    {"U4", "U4", 600, 600, 4, 3, 0, 2, 1, 14, {1, 3, 4}, 0x48, ""},
    {"U4", "U4HQ", 600, 600, 4, 3, 1, 0, 1, 14, {1, 3, 4}, 0x48, ""},
    {"U", "2QU", 600, 600, 1, 3, 0, 2, 1, 14, {1, 3, 4}, 0x50, ""},
    {"U2", "2QU2", 600, 600, 2, 3, 0, 2, 1, 14, {1, 3, 4}, 0x50, ""},
    {"U3", "2QU3", 600, 600, 3, 3, 0, 2, 1, 14, {1, 3, 4}, 0x50, ""},
    {"U4", "2QU4", 600, 600, 4, 3, 0, 2, 1, 14, {1, 3, 4}, 0x50, ""},
    {"V", "V", 600, 600, 2, 5, 0, 0, 2, 28, {1, 3, 4}, 0x48, ""},
    {"V2", "V2", 600, 600, 4, 5, 0, 2, 1, 28, {1, 3, 4}, 0x48, ""},
    {"V2", "V2HQ", 600, 600, 4, 5, 1, 0, 1, 28, {1, 3, 4}, 0x48, ""},
    {"V3", "V3", 600, 600, 6, 5, 0, 0, 1, 28, {1, 3, 4}, 0x48, ""},
    {"V4", "V4", 600, 600, 8, 5, 0, 2, 1, 28, {1, 3, 4}, 0x48, ""},
    {"V4", "V4HQ", 600, 600, 8, 5, 1, 0, 1, 28, {1, 3, 4}, 0x48, ""},
    {"V", "2QV", 600, 600, 1, 5, 0, 0, 2, 28, {1, 3, 4}, 0x50, ""},
    {"V2", "2QV2", 600, 600, 2, 5, 0, 2, 1, 28, {1, 3, 4}, 0x50, ""},
    {"V4", "2QV4", 600, 600, 4, 5, 0, 2, 1, 28, {1, 3, 4}, 0x50, ""},
    {"W", "W", 600, 600, 3, 8, 0, 0, 1, 42, {1, 3, 4}, 0x48, ""},
    {"W2", "W2", 600, 600, 6, 8, 0, 2, 1, 42, {1, 3, 4}, 0x48, ""},
    {"X", "X", 600, 600, 4, 10, 0, 0, 1, 56, {1, 3, 4}, 0x48, ""},
    {"T1", "T1", 600, 600, 1, 4, 0, 0, 1, 18, {0, 0, 0}, 0xC1, "SinglePass Test StdSpeed"},
    {"T2", "T2", 600, 600, 1, 4, 0, 1, 1, 12, {0, 0, 0}, 0xC1, "SinglePass Test HiSpeed"},
    {"T3", "T3", 300, 600, 1, 4, 0, 2, 1, 18, {0, 0, 0}, 0xC1, "SinglePass Test FastSpeed"},
    {"T4", "T4", 300, 600, 1, 4, 0, 3, 1, 12, {0, 0, 0}, 0xC1, "SinglePass Test MaxSpeed"},
    {"T1", "T1", 600, 300, 1, 4, 0, 0, 1, 18, {0, 0, 0}, 0x82, "SinglePass Test StdSpeed"},
    {"T2", "T2", 600, 300, 1, 4, 0, 1, 1, 12, {0, 0, 0}, 0x82, "SinglePass Test HiSpeed"},
    {"T3", "T3", 300, 300, 1, 4, 0, 2, 1, 18, {0, 0, 0}, 0x82, "SinglePass Test FastSpeed"},
    {"T4", "T4", 300, 300, 1, 4, 0, 3, 1, 12, {0, 0, 0}, 0x82, "SinglePass Test MaxSpeed"},
    {"T1", "T1", 600, 150, 1, 4, 0, 0, 1, 12, {0, 0, 0}, 0x84, "SinglePass Test StdSpeed"},
    {"T2", "T2", 600, 150, 1, 4, 0, 1, 1, 18, {0, 0, 0}, 0x84, "SinglePass Test HiSpeed"},
    {"T3", "T3", 300, 150, 1, 4, 0, 2, 1, 18, {0, 0, 0}, 0x84, "SinglePass Test FastSpeed"},
    {"T4", "T4", 300, 150, 1, 4, 0, 3, 1, 18, {0, 0, 0}, 0x84, "SinglePass Test MaxSpeed"},
};

// The name still points at the row's string literal, which lives as long as the program. The label
// is copied into the entry's own buffer, cut to fit if need be, and stays empty for ordinary modes
// until completeTable writes it.
PrintModeEntry entryOf(const ModeRow& r) {
    PrintModeEntry e{r.name, printengine::PrintModeId(r.idText), r.x, r.y, r.passes, r.levelCode, r.hq, r.speed,
                     r.directionLimit, r.ink, {r.levelMap[0], r.levelMap[1], r.levelMap[2]}, r.mask, {}};
    std::snprintf(e.label, sizeof e.label, "%s", r.label);
    return e;
}

// These are aliases into the engine's ModesPart: assigning to one changes the shared state, not a
// copy.
bool& labelled = printengine::Modes().labelled;
std::vector<std::string>& modeChoices = printengine::Modes().modeChoices;
std::vector<std::string>& directionChoices = printengine::Modes().directionChoices;
std::vector<std::string>& levelChoices = printengine::Modes().levelChoices;
std::vector<printengine::ActiveRowsChoice>& rowChoices = printengine::Modes().rowChoices;
int& workers = printengine::Modes().workers;

// Class 2 has two names, because completeTable folds class 3 into it on models without FastSpeed;
// there it is the highest class and reads MaxSpeed.
const char* speedName(int speed, bool fast) {
    switch (speed) {
    case 0: return "StdSpeed";
    case 1: return "HiSpeed";
    case 2: return fast ? "FastSpeed" : "MaxSpeed";
    default: return "MaxSpeed";
    }
}

// Only the first character counts, so an ordinary mode's name must not begin with T, or
// completeTable would end its loop there.
bool isTest(const PrintModeEntry& e) { return e.name && e.name[0] == 'T'; }

// First call: passes times the factor (0 becomes 1), the speed classes of the model and the labels.
void completeTable(int model) {
    const int factor = printengine::NozzleGroupFactorOf(model);
    const bool fast = printengine::FastSpeedModel(model);
    for (PrintModeEntry& e : PrintModeTable) {
        // Ends the loop rather than skipping the row: the test modes keep the passes, speed class
        // and label of their rows.
        if (!e.name || isTest(e)) break;
        // The product is written back into the entry, so a second run would multiply again; the
        // labelled flag prevents that. With factor 2, C goes from 2 passes to 4, and 2QAs from 0
        // to 1.
        e.passes = static_cast<std::uint8_t>(std::max(1, e.passes * factor));
        // Has to come before the label, which names the class.
        if (!fast && e.speedClass == 3) e.speedClass = 2;
        // levelCode is the highest level, and level 0 counts as well, hence the + 1. With factor 1
        // the A2HQ row becomes "A2: 2passes 4levels HiSpeed HQ".
        std::snprintf(e.label, sizeof e.label, "%s: %d%s %dlevels %s%s", e.name, e.passes,
                      e.passes == 1 ? "pass" : "passes", e.levelCode + 1, speedName(e.speedClass, fast),
                      e.hq ? " HQ" : "");
    }
}

double choice(std::int32_t id) { return ParmValueById(id); }

void setChoice(std::int32_t id, int value) {
    // Neither a null result nor the ParmFallback object is written to, so an id without a
    // parameter of its own changes nothing.
    if (QVFparm* p = ParmRegistry.Get(id); p && p != &ParmFallback) p->SetValue(value, false);
}
}  // namespace


namespace printengine {

int NozzleGroupFactorOf(int model) { return ModelTraits(model).headRowFactor; }

bool FastSpeedModel(int model) { return ModelTraits(model).servoCarriage; }

std::vector<std::string> PrintModeChoices() { return modeChoices; }
std::vector<std::string> DirectionChoices() { return directionChoices; }
std::vector<std::string> LevelChoices() { return levelChoices; }
std::vector<ActiveRowsChoice> ActiveRowsChoices() { return rowChoices; }
int ComputeWorkerCount() { return workers; }

// The local static is built on first use, so the mutex is ready even for a caller that runs during
// static initialization. It is not recursive: a thread that holds it must not call PRINTMODE_Init,
// PRINTMODE_Name or ResetPrintModes.
std::mutex& PrintModeMutex() {
    static std::mutex mutex;
    return mutex;
}

// Rows and flag go back together. Clearing labelled alone would make the next init scale the
// passes twice; refilling the rows alone would leave them unscaled and without labels.
void ResetPrintModes() {
    std::lock_guard lock(PrintModeMutex());
    for (int i = 0; i < kPrintModeCount; ++i) PrintModeTable[i] = entryOf(kModeRows[i]);
    PrintModeTable[kPrintModeCount] = {};
    labelled = false;
    PrintModeList = {nullptr};
}

}  // namespace printengine

// May be called again at any time no job runs: the lists are rebuilt from the current parameters,
// while passes and labels stay those of the model seen first, until ResetPrintModes. The table is
// a fixed array, so the pointers in PrintModeList stay valid from one call to the next.
void PRINTMODE_Init() {
    using namespace printengine;
    std::lock_guard lock(PrintModeMutex());
    const int model = ModelCode();
    if (!PrintModeTable[0].name) {
        for (int i = 0; i < kPrintModeCount; ++i) PrintModeTable[i] = entryOf(kModeRows[i]);
    }
    if (!labelled) {
        completeTable(model);
        labelled = true;
    }
    // The pipeline's per-channel buffers belong to a job; none runs while the modes are rebuilt.
    workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxComputeWorkers);

    const int factor = NozzleGroupFactorOf(model);
    const bool dual = ParmValue("InkSet.EnableDualCMYKmode") != 0 || ParmValue("HeadsLayout.ForceDualCMYK") != 0;
    // Factor 2 with dual CMYK gives 0x02 | 0x10 | 0x20 = 0x32, which without UV lets in the rows
    // with 0xA0, 0x90 and 0x82. Factor 1 without dual CMYK gives 0x09 and lets in 0x88 and 0xC1.
    int flags = factor == 4 ? 0x04 : factor == 2 ? 0x02 : 0x01;
    if (dual) {
        flags |= 0x10;
        if (factor == 2) flags |= 0x20;
    } else {
        flags |= 0x08;
    }
    const int kind = UvOption() ? 0x40 : 0x80;

    PrintModeList.clear();
    for (const PrintModeEntry& e : PrintModeTable) {
        if (!e.name) break;
        if ((e.mask & kind) && (e.mask & flags)) PrintModeList.push_back(&e);
    }
    PrintModeList.push_back(nullptr);

    modeChoices.clear();
    // The test modes stay in PrintModeList, where PRINTMODE_Name finds them, but are not offered
    // as choices. T1 leads each test group, so stopping there leaves out all four.
    for (const PrintModeEntry* e : PrintModeList) {
        if (!e || e->id == PrintModeId("T1")) break;
        modeChoices.emplace_back(e->label);
    }
    int mode = static_cast<int>(choice(kIdPrintModeChoice));
    if (mode < 0 || mode >= static_cast<int>(modeChoices.size())) {
        mode = 0;
        setChoice(kIdPrintModeChoice, 0);
    }
    // modeChoices covers the front of PrintModeList without gaps, so one index serves both. With
    // no choices, entry 0 would be a test mode or the terminator, hence the null.
    const PrintModeEntry* chosen = modeChoices.empty() ? nullptr : PrintModeList[mode];

    // Compares whole ids, so C2 or 2QC does not get the third direction.
    const bool vuzurUviz = chosen && (chosen->id == PrintModeId("C") || chosen->id == PrintModeId("D"));
    directionChoices = {"Unidirection", "Bidirection"};
    if (vuzurUviz) directionChoices.emplace_back("VuzurUviz");
    // 2 is the index of the third direction; when the mode does not offer it, the stored choice
    // falls back to "Unidirection".
    if (!vuzurUviz && choice(kIdDirectionChoice) == 2) setChoice(kIdDirectionChoice, 0);

    // Level 0 is offered too, so levelCode 3 gives the four texts 0 to 3. Without a chosen mode
    // only 0 is left. A stored level that is too high is lowered to the highest one, not reset.
    const int levelCode = chosen ? std::min<int>(chosen->levelCode, 16) : 0;
    levelChoices.clear();
    for (int i = 0; i <= levelCode; ++i) levelChoices.push_back(std::to_string(i));
    if (choice(kIdLevelChoice) > levelCode) setChoice(kIdLevelChoice, levelCode);

    // Lists each run of neighbouring rows, widest first. For n = 3: "3: 1..3", "2: 1..2", "2:
    // 2..3", "1: 1..1", "1: 2..2", "1: 3..3". The text counts rows from 1, the stored first from
    // 0. As n is at least 1 the list is never empty, and its index 0, the fallback below, means
    // all rows.
    const int n = std::clamp(ParmInt("HeadsLayout.HeadsPerColor"), 1, 8);
    rowChoices.clear();
    for (int w = n; w >= 1; --w)
        for (int s = 0; s <= n - w; ++s) {
            char text[40];
            std::snprintf(text, sizeof text, "%d: %d..%d", w, s + 1, s + w);
            rowChoices.push_back({text, w, s});
        }
    int rows = static_cast<int>(choice(kIdActiveRowsChoice));
    if (rows < 0 || rows >= static_cast<int>(rowChoices.size())) {
        rows = 0;
        setChoice(kIdActiveRowsChoice, 0);
    }
    // The parameters show their choices by these texts.
    std::vector<std::string> rowTexts;
    for (const ActiveRowsChoice& r : rowChoices) rowTexts.push_back(r.text);
    ActiveRowsChoiceSlots.Fill(rowTexts);
    PrintModeChoiceSlots.Fill(modeChoices);
    DirectionChoiceSlots.Fill(directionChoices);
    DotSizeChoiceSlots.Fill(levelChoices);
    // Comes after the range check, since rows indexes the list directly. The mode mutex is still
    // held here, so the call must not take it again.
    HEAD_UpdateBanks(rowChoices[rows].rows, rowChoices[rows].first);
}

// Searches the machine's current list, not the whole table, so a mode its mask rules out is
// unknown here. The pointer leads into PrintModeTable, whose text ResetPrintModes overwrites; copy
// it to keep it.
const char* PRINTMODE_Name(std::int32_t id) {
    std::lock_guard lock(printengine::PrintModeMutex());
    for (const PrintModeEntry* e : PrintModeList)
        if (e && e->id == static_cast<std::uint32_t>(id)) return e->label;
    return printengine::kUnknownPrintMode;
}
