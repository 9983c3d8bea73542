// Function blocks: pin words, links and masks, compiled programs, the download as the gateway records it, live
// reporting, the simulator's engine computing the blocks over links and maps, and blocks outliving their gateway.
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "automation/gateway/vzb_fb.h"
#include "gateway_fixture.h"
#include "sim/gateway/fb_engine.h"

using namespace gwtest;

// Works without a gateway: the block ids are set by hand, and pin words and links depend only on
// the block itself.
TEST(GatewayFunctionBlock, PinWordsAndLinks) {
    VZB_FB_SELECTOR selector;
    selector.blockId = 2;
    VZB_FB_DELTA delta;
    delta.blockId = 1;
    struct Case {
        VZB_FB* block;
        const char* pin;
        std::uint32_t word;
    };
    const Case cases[] = {
        {&selector, "RESULT", 0x0400002B},
        {&selector, "offset", 0x0408002A},
        {&selector, "value[5]", 0x04080C2A},
        {&delta, "alert_delta", 0x0408041A},
        {&delta, "no_such_pin", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.block->PinLinkWord(c.pin), c.word) << c.pin;

    EXPECT_TRUE(delta.Link("value2", 0x04000051));
    EXPECT_TRUE(delta.Link("VALUE1", 0x04000050));
    EXPECT_FALSE(delta.Link("nothing", 1));
    // Each mask covers one 64-bit slot. value1 is the low half and value2 the high half of the
    // first, so together they set all its bits.
    EXPECT_EQ(delta.linkMasks[0], 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(delta.linkMasks[1], 0u);
    ASSERT_EQ(delta.links.size(), 2u);
    // Links stay in the order of the calls, with byte offsets into the inputs. The failed call
    // added none.
    EXPECT_EQ(delta.links[0].offset, 4u);
    EXPECT_EQ(delta.links[1].offset, 0u);
    VZB_FB_DELTA other;
    other.Link("max_clamp", 1);
    // max_clamp is the high half of slot index 2, hence byte offset 2 x 8 + 4 = 20.
    EXPECT_EQ(other.linkMasks[2], 0xFFFFFFFF00000000ull);
    EXPECT_EQ(other.links[0].offset, 20u);
    // Clamps start open.
    EXPECT_EQ(other.Input32(3, 0), 0x80000000u);
    // Input32 counts slots from 1, so slot 3 here is linkMasks[2] above. The open clamps are the
    // smallest and the largest signed 32-bit value.
    EXPECT_EQ(other.Input32(3, 1), 0x7FFFFFFFu);
}

TEST(GatewayFunctionBlock, CompileInstructionWords) {
    struct Case {
        const char* text;
        std::vector<std::uint32_t> words;
    };
    // The low byte of a word is the ASCII code of the operator, and indexes count from 0. In
    // 0x01C2872A, 0x2A is "*", t2 puts 1 at bit 10, p3 puts 2 at bit 16 and v8 puts 7 at bit 22.
    const Case cases[] = {
        {"r1=v1+v2;", {0x0040012B}},
        {"", {}},
        {"r1=v1+v2", {}},  // no ";": nothing appended
        {"t2 = p3 * v8 ;", {0x01C2872A}},
        // The second instruction keeps the destination of the first; "f" marks operands and the program.
        {"r2=v1-v2;vf3/p1;", {0x0040052D, 0x3822052F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new block for each case, because Compile appends to the program already there.
        VZB_FB_COMPUTE block;
        EXPECT_TRUE(block.Compile(c.text));
        EXPECT_EQ(std::vector<std::uint32_t>(block.program, block.program + block.programLength), c.words);
    }
    VZB_FB_COMPUTE full;
    std::string text;
    // 64 instructions fill the program. One more is refused and leaves the existing ones as they
    // are.
    for (int i = 0; i < 64; ++i) text += "r1=v1+v2;";
    EXPECT_TRUE(full.Compile(text.c_str()));
    EXPECT_FALSE(full.Compile("r2=v3*v4;"));
    EXPECT_EQ(full.programLength, 64u);
}

TEST_F(GatewayTest, AttachNeedsAnExistingGateway) {
    VZB_FB_PID pid;
    EXPECT_FALSE(pid.Attach(1, "pid"));
    EXPECT_EQ(pid.gateway, nullptr);
    StartSim();
    EXPECT_TRUE(pid.Attach(1, "a name longer than thirty-one characters"));
    EXPECT_EQ(std::strlen(pid.name), 31u);
    EXPECT_EQ(pid.blockId, 1);
    // pid is a local and is destroyed before TearDown runs, so the gateway's list must not keep
    // its address.
    Gateway()->blocks.clear();
}

// Fixture with four blocks attached but nothing downloaded yet. Tests set links, maps and
// parameters first and then call StartAll, which writes them to the gateway.
class GatewayBlocks : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        StartSim({}, {{0, 5}});
        node = FieldBus::FindGatewayNode(1, 0, 5);
        node->AddRxPDO(&in, 0, 0);
        // The order of the Attach calls sets the ids. The selector has to come before the delta,
        // as the engine test depends on it having the lower id.
        ASSERT_TRUE(selector.Attach(1, "sel"));
        ASSERT_TRUE(delta.Attach(1, "delta"));
        ASSERT_TRUE(pid.Attach(1, "pid"));
        ASSERT_TRUE(compute.Attach(1, "calc"));
    }
    void TearDown() override {
        GatewayTest::TearDown();
    }
    ACC_DEV* node = nullptr;
    std::uint64_t in = 0;
    VZB_FB_SELECTOR selector;
    VZB_FB_DELTA delta;
    VZB_FB_PID pid;
    VZB_FB_COMPUTE compute;
};

TEST_F(GatewayBlocks, DownloadAsTheGatewayRecordsIt) {
    const std::uint32_t nodeField = 0x04000000u | 5u << 4 | 1u << 10;  // node 5, PDO 1, low 32 bits
    delta.Link("value1", nodeField);
    delta.Link("value2", selector.PinLinkWord("result"));
    delta.MapObject(0x04000050u | 1u << 19, "result");  // node 5, PDO 0, high half
    delta.parameters[4] = 3;
    compute.Compile("r1=v1+v2;r2=v3*v4;");
    ASSERT_TRUE(VZB204::StartAll());

    const auto blocks = sim->Blocks();
    ASSERT_EQ(blocks.size(), 4u);
    const auto& d = blocks.at(delta.blockId);
    EXPECT_EQ(d.type, 2u);
    // Parameters are numbered from 1 in the object index, so parameters[4] is found at 0xF00105.
    for (int i = 0; i < 11; ++i) EXPECT_EQ(d.objects.at(0xF00100u + i + 1), static_cast<std::uint32_t>(delta.parameters[i]));
    EXPECT_EQ(d.objects.at(0xF00105u), 3u);
    // Node source: line 0, node 5, PDO 1, width 32 -> word index 2 x (1 + 8 x 4) = 66.
    EXPECT_EQ(d.objects.at(0xF10101u), 0x80000000u | 32u << 16 | 66u);
    // Each link is a pair, source at 0xF101xx and target at 0xF102xx. A block has eight 32-bit
    // input words, so with id 2 its value1 is word 8 and value2 word 9.
    EXPECT_EQ(d.objects.at(0xF10201u), 0x85000000u | 32u << 16 | ((delta.blockId - 1) * 8 + 0));
    // Selector output: output flag, line 5, block 1, slot 1 -> word index 0.
    EXPECT_EQ(d.objects.at(0xF10102u), 0x80000000u | 1u << 30 | 5u << 24 | 32u << 16 | 0u);
    EXPECT_EQ(d.objects.at(0xF10202u), 0x85000000u | 32u << 16 | ((delta.blockId - 1) * 8 + 1));
    const auto maps = sim->PdoMaps();
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].first, 0xC5000000u | 32u << 16 | ((delta.blockId - 1) * 8 + 0));
    EXPECT_EQ(maps[0].second, 0xC0000000u | 32u << 16 | 65u);  // high half of PDO 0: word 1 + 2 x 8 x 4
    const auto& c = blocks.at(compute.blockId);
    EXPECT_EQ(c.objects.at(0xF00301u), compute.program[0]);
    EXPECT_EQ(c.objects.at(0xF00302u), compute.program[1]);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(blocks.at(pid.blockId).objects.count(0xF00100u + i + 1), 1u);

    // Output map entries: the PID's alert slot 4 reported, the selector's "all" entry off.
    auto outputEntry = [&](int id) {
        // Keeps the last matching request, because a later entry replaces an earlier one. Without
        // a match the block stays zeroed and the checks on byte 8 fail.
        gwsim::Block64 last{};
        for (const auto& r : sim->Requests(10))
            if (r[6] == 5 && r[7] == id && r[9] == 1) last = r;
        return last;
    };
    EXPECT_EQ(outputEntry(pid.blockId)[8], 4);
    EXPECT_EQ(outputEntry(pid.blockId)[5], 1);
    EXPECT_EQ(outputEntry(selector.blockId)[8], 255);
    EXPECT_EQ(outputEntry(selector.blockId)[5], 0);
}

TEST_F(GatewayBlocks, FailedWritesFailTheStart) {
    struct Case {
        const char* what;
        std::uint32_t failingCode;
    };
    const Case cases[] = {{"block creation", 18}, {"parameter write", 2}, {"output map", 10}, {"object map", 26}};
    // Without a mapped object there would be no object map write, and the last case would have
    // nothing to fail.
    delta.MapObject(0x04000050u, "result");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim->ClearFailures();
        sim->FailCommand(c.failingCode);
        EXPECT_EQ(Gateway()->Init(), vzb::InitCommandFailed);
        // Drops the connection so that the next case begins its Init from the start.
        Gateway()->Disconnect(false);
    }
}

TEST_F(GatewayBlocks, DeltaComputesInTheGatewayAndReportsBack) {
    ASSERT_TRUE(VZB204::StartAll());
    delta.Enable(5);
    delta.SetInput32(1, 0, 100);
    delta.SetInput32(1, 1, 30);
    VZB204::FlushGateways();
    ASSERT_TRUE(sim->WaitFor([&] { return delta.Output32(1, 0) == 70; }, 3000));
    // Only changed slots go out again.
    const std::size_t sent = sim->OutputRecords().size();
    VZB204::FlushGateways();
    // 100 - 130 gives -30. The flush before this had no change to send, so the total rises by just
    // one record, for the slot that holds both inputs.
    delta.SetInput32(1, 1, 130);
    VZB204::FlushGateways();
    ASSERT_TRUE(sim->WaitFor([&] { return static_cast<std::int32_t>(delta.Output32(1, 0)) == -30; }, 3000));
    EXPECT_EQ(sim->OutputRecords().size(), sent + 1);

    pid.parameters[0] = 1;  // integer set point
    // The blocks were downloaded by StartAll, so a parameter changed afterwards has to be sent on
    // its own.
    ASSERT_TRUE(pid.SendParameter(0));
    pid.SetSetPoint(50);
    pid.SetInput32(1, 0, 20);
    pid.SetInput32(1, 1, 1);
    float kp = 2.0f;
    std::uint32_t bits;
    // Inputs are raw 32-bit words, so the bit pattern of the float is copied; a cast would send
    // the integer 2. The result is (50 - 20) x 2 = 60.
    std::memcpy(&bits, &kp, 4);
    pid.SetInput32(3, 0, bits);
    pid.Enable(5);
    VZB204::FlushGateways();
    ASSERT_TRUE(sim->WaitFor([&] { return pid.Output32(1, 0) == 60; }, 3000));
    pid.UpdateMonitorValues();
    EXPECT_FLOAT_EQ(pid.displayValues[0], 60.0f);
    EXPECT_FLOAT_EQ(pid.displayValues[1], 20.0f);
}

TEST_F(GatewayBlocks, ReportedSlotsFindTheBlockById) {
    ASSERT_TRUE(VZB204::StartAll());
    delta.Link("value2", 0x04000051);
    gwsim::Bytes outputs = gwsim::GatewaySim::PdoRecord(5, delta.blockId, 1, 0x1234, {}, 1);
    // The low half carries 9 and the high half 5. Only value2, the high half, is linked, so just
    // the 5 is taken over.
    gwsim::Bytes inputs = gwsim::GatewaySim::PdoRecord(5, delta.blockId, 1, 0x0000000500000009ull, {}, 0);
    outputs.insert(outputs.end(), inputs.begin(), inputs.end());
    delta.SetInput32(1, 0, 77);
    ASSERT_TRUE(sim->SendPacket(outputs));
    // The input record is the second in the packet, so once it has taken effect the output record
    // has been handled too.
    ASSERT_TRUE(sim->WaitFor([&] { return delta.Input32(1, 1) == 5; }, 3000));
    EXPECT_EQ(delta.Output32(1, 0), 0x1234u);
    EXPECT_EQ(delta.Input32(1, 0), 77u);  // not linked: the controller's value stays
}

// The gateway's engine on the blocks as the controller downloaded them: a node field feeds a DELTA, its result
// a SELECTOR (a block of lower id reads it one run later), whose result is written into a node's receive PDO.
TEST_F(GatewayBlocks, EngineFollowsLinksAndMaps) {
    // PDO numbers in these words count from 0, while the engine counts from 1: index 1 is
    // requested as PDO 2, and index 3 below is written as PDO 4.
    const std::uint32_t analogIn = 16u << 21 | 16u << 14 | 1u << 10 | 5u << 4;          // node 5, PDO 1, bits 16-31
    const std::uint32_t jogSpeed = 32u << 21 | 32u << 14 | 3u << 10 | 5u << 4 | 1u;     // node 5, PDO 3, high half
    ASSERT_TRUE(delta.Link("value1", analogIn));
    delta.parameters[0] = 3;
    delta.SetInput32(1, 1, 200);
    ASSERT_TRUE(selector.Link("value[1]", delta.PinLinkWord("result")));
    ASSERT_TRUE(selector.MapObject(jogSpeed, "result"));
    selector.SetInput32(1, 0, 1);
    ASSERT_TRUE(VZB204::StartAll());
    VZB204::FlushGateways();
    ASSERT_TRUE(sim->WaitFor([&] { return sim->Blocks().at(selector.blockId).inputs[0] == 1; }, 3000));

    // A copy, so the runs below do not change the blocks held by the simulator.
    auto blocks = sim->Blocks();
    const gwsim::NodeInput input = [](int line, int node, int pdo) -> std::optional<std::uint64_t> {
        // The low 16 bits are filled with ones to show that only bits 16 to 31 reach the delta.
        if (line == 0 && node == 5 && pdo == 2) return std::uint64_t{1234} << 16 | 0xFFFF;
        return std::nullopt;
    };
    std::vector<int> changed;
    std::vector<gwsim::FieldWrite> writes;
    // The selector runs before the delta, so it sees the new result only in the second run.
    // Clearing both lists each time leaves just that run's writes.
    for (int run = 0; run < 2; ++run) {
        changed.clear();
        writes.clear();
        gwsim::RunBlocks(blocks, sim->PdoMaps(), input, run * 1000, changed, writes);
    }
    EXPECT_EQ(static_cast<std::int32_t>(blocks.at(delta.blockId).outputs[0]), 1234 * 3 - 200);
    EXPECT_EQ(static_cast<std::int32_t>(blocks.at(selector.blockId).outputs[0]), 1234 * 3 - 200);
    ASSERT_EQ(writes.size(), 1u);
    const gwsim::FieldWrite& w = writes[0];
    EXPECT_EQ(w.line, 0);
    EXPECT_EQ(w.node, 5);
    EXPECT_EQ(w.pdo, 4);
    EXPECT_EQ(w.bit, 32);
    EXPECT_EQ(w.width, 32);
    EXPECT_EQ(static_cast<std::int32_t>(w.value), 1234 * 3 - 200);
    // 1234 x 3 - 200 = 3502, which is 0xDAE. It replaces the high half and keeps the low half of
    // the PDO.
    EXPECT_EQ(gwsim::WriteField(0x1111111122222222ull, w.bit, w.width, w.value), 0x00000DAE22222222ull);
}

// A block that goes leaves its gateway's list; a gateway that goes first leaves its blocks safe to delete.
TEST_F(GatewayTest, BlocksAndTheirGatewayPartSafely) {
    StartSim();
    auto first = std::make_unique<VZB_FB_DELTA>();
    auto second = std::make_unique<VZB_FB_SELECTOR>();
    ASSERT_TRUE(first->Attach(1, "first"));
    ASSERT_TRUE(second->Attach(1, "second"));
    // Destroying a block takes it off the gateway's list, so the list never points to a dead
    // block.
    first.reset();
    ASSERT_EQ(Gateway()->blocks.size(), 1u);
    EXPECT_EQ(Gateway()->blocks[0], second.get());
    // Deleting the gateway clears the pointer in the remaining block, so the block's destructor
    // later has no gateway to sign off from.
    FieldBus::DeleteNodes();
    EXPECT_EQ(VZB204::Find(1), nullptr);
    EXPECT_EQ(second->gateway, nullptr);
    second.reset();
}
