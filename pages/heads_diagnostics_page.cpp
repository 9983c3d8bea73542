/*
 * Shows the condition of the print heads in a list of 32 visible rows and handles power, restart
 * and speed test commands. DeclareControls records in jobDeclared_ whether a job runs, and the
 * columns, tab stops and buttons follow that record until Update sees it differ from the live
 * state and shows the page again. Update adds the scroll position to each row number; showRow
 * splits the resulting index into colour and row, reads the port parameter and gets from it the
 * controller and board that index the shared status tables. Commands change shared state, which
 * later updates display.
 */
#include "pages/heads_diagnostics_page.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "app/data/head_records.h"
#include "app/panel/panel_machine.h"
#include "frameworklib/ui/qvfpanel.h"
#include "frameworklib/ui/qvfwidget.h"
#include "frameworklib/ui/qvfwnd.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/machine_env.h"
#include "pages/info_list_rows.h"
#include "pages/page_helpers.h"
#include "printengine/head_channels.h"
#include "printengine/head_init.h"
#include "printengine/job_start.h"
#include "printengine/qvhc_commands.h"
#include "printengine/qvhc_link.h"
#include "printengine/test_prints_heads.h"
#include "state/command_ids.h"
#include "state/head_requests.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"

namespace {

using printengine::kBoardsPerController;
using printengine::kControllers;

constexpr double kPx = 4096;  // grid values from here on are pixels
// Row l starts at pixel 32 + 17 l, so the last of the 32 rows starts at 559 and ends at 576.
constexpr int kRowPx = 17;
constexpr int kFirstRowPx = 32;
constexpr int kPortBaseId = 308;  // port of colour i, row j: 308 + i + 8 j

constexpr int kRowBack = 220;
// One entry for each column of the matching header, three during a job and four otherwise, then a
// closing 0, since SetTabStops gets a bare pointer without a length. A new column needs a change
// here, in the header text and in the Printf calls of showRow.
constexpr std::uint32_t kJobStops[] = {0xEB0000, 0x460000, 0x3C0002, 0};
constexpr std::uint32_t kIdleStops[] = {0xC80000, 0x460000, 0x3C0002, 0x230002, 0};

struct StateRow {
    std::uint32_t colour;
    const char* initialising;
    const char* otherwise;
};
// Indexed by the board state code, so the order must not change. LedColour and StateText take
// their upper bound from the size of this table. A colour of 0 stands for an LED without colour.
constexpr StateRow kStates[] = {
    {0, "Connecting to QVHC", "QVHC connection failure"},
    {UI_BLUE, "Connecting to HCC", "HCC connection failure"},
    {UI_GREY, "Connecting to Printhead", "Printhead not found"},
    {UI_GREEN, "Ready", "Ready"},
    {UI_RED, "Head error", "Head error"},
    {UI_YELLOW, "Head in warning state", "Head in warning state"},
    {UI_RED, "Incompatible print head", "Incompatible print head"},
};

// The named bits; the others read "Error bit %d" and "Warning bit %d".
constexpr const char* kErrorNames[] = {
    "Board not initialized", "Board set temperature error", "Board communication failure", "Voltage protection",
    "Power module failure", "Power module voltage out of range", "Error bit 6", "Head not found", "Error bit 8",
    "Printjob error", "Head not found", "Error bit 11", "Printjob error", "Processor halted",
    "Head overtemperature", "Head overtemperature"};
constexpr const char* kConnectionLost = "Connection lost!";
// Bit n of the warning word becomes text index 32 + n: "Stepper board failure", bit 6, is text 38.
constexpr const char* kWarningNames[] = {
    "High temperature", "WARNING_MC_ONB_LAST_WRITE", "WARNING_POW_WAITING_DATA", "WARNING_EEPROM_ACCESS",
    "Warning bit 4", "Temperature sensor failure", "Stepper board failure", "Warning bit 7",
    "Temperature sensor failure", "Voltage out of range", "Head not connected", "Head not connected",
    "Data link failure", "Data link failure", "Control link failure", "Control link failure", "Head 1 overclock",
    "Head 2 overclock"};

// Built on the first call and kept until the program ends, so the c_str pointers that ErrorText
// hands out stay valid.
const std::array<std::string, UI_PAGE_HeadsDiagnostics::kErrorTexts>& errorTexts() {
    static const auto texts = [] {
        std::array<std::string, UI_PAGE_HeadsDiagnostics::kErrorTexts> t;
        for (int i = 0; i < 32; ++i) {
            // Bits 0 to 15 take their names from the table, bits 16 to 30 get a numbered text, and
            // bit 31 has its own.
            if (i < static_cast<int>(std::size(kErrorNames))) t[i] = kErrorNames[i];
            else if (i == 31) t[i] = kConnectionLost;
            else t[i] = fmt::format("Error bit {}", i);
            t[32 + i] = i < static_cast<int>(std::size(kWarningNames)) ? kWarningNames[i] : fmt::format("Warning bit {}", i);
        }
        return t;
    }();
    return texts;
}

// "ID_LED1", "ID_LED1+1", ...: the numbered names of the rows, which are declared one by one.
const char* rowName(const char* base, int l) {
    // Static, so that the returned pointers outlive the call. The row l must be 0 to 31, as it is
    // not checked, and a base other than "ID_LED1" selects the ID_LIST1 names.
    static const auto names = [] {
        std::array<std::array<std::string, UI_PAGE_HeadsDiagnostics::kRows>, 2> n;
        for (int i = 0; i < UI_PAGE_HeadsDiagnostics::kRows; ++i) {
            n[0][i] = i ? fmt::format("ID_LED1+{}", i) : "ID_LED1";
            n[1][i] = i ? fmt::format("ID_LIST1+{}", i) : "ID_LIST1";
        }
        return n;
    }();
    return names[std::strcmp(base, "ID_LED1") == 0 ? 0 : 1][l].c_str();
}

bool jobRuns() { return JobState.load() != printengine::kJobNone; }
bool boardsPowered() { return ParmInt(printengine::kBoardsPowerKey) != 0; }
bool initialising() { return HeadsState.load() == printengine::kHeadsInitialising; }

int coloursPerHead(int model) { return ModelTraits(model).headRowFactor; }

// Row 3 of colour 2 is parameter 308 + 2 + 24 = 334. A colour of 8 or more would run into the ids
// of the next row; the cap in channels() prevents that.
int portOf(int colour, int row) { return static_cast<int>(ParmValueById(kPortBaseId + colour + 8 * row)); }

// Controller and board (1 to 8) of a port; none when either is outside, so that no table is indexed with it.
bool decodePort(int port, int& k, int& m) {
    // The tens give the controller and the units the board: port 23 is board 3 of controller 2.
    // Port 0 yields controller 0 and is refused, so a head without a port reads "Not configured".
    // Both outputs are overwritten even when the result is false.
    k = port / 10;
    m = port % 10;
    return k >= 1 && k <= kControllers && m >= 1 && m <= kBoardsPerController;
}

bool wordBit(int index, std::uint32_t errorWord, std::uint32_t warningWord) {
    // One index runs over both words: 5 tests error bit 5, 37 tests warning bit 5.
    const std::uint32_t word = index < 32 ? errorWord : warningWord;
    return (word >> (index % 32)) & 1u;
}

// SetState keeps the colour when given none: "no colour" is cleared first.
void setLed(QVFwidget* led, int on, std::uint32_t colour) {
    led->SetFlags(colour & UI_LED_MASK, UI_LED_MASK);
    led->SetState(on, colour, false);
}

}  // namespace

const char* UI_PAGE_HeadsDiagnostics::ErrorText(int index) {
    if (index < 0 || index >= kErrorTexts) return nullptr;
    return errorTexts()[static_cast<std::size_t>(index)].c_str();
}

const char* UI_PAGE_HeadsDiagnostics::StateText(int code, bool init) {
    if (code < 0 || code >= static_cast<int>(std::size(kStates))) return nullptr;
    return init ? kStates[code].initialising : kStates[code].otherwise;
}

std::uint32_t UI_PAGE_HeadsDiagnostics::LedColour(int state, bool init, int tickCount, std::uint32_t errorWord,
                                                  std::uint32_t warningWord, int compatibility) {
    std::uint32_t colour = state >= 0 && state < static_cast<int>(std::size(kStates)) ? kStates[state].colour : 0;
    // Dark on even ticks, coloured on odd ones. A warning, an error or a compatibility code below
    // replaces this colour, so those do not flash.
    if ((state == 1 || state == 2) && init && tickCount % 2 == 0) colour = 0;
    // The last match wins, so the order of these lines is the priority. Error and warning together
    // give red, and a compatibility code of 1 to 3 replaces both; code 0 leaves the colour as it
    // is.
    if (warningWord) colour = UI_YELLOW;
    if (errorWord) colour = UI_RED;
    if (compatibility == 1) colour = UI_RED;
    if (compatibility == 2) colour = UI_YELLOW;
    if (compatibility == 3) colour = UI_GREEN;
    return colour;
}

int UI_PAGE_HeadsDiagnostics::NextTextIndex(int current, std::uint32_t errorWord, std::uint32_t warningWord) {
    // The search starts just behind current and wraps round; the 64th step tests current itself,
    // so a single set bit is found again. With error bit 5 and warning bit 2 set, 5 leads to 34
    // and 34 leads back to 5.
    for (int step = 1; step <= kErrorTexts; ++step) {
        const int index = (current + step) % kErrorTexts;
        if (wordBit(index, errorWord, warningWord)) return index;
    }
    return current;
}

int UI_PAGE_HeadsDiagnostics::channels(bool log) const {
    const int count = ParmInt("HeadsLayout.NumberOfColors") * ParmInt("HeadsLayout.NumberOfHeads");
    if (count > kPageMaxColours) {
        // DeclareControls is the caller that asks for the log line; the calls from Update stay
        // silent, or the message would repeat with each refresh.
        if (log)
            PageLog("HeadsDiagnostics: %d colour channels, only %d shown", count, kPageMaxColours);
        return kPageMaxColours;
    }
    return std::max(count, 0);
}

int UI_PAGE_HeadsDiagnostics::rowsPerColour() const {
    return std::clamp(ParmInt("HeadsLayout.HeadsPerColor"), 0, kPageMaxRows);
}

void UI_PAGE_HeadsDiagnostics::DeclareControls(QVFpage* target) {
    ClearControls();
    jobDeclared_ = jobRuns();
    // Rows below this count become LEDs and the rest plain labels: 4 channels with 2 rows give
    // LEDs in rows 0 to 7. Update relies on the same split when it clears rows.
    const int entries = channels(true) * rowsPerColour();
    target->AddControl(1, 0, 0, 1.75, kPx + 15, 0.75, kPx + kRowPx, nullptr, UI_KIND_LABEL | UI_CENTER,
                       kHeaderLedId, "ID_LED0", "Head");
    // The degree sign and the C are separate literals because C is a hex digit and would otherwise
    // be read as part of the escape before it.
    target->AddControl(1, 0, 0, 2.5, kPx + 15, 3.75, kPx + kRowPx, nullptr, UI_KIND_LABEL | UI_CENTER,
                       kHeaderLineId, "ID_LIST0",
                       jobDeclared_ ? " Status|Speed|Errors" : " Status|Serial|Encoder|\xC2\xB0" "C");
    for (int l = 0; l < kRows; ++l) {
        const double y = kPx + kFirstRowPx + kRowPx * l;
        if (l < entries)
            target->AddControl(1, 0, 0, 2.31, y, 0.75, kPx + kRowPx, "[17,17]", UI_KIND_LED | UI_LEFT | UI_SMALL,
                               kFirstLedId + l, rowName("ID_LED1", l), "");
        else
            target->AddControl(1, 0, 0, 1.75, y, 0.75, kPx + kRowPx, nullptr, UI_KIND_LABEL | UI_CENTER,
                               kFirstLedId + l, rowName("ID_LED1", l), "");
        target->AddControl(1, 0, 0, 2.5, y, 3.75, kPx + kRowPx, nullptr, UI_KIND_LABEL | UI_LEFT, kFirstLineId + l,
                           rowName("ID_LIST1", l), "");
    }
    EmbedPage("MenuParms", ID_HEADS_DIAGNOSTICS);
    // These three buttons exist only outside a job, so Update must check jobDeclared_ before it
    // looks them up.
    if (!jobDeclared_) {
        target->AddControl(1, 0, 0, 7, 0, 1, 1, nullptr, UI_KIND_BUTTON, kReinitId, "ID_HEADS_REINIT", "Reinit");
        if (IsMachineModel(MachineModel::Re3))
            target->AddControl(1, 0, 0, 7, 1, 1, 1, nullptr, UI_KIND_BUTTON | UI_GREEN, kBoardsPowerId,
                               "ID_BOARDSPOWER", "Enable");
        else
            target->AddControl(1, 0, 0, 7, 1, 1, 1, nullptr, UI_KIND_BUTTON | UI_GREEN | UI_HOLD_ON, kBoardsPowerId,
                               "ID_BOARDSPOWER", "Board\nPower");
        target->AddControl(1, 0, 0, 7, 8, 1, 1, nullptr, UI_KIND_BUTTON | UI_GREEN | UI_HOLD_ON, kHeadsPowerId,
                           "ID_HEADSPOWER", "Heads\nPower");
    }
    target->AddControl(1, 0, 0, 7, 9, 1, 1, nullptr, UI_KIND_BUTTON | UI_GREEN, kSpeedTestId, "ID_HEADS_SPEED_TEST",
                       "Speed test");
    target->AddControl(1, 0, 0, 6.3, kPx + 9, 0.4, kPx + 573, nullptr, UI_KIND_SCROLLBAR, kScrollId, "ID_SCROLL", "");
    if (table) table[rowCount] = PageControl{};
}

void UI_PAGE_HeadsDiagnostics::DrawBackground(QVFwnd* window) {
    QVFpage::DrawBackground(window);
    DrawInfoFrame(window, 171, 9, 455, 573);
    if (window) window->RestoreBackground(0, 0, 0, 0);
}

void UI_PAGE_HeadsDiagnostics::OnShow() {
    // Follows jobDeclared_ and not the live job state, so the tab stops fit the header that was
    // declared.
    const std::uint32_t* stops = jobDeclared_ ? kJobStops : kIdleStops;
    for (int id : {kHeaderLedId, kHeaderLineId}) FindWidget(id)->SetBackColor(200, 220, 250, 128);
    FindWidget(kHeaderLineId)->SetTabStops(stops);
    for (int l = 0; l < kRows; ++l) {
        const int alpha = l % 2 ? 64 : 128;
        FindWidget(kFirstLedId + l)->SetBackColor(kRowBack, kRowBack, kRowBack, alpha);
        QVFwidget* line = FindWidget(kFirstLineId + l);
        line->SetBackColor(kRowBack, kRowBack, kRowBack, alpha);
        line->SetTabStops(stops);
    }
    const int entries = channels() * rowsPerColour();
    SetListModel(FindWidget(kScrollId), entries, kRows, kRows, 0);
    // The scroll bar appears only when the list is longer than the page: 8 channels with 5 rows
    // make 40 entries for 32 rows.
    if (QVFpanel* p = MainPanel()) p->ShowWidgets(entries > kRows, {kScrollId});
    // Encoder reports are requested for as long as the page is open; OnLeave is the counterpart
    // that turns them off.
    QVHC_Command41(printengine::kEncoderReportDiagnostics);
}

void UI_PAGE_HeadsDiagnostics::OnLeave() { QVHC_Command41(printengine::kEncoderReportOff); }

void UI_PAGE_HeadsDiagnostics::showRow(int q, int index, bool tick) {
    QVFwidget* led = FindWidget(kFirstLedId + q);
    QVFwidget* line = FindWidget(kFirstLineId + q);
    // The minimum of 1 keeps the division defined for a layout without rows. With 3 rows per
    // colour, index 7 is colour 2, row 1, shown as "3.2".
    const int rows = std::max(rowsPerColour(), 1);
    const int colour = index / rows, row = index % rows;
    int k = 0, m = 0;
    const bool powered = boardsPowered();
    // Power is tested first, so with the boards off each row reads "Power off" whatever its port.
    // Past this block k and m are valid, and the table accesses below depend on that.
    if (!powered || !decodePort(portOf(colour, row), k, m)) {
        led->SetText("", true);
        setLed(led, 0, 0);
        line->Printf(" %s|| ", powered ? "Not configured" : "Power off");
        return;
    }
    const bool init = initialising();
    // Each shared value is read once into a local, so the LED and the text of this row are worked
    // out from the same reading.
    const int state = BoardState[k - 1][m - 1].load();
    const auto errorWord = BoardErrorFlags[k - 1][m - 1].load();
    const auto warningWord = static_cast<std::uint32_t>(HeadStatusWords[k - 1][m - 1].load());
    const int compatibility = HeadCompatibility[colour][row].load();
    // The last number counts groups of 2 * coloursPerHead boards: with 2 colours per head, board 6
    // gives (6 - 1) / 4 + 1 = 2.
    led->Printf("%d.%d [%d/%d] ", colour + 1, row + 1, k, (m - 1) / (2 * coloursPerHead(ModelCode())) + 1);
    setLed(led, 1, LedColour(state, init, ticks_, errorWord, warningWord, compatibility));

    const char* status = StateText(state, init);
    if (!status) status = "";
    if (errorWord || warningWord) {
        int& at = textIndex_[k - 1][m - 1];
        // Once per timed update for each board, also when two rows show the same board.
        const bool due = tick && ticks_ % 4 == 0 && movedAt_[k - 1][m - 1] != ticks_;
        // Moves on every fourth tick, or at once when the bit being shown has cleared. With error
        // bits 2 and 7 set and the index at 0, bit 2 comes up immediately, bit 7 at tick 4 and bit
        // 2 again at tick 8.
        if (due || !wordBit(at, errorWord, warningWord)) {
            at = NextTextIndex(at, errorWord, warningWord);
            movedAt_[k - 1][m - 1] = ticks_;
        }
        status = ErrorText(at);
    }
    // Comes last so that it replaces both the state text and the error text.
    if (compatibility != 0) status = "Incompatible printhead";

    if (jobDeclared_) {
        line->Printf(" %s|%d MB/s| %d", status, TransferRates[k - 1][m - 1].load(), TransferCounts[k - 1][m - 1].load());
        return;
    }
    std::string serial;
    if (state >= 3) {
        // The record is reached through a shared list, so its serial is copied while the lock is
        // held and printed after the release. strnlen bounds the copy in case the field is full
        // and has no terminator.
        std::lock_guard lock(InstalledHeadList.mutex);
        if (const HeadRecord* head = InstalledHeadList.atPosition[colour][row])
            serial.assign(head->serialText, strnlen(head->serialText, sizeof head->serialText));
    }
    const std::string encoder = state >= 2 ? fmt::format("{}", BoardCounters[k - 1][m - 1].load()) : std::string();
    // The index is again 10 times the controller plus the board, and the values are hundredths of
    // a degree: 3520 prints as 35.2.
    const double degrees = HeadTemperatures[10 * k + m].load() / 100.0;
    line->Printf(" %s|%s| %s|%4.1f", status, serial.c_str(), encoder.c_str(), degrees);
}

void UI_PAGE_HeadsDiagnostics::Update(bool tick) {
    // A job's start or end changes the header, the columns and the buttons: the page is declared again.
    if (jobRuns() != jobDeclared_) {
        // The steps below need jobDeclared_ to match the controls on the page, so nothing is
        // filled in during this pass.
        if (QVFpanel* p = MainPanel()) p->ShowPage(nullptr);
        return;
    }
    // Only timed updates count. A scroll calls Update(false), which redraws the rows without
    // advancing the flashing or the change of texts.
    if (tick) ++ticks_;
    const int entries = channels() * rowsPerColour();
    const int position = std::max(FindWidget(kScrollId)->value, 0);
    for (int q = 0; q < kRows; ++q) {
        const int index = position + q;
        if (index >= entries) {
            FindWidget(kFirstLineId + q)->SetText("", true);
            QVFwidget* led = FindWidget(kFirstLedId + q);
            led->SetText("", true);
            // Rows from entries on were declared as labels and get no LED state. With 40 entries
            // and position 10, row 30 maps to index 40 and is blanked, but it is an LED and has to
            // be switched off as well.
            if (q < entries) setLed(led, 0, 0);
            continue;
        }
        showRow(q, index, tick);
    }
    const bool updating = BoardsUpdating.load();
    const bool restartable = !initialising() && boardsPowered();
    if (!jobDeclared_) {
        FindWidget(kBoardsPowerId)->SetEnabled(!updating);
        QVFwidget* heads = FindWidget(kHeadsPowerId);
        // A value of -1 hides the button.
        heads->SetVisible(ParmInt("Status.HeadsPower") != -1);
        heads->SetEnabled(!updating);
        FindWidget(kReinitId)->SetEnabled(restartable);
    }
    QVFwidget* speed = FindWidget(kSpeedTestId);
    speed->SetEnabled(restartable);
    speed->SetOn(jobDeclared_ ? 1 : 0);
}

void UI_PAGE_HeadsDiagnostics::speedTest() {
    // Waits on the UI thread, so each has its limit: a job that never starts or never stops leaves the page
    // usable, with a line in the log.
    const bool stopping = jobRuns();
    // Whichever job is running is aborted, not just a speed test. The loop below then waits for
    // JobState to return to kJobNone.
    if (stopping) JobState = printengine::kJobAborting;
    else if (!(startSpeedTest ? startSpeedTest() : HeadsConnectionTest_Start())) PageLog("Speed test: not started");
    const printengine::Designed limit = stopping ? kSpeedTestStopLimit : kSpeedTestStartLimit;
    const std::int64_t end = printengine::DesignedNowMs() + limit.count();
    // Ends when the job state has flipped from what it was on entry, so one loop serves both
    // starting and stopping. Limit and clock are both in designed milliseconds.
    while (jobRuns() == stopping) {
        if (printengine::DesignedNowMs() >= end) {
            PageLog("Speed test: the job did not %s within %lld s", stopping ? "stop" : "start",
                    static_cast<long long>(limit.count() / 1000));
            break;
        }
        printengine::SleepDesigned(printengine::Designed(1));
    }
    if (QVFpanel* p = MainPanel()) p->ShowPage(nullptr);
}

void UI_PAGE_HeadsDiagnostics::headsPower() {
    const bool on = ParmInt("Status.HeadsPower") == 1;
    // With the boards off or the heads simulated nothing is sent, though the log line is still
    // written.
    const bool send = boardsPowered() && !HeadsSimulation();
    if (on) {
        if (send) {
            std::int32_t masks[kControllers] = {};
            const int rows = rowsPerColour();
            for (int c = 0, n = channels(); c < n; ++c)
                for (int r = 0; r < rows; ++r) {
                    int k = 0, m = 0;
                    // Port 23 sets bit 2 in the mask of controller 2, adding 4. Heads without a
                    // valid port are left out.
                    if (decodePort(portOf(c, r), k, m)) masks[k - 1] |= 1 << (m - 1);
                }
            // The masks are complete before they are published, and published before the command
            // goes out. Switching off runs the other way: command first, then the masks are
            // cleared.
            for (int k = 0; k < kControllers; ++k) BoardMask[k] = masks[k];
            QVHC_Command47(1);
        }
        PageLog("Heads Power ON");
        return;
    }
    if (send) {
        QVHC_Command47(0);
        for (auto& mask : BoardMask) mask = 0;
    }
    PageLog("Heads Power OFF");
}

bool UI_PAGE_HeadsDiagnostics::OnCommand(int id, bool down) {
    if (down) return OnUnhandledCommand(id, down);
    switch (id) {
    case kScrollId: Update(false); return true;
    case kBoardsPowerId:
        // The parameter is taken as the wanted state: this code reads it and does not change it.
        // Switching off also sets the heads power output to 0.
        if (boardsPowered()) {
            HEAD_SetState(printengine::kHeadsStart);
            PageLog("Boards Power ON");
        } else {
            HEAD_SetState(printengine::kHeadsSwitchOff);
            panelcall::SetOutput(ctrl_output::kHeadsPower, 0);
            PageLog("Boards Power OFF");
        }
        return true;
    case kReinitId: HEAD_SetState(printengine::kHeadsRestart); return true;
    case kSpeedTestId: speedTest(); return true;
    case kHeadsPowerId: headsPower(); return true;
    default: return OnUnhandledCommand(id, down);
    }
}
