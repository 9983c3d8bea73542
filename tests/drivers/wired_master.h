#pragma once
// Our CANopen master on a CAN line in a test's temporary folder: the master's libraries linked in beside the
// program, the line's folder there, a field-bus clock that never waits. The tests that drive simulated devices
// on the line share it.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <stdlib.h>

#include "automation/fieldbus.h"
#include "automation/ixxat/ixxat_master.h"
#include "test_util.h"

namespace wiredtest {

inline std::time_t fakeNow() {
    static std::atomic<std::time_t> t{1000};
    return t += 10;
}
inline void fakeSleep(std::uint32_t) {}

// Makes dir the working folder (the caller puts the previous one back) and registers the master there.
inline void StartWiredMaster(const qvtest::TempDir& dir) {
    namespace fs = std::filesystem;
    const fs::path masterDir = fs::path(QV_BINARY_DIR) / "platform/canopen_master";
    fs::current_path(dir.path());
    ::setenv("QV_CANBUS_DIR", dir.str().c_str(), 1);
    for (const char* file : {"cop40un6.so", "XatCOP50-64.so", "XatCOP60-64.so"})
        fs::create_symlink(masterDir / file, dir.path() / file);
    XAT_SetProgramPath((dir.path() / "ORUfw64").string());
    XAT_SetRetrySleep([](std::uint32_t) {});
    FieldBus::SetClock(fakeNow, fakeSleep);
    FieldBus::DeleteNodes();
    FieldBus::ResetError();
    XAT_Register();
}

}  // namespace wiredtest
