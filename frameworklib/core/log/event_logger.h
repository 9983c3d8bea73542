#pragma once
// The process-wide event log: a fixed ring in memory, written to "Logs" by a low-priority thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct LogEntry {
    std::int32_t time;          // seconds since 1970, low 32 bits
    std::uint16_t milliseconds;
    std::int8_t source;
    char text[120];             // zero-terminated, at most 118 characters
};
static_assert(sizeof(LogEntry) == 128);

struct EventLoggerOptions {
    std::string folder = "Logs";
    // Null: the system clock. Tests pass their own to control file names and line times.
    std::function<std::chrono::system_clock::time_point()> clock;
    std::int64_t partSize = 1048576;
    std::int64_t folderLimit = 104857600;
    std::chrono::milliseconds idleWrite{60000};
    std::chrono::milliseconds wakeInterval{500};
    // How long Printf waits for the writer when every slot holds an unwritten entry.
    std::chrono::milliseconds fullWait{500};
    std::chrono::milliseconds archiveTimeout{120000};
    // How long Flush waits for entries the writer cannot write yet (full disk, no file) before giving up.
    std::chrono::milliseconds flushLimit{2000};
    bool lowPriority = true;
};

class EventLogger {
public:
    static constexpr std::int32_t kRingSize = 8192;
    static constexpr std::int32_t kSourceCount = 64;
    static constexpr std::int32_t kSourceNameLength = 16;
    static constexpr std::int32_t kWriteThreshold = 6144;
    static constexpr std::int32_t kTextCount = 119;

    using NotifyCallback = void (*)(void* user);

    static EventLogger& Instance();

    explicit EventLogger(EventLoggerOptions options = {});
    ~EventLogger();
    EventLogger(const EventLogger&) = delete;
    EventLogger& operator=(const EventLogger&) = delete;

    std::int32_t RegisterSource(const char* name);
    const char* Printf(std::int32_t source, const char* format, ...) __attribute__((format(printf, 3, 4)));
    const char* VPrintf(std::int32_t source, const char* format, va_list args);
    void Flush();
    bool OpenLogFile(bool continued);
    void StartIndexRebuild();
    void Close();
    std::optional<std::vector<std::uint8_t>> ArchiveLogs();

    // Steps of the index rebuild; StartIndexRebuild runs it on its own thread.
    void CreateErrorLogThread();

    void SetVersion(const char* version);
    const char* Version() const { return version_; }
    void SetNotify(NotifyCallback callback, void* user);

    // For the log viewer.
    const char* SourceName(std::int32_t source) const;
    std::int32_t HeadCount() const { return head_.load(std::memory_order_acquire); }
    std::int32_t TailCount() const { return tail_.load(std::memory_order_acquire); }
    const LogEntry& Entry(std::int32_t count) const { return ring_[slot(count)]; }
    std::atomic<std::int32_t>& RegistrationCounter() { return registrations_; }
    std::int32_t PartNumber() const { return partNumber_; }
    std::string CurrentFileName() const;
    bool IsLogFileOpen() const;
    std::int64_t DroppedCount() const { return droppedTotal_.load(); }
    const std::string& Folder() const { return options_.folder; }

    // Deletes the oldest log files beyond the folder limit; the number of failed deletions.
    std::int32_t CleanLog();

private:
    static std::int32_t slot(std::int32_t count) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) % kRingSize); }
    std::chrono::system_clock::time_point now() const;
    const char* store(std::int32_t source, bool mayWait, bool* stored, const char* format, va_list args);
    // Entries of the logger itself; never waits for the writer, so the writer may call it.
    bool storeText(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void wakeWriter();
    void tryReopen();
    void writerLoop();
    void writePending();
    // On Close, after the writer ended: writes what it still holds, or says on standard error how much is lost.
    void writeRemaining();
    // Why no log file can be made in the folder, for the operator.
    std::string folderProblem(int openError) const;
    // The batch's whole lines that reached the file; reports a failed write once.
    std::int32_t writeBatch(std::int32_t from, std::int32_t to);
    void reportRecovery();
    bool openFile(bool continued);
    void closeFileForRotation();
    void writeHistoryLine();
    struct LineTime {
        bool valid = false;
        std::int32_t seconds = 0;
        char text[32] = {};
    };
    // The time text of an entry's line into shown, unless shown already holds that second's.
    void lineTime(const LogEntry& entry, LineTime& shown) const;

    EventLoggerOptions options_;
    char version_[16] = {};
    char sources_[kSourceCount][kSourceNameLength] = {};

    // A file that takes whole lines only: a write that fails part-way (full disk) is cut back to the
    // last whole line, so no line is torn and the next one is never glued to a fragment.
    struct LineFile {
        int fd = -1;
        std::int64_t size = 0;
        bool open(const std::string& path, int flags);
        void close();
        explicit operator bool() const { return fd >= 0; }
        // Bytes of text on disk: all of it, or fewer with errno set; then cut(size) keeps what is whole.
        std::size_t append(const char* text, std::size_t count);
        bool appendWhole(const std::string& text);
        void cut(std::int64_t newSize);
    };

    mutable std::mutex fileMutex_;  // log file and index handles
    LineFile logFile_;
    LineFile errorsIndex_;
    LineFile historyIndex_;
    std::string fileName_;
    std::string firstLine_;
    std::int32_t lineCount_ = 0;
    std::int32_t errorCount_ = 0;
    std::int32_t partNumber_ = 1;
    std::atomic<bool> reopenPending_{false};
    std::atomic<bool> stalled_{false};  // the writer has no file after a failed reopen, or cannot write it
    std::atomic<bool> inBatch_{false};  // the writer is writing or rotating
    std::atomic<bool> writeFailed_{false};  // the last write of the log file failed; retried at each wake-up
    std::string writeError_;                // why, for the report once writing works again
    bool openReported_ = false;
    std::atomic<bool> toStandardError_{false};  // no file could be made in the folder: lines go to standard error
    std::int32_t reopenAttempts_ = 0;

    std::atomic<bool> running_{true};
    std::atomic<bool> writing_{false};  // a log file is open and the writer owns the tail
    std::mutex mutex_;                  // guards the ring head
    std::condition_variable space_;     // tail moved
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::int32_t wakeSignals_ = 0;
    std::thread writer_;
    std::thread rebuild_;
    std::mutex sourcesMutex_;

    std::atomic<std::int32_t> head_{0};
    std::atomic<std::int32_t> tail_{0};
    std::atomic<std::int32_t> dropped_{0};
    std::atomic<std::int64_t> droppedTotal_{0};
    std::atomic<std::int32_t> registrations_{0};

    std::atomic<NotifyCallback> notify_{nullptr};
    std::atomic<void*> notifyUser_{nullptr};

    std::vector<LogEntry> ring_;
};

// Deletes the oldest files of the process-wide logger's folder beyond 100 MB.
void CleanLog();

// What the main panel does with the logger while it is created.
void StartPanelLogging(const std::string& commandLine);
