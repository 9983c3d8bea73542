#include "bench/print_road/print_road.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/data/head_records.h"
#include "app/data/ink_table.h"
#include "app/kvr_app.h"
#include "app/run/network_calls.h"
#include "automation/manual_event.h"
#include "automation/qvfauto.h"
#include "bench/machine/bench_machine.h"
#include "frameworklib/core/app/user_list.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "machine/ctrl/ctrl_command.h"
#include "machine/ctrl/ctrl_output.h"
#include "machine/ctrl/ctrl_parameters.h"
#include "machine/ctrl/ctrl_remote.h"
#include "machine/machine_env.h"
#include "machine/plotter.h"
#include "network/http/qvfhttp.h"
#include "network/machine_web/machine_routes.h"
#include "network/rip/netw_ports.h"
#include "network/rip/read_ahead.h"
#include "printengine/head_channels.h"
#include "printengine/engine_hooks.h"
#include "printengine/head_init.h"
#include "printengine/job_intake.h"
#include "printengine/job_start.h"
#include "printengine/print_job_record.h"
#include "printengine/print_modes.h"
#include "printengine/swathe_pipeline.h"
#include "sim/devices/cia402_drive.h"
#include "sim/devices/flexi.h"

namespace printroad {
namespace {

namespace fs = std::filesystem;
using namespace printengine;

constexpr int kColours = 4;
constexpr int kStatusPort = 9101, kDataPort = 9100, kHttp = 80;
constexpr const char* kOperator = "road3";
constexpr const char* kOperatorPassword = "pw3";
constexpr const char* kOperatorBasic = "cm9hZDM6cHcz";  // base64 of "road3:pw3"

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void setParm(const char* key, double value) {
    if (QVFparm* p = QVFparm::Find(key); p && p != &ParmFallback) p->SetValue(value, false);
    else std::fprintf(stderr, "print road: no parameter %s\n", key);
}

int connectLocal(int port, int timeoutMs) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    timeval t{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    return -1;
}

bool readExact(int s, void* buffer, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t n = ::recv(s, p, size, 0);
        if (n <= 0) return false;
        p += n, size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A GET on the web server: the HTTP status (0 when none came) and the body.
int httpGet(const std::string& path, bool asOperator, std::string* body = nullptr) {
    const int s = connectLocal(kHttp, 5000);
    if (s < 0) return 0;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (asOperator) request += std::string("Authorization: Basic ") + kOperatorBasic + "\r\n";
    request += "\r\n";
    ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    // The reply ends where its length says: the server may keep the connection open after it.
    std::string reply;
    char chunk[4096];
    std::size_t headEnd = std::string::npos, length = std::string::npos;
    for (ssize_t n; (n = ::recv(s, chunk, sizeof chunk, 0)) > 0;) {
        reply.append(chunk, static_cast<std::size_t>(n));
        if (headEnd == std::string::npos && (headEnd = reply.find("\r\n\r\n")) != std::string::npos) {
            std::string head = reply.substr(0, headEnd);
            for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (const auto at = head.find("content-length:"); at != std::string::npos)
                length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
        }
        if (headEnd != std::string::npos && length != std::string::npos && reply.size() >= headEnd + 4 + length) break;
    }
    ::close(s);
    int status = 0;
    if (reply.rfind("HTTP/1.", 0) == 0 && reply.size() > 12) status = std::atoi(reply.c_str() + 9);
    if (body) *body = headEnd == std::string::npos ? std::string() : reply.substr(headEnd + 4);
    return status;
}

int countEntries(const char* folder, const char* prefix = "") {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
}

// The status port's client: request 1 every 20 ms on one connection, "/json/status" every tenth round.
class StatusPoller {
public:
    explicit StatusPoller(JobRun& run) : run_(run), thread_([this] { loop(); }) {}
    ~StatusPoller() {
        stop_ = true;
        thread_.join();
    }

private:
    void loop() {
        int s = -1;
        for (int round = 0; !stop_; ++round) {
            if (s < 0) s = connectLocal(kStatusPort, 2000);
            if (s >= 0) {
                const bool aborting = JobState.load() == kJobAborting;
                const std::uint8_t request = 1;
                std::uint16_t length = 0;
                std::uint8_t record[64] = {};
                if (::send(s, &request, 1, MSG_NOSIGNAL) == 1 && readExact(s, &length, 2) && length <= sizeof record &&
                    readExact(s, record, length) && length > 0) {
                    std::lock_guard lock(mutex_);
                    run_.statusCodes.insert(record[0]);
                    ++run_.statusPolls;
                    if (aborting && JobState.load() == kJobAborting) {
                        ++run_.abortingPolls;
                        run_.abortingNotEleven += record[0] != 11;
                    }
                } else {
                    ::close(s);
                    s = -1;
                }
            }
            if (round % 10 == 0) {
                std::string body;
                const int status = httpGet("/json/status", false, &body);
                std::lock_guard lock(mutex_);
                ++run_.jsonPolls;
                if (status != 200 || body.find("StatusString") == std::string::npos) ++run_.jsonFailures;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (s >= 0) ::close(s);
    }

    JobRun& run_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The job as the print engine holds it, every millisecond.
struct Sample {
    double t;
    std::uint32_t lines;
    int passes, available, state, sent;
};

class Monitor {
public:
    explicit Monitor(JobRun& run) : run_(run), start_(Clock::now()), thread_([this] { loop(); }) {}
    ~Monitor() { Stop(); }
    void Stop() {
        if (stop_.exchange(true)) return;
        thread_.join();
    }
    std::vector<Sample> samples;

private:
    void loop() {
        samples.reserve(1 << 20);
        while (!stop_) {
            const int state = JobState.load();
            const JobDisplay job = JobShown();
            if (state == kJobAborting) run_.sawAborting = true;
            if (state >= kJobReceiving && state != kJobAborting && job.totalSwathes > 0) {
                run_.totalSwathes = std::max(run_.totalSwathes, job.totalSwathes);
                run_.ringDepth = job.ringDepth;
                run_.channels = job.channels;
                run_.lineLength = job.lineLength;
                run_.speedClass = job.speedClass;
            }
            if (samples.size() < samples.capacity())
                samples.push_back({since(start_), LinesReceived(), job.passesPrinted, JobSwathesAvailable.load(), state,
                                   SwathesSent(0)});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    JobRun& run_;
    Clock::time_point start_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The figures of a job out of its samples.
void figures(JobRun& run, const std::vector<Sample>& samples, std::int64_t rowBytes, std::uint32_t rows) {
    // Ingest: from the first line on.
    const std::uint32_t window = run.ringDepth > 5 ? std::min<std::uint32_t>(run.ringDepth - 5, rows) : rows;
    const Sample* first = nullptr;
    const Sample* last = nullptr;
    // The intake flows until the rings are full, the lines are all in or it first waits (no line for a second).
    // Until this job starts the count is the last job's: it counts once it has gone back below that.
    std::uint32_t previous = samples.empty() ? 0 : samples.front().lines;
    bool started = previous == 0;
    for (const Sample& s : samples) {
        started = started || s.lines < previous;
        previous = s.lines;
        if (!first && started && s.lines > 0) first = &s;
        if (!first) continue;
        if (s.lines > (last ? last->lines : first->lines)) last = &s;
        if (s.lines >= window * 9 / 10 || (last && s.t - last->t > 1) || s.state == kJobAborting) break;
    }
    if (first && last && last->t > first->t) {
        run.ingestBytes = static_cast<std::int64_t>(last->lines - first->lines) * rowBytes;
        run.ingestMBps = run.ingestBytes / (last->t - first->t) / 1e6;
    }
    // Delivery: the pipeline's cadence from the first line to the swathes sent before the first pass ended (later
    // ones wait for passes).
    const int channels = std::max(run.channels, 1);
    std::vector<double> sent;
    for (const Sample& s : samples) {
        if (s.passes > 0 || s.state == kJobAborting) break;
        while (static_cast<int>(sent.size()) < s.sent / channels) sent.push_back(s.t);
    }
    if (sent.size() >= 2 && sent.back() > sent.front())
        run.deliveredSwathesPerSecond = (sent.size() - 1) / (sent.back() - sent.front());
    else if (sent.size() == 1 && first && sent[0] > first->t)
        run.deliveredSwathesPerSecond = 1 / (sent[0] - first->t);
    // Leads: the swathes ready when each pass after the first begins (a pass ends: the next one starts).
    int passes = 0;
    double firstEnd = -1, lastEnd = -1;
    int ends = 0;
    bool printing = false;
    for (const Sample& s : samples) {
        if (s.state == kJobAborting) break;
        if (!printing && s.state == kJobPrinting) {
            printing = true;
            run.leads.push_back(s.available);
        }
        if (s.passes > passes) {
            passes = s.passes;
            if (firstEnd < 0) firstEnd = s.t;
            lastEnd = s.t;
            ++ends;
            if (passes < run.totalSwathes) run.leads.push_back(s.available);
        }
    }
    run.passesPrinted = passes;
    if (ends > 1) run.passSeconds = (lastEnd - firstEnd) / (ends - 1);
}

}  // namespace

Holdings Hold() {
    Holdings h;
    h.threads = countEntries("/proc/self/task");
    h.descriptors = countEntries("/proc/self/fd") - 1;  // the listing's own
    h.sections = countEntries("/dev/shm", "KVRSW:");
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && std::to_string(parent) == self &&
            state != 'Z')
            ++h.children;
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) h.mappedSections += line.find("/KVRSW:") != std::string::npos;
    // Freed memory the allocator still keeps is not held: it goes back before the count.
    ::malloc_trim(0);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        long* field = line.rfind("VmRSS:", 0) == 0      ? &h.residentKb
                      : line.rfind("RssAnon:", 0) == 0  ? &h.anonKb
                      : line.rfind("RssFile:", 0) == 0  ? &h.fileKb
                      : line.rfind("RssShmem:", 0) == 0 ? &h.shmemKb
                                                        : nullptr;
        if (field) *field = std::atol(line.c_str() + line.find(':') + 1);
    }
    return h;
}

std::string Describe(const Holdings& h) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "%d threads, %d descriptors, %d KVRSW sections (%d mapped), %d children, %ld MB resident (%ld anon, "
                  "%ld file, %ld shmem)",
                  h.threads, h.descriptors, h.sections, h.mappedSections, h.children, h.residentKb / 1024,
                  h.anonKb / 1024, h.fileKb / 1024, h.shmemKb / 1024);
    return text;
}

Road::Road(int printingWidthMm)
    : machine_(std::make_unique<benchmachine::BenchMachine>(beltrig::Options{12, printingWidthMm, 2, 2, true, true},
                                                             "-minitessa", false)) {}

Road::~Road() { Stop(); }

int Road::Nozzles() const { return HeadNozzlesUsed.load(); }

bool Road::Start(std::string& why) {
    const benchmachine::Bringup b = machine_->Start();
    if (!b.ready) {
        why = "the machine did not come up ready";
        for (const std::string& e : machine_->app().Errors()) why += "; " + e;
        return false;
    }
    started_ = true;
    // As the machine is installed: the carriage's printing position leaves room for its acceleration ramp before
    // the image, and its travel limit takes the widest image after it.
    setParm("Motion.Carriage.PrintingPosition", 400);
    setParm("Motion.Carriage.MaxPulsesLimit", 4000000);
    // The operator's printing area: the whole width.
    setParm("Status.PrintWidth", ParmValue("Motion.Carriage.PrintingWidth"));
    accel_ = CarriageAccel.load();
    jog_ = ParmValue("Motion.Carriage.JogSpeed");
    beltResolution_ = ParmValue("Motion.Belt.EncoderResolution");
    carriageWidth_ = ParmValue("Motion.Carriage.Width");
    carriageResolution_ = ParmValue("Motion.Carriage.EncoderResolution");
    decel_ = CarriageDecel.load();
    CTRL_UpdateMotionParameters(true);
    // The controller programs: the print engine starts them from its working folder.
    std::error_code ec;
    fs::create_symlink(PRINT_ROAD_DRAVMASTER, fs::current_path() / "Dravmaster", ec);

    setParm("HeadsLayout.NumberOfColors", kColours);
    setParm("HeadsLayout.HeadsPerColor", 1);
    setParm("HeadsLayout.NumberOfHeads", 1);
    setParm("InkSet.EnableDualCMYKmode", 0);
    setParm("HeadsLayout.ForceDualCMYK", 0);
    for (int c = 0; c < kColours; ++c) {
        setParm(("HeadsLayout.Color" + std::to_string(c + 1) + "Row1.Port").c_str(), 11 + c);
        std::snprintf(ColumnInks[c].inkName, sizeof ColumnInks[c].inkName, "%s", "ABC");
        ColumnInks[c].colourIndex = static_cast<std::uint8_t>(c + 1);
        ColumnInks[c].inUse = ColumnInks[c].enabled = true;
        // The ink set as an installation leaves it: the job's record names each column's ink and colour.
        const std::string colour = "InkSet.Color" + std::to_string(c + 1);
        if (QVFparm* p = QVFparm::Find((colour + ".InkWaveform").c_str()); p && p != &ParmFallback) p->SetText("ABC", false);
        setParm((colour + ".ColorIndex").c_str(), c + 1);
    }
    // A job's end counts its ink into the application's ink usage, as the program's global objects arrange.
    if (KvrApp* app = KvrApp::Instance())
        printengine::hooks::AddInkUsage.Install(
            [app](const std::string& ink, int colour, float ml) { app->Inks().AddPrinted(ink, colour, ml); });
    setParm("Status.BoardsPower", 1);
    // Head power and the carriage drive stay on while the machine prints; the safety controller confirms the
    // heads' power contactor.
    if (const beltrig::Device* safety = machine_->rig().Find("SafetyPLC"))
        if (auto* flexi = dynamic_cast<qv::sim::FlexiModel*>(safety->model.get())) flexi->setInput(38, true);
    CTRL_SetOutput(68, 1);
    CTRL_SetOutput(28, 1);
    if (!RestartHeads()) {
        why = "heads not ready: " + HeadsStatusText();
        return false;
    }
    ResetPrintModes();
    PRINTMODE_Init();

    NETW_DeclareSettings();
    RegisterMachineWebDocuments();
    machine_->app().AddUser(UsersList, kOperator, kOperatorPassword, kOperatorPassword, 3);
    NETW_Start();
    Remote();
    return true;
}

bool Road::RestartHeads(const std::string& faults) {
    HEAD_SetState(0);
    EndControllerProcesses();
    if (faults.empty()) ::unsetenv("QV_DRAVMASTER_FAULTS");
    else ::setenv("QV_DRAVMASTER_FAULTS", faults.c_str(), 1);
    HEAD_SetState(6);
    HEAD_SetState(1);
    const auto start = Clock::now();
    while (HeadsInitRunning() && since(start) < 120) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return HeadsState.load() == printengine::kHeadsReady;
}

void Road::Remote() { CTRL_EnterRemoteMode(); }
void Road::Local() { CTRL_EnterLocalMode(false); }

bool Road::WaitCarriageRest(double limitSeconds) {
    // An aborted pass runs to its end: the simulated carriage takes its time over a wide one.
    const auto start = Clock::now();
    int position = Plotter().XImage.Position;
    auto still = Clock::now();
    while (since(start) < limitSeconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int now = Plotter().XImage.Position;
        if (now != position) {
            position = now;
            still = Clock::now();
        } else if (since(still) > 0.5) {
            return true;
        }
    }
    return false;
}

void Road::ClearFault() {
    // As the operator's reset on the panel: a faulted carriage drive is reset, the command layer takes commands
    // again.
    if (const beltrig::Device* x = machine_->rig().Find("Xaxis"))
        if (x->model->value(0x6041, 0).value_or(0) & 0x0008) CTRL_SetOutput(26, 1);
    CTRL_ClearErrorEvent();
    Remote();
}

bool Road::Park() {
    // As the machine's own parks do: the carriage drive is powered for the move, then released.
    CTRL_SetOutput(28, 1);
    const int speed = ParmInt("Motion.Carriage.JogSpeed") * ParmInt("Motion.Carriage.MaxSpeedRange") / 100;
    const bool moved =
        CTRL_ExecuteCommand(CMD_X_POSITION | CMD_WAIT, ParmInt("Motion.Carriage.CappingPosition"), 0, speed) == 1;
    const bool capped = moved && CTRL_ExecuteCommand(CMD_SET_CAPPING | CMD_WAIT, 1) == 1;
    CTRL_SetOutput(28, 0);
    return capped;
}

void Road::FaultCarriageDrive(std::uint16_t errorCode) {
    if (const beltrig::Device* x = machine_->rig().Find("Xaxis"))
        if (auto* drive = dynamic_cast<qv::sim::Cia402Drive*>(x->model.get())) drive->injectFault(errorCode);
}

void Road::EmergencyStop(bool pressed) {
    const beltrig::Device* safety = machine_->rig().Find("SafetyPLC");
    auto* flexi = safety ? dynamic_cast<qv::sim::FlexiModel*>(safety->model.get()) : nullptr;
    if (!flexi) return;
    const auto line = static_cast<std::uint8_t>(flexi->value(qv::sim::FlexiModel::kLine, 7).value_or(0));
    const auto status = static_cast<std::uint8_t>(flexi->value(qv::sim::FlexiModel::kLine, 8).value_or(0));
    flexi->setLine(static_cast<std::uint8_t>(pressed ? line | 1 : line & ~1), status);
    // The safety chain takes the carriage drive's power stage away (STO) for as long as the stop is pressed.
    if (const beltrig::Device* x = machine_->rig().Find("Xaxis"))
        if (auto* drive = dynamic_cast<qv::sim::Cia402Drive*>(x->model.get())) {
            drive->setPowerRefused(pressed);
            if (pressed) drive->injectFault(0x1300);
        }
}

void Road::BriskCarriage(bool on) {
    CarriageAccel = on ? 60000 : accel_;
    CarriageDecel = on ? 60000 : decel_;
    // Short ramps need little room before the image; the carriage's way there at the fastest jog.
    setParm("Motion.Carriage.PrintingPosition", on ? 80 : 400);
    setParm("Motion.Carriage.JogSpeed", on ? 100 : jog_);
    // The heads' travel beyond the image as the narrowest carriage has it, and the carriage's moves and the belt's
    // feeds in a tenth of the counts: the simulated drives move them within the moves' waits.
    setParm("Motion.Carriage.Width", on ? 10 : carriageWidth_);
    setParm("Motion.Carriage.EncoderResolution", on ? carriageResolution_ / 10 : carriageResolution_);
    setParm("Motion.Belt.EncoderResolution", on ? beltResolution_ / 10 : beltResolution_);
    CTRL_UpdateMotionParameters(true);
}

void Road::Stop() {
    if (!started_) return;
    started_ = false;
    CTRL_EnterLocalMode(false);
    NETW_Stop();
    QVFhttp::Stop();
    RemoveMachineWebDocuments();
    HEAD_SetState(0);
    EndControllerProcesses();
    printengine::hooks::AddInkUsage.Install({});
    machine_->Stop();
}

bool Road::SendToDataPort(const std::vector<std::uint8_t>& bytes) {
    return ripsim::SendStream("127.0.0.1", kDataPort, bytes) == static_cast<std::int64_t>(bytes.size());
}

bool Road::ErrorBoxOpen() {
    const ManualEvent* error = CTRL_CommandEvent(CMD_ERROR);
    return error && error->IsSet();
}

void Road::AnswerErrorBox() { CTRL_ClearErrorEvent(); }

std::vector<std::string> Road::Errors() { return machine_->app().Errors(); }
void Road::ClearErrors() { machine_->app().ClearErrors(); }

int Road::WebAbort() { return httpGet("/abort_job", true); }

double Road::BackupRequestMs() {
    const int s = connectLocal(kStatusPort, 10000);
    if (s < 0) return -1;
    const auto start = Clock::now();
    const std::uint8_t request = 3;
    std::uint32_t size = 0;
    bool ok = ::send(s, &request, 1, MSG_NOSIGNAL) == 1 && readExact(s, &size, 4);
    std::vector<std::uint8_t> image(size);
    ok = ok && (size == 0 || readExact(s, image.data(), size));
    const double ms = since(start) * 1000;
    ::close(s);
    return ok ? ms : -1;
}

int Road::StatusCode() {
    const int s = connectLocal(kStatusPort, 2000);
    if (s < 0) return -1;
    const std::uint8_t request = 1;
    std::uint16_t length = 0;
    std::uint8_t record[64] = {};
    const bool ok = ::send(s, &request, 1, MSG_NOSIGNAL) == 1 && readExact(s, &length, 2) && length <= sizeof record &&
                    length > 0 && readExact(s, record, length);
    ::close(s);
    return ok ? record[0] : -1;
}

namespace {
double inkToPrintMl() {
    double ml = 0;
    if (KvrApp* app = KvrApp::Instance())
        for (const InkUsageRecord& r : app->Inks().Usage()) ml += r.ToPrint;
    return ml;
}
}  // namespace

JobRun Road::Run(const ripsim::RipOptions& rip, const During& during, double limitSeconds) {
    JobRun run;
    const double ink0 = inkToPrintMl();
    const std::size_t recordsBefore = StoredPrintJobs().size();
    const ConversionTotals conversion0 = ConversionWork();
    ClearErrors();
    const auto start = Clock::now();
    {
        StatusPoller poller(run);
        Monitor monitor(run);
        std::atomic<bool> ripDone{false};
        std::atomic<bool> cancel{false};
        ripsim::RipOptions options = rip;
        options.cancel = &cancel;
        std::thread ripThread([&] {
            run.ripBytes = ripsim::RunRip("127.0.0.1", kDataPort, options);
            run.ripOk = run.ripBytes >= 0;
            ripDone = true;
        });
        bool watching = static_cast<bool>(during);
        bool sawJob = false;
        while (since(start) < limitSeconds) {
            if (watching && !during(*this, run, since(start))) watching = false;
            const int state = JobState.load();
            sawJob = sawJob || state != kJobNone;
            // A job taken down while its RIP stalls: the stall ends, as a RIP's would on the closed connection.
            if (!watching && sawJob && state == kJobNone && !NETW_IsRipConnected()) cancel = true;
            if (ripDone && (!watching || sawJob) && state == kJobNone && !NETW_IsRipConnected()) {
                run.ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        run.endSeconds = since(start);
        cancel = true;
        if (!run.ended) {
            // Past the limit: the job is taken down so the next case starts clean; the case has failed.
            JOB_Abort(0, 0, 0);
            JobState = kJobAborting;
        }
        ripThread.join();
        monitor.Stop();
        figures(run, monitor.samples, RowBytes(rip.job), static_cast<std::uint32_t>(rip.job.rows));
    }
    const auto records = StoredPrintJobs();
    if (records.size() > recordsBefore) {
        run.recorded = true;
        run.record = records.back();
        for (int c = 0; c < run.record.ColorCount && c < 8; ++c)
            if (run.record.Inks[c].ToPrint > 0) run.inkRecordedMl += run.record.Inks[c].ToPrint;
    }
    run.inkAddedMl = inkToPrintMl() - ink0;
    const ConversionTotals conversion = ConversionWork();
    run.conversionBytes = conversion.bytes - conversion0.bytes;
    run.conversions = conversion.conversions - conversion0.conversions;
    if (conversion.nanoseconds > conversion0.nanoseconds)
        run.conversionMBps = run.conversionBytes * 1e3 / static_cast<double>(conversion.nanoseconds - conversion0.nanoseconds);
    if (conversion.sectionNanoseconds > conversion0.sectionNanoseconds)
        run.sectionMBps = run.conversionBytes * 1e3 /
                          static_cast<double>(conversion.sectionNanoseconds - conversion0.sectionNanoseconds);
    run.errors = Errors();
    return run;
}

bool EnterRoadNamespace(int argc, char** argv) {
    benchmachine::EnterNetwork(argc, argv);
    // The sections of the jobs stay inside this run: a /dev/shm of its own, shared with the controller programs.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0;
}

ripsim::RipJob MakeJob(const char* name, int widthMm, int bits, int direction, int passes, int rows) {
    ripsim::RipJob job;
    job.name = name;
    job.width = static_cast<int>(widthMm / 25.4 * 600);
    job.rows = rows;
    job.channels = kColours;
    job.inputBits = bits;
    job.levelCode = bits == 4 ? 7 : 3;
    job.direction = direction;
    job.passes = passes;
    return job;
}

std::int64_t RowBytes(const ripsim::RipJob& job) {
    // A 'D' frame (8 bytes) and its line per channel, and the 'L' frame (4 bytes).
    return static_cast<std::int64_t>(job.channels) * (8 + ripsim::LineBytes(job)) + 4;
}

namespace {
double sinkOnce(const std::vector<std::uint8_t>& stream) {
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listening, 1) != 0 ||
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        ::close(listening);
        return 0;
    }
    const int port = ntohs(a.sin_port);
    std::thread sender([&] { ripsim::SendStream("127.0.0.1", port, stream); });
    const int s = ::accept(listening, nullptr, nullptr);
    // Received as the data port receives: into a buffer of its read-ahead's size.
    std::vector<std::uint8_t> buffer(rip::kReadAheadSize);
    std::int64_t bytes = 0;
    const auto start = Clock::now();
    for (ssize_t n; (n = ::recv(s, buffer.data(), buffer.size(), 0)) > 0;) bytes += n;
    const double seconds = since(start);
    ::close(s);
    sender.join();
    ::close(listening);
    return seconds > 0 ? bytes / seconds / 1e6 : 0;
}
}  // namespace

double SinkMBps(const ripsim::RipJob& job) {
    // The best of three: the machine is shared, and the sink's figure is the limit the road is held to.
    const std::vector<std::uint8_t> stream = ripsim::JobStream(job);
    double best = 0;
    for (int i = 0; i < 3; ++i) best = std::max(best, sinkOnce(stream));
    return best;
}

namespace {
// A section as ComputeHeadData makes one: reserved, mapped with its pages, unlinked at once (the mapping stays).
std::uint8_t* newSection(std::size_t bytes, int thread) {
    const std::string name = "/road-memcpy-" + std::to_string(::getpid()) + "-" + std::to_string(thread);
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    ::shm_unlink(name.c_str());
    void* view = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) == 0
                     ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0)
                     : MAP_FAILED;
    ::close(fd);
    return view == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(view);
}

// Memory of its own, written once, unmapped at the end: the allocator keeps none of it for the holdings to count.
struct Written {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    Written(std::size_t bytes, std::uint8_t value) : size(bytes) {
        void* p = bytes ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
        if (p == MAP_FAILED) size = 0;
        else data = static_cast<std::uint8_t*>(std::memset(p, value, bytes));
    }
    Written(const Written&) = delete;
    Written& operator=(const Written&) = delete;
    ~Written() {
        if (data) ::munmap(data, size);
    }
};
}  // namespace

double MemcpyMBps(std::size_t bytes, int threads, bool intoNewSection) {
    threads = std::max(threads, 1);
    std::vector<std::unique_ptr<Written>> from, written;
    for (int t = 0; t < threads; ++t) {
        from.push_back(std::make_unique<Written>(bytes, 1));
        written.push_back(std::make_unique<Written>(intoNewSection ? 0 : bytes, 2));
        if (!from.back()->data || (!intoNewSection && !written.back()->data)) return 0;
    }
    std::vector<std::uint8_t*> to(threads);
    std::vector<double> rate(threads);
    // The best of three rounds; in a round every thread copies at once, as the workers convert at once, and
    // the round's figure is the mean of the threads'.
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        for (int t = 0; t < threads; ++t) to[t] = intoNewSection ? newSection(bytes, t) : written[t]->data;
        std::vector<std::thread> copiers;
        for (int t = 0; t < threads; ++t)
            copiers.emplace_back([&, t] {
                if (!to[t]) return;
                std::uint8_t* source = from[t]->data;
                source[round] = static_cast<std::uint8_t>(round);
                const auto start = Clock::now();
                std::memcpy(to[t], source, bytes);
                const double seconds = since(start);
                rate[t] = seconds > 0 && to[t][round] == source[round] ? bytes / seconds / 1e6 : 0;
            });
        for (auto& c : copiers) c.join();
        if (intoNewSection)
            for (std::uint8_t* section : to)
                if (section) ::munmap(section, bytes);
        double sum = 0;
        for (const double r : rate) sum += r;
        best = std::max(best, sum / threads);
    }
    return best;
}

}  // namespace printroad
