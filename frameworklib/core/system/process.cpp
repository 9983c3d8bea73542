/*
 * Starts programs, and builds on that the actions that change the machine: adapter address,
 * shutdown and clock. Those actions go through systemAction, which logs the command and then
 * passes it to an installed runner, runs it or only records it. RunProgram spawns the child
 * directly, without a shell, and either waits for it or leaves the reaping to a background thread.
 * Separate helpers flush a file system, find a hardware address, read an address from a text file
 * and tell the edition.
 */
#include "corelib/utils/filesystem.h"
#include "frameworklib/core/system/process.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/system/text_utils.h"

extern char** environ;

namespace {

// Guards actionRunner, which one thread may replace while another carries out an action.
std::mutex runnerMutex;
SystemActionRunner actionRunner;
// -1 means no override, 0 forces the answer false and 1 forces it true.
std::atomic<int> embeddedOverride{-1};

std::int32_t systemSource() {
    static std::int32_t id = EventLogger::Instance().RegisterSource("System");
    return id;
}

// Builds text for the log only; the programs get the argument list itself. Quotes make empty
// arguments and those with spaces visible.
std::string joined(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& a : arguments) {
        if (!out.empty()) out += ' ';
        bool quote = a.empty() || a.find(' ') != std::string::npos;
        out += quote ? "\"" + a + "\"" : a;
    }
    return out;
}

// A child ended by a signal gives 128 plus the signal number, as shells do: SIGKILL (9) becomes
// 137.
std::int32_t exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kRunProcessFailed;
}

// True once the child has ended and status is filled. With WNOHANG a child that still runs gives
// false at once; a wait interrupted by a signal is repeated.
bool reap(pid_t pid, int& status, int options) {
    for (;;) {
        pid_t r = waitpid(pid, &status, options);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Carries out (or only records) a system action.
std::int32_t systemAction(const std::vector<std::string>& arguments) {
    EventLogger::Instance().Printf(systemSource(), "System action: %s", joined(arguments).c_str());
    // The runner is copied under the lock and called after its release, so a slow runner blocks
    // nobody and may itself call SetSystemActionRunner.
    SystemActionRunner runner;
    {
        std::lock_guard lock(runnerMutex);
        runner = actionRunner;
    }
    if (runner) return runner(arguments);
    const char* allow = std::getenv("QV_ALLOW_SYSTEM_ACTIONS");
    if (!allow || std::strcmp(allow, "1") != 0) {
        EventLogger::Instance().Printf(systemSource(), "System action recorded only (QV_ALLOW_SYSTEM_ACTIONS not set)");
        // Reports success, so callers go on through their remaining steps as if the action had
        // been carried out.
        return 0;
    }
    return RunProgram(arguments, true);
}

// Counts the leading one bits and accepts the mask only if nothing but zeros follows. 0xFFFFFF00
// gives 24; 0xFF00FF00 stops at 8 with ones left over and gives -1. The test for 32 comes first
// because shifting a 32-bit value by 32 is undefined.
int prefixLength(std::uint32_t mask) {
    int bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits))) ++bits;
    return (bits == 32 || (mask << bits) == 0) ? bits : -1;
}

}  // namespace

// Blanks and tabs separate arguments outside quotes, and \" stands for a plain quote character;
// other backslashes stay as they are. The flag any records that an argument has begun even if it
// holds no characters, so a "b c" "" gives three arguments, the last one empty. A quote left open
// runs to the end of the line.
std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> out;
    std::string current;
    bool inQuotes = false, any = false;
    for (std::size_t i = 0; i < commandLine.size(); ++i) {
        char c = commandLine[i];
        if (c == '\\' && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
            current += '"';
            any = true;
            ++i;
        } else if (c == '"') {
            inQuotes = !inQuotes;
            any = true;
        } else if ((c == ' ' || c == '\t') && !inQuotes) {
            if (any) out.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) out.push_back(current);
    return out;
}

std::int32_t RunProcess(const std::string& commandLine, bool wait) {
    return RunProgram(SplitCommandLine(commandLine), wait);
}

// Returns the child's exit code when it waits, and 0 right after the start when it does not; the
// timeout counts only when waiting. An empty list or empty program name fails before anything is
// started.
std::int32_t RunProgram(const std::vector<std::string>& arguments, bool wait,
                        std::optional<std::chrono::milliseconds> timeout, const std::string& folder) {
    if (arguments.empty() || arguments[0].empty()) return kRunProcessFailed;
    // argv needs writable, null-terminated strings. The pointers go into copy, so copy must not
    // change until the spawn is done.
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads end of file at once instead of sharing our standard input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A detached child: its own process group, so a console signal to us does not reach it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, copy[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return kRunProcessFailed;

    if (!wait) {
        // Reaped when it ends, so no zombie is left behind.
        std::thread([pid] {
            int status = 0;
            reap(pid, status, 0);
        }).detach();
        return 0;
    }
    int status = 0;
    if (!timeout) {
        if (!reap(pid, status, 0)) return kRunProcessFailed;
        return exitCodeOf(status);
    }
    auto deadline = std::chrono::steady_clock::now() + *timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // The child is checked before the deadline, so one that has already ended still returns
        // its code even with a timeout of zero.
        if (reap(pid, status, WNOHANG)) return exitCodeOf(status);
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
        // The pause doubles from 1 ms up to 50 ms: short programs are noticed quickly and long
        // ones cost little polling.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    // Waits without WNOHANG, so the killed child is collected before the return and leaves no
    // zombie.
    reap(pid, status, 0);
    return kRunProcessTimedOut;
}

// An empty runner brings back the default handling, where the environment variable decides.
void SetSystemActionRunner(SystemActionRunner runner) {
    std::lock_guard lock(runnerMutex);
    actionRunner = std::move(runner);
}

// Checks the input completely before the first step is run, so bad values change nothing. The
// address "dhcp" starts a DHCP client and leaves mask and gateway unused. True means that each
// step returned 0, which also holds when the steps were only recorded.
bool SetAdapterAddress(const std::string& adapter, const std::string& address, const std::string& mask,
                       const std::string& gateway) {
    auto& log = EventLogger::Instance();
    // Interface names never hold blanks or slashes on Linux; anything else would reach another device.
    bool nameOk = !adapter.empty() && adapter.size() < IFNAMSIZ && adapter[0] != '-' &&
                  std::all_of(adapter.begin(), adapter.end(), [](unsigned char c) {
                      return c > ' ' && c < 0x7f && c != '/' && c != '"' && c != '\'';
                  });
    if (!nameOk) {
        log.Printf(systemSource(), "SetAdapterAddress: invalid adapter name '%s'", adapter.c_str());
        return false;
    }
    std::vector<std::vector<std::string>> steps;
    if (address == "dhcp") {
        steps.push_back({"dhclient", "-nw", adapter});
    } else {
        int prefix = IsValidIPv4(mask) ? prefixLength(ParseIPv4(mask.c_str())) : -1;
        bool gatewayOk = gateway.empty() || IsValidIPv4(gateway);
        if (!IsValidIPv4(address) || prefix < 0 || !gatewayOk) {
            log.Printf(systemSource(), "SetAdapterAddress: invalid address '%s' mask '%s' gateway '%s'", address.c_str(),
                       mask.c_str(), gateway.c_str());
            return false;
        }
        // Old addresses go first, so the new one ends up alone. The route comes last because its
        // gateway is normally reachable only through the new address.
        steps.push_back({"ip", "addr", "flush", "dev", adapter});
        steps.push_back({"ip", "addr", "add", address + "/" + std::to_string(prefix), "dev", adapter});
        if (!gateway.empty() && ParseIPv4(gateway.c_str()) != 0)
            steps.push_back({"ip", "route", "replace", "default", "via", gateway, "dev", adapter});
    }
    // The first failing step ends the sequence; the steps before it are not undone.
    for (const auto& step : steps) {
        std::int32_t code = systemAction(step);
        if (code != 0) {
            log.Printf(systemSource(), "SetAdapterAddress: '%s' failed (%d)", joined(step).c_str(), code);
            return false;
        }
    }
    return true;
}

// Any mode without the EWX_REBOOT bit powers the machine off.
bool ShutdownSystem(std::uint32_t mode) {
    std::vector<std::string> command = {"systemctl", (mode & EWX_REBOOT) ? "reboot" : "poweroff"};
    if (mode & EWX_FORCE) command.push_back("--force");
    std::int32_t code = systemAction(command);
    if (code != 0) {
        EventLogger::Instance().Printf(systemSource(), "ShutdownSystem(%u) failed (%d)", mode, code);
        return false;
    }
    return true;
}

// Builds the "@seconds.milliseconds" form that date reads as time since 1970. The padding to three
// digits matters: 7 ms must become ".007", as ".7" would mean 700 ms. If error is given, it
// receives the exit code, 0 on success.
bool SetSystemClock(std::int64_t utcSeconds, int milliseconds, std::int32_t* error) {
    char when[40];
    std::snprintf(when, sizeof when, "@%lld.%03d", static_cast<long long>(utcSeconds), milliseconds);
    std::int32_t code = systemAction({"date", "-u", "-s", when});
    if (code != 0) EventLogger::Instance().Printf(systemSource(), "SetSystemClock(%s) failed (%d)", when, code);
    if (error) *error = code;
    return code == 0;
}

bool RequestReboot() { return ShutdownSystem(EWX_REBOOT | EWX_FORCE); }
bool RequestShutdown() { return ShutdownSystem(EWX_SHUTDOWN | EWX_FORCE); }

// syncfs writes out the whole file system that holds the path, so any file or folder on it that
// can be opened will do.
bool FlushVolume(const std::string& path) {
    std::string target = path;
    std::replace(target.begin(), target.end(), '\\', '/');
    // A bare drive ("C:", "C:/") names the data root, which is the working folder here.
    if (target.size() >= 2 && target[1] == ':' && (target.size() == 2 || target == target.substr(0, 2) + "/"))
        target = ".";
    int fd = ::open(target.empty() ? "." : target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

bool GetFileVersionText(const std::string& file, std::string& text) {
    // Programs here carry no version resource.
    text.clear();
    return false;
}

// Returns the last four bytes of the hardware address, so 00:11:22:33:44:55 gives 0x22334455, and
// 0 if no adapter fits. A name ending in '*' matches by its beginning, and "*" alone matches any
// name. Only adapters that also have an IPv4 address count.
std::uint32_t GetAdapterMac(const std::string& name, std::string* foundName) {
    std::string wanted = name.substr(0, 63);
    bool prefix = !wanted.empty() && wanted.back() == '*';
    if (prefix) wanted.pop_back();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    // getifaddrs gives a separate entry per address, so the names with IPv4 are gathered first and
    // the AF_PACKET entries, which hold the hardware address, are checked against them.
    std::vector<std::string> ipv4;
    for (ifaddrs* a = list; a; a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) ipv4.emplace_back(a->ifa_name);
    std::uint32_t result = 0;
    for (ifaddrs* a = list; a && result == 0; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
        std::string adapterName = a->ifa_name;
        if (std::find(ipv4.begin(), ipv4.end(), adapterName) == ipv4.end()) continue;
        bool match = prefix ? adapterName.compare(0, wanted.size(), wanted) == 0 : adapterName == wanted;
        if (!match) continue;
        auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (link->sll_halen < 6) continue;
        result = (std::uint32_t(link->sll_addr[2]) << 24) | (std::uint32_t(link->sll_addr[3]) << 16) |
                 (std::uint32_t(link->sll_addr[4]) << 8) | std::uint32_t(link->sll_addr[5]);
        if (foundName) *foundName = adapterName;
    }
    freeifaddrs(list);
    return result;
}

std::uint32_t ReadAddressAfterKey(const std::string& file, const std::string& key) {
    if (key.empty()) return 0;
    std::string text;
    if (!qv::utils::read_file(file, text)) return 0;
    auto it = std::search(text.begin(), text.end(), key.begin(), key.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    if (it == text.end()) return 0;
    std::string value(it + static_cast<std::ptrdiff_t>(key.size()), text.end());
    auto stop = value.find_first_of("/\\\"'");
    if (stop != std::string::npos) value.resize(stop);
    return ParseIPv4(value.c_str());
}

// Without an override the answer is false.
bool IsEmbeddedEdition() {
    int forced = embeddedOverride.load();
    return forced >= 0 ? forced == 1 : false;
}

void SetEmbeddedEditionOverride(std::optional<bool> embedded) {
    embeddedOverride.store(embedded ? (*embedded ? 1 : 0) : -1);
}
