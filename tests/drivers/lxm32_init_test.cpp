// Initialisation of an LXM32 against the drive model: identification, PDO mapping, dictionary download with
// save and warm start, the limits of the drive's command polls, and a golden trace of what the driver writes.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lxm32_fixture.h"

using lxm32test::Lxm32Bench;
using qv::sim::Cia402Drive;

namespace {

const char* const kConfig =
    "// drive parameters\n"
    "0x3006, 62, 2,05,00\n"
    "0x6083, 0, 4,40,42,0F,00\n";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// A drive holding another dictionary gets the file, saves it, warm-starts; the next start finds it in place.
TEST(Lxm32Init, DictionaryDownloadRestartsOnceThenStartGoesOn) {
    Lxm32Bench b("", "OLD");
    b.writeFile("DeviceConfigs/X32.ccr", kConfig);
    b.driver->Set("ConfigFile", "DeviceConfigs/X32.ccr", 0);
    b.driver->axes[0].encoderRefreshMs = 5;

    EXPECT_EQ(b.start(), qvfdrv::InitRestart);
    EXPECT_STREQ(b.driver->version, "LXM32M PR12.50 V02.01.07");
    EXPECT_EQ(b.driver->motorType(), "BMI1002P16A");

    const std::string golden = std::string(QV_TEST_DIR) + "/lxm32_init.trace";
    const std::string trace = b.model->sdoTrace();
    if (std::getenv("QV_UPDATE_GOLDEN")) std::ofstream(golden) << trace;
    EXPECT_EQ(trace, readFile(golden)) << "the driver's configuration writes changed";

    // The drive answered the warm start and is silent until its boot-up: no SDO of a start too early gets through.
    EXPECT_TRUE(b.drive->restarting());
    b.stepper.advanceUs(2'000);
    b.bus.step(b.stepper.nowUs());
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(b.model->sdoRead(0x1000, 0, bytes), qv::sim::sdoabort::kNoAnswer);
    const std::uint8_t limit[2] = {0x10, 0x00};
    EXPECT_EQ(b.model->sdoWrite(0x3011, 0x0C, limit, 2), qv::sim::sdoabort::kNoAnswer);
    b.stepper.advanceUs(Cia402Drive::kWarmStartUs - 12'000);
    b.bus.step(b.stepper.nowUs());
    EXPECT_TRUE(b.drive->restarting());
    EXPECT_EQ(b.drive->warmStarts(), 0);
    b.stepper.advanceUs(20'000);
    b.bus.step(b.stepper.nowUs());
    EXPECT_FALSE(b.drive->restarting());
    EXPECT_EQ(b.drive->warmStarts(), 1);
    EXPECT_EQ(b.drive->storedDictionaryName(), "X32");
    EXPECT_EQ(b.model->value(0x3006, 0x3E), 5u);  // the file's value survived the restart

    b.model->clearSdoWrites();
    EXPECT_EQ(b.start(), qvfdrv::InitOk);
    EXPECT_EQ(b.model->sdoTrace().find("0x3004,"), std::string::npos) << "no second download";
    EXPECT_EQ(b.model->value(0x1803, 3), 100u);  // IOM inhibit 10 ms
    EXPECT_EQ(b.model->value(0x1802, 3), 50u);   // encoder refresh 5 ms
    b.power();
}

TEST(Lxm32Init, StartCases) {
    struct Case {
        const char* name;
        const char* storedName;
        const char* configFile;  // null: none set
        bool writeFile;
        bool saveNeverEnds;
        int result;
        bool saved;
    };
    const Case cases[] = {
        {"same dictionary", "X32", "DeviceConfigs/X32.ccr", true, false, qvfdrv::InitOk, false},
        {"missing file", "OLD", "DeviceConfigs/X32.ccr", false, false, qvfdrv::InitMissingConfig, false},
        {"no config file", "OLD", nullptr, false, false, qvfdrv::InitOk, false},
        {"save never ends", "OLD", "DeviceConfigs/X32.ccr", true, true, qvfdrv::InitFailed, false},
        {"path without folder", "X32", "X32.ccr", true, false, qvfdrv::InitRestart, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lxm32Bench b("", c.storedName);
        if (c.writeFile) b.writeFile(c.configFile, kConfig);
        if (c.configFile) b.driver->Set("ConfigFile", c.configFile, 0);
        if (c.saveNeverEnds) b.model->stickBits(0x3004, 0x01, 0xFFFF, 1);
        const std::int64_t before = b.stepper.nowUs();
        EXPECT_EQ(b.start(), c.result);
        EXPECT_EQ(b.model->sdoTrace().find("0x3004,1,") != std::string::npos, c.saved || c.saveNeverEnds);
        if (c.saveNeverEnds) {
            // Given up after the poll limit, in simulated time.
            EXPECT_GE(b.stepper.nowUs() - before, std::int64_t{lxm32::kCommandPollLimitMs} * 1000);
            EXPECT_LT(b.stepper.nowUs() - before, std::int64_t{lxm32::kCommandPollLimitMs + 5000} * 1000);
        }
    }
}

// The motor map picks the configuration file by the motor the drive reports; the first entry for a type wins.
TEST(Lxm32Init, MotorTypeSelectsConfigFile) {
    Lxm32Bench b("", "A");
    b.writeFile("DeviceConfigs/B.ccr", kConfig);
    b.driver->Set("ConfigFile:BMI1002P16A", "DeviceConfigs/B.ccr", 0);
    b.driver->Set("configfile:BMI1002P16A", "DeviceConfigs/missing.ccr", 0);
    b.driver->Set("ConfigFile:BMI0703P16A", "DeviceConfigs/missing.ccr", 0);
    EXPECT_EQ(b.start(), qvfdrv::InitRestart);
    b.stepper.advanceUs(Cia402Drive::kWarmStartUs + 10'000);
    b.bus.step(b.stepper.nowUs());
    EXPECT_EQ(b.drive->storedDictionaryName(), "B");
}

TEST(Lxm32Init, OptionsChangeMappingAndMonitorRows) {
    struct Case {
        const char* options;
        std::uint32_t rpdo3First, rpdo1First;
        bool accInMap, posRegInMap, analogOutMapped;
    };
    const Case cases[] = {
        {"", 0x60830020, 0x300B0C10, true, false, false},
        {"EnableAnticipation", 0x300B0820, 0x300B0C10, false, true, false},
        {"EnableIOManalogOUT", 0x60830020, 0x304F2410, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Lxm32Bench b(c.options);
        EXPECT_EQ(b.start(), qvfdrv::InitOk);
        EXPECT_EQ(b.model->value(0x1602, 1), c.rpdo3First);
        EXPECT_EQ(b.model->value(0x1600, 1), c.rpdo1First);
        EXPECT_EQ(b.model->value(0x1A03, 0), 4u);
        EXPECT_EQ(b.driver->FindIoPoint("Acceleration", qvfdrv::OutputSection) != 0, c.accInMap);
        EXPECT_EQ(b.driver->FindIoPoint("PosReg 1", qvfdrv::OutputSection) != 0, c.posRegInMap);
        EXPECT_EQ(b.model->mappingFaults(), 0);
        // Without anticipation the ramps travel in the PDO and are never written by SDO.
        b.power();
        b.home();
        EXPECT_EQ(b.model->sdoTrace().find("0x6083,") != std::string::npos, c.posRegInMap);
    }
}
