/*
 * Updates a bus node's firmware by running an external flash program on an S-record file.
 * UpdateNodeFirmware picks the newest file, stops the field bus, checks every record up to the end
 * record and then starts the tool, repeating it for some failures. RunNodeFlashTool finds the
 * program, spawns it with piped standard streams, turns its output into progress text and its exit
 * into a result code. The tool path set by SetNodeFlashToolPath is the only state the functions
 * share here, and a mutex guards it.
 */
#include "machine/node_firmware.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "flashtool/flash_result.h"
#include "frameworklib/core/app/update_package.h"
#include "frameworklib/core/control/time_source.h"
#include "frameworklib/core/log/event_logger.h"

extern char** environ;

namespace {

constexpr const char* kToolName = "PelorFlash";
constexpr std::uint32_t kReconnectDelayMs = 15000;
constexpr int kFlashRuns = 3;
constexpr int kFirstRetriedResult = 15;  // the CAN transfer failures may pass on another run


std::mutex toolPathMutex;
std::string toolPath;

// Silent without a unit or when its log level is below 1, so callers may pass a null unit.
template <class... Args>
void unitLog(QVFdrv* unit, const char* format, Args... args) {
    if (!unit || unit->LogLevel() < 1) return;
    EventLogger::Instance().Printf(unit->logSource, format, args...);
}

int hexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two hexadecimal digits; -1 at the end of the file or on a character that is not a digit.
int readByte(std::FILE* f) {
    // Two separate statements fix the reading order: the high digit comes first, so "3F" gives 3 *
    // 16 + 15 = 63.
    int hi = hexDigit(std::fgetc(f));
    int lo = hexDigit(std::fgetc(f));
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Empty when the link can't be read; FindNodeFlashTool then goes straight on to the PATH search.
std::string ownFolder() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

bool isProgram(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// Closes its descriptor at scope end, so the early returns in RunNodeFlashTool leak none. Setting
// fd to -1 lets close() be called by hand first without a second close later.
struct Fd {
    int fd = -1;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

// Null for a code outside the table; RunNodeFlashTool then logs the bare number.
const char* NodeFlashResultText(int code) {
    return code >= 0 && code < qv::flash::FLASH_RESULT_COUNT ? qv::flash::FLASH_ResultText[code] : nullptr;
}

// True only when every record up to and including the first end record is well formed and its
// checksum matches; what follows that record isn't read.
bool CheckSrecFile(QVFdrv* unit, const char* path) {
    std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) return false;
    bool ok = false;
    for (;;) {
        int start = std::fgetc(f);
        if (start == EOF) break;  // no end record
        if (start != 'S') {
            unitLog(unit, "SREC(%s) Invalid format", path);
            break;
        }
        int type = std::fgetc(f);
        int count = readByte(f);
        if (type == EOF || count < 0) {
            unitLog(unit, "SREC(%s) Invalid format", path);
            break;
        }
        std::uint8_t sum = static_cast<std::uint8_t>(count);
        bool bad = false;
        // The count includes the checksum byte, so the loop stops one short: a count of 3 sums two
        // bytes and leaves the third for the comparison.
        for (int i = 0; i + 1 < count && !bad; ++i) {
            int b = readByte(f);
            if (b < 0) bad = true;
            else sum = static_cast<std::uint8_t>(sum + b);
        }
        int checksum = bad ? -1 : readByte(f);
        if (bad || checksum < 0) {
            unitLog(unit, "SREC(%s) Invalid format", path);
            break;
        }
        // The checksum is the ones' complement of the low byte of the sum, count included. For
        // S9030000FC the sum is 03 + 00 + 00 = 03, and its complement is FC.
        if (checksum != static_cast<std::uint8_t>(~sum)) {
            unitLog(unit, "SREC(%s) Wrong checksum", path);
            break;
        }
        // Skips the two line-end characters, so that the next read meets the 'S' of the following
        // record.
        std::fgetc(f);
        std::fgetc(f);
        // Record types 7 to 9 end an S-record file; running out of data before one leaves ok
        // false.
        if (type >= '7') {
            ok = true;
            break;
        }
    }
    std::fclose(f);
    return ok;
}

void SetNodeFlashToolPath(const std::string& path) {
    std::lock_guard lock(toolPathMutex);
    toolPath = path;
}

std::string FindNodeFlashTool() {
    {
        std::lock_guard lock(toolPathMutex);
        // A set path is final: if it can't be executed the result is empty, with no fallback to
        // the searches below.
        if (!toolPath.empty()) return isProgram(toolPath) ? toolPath : std::string();
    }
    // As a bare program name is found on the original platform: beside the program, then along the path.
    std::string own = ownFolder();
    if (!own.empty() && isProgram(own + "/" + kToolName)) return own + "/" + kToolName;
    const char* env = std::getenv("PATH");
    std::string list = env ? env : "";
    std::size_t begin = 0;
    // The <= admits an empty last entry, which stands for the current folder. With "/a:" the
    // second pass starts at 3, equal to the size, and tries "."; an unset PATH also tries ".".
    while (begin <= list.size()) {
        std::size_t end = list.find(':', begin);
        if (end == std::string::npos) end = list.size();
        std::string folder = list.substr(begin, end - begin);
        if (folder.empty()) folder = ".";
        if (isProgram(folder + "/" + kToolName)) return folder + "/" + kToolName;
        begin = end + 1;
    }
    return {};
}

int RunNodeFlashTool(QVFdrv* unit, const char* progressText, int node, const char* path, bool reset) {
    FieldBus::WaitRestartDelay();
    std::string program = FindNodeFlashTool();
    std::string file = path ? path : "";
    std::string nodeArgument = "-node=" + std::to_string(node);
    unitLog(unit, "PelorFlash %s %s %s", reset ? "-reset" : "", nodeArgument.c_str(), file.c_str());
    if (program.empty()) {
        unitLog(unit, "PelorFlash %s", NodeFlashResultText(kNodeFlashPipeError));
        return kNodeFlashPipeError;
    }

    // The output pipe carries the tool's standard output and error; the input pipe is its standard input.
    int out[2], in[2];
    // Close-on-exec keeps the pipe ends out of the tool, except for the copies that dup2 makes on
    // descriptors 0 to 2.
    if (::pipe2(out, O_CLOEXEC) != 0) return kNodeFlashPipeError;
    Fd outRead{out[0]}, outWrite{out[1]};
    if (::pipe2(in, O_CLOEXEC) != 0) return kNodeFlashPipeError;
    Fd inRead{in[0]}, inWrite{in[1]};

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return kNodeFlashPipeError;
    posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own detaches the tool from the controlling terminal, so a Ctrl-C there
    // doesn't interrupt a flash under way.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    // Each part is its own argument, so a file path with blanks reaches the tool whole.
    std::vector<std::string> arguments{kToolName};
    if (reset) arguments.push_back("-reset");
    arguments.push_back(nodeArgument);
    arguments.push_back(file);
    std::vector<char*> argv;
    // argv points into the strings of arguments, so that vector must be complete by now and stay
    // unchanged until the spawn.
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        unitLog(unit, "PelorFlash %s", NodeFlashResultText(kNodeFlashPipeError));
        return kNodeFlashPipeError;
    }
    // The parent must drop its write end, or the read loop would never see end of file after the
    // tool exits. inWrite stays open until the tool has ended, so its standard input doesn't reach
    // end of file early.
    outWrite.close();
    inRead.close();

    int count = 0;
    char c;
    for (;;) {
        ssize_t n = ::read(outRead.fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) break;
        // Progress is the number of bytes received, whatever they contain: the 40th byte shows
        // 40%.
        ++count;
        char status[160];
        std::snprintf(status, sizeof status, "%s %d%%", progressText ? progressText : "", count);
        QVFauto::PostStatus(status);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal maps to 128 plus its number, as shells do: signal 9 gives 137.
    int result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (result == 0) {
        QVFauto::PostStatus("Update done: reconnecting...");
    } else if (const char* text = NodeFlashResultText(result)) {
        unitLog(unit, "PelorFlash %s", text);
    } else {
        unitLog(unit, "PelorFlash exit code %d", result);
    }
    outRead.close();
    inWrite.close();
    // The wait follows failed runs too, so each retry in UpdateNodeFirmware adds another 15
    // seconds.
    qvf::control::SleepMs(kReconnectDelayMs);
    return result;
}

// Returns -1, with the bus untouched, when there is no update file or the node already has that
// version; otherwise one of the qvfdrv Init codes.
int UpdateNodeFirmware(QVFdrv* unit, const char* baseName, int version, int node, const char* progressText) {
    std::string path;
    int latest = FindLatestUpdate(baseName, "mhx", &path);
    if (latest == 0 || latest == version) return -1;
    FieldBus::Stop();
    if (!CheckSrecFile(unit, path.c_str())) return qvfdrv::InitInvalidFirmware;
    for (int run = 0; run < kFlashRuns; ++run) {
        // Only the first run passes -reset; repeats go without it.
        int result = RunNodeFlashTool(unit, progressText, node, path.c_str(), run == 0);
        if (result == 0) return qvfdrv::InitRestart;
        // Results below 15 end the attempts at once. Results of 15, 15 and 0 succeed on the third
        // run, while a first result of 14 fails immediately.
        if (result < kFirstRetriedResult) break;
    }
    return qvfdrv::InitUpgradeFailed;
}
