// A writer killed at any moment, and power cuts that leave half a record, never make a data file misread:
// every file reads as whole records and every index an append returned still names its record.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "app/data/event_list.h"
#include "app/data/print_job_list.h"
#include "app/data/record_file.h"
#include "data_fixture.h"
#include "test_util.h"

namespace {

using datafile::TextOf;

class KilledWriter : public datatest::DataFolder {};

struct Reported {
    std::int32_t index;
    std::uint32_t job;
};

std::string jobName(std::uint32_t job) { return "job " + std::to_string(job); }

// The child: appends a "Start job" event and stores the job pointing at it, then rewrites it as ended; each
// event index it was given goes to the parent. Runs until it is killed.
[[noreturn]] void writeUntilKilled(int report, std::uint32_t firstJob) {
    EventList events;
    PrintJobList jobs;
    jobs.Load({});
    for (std::uint32_t job = firstJob;; ++job) {
        const std::string name = jobName(job);
        const std::int32_t index = events.AppendText(102, "Start job", name.c_str());
        if (index >= 0) {
            Reported r{index, job};
            if (::write(report, &r, sizeof r) != sizeof r) _exit(1);
        }
        PrintJobRecord record{};
        datafile::SetText(record.Name, name);
        record.StartTime = 1700000000 + job;
        record.FirstEvent = index;
        jobs.Store(record, true);
        record.EndTime = record.StartTime + 1;
        record.Status = 1;
        jobs.Store(record, false);
    }
}

// What a power cut in the middle of a write leaves: part of a record at the end.
void tearTail(const std::string& path, std::size_t recordSize, std::mt19937& random) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    std::string part(1 + random() % (recordSize - 1), '\xee');
    if (::write(fd, part.data(), part.size()) < 0) {}
    ::close(fd);
}

}  // namespace

TEST_F(KilledWriter, FilesReadAsWholeRecordsAndIndexesNameTheirRecords) {
    QVTEST_COST(22);
    // The kill points are what matters here, not the disk: a memory folder where there is one.
    useMemoryFolder();
    constexpr int kKills = 200;
    std::mt19937 random(74);
    std::vector<Reported> reported;
    for (int round = 0; round < kKills; ++round) {
        if (round % 4 == 1) tearTail(EventList::kLogFile, sizeof(EventRecord), random);
        if (round % 4 == 2) tearTail(PrintJobList::kFile, sizeof(PrintJobRecord), random);
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(channel[0]);
            writeUntilKilled(channel[1], static_cast<std::uint32_t>(round) * 100000);
        }
        ::close(channel[1]);
        // Every other writer is killed while it starts (loading the job list), the others at a random point
        // after their first append.
        Reported r;
        if (round % 2 == 1 && ::read(channel[0], &r, sizeof r) == sizeof r) reported.push_back(r);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        while (::read(channel[0], &r, sizeof r) == sizeof r) reported.push_back(r);
        ::close(channel[0]);
    }

    std::vector<EventRecord> log = EventList().ReadLog();
    ASSERT_FALSE(reported.empty()) << "no writer got as far as one append";
    for (const EventRecord& e : log) {
        ASSERT_EQ(e.Code, 102) << "a record read out of line";
        ASSERT_EQ(TextOf(e.Description), "Start job");
    }
    for (const Reported& r : reported) {
        ASSERT_LT(static_cast<std::size_t>(r.index), log.size());
        EXPECT_EQ(TextOf(log[r.index].Notes), jobName(r.job)) << "index " << r.index;
    }
    PrintJobList jobs;
    jobs.Load({});
    std::vector<PrintJobRecord> all = jobs.Copy(false);
    EXPECT_FALSE(all.empty());
    for (const PrintJobRecord& job : all) {
        ASSERT_TRUE(TextOf(job.Name).starts_with("job ")) << "a job record read out of line";
        ASSERT_GE(job.FirstEvent, 0);
        ASSERT_LT(static_cast<std::size_t>(job.FirstEvent), log.size());
        EXPECT_EQ(TextOf(log[job.FirstEvent].Notes), TextOf(job.Name));
    }
    std::printf("%d kills: %zu events, %zu jobs, %zu indexes reported\n", kKills, log.size(), all.size(),
                reported.size());
}
