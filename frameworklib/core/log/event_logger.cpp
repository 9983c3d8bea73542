/*
 * Stores log lines in a fixed ring in memory and has a background thread write them to dated
 * files. Threads log through store(), which fills the slot at head_ under mutex_; the writer
 * appends the entries from tail_ to head_ to the file and moves tail_ on. Until openFile sets
 * writing_, new lines overwrite old ones; after that unwritten entries are kept, and new lines are
 * dropped when the ring is full. Files are rotated by size, and two index files list the errors
 * and the closed logs. Where both locks are needed, fileMutex_ is taken before mutex_.
 */
#include "frameworklib/core/log/event_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "corelib/exception.h"
#include "corelib/system/platform_manager.h"
#include "corelib/utils/filesystem.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/system/file_list.h"
#include "frameworklib/core/system/process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCloseLine = "---------- Automatic log close ----------";
// Both writeBatch and the index rebuild search for this text, and the rebuild does so in files
// written earlier, so a change would hide their errors.
constexpr const char* kErrorMark = "SetError:";
constexpr const char* kArchiveName = "logs_machine.zip";
constexpr std::int32_t kCleanLogMaxFiles = 1000;
constexpr std::int32_t kReopenTries = 1000;
constexpr auto kFlushStep = std::chrono::milliseconds(100);
constexpr auto kStalledRetry = std::chrono::milliseconds(50);
constexpr int kCloseRounds = 3;

std::tm localTime(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string logFileName(std::int64_t seconds) {
    std::tm tm = localTime(seconds);
    char name[80];
    // For 2025 tm_year is 125, so the year part is 25 and a name looks like "2025-03-07
    // 14.05.09.log".
    std::snprintf(name, sizeof name, "20%02d-%02d-%02d %02d.%02d.%02d.log", (tm.tm_year + 1900 - 2000) % 100,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return name;
}

}  // namespace

bool EventLogger::LineFile::open(const std::string& path, int flags) {
    close();
    fd = ::open(path.c_str(), flags | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    // An existing file is appended to, so its present length is the starting size. Later sizes are
    // counted from it, and cut() relies on the count to find the end of the last whole line.
    size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    return true;
}

void EventLogger::LineFile::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    size = 0;
}

std::size_t EventLogger::LineFile::append(const char* text, std::size_t count) {
    std::size_t done = 0;
    while (fd >= 0 && done < count) {
        ssize_t n = ::write(fd, text + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no error, yet callers build their message from errno, so it
            // is given one here.
            if (n == 0) errno = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    size += static_cast<std::int64_t>(done);
    return done;
}

bool EventLogger::LineFile::appendWhole(const std::string& text) {
    std::int64_t before = size;
    if (append(text.data(), text.size()) == text.size()) return true;
    // cut() makes system calls of its own that may change errno; the caller should see why the
    // append failed.
    int error = errno;
    cut(before);
    errno = error;
    return false;
}

void EventLogger::LineFile::cut(std::int64_t newSize) {
    if (fd < 0 || newSize >= size) return;
    // Freeing the fragment needs no space; should it fail, the next write still starts on a line of its own.
    if (::ftruncate(fd, newSize) == 0) size = newSize;
    else if (::write(fd, "\n", 1) == 1) ++size;
}

EventLogger& EventLogger::Instance() {
    // Lives until the process ends; Close is the orderly end.
    static EventLogger* logger = new EventLogger();
    return *logger;
}

EventLogger::EventLogger(EventLoggerOptions options) : options_(std::move(options)), ring_(kRingSize) {
    std::memset(ring_.data(), 0, ring_.size() * sizeof(LogEntry));
    std::error_code ec;
    std::string moved;
    if (fs::exists(options_.folder, ec) && !fs::is_directory(options_.folder, ec)) {
        // Something that is not a folder has the log folder's name: kept aside, so the log can be written.
        moved = options_.folder + ".bad";
        fs::rename(options_.folder, moved, ec);
        if (ec) {
            qv::debugOutput("event log: '" + options_.folder + "' is not a folder and cannot be moved aside (" +
                            ec.message() + ")");
            moved.clear();
        }
    }
    if (!fs::exists(options_.folder, ec)) fs::create_directory(options_.folder, ec);
    writer_ = std::thread(&EventLogger::writerLoop, this);
    // Source 0 is the logger itself. RegisterSource hands out ids from 1, and an id out of range
    // falls back to this name.
    std::strcpy(sources_[0], "QVF");
    storeText("Starting log");
    if (!moved.empty()) storeText("'%s' was not a folder, kept as '%s'", options_.folder.c_str(), moved.c_str());
}

EventLogger::~EventLogger() {
    Close();
    // Close() stops the writer only if a log file was opened. The steps are repeated for a logger
    // that never wrote, because destroying a std::thread that is still joinable ends the program.
    running_ = false;
    wakeWriter();
    if (writer_.joinable()) writer_.join();
    if (rebuild_.joinable()) rebuild_.join();
    std::lock_guard lock(fileMutex_);
    for (LineFile* f : {&logFile_, &errorsIndex_, &historyIndex_}) f->close();
}

std::chrono::system_clock::time_point EventLogger::now() const {
    if (options_.clock) return options_.clock();
    // Stamps follow the machine's clock, so runs on simulated time log simulated time.
    if (qvf::control::CurrentTimeSource())
        return std::chrono::system_clock::time_point(std::chrono::microseconds(qvf::control::WallClockUs()));
    return std::chrono::system_clock::now();
}

void EventLogger::SetVersion(const char* version) {
    std::snprintf(version_, sizeof version_, "%s", version ? version : "");
}

void EventLogger::SetNotify(NotifyCallback callback, void* user) {
    // store() reads the callback first and its user pointer second. Storing them in the opposite
    // order here means that a callback seen there for the first time finds its pointer already
    // set.
    notifyUser_.store(user);
    notify_.store(callback);
}

const char* EventLogger::SourceName(std::int32_t source) const {
    if (source < 0 || source >= kSourceCount) source = 0;
    return sources_[source];
}

std::int32_t EventLogger::RegisterSource(const char* name) {
    if (!name) return 0;
    char wanted[kSourceNameLength] = {};
    // Names are cut to kSourceNameLength - 1 characters before they are compared, so two long
    // names that differ only after that share one id.
    std::strncpy(wanted, name, kSourceNameLength - 1);
    std::lock_guard lock(sourcesMutex_);
    for (std::int32_t i = 1; i < kSourceCount; ++i) {
        // Slots are filled from the front and not freed here, so the first empty one proves that
        // the name is not yet known.
        if (sources_[i][0] == 0) {
            std::memcpy(sources_[i], wanted, sizeof wanted);
            ++registrations_;
            return i;
        }
        if (std::strncmp(sources_[i], wanted, kSourceNameLength - 1) == 0) {
            ++registrations_;
            return i;
        }
    }
    // With the table full, the caller gets 0 and its lines appear under the logger's own name.
    return 0;
}

const char* EventLogger::Printf(std::int32_t source, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = store(source, true, nullptr, format, args);
    va_end(args);
    return text;
}

const char* EventLogger::VPrintf(std::int32_t source, const char* format, va_list args) {
    return store(source, true, nullptr, format, args);
}

bool EventLogger::storeText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool stored = false;
    // Called with mayWait false because the writer thread reports through here too: it is the one
    // that makes room, so it would wait for itself.
    store(0, false, &stored, format, args);
    va_end(args);
    return stored;
}

const char* EventLogger::store(std::int32_t source, bool mayWait, bool* stored, const char* format, va_list args) {
    if (source < 0 || source >= kSourceCount) source = 0;
    std::unique_lock lock(mutex_);
    std::int32_t h = head_.load(std::memory_order_relaxed);
    // The counters run on without wrapping to the ring size; their difference is the number of
    // unwritten entries. The ring counts as full only while a file is being written. h is captured
    // by reference, so the test follows each new value read below.
    auto full = [&] { return writing_.load() && h - tail_.load(std::memory_order_acquire) >= kRingSize; };
    if (full() && mayWait && !stalled_.load()) {
        // Unwritten entries are never overwritten: give the writer a moment, then count the line as dropped.
        wakeWriter();
        auto deadline = std::chrono::steady_clock::now() + options_.fullWait;
        while (full() && !stalled_.load() &&
               space_.wait_until(lock, deadline) != std::cv_status::timeout) {
            // Waiting releases mutex_, and other threads may have stored lines meanwhile. With the
            // old head this line would overwrite one of theirs.
            h = head_.load(std::memory_order_relaxed);
        }
        h = head_.load(std::memory_order_relaxed);
    }
    if (full()) {
        lock.unlock();
        // dropped_ counts since the last report in the log, droppedTotal_ over the whole run.
        ++dropped_;
        ++droppedTotal_;
        if (stored) *stored = false;
        thread_local char scratch[sizeof(LogEntry::text)];
        std::vsnprintf(scratch, kTextCount, format ? format : "", args);
        // The caller still gets its formatted text, but only until this thread's next dropped
        // line. A stored line's text stays valid until its slot is used again.
        return scratch;
    }
    auto time = now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    LogEntry& entry = ring_[slot(h)];
    std::vsnprintf(entry.text, kTextCount, format ? format : "", args);
    entry.source = static_cast<std::int8_t>(source);
    // Keeps the low 32 bits of the seconds; lineTime reads them back as unsigned. Second
    // 2147483648 is held as -2147483648 and still shown correctly.
    entry.time = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms / 1000)));
    // Stays within 0 to 999 for times before 1970 as well: -1 ms gives 999.
    entry.milliseconds = static_cast<std::uint16_t>(((ms % 1000) + 1000) % 1000);
    // Published only after the entry is complete: the writer reads head_ with acquire and then
    // reads the slots without taking mutex_.
    head_.store(h + 1, std::memory_order_release);
    // Equality wakes the writer once, as the threshold is reached, and not again for every further
    // line. Smaller amounts are picked up by its regular wake-ups.
    bool wake = writing_.load() && h + 1 - tail_.load(std::memory_order_relaxed) == kWriteThreshold;
    lock.unlock();
    if (stored) *stored = true;
    if (wake) wakeWriter();
    // Runs on the logging thread after mutex_ is released, so the callback may itself use the
    // logger.
    if (NotifyCallback callback = notify_.load()) callback(notifyUser_.load());
    return entry.text;
}

void EventLogger::wakeWriter() {
    {
        std::lock_guard lock(wakeMutex_);
        // The count is changed under the lock the writer waits with, so a signal sent just before
        // it goes to sleep is not lost.
        ++wakeSignals_;
    }
    wake_.notify_one();
}

bool EventLogger::IsLogFileOpen() const {
    std::lock_guard lock(fileMutex_);
    return static_cast<bool>(logFile_);
}

std::string EventLogger::CurrentFileName() const {
    std::lock_guard lock(fileMutex_);
    return fileName_;
}

bool EventLogger::OpenLogFile(bool continued) { return openFile(continued); }

bool EventLogger::openFile(bool continued) {
    std::unique_lock fileLock(fileMutex_);
    if (logFile_) return true;
    std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    // A file of the same second (fast rotation, quick restart) is never reused: the next free second names it.
    int fd = -1;
    std::string name;
    // If the name for 12.00.00 is taken, 12.00.01 is tried next, up to 1000 names. O_EXCL makes
    // the check and the creation one step, and an error other than an existing file ends the
    // search.
    for (std::int32_t attempt = 0; attempt < kReopenTries && fd < 0; ++attempt) {
        name = logFileName(seconds + attempt);
        fd = ::open((fs::path(options_.folder) / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    // A continuation does not switch to standard error. The entries wait in the ring, and
    // tryReopen repeats the attempt.
    if (fd < 0 && continued) return false;
    if (fd < 0) {
        // A program never runs without its log: the lines go to standard error, and the reason is said once.
        const std::string problem = folderProblem(errno);
        // A duplicate descriptor, so that closing the log later leaves the program's own standard
        // error open.
        fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (!openReported_) {
            openReported_ = true;
            qv::debugOutput("event log: cannot write a log file in '" + options_.folder + "' (" + problem + ")" +
                            (fd >= 0 ? ", the log goes to standard error" : ""));
        }
        if (fd < 0) {
            fileLock.unlock();
            storeText("Cannot write a log file in '%s' (%s)", options_.folder.c_str(), problem.c_str());
            return false;
        }
        toStandardError_ = true;
        name.clear();
    }
    logFile_.fd = fd;
    logFile_.size = 0;
    // Having a file again ends the stall that came from having none, but not one caused by failing
    // writes.
    stalled_ = writeFailed_.load();
    fileName_ = name;
    lineCount_ = 0;
    errorCount_ = 0;
    char first[64];
    if (!continued) {
        partNumber_ = 1;
        std::snprintf(first, sizeof first, "Starting log Version %s", version_);
    } else {
        ++partNumber_;
        std::snprintf(first, sizeof first, "continued from previous log (part %d)", partNumber_);
    }
    // "Starting log Version " takes 21 of the 39 characters, which leaves 18 for the version.
    // "continued from previous log (part 1234)" just fits.
    first[39] = 0;  // the first-line text holds 39 characters
    firstLine_ = first;
    {
        // Before the writer can see the file: it must start from the oldest entry the ring still holds.
        std::lock_guard lock(mutex_);
        std::int32_t h = head_.load();
        std::int32_t t = tail_.load();
        if (!writing_.load() && h - t > kRingSize) {
            // Overwritten while nothing was written: say how many, once the file has them.
            dropped_ += h - t - kRingSize;
            droppedTotal_ += h - t - kRingSize;
            // If three entries more than the ring holds were stored since tail_, the oldest three
            // are gone: they are counted above, and writing starts at the fourth.
            tail_.store(h - kRingSize);
        }
        writing_ = true;
    }
    fileLock.unlock();
    if (continued) storeText("%s", first);
    return true;
}

// The error is passed as a value because the checks in here make system calls that may change
// errno.
std::string EventLogger::folderProblem(int openError) const {
    std::error_code ec;
    const fs::path folder(options_.folder);
    if (!fs::is_directory(folder, ec)) {
        // The folder could not be made when the logger started: making it now says why.
        if (fs::create_directories(folder, ec) || !ec) return std::strerror(openError);
        return "the folder cannot be created: " + ec.message();
    }
    if (::access(folder.c_str(), W_OK) != 0) return std::string("the folder cannot be written: ") + std::strerror(errno);
    return std::strerror(openError);
}

void EventLogger::writerLoop() {
    if (options_.lowPriority && qv::system::PlatformManager::exists()) {
        auto& platform = qv::system::platform();
        platform.setThreadPriority(platform.getCurrentThreadId(), qv::system::Lowest);
    }
    auto lastWrite = std::chrono::steady_clock::now();
    while (running_.load()) {
        bool signalled = false;
        {
            std::unique_lock lock(wakeMutex_);
            // False means that the interval ran out without a signal; the batching rule below
            // applies only then.
            signalled = wake_.wait_for(lock, options_.wakeInterval, [&] { return wakeSignals_ > 0 || !running_.load(); });
            wakeSignals_ = 0;
        }
        // Entries still in the ring are not written here: Close() joins this thread first and then
        // writes them itself.
        if (!running_.load()) break;
        if (reopenPending_) tryReopen();
        if (!IsLogFileOpen()) continue;
        std::int32_t pending = head_.load(std::memory_order_acquire) - tail_.load();
        // Standard error is read as it comes: no batching there.
        if (!signalled && !writeFailed_.load() && !toStandardError_.load()) {
            bool idle = std::chrono::steady_clock::now() - lastWrite >= options_.idleWrite;
            // Without a signal, a small amount waits until idleWrite has passed since the last
            // write. A signal from Flush() or a filling ring skips this test.
            if (pending <= 0 || (pending < kWriteThreshold && !idle)) continue;
        }
        lastWrite = std::chrono::steady_clock::now();
        // tail_ reaches the end before reports and rotation are finished; Flush() watches this
        // flag to wait for those as well.
        inBatch_ = true;
        writePending();
        inBatch_ = false;
        { std::lock_guard lock(mutex_); }
        // The empty lock before this matters: a thread that has just tested its condition under
        // mutex_ is surely waiting by now and cannot miss the notification.
        space_.notify_all();
    }
}

void EventLogger::lineTime(const LogEntry& entry, LineTime& shown) const {
    // Entries come in bursts of the same second: the local time is worked out once per second.
    if (shown.valid && shown.seconds == entry.time) return;
    std::tm tm = localTime(static_cast<std::uint32_t>(entry.time));
    std::strftime(shown.text, sizeof shown.text, "%d/%m/%y %H:%M:%S", &tm);
    shown.seconds = entry.time;
    shown.valid = true;
}

void EventLogger::writeHistoryLine() {
    if (!historyIndex_ || toStandardError_) return;
    char line[256];
    // File name, size, number of errors and first line. It has to be written before logFile_ is
    // closed, since close() sets the size to 0.
    std::snprintf(line, sizeof line, "%s;%lld;%d;%s\n", fileName_.c_str(), static_cast<long long>(logFile_.size),
                  errorCount_, firstLine_.c_str());
    historyIndex_.appendWhole(line);
}

std::int32_t EventLogger::writeBatch(std::int32_t from, std::int32_t to) {
    // Formatted once into one block, so a batch costs one system call; ends[i] is where entry i's line ends.
    thread_local std::string block;
    thread_local std::vector<std::size_t> ends;
    block.clear();
    ends.clear();
    LineTime time;
    char line[sizeof(LogEntry::text) + 64];
    for (std::int32_t t = from; t != to; ++t) {
        const LogEntry& entry = ring_[slot(t)];
        lineTime(entry, time);
        int n = std::snprintf(line, sizeof line, "%s.%03d %s: %s\n", time.text, entry.milliseconds,
                              SourceName(entry.source), entry.text);
        // snprintf returns the length the text would have had, which can exceed the buffer; the
        // clamp also turns an error result into an empty line.
        block.append(line, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof line) - 1)));
        ends.push_back(block.size());
    }
    const std::int64_t start = logFile_.size;
    const std::size_t written = logFile_.append(block.data(), block.size());
    // Counts the entries that reached the file completely. With line ends at 40, 90 and 130 and
    // 100 bytes written, two are whole; the file is cut back to 90, and the third is written again
    // later.
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= written) ++whole;
    if (written < block.size()) {
        std::string error = std::strerror(errno);
        logFile_.cut(start + static_cast<std::int64_t>(whole ? ends[whole - 1] : 0));
        // Only the first failure of a series is reported; reportRecovery clears the flag again.
        if (!writeFailed_.exchange(true)) {
            writeError_ = error;
            qv::debugOutput("event log: cannot write '" + fileName_ + "' (" + error + "), lines kept in memory");
        }
        // While this is set, store() does not wait for room in a full ring but drops the line at
        // once, so a full disk does not slow the callers down.
        stalled_ = true;
    }
    // The errors index follows the lines that reached the log file.
    for (std::size_t i = 0; i < whole; ++i) {
        const LogEntry& entry = ring_[slot(from + static_cast<std::int32_t>(i))];
        if (errorsIndex_ && std::strstr(entry.text, kErrorMark)) {
            ++errorCount_;
            std::size_t begin = i ? ends[i - 1] : 0;
            // The line number counts from 0 within the file, as in the rebuild. The line copied
            // from the block brings its own line end.
            std::string indexLine = fileName_ + ";" + std::to_string(lineCount_) + ";";
            indexLine.append(block, begin, ends[i] - begin);
            errorsIndex_.appendWhole(indexLine);
        }
        ++lineCount_;
        // Moved on only when the entry is finished with, because store() may reuse the slot from
        // this moment.
        tail_.store(from + static_cast<std::int32_t>(i) + 1, std::memory_order_release);
    }
    return static_cast<std::int32_t>(whole);
}

void EventLogger::reportRecovery() {
    // Lines that arrived while the ring was full of unwritten ones were counted, not kept.
    std::int32_t lost = dropped_.exchange(0);
    std::string error = writeError_;
    writeFailed_ = false;
    stalled_ = false;
    if (!storeText("Log could not be written (%s): %d lines lost", error.c_str(), lost)) {
        // The failed report has itself added 1 to both counters. With 5 lines lost, 1 + 4 restores
        // dropped_ to 5, and the total gives its 1 back. The flags are set again so that the next
        // successful write repeats the report.
        dropped_ += lost - 1;
        --droppedTotal_;
        writeFailed_ = true;
        stalled_ = true;
    }
}

void EventLogger::writePending() {
    std::unique_lock fileLock(fileMutex_);
    if (!logFile_) return;
    const bool wasFailing = writeFailed_.load();
    std::int32_t h = head_.load(std::memory_order_acquire);
    std::int32_t t = tail_.load();
    std::int32_t written = writeBatch(t, h);
    { std::lock_guard lock(mutex_); }
    space_.notify_all();
    if (written < h - t) return;  // still failing: tried again at the next wake-up

    if (wasFailing) {
        fileLock.unlock();
        reportRecovery();
        fileLock.lock();
        // The file lock was released for the report, so the file may have been closed in between.
        if (!logFile_) return;
    } else if (std::int32_t lost = dropped_.exchange(0); lost > 0) {
        fileLock.unlock();
        if (!storeText("Log ring full: %d entries dropped", lost)) {
            // Still no room: the count waits for the next write, and the report itself is no lost entry.
            dropped_ += lost - 1;
            --droppedTotal_;
        }
        fileLock.lock();
        if (!logFile_) return;
    }

    // Checked after a complete batch, so a part may exceed partSize by that batch. Standard error
    // is never rotated.
    if (logFile_.size <= options_.partSize || toStandardError_) return;
    logFile_.append(kCloseLine, std::strlen(kCloseLine));
    writeHistoryLine();
    logFile_.close();
    fileLock.unlock();
    // Needs the file lock released, since CleanLog asks for the current file name and state
    // through methods that take it.
    CleanLog();
    reopenPending_ = true;
    reopenAttempts_ = 0;
    tryReopen();
}

void EventLogger::tryReopen() {
    if (openFile(true)) {
        if (reopenAttempts_ > 0) {
            // reopenAttempts_ holds the failures only: after three of them, the fourth attempt
            // succeeds and 4 is reported.
            storeText("Log file reopened after %d attempts", reopenAttempts_ + 1);
            qv::debugOutput("event log: log file reopened");
        }
        reopenPending_ = false;
        reopenAttempts_ = 0;
        stalled_ = false;
        return;
    }
    if (reopenAttempts_++ == 0) {
        // Entries stay in the ring until a file can be opened; the attempt repeats at every wake-up.
        std::string error = std::strerror(errno);
        storeText("Cannot open a new log file in '%s' (%s), retrying", options_.folder.c_str(), error.c_str());
        qv::debugOutput("event log: cannot open a new log file in '" + options_.folder + "' (" + error + "), retrying");
    }
    stalled_ = true;
    { std::lock_guard lock(mutex_); }
    space_.notify_all();
}

void EventLogger::Flush() {
    if (!writing_.load()) return;
    // Fixed at the call, so lines that other threads add later do not prolong the wait.
    const std::int32_t target = head_.load(std::memory_order_acquire);
    // A stalled writer (full disk, no file) retries at each wake-up: space may have come back since.
    const auto deadline = std::chrono::steady_clock::now() + options_.flushLimit;
    std::unique_lock lock(mutex_);
    while (running_.load() && (target - tail_.load(std::memory_order_acquire) > 0 || inBatch_.load()) &&
           std::chrono::steady_clock::now() < deadline) {
        // Released because the writer needs mutex_ to store its reports and to notify waiting
        // threads.
        lock.unlock();
        wakeWriter();
        if (stalled_.load()) {
            // A failing write returns at once: retried at this pace, not in a tight loop.
            std::this_thread::sleep_for(kStalledRetry);
            lock.lock();
        } else {
            lock.lock();
            space_.wait_for(lock, kFlushStep);
        }
    }
}

void EventLogger::StartIndexRebuild() {
    // Assigning to a std::thread that is still joinable ends the program, so an earlier rebuild is
    // waited for first.
    if (rebuild_.joinable()) rebuild_.join();
    rebuild_ = std::thread(&EventLogger::CreateErrorLogThread, this);
}

void EventLogger::Close() {
    // The index rebuild runs whether or not the log is written: it ends here either way.
    if (!writing_.load()) {
        if (rebuild_.joinable()) rebuild_.join();
        return;
    }
    Flush();
    running_ = false;
    wakeWriter();
    if (writer_.joinable()) writer_.join();
    // The writer has been joined, so this thread may now take its place and move tail_.
    writeRemaining();
    // Only in the ring: nothing writes after this.
    storeText("Waiting WriteLogThread termination...");
    storeText("WriteLogThread terminated.");
    // The rebuild opens the index files at its end; waiting for it lets the history line below
    // find its index open.
    if (rebuild_.joinable()) rebuild_.join();
    std::lock_guard lock(fileMutex_);
    if (logFile_) writeHistoryLine();
    for (LineFile* f : {&logFile_, &errorsIndex_, &historyIndex_}) f->close();
    reopenPending_ = false;
    writing_ = false;
}

void EventLogger::writeRemaining() {
    if (reopenPending_) tryReopen();
    // A write that works again also stores its report of what was lost: a second round writes that.
    for (int round = 0; round < kCloseRounds; ++round) {
        const bool pending = head_.load() != tail_.load() || writeFailed_.load() || dropped_.load() > 0;
        if (!pending || !IsLogFileOpen()) break;
        writePending();
    }
    std::lock_guard lock(mutex_);
    const std::int32_t unwritten = head_.load() - tail_.load();
    const std::int32_t lost = unwritten + dropped_.exchange(0);
    if (lost <= 0) return;
    // Dropped lines entered the total when they were dropped, so only the unwritten ones are
    // added: 3 unwritten and 2 dropped report 5 lost and raise the total by 3.
    droppedTotal_ += unwritten;
    tail_.store(head_.load());
    std::string why = writeFailed_.load() ? writeError_ : std::string("no log file");
    qv::debugOutput("event log: " + std::to_string(lost) + " lines could not be written to '" + options_.folder +
                    "' (" + why + ") and are lost");
}

std::int32_t EventLogger::CleanLog() {
    std::vector<FileListEntry> files = ListFiles(options_.folder + "/*.log", CompareByTimeDesc);
    if (files.size() > static_cast<std::size_t>(kCleanLogMaxFiles)) files.resize(kCleanLogMaxFiles);
    std::string current = CurrentFileName();
    bool open = IsLogFileOpen();
    std::int64_t total = 0;
    bool deleting = false;
    std::int32_t failed = 0;
    for (const auto& file : files) {
        total += file.size;
        // The list runs from newest to oldest. With a limit of 100 and sizes 60, 30, 20 and 5, the
        // sums are 60, 90, 110 and 115, so the last two files go.
        if (total > options_.folderLimit) deleting = true;
        // The open file counts towards the total but is not deleted.
        if (!deleting || (open && file.name == current)) continue;
        std::error_code ec;
        if (!fs::remove(fs::path(options_.folder) / file.name, ec)) ++failed;
    }
    if (failed > 0) storeText("CleanLog failed %d files", failed);
    return failed;
}

void EventLogger::CreateErrorLogThread() {
    fs::path folder(options_.folder);
    fs::path errorsPath = folder / "errors.index";
    fs::path historyPath = folder / "history.index";
    std::error_code ec;
    // If either index is missing, both are built anew from the log files; otherwise the existing
    // ones are just opened for appending.
    if (!fs::exists(errorsPath, ec) || !fs::exists(historyPath, ec)) {
        std::FILE* errors = std::fopen(errorsPath.c_str(), "w");
        std::FILE* history = std::fopen(historyPath.c_str(), "w");
        if (!errors || !history) {
            if (errors) std::fclose(errors);
            if (history) std::fclose(history);
            return;
        }
        storeText("CreateErrorLogThread() started");
        // The open file gets its history line when it is closed.
        std::string current = IsLogFileOpen() ? CurrentFileName() : std::string();
        for (const auto& file : ListFiles(options_.folder + "/*.log", CompareByTime)) {
            if (file.size == 0) {
                std::fprintf(history, "%s;%lld;0;Empty log\n", file.name.c_str(), 0LL);
                continue;
            }
            std::ifstream in(folder / file.name, std::ios::binary);
            std::string first = "Starting log ";
            std::string line;
            std::int32_t count = 0;
            for (std::int32_t index = 0; std::getline(in, line); ++index) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (index == 0) {
                    if (auto at = line.find("continued from previous log"); at != std::string::npos) first = line.substr(at);
                } else if (index < 10) {
                    if (auto at = line.find("Version "); at != std::string::npos) first += line.substr(at);
                }
                if (line.find(kErrorMark) != std::string::npos) {
                    std::fprintf(errors, "%s;%d;%s\n", file.name.c_str(), index, line.c_str());
                    ++count;
                }
            }
            if (file.name == current) continue;
            std::fprintf(history, "%s;%lld;%d;%s\n", file.name.c_str(), static_cast<long long>(file.size), count,
                         first.c_str());
        }
        std::fclose(errors);
        std::fclose(history);
    }
    LineFile errors, history;
    errors.open(errorsPath.string(), O_CREAT);
    history.open(historyPath.string(), O_CREAT);
    {
        std::lock_guard lock(fileMutex_);
        // The files are opened before the lock is taken and only exchanged under it. The previous
        // ones end up in the local variables and are closed after it.
        std::swap(errorsIndex_, errors);
        std::swap(historyIndex_, history);
    }
    errors.close();
    history.close();
    storeText("CreateErrorLogThread() ended.");
}

std::optional<std::vector<std::uint8_t>> EventLogger::ArchiveLogs() {
    Flush();
    fs::path folder = fs::path(options_.folder).lexically_normal();
    // A folder given as "logs/" has an empty last component; its parent path is "logs", which has
    // the name needed below.
    if (!folder.has_filename()) folder = folder.parent_path();
    fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
    fs::path archive = parent / kArchiveName;
    std::error_code ec;
    // zip adds to an archive that already exists, so a leftover one would bring old entries into
    // the result.
    fs::remove(archive, ec);
    std::int32_t code = RunProgram({"zip", "-9", "-q", "-r", kArchiveName, folder.filename().string() + "/"}, true,
                                   options_.archiveTimeout, parent.string());
    if (code != 0) {
        storeText("ArchiveLogs: zip failed (%d)", code);
        fs::remove(archive, ec);
        return std::nullopt;
    }
    std::string read;
    const bool whole = qv::utils::read_file(archive, read);
    fs::remove(archive, ec);
    if (!whole) return std::nullopt;
    return std::vector<std::uint8_t>(read.begin(), read.end());
}

void CleanLog() { EventLogger::Instance().CleanLog(); }

void StartPanelLogging(const std::string& commandLine) {
    auto& logger = EventLogger::Instance();
    logger.CleanLog();
    logger.StartIndexRebuild();
    // Without a log file the logger still runs: lines go to the ring, where newer ones overwrite
    // the oldest. Cleaning and the index rebuild take place in either case.
    if (commandLine.find("-no_logs") == std::string::npos) logger.OpenLogFile(false);
}
