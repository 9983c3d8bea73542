/*
 * Edits the head layout and wiring and draws the per-head fields in three folding sections.
 * DeclareControls first makes open_ fit the row count and then stacks the sections downwards, so a
 * change of counts or folding takes effect by showing the page again. Commands that alter counts
 * or ports set HeadsLayoutChanged, which Update uses together with the board power to enable the
 * reinit button. Transfers to the heads go through StartAsync and come back to the same handlers
 * with down set to true.
 */
#include "pages/heads_layout_page.h"

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "app/parameters/ink_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "pages/head_positions.h"
#include "pages/page_helpers.h"
#include "printengine/head_init.h"
#include "printengine/print_modes.h"
#include "printengine/qvhc_commands.h"
#include "printengine/qvhc_link.h"
#include "printengine/waveform.h"
#include "state/command_ids.h"
#include "state/print_engine_state.h"
#include "state/machine_model.h"

namespace {

constexpr int kMenuEntry = ID_HEADS_LAYOUT;
constexpr int kColoursId = 295, kRowsId = 296, kRowLimitId = 297, kHeadsId = 298;
constexpr int kResetPortsId = 299, kDefaultPortsId = 300, kDefaultOffsetsId = 301, kPulsesId = 306;
constexpr int kReinitId = 1343, kTreeId = 1517, kTitleId = 1550;
constexpr int kHeadsRestart = 2;  // HEAD_SetState: links closed, then a new initialisation
// Added to a coordinate to mark it as pixels instead of grid cells.
constexpr int kPixels = 4096;
constexpr std::uint32_t kLayoutValue = UI_KIND_VALUE | UI_SMALL | UI_LEVEL(3);
constexpr std::uint32_t kFireValue = UI_KIND_VALUE | UI_RIGHT | UI_SMALL | UI_LEVEL(3);
constexpr std::uint32_t kHeadValue = UI_KIND_VALUE | UI_CENTER | UI_LEVEL(3);
constexpr std::uint32_t kWiringButton = UI_KIND_BUTTON | UI_CENTER | UI_LEVEL(3);
constexpr const char* kTitles[] = {"Connection ports", "Physical X position offset", "Voltage offset"};

// A null name shows the current page again, which runs DeclareControls with the new counts and
// folding.
void redraw() {
    if (QVFpanel* panel = QVFpanel::Instance()) panel->ShowPage(nullptr);
}

bool ask(const char* question) {
    KvrPanel* panel = KvrPanel::Instance();
    // Without a panel the answer counts as no, so a reset never runs unconfirmed.
    return panel && panel->AskYesNo(question);
}

void resetFamily(int base) {
    // Covers the whole id family, including heads beyond the present layout; ids without a
    // parameter are skipped.
    for (int k = 0; k < kHeadFamilySize; ++k)
        if (QVFparm* parm = QVFparm::GetById(base + k)) parm->ResetToDefault();
}

bool boardsPowered() { return ParmInt("Status.BoardsPower") != 0; }

// One head field of a section: which colours carry one and how wide it is, by model.
struct FieldShape {
    int every = 1;
    double width = 0.7;
};
// Columns are 0.75 apart and fields leave a gap of 0.05, so a field over 4 colours is 4 * 0.75 -
// 0.05 = 2.95 wide and one over 2 colours is 1.45.
FieldShape offsetShape(int model) {
    if (ColoursPerHead(model) == 4) return {4, 2.95};
    if (ColoursPerHead(model) == 2) return {2, 1.45};
    return {};
}
// A four-colour head has one voltage field for every two colours, while its X offset has a single
// field for all four.
FieldShape voltageShape(int model) { return ColoursPerHead(model) == 4 ? FieldShape{2, 1.45} : FieldShape{}; }

}  // namespace

// An open section takes 0.6 + 0.5 * rows of height and a closed one 0.6, starting at 1.25, and the
// bottom buttons stand at 9.25. Three open sections with 4 rows end at 9.05, but with 5 rows they
// would reach 10.55. Two open sections with 6 rows end at 9.05 again, and with 7 rows at 10.05. A
// combination that already fits is left alone, except below 5 rows, where all are opened.
void UI_PAGE_HeadsLayout2::FitSections(OpenFlags& open, int rows) {
    const int count = open[0] + open[1] + open[2];
    if (rows < 5) open = {true, true, true};
    else if (rows <= 6 && count == 3) open[kPorts] = false;
    else if (rows >= 7 && count > 1) open = {true, false, false};
}

void UI_PAGE_HeadsLayout2::ToggleSection(OpenFlags& open, int section, int rows) {
    if (section < 0 || section > 2) return;
    open[section] = !open[section];
    // The sections of each row: [the others closed from 7 rows], [the one closed with 5 or 6 rows, when
    // the other one is open].
    struct Rule {
        int closedFrom5, whenOpen;
    };
    // Indexed by the touched section. With 6 rows, opening the ports while offsets and voltages
    // are open closes the voltages, so two stay open. Below 5 rows neither branch applies, and
    // FitSections opens everything again at the next declaration.
    constexpr Rule kRules[] = {{kVoltages, kOffsets}, {kVoltages, kPorts}, {kPorts, kOffsets}};
    if (rows >= 7) {
        for (int s = 0; s < 3; ++s)
            if (s != section) open[s] = false;
    } else if (rows >= 5 && open[kRules[section].whenOpen]) {
        open[kRules[section].closedFrom5] = false;
    }
}

void UI_PAGE_HeadsLayout2::DeclareControls(QVFpage* target) {
    ClearControls();
    EmbedPage("MenuParms", kMenuEntry);
    const int model = ModelCode();
    target->AddControl(1, 0, 0, 1.5, 0.25, 1.45, 0.75, nullptr, UI_KIND_GROUP | UI_GREEN, 0, nullptr, "Layout");
    target->AddControl(1, 0, 0, 1.5, 0.2, 0.7, 0.75, nullptr, kLayoutValue, kColoursId, "ID_NUMBER_OF_COLORS",
                       "Colors");
    if (IsMachineModel(MachineModel::Re3))
        target->AddControl(1, 0, 0, 2.25, 0.2, 0.7, 0.75, nullptr, kLayoutValue, kHeadsId, "ID_NUMBER_OF_HEADS",
                           "Heads");
    // With a limit of one row there is nothing to choose, so the field is left out.
    if (ParmValueById(kRowLimitId) > 1)
        target->AddControl(1, 0, 0, 2.25, 0.2, 0.7, 0.75, nullptr, kLayoutValue, kRowsId, "ID_HEADS_PER_COLOR", "Rows");
    target->AddControl(1, 0, 0, 4.8, 0.25, 2.95, 0.75, nullptr, UI_KIND_GROUP | UI_GREEN, 0, nullptr,
                       "Nozzle activation");
    target->AddControl(1, 0, 0, 4.8, 0.2, 0.7, 0.75, nullptr, kFireValue, 304, "ID_FIRE6_DURATION", "Count");
    target->AddControl(1, 0, 0, 5.55, 0.2, 0.7, 0.75, nullptr, kFireValue, 303, "ID_FIRE6_INTERVAL", "Distance");
    target->AddControl(1, 0, 0, 6.3, 0.2, 0.7, 0.75, nullptr, kFireValue, 305, "ID_FIRE6_DENSITY", "Density");
    target->AddControl(1, 0, 0, 7.05, 0.2, 0.7, 0.75, nullptr, kFireValue, kPulsesId, "ID_FIRE6_PULSES", "Pulses");

    const int rows = PageRowsPerColour();
    const int channels = PageChannelCount("HeadsLayout2");
    // Has to run before the loop below, because open_ decides both which fields are declared and
    // where the next section starts.
    FitSections(open_, rows);
    const QVFpanel* panel = QVFpanel::Instance();
    // The fallback sizes let the page be declared without a panel.
    const int cellHeight = panel ? panel->cellHeight : 59, marginY = panel ? panel->marginY : 5;
    const int fieldRow = static_cast<int>(0.5 * cellHeight);
    struct SectionShape {
        int base;
        const char* name;
        FieldShape shape;
    };
    const SectionShape sections[] = {{kHeadPortBase, "ID_HEADPORT_C1_H1+n*8+c", {}},
                                     {kHeadOffsetBase, "ID_HEADOFFSET_C1_H1+n*8+c", offsetShape(model)},
                                     {kHeadVoltageBase, "ID_HEADVOFFSET_C1_H1+n*8+c", voltageShape(model)}};
    double top = 1.25;
    for (int s = 0; s < 3; ++s) {
        target->AddControl(1, 0, 0, 1.5, top + 0.1, 0, 0, open_[s] ? "Tree_Open" : "Tree_Closed", UI_KIND_LABEL,
                           kTreeId + s, s == 0 ? "ID_TREE1" : s == 1 ? "ID_TREE1+1" : "ID_TREE1+2", "");
        target->AddControl(1, 0, 0, 1.75, top, 4.0, 0.55, nullptr, UI_KIND_LABEL | UI_FONT_MEDIUM | UI_LEFT,
                           kTitleId + s, s == 0 ? "ID_TITLE1" : s == 1 ? "ID_TITLE1+1" : "ID_TITLE1+2", kTitles[s]);
        const double fieldsTop = top + 0.5;
        if (open_[s]) {
            const SectionShape& section = sections[s];
            // Field rows are placed in whole pixels: at 1.75 with a cell height of 59 and a margin
            // of 5 this is 103 + 5 = 108, and the rows follow 29 pixels apart.
            const int firstRowY = static_cast<int>(fieldsTop * cellHeight) + marginY;
            for (int i = 0; i < channels; ++i) {
                // A field shared by several colours is declared once, at its first colour: with
                // every = 4 these are channels 0 and 4.
                if (i % section.shape.every != 0) continue;
                // Row 0 goes to the bottom: of 3 rows starting at 108, row 0 is at 166 and row 2
                // at 108.
                for (int j = 0; j < rows; ++j)
                    target->AddControl(1, 0, 0, 1.75 + 0.75 * i, kPixels + firstRowY + (rows - j - 1) * fieldRow,
                                       section.shape.width, 0.55, nullptr, kHeadValue,
                                       HeadFieldId(section.base, i, j), section.name, "");
            }
        }
        // With 4 rows an open section at 1.25 puts the next one at 1.75 + 2 + 0.1 = 3.85; a closed
        // one puts it at 1.85.
        top = fieldsTop + (open_[s] ? 0.5 * rows : 0) + 0.1;
    }

    target->AddControl(1, 0, 0, 1.5, 9.25, 1.5, 0.75, nullptr, kWiringButton, kResetPortsId, "ID_RESET_PORTS",
                       "Reset ports");
    target->AddControl(1, 0, 0, 3.0, 9.25, 1.5, 0.75, nullptr, kWiringButton, kDefaultPortsId, "ID_SET_DEFAULT_PORTS",
                       "Set default ports");
    target->AddControl(1, 0, 0, 4.5, 9.25, 1.5, 0.75, nullptr, kWiringButton, kDefaultOffsetsId,
                       "ID_SET_DEFAULT_XOFFSETS", "Set default X offsets");
    target->AddControl(1, 0, 0, 6.5, 9.25, 1.5, 0.75, nullptr, kWiringButton, kReinitId, "ID_HEADS_REINIT",
                       "Heads reinit");
    // Closes the table with an empty entry behind the last control, without counting it in
    // rowCount.
    if (target->table) target->table[target->rowCount] = PageControl{};
}

void UI_PAGE_HeadsLayout2::OnShow() {
    if (QVFparm* rows = QVFparm::GetById(kRowsId)) rows->SetRange(1, ParmValueById(kRowLimitId));
}

void UI_PAGE_HeadsLayout2::Update(bool) {
    // The state is first copied into the shared status flag and the flag is then read back for
    // wiringFree, so this order matters. The atomic operations change that single bit and leave
    // the others alone.
    const bool initialising = HeadsState.load() == printengine::kHeadsInitialising;
    if (initialising) MachineStatusFlags.fetch_or(status_flag::HeadsNotReady);
    else MachineStatusFlags.fetch_and(~status_flag::HeadsNotReady);
    const bool wiringFree = !(MachineStatusFlags.load() & status_flag::HeadsNotReady);
    for (int id : {kColoursId, kRowsId}) FindWidget(id)->SetEnabled(!initialising);
    for (int id : {kResetPortsId, kDefaultPortsId, kPulsesId}) FindWidget(id)->SetEnabled(wiringFree);
    for (int k = 0; k < kHeadFamilySize; ++k) FindWidget(kHeadPortBase + k)->SetEnabled(wiringFree);
    // Offered only after a layout change and with the boards powered.
    FindWidget(kReinitId)->SetEnabled(HeadsLayoutChanged.load() && boardsPowered());
}

bool UI_PAGE_HeadsLayout2::OnCommand(int id, bool down) {
    if (down) {
        if (id != kPulsesId) return OnUnhandledCommand(id, down);
        // On the command thread: each connected head gets its colour's waveform again.
        const int channels = PageChannelCount("HeadsLayout2"), rows = PageRowsPerColour();
        for (int i = 0; i < channels; ++i)
            for (int j = 0; j < rows; ++j)
                if (ParmValueById(HeadFieldId(kHeadPortBase, i, j)) != 0)
                    HEAD_DownloadWaveform(i, j, InkSetParms.InkWaveform[i], InkSetParms.ColorIndex[i], true);
        return true;
    }
    QVFpanel* panel = QVFpanel::Instance();
    switch (id) {
        case kHeadsId:
            // The number of heads also affects the inks and print modes, so both are renewed
            // before the common steps for colours and rows.
            if (KvrApp* app = KvrApp::Instance()) app->ReloadInks(true);
            PRINTMODE_Init();
            [[fallthrough]];
        case kColoursId:
        case kRowsId:
            // Stored before the redraw so that ColumnCount already matches the new parameters.
            ColumnCount = ParmInt("HeadsLayout.NumberOfColors") * ParmInt("HeadsLayout.NumberOfHeads");
            redraw();
            HeadsLayoutChanged = true;
            return true;
        case kResetPortsId:
            if (!ask("Reset ports to 0?")) return true;
            // Clears the ports of the heads in the present layout, whereas the default commands go
            // through the whole family.
            for (int i = 0, channels = PageChannelCount("HeadsLayout2"); i < channels; ++i)
                for (int j = 0, rows = PageRowsPerColour(); j < rows; ++j)
                    if (QVFparm* port = QVFparm::GetById(HeadFieldId(kHeadPortBase, i, j))) port->SetValue(0, true);
            HeadsLayoutChanged = true;
            redraw();
            return true;
        case kDefaultPortsId:
            if (!ask("Set ports to default values?")) return true;
            resetFamily(kHeadPortBase);
            HeadsLayoutChanged = true;
            redraw();
            return true;
        case kDefaultOffsetsId:
            if (!ask("Set offsets to default values?")) return true;
            // HeadsLayoutChanged is not set here, so new offsets do not enable the reinit button.
            resetFamily(kHeadOffsetBase);
            redraw();
            return true;
        case kPulsesId:
            // Hands the download to the command thread; the call returns with down set to true and
            // runs the loop at the top.
            if (panel) panel->StartAsync(kPulsesId, true);
            return true;
        case kReinitId:
            // The restart is requested first, then the diagnostics page is shown, where the states
            // of the boards can be followed.
            HEAD_SetState(kHeadsRestart);
            if (panel) panel->ShowPage("HeadsDiagnostics");
            return true;
        case kTreeId:
        case kTreeId + 1:
        case kTreeId + 2:
        case kTitleId:
        case kTitleId + 1:
        case kTitleId + 2:
            // Tree ids lie below title ids, so one comparison tells them apart: 1552 is title 2
            // and 1518 is tree 1.
            ToggleSection(open_, id >= kTitleId ? id - kTitleId : id - kTreeId, PageRowsPerColour());
            redraw();
            return true;
        default: return OnUnhandledCommand(id, down);
    }
}

bool UI_PAGE_HeadsLayout2::OnUnhandledCommand(int id, bool down) {
    // A changed port marks the layout as changed, yet the result is false, so the caller sees the
    // command as unhandled.
    if (HeadOfId(kHeadPortBase, id)) {
        if (!down) {
            HeadsLayoutChanged = true;
            redraw();
        }
        return false;
    }
    if (auto head = HeadOfId(kHeadVoltageBase, id)) {
        if (!down) {
            // The release only queues the work. The second call, with down set to true, reads the
            // parameter at that moment and sends it to the board of this head.
            if (QVFpanel* panel = QVFpanel::Instance()) panel->StartAsync(id, true);
        } else {
            HEAD_SetBoardFloat(head->colour, head->row, static_cast<float>(ParmValueById(id)));
        }
        return true;
    }
    return false;
}
