/*
 * Gives a head the waveform of its column's ink. Ink name and colour form a code, and unless the
 * call is forced, a head whose record already holds that code is left alone. The body comes from
 * the first candidate file that opens, may be patched, and goes to the board still scrambled. The
 * head records are shared, so their mutex is held around each access but not during the download.
 */
#include "printengine/waveform.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "app/data/head_records.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "printengine/head_log.h"
#include "printengine/qvhc_commands.h"
#include "printengine/qvhc_link.h"
#include "state/ink_names.h"
#include "state/machine_model.h"

using namespace printengine;

namespace {


// Our own scrambling table: waveform files for this machine are scrambled with it.
constexpr std::array<std::uint8_t, kWaveformBytes> kScramble = [] {
    // A xorshift generator with a fixed seed fills the table from the top byte of each state.
    // Changing the seed, the shifts or the byte taken would make existing waveform files
    // unreadable.
    std::array<std::uint8_t, kWaveformBytes> t{};
    std::uint32_t x = 0x2545F491u;
    for (auto& b : t) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return t;
}();

// Which of a head record's two code slots a column uses: heads grouped by two or four carry two columns each.
int codeSlot(int headRowFactor, int column) {
    // With factor 2, columns 4 and 5 take slots 0 and 1; with factor 4, columns 0 and 2 do.
    if (headRowFactor == 2 && column % 2 == 1) return 1;
    if (headRowFactor == 4 && (column == 2 || column == 6)) return 1;
    return 0;
}

// A file shorter than the body still succeeds: count tells how many bytes came in, and the rest of
// the buffer keeps the caller's content.
bool readBody(const std::string& path, std::uint8_t* body, int& count) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.read(reinterpret_cast<char*>(body), kWaveformBytes);
    count = static_cast<int>(in.gcount());
    return true;
}

}  // namespace

void HEAD_DescrambleWaveform(const std::uint8_t* source, std::uint8_t* destination) {
    for (int i = 0; i < kWaveformBytes; ++i) destination[i] = source[i] ^ kScramble[i];
}

int HEAD_DownloadWaveform(int column, int row, const char* inkName, int colourIndex, bool force) {
    const bool re3 = IsMachineModel(MachineModel::Re3);
    // The mirrored column is served too, and the odd-column test below then drops half of the
    // calls: column 1 is skipped but serves 6, while 0 is loaded and its mirror 7 is skipped.
    if (re3 && ColumnCount.load() == 8 && column < 4)
        HEAD_DownloadWaveform(7 - column, row, inkName, colourIndex, force);
    if (column < 0 || column >= kLayoutColumns || row < 0 || row >= kLayoutRows) return 0;
    auto code = DecodePortCode(HeadsLayoutTable[column][row].port);
    if (!code || HeadsSimulation() || CTRL_GetStatus(ctrl_status::kHeadsPower) == 0) return 0;
    if (re3 && column % 2 == 1) return 0;
    if (!ColumnInks[column].enabled || ColumnInks[column].colourIndex == 0) return 0;

    char wanted[40];
    std::snprintf(wanted, sizeof wanted, "%s#%d", inkName, colourIndex);
    const int slot = codeSlot(ModelTraits().headRowFactor, column);
    {
        std::lock_guard lock(InstalledHeadList.mutex);
        HeadRecord* head = InstalledHeadList.atPosition[column][row];
        if (!force && head && std::strcmp(head->WaveformCode(slot), wanted) == 0) return 0;
    }
    HLOG("Head %d,%d new wf code: '%s'", column, row, wanted);

    std::uint8_t body[kWaveformBytes] = {};
    int count = 0;
    const std::string candidates[] = {std::string("Inks/") + inkName + ".wf." + ColourName(colourIndex),
                                      std::string("Inks/") + inkName + ".wf",
                                      std::string("Inks/WFtest/") + inkName + ".wf"};
    const std::string* path = nullptr;
    for (const auto& candidate : candidates)
        if (readBody(candidate, body, count)) {
            path = &candidate;
            break;
        }
    if (!path) {
        HLOG("Cannot find file: '%s'", candidates[2].c_str());
        return 0;
    }
    if (const int pulses = static_cast<int>(QVFparm::Find("HeadsLayout.Fire6Pulses")->Value()); pulses != 0) {
        HEAD_DescrambleWaveform(body, body);
        std::memset(body + kFire6Area, 0, kWaveformBytes - kFire6Area);
        // Two pulses set bytes 193 to 196. The bound allows 15 pairs at most, the last at 221 and
        // 222, so bytes 192 and 223 stay zero.
        for (int p = 0; p < pulses && 194 + 2 * p < kWaveformBytes; ++p) {
            body[193 + 2 * p] = 10;
            body[194 + 2 * p] = 80;
        }
        HEAD_DescrambleWaveform(body, body);
    }
    if (QVHC_Download(code->controller, code->board, body, count) == 0) {
        HLOG("Head %d,%d download wf '%s' failed", column, row, path->c_str());
        return 0;
    }
    HLOG("Head %d,%d wf '%s' downloaded", column, row, path->c_str());
    // The record is looked up again because the lock was free during the download. Storing the
    // code only after success leaves the old one in place when a download fails.
    std::lock_guard lock(InstalledHeadList.mutex);
    if (HeadRecord* head = InstalledHeadList.atPosition[column][row]; head && head != &InstalledHeadList.empty)
        std::snprintf(head->WaveformCode(slot), sizeof head->waveformCode, "%.*s", static_cast<int>(sizeof head->waveformCode - 1), wanted);
    return 1;
}
