// The application object's data files: production events, counters and machine info, inks and ink usage,
// print-job records, head records and the environment log.
#include <sys/stat.h>

#include <algorithm>

#include "app/column_inks.h"
#include "app/data/env_log.h"
#include "app/data/event_list.h"
#include "app/data/head_records.h"
#include "app/data/ink_parameters.h"
#include "app/data/ink_table.h"
#include "app/data/print_job_list.h"
#include "app/data/record_file.h"
#include "app/kvr_app.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/log/event_logger.h"
#include "state/machine_identity.h"

// The event calls below go straight to the list object behind events_ and return its result
// unchanged.
std::int32_t KvrApp::LoadEventList() { return events_->Load(); }

std::int32_t KvrApp::SaveEventList() { return events_->Save(); }

EventDefinition* KvrApp::EventTable() { return events_->Rows(); }

std::int32_t KvrApp::AddEvent(const EventRecord& record, std::int64_t time) { return events_->Append(record, time); }

std::int32_t KvrApp::AddEventText(std::int32_t code, const char* text, const char* notes) {
    return events_->AppendText(code, text, notes);
}

std::vector<EventRecord> KvrApp::ReadEventLog() const { return events_->ReadLog(); }

// In controller simulation nothing is written and the result is false, so simulated readings never
// reach the log.
bool KvrApp::AppendEnvLog(std::int64_t time) {
    if (ControllerSimulation()) return false;
    EnvLogRecord record{};
    record.time = static_cast<std::uint32_t>(time);
    // Each reading is kept in one byte, so it is clamped before the cast: -5 is stored as 0 and
    // 300 as 255, where a bare cast would wrap 300 to 44.
    record.temperature = static_cast<std::uint8_t>(std::clamp(ambientTemperature.load(), 0, 255));
    record.humidity = static_cast<std::uint8_t>(std::clamp(ambientHumidity.load(), 0, 255));
    return envlog::Append(envlog::kFile, record);
}

// The caller owns the returned array, and count gives its length. With no rows the result is null
// and count is 0, so count must be checked before the array is read.
std::unique_ptr<EnvDayRow[]> KvrApp::ReadEnvLog(std::int32_t& count) {
    const std::vector<EnvDayRow> rows = envlog::ReadDays(envlog::kFile, qvf::control::WallClockSeconds());
    count = static_cast<std::int32_t>(rows.size());
    if (rows.empty()) return nullptr;
    auto copy = std::make_unique<EnvDayRow[]>(rows.size());
    std::copy(rows.begin(), rows.end(), copy.get());
    return copy;
}

void KvrApp::LoadHeads() {
    record("LoadHeads");
    InstalledHeadList.Load(HeadList::kFile);
}

void KvrApp::SaveHeads() {
    record("SaveHeads");
    InstalledHeadList.Save(HeadList::kFile);
}

// Loads the machine info first, then the usage counters, filling in what a first start lacks. The
// counters are prepared in a local copy and put into the shared record in one step at the end, so
// no other thread sees them half corrected.
std::int32_t KvrApp::LoadCounters() {
    // The files are read and written apart from the shared record's lock, which the machine's cycle takes.
    std::lock_guard files(countersFilesMutex_);
    const std::int64_t now = qvf::control::WallClockSeconds();
    if (counters::ReadInfo(counters::kInfoFile, info)) {
        std::string order = datafile::TextOf(info.OrderID);
        // A result of 1 puts the normalized text back into the record in memory; the info file
        // itself is rewritten below only when the installation date was missing.
        if (NormalizeOrderId(order) == 1) datafile::SetText(info.OrderID, order);
    }
    // A date of 0 means none was ever stored: the current time becomes the installation date and
    // is saved at once, so later loads keep it.
    if (info.InstallationDate == 0) {
        info.InstallationDate = static_cast<std::int32_t>(now);
        EventLogger::Instance().Printf(logSources_[LogMain], "saving info...");
        counters::WriteInfo(counters::kInfoFile, info);
    }
    SetMachineManufacturingId(datafile::TextOf(info.ManufacturingID));
    UsageCounters loaded{};
    bool takenOver = false;
    // Three sources in order: the current file, then the legacy file, then all zeros. The reset to
    // zeros also drops whatever a failed read may have left in the record.
    if (!counters::Read(counters::kFile, loaded)) {
        takenOver = counters::ReadLegacy(counters::kLegacyFile, loaded);
        if (!takenOver) loaded = {};
    }
    if (takenOver) {
        // Written at once in the new form; the older file stays.
        lastPowerUpdate_ = now;
        // This copy is written before the power cycle is counted below; the raised count reaches
        // the file with the next SaveCounters.
        counters::Write(counters::kFile, loaded);
    }
    if (loaded.PowerOnTime < 0) loaded.PowerOnTime = 0;
    // A reload in the same run (the ink set page, a restore) is no new power cycle.
    if (!powerCycleCounted_) ++loaded.PowerCycles;
    powerCycleCounted_ = true;
    // Power-on time is counted from here: the next SaveCounters adds the seconds since this mark.
    lastPowerUpdate_ = now;
    ChangeCounters([&](UsageCounters& c) { c = loaded; });
    struct stat st {};
    // The file's modification time is taken after any takeover write above; 0 stands for a file
    // that cannot be queried.
    countersFileTime_ = ::stat(counters::kFile, &st) == 0 ? st.st_mtime : 0;
    countersLoaded_ = true;
    return 0;
}

// Adds the time since the last mark to the power-on time, then moves the mark so that no second
// counts twice. With the mark at 1000, a save at 1060 adds 60 and one at 1090 adds 30.
std::int32_t KvrApp::SaveCounters() {
    record("SaveCounters");
    {
        std::lock_guard files(countersFilesMutex_);
        const std::int64_t now = qvf::control::WallClockSeconds();
        UsageCounters copy{};
        ChangeCounters([&](UsageCounters& c) {
            // A mark of 0 means the counters were never loaded; without this check the whole time
            // since 1970 would be added.
            if (lastPowerUpdate_ != 0) c.PowerOnTime += static_cast<std::int32_t>(now - lastPowerUpdate_);
            // The copy is taken in the same step as the addition, so the slow file write below
            // works on consistent values without holding up users of the shared record.
            copy = c;
        });
        lastPowerUpdate_ = now;
        counters::Write(counters::kFile, copy);
    }
    // Ink usage is saved after the block has released the counters' file lock.
    inks_->SaveUsageIfChanged();
    return 0;
}

// Takes the same file lock as LoadCounters, so the two never write the info file at once. The
// manufacturing id is handed on again because it may have been edited since the load.
std::int32_t KvrApp::SaveInfo() {
    std::lock_guard files(countersFilesMutex_);
    EventLogger::Instance().Printf(logSources_[LogMain], "saving info...");
    counters::WriteInfo(counters::kInfoFile, info);
    SetMachineManufacturingId(datafile::TextOf(info.ManufacturingID));
    return 0;
}

// The leading :: picks the free function; without it the method would call itself.
std::int32_t KvrApp::NormalizeOrderId(std::string& text) { return ::NormalizeOrderId(text); }

// Usage is loaded against an unfiltered copy of the jobs, so the print jobs have to be loaded
// before this.
void KvrApp::LoadInkUsage() { inks_->LoadUsage(printJobs_->Copy(false)); }

bool KvrApp::SaveInkUsage() { return inks_->SaveUsage(); }

// The ink set is read, passed through the reload, which may change it, and written back. The
// columns are filled last, so that they get the reloaded set and not the one read at the start.
std::int32_t KvrApp::ReloadInks(bool follow) {
    record(std::string("ReloadInks(") + (follow ? "1" : "0") + ")");
    InkSet set = ReadInkSet();
    inks_->Reload(set, follow, qvf::control::WallClockSeconds());
    WriteInkSet(set);
    // The print engine and the machine read the channels through the columns' set-up.
    FillColumnInks(set, inks_->InUse());
    return 0;
}

// The oldest job format's short ink names are completed from the ink list, which the boot builds only later.
void KvrApp::LoadPrintJobs() {
    inks_->BuildList();
    printJobs_->Load(inks_->List());
}

void KvrApp::MigratePrintJobs() {
    // As in LoadPrintJobs, the ink list has to be built before it is handed over.
    inks_->BuildList();
    printJobs_->Migrate(inks_->List());
}

void KvrApp::LockPrintJobs(bool take) { printJobs_->Lock(take); }

std::vector<PrintJobRecord> KvrApp::CopyPrintJobs(bool filtered) const { return printJobs_->Copy(filtered); }

void KvrApp::StorePrintJob(const PrintJobRecord& record, bool append) { printJobs_->Store(record, append); }
