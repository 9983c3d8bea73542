// The status port and the control port on their own numbers, inside the test's private network: a Python
// client (struct layouts written from the records) asks the status port and sends control words, while the
// test sets the machine's state through the application's real objects.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/data/usage_counters.h"
#include "app/kvr_app.h"
#include "app/parameters/declare_parameters.h"
#include "frameworklib/core/backup/backup_image.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/system/process.h"
#include "log_capture.h"
#include "machine/ctrl/ctrl_ink_status.h"
#include "netns.h"
#include "network/http/qvfhttp.h"
#include "network/rip/netw_port_registry.h"
#include "network/rip/netw_ports.h"
#include "network/rip/netw_settings.h"
#include "network/rip/port_sessions.h"
#include "network/rip/status_port.h"
#include "network/web/framework_web.h"
#include "printengine/job_start.h"
#include "printengine/print_modes.h"
#include "state/machine_identity.h"
#include "state/machine_model.h"
#include "test_util.h"

namespace {
using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string>;

// The application with its declared parameters, loaded from the test's folder.
class PortApp : public KvrApp {
public:
    explicit PortApp(const std::string& folder) {
        ParseCommandLine({"ORUfw64"});
        ResetParmRegistry();
        SetParmFolder(folder);
        SetParmSaverTiming({std::chrono::hours(1), std::chrono::hours(1)});
        DeclareApplicationParameters();
        NETW_DeclareSettings();
        ::Load();
    }
    ~PortApp() override {
        ResetParmRegistry();
        SetParmFolder("");
        SetParmSaverTiming({});
    }
    bool SetError(const ErrorRecord&) override { return false; }
};

void setParm(const std::string& key, const std::string& text) {
    QVFparm* p = QVFparm::Find(key.c_str());
    ASSERT_NE(p, &ParmFallback) << key;
    p->SetText(text.c_str(), false);
}

Fields parse(const std::string& output) {
    Fields f;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
    return f;
}

class RipStatusControl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("QV_NETNS_INSIDE")) return;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.str());
        app_ = std::make_unique<PortApp>(dir_.str());
        app_->SetMachineModelName("YQ Test");
        rip::SetMachineLink({[this] { return remote_.load(); },
                             [this] {
                                 ++localCalls_;
                                 return localResult_.load();
                             },
                             [this] { return errorPending_.load(); }});
        GetFrameworkWebHooks().endPanelLoop = [this](int result) {
            std::lock_guard lock(mutex_);
            panelResults_.push_back(result);
        };
        SetSystemActionRunner([this](const std::vector<std::string>& arguments) {
            std::lock_guard lock(mutex_);
            actions_.push_back(arguments);
            return 0;
        });
    }
    void TearDown() override {
        if (!app_) return;
        if (script_) ::pclose(script_);
        NETW_Stop();
        QVFhttp::Stop();
        rip::SetMachineLink({});
        rip::SetJobLinesSource({});
        GetFrameworkWebHooks().endPanelLoop = nullptr;
        SetSystemActionRunner(nullptr);
        SetEmbeddedEditionOverride(std::nullopt);
        JobState = 0;
        app_.reset();
        std::filesystem::current_path(previous_);
    }
    // One command of the client, through one interpreter per test (starting Python is the slow part).
    Fields client(const std::string& arguments) {
        if (!script_) {
            script_ = ::popen(("python3 " + std::string(QV_TEST_DIR) + "/port_client.py script > '" + dir_.str() +
                               "/client.out' 2>&1").c_str(), "w");
            if (!script_) throw std::runtime_error("no python");
        }
        const std::string marker = "done=" + std::to_string(commands_++) + "\n";
        std::fputs((arguments + "\n").c_str(), script_);
        std::fflush(script_);
        std::string output;
        const bool done = qvtest::eventually([&] {
            output = qvtest::readFile(dir_ / "client.out");
            return output.find(marker) != std::string::npos;
        }, 30s);
        EXPECT_TRUE(done) << arguments << "\n" << output.substr(consumed_);
        const std::string mine = output.substr(std::min(consumed_, output.size()));
        consumed_ = output.size();
        return parse(mine);
    }
    // The same in a process of its own, for clients that run at the same time.
    Fields clientProcess(const std::string& arguments) {
        const auto r = qvtest::run(std::string("python3 ") + QV_TEST_DIR + "/port_client.py " + arguments + " 2>&1");
        EXPECT_EQ(r.exitCode, 0) << arguments << "\n" << r.output;
        return parse(r.output);
    }
    // The colour channels: ink name and colour index each.
    void inkSet(const std::vector<std::pair<std::string, int>>& channels) {
        setParm("HeadsLayout.NumberOfColors", std::to_string(channels.size()));
        for (std::size_t c = 0; c < channels.size(); ++c) {
            setParm("InkSet.Color" + std::to_string(c + 1) + ".InkWaveform", channels[c].first);
            setParm("InkSet.Color" + std::to_string(c + 1) + ".ColorIndex", std::to_string(channels[c].second));
        }
    }
    bool logged(const qvtest::LogRingCapture& log, const std::string& text) {
        for (const auto& line : log.Texts())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<int> panelResults() {
        std::lock_guard lock(mutex_);
        return panelResults_;
    }

    qvtest::TempDir dir_;
    std::filesystem::path previous_;
    std::unique_ptr<PortApp> app_;
    std::atomic<bool> remote_{false};
    std::atomic<bool> errorPending_{false};
    std::atomic<bool> localResult_{true};
    std::atomic<int> localCalls_{0};
    std::mutex mutex_;
    std::vector<int> panelResults_;
    std::vector<std::vector<std::string>> actions_;
    std::FILE* script_ = nullptr;
    int commands_ = 0;
    std::size_t consumed_ = 0;
};

TEST_F(RipStatusControl, AliveEmptyRepliesIdentityAndConfiguration) {
    QVTEST_IN_PRIVATE_NETWORK();
    std::strcpy(app_->info.ManufacturingID, "MF-0042");
    std::strcpy(app_->info.OrderID, "ORD-77");
    app_->info.InstallationDate = 1700000000;
    SetMachineSystemId(0xCAFE01);
    app_->SetPrinterState(3);
    setParm("Settings.PrinterName", "");
    setParm(kNetworkAddressKey, "10.1.2.3");
    setParm(kNetworkMaskKey, "255.255.0.0");
    setParm("Settings.LanguageString", "Deutsch");
    setParm("Motion.Carriage.PrintingWidth", "1850");
    NETW_Start();

    // 6 at once, empty replies for requests no one defines, and the session goes on after them.
    Fields f = client("status 6 9 0 8 255 6 4 7");
    EXPECT_EQ(f["r0.length"], "3");
    EXPECT_EQ(f["r0.raw"], "554f59");
    for (const char* r : {"r1", "r2", "r3", "r4"}) EXPECT_EQ(f[std::string(r) + ".length"], "0") << r;
    EXPECT_EQ(f["r5.raw"], "554f59");
    EXPECT_EQ(f["r6.length"], "152");
    EXPECT_EQ(f["r6.name"], "Unnamed");
    EXPECT_EQ(f["r6.model"], "YQ Test");
    EXPECT_EQ(f["r6.state"], "Idle.");
    EXPECT_EQ(f["r6.version"], "7.76");
    EXPECT_EQ(f["r6.manufacturing"], "MF-0042");
    EXPECT_EQ(f["r6.order"], "ORD-77");
    EXPECT_EQ(f["r6.installed"], "1700000000");
    EXPECT_EQ(f["r6.system_id"], std::to_string(0xCAFE01));
    EXPECT_EQ(f["r7.length"], "256");
    EXPECT_EQ(f["r7.address"], "10.1.2.3");
    EXPECT_EQ(f["r7.mask"], "255.255.0.0");
    EXPECT_EQ(f["r7.language"], "Deutsch");
    EXPECT_EQ(f["r7.skin"], "Default");
    EXPECT_EQ(f["r7.machine_status"], "3");
    EXPECT_EQ(f["r7.width"], "1850");
    EXPECT_EQ(f["r7.time.0"], "0");  // no time on the status port
    EXPECT_EQ(f["r7.zeros"], "1");
    EXPECT_EQ(f["open"], "1");

    // A name longer than its field is cut to 31 characters and keeps its terminator.
    setParm("Settings.PrinterName", std::string(40, 'N'));
    f = client("status 4");
    EXPECT_EQ(f["r0.name"], std::string(31, 'N'));
    EXPECT_EQ(f["r0.name_terminated"], "1");

    // Two clients at once: both answered; closing one leaves the other served.
    f = client("two");
    EXPECT_EQ(f["first"], "554f59");
    EXPECT_EQ(f["second"], "554f59");
    EXPECT_EQ(f["second_after_close"], "52");
}

TEST_F(RipStatusControl, StatusFollowsTheStateTable) {
    QVTEST_IN_PRIVATE_NETWORK();
    inkSet({{"Ink1", 1}, {"Ink2", 2}, {"Ink3", 3}});
    app_->ReloadInks(false);
    MachineInkStatus.LevelState[0] = 2;
    MachineInkStatus.LevelState[1] = 1;
    MachineInkStatus.LevelState[2] = 0;
    MachineInkStatus.LevelState[3] = 2;  // beyond the colours: 0
    Job.printedMetres = 12.3456f;
    printengine::PublishJobDisplay();
    std::atomic<std::uint32_t> received{0};
    std::atomic<std::int32_t> needed{0};
    rip::SetJobLinesSource([&] { return std::make_pair(received.load(), needed.load()); });
    NETW_Start();

    struct Row {
        int status, job;
        bool remote, errorPending;  // an error waits for the operator's answer to its box
        std::uint32_t received;
        std::int32_t needed;
        int code;
        const char* text;
        int progress;
    };
    const Row rows[] = {
        {0, 0, false, false, 0, 0, 0, "Booting... Please wait...", 0},
        {1, 5, true, false, 10, 20, 1, "Printer initialization required!", 0},
        {2, 0, false, false, 0, 0, 2, "Initializing... Please wait...", 0},
        {4, 0, false, false, 0, 0, 3, "Emergency button engaged!", 0},
        {5, 0, false, false, 0, 0, 4, "Printer in maintenance mode!", 0},
        {6, 0, false, false, 0, 0, 5, "First setup not terminated!", 0},
        {7, 0, false, false, 0, 0, 6, "Printer error condition!", 0},
        {3, 0, false, false, 0, 0, 7, "Printer in local mode...", 0},
        {3, 0, true, false, 0, 0, 8, "", 0},
        {3, 6, true, false, 10, 20, 11, "Aborting job... Please Wait...", 0},
        {3, 5, true, false, 25, 200, 9, "Printing...", 12},
        {3, 2, true, false, 10, 0, 9, "Printing...", 0},  // no data lines needed yet
        {3, 5, false, false, 150, 200, 10, "Paused...", 75},
        {10, 0, false, false, 0, 0, 0, "", 0},
        // A ready machine with its error box open takes no job: never "ready", whatever the job state.
        {3, 0, true, true, 0, 0, 6, "Printer error condition!", 0},
        {3, 0, false, true, 0, 0, 6, "Printer error condition!", 0},
        {3, 1, true, true, 0, 0, 6, "Printer error condition!", 0},
        {3, 5, true, true, 25, 200, 6, "Printer error condition!", 0},
        // A job being aborted still says so; a state that says more keeps its own code.
        {3, 6, true, true, 10, 20, 11, "Aborting job... Please Wait...", 0},
        {4, 0, true, true, 0, 0, 3, "Emergency button engaged!", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.status) + "/" + std::to_string(r.job) + "/" + std::to_string(r.remote) + "/" +
                     std::to_string(r.errorPending));
        app_->SetPrinterState(r.status);
        JobState = r.job;
        remote_ = r.remote;
        errorPending_ = r.errorPending;
        received = r.received;
        needed = r.needed;
        Fields f = client("status 1");
        EXPECT_EQ(f["r0.length"], "52");
        EXPECT_EQ(f["r0.code"], std::to_string(r.code));
        EXPECT_EQ(f["r0.text"], r.text);
        EXPECT_EQ(f["r0.progress"], std::to_string(r.progress));
        EXPECT_EQ(f["r0.levels.0"], "100");
        EXPECT_EQ(f["r0.levels.1"], "10");
        EXPECT_EQ(f["r0.levels.2"], "0");
        EXPECT_EQ(f["r0.levels.3"], "0");
        EXPECT_EQ(f["r0.printed"], "12345");
    }
}

TEST_F(RipStatusControl, InksBackupAndModes) {
    QVTEST_IN_PRIVATE_NETWORK();
    inkSet({{std::string(70, 'k'), 1}, {"Ink2", 30}, {"Ink3", 8}});
    setParm("InkSet.EnableDualCMYKmode", "0");
    // Files of a backup, the user files among them, and a media preset.
    for (const char* name : {"Settings.par", "info.dat", "users.dat", "admins.dat"}) qvtest::writeFile(name, std::string("data of ") + name);
    std::filesystem::create_directory("Media");
    qvtest::writeFile("Media/Cotton", "cotton preset");
    MachineModelCode = 0;
    printengine::ResetPrintModes();
    PRINTMODE_Init();
    NETW_Start();

    Fields f = client("status 2 3 5 --backup " + dir_.str() + "/image.qvfbk");
    EXPECT_EQ(f["r0.length"], "514");
    EXPECT_EQ(f["r0.count"], "3");
    EXPECT_EQ(f["r0.dual"], "0");
    const int codes[] = {1, 1, 8};  // an index beyond the colour list reads as black
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f["r0.entries." + std::to_string(i) + ".colour"], std::to_string(codes[i]));
    // The ink name held by the parameter, cut to the field with its terminator.
    const std::string inkName = QVFparm::Find("InkSet.Color1.InkWaveform")->TextCopy(false);
    EXPECT_EQ(f["r0.entries.0.name"], inkName.substr(0, 62));
    EXPECT_EQ(f["r0.entries.0.terminated"], "1");
    EXPECT_EQ(f["r0.entries.2.name"], "Ink3");

    // The backup unpacks with the tests' own reader and leaves the user files out.
    EXPECT_NE(f["r1.size"], "0");
    const auto read = qvtest::run("python3 " QV_SOURCE_DIR "/tests/frameworklib/core/backup_tool.py read '" + dir_.str() + "/image.qvfbk'");
    ASSERT_EQ(read.exitCode, 0) << read.output;
    EXPECT_NE(read.output.find("entry Settings.par|"), std::string::npos) << read.output;
    EXPECT_NE(read.output.find("entry info.dat|"), std::string::npos);
    EXPECT_NE(read.output.find("entry Media/Cotton|Cotton"), std::string::npos);
    EXPECT_EQ(read.output.find("users.dat"), std::string::npos);
    EXPECT_EQ(read.output.find("admins.dat"), std::string::npos);
    // The image is the application's own backup list less the user files, in its order.
    std::string error;
    const auto image = backup::ReadBackup(dir_.str() + "/image.qvfbk", error);
    ASSERT_TRUE(image) << error;
    const auto full = app_->BuildBackup();
    ASSERT_TRUE(full);
    std::vector<std::string> expected, sent;
    for (const auto& e : full->entries)
        if (backup::entryPath(e) != "users.dat") expected.push_back(backup::entryPath(e) + "|" + backup::entryTitle(e));
    for (const auto& e : image->entries) sent.push_back(backup::entryPath(e) + "|" + backup::entryTitle(e));
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(expected.size() + 1, full->entries.size());  // users.dat was in the full backup

    // Every mode of the list is counted; the test modes go as zeros.
    const std::size_t count = PrintModeList.size() - (PrintModeList.empty() || PrintModeList.back() ? 0 : 1);
    ASSERT_GT(count, 0u);
    EXPECT_EQ(f["r2.length"], std::to_string(count * 52));
    std::size_t firstTest = count;
    for (std::size_t i = 0; i < count; ++i)
        if (PrintModeList[i]->name[0] == 'T') {
            firstTest = std::min(firstTest, i);
        }
    ASSERT_LT(firstTest, count) << "the machine's list ends with its test modes";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string k = "r2.modes." + std::to_string(i) + ".";
        if (i >= firstTest) {
            EXPECT_EQ(f[k + "zero"], "1") << i;
            continue;
        }
        const PrintModeEntry& m = *PrintModeList[i];
        EXPECT_EQ(f[k + "family"], std::string(1, m.name[0])) << i;
        EXPECT_EQ(f[k + "label"], std::string(m.label).substr(0, 38)) << i;
        EXPECT_EQ(f[k + "label_terminated"], "1");
        EXPECT_EQ(f[k + "x"], std::to_string(m.xResolution));
        EXPECT_EQ(f[k + "passes"], std::to_string(m.passes));
        EXPECT_EQ(f[k + "mask"], m.name[0] == 'A' ? "7" : m.name[0] == 'B' ? "15" : "0");
        EXPECT_EQ(f[k + "last"], "0");
    }

    // Dual-CMYK: four entries 8, 11, 6, 1, each with the first channel's ink name.
    setParm("InkSet.EnableDualCMYKmode", "1");
    f = client("status 2");
    EXPECT_EQ(f["r0.count"], "4");
    EXPECT_EQ(f["r0.dual"], "1");
    const int dual[] = {8, 11, 6, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(f["r0.entries." + std::to_string(i) + ".colour"], std::to_string(dual[i]));
        EXPECT_EQ(f["r0.entries." + std::to_string(i) + ".name"], inkName.substr(0, 62));
    }
    printengine::ResetPrintModes();
}

TEST_F(RipStatusControl, SessionsAreCappedAndEndWithTheStop) {
    QVTEST_COST(14);
    QVTEST_IN_PRIVATE_NETWORK();
    qvtest::LogRingCapture log;
    NETW_Start();
    // 100 connections held open: the first 16 are served, the rest closed with a log line; afterwards a
    // fresh client is served again.
    Fields f = client("hold 100 0.5");
    EXPECT_EQ(f["connected"], "100");
    EXPECT_EQ(f["answered"], std::to_string(rip::kMaxSessions));
    EXPECT_EQ(f["fresh"], "554f59");
    EXPECT_TRUE(logged(log, "connections already served, connection closed"));

    // Sessions still open when the ports stop end within a second.
    std::vector<int> open;
    for (int port : {kStatusPort, kControlPort})
        for (int i = 0; i < 3; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            open.push_back(s);
        }
    ASSERT_TRUE(qvtest::eventually([] { return rip::StatusSessions().Count() == 3 && rip::ControlSessions().Count() == 3; }));
    const auto begin = std::chrono::steady_clock::now();
    NETW_Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
    EXPECT_EQ(rip::StatusSessions().Count(), 0);
    EXPECT_EQ(rip::ControlSessions().Count(), 0);
    for (int s : open) ::close(s);
}

TEST_F(RipStatusControl, LocalUnknownWordsAndSetDate) {
    QVTEST_IN_PRIVATE_NETWORK();
    qvtest::LogRingCapture log;
    NETW_Start();
    // Words match by prefix; an unknown word gets 0 and the connection stays.
    localResult_ = true;
    Fields f = client("word localXY nonsense local");
    EXPECT_EQ(f["w0.reply"], "1");
    EXPECT_EQ(f["w1.reply"], "0");
    EXPECT_EQ(f["w2.reply"], "1");
    EXPECT_EQ(f["open"], "1");
    EXPECT_EQ(localCalls_, 2);
    localResult_ = false;
    EXPECT_EQ(client("word local")["w0.reply"], "0");
    EXPECT_TRUE(logged(log, "NETW_ControlPortThread EnterLocalMode command received"));

    // Not an embedded edition: logged, the clock left alone, reply 0.
    f = client("set_date 2031 7 4 13 5 9");
    EXPECT_EQ(f["ready"], "1");
    EXPECT_EQ(f["reply"], "0");
    EXPECT_EQ(f["open"], "1");
    EXPECT_TRUE(logged(log, "ControlPort cmd: set_date=04/07/2031 13:05:09 (UTC)"));
    {
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(actions_.empty());
    }
    // On an embedded edition the clock is set, as a recorded system action; an impossible date is not.
    SetEmbeddedEditionOverride(true);
    EXPECT_EQ(client("set_date 2031 7 4 13 5 9")["reply"], "0");
    EXPECT_EQ(client("set_date 2031 4 31 13 5 9")["reply"], "0");
    std::lock_guard lock(mutex_);
    ASSERT_EQ(actions_.size(), 1u);
    EXPECT_EQ(actions_[0], (std::vector<std::string>{"date", "-u", "-s", "@1940936709.000"}));
}

TEST_F(RipStatusControl, FirmwareUpdate) {
    QVTEST_IN_PRIVATE_NETWORK();
    qvtest::LogRingCapture log;
    NETW_Start();
    const std::string package = dir_.str() + "/new.pkg", junk = dir_.str() + "/junk.bin";
    client("package " + package);
    qvtest::writeFile(junk, std::string(200000, 'j'));
    const std::string stored = "Updates/fw_update.pkg";

    // While a job runs: read in full and dropped, reply 0, the connection stays.
    JobState = 5;
    Fields f = client("fw_update " + package);
    EXPECT_EQ(f["reply"], "0");
    EXPECT_EQ(f["open"], "1");
    EXPECT_FALSE(std::filesystem::exists(stored));
    JobState = 0;

    // Not a package: stored, found wanting, removed; reply 0 and the program runs on.
    f = client("fw_update " + junk);
    EXPECT_EQ(f["reply"], "0");
    EXPECT_EQ(f["open"], "1");
    EXPECT_FALSE(std::filesystem::exists(stored));
    EXPECT_TRUE(panelResults().empty());

    // A length above the limit closes the connection at once.
    f = client("fw_update " + junk + " --length 4294967295");
    EXPECT_EQ(f["reply"], "None");
    EXPECT_TRUE(logged(log, "fw_update of 4294967295 bytes refused"));

    // Idle: reply 1, the file holds exactly the bytes sent, the connection closes and the panel ends with 5.
    f = client("fw_update " + package);
    EXPECT_EQ(f["reply"], "1");
    EXPECT_EQ(f["open"], "0");
    EXPECT_EQ(qvtest::readFile(stored), qvtest::readFile(package));
    ASSERT_TRUE(qvtest::eventually([&] { return !panelResults().empty(); }));
    EXPECT_EQ(panelResults(), std::vector<int>{5});
    // No temporary file is left beside it.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator("Updates")) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST_F(RipStatusControl, CopyFileStaysInTheDataRoot) {
    QVTEST_IN_PRIVATE_NETWORK();
    qvtest::LogRingCapture log;
    NETW_Start();
    const std::string source = dir_.str() + "/source.bin";
    qvtest::writeFile(source, std::string(100000, 'u'));
    std::filesystem::create_directory("sub");
    std::filesystem::create_directory(dir_.str() + "/../outside-" + dir_.path().filename().string());

    struct Case {
        std::string arguments;  // path and options after "copyfile"
        const char* written;    // the file that must hold the data, or null
        const char* refusal;    // a log text, or null
    };
    const std::string outside = "../outside-" + dir_.path().filename().string() + "/x.bin";
    const Case cases[] = {
        {"users.dat", "users.dat", nullptr},
        {"sub/deep.bin", "sub/deep.bin", nullptr},
        {"'C:\\sub\\drive.bin'", "sub/drive.bin", nullptr},
        {"'/tmp/absolute.bin'", nullptr, "copyfile refused (absolute path)"},
        {"'" + outside + "'", nullptr, "copyfile refused (path leaves the data folder)"},
        {"'D:/other.bin'", nullptr, "copyfile refused (other drive)"},
        {"x --raw-path " + std::string(128, '4') + "", nullptr, "copyfile refused (path without terminator)"},
        {"missing/folder.bin", nullptr, "cannot create the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        Fields f = client("copyfile " + c.arguments + " " + source);
        EXPECT_EQ(f["ready"], "1");
        EXPECT_EQ(f["reply"], "0");
        EXPECT_EQ(f["open"], "1");
        if (c.written) {
            EXPECT_EQ(qvtest::readFile(c.written), qvtest::readFile(source));
        }
        if (c.refusal) {
            EXPECT_TRUE(logged(log, c.refusal));
        }
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/absolute.bin") && qvtest::readFile("/tmp/absolute.bin") == qvtest::readFile(source));
    EXPECT_FALSE(std::filesystem::exists(outside));

    // Only "admins.dat" reloads the user lists: a valid admins file written over the wire is taken at once.
    QVFapp& app = *app_;
    ASSERT_GE(app.AddUser(AdminsList, "root", "pw1234", "pw1234", 4), 0);
    ASSERT_TRUE(app.SaveUsers());
    const std::string admins = dir_.str() + "/admins.copy";
    std::filesystem::copy_file("admins.dat", admins);
    ASSERT_TRUE(app.DeleteUser("root"));
    EXPECT_FALSE(app.UserExists("root"));
    EXPECT_EQ(client("copyfile users.dat " + admins)["reply"], "0");
    EXPECT_FALSE(app.UserExists("root"));  // no reload for users.dat
    EXPECT_EQ(client("copyfile admins.dat " + admins)["reply"], "0");
    EXPECT_TRUE(app.UserExists("root"));

    // Too long: closed at once. Cut after the ready byte: nothing written, the connection ends.
    EXPECT_EQ(client("copyfile big.bin " + source + " --length 67108865")["reply"], "None");
    Fields f = client("copyfile cut.bin " + source + " --cut");
    EXPECT_EQ(f["reply"], "None");
    EXPECT_FALSE(std::filesystem::exists("cut.bin"));
    for (const auto& e : std::filesystem::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find(".bin."), std::string::npos) << e.path();
}

TEST_F(RipStatusControl, AuxiliaryUnitGetsEveryStatus) {
    QVTEST_IN_PRIVATE_NETWORK();
    setParm(kVluxtorKey, "1");
    setParm("Settings.Skin", "Default");
    NETW_Start();
    app_->SetPrinterState(1);
    // Two units at once: each gets a record at once and one per stored status, with the time.
    const std::string ready1 = dir_.str() + "/ready1", ready2 = dir_.str() + "/ready2";
    Fields first, second;
    std::thread unit1([&] { first = clientProcess("vl_connect 1.2.3 4 --ready " + ready1); });
    std::thread unit2([&] { second = clientProcess("vl_connect 9.9 4 --ready " + ready2); });
    const auto received = [&](int i) {
        const std::string n = "." + std::to_string(i);
        return qvtest::eventually([&] { return std::filesystem::exists(ready1 + n) && std::filesystem::exists(ready2 + n); }, 30s);
    };
    ASSERT_TRUE(received(0));
    // Each record shows the status as it is when sent: the next one is stored once both units have theirs.
    int i = 0;
    for (int status : {2, 3, 7}) {
        app_->SetPrinterState(status);
        ASSERT_TRUE(received(++i));
    }
    unit1.join();
    unit2.join();
    for (Fields* f : {&first, &second}) {
        const int statuses[] = {1, 2, 3, 7};
        for (int i = 0; i < 4; ++i) {
            const std::string k = "p" + std::to_string(i) + ".";
            EXPECT_EQ((*f)[k + "machine_status"], std::to_string(statuses[i])) << i;
            EXPECT_EQ((*f)[k + "skin"], "Default");
            // The UTC time in the record, within a minute of the client's clock.
            const long long now = std::stoll((*f)[k + "utc_now"]);
            std::tm tm{};
            tm.tm_year = std::stoi((*f)[k + "time.0"]) - 1900;
            tm.tm_mon = std::stoi((*f)[k + "time.1"]) - 1;
            tm.tm_mday = std::stoi((*f)[k + "time.3"]);
            tm.tm_hour = std::stoi((*f)[k + "time.4"]);
            tm.tm_min = std::stoi((*f)[k + "time.5"]);
            tm.tm_sec = std::stoi((*f)[k + "time.6"]);
            EXPECT_LT(std::llabs(static_cast<long long>(timegm(&tm)) - now), 60) << i;
        }
        EXPECT_EQ((*f)["extra"], "0");
    }
    // The versions table names the unit (the last one to connect).
    bool found = false;
    for (const auto& v : app_->Versions()) found = found || v == "Vluxtor: V9.9" || v == "Vluxtor: V1.2.3";
    EXPECT_TRUE(found);
    // The units have gone: their waits ended with the peer's close.
    EXPECT_TRUE(qvtest::eventually([] { return rip::ControlSessions().Count() == 0; }, 3s));

    // A unit that keeps waiting is ended by the stop, once it has its first record.
    Fields waiting;
    const std::string ready3 = dir_.str() + "/ready3";
    std::thread unit3([&] { waiting = clientProcess("vl_connect 1.0 2 --ready " + ready3); });
    ASSERT_TRUE(qvtest::eventually([] { return rip::ControlSessions().Count() == 1; }));
    EXPECT_TRUE(qvtest::eventually([&] { return std::filesystem::exists(ready3 + ".0"); }, 30s))
        << "the unit got no first record";
    const auto begin = std::chrono::steady_clock::now();
    NETW_Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
    unit3.join();
    EXPECT_EQ(waiting["p0.machine_status"], "7");
    EXPECT_EQ(waiting["closed"], "1");
}
}  // namespace
