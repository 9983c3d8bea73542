#pragma once
// One running copy of a program (a lock file held with flock) and starting the program again.
#include <string>
#include <vector>

namespace qv::platform {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock of name; false when another process holds it (or the lock file cannot be made).
    bool acquire(const std::string& name);
    void release();
    bool held() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // The lock file of name: in the temporary folder, every '/' and '\' of name turned into '_'.
    static std::string lockPath(const std::string& name);

private:
    int fd_ = -1;
    std::string path_;
};

// The running program's own file.
std::string programPath();
// The arguments the process was started with, the program name first.
std::vector<std::string> processArguments();
// Starts program with arguments (the first one is its name) and does not wait; false when it could not start.
bool spawnProgram(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace qv::platform
