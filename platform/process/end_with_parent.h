#pragma once
// A device program that a script starts ends with that script, however the script ends (even killed), when
// QV_END_WITH_PARENT=1 is in its environment: the script then never leaves a simulator behind.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace qv::process {

// Asks for SIGTERM when the parent ends; false when the parent has already gone (the caller should end).
inline bool endWithParent() {
    const char* wanted = std::getenv("QV_END_WITH_PARENT");
    if (!wanted || std::string_view(wanted) != "1") return true;
    pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended before the request was made.
    return ::getppid() == parent && parent != 1;
}

}  // namespace qv::process
