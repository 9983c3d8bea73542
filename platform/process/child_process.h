#pragma once
// A program run as a child process, as the controller runs its console tools: standard output and standard
// error on one pipe the parent reads, standard input on a second pipe, the child in a session of its own (no
// controlling terminal), and nothing else of the parent's inherited. Each argument reaches the child as it is,
// blanks and all.
//
//   qv::process::ChildProcess tool;
//   if (!tool.start("/opt/printer/PelorFlash", {"PelorFlash", "-node=103", file})) ...;
//   for (char c; tool.readByte(c);) ...;
//   int code = tool.wait();
#include <string>
#include <vector>

namespace qv::process {

class ChildProcess {
public:
    ChildProcess() = default;
    // Closes the pipes; a child still running is waited for, so none is left behind.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the name the program sees; folder, when given, is its working folder. False when the pipes
    // cannot be made or the program cannot start.
    bool start(const std::string& program, const std::vector<std::string>& argv, const std::string& folder = {});
    // The next byte of the child's output; false once the output has ended.
    bool readByte(char& c);
    // Waits for the child to end: its exit code, 128 + the signal that ended it, or -1 without a child.
    int wait();
    // The child's process id (its process group and session have the same number); -1 without a child.
    int pid() const { return pid_; }

private:
    void closeAll();

    int pid_ = -1;
    int output_ = -1;  // read end of the output pipe
    int input_ = -1;   // write end of the input pipe
};

// Where a program named without a folder is found: beside this program first, then along PATH; empty when
// it is nowhere (or not executable).
std::string FindProgram(const std::string& name);

}  // namespace qv::process
