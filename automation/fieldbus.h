#pragma once
// The one manager of all bus nodes: creation, start and stop, PDO exchange per cycle, the first-error latch.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>

class ACC_DEV;
class QVFdrv;
namespace qv::timer {
class WakeEvent;
}

namespace fieldbus {
constexpr int kMaxNodes = 64;
constexpr int kMaxGateways = 32;
constexpr int kGatewayNameSize = 40;
constexpr int kRestartDelaySeconds = 3;

// Field-bus error codes.
enum Error : std::int32_t {
    ErrRestartRequired = 400,
    ErrInitFailure = 401,
    ErrNodeGuarding = 419,
    ErrHeartbeat = 420,
    ErrDataLink = 421,
    ErrQueueOverrun = 424,
    ErrInternalQueueOverrun = 425,
    ErrNodeNotConnected = 426,
    ErrGatewayFailure = 427,
};

struct LatchedError {
    std::int32_t code = 0;
    std::int32_t value1 = 0, value2 = 0, value3 = 0;
    const char* text = nullptr;
};

// Bus start and stop of the three kinds; the bus parts fill these in as they are built.
struct BusHooks {
    std::function<bool()> startIxxat;
    std::function<void(bool keepNodes)> stopIxxatNodes;
    std::function<void()> releaseIxxat;
    std::function<bool()> startGateways;
    std::function<void()> disconnectGateways;
    std::function<void()> flushGateways;
    std::function<bool()> startModbus;
    std::function<void()> stopModbus;
};
}  // namespace fieldbus

class FieldBus {
public:
    using StatusCallback = void (*)(const char* text);

    static ACC_DEV* CreateNode(const char* name, const char* address, QVFdrv* driver);
    // Each bus kind registers the constructor of its node class (ixxat, gateway, modbus).
    using NodeFactory = ACC_DEV* (*)(const char* address);
    static void RegisterNodeFactory(std::uint16_t kind, NodeFactory factory);
    // The factory registered for a kind (null when none), so a test bus can stand in and put it back.
    static NodeFactory GetNodeFactory(std::uint16_t kind);
    static bool Start(StatusCallback callback);
    static void Stop();
    static void DeleteNodes();
    static void WaitRestartDelay();
    static bool ReceivePDOs();
    static bool SendPDOs();
    static void ResetStatistics();
    static void RaiseError(int stop, std::int32_t code, std::int32_t value1, std::int32_t value2,
                           std::int32_t value3, const char* text);
    static bool ClearError();
    // Empties the latch whatever it holds, without reporting it (a test's fresh start).
    static void ResetError();
    // A copy of the latched error; code 0 when none.
    static fieldbus::LatchedError GetError();
    static void ErrorKindToCode(ACC_DEV* node, int kind);
    static void SetGatewayName(int gateway, const char* name);
    static const char* GetGatewayName(int gateway);

    // Node lookup for the receive paths (null when absent).
    static ACC_DEV* FindIxxatNode(int nodeId);
    static ACC_DEV* FindGatewayNode(int gateway, int line, int nodeId);
    static ACC_DEV* FindModbusNode(int plcNumber);
    static int NodeCount();
    static ACC_DEV* Node(int i);
    static std::uint16_t BusMask();

    // Counts one received PDO and wakes the loop; returns the stamp for the ring entry.
    static std::uint32_t NotePdoReceived();
    static void NotePdoSent(std::uint32_t count = 1);
    static void NoteSdo(bool write, std::uint32_t bytes, std::uint64_t nanoseconds);
    // Waits for a received PDO or the time-out; true when woken by one.
    static bool WaitReceive(std::uint32_t milliseconds);
    static void SignalReceive();
    static qv::timer::WakeEvent& ReceiveEvent();

    // "-debug_auto": nodes are not live and inputs are simulated.
    static bool DebugAuto();
    static void SetHooks(const fieldbus::BusHooks& hooks);
    static fieldbus::BusHooks GetHooks();
    // Each bus kind installs its own part of the hooks, leaving the others as they are.
    static void SetIxxatHooks(std::function<bool()> start, std::function<void(bool keepNodes)> stopNodes,
                              std::function<void()> release);
    static void SetGatewayHooks(std::function<bool()> start, std::function<void()> disconnect,
                                std::function<void()> flush);
    static void SetModbusHooks(std::function<bool()> start, std::function<void()> stop);
    // Replaces the clock (seconds since 1970) and the sleep of the restart delay; null restores them.
    static void SetClock(std::time_t (*now)(), void (*sleepMs)(std::uint32_t));
    static std::time_t LastStopTime();
    // The program is ending: a start in progress gives up at its next connection attempt or transfer, and
    // no new one begins, until the abort is cleared for the next machine.
    static void AbortStart(bool abort);
    // True while a start runs after AbortStart(true).
    static bool StartAborted();

    // Bus settings written by the machine builders before the start.
    static std::int32_t canBitRate;
    static std::int32_t gatewayBitRate;
    static std::int32_t guardTime;
    static std::int32_t lifeFactor;
    static std::uint8_t keepNodes;
    // Gateways: connection attempts of a start, the recovery choice of the start-up error dialog, and the
    // expected node order of lines 0 and 1 (17 bytes: node ids, 0 the gateway itself, 0xFF the end).
    static std::int32_t gatewayConnectAttempts;
    static std::uint8_t gatewayRecovery;
    static void SetLineTopology(int gateway, int line, const std::uint8_t* values);
    // The list of a gateway line, or null when none was set.
    static const std::uint8_t* LineTopology(int gateway, int line);

    // Per-cycle statistics.
    struct Statistics {
        std::atomic<std::uint32_t> sdoReads{0}, sdoReadTime{0}, sdoReadBytes{0};
        std::atomic<std::uint32_t> sdoWrites{0}, sdoWriteTime{0}, sdoWriteBytes{0};
        std::atomic<std::uint32_t> pdosReceived{0}, pdosSent{0};
        std::uint32_t sendDuration = 0;
    };
    static Statistics& Stats();
};
