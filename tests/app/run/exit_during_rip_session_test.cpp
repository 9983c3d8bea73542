// The program's end while a RIP control session is inside its machine call (the "local" word, which waits for the
// moves of the job printing): the exit's stop keeps the machine's units until that call has ended, then frees them.
// The machine is the program's own, built on the model's device models on stepped cycles.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "app/parameters/declare_parameters.h"
#include "app/run/kvr_program.h"
#include "automation/manual_event.h"
#include "frameworklib/core/hooks/call_log.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_wait.h"
#include "machine/machine_run.h"
#include "machine/plotter.h"
#include "machine_fixture.h"
#include "netns.h"
#include "network/http/qvfhttp.h"
#include "network/rip/control_port.h"
#include "network/rip/netw_ports.h"
#include "network/rip/netw_settings.h"
#include "network/rip/port_sessions.h"
#include "recording_app.h"
#include "state/print_engine_state.h"
#include "stepped_machine.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// Threads take the name of the thread that starts them (Linux): the RIP ports started on a thread of this name
// serve their sessions on threads of the same name, and no thread of the machine has it.
constexpr const char* kRipPortsThread = "rip ports";

bool onRipPortsThread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::strcmp(name, kRipPortsThread) == 0;
}

// Keeps the first wait of a RIP session's thread until the test lets it go, whatever the stop does meanwhile (a
// move's wait would end at the stop's abort); every other wait runs on the machine's cycles.
class SessionWaitHold : public CtrlTimeline {
public:
    explicit SessionWaitHold(CtrlTimeline& cycles) : cycles_(cycles) { SetCtrlTimeline(this); }
    ~SessionWaitHold() override {
        release_.Set();
        if (taken_) letGo_.WaitFor(10s);
        SetCtrlTimeline(&cycles_);
    }
    bool WaitUntil(const std::function<bool()>& done, int milliseconds) override {
        if (!onRipPortsThread() || taken_.exchange(true)) return cycles_.WaitUntil(done, milliseconds);
        held_.Set();
        release_.WaitFor(30s);
        // The machine the session's call goes on with.
        machineLetGo_ = &Plotter();
        const bool result = cycles_.WaitUntil(done, milliseconds);
        letGo_.Set();
        return result;
    }
    std::int64_t NowMs() override { return cycles_.NowMs(); }

    bool Held() { return held_.WaitFor(10s); }
    void Release() { release_.Set(); }
    PLOTTER* MachineLetGo() const { return machineLetGo_.load(); }

private:
    CtrlTimeline& cycles_;
    std::atomic<bool> taken_{false};
    ManualEvent held_, release_, letGo_;
    std::atomic<PLOTTER*> machineLetGo_{nullptr};
};

// A test that stops early still ends the ports and the machine, as the program's end would.
struct EndsPortsAndMachine {
    ~EndsPortsAndMachine() {
        NETW_Stop();
        QVFhttp::Stop();
        MachineDestroy();
        JobState = printengine::kJobNone;
        MachineStatusLine.Ready = false;
        MachineStatusLine.Initialising = false;
    }
};

// The RIP's connection to the control port, sending one command word.
class ControlClient {
public:
    ControlClient() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~ControlClient() { ::close(socket_); }
    bool Send(const char* word) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(kControlPort));
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        char bytes[rip::kCommandWordSize] = {};
        std::strncpy(bytes, word, sizeof bytes);
        return ::send(socket_, bytes, sizeof bytes, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof bytes);
    }

private:
    int socket_;
};

}  // namespace

TEST(ExitDuringRipSession, TheUnitsAreFreedOnlyOnceTheControlSessionsMachineCallHasEnded) {
    QVTEST_IN_PRIVATE_NETWORK();
    qvtest::TempDir dir;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        RecordingAppOf<KvrProgram> app({"-va4x"});
        app.SelectModel();
        qvtest::SteppedMachine rig(MachineModelCode);
        rig.WriteDeviceConfigs(dir.path());
        machine_test::Parameters parameters(
            {}, {},
            [] {
                DeclareApplicationParameters();
                NETW_DeclareSettings();
            },
            rig.Wiring());
        const EndsPortsAndMachine ends;
        // The program's own machine object, which its end stops and frees.
        MachinePrepare();
        PLOTTER* const machine = &Plotter();
        std::string error;
        ASSERT_TRUE(rig.Start(error)) << error;
        ASSERT_NE(machine->MotionUnit, nullptr) << "no unit for the stop to free";
        std::thread([] {
            pthread_setname_np(pthread_self(), kRipPortsThread);
            NETW_Start();
        }).join();

        // A job prints: the session's "local" waits for the carriage's and the media's moves.
        SessionWaitHold hold(rig.Timeline());
        JobState = printengine::kJobPrinting;
        ControlClient rip;
        ASSERT_TRUE(rip.Send("local"));
        ASSERT_TRUE(hold.Held()) << "the session never waited inside its machine call";

        qvtest::LogRingCapture log;
        qvf::CallLog calls;
        app.SetCallLog(&calls);
        auto exit = std::async(std::launch::async, [&app] { return app.EndRun(KvrApp::kResultEsc, true); });
        ASSERT_TRUE(qvtest::eventually([&] { return !calls.Lines("CTRL_Init(").empty(); }))
            << "the exit never stopped the machine";
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(calls.Lines("NETW_Stop").empty())
            << "the machine's stop returned while the session was inside its call";
        EXPECT_FALSE(machine_test::Logged(log, "Machine units kept"));

        // Let go well within the stop's limit: the stop frees the units once the call has ended, not at its limit.
        hold.Release();
        ASSERT_EQ(exit.wait_for(5s), std::future_status::ready) << "the exit did not end once the session's call had";
        EXPECT_EQ(exit.get(), 0);
        EXPECT_EQ(hold.MachineLetGo(), machine) << "the machine was freed under the session's call";
        // Freed, not kept: the program's machine object is gone.
        EXPECT_FALSE(machine_test::Logged(log, "Machine units kept"));
        EXPECT_FALSE(machine_test::Logged(log, "still uses the machine"));
        EXPECT_NE(&Plotter(), machine);
        EXPECT_TRUE(qvtest::eventually([] { return rip::ControlSessions().Count() == 0; }));
        if (HasFailure())
            for (const std::string& line : log.Lines()) std::printf("%s\n", line.c_str());
    }
    std::filesystem::current_path(previous);
}
