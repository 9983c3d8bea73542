/*
 * Runs one child at a time with its standard streams on pipes, and locates programs on disk. start
 * launches the child, readByte takes its merged output and error text until the end, and wait
 * collects the exit code, after which start may be used again. A positive pid_ means a child not
 * yet waited for. Read the output to its end before wait: a child facing a full pipe blocks, and
 * wait would block with it.
 */
#include "platform/process/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace qv::process {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool isProgram(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

std::string ownFolder() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

}  // namespace

// Closing the pipes first gives a child reading its input an end of file and fails its further
// writes, which helps it finish; wait still blocks until it does.
ChildProcess::~ChildProcess() {
    closeAll();
    if (pid_ > 0) wait();
}

void ChildProcess::closeAll() {
    closeFd(output_);
    closeFd(input_);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& folder) {
    // A second start before wait would overwrite pid_ and leave the first child uncollected.
    if (pid_ > 0 || arguments.empty()) return false;
    // Close-on-exec everywhere: the child gets only what the file actions give it.
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool ready = posix_spawn_file_actions_init(&actions) == 0;
    if (ready && posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        ready = false;
    }
    int spawned = -1;
    pid_t pid = -1;
    if (ready) {
        // dup2 clears close-on-exec on the copies, so just 0, 1 and 2 survive into the child while
        // the original pipe ends close.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        // A session of its own keeps terminal signals such as Ctrl+C from reaching the child.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        std::vector<char*> argv;
        // argv needs writable strings; copies must stay unchanged while its pointers are in use.
        std::vector<std::string> copies = arguments;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    // The parent keeps the output's read end and the input's write end; the output ends when the child ends.
    ::close(out[1]);
    ::close(in[0]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(in[1]);
        return false;
    }
    pid_ = pid;
    output_ = out[0];
    input_ = in[1];
    return true;
}

// End of output and a read error both close the pipe and return false; an interrupted read is
// retried.
bool ChildProcess::readByte(char& c) {
    if (output_ < 0) return false;
    for (;;) {
        ssize_t n = ::read(output_, &c, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        closeFd(output_);
        return false;
    }
}

int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // Cleared even when waitpid fails, so a process number the system reuses is not waited for
    // later.
    pid_ = -1;
    closeAll();
    if (r < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a child killed by signal 9 gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string FindProgram(const std::string& name) {
    std::string own = ownFolder();
    if (!own.empty() && isProgram(own + "/" + name)) return own + "/" + name;
    const char* env = std::getenv("PATH");
    std::string list = env ? env : "";
    std::size_t begin = 0;
    // The <= lets an empty last entry count: for "/bin:" the second round starts at 5, the list's
    // length, and tries the current folder. An unset PATH does the same.
    while (begin <= list.size()) {
        std::size_t end = list.find(':', begin);
        if (end == std::string::npos) end = list.size();
        // An empty entry is the current folder.
        const std::string folder = end > begin ? list.substr(begin, end - begin) : std::string(".");
        if (isProgram(folder + "/" + name)) return folder + "/" + name;
        begin = end + 1;
    }
    return {};
}

}  // namespace qv::process
