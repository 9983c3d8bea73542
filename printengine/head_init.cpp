#include "printengine/head_init.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/data/head_records.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/app/update_package.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/process.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_status.h"
#include "machine/machine_env.h"
#include "machine/machine_use.h"
#include "machine/plotter.h"
#include "platform/drives/drive_map.h"
#include "platform/process/child_process.h"
#include "printengine/engine_hooks.h"
#include "printengine/head_calls.h"
#include "printengine/head_channels.h"
#include "printengine/head_log.h"
#include "printengine/qvhc_commands.h"
#include "printengine/qvhc_link.h"
#include "printengine/waveform.h"
#include "state/machine_model.h"
#include "state/print_engine_state.h"

namespace {


std::mutex statusMutex;
char (&statusText)[80] = printengine::Heads().statusText;
std::atomic<bool>& statusBusy = printengine::Heads().statusBusy;

std::atomic<bool> initGuard{false};
std::mutex initThreadMutex;
std::thread initThread;

// The reader threads of the connections (acknowledges, log records); joined when the connections close.
std::mutex readerMutex;
std::vector<std::thread> readerThreads;

std::mutex processMutex;
std::unique_ptr<qv::process::ChildProcess> processes[printengine::kControllers];

// The controller programs end with this program, whichever way it leaves main; threads still running are
// left to the end of the process (a joinable thread object would abort it).
struct EndAtExit {
    ~EndAtExit() {
        printengine::EndControllerProcesses();
        if (initThread.joinable()) initThread.detach();
        std::lock_guard lock(readerMutex);
        for (auto& t : readerThreads) t.detach();
    }
} endAtExit;

struct ReferencePackage {
    std::int32_t version = 0;
    std::vector<char> bytes;
} reference;

bool hasSwitch(const char* name) {
    QVFapp* app = QVFapp::Instance();
    return app && app->HasSwitch(name);
}

double parm(const char* key) { return QVFparm::Find(key)->Value(); }
bool boardsPower() { return parm("Status.BoardsPower") != 0; }
// The emergency circuit is read through the legacy PLCs.
bool emergencyModel(int model) { return ModelTraits(model).legacyPlc; }

void startReader(std::function<int()> body) {
    std::lock_guard lock(readerMutex);
    readerThreads.emplace_back([body = std::move(body)] { body(); });
}

// Every layout position in use: column below ColumnCount, row below the rows per colour, with a head.
template <class F>
void forEachPosition(F f) {
    const int columns = std::clamp(ColumnCount.load(), 0, printengine::kLayoutColumns);
    const int rows = std::clamp(static_cast<int>(parm("HeadsLayout.HeadsPerColor")), 0, printengine::kLayoutRows);
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r)
            if (auto code = printengine::DecodePortCode(HeadsLayoutTable[c][r].port))
                f(c, r, code->controller, code->board);
}

void clearBoardStates() {
    for (auto& row : BoardState)
        for (auto& s : row) s = 0;
}

// The command a connect thread sends before the socket is published: no lock, nobody else has it yet.
int inlineVersion(int socket, int k) {
    QVHC_Packet p{};
    std::int32_t reply = 0;
    const std::int32_t info = printengine::CommandInfo(k, 0);
    if (!QVHC_Write(socket, &p, sizeof p, info) || !QVHC_Read(socket, &reply, sizeof reply, info)) return 0;
    return reply;
}

void setGeometry(int model) {
    switch (ModelTraits(model).headRowFactor) {
    case 4:
        NozzleGroupFactor = 4, HeadDpiY = 150, HeadNozzlesUsed = 664, HeadNozzlesData = 2656, HeadRowGap = 688;
        break;
    case 2:
        NozzleGroupFactor = 2, HeadDpiY = 300, HeadNozzlesUsed = 1328, HeadNozzlesData = 2656, HeadRowGap = 624;
        break;
    default:
        NozzleGroupFactor = 1, HeadDpiY = 600, HeadNozzlesUsed = 2558, HeadNozzlesData = 2558, HeadRowGap = 432;
        break;
    }
    HeadDpiX = 600;
    PrintResolution = 600;
}

void startInitThread() {
    ColumnCount = static_cast<int>(parm("HeadsLayout.NumberOfColors")) * static_cast<int>(parm("HeadsLayout.NumberOfHeads"));
    std::lock_guard lock(initThreadMutex);
    if (initGuard.load()) return;  // one initialisation at a time
    if (initThread.joinable()) initThread.join();
    initGuard = true;
    initThread = std::thread([] { HEAD_InitThread(); });
}

// Stops an initialisation in progress: its waits and connects end at once.
void stopInitThread() {
    printengine::ConnectAbort().Raise();
    {
        std::lock_guard lock(initThreadMutex);
        if (initThread.joinable() && initThread.get_id() != std::this_thread::get_id()) initThread.join();
    }
    printengine::ConnectAbort().Clear();
}

// An initialisation waits that end early when it is stopped; true when stopped.
bool pause(printengine::Designed d) { return printengine::ConnectAbort().SleepFor(d); }

// The carriage waits end (heads state 0, no encoder reset) when head power goes or, on the models with the
// emergency circuit, an emergency halt is active. While a build releases the units every status reads 0: that is
// no power loss, and the wait goes on.
bool carriageWaitAborted(int model) {
    if (printengine::ConnectAbort().Raised()) return true;
    const MachineRead machine;
    if (!machine) return false;
    return CTRL_GetStatus(ctrl_status::kHeadsPower) == 0 ||
           (emergencyModel(model) && CTRL_GetStatus(ctrl_status::kEmergencyStop));
}

constexpr const char* kControllerFolder = "Dravmaster";

std::string controllerProgram() {
    // The working folder first, then beside this program.
    std::error_code ec;
    auto here = std::filesystem::current_path(ec) / "Dravmaster";
    if (!ec && ::access(here.c_str(), X_OK) == 0) return here.string();
    return qv::process::FindProgram("Dravmaster");
}

}  // namespace

namespace printengine {


std::string HeadsStatusText() {
    std::lock_guard lock(statusMutex);
    return statusText;
}

bool HeadsStatusBusy() { return statusBusy.load(); }

bool HeadsInitRunning() { return initGuard.load(); }

int ControllerProcess(int k) {
    std::lock_guard lock(processMutex);
    return processes[k] ? processes[k]->pid() : 0;
}

void EndControllerProcesses() {
    std::lock_guard lock(processMutex);
    for (auto& p : processes)
        if (p && p->pid() > 0) ::kill(-p->pid(), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kControllerEndLimit;
    for (auto& p : processes) {
        if (!p || p->pid() <= 0) continue;
        int status;
        while (::waitpid(p->pid(), &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-p->pid(), SIGKILL);
                ::waitpid(p->pid(), &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        p->wait();  // already reaped: only forgets the child
        p.reset();
    }
}

}  // namespace printengine

void HEAD_StatusText(const char* text, bool ellipsis, int percent) {
    std::lock_guard lock(statusMutex);
    if (!text || !*text) {
        statusText[0] = 0;
    } else if (percent > 0) {
        std::snprintf(statusText, sizeof statusText, "%s%s %d%%", text, ellipsis ? "..." : "", percent);
    } else {
        std::snprintf(statusText, sizeof statusText, "%s%s", text, ellipsis ? "..." : "");
    }
    statusBusy = percent == -1;
}

void HEAD_SetFailed(int, int) { HeadsState = printengine::kHeadsFailed; }

void HEAD_UpdateBanks() { HEAD_UpdateBanks(static_cast<int>(parm("HeadsLayout.HeadsPerColor")), 0); }

void HEAD_UpdateBanks(int rows, int firstRow) {
    JobActiveRows = std::clamp(rows, 0, printengine::kLayoutRows);
    JobFirstRow = std::clamp(firstRow, 0, printengine::kLayoutRows - 1);
    UsableNozzles = std::max(0, HeadNozzlesUsed.load() - static_cast<int>(parm("HeadsLayout.DisableNozzles.Bottom")));
}

void HEAD_ReferenceVersion(char* packageName, std::size_t size) {
    char version[8];
    std::snprintf(version, sizeof version, "%d", printengine::kReferenceVersion);
    std::snprintf(packageName, size, "Dravmaster-%s.pkg", version);
    reference = {};
    std::ifstream in(qv::platform::mapDrivePath(std::string("C:/Updates/") + packageName), std::ios::binary);
    if (!in) return;
    HLOG("Dravmaster reference version is '%s'", version);
    reference.version = printengine::kReferenceVersion;
    reference.bytes.assign(std::istreambuf_iterator<char>(in), {});
}

int HEAD_SetState(std::uint32_t state) {
    using namespace printengine;
    RecordCall("HEAD_SetState", {static_cast<std::int32_t>(state)});
    switch (state) {
    case kHeadsSwitchOff:
        stopInitThread();
        for (auto& m : BoardMask) m = 0;
        HEAD_StatusText("<Heads switched off!>", false, 0);
        HEAD_CloseAll();
        EndControllerProcesses();
        break;
    case kHeadsStart: startInitThread(); break;
    case kHeadsRestart:
        if (hasSwitch("-simulator")) break;
        stopInitThread();
        HEAD_CloseAll();
        pause(kRestartPause);
        startInitThread();
        break;
    case kHeadsCloseForRestart:
    case kHeadsCloseForExit:
    case kHeadsCloseForRestored:
        stopInitThread();
        HEAD_CloseAll();
        EndControllerProcesses();
        break;
    case kHeadsPowerOff:
        stopInitThread();
        for (int k = 0; k < kControllers; ++k)
            if (BoardMask[k].load()) QVHC_SetPower(k);
        HEAD_CloseAll();
        EndControllerProcesses();
        break;
    case kHeadsPrepare:
        setGeometry(ModelCode());
        clearBoardStates();
        SwatheDoneSemaphore.Reset();
        for (auto& row : ShmAckEvent)
            for (auto& e : row) e.Reset();
        break;
    default: break;
    }
    return 0;
}

int HEAD_InitThread() {
    using namespace printengine;
    initGuard = true;
    struct ClearGuard {
        ~ClearGuard() { initGuard = false; }
    } clearGuard;
    HeadsLayoutChanged = false;
    if (!boardsPower()) {
        HeadsState = kHeadsOff;
        HEAD_StatusText("<Heads switched off!>", false, 0);
        HLOG("HEAD_InitThread: Head Power OFF");
        return 0;
    }
    HeadsState = kHeadsNotInitialised;
    HLOG("HEAD_InitThread: Head Power ON");
    HLOG("Wait for head power...");
    const int model = ModelCode();
    if (!IsMachineModel(MachineModel::Re3)) {
        if (emergencyModel(model)) HLOG("Waiting emergency reset");
        while (!(MachineStatusLine.Ready.load() && boardsPower() &&
                 !(emergencyModel(model) && CTRL_GetStatus(ctrl_status::kEmergencyStop))))
            if (pause(kMachinePollPause)) return 0;
    }
    CTRL_SetOutput(ctrl_output::kHeadsPower, 1);
    HLOG("Head power available!");
    HeadsState = kHeadsInitialising;
    HEAD_StatusText("<Initializing heads>", true, -1);

    InstalledHeadList.ClearPositions();
    clearBoardStates();
    ClearChannelTables();
    for (auto& m : BoardMask) m = 0;
    const bool simulated = HeadsSimulation();
    LoadHeadsLayout();  // the table and ColumnCount from the parameters
    if (simulated) {
        for (auto& m : BoardMask) m = 0;
    }
    HEAD_UpdateBanks();
    if (simulated) {
        HLOG("simulation mode");
        forEachPosition([](int, int, int k, int b) { BoardState[k][b] = 3; });
        HeadsState = kHeadsSimulated;
    } else {
        HEAD_StartControllers();
        if (ConnectAbort().Raised()) return 0;
        QVHC_BootCheck();
    }
    HEAD_StatusText("", false, 0);

    if (!NoMotion()) {
        auto abort = [&] {
            HeadsState = kHeadsNotInitialised;
            clearBoardStates();
            return 0;
        };
        for (bool steadied = false; !steadied;) {
            HLOG("Waiting for X axis homing");
            while (!CTRL_GetStatus(ctrl_status::kXReferenced)) {
                if (carriageWaitAborted(model)) return abort();
                pause(kMachinePollPause);
            }
            HLOG("Waiting for steady X encoder");
            int position = CTRL_GetStatus(ctrl_status::kXPosition);
            for (int steady = 0; steady < kSteadyReadings;) {
                pause(kEncoderPollPause);
                if (carriageWaitAborted(model)) return abort();
                // A restart's build makes the carriage's axis anew (and while it releases the units, nothing reads
                // as referenced): the encoder counts only once the new axis has homed.
                const MachineRead machine;
                if (!CTRL_GetStatus(ctrl_status::kXReferenced)) break;
                const int now = CTRL_GetStatus(ctrl_status::kXPosition);
                steady = std::abs(now - position) < kSteadyCounts ? steady + 1 : 0;
                position = now;
                steadied = steady == kSteadyReadings;
            }
            if (steadied) ResetEncoder(position);
        }
    }
    if (HeadsState.load() == kHeadsFailed) HEAD_StatusText("<Heads initialization failed!>", false, 0);
    else HeadsState = kHeadsReady;
    return 0;
}

void HEAD_StartControllers() {
    using namespace printengine;
    char packageName[64];
    HEAD_ReferenceVersion(packageName, sizeof packageName);
    if (VirtualControllers() && !hasSwitch("-simulator")) {
        const MachineTraits& traits = ModelTraits();
        std::vector<std::string> switches;
        if (traits.headsSwitch == HeadsSwitch::Large) switches = {"-mem=800", "-large-switch"};
        else if (traits.headsSwitch == HeadsSwitch::Small) switches = {"-small-switch"};
        if (traits.dpiSwitch) switches.push_back(traits.dpiSwitch);
        EndControllerProcesses();  // a restart leaves one process per controller
        std::error_code ec;
        std::string folder = std::filesystem::current_path(ec).string();
        std::string program;
        if (IsEmbeddedEdition()) {
            // The machine PC keeps the controller program in a folder of its own, refreshed from the package.
            std::filesystem::create_directories(kControllerFolder, ec);
            UpdatePackage package;
            if (package.Open(qv::platform::mapDrivePath(std::string("C:/Updates/") + packageName))) {
                package.SetDestination(kControllerFolder);
                package.ExtractFiles(true);
                package.Close();
            }
            folder = (std::filesystem::path(folder) / kControllerFolder).string();
            program = folder + "/Dravmaster";
        } else {
            program = controllerProgram();
        }
        std::lock_guard lock(processMutex);
        for (int k = 0; k < kControllers; ++k) {
            if (!BoardMask[k].load()) continue;
            std::vector<std::string> argv = {"Dravmaster", "-vk" + std::to_string(k + 1)};
            argv.insert(argv.end(), switches.begin(), switches.end());
            auto child = std::make_unique<qv::process::ChildProcess>();
            if (program.empty() || !child->start(program, argv, folder)) {
                std::string command;
                for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
                HLOG("Failed to execute command '%s' (dir='%s', err=0x%X)", command.c_str(), folder.c_str(),
                     static_cast<unsigned>(program.empty() ? ENOENT : errno));
                continue;
            }
            // Below normal priority, as the controllers' own processes run.
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(child->pid()), 10);
            processes[k] = std::move(child);
        }
    }
    std::thread connect[kControllers];
    for (int k = 0; k < kControllers; ++k) connect[k] = std::thread([k] { QVHC_ConnectThread(k); });
    for (auto& t : connect) t.join();
    reference.bytes.clear();
}

int QVHC_ConnectThread(int k) {
    using namespace printengine;
    if (!BoardMask[k].load()) return 0;
    const int n = k + 1;
    HLOG("Connecting to QVHC #%d...", n);
    int socket = 0;
    for (int update = 0;; ++update) {
        socket = QVHC_Connect(n, 1, kCommandPort, kCommandConnectSeconds);
        if (!socket) {
            HLOG("Cannot connect to QVHC #%d", n);
            return 0;
        }
        forEachPosition([&](int, int, int kk, int b) {
            if (kk == k) BoardState[k][b] = 1;
        });
        const int version = inlineVersion(socket, k);
        HLOG("QVHC #%d version: %d.%02d", n, version / 100, version % 100);
        if (VirtualControllers() || !reference.version || version == reference.version) break;
        // A controller that keeps another version after every update would be updated for ever.
        if (update == kPackageUpdateAttempts) {
            HLOG("QVHC #%d still at version %d after %d updates", n, version, kPackageUpdateAttempts);
            QVHC_CloseSocket(socket);
            HEAD_SetFailed();
            return 0;
        }
        const int reply =
            QVHC_SendPackage(socket, k, reference.bytes.data(), static_cast<int>(reference.bytes.size()));
        HLOG("QVHC #%d updating data sent to phisycal dravmaster (%d)", n, reply);
        QVHC_CloseSocket(socket);
        if (pause(kPackageRestartPause)) return 0;
    }
    CommandSocket[k] = socket;
    if (int log = QVHC_Connect(n, 1, kLogPort, kLogConnectSeconds)) {
        LogSocket[k] = log;
        startReader([k] { return QVHC_LogThread(k); });
    }
    QVHC_SetTime(socket, k);
    // One connection and one acknowledge thread per board, however many positions it serves.
    const std::int32_t mask = BoardMask[k].load();
    for (int b = 0; b < kBoardsPerController; ++b) {
        if (!(mask & (1 << b))) continue;
        int s = QVHC_Connect(n, BoardDigit(b), kBoardPortBase + b, kBoardConnectSeconds);
        if (!s) HLOG("Dataport connect failed(%d,%d)", n, b + 1);
        BoardSocket[k][b] = s;
        startReader([k, b] { return QVHC_AcknowledgeThread(k * 65536 + b); });
    }
    return 0;
}

void QVHC_BootCheck() {
    using namespace printengine;
    Designed limit = kBootCheckLimit;
    BoardsUpdating = false;
    HLOG("QVHC_BootCheck");
    for (int k = 0; k < kControllers; ++k)
        if (BoardMask[k].load()) QVHC_SetBoardMask(k);
    bool complete = false;
    BootCheckCycles = 0;
    for (std::int64_t cycle = 0; cycle < 2 * limit.count() / 1000; ++cycle) {
        ++BootCheckCycles;
        complete = true;
        for (int k = 0; k < kControllers; ++k) {
            if (!BoardMask[k].load()) continue;
            const int state = QVHC_GetBootState(k);
            if (state != 1) complete = false;
            if (state == 3 && !BoardsUpdating) {
                BoardsUpdating = true;
                limit = kBootCheckUpdateLimit;
            }
            if (state == 0 || state == 3) break;
        }
        if (complete) break;
        if (cycle % 4 == 0)
            forEachPosition([](int, int, int k, int b) { BoardState[k][b] = static_cast<std::uint8_t>(QVHC_GetBoardStatus(k, b) + 1); });
        if (BoardsUpdating) {
            const int progress = QVHC_GetUpdateProgress();
            if (progress == 100) HEAD_StatusText("<Initializing heads>", true, -1);
            else HEAD_StatusText("<Updating head boards>", true, progress);
        }
        if (pause(kBootPollPause)) return;
    }
    HEAD_StatusText("<Initializing heads>", true, -1);
    if (!complete) HEAD_SetFailed();
    HLOG("BootCheck done");

    forEachPosition([](int c, int r, int k, int b) {
        BoardState[k][b] = static_cast<std::uint8_t>(QVHC_GetBoardStatus(k, b) + 1);
        HeadRecord* head = QVHC_GetHeadSerial(k, b);
        std::lock_guard lock(InstalledHeadList.mutex);
        InstalledHeadList.atPosition[c][r] = head;
    });
    bool changed;
    {
        std::lock_guard lock(InstalledHeadList.mutex);
        changed = InstalledHeadList.added;
    }
    if (changed) printengine::hooks::SaveHeads();

    forEachPosition([](int c, int r, int k, int b) {
        if (!ColumnInks[c].enabled || !ColumnInks[c].inUse) return;
        float offset = 0, sub[4] = {};
        if (!QVHC_GetHeadVoltages(k, b, &offset, sub)) return;
        HeadVoltageValues[c][r].offset = offset;
        for (int i = 0; i < 4; ++i) HeadVoltageValues[c][r].sub[i] = sub[i];
    });

    bool failed = false, downloaded = false;
    forEachPosition([&](int c, int r, int k, int b) {
        const std::uint8_t state = BoardState[k][b].load();
        const HeadRecord* head = InstalledHeadList.atPosition[c][r];
        const bool serialOk = head && head->serial > 10000;
        if ((state == 3 || state == 5) && serialOk) {
            downloaded = HEAD_DownloadWaveform(c, r, ColumnInks[c].inkName, ColumnInks[c].colourIndex, false) || downloaded;
        } else if (state >= 1 && state <= 6) {
            failed = true;
        }
    });
    if (failed) HEAD_SetFailed();

    std::uint32_t common = ~0u;
    bool anyReady = false;
    forEachPosition([&](int, int, int k, int b) {
        if (BoardState[k][b].load() != 3) return;
        common &= static_cast<std::uint32_t>(QVHC_Command35(k, b));
        anyReady = true;
    });
    if (anyReady && (common & 1))
        forEachPosition([&](int, int, int k, int b) {
            if (BoardState[k][b].load() == 3) QVHC_Command36(k, b, static_cast<int>(common));
        });

    std::int32_t version = 0, boards = 0;
    if (QVHC_GetVersions(0, &version, &boards)) {
        if (QVFapp* app = QVFapp::Instance()) {
            char text[64];
            std::snprintf(text, sizeof text, "%d.%02d", version / 100, version % 100);
            app->AddVersion("Printheads controller", text);
            std::snprintf(text, sizeof text, "FW:%d.%d FPGA:%d.%d", (boards >> 24) & 0xFF, (boards >> 16) & 0xFF,
                          (boards >> 8) & 0xFF, boards & 0xFF);
            app->AddVersion("Printheads boards ", text);
        }
    }
    if (downloaded) printengine::hooks::SaveHeads();
}

HeadRecord* QVHC_GetHeadSerial(int k, int b) {
    if (HeadsSimulation()) return &InstalledHeadList.empty;
    char identity[kHeadIdentityBytes] = {};
    const int serial = QVHC_ReadHeadSerial(k, b, identity);
    if (serial == 0) {
        HLOG("QVHC_GetHeadSerial(%d, %d) failed", k, b);
        return &InstalledHeadList.empty;
    }
    return InstalledHeadList.Detect(serial, identity, std::time(nullptr));
}

void HEAD_CloseAll() {
    HeadsState = boardsPower() ? printengine::kHeadsNotInitialised : printengine::kHeadsOff;
    std::vector<int> closing;
    for (auto& s : LogSocket)
        if (int fd = s.exchange(0)) {
            ::shutdown(fd, SHUT_RDWR);  // wakes its reader thread
            closing.push_back(fd);
        }
    {
        printengine::ControllerLock all;
        clearBoardStates();
        for (auto& row : BoardSocket)
            for (auto& s : row)
                if (int fd = s.exchange(0)) {
                    ::shutdown(fd, SHUT_RDWR);
                    closing.push_back(fd);
                }
        for (auto& s : CommandSocket) QVHC_CloseSocket(s.exchange(0));
    }
    // The reader threads end on their failed reads; only then are their sockets' numbers given back.
    std::vector<std::thread> readers;
    {
        std::lock_guard lock(readerMutex);
        readers.swap(readerThreads);
    }
    for (auto& t : readers)
        if (t.get_id() != std::this_thread::get_id()) t.join();
        else t.detach();
    for (int fd : closing) QVHC_CloseSocket(fd);
}
