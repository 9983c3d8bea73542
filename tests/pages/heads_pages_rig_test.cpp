// The heads pages against a printhead-controller simulator: what the layout and voltages pages send reaches
// the boards of the heads they name, once per installed head.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>

#include "heads_on_simulator.h"
#include "netns.h"

namespace {

using namespace headstest;
using pagetest::PageBench;

std::vector<dravmaster::OpcodeRecord> recordsOf(const dravmaster::Controller& sim, int opcode) {
    std::vector<dravmaster::OpcodeRecord> out;
    for (const auto& r : sim.OpcodeLog())
        if (r.opcode == opcode) out.push_back(r);
    return out;
}

std::int32_t bits(float f) { return std::bit_cast<std::int32_t>(f); }

}  // namespace

// Pulses: each head with a port gets its colour's waveform again (a head on port 0 none); a voltage offset
// arrives as the float of opcode 27 at the head's board.
TEST(HeadsPagesRig, LayoutDownloadsAndVoltageOffsets) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5, .switches = {"-vk", "-simulator"}});
    // The program's working folder, where the inks are looked for.
    std::filesystem::create_directories("Inks");
    qvtest::writeFile("Inks/ABC.wf", qvtest::randomBytes(224, 7));
    HeadsOnSimulator heads(3);
    ASSERT_TRUE(heads.started);
    SetParmId(HeadFieldId(kHeadPortBase, 2, 0), 0);  // colour 3 not connected
    ASSERT_TRUE(bench.Show("HeadsLayout2"));
    std::vector<std::size_t> before;
    for (int b = 0; b < 3; ++b) before.push_back(heads.sim.Downloads(b).size());
    bench.Panel().DispatchCommand(306);
    ASSERT_TRUE(bench.WaitCommands(20000));
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ(heads.sim.Downloads(b).size(), before[b] + (b < 2 ? 1 : 0)) << "board " << b;

    heads.sim.ClearLog();
    SetParmId(HeadFieldId(kHeadVoltageBase, 1, 0), 2.5);
    bench.Panel().DispatchCommand(HeadFieldId(kHeadVoltageBase, 1, 0));
    ASSERT_TRUE(bench.WaitCommands(20000));
    const auto sent = recordsOf(heads.sim, 27);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].words[0], 1);
    EXPECT_EQ(sent[0].words[1], bits(2.5f));
}

// The voltages page: an offset as a float, the four sub-voltages as one 16-byte block; a row beyond the rows
// per colour is never sent.
TEST(HeadsPagesRig, VoltagesReachTheBoard) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    HeadsStateGuard guard;
    PageBench bench({.model = "12", .level = 5, .switches = {"-vk", "-simulator"}});
    HeadsOnSimulator heads(2);
    ASSERT_TRUE(heads.started);
    ASSERT_TRUE(bench.Show("HeadsVoltages"));
    heads.sim.ClearLog();
    SetParmId(HeadFieldId(kHeadVoltageBase, 0, 0), -1.25);
    bench.Panel().DispatchCommand(HeadFieldId(kHeadVoltageBase, 0, 0));
    ASSERT_TRUE(bench.WaitCommands(20000));
    const float sub[4] = {20.5f, 21.0f, 22.5f, 23.75f};
    for (int s = 0; s < 4; ++s) SetParmId(SubVoltageId(1, 0, s), sub[s]);
    bench.Panel().DispatchCommand(SubVoltageId(1, 0, 2));
    ASSERT_TRUE(bench.WaitCommands(20000));
    // Row 2 no longer exists with one row per colour, though the heads, not yet reinitialised, still know it.
    HeadsLayoutTable[0][1].port = 13;
    bench.Panel().DispatchCommand(HeadFieldId(kHeadVoltageBase, 0, 1));
    bench.Panel().DispatchCommand(SubVoltageId(0, 1, 0));
    ASSERT_TRUE(bench.WaitCommands(20000));

    const auto offsets = recordsOf(heads.sim, 27);
    ASSERT_EQ(offsets.size(), 1u);
    EXPECT_EQ(offsets[0].words[0], 0);
    EXPECT_EQ(offsets[0].words[1], bits(-1.25f));
    const auto blocks = recordsOf(heads.sim, 39);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].words[0], 1);
    float got[4];
    std::memcpy(got, &blocks[0].words[1], sizeof got);
    EXPECT_EQ(std::vector<float>(got, got + 4), std::vector<float>(sub, sub + 4));
}
