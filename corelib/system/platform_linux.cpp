/*
 * Carries out the platform interface on Linux with POSIX calls, the dynamic loader, C streams and
 * the /proc file system. Most methods are stateless wrappers that turn a system failure into
 * false, null or an empty result. Two pieces of state are shared between threads: the path of the
 * MIME table, guarded by g_mimeMutex, and the previous CPU sample in Impl, guarded by loadMutex.
 * The constructor takes the first CPU sample, and getProcessCpuLoad measures against it and then
 * replaces it.
 */
#include "corelib/system/platform_linux.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "corelib/text.h"

// Handed to posix_spawnp so that a child inherits this process's environment.
extern char** environ;

// Files past 2 GiB (logs, backups, dumps) need 64-bit offsets; a 32-bit build gets them from _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

namespace qv::system {

namespace {

// Guards g_mimeFile, which setMimeTypesFile may change while another thread looks up a type.
std::mutex g_mimeMutex;
std::string g_mimeFile = "/etc/mime.types";

// Counts 100 ns units since the system clock's epoch, so one second is 10,000,000. Only
// differences between two values are used, and the clock can be set back between them.
std::uint64_t nowFileTime() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100);
}

// Process kernel and user times in 100 ns units, from /proc.
bool processTimes(std::uint64_t& kernel, std::uint64_t& user) {
    std::ifstream in("/proc/self/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The command name sits in parentheses and may itself hold blanks or a closing parenthesis, so
    // fields are counted from the last one: in "42 (a) b) S 1" the first field is S.
    auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // Fields after the command: state is index 0, utime index 11, stime index 12.
    if (fields.size() < 13) return false;
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) return false;
    std::uint64_t ut = std::stoull(fields[11]), st = std::stoull(fields[12]);
    // Converts clock ticks to 100 ns units: at 100 ticks a second, 250 ticks become 25,000,000, or
    // 2.5 seconds. Multiplying before dividing keeps the fraction.
    user = ut * 10000000ULL / static_cast<std::uint64_t>(hz);
    kernel = st * 10000000ULL / static_cast<std::uint64_t>(hz);
    return true;
}

// A higher nice value means less processor time. Normal, and any value outside the enum, falls to
// 0.
int niceFor(ThreadPriority level) {
    switch (level) {
    case Idle: return 19;
    case Lowest: return 10;
    case Highest: return -5;
    case TimeCritical: return -10;
    default: return 0;
    }
}

bool realtimeAllowed() {
    // Real-time scheduling is on unless the variable is exactly "1". It is read on each request,
    // so a change affects later calls only.
    const char* v = std::getenv("QV_NO_REALTIME");
    return !(v && std::strcmp(v, "1") == 0);
}

// Splits a parameter text into arguments: blanks separate, double quotes group.
std::vector<std::string> splitArguments(const std::string& text) {
    std::vector<std::string> args;
    std::string cur;
    // have records that an argument has begun even if it is empty: a "" b gives three arguments,
    // the middle one empty. Quotes may also open inside a word, so x"a b"y is the single argument
    // xa by.
    bool quoted = false, have = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            have = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (have) args.push_back(cur);
            cur.clear();
            have = false;
        } else {
            cur.push_back(c);
            have = true;
        }
    }
    // Ends the last argument, including one whose closing quote is absent. Quote marks are always
    // dropped and there is no escape for them.
    if (have) args.push_back(cur);
    return args;
}

boost::posix_time::ptime fromSeconds(std::int64_t seconds) {
    return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
           boost::posix_time::seconds(static_cast<std::int32_t>(seconds));
}

}  // namespace

// The last three figures form one sample and must be replaced together under loadMutex. cpuLoad
// stays empty until a load has been computed, and processorCount is fixed at construction.
struct PlatformLinux::Impl {
    std::int32_t processorCount = 1;
    std::uint64_t lastKernel = 0;
    std::uint64_t lastUser = 0;
    std::uint64_t lastSample = 0;
    std::optional<std::int32_t> cpuLoad;
    std::mutex loadMutex;
};

PlatformLinux::PlatformLinux(const platform_events_t* events) : IPlatform(events), impl_(std::make_unique<Impl>()) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // Kept at 1 or more because getProcessCpuLoad divides by it.
    impl_->processorCount = n > 0 ? static_cast<std::int32_t>(n) : 1;
    impl_->lastSample = nowFileTime();
    // On failure the times stay 0, so the first load would then count all processor time since the
    // process began.
    processTimes(impl_->lastKernel, impl_->lastUser);
}

PlatformLinux::~PlatformLinux() = default;

void PlatformLinux::setMimeTypesFile(const std::string& path) {
    std::lock_guard lock(g_mimeMutex);
    g_mimeFile = path;
}

std::string PlatformLinux::getLastErrorText() {
    // Saved first, since later library calls may overwrite errno.
    int e = errno;
    if (e == 0) return {};
    char buf[256];
    // This is the GNU form of strerror_r, which returns the message and may leave buf unused, so
    // the returned pointer is the one to read.
    const char* msg = strerror_r(e, buf, sizeof buf);
    return std::string(msg ? msg : "") + "\n";
}

std::wstring PlatformLinux::getModuleFolder() {
    std::vector<char> buf(kMaxPath + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), kMaxPath);
    if (n <= 0) return {};
    // readlink writes no terminator, so the length has to come from n.
    std::string path(buf.data(), static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // The slash is kept: "/opt/app/prog" gives "/opt/app/", and callers can append a name
    // directly.
    return normalizePath(text::ansi_to_wide(path.substr(0, slash + 1)));
}

std::wstring PlatformLinux::getAppDataFolder() {
    // A variable that is set but empty counts as unset, here and for HOME. The folder is not
    // checked for existence, and no trailing separator is added.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return normalizePath(text::ansi_to_wide(xdg));
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return normalizePath(text::ansi_to_wide(std::string(home) + "/.local/share"));
}

std::wstring PlatformLinux::getTempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp && *tmp ? tmp : "/tmp";
    struct stat st{};
    // Unlike the application data folder, this one must exist; otherwise the result is empty and
    // createTempFile fails with it.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return normalizePath(text::ansi_to_wide(folder), true);
}

std::wstring PlatformLinux::createTempFile(const std::wstring& folder) {
    std::wstring dir = folder.empty() ? getTempFolder() : folder;
    if (dir.empty()) return {};
    std::string path = text::wide_to_ansi(normalizePath(dir, true)) + "qvXXXXXX";
    // mkstemp replaces the six X characters inside path and creates the file, which reserves the
    // name. The empty file stays after the descriptor is closed, and deleting it is up to the
    // caller.
    int fd = mkstemp(path.data());
    if (fd < 0) return {};
    ::close(fd);
    return normalizePath(text::ansi_to_wide(path));
}

bool PlatformLinux::isUserAdmin() { return geteuid() == 0; }

std::int32_t PlatformLinux::getProcessorCount() { return impl_->processorCount; }

std::optional<std::uint64_t> PlatformLinux::getProcessMemory() {
    // Private writable memory (data and stack) is this platform's commit charge.
    std::ifstream in("/proc/self/status");
    if (!in) return std::nullopt;
    std::string line;
    std::uint64_t total = 0;
    bool found = false;
    while (std::getline(in, line)) {
        if (line.rfind("VmData:", 0) == 0 || line.rfind("VmStk:", 0) == 0) {
            // The figures are in kB: "VmData: 200 kB" adds 204,800 bytes. stoull skips the leading
            // blanks and stops at the unit.
            total += std::stoull(line.substr(line.find(':') + 1)) * 1024ULL;
            found = true;
        }
    }
    if (!found) return std::nullopt;
    return total;
}

std::optional<std::int32_t> PlatformLinux::getProcessCpuLoad() {
    std::uint64_t kernel = 0, user = 0;
    if (!processTimes(kernel, user)) return std::nullopt;
    std::uint64_t now = nowFileTime();
    std::lock_guard lock(impl_->loadMutex);
    // now was taken before the lock, so another thread may have stored a later sample, or the
    // clock may have gone back. The last load is returned then, which also keeps elapsed above
    // zero.
    if (now <= impl_->lastSample) return impl_->cpuLoad;
    double elapsed = static_cast<double>(now - impl_->lastSample);
    // The min makes the difference 0 rather than a huge unsigned number if the totals are below
    // the stored ones.
    std::uint64_t used = (kernel + user) - std::min(kernel + user, impl_->lastKernel + impl_->lastUser);
    std::uint64_t busy = used / static_cast<std::uint64_t>(impl_->processorCount);
    // With 4 processors, 2 s of processor time in 1 s gives busy = 5,000,000 against elapsed =
    // 10,000,000, which is 50. Capping busy at elapsed holds the result to 100.
    double load = std::min(static_cast<double>(busy), elapsed) * 100.0 / elapsed;
    impl_->cpuLoad = static_cast<std::int32_t>(load);
    impl_->lastSample = now;
    impl_->lastKernel = kernel;
    impl_->lastUser = user;
    return impl_->cpuLoad;
}

module_handle_t PlatformLinux::loadLibrary(const std::string& path) {
    if (path.empty() || path.size() >= kMaxPath) return nullptr;
    std::string absolute = path;
    // dlopen searches the library paths for a name without a slash. Making the path absolute ties
    // "x.so" to the current directory instead.
    if (path[0] != '/') {
        std::vector<char> cwd(kMaxPath + 1);
        if (!getcwd(cwd.data(), kMaxPath)) return nullptr;
        absolute = std::string(cwd.data()) + "/" + path;
        // A path that no longer fits is refused rather than loaded cut short.
        if (absolute.size() >= kMaxPath) return nullptr;
    }
    // RTLD_NOW makes unresolved functions fail here rather than at their first call, and
    // RTLD_LOCAL keeps the module's symbols from resolving references in libraries loaded later.
    return dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
}

bool PlatformLinux::freeLibrary(module_handle_t module) { return module && dlclose(module) == 0; }

void* PlatformLinux::getProcAddress(module_handle_t module, const std::string& name) {
    // With glibc a null handle would make dlsym search the whole program, so a failed load could
    // still appear to supply the function.
    if (!module) return nullptr;
    return dlsym(module, name.c_str());
}

void PlatformLinux::showError(const std::string& message) {
    std::fprintf(stderr, "Error: %s\n", message.c_str());
    std::fflush(stderr);
}

void PlatformLinux::showMessage(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
}

// This is the kernel's thread id, not a pthread_t, because setThreadPriority looks it up under
// /proc and passes it to scheduler calls.
std::uint32_t PlatformLinux::getCurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

bool PlatformLinux::setThreadPriority(std::uint32_t threadId, ThreadPriority level) {
    auto tid = static_cast<pid_t>(threadId);
    std::string task = "/proc/self/task/" + std::to_string(threadId);
    struct stat st{};
    // Only threads of this process have an entry here, so an ended thread or a foreign id is
    // refused.
    if (::stat(task.c_str(), &st) != 0) return false;
    if ((level == Highest || level == TimeCritical) && realtimeAllowed()) {
        sched_param param{};
        // Both values are SCHED_FIFO priorities, where a larger number runs first. If the system
        // refuses, the code falls through to nice values.
        param.sched_priority = level == TimeCritical ? 80 : 50;
        if (sched_setscheduler(tid, SCHED_FIFO, &param) == 0) return true;
    }
    sched_param normal{};
    // Takes the thread out of real-time scheduling left by an earlier call, as nice values have no
    // effect there. SCHED_OTHER requires a priority of 0.
    sched_setscheduler(tid, SCHED_OTHER, &normal);
    // Raising priority needs privileges; without them the thread keeps normal scheduling.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), niceFor(level)) != 0 && niceFor(level) > 0) return false;
    return true;
}

bool PlatformLinux::isSameThread(std::uint32_t a, std::uint32_t b) { return a == b; }

std::uint32_t PlatformLinux::getCurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

bool PlatformLinux::processExists(std::uint32_t processId) {
    // For kill, process id 0 means the caller's whole process group, so it would always seem to
    // exist.
    if (processId == 0) return false;
    // Signal 0 delivers nothing and only tests the target. EPERM means the process exists but may
    // not be signalled by this user.
    return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

double PlatformLinux::getMilliseconds() {
    timespec ts{};
    // The monotonic clock is not moved by changes to the system time, but its starting point is
    // arbitrary, so only differences mean anything.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void PlatformLinux::sleep(std::uint32_t milliseconds) {
    // IPlatform::yield depends on this case to give up the processor without a timed wait.
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {
// Calls visit(type, extensions) for every entry of the MIME table until it returns true.
template <class Visit>
bool scanMimeTable(Visit&& visit) {
    std::string file;
    {
        // The path is copied under the lock and the file read outside it, so a slow scan does not
        // block setMimeTypesFile. A table that cannot be opened acts as an empty one.
        std::lock_guard lock(g_mimeMutex);
        file = g_mimeFile;
    }
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string type;
        if (!(words >> type)) continue;
        std::vector<std::string> extensions;
        for (std::string e; words >> e;) extensions.push_back(e);
        if (visit(type, extensions)) return true;
    }
    return false;
}
}  // namespace

bool PlatformLinux::getMimeType(const std::string& extension, std::string& type) {
    // The leading dot is required, and something must follow it: ".html" is looked up as "html",
    // with case significant.
    if (extension.size() < 2 || extension[0] != '.') return false;
    std::string wanted = extension.substr(1);
    return scanMimeTable([&](const std::string& t, const std::vector<std::string>& extensions) {
        // A type of 260 characters or more is passed over and the scan goes on. The output is
        // written only on a match.
        if (t.size() >= 260 || std::find(extensions.begin(), extensions.end(), wanted) == extensions.end())
            return false;
        type = t;
        return true;
    });
}

bool PlatformLinux::getMimeExtension(const std::string& type, std::string& extension) {
    return scanMimeTable([&](const std::string& t, const std::vector<std::string>& extensions) {
        // A line that names the type without extensions does not end the search, so a later line
        // for the same type can still answer.
        if (t != type || extensions.empty()) return false;
        // The first extension listed wins: "text/html html htm" gives ".html".
        extension = "." + extensions.front();
        return true;
    });
}

bool PlatformLinux::execute(const std::string& file, const std::string& parameters, bool show, bool wait) {
    if (file.empty()) return false;
    std::vector<std::string> args = splitArguments(parameters);
    args.insert(args.begin(), file);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must be complete before this loop and must
    // stay unchanged until the spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!show) {
        // Descriptors 1 and 2 are standard output and error; hiding a program here means
        // discarding both.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    // A file name without a slash is looked up in PATH.
    int rc = posix_spawnp(&pid, file.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    if (wait) {
        int status = 0;
        // A signal can interrupt the wait, so it is repeated on EINTR. The exit status is dropped:
        // true means the program was started, not that it succeeded.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    } else {
        // Reap the child when it ends so it leaves no zombie behind.
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
    }
    return true;
}

file_handle_t PlatformLinux::openFile(const std::wstring& path, const std::wstring& mode) {
    return openFile(text::wide_to_ansi(path), text::wide_to_ansi(mode));
}

file_handle_t PlatformLinux::openFile(const std::string& path, const std::string& mode) {
    if (path.empty() || mode.empty()) return nullptr;
    // "t" is the text mode of the original runtime; here text and binary are the same.
    std::string m;
    for (char c : mode)
        if (c != 't') m.push_back(c);
    // Ownership of the stream passes to the caller; null means the open failed.
    return std::fopen(path.c_str(), m.c_str());
}

bool PlatformLinux::closeFile(file_handle_t file) { return file && std::fclose(file) == 0; }

std::uint32_t PlatformLinux::readFile(file_handle_t file, void* destination, std::uint32_t count) {
    if (!file || !destination) return 0;
    // With an item size of 1 the result is a byte count. A short count means end of file or an
    // error, which isEndOfFile helps tell apart.
    return static_cast<std::uint32_t>(std::fread(destination, 1, count, file));
}

std::uint32_t PlatformLinux::writeFile(file_handle_t file, const void* source, std::uint32_t count) {
    if (!file || !source) return 0;
    return static_cast<std::uint32_t>(std::fwrite(source, 1, count, file));
}

bool PlatformLinux::seekFile(file_handle_t file, std::int64_t offset, std::int32_t origin) {
    if (!file) return false;
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    // Any origin other than 0, 1 or 2 is refused before the stream is touched.
    if (whence < 0) return false;
    return fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

std::int64_t PlatformLinux::tellFile(file_handle_t file) {
    if (!file) return -1;
    // -1 also comes back when ftello itself fails, as for a stream that cannot seek.
    return static_cast<std::int64_t>(ftello(file));
}

bool PlatformLinux::flushFile(file_handle_t file) { return file && std::fflush(file) == 0; }

// Set only once a read has run into the end: after reading exactly the last byte it is still
// false.
bool PlatformLinux::isEndOfFile(file_handle_t file) { return file && std::feof(file) != 0; }

bool PlatformLinux::getFileTimes(file_handle_t file, boost::posix_time::ptime* created,
                                 boost::posix_time::ptime* modified, boost::posix_time::ptime* accessed) {
    if (!file) return false;
    int fd = fileno(file);
    struct statx sx{};
    std::int64_t birth = 0;
    bool haveBirth = false;
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself. A file system without
    // birth times still lets the call succeed, so the mask has to be checked as well.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        birth = sx.stx_btime.tv_sec;
        haveBirth = true;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) return false;
    // Without a birth time the status-change time is the closest thing to creation.
    if (created) *created = fromSeconds(haveBirth ? birth : st.st_ctime);
    if (modified) *modified = fromSeconds(st.st_mtime);
    if (accessed) *accessed = fromSeconds(st.st_atime);
    return true;
}

}  // namespace qv::system
