#pragma once
// Runs a test program inside a private network namespace of its own, with the machine-network addresses it
// needs on the loopback device. Call first thing in main(); the program re-executes itself inside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "emulator.h"
#include "test_util.h"

namespace qvtest {

// The namespace's source ports stay below the fixed ports of the controller's peers (50000 and up): a connection
// of the test's own that happened to leave from such a port would hold it in TIME_WAIT for a minute when closed, and
// a simulator started again on that port could not listen there. A test may set other source ports itself.
inline constexpr const char* kSourcePorts =
    " && { echo 32768 49999 > /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true; }";

// addresses: CIDR texts such as "2.1.1.1/32". Returns inside the namespace; never returns on failure.
inline void EnterPrivateNetwork(int argc, char** argv, const std::vector<std::string>& addresses) {
    if (std::getenv("QV_NETNS_INSIDE")) return;
    setenv("QV_NETNS_INSIDE", "1", 1);
    std::string script = "ip link set lo up";
    for (const auto& a : addresses) script += " && ip addr add " + a + " dev lo";
    script += kSourcePorts;
    script += " && exec \"$0\" \"$@\"";
    std::vector<std::string> args = {"unshare", "-rn", "--", "/bin/sh", "-c", script};
    // Under an emulator the program starts again through it.
    if (const std::string e = emulator(); !e.empty()) args.push_back(e);
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp("unshare", raw.data());
    std::perror("unshare");
    std::exit(1);
}

// The outcome of running the current test again inside a private network namespace.
struct PrivateNetworkRun {
    bool inside = false;    // this is the run inside: the test goes on
    bool available = true;  // false: this machine gives no private network namespace
    int exitCode = 0;
    std::string output;
};

// Runs the current test (this program, filtered to it) again inside a private network namespace with the given
// addresses on its loopback device, for at most limitSeconds; inside, only says so. With ownShm the run also
// gets a mount namespace with its own tmpfs on /dev/shm, so shared-memory names of parallel runs never meet.
inline PrivateNetworkRun RunTestInPrivateNetwork(const std::vector<std::string>& addresses, int limitSeconds = 400,
                                                 bool ownShm = false) {
    PrivateNetworkRun result;
    if (std::getenv("QV_NETNS_INSIDE")) {
        result.inside = true;
        return result;
    }
    const std::string unshare = ownShm ? "unshare -rnm" : "unshare -rn";
    if (run(unshare + " true 2>/dev/null").exitCode != 0) {
        result.available = false;
        return result;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    std::string self = "'" + std::filesystem::read_symlink("/proc/self/exe").string() + "'";
    if (const std::string e = emulator(); !e.empty()) self = "'" + e + "' " + self;
    std::string script = "ip link set lo up";
    for (const auto& a : addresses) script += " && ip addr add " + a + " dev lo";
    script += kSourcePorts;
    if (ownShm) script += " && mount -t tmpfs -o mode=1777 tmpfs /dev/shm";
    const auto r = run("QV_NETNS_INSIDE=1 timeout -k 10 " + std::to_string(limitSeconds) + " " + unshare + " -- /bin/sh -c '" +
                       script + " && exec \"$0\" \"$@\"' " + self + " --gtest_filter='" + filter + "' 2>&1");
    result.exitCode = r.exitCode;
    result.output = r.output;
    return result;
}

}  // namespace qvtest

// First thing in a test body: runs the test inside a private network namespace with these addresses and reports
// its result; the run inside goes on past this line.
#define QVTEST_IN_PRIVATE_NETWORK(...) QVTEST_RUN_INSIDE_(false, __VA_ARGS__)

// The same with a /dev/shm of the run's own as well: for tests that open the fixed controller ports or shared memory.
#define QVTEST_IN_PRIVATE_NAMESPACE(...) QVTEST_RUN_INSIDE_(true, __VA_ARGS__)

#define QVTEST_RUN_INSIDE_(ownShm, ...)                                                                        \
    do {                                                                                                       \
        const ::qvtest::PrivateNetworkRun netnsRun_ = ::qvtest::RunTestInPrivateNetwork({__VA_ARGS__}, 400, ownShm); \
        if (!netnsRun_.available) GTEST_SKIP() << "no private network namespace";                              \
        if (!netnsRun_.inside) {                                                                               \
            EXPECT_EQ(netnsRun_.exitCode, 0) << netnsRun_.output;                                              \
            return;                                                                                            \
        }                                                                                                      \
    } while (0)
