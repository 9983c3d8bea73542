/*
 * Exercises QVFdrv without a loop: motion requests and waits, image bindings, status texts, the
 * I/O map, and loading and dumping of SDO configuration files. TestDriver points its node at a
 * DictionaryNode, which answers SDO reads and writes from a map, so a test sets device contents
 * directly and sees what was written. Since no loop serves the requests, a test clears request
 * flags itself or has a second thread do it. Errors raised to the application are collected by a
 * RecordingApp, while one left on FieldBus outlives the test and has to be cleared.
 */
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "automation/acc_dev.h"
#include "automation/fieldbus.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "recording_app.h"
#include "test_util.h"

using namespace qvfdrv;

namespace {

// A node holding an object dictionary in memory.
class DictionaryNode : public ACC_DEV {
public:
    DictionaryNode() : ACC_DEV(accdev::KindIxxat) { SetConnected(true); }
    std::map<std::pair<int, int>, std::vector<std::uint8_t>> objects;
    std::set<std::pair<int, int>> refuse;
    int writes = 0;
    bool SendSDO(std::uint16_t index, std::uint8_t sub, std::uint8_t length, const void* data) override {
        if (refuse.count({index, sub})) return false;
        auto* p = static_cast<const std::uint8_t*>(data);
        objects[{index, sub}] = std::vector<std::uint8_t>(p, p + length);
        ++writes;
        return true;
    }
    std::uint32_t ReadSDO(std::uint16_t index, std::uint8_t sub, std::uint8_t length, void* buffer, bool) override {
        auto it = objects.find({index, sub});
        if (it == objects.end()) return 0;
        // Copies no more than the caller's buffer or the stored bytes hold and returns that count;
        // an object not in the map gives 0, which DumpSdo reports as a read error.
        std::size_t n = std::min<std::size_t>(length, it->second.size());
        std::memcpy(buffer, it->second.data(), n);
        return static_cast<std::uint32_t>(n);
    }
};

class TestDriver : public QVFdrv {
public:
    TestDriver() {
        owned.nodeId = 12;
        owned.line = 1;
        node = &owned;
        SetName("Drive");
    }
    // Members are destroyed before the base class, so the QVFdrv destructor would otherwise find
    // node pointing at an already destroyed owned.
    ~TestDriver() override { node = nullptr; }
    DictionaryNode owned;
    std::string error, warning;
    int Get(const char* key, void* out, int) override {
        const std::string& text = !std::strcmp(key, "ErrorMessage") ? error : warning;
        if (text.empty()) return 0;
        std::strcpy(static_cast<char*>(out), text.c_str());
        return 1;
    }
};


}  // namespace

TEST(QVFdrv, MotionRequests) {
    TestDriver d;
    d.Move(0, 1, 1000, 10, 20, 30, 40);
    EXPECT_TRUE(d.IsMoving(0));
    EXPECT_EQ(d.GetAxisState(0), 4);
    // Optional values of 0x80000000 keep what was stored.
    d.requests[0][1] = 0;
    d.Move(0, 2, 2000, kKeep, kKeep, kKeep, kKeep);
    EXPECT_EQ(d.axes[0].target, 2000);
    EXPECT_EQ(d.axes[0].moveKind, 2);
    EXPECT_EQ(d.axes[0].move[0], 10);
    EXPECT_EQ(d.axes[0].move4, 40);
    // Kind 3 halts and leaves the move flag alone.
    d.requests[0][1] = 0;
    // The flag was cleared above, so IsMoving staying false shows that kind 3 did not set it
    // again; the halt goes into stopRequest as 1, while Stop stores 2.
    d.Move(0, 3, 0, 0, 0, 0, 0);
    EXPECT_EQ(d.axes[0].stopRequest, 1);
    EXPECT_FALSE(d.IsMoving(0));
    // Stopping axis 1 clears the jog of axis 1 only.
    d.Jog(0, 1, 0, 5, kKeep, kKeep);
    d.Jog(1, 1, 0, 5, kKeep, kKeep);
    d.Stop(1, 7);
    EXPECT_TRUE(d.IsJogging(0));
    EXPECT_FALSE(d.IsJogging(1));
    EXPECT_EQ(d.axes[1].stopValue, 7);
    // Jog off on an axis that does not jog completes at once.
    EXPECT_EQ(QVFdrv::ExecuteJog(1000, &d, 1, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(QVFdrv::ExecuteJog(1000, nullptr, 1, 0, 0, 0, 0, 0), -2);
    // Here 2 answers a request that was taken but that no loop completes; 1 above meant done and
    // -2 a null driver.
    EXPECT_EQ(QVFdrv::ExecuteHome(0, &d, 2, 1, 2), 2);
    EXPECT_EQ(QVFdrv::MoveAxis0(nullptr, 1, 0, 0, 0, 0, 0), -2);
    EXPECT_EQ(QVFdrv::MoveAxis0(&d, 1, 77, kKeep, kKeep, kKeep, kKeep), 2);
    EXPECT_EQ(d.axes[0].target, 77);
    EXPECT_TRUE(QVFdrv::IsJoggingAxis0(&d));
    EXPECT_FALSE(QVFdrv::IsJoggingAxis0(nullptr));
    // Axis 2 was asked to home by ExecuteHome, which gives state 2; a fault then takes precedence
    // and gives -1 with the request still set.
    EXPECT_EQ(d.GetAxisState(2), 2);
    d.axes[2].fault = 1;
    EXPECT_EQ(d.GetAxisState(2), -1);
}

namespace {
// What the interrupt of the stop test checks, at whatever instruction it stops the requesting thread.
std::atomic<QVFaxis*> g_stopAxis{nullptr};
std::atomic<pid_t> g_stopThread{0};
std::atomic<std::int32_t> g_stopPosition{0};
std::atomic<int> g_stopSeen{0}, g_stopStale{0};
// Runs as a signal handler at an arbitrary point of the program, so it keeps to atomic loads and
// increments: a lock or an allocation could meet the same one half done in the interrupted thread.
void checkStop(int) {
    // The process's timer may interrupt another thread, which would read the axis while the test writes it.
    const QVFaxis* axis = g_stopAxis.load();
    if (!axis || gettid() != g_stopThread.load() || axis->stopRequest.load() != 2) return;
    ++g_stopSeen;
    if (axis->stopValue.load() != g_stopPosition.load()) ++g_stopStale;
}
}  // namespace

// A stop hands its position over with its flag: an interrupt anywhere in the requesting thread finds the stop
// request set only together with that stop's position. The stops alternate between two positions, each after the
// stop was cleared, so a flag stored before its position shows the other one.
TEST(QVFdrv, StopStoresItsPositionBeforeItsFlag) {
    TestDriver d;
    struct sigaction action {}, previous{};
    action.sa_handler = checkStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    g_stopThread = gettid();
    g_stopAxis = &d.axes[0];
    const itimerval often{{0, 20}, {0, 20}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &often, nullptr), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (int i = 0; std::chrono::steady_clock::now() < end;) {
        for (int k = 0; k < 1000; ++k, ++i) {
            d.axes[0].stopRequest = 0;  // as the next move clears it
            // The flag is cleared before the expected position changes; otherwise an interrupt
            // between the two would find the old stop and count it as stale. In pass 1, for
            // example, 300 replaces 400, and a flag stored before its position would show 400
            // against 300.
            const std::int32_t position = i % 2 ? 300 : 400;
            g_stopPosition = position;
            d.Stop(0, position);
        }
    }
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // an interrupt still pending comes now
    g_stopAxis = nullptr;
    // Restored last, because the default action of SIGALRM ends the process and no interrupt may
    // be left by now.
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GT(g_stopSeen.load(), 0) << "no interrupt came while a stop stood";
    EXPECT_EQ(g_stopStale.load(), 0) << "interrupts that found a stop with the position of the stop before";
}

TEST(QVFdrv, RequestCompletedByAnotherThread) {
    TestDriver d;
    d.Home(0, kKeep, kKeep);
    std::thread loop([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The request is cleared before the event is set, so a waiter woken by done finds the
        // request gone.
        d.requests[0][0] = 0;
        d.axes[0].done.Set();
    });
    EXPECT_TRUE(d.WaitAxis(0));
    loop.join();
    EXPECT_EQ(QVFdrv::WaitAny({&d}, 10), 1);
    d.Move(0, 1, 5, kKeep, kKeep, kKeep, kKeep);
    EXPECT_EQ(QVFdrv::WaitAll({&d, &d.axes[1]}, 20), 0);  // time-out: nobody completes the move
    // The release outlasts the call: the waits below start after it and still fail, WaitAxis with
    // false and WaitAny with -1.
    d.ReleaseWaiters(420);
    EXPECT_FALSE(d.WaitAxis(0));
    EXPECT_EQ(QVFdrv::WaitAny({&d}, 10), -1);
}

TEST(QVFdrv, AxisBindingsAndCopies) {
    TestDriver d;
    ImageVar<std::uint8_t> power = 1, ready = 0, bitOut = 1, bitIn = 0;
    std::uint8_t target = 0xF0, source = 0x04;  // the driver's own image bytes
    ImageVar<std::int32_t> status = 0;
    EXPECT_EQ(d.BindAxisOutput(0, "power", &power), 0);
    EXPECT_NE(d.BindAxisOutput(0, "Speed", &power), 0);
    EXPECT_EQ(d.BindAxisInput(0, "Ready", &ready), 0);
    d.BindStatus(0, &status);
    d.BindOutputBit(&target, &bitOut, 1);
    d.BindInputBit(&bitIn, &source, 2);
    d.axes[0].ready = 1;
    d.axes[0].actualPosition = 0x1234;  // the status binding hands out the actual position
    d.CopyInputs();
    d.CopyAxisOutputs();
    d.CopyOutputs();
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(status, 0x1234);
    EXPECT_EQ(d.axes[0].power, 1);
    // Bit 1 alone is written: 0xF0 with 0x02 set gives 0xF2, and below 0xFF with it cleared gives
    // 0xFD. The other bits of the byte must survive.
    EXPECT_EQ(target, 0xF2);
    EXPECT_EQ(bitIn, 1);
    bitOut = 0;
    target = 0xFF;
    d.CopyOutputs();
    EXPECT_EQ(target, 0xFD);
}

TEST(QVFdrv, StatusTexts) {
    int code = 0;
    EXPECT_STREQ(QVFdrv::GetStatusText(nullptr, 0, &code), "Offline");
    EXPECT_EQ(code, -1);
    TestDriver d;
    struct Case {
        std::string error, warning;
        std::uint8_t ready;
        const char* text;
        int code;
    };
    // A warning outranks the ready flag: "Hot" with ready 1 still gives -2. The flag decides
    // between 1 and 0 only when both texts are empty.
    for (const Case& c : {Case{"Overcurrent", "", 0, "Error: Overcurrent", -3}, Case{"", "Hot", 1, "Warning: Hot", -2},
                          Case{"", "", 1, "Ready", 1}, Case{"", "", 0, "Not ready!", 0}}) {
        d.error = c.error;
        d.warning = c.warning;
        d.axes[0].ready = c.ready;
        EXPECT_STREQ(QVFdrv::GetStatusText(&d, 0, &code), c.text);
        EXPECT_EQ(code, c.code);
    }
}

TEST(QVFdrv, IoMapFindAndSettings) {
    TestDriver d;
    // Apart from the title and PDO rows, a kind is a width in bits, and offsets add up within a
    // PDO: Ready takes bit 0, the unnamed row bit 1, so "Actual speed" starts at bit 2 with width
    // 16, its sign dropped. In output PDO 0 the 16 bits of "Jog speed" put that Ready at bit 16.
    // The row of kind 0 ends the map.
    static const IO_MAP_ROW rows[] = {
        {kMapTitle, "Status"}, {kMapInputPdo + 0, nullptr}, {1, "Ready"}, {1, nullptr}, {-16, "Actual speed"},
        {kMapInputPdo + 1, nullptr}, {8, "D.IN:3"}, {kMapTitle, "Outputs"}, {kMapOutputPdo + 0, nullptr},
        {16, "Jog speed"}, {1, "Ready"}, {0, nullptr},
    };
    d.SetIoNames(rows, sizeof rows);
    // The result packs the point into one word, with bit 0 telling output from input; names match
    // without regard to case, and 0 means not found.
    std::uint32_t speed = d.FindIoPoint("actual SPEED", AnySection);
    EXPECT_EQ(speed & 1, 0u);
    EXPECT_EQ((speed >> 1) & 7, 1u);        // line
    EXPECT_EQ((speed >> 4) & 0x3F, 12u);    // node
    EXPECT_EQ((speed >> 10) & 0xF, 0u);     // PDO
    EXPECT_EQ((speed >> 14) & 0x7F, 2u);    // bit offset
    EXPECT_EQ((speed >> 21) & 0x3F, 16u);   // width
    std::uint32_t outReady = d.FindIoPoint("Ready", OutputSection);
    EXPECT_EQ(outReady & 1, 1u);
    EXPECT_EQ((outReady >> 14) & 0x7F, 16u);
    EXPECT_EQ(d.FindIoPoint("Missing", AnySection), 0u);
    EXPECT_TRUE(d.SetIoPointName("D.IN:3", "Door closed"));
    EXPECT_NE(d.FindIoPoint("Door closed", InputSection), 0u);
    d.SetIoPointValue("Door closed", 0x1234);
    EXPECT_EQ(d.owned.rxSettings[1], 0x1234u);
    d.SetIoPointValue("nothing", 9);
    EXPECT_EQ(d.owned.rxSettings[0], 9u);
    int modules = 0, largest = 0;
    const IO_MAP_ROW* map = d.GetIoMap(&modules, &largest);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(modules, 2);
    EXPECT_EQ(largest, 4);
    // Readers walk the map up to its end row.
    int titles = 0;
    for (const IO_MAP_ROW* r = map; r->kind; ++r) titles += r->kind == qvfdrv::kMapTitle;
    EXPECT_EQ(titles, modules);
}

TEST(QVFdrv, ConfigurationFiles) {
    qvtest::TempDir dir;
    TestDriver d;
    struct Case {
        const char* name;
        std::string text;
        int result;
        std::map<std::pair<int, int>, std::vector<std::uint8_t>> expected;
    };
    // A line holds a hexadecimal index, a decimal sub-index, a byte count and that many hex bytes;
    // text after them is ignored. A bad line fails the load but does not stop it: 0x2001 is still
    // written after the line that promises 4 bytes and gives 2.
    const std::vector<Case> cases = {
        {"values", "# comment\n/ other\n0x6040,  0, 2,80,00\t\t Control = 128\r\n0x2000, 101, 1,7F\n", 0,
         {{{0x6040, 0}, {0x80, 0x00}}, {{0x2000, 101}, {0x7F}}}},
        {"length beyond bytes", "0x6040,  0, 4,80,00\n0x2001,  1, 1,05\n", kConfigFailed, {{{0x2001, 1}, {0x05}}}},
        {"bad hex", "0x6040,  0, 2,8G,00\n", kConfigFailed, {}},
        {"huge length", "0x6040,  0, 300,00\n", kConfigFailed, {}},
        {"long line", "0x2002,  2, 1,01" + std::string(5000, ' ') + "x\n", 0, {{{0x2002, 2}, {0x01}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.owned.objects.clear();
        auto path = dir / "drive.ccr";
        qvtest::writeFile(path, c.text);
        EXPECT_EQ(d.LoadSdoConfig(path.c_str(), false, nullptr), c.result);
        EXPECT_EQ(d.owned.objects, c.expected);
    }
    int changed = -1;
    EXPECT_EQ(d.LoadSdoConfig((dir / "missing.ccr").c_str(), false, &changed), kConfigMissing);
    EXPECT_EQ(changed, 0);
}

TEST(QVFdrv, DumpAndLoadRoundTrip) {
    qvtest::TempDir dir;
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    TestDriver d;
    static const SDO_DICT_ROW dict[] = {{0x6040, 0, "Control"}, {0x2000, 120, "Gain"}, {0x2001, 0, "Missing"}, {0, 0, nullptr}};
    d.AddVariable(dict, "ccr");
    d.owned.objects[{0x6040, 0}] = {0x0F, 0x00};
    // Bytes are stored low byte first: 78 56 34 12 is 0x12345678, which the dump also writes as
    // 305419896.
    d.owned.objects[{0x2000, 120}] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_TRUE(d.DumpSdo());
    std::string text = qvtest::readFile(dir / "Drive.ccr");
    EXPECT_NE(text.find("0x6040,  0, 2,0F,00"), std::string::npos);
    EXPECT_NE(text.find(" Control = 15\n"), std::string::npos);
    EXPECT_NE(text.find("0x2000, 120, 4,78,56,34,12"), std::string::npos);
    EXPECT_NE(text.find(" Gain = 305419896\n"), std::string::npos);
    EXPECT_NE(text.find(" Read Error!\n"), std::string::npos);
    // Reading the dump back with compare writes nothing when the device already holds the values.
    d.owned.writes = 0;
    int changed = -1;
    // The dump contains a "Read Error!" line for 0x2001, and loading still returns 0, so such a
    // line is not taken as a bad one.
    EXPECT_EQ(d.LoadSdoConfig("Drive.ccr", true, &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(d.owned.writes, 0);
    d.owned.objects[{0x6040, 0}] = {0x06, 0x00};
    EXPECT_EQ(d.LoadSdoConfig("Drive.ccr", true, &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(d.owned.objects[std::make_pair(0x6040, 0)], (std::vector<std::uint8_t>{0x0F, 0x00}));
    std::filesystem::current_path(cwd);
}

TEST(QVFdrv, FailedWriteOfKnownParameterRaises434) {
    RecordingApp app;
    TestDriver d;
    d.deviceId = 77;
    static const SDO_DICT_ROW dict[] = {{0x2000, 1, "Gain"}, {0, 0, nullptr}};
    d.AddVariable(dict, "ccr");
    d.owned.refuse.insert({0x2000, 1});
    d.owned.refuse.insert({0x3000, 1});
    std::uint8_t v = 1;
    EXPECT_FALSE(d.WriteSdo(0x2000, 1, 1, &v, nullptr));
    // 0x3000 is refused as well but is missing from the dictionary, so the write fails without an
    // error record; the one record belongs to 0x2000.
    EXPECT_FALSE(d.WriteSdo(0x3000, 1, 1, &v, nullptr));
    ASSERT_EQ(app.records.size(), 1u);
    EXPECT_EQ(app.records[0].code, 434);
    EXPECT_EQ(app.records[0].deviceId, 77);
    EXPECT_EQ(app.records[0].value1, 0x2000);
    EXPECT_NE(app.records[0].message.find("Gain"), std::string::npos);
    EXPECT_EQ(d.axes[0].errorWord, 434u);
}

TEST(QVFdrv, InitErrorKindsBecomeCodes) {
    RecordingApp app;
    TestDriver d;
    d.owned.driver = &d;
    for (int kind = 2; kind <= 9; ++kind) FieldBus::ErrorKindToCode(&d.owned, kind);
    std::vector<int> codes;
    for (const auto& r : app.records) codes.push_back(r.code);
    // Eight kinds give seven records, so one of them raises nothing to the application. Kind 1
    // takes another way: it stays on FieldBus as a restart request with the node number 12 as
    // value2.
    EXPECT_EQ(codes, (std::vector<int>{431, 432, 429, 433, 430, 428, 435}));
    FieldBus::ErrorKindToCode(&d.owned, 1);
    EXPECT_EQ(FieldBus::GetError().code, fieldbus::ErrRestartRequired);
    EXPECT_EQ(FieldBus::GetError().value2, 12);
    FieldBus::ClearError();
}
