// What a device model saved survives into a new model of a later run through the store file; what it did not
// save does not.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "sim/devices/device_model.h"
#include "sim/devices/model_factory.h"
#include "sim/devices/model_store.h"
#include "test_util.h"

namespace {

std::shared_ptr<qv::sim::DeviceModel> drive() { return qv::sim::makeModel("lxm32", 11); }

std::uint32_t read32(qv::sim::DeviceModel& model, std::uint16_t index, std::uint8_t sub) {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(model.sdoRead(index, sub, bytes), 0u);
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), std::min<std::size_t>(bytes.size(), 4));
    return value;
}

}  // namespace

TEST(ModelStore, SavedValuesComeBackInTheNextRunOnly) {
    qvtest::TempDir dir;
    const std::string path = (dir / "gateway1.sim").string();
    const std::uint32_t saved = 0x4B514959, unsaved = 0x12345678;
    {
        auto model = drive();
        ASSERT_TRUE(model);
        ASSERT_EQ(model->sdoWrite(0x3001, 0x27, reinterpret_cast<const std::uint8_t*>(&saved), 4), 0u);
        model->save();
        ASSERT_EQ(model->sdoWrite(0x3001, 0x28, reinterpret_cast<const std::uint8_t*>(&unsaved), 4), 0u);
        ASSERT_TRUE(qv::sim::writeSavedValues(path, {{"0:11", model}}));
    }
    // A line of an unknown model and a malformed one are skipped; the rest still loads.
    std::ofstream(path, std::ios::app) << "1:99 0x3001 0x27 00000000\n0:11 0x3001 0x27 zz\n";
    auto next = drive();
    qv::sim::loadSavedValues(path, {{"0:11", next}});
    EXPECT_EQ(read32(*next, 0x3001, 0x27), saved);
    EXPECT_NE(read32(*next, 0x3001, 0x28), unsaved);
    next->reboot();
    EXPECT_EQ(read32(*next, 0x3001, 0x27), saved) << "lost at the next power cycle";
    // No file yet: the models keep their defaults.
    auto fresh = drive();
    qv::sim::loadSavedValues((dir / "none.sim").string(), {{"0:11", fresh}});
    EXPECT_NE(read32(*fresh, 0x3001, 0x27), saved);
}
