/*
 * Lets one process at a time hold a named lock, and gathers what is needed to start the same
 * program again. The lock lasts as long as its open descriptor: acquire keeps it, release or the
 * destructor closes it, and the kernel closes it if the process dies, so a leftover file does not
 * block a later start. programPath and processArguments return values in the form spawnProgram
 * takes.
 */
#include "platform/instance/instance.h"

#include <fcntl.h>
#include <spawn.h>
#include <csignal>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

namespace qv::platform {

InstanceLock::~InstanceLock() { release(); }

std::string InstanceLock::lockPath(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp && *tmp ? tmp : "/tmp";
    if (folder.back() != '/') folder += '/';
    std::string file = name;
    for (char& c : file)
        if (c == '/' || c == '\\') c = '_';
    return folder + file + ".lock";
}

// Any lock already held is dropped first, so after a failure nothing is held, while path_ names
// the file that was tried.
bool InstanceLock::acquire(const std::string& name) {
    release();
    path_ = lockPath(name);
    // Close-on-exec: a restarted copy must not inherit the lock of the process it replaces.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

// The file stays on disk: deleting it would let another process lock a new file of the same name
// beside a lock still held on the old one.
void InstanceLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string programPath() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink neither terminates nor reports a cut result, so a completely filled buffer counts
    // as failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::vector<std::string> processArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Each argument ends in a zero byte, so empty ones survive: "a\0\0b\0" gives "a", "" and
        // "b".
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < all.size()) args.push_back(all.substr(start));
    return args;
}

bool spawnProgram(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);
    // The new program starts with no blocked signals, whatever this one had blocked for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigemptyset(&all);
    sigaddset(&all, SIGINT);
    sigaddset(&all, SIGTERM);
    sigaddset(&all, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    // Ignored signals stay ignored across exec, so clearing the mask alone would not restore these
    // three.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}

}  // namespace qv::platform
