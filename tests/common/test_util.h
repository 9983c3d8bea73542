#pragma once
// Small helpers shared by the test suites: temporary folders and running reference tools.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace qvtest {

// Polls until the condition holds; false when the limit passes first.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A fresh folder under the system temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct CommandResult {
    int exitCode = -1;
    std::string output;
};

// A peer program talks to the servers of the test's process over sockets, which the thread sanitizer takes for
// one hand-over point of the process's threads; it cannot follow the order through the peer itself. The test
// passes a datagram through a socket of its own before a peer starts and after it ends, so that what the test
// wrote before the peer's requests, and reads after their answers, is ordered with the server threads as the
// requests order it in fact.
inline void passSocketHandOver() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name of this process and thread: nothing is left in the file system.
    const std::string name = "qvtest-handover-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
    name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    char byte = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&address), length) == 1)
        (void)::recv(fd, &byte, 1, 0);
    ::close(fd);
}

// Runs a shell command and returns its exit code and standard output.
inline CommandResult run(const std::string& command) {
    CommandResult r;
    passSocketHandOver();
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
    int status = pclose(p);
    passSocketHandOver();
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the file ends a line: what another process writes with a shell's echo or a print is then whole, where a
// redirection's empty file, or a line half written, would be read too early.
inline bool lineEnded(const std::filesystem::path& path) {
    const std::string text = readFile(path);
    return !text.empty() && text.back() == '\n';
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same n bytes for the same seed, so a failing case can be run again.
inline std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

}  // namespace qvtest

// The seconds a long test takes on 8 cores, named in its body or fixture, for ctest to start it among the first
// on a fresh build (tests/test_costs.py reads it where the test is defined); it does nothing when the test runs.
// A test that starts a whole machine needs none: it costs by its kind.
#define QVTEST_COST(seconds) static_assert((seconds) > 0, "a test's cost is a number of seconds")
