/*
 * Builds the machine's status line outside the lock and moves it in under textMutex, so a reader
 * on another thread copies a whole text.
 */
#include "machine/ctrl/ctrl_status_text.h"

#include <fmt/format.h>

#include <mutex>

#include "machine/plotter.h"

namespace {
std::mutex textMutex;
}

int CTRL_SetStatusText(const char* text, bool dots, int percent) {
    MachineStatusLine.NoProgress = percent == -1;
    std::string line;
    if (text && *text) {
        line = text;
        if (dots) line += "...";
        if (percent > 0) line += fmt::format(" {}%", percent);
        // The status line has room for 91 characters; a cut never splits a UTF-8 sequence.
        if (line.size() > kStatusTextMax) {
            // If a two-byte character sits at 90 and 91, the cut steps back from 91 to 90 and
            // drops it whole.
            std::size_t cut = kStatusTextMax;
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
            line.resize(cut);
        }
    }
    std::lock_guard lock(textMutex);
    MachineStatusLine.Text = std::move(line);
    return 0;
}

std::string CTRL_GetStatusText() {
    std::lock_guard lock(textMutex);
    return MachineStatusLine.Text;
}
