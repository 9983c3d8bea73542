// The print road end to end: a RIP job streamed into the data port of a wired model-12 machine, printed by the
// pass loop through the controller programs, while a client polls the status port and "/json/status".
//   bench_print_road [--rows=R] [--runs=N]
//                                 the figures, each beside its limit: ingest into the running pipeline vs a
//                                 plain loopback sink and 117 MB/s; swathes delivered per second and the swathes
//                                 ready at each pass start vs the time between passes of the motion formulas;
//                                 conversion MB/s of the workers on the road vs memcpy; the loop's period error
//                                 p99 printing vs idle; status request 3's latency. The set runs N times (3), then
//                                 each figure's median and worst; then jobs up to 20 and the process's holdings
//                                 against their level (R: image rows in nozzle heights, 2)
//   bench_print_road --faults[=case,case]   the fault table, end to end under QV_TIME_SCALE (5 unless set)
//   bench_print_road --smoke      a small clean job, a few faults, a clean job again (for the test run)
//   bench_print_road --jobs=N     N small clean jobs, the process's holdings after each
// Exit status 0 when every check held.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "automation/qvfauto.h"
#include "bench/machine/bench_machine.h"
#include "bench/print_road/print_road.h"
#include "frameworklib/core/log/event_logger.h"
#include "machine/plotter.h"
#include "printengine/head_channels.h"
#include "printengine/head_init.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_job_control.h"
#include "printengine/scaled_time.h"
#include "printengine/swathe_pipeline.h"

namespace {

// Passes printed as the engine last published them.
int passesPrinted() { return printengine::JobShown().passesPrinted; }

using namespace printroad;
using benchmachine::Percentile;

// A gigabit link carries 125 MB/s raw and about 117 MB/s of payload once the Ethernet, IP and TCP
// headers are taken off. The ingest figure is printed as a ratio to it; no check rests on it.
constexpr double kGigabitMBps = 117;

// Counts the checks of a whole mode. A failed one prints its text and the run goes on, so one pass
// shows all that is wrong; the failed count decides the exit status at the end. A check that holds
// prints nothing.
struct Checks {
    int passed = 0, failed = 0;
    void check(bool ok, const std::string& what) {
        (ok ? passed : failed)++;
        if (!ok) std::printf("    FAILED: %s\n", what.c_str());
    }
};

// An empty list reads "none", so a message that quotes the errors never ends in empty brackets.
std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : "; ") + t;
    return out.empty() ? "none" : out;
}

// An error's text starts with its code and a slash, as in "248/0". The slash belongs to the prefix
// searched for: code 24 looks for "24/" and so does not match "248/0".
bool hasError(const JobRun& run, int code) {
    const std::string prefix = std::to_string(code) + "/";
    return std::any_of(run.errors.begin(), run.errors.end(), [&](const auto& e) { return e.rfind(prefix, 0) == 0; });
}

// Statuses 0 to 4 have names and larger ones read "?". The clamp also keeps a negative status
// inside the table, where it reads as the first name.
const char* statusName(int status) {
    static const char* names[] = {"in progress", "completed", "incomplete", "aborted", "aborted with error", "?"};
    return names[std::clamp(status, 0, 5)];
}

// Prints one run and checks nothing. Callers print before they check, so the FAILED lines stand
// under the figures they are about. Passes are shown out of totalSwathes, as each swathe takes one
// pass.
void printRun(const char* label, const JobRun& r) {
    std::printf("  %s: %s in %.1f s; record %s (printed %d mm, error %d/%d/%d); %d of %d passes; status codes",
                label, r.ended ? "ended" : "DID NOT END", r.endSeconds,
                r.recorded ? statusName(r.record.Status) : "none", r.recorded ? r.record.PrintedLength : 0,
                r.record.Error[0], r.record.Error[1], r.record.Error[2], r.passesPrinted, r.totalSwathes);
    for (int c : r.statusCodes) std::printf(" %d", c);
    std::printf("; %d status polls, %d /json/status (%d failed); ink %.3f ml recorded, %.3f ml counted; errors: %s\n",
                r.statusPolls, r.jsonPolls, r.jsonFailures, r.inkRecordedMl, r.inkAddedMl, joined(r.errors).c_str());
}

// The ink a job printed goes into the ink usage once, aborted or not.
void checkInk(Checks& c, const JobRun& r, const std::string& what) {
    // A fixed 0.001 ml plus a hundred-thousandth of the recorded ink absorbs rounding: 20 ml
    // recorded allows 0.0012 ml either way. The two checks below split the comparison, so a
    // failure tells ink counted twice from ink left out.
    const double tolerance = 0.001 + r.inkRecordedMl * 1e-5;
    c.check(r.inkAddedMl <= r.inkRecordedMl + tolerance, what + ": the ink usage counts the job's ink no more than once");
    c.check(r.inkAddedMl >= r.inkRecordedMl - tolerance, what + ": the ink usage counts the job's ink");
}

// A clean job of the given shape: the checks a completed job must meet.
void checkCompleted(Checks& c, const JobRun& r, const std::string& what) {
    // Each check that reads the record asks for recorded first, so a job without a record fails
    // these checks by name and its default record is not judged.
    c.check(r.ended, what + ": the job ends");
    c.check(r.ripOk, what + ": the RIP's stream is taken whole");
    c.check(r.recorded && r.record.Status == 1, what + ": recorded as completed");
    c.check(r.recorded && r.record.PrintedLength > 0, what + ": printed length recorded");
    c.check(r.errors.empty(), what + ": no error (" + joined(r.errors) + ")");
    // The count must also be above zero: a job that never got as far as having swathes would
    // otherwise pass with 0 of 0.
    c.check(r.totalSwathes > 0 && r.passesPrinted == r.totalSwathes, what + ": every pass printed");
    // Zero failures prove nothing when nobody asked, so both pollers must have had at least one
    // turn during the job.
    c.check(r.statusPolls > 0 && r.jsonPolls > 0 && r.jsonFailures == 0, what + ": status port and /json/status answer");
    checkInk(c, r, what);
}

void checkHoldings(Checks& c, const Holdings& base, const std::string& what) {
    // Compares what the process holds now with a level taken earlier. Threads and sections get up
    // to 50 looks 100 ms apart, 5 s in all, to go away; descriptors and children are judged as the
    // last look found them.
    Holdings now = Hold();
    // Threads that end at a job's end may take a moment to leave.
    for (int i = 0; i < 50 && (now.threads > base.threads || now.sections > 0 || now.mappedSections > 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = Hold();
    }
    std::printf("    holdings: %s\n", Describe(now).c_str());
    // Threads and descriptors may drop below the level, since only growth is a leak. The
    // controller programs further down must match exactly, because one fewer means that a program
    // died.
    c.check(now.threads <= base.threads, what + ": threads back to " + std::to_string(base.threads));
    c.check(now.descriptors <= base.descriptors, what + ": descriptors back to " + std::to_string(base.descriptors));
    c.check(now.sections == 0, what + ": no KVRSW section left");
    c.check(now.mappedSections == 0, what + ": no KVRSW section still mapped");
    c.check(now.children == base.children, what + ": controller programs " + std::to_string(base.children));
}

// ---- the figures ---------------------------------------------------------------------------------------------

// The time between passes of model 12's carriage over an image w m wide, by the motion formulas: its 2.0 m/s limit,
// 10.4 m/s² ramps (26000 rpm/s at 24 mm a turn), unjerked, over the image and 0.5 m of margins and heads travel; a
// unidirectional pass returns as well.
double model12PassSeconds(double w, bool bidirectional) {
    // For a 3.2 m image the way is 3.7 m. A ramp to 2.0 m/s at 10.4 m/s² takes 0.19 s, so the move
    // lasts 3.7 / 2.0 + 2.0 / 10.4, about 2.04 s. Unidirectional printing doubles that to about
    // 4.08 s.
    const double across = ComputeMoveTime(w + 0.5, 2.0, 10.4, 10.4, 0);
    return bidirectional ? across : 2 * across;
}

// One job shape of the figure set. direction is 0 for unidirectional and 1 for bidirectional, and
// it must agree with the label, as the pass time is worked out from direction and the label is
// only printed.
struct Shape {
    const char* label;
    int widthMm, bits, direction, passes;
};

// The figures of one run of the set, each as the goal reads it (a ratio where the goal is one).
struct ShapeFigures {
    double ingestMBps = 0, sinkMBps = 0, ingestVsSink = 0;
    double lead = 0;  // swathes delivered in the formula's time between passes
    // Pass starts that found no swathe ready.
    int stalls = 0;
    double conversionMBps = 0, memcpyMBps = 0, conversionVsMemcpy = 0;
    std::string load;  // the machine's load when the shape started
};
// The result of one figureRun. shapes follows the order of figureShapes(), and figures() relies on
// that when it compares the same index across runs. The loop and backup figures are pooled over
// all shapes of the run.
struct RunFigures {
    std::vector<ShapeFigures> shapes;
    double loopIdleP99 = 0, loopPrintingP99 = 0, loopRatio = 0;
    double backupPrintingP99 = 0, backupIdleP99 = 0;
};

// Built once and handed out by reference, so every run prints the same shapes in the same order.
// The number of entries also enters the job count in figures().
const std::vector<Shape>& figureShapes() {
    static const std::vector<Shape> shapes = {
        {"1.8 m, 2 bits, uni, 2 passes", 1800, 2, 0, 2},  {"1.8 m, 4 bits, bidi, 4 passes", 1800, 4, 1, 4},
        {"3.2 m, 2 bits, bidi, 2 passes", 3200, 2, 1, 2}, {"3.2 m, 4 bits, uni, 2 passes", 3200, 4, 0, 2},
        {"3.2 m, 2 bits, bidi, 4 passes", 3200, 2, 1, 4},
    };
    return shapes;
}

// One run of the figure set: the loop and status request 3 idle, then every shape printed to its end.
RunFigures figureRun(Road& road, benchmachine::CycleSampler& sampler, int rows, Checks& c, Holdings* level) {
    RunFigures out;

    // Idle: the loop and status request 3.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The sampler is shared by all runs, so samples of an earlier window are dropped before this
    // one opens. Recording stops before the errors are read, and the same four steps frame each
    // shape below.
    sampler.Clear();
    sampler.Record(true);
    std::this_thread::sleep_for(std::chrono::seconds(8));
    sampler.Record(false);
    const std::vector<double> idleErrors = sampler.PeriodErrorsUs();
    std::vector<double> idleBackup;
    // The idle requests start after the loop's idle window has closed, so their load on the
    // machine does not enter the idle period errors.
    for (int i = 0; i < 20; ++i) idleBackup.push_back(road.BackupRequestMs());

    road.BriskCarriage(true);
    std::vector<double> printingErrors, printingBackup;
    for (const Shape& s : figureShapes()) {
        ShapeFigures f;
        f.load = benchmachine::MachineLoad();
        const ripsim::RipJob job = MakeJob("road", s.widthMm, s.bits, s.direction, s.passes, rows);
        ripsim::RipOptions o;
        o.job = job;
        sampler.Clear();
        sampler.Record(true);
        // The asker thread sends status request 3 while the shape prints. backup belongs to that
        // thread alone until the join; the flag is the one thing both sides touch meanwhile, which
        // is why it is atomic and the vector needs no lock.
        std::atomic<bool> asking{true};
        std::vector<double> backup;
        std::thread asker([&] {
            while (asking) {
                backup.push_back(road.BackupRequestMs());
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
        // Each shape prints to its end; one still printing after a minute is stuck and is aborted from the web.
        double printingSince = -1, abortAt = -1;
        // Called again and again during the job, with the seconds since its start; false says
        // there is nothing more to watch. Two limits apply: a job not printing is watched for 240
        // s, and one that prints gets 60 s from the first call that saw it printing. First seen
        // printing at 12 s, it is aborted at the first call from 72 s on.
        const JobRun r = road.Run(o, [&](Road& rd, JobRun&, double t) {
            if (JobState.load() != printengine::kJobPrinting) return t < 240;
            if (printingSince < 0) printingSince = t;
            if (t - printingSince < 60) return true;
            abortAt = t;
            rd.WebAbort();
            return false;
        });
        // The join must come before backup is read further down. It can take up to the asker's
        // half second of sleep plus one request.
        asking = false;
        asker.join();
        sampler.Record(false);
        const auto errors = sampler.PeriodErrorsUs();
        // All shapes' samples go into one list, so the p99 printed at the end is that of the whole
        // run's printing and not a mean of one p99 per shape.
        printingErrors.insert(printingErrors.end(), errors.begin(), errors.end());
        printingBackup.insert(printingBackup.end(), backup.begin(), backup.end());
        // The level is taken once, after the first job of the first run. A live process has at
        // least one thread, so a thread count of 0 marks a level not yet filled in.
        if (level && level->threads == 0) *level = Hold();

        std::printf("== %s (speed class %d, %d swathes, ring %d lines)  [%s]\n", s.label, r.speedClass, r.totalSwathes,
                    r.ringDepth, f.load.c_str());
        printRun("job", r);
        // abortAt is still -1 unless the callback above gave up on the shape.
        c.check(abortAt < 0, std::string(s.label) + ": printed within a minute");
        checkCompleted(c, r, s.label);
        // The reference measurements below start after the job has ended and the carriage has come
        // to rest, so the sink and memcpy figures do not share the machine with a printing job.
        c.check(road.WaitCarriageRest(120), std::string(s.label) + ": the carriage comes to rest");
        road.Remote();
        ripsim::RipJob window = job;
        // The sink gets as many rows as the rings can take at full speed, because beyond that the
        // ingest is paced by the printing. A job of 2000 rows with a ring of 1000 lines is
        // compared over 995 rows; a shorter job is compared whole, and a ring depth of 0 still
        // leaves one row.
        window.rows = std::max(1, std::min(rows, r.ringDepth - 5));
        f.ingestMBps = r.ingestMBps;
        f.sinkMBps = SinkMBps(window);
        // A sink that measured nothing gives a ratio of 0, which shows up as the worst value
        // instead of dividing by zero.
        f.ingestVsSink = f.sinkMBps > 0 ? r.ingestMBps / f.sinkMBps : 0;
        std::printf("  (1) ingest %.1f MB/s (%.0f MB while the rings take it)  vs loopback sink %.1f MB/s (x%.2f, goal "
                    ">= 0.8)  vs 1 GbE %.0f MB/s (x%.2f, goal > 1)\n",
                    r.ingestMBps, r.ingestBytes / 1e6, f.sinkMBps, f.ingestVsSink, kGigabitMBps,
                    r.ingestMBps / kGigabitMBps);
        std::string leads;
        for (std::size_t i = 0; i < r.leads.size(); ++i) {
            // The comparison adds 1 for a pass start with no swathe ready. All pass starts are
            // counted, though the printed list stops after 24 of them.
            f.stalls += r.leads[i] == 0;
            if (i < 24) leads += " " + std::to_string(r.leads[i]);
        }
        const double passTime = model12PassSeconds(s.widthMm / 1000.0, s.direction == 1);
        // Swathes per second times the seconds between passes gives the swathes that arrive while
        // one is printed. At 0.8 swathes a second and 2.04 s a pass that is 1.63; below 1 the
        // carriage would have to wait.
        f.lead = r.deliveredSwathesPerSecond * passTime;
        std::printf("  (2) swathes delivered %.2f /s by shared memory = %.2f swathes in the %.2f s between passes of "
                    "a model-12 carriage (goal >= 1: no stall); on the simulated carriage a pass every %.2f s, swathes "
                    "ready at each pass start:%s%s (%d stalls)\n",
                    r.deliveredSwathesPerSecond, f.lead, passTime, r.passSeconds, leads.c_str(),
                    r.leads.size() > 24 ? " ..." : "", f.stalls);
        // The lead and the stalls of this one shape count towards the exit status. For the other
        // shapes, and for the ingest, conversion and loop goals, the figure is printed beside its
        // goal without a check.
        if (s.widthMm == 3200 && s.passes == 4 && s.direction == 1) {
            c.check(f.lead >= 1, std::string(s.label) + ": the pipeline keeps ahead of the formula's passes");
            c.check(f.stalls == 0, std::string(s.label) + ": no stall at a pass start");
        }
        // The workers convert side by side, so memcpy is timed on as many threads at once: one thread alone
        // has the memory to itself, which no worker on the road has. Each copies a swathe's input (at most 32 MB,
        // still far beyond the caches).
        const int side = std::max(printengine::PeakConversions(), 1);
        // The mean input of one conversion; with no conversions counted, the total is used and
        // nothing is divided by zero.
        const std::int64_t swathe = r.conversions > 0 ? r.conversionBytes / r.conversions : r.conversionBytes;
        // Holds the copy between 1 MiB and 32 MiB: a mean swathe of 50 MB is timed with 32 MiB,
        // one of 300 KB with 1 MiB.
        const auto bytes = static_cast<std::size_t>(std::clamp<std::int64_t>(swathe, 1 << 20, 32 << 20));
        // A worker writes each swathe into a new section: where the machine's first write to a page costs more
        // than the copy, memcpy into a new section is the like-for-like figure; both are shown.
        const double alone = MemcpyMBps(bytes), fresh = MemcpyMBps(bytes, side, true);
        // The goal's ratio uses this figure, warm memory copied on as many threads as converted at
        // once. The lone copy and the copy into new sections are printed beside it and are not
        // kept for the summary.
        f.memcpyMBps = MemcpyMBps(bytes, side);
        f.conversionMBps = r.conversionMBps;
        f.conversionVsMemcpy = f.memcpyMBps > 0 ? r.conversionMBps / f.memcpyMBps : 0;
        std::printf("  (3) conversion %.0f MB/s a worker on the road (%.0f MB, up to %d at once) vs memcpy %.0f MB/s a "
                    "thread, %d at once (x%.2f, goal >= 0.5; one alone %.0f MB/s: x%.2f); vs memcpy into a new "
                    "section %.0f MB/s a thread, %d at once (x%.2f); making and mapping the sections apart: %.0f MB/s\n",
                    r.conversionMBps, r.conversionBytes / 1e6, side, f.memcpyMBps, side, f.conversionVsMemcpy, alone,
                    alone > 0 ? r.conversionMBps / alone : 0, fresh, side, fresh > 0 ? r.conversionMBps / fresh : 0,
                    r.sectionMBps);
        out.shapes.push_back(f);
    }
    out.loopIdleP99 = Percentile(idleErrors, 0.99);
    out.loopPrintingP99 = Percentile(printingErrors, 0.99);
    // Without idle errors there is nothing to divide by and the ratio stays 0.
    out.loopRatio = out.loopIdleP99 > 0 ? out.loopPrintingP99 / out.loopIdleP99 : 0;
    out.backupIdleP99 = Percentile(idleBackup, 0.99);
    out.backupPrintingP99 = Percentile(printingBackup, 0.99);
    std::printf("(4) loop period error p99: printing %.1f us vs idle %.1f us (x%.2f, goal <= 2); max %.1f vs %.1f us\n",
                out.loopPrintingP99, out.loopIdleP99, out.loopRatio, benchmachine::Max(printingErrors),
                benchmachine::Max(idleErrors));
    std::printf("(5) status request 3 (parameters backup): printing p50 %.1f ms p99 %.1f ms, idle p50 %.1f ms p99 %.1f ms\n",
                Percentile(printingBackup, 0.5), out.backupPrintingP99, Percentile(idleBackup, 0.5),
                out.backupIdleP99);
    return out;
}

// The median and the worst of one figure over the runs (worst: the lowest where more is better).
struct Spread {
    double median = 0, worst = 0;
};
// Takes the values by copy because it sorts them. With an even count the median is the upper of
// the two middle values: of 1, 2, 3 and 4 it is 3, at index 4 / 2. No values give 0 for both.
Spread spread(std::vector<double> values, bool moreIsBetter) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], moreIsBetter ? values.front() : values.back()};
}

int figures(Road& road, double rowsPerNozzles, int runs) {
    Checks c;
    QVFauto& automation = *QVFauto::Instance();
    const std::uint32_t periodUs = qvfauto::PeriodUs(automation.periodSelector);
    const int nozzles = road.Nozzles();
    // The job height follows the heads that are fitted, and a fraction of a row is cut off: 2.5
    // heights of 1001 nozzles are 2502 rows.
    const int rows = static_cast<int>(rowsPerNozzles * nozzles);
    std::printf("loop period %u us; %d nozzles a head; jobs of %d rows, 4 colours, 600 dpi; the set %d times\n",
                periodUs, nozzles, rows, runs);
    // The loop's task stays until the program ends: one sampler for every run.
    static benchmachine::CycleSampler sampler(automation, 4000000);
    std::vector<RunFigures> all;
    Holdings base;
    for (int run = 1; run <= runs; ++run) {
        std::printf("=== run %d of %d  [%s]\n", run, runs, benchmachine::MachineLoad().c_str());
        // Only the first run may set the level. What the road creates once, for its first job,
        // then belongs to the level and is not taken for growth after the later jobs.
        all.push_back(figureRun(road, sampler, rows, c, run == 1 ? &base : nullptr));
    }

    // Each figure's median and worst over the runs, beside its goal.
    auto of = [&](auto field) {
        // Collects one figure from every run, one value a run.
        std::vector<double> v;
        for (const RunFigures& r : all) v.push_back(field(r));
        return v;
    };
    std::printf("=== median and worst of %d runs\n", runs);
    const auto& shapes = figureShapes();
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const Spread ingest = spread(of([&](const RunFigures& r) { return r.shapes[i].ingestVsSink; }), true);
        const Spread lead = spread(of([&](const RunFigures& r) { return r.shapes[i].lead; }), true);
        // Fewer stalls are better, so the worst run is the one with the highest count; the ratios
        // around it take the lowest.
        const Spread stalls = spread(of([&](const RunFigures& r) { return double(r.shapes[i].stalls); }), false);
        // The median is taken over the ratios of the single runs, so it need not equal the
        // quotient of the medians printed beside it. Conversions of 400, 500 and 900 MB/s against
        // copies of 1000, 500 and 1000 give ratios of 0.4, 1.0 and 0.9: the median is 0.9, while
        // the medians' quotient is 0.5.
        const Spread conversion = spread(of([&](const RunFigures& r) { return r.shapes[i].conversionVsMemcpy; }), true);
        const Spread mbps = spread(of([&](const RunFigures& r) { return r.shapes[i].conversionMBps; }), true);
        const Spread copy = spread(of([&](const RunFigures& r) { return r.shapes[i].memcpyMBps; }), true);
        std::string loads;
        for (const RunFigures& r : all) loads += (loads.empty() ? "" : " | ") + r.shapes[i].load;
        std::printf("  %s  [%s]\n", shapes[i].label, loads.c_str());
        std::printf("    (1) ingest vs loopback sink x%.2f median, x%.2f worst (goal >= 0.8)\n", ingest.median,
                    ingest.worst);
        std::printf("    (2) swathes in the formula's time between passes %.2f median, %.2f worst (goal >= 1); stalls "
                    "%.0f median, %.0f worst\n",
                    lead.median, lead.worst, stalls.median, stalls.worst);
        std::printf("    (3) conversion vs memcpy of warm memory x%.2f median, x%.2f worst (goal >= 0.5): %.0f MB/s a "
                    "worker median (%.0f worst) vs %.0f MB/s a thread median\n",
                    conversion.median, conversion.worst, mbps.median, mbps.worst, copy.median);
    }
    const Spread loop = spread(of([](const RunFigures& r) { return r.loopRatio; }), false);
    const Spread printing = spread(of([](const RunFigures& r) { return r.loopPrintingP99; }), false);
    const Spread idle = spread(of([](const RunFigures& r) { return r.loopIdleP99; }), false);
    std::printf("  (4) loop period error p99 printing vs idle x%.2f median, x%.2f worst (goal <= 2): printing %.1f us "
                "median (%.1f worst), idle %.1f us median (%.1f worst)\n",
                loop.median, loop.worst, printing.median, printing.worst, idle.median, idle.worst);
    const Spread backup = spread(of([](const RunFigures& r) { return r.backupPrintingP99; }), false);
    const Spread backupIdle = spread(of([](const RunFigures& r) { return r.backupIdleP99; }), false);
    std::printf("  (5) status request 3 p99: printing %.1f ms median (%.1f worst), idle %.1f ms median (%.1f worst)\n",
                backup.median, backup.worst, backupIdle.median, backupIdle.worst);

    // Jobs up to 20, small ones, then the holdings against their level after the first job.
    int jobs = runs * static_cast<int>(shapes.size());
    while (jobs < 20) {
        ripsim::RipOptions o;
        // The direction alternates with the job number, so both the unidirectional and the
        // bidirectional path are repeated.
        o.job = MakeJob("repeat", 30, 2, jobs % 2, 2, nozzles / 2);
        const JobRun r = road.Run(o);
        // The increment inside the label is also what moves the loop on; without it the loop would
        // not end.
        checkCompleted(c, r, "job " + std::to_string(++jobs));
    }
    std::printf("after %d jobs (level after the first: %s)\n", jobs, Describe(base).c_str());
    checkHoldings(c, base, "after 20 jobs");
    // Taken anew after checkHoldings, which may have waited for the last job's threads to leave,
    // so their memory is not counted against the limit.
    const Holdings now = Hold();
    c.check(now.residentKb < base.residentKb + 64 * 1024, "resident memory within 64 MB of its level");
    std::printf("%d passed, %d failed\n", c.passed, c.failed);
    return c.failed ? 1 : 0;
}

// ---- the fault table -----------------------------------------------------------------------------------------

struct FaultCase {
    // The key that --faults= selects by, and also the suffix of the log dumped after the case.
    const char* name;
    const char* what;
    // Gets the running road and has to hand it back ready for a normal job: heads restarted in
    // their normal behaviour, hooks taken out, switches put back. faults() prints such a job next
    // and blames this case if it fails.
    std::function<void(Road&, Checks&, int nozzles)> run;
};

// A narrow bidirectional two-pass job: half a head's rows make two swathes; more rows, more swathes.
ripsim::RipOptions smallJob(int nozzles, int rowsMore = 0) {
    ripsim::RipOptions o;
    // With 1000 nozzles the plain job has 500 rows, and rowsMore = 2000 makes it 2500. The longer
    // form is for cases that need passes still to come after the first one.
    o.job = MakeJob("fault", 30, 2, 1, 2, nozzles / 2 + rowsMore);
    return o;
}

// An aborted job's checks: it ended, its record says how, status 11 was shown while aborting.
void checkAborted(Checks& c, const JobRun& r, const char* name, int code) {
    // code is an error that must have been raised and must also stand first in the record; 0 asks
    // for no particular error.
    c.check(r.ended, std::string(name) + ": the job ends");
    c.check(r.sawAborting, std::string(name) + ": job state 6 while aborting");
    // Polls that answered something other than 11 while the job was aborting. With no poll in that
    // time the check holds trivially, so the text gives their number.
    c.check(r.abortingNotEleven == 0, std::string(name) + ": status request 1 shows 11 while aborting (" +
                                          std::to_string(r.abortingPolls) + " polls then)");
    // Incomplete, aborted and aborted with error all count, because which of them is recorded
    // depends on where the abort struck. In progress and completed do not.
    c.check(r.recorded && (r.record.Status == 2 || r.record.Status == 3 || r.record.Status == 4),
            std::string(name) + ": recorded as aborted (" + (r.recorded ? statusName(r.record.Status) : "no record") + ")");
    checkInk(c, r, name);
    if (code != 0) {
        c.check(hasError(r, code), std::string(name) + ": error " + std::to_string(code) + " raised");
        c.check(r.recorded && r.record.Error[0] == code, std::string(name) + ": the record keeps error " + std::to_string(code));
    }
}

// Aborts through the web command once the condition holds; the seconds from the abort to the job's end.
During abortWhen(std::function<bool(double seconds)> condition, double* abortAt) {
    // The returned callback keeps the pointer, so the caller's variable must outlive the run.
    // Callers set it to -1 beforehand and read a value still negative as "the condition never
    // came".
    return [condition, abortAt](Road& road, JobRun&, double seconds) {
        if (!condition(seconds)) return true;
        *abortAt = seconds;
        // Sent once: the time is noted just before the command, and false then ends the watching.
        road.WebAbort();
        return false;
    };
}

// Aborts from the web once the condition has held (since it first did) for longer than seconds.
During abortAfter(std::function<bool()> condition, double seconds, double* abortAt) {
    // since lives in the lambda itself, which is why it is mutable. It is not reset when the
    // condition drops: with 0.5 s asked for, a condition true at 2.0 s, false at 2.3 s and true
    // again at 2.6 s aborts at 2.6 s.
    return abortWhen([condition, seconds, since = -1.0](double s) mutable {
        if (!condition()) return false;
        if (since < 0) since = s;
        return s - since > seconds;
    }, abortAt);
}

// The event log's lines from count `from` on hold the text: the proof that a case sat in the wait it meant.
bool loggedSince(std::int32_t from, const char* text) {
    // Searches the log entries counted from `from` up to the present head. Callers read the head
    // count before their job starts, so the same line from an earlier case does not count.
    EventLogger& log = EventLogger::Instance();
    const std::int32_t head = log.HeadCount();
    // The log is a ring, so entries further back than its size are overwritten and the search
    // starts at the oldest one left. With a ring of 1000, a start at 100 and a head at 5000, it
    // begins at 4000.
    for (std::int32_t c = head - from > EventLogger::kRingSize ? head - EventLogger::kRingSize : from; c != head; ++c)
        if (std::strstr(log.Entry(c).text, text)) return true;
    return false;
}

// An abort in a wait: the job's end follows within the wait's step, the pipeline's abort settling (3 s) and the
// carriage's way to its capping, all in designed time; the pipeline's threads are gone by then.
void checkAbortEnd(Checks& c, const JobRun& r, double abortAt, const char* name) {
    const double after = r.endSeconds - abortAt;
    // The 5 s of designed waits shrink with the time scale, while the 10 s of allowance on top do
    // not: the limit is 11 s at scale 5 and 15 s at scale 1.
    const double limit = (1 + 3 + 1) / printengine::TimeScale() + 10;
    std::printf("    the job ended %.1f s after the abort (limit %.1f s)\n", after, limit);
    // Without an abort, abortAt is -1 and the time after it means nothing, so that counts as a
    // failure too.
    c.check(abortAt >= 0 && after <= limit, std::string(name) + ": the job ends within its waits' limits after the abort");
    c.check(printengine::PipelineThreads() == 0, std::string(name) + ": no pipeline thread left");
}

// An abort meant for one wait: it came, that wait's own line says the abort ended it, and the job ended as an
// aborted one within the waits' limits.
void checkAbortInWait(Checks& c, const JobRun& r, double abortAt, std::int32_t logFrom, const char* name,
                      const char* logText) {
    // The log line is what proves the right wait was hit: an abort that landed elsewhere would
    // still end the job as aborted and pass the other checks.
    c.check(abortAt >= 0, std::string(name) + ": aborted in the wait");
    c.check(loggedSince(logFrom, logText), std::string(name) + ": the abort ended the wait (\"" + logText + "\")");
    checkAborted(c, r, name, 0);
    checkAbortEnd(c, r, abortAt, name);
}

// A compute worker held until a second after the job's abort (or a minute): the next channel finds every worker
// busy, and the DataProcess thread notices the abort at its wait's step, not by a worker coming free.
std::atomic<int> workersHeld{0};
void holdWorker(const printengine::WorkItem&) {
    ++workersHeld;
    // Both limits are measured on the plain clock and do not shrink with the time scale.
    const auto start = Clock::now();
    std::optional<Clock::time_point> abortSeen;
    // Keeps the worker for one second past the abort, so the waiting thread has to notice the
    // abort by itself. The 60 s bound lets the worker go if no abort ever comes.
    while (Clock::now() - start < std::chrono::seconds(60) &&
           (!abortSeen || Clock::now() < *abortSeen + std::chrono::seconds(1))) {
        const int state = JobState.load();
        // No job at all counts as the abort as well, since the aborting state may have come and
        // gone between two looks 5 ms apart.
        if (!abortSeen && (state == printengine::kJobAborting || state == printengine::kJobNone)) abortSeen = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Acts once a pass after the first is under way (the carriage moving); *done then says it acted.
During midPass(std::function<void(Road&)> act, bool* done) {
    // A std::function may be copied, and a captured int would then be split into separate values.
    // The shared pointer keeps one last position for all copies.
    auto lastX = std::make_shared<int>(0);
    return [act, done, lastX](Road& road, JobRun&, double) {
        const int x = Plotter().XImage.Position;
        // The carriage counts as moving when its position differs from the one at the previous
        // call. The position is stored on every call, also on those that return early, so the
        // comparison always spans one call.
        const bool moving = x != *lastX;
        *lastX = x;
        // After the first printed pass the job is known to be in its pass loop, so a moving
        // carriage then is on a pass or on its way back from one.
        if (passesPrinted() < 1 || JobState.load() != printengine::kJobPrinting || !moving) return true;
        act(road);
        *done = true;
        return false;
    };
}

// A narrow job whose RIP misbehaves at a row.
JobRun ripFault(Road& road, int n, ripsim::RipFault fault, int row, int stallMs = 0) {
    ripsim::RipOptions o = smallJob(n);
    o.fault = fault;
    o.faultRow = row;
    // With stallMs at 0 the option keeps its own default.
    if (stallMs > 0) o.stall = std::chrono::milliseconds(stallMs);
    const JobRun r = road.Run(o);
    printRun("fault", r);
    return r;
}

// The cases run in the order they are listed here, whatever order --faults= names them in.
std::vector<FaultCase> faultCases() {
    std::vector<FaultCase> cases;
    cases.push_back({"rip_close_mid_line", "the RIP closes in the middle of a line", [](Road& road, Checks& c, int n) {
                         // The small job has n / 2 rows, so row n / 4 lies halfway through it.
                         const JobRun r = ripFault(road, n, ripsim::RipFault::CloseMidLine, n / 4);
                         checkAborted(c, r, "rip_close_mid_line", 0);
                         c.check(r.recorded && r.record.PrintedLength >= 0, "rip_close_mid_line: printed length kept");
                     }});
    cases.push_back({"rip_close_mid_header", "the RIP closes in the middle of the header", [](Road& road, Checks& c, int n) {
                         const JobRun r = ripFault(road, n, ripsim::RipFault::CloseMidHeader, 0);
                         c.check(r.ended, "rip_close_mid_header: the connection ends");
                         // The header never arrived whole, so there is no job to record; a record
                         // here would mean that one was started from half a header.
                         c.check(!r.recorded, "rip_close_mid_header: no job started, none recorded");
                     }});
    cases.push_back({"rip_stall", "the RIP stalls past the 5 s receive time-out", [](Road& road, Checks& c, int n) {
                         // The 6.5 s pause outlasts the 5 s time-out once and the RIP then goes
                         // on. The job must complete all the same: a receive time-out alone does
                         // not end it.
                         const JobRun r = ripFault(road, n, ripsim::RipFault::Stall, n / 4, 6500);
                         checkCompleted(c, r, "rip_stall");
                     }});
    cases.push_back({"rip_error_box", "a bad stream's error box: a job while it is shown, a job after \"Continue\"",
                     [](Road& road, Checks& c, int n) {
                         // "QE\0\0" and 16 bytes more: five frame headers without their 'X', then the RIP closes.
                         std::vector<std::uint8_t> bad = {'Q', 'E', 0, 0};
                         bad.resize(20, 0);
                         // Old errors go first, so that a 248/0 found below comes from this
                         // stream.
                         road.ClearErrors();
                         c.check(road.SendToDataPort(bad), "rip_error_box: the bad stream is taken");
                         const auto raised = [&road] {
                             for (const std::string& e : road.Errors())
                                 if (e.rfind("248/0", 0) == 0) return true;
                             return false;
                         };
                         // Up to 200 looks 50 ms apart, 10 s in all. Both the error and its box
                         // are awaited, because one can be seen a moment before the other.
                         for (int i = 0; i < 200 && !(raised() && road.ErrorBoxOpen()); ++i)
                             std::this_thread::sleep_for(std::chrono::milliseconds(50));
                         c.check(raised() && road.ErrorBoxOpen(), "rip_error_box: error 248/0 raised, its box open (" +
                                                                      joined(road.Errors()) + ")");
                         const int shown = road.StatusCode();
                         std::printf("    box shown: status request 1 answers %d\n", shown);
                         c.check(shown == 6, "rip_error_box: status request 1 says \"Printer error condition!\" (6), "
                                             "not ready, while the box is shown (" + std::to_string(shown) + ")");

                         std::this_thread::sleep_for(std::chrono::seconds(2));
                         // Read before the refused job, so the refusal searched for below is this
                         // job's own.
                         const std::int32_t log0 = EventLogger::Instance().HeadCount();
                         const JobRun refused = road.Run(smallJob(n), {}, 60);
                         printRun("job while the box is shown", refused);
                         c.check(refused.ended, "rip_error_box: the refused job's connection ends");
                         c.check(!refused.recorded, "rip_error_box: the job is refused, not taken (" +
                                                        std::string(refused.recorded ? statusName(refused.record.Status)
                                                                                     : "no record") + ")");
                         // The whole set is compared, so a single other answer fails it, and so
                         // does an empty set when no poll got through.
                         c.check(refused.statusCodes == std::set<int>{6},
                                 "rip_error_box: status request 1 answers only 6 while the job is refused");
                         c.check(loggedSince(log0, "DataPort job refused: printer error condition"),
                                 "rip_error_box: the refusal is logged");
                         c.check(road.ErrorBoxOpen(), "rip_error_box: the box is still open");
                         c.check(road.StatusCode() == 6, "rip_error_box: the status still says why after the refusal");

                         road.AnswerErrorBox();
                         const int answered = road.StatusCode();
                         std::printf("    box answered: status request 1 answers %d\n", answered);
                         c.check(answered == 8, "rip_error_box: ready (8) once the box is answered (" +
                                                    std::to_string(answered) + ")");
                         const JobRun after = road.Run(smallJob(n));
                         printRun("job after \"Continue\"", after);
                         checkCompleted(c, after, "rip_error_box, the job after \"Continue\"");
                     }});
    cases.push_back({"rip_garbage", "garbage between frames", [](Road& road, Checks& c, int n) {
                         const JobRun r = ripFault(road, n, ripsim::RipFault::Garbage, n / 4);
                         c.check(r.ended, "rip_garbage: the job ends");
                         c.check(hasError(r, 248), "rip_garbage: error 248 raised");
                         // Any ending is accepted except completed and in progress; unlike an
                         // abort, this case does not ask for the aborting state to have been seen.
                         c.check(r.recorded && r.record.Status != 0 && r.record.Status != 1,
                                 "rip_garbage: not recorded as completed or in progress");
                     }});
    cases.push_back({"controller_silent_mid_job", "a controller falls silent in the middle of a job",
                     [](Road& road, Checks& c, int n) {
                         // The extra rows leave passes to print after the first, so the controller
                         // is still needed when it falls silent.
                         ripsim::RipOptions o = smallJob(n, 2 * n);
                         int stopped = 0;
                         const JobRun r = road.Run(o, [&stopped](Road&, JobRun&, double) {
                             // Holds back until one pass is printed, so the silence falls in the
                             // middle of the job and not in its start, which
                             // controller_silent_start covers.
                             if (passesPrinted() < 1 || JobState.load() != printengine::kJobPrinting)
                                 return true;
                             stopped = printengine::ControllerProcess(0);
                             // The check for a positive number matters: kill() with 0 would signal
                             // this program's whole process group. SIGSTOP leaves the program
                             // alive with its connections open but mute, which differs from a
                             // program that has ended.
                             if (stopped > 0) ::kill(stopped, SIGSTOP);
                             return false;
                         });
                         // Sent before the checks and the restart. A stopped process acts on
                         // hardly any signal except SIGKILL until it is continued, so it has to be
                         // awake again before the heads are started anew.
                         if (stopped > 0) ::kill(stopped, SIGCONT);
                         printRun("fault", r);
                         c.check(stopped > 0, "controller_silent_mid_job: the controller was stopped");
                         checkAborted(c, r, "controller_silent_mid_job", 0);
                         c.check(hasError(r, 224) || hasError(r, 225), "controller_silent_mid_job: error 224 or 225 raised");
                         c.check(road.RestartHeads(), "controller_silent_mid_job: the heads start again");
                     }});
    cases.push_back({"controller_no_slots", "a controller answers the job start with 0 swathe slots",
                     [](Road& road, Checks& c, int n) {
                         c.check(road.RestartHeads("noslots"), "controller_no_slots: the heads start");
                         const JobRun r = road.Run(smallJob(n), {}, 120);
                         printRun("fault", r);
                         c.check(r.ended, "controller_no_slots: the job ends");
                         c.check(hasError(r, 224), "controller_no_slots: error 224 raised");
                         c.check(r.recorded && r.record.Status != 0 && r.record.Status != 1,
                                 "controller_no_slots: not recorded as completed or in progress");
                         // Restarting without an argument brings the normal heads back. Left out,
                         // the next job would print against the faulty ones and fail in a case
                         // that is not at fault.
                         c.check(road.RestartHeads(), "controller_no_slots: the heads start again");
                     }});
    cases.push_back({"controller_no_ack", "a board never acknowledges a swathe", [](Road& road, Checks& c, int n) {
                         c.check(road.RestartHeads("noack"), "controller_no_ack: the heads start");
                         const JobRun r = road.Run(smallJob(n), {}, 120);
                         printRun("fault", r);
                         // The heads' error: the board's silence times out as a communication failure or a
                         // communication time-out, whichever wait notices it first.
                         checkAborted(c, r, "controller_no_ack", 0);
                         c.check(hasError(r, 224) || hasError(r, 225), "controller_no_ack: error 224 or 225 raised");
                         c.check(road.RestartHeads(), "controller_no_ack: the heads start again");
                     }});
    cases.push_back({"abort_before_threshold", "an abort before the start threshold", [](Road& road, Checks& c, int n) {
                         ripsim::RipOptions o = smallJob(n);
                         o.fault = ripsim::RipFault::Stall;
                         // The RIP stops at row 20 for 30 s, too few rows to start the passes. The
                         // abort from the tenth line on therefore falls into the receiving state
                         // with plenty of time left.
                         o.faultRow = 20;
                         o.stall = std::chrono::milliseconds(30000);
                         double at = -1;
                         const JobRun r = road.Run(o, abortWhen([](double) {
                             return JobState.load() == printengine::kJobReceiving && printengine::LinesReceived() >= 10;
                         }, &at));
                         printRun("abort", r);
                         c.check(at >= 0, "abort_before_threshold: aborted while receiving");
                         checkAborted(c, r, "abort_before_threshold", 0);
                         road.Remote();
                     }});
    cases.push_back({"abort_swathe_wait", "an abort while the pass loop waits for a swathe", [](Road& road, Checks& c, int n) {
                         // Three swathes start the passes; the fourth waits for rows that come a minute later.
                         ripsim::RipOptions o = smallJob(n, 2 * n);
                         o.fault = ripsim::RipFault::Stall;
                         // With 900 nozzles the stall comes at row 900 + 600 = 1500. In two-pass
                         // printing each swathe takes up 450 new rows, so the third is complete at
                         // row 1350 and the fourth needs row 1800: three swathes are there and the
                         // next cannot be made.
                         o.faultRow = n + 2 * n / 3;
                         o.stall = std::chrono::milliseconds(120000);
                         // Waiting: neither a line nor a pass for 8 s (a pass takes a few), the RIP stalling.
                         double at = -1, idleSince = -1;
                         std::uint32_t lines = 0;
                         int passes = 0;
                         const JobRun r = road.Run(o, abortWhen([&](double s) {
                             const std::uint32_t now = printengine::LinesReceived();
                             // Nothing has moved since the previous call: the line count and the
                             // pass count are the same as last time. Both are then stored for the
                             // next call, whatever the outcome.
                             const bool waiting = JobState.load() == printengine::kJobPrinting && passesPrinted() >= 1 &&
                                                  now == lines && passesPrinted() == passes;
                             lines = now;
                             passes = passesPrinted();
                             // Any line or pass starts the count over, unlike abortAfter, which
                             // keeps its first moment. The 8 s must be without a break, or a slow
                             // pass would be taken for the wait.
                             if (!waiting) idleSince = -1;
                             else if (idleSince < 0) idleSince = s;
                             return waiting && s - idleSince > 8;
                         }, &at));
                         printRun("abort", r);
                         c.check(at >= 0, "abort_swathe_wait: aborted in the swathe wait");
                         checkAborted(c, r, "abort_swathe_wait", 0);
                         road.Remote();
                     }});
    cases.push_back({"abort_wait_end", "an abort while the data port waits for the printing's end",
                     [](Road& road, Checks& c, int n) {
                         ripsim::RipOptions o = smallJob(n, 2 * n);
                         const std::uint32_t rows = static_cast<std::uint32_t>(o.job.rows);
                         double at = -1;
                         // Every line is in and the job is still printing, so the data port has
                         // nothing left to read and waits for the passes. The extra rows make sure
                         // that some are still to come.
                         const JobRun r = road.Run(o, abortWhen([rows](double) {
                             return JobState.load() == printengine::kJobPrinting && printengine::LinesReceived() >= rows &&
                                    passesPrinted() >= 1;
                         }, &at));
                         printRun("abort", r);
                         c.check(at >= 0, "abort_wait_end: aborted once every line was in");
                         checkAborted(c, r, "abort_wait_end", 0);
                         road.Remote();
                     }});
    cases.push_back({"controller_silent_start", "a controller silent from the start", [](Road& road, Checks& c, int n) {
                         // The check is turned round: the restart has to fail, as silent heads
                         // that came up would make the rest of the case meaningless.
                         c.check(!road.RestartHeads("silent"), "controller_silent_start: the heads do not come up");
                         const JobRun r = road.Run(smallJob(n), {}, 120);
                         printRun("fault", r);
                         c.check(r.ended, "controller_silent_start: the job ends");
                         // The job may be turned away before a record exists, so a missing record
                         // is accepted here; a record that claims success is not.
                         c.check(!r.recorded || (r.record.Status != 0 && r.record.Status != 1),
                                 "controller_silent_start: not recorded as completed or in progress");
                         c.check(r.passesPrinted == 0, "controller_silent_start: nothing printed");
                         c.check(hasError(r, 224), "controller_silent_start: error 224 raised");
                         c.check(road.RestartHeads(), "controller_silent_start: the heads start again");
                     }});
    cases.push_back({"drive_fault_mid_pass", "the carriage drive faults (EMCY) in the middle of a pass",
                     [](Road& road, Checks& c, int n) {
                         bool faulted = false;
                         const JobRun r = road.Run(smallJob(n, 2 * n), midPass([](Road& rd) {
                             rd.FaultCarriageDrive(0x4102);
                         }, &faulted));
                         printRun("fault", r);
                         c.check(faulted, "drive_fault_mid_pass: the drive faulted while the carriage moved");
                         // The drive's fault has to be raised as error 500 and also be the first
                         // error in the record.
                         checkAborted(c, r, "drive_fault_mid_pass", 500);
                     }});
    cases.push_back({"emergency_stop_mid_pass", "the emergency stop in the middle of a pass",
                     [](Road& road, Checks& c, int n) {
                         bool pressed = false;
                         const JobRun r = road.Run(smallJob(n, 2 * n), midPass([](Road& rd) {
                             rd.EmergencyStop(true);
                         }, &pressed));
                         printRun("fault", r);
                         c.check(pressed, "emergency_stop_mid_pass: pressed while the carriage moved");
                         // The carriage's move fails under the safe torque off: the pass loop ends the job as
                         // aborted (the panel's own reaction to the stop is not part of the road).
                         checkAborted(c, r, "emergency_stop_mid_pass", 0);
                         // The stop is released after the checks and before faults() parks the
                         // carriage, which could not move under the safe torque off.
                         road.EmergencyStop(false);
                         std::this_thread::sleep_for(std::chrono::seconds(1));
                     }});
    cases.push_back({"abort_temperature_wait", "an abort while the heads warm up", [](Road& road, Checks& c, int n) {
                         c.check(road.RestartHeads("cold"), "abort_temperature_wait: the heads start");
                         double at = -1;
                         const JobRun r = road.Run(smallJob(n), abortAfter([] {
                             return JobState.load() == printengine::kJobHeating;
                         }, 0.5, &at), 120);
                         printRun("abort", r);
                         c.check(at >= 0, "abort_temperature_wait: aborted while the heads warmed");
                         checkAborted(c, r, "abort_temperature_wait", 0);
                         // An abort during warm-up must not be reported as heads that failed to
                         // get warm.
                         c.check(!hasError(r, 226), "abort_temperature_wait: no heads error after the abort");
                         c.check(road.RestartHeads(), "abort_temperature_wait: the heads start again");
                     }});
    cases.push_back({"abort_writer_ack_wait", "an abort while a writer waits for a board to take its swathe",
                     [](Road& road, Checks& c, int n) {
                         c.check(road.RestartHeads("noack"), "abort_writer_ack_wait: the heads start");
                         ripsim::RipOptions o = smallJob(n);
                         const std::uint32_t rows = static_cast<std::uint32_t>(o.job.rows);
                         double at = -1;
                         // One second after the last line came in, the writers have swathes that
                         // the heads will not acknowledge. These are the same heads as in
                         // controller_no_ack, where the wait is left to run into its limit.
                         const JobRun r = road.Run(o, abortAfter([rows] {
                             return JobState.load() != printengine::kJobNone && printengine::LinesReceived() >= rows;
                         }, 1, &at), 120);
                         printRun("abort", r);
                         c.check(at >= 0, "abort_writer_ack_wait: aborted once every line was in");
                         checkAborted(c, r, "abort_writer_ack_wait", 0);
                         // Either error would mean that the wait ran to its own time-out and the
                         // abort was not what ended it.
                         c.check(!hasError(r, 224) && !hasError(r, 225),
                                 "abort_writer_ack_wait: the abort ends the wait before its limit");
                         c.check(road.RestartHeads(), "abort_writer_ack_wait: the heads start again");
                     }});
    cases.push_back({"abort_busy_workers", "an abort while the DataProcess thread waits for a free compute worker",
                     [](Road& road, Checks& c, int n) {
                         // One worker, held on its first item: the second channel of the first swathe waits.
                         printengine::SetComputeWorkers(1);
                         // Installed before the job starts, so the first conversion is caught
                         // already. The hook and the worker count outlive the job and are undone
                         // straight after it.
                         printengine::hooks::BeforeConversion.Install(holdWorker);
                         workersHeld = 0;
                         // Wait counts keep growing over the program's life, so the case compares
                         // with the count before its job.
                         const std::int64_t busy0 = printengine::PipelineWaits().workersBusy;
                         const std::int32_t log0 = EventLogger::Instance().HeadCount();
                         double at = -1;
                         // Two things must be true: a worker is inside the hook, and the busy
                         // count has moved, which shows that the DataProcess thread came looking
                         // and found none free.
                         const JobRun r = road.Run(smallJob(n), abortAfter([busy0] {
                             return workersHeld != 0 && printengine::PipelineWaits().workersBusy != busy0;
                         }, 1, &at), 120);
                         printengine::hooks::BeforeConversion.Install({});
                         printengine::SetComputeWorkers(0);
                         printRun("abort", r);
                         checkAbortInWait(c, r, at, log0, "abort_busy_workers",
                                          "aborted while waiting for a free compute worker");
                         road.Remote();
                     }});
    cases.push_back({"abort_slot_wait",
                     "an abort while the writers wait for a head swathe slot and the DataProcess thread for a free bank",
                     [](Road& road, Checks& c, int n) {
                         // The operator's stop after the first pass holds the pass loop: no slot comes free, the
                         // writers fill the heads' slots and wait, the DataProcess thread finds their banks busy.
                         const printengine::PipelineWaitCounts waits0 = printengine::PipelineWaits();
                         const std::int32_t log0 = EventLogger::Instance().HeadCount();
                         bool local = false;
                         double at = -1;
                         // Eight more nozzle heights give the writers more swathes than the heads
                         // have slots for, so they run into the wait and do not simply finish.
                         const JobRun r = road.Run(smallJob(n, 8 * n), abortAfter([&] {
                             // The first calls wait for a printed pass and then switch to local
                             // once. The counts are looked at after that, when no further pass
                             // takes a swathe away.
                             if (!local) {
                                 if (JobState.load() != printengine::kJobPrinting || passesPrinted() < 1) return false;
                                 road.Local();
                                 local = true;
                             }
                             const printengine::PipelineWaitCounts w = printengine::PipelineWaits();
                             // The slot count must have moved and the bank count must have grown
                             // by at least 4, so both waits have been met before the second of
                             // abortAfter begins.
                             return w.slotsFull != waits0.slotsFull && w.bankBusy >= waits0.bankBusy + 4;
                         }, 1, &at), 180);
                         printRun("abort", r);
                         const printengine::PipelineWaitCounts w = printengine::PipelineWaits();
                         std::printf("    slot waits %lld, busy banks %lld\n",
                                     static_cast<long long>(w.slotsFull - waits0.slotsFull),
                                     static_cast<long long>(w.bankBusy - waits0.bankBusy));
                         checkAbortInWait(c, r, at, log0, "abort_slot_wait", "aborted while waiting for a head swathe slot");
                         // Undoes the Local() of this case; the pass loop would stay held for the
                         // next job.
                         road.Remote();
                     }});
    cases.push_back({"abort_heads_progress_wait", "an abort while the pass loop waits for the heads' progress",
                     [](Road& road, Checks& c, int n) {
                         // The heads never report a swathe printed: the second pass waits for them (8 s).
                         c.check(road.RestartHeads("nodone"), "abort_heads_progress_wait: the heads start");
                         const std::int32_t log0 = EventLogger::Instance().HeadCount();
                         double at = -1;
                         // The abort follows 0.2 s after the first printed pass is seen, early in
                         // the wait, so the wait's own limit has not run out; the check for error
                         // 225 below confirms it.
                         const JobRun r = road.Run(smallJob(n, 2 * n), abortAfter([] {
                             return JobState.load() == printengine::kJobPrinting && passesPrinted() >= 1;
                         }, 0.2, &at), 120);
                         printRun("abort", r);
                         checkAbortInWait(c, r, at, log0, "abort_heads_progress_wait",
                                          "aborted while waiting for the heads' progress");
                         c.check(!hasError(r, 225), "abort_heads_progress_wait: the abort ends the wait before its limit");
                         c.check(road.RestartHeads(), "abort_heads_progress_wait: the heads start again");
                     }});
    return cases;
}

int faults(Road& road, const std::vector<std::string>& only, bool smoke) {
    Checks c;
    const int n = road.Nozzles();
    std::printf("time scale %.1f; %d nozzles a head; %s\n", printengine::TimeScale(), n, benchmachine::MachineLoad().c_str());
    road.BriskCarriage(true);
    // The level: after a first clean job.
    const JobRun first = road.Run(smallJob(n));
    printRun("clean job", first);
    checkCompleted(c, first, "first clean job");
    benchmachine::DumpLog(".first");
    const Holdings base = Hold();
    std::printf("  level: %s\n", Describe(base).c_str());
    for (const FaultCase& f : faultCases()) {
        // An empty list runs all cases. A name in the list that matches no case is passed over
        // without a message.
        if (!only.empty() && std::find(only.begin(), only.end(), f.name) == only.end()) continue;
        std::printf("== %s: %s\n", f.name, f.what);
        // Failures so far, so that the line at the end tells whether this case added one.
        const int before = c.failed;
        const auto caseStart = Clock::now();
        f.run(road, c, n);
        // Once the fault is cleared, the next connection is taken and a normal job prints to completion (in the
        // short run: after the last case).
        road.ClearFault();
        // The order matters: the carriage must have stopped before it is parked, and be parked
        // before the next job starts. A failure is noted and the case goes on.
        c.check(road.WaitCarriageRest(60), std::string(f.name) + ": the carriage comes to rest");
        c.check(road.Park(), std::string(f.name) + ": the carriage parks and caps (" + joined(road.Errors()) + ")");
        // The short run leaves out the job after each case and prints one after the last, which
        // then covers them all.
        if (!smoke) {
            const JobRun after = road.Run(smallJob(n));
            printRun("next job", after);
            checkCompleted(c, after, std::string(f.name) + ", the next job");
        }
        // The level stays the one after the first job and is not renewed, so a leak is first
        // reported by the case that made it and goes on failing in the later ones.
        checkHoldings(c, base, f.name);
        std::printf("  %s: %s in %.1f s\n", f.name, c.failed == before ? "ok" : "FAILED",
                    std::chrono::duration<double>(Clock::now() - caseStart).count());
        benchmachine::DumpLog((std::string(".") + f.name).c_str());
    }
    if (smoke) {
        const JobRun after = road.Run(smallJob(n));
        printRun("next job", after);
        checkCompleted(c, after, "the job after the faults");
        benchmachine::DumpLog(".after");
        checkHoldings(c, base, "the job after the faults");
    }
    std::printf("%d passed, %d failed\n", c.passed, c.failed);
    return c.failed ? 1 : 0;
}

// Small clean jobs one after another, the holdings after each: whether memory comes back to a level.
int repeat(Road& road, int jobs) {
    Checks c;
    const int n = road.Nozzles();
    road.BriskCarriage(true);
    Holdings base;
    for (int i = 1; i <= jobs; ++i) {
        ripsim::RipOptions o;
        // Odd jobs print bidirectionally and even ones unidirectionally, so the holdings cover
        // both ways.
        o.job = MakeJob("repeat", 30, 2, i % 2, 2, n / 2);
        const JobRun r = road.Run(o);
        checkCompleted(c, r, "job " + std::to_string(i));
        // Read at once after the job, without waiting for threads to leave; the single lines show
        // the trend, and the check after the loop does the waiting.
        const Holdings h = Hold();
        if (i == 1) base = h;
        std::printf("  job %d: %s\n", i, Describe(h).c_str());
    }
    checkHoldings(c, base, "after the jobs");
    std::printf("%d passed, %d failed\n", c.passed, c.failed);
    return c.failed ? 1 : 0;
}

// Cuts the list at its commas and drops empty parts: "a,,b," gives a and b. An empty text gives an
// empty list, so "--faults=" runs the whole table like "--faults".
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // A text that ends in a comma leaves at equal to its size. substr still accepts that position
    // and returns an empty part, which is dropped.
    while (at <= text.size()) {
        const auto comma = text.find(',', at);
        const std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!part.empty()) out.push_back(part);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before everything else, so that the shared memory made from here on lies in a /dev/shm
    // of this program's own; without one the bench does not run.
    if (!EnterRoadNamespace(argc, argv)) {
        std::fprintf(stderr, "bench_print_road: no /dev/shm of its own in the namespace\n");
        return 1;
    }
    // Line buffering also when the output goes to a file or a pipe, where it would otherwise come
    // in blocks: a run that hangs or is killed still shows how far it got.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The modes exclude each other, and the last mode option on the command line wins.
    enum { Figures, Faults, Smoke, Repeat } mode = Figures;
    double rowsPerNozzles = 2;
    int jobs = 0, runs = 3;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") mode = Smoke;
        else if (a == "--faults") mode = Faults;
        else if (a.rfind("--faults=", 0) == 0) {
            mode = Faults;
            // The 9 is the length of "--faults=", as the 7 in the options below is that of
            // "--jobs=", "--rows=" and "--runs=".
            only = split(a.substr(9));
        } else if (a.rfind("--jobs=", 0) == 0) {
            mode = Repeat;
            // Text that is not a number reads as 0 and is raised to 1, so the loop has at least
            // one job.
            jobs = std::max(1, std::atoi(a.c_str() + 7));
        } else if (a.rfind("--rows=", 0) == 0) rowsPerNozzles = std::max(0.5, std::atof(a.c_str() + 7));
        else if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(a.c_str() + 7));
        else {
            std::fprintf(stderr,
                         "usage: bench_print_road [--rows=R] [--runs=N] | --faults[=case,...] | --smoke | --jobs=N\n");
            // Status 2 marks a wrong command line and keeps it apart from 1, a check that failed
            // or a road that did not start.
            return 2;
        }
    }
    // Faster time shortens the designed waits of the fault cases. The figures keep the scale they
    // are given, as they are compared with real rates. A QV_TIME_SCALE in the environment is
    // respected, and the scale is set before the road is built.
    if (mode != Figures && !std::getenv("QV_TIME_SCALE")) printengine::SetTimeScale(5);
    std::printf("== print road, model 12 wired, %s\n", benchmachine::MachineLoad().c_str());
    Road road(3200);
    std::string why;
    const auto start = Clock::now();
    // A road that does not start ends the program with status 1 and its reason; the log is dumped,
    // as no case will run to do so.
    if (!road.Start(why)) {
        std::printf("the road did not start: %s\n", why.c_str());
        benchmachine::DumpLog(".start");
        return 1;
    }
    std::printf("machine, controllers and ports up in %.1f s\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    int result = 0;
    if (mode == Figures) result = figures(road, rowsPerNozzles, runs);
    else if (mode == Faults) result = faults(road, only, false);
    else if (mode == Repeat) result = repeat(road, jobs);
    else
        result = faults(road,
                        {"rip_close_mid_line", "rip_error_box", "abort_before_threshold", "drive_fault_mid_pass",
                         "abort_busy_workers"},
                        true);
    // Stopped after the mode has printed its result, so the holdings checks saw the machine and
    // its controller programs still running.
    road.Stop();
    return result;
}
