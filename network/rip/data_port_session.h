#pragma once
// One RIP connection on the data port: reads frames through a byte reader and applies them to the job's
// parameters and the print engine's intake. The intake is an interface, so a test or a fuzz target records
// what a stream does without a print engine behind it.
#include <cstdint>
#include <functional>
#include <vector>

#include "network/rip/data_port_frames.h"
#include "printengine/job_start.h"

namespace rip {
constexpr std::int32_t kErrorRipCommand = 248;
constexpr std::int32_t kErrorRipParameter = 249;
constexpr std::int32_t kCommandNotX = 0, kCommandGreyOrder = 1, kCommandIncomplete = 2, kCommandStartWhileRunning = 83;
constexpr std::int32_t kParameterGreyLevels = 3, kParameterLineLength = 4;

// What the data port calls in the print engine and the machine.
class DataPortIntake {
public:
    virtual ~DataPortIntake() = default;
    // Claims the job and starts it with these parameters; false when it did not start.
    virtual bool Start(const JobHeader& parameters) = 0;
    // The running job's header (after Start).
    virtual JobHeader& Running() = 0;
    virtual std::int32_t JobState() = 0;
    virtual void SetJobState(std::int32_t state) = 0;
    virtual std::uint8_t* LineSlot(int channel) = 0;
    virtual void CommitLine() = 0;
    virtual void SetHeight(std::uint32_t height) = 0;
    virtual bool End() = 0;
    virtual void RaiseError(std::int32_t code, std::int32_t value) = 0;
    virtual bool OrderNumberRequired() = 0;
    virtual void EnterLocalMode() = 0;
    virtual void Log(const char* text) = 0;
    // True while the machine takes no job at all (an error waits for the operator's answer).
    virtual bool ErrorPending() { return false; }
};

// count bytes exactly into buffer: count, 0 (nothing: an abort or a time-out to look at) or -1 (connection lost).
using ByteReader = std::function<int(void* buffer, int count)>;

class DataPortSession {
public:
    DataPortSession(DataPortIntake& intake, ByteReader reader);
    // One frame; false once the connection is to be closed (end of job, abort, lost connection).
    bool Round();
    // Rounds until the connection is to be closed.
    void Run();
    // The parameters gathered before the job start.
    const JobHeader& Parameters() const { return parameters_; }
    bool Started() const { return started_; }

private:
    JobHeader& target();
    bool aborting();
    bool printing();
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool startJob();
    void dataLine(const Frame& frame);
    void greyLevels(const Frame& frame);
    void jobName(const Frame& frame);
    bool skip(std::uint32_t count);

    DataPortIntake& intake_;
    ByteReader read_;
    JobHeader parameters_{};
    bool started_ = false;
    bool lost_ = false;
    bool refused_ = false;  // the machine refused the job: the connection is closed, its data left unread
    std::vector<std::uint8_t> scratch_;
};
}  // namespace rip
