/*
 * Runs a whole heads cleaning on the calling thread: Clean claims the only slot, moves to the
 * capping position, purges through a timed valve table, wipes the selected columns and returns the
 * carriage. Meanwhile a second thread restores the ink tank pressure, then handles each colour's
 * inlet valve once the wiping has set its done_ flag. The two share selected_, done_, stop_ and
 * phase_, so the selection is set before the thread starts and the thread is joined before Clean
 * returns. A stage that fails or is ended returns false, which skips the later stages but not the
 * resetting of outputs.
 */
#include "printengine/heads_cleaning.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/data/event_record.h"
#include "app/data/head_records.h"
#include "automation/manual_event.h"
#include "frameworklib/core/log/event_logger.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_rest.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/ctrl/ctrl_timed_events.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "printengine/engine_hooks.h"
#include "printengine/head_calls.h"
#include "printengine/head_init.h"
#include "printengine/head_job.h"
#include "printengine/head_log.h"
#include "printengine/job_start.h"
#include "printengine/qvhc_commands.h"
#include "printengine/qvhc_link.h"
#include "state/machine_model.h"

namespace printengine {
namespace {

// The restore mode doubles as the first phase number: mode 1 shows ATMOSPHERIC and mode 2
// NEGATIVE, so the names must stay in this order.
constexpr const char* kRestorePhaseNames[] = {"IDLE", "ATMOSPHERIC", "NEGATIVE", "OPEN INLET", "DONE", "ERROR", nullptr};
constexpr const char* kRestorePhaseOwner = "Restore Pres.";

// Output channel of each level, plus the colour.
constexpr int kLevelChannel[kCleaningLevels] = {
    ctrl_output::kInkInletValve, ctrl_output::kInkOutletValve,       ctrl_output::kHighPressureValve,
    ctrl_output::kNegativePressureValve, ctrl_output::kAirValve, ctrl_output::kColourFault, ctrl_output::kCappingPump};

// Cleaning order rank by colour index (the colour names' order).
constexpr int kRankByIndex[25] = {30, 1,  13, 4,  8,  10, 11, 6,  7,  2,  3,  5,  24,
                                  23, 22, 16, 20, 21, 18, 19, 14, 15, 17, 9,  12};

// Taken modulo 4 by the shake number: six shakes go to -3, 0, 3, 0, -3, 0 mm, so the last one ends
// at the capping position itself.
constexpr double kShakeOffsetsMm[4] = {-3, 0, 3, 0};
constexpr int kShakes = 6;

const MachineTraits& traits() { return ModelTraits(); }
bool pressureModel() { return traits().pmuInkSupply; }
bool groupedModel() { return traits().headRowFactor > 1; }

bool disabledLoading(int colour) {
    char key[64];
    std::snprintf(key, sizeof key, "InkSupply.Color%d.DisableInkLoading", colour + 1);
    return ParmInt(key) != 0;
}

// The ink tank pressure of the pressure unit, mbar.
double tankPressure() { return static_cast<double>(Plotter().Pmu.Meniscus) / 100.0; }
// Colour 1's target serves all colours, and 1 mbar below it already counts as reached: with a
// target of -40, a tank pressure of -41 is enough.
double meniscusTarget() { return ParmValue("InkSupply.Color1.TargetMeniscus") - 1; }

// Carriage speed x num / den: the jog speed is divided first, as integers.
int carriageSpeed(int num, int den) {
    // With jog speed 50, a factor of 1/4 and a range of 1000: 50 * 1 / 4 = 12, then 12 * 1000 /
    // 100 = 120, not 125.
    return ParmInt("Motion.Carriage.JogSpeed") * num / den * ParmInt("Motion.Carriage.MaxSpeedRange") / 100;
}
int cappingX() { return ParmInt("Motion.Carriage.CappingPosition"); }
int wipingZ() { return ParmInt("Motion.Carriage.WipingPositionZ"); }

bool moveX(int position, int speed, int acceleration = 0, int deceleration = 0) {
    return CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, position, 0, speed, acceleration, deceleration, 0) == 1;
}
// Does not wait for the carriage, so that the wiper can move at the same time; the caller collects
// the end with pending(CMD_X_POSITION).
void startX(int position, int speed, int acceleration = 0, int deceleration = 0) {
    CTRL_ExecuteCommand(CMD_X_POSITION, position, 0, speed, acceleration, deceleration, 0);
}
bool moveZ(int position) { return CTRL_ExecuteCommand(CMD_Z_POSITION | CMD_WAIT, position, 0, 0) == 1; }
bool capping(int close) { return CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, close) == 1; }
bool wiperMove(int target) { return CTRL_ExecuteCommand(CMD_WIPER_MOVETO | CMD_WAIT, target) == 1; }
bool pending(int index) { return CTRL_WaitPending(index, kWaitPendingS) == 1; }

void setPrintPause(int hold) {
    RecordCall("HEAD_SetPrintPause", {hold});
    HEAD_SetPrintPause(hold);
}

// Without an event log the result is 0, the same value Clean gives for a cleaning that failed.
std::int32_t writeEvent(const EventRecord& record, std::int64_t start) {
    return printengine::hooks::AddEvent.CallOr(
        [](const EventRecord&, std::int64_t) {
            CLOG("Heads cleaning: no event log to record the cleaning");
            return 0;
        },
        record, start);
}

}  // namespace

// Lower ranks are purged first in grouped steps: index 1 has rank 1 and index 2 rank 13. Index 0
// and an index outside the table have rank 30.
int CleaningRank(int colourIndex) {
    return colourIndex >= 0 && colourIndex < static_cast<int>(std::size(kRankByIndex)) ? kRankByIndex[colourIndex] : 30;
}

// Each step holds the seven levels in the order of kLevelChannel, its time in ms and whether a
// grouped model purges it rank by rank. The times are read from the parameters at each call, so a
// change takes effect with the next cleaning.
CleaningTable CleaningSteps(int strength) {
    // Sixth level of the steps after the first: 0 when Load2TankDuringPurge is set. The first step
    // of each table keeps that level at 1 either way.
    const std::uint8_t l = ParmInt("InkSupply.Cleaning.Load2TankDuringPurge") ? 0 : 1;
    // At least 1, because the strong purge times are divided by it.
    const int heads = std::max(1, ParmInt("HeadsLayout.NumberOfHeads"));
    auto ms = [](double seconds) { return static_cast<std::int32_t>(seconds * 1000); };
    const int preOp = ms(ParmValue("InkSupply.Cleaning.PreOpDelay"));
    switch (strength) {
    case 0:
        return {{{{1, 0, 1, 0, 0, 1, 1}, 1000, 1},
                 {{1, 0, 0, 0, 1, l, 1}, ms(ParmValue("InkSupply.Cleaning.SoftCleaningTime")), 0}},
                2};
    case 1:
        return {{{{0, 0, 1, 0, 0, 1, 0}, preOp, 0},
                 {{1, 0, 1, 0, 0, l, 1}, ms(ParmValue("InkSupply.Cleaning.CleaningTime")), 1}},
                2};
    case 2:
        // The purge time per head is cut to whole seconds: 5 s for 2 heads gives 2.5, so 2000 ms.
        // A time of 1 s for 2 heads gives 0, and RunStepTable leaves that step out.
        return {{{{0, 0, 1, 0, 0, 1, 0}, preOp, 0},
                 {{1, 1, 1, 0, 0, l, 1}, ms(std::trunc(ParmValue("InkSupply.Cleaning.StrongPurgeTime1") / heads)), 0},
                 {{1, 0, 1, 0, 0, l, 1}, ms(std::trunc(ParmValue("InkSupply.Cleaning.StrongPurgeTime2") / heads)), 1}},
                3};
    default: return {{}, 0};
    }
}

}  // namespace printengine

using namespace printengine;

HeadsCleaning::HeadsCleaning() = default;

HeadsCleaning::~HeadsCleaning() {
    // Destroying a std::thread that is still joinable terminates the program. The stop is raised
    // first so that the thread leaves its waits and the join can return.
    if (restoreThread_.joinable()) {
        stop_.Raise();
        restoreThread_.join();
    }
}

void HeadsCleaning_Init() { HeadsCleaning::Instance(); }

HeadsCleaning& HeadsCleaning::Instance() {
    static HeadsCleaning cleaning;
    return cleaning;
}

void HeadsCleaning::RegisterPhase() { phase_.SetNames(kRestorePhaseOwner, kRestorePhaseNames); }

// A colour that is not selected starts as done, so the restore thread does not wait for a wipe
// that never comes. The selected ones become done in WipingMotion.
void HeadsCleaning::SetSelection(const std::uint8_t selected[8]) {
    for (int c = 0; c < 8; ++c) {
        selected_[c] = selected[c] ? 1 : 0;
        done_[c] = selected_[c] ? 0 : 1;
    }
}

void HeadsCleaning::setLevels(int colour, const std::uint8_t* levels) {
    for (int l = 0; l < kCleaningLevels; ++l) {
        // With one valve for all colours, the sixth level acts on every enabled colour that may load ink.
        if (l == 5 && SingleInkChannel) {
            for (int j = 0; j < kInkColours; ++j)
                if (ColumnInks[j].enabled && !disabledLoading(j)) CTRL_SetOutput(kLevelChannel[l] + j, levels[l]);
            continue;
        }
        // The channels of one kind lie side by side, one per colour, so the colour index is simply
        // added to the first.
        CTRL_SetOutput(kLevelChannel[l] + colour, levels[l]);
    }
}

void HeadsCleaning::releasePause() {
    // Does nothing unless StartMove has set the pause, so ReturnMove can release it early and
    // Clean can call this again at the end.
    if (!paused_) return;
    setPrintPause(0);
    paused_ = false;
}

// Returns the number writeEvent gives for the recorded cleaning, or 0 when it was refused, failed
// or was ended. With colours null the selection comes from IdleCleaningColours.
std::int32_t HeadsCleaning::Clean(int strength, const std::uint8_t* colours) {
    if (strength < 0 || strength >= kCleaningStrengths) {
        CLOG("Heads cleaning: unknown strength %d", strength);
        return 0;
    }
    bool idle = false;
    // Test and claim are one atomic step, so of two callers arriving together one gets the slot
    // and the other is refused at once instead of waiting.
    if (!running_.compare_exchange_strong(idle, true)) {
        CLOG("Heads cleaning (%s) refused: a cleaning is already running", kStrengthNames[strength]);
        return 0;
    }
    // Gives the slot back on every return below, including the early one for an empty selection.
    struct Claim {
        std::atomic<bool>& running;
        ~Claim() { running = false; }
    } claim{running_};
    // Taken once this cleaning holds the claim, so that no other caller's selection can come between.
    std::uint8_t selection[8];
    for (int c = 0; c < 8; ++c) selection[c] = colours ? (colours[c] ? 1 : 0) : IdleCleaningColours[c].load();
    // A cleaning of no colour would move, wipe and be counted for nothing.
    if (std::none_of(std::begin(selection), std::end(selection), [](std::uint8_t c) { return c != 0; })) {
        CLOG("Heads cleaning (%s) not begun: no colour to clean", kStrengthNames[strength]);
        return 0;
    }
    // The program's stop ends a cleaning of any kind (the panel's, the idle one, a job's) as an idle duty: its
    // waits and delays end, and it brings the machine to rest, so that the program ends within the stop's limit.
    const CtrlIdleDuty endsAtTheStop;

    const std::int64_t start = TimeNow(nullptr);
    SetSelection(selection);
    bool ok = false, purged = true;
    // In simulation no output is switched and no ink is counted, but the event is still written.
    if (ControllerSimulation()) {
        SleepDesigned(kSimulatedCleaning);
        ok = true;
    } else {
        IdleCleaningActive = 1;
        RegisterPhase();
        if (CTRL_GetStatus(ctrl_status::kMediaFeeding)) {
            CTRL_ExecuteCommand(CMD_MEDIA_FEED, 0);
            CTRL_ExecuteCommand(CMD_WASHER, 0);
        }
        if (StartMove()) {
            if (SingleInkChannel) SetInkValves(false);
            purged = RunStepTable(strength);
            if (purged) {
                // The soft table ends with the air valve open, and its restore starts at the
                // negative phase; the other strengths pass through the atmospheric phase first.
                // The thread runs alongside the wipe from here on.
                StartPressureRestore(strength == 0 ? 2 : 1);
                // Counted as soon as the purge is complete, so a wipe that fails later does not
                // take the count back.
                CountCleaning(strength);
                if (Wipe()) {
                    const bool wipingFlag = pressureModel();
                    CTRL_SetOutput(ctrl_output::kXPowerHold, 1);
                    if (wipingFlag) CarriageWiping = 1;
                    if (ParmInt("InkSupply.Cleaning.RestoreNegPresBeforeWiping") && pressureModel()) {
                        // An ended wait is no pressure: the loop ends, and the wipe does not begin.
                        const auto restored = [this] { return tankPressure() >= meniscusTarget() || stop_.Raised(); };
                        // Limited by the clock: polls cut short cannot end it early.
                        const std::int64_t end = CtrlNowMs() + std::int64_t{kPressurePolls} * kPressurePollMs;
                        for (int polls = 0; !restored() && !CtrlWorkEnded(); ++polls) {
                            if (CtrlNowMs() >= end) {
                                CLOG("WARNING: Timeout in Negative pressure restoring before wiping.");
                                break;
                            }
                            // Logs at every fourth poll: polls 0, 4 and 8 appear as 0, 1 and 2.
                            if (polls % 4 == 0) CLOG("Negative pressure restoring... %d, TankPress:%.2f", polls / 4, tankPressure());
                            CtrlWait(restored, kPressurePollMs);
                        }
                    }
                    if (!CtrlWorkEnded()) {
                        if (ParmInt("InkSupply.Cleaning.OpenAllVIAfterWiping")) CLOG("Open_all_VI_after_wiping: enabled");
                        CTRL_CloseInkValves();
                        ok = !CtrlWorkEnded() && WipingMotion() && ReturnMove();
                    }
                    CTRL_SetOutput(ctrl_output::kXPowerHold, 0);
                    if (wipingFlag) CarriageWiping = 0;
                }
                // Must come after the wiping, whose done_ flags the restore thread waits for.
                // After a failure some flags may never be set, so the thread is then told to stop
                // instead of being given time to finish.
                StopPressureRestore(!ok);
                // A restore that the stop ended leaves no whole cleaning.
                ok = ok && !CtrlWorkEnded();
            } else {
                // A purge that a restart or the stop ended is no cleaning: nothing of it is counted, nothing follows.
                CLOG("Heads cleaning (%s): %s ended the purge, not counted", kStrengthNames[strength], CtrlWorkEndedBy());
            }
            CTRL_OpenInkValves();
        }
        // A cleaning whose purge was ended is not a whole one, whatever came after.
        ok = ok && purged;
        if (!ok && CtrlWorkEnded()) CLOG("Heads cleaning (%s) failed: %s ended it", kStrengthNames[strength], CtrlWorkEndedBy());
        // A whole cleaning during a job gives the carriage back to the print; every other end brings the machine to
        // rest.
        if (!ok || JobState.load() != kJobPrinting) bringToRest(ok);
        CTRL_UpdateInkParameters(true, false);
        CTRL_SetOutput(ctrl_output::kWiperWater, 0);
        // Switches off the pumps of all colours, whichever stage left them running.
        for (int c = 0; c < kInkColours; ++c) CTRL_SetOutput(ctrl_output::kCappingPump + c, 0);
        releasePause();
        IdleCleaningActive = 0;
    }
    if (!ok) {
        if (!CtrlWorkEnded()) CLOG("Heads cleaning (%s) failed", kStrengthNames[strength]);
        return 0;
    }
    EventRecord event{};
    event.Code = static_cast<std::uint8_t>(kCleaningEventBase + strength);
    std::snprintf(event.Description, sizeof event.Description, "Heads cleaning (%s)", kStrengthNames[strength]);
    std::string inks;
    // Inks are numbered from 1 in the note: selected columns 0 and 2 give "Inks: 1, 3".
    for (int c = 0; c < 8; ++c)
        if (selected_[c]) inks += (inks.empty() ? "" : ", ") + std::to_string(c + 1);
    std::snprintf(event.Notes, sizeof event.Notes, "Inks: %s", inks.c_str());
    event.Duration = static_cast<std::int32_t>(TimeNow(nullptr) - start);
    return writeEvent(event, start);
}

bool HeadsCleaning::StartMove() {
    CTRL_UpdateEncoders();
    // The place to which ReturnMove brings the carriage when a job goes on, read right after the
    // encoder update and before any move.
    savedX_ = Plotter().XImage.Position;
    // The print is held before the carriage leaves its line; paused_ remembers that this cleaning
    // did it.
    if (JobState.load() == kJobPrinting) {
        setPrintPause(1);
        paused_ = true;
    }
    if (!CTRL_GetStatus(ctrl_status::kCappingClosed) && !moveX(cappingX(), carriageSpeed(1, 1))) return false;
    if (traits().legacyCapping) return capping(1);
    return moveZ(ZMm(ParmValue("Settings.Carriage.CleaningHeight") + 4) + wipingZ());
}

// Returns false only when the work was ended, and then the selected colours' levels have been set
// to 0, except for an end found before the first step.
bool HeadsCleaning::RunStepTable(int strength) {
    // Ended (a restart's request, the stop of an idle cleaning): no valve opens any more, and those of the step
    // under way close.
    if (CtrlWorkEnded()) return false;
    const auto ended = [this] {
        constexpr std::uint8_t closed[kCleaningLevels] = {};
        for (int c = 0; c < kInkColours; ++c)
            if (selected_[c]) setLevels(c, closed);
        return false;
    };
    CTRL_SetOutput(ctrl_output::kVacuumType, 1);
    const CleaningTable table = CleaningSteps(strength);
    const bool byRank = groupedModel();
    for (int s = 0; s < table.count; ++s) {
        const CleaningStep& step = table.steps[s];
        // A step of no time is left out rather than ending the table, so a short purge time cannot skip the
        // purge that follows it.
        if (step.durationMs <= 0) continue;
        if (CtrlWorkEnded()) return ended();
        if (byRank && step.grouped) {
            std::uint8_t open[kCleaningLevels], closed[kCleaningLevels];
            std::copy(std::begin(step.levels), std::end(step.levels), open);
            std::copy(std::begin(step.levels), std::end(step.levels), closed);
            // Within a grouped step only the inlet valve differs between open and closed; the
            // other levels stay as the step sets them after a rank's turn.
            open[0] = 1;
            closed[0] = 0;
            // Each rank present gets the step's full time: colours of ranks 1, 4 and 13 in a 1000
            // ms step are purged one after the other for 1 s each. Colours of equal rank share one
            // turn.
            for (int rank = 0; rank <= kLastCleaningRank; ++rank) {
                if (CtrlWorkEnded()) return ended();
                bool any = false;
                for (int c = 0; c < kInkColours; ++c) {
                    if (!selected_[c] || !ColumnInks[c].enabled || CleaningRank(ColumnInks[c].colourIndex) != rank) continue;
                    setLevels(c, open);
                    any = true;
                }
                if (!any) continue;
                const bool whole = CtrlSleep(step.durationMs);
                // The rank's inlets are closed before the result of the sleep is looked at, so
                // they also close when the sleep was cut short.
                for (int c = 0; c < kInkColours; ++c)
                    if (selected_[c] && ColumnInks[c].enabled && CleaningRank(ColumnInks[c].colourIndex) == rank)
                        setLevels(c, closed);
                if (!whole) return ended();
            }
        } else {
            for (int c = 0; c < kInkColours; ++c)
                if (selected_[c]) setLevels(c, step.levels);
        }
        if (!CtrlSleep(step.durationMs)) return ended();
    }
    // The valves keep the last step's levels here; the restore thread's first phase sets them
    // anew.
    return true;
}

bool HeadsCleaning::Wipe() {
    // The wiper gets water only while there is some to give and room for the waste.
    if (!CTRL_GetStatus(ctrl_status::kWaterTankLow) && !CTRL_GetStatus(ctrl_status::kWasteTankFull))
        CTRL_SetOutput(ctrl_output::kWiperWater, 1);
    if (!capping(0)) return false;
    for (int c = 0; c < kInkColours; ++c)
        if (selected_[c]) CTRL_SetOutput(ctrl_output::kCappingPump + c, 1);
    // A delay that ended early was ended (a restart's request, the stop): the wipe takes no further step.
    const int type = ParmInt("InkSupply.Cleaning.CappingType");
    // Type 0 empties the cap for WipingDelay3 seconds with the pumps on, then caps the heads again
    // for 3 s and opens for the wipe.
    if (type == 0) {
        if (!CtrlSleep(ParmInt("InkSupply.Cleaning.WipingDelay3") * 1000)) return false;
        for (int c = 0; c < kInkColours; ++c)
            if (selected_[c]) CTRL_SetOutput(ctrl_output::kCappingPump + c, 0);
        if (!capping(1) || !CtrlSleep(3000)) return false;
        return capping(0);
    }
    if (type == 1 || type == 2) {
        if (ParmInt("InkSupply.Cleaning.CarriageShake")) {
            // Each shake is followed by 200 ms, and every second one by 2 s more: the pauses add
            // up to 6 * 200 + 3 * 2000 = 7200 ms.
            for (int k = 0; k < kShakes; ++k) {
                if (!moveX(cappingX() + XMm(kShakeOffsetsMm[k % 4]), carriageSpeed(2, 1))) return false;
                if (!CtrlSleep(200)) return false;
                if (k % 2 == 1 && !CtrlSleep(2000)) return false;
            }
        } else if (!CtrlSleep(ParmInt("InkSupply.Cleaning.WipingDelay3") * 1000)) {
            return false;
        }
        for (int c = 0; c < kInkColours; ++c) CTRL_SetOutput(ctrl_output::kCappingPump + c, 0);
    }
    return true;
}

bool HeadsCleaning::WipingMotion() {
    const MachineTraits& t = traits();
    // Until the wiper is back at its rest: an end meanwhile brings it back.
    wiping_ = true;
    if (!t.legacyCapping && !moveZ(ZMm(4) + wipingZ())) return false;
    std::uint8_t wiped[8];
    // A copy, so that adding the mirrored columns below leaves selected_ as the caller's choice
    // for the valves, the counts and the event.
    std::copy(std::begin(selected_), std::end(selected_), wiped);
    // The second heads of a colour sit mirrored in columns 7..4.
    if ((IsMachineModel(MachineModel::Re3) && ParmInt("HeadsLayout.NumberOfHeads") == 2) ||
        ParmInt("HeadsLayout.ForceMirroredWiping") == 1)
        for (int i = 0; i < 4; ++i) wiped[7 - i] = wiped[i];
    const int f = std::clamp(NozzleGroupFactor.load(), 1, kLayoutColumns);
    bool marked[kLayoutColumns] = {};
    // Marks the first column of the group that holds a selected one: with f = 2, column 5 gives 5
    // / 2 * 2 = 4, and columns 4 and 5 are wiped in one go.
    for (int i = 0; i < kLayoutColumns; ++i)
        if (wiped[i]) marked[i / f * f] = true;
    const int wiping = ParmInt("Motion.Carriage.WipingPosition");
    const int acceleration = CarriageAccel / 11, deceleration = CarriageDecel / 11;
    const int slow = carriageSpeed(1, 4);
    // Lets the restore thread go on to the inlets of this group: d = 4 with f = 2 sets done_ for
    // columns 4 and 5.
    auto markWiped = [&](int d) {
        for (int c = d; c < d + f && c < kLayoutColumns; ++c) done_[c] = 1;
    };
    for (int d = 0; d < kLayoutColumns; ++d) {
        if (!marked[d]) continue;
        // WipingPosition belongs to column 0; another column is shifted by its distance from it.
        // With offsets of 10 and 85 mm the target lies 75 mm further.
        const int x = wiping + XMm(HeadsLayoutTable[d][0].offset) - XMm(HeadsLayoutTable[0][0].offset);
        if (!t.steppedWiping) {
            if (!moveX(x, slow, acceleration, deceleration)) return false;
            if (CTRL_ExecuteCommand(CMD_WIPING | CMD_WAIT, x) != 1) return false;
            markWiped(d);
            continue;
        }
        startX(x, slow, acceleration, deceleration);
        if (IsMachineModel(MachineModel::DERodu) && !wiperMove(0)) return false;
        CTRL_ExecuteCommand(CMD_WIPER_MOVETO, 1);
        // Carriage, wiper and the lift begun after the previous group must all have ended before
        // the heads go down to the wiper.
        if (!pending(CMD_X_POSITION) || !pending(CMD_WIPER_MOVETO) || !pending(CMD_Z_POSITION)) return false;
        if (!moveZ(wipingZ()) || !wiperMove(2)) return false;
        CTRL_ExecuteCommand(CMD_Z_POSITION, ZMm(4) + wipingZ(), 0, 0);
        markWiped(d);
        // The lift goes to 4 mm, but the next sideways move may begin from 2 mm, while the
        // carriage is still rising.
        const int clear = ZMm(2) + wipingZ();
        const auto cleared = [clear] { return CTRL_GetStatus(ctrl_status::kZPosition) >= clear; };
        switch (CtrlWait(cleared, kWipeClearMs)) {
        case CtrlWaitResult::Met: break;
        case CtrlWaitResult::Ended: return false;
        case CtrlWaitResult::TimedOut: CLOG("Heads cleaning: carriage height not clear of the wiper"); return false;
        }
    }
    if (t.steppedWiping) {
        startX(cappingX(), slow);
        if (!wiperMove(t.family == MachineFamily::ServoBelt ? 0 : 3)) return false;
        if (!pending(CMD_X_POSITION) || !pending(CMD_Z_POSITION)) return false;
    }
    CTRL_SetOutput(ctrl_output::kWiperWater, 0);
    if (t.steppedWiping) CTRL_WaitPending(CMD_WIPER_MOVETO, kWaitPendingS);
    // A wiper that does not reach its home fails the wipe only when the work was ended; otherwise
    // the cleaning goes on.
    if (t.wiperDrive && CTRL_ExecuteCommand(CMD_WIPER_HOME | CMD_WAIT) != 1 && CtrlWorkEnded()) return false;
    wiping_ = false;
    return true;
}

bool HeadsCleaning::ReturnMove() {
    // Without a printing job, or with a resume request pending, the carriage parks capped at half
    // speed. Otherwise it goes back to the print.
    if (JobState.load() != kJobPrinting || ResumeRequest.load() != 0) {
        if (!moveX(cappingX(), carriageSpeed(1, 2)) || !capping(1)) return false;
        CTRL_SetOutput(ctrl_output::kVacuumType, ParmInt("InkSupply.VacuumType"));
        return true;
    }
    if (!traits().legacyCapping) {
        const double gap = ParmValueById(kIdMediaHeadGap);
        const int offset = ParmInt("Motion.CarriageHeight.Offset");
        // This model first stops 0.5 mm higher: for a gap of 2 mm it goes to 2.5 mm, then to 2 mm.
        if (IsMachineModel(MachineModel::DERodu) && !moveZ(ZMm(gap + 0.5) + offset)) return false;
        if (!moveZ(ZMm(gap) + offset)) return false;
    }
    if (!moveX(savedX_, carriageSpeed(1, 1))) return false;
    // Released only once the carriage is back at its saved place, so the print does not go on from
    // the wiping position.
    releasePause();
    return true;
}

void HeadsCleaning::bringToRest(bool whole) {
    CtrlRestPlan plan;
    // Work not ended gives Own, ended with the waits cut gives Restart, and ended without that
    // gives Stop.
    plan.end = CtrlWorkEnded() ? (CtrlWaitsCut() ? CtrlEnd::Restart : CtrlEnd::Stop) : CtrlEnd::Own;
    // Also a motion whose own wait an error or the stop ended: its event tells whether it still runs.
    plan.commands = {CMD_X_POSITION, CMD_Z_POSITION, CMD_WIPER_MOVETO, CMD_SET_CAPPING};
    plan.wiping = wiping_;
    // Heads left uncapped by a failed stage dry out: they are capped where the carriage allows it.
    plan.ownReturn = true;
    plan.speed = carriageSpeed(1, 2);
    if (!whole && plan.end == CtrlEnd::Own && !CTRL_GetStatus(ctrl_status::kCappingClosed))
        CLOG("Heads cleaning: capping the heads after a failed stage");
    CtrlBringMachineToRest(plan);
    wiping_ = false;
}

void HeadsCleaning::SetInkValves(bool open) {
    if (open) return CTRL_OpenInkValves();
    for (int c = 0; c < kInkColours; ++c) CTRL_SetOutput(ctrl_output::kInkInletValve + c, 0);
    // Gives the valves 1 s to close. A sleep cut short needs no handling here, since RunStepTable
    // checks for an end before it opens anything.
    CtrlSleep(1000);
}

void HeadsCleaning::StartPressureRestore(int mode) {
    // A thread left from before is stopped and joined first: assigning to a joinable std::thread
    // terminates the program. Only then may stop_ be cleared, or the old thread could miss it.
    if (restoreThread_.joinable()) StopPressureRestore(true);
    stop_.Clear();
    phase_.Set(mode);
    {
        std::lock_guard lock(restoreMutex_);
        restoreFinished_ = false;
    }
    restoreThread_ = std::thread([this, mode] { restoreBody(mode); });
}

void HeadsCleaning::restoreBody(int mode) {
    const int code = RestorePressureThread(mode);
    {
        // Code and flag are set under the mutex on which waitRestoreEnd checks the flag, so the
        // notification cannot fall between its check and its wait.
        std::lock_guard lock(restoreMutex_);
        restoreExit_ = code;
        restoreFinished_ = true;
    }
    restoreEnded_.notify_all();
}

bool HeadsCleaning::waitRestoreEnd(Designed limit) {
    std::unique_lock lock(restoreMutex_);
    // In steps, so that an end of the cleaning's work (the stop, a restart's request) ends the wait within one.
    constexpr Designed kStep{100};
    // Counts steps instead of reading a clock: a limit of 1000 gives ten waits of 100.
    for (std::int64_t waited = 0; waited < limit.count(); waited += kStep.count()) {
        if (WaitScaled(restoreEnded_, lock, kStep, [&] { return restoreFinished_; })) return true;
        if (CtrlWorkEnded()) return false;
    }
    return restoreFinished_;
}

int HeadsCleaning::StopPressureRestore(bool failed) {
    // With no thread to stop, the code of the last restore is returned.
    if (!restoreThread_.joinable()) return restoreExit_;
    if (failed) stop_.Raise();
    // A pressure that is never reached would hold the cleaning for ever: after the limit the thread is stopped, and
    // at once where the cleaning's work was ended.
    if (!waitRestoreEnd(kRestoreFinishLimit)) {
        if (CtrlWorkEnded()) CLOG("Restore pressure: stopped, %s ended the cleaning", CtrlWorkEndedBy());
        else CLOG("Restore pressure: not finished in time, stopped");
        stop_.Raise();
    }
    restoreThread_.join();
    return restoreExit_;
}

// Mode 1 runs all phases, mode 2 starts with the negative pressure and mode 3 goes straight to the
// inlets. Any other mode is done at once.
int HeadsCleaning::RestorePressureThread(int mode) {
    // Every exit passes through here, also one after a stop, so the returned code is the same in
    // each case.
    auto finish = [this] {
        phase_.Set(kRestoreDone);
        return static_cast<int>(kRestoreDone);
    };
    if (mode < 1 || mode > 3) return finish();
    const bool load2 = ParmInt("InkSupply.Cleaning.Load2TankDuringPurge") != 0;
    const bool byPressure = pressureModel();
    const bool single = SingleInkChannel != 0;
    // The list must hold exactly kCleaningLevels values, as it is copied whole into a fixed array
    // and all of that array is then used.
    auto levels = [this](std::initializer_list<std::uint8_t> values) {
        std::uint8_t l[kCleaningLevels];
        std::copy(values.begin(), values.end(), l);
        for (int c = 0; c < kInkColours; ++c)
            if (selected_[c]) setLevels(c, l);
    };
    // True when the pressure came (or the fixed time passed); false when told to stop.
    auto waitFor = [&](double minimum, int fixedMs) {
        if (!byPressure) return !stop_.SleepFor(Designed(fixedMs));
        while (tankPressure() < minimum)
            if (stop_.SleepFor(Designed(250))) return false;
        return !stop_.Raised();
    };
    if (mode == 1) {
        if (load2) CLOG("RESTORE_PRESSURE_ATMOSPHERIC: load_2tank_during_purge enabled");
        levels(load2 ? std::initializer_list<std::uint8_t>{0, 0, 0, 0, 1, 0, 0}
                     : std::initializer_list<std::uint8_t>{0, 0, 0, 0, 1, 1, 0});
        // With the pressure unit this phase ends at -20 mbar or above. Without it, it ends after 3
        // s, or 15 s with the single valve.
        if (!waitFor(-20, single ? 15000 : 3000)) return finish();
        phase_.Set(kRestoreNegative);
        CLOG("RESTORE_PRESSURE_ATMOSPHERIC: OK");
        mode = 2;
    }
    if (mode == 2) {
        if (load2) CLOG("RESTORE_PRESSURE_NEGATIVE: load_2tank_during_purge enabled");
        levels(load2 ? std::initializer_list<std::uint8_t>{0, 0, 0, 1, 0, 0, 0}
                     : std::initializer_list<std::uint8_t>{0, 0, 0, 1, 0, 1, 0});
        if (!waitFor(meniscusTarget(), single ? 7000 : 2000)) return finish();
        phase_.Set(kRestoreOpenInlet);
        CLOG("RESTORE_PRESSURE_NEGATIVE: OK");
    }
    const bool openAll = ParmInt("InkSupply.Cleaning.OpenAllVIAfterWiping") != 0;
    // Colours are taken strictly in column order: if column 2 is wiped before column 0, its inlet
    // still waits until columns 0 and 1 are done. An unfinished colour is looked at again every
    // second.
    for (int c = 0; c < kInkColours && !stop_.Raised();) {
        if (done_[c].load()) {
            // With OpenAllVIAfterWiping set, the inlets are left as they are here and the loop
            // only waits for the wiping.
            if (!openAll) CTRL_SetOutput(ctrl_output::kInkInletValve + c, ColumnInks[c].enabled ? 1 : 0);
            ++c;
            continue;
        }
        stop_.SleepFor(Designed(1000));
    }
    return finish();
}

void HeadsCleaning::CountCleaning(int strength) {
    const CleaningInkRule rule = CurrentCleaningInkRule();
    for (int c = 0; c < kInkColours; ++c) {
        if (!selected_[c]) continue;
        // Counter and ink share change inside one display change, so a reader under the same lock
        // finds them in agreement.
        ChangeJobDisplay([&] {
            PrintJobInk& row = JobRecord.Inks[c];
            std::uint8_t& counter = strength == 0 ? row.Soft : strength == 1 ? row.Normal : row.Strong;
            ++counter;
            WriteCleaningInk(JobRecord, rule);
        });
        // Called after the display change has ended, so the hook's work does not lengthen the time
        // the lock is held.
        printengine::hooks::CountInkCleaning(ColumnInks[c].inkName, ColumnInks[c].colourIndex, strength);
    }
}
