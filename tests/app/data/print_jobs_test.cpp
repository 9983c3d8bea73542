// Print-job records: conversion of older files, what a load removes or corrects, copies and stores.
#include <cmath>
#include <thread>

#include "app/data/print_job_list.h"
#include "app/data/record_file.h"
#include "data_fixture.h"

namespace {

using datafile::SetText;
using datafile::TextOf;

class PrintJobs : public datatest::DataFolder {};

// Fields not set here stay zero, so a case states just what it is about. An end left at 0 stands
// for a job that has not ended, which a load gives status 5 (the "running" case below).
PrintJobRecord job(const std::string& name, std::int64_t start, std::int64_t end = 0) {
    PrintJobRecord r{};
    SetText(r.Name, name);
    r.StartTime = start;
    r.EndTime = end;
    return r;
}

// The memory image of the records, laid out as in the job file, so one string comparison covers
// the order and content of the records. T has to be trivially copyable.
template <class T>
std::string bytesOfRecords(const std::vector<T>& records) {
    return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(T));
}

std::vector<std::string> namesOf(const std::vector<PrintJobRecord>& records) {
    std::vector<std::string> names;
    for (const PrintJobRecord& r : records) names.push_back(TextOf(r.Name));
    return names;
}

}  // namespace

// Each case puts older files into the folder, loads, and checks the new file's size, its first
// record and whether printjobs4.dat is still there. A new record takes 1024 bytes, so 3072 means
// three converted records; -1 means that no new file was made.
TEST_F(PrintJobs, OlderFilesConvertNewestFirst) {
    PrintJobRecordV4 v4{};
    SetText(v4.Name, "v4 job");
    v4.StartTime = 10;
    v4.EndTime = 20;
    v4.PauseCounter = 3;
    v4.PauseTime = 40;
    PrintJobRecordV2 v2{};
    SetText(v2.Name, "v2 job");
    v2.StartTime = 10;
    v2.EndTime = 20;
    // The v3 files of the cases reuse these bytes. The pause counter of 3 is expected back from
    // printjobs4.dat but as 0 from printjobs3.dat, which tells the two sources apart.
    const std::string v4Bytes = bytesOfRecords(std::vector<PrintJobRecordV4>{v4});
    struct Case {
        const char* label;
        std::string v4, v3, v2;  // "-": no such file
        std::int64_t newSize;
        const char* firstName;
        int pauses;
        bool v4Stays;
    };
    // A v4 file comes first if it holds a whole record. With 631 bytes or none the load falls back
    // to an older file, and the unusable printjobs4.dat is gone afterwards, while a converted one
    // stays. 511 bytes of v2 are less than one record, so nothing is converted.
    const Case cases[] = {
        {"none", "-", "-", "-", -1, "", 0, false},
        {"v3 of two records", "-", v4Bytes + v4Bytes, "-", 2048, "v4 job", 0, false},
        {"v4 with pauses", v4Bytes, v4Bytes, "-", 1024, "v4 job", 3, true},
        {"v4 of 631 bytes: v3 instead", v4Bytes.substr(0, 631), v4Bytes, "-", 1024, "v4 job", 0, false},
        {"empty v4: v2 instead", "", "-", bytesOfRecords(std::vector<PrintJobRecordV2>{v2, v2, v2}), 3072, "v2 job", 0,
         false},
        {"v2 of no whole record", "-", "-", std::string(511, 'x'), -1, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one folder: a job file or a printjobs4.dat left by the case before could
        // be loaded in place of this case's files.
        for (const char* f : {PrintJobList::kFile, "printjobs4.dat", "printjobs3.dat", "printjobs2.dat"})
            std::filesystem::remove(f);
        if (c.v4 != "-") qvtest::writeFile("printjobs4.dat", c.v4);
        if (c.v3 != "-") qvtest::writeFile("printjobs3.dat", c.v3);
        if (c.v2 != "-") qvtest::writeFile("printjobs2.dat", c.v2);
        PrintJobList jobs;
        jobs.Load({});
        EXPECT_EQ(sizeOf(PrintJobList::kFile), c.newSize);
        EXPECT_EQ(std::filesystem::exists("printjobs4.dat"), c.v4Stays);
        std::vector<PrintJobRecord> all = jobs.Copy(false);
        if (c.newSize > 0) {
            ASSERT_FALSE(all.empty());
            EXPECT_EQ(TextOf(all[0].Name), c.firstName);
            EXPECT_EQ(all[0].PauseCounter, c.pauses);
        } else {
            EXPECT_TRUE(all.empty());
        }
    }
}

TEST_F(PrintJobs, LoadKeepsWholeRecordsAndRemovesImpossibleOnes) {
    // Amounts up to and including 100000 are kept: of these four, NaN, -1 and 100001 become 0 and
    // 100000 stays. The job itself is not removed for them.
    PrintJobRecord bad = job("nan ink", 100, 200);
    bad.Inks[0].ToPrint = NAN;
    bad.Inks[1].ToPrint = -1;
    bad.Inks[2].ToPrint = 100001;
    bad.Inks[3].ToPrint = 100000;
    PrintJobRecord noTerminator = job("", 100, 200);
    // Fills the whole name, so no terminator is left. After the load it reads as 127 letters: the
    // last byte has given way to a terminator.
    std::memset(noTerminator.Name, 'N', sizeof noTerminator.Name);
    struct Case {
        const char* label;
        std::string file;
        std::vector<std::string> names;
        std::int64_t sizeAfter;
        int firstStatus;
    };
    // 1024 + 476 bytes give one record, and as nothing is removed the file keeps its 1500 bytes,
    // tail included. Where one of two records is dropped, the file shrinks from 2048 to 1024. A
    // start has to lie above 0 and below 2^32.
    const Case cases[] = {
        {"1500 bytes: one record", bytesOfRecords(std::vector{job("a", 5, 6)}) + std::string(476, 'x'), {"a"}, 1500, 0},
        {"start 0 removed, end 0 kept as incomplete",
         bytesOfRecords(std::vector{job("zero", 0, 6), job("running", 5)}), {"running"}, 1024, 5},
        {"start at 2^32 removed", bytesOfRecords(std::vector{job("late", std::int64_t{1} << 32, 6), job("b", 7, 8)}),
         {"b"}, 1024, 0},
        {"inks out of range zeroed", bytesOfRecords(std::vector{bad}), {"nan ink"}, 1024, 0},
        {"name without terminator", bytesOfRecords(std::vector{noTerminator}), {std::string(127, 'N')}, 1024, 0},
        {"empty file", "", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::writeFile(PrintJobList::kFile, c.file);
        PrintJobList jobs;
        jobs.Load({});
        std::vector<PrintJobRecord> all = jobs.Copy(false);
        EXPECT_EQ(namesOf(all), c.names);
        EXPECT_EQ(sizeOf(PrintJobList::kFile), c.sizeAfter);
        if (!all.empty()) { EXPECT_EQ(all[0].Status, c.firstStatus); }
    }
    // The corrected amounts were written back.
    qvtest::writeFile(PrintJobList::kFile, bytesOfRecords(std::vector{bad}));
    // Loaded just for what it does to the file. The records are then read from disk, because the
    // list in memory would show corrected amounts even if they had not been saved.
    PrintJobList().Load({});
    std::vector<PrintJobRecord> again = datafile::ReadAll<PrintJobRecord>(PrintJobList::kFile);
    ASSERT_EQ(again.size(), 1u);
    const float amounts[] = {again[0].Inks[0].ToPrint, again[0].Inks[1].ToPrint, again[0].Inks[2].ToPrint,
                             again[0].Inks[3].ToPrint};
    EXPECT_EQ(std::vector<float>(std::begin(amounts), std::end(amounts)), (std::vector<float>{0, 0, 0, 100000}));
}

TEST_F(PrintJobs, CopiesAndStores) {
    PrintJobList jobs;
    jobs.Load({});
    PrintJobRecord idle = job("#IDLE#", 10, 20);
    jobs.Store(idle, true);
    jobs.Store(job("unstarted", 0), true);
    jobs.Store(job("real", 30), true);
    // Same name and start as the job stored just before: Store with false replaces that last
    // record, in the list and in the file, instead of adding a fourth.
    PrintJobRecord ended = job("real", 30, 90);
    ended.Status = 1;
    jobs.Store(ended, false);
    EXPECT_EQ(namesOf(jobs.Copy(false)), (std::vector<std::string>{"#IDLE#", "unstarted", "real"}));
    // Copy(true) leaves out the idle entry, although it has a start and an end, and the job whose
    // start is 0.
    EXPECT_EQ(namesOf(jobs.Copy(true)), (std::vector<std::string>{"real"}));
    std::vector<PrintJobRecord> file = datafile::ReadAll<PrintJobRecord>(PrintJobList::kFile);
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file[2].EndTime, 90);

    // The 129th store grows the list and keeps the first 128.
    for (int i = 3; i < 129; ++i) jobs.Store(job("j" + std::to_string(i), 100 + i, 200 + i), true);
    // Three records from above plus i = 3 to 128 make 129, so index 128 holds the job named j128.
    std::vector<PrintJobRecord> all = jobs.Copy(false);
    ASSERT_EQ(all.size(), 129u);
    EXPECT_EQ(TextOf(all[0].Name), "#IDLE#");
    EXPECT_EQ(TextOf(all[128].Name), "j128");
    EXPECT_EQ(bytesOf(PrintJobList::kFile), bytesOfRecords(all));

    // Overwriting when the file was deleted creates it with only that record.
    std::filesystem::remove(PrintJobList::kFile);
    jobs.Store(job("last", 500, 600), false);
    std::vector<PrintJobRecord> only = datafile::ReadAll<PrintJobRecord>(PrintJobList::kFile);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(TextOf(only[0].Name), "last");
    // The list keeps its length: the overwrite did not add to it, and the deleted file was not
    // filled again from it.
    EXPECT_EQ(jobs.Count(), 129u);
}

// Four threads add 20 jobs each, 80 in all. Another thread may add a record between a thread's two
// stores, so the names are not checked, just the count and that the file equals the list byte for
// byte.
TEST_F(PrintJobs, ConcurrentStoresLeaveTheFileInTheListsOrder) {
    PrintJobList jobs;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                jobs.Store(job(name, 1), true);
                jobs.Store(job(name, 1, 2), false);
            }
        });
    for (std::thread& w : writers) w.join();
    std::vector<PrintJobRecord> all = jobs.Copy(false);
    EXPECT_EQ(all.size(), 80u);
    EXPECT_EQ(bytesOf(PrintJobList::kFile), bytesOfRecords(all));
}

TEST_F(PrintJobs, LockIsTakenAgainByTheSameThread) {
    PrintJobList jobs;
    jobs.Store(job("a", 1, 2), true);
    jobs.Lock(true);
    EXPECT_EQ(jobs.Records().size(), 1u);
    EXPECT_EQ(jobs.Copy(true).size(), 1u);  // a reader in place may still copy
    std::thread other([&] { jobs.Store(job("b", 3, 4), true); });
    // Gives the other thread time to reach its store and wait there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(jobs.Records().size(), 1u) << "the store waits for the lock";
    // Has to come before the join: the other thread cannot finish its store while this one holds
    // the lock, so the test would hang.
    jobs.Lock(false);
    other.join();
    EXPECT_EQ(jobs.Count(), 2u);
}
