/*
 * Takes a job from its set-up on the printhead controllers to its stop, and turns the drop
 * counters into ink figures. HEAD_StartJob comes first: it maps layout positions to boards and
 * computes the encoder ratio, head delays, print delays and swathe slots, which it leaves in Job
 * and shared globals. HEAD_SendSwatheData reads those globals to place a swathe and passes it to
 * QVHC_SendSwathe, which writes it to the board. StartPrinting waits for warm heads before the job
 * state becomes printing, and StopPrinting disables the controllers and starts the heater
 * countdown. An abort can arrive from elsewhere at any time, so the waits and state changes here
 * check for it.
 */
#include "printengine/head_job.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/data/head_records.h"
#include "app/data/media.h"
#include "app/parameters/value_holder_parameters.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "machine/ctrl/ctrl_init.h"
#include "machine/machine_env.h"
#include "machine/swathe_semaphore.h"
#include "printengine/head_calls.h"
#include "printengine/head_channels.h"
#include "printengine/head_data.h"
#include "printengine/head_init.h"
#include "printengine/head_log.h"
#include "printengine/job_abort.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/print_modes.h"
#include "printengine/qvhc_commands.h"
#include "state/app_options.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"

using namespace printengine;

namespace {

void raise(std::int32_t code, std::int32_t v1, std::int32_t v2, std::int32_t v3) {
    if (QVFapp* app = QVFapp::Instance()) app->RaiseError(code, v1, v2, v3, nullptr);
}

// Two writers (banks) may serve rows on one board: the word and its data must reach the board together.
std::mutex boardMutex[kControllers][kBoardsPerController];

SwatheShiftSources shiftSources;

// The clamps here and in the next two functions keep job and layout settings within the fixed
// tables they index. The first row plus an active row can still pass the layout's end, which
// activeEntry checks.
int columnCount() { return std::clamp(ColumnCount.load(), 0, kLayoutColumns); }
int banks() { return std::clamp(JobActiveRows.load(), 0, kLayoutRows); }
int firstRow() { return std::clamp(JobFirstRow.load(), 0, kLayoutRows - 1); }
bool present(int k) { return BoardMask[k].load() != 0; }
bool validBoard(int k, int b) { return k >= 0 && b >= 0 && k < kControllers && b < kBoardsPerController; }

// A board in state 3 takes data only while its column's ink is enabled; one in another non-zero
// state takes it for a disabled column too.
bool boardTakes(int column, int k, int b) {
    return validBoard(k, b) && BoardState[k][b].load() != 0 && !(BoardState[k][b].load() == 3 && !ColumnInks[column].enabled);
}

// Some position of the job has a board in its map: the swathe counting then waits for each of them.
bool jobHasBoards() {
    for (int c = 0; c < columnCount(); ++c)
        for (int r = 0; r < banks(); ++r)
            if (validBoard(JobBoardMap[c][r].controller, JobBoardMap[c][r].board)) return true;
    return false;
}

// The layout entry of a column and active row; null past the layout's last row.
const HeadsLayoutEntry* activeEntry(int column, int row) {
    const int r = firstRow() + row;
    return r < kLayoutRows ? &HeadsLayoutTable[column][r] : nullptr;
}

// A format with a single placeholder simply ignores b. Keys longer than 79 characters would be cut
// off.
double parmOf(const char* format, int a, int b = 0) {
    char key[80];
    std::snprintf(key, sizeof key, format, a, b);
    return ParmValue(key);
}

// Columns count from 0 but the parameter names count from 1: column 0 reads Color1.
double targetTemperature(int column) { return parmOf("InkSupply.Color%d.TargetTemperature", column + 1); }

// The dumped column of "-dump_swathe" (1 without a number), 0 for none.
int swatheDumpColumn() {
    QVFapp* app = QVFapp::Instance();
    if (!app) return 0;
    for (const std::string& a : app->CommandLine().Arguments()) {
        if (a == "-dump_swathe") return 1;
        // The 13 skips the text up to and including the equals sign. "-dump_swathe=3" returns 3,
        // meaning column 2, since the caller subtracts 1; a value that is no number gives 0, which
        // dumps nothing.
        if (a.starts_with("-dump_swathe=")) return std::atoi(a.c_str() + 13);
    }
    return 0;
}

bool isMode(std::uint32_t id, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (id == PrintModeId(n)) return true;
    return false;
}

}  // namespace

namespace printengine {

XtRow XtFor(int index, int speedClass) {
    // Index 0 and indexes outside the table share this default row, whose first value is 40 for an
    // odd speed class and 10 for an even one. Entry 0 of the table is therefore not read here.
    if (index <= 0 || index > 9) return {"6262", (speedClass & 1) ? 40 : 10, 0};
    return kXtTable[index];
}

// Finds whole numbers whose quotient turns the encoder resolution into nearly the head's x
// resolution. With res 1000, head resolution 600 and HeadDpiX 600, multiply is trunc(613.8) = 613,
// divide is 1022 and speed about 599.8. Resolutions of zero or less return 1/1 with res as the
// speed.
EncoderRatio ComputeEncoderRatio(double res, int headXResolution) {
    EncoderRatio r{1, 1, 0, res};
    if (res <= 0 || headXResolution <= 0) return r;
    // The largest multiplier that keeps the divisor within 1023; a big one makes the rounding of
    // the divisor matter less.
    double multiply = std::trunc(1023 / res * headXResolution);
    const int dpiX = std::max(1, HeadDpiX.load());
    // A whole multiple of the head's dpi needs no multiplier: 1200 against 600 gives 1/2 and a
    // speed of exactly 600.
    if (res == std::trunc(res) && static_cast<long long>(res) % dpiX == 0) multiply = 1;
    r.multiply = static_cast<std::int32_t>(std::max(1.0, multiply));
    r.divide = static_cast<std::int32_t>(std::max(1.0, std::trunc(res * r.multiply / headXResolution + 0.5)));
    // The resolution the rounded ratio really yields. HEAD_StartJob stores it as Job.jobSpeed, and
    // computePrintDelays divides by it.
    r.speed = res * r.multiply / r.divide;
    // Passes are offset only at 300 dpi: an encoder resolution of 1200 gives 2 counts, one below
    // 600 gives 0.
    r.passOffset = headXResolution == 300 ? static_cast<std::int32_t>(std::trunc(res / 600)) : 0;
    return r;
}

// The low 24 bits carry the position and bit 31 the direction. A negative position wraps within
// the 24 bits, so -1 forward becomes 0x00FFFFFF and cannot disturb the direction bit.
std::uint32_t SwathePosition(std::int64_t position, bool reverse) {
    return (static_cast<std::uint32_t>(position) & 0x00FFFFFFu) | (reverse ? 0x80000000u : 0u);
}

// Printing may start once three swathes are held, or all of them in a shorter job: 2 swathes give
// 2, 10 give 3.
std::int32_t StartThreshold(std::int32_t totalSwathes, std::int32_t jobFlags) {
    if (jobFlags & kJobHeadsConnectionTest) return kUnlimitedSwatheSlots;
    return totalSwathes < 4 ? totalSwathes : 3;
}

// Stored without a lock, so set the sources while no swathe is being sent. A source left empty
// makes SwatheShift fall back to ChannelVariant or the job's mode flags.
void SetSwatheShiftSources(SwatheShiftSources sources) { shiftSources = sources; }

// The number of pass offsets to move a swathe by; HEAD_SendSwatheData multiplies it by
// EncoderPassOffset. The first group of modes shifts by column and the second not at all, while
// the rest shift by the pass.
int SwatheShift(int column, int swathe) {
    const auto id = static_cast<std::uint32_t>(Job.modeId);
    if (isMode(id, {"2QA2", "2QA3", "2QA4", "2QB2", "2QB3", "2QB4", "2QU2", "2QU3", "2QU4"}))
        return shiftSources.dualVariant ? shiftSources.dualVariant(column) : ChannelVariant(column);
    if (isMode(id, {"2QC", "2QD", "2QV"})) return 0;
    const int passes = std::max(1, Job.advances[kIndexPasses]);
    const int interlace = std::max(1, Job.interlace);
    // Swathes of one interlace group share a flag. With 4 passes and an interlace of 2, swathe 5
    // gives 1 / 2 = 0 and swathe 7 gives 3 / 2 = 1.
    const int passIndex = (swathe % passes) / interlace;
    if (shiftSources.modeFlag) return shiftSources.modeFlag(passIndex);
    return passIndex >= 0 && passIndex < kModeFlagShadedSize ? Job.modeFlags[passIndex] : 0;
}

// The amounts stand in the order soft, normal, strong, which WriteCleaningInk relies on. Folding
// applies only to the Re3 model when the columns in use differ from the layout's number of
// colours.
CleaningInkRule CurrentCleaningInkRule() {
    return {{ParmValue("InkSupply.Cleaning.SoftCleanInkUsage"), ParmValue("InkSupply.Cleaning.CleanigInkUsage"),
             ParmValue("InkSupply.Cleaning.StrongPurgeInkUsage")},
            IsMachineModel(MachineModel::Re3) && columnCount() != ParmInt("HeadsLayout.NumberOfColors")};
}

// Works out ToClean afresh from the cleaning counts, so repeated calls do not add up. With amounts
// of 1, 2 and 5 ml, 3 soft and 1 normal cleanings give 5 ml.
void WriteCleaningInk(PrintJobRecord& record, const CleaningInkRule& rule) {
    constexpr int kRows = static_cast<int>(sizeof PrintJobRecord::Inks / sizeof(PrintJobInk));
    static_assert(kRows == 8, "the fold pairs column x with 7 - x");
    double cleaned[kRows] = {};
    for (int c = 0; c < kRows; ++c) {
        const PrintJobInk& ink = record.Inks[c];
        cleaned[c] = ink.Soft * rule.ml[0] + ink.Normal * rule.ml[1] + ink.Strong * rule.ml[2];
    }
    // Folding adds row 7 to row 0, 6 to 1, 5 to 2 and 4 to 3. Rows 4 to 7 keep their own amounts
    // as well, so summing all eight rows would count those twice.
    if (rule.folded)
        for (int x = 0; x < 4; ++x) cleaned[x] += cleaned[7 - x];
    for (int c = 0; c < kRows; ++c) record.Inks[c].ToClean = static_cast<float>(cleaned[c]);
}

}  // namespace printengine

namespace {

// Millimetres to encoder counts, cut towards zero: 25.4 mm at 1200 counts per inch is 1200.
std::int32_t countsOf(double mm, double res) { return static_cast<std::int32_t>(std::trunc(mm * res / 25.4)); }

// JobBoardMap and JobPrintMask from the layout's active rows; the number of positions with a head.
int buildBoardMap() {
    // The old job's map must go first: a position whose port does not decode is skipped below and
    // would otherwise keep its former board.
    for (auto& column : JobBoardMap)
        for (auto& entry : column) entry = {};
    std::fill(std::begin(JobPrintMask), std::end(JobPrintMask), 0);
    int positions = 0;
    for (int c = 0; c < columnCount(); ++c)
        for (int r = 0; r < banks(); ++r) {
            const HeadsLayoutEntry* e = activeEntry(c, r);
            const auto at = e ? DecodePortCode(e->port) : std::nullopt;
            if (!at) continue;
            const int k = at->controller, b = at->board;
            JobBoardMap[c][r] = {static_cast<std::int16_t>(k), static_cast<std::int16_t>(b)};
            ++positions;
            // A disabled colour stays out of the print mask unless the job keeps disabled colours
            // and the board's state is at least 2. Its position is mapped and counted either way.
            const bool prints = ColumnInks[c].enabled || ((Job.jobFlags & kJobKeepDisabledColours) && BoardState[k][b] >= 2);
            // One bit per board: boards 0 and 2 of a controller give 5.
            if (prints) JobPrintMask[k] = static_cast<std::int16_t>(JobPrintMask[k] | (1 << b));
        }
    return positions;
}

// Each board's distance from the farthest head, forward and reverse; returns the widest offset + 1 (mm) of
// the active positions, empty ones included.
double computeHeadDelays(double res) {
    // Alignment values are tenths of a 600 dpi step: 15 at a resolution of 1200 gives 15 * 2 / 10
    // = 3 counts.
    auto align = [res](double a) { return static_cast<std::int32_t>(std::trunc(a * (res / 600) / 10)); };
    std::int32_t farthest = 0;
    double widest = 0;
    for (int c = 0; c < columnCount(); ++c)
        for (int r = 0; r < banks(); ++r)
            if (const HeadsLayoutEntry* e = activeEntry(c, r)) {
                farthest = std::max(farthest, countsOf(e->offset, res));
                widest = std::max(widest, e->offset + 1.0);
            }
    const bool reverseAlignment = ParmInt("HeadsAlignment.EnableReverseAlignment") != 0;
    for (auto& controller : HeadDelay)
        for (auto& d : controller) d = {};
    for (int c = 0; c < columnCount(); ++c)
        for (int r = 0; r < banks(); ++r) {
            const JobBoard at = JobBoardMap[c][r];
            if (!validBoard(at.controller, at.board)) continue;
            // The pointer cannot be null here: buildBoardMap maps a board only where the layout
            // has an entry. It must have run for the same first row and row count.
            const HeadsLayoutEntry& e = *activeEntry(c, r);
            const std::int32_t offset = countsOf(e.offset, res);
            HeadDelayPair& d = HeadDelay[at.controller][at.board];
            d.forward = offset + align(e.forwardAlignment);
            // With the farthest head at 1200, this one at 400, and alignments of 5 forward and 3
            // reverse, forward is 405. Reverse is 797 with its own alignment, or 795 when it just
            // mirrors the forward value.
            d.reverse = reverseAlignment ? farthest - offset - align(e.reverseAlignment) : farthest - d.forward;
        }
    return widest;
}

// The waveform timing of every head in the job: the caller's table, else the head's parameter for the speed.
void setHeadTimings(const std::uint8_t* override) {
    // Odd speed classes are the high-speed ones.
    const bool highSpeed = Job.speedClass & 1;
    for (int c = 0; c < columnCount(); ++c)
        for (int r = 0; r < banks(); ++r) {
            const JobBoard at = JobBoardMap[c][r];
            if (!validBoard(at.controller, at.board)) continue;
            const int layoutRow = firstRow() + r;
            // The caller's table has 16 bytes per column and two per layout row, standard speed
            // before high speed. Column 2, row 3 at high speed reads byte 32 + 6 + 1 = 39. The row
            // is the layout's, not the job's.
            const int index = override ? override[c * 16 + layoutRow * 2 + (highSpeed ? 1 : 0)]
                                       : static_cast<int>(parmOf(highSpeed ? "HeadsParms.Color%dRow%d.HiSpeed.XT"
                                                                           : "HeadsParms.Color%dRow%d.StdSpeed.XT",
                                                                 c + 1, layoutRow + 1));
            if (index < 0 || index > 9) HLOG("StartJob: XT %d of head %d,%d taken as 0", index, c, layoutRow);
            const XtRow xt = XtFor(index, Job.speedClass);
            QVHC_SetHeadXT(at.controller, at.board, xt.code, xt.valueA, xt.valueB);
        }
}

// The job's set-up on every present controller; the swathes the fullest board can hold.
std::int32_t setUpControllers() {
    std::int32_t slots = kInitialSwatheSlots;
    for (int k = 0; k < kControllers; ++k) {
        if (!present(k)) continue;
        QVHC_SetEncoderRatio(k, EncoderMultiply, EncoderDivide);
        QVHC_SetLevelMap(k, Job.levelMap[1], Job.levelMap[2], Job.levelMap[3]);
        QVHC_Command5(k, Job.totalSwathes, Job.headLineWidth, Job.advances[kIndexHeadBits], Job.headXResolution,
                      Job.direction);
        QVHC_Command22(k);
        QVHC_SetFire6(k);
        // The smallest answer counts, since the job can hold no more swathes than its fullest
        // controller. With no controller present the initial value is returned.
        slots = std::min(slots, static_cast<std::int32_t>(QVHC_StartJob(k)));
    }
    return slots;
}

// Where the first head starts firing in each direction.
void computePrintDelays(double res, double widest) {
    const int realresx = Job.headXResolution;
    const int speedClass = std::clamp(Job.speedClass, 0, 3);
    const double correction = CurrentMediaRecord.bidirAlignment[speedClass];
    // The media's correction is in tenths of a head dot: 20 at an encoder resolution of 1200 and a
    // head resolution of 600 moves the reverse pass by 4 counts.
    std::int32_t bidir = static_cast<std::int32_t>(std::trunc(res * correction / realresx / 10));
    HLOG("HEAD_StartJob: bidir_alignment=%d (correction value=%d jobspeed=%d)", bidir, static_cast<int>(correction),
         Job.speedClass);
    if (Job.jobFlags & kJobNoBidirAlignment) bidir = 0;
    const int gap = HeadRowGap.load();
    // Head dots to encoder counts; the two 25.4 factors cancel out. At a job speed of 600 and an
    // encoder resolution of 1200, 600 dots are 1200 counts. Job.jobSpeed must already hold this
    // job's ratio.
    auto travel = [&](double dots) { return static_cast<std::int32_t>(std::trunc(dots * 25.4 / Job.jobSpeed * res / 25.4)); };
    PrintDelayForward = ParmInt("Motion.Carriage.PrintingPosition") + countsOf(ParmValue("Status.PrintStart"), res) +
                        static_cast<std::int32_t>(Job.xOffset) - travel(gap + 528);
    // Built on the forward delay, so it has to come second. The reverse pass comes from the far
    // side, hence the added line width and widest head offset.
    PrintDelayReverse = countsOf(widest, res) + bidir + PrintDelayForward + travel(Job.headLineWidth + 1056 + gap);
    HLOG("HEAD_StartJob: bidir_align=%d PDfwd=%d PDrev=%d", bidir, PrintDelayForward, PrintDelayReverse);
}

}  // namespace

// Prepares the controllers for the job in Job and returns false if it cannot run. The order
// matters: the ratio sets Job.jobSpeed for the print delays, and the board map must exist before
// the head delays and timings are set.
bool HEAD_StartJob(const void* xtOverride) {
    HEAD_ApplyBoardValues(1);
    EventLogger::Instance().Printf(ControlLog(), "Head driver and heater on");
    ClearSwatheCounters();
    JobSwathesAvailable = 0;
    // An aborted job's units would let the new job's first pass start before its swathe is in the heads.
    MachineSwatheSemaphore().Drain();
    SwatheDoneSemaphore.Drain();

    const double res = ParmValue("Motion.Carriage.EncoderResolution");
    const int realresx = Job.headXResolution;
    if (res <= 0 || realresx <= 0) {
        HLOG("StartJob refused: encoder resolution %.0f, head x resolution %d", res, realresx);
        return false;
    }
    JobSpeedClass = Job.speedClass;
    const EncoderRatio ratio = ComputeEncoderRatio(res, realresx);
    EncoderMultiply = ratio.multiply;
    EncoderDivide = ratio.divide;
    Job.jobSpeed = ratio.speed;

    // A job still marked as printing is stopped on the controllers before printing is enabled for
    // the new one.
    if (JobState.load() == kJobPrinting) StopPrinting();
    HLOG("StartJob %dx%d @ %dx%d (realszx:%d @ realresx:%d)", Job.width, Job.height, Job.xResolution, Job.yResolution,
         Job.headLineWidth, realresx);
    HLOG("StartJob: QVHC_EnablePrint()");
    const int positions = buildBoardMap();
    std::int32_t masks[kControllers];
    // The board masks are stored as 16-bit values, while QVHC_EnablePrint is given 32-bit ones.
    std::copy(std::begin(JobPrintMask), std::end(JobPrintMask), masks);
    QVHC_EnablePrint(1, masks);
    HLOG("StartJob: QVHC_EnablePrint() done");

    EncoderPassOffset = ratio.passOffset;
    HLOG("EncoderPassOffset=%d", EncoderPassOffset);
    HLOG("EncoderDivide=%d EncoderMultiply=%d (%.2f)", EncoderDivide, EncoderMultiply, Job.jobSpeed);
    const double widest = computeHeadDelays(res);

    HLOG("StartJob: QVHC_StartJob()");
    setHeadTimings(static_cast<const std::uint8_t*>(xtOverride));
    std::int32_t slots = setUpControllers();
    HLOG("StartJob: QVHC_StartJob() done");
    if (slots <= 0) {
        // With no room on a board the pipeline would wait for ever: the job cannot go on.
        HLOG("StartJob: the heads have no swathe memory");
        raise(kErrorCommunicationFailure, 0, 0, 0);
        JOB_Abort(kErrorCommunicationFailure, 0, 0);
        Job.headSwatheSlots = 0;
        return false;
    }
    // One slot is held back, so heads reporting room for 5 swathes are given 4. A single free slot
    // passes the check above and leaves 0.
    --slots;
    const std::int32_t threshold = StartThreshold(Job.totalSwathes, Job.jobFlags);
    if (Job.jobFlags & kJobHeadsConnectionTest) slots = kUnlimitedSwatheSlots;
    Job.headSwatheSlots = slots;
    Job.startThreshold = threshold;
    // Swathes summed over the mapped positions at the moment printing may start: 8 positions with
    // a threshold of 3 make 24.
    Job.slotTotal = positions * threshold;
    {
        // The threshold belongs to the swathe counters and changes under their lock, so that
        // counting on another thread does not meet a half-made change.
        std::lock_guard lock(SwatheCounterMutex);
        SwatheStartThreshold = threshold;
    }
    // The connection test's threshold is never reached: no printer control thread starts and the carriage stays
    // still, so the job's end must not wait for one.
    if (!(Job.jobFlags & kJobHeadsConnectionTest)) PrintJobControl::ExpectThread();
    HLOG("headswathememory=%d", slots);
    computePrintDelays(res, widest);
    return true;
}

// Works out where a head fires for swathe s and sends it there. HEAD_StartJob must have filled the
// board map and delays. It returns 1 on every path, skipped swathes included.
int HEAD_SendSwatheData(int col, int rw, int s, const void* data, const char* sectionName) {
    if (col < 0 || col >= kLayoutColumns || rw < 0 || rw >= kLayoutRows) {
        HLOG("HEAD_SendSwatheData(%d, %d, %d): no such position", col, rw, s);
        return 1;
    }
    const JobBoard at = JobBoardMap[col][rw];
    const int k = at.controller, b = at.board;
    const bool usable = boardTakes(col, k, b);
    if (HeadsSimulation() || !usable) {
        // Nobody will acknowledge it: count it held at once, so that the pipeline never waits for it. Every
        // mapped position is counted, since the swathe is available only once each one has it; with no board
        // mapped at all every count would complete a swathe, so one position stands for it.
        if ((col == 0 && rw == 0) || jobHasBoards()) HEAD_OnSwatheAvailable(k, b);
        return 1;
    }
    // In a job with a direction set, odd swathes print on the way back.
    const bool reverse = Job.direction != 0 && (s & 1);
    const std::int64_t shift = static_cast<std::int64_t>(EncoderPassOffset) * SwatheShift(col, s);
    // Head delay and pass shift are added going forward and subtracted going back. With a head
    // delay of 30 and a shift of 2, a forward delay of 1000 gives 1032 and a reverse one of 5000
    // gives 4968.
    const std::int64_t position = reverse ? std::int64_t{PrintDelayReverse} - HeadDelay[k][b].reverse - shift
                                          : std::int64_t{PrintDelayForward} + HeadDelay[k][b].forward + shift;
    QVHC_SendSwathe(k, b, SwathePosition(position, reverse), data, sectionName);
    if (const int dump = swatheDumpColumn(); dump != 0 && dump - 1 == col && ColumnInks[col].enabled)
        HLOG("===DataSent(%d,%d, %d - %d)", k, b, static_cast<int>(position), reverse ? 1 : 0);
    return 1;
}

// Sends the position word, then the swathe bytes, or for virtual controllers the name of the
// section holding them. The board's lock is held until the end, the wait for a virtual board's
// answer included, so a second bank's swathe for that board waits too.
int QVHC_SendSwathe(int k, int b, std::uint32_t word, const void* data, const char* sectionName) {
    if (!validBoard(k, b)) return 0;
    std::lock_guard lock(boardMutex[k][b]);
    const int socket = BoardSocket[k][b].load();
    const std::int32_t info = k * 65536;
    if (!QVHC_Write(socket, &word, sizeof word, info)) return 0;
    if (!VirtualControllers()) {
        if (!data || Job.swatheBytes <= 0) {
            HLOG("QVHC_SendSwathe(%d, %d): no swathe data", k, b);
            return 0;
        }
        return QVHC_Write(socket, data, Job.swatheBytes, info) ? 1 : 0;
    }
    char name[kSectionNameBytes] = {};
    // Copying one byte less than the zeroed buffer holds keeps the name terminated; the whole
    // fixed-size buffer is then sent whatever the name's length.
    if (sectionName) std::strncpy(name, sectionName, sizeof name - 1);
    // Reset before the name goes out: done afterwards, it could wipe an answer that had already
    // come, and the wait would time out.
    ShmAckEvent[k][b].Reset();
    if (!QVHC_Write(socket, name, sizeof name, info)) return 0;
    for (int step = 0; step < kShmAckSteps; ++step) {
        // An abort ends the wait as a success, so no communication error is raised on top of it.
        if (JobState.load() == kJobAborting) return 1;
        if (ShmAckEvent[k][b].Wait(kShmAckStep)) return 1;
    }
    HLOG("ShmAck[%d][%d] timeout", k, b);
    // A board that never took the swathe leaves a gap in the print: the job cannot be finished.
    raise(kErrorCommunicationFailure, k + 1, b + 1, 0);
    JOB_Abort(kErrorCommunicationFailure, k + 1, b + 1);
    return 0;
}

// Waits until the job's heads are warm and then marks the job as printing. It returns false when
// the job is aborted, is gone, or its heads stay cold past the limit; in simulation the wait is
// skipped.
bool StartPrinting() {
    HLOG("StartPrinting");
    const bool simulated = HeadsSimulation();
    if (!simulated) {
        std::int32_t receiving = kJobReceiving;
        // Moves on only from receiving, so an abort already set is not overwritten.
        JobState.compare_exchange_strong(receiving, kJobHeating);
        QVHC_Command42(kWarmUpValue);
        const int columns = columnCount(), rows = banks();
        const int factor = std::max(1, NozzleGroupFactor.load());
        // Port codes of the positions still cold; empty when every position is warm.
        auto cold = [&] {
            std::string ports;
            for (int c = 0; c < columns; ++c)
                for (int r = 0; r < rows; ++r) {
                    const HeadsLayoutEntry* e = activeEntry(c, r);
                    const auto at = e ? DecodePortCode(e->port) : std::nullopt;
                    // Only enabled columns with a board in state 3 are waited for, and of those
                    // just the multiples of the nozzle group factor: with a factor of 2, columns
                    // 0, 2 and 4.
                    if (!at || BoardState[at->controller][at->board].load() != 3 || !ColumnInks[c].enabled ||
                        c % factor != 0)
                        continue;
                    // Readings are in hundredths of a degree, and one degree below the target is
                    // warm enough: for a target of 40, a reading of 3900 passes.
                    if (HeadTemperatures[e->port].load() / 100 >= targetTemperature(c) - 1) continue;
                    ports += (ports.empty() ? "" : " ") + std::to_string(e->port);
                }
            return ports;
        };
        const std::int64_t start = DesignedNowMs();
        for (std::string ports = cold(); !ports.empty(); ports = cold()) {
            if (JobState.load() == kJobAborting) {
                QVHC_Command42(kPrintingValue);
                return false;
            }
            if (DesignedNowMs() - start >= kTemperatureWaitLimit.count()) {
                HLOG("StartPrinting: heads still cold after %d s: %s", static_cast<int>(kTemperatureWaitLimit.count() / 1000),
                     ports.c_str());
                // The value sent for warming up has to be replaced on every way out of the wait,
                // as on the abort and success paths.
                QVHC_Command42(kPrintingValue);
                // Conversion stops at the first space, so "12 14" reports port 12.
                const int first = std::atoi(ports.c_str());
                raise(kErrorHeadFailure, 4, first, 0);
                JOB_Abort(kErrorHeadFailure, 4, first);
                return false;
            }
            SleepDesigned(kTemperaturePollPause);
        }
        QVHC_Command42(kPrintingValue);
    }
    // An abort that came while the heads warmed keeps the job in its abort.
    for (std::int32_t state = JobState.load(); state != kJobPrinting;) {
        // A failed exchange reloads the state, so an abort set between the load and the exchange
        // is seen on the next turn.
        if (state == kJobAborting || state == kJobNone) return false;
        if (JobState.compare_exchange_weak(state, kJobPrinting)) break;
    }
    return true;
}

int StopPrinting() {
    HLOG("StopPrinting()");
    const double minutes = ParmValue("Settings.HeadsHeaterTimeout");
    // Minutes become tenths of a second, with at least one second: 5 minutes give 3000, and 0
    // gives 10.
    HeadHeaterCountdown = static_cast<std::int32_t>(std::max(minutes * 60000, 1000.0) / 100);
    {
        // Held over both loops, so that no other command slips in between these packets and the
        // replies read for them.
        ControllerLock all;
        QVHC_Packet disable{};
        disable.opcode = 4;
        QVHC_Packet stop{};
        stop.opcode = 15;
        stop.word[0] = JobFlags.load() == 0 ? 1 : 0;
        bool sent[kControllers] = {};
        for (int k = 0; k < kControllers; ++k) {
            if (!present(k)) continue;
            const int s = CommandSocket[k].load();
            sent[k] = QVHC_Write(s, &disable, sizeof disable, CommandInfo(k, 4)) &&
                      QVHC_Write(s, &stop, sizeof stop, CommandInfo(k, 15));
        }
        // Replies are read only after every present controller has been written to, so a slow
        // answer from one does not delay the stop of the next. A controller whose write failed is
        // skipped, as waiting for its reply could block.
        for (int k = 0; k < kControllers; ++k) {
            if (!sent[k]) continue;
            std::int32_t replies[2];
            QVHC_Read(CommandSocket[k].load(), replies, sizeof replies, CommandInfo(k, 15));
        }
    }
    HLOG("StopPrinting() done");
    return 1;
}

// Heats the enabled columns in the job's active rows to their target and sets the layout's other
// heads to 0. With on at 0 they are all set to 0. It goes through all the layout's rows, so heads
// warmed for an earlier job's rows are switched off.
void HEAD_ApplyBoardValues(std::int32_t on) {
    RecordCall("HEAD_ApplyBoardValues", {on});
    const int columns = columnCount();
    const int rows = std::clamp(ParmInt("HeadsLayout.HeadsPerColor"), 0, kLayoutRows);
    const int first = firstRow(), last = first + banks();
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r) {
            const bool heat = on && ColumnInks[c].enabled && r >= first && r < last;
            HEAD_SetHeadTemperature(c, r, heat ? static_cast<float>(targetTemperature(c)) : 0.0f);
        }
    // Cancels the countdown that StopPrinting starts.
    HeadHeaterCountdown = 0;
}

// Converts the boards' drop counters into millilitres per column for the job record. When the
// counters cannot be read, the record keeps its former figures.
void HEAD_ReadInkUsage() {
    QVFapp* app = QVFapp::Instance();
    if (app && app->HasSwitch("-simulator")) return;
    std::uint8_t counters[kControllers][kDropCounterBytes] = {};
    if (!QVHC_ReadDropCounters(counters)) return;
    auto count = [&counters](int k, int b, int size) {
        std::int64_t v;
        // Each board has 48 bytes of 64-bit counters, and sizes start at the second one: board 2,
        // size 3 is at byte 96 + 24 = 120. The copy avoids reading a 64-bit value through a byte
        // pointer.
        std::memcpy(&v, &counters[k][b * 48 + 8 * size], sizeof v);
        return static_cast<double>(v);
    };
    static constexpr double kDropPicolitres[] = {4, 7, 12, 18};
    const CleaningInkRule rule = CurrentCleaningInkRule();
    const int columns = columnCount(), rows = banks();
    double printed[kLayoutColumns] = {};
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < rows; ++r) {
            const JobBoard at = JobBoardMap[c][r];
            if (!validBoard(at.controller, at.board)) continue;
            // Picolitres to millilitres is a division by 1e9: a thousand million drops of size 2,
            // at 7 pl, are 7 ml.
            for (int size = 1; size <= 4; ++size)
                printed[c] += kDropPicolitres[size - 1] * count(at.controller, at.board, size) / 1e9;
        }
    }
    // The same pairing as in WriteCleaningInk, so printed and cleaning ink land on the same
    // columns.
    if (rule.folded)
        for (int x = 0; x < 4; ++x) printed[x] += printed[7 - x];
    // The cleaning counts change on other threads, under the display's lock: the cleaning share is taken from
    // them in the section that writes it, so no cleaning counted meanwhile is left out.
    ChangeJobDisplay([&] {
        for (int c = 0; c < columns; ++c) JobRecord.Inks[c].ToPrint = static_cast<float>(printed[c]);
        WriteCleaningInk(JobRecord, rule);
    });
}
