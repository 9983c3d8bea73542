#pragma once
// A device model as a program of its own on CAN line "can0", as scripts/run starts them.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace qvtest {

class NodeProgram {
public:
    NodeProgram(const char* kind, int node) {
        const std::string program = std::string(QV_BINARY_DIR) + "/sim/devices/device_node";
        const std::string id = std::to_string(node);
        const char* argv[] = {program.c_str(), "--bus", "can0", "--node", id.c_str(), "--model", kind, nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    }
    ~NodeProgram() {
        if (!pid_) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    NodeProgram(const NodeProgram&) = delete;
    NodeProgram& operator=(const NodeProgram&) = delete;
    bool running() const { return pid_ != 0; }

private:
    pid_t pid_ = 0;
};

}  // namespace qvtest
