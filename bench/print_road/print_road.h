#pragma once
// The print road: the belt machine of model 12 in this process, wired against its device models as the machine
// benchmark starts it, the printhead-controller programs as children of this process (shared-memory swathes),
// the print engine, the RIP ports and the web documents; a simulated RIP streams jobs to the data port while a
// client asks the status port and "/json/status". Run it inside a private network namespace with a /dev/shm of
// its own (EnterRoadNamespace).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/data/print_job_record.h"
#include "sim/rip/rip_simulator.h"

namespace benchmachine {
class BenchMachine;
}

namespace printroad {

using Clock = std::chrono::steady_clock;

// What the process holds, to compare before and after a job.
struct Holdings {
    int threads = 0, descriptors = 0, sections = 0, children = 0;
    int mappedSections = 0;  // "KVRSW:" sections still mapped into the process (unlinked or not)
    long residentKb = 0;
    long anonKb = 0, fileKb = 0, shmemKb = 0;  // the resident memory by kind
};
Holdings Hold();
std::string Describe(const Holdings& h);

// A job of the road: its RIP stream and what the road saw of it.
struct JobRun {
    // Outcome.
    bool ripOk = false;          // the RIP sent everything it meant to
    std::int64_t ripBytes = 0;
    bool ended = false;          // the job state went back to 0 and the data port let the connection go
    double endSeconds = 0;       // from the RIP's start until then
    bool recorded = false;       // a job record was stored for it
    PrintJobRecord record{};
    std::vector<std::string> errors;  // "code/value1 device text" of the errors raised meanwhile
    std::set<int> statusCodes;   // status request 1's codes seen while the job ran
    int statusPolls = 0, jsonPolls = 0, jsonFailures = 0;
    bool sawAborting = false;    // job state 6 was seen
    double inkAddedMl = 0;       // ink the job's end added to the ink usage
    double inkRecordedMl = 0;    // ink the job record says was printed
    int abortingPolls = 0;       // status requests made and answered while the job state stayed 6
    int abortingNotEleven = 0;   // of them, answered with another code than 11
    // The job as laid out.
    int totalSwathes = 0, ringDepth = 0, channels = 0, lineLength = 0, speedClass = 0;
    // Figures.
    double ingestMBps = 0;        // bytes into the running pipeline while the rings take them without a wait
    std::int64_t ingestBytes = 0;
    double deliveredSwathesPerSecond = 0;  // swathes the pipeline delivered before the first pass ended, per second
    std::vector<int> leads;       // swathes ready at each pass start
    double passSeconds = 0;       // measured time between pass ends
    int passesPrinted = 0;
    double conversionMBps = 0;    // per worker, while the road ran
    std::int64_t conversionBytes = 0, conversions = 0;
    double sectionMBps = 0;       // the same bytes over the workers' time making and mapping the sections
};

// Called while the job runs: the road, the job's run so far and the seconds since the RIP started; answers
// false once it has done what it waits for (it is then not called again).
class Road;
using During = std::function<bool(Road&, JobRun&, double seconds)>;

class Road {
public:
    // printingWidthMm: the machine's printing width (3200 takes both 1.8 m and 3.2 m jobs).
    explicit Road(int printingWidthMm);
    ~Road();
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    // The machine up and ready, the controllers started, the ports open, remote mode; false with a reason.
    bool Start(std::string& why);
    void Stop();
    // Streams the job and follows it to its end (limit: seconds).
    JobRun Run(const ripsim::RipOptions& rip, const During& during = {}, double limitSeconds = 300);

    // The heads started again (controller programs included), as after a controller fault; true when ready.
    bool RestartHeads(const std::string& faults = "");
    // The web command "/abort_job" with an operator's credentials; the HTTP status.
    int WebAbort();
    // The carriage brisk (short ramps, fastest jog) and the belt's feeds in fewer counts: a narrow job's passes
    // take seconds; off: the machine's own values.
    void BriskCarriage(bool on);
    // Until the carriage has stood still for half a second; false past the limit.
    bool WaitCarriageRest(double limitSeconds);
    // An error cleared as the operator clears it (a faulted carriage drive reset too), and remote mode again.
    void ClearFault();
    // The operator's park after a job: the carriage powered, moved to its capping position and the capping
    // closed; true when both went.
    bool Park();
    // The carriage drive's model: a fault as the drive reports it (EMCY and its error code).
    void FaultCarriageDrive(std::uint16_t errorCode);
    // The safety controller's emergency stop, pressed (true) or released: its line bit, and the carriage drive's
    // safe torque off.
    void EmergencyStop(bool pressed);
    // Remote mode again after an abort put the machine in local mode.
    void Remote();
    // Local mode, as the operator's stop: the pass loop holds until remote mode or an abort.
    void Local();
    // The bytes as one RIP connection on the data port: sent, the connection closed, and its end waited for.
    bool SendToDataPort(const std::vector<std::uint8_t>& bytes);
    // The panel's error box stands open while the controller's error event is signalled; the operator's answer
    // ("Continue": the box only closes) clears the event as the panel does when its box closes.
    bool ErrorBoxOpen();
    void AnswerErrorBox();
    // One status request 3 (the parameters backup), timed: ms, or -1.
    double BackupRequestMs();
    // Status request 1's code, or -1.
    int StatusCode();

    benchmachine::BenchMachine& machine() { return *machine_; }
    std::vector<std::string> Errors();
    void ClearErrors();
    int Nozzles() const;
    bool Running() const { return started_; }

private:
    std::unique_ptr<benchmachine::BenchMachine> machine_;
    bool started_ = false;
    int accel_ = 0, decel_ = 0;
    double jog_ = 20, beltResolution_ = 0, carriageWidth_ = 0, carriageResolution_ = 0;
};

// Re-executes the program in a private network namespace with the machine network's addresses, then gives
// this process a /dev/shm of its own; false when the last step failed.
bool EnterRoadNamespace(int argc, char** argv);

// A job of the given width (mm at 600 dpi), bits, direction and passes, rows image lines.
ripsim::RipJob MakeJob(const char* name, int widthMm, int bits, int direction, int passes, int rows);
// Bytes a row of the job takes on the wire.
std::int64_t RowBytes(const ripsim::RipJob& job);
// The same bytes into a plain loopback sink: MB/s.
double SinkMBps(const ripsim::RipJob& job);
// memcpy of bytes on each of threads threads at once: MB/s a thread. With newSection each thread copies into a
// shared-memory section made and mapped as a worker makes a swathe's (its pages reserved and mapped, never
// written), else into memory written before.
double MemcpyMBps(std::size_t bytes, int threads = 1, bool newSection = false);

}  // namespace printroad
