// The temperature board on the CAN line behind our CANopen master, the automation loop thread at 1 ms: another
// thread gives it set points one after the other while the loop sends, and every frame of the board's set-point
// PDO on the line carries one of them whole, never the low byte of one and the high byte of the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "automation/fieldbus.h"
#include "automation/ixxat/ixxat_master.h"
#include "automation/qvfauto.h"
#include "corelib/qv.h"
#include "drivers/vzb231.h"
#include "platform/canbus/can_bus.h"
#include "recording_app.h"
#include "sim/canopen/canopen_node.h"
#include "sim/devices/vzb231.h"
#include "test_util.h"
#include "wired_master.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kNode = 15;
// Set point and command go in the board's second receive PDO, the set point in its first two bytes.
constexpr std::uint32_t kSetPointCob = 0x300 + kNode;
// The two set points a thread alternates: a torn word would read 0x0000 or 0x7FFF.
constexpr std::uint16_t kSetPoints[2] = {0x00FF, 0x7F00};

}  // namespace

TEST(Vzb231Wired, EverySetPointFrameCarriesOneWholeSetPoint) {
    ASSERT_TRUE(qv::initialize(0));
    qvtest::TempDir dir;
    const fs::path previous = fs::current_path();
    wiredtest::StartWiredMaster(dir);

    std::vector<std::uint16_t> sent;
    int frames = 0;
    {
        RecordingApp app;
        auto model = std::make_shared<qv::sim::Vzb231Model>(static_cast<std::uint8_t>(kNode));
        qv::sim::CanopenNode node("can0", model);
        ASSERT_TRUE(node.start());

        // Every frame on the line, from a port of the test's own.
        auto watch = qv::canbus::openPort("can0");
        ASSERT_TRUE(watch);
        std::atomic<bool> stopWatch{false};
        std::thread watcher([&] {
            while (!stopWatch) {
                const auto f = watch->receive(20ms);
                if (!f || f->id != kSetPointCob || f->length < 2) continue;
                ++frames;
                sent.push_back(static_cast<std::uint16_t>(f->data[0] | f->data[1] << 8));
            }
        });

        QVFauto automation;
        automation.periodSelector = 0;  // 1 ms
        automation.startDelayMs = 0;
        std::unique_ptr<VZB231> board(VZB231::Create("Belt Heater", 115, "ixxat_can:15"));
        ASSERT_TRUE(board);
        automation.AddDevice(board.get());
        board->Set("SetPoint", nullptr, kSetPoints[0]);
        ASSERT_TRUE(automation.StartLoop()) << FieldBus::GetError().code;

        // As fast as a thread can: each set point stays for a fraction of a cycle.
        std::atomic<bool> stopWriter{false};
        std::thread writer([&] {
            for (unsigned i = 0; !stopWriter; ++i) board->Set("SetPoint", nullptr, kSetPoints[i & 1]);
        });
        std::this_thread::sleep_for(1500ms);
        stopWriter = true;
        writer.join();
        std::this_thread::sleep_for(50ms);
        automation.StopLoop();
        stopWatch = true;
        watcher.join();
        node.stop();
        EXPECT_TRUE(app.Codes().empty()) << app.Codes().front();
    }
    FieldBus::DeleteNodes();
    FieldBus::SetClock(nullptr, nullptr);
    XAT_ReleaseLibrary();
    fs::current_path(previous);

    // The loop sends the PDO whenever the set point changed since its last send: many frames, both values.
    EXPECT_GT(frames, 100);
    int seen[2] = {};
    std::vector<std::uint16_t> torn;
    for (std::uint16_t v : sent) {
        if (v == kSetPoints[0]) ++seen[0];
        else if (v == kSetPoints[1]) ++seen[1];
        else torn.push_back(v);
    }
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_TRUE(torn.empty()) << torn.size() << " torn set points, the first 0x" << std::hex << torn.front();
}
