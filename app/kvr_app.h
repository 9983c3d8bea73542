#pragma once
// The controller's application object: the machine status code, production events, the counters record, the
// switches, the boot thread's steps and the first receiver of every raised error.
//
// Everything here sits below the network services and the main panel: the run, the boot thread and the parameter
// declarations, which call them, are the program's application object's (KvrProgram, app/run/kvr_program.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/data/event_record.h"
#include "app/data/print_job_record.h"
#include "app/data/usage_counters.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/net/qvfshare.h"

namespace qvf {
class CallLog;
}

struct EnvDayRow;
class EventList;
class InkTable;
class PrintJobList;
class QVFgraph;

class KvrApp : public QVFapp {
public:
    // Application log sources, by index.
    enum LogIndex { LogMain = 0, LogControl, LogAutomat, LogNetwork, LogPrintEngine, LogHeadDriver };
    static constexpr const char* kPrintEngineVersion = "7.76";
    // Loop results of the main panel that mean more than an end.
    static constexpr std::int32_t kResultPowerOff = 0;
    static constexpr std::int32_t kResultStartPage = 2;
    static constexpr std::int32_t kResultRestart = 3;
    static constexpr std::int32_t kResultEsc = 4;
    static constexpr std::int32_t kResultUpdate = 5;
    static constexpr std::int32_t kResultRestored = 7;
    // The linked units' control that tells them an update follows, and how long the link may take to close.
    static constexpr int kUpdateNoticeId = 237;
    static constexpr std::uint32_t kLinkCloseLimitMs = 5000;
    static constexpr std::uint32_t kLinkPollMs = 100;

    KvrApp();
    ~KvrApp() override;
    static KvrApp* Instance();

    // The first receiver of every raised error (app/kvr_app_error.cpp).
    bool SetError(const ErrorRecord& error) override;

    // ---- the boot thread's steps (app/kvr_app_boot.cpp) ----
    // Dump levels and simulation switches of the command line, each logged.
    void ApplyDebugSwitches();
    // "Settings.LanguageString" back to its default when no language has its key, then selected.
    void SelectLanguage();
    // Model-dependent corrections, through the parameters so that files, pages and web agree.
    void CorrectModelParameters();
    // Ranges and values that follow the printing width, the dryer options, the winders and the washer.
    void DeriveParameterRanges();
    // The shared-name table for other machine units, in its fixed order.
    void PublishSharedVariables();
    // Saves head records and counters about every 300 s of the monotonic clock, until a stop is asked.
    void Housekeeping();
    // Asks the boot thread to end and waits for it; false when it was still running at the limit.
    bool StopBootThread(std::chrono::milliseconds limit);

    // ---- Run's start (steps 1, 3, 4, 8 and 9) ----
    void RegisterLogSources();
    // Simulator and PMU test: the switches they imply are added to the command line (the restart keeps the
    // original one); sets the simulator and PMU test flags.
    void RewriteCommandLine();
    // Model code, model names, current model name, boot image, UV and virtual controllers flags; under the
    // simulator also the access level 3.
    void SelectModel();
    // The skin named by "Settings.Skin" in its file, "Default" when it names none.
    static std::string SkinFromSettings();

    // The machine status code (state/printer_state.h): 0 stopped, 1 built, 2 initialising, 3 running, 4 halt
    // input, 5 maintenance, 10 halt status. Each store signals the control port's status push once, when it is
    // installed.
    void SetPrinterState(std::int32_t state);
    // Installs (an empty function removes) what SetPrinterState signals.
    static void SetStatusSignal(std::function<void()> signal);
    std::int32_t PrinterState() const;

    // ---- the data files (app/kvr_app_data.cpp) ----
    // Production events: the event types and the event log.
    std::int32_t LoadEventList();
    std::int32_t SaveEventList();
    // The 40 event types, edited in place by the web form, which then saves them.
    EventDefinition* EventTable();
    // The record stamped with time (now when 0) appended to the log: its index, or -1.
    std::int32_t AddEvent(const EventRecord& record, std::int64_t time = 0);
    // A record of the code with the description and notes cut to their fields.
    std::int32_t AddEventText(std::int32_t code, const char* text, const char* notes);
    std::vector<EventRecord> ReadEventLog() const;

    // Unless the controller is simulated: one record {time, ambient temperature, ambient humidity} appended
    // to "envlog.dat". False when nothing was written.
    bool AppendEnvLog(std::int64_t time);
    // The environment log's samples as day rows (see envlog::ReadDays); null with count 0 when there are none.
    static std::unique_ptr<EnvDayRow[]> ReadEnvLog(std::int32_t& count);
    // The machine's latest ambient readings, stored by the environment log.
    std::atomic<std::int32_t> ambientTemperature{0};
    std::atomic<std::int32_t> ambientHumidity{0};

    // Counters and machine info: loading counts one power cycle per run; saving adds the powered time and
    // also writes the ink usage when it changed.
    std::int32_t LoadCounters();
    std::int32_t SaveCounters();
    std::int32_t SaveInfo();
    static std::int32_t NormalizeOrderId(std::string& text);
    // The machine's shared counters record (state/usage_counters.h): change it with ChangeCounters.
    UsageCounters& counters;
    MachineInfo info = {};
    // The modification time of "counters2.dat" found at load (0 when there was none).
    std::int64_t CountersFileTime() const { return countersFileTime_; }

    // Inks and ink usage.
    void LoadInkUsage();
    bool SaveInkUsage();
    // The ink list, the in-use flags and the usage rows follow the ink set; follow: the dual-CMYK mode
    // follows a changed detection.
    std::int32_t ReloadInks(bool follow);
    InkTable& Inks() { return *inks_; }

    // Print-job records.
    void LoadPrintJobs();
    void MigratePrintJobs();
    void LockPrintJobs(bool take);
    std::vector<PrintJobRecord> CopyPrintJobs(bool filtered) const;
    void StorePrintJob(const PrintJobRecord& record, bool append);
    PrintJobList& PrintJobs() { return *printJobs_; }

    // Head records: the head list from and to "heads.dat".
    void LoadHeads();
    void SaveHeads();

    // ---- what the production-event prompts keep (app/panel/production_events.cpp) ----
    // The order number accepted at a pause: kept for the run's following pauses, cleared by a rejected one.
    char orderNumber[16] = {};
    // The index the last "Start job" record got in the event log; -1 none.
    std::atomic<std::int32_t> jobStartEventIndex{-1};

    // ---- parameter backups (app/kvr_app_backup.cpp) ----
    // The backup of the file list, named by the printer name; the event list stays unchanged meanwhile.
    std::unique_ptr<backup::BackupImage> BuildBackup() override;
    // The same without the user files, for readers that ask for no login.
    std::unique_ptr<backup::BackupImage> BuildBackupWithoutUsers();
    // The model's display name and "-<printer name>" when there is one; the extensions ".yqbk,.yqx".
    std::int32_t GetBackupName(std::string& name, std::string& extensions) override;
    // Refused while a job is active ("Printer is not idle!"). Writes the selected entries (all without a
    // selection) that the file list names; the simulator then reloads them, the machine keeps them from
    // being written over until its restart.
    bool RestoreBackup(const std::string& path, const std::vector<std::uint8_t>& selection,
                       std::string& errorText) override;
    static constexpr const char* kBackupExtensions = ".yqbk,.yqx";
    static constexpr const char* kNotIdle = "Printer is not idle!";

    // Switches of the command line, as whole arguments.
    bool HasOption(const char* option) const;
    bool IsSimulator() const { return simulator_ || HasOption("-simulator"); }
    bool TestPmu() const { return testPmu_ || HasOption("-test_pmu"); }
    bool UvOption() const { return HasOption("-uv"); }
    bool VirtualControllers() const { return virtualControllers_; }
    bool SetHeadsPower() const { return HasOption("-set_heads_power"); }
    bool ControllerSimulation() const { return HasOption("-no_ctrl"); }
    bool HeadsSimulation() const { return HasOption("-no_heads"); }
    bool NoMotion() const { return HasOption("-no_motion"); }
    bool Usb2Can() const { return HasOption("-usb2can"); }
    bool TestPump() const { return HasOption("-test_pump"); }

    const std::string& CurrentModelName() const { return modelName_; }
    const std::string& BootImage() const { return bootImage_; }

    std::int32_t LogSource(LogIndex index) const { return logSources_[index]; }

    // The live graph the machine's units register their traces with.
    QVFgraph& Graph() { return *graph_; }

    // Where FinishRun records its steps; null records nothing.
    void SetCallLog(qvf::CallLog* log) { callLog_ = log; }

protected:
    // Whether the link to another machine unit is connected (a test stands in for the linked unit).
    virtual bool UnitLinkConnected() const { return unitLink_.IsConnected() != 0; }
    void record(const std::string& line);
    // Ends the process for an update's restart (tests only record it).
    virtual void EndProcess(std::int32_t code);
    // The listener of the shared-name table for other machine units.
    QVFshare& ShareListener() { return shareListener_; }
    // Whether the counters were loaded, so that the exit may write them.
    bool CountersLoaded() const { return countersLoaded_; }

    // Set by the boot thread once the parameter files are loaded; the end of the run waits for it.
    std::promise<void> booted_;
    std::shared_future<void> bootedFuture_ = booted_.get_future().share();
    std::atomic<bool> bootStarted_{false};
    // The boot thread's stop event: its sleeps wait on it; the run's end sets it and waits for the thread.
    bool waitBootStop(std::uint32_t ms);
    std::mutex bootStopMutex_;
    std::condition_variable bootStopEvent_;
    bool bootStopRequested_ = false;
    bool bootRunning_ = false;

private:
    // Members in the order the application object builds them.
    std::unique_ptr<EventList> events_;
    std::unique_ptr<PrintJobList> printJobs_;
    std::unique_ptr<InkTable> inks_;
    std::unique_ptr<QVFgraph> graph_;
    mutable std::mutex mutex_;
    QVFshare shareListener_;
    QVFshare unitLink_{"UnitLink"};

    std::int32_t logSources_[6] = {};
    // One lock for the counters' and the info's files (boot thread, exit, job end, pages); the record itself has
    // the shared lock.
    std::mutex countersFilesMutex_;
    std::int64_t lastPowerUpdate_ = 0;
    std::int64_t countersFileTime_ = 0;
    bool powerCycleCounted_ = false;
    std::atomic<bool> countersLoaded_{false};
    bool simulator_ = false;
    bool testPmu_ = false;
    bool virtualControllers_ = false;
    std::string modelName_;
    std::string bootImage_;
    std::atomic<qvf::CallLog*> callLog_{nullptr};
};
