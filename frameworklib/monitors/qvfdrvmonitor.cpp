/*
 * Shows the 64-bit PDO words of a bus node as named fields and lets the user force them. Toggle
 * turns the driver's I/O map into a grid of cells; a drawing pass reads the words, compares them
 * with lastRaw and paints what changed or is still fading. Forces live in the node's and/or masks,
 * not in the window, so the cells' forced flags are read back from there. No driver pointer is
 * kept: after opening, listed() finds the driver again inside hudview::Read. A press reaches
 * setForced, writeForcedBits or the edit box, whose Enter ends in CommitEdit.
 */
#include "frameworklib/monitors/qvfdrvmonitor.h"

#include <charconv>
#include <cstring>

#include "automation/acc_dev.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/monitors/automation_view.h"
#include "frameworklib/ui/qvfpanel.h"

namespace {

using hudview::Look;

// Posted by DropEdit to have the edit box object deleted later, from the monitor's own WindowProc.
constexpr UINT kDropEditMessage = WM_APP + 1;
// The button numbers are positions in the list DrawStatic builds, with the levels 1 to 5 in
// between, so a change of order there must be made here too.
constexpr int kButtonLog = 0;
constexpr int kButtonTx = 6;
constexpr int kButtonRx = 7;
constexpr int kButtonDict = 8;

// Width 8 gives 0xFF. Width 64 is taken apart because shifting a 64-bit value by 64 is undefined
// in C++.
std::uint64_t fieldMask(int width) { return width >= 64 ? ~0ull : ((1ull << width) - 1); }

// Copies the bytes instead of casting the pointer, so the buffer needs no alignment. A null
// pointer reads as 0.
std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    if (p) std::memcpy(&v, p, 8);
    return v;
}

void store64(std::uint8_t* p, std::uint64_t v) {
    if (p) std::memcpy(p, &v, 8);
}

// Widens a two's complement field to 64 bits. For width 8 and bits 0xFE the sign bit 7 is set, the
// upper 56 bits are filled with ones and the result is -2; 0x7E stays 126.
long long signedField(std::uint64_t bits, int width) {
    if (width < 64 && (bits >> (width - 1)) & 1) bits |= ~fieldMask(width);
    return static_cast<long long>(bits);
}

void restorePanelFocus() {
    QVFpanel* panel = QVFpanel::Instance();
    if (panel && panel->m_hWnd) SetFocus(panel->m_hWnd);
}

}  // namespace

// Enter and Esc are consumed here and not passed to the edit control. The text must be read and
// committed before DropEdit, which destroys the window that holds it.
LRESULT QVFdrvMonitorEditBox::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_KEYDOWN && (wParam == VK_RETURN || wParam == VK_ESCAPE)) {
        if (wParam == VK_RETURN) monitor->CommitEdit(row, column, GetWindowText());
        monitor->DropEdit();
        return 0;
    }
    return CEdit::WindowProc(message, wParam, lParam);
}

QVFdrvMonitor::QVFdrvMonitor() { titleAlignment = 0; }

QVFdrvMonitor::~QVFdrvMonitor() { Close(); }

void QVFdrvMonitor::Close() {
    // The box is a child of this window, so it goes before the base class closes the parent.
    editBox.reset();
    HUDwnd::Close();
}

QVFdrv* QVFdrvMonitor::listed(const Look& look) const { return hudview::Device(look, device, deviceName); }

// Walks the driver's map, which ends at kind 0, and lays it out: a title starts a column, a PDO
// entry starts a header and resets the bit offset, and another kind is a field whose width is its
// absolute value. Kinds -16 and 8 after a header give a signed field at bits 0-15 and an unsigned
// one at bits 16-23. Returns false when there is no node, no map or no title.
bool QVFdrvMonitor::buildCells(QVFdrv& driver) {
    for (auto& row : cells)
        for (Cell& c : row) c = Cell{};
    columns = 0;
    rows = 0;
    const IO_MAP_ROW* map = driver.node ? driver.GetIoMap(nullptr, nullptr) : nullptr;
    if (!map) return false;
    int column = -1, row = 0, pdo = -1, offset = 0;
    bool dropped = false;
    // Puts a cell at the next free row of the current column. With no column open it is silently
    // left out; past the last row it is left out and reported once after the walk. rows ends up as
    // the height of the tallest column.
    auto place = [&](const Cell& cell) {
        if (column < 0) return;
        if (row >= kMaxRows) {
            dropped = true;
            return;
        }
        cells[row][column] = cell;
        rows = std::max(rows, row + 1);
        ++row;
    };
    for (const IO_MAP_ROW* r = map; r->kind != 0; ++r) {
        const char* name = static_cast<const char*>(r->pointer);
        if (r->kind == qvfdrv::kMapTitle) {
            if (column + 1 >= kMaxColumns) {
                dropped = true;
                column = -1;
                continue;
            }
            column = column + 1;
            columns = column + 1;
            row = 0;
            pdo = -1;
            Cell title;
            title.kind = Cell::Title;
            title.name = name ? name : "";
            place(title);
            continue;
        }
        if (r->kind > qvfdrv::kMapTitle) {
            // Receive PDOs become 0-7 and transmit PDOs 8-15, the numbering used by lastRaw,
            // pdoBrightness and Cell::pdo. An entry in neither range leaves pdo at -1, so the
            // fields after it are not placed.
            int receive = r->kind - qvfdrv::kMapInputPdo, transmit = r->kind - qvfdrv::kMapOutputPdo;
            if (receive >= 0 && receive < 8) pdo = receive;
            else if (transmit >= 0 && transmit < 8) pdo = 8 + transmit;
            else pdo = -1;
            offset = 0;
            if (pdo < 0) continue;
            Cell header;
            header.kind = Cell::Header;
            header.pdo = static_cast<std::uint8_t>(pdo);
            place(header);
            continue;
        }
        int width = r->kind < 0 ? -r->kind : r->kind;
        // Only these three negative widths are shown with a sign; another negative kind still
        // takes up its width but shows as unsigned.
        bool isSigned = r->kind == -8 || r->kind == -16 || r->kind == -32;
        // A field outside its 64-bit PDO has nothing to show.
        if (pdo >= 0 && name && offset + width <= 64) {
            Cell field;
            field.kind = Cell::Field;
            field.offset = static_cast<std::uint8_t>(offset);
            field.width = static_cast<std::uint8_t>(width);
            field.isSigned = isSigned;
            field.pdo = static_cast<std::uint8_t>(pdo);
            field.name = name;
            place(field);
        }
        // Advances for unplaced fields too: an unnamed entry is a gap, and the fields after it
        // would show the wrong bits if it were not counted.
        offset += width;
    }
    if (dropped)
        HudLog("Device monitor %s: more than %d rows or %d columns, the rest is not shown", driver.name, kMaxRows,
               kMaxColumns);
    return columns > 0;
}

// Derives the forced flags from the masks, where a 1 in andMask lets the live bit through. A field
// counts as forced only when its whole range is 0: for offset 8 and width 8, bits 0xFF00 of
// andMask must all be clear. Cells of an absent PDO keep their flag.
void QVFdrvMonitor::readForced(const ACC_DEV& node) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            Cell& cell = cells[r][c];
            if (cell.kind != Cell::Field) continue;
            const bool present = cell.pdo < 8 ? cell.pdo < node.rxCount && node.rx[cell.pdo].destination
                                              : cell.pdo - 8 < node.txCount && node.tx[cell.pdo - 8].source;
            if (!present) continue;
            std::uint64_t bits = fieldMask(cell.width) << cell.offset;
            std::uint64_t notForced = cell.pdo < 8 ? node.rx[cell.pdo].andMask : node.tx[cell.pdo - 8].andMask;
            cell.forced = (notForced & bits) == 0 ? 1 : 0;
        }
}

void QVFdrvMonitor::Toggle(int x, int y, QVFdrv* driver) {
    if (IsOpen()) {
        Close();
        return;
    }
    bool opened = false;
    const bool read = hudview::Read([&](const Look& look) {
        device = hudview::DeviceIndex(look, driver);
        if (device < 0 || !buildCells(*driver)) {
            HudLog("Device monitor: %s has no PDO description", driver ? driver->name : "(none)");
            device = -1;
            return;
        }
        deviceName = driver->name;
        // Starts from the present words at resting brightness, so that the first tick does not
        // light up every field as changed.
        for (int p = 0; p < kPdos; ++p) {
            lastRaw[p] = pdoWord(*driver, p);
            pdoBrightness[p] = kRestingBrightness;
        }
        std::memset(brightness, kRestingBrightness, sizeof brightness);
        readForced(*driver->node);
        dumping = 0;
        opened = true;
    });
    if (!read) HudLog("Device monitor not opened: %s", hudview::kNotBuilt);
    // The size comes from columns and rows, which buildCells has just set, so the window is opened
    // only after the read succeeded.
    if (opened && Open(x, y, columns * kColumnWidth, rows * kRowHeight + 25, deviceName.c_str()))
        SetTimer(kRefreshTimer, kRefreshMs);
}

// A PDO is present when its index is below the node's count and it has a data pointer. Callers
// test this before they index rx or tx.
bool QVFdrvMonitor::pdoPresent(const QVFdrv& driver, int pdo) {
    if (!driver.node) return false;
    const ACC_DEV* node = driver.node;
    return pdo < 8 ? pdo < node->rxCount && node->rx[pdo].destination : pdo - 8 < node->txCount && node->tx[pdo - 8].source;
}

// For a transmit PDO the masks are applied here: source 0x12 with the low byte cleared in andMask
// and 0x34 in orMask gives 0x34. A receive PDO is read as it stands, since writeForcedBits also
// stores into its destination. An absent PDO gives 0.
std::uint64_t QVFdrvMonitor::pdoWord(const QVFdrv& driver, int pdo) {
    if (!pdoPresent(driver, pdo)) return 0;
    const ACC_DEV* node = driver.node;
    if (pdo < 8) return load64(node->rx[pdo].destination);
    const ACC_TXPDO& p = node->tx[pdo - 8];
    return (load64(p.source) & p.andMask) | p.orMask;
}

void QVFdrvMonitor::DrawStatic(CDC* dc) {
    std::vector<std::pair<const char*, bool>> buttons;
    int level = 0;
    bool traceSent = false, traceReceived = false;
    // The states are copied out first and drawn afterwards. If the read fails or the driver is
    // gone, the defaults show the buttons as off.
    hudview::Read([&](const Look& look) {
        const QVFdrv* driver = listed(look);
        const ACC_DEV* node = driver ? driver->node : nullptr;
        level = driver ? driver->debugFlags : 0;
        traceSent = node && node->traceSent;
        traceReceived = node && node->traceReceived;
    });
    static constexpr const char* kLevels[] = {"1", "2", "3", "4", "5"};
    // LOG lights for any nonzero level, a number only for its own level, so level 3 lights both
    // LOG and 3.
    buttons.push_back({"LOG", level != 0});
    for (int i = 0; i < 5; ++i) buttons.push_back({kLevels[i], level == i + 1});
    buttons.push_back({"TX", traceSent});
    buttons.push_back({"RX", traceReceived});
    buttons.push_back({"DICT", dumping != 0});
    DrawTitleButtons(dc, buttons);
    CPen separator(PS_SOLID, 1, kLightGrey);
    dc->SelectObject(&separator);
    for (int c = 1; c < columns; ++c) {
        dc->MoveTo(c * kColumnWidth, 22);
        dc->LineTo(c * kColumnWidth, height - 5);
    }
    for (int c = 0; c < columns; ++c) {
        const Cell& title = cells[0][c];
        if (title.kind == Cell::Title) {
            int x = 5 + kColumnWidth * c;
            Value(dc, title.name.c_str(), x, kBodyTop, x + 150, kBodyTop + kRowHeight, DT_CENTER);
        }
    }
}

// Handles three outcomes: the driver is drawn, the machine is not built and placeholders are
// drawn, or the driver has gone and the window closes itself.
void QVFdrvMonitor::DrawValues(CDC* dc) {
    if (device < 0) return;
    bool gone = false;
    const bool read = hudview::Read([&](const Look& look) {
        if (QVFdrv* driver = listed(look)) drawValues(dc, *driver);
        else gone = true;
    });
    if (!read) {
        drawNotBuilt(dc);
    } else if (gone) {
        // The machine was built without the driver: nothing left to show.
        HudLog("Device monitor %s closed: the driver is no longer listed", title.c_str());
        // With device at -1 further ticks return at once, so the log line and the close request
        // are not repeated. The close is posted because this call is still drawing in the window.
        device = -1;
        PostMessage(WM_CLOSE);
    }
}

void QVFdrvMonitor::drawNotBuilt(CDC* dc) {
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r) {
            const Cell& cell = cells[r][c];
            if (cell.kind != Cell::Header && cell.kind != Cell::Field) continue;
            int x = 5 + kColumnWidth * c, y = kBodyTop + kRowHeight * r;
            Value(dc, hudview::kNotBuilt, x + (cell.kind == Cell::Field ? 90 : 0), y, x + 150, y + kRowHeight,
                  DT_RIGHT);
        }
    // The first values after the build are drawn whole, as changed ones.
    std::memset(brightness, kChangedBrightness, sizeof brightness);
    std::memset(pdoBrightness, kChangedBrightness, sizeof pdoBrightness);
}

// Repaints only cells that changed or are still fading, unless fullRepaint is set. The words are
// read once before the loop, so a header and its fields show the same reading.
void QVFdrvMonitor::drawValues(CDC* dc, QVFdrv& driver) {
    if (editBox && !editBox->m_hWnd) editBox.reset();
    ACC_DEV& node = *driver.node;
    // A rebuilt machine's node holds forces of its own (none, or those of a monitor of it).
    readForced(node);
    std::uint64_t raw[kPdos];
    for (int p = 0; p < kPdos; ++p) raw[p] = pdoWord(driver, p);
    const bool handFed = AutomationSwitch("-debug_auto");
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < rows; ++r) {
            Cell& cell = cells[r][c];
            if (cell.kind != Cell::Header && cell.kind != Cell::Field) continue;
            if (!pdoPresent(driver, cell.pdo)) continue;
            // With this switch on, receive fields are forced as soon as they are seen, so they can
            // be set by hand without Ctrl. Releasing one lasts only until the next pass.
            if (handFed && cell.kind == Cell::Field && cell.pdo < 8 && !cell.forced) setForced(node, cell, true);
            std::uint8_t& b = cell.kind == Cell::Header ? pdoBrightness[cell.pdo] : brightness[r][c];
            // A header watches its whole word, so it also lights up for bits that no field covers.
            std::uint64_t bits = cell.kind == Cell::Header ? ~0ull : fieldMask(cell.width) << cell.offset;
            if ((raw[cell.pdo] & bits) != (lastRaw[cell.pdo] & bits)) b = kChangedBrightness;
            else b = b > kRestingBrightness ? static_cast<std::uint8_t>(b - 1) : kRestingBrightness - 1;
            if (!fullRepaint && b <= kRestingBrightness) continue;
            if (cell.kind == Cell::Header) drawHeader(dc, r, c, raw[cell.pdo]);
            else drawField(dc, r, c, raw[cell.pdo]);
        }
    }
    // Saved only after the loop, because a header and the fields below it compare against the same
    // old word.
    std::memcpy(lastRaw, raw, sizeof raw);
}

void QVFdrvMonitor::drawHeader(CDC* dc, int row, int column, std::uint64_t word) {
    const Cell& cell = cells[row][column];
    int x = 5 + kColumnWidth * column, y = kBodyTop + kRowHeight * row;
    std::uint8_t b = pdoBrightness[cell.pdo];
    dc->SetTextColor(RGB(b, b, b));
    // Turns the index into the printed number: 2 becomes RX3 and 10 becomes TX3.
    std::string text = HudFormat(cell.pdo < 8 ? "RX%d: 0x%016llX " : "TX%d: 0x%016llX ", cell.pdo % 8 + 1,
                                 static_cast<unsigned long long>(word));
    Value(dc, text.c_str(), x, y, x + 150, y + kRowHeight, DT_LEFT);
    dc->SetTextColor(kWhite);
}

// Draws the name and then the value, in the forced colour or in the fading grey. A one-bit field
// shows its bit position within the PDO and a lamp, white for 1; wider fields show a decimal
// number.
void QVFdrvMonitor::drawField(CDC* dc, int row, int column, std::uint64_t word) {
    const Cell& cell = cells[row][column];
    int x = 5 + kColumnWidth * column, y = kBodyTop + kRowHeight * row;
    std::uint8_t b = brightness[row][column];
    dc->SetTextColor(cell.forced ? kForcedText : RGB(b, b, b));
    Value(dc, cell.name.c_str(), x, y, x + 90, y + kRowHeight, DT_RIGHT);
    std::uint64_t bits = (word >> cell.offset) & fieldMask(cell.width);
    if (cell.width == 1) {
        Value(dc, HudFormat("bit %d", cell.offset).c_str(), x + 90, y, x + 150, y + kRowHeight, DT_RIGHT);
        CPen none(PS_NULL, 1, 0);
        CBrush fill(bits ? kWhite : kGrey);
        dc->SelectObject(&none);
        dc->SelectObject(&fill);
        dc->Ellipse(x + 95, y + 3, x + 104, y + 12);
    } else {
        std::string text = cell.isSigned ? HudFormat("         %lld", signedField(bits, cell.width))
                                         : HudFormat("         %llu", static_cast<unsigned long long>(bits));
        Value(dc, text.c_str(), x + 90, y, x + 150, y + kRowHeight, DT_RIGHT);
    }
    dc->SetTextColor(kWhite);
}

// Takes a field into the masks or gives it back, then brings the node's flag up to date. With
// offset 8, width 8 and word 0x1234, forcing puts 0x1200 into orMask and clears 0xFF00 in andMask.
// The present value is computed before either mask is touched, because a transmit value depends on
// both.
void QVFdrvMonitor::setForced(ACC_DEV& node, Cell& cell, bool on) {
    std::uint64_t bits = fieldMask(cell.width) << cell.offset;
    std::uint64_t* andMask = cell.pdo < 8 ? &node.rx[cell.pdo].andMask : &node.tx[cell.pdo - 8].andMask;
    std::uint64_t* orMask = cell.pdo < 8 ? &node.rx[cell.pdo].orMask : &node.tx[cell.pdo - 8].orMask;
    if (on) {
        // Forced at the value it has now, so taking hold of a field changes nothing by itself.
        std::uint64_t current = cell.pdo < 8 ? load64(node.rx[cell.pdo].destination)
                                             : (load64(node.tx[cell.pdo - 8].source) & node.tx[cell.pdo - 8].andMask) |
                                                   node.tx[cell.pdo - 8].orMask;
        *orMask = (*orMask & ~bits) | (current & bits);
        *andMask &= ~bits;
    } else {
        *andMask |= bits;
        *orMask &= ~bits;
    }
    cell.forced = on ? 1 : 0;
    updateForcedFlag(node);
}

// Recomputed over all PDOs, since releasing one field may leave others forced. The node's flag is
// cleared only when no mask is active and no receive PDO carries the flag itself.
void QVFdrvMonitor::updateForcedFlag(ACC_DEV& node) {
    bool any = false, declared = false;
    for (int i = 0; i < node.rxCount; ++i) {
        any = any || node.rx[i].andMask != ~0ull;
        declared = declared || (node.rx[i].flags & accdev::kRxMasked);
    }
    for (int i = 0; i < node.txCount; ++i) any = any || node.tx[i].andMask != ~0ull;
    if (any) node.inputFlags |= accdev::kRxMasked;
    else if (!declared) node.inputFlags &= static_cast<std::uint8_t>(~accdev::kRxMasked);
}

// Replaces the forced value of one field and leaves its neighbours alone. The value is cut to the
// field's width: 300 written to an 8-bit field becomes 44. The field must already be forced, since
// andMask is not changed here.
void QVFdrvMonitor::writeForcedBits(ACC_DEV& node, const Cell& cell, std::uint64_t value) {
    std::uint64_t bits = fieldMask(cell.width) << cell.offset;
    std::uint64_t placed = (value << cell.offset) & bits;
    if (cell.pdo < 8) {
        ACC_RXPDO& p = node.rx[cell.pdo];
        p.orMask = (p.orMask & ~bits) | placed;
        // The receive buffer is changed at once, so the new value is there without waiting for
        // another frame. A transmit PDO needs only its orMask, which pdoWord merges in.
        store64(p.destination, (load64(p.destination) & ~bits) | placed);
    } else {
        ACC_TXPDO& p = node.tx[cell.pdo - 8];
        p.orMask = (p.orMask & ~bits) | placed;
    }
}

void QVFdrvMonitor::OnClick(WPARAM keyFlags, POINT point) {
    hudview::Read([&](const Look& look) {
        if (QVFdrv* driver = listed(look)) click(*driver, keyFlags, point);
    });
}

// Ctrl switches the force on or off. A plain press does nothing on an unforced field, flips a
// forced bit, and opens the edit box on a wider forced field.
void QVFdrvMonitor::click(QVFdrv& driver, WPARAM keyFlags, POINT point) {
    int column = point.x / kColumnWidth, row = (point.y - kBodyTop) / kRowHeight;
    if (column < 0 || column >= columns || row < 0 || row >= rows) return;
    Cell& cell = cells[row][column];
    if (cell.kind != Cell::Field || !pdoPresent(driver, cell.pdo)) return;
    ACC_DEV& node = *driver.node;
    if (keyFlags & MK_CONTROL) {
        setForced(node, cell, !cell.forced);
    } else if (!cell.forced) {
        return;
    } else if (cell.width == 1) {
        std::uint64_t bit = (pdoWord(driver, cell.pdo) >> cell.offset) & 1;
        writeForcedBits(node, cell, bit ^ 1);
    } else {
        // An earlier box is removed before a new one is created with the same control id.
        editBox.reset();
        editBox = std::make_unique<QVFdrvMonitorEditBox>(this, row, column);
        RECT box{column * kColumnWidth + 100, row * kRowHeight + kBodyTop, column * kColumnWidth + 156,
                 row * kRowHeight + kBodyTop + kRowHeight};
        // ES_NUMBER admits digits only, so a negative value is entered as its bit pattern: 254 in
        // a signed 8-bit field shows as -2.
        if (editBox->Create(WS_VISIBLE | ES_NUMBER | ES_RIGHT, box, this, kEditBoxId)) {
            editBox->SetFont(&mainFont);
            editBox->SetColors(kNearBlack, kGrey);
            SetFocus(editBox->m_hWnd);
        } else {
            editBox.reset();
        }
        return;
    }
    if (CDC* dc = BodyDC()) {
        // Forcing changes the colour but not the value, so without a full repaint a resting cell
        // would be skipped.
        fullRepaint = 1;
        drawValues(dc, driver);
        ReleaseDC(dc);
    }
}

// The conditions are tested again because the box may have stood open across many ticks, in which
// the driver or the force can have gone. Text with a trailing character such as 12a, or a number
// beyond 64 bits, is logged and not written; empty text is ignored.
void QVFdrvMonitor::CommitEdit(int row, int column, const std::string& text) {
    if (row < 0 || row >= rows || column < 0 || column >= columns) return;
    Cell& cell = cells[row][column];
    bool written = false;
    hudview::Read([&](const Look& look) {
        QVFdrv* driver = listed(look);
        if (!driver || cell.kind != Cell::Field || !cell.forced || !pdoPresent(*driver, cell.pdo) || text.empty())
            return;
        unsigned long long value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) {
            HudLog("Device monitor %s: %s is not a number for %s", driver->name, text.c_str(), cell.name.c_str());
            return;
        }
        writeForcedBits(*driver->node, cell, value);
        written = true;
    });
    if (written) PaintAll();
}

// Runs inside the box's own message handler, so it destroys the window but leaves the object
// alive.
void QVFdrvMonitor::DropEdit() {
    if (editBox && editBox->m_hWnd) editBox->DestroyWindow();
    // The box is deleted once its own message has returned.
    PostMessage(kDropEditMessage);
    restorePanelFocus();
}

LRESULT QVFdrvMonitor::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kDropEditMessage) {
        // The window test spares a new box that was opened before this message arrived.
        if (editBox && !editBox->m_hWnd) editBox.reset();
        return 0;
    }
    return HUDwnd::WindowProc(message, wParam, lParam);
}

void QVFdrvMonitor::OnTitleButton(int index) {
    bool pressed = false;
    hudview::Read([&](const Look& look) {
        QVFdrv* driver = listed(look);
        if (!driver) return;
        pressed = true;
        ACC_DEV* node = driver->node;
        if (index == kButtonLog) {
            driver->debugFlags = 0;
        } else if (index >= 1 && index <= 5) {
            driver->debugFlags = static_cast<std::uint8_t>(index);
        } else if (index == kButtonTx) {
            node->traceSent = node->traceSent ? 0 : 1;
        } else if (index == kButtonRx) {
            node->traceReceived = node->traceReceived ? 0 : 1;
        } else if (index == kButtonDict) {
            // The flag is set and painted before the dump, so that DICT is lit while DumpSdo runs;
            // the repaint at the end shows it off again.
            dumping = 1;
            PaintAll();
            if (!driver->DumpSdo()) HudLog("Device monitor %s: the dictionary dump failed", driver->name);
            dumping = 0;
        }
        if (QVFauto* automation = hudview::Automation(look)) automation->SaveDebugFlags();
    });
    if (pressed) PaintAll();
}
