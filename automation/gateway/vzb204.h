#pragma once
// One VZB204 Ethernet-to-CAN gateway: its command link (64-byte requests and replies), its event link (event
// packets in, output PDO records out), the master heartbeat, the start-up sequence and firmware downloads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


class ACC_DEV;
class ACC_DEV_VZB;
class VZB_FB;

namespace vzb {
constexpr const char* kAddressFormat = "2.1.1.%d";
constexpr std::uint16_t kCommandPort = 50000;
constexpr std::uint16_t kEventPort = 50001;
constexpr int kBlockSize = 64;
constexpr int kMaxReplyData = 60;
constexpr int kMaxSdoWrite = 52;
constexpr int kOutputRecordSize = 16;
constexpr int kOutputBufferSize = 4096;
constexpr int kRecordBufferSize = 4096;
constexpr int kLargePacket = 1500;
constexpr int kNameSize = 40;
constexpr int kFunctionBlockLine = 5;
constexpr std::uint32_t kKeepVersion = 9999;

enum Command : std::uint32_t {
    CmdGetVersion = 0, CmdNodeConfig = 1, CmdWriteSdo = 2, CmdReadSdo = 3, CmdOperational = 4, CmdReinitAll = 5,
    CmdConfigDone = 6, CmdGetStatus = 7, CmdErrorDetails = 8, CmdConfMappedIn = 10, CmdEthWatchdog = 13,
    CmdUpdateMainFirmware = 14, CmdNetConfig = 15, CmdResetBoard = 16, CmdFbNew = 18, CmdStopConnection = 25,
    CmdPdoToPdoMap = 26, CmdSetBoardMode = 30,
};
constexpr std::uint32_t kCommandCount = 31;
// The command's name as logged; a leading "#" keeps it out of the command log.
const char* CommandName(std::uint32_t code);

// Firmware download kinds and their end requests.
enum FirmwareKind : std::uint32_t { FwCpu = 14, FwCan = 42, FwNode = 48, FwCpuEnd = 37, FwOtherEnd = 43 };

enum RecordCode : std::uint8_t { RecHeartbeat = 91, RecLcanState = 94, RecBridgeState = 95, RecEmcy = 96,
                                 RecReadPdo = 97, RecOutputPdo = 98 };

// General status of VZB_LCAN_GET_STATUS.
enum LcanStatus : std::uint8_t { LcanOk = 0, LcanErr = 1, LcanInit = 2, LcanReady = 3, LcanCritical = 8 };

// Results of VZB204::Connect and VZB204::Init.
enum ConnectResult { ConnectFailed = 0, Connected = 1, ConnectedBootloader = 2 };
enum InitResult { InitRestart = 4, InitStarted = 5, InitNoConnection = 6, InitCommandFailed = 7 };

// Gateway error codes.
enum Error : std::int32_t { ErrConnect = 441, ErrCommand = 443, ErrNoDevices = 444, ErrNodeNotReady = 445,
                            ErrPreoperational = 446, ErrNodeFailure = 447, ErrEthernet = 453, ErrPower = 454,
                            ErrUnknown = 459 };
// Details of error 427.
enum Detail : std::int32_t { DetailFailureFlag = 91, DetailLine = 94, DetailBridge = 95, DetailHeartbeatWrite = 101,
                             DetailHeartbeatRead = 102 };

// Times of the links and the start-up. Tests shorten them; the program keeps these values.
struct Timing {
    int connectWindowMs = 40000;     // how long port 50000 is tried before the boot loader is assumed
    int connectPauseMs = 200;        // between two attempts on port 50000
    int connectRetryMs = 1000;       // after a failed connection, before the next attempt of the start
    int replyTimeoutMs = 500;        // command replies once the gateway is started
    int silenceMs = 750;             // event link without data
    int heartbeatMs = 250;
    int resetMs = 15000;             // after VZB_RESET_BOARD
    int scanSettleMs = 3000;         // before the network scan
    int startSettleMs = 250;         // after the first output records
    int statusPollMs = 500;          // VZB_LCAN_GET_STATUS while the lines initialise
    int statusLimitMs = 30000;       // and at most this long
    int firmwareReplyMs = 15000;
    int firmwareRestartMs = 10000;   // after an accepted firmware
    int nodeFirmwareDelayMs = 15000;
    int resyncSeconds = 1800;        // time stamps are averaged afresh after this
};
Timing& timing();
// Folders searched for the gateway firmware files; empty: the application's update folders.
std::vector<std::string>& firmwareFolders();
// The monotonic clock of time stamps, in microseconds; tests may replace it.
extern std::int64_t (*clockMicros)();

// Reads a little-endian field of a wire block.
inline std::uint32_t u32At(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint16_t u16At(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint64_t u64At(const std::uint8_t* p) { return u32At(p) | std::uint64_t(u32At(p + 4)) << 32; }
inline void putU64(std::uint8_t* p, std::uint64_t v) {
    putU32(p, static_cast<std::uint32_t>(v));
    putU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
}  // namespace vzb

struct VZB_BLOCK {
    std::uint8_t bytes[vzb::kBlockSize] = {};
};

class VZB204 {
public:
    VZB204(const char* name, int number);
    ~VZB204();
    VZB204(const VZB204&) = delete;
    VZB204& operator=(const VZB204&) = delete;

    // The gateway object of a number (1 to 32), or null.
    static VZB204* Find(int number);
    // Registers the node factory and the bus hooks with the field-bus manager.
    static void Install();

    void AddNode(ACC_DEV_VZB* node);
    void Release();

    int Connect();
    bool Command(const VZB_BLOCK& request, VZB_BLOCK& reply);
    int ReadSDO(int line, int node, std::uint16_t index, std::uint8_t subindex, int length, void* buffer);
    bool WriteSDO(int line, int node, std::uint16_t index, std::uint8_t subindex, int length, const void* data);
    int MapPDO(int line, int node, int direction, int pdo, std::uint8_t byte10, std::uint16_t setting, bool enable);
    bool ConfMappedIn(int index, int pdo, std::uint8_t byte10, std::uint16_t setting, bool enable);
    bool PdoToPdoMap(std::uint32_t source, std::uint32_t target);
    bool ResetBoard();
    bool SetPowerDownMode();
    void Disconnect(bool sendStop);
    bool SetOperational();
    bool ConfigureLines();
    void FlushOutputs();
    // Queues one 16-byte output record; a full buffer is sent first.
    void AppendOutput(int line, int node, int pdo, std::uint64_t value);
    bool ReportCommandError();
    void RegisterErrors();
    const char* MakeErrorText(const char* fragment);
    char* NewOwnedText(std::size_t size);

    // Event and heartbeat threads.
    void StartCallbackThread();
    void StartHeartbeatThread();
    void JoinCallbackThread();
    // Closes the event link once the callback thread reading it has ended.
    void CloseEventLink();
    void JoinHeartbeatThread();
    void StopHeartbeat() { heartbeatRun = 0; }

    // Start-up and stop.
    static bool StartAll();
    static bool DisconnectAll();
    static bool FlushGateways();
    int Init();
    bool InitOk() { return Init() == vzb::InitStarted; }
    bool GetLcanStatus();
    bool ScanNetwork();
    static bool UpdateFirmware(VZB204* gateway, const char* displayName, const char* file, std::uint32_t kind,
                               int line, int node, int third);

    // The command link's half of a command: the request out, the 64-byte reply in (false when either failed).
    // Empty: the command socket. Tests and fuzz targets put an in-memory gateway here.
    std::function<bool(const VZB_BLOCK& request, VZB_BLOCK& reply)> exchange;
    // The reply of a command as the exchange received it: true for status 0; a failure is logged and reported.
    bool CheckReply(const VZB_BLOCK& request, VZB_BLOCK& reply);
    // VZB_GET_VERSION: the CPU version and the CAN version (cut to four digits); the versions table gets both.
    void NoteVersions(const VZB_BLOCK& reply, std::uint32_t* cpu, std::uint32_t* can);
    // VZB_LCAN_GET_STATUS while the lines start: 1 ready, 0 failed, -1 still initialising.
    int LcanStatusOutcome(const VZB_BLOCK& reply);
    // The boot loader's answer to a download's start or end request.
    static bool FirmwareAccepted(const VZB_BLOCK& reply);
    // The boot loader's echo of a data packet of size bytes; the last packet's echo begins with 0xFE.
    static bool FirmwareEchoOk(const std::uint8_t* echo, const std::uint8_t* packet, std::size_t size, bool last);
    // Event thread: the records of one packet as they arrived (the bytes after its length field).
    void HandlePacket(const std::uint8_t* records, int length, std::int64_t arrival);

    // n, 0 on a time-out, -1 on an error or a closed link; received counts what arrived.
    int ReadExact(int socket, void* buffer, int n, int* received = nullptr);
    int SendAll(int socket, const void* data, int n);

    char name[vzb::kNameSize] = {};
    std::atomic<std::int32_t> state{0};
    struct Status {
        std::uint32_t temperature = 0, loopTime = 0, maxLoopTime = 0;
        struct Line {
            std::uint32_t averageRate = 0, counterHigh = 0, maxAverageRate = 0, maxInstantRate = 0;
        } line[2];
    } status;
    std::uint32_t maxPdosSent = 0, maxPdosReceived = 0;
    std::uint32_t resetCounter = 0;
    std::atomic<std::uint8_t> heartbeatRun{0};
    std::int32_t refCount = 0;
    std::int32_t number = 0;
    std::uint32_t usedLines = 0;
    std::int32_t logSource = 0;
    std::int32_t logLevel = 2;
    std::int32_t commandSocket = -1;
    std::int32_t eventSocket = -1;
    std::vector<ACC_DEV_VZB*> nodes;
    std::vector<std::uint32_t> mapped;  // byte 1 line, byte 2 node or block, byte 3 PDO and direction
    std::vector<VZB_FB*> blocks;
    std::uint64_t pdosDropped = 0;      // records lost to a full receive ring
    std::uint64_t staleBytesDropped = 0;  // late reply bytes thrown away before a command

private:
    void CallbackThread();
    void HeartbeatThread();
    void ParseRecords(const std::uint8_t* data, int length, std::int64_t arrival, int* pdoRecords);
    void OnHeartbeat(const std::uint8_t* r);
    void OnLcanStateChanged(const std::uint8_t* r);
    void OnBridgeStateChanged(const std::uint8_t* r);
    void OnEmcyObject(const std::uint8_t* r);
    void OnReadPdoObject(const std::uint8_t* r, int length, std::int64_t arrival);
    void ExamineLine(int line, bool report);
    const char* NodeSuffix(int line, int node);
    void Raise(std::int32_t code, std::int32_t v2, std::int32_t v3, const char* text);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void DrainStaleReply();
    bool Exchange(const VZB_BLOCK& request, VZB_BLOCK& reply);
    bool SendHeartbeat(bool last);

    std::mutex commandMutex_;
    int staleBytes_ = 0;  // bytes of a timed-out reply that may still arrive
    std::uint8_t outputBuffer_[vzb::kOutputBufferSize] = {};
    std::int32_t outputLength_ = 0;
    std::uint8_t recordBuffer_[vzb::kRecordBufferSize] = {};
    std::list<std::unique_ptr<char[]>> ownedTexts_;
    struct Suffix {
        int line, node;
        const char* text;
    };
    std::vector<Suffix> suffixes_;
    std::thread eventThread_, heartbeatThread_;
    std::mutex sleepMutex_;
    bool verbose_ = false;
    // Time stamps of received PDOs.
    struct {
        std::int64_t firstArrival = 0;
        std::uint32_t firstStamp = 0;
        std::int32_t average = 0;
        std::int32_t samples = 0;
    } stamps_;
    bool started_ = false;
};
