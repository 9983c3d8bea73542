#pragma once
// A gateway simulator at 2.1.1.1 and the controller's side of it, with the link's times shortened.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/gateway/acc_dev_vzb.h"
#include "automation/gateway/vzb204.h"
#include "sim/gateway/quick_timing.h"
#include "log_capture.h"
#include "sim/gateway/gateway_sim.h"

namespace gwtest {

inline void ShortTimes() {
    vzb::Timing& t = vzb::timing();
    t = gwsim::QuickTiming(1000, 300, 400);  // replies long enough for a loaded build machine
    t.firmwareReplyMs = 1000;
    t.firmwareRestartMs = 10;
    t.nodeFirmwareDelayMs = 10;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The lines one to a line, for a failure's message.
inline std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

inline std::uint32_t U32(const gwsim::Block64& b, int offset) { return vzb::u32At(b.data() + offset); }

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ShortTimes();
        VZB204::Install();
        FieldBus::ResetError();
        FieldBus::SetGatewayName(1, "GW1");
    }
    void TearDown() override {
        VZB204::DisconnectAll();
        FieldBus::DeleteNodes();
        if (sim) sim->Stop();
        for (int line = 0; line < 2; ++line) FieldBus::SetLineTopology(1, line, nullptr);
        vzb::firmwareFolders().clear();
        FieldBus::ResetError();
    }
    // Starts the simulator with nodes and makes the controller's nodes for them.
    void StartSim(gwsim::Options options = {}, std::vector<std::pair<int, int>> nodes = {{0, 5}}) {
        sim = std::make_unique<gwsim::GatewaySim>(options);
        for (auto [line, id] : nodes) sim->AddNode(line, id);
        ASSERT_TRUE(sim->Start());
        for (auto [line, id] : nodes) MakeNode(line, id);
    }
    ACC_DEV_VZB* MakeNode(int line, int id, int gateway = 1) {
        const std::string address = "pelor_vzb:" + std::to_string(gateway) + "->can" + std::to_string(line) + ":" +
                                    std::to_string(id);
        auto* node = static_cast<ACC_DEV_VZB*>(FieldBus::CreateNode(("Node" + std::to_string(id)).c_str(),
                                                                    address.c_str(), nullptr));
        EXPECT_NE(node, nullptr);
        return node;
    }
    VZB204* Gateway() { return VZB204::Find(1); }
    // Connects both links and starts the event and heartbeat threads, as the bus start does.
    void Link() {
        ASSERT_EQ(Gateway()->Connect(), vzb::Connected);
        Gateway()->StartCallbackThread();
        Gateway()->StartHeartbeatThread();
        ASSERT_TRUE(sim->WaitFor([&] { return sim->EventLinkConnected(); }, 3000));
    }

    std::unique_ptr<gwsim::GatewaySim> sim;
};

}  // namespace gwtest
