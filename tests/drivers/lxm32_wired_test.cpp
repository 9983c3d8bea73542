// Two LXM32 axes on the CAN line behind our CANopen master, the automation loop thread at 1 ms, one drive model
// in the test and one in the device_node program: both start, home and move at once; tshark reads the mapping and
// the controlword sequence from the recorded frames.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "automation/fieldbus.h"
#include "automation/ixxat/ixxat_master.h"
#include "automation/qvfauto.h"
#include "corelib/qv.h"
#include "drivers/lxm32.h"
#include "node_program.h"
#include "platform/canbus/can_bus.h"
#include "recording_app.h"
#include "sim/canopen/canopen_node.h"
#include "sim/devices/cia402_drive.h"
#include "test_util.h"
#include "wired_master.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::sim::Cia402Drive;

using qvtest::eventually;

// Every frame on the line into a pcap file, from a port of its own.
class Recorder {
public:
    explicit Recorder(const std::string& path) : port_(qv::canbus::openPort("can0")), pcap_(path) {
        thread_ = std::thread([this] {
            while (!stop_) {
                if (auto f = port_->receive(20ms)) pcap_.write(*f);
            }
        });
    }
    ~Recorder() {
        stop_ = true;
        port_->close();
        thread_.join();
    }

private:
    std::unique_ptr<qv::canbus::CanPort> port_;
    qv::canbus::PcapWriter pcap_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(Lxm32Wired, TwoAxesMoveTogetherOnTheLine) {
    ASSERT_TRUE(qv::initialize(0));
    qvtest::TempDir dir;
    const fs::path previous = fs::current_path();
    wiredtest::StartWiredMaster(dir);

    const std::string pcap = (dir / "line.pcap").string();
    {
        RecordingApp app;
        QVFdrv::RegisterAxisErrors();
        auto m5 = std::shared_ptr<Cia402Drive>(Cia402Drive::makeLxm32(5));
        qv::sim::CanopenNode n5("can0", m5);
        Recorder recorder(pcap);
        ASSERT_TRUE(n5.start());
        auto watch = qv::canbus::openPort("can0");
        qvtest::NodeProgram n6("lxm32", 6);
        ASSERT_TRUE(n6.running());
        // The program is on the line once it has sent its boot-up message.
        bool booted = false;
        for (auto end = std::chrono::steady_clock::now() + 20s; !booted && std::chrono::steady_clock::now() < end;)
            if (auto f = watch->receive(100ms)) booted = f->id == 0x706;
        ASSERT_TRUE(booted);
        watch.reset();

        QVFauto automation;
        automation.periodSelector = 0;  // 1 ms
        automation.startDelayMs = 0;
        std::unique_ptr<LXM32> x(LXM32::CreateLXM32M("X", 1, "ixxat_can:5", "")),
            y(LXM32::CreateLXM32M("Y", 2, "ixxat_can:6", ""));
        x->axes[0].encoderRefreshMs = y->axes[0].encoderRefreshMs = 10;
        automation.AddDevice(x.get());
        automation.AddDevice(y.get());
        ASSERT_TRUE(automation.StartLoop()) << FieldBus::GetError().code;

        // The drivers have seen the drives switched on and enabled (statusword bits 0-2) with nothing pending; the
        // statusword as the loop published it after a cycle.
        auto operationEnabled = [&] {
            return (x->node->ShownInput(0) & 0x47) == 0x07 && (y->node->ShownInput(0) & 0x47) == 0x07 && !x->IsBusy(0) &&
                   !y->IsBusy(0);
        };
        x->axes[0].power = y->axes[0].power = 1;
        EXPECT_TRUE(eventually(operationEnabled));
        x->Home(0, 6000, 60000);
        y->Home(0, 6000, 60000);
        EXPECT_EQ(QVFdrv::WaitAll({x.get(), y.get()}, 10000), 1);
        // A homing ends with the power off; as the command layer does, let it settle before the next request.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(eventually(operationEnabled));

        x->Move(0, 0, 150000, 200000, 1000000, 1000000, 0);
        y->Move(0, 0, -80000, 200000, 1000000, 1000000, 0);
        EXPECT_EQ(QVFdrv::WaitAll({x.get(), y.get()}, 10000), 1);
        EXPECT_TRUE(eventually([&] { return !x->IsBusy(0) && !y->IsBusy(0); }));
        EXPECT_EQ(m5->position(), 150000);
        EXPECT_TRUE(eventually([&] { return y->axes[0].actualPosition == -80000; }));
        EXPECT_TRUE(eventually([&] { return x->axes[0].actualPosition == 150000; }));
        EXPECT_TRUE(app.Codes().empty()) << app.Codes().front();

        automation.StopLoop();
        n5.stop();
    }
    FieldBus::DeleteNodes();
    FieldBus::SetClock(nullptr, nullptr);
    XAT_ReleaseLibrary();
    fs::current_path(previous);

    if (qvtest::run("command -v tshark >/dev/null").exitCode != 0) GTEST_SKIP() << "tshark not installed";
    // The mapping of node 5 as the drive received it.
    auto sdo = qvtest::run("tshark -r " + pcap +
                           " -d can.subdissector,canopen -Y 'can.id == 0x605 && canopen.sdo.main_idx' -T fields"
                           " -e canopen.sdo.main_idx -e canopen.sdo.sub_idx -e canopen.sdo.data.bytes 2>/dev/null");
    ASSERT_EQ(sdo.exitCode, 0);
    for (const char* row : {"0x1a00\t0x01\t10004160", "0x1a00\t0x02\t10010b30", "0x1a02\t0x02\t20006c60",
                            "0x1603\t0x01\t10004060", "0x1603\t0x03\t2000ff60", "0x1a03\t0x00\t04"}) {
        EXPECT_NE(sdo.output.find(row), std::string::npos) << row << "\n" << sdo.output.substr(0, 2000);
    }
    // The controlwords node 5 received in its fourth receive PDO, in order.
    auto pdo = qvtest::run("tshark -r " + pcap +
                           " -d can.subdissector,canopen -Y 'can.id == 0x505' -T fields -e canopen.pdo.data.bytes"
                           " 2>/dev/null");
    ASSERT_EQ(pdo.exitCode, 0);
    std::vector<int> words;
    std::istringstream lines(pdo.output);
    for (std::string line; std::getline(lines, line);) {
        line.erase(std::remove(line.begin(), line.end(), ':'), line.end());
        if (line.size() < 4) continue;
        const int word = std::stoi(line.substr(2, 2) + line.substr(0, 2), nullptr, 16);
        if (words.empty() || words.back() != word) words.push_back(word);
    }
    const std::vector<int> expected = {0x000F, 0x001F, 0x0000, 0x000F, 0x002F, 0x003F, 0x000F};
    auto it = words.begin();
    for (int w : expected) {
        it = std::find(it, words.end(), w);
        ASSERT_NE(it, words.end()) << "controlword 0x" << std::hex << w << " missing in order";
        ++it;
    }
}
