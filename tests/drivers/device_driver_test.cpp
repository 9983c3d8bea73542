// The start recipe of the VZB boards on the driver base, against a small board model on the stepped bus.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "drivers/device_driver.h"
#include "sim/devices/device_model.h"
#include "sim/devices/dictionary_text.h"
#include "sim/devices/stepped/stepped_bus.h"
#include "lxm32_fixture.h"
#include "test_util.h"

namespace {

// Starts at 1010 and gains 10 on each call, across all cases, so a wait measured on this clock
// runs out after a few calls even though noSleep returns at once.
std::time_t pastRestartDelay() {
    static std::time_t t = 1000;
    return t += 10;
}
void noSleep(std::uint32_t) {}

class Board : public DeviceDriver {
public:
    // The config pointer is kept, not copied, so the string has to outlive the board; here it is a
    // literal from the case table.
    explicit Board(const char* config) : DeviceDriver("Board", 3), config_(config) {
        CreateBusNode("ixxat_can:9", accdev::kNodeGuarded, {8}, "VZB196");
    }
    int InitDevice() override {
        // The row with index 0 closes the table. The 7 is what a case reads back from 0x2001 when
        // the defaults were written.
        static const ACC_SDO_ROW defaults[] = {{0x2001, 0, 2, nullptr, 7, nullptr}, {0, 0, 0, nullptr, 0, nullptr}};
        // 999 is the version the "exempt board" case reports: its file 1000 is newer, yet the
        // start is expected to end in InitOk instead of InitRestart.
        return RunVzbInit({"VZ196", "VZB196", false, {999, 0}, defaults, nullptr, config_});
    }

private:
    const char* config_;
};

}  // namespace

TEST(VzbInit, IdentifiesUpdatesAndConfigures) {
    struct Case {
        const char* name;
        const char* deviceName;
        const char* version;
        const char* updateFile;  // in "Updates"; null: none
        const char* config;      // "ConfigFile"; written when it is "board.ccr"
        int result;
        const char* identification;
        // The model starts with 0 here, so 0 means the start ended before the defaults. A missing
        // configuration file still expects 7, because the defaults go out first.
        std::uint64_t defaultWritten;
    };
    const Case cases[] = {
        {"plain start", "VZ196 motor board", "0107", nullptr, "", qvfdrv::InitOk, "VZB196 V0107", 7},
        {"another board", "VZ183 level board", "0107", nullptr, "", qvfdrv::InitMismatch, "", 0},
        {"newer firmware", "VZ196 motor board", "0107", "VZB196-108.mhx", "", qvfdrv::InitRestart, "VZB196 V0107", 0},
        {"older firmware", "VZ196 motor board", "0107", "VZB196-106.mhx", "", qvfdrv::InitOk, "VZB196 V0107", 7},
        {"exempt board", "VZ196 motor board", "0999", "VZB196-1000.mhx", "", qvfdrv::InitOk, "VZB196 V0999", 7},
        {"configuration file", "VZ196 motor board", "0107", nullptr, "board.ccr", qvfdrv::InitOk, "VZB196 V0107", 7},
        {"missing configuration", "VZ196 motor board", "0107", nullptr, "none.ccr", qvfdrv::InitMissingConfig,
         "VZB196 V0107", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir;
        const auto previous = std::filesystem::current_path();
        // "Updates" and "board.ccr" are relative paths, so the case has to run inside its own
        // temporary directory.
        std::filesystem::current_path(dir.path());
        std::filesystem::create_directories("Updates");
        // The content is the same in each case, so only the number in the file name decides: 108
        // against 0107 restarts, 106 does not.
        if (c.updateFile) std::ofstream(std::string("Updates/") + c.updateFile) << "S0030000FC\n";
        // Written in each case, so 0x2002 staying 0 shows that an unnamed file is not applied. The
        // bytes are low first: 2A,00 gives 0x002A.
        std::ofstream("board.ccr") << "0x2002, 0, 2,2A,00\n";
        FieldBus::SetClock(pastRestartDelay, noSleep);
        FieldBus::DeleteNodes();
        FieldBus::ResetError();
        {
            qv::sim::SteppedBus bus;
            std::string description = qv::sim::odtext::identity(0x191, c.deviceName);
            description += std::string("0x100A 0 str const \"") + c.version + "\"\n0x2001 0 u16 rw 0\n0x2002 0 u16 rw 0\n";
            auto model = bus.add("ixxat_can:9", qv::sim::DeviceModel::fromDescription(description, 9));
            ASSERT_TRUE(model);
            Board board(c.config);
            EXPECT_STREQ(board.node->firmwareName, "VZB196");
            EXPECT_EQ(lxm32test::startBus(&board), c.result);
            EXPECT_STREQ(board.version, c.identification);
            EXPECT_EQ(model->value(0x2001, 0), c.defaultWritten);
            EXPECT_EQ(model->value(0x2002, 0), std::strcmp(c.config, "board.ccr") ? 0u : 0x2Au);
            // The bus is stopped and its nodes dropped while board and model still exist; the next
            // case creates the same address again.
            FieldBus::Stop();
            FieldBus::DeleteNodes();
        }
        FieldBus::SetClock(nullptr, nullptr);
        std::filesystem::current_path(previous);
    }
}
