#pragma once
// The print-job list: every print job and idle period the machine has run, in memory and in
// "printjobs5.dat", converted once from the newest older job file. One mutex guards the list; a store writes
// the file under it, so the file holds the records in the order of the list.
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/data/print_job_record.h"

class PrintJobList {
public:
    static constexpr const char* kFile = "printjobs5.dat";
    static constexpr const char* kOldFileFormat = "printjobs%d.dat";
    // The versions of the older job files, newest first.
    static constexpr int kOldVersions[] = {4, 3, 2};
    static constexpr double kMaxToPrint = 100000;
    static constexpr std::uint8_t kStatusCompleted = 1;
    static constexpr std::uint8_t kStatusIncomplete = 5;

    // Converts an older job file when there is none yet, then (re)loads the list. inkList: the names of the
    // current ink list, which complete the shorter ink names of the oldest format.
    void Load(std::span<const std::string> inkList);
    // Only when "printjobs5.dat" does not exist: converts "printjobs4.dat", "printjobs3.dat" or
    // "printjobs2.dat", the newest that holds a whole record.
    void Migrate(std::span<const std::string> inkList);
    // Takes (waiting without limit) or releases the list's mutex, for a reader of the list in place. The
    // mutex may be taken again by the same thread.
    void Lock(bool take);
    // The whole list, or (filtered) only the jobs: records with a start time whose name does not begin with '#'.
    std::vector<PrintJobRecord> Copy(bool filtered) const;
    // Adds the record as the last one (append) or writes it over the last one, in memory and in the file.
    void Store(const PrintJobRecord& record, bool append);
    // The list in place; only while it is locked.
    const std::deque<PrintJobRecord>& Records() const { return records_; }
    std::size_t Count() const;

private:
    mutable std::recursive_mutex mutex_;
    // Records never move once stored: a store costs the same on a long list as on a short one.
    std::deque<PrintJobRecord> records_;
};
