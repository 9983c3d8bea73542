/*
 * Shows the pins, terms and parameters of one gateway function block as a single column of rows.
 * Toggle finds the block on its gateway, LayoutRows fixes the rows, and after the window is open
 * Enable switches on the block's reporting; Close switches it off again. At later ticks the block
 * is looked up by gateway number, position and name, since its pointer is not kept. Values arrive
 * as raw 32-bit words, and the row decides whether they are printed as float or as integer.
 */
#include "frameworklib/monitors/qvffbmonitor.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "automation/fieldbus.h"
#include "automation/gateway/vzb204.h"
#include "automation/gateway/vzb_fb.h"
#include "frameworklib/monitors/automation_view.h"

namespace {

using hudview::Look;

constexpr int kLabelRight = 95;
constexpr int kValueRight = 175;

// Compares without regard to case.
bool named(const char* name, std::initializer_list<const char*> list) {
    for (const char* n : list)
        if (strcasecmp(name, n) == 0) return true;
    return false;
}

// The PID block computes in floating point; its set point is a float unless "setp_is_int" is set, which
// the block's display flag 0 tells once it has updated its values.
bool floatPin(const VZB_FB& block, const std::string& name) {
    if (block.type != vzbfb::Pid) return false;
    if (strcasecmp(name.c_str(), "set_point") == 0) return block.display[0] != 0;
    return named(name.c_str(), {"kp", "ki", "kd", "kff", "result", "error", "p", "i", "d", "f"});
}

// Of a PID block's parameters only those at index 1 and 2 hold floating point bits; the others
// print as integers.
bool floatParameter(const VZB_FB& block, int index) {
    return block.type == vzbfb::Pid && (index == 1 || index == 2);
}

// Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0.
float asFloat(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

QVFfbMonitor::QVFfbMonitor() = default;

QVFfbMonitor::~QVFfbMonitor() { Close(); }

// Lists the pins in table order, then the terms, then the parameters, with an empty row between
// the groups. DrawStatic and drawValues both use a row's position as its place on screen.
std::vector<QVFfbMonitor::Row> QVFfbMonitor::LayoutRows(const VZB_FB& block) {
    std::vector<Row> rows;
    // The pin table ends at slot 0. Slots above 4 are passed over, and a pin gives up to two rows,
    // one for each half that has a name.
    for (const VZB_FB_PIN* pin = block.pins; pin && pin->slot; ++pin) {
        if (pin->slot > 4) continue;
        Row::Kind kind = pin->kind == 0 ? Row::Input : Row::Output;
        for (int half = 0; half < 2; ++half) {
            const char* name = half ? pin->high : pin->low;
            if (name) rows.push_back({kind, pin->slot, half, 0, floatPin(block, name), name});
        }
    }
    rows.push_back({});
    const int parameters = std::min<int>(static_cast<int>(block.parameterCount), vzbfb::kMaxParameters);
    // Terms are stored behind the parameters in the same array: with 5 parameters, term 0 is
    // parameters[5]. Terms that would lie beyond kMaxParameters get no row.
    for (int i = 0; block.displayNames && block.displayNames[i]; ++i)
        if (parameters + i < vzbfb::kMaxParameters)
            rows.push_back({Row::Term, 0, 0, i, true, block.displayNames[i]});
    rows.push_back({});
    // The name list may be shorter than the parameter list. Once its null end is met it is not
    // read further, and the remaining parameters are labelled by index: with 3 names and 5
    // parameters the last two are 3 and 4.
    bool namesEnded = !block.parameterNames;
    for (int i = 0; i < parameters; ++i) {
        const char* name = namesEnded ? nullptr : block.parameterNames[i];
        if (!name) namesEnded = true;
        rows.push_back({Row::Parameter, 0, 0, i, floatParameter(block, i), name ? name : std::to_string(i)});
    }
    return rows;
}

// Position alone is not enough, because after a rebuild another block may stand there; the name
// must match too. Returns null otherwise.
VZB_FB* QVFfbMonitor::listed(const Look& look) const {
    VZB204* g = hudview::Gateway(look, gateway);
    if (!g || blockIndex < 0 || blockIndex >= static_cast<int>(g->blocks.size())) return nullptr;
    VZB_FB* block = g->blocks[static_cast<std::size_t>(blockIndex)];
    return block && blockName == block->name ? block : nullptr;
}

// Searches the gateways for the pointer and stores the block's place and name, by which it is
// found from then on.
void QVFfbMonitor::Toggle(int x, int y, VZB_FB* fb) {
    if (IsOpen()) {
        Close();
        return;
    }
    bool found = false;
    const bool read = hudview::Read([&](const Look& look) {
        for (int n = 1; n <= fieldbus::kMaxGateways && !found; ++n)
            if (VZB204* g = hudview::Gateway(look, n))
                if (auto it = std::find(g->blocks.begin(), g->blocks.end(), fb); fb && it != g->blocks.end()) {
                    gateway = n;
                    blockIndex = static_cast<int>(it - g->blocks.begin());
                    blockName = fb->name;
                    rows = LayoutRows(*fb);
                    found = true;
                }
        if (!found) HudLog("Function block monitor: %s is not on a gateway", fb ? fb->name : "(none)");
    });
    if (!read) HudLog("Function block monitor not opened: %s", hudview::kNotBuilt);
    if (!found) return;
    rowCount = static_cast<std::int32_t>(rows.size());
    if (!Open(x, y, kWidth, rowCount * kRowHeight + 25, blockName.c_str())) return;
    SetTimer(kRefreshTimer, kRefreshMs);
    // The block is enabled only once the window is open, so a failed opening leaves its setting
    // alone. It is looked up again because the earlier read has ended.
    hudview::Read([&](const Look& look) {
        if (VZB_FB* block = listed(look)) block->Enable(kMonitorSetting);
    });
}

void QVFfbMonitor::Close() {
    // A block of a machine being rebuilt goes with it: only one still listed is handed back.
    if (IsOpen())
        hudview::Read([&](const Look& look) {
            if (VZB_FB* block = listed(look)) block->Enable(0);
        });
    HUDwnd::Close();
}

void QVFfbMonitor::DrawStatic(CDC* dc) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].kind == Row::Empty) continue;
        int y = kBodyTop + kRowHeight * static_cast<int>(r);
        Text(dc, (rows[r].name + ":").c_str(), 5, y, kLabelRight, y + kRowHeight, DT_RIGHT);
    }
}

// Placeholders appear only when the read fails. If the machine is built but the block is no longer
// listed, nothing is drawn.
void QVFfbMonitor::DrawValues(CDC* dc) {
    const bool read = hudview::Read([&](const Look& look) {
        if (VZB_FB* block = listed(look)) drawValues(dc, *block);
    });
    if (read) return;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].kind == Row::Empty) continue;
        int y = kBodyTop + kRowHeight * static_cast<int>(r);
        Value(dc, hudview::kNotBuilt, kLabelRight, y, kValueRight, y + kRowHeight, DT_RIGHT);
    }
}

void QVFfbMonitor::drawValues(CDC* dc, VZB_FB& block) {
    // Comes first because the float test for the set point depends on display[0], which this call
    // brings up to date.
    block.UpdateMonitorValues();
    // Limited in the same way as in LayoutRows, so that the term offsets agree with the rows.
    const int parameters = std::min<int>(static_cast<int>(block.parameterCount), vzbfb::kMaxParameters);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        std::uint32_t bits = 0;
        switch (row.kind) {
            case Row::Empty: continue;
            case Row::Input: bits = block.Input32(row.slot, row.half); break;
            case Row::Output: bits = block.Output32(row.slot, row.half); break;
            case Row::Term: bits = static_cast<std::uint32_t>(block.parameters[parameters + row.index]); break;
            case Row::Parameter: bits = static_cast<std::uint32_t>(block.parameters[row.index]); break;
        }
        const bool pin = row.kind == Row::Input || row.kind == Row::Output;
        // A pin's format is decided anew at each tick, since the set point can turn out to be a
        // float after the layout was made. Terms and parameters keep the format from LayoutRows.
        const bool isFloat = pin ? floatPin(block, row.name) : row.isFloat;
        std::string text = isFloat ? HudFormat("%22.4f", asFloat(bits)) : HudFormat("%22d", static_cast<std::int32_t>(bits));
        int y = kBodyTop + kRowHeight * static_cast<int>(r);
        Value(dc, text.c_str(), kLabelRight, y, kValueRight, y + kRowHeight, DT_RIGHT);
    }
}
