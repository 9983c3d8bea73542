#pragma once
// Runs a test program inside a private network namespace of its own, with the machine-network addresses it
// needs on the loopback device. Call first thing in main(); the program re-executes itself inside.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qvtest {

// addresses: CIDR texts such as "2.1.1.1/32". Returns inside the namespace; never returns on failure.
inline void EnterPrivateNetwork(int argc, char** argv, const std::vector<std::string>& addresses) {
    if (std::getenv("QV_NETNS_INSIDE")) return;
    setenv("QV_NETNS_INSIDE", "1", 1);
    std::string script = "ip link set lo up";
    for (const auto& a : addresses) script += " && ip addr add " + a + " dev lo";
    script += " && exec \"$0\" \"$@\"";
    std::vector<std::string> args = {"unshare", "-rn", "--", "/bin/sh", "-c", script};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp("unshare", raw.data());
    std::perror("unshare");
    std::exit(1);
}

}  // namespace qvtest
