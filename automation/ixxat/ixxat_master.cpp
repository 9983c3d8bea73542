/*
 * Runs the CANopen master for IXXAT nodes on top of coplib. FieldBus reaches it through the hooks
 * set in XAT_Register. A start loads the library, opens the board, sets up the interface and
 * callbacks, adds the nodes with their PDOs, writes their monitoring and then starts them. From
 * then on the library's callbacks drain its queues into the node objects, while SendPdos and the
 * SDO methods carry data the other way. All of this shares one Line object, and nearly every
 * library call goes through wrap, which serialises the calls and refuses them once the library is
 * unloaded.
 */
#include "automation/ixxat/ixxat_master.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "automation/coplib/coplib.h"
#include "automation/fieldbus.h"
#include "automation/ixxat/direct_can.h"
#include "automation/qvfauto.h"
#include "automation/qvfdrv.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/system/process.h"

namespace {

constexpr std::uint8_t kMasterNode = 127;
constexpr std::uint16_t kMasterHeartbeatMs = 500;
constexpr std::uint16_t kConsumerHeartbeatMs = 1000;
// The upper half is 0x7F = 127, which must match kMasterNode, and the lower half is 0x03E8 = 1000.
// Keep that time above kMasterHeartbeatMs, or a node would miss the master between two regular
// heartbeats.
constexpr std::uint32_t kNodeConsumerHeartbeat = 0x007F03E8;  // node 127 every 1000 ms
constexpr std::uint16_t kSdoTimeoutMs = 400;
constexpr std::uint16_t kCommTimeoutMs = 1000;
constexpr std::uintptr_t kGeneration4Board = 0x1020700;
constexpr int kBoardAttempts = 30;
constexpr std::uint32_t kBoardRetryMs = 1000;
constexpr std::uint8_t kPdoTransmission = 0xFE;
// The result that ends a queue-draining loop normally; the handlers raise no error for it.
constexpr std::int32_t kNothingQueued = 9;
// The result on which SendPdos tries again, in generation 6 only.
constexpr std::int32_t kTxBusy = 17;

// The state of the one master in this process. The call lock is recursive, so a thread already
// inside a library call can make another. useMutex guards only loaded and inUse and is not held
// across a library call.
struct Line {
    std::recursive_mutex call;  // one call into the library at a time
    std::atomic<bool> loaded{false};  // changed under useMutex
    // Calls into the library in flight, so that it is unloaded only once none is left inside it.
    std::mutex useMutex;
    std::condition_variable useDone;
    int inUse = 0;
    bool initialised = false;
    int copSource = 0;
    // 4, 5 or 6 once a start has loaded the library; a later start keeps this value while the
    // library stays loaded.
    int generation = 0;
    // 0 means no board is open. Handlers compare their board argument with it to ignore calls for
    // another board.
    std::atomic<std::uint16_t> board{0};
    // Set by XAT_StopIXXATNodes and cleared by the next start; meanwhile XAT_OnNodeEvent does not
    // raise its own read failures.
    std::atomic<bool> stopping{false};
    // Replaces the real sleep between board attempts when set; it receives milliseconds.
    std::function<void(std::uint32_t)> retrySleep;
    std::string programPath;
    qv::cop::CopBoardSelect select{};
};

// A function-local static is built on first use, so callers do not depend on the initialisation
// order of globals.
Line& L() {
    static Line line;
    return line;
}

// The arguments carry a pointer to the handle, so the handle needs storage that outlives this
// function. A slot per thread keeps concurrent callers from overwriting each other's; use the
// result on the thread that built it.
CopBoardArgs boardArgs() {
    Line& l = L();
    thread_local std::uint16_t handleSlot;
    CopBoardArgs b;
    handleSlot = l.board.load();
    b.handle = &handleSlot;
    b.log = &XAT_OnLibraryLog;
    return b;
}

// The format must take exactly one int, the result.
void copLog(const char* format, std::int32_t result) {
    EventLogger::Instance().Printf(L().copSource, format, result);
}

void fieldLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fieldLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    EventLogger::Instance().VPrintf(EventLogger::Instance().RegisterSource("FieldBus"), format, args);
    va_end(args);
}

// The library held loaded for one call; entered() is false once it is unloaded or being unloaded.
class LibraryUse {
public:
    // The test and the count happen under the same mutex that XAT_ReleaseLibrary holds to clear
    // loaded. Otherwise a release could find inUse at 0 just before this thread enters the
    // library.
    LibraryUse() {
        Line& l = L();
        std::lock_guard lock(l.useMutex);
        entered_ = l.loaded.load();
        if (entered_) ++l.inUse;
    }
    ~LibraryUse() {
        if (!entered_) return;
        Line& l = L();
        std::lock_guard lock(l.useMutex);
        if (--l.inUse == 0) l.useDone.notify_all();
    }
    LibraryUse(const LibraryUse&) = delete;
    LibraryUse& operator=(const LibraryUse&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_ = false;
};

// Depth of the library's handlers on this thread: such a thread runs the library's own code.
thread_local int t_handlerDepth = 0;

// Put first in each handler that calls the library, so that XAT_ReleaseLibrary can tell it was
// reached from a handler. It is a counter and not a flag, so nested handlers unwind correctly.
struct HandlerScope {
    HandlerScope() { ++t_handlerDepth; }
    ~HandlerScope() { --t_handlerDepth; }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
};

// Runs one library call under the line's lock; -1 while the library is not loaded; logs a failure.
template <typename Call>
std::int32_t wrap(const char* failure, Call call) {
    Line& l = L();
    // Counted before the call lock is taken, so a release also waits for threads still queued at
    // that lock.
    LibraryUse use;
    if (!use.entered()) return -1;
    std::int32_t result;
    {
        std::lock_guard lock(l.call);
        result = call();
    }
    // Logged after the call lock is released. The PDO and emergency loops pass a null text,
    // because for them a non-zero result is the ordinary end of the queue.
    if (result != 0 && failure) copLog(failure, result);
    return result;
}

// Keeps the address of the caller's variable, which must live until the library call returns.
// Handlers pass a zeroed id and read the sender's node number from it afterwards.
CopNodeArgs nodeArgs(std::uint8_t& node) {
    CopNodeArgs n;
    n.node = &node;
    return n;
}

// Runs one of the library's operations that need only board and node. Id 0 addresses all nodes,
// which the start and stop of the whole line use.
std::int32_t nodeCall(std::int32_t (*op)(const CopBoardArgs*, const CopNodeArgs*), const char* failure,
                      std::uint8_t id) {
    return wrap(failure, [&] {
        CopBoardArgs b = boardArgs();
        CopNodeArgs n = nodeArgs(id);
        return op(&b, &n);
    });
}

std::int32_t writeSdo(std::uint8_t id, std::uint16_t index, std::uint8_t sub, std::uint16_t length, const void* data) {
    return wrap("coplib: sdo write failed (%d)", [&] {
        CopBoardArgs b = boardArgs();
        CopNodeArgs n = nodeArgs(id);
        CopSdoArgs s;
        s.index = index;
        s.subIndex = sub;
        s.length = length;
        s.data = data;
        return qvCoplibWriteSDO(&b, &n, &s);
    });
}

// Copies the bytes in host order, so on a little-endian machine the first byte is the lowest: 34
// 12 followed by zeros is logged as 0x0000000000001234.
std::uint64_t asValue(const std::uint8_t bytes[8]) {
    std::uint64_t v;
    std::memcpy(&v, bytes, 8);
    return v;
}

void raiseError(std::int32_t code, std::int32_t v1 = 0, std::int32_t v2 = 0, int stop = 1) {
    FieldBus::RaiseError(stop, code, v1, v2, 0, nullptr);
}

// The id may come straight from the library, so its range is checked before the lookup. The result
// is null for an unknown id and for a node of another class; callers must test it.
ACC_DEV_XAT* xatNode(int id) {
    if (id < 1 || id > 127) return nullptr;
    return dynamic_cast<ACC_DEV_XAT*>(FieldBus::FindIxxatNode(id));
}

// Codes not listed, 3 included, get index 2 instead of an error.
std::uint8_t bitTimingIndex(std::int32_t code) {
    switch (code) {
        case 1: return 4;
        case 2: return 3;
        case 4: return 0;
        default: return 2;
    }
}

// Does nothing when the library is already loaded, so each start may call it. A failure raises the
// error here, and the caller only has to return.
bool initLibrary(int generation) {
    Line& l = L();
    if (l.loaded.load()) return true;
    if (!l.initialised) {
        l.copSource = EventLogger::Instance().RegisterSource("COP");
        l.initialised = true;
    }
    EventLogger::Instance().Printf(l.copSource, "coplib: version '%s' initializing...", qvCoplibVersion());
    CopLibParams params;
    params.majorVersion = generation;
    params.log = &XAT_OnLibraryLog;
    const char* name = nullptr;
    std::int32_t result = qvCoplibInit(&params, &name);
    if (result != 0) {
        copLog("coplib: initialization failed (%d)", result);
        raiseError(fieldbus::ErrInitFailure, result);
        return false;
    }
    EventLogger::Instance().Printf(l.copSource, "coplib: initialization completed");
    {
        // From here on wrap lets calls through, so this comes only after the initialisation has
        // succeeded.
        std::lock_guard lock(l.useMutex);
        l.loaded = true;
    }
    std::string version;
    // The version is for display only; a start goes on without it.
    if (name && QVFapp::Instance() && GetFileVersionText(name, version))
        QVFapp::Instance()->AddVersion("CANopen Library", version);
    return true;
}

// Keeps a board that is already open. Generation 4 gets one attempt; the others get 30 with 1000
// ms between them, so a missing board holds up the start for at least 29 seconds before the error
// is raised.
bool openBoard(int generation) {
    Line& l = L();
    if (l.board.load() != 0) return true;
    bool dialog = AutomationSwitch("-IXXAT_BOARD_DIALOG");
    l.select.boardType = dialog ? -1 : 0;
    l.select.boardIndex = dialog ? -1 : 0;
    const int attempts = generation == 4 ? 1 : kBoardAttempts;
    std::int32_t result = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // The library fills a local handle, and l.board takes it only after success, so a failed
        // attempt never makes a board look open.
        std::uint16_t handle = 0;
        result = wrap("coplib: board init failed (%d)", [&] {
            CopBoardArgs b;
            b.handle = &handle;
            b.log = &XAT_OnLibraryLog;
            // The field is an integer that holds either the generation 4 constant or the address
            // of l.select. That address stays valid because Line is static.
            b.boardSelect = generation == 4 ? kGeneration4Board : reinterpret_cast<std::uintptr_t>(&l.select);
            return qvCoplibInitBoard(&b);
        });
        if (result == 0) {
            l.board = handle;
            return true;
        }
        if (attempt < attempts || attempts == 1) {
            if (l.retrySleep) l.retrySleep(kBoardRetryMs);
            else std::this_thread::sleep_for(std::chrono::milliseconds(kBoardRetryMs));
        }
    }
    raiseError(fieldbus::ErrInitFailure, result);
    return false;
}

// Adds the node to the library, creates its PDOs, finds it on the bus and then lets its driver
// initialise it. Each failing step raises its own error and ends the start.
bool addNode(ACC_DEV_XAT* node, bool noGuarding) {
    std::uint8_t id = node->nodeId;
    std::int32_t result = wrap("coplib: node add failed (%d)", [&] {
        CopBoardArgs b = boardArgs();
        CopNodeArgs n = nodeArgs(id);
        // The -no_guarding switch overrides both kinds of monitoring, and heartbeat wins when a
        // node has the flags for both.
        if (noGuarding) {
            n.monitorKind = qv::cop::kCopMonitorNone;
        } else if (node->nodeFlags & accdev::kNodeHeartbeat) {
            n.monitorKind = qv::cop::kCopMonitorHeartbeat;
            n.monitorTime = kConsumerHeartbeatMs;
        } else {
            n.monitorKind = qv::cop::kCopMonitorGuarding;
            n.monitorTime = static_cast<std::uint16_t>(FieldBus::guardTime);
            n.lifeFactor = static_cast<std::uint8_t>(FieldBus::lifeFactor);
        }
        return qvCoplibAddNode(&b, &n);
    });
    if (result != 0) {
        raiseError(404, result, id);
        return false;
    }
    // The COB-ID is the PDO's base plus the node id: base 0x180 and node 5 give 0x185.
    auto create = [&](int number, std::uint16_t cobBase, std::uint8_t direction) {
        std::uint8_t pdo = static_cast<std::uint8_t>(number);
        return wrap("coplib: pdo create failed (%d)", [&] {
            CopBoardArgs b = boardArgs();
            CopNodeArgs n = nodeArgs(id);
            CopPdoArgs p;
            p.number = &pdo;
            p.direction = direction;
            p.transmission = kPdoTransmission;
            p.length = 8;
            p.cobId = static_cast<std::uint16_t>(id + cobBase);
            return qvCoplibCreatePDO(&b, &n, &p);
        });
    };
    // PDO numbers count from 1 while the arrays count from 0; XAT_OnRxPDO takes the 1 off again.
    for (int i = 0; i < node->rxCount; ++i) {
        if (create(i + 1, node->rx[i].cobBase, qv::cop::kCopPdoInput) != 0) {
            raiseError(406, 1);
            return false;
        }
    }
    for (int i = 0; i < node->txCount; ++i) {
        if (create(i + 1, node->tx[i].cobBase, qv::cop::kCopPdoOutput) != 0) {
            raiseError(405, 1);
            return false;
        }
    }
    if (node->nodeFlags & accdev::kNodeWaitBootUp) {
        // Cleared before the reset, or a boot-up from an earlier start would end the wait at once.
        // XAT_OnNodeEvent sets it, so the callbacks must be defined before nodes are added.
        node->bootUpSeen = 0;
        nodeCall(qvCoplibResetComm, "coplib: comm reset failed (%d)", id);
        // Polls up to 100 times at 10 ms, about one second. Running out of time is not an error
        // here; the node search that follows decides whether the node is there.
        for (int waited = 0; waited < 1000 && !node->bootUpSeen.load(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (nodeCall(qvCoplibSearchNode, "coplib: node search failed (%d)", id) != 0) {
        raiseError(407, 0, id);
        return false;
    }
    // Lets the next full receive ring be reported again, as only the first one after this is.
    node->ringFullReported = false;
    // Must come before InitDevice, because SendSDO and ReadSDO refuse a node that is not
    // connected.
    node->SetConnected(true);
    char status[accdev::kNameSize + 32];
    std::snprintf(status, sizeof status, "<Initializing %s>...", node->name);
    QVFauto::PostStatus(status);
    if (node->driver) {
        int kind = node->driver->InitDevice();
        if (kind != 0) {
            FieldBus::ErrorKindToCode(node, kind);
            return false;
        }
    }
    return true;
}

// Tells the node how it is monitored through the standard CANopen objects: 0x1017 and 0x1016 for
// heartbeat, 0x100C and 0x100D for guarding. With -no_guarding it writes zeros and does not skip
// the node, so settings the node still holds are switched off. A node with neither flag is left
// alone.
bool writeMonitoring(ACC_DEV* node, bool noGuarding) {
    std::uint8_t id = node->nodeId;
    if (node->nodeFlags & accdev::kNodeHeartbeat) {
        // The node is told to send every 500 ms, while addNode lets the library wait 1000 ms for
        // it.
        std::uint16_t producer = noGuarding ? 0 : kMasterHeartbeatMs;
        if (std::int32_t r = writeSdo(id, 0x1017, 0, 2, &producer)) {
            raiseError(450, r, id);
            return false;
        }
        std::uint32_t consumer = noGuarding ? 0 : kNodeConsumerHeartbeat;
        if (std::int32_t r = writeSdo(id, 0x1016, 1, 4, &consumer)) {
            raiseError(451, r, id);
            return false;
        }
    } else if (node->nodeFlags & accdev::kNodeGuarded) {
        std::uint16_t guard = noGuarding ? 0 : static_cast<std::uint16_t>(FieldBus::guardTime);
        if (std::int32_t r = writeSdo(id, 0x100C, 0, 2, &guard)) {
            raiseError(408, r, id);
            return false;
        }
        std::uint8_t life = noGuarding ? 0 : static_cast<std::uint8_t>(FieldBus::lifeFactor);
        if (std::int32_t r = writeSdo(id, 0x100D, 0, 1, &life)) {
            raiseError(409, r, id);
            return false;
        }
    }
    return true;
}

}  // namespace

// Picks the library generation from the program's path, ignoring case; "cop6" anywhere in it is
// tested first and wins. So /opt/COP6/press64 gives 6, /opt/app/press64 gives 5 and /opt/x64/press
// gives 4, since a plain "64" counts only at the end of the file name. An empty path gives 0,
// which makes the start fail.
int XAT_SelectCopVersionFor(const std::string& programPath) {
    if (programPath.empty()) return 0;
    std::string path = programPath;
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
    if (path.find("cop6") != std::string::npos) return 6;
    // The 64-bit program is named "...64" here where it was "...64.exe".
    std::string file = std::filesystem::path(path).filename().string();
    if (path.find("64.exe") != std::string::npos || (file.size() >= 2 && file.ends_with("64"))) return 5;
    return 4;
}

int XAT_SelectCopVersion() {
    std::string path = L().programPath;
    if (path.empty()) {
        std::error_code ec;
        // With the error code overload a failed read does not throw; it leaves the path empty, and
        // the result is then 0.
        path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    }
    return XAT_SelectCopVersionFor(path);
}

void XAT_SetRetrySleep(std::function<void(std::uint32_t)> sleep) { L().retrySleep = std::move(sleep); }
void XAT_SetProgramPath(const std::string& path) { L().programPath = path; }
int XAT_Generation() { return L().generation; }
std::uint16_t XAT_BoardHandle() { return L().board.load(); }

// Brings the whole line up in a fixed order and stops at the first step that fails with an error.
// It undoes nothing then: the library and the board stay open until XAT_CloseIXXAT and
// XAT_ReleaseLibrary.
bool XAT_StartIXXAT() {
    Line& l = L();
    int generation = XAT_SelectCopVersion();
    if (generation == 0) return false;
    if (l.loaded.load() && l.generation != generation) {
        // The library stays loaded for the process: the first generation holds.
        generation = l.generation;
    }
    if (!initLibrary(generation)) return false;
    l.generation = generation;

    const bool noGuarding = AutomationSwitch("-no_guarding");
    l.stopping = false;
    const std::uint8_t bitTiming = bitTimingIndex(FieldBus::canBitRate);

    if (!openBoard(generation)) return false;

    // The master sends its own heartbeat only if at least one live IXXAT node uses heartbeat, and
    // not in generation 4 or with -no_guarding.
    bool anyHeartbeat = false;
    for (int i = 0; i < FieldBus::NodeCount(); ++i) {
        ACC_DEV* n = FieldBus::Node(i);
        if (n && n->kind == accdev::KindIxxat && n->live && (n->nodeFlags & accdev::kNodeHeartbeat)) anyHeartbeat = true;
    }
    std::int32_t result = wrap("coplib: interface init failed (%d)", [&] {
        CopBoardArgs b = boardArgs();
        CopInterfaceArgs args;
        args.bitTiming = bitTiming;
        args.masterNodeId = generation == 4 ? 0 : kMasterNode;
        args.heartbeatTime = generation == 4 || noGuarding || !anyHeartbeat ? 0 : kMasterHeartbeatMs;
        return qvCoplibInitInterface(&b, &args);
    });
    if (result != 0) {
        raiseError(402, result);
        return false;
    }
    std::uint16_t sdoTimeout = kSdoTimeoutMs;
    result = wrap("coplib: sdo timeout failed (%d)", [&] {
        CopBoardArgs b = boardArgs();
        return qvCoplibSetSDOTimeOut(&b, &sdoTimeout);
    });
    if (result != 0) {
        raiseError(403, result);
        return false;
    }
    // Defined before the first node is added, since addNode may wait for a boot-up that only
    // XAT_OnNodeEvent can note. A failure here or at the communication time-out is logged but does
    // not end the start.
    wrap("coplib: define callbacks failed (%d)", [&] {
        CopBoardArgs b = boardArgs();
        CopCallbacks c;
        c.pdoReceived = &XAT_OnRxPDO;
        c.emergency = &XAT_OnEmergency;
        c.nodeEvent = &XAT_OnNodeEvent;
        c.syncCheck = &XAT_OnSyncCheck;
        return qvCoplibDefineCallbacks(&b, &c);
    });
    std::uint16_t commTimeout = kCommTimeoutMs;
    wrap("coplib: comm timeout failed (%d)", [&] {
        CopBoardArgs b = boardArgs();
        return qvCoplibSetCommTimeOut(&b, &commTimeout);
    });

    // Nodes of other classes and nodes that are not live are passed over. A node with no
    // monitoring flag is added only under -no_guarding.
    for (int i = 0; i < FieldBus::NodeCount(); ++i) {
        auto* node = dynamic_cast<ACC_DEV_XAT*>(FieldBus::Node(i));
        if (!node || !node->live) continue;
        if (!noGuarding && !(node->nodeFlags & (accdev::kNodeHeartbeat | accdev::kNodeGuarded))) continue;
        if (!addNode(node, noGuarding)) return false;
    }
    for (int i = 0; i < FieldBus::NodeCount(); ++i) {
        auto* node = dynamic_cast<ACC_DEV_XAT*>(FieldBus::Node(i));
        if (!node || !node->live) continue;
        if (!writeMonitoring(node, noGuarding)) return false;
    }
    // Node 0 starts all nodes with one command, after each has its PDOs and monitoring.
    if (std::int32_t r = nodeCall(qvCoplibStartNode, "coplib: node start failed (%d)", 0)) {
        raiseError(410, r);
        return false;
    }
    return true;
}

// With keepNodes the nodes run on and only the stopping mark is set; otherwise all nodes are
// stopped and then reset. The board stays open either way.
void XAT_StopIXXATNodes(bool keepNodes) {
    Line& l = L();
    if (l.board.load() == 0) return;
    l.stopping = true;
    if (keepNodes) return;
    nodeCall(qvCoplibStopNode, "coplib: node stop failed (%d)", 0);
    nodeCall(qvCoplibResetNode, "coplib: node reset failed (%d)", 0);
}

void XAT_CloseIXXAT() {
    Line& l = L();
    if (l.board.load() == 0) return;
    // Keeps the library loaded during the board release, which does not go through wrap.
    LibraryUse use;
    if (!use.entered()) return;
    // Not under the call lock: the release waits for the callback threads, which take it.
    CopBoardArgs b = boardArgs();
    qvCoplibReleaseBoard(&b);
    // Cleared only after the release has returned, so handlers running meanwhile still see their
    // board as the current one. A second close then returns at once.
    l.board = 0;
}

// Closes the board and unloads the library once no call is left inside it. Called from a handler,
// it closes the board but leaves the library loaded.
void XAT_ReleaseLibrary() {
    Line& l = L();
    if (!l.loaded.load()) return;
    XAT_CloseIXXAT();
    // A handler runs on the library's own thread, which the unload waits for: the library stays loaded
    // until a release from another thread.
    if (t_handlerDepth > 0) return;
    {
        // Handlers still draining see the library gone at once; a board release still running on one of
        // them (a fatal stop) is waited for, as it runs inside the library.
        std::unique_lock lock(l.useMutex);
        // Tested again under the mutex, since another thread may have finished a release in the
        // meantime.
        if (!l.loaded.load()) return;
        l.loaded = false;
        // The wait gives up useMutex while it sleeps; the LibraryUse destructors need that mutex
        // to count themselves out.
        l.useDone.wait(lock, [&] { return l.inUse == 0; });
    }
    std::lock_guard lock(l.call);
    if (std::int32_t result = qvCoplibRelease()) copLog("coplib: release failed (%d)", result);
    l.initialised = false;
}

namespace {
ACC_DEV* makeXatNode(const char*) { return new ACC_DEV_XAT(); }
}  // namespace

// XAT_ReleaseLibrary is not among the hooks, so closing the line through FieldBus does not unload
// the library.
void XAT_Register() {
    FieldBus::RegisterNodeFactory(accdev::KindIxxat, &makeXatNode);
    FieldBus::SetIxxatHooks(&XAT_StartIXXAT, &XAT_StopIXXATNodes, &XAT_CloseIXXAT);
}

// The library's own chatter is not kept, so its lines are not even composed.
void XAT_OnLibraryLog(const char*, std::int32_t) {}

// Reads until the library returns a non-zero result, so one callback may deliver several PDOs or
// none.
void XAT_OnRxPDO(std::uint16_t) {
    HandlerScope scope;
    for (;;) {
        // Fresh for each message, so no bytes of the previous PDO can remain in the next one.
        std::uint8_t id = 0, number = 0, length = 0, data[8] = {};
        std::int32_t result = wrap(nullptr, [&] {
            CopBoardArgs b = boardArgs();
            CopNodeArgs n = nodeArgs(id);
            CopPdoArgs p;
            p.number = &number;
            p.readInfo = &length;
            p.readData = data;
            return qvCoplibReadPDO(&b, &n, &p);
        });
        if (result != 0) return;
        ACC_DEV_XAT* node = xatNode(id);
        // A PDO number the node never declared is dropped, not used as an index.
        if (!node || number < 1 || number > node->rxCount) continue;
        const int index = number - 1;
        // Direct PDOs bypass the receive ring, so a full ring cannot make them drop.
        if (node->rx[index].flags & accdev::kRxDirect) {
            node->StoreDirect(static_cast<std::uint8_t>(index), data, 8);
            ++node->pdosReceived;
        } else if (node->PushReceived(static_cast<std::uint8_t>(index), data, 8)) {
            ++node->pdosReceived;
        } else if (!node->ringFullReported.exchange(true)) {
            // The exchange lets only the first dropped PDO through to the log and the error.
            // Without it a full ring would report every further PDO until addNode clears the flag.
            EventLogger::Instance().Printf(node->logSource, "RxPDO%d=0x%016llX dropped: receive ring full", number,
                                           static_cast<unsigned long long>(asValue(data)));
            raiseError(fieldbus::ErrInternalQueueOverrun, node->nodeId, number);
        }
        // Traces a value only when it differs from the last one traced for this PDO, so a node
        // repeating itself does not fill the log. A PDO dropped above is traced too.
        if (node->traceReceived && std::memcmp(node->rx[index].lastTraced, data, 8) != 0) {
            EventLogger::Instance().Printf(node->logSource, "RxPDO%d=0x%016llX", number,
                                           static_cast<unsigned long long>(asValue(data)));
            std::memcpy(node->rx[index].lastTraced, data, 8);
        }
    }
}

// Drains the emergency queue into the nodes. Messages from an unknown node are taken off the queue
// and dropped, so they do not block those behind them.
void XAT_OnEmergency(std::uint16_t board) {
    HandlerScope scope;
    if (board != L().board.load()) return;
    std::int32_t result;
    for (;;) {
        std::uint8_t id = 0, reg = 0, data[5] = {};
        std::uint16_t code = 0;
        result = wrap(nullptr, [&] {
            CopBoardArgs b = boardArgs();
            CopNodeArgs n = nodeArgs(id);
            CopEmcyArgs e;
            e.code = &code;
            e.errorRegister = &reg;
            e.data = data;
            return qvCoplibGetEmergencyObj(&b, &n, &e);
        });
        if (result != 0) break;
        ACC_DEV* node = xatNode(id);
        if (!node) continue;
        // An error reset (code 0) is not logged, but it is stored: the driver sees its error gone.
        if (code != 0)
            EventLogger::Instance().Printf(node->logSource,
                                           "EMCY: value=0x%04X, register=%d, err_data=%02X,%02X,%02X,%02X,%02X", code,
                                           reg, data[0], data[1], data[2], data[3], data[4]);
        ACC_EMCY message;
        message.code = code;
        message.reg = reg;
        std::memcpy(message.data, data, 5);
        node->StoreEmergency(message);
    }
    // The board is compared again because it may have been closed while the loop ran; a failure
    // caused by that is not raised.
    if (result != kNothingQueued && board == L().board.load()) raiseError(415, result, 0, 0);
}

// Drains the event queue. Loss of guarding or heartbeat marks the node as not connected, after
// which SendSDO and ReadSDO refuse it until addNode connects it again.
void XAT_OnNodeEvent(std::uint16_t board) {
    HandlerScope scope;
    if (board != L().board.load()) return;
    std::int32_t result;
    for (;;) {
        std::uint8_t kind = 0, value = 0, id = 0, extra = 0;
        result = wrap("coplib: get event failed (%d)", [&] {
            CopBoardArgs b = boardArgs();
            CopEventArgs e;
            e.kind = &kind;
            e.value = &value;
            e.node = &id;
            e.extra = &extra;
            return qvCoplibGetEvent(&b, &e);
        });
        if (result != 0) break;
        switch (kind) {
            case qv::cop::kCopEventNodeState:
                if (ACC_DEV* node = xatNode(id)) {
                    if (value == qv::cop::kCopNodeGuardingLost) {
                        node->SetConnected(false);
                        raiseError(fieldbus::ErrNodeGuarding, 0, id);
                    } else if (value == qv::cop::kCopNodeBootUp) {
                        // Ends the wait in addNode.
                        node->bootUpSeen = 1;
                    } else if (value == qv::cop::kCopNodeHeartbeatLost) {
                        node->SetConnected(false);
                        raiseError(fieldbus::ErrHeartbeat, 0, id);
                    }
                }
                break;
            case qv::cop::kCopEventDataLink: raiseError(fieldbus::ErrDataLink, value, id, 0); break;
            case qv::cop::kCopEventTxPdo: raiseError(422, value, id, 0); break;
            case qv::cop::kCopEventRxPdo: raiseError(423, value, id, 0); break;
            case qv::cop::kCopEventQueueOverrun: raiseError(fieldbus::ErrQueueOverrun, id, value, 0); break;
            default: break;
        }
    }
    // A board being released, or one already replaced, reports nothing.
    if (result != kNothingQueued && !L().stopping.load() && board == L().board.load()) raiseError(417, result, 0, 0);
}

// Repeats the check until the library has nothing more to process; no data is handed on from here.
void XAT_OnSyncCheck(std::uint16_t board) {
    HandlerScope scope;
    if (board != L().board.load()) return;
    std::int32_t result;
    do {
        result = wrap("coplib: check sync failed (%d)", [&] {
            CopBoardArgs b = boardArgs();
            CopPdoArgs p;
            return qvCoplibCheckSync(&b, &p);
        });
    } while (result == 0);
    if (result != kNothingQueued && board == L().board.load()) raiseError(416, result, 0, 0);
}

// Sends each output PDO that has changed. A failure raises an error and makes the result false,
// but the remaining PDOs are still sent.
bool ACC_DEV_XAT::SendPdos() {
    bool ok = true;
    for (int i = 0; i < txCount; ++i) {
        std::uint8_t value[8];
        if (!TakeChangedOutput(i, value)) continue;
        std::uint8_t id = nodeId, pdo = static_cast<std::uint8_t>(i + 1);
        // Kept as a callable so that a retry sends the same bytes; TakeChangedOutput is asked only
        // once per PDO.
        auto write = [&] {
            return wrap("coplib: pdo write failed (%d)", [&] {
                CopBoardArgs b = boardArgs();
                CopNodeArgs n = nodeArgs(id);
                CopPdoArgs p;
                p.number = &pdo;
                p.direction = qv::cop::kCopPdoOutput;
                p.transmission = kPdoTransmission;
                p.length = 8;
                p.data = value;
                return qvCoplibWritePDO(&b, &n, &p);
            });
        };
        std::int32_t result = write();
        // Up to three retries 3 ms apart, so a busy PDO is written at most four times and adds at
        // least 9 ms to the cycle. Other results and other generations are not retried.
        for (int retry = 0; result == kTxBusy && L().generation == 6 && retry < 3; ++retry) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            result = write();
        }
        if (result != 0) {
            raiseError(412, result, nodeId);
            ok = false;
        }
    }
    return ok;
}

// A failure is only logged; the caller learns nothing of it.
void ACC_DEV_XAT::StartNode() { nodeCall(qvCoplibStartNode, "coplib: node start failed (%d)", nodeId); }

void ACC_DEV_XAT::EnterPreOperational() {
    nodeCall(qvCoplibEnterPreOperational, "coplib: enter pre operational failed (%d)", nodeId);
}

// Deletes the node from the library only if it was live and connected. The result is true even
// when the delete fails.
bool ACC_DEV_XAT::Disconnect() {
    if (live && IsConnected()) nodeCall(qvCoplibDeleteNode, "coplib: node delete failed (%d)", nodeId);
    SetConnected(false);
    return true;
}

// A node that is not live counts as success without any bus traffic, so its driver can run through
// its setup. Once a start is aborted it fails quietly, while a node that is not connected raises
// an error.
bool ACC_DEV_XAT::SendSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, const void* data) {
    if (!live) return true;
    if (FieldBus::StartAborted()) return false;
    if (!IsConnected()) {
        raiseError(fieldbus::ErrNodeNotConnected, 0, nodeId, 0);
        return false;
    }
    auto started = std::chrono::steady_clock::now();
    std::int32_t result = writeSdo(nodeId, index, subindex, length, data);
    // The time is taken around wrap, so it includes any wait for the call lock.
    FieldBus::NoteSdo(true, length,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    if (result == 0) return true;
    fieldLog("SendSDO: node=%d id=0x%X subid=%d failed", nodeId, index, subindex);
    raiseError(414, result, nodeId, 0);
    return false;
}

// Returns the number of bytes read, or 0 on failure. A node that is not live gives 1 and leaves
// the buffer untouched, so callers must not rely on its content then.
std::uint32_t ACC_DEV_XAT::ReadSDO(std::uint16_t index, std::uint8_t subindex, std::uint8_t length, void* buffer,
                                   bool report) {
    if (!live) return 1;
    if (FieldBus::StartAborted()) return 0;
    if (!IsConnected()) {
        raiseError(fieldbus::ErrNodeNotConnected, 0, nodeId, 0);
        return 0;
    }
    std::uint8_t id = nodeId;
    // Goes in as the size of the buffer and comes back as the number of bytes read.
    std::uint32_t got = length;
    auto started = std::chrono::steady_clock::now();
    std::int32_t result = wrap("coplib: sdo read failed (%d)", [&] {
        CopBoardArgs b = boardArgs();
        CopNodeArgs n = nodeArgs(id);
        CopSdoArgs s;
        s.index = index;
        s.subIndex = subindex;
        s.readLength = &got;
        s.readBuffer = buffer;
        return qvCoplibReadSDO(&b, &n, &s);
    });
    FieldBus::NoteSdo(false, result == 0 ? got : 0,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    if (result == 0) return got;
    fieldLog("ReadSDO: node=%d id=0x%X subid=%d failed", nodeId, index, subindex);
    // Without report only this error is held back; the log lines are still written, and a node
    // that is not connected still raises its own error above.
    if (report) raiseError(413, result, nodeId, 0);
    return 0;
}

// Only makes the request and returns no data. The result is true even on failure, which shows only
// in the log.
bool ACC_DEV_XAT::RequestPDO(int number) {
    std::uint8_t id = nodeId, pdo = static_cast<std::uint8_t>(number);
    wrap("coplib: pdo request failed (%d)", [&] {
        CopBoardArgs b = boardArgs();
        CopNodeArgs n = nodeArgs(id);
        CopPdoArgs p;
        p.number = &pdo;
        return qvCoplibRequestPDO(&b, &n, &p);
    });
    return true;
}
