// Every record kind against a script written from the layout tables with Python's struct: the program
// writes the script's bytes and reads the script's fixtures.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include "app/data/env_log.h"
#include "app/data/event_list.h"
#include "app/data/ink_table.h"
#include "app/data/print_job_list.h"
#include "app/data/record_file.h"
#include "app/data/usage_counters.h"
#include "data_fixture.h"

namespace {

using datafile::SetText;
using datafile::TextOf;

// Adds nothing to DataFolder but a suite name. The tests run in its fresh working folder, where
// the program's file constants and the script's relative paths meet; records() starts the script
// with "write" to lay down fixtures or "check" to judge files, and its exit code is the verdict.
// jobA and idleRow hold the expected job records for both directions.
class DataRecords : public datatest::DataFolder {};

// Used for writing and for the byte comparison when reading, so its values must agree with the
// script's print_job records. The initial {} zeroes whatever is not set below, and SetText fills
// the text fields. Change a value here and the script has to change with it.
PrintJobRecord jobA() {
    PrintJobRecord r{};
    SetText(r.Name, "job A");
    SetText(r.User, "op");
    r.Direction = 1;
    r.PrintMode = 3;
    r.Width = 1600;
    r.RequestedLength = 2000;
    r.PrintedLength = 1990;
    r.StartTime = 1700000000;
    r.EndTime = 1700000600;
    SetText(r.Media, "Cotton");
    r.HeadGap = 25;
    SetText(r.Inks[0].Type, "[R] Ink One");
    SetText(r.Inks[0].PartNumber, "PN-1");
    r.Inks[0].Color = 8;
    r.Inks[0].Soft = 1;
    r.Inks[0].Normal = 2;
    r.Inks[0].Strong = 3;
    // These amounts, like the others in the test records, have exact binary fractions, so float
    // and double fields can be compared for equality without a tolerance.
    r.Inks[0].ToPrint = 10.5f;
    r.Inks[0].ToClean = 1.25f;
    SetText(r.Inks[1].Type, "[A] Two");
    r.Inks[1].Color = 11;
    r.Inks[1].ToPrint = 5.0f;
    r.Status = 1;
    r.ColorCount = 2;
    r.RowCount = 1;
    r.ActiveRows = 1;
    r.FoldDetected = 2;
    r.PauseCounter = 1;
    r.PauseTime = 30;
    r.Error[0] = 4;
    r.Error[1] = 5;
    r.Error[2] = -6;
    r.FirstEvent = 4;
    r.EventCount = 3;
    SetText(r.Order, "1234/19");
    SetText(r.UUID, "abc-uuid");
    r.FireDataPresent = 1;
    r.FireDensity = 2;
    r.FirePulses = 3;
    r.ShadedSize = 4;
    r.FireCount = 5;
    r.FireDistance = 6;
    return r;
}

// The times and events fit directly before job A's: this row ends at 1700000000, where job A
// starts, and three events from 1 leave 4 as job A's first. It is nevertheless stored second.
PrintJobRecord idleRow() {
    PrintJobRecord r{};
    SetText(r.Name, "#IDLE#");
    r.StartTime = 1699990000;
    r.EndTime = 1700000000;
    r.Status = 1;
    r.FirstEvent = 1;
    r.EventCount = 3;
    return r;
}

}  // namespace

// Runs each writer through the program's own classes first, then has the script check all the
// files in one run. A failed expectation inside a writer does not stop the others.
TEST_F(DataRecords, ProgramWritesTheScriptsBytes) {
    struct Case {
        const char* kind;
        const char* file;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"event_definition", EventList::kFile,
         [] {
             EventList list;
             *list.EntryAt(0) = {1, 0, "Pausa programmata"};
             *list.EntryAt(1) = {7, 1, "Cambio colore"};
             list.Save();
         }},
        {"event_record", EventList::kLogFile,
         [] {
             EventList list;
             EventRecord start{};
             start.Duration = 60;
             start.Meters = 12.5f;
             start.Code = 102;
             SetText(start.Description, "Start job");
             SetText(start.Notes, "job A");
             // The time is passed as an argument while start.Time stays 0. The result is the
             // record's position in the log: 0 for this one, 1 for the next, which shows that the
             // second call added a record rather than replacing the first.
             EXPECT_EQ(list.Append(start, 1700000000), 0);
             EventRecord error{};
             error.Code = 200;
             SetText(error.Description, "Error: #55");
             SetText(error.Notes, std::string(90, 'x'));  // cut to 76
             EXPECT_EQ(list.Append(error, 1700000100), 1);
         }},
        {"machine_info", counters::kInfoFile,
         [] {
             MachineInfo info{};
             SetText(info.ManufacturingID, "SN-0001");
             info.InstallationDate = 1600000000;
             SetText(info.OrderID, "1234/19");
             EXPECT_TRUE(counters::WriteInfo(counters::kInfoFile, info));
         }},
        {"usage_counters", counters::kFile,
         [] {
             UsageCounters c{};
             c.PowerCycles = 7;
             c.PowerOnTime = 3600;
             c.CarriageScans = 100;
             c.CarriageTravel = 120000;
             c.CappingMotion = 5;
             c.PrintedLinearMeters = 12.5;
             c.PrintedSquareMeters = 25.75;
             c.MediaMeter = 3.5f;
             // The total is deliberately not the sum of the three counts (1 + 2 + 3 is 6, not 99).
             // With distinct values, fields swapped in the layout show up in the check.
             c.PressureUnitTotal = 99;
             c.PressureUnitCount1 = 1;
             c.PressureUnitCount2 = 2;
             c.PressureUnitCount3 = 3;
             EXPECT_TRUE(counters::Write(counters::kFile, c));
         }},
        {"print_job", PrintJobList::kFile,
         [] {
             PrintJobList jobs;
             // The order of the two calls is part of the expected file: job A first, then the idle
             // row, as in the want array of the reading test.
             jobs.Store(jobA(), true);
             jobs.Store(idleRow(), true);
         }},
        {"env_log", envlog::kFile,
         [] { EXPECT_TRUE(envlog::Append(envlog::kFile, EnvLogRecord{1700000100, 23, 55, {}})); }},
    };
    std::vector<std::pair<std::string, std::string>> written;
    for (const Case& c : cases) {
        c.write();
        written.emplace_back(c.kind, c.file);
    }
    // The output is attached to the expectation because the exit code alone does not tell which of
    // the files differed.
    qvtest::CommandResult r = records("check", written);
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

// The opposite direction: the script writes all the fixtures before the first reader runs, and
// each reader then loads its file by the program's own constant. The ink usage reader also saves
// its file again, for a last check by the script.
TEST_F(DataRecords, ProgramReadsTheScriptsFixtures) {
    struct Case {
        const char* kind;
        const char* file;
        std::function<void()> read;
    };
    const Case cases[] = {
        {"event_definition", EventList::kFile,
         [] {
             EventList list;
             list.Load();
             EXPECT_EQ(list.EntryAt(0)->Code, 1);
             EXPECT_STREQ(list.EntryAt(0)->Description, "Pausa programmata");
             EXPECT_EQ(list.EntryAt(1)->Code, 7);
             EXPECT_EQ(list.EntryAt(1)->RemarksRequired, 1);
             EXPECT_STREQ(list.EntryAt(1)->Description, "Cambio colore");
             // An entry far beyond the two in the fixture has to read as empty, with code 0.
             EXPECT_EQ(list.EntryAt(39)->Code, 0);
         }},
        {"event_record", EventList::kLogFile,
         [] {
             std::vector<EventRecord> log = EventList().ReadLog();
             // A failed ASSERT returns from this lambda only, so the indexing below is never
             // reached with too few records, while the remaining cases still run.
             ASSERT_EQ(log.size(), 2u);
             EXPECT_EQ(log[0].Time, 1700000000);
             EXPECT_EQ(log[0].Duration, 60);
             EXPECT_EQ(log[0].Meters, 12.5f);
             EXPECT_EQ(log[0].Code, 102);
             EXPECT_EQ(TextOf(log[0].Description), "Start job");
             EXPECT_EQ(TextOf(log[0].Notes), "job A");
             EXPECT_EQ(log[1].Code, 200);
             EXPECT_EQ(TextOf(log[1].Notes), std::string(76, 'x'));
         }},
        {"ink_usage", InkTable::kUsageFile,
         [] {
             InkTable inks;
             inks.LoadUsage({});
             std::vector<InkUsageRecord> rows = inks.Usage();
             ASSERT_EQ(rows.size(), 2u);
             EXPECT_EQ(TextOf(rows[0].Name), "[R] Ink One");
             EXPECT_EQ(rows[0].Color, 8);
             EXPECT_EQ(rows[0].Channel, 1);
             EXPECT_EQ(rows[0].Created, 1700000000u);
             EXPECT_EQ(rows[0].LastReload, 1700003600u);
             // One comparison covers three single-digit fields: Soft 1, Normal 2 and Strong 3 give
             // 1 + 20 + 300 = 321.
             EXPECT_EQ(rows[0].Soft + rows[0].Normal * 10 + rows[0].Strong * 100, 321u);
             EXPECT_EQ(rows[0].ToPrint, 123.25);
             EXPECT_EQ(TextOf(rows[1].Name), "[A] Two");
             EXPECT_EQ(rows[1].ToPrint, 0.5);
             // Written back whole, the file is the script's again.
             std::filesystem::remove(InkTable::kUsageFile);
             // With the fixture removed, the check at the end of the test can pass only on a file
             // that this save created. It must be the same InkTable that loaded the rows.
             EXPECT_TRUE(inks.SaveUsage());
         }},
        {"machine_info", counters::kInfoFile,
         [] {
             MachineInfo info;
             ASSERT_TRUE(counters::ReadInfo(counters::kInfoFile, info));
             EXPECT_EQ(TextOf(info.ManufacturingID), "SN-0001");
             EXPECT_EQ(info.InstallationDate, 1600000000);
             EXPECT_EQ(TextOf(info.OrderID), "1234/19");
         }},
        {"usage_counters", counters::kFile,
         [] {
             UsageCounters c;
             ASSERT_TRUE(counters::Read(counters::kFile, c));
             EXPECT_EQ(c.PowerCycles, 7u);
             EXPECT_EQ(c.PowerOnTime, 3600);
             EXPECT_EQ(c.CarriageScans, 100u);
             EXPECT_EQ(c.CarriageTravel, 120000.0);
             EXPECT_EQ(c.CappingMotion, 5u);
             EXPECT_EQ(c.PrintedLinearMeters, 12.5);
             EXPECT_EQ(c.PrintedSquareMeters, 25.75);
             EXPECT_EQ(c.MediaMeter, 3.5f);
             EXPECT_EQ(c.PressureUnitTotal, 99);
             EXPECT_EQ(c.PressureUnitCount3, 3u);
         }},
        {"legacy_counters", counters::kLegacyFile,
         [] {
             UsageCounters c;
             // ReadLegacy fills the current UsageCounters structure from the older layout, so the
             // expectations below are on converted values.
             ASSERT_TRUE(counters::ReadLegacy(counters::kLegacyFile, c));
             EXPECT_EQ(c.PowerCycles, 7u);
             EXPECT_EQ(c.PowerOnTime, 3600);
             EXPECT_EQ(c.CarriageScans, 100u);
             // For 100 scans this comes to 1200 per scan; the counters test gets the same travel
             // from a legacy record in which it sets the scans but no travel.
             EXPECT_EQ(c.CarriageTravel, 120000.0);
             EXPECT_EQ(c.CappingMotion, 5u);
             EXPECT_EQ(c.PrintedLinearMeters, 1.5);
             EXPECT_EQ(c.PrintedSquareMeters, 2.25);
         }},
        {"print_job", PrintJobList::kFile,
         [] {
             PrintJobList jobs;
             jobs.Load({});
             std::vector<PrintJobRecord> all = jobs.Copy(false);
             // Has to stop the case on a wrong count, since the comparison below reads two whole
             // records from all.data().
             ASSERT_EQ(all.size(), 2u);
             const PrintJobRecord want[] = {jobA(), idleRow()};
             // Compares raw bytes, so fields left unset and the remainder of each text field count
             // too; both sides need them zero.
             EXPECT_EQ(std::memcmp(all.data(), want, sizeof want), 0);
         }},
    };
    std::vector<std::pair<std::string, std::string>> fixtures;
    for (const Case& c : cases) fixtures.emplace_back(c.kind, c.file);
    qvtest::CommandResult w = records("write", fixtures);
    ASSERT_EQ(w.exitCode, 0) << w.output;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        c.read();
    }
    // Only ink_usage is checked, being the one file a reader above has rewritten.
    qvtest::CommandResult r = records("check", {{"ink_usage", InkTable::kUsageFile}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST_F(DataRecords, OlderJobFilesConvertAsTheScriptDoes) {
    struct Case {
        const char* fixture;
        const char* oldFile;
        const char* converted;
    };
    const Case cases[] = {
        {"print_job_v4", "printjobs4.dat", "print_job_from_v4"},
        {"print_job_v4", "printjobs3.dat", "print_job_from_v3"},
        {"print_job_v2", "printjobs2.dat", "print_job_from_v2"},
    };
    const std::vector<std::string> inkList = {"Not set", "[A] Nippon Kayaku"};
    // One folder per case, so that each finds only its older file.
    std::vector<std::pair<std::string, std::string>> fixtures, converted;
    for (const Case& c : cases) {
        // The folder takes the name of the expected result, which is unique per case, whereas the
        // fixture kind is not. The first case thus reads print_job_from_v4/printjobs4.dat and
        // leaves its result beside it.
        std::filesystem::create_directory(c.converted);
        fixtures.emplace_back(c.fixture, std::string(c.converted) + "/" + c.oldFile);
        converted.emplace_back(c.converted, std::string(c.converted) + "/" + PrintJobList::kFile);
    }
    ASSERT_EQ(records("write", fixtures).exitCode, 0);
    for (const Case& c : cases) {
        // Load takes no path and works in the current folder. Starting from dir_ each time keeps
        // the second case from looking inside the first one's folder.
        std::filesystem::current_path(dir_.path() / c.converted);
        // The temporary is gone after this statement, so the converted file must have been written
        // by then without a separate save call.
        PrintJobList().Load(inkList);
        EXPECT_TRUE(std::filesystem::exists(c.oldFile)) << c.oldFile << ": the older file stays";
    }
    // The paths in converted are relative to the test folder, so the script has to be started from
    // there again.
    std::filesystem::current_path(dir_.path());
    qvtest::CommandResult r = records("check", converted);
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

// A data file grown past 2 GiB (sparse here) takes its next records and reads them back in the 32-bit build too.
TEST_F(DataRecords, AppendAndOverwritePastTwoGibibytes) {
    constexpr std::size_t kRecord = 128;
    // 2 GiB holds 16777216 records of 128 bytes; three more give 16777219 records, or 2147484032
    // bytes, 384 past the limit of a signed 32-bit offset. The shift is done in off_t, which
    // therefore has to be 64 bits wide.
    const off_t whole = ((off_t{1} << 31) / kRecord + 3) * kRecord;
    const std::string path = "events.dat";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Extending an empty file this way leaves a hole that reads as zero bytes, so no 2 GiB are
        // written and the last check below can expect zeros.
        EXPECT_EQ(::ftruncate(fd, whole), 0);
        ::close(fd);
    }
    // Opens the file afresh for each read. A failed open or short read returns "unread", which
    // cannot equal any 128-byte record, so it fails the comparison instead of passing unnoticed.
    auto recordAt = [&](off_t at) {
        std::string got(kRecord, 'x');
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool read = fd >= 0 && ::pread(fd, got.data(), kRecord, at) == static_cast<ssize_t>(kRecord);
        if (fd >= 0) ::close(fd);
        return read ? got : std::string("unread");
    };
    const std::string first(kRecord, 'a'), second(kRecord, 'b'), over(kRecord, 'c');
    // Append returns the index of the new record, here 16777219, the number of records already in
    // the file.
    EXPECT_EQ(datafile::Append(path, first.data(), kRecord), whole / static_cast<off_t>(kRecord));
    EXPECT_EQ(datafile::Append(path, second.data(), kRecord), whole / static_cast<off_t>(kRecord) + 1);
    EXPECT_EQ(datafile::SizeOf(path), whole + 2 * static_cast<off_t>(kRecord));
    EXPECT_EQ(recordAt(whole), first);
    EXPECT_EQ(recordAt(whole + kRecord), second);
    // Replaces the second appended record in place: the size stays at 2147484288 bytes and the
    // record before it must keep its content.
    ASSERT_TRUE(datafile::OverwriteLast(path, over.data(), kRecord));
    EXPECT_EQ(datafile::SizeOf(path), whole + 2 * static_cast<off_t>(kRecord));
    EXPECT_EQ(recordAt(whole), first);
    EXPECT_EQ(recordAt(whole + kRecord), over);
    // The last record of the hole must still be zero, showing that neither the appends nor the
    // overwrite landed one record too early.
    EXPECT_EQ(recordAt(whole - kRecord), std::string(kRecord, '\0'));
}
