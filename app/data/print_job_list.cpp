/*
 * Converts the job file of an older format once, loads the current file into memory, and then
 * keeps both in step as jobs are stored. Loading starts with the conversion, which does nothing
 * when a current file exists. Impossible values are removed on loading and the file is rewritten
 * only if there were some. Later calls work on the records in memory under one mutex, and storing
 * writes the file under that same lock. Readers get copies, so they can use them without holding
 * it.
 */
#include "app/data/print_job_list.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/data/record_file.h"
#include "frameworklib/core/log/event_logger.h"
#include "state/ink_names.h"

namespace {

// This is 4294967296, and the limit itself is excluded: the latest accepted start time is
// 4294967295, the largest unsigned 32-bit value.
constexpr std::int64_t kLatestStartTime = std::int64_t{1} << 32;

std::int32_t logSource() {
    static const std::int32_t source = EventLogger::Instance().RegisterSource("MainApp");
    return source;
}

std::string oldFile(int version) {
    char name[32];
    std::snprintf(name, sizeof name, PrintJobList::kOldFileFormat, version);
    return name;
}

// Texts of a record read from a file end inside their fields.
void terminateTexts(PrintJobRecord& r) {
    datafile::Terminate(r.Name);
    datafile::Terminate(r.User);
    datafile::Terminate(r.Media);
    for (PrintJobInk& ink : r.Inks) {
        datafile::Terminate(ink.Type);
        datafile::Terminate(ink.PartNumber);
    }
    datafile::Terminate(r.Order);
    datafile::Terminate(r.UUID);
}

// The fields both older formats share with the new one; their texts taken up to their zero.
template <class Old>
PrintJobRecord fromOld(const Old& old) {
    // Starts from zero, so what is not copied here, such as the media, order, UUID and part
    // numbers, comes out empty. The pause fields stay 0 for version 2 and are filled by fromV4 for
    // the others.
    PrintJobRecord r{};
    datafile::SetText(r.Name, datafile::TextOf(old.Name));
    datafile::SetText(r.User, datafile::TextOf(old.User));
    r.Direction = old.Direction;
    r.PrintMode = old.PrintMode;
    r.Width = old.Width;
    r.RequestedLength = old.RequestedLength;
    r.PrintedLength = old.PrintedLength;
    r.StartTime = old.StartTime;
    r.EndTime = old.EndTime;
    for (int i = 0; i < 8; ++i) {
        const auto& from = old.Inks[i];
        PrintJobInk& to = r.Inks[i];
        datafile::SetText(to.Type, datafile::TextOf(from.Type));
        to.Color = from.Color;
        to.Soft = from.Soft;
        to.Normal = from.Normal;
        to.Strong = from.Strong;
        to.ToPrint = from.ToPrint;
        to.ToClean = from.ToClean;
    }
    r.Status = old.Status;
    r.ColorCount = old.ColorCount;
    r.RowCount = old.RowCount;
    r.ActiveRows = old.ActiveRows;
    r.FoldDetected = old.FoldDetected;
    for (int i = 0; i < 3; ++i) r.Error[i] = old.Error[i];
    return r;
}

PrintJobRecord fromV4(const PrintJobRecordV4& old, int version) {
    PrintJobRecord r = fromOld(old);
    // The version-3 format had no pauses.
    r.PauseCounter = version == 3 ? 0 : old.PauseCounter;
    r.PauseTime = version == 3 ? 0 : old.PauseTime;
    return r;
}

// Replaces a name by the first entry of the ink list that begins with it, after NewInkName has had
// its turn. If that leaves "Cyan" and the list holds "Cyan A" and "Cyan B", the result is "Cyan
// A", so the list's order matters. Without a match the name stays as NewInkName returned it.
std::string completeInkName(std::string name, std::span<const std::string> inkList) {
    name = NewInkName(name);
    // An empty name is the beginning of every name: it stays empty.
    if (name.empty()) return name;
    for (const std::string& full : inkList)
        if (full.compare(0, name.size(), name) == 0) return full;
    return name;
}

PrintJobRecord fromV2(const PrintJobRecordV2& old, std::span<const std::string> inkList) {
    PrintJobRecord r = fromOld(old);
    for (PrintJobInk& ink : r.Inks) datafile::SetText(ink.Type, completeInkName(datafile::TextOf(ink.Type), inkList));
    return r;
}

}  // namespace

// Works on files alone and does not take the mutex. The first existing file in the order of
// kOldVersions that yields records is converted, and files after it are not merged in.
void PrintJobList::Migrate(std::span<const std::string> inkList) {
    // A converted old file stays on disk, so this test also keeps it from being converted again
    // over newer jobs.
    if (datafile::Exists(kFile)) return;
    std::vector<PrintJobRecord> converted;
    for (;;) {
        int version = 0;
        for (int v : kOldVersions)
            if (datafile::Exists(oldFile(v))) {
                version = v;
                break;
            }
        if (version == 0) return;
        const std::string path = oldFile(version);
        if (version == 2) {
            std::vector<PrintJobRecordV2> old = datafile::ReadAll<PrintJobRecordV2>(path);
            // Unlike the other formats, a version 2 file without records is left in place and ends
            // the search.
            if (old.empty()) return;
            for (const PrintJobRecordV2& r : old) converted.push_back(fromV2(r, inkList));
            break;
        }
        std::vector<PrintJobRecordV4> old = datafile::ReadAll<PrintJobRecordV4>(path);
        if (old.empty()) {
            // Not even one record: the next older file is tried.
            EventLogger::Instance().Printf(logSource(), "%s holds no whole record: deleted", path.c_str());
            std::remove(path.c_str());
            continue;
        }
        for (const PrintJobRecordV4& r : old) converted.push_back(fromV4(r, version));
        break;
    }
    EventLogger::Instance().Printf(logSource(), "%d print jobs converted to %s", static_cast<int>(converted.size()),
                                   kFile);
    datafile::ReplaceAll(kFile, converted);
}

void PrintJobList::Load(std::span<const std::string> inkList) {
    Migrate(inkList);
    std::lock_guard lock(mutex_);
    records_.clear();
    datafile::RecordRead read = datafile::ReadRecords(kFile, sizeof(PrintJobRecord));
    std::vector<PrintJobRecord> loaded = datafile::Decode<PrintJobRecord>(read);
    // What could be read is shown, but the file is not rewritten, since that would drop the
    // records that were not read.
    if (!read.complete) {
        records_.assign(loaded.begin(), loaded.end());
        return;
    }
    bool corrected = false;
    for (PrintJobRecord& r : loaded) {
        terminateTexts(r);
        // No end time means the job's end was not recorded. This alone does not cause a rewrite;
        // the changed status reaches the file only when something else does.
        if (r.EndTime == 0) r.Status = kStatusIncomplete;
        // Such a record is dropped as a whole, whereas a bad ink amount below only sets that
        // amount to 0.
        if (r.StartTime <= 0 || r.StartTime >= kLatestStartTime) {
            corrected = true;
            continue;
        }
        // The test is a negated range so that NaN, which fails every comparison, is caught as
        // well.
        for (PrintJobInk& ink : r.Inks)
            if (!(ink.ToPrint >= 0 && ink.ToPrint <= kMaxToPrint)) {
                ink.ToPrint = 0;
                corrected = true;
            }
        records_.push_back(r);
    }
    if (corrected) {
        EventLogger::Instance().Printf(logSource(), "%s: %d of %d records kept, impossible values removed", kFile,
                                       static_cast<int>(records_.size()), static_cast<int>(loaded.size()));
        datafile::ReplaceAll(kFile, std::vector<PrintJobRecord>(records_.begin(), records_.end()));
    }
}

// Lends the mutex to a caller; each take needs its own release from the same thread. Load, Copy,
// Store and Count lock it themselves, so other threads calling them wait until then.
void PrintJobList::Lock(bool take) {
    if (take) mutex_.lock();
    else mutex_.unlock();
}

// The filter leaves out jobs without a start time and jobs whose name begins with '#'; the order
// stays as stored.
std::vector<PrintJobRecord> PrintJobList::Copy(bool filtered) const {
    std::lock_guard lock(mutex_);
    if (!filtered) return {records_.begin(), records_.end()};
    std::vector<PrintJobRecord> jobs;
    for (const PrintJobRecord& r : records_)
        if (r.StartTime != 0 && r.Name[0] != '#') jobs.push_back(r);
    return jobs;
}

// A job can be appended once and then updated in place: with three records and append false, the
// third is replaced and the count stays three. Memory and file change under one lock, so two
// threads cannot store in a different order in each.
void PrintJobList::Store(const PrintJobRecord& record, bool append) {
    std::lock_guard lock(mutex_);
    // Nothing to overwrite yet: the record becomes the first.
    if (append || records_.empty()) {
        records_.push_back(record);
        datafile::Append(kFile, &record, sizeof record);
    } else {
        records_.back() = record;
        datafile::OverwriteLast(kFile, &record, sizeof record);
    }
}

std::size_t PrintJobList::Count() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}
