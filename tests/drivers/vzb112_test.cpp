// The modular I/O station: layout text, binds per module kind, per-slot PDOs, module settings at start,
// modules that are slow to start or differ from the layout.
#include "drivers/vzb112.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "automation/acc_dev.h"
#include "sim/devices/vzb112.h"
#include "stepped_board.h"

namespace {

using qv::sim::Vzb112Model;
using Kinds = std::array<std::uint8_t, 8>;

std::uint32_t g_sleptMs = 0;
void countSleep(std::uint32_t ms) { g_sleptMs += ms; }

TEST(Vzb112Layout, ParsesSlotsAndCodes) {
    struct Case {
        const char* text;
        Kinds kinds;
    };
    const std::vector<Case> cases = {
        {"1:106,2:131,3:105", {1, 4, 2, 0, 0, 0, 0, 0}},
        {"1:106,2:131,3:105,4:105", {1, 4, 2, 2, 0, 0, 0, 0}},
        {"8:107,1:105", {2, 0, 0, 0, 0, 0, 0, 3}},
        {"1:999,2:105", {0, 2, 0, 0, 0, 0, 0, 0}},      // unknown code: empty slot
        {"1:106,x:131,3:105", {1, 0, 0, 0, 0, 0, 0, 0}},  // reading stops at the first bad entry
        {"9:106,0:105,2:131", {0, 4, 0, 0, 0, 0, 0, 0}},  // slots outside 1-8 are skipped
        {"1:106", {1, 0, 0, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint8_t kinds[8];
        vzb112::ParseLayout(c.text, kinds);
        EXPECT_EQ(Kinds({kinds[0], kinds[1], kinds[2], kinds[3], kinds[4], kinds[5], kinds[6], kinds[7]}), c.kinds);
    }
}

class Vzb112Test : public SteppedBoard {
protected:
    void SetUp() override {
        SteppedBoard::SetUp();
        g_sleptMs = 0;
        drivers::SetSleep(countSleep);
    }
    void TearDown() override {
        drivers::SetSleep(nullptr);
        SteppedBoard::TearDown();
    }
    VZB112& station(const char* layout, const Kinds& fitted) {
        model_ = place("ixxat_can:1", std::make_shared<Vzb112Model>(1, fitted));
        driver_.reset(VZB112::Create("IO Module", 1, "ixxat_can:1", layout));
        EXPECT_TRUE(driver_);
        return *driver_;
    }
    std::shared_ptr<Vzb112Model> model_;
    std::unique_ptr<VZB112> driver_;
};

TEST_F(Vzb112Test, BindsFollowTheModuleKind) {
    VZB112& s = station("1:106,2:105,3:107,4:131", {1, 2, 3, 4, 0, 0, 0, 0});
    // Every slot has its PDO pair, configured or not; the monitor has one group per module.
    EXPECT_EQ(s.node->rxCount, 8);
    EXPECT_EQ(s.node->txCount, 8);
    EXPECT_EQ(s.node->rx[4].cobBase, 0x680);
    EXPECT_EQ(s.node->tx[4].cobBase, 0x780);
    EXPECT_EQ(s.node->ModuleTypes()[0], 1);
    int groups = 0;
    const IO_MAP_ROW* rows = s.GetIoMap(nullptr, nullptr);
    for (const IO_MAP_ROW* r = rows; r && r->kind; ++r) groups += r->kind == qvfdrv::kMapTitle;
    EXPECT_EQ(groups, 4);

    struct Case {
        const char* what;
        char type;  // d digital in, o digital out, a analog in, b analog out
        int slot, point;
        int byte;  // -1: not bound
        int bit;
    };
    const std::vector<Case> cases = {
        {"digital in", 'd', 1, 9, 1, 0},      {"digital in of an output module", 'd', 2, 1, -1, 0},
        {"mixed digital in", 'd', 3, 16, 1, 7}, {"digital out", 'o', 2, 16, 1, 7},
        {"digital out of an input module", 'o', 1, 1, -1, 0},
        {"analog in", 'a', 4, 2, 2, 0},       {"mixed analog in", 'a', 3, 2, 6, 0},
        {"mixed analog in 3", 'a', 3, 3, -1, 0}, {"analog in of a digital module", 'a', 1, 1, -1, 0},
        {"analog out", 'b', 4, 4, 6, 0},      {"mixed analog out", 'b', 3, 1, 4, 0},
        {"empty slot", 'd', 5, 1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh driver for each case, so that earlier binds do not show.
        FieldBus::DeleteNodes();
        VZB112& d = station("1:106,2:105,3:107,4:131", {1, 2, 3, 4, 0, 0, 0, 0});
        const int byte = c.byte < 0 ? 0 : c.byte;
        if (c.type == 'd') {
            ImageVar<std::uint8_t> v = 0;
            d.BindDigitalInput(c.slot, c.point, &v);
            if (c.byte >= 0) d.in[c.slot - 1][byte] = static_cast<std::uint8_t>(1u << c.bit);
            else std::memset(d.in, 0xFF, sizeof d.in);
            d.CopyInputs();
            EXPECT_EQ(v, c.byte >= 0 ? 1 : 0);
        } else if (c.type == 'o') {
            ImageVar<std::uint8_t> v = 1;
            d.BindDigitalOutput(c.slot, c.point, &v);
            d.CopyOutputs();
            std::uint8_t expected[8][8] = {};
            if (c.byte >= 0) expected[c.slot - 1][byte] = static_cast<std::uint8_t>(1u << c.bit);
            EXPECT_EQ(std::memcmp(d.out, expected, sizeof expected), 0);
        } else if (c.type == 'a') {
            ImageVar<std::int16_t> v = 0;
            d.BindAnalogInput(c.slot, c.point, &v);
            if (c.byte >= 0) d.in[c.slot - 1][byte] = 0x34, d.in[c.slot - 1][byte + 1] = 0x12;
            else std::memset(d.in, 0x11, sizeof d.in);
            d.CopyInputs();
            EXPECT_EQ(v, c.byte >= 0 ? 0x1234 : 0);
        } else {
            ImageVar<std::int16_t> v = 0x1234;
            d.BindAnalogOutput(c.slot, c.point, &v);
            d.CopyOutputs();
            std::uint8_t expected[8][8] = {};
            if (c.byte >= 0) expected[c.slot - 1][byte] = 0x34, expected[c.slot - 1][byte + 1] = 0x12;
            EXPECT_EQ(std::memcmp(d.out, expected, sizeof expected), 0);
        }
    }
}

TEST_F(Vzb112Test, ModuleSettingsAtStart) {
    VZB112& s = station("1:106,2:131,3:105", {1, 4, 2, 0, 0, 0, 0, 0});
    s.SetValues("DO Keep Last On Error", nullptr, 0, 16);
    s.SetValues("AI Threshold", nullptr, 2, 3, 40);
    s.SetValues("D Refresh", nullptr, 1, 20);
    EXPECT_TRUE(startBus());
    ASSERT_EQ(s.InitDevice(), 0);
    EXPECT_EQ(std::string(s.version), "VZB112 V0102");
    // The cleared bit is in every module record; only the output module sends it.
    for (int slot = 1; slot <= 8; ++slot) EXPECT_EQ(s.module(slot).errorMask, 0x7FFF);
    ExpectGolden("vzb112_init.trace", model_->sdoTrace());
    EXPECT_EQ(g_sleptMs, 0u);
}

TEST_F(Vzb112Test, SlowModulesAreAwaitedWithALimit) {
    VZB112& s = station("1:106,2:131,3:105", {1, 4, 2, 0, 0, 0, 0, 0});
    EXPECT_TRUE(startBus());
    model_->holdNotReady(2, 3);
    ASSERT_EQ(s.InitDevice(), 0);
    EXPECT_EQ(g_sleptMs, 300u);
    EXPECT_EQ(s.reportedKind(2), 4);

    // A module that never gets ready fails the start after the limit, before anything is configured.
    g_sleptMs = 0;
    model_->clearSdoWrites();
    model_->holdNotReady(3, -1);
    EXPECT_EQ(s.InitDevice(), qvfdrv::InitFailed);
    EXPECT_EQ(g_sleptMs, vzb112::kNotReadyLimitMs);
    EXPECT_TRUE(model_->sdoWrites().empty());
}

TEST_F(Vzb112Test, ModuleOfAnotherKindThanTheLayoutIsRefused) {
    struct Case {
        const char* what;
        Kinds fitted;
        int result;
    };
    const std::vector<Case> cases = {
        {"analog module where the layout has digital outputs", {1, 4, 4, 0, 0, 0, 0, 0}, qvfdrv::InitFailed},
        {"module missing", {1, 4, 0, 0, 0, 0, 0, 0}, qvfdrv::InitFailed},
        {"extra module in an empty slot", {1, 4, 2, 1, 0, 0, 0, 0}, qvfdrv::InitOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        station("1:106,2:131,3:105", c.fitted);
        // The bus start initialises the station.
        EXPECT_EQ(FieldBus::Start(nullptr), c.result == 0);
        // Nothing is configured by a kind the binds do not follow; the extra module is left alone.
        for (const auto& w : model_->sdoWrites()) {
            EXPECT_NE(w.index, 0x2024);
            if (c.result != 0) { EXPECT_LT(w.index, 0x2000); }
        }
        TearDown();
        SetUp();
    }
}

}  // namespace
