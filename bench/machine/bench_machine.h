#pragma once
// A belt machine in this process, started the way the controller program starts it (its parameters declared
// with their delivered defaults, the rig's wiring, CTRL_Init, the start-up sequence) against the simulators of
// its model at their machine addresses. The benchmark, the error flood and the fault table share it; each
// program enters a private network namespace first.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/kvr_app.h"
#include "sim/machines/belt_rig.h"

class PLOTTER;
class QVFauto;
namespace qv::sim {
class MachineSet;
}
namespace gwsim {
class GatewaySim;
}

namespace benchmachine {

// Records every error the application accepts, then reacts to it as the program does.
class BenchApp : public KvrApp {
public:
    explicit BenchApp(const char* option);
    bool SetError(const ErrorRecord& error) override;
    // "code/value1 device text" of each error since the last Clear.
    std::vector<std::string> Errors();
    std::size_t ErrorCount();
    void ClearErrors();

private:
    std::mutex mutex_;
    std::vector<std::string> errors_;
    std::size_t count_ = 0;
};

struct DriverStart {
    std::string name;
    int gateway = 0;
    double ms = 0;     // from its first to its last SDO request, summed over the bus starts
    int transfers = 0;  // SDO requests
    double longestGapMs = 0;  // between two of its requests in one run
};

struct Bringup {
    bool ready = false;      // the start-up sequence ended with the machine ready
    double buildMs = 0;      // CTRL_Init until the first request to a gateway
    double busMs = 0;        // from there until the loop's first cycle (bus starts with every restart)
    double startupMs = 0;    // start-up sequence (homing, parking) until ready
    int busStarts = 0;       // bus starts, the restarts after dictionary downloads included
    std::vector<DriverStart> drivers;
    std::map<int, double> roundTripMs;  // per gateway: the median of one SDO read's request to its reply
};

class BenchMachine {
public:
    // option: the model's command-line switch ("-minitessa" for model 12).
    BenchMachine(const beltrig::Options& options, const char* option, bool dictionaries);
    ~BenchMachine();
    BenchMachine(const BenchMachine&) = delete;
    BenchMachine& operator=(const BenchMachine&) = delete;

    // Starts the simulators, declares and loads the parameters, builds and starts the machine and runs the
    // start-up sequence; the times are measured on the way.
    Bringup Start();
    // Shuts the machine down and starts it again (kinds 0 and 1, then the start-up sequence); ready or not.
    bool Restart();
    void Stop();

    BenchApp& app() { return app_; }
    beltrig::BeltRig& rig() { return rig_; }
    PLOTTER& machine();
    QVFauto& automation();
    const std::string& folder() const { return folder_; }

private:
    bool startupSequence();

    std::string folder_;
    BenchApp app_;
    beltrig::BeltRig rig_;
    bool dictionaries_;
    bool started_ = false;
};

// The machine of model 10 ("-va4_16") in this process, started as the controller program starts it, against
// its device models and the media path between them behind gateway 1 (the machine set "va4_16").
class RollMachine {
public:
    RollMachine();
    ~RollMachine();
    RollMachine(const RollMachine&) = delete;
    RollMachine& operator=(const RollMachine&) = delete;

    Bringup Start();
    void Stop();
    BenchApp& app() { return app_; }

private:
    std::string folder_;
    BenchApp app_;
    std::unique_ptr<qv::sim::MachineSet> set_;
    std::unique_ptr<gwsim::GatewaySim> gateway_;
    std::atomic<bool> stepping_{false};
    std::thread mechanics_;
    bool started_ = false;
};

// The loop's cycles as a task of the loop notes them: each cycle notes the one before it (whose statistics are
// complete by then): when its work began, how long the work took, whether a received PDO woke it.
class CycleSampler {
public:
    explicit CycleSampler(QVFauto& automation, std::size_t capacity);
    void Record(bool on);
    void Clear();
    // The work of each noted cycle, in microseconds.
    std::vector<double> WorkUs() const;
    // How far apart the timer's wakes were from one period; cycles a received PDO added are left out, since
    // the timer keeps its phase through them.
    std::vector<double> PeriodErrorsUs() const;
    int ReceiveWakes() const;
    int OverPeriod() const;

private:
    static void task(void* self);
    struct Sample {
        std::int64_t startNs, workNs;
        bool byReceive;
    };
    QVFauto& automation_;
    std::uint32_t periodUs_;
    std::vector<Sample> samples_;
    std::atomic<std::size_t> count_{0};
    std::atomic<bool> on_{false};
};

// A bare periodic timer at the loop's period and priority, beside the loop, noting its wakes while recording.
class TimerProbe {
public:
    explicit TimerProbe(std::uint32_t periodUs);
    ~TimerProbe();
    void Record(bool on);
    std::vector<double> PeriodErrorsUs() const;

private:
    std::uint32_t periodUs_;
    mutable std::mutex mutex_;
    std::vector<std::int64_t> wakes_;
    std::atomic<bool> run_{true}, recording_{false};
    std::thread thread_;
};

// A fresh folder under the temporary folder.
std::string MakeFolder(const char* prefix);
// The value below which the fraction p of the values lie; 0 for none.
double Percentile(std::vector<double> values, double p);
double Max(const std::vector<double>& values);
// "load average 0.52 0.60 0.71, 8 cores"
std::string MachineLoad();
// Writes the event log's ring (the last entries, oldest first) to the file named by QV_BENCH_LOG with the
// suffix appended, if that variable is set.
void DumpLog(const char* suffix);
// Enters a private network namespace with the simulators' addresses (re-executes the program inside it).
void EnterNetwork(int argc, char** argv);

}  // namespace benchmachine
