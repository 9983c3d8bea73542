#pragma once
// The print modes: the fixed table every job is matched against, the machine's own list of them, their labels
// and the operator's choice lists that go with them.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct PrintModeEntry {
    const char* name;  // first character: the family ("@", "A" .. "X") or "T" for the test modes
    std::uint32_t id;  // the id text's characters, the first in the most significant used byte
    std::uint16_t xResolution;
    std::uint16_t yResolution;
    std::uint8_t passes;  // multiplied once by the nozzle-group factor
    std::uint8_t levelCode;
    std::uint8_t hq;
    std::uint8_t speedClass;
    std::uint8_t directionLimit;
    std::uint8_t inkByte;
    std::uint8_t levelMap[3];  // drop sizes of levels 1..3; all 0: the job keeps its own
    std::uint8_t mask;
    char label[46];
};

namespace printengine {
constexpr int kPrintModeCount = 84;
constexpr int kMaxComputeWorkers = 16;
// Key-less parameters of the choices.
constexpr std::int32_t kIdPrintModeChoice = 1328;
constexpr std::int32_t kIdDirectionChoice = 1329;
constexpr std::int32_t kIdLevelChoice = 1321;
constexpr std::int32_t kIdActiveRowsChoice = 211;
constexpr const char* kUnknownPrintMode = "Unknown print mode";

// "A2HQ" -> 0x41324851.
constexpr std::uint32_t PrintModeId(const char* text) {
    std::uint32_t id = 0;
    for (int i = 0; i < 4 && text[i]; ++i) id = (id << 8) | static_cast<unsigned char>(text[i]);
    return id;
}

// The model's head-row factor: head rows per colour column the heads are grouped in.
int NozzleGroupFactorOf(int model);
// The servo carriages name speed class 2 "FastSpeed" and keep class 3.
bool FastSpeedModel(int model);

struct ActiveRowsChoice {
    std::string text;  // "%d: %d..%d"
    int rows;
    int first;  // from 0
};
// The choice lists of the last PRINTMODE_Init.
std::vector<std::string> PrintModeChoices();
std::vector<std::string> DirectionChoices();
std::vector<std::string> LevelChoices();
std::vector<ActiveRowsChoice> ActiveRowsChoices();
int ComputeWorkerCount();
// Held while the mode list is rebuilt and while a job is started from it.
std::mutex& PrintModeMutex();
// Back to the table as built (labels and passes unset), for tests.
void ResetPrintModes();
}  // namespace printengine

namespace printengine {
// The print modes as the machine offers them, and the choice lists built from them. A part of the engine's state
// (printengine/engine_state.h).
struct ModesPart {
    // 84 modes, then an empty terminator. Passes and labels are completed by the first PRINTMODE_Init.
    PrintModeEntry printModeTable[kPrintModeCount + 1] = {};
    // The machine's modes in table order, null-terminated.
    std::vector<const PrintModeEntry*> printModeList{nullptr};
    bool labelled = false;
    std::vector<std::string> modeChoices, directionChoices, levelChoices;
    std::vector<ActiveRowsChoice> rowChoices;
    int workers = 1;
};
ModesPart& Modes();
}  // namespace printengine

inline PrintModeEntry (&PrintModeTable)[printengine::kPrintModeCount + 1] = printengine::Modes().printModeTable;
inline std::vector<const PrintModeEntry*>& PrintModeList = printengine::Modes().printModeList;

void PRINTMODE_Init();
const char* PRINTMODE_Name(std::int32_t id);
