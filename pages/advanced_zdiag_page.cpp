/*
 * Shows the height drive's five axes as rows of status, position and command buttons, and turns
 * button presses into drive commands or jogs. DeclareControls builds the rows from two constant
 * tables and stores each row's status code in status_; Update compares the live codes with these
 * and calls ShowPage when one has changed. OnCommand takes Back and the jog arrows, and the other
 * ids go on to OnUnhandledCommand, which finds the button through Locate. The ids encode row and
 * place, so the tables and the id arithmetic must be changed together.
 */
#include "pages/advanced_zdiag_page.h"

#include <string>

#include <fmt/format.h>

#include "automation/qvfdrv.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/machine_env.h"
#include "machine/models/belt_machine.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "pages/diag_indicators.h"
#include "pages/page_helpers.h"
#include "pages/unit_calls.h"

namespace {

using ZdiagButton = UI_PAGE_AdvancedZdiag::ZdiagButton;

constexpr int kFirstId = 1719, kIdsPerRow = 10;
constexpr std::uint32_t kL3 = UI_LEVEL(3), kL4 = UI_LEVEL(4);
constexpr std::uint32_t kHold = kL4 | UI_HOLD_ON | UI_HOLD_OFF;
constexpr std::uint32_t kArrow = UI_MOMENTARY | kL4;

struct Row {
    const char* name;
    int axis;
};
// The rows stand in screen order, not in axis order: rows 0 to 4 read axes 0, 1, 3, 2 and 4. A row
// number must therefore go through this table before it indexes the drive's axes.
constexpr Row kRowTable[UI_PAGE_AdvancedZdiag::kRows] = {
    {"Z axis", 0}, {"Motor 1", 1}, {"Encoder 1", 3}, {"Motor 2", 2}, {"Encoder 2", 4}};

// Places left out are filled with zeros, and id 0 marks them as empty. Each id has to be 1719 + 10
// x row + 2 + place, or Locate will not find it: row 1, place 2 gives 1733.
constexpr ZdiagButton kButtons[UI_PAGE_AdvancedZdiag::kRows][UI_PAGE_AdvancedZdiag::kPlaces] = {
    {{"Home", "HomePosition", 1721, UI_BLUE | kL3},
     {"Set Zero", "Initialize", 1722, kHold},
     {"Home from E1", "HomeFromE1", 1723, kL4},
     {"Home from E2", "HomeFromE2", 1724, kL4}},
    {{"Home", "M1_Home", 1731, UI_BLUE | kL3},
     {"Home from E2", "M1_HomeFromE2", 1732, kL4},
     {"Align to M2", "M1_MoveToM2", 1733, kL3},
     {"Icon_Heads_up", nullptr, 1734, kArrow},
     {"Icon_Heads_down", nullptr, 1735, kArrow}},
    {{"Set Zero", "E1_Zero", 1741, kHold}, {"Copy from E2", "E1_CopyFromE2", 1742, kHold}},
    {{"Home", "M2_Home", 1751, UI_BLUE | kL3},
     {"Home from E1", "M2_HomeFromE1", 1752, kL4},
     {"Align to M1", "M2_MoveToM1", 1753, kL3},
     {"Icon_Heads_up", nullptr, 1754, kArrow},
     {"Icon_Heads_down", nullptr, 1755, kArrow}},
    {{"Set Zero", "E2_Zero", 1761, kHold}, {"Copy from E1", "E2_CopyFromE1", 1762, kHold}},
};

// The jog arrows: motor axis and direction.
struct Arrow {
    int id, axis, direction;
    const char* name;
};
// These ids must match the entries of kButtons that have a null command. OnCommand looks here
// first, and an image button missing from this list would do nothing.
constexpr Arrow kArrows[] = {
    {1734, 1, 1, "ID_M1_UP"}, {1735, 1, 0, "ID_M1_DOWN"}, {1754, 2, 1, "ID_M2_UP"}, {1755, 2, 0, "ID_M2_DOWN"}};

// The height drive through the caller's read: the read lasts as long as the drive is used.
QVFdrv* heightUnit(const MachineRead& machine) { return machine->ZAxisUnit; }

// Drops the text and returns the code alone, which is what Update compares. The start value -1
// remains if the call leaves the code unwritten.
int rowStatus(const MachineRead& machine, int r) {
    int code = -1;
    QVFdrv::GetStatusText(heightUnit(machine), kRowTable[r].axis, &code);
    return code;
}

}  // namespace

const ZdiagButton& UI_PAGE_AdvancedZdiag::Button(int row, int place) { return kButtons[row][place]; }

// Undoes the id formula and then checks the result against the table. For 1733 the offset is 14,
// so row 1 and place 2; 1720, a position value, gives place -1 and is refused. The range tests
// must stand before the table access, as 1769 would give row 5. Except for ids below 1719, row and
// place are written even when the answer is false.
bool UI_PAGE_AdvancedZdiag::Locate(int id, int& row, int& place) {
    const int offset = id - kFirstId;
    if (offset < 0) return false;
    row = offset / kIdsPerRow;
    place = offset % kIdsPerRow - 2;
    return row < kRows && place >= 0 && place < kPlaces && kButtons[row][place].id == id;
}

void UI_PAGE_AdvancedZdiag::DeclareControls(QVFpage* target) {
    ClearControls();
    const std::uint32_t label = UI_KIND_LABEL | UI_FONT_MEDIUM;
    target->AddControl(1, 0, 0, 1.5, 0, 5.0, 0.5, nullptr, label, 1623, "ID_TEXT1", "Linked motor control");
    target->AddControl(1, 0, 0, 1.5, 2.5, 5.0, 0.5, nullptr, label, 1624, "ID_TEXT2", "Machine front - Fabric exit");
    target->AddControl(1, 0, 0, 1.5, 6.0, 5.0, 0.5, nullptr, label, 1625, "ID_TEXT3", "Machine back - Fabric entry");
    const MachineRead machine;
    QVFdrv* unit = heightUnit(machine);
    const bool simulation = ControllerSimulation();
    int number = -1;
    for (int r = 0; r < kRows; ++r) {
        // Motor rows step by two to leave room for the labels at 2.5 and 6.0. The numbers become
        // 0, 2, 3, 5 and 6, so y is 1.0, 3.4, 4.6, 7.0 and 8.2.
        number += r == 1 || r == 3 ? 2 : 1;
        const double y = 1 + 1.2 * number;
        int code = -1;
        const char* text = QVFdrv::GetStatusText(unit, kRowTable[r].axis, &code);
        const std::string caption = fmt::format("{} - {}", kRowTable[r].name, text);
        target->AddControlRow(1, 0, 0, 1.5, y, 6.0, 0.75, nullptr,
                              UI_KIND_GROUP | UI_LED_ROUND | DiagStatusColour(code), 0, "", caption.c_str());
        // Set only after the caption and the LED colour were taken, so these still show what the
        // drive reported.
        if (simulation) code = 1;
        status_[r] = code;
        target->AddControl(1, 0, 0, 1.5, y, 0.75, 0.75, nullptr, UI_KIND_VALUE | UI_RIGHT | UI_SMALL | kL4,
                           kFirstId + 1 + kIdsPerRow * r, "ID_ZM_ENCODER+i*N_IDS", "Position");
        const QVFaxis* axis = unit ? unit->axis[kRowTable[r].axis] : nullptr;
        const bool ready = simulation || (axis && axis->ready);
        // The encoder rows 2 and 4 get their buttons in any state. The linked axis and the motors
        // get theirs only when the axis is ready or the controller is simulated; otherwise the row
        // ends with its status and position.
        if (!(r == 2 || r == 4 || ready)) continue;
        for (const ZdiagButton& b : kButtons[r]) {
            if (b.id == 0) continue;
            if (b.command)
                target->AddControlRow(1, 0, 0, -1, y, 1.75 * 0.75, 0.75, nullptr, UI_KIND_BUTTON | b.style, b.id,
                                      "ZD_buttons[i][b].id", b.caption);
            else
                target->AddControl(1, 0, 0, -1, y, 0.7, 0.75, b.caption, UI_KIND_BUTTON | b.style, b.id,
                                   "ZD_buttons[i][b].id", "");
        }
    }
    target->AddControl(1, 0, 0, 0, 9.0, 1.0, 1.0, "Icon_Back", UI_KIND_BUTTON, kBackId, "ID_BACK", "");
    if (table) table[rowCount] = PageControl{};
}

void UI_PAGE_AdvancedZdiag::Update(bool) {
    const MachineRead machine;
    QVFdrv* unit = heightUnit(machine);
    // In simulation status_ holds 1 for every row, whatever the drive reports, so the comparison
    // below could call ShowPage on every tick.
    if (!unit || ControllerSimulation()) return;
    QVFpanel* panel = QVFpanel::Instance();
    for (int r = 0; r < kRows; ++r) {
        // status_ is written only by DeclareControls, so a difference lasts until the controls are
        // declared again. The rest of the tick is dropped, since the widgets belong to the old
        // status.
        if (rowStatus(machine, r) != status_[r]) {
            if (panel) panel->ShowPage(nullptr);
            return;
        }
        if (const QVFaxis* axis = unit->axis[kRowTable[r].axis])
            FindWidget(kFirstId + 1 + kIdsPerRow * r)->Printf("%d", axis->actualPosition.load());
    }
    const int onIds[] = {1721, 1731, 1751};
    const int axes[] = {0, 1, 2};
    for (int i = 0; i < 3; ++i)
        if (const QVFaxis* axis = unit->axis[axes[i]]) FindWidget(onIds[i])->SetOn(axis->refDone);
    // The arrows follow the service button on each tick, and letting go of it disables all four.
    if (panel) panel->EnableWidgets(BeltMachine().ServiceButton != 0, {1734, 1735, 1754, 1755});
}

bool UI_PAGE_AdvancedZdiag::OnCommand(int id, bool down) {
    if (id == kBackId) {
        if (!down)
            if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage("Diagnostics");
        return true;
    }
    for (const Arrow& a : kArrows) {
        if (a.id != id) continue;
        if (down) return true;
        // Whether the motor is to run comes from the widget's pressed state, not from down, which
        // is false at this point.
        const int on = FindWidget(id)->pressed ? 1 : 0;
        PageLog("%s=%d", a.name, on);
        if (const MachineRead machine; QVFdrv* unit = heightUnit(machine))
            UnitJog(*unit, a.axis, on, a.direction, qvfdrv::kKeep, qvfdrv::kKeep, qvfdrv::kKeep);
        return true;
    }
    return OnUnhandledCommand(id, down);
}

bool UI_PAGE_AdvancedZdiag::OnUnhandledCommand(int id, bool down) {
    // Every id stops here while this page is shown; only the table's own buttons act.
    PageLog("l=%d, b=%d", (id - kFirstId) / kIdsPerRow, (id - kFirstId) % kIdsPerRow);
    // Locate's place is two less than the b just logged: 1733 logs l=1, b=4 and is place 2.
    int row = 0, place = 0;
    if (!Locate(id, row, place)) return true;
    const ZdiagButton& b = kButtons[row][place];
    // The release only hands the id to StartAsync; UnitSet is reached with down set. Image buttons
    // have no command and pass through both branches without effect.
    if (!down) {
        if (b.command && owner) owner->StartAsync(id, true);
        return true;
    }
    if (b.command)
        if (const MachineRead machine; QVFdrv* unit = heightUnit(machine)) UnitSet(*unit, b.command, "", 0);
    return true;
}
