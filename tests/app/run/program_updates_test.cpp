// The boot's program updates on a pretended embedded edition: the shell's replacement by version and write
// filter state, and the dryer's package, with the reboot, the write filter and the service setting recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/run/kvr_program.h"
#include "app/parameters/declare_parameters.h"
#include "frameworklib/core/hooks/call_log.h"
#include "frameworklib/core/system/process.h"
#include "frameworklib/core/system/text_utils.h"
#include "frameworklib/core/system/write_filter.h"
#include "log_capture.h"
#include "parameter_fixture.h"
#include "platform/drives/drive_map.h"
#include "platform/services/service_settings.h"
#include "writefilterlib/fake_filter.h"

namespace fs = std::filesystem;

namespace {

// Runs KvrProgram's UpdateShell and UpdateDryer on files in a temporary folder that stands in for
// drive C, and checks the files, log lines and recorded system actions they leave. Process end,
// reboot, service settings and write filter are all replaced by recorders or a fake, so nothing
// reaches the real system. The fixture installs these before a case and removes them after it.
// Installed and offered versions are planted as text inside small made-up program files, and for
// the dryer inside a package built by a Python script.
class UpdateApp : public KvrProgram {
public:
    std::vector<std::int32_t> exits;

protected:
    // Recording the code lets control return to the test, where the real call would end the
    // process.
    void EndProcess(std::int32_t code) override { exits.push_back(code); }
};

// A program file holding its installer version among other bytes; "" writes no key.
std::string program(const std::string& version, const std::string& body = "shell") {
    // The length 5 is given because the literal holds a zero byte; without it the string would
    // stop after three characters.
    std::string text = std::string("MZ\x90\0\x03", 5) + body + "\n";
    if (!version.empty()) text += "<assembly InstallerVersion " + version + "\" />";
    return text + std::string(8, '\0');
}

bool logged(const qvtest::LogRingCapture& log, const std::string& part) {
    for (const std::string& t : log.Texts())
        if (t.find(part) != std::string::npos) return true;
    return false;
}

class ProgramUpdates : public ParameterFixture {
protected:
    void SetUp() override {
        // Comes first because the base fixture prepares the folder that root_ is built from.
        ParameterFixture::SetUp();
        // "C:" is a folder of its own; the program runs in a folder below it, as the dryer's path expects.
        root_ = dir_.path() / "c";
        fs::create_directories(root_ / "run");
        fs::create_directories(root_ / "Updates");
        fs::create_directories(root_ / "QV-Shell");
        fs::current_path(root_ / "run");
        qv::platform::setDriveRoot('C', root_.string());
        SetEmbeddedEditionOverride(true);
        EmbeddedEdition = true;
        filter_ = std::make_shared<qv::writefilter::fake::FakeState>();
        qv::writefilter::fake::select(filter_);
        // Returns 0, so the caller sees the action succeed, and keeps the arguments for
        // rebooted().
        SetSystemActionRunner([this](const std::vector<std::string>& arguments) {
            std::lock_guard lock(mutex_);
            actions_.push_back(arguments);
            return 0;
        });
        qv::platform::SetServiceStartRecorder([this](const std::string& service, std::uint32_t value) {
            std::lock_guard lock(mutex_);
            services_.push_back(service + "=" + std::to_string(value));
            return true;
        });
    }
    void TearDown() override {
        // Both recorders capture this fixture, so they are taken out before it goes away.
        qv::platform::SetServiceStartRecorder({});
        SetSystemActionRunner({});
        // The filter is closed while the fake is still selected.
        WriteFilterExit();
        qv::writefilter::fake::select(nullptr);
        SetEmbeddedEditionOverride(std::nullopt);
        EmbeddedEdition = false;
        qv::platform::setDriveRoot('C', "");
        ParameterFixture::TearDown();
    }
    void filter(bool on) {
        // The state is set before WriteFilterInit, so that initialisation already finds the filter
        // on or off.
        filter_->setState(on, on);
        ASSERT_TRUE(WriteFilterInit());
        ASSERT_TRUE(EmbeddedEdition);
    }
    // Looks only at the last action and its second argument; the empty check keeps back() from
    // being called on an empty list.
    bool rebooted() const { return !actions_.empty() && actions_.back().at(1) == "reboot"; }
    static std::string read(const fs::path& path) {
        // Binary mode keeps each byte for the comparison. A file that does not exist reads as an
        // empty string.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& path, const std::string& bytes) {
        // A bare name such as "build.py" has an empty parent path, for which no folder can be
        // created.
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    fs::path root_;
    std::shared_ptr<qv::writefilter::fake::FakeState> filter_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> actions_;
    std::vector<std::string> services_;
};

}  // namespace

TEST_F(ProgramUpdates, TheShellIsReplacedOnlyByANewerOneAndNeverLeftBroken) {
    // FilterOff means the filter is disabled and the machine reboots with the old shell still in
    // place. Replaced means the new shell is copied, the filter enabled and the machine rebooted.
    // A newer shell on a filtered system therefore needs two boots.
    enum Outcome { Nothing, FilterOff, Replaced };
    struct Case {
        const char* name;
        std::optional<std::string> installed, offered;  // file contents; none: no file
        bool filterOn;
        Outcome outcome;
        std::uint32_t reported;
    };
    const std::string v2 = program("2.1.0.0"), v3 = program("3.0.1.0", "new shell");
    const Case cases[] = {
        {"no installed shell", std::nullopt, v3, false, Nothing, 0},
        {"no new shell", v2, std::nullopt, false, Nothing, 0x02010000},
        {"equal", v2, program("2.1.0.0", "same"), false, Nothing, 0x02010000},
        {"older", v2, program("1.9", "old"), false, Nothing, 0x02010000},
        {"older, filter on", v2, program("1.9", "old"), true, Nothing, 0x02010000},
        {"equal, filter on", v2, program("2.1.0.0", "same"), true, Nothing, 0x02010000},
        {"newer, filter on", v2, v3, true, FilterOff, 0x02010000},
        {"newer, filter off", v2, v3, false, Replaced, 0x02010000},
        {"new one without the key", v2, program(""), false, Nothing, 0x02010000},
        {"new one garbled", v2, program("x.y"), false, Nothing, 0x02010000},
        {"new one empty", v2, std::string(), false, Nothing, 0x02010000},
        {"installed one garbled", program("??"), v3, false, Nothing, 0},
    };
    const fs::path shell = root_ / "QV-Shell/QV-Shell.exe", offered = root_ / "Updates/QV-Shell.exe";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, the kept old shell included; removing a file that is
        // not there is no error.
        for (const fs::path& p : {shell, offered, root_ / "QV-Shell/QV-Shell.old"}) fs::remove(p);
        if (c.installed) write(shell, *c.installed);
        if (c.offered) write(offered, *c.offered);
        actions_.clear();
        services_.clear();
        filter(c.filterOn);
        // Drops the calls made by the initialisation, so that those read below come from
        // UpdateShell alone.
        filter_->clearRecords();
        UpdateApp app;
        // A value no case expects, which shows that UpdateShell writes the result even without an
        // installed shell.
        std::uint32_t installed = 99;
        app.UpdateShell(installed);
        EXPECT_EQ(installed, c.reported);
        const auto calls = filter_->calls();
        const bool disabled = std::count(calls.begin(), calls.end(), "disable") > 0;
        const bool enabled = std::count(calls.begin(), calls.end(), "enable") > 0;
        EXPECT_EQ(rebooted(), c.outcome != Nothing);
        EXPECT_EQ(app.exits, c.outcome != Nothing ? std::vector<std::int32_t>{0} : std::vector<std::int32_t>{});
        EXPECT_EQ(disabled, c.outcome == FilterOff);
        EXPECT_EQ(enabled, c.outcome == Replaced);
        if (c.outcome == Replaced) {
            EXPECT_EQ(read(shell), v3);
            EXPECT_EQ(read(root_ / "QV-Shell/QV-Shell.old"), v2);
            EXPECT_EQ(services_, std::vector<std::string>{"TabletInputService=1"});
        } else if (c.installed) {
            EXPECT_EQ(read(shell), *c.installed);
            EXPECT_TRUE(services_.empty());
        }
        // The new shell passes through this name on its way in, and no outcome may leave it
        // behind.
        EXPECT_FALSE(fs::exists(root_ / "QV-Shell/QV-Shell.new"));
        WriteFilterExit();
    }
}

TEST_F(ProgramUpdates, AShellThatCannotBeCopiedLeavesTheOldOneALogLineAndNoRestart) {
    const std::string v2 = program("2.1.0.0");
    write(root_ / "QV-Shell/QV-Shell.exe", v2);
    write(root_ / "Updates/QV-Shell.exe", program("3.0"));
    // Something in the way of the copy.
    fs::create_directories(root_ / "QV-Shell/QV-Shell.new/x");
    filter(false);
    qvtest::LogRingCapture log;
    UpdateApp app;
    std::uint32_t installed = 0;
    app.UpdateShell(installed);
    EXPECT_FALSE(rebooted());
    EXPECT_TRUE(app.exits.empty());
    EXPECT_EQ(read(root_ / "QV-Shell/QV-Shell.exe"), v2);
    EXPECT_TRUE(logged(log, "the installed shell stays, no restart"));

    // Not an embedded edition: nothing is read or done.
    fs::remove_all(root_ / "QV-Shell/QV-Shell.new");
    EmbeddedEdition = false;
    // The result must be 0 whatever the first call put into the variable. The recorded actions are
    // not cleared either, so the last check covers both calls.
    app.UpdateShell(installed);
    EXPECT_EQ(installed, 0u);
    EXPECT_FALSE(rebooted());
}

namespace {
// Builds a dryer package with python's zlib and struct: a required member and a member to extract.
const char* kDryerBuilder = R"PY(
import struct, sys, zlib
out, version, required = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
members = [(5, required, b''), (7, b'C:\\Calor-A\\QV-CDryer64.exe', b'<x InstallerVersion ' + version + b'" />')]
body, entries = bytearray(b'HEADER'), []
for kind, path, data in members:
    stream = zlib.compress(data, 9)
    entries.append(struct.pack('<B3xiii500s', kind, len(body), len(stream), 0, path))
    body += stream
dirpos = len(body)
body += b''.join(entries)
body += struct.pack('<8s64s44siii', b'PKGINST\0', b'F' * 64, version, dirpos, 0, len(entries))
open(out, 'wb').write(body)
)PY";
}  // namespace

TEST_F(ProgramUpdates, TheDryerPackageIsExtractedOrHandedToTheInstaller) {
    MachineModelCode = 12;
    fresh();
    // Written before Load, so that the dryer option is on when the parameters are read.
    write(dir_.path() / "Options.par", "Options.EnableDryer=1\n");
    DeclareApplicationParameters();
    Load();
    write("build.py", kDryerBuilder);
    // The script writes the members' compressed streams after a 6-byte header, then one 516-byte
    // entry per member (4 + 12 + 500), then a 128-byte trailer (8 + 64 + 44 + 12) with the
    // directory's offset and the entry count. Kind 5 names a file that must be present; kind 7
    // carries the dryer program with its version key.
    auto build = [&](const std::string& version, const std::string& required) {
        const std::string command = "python3 build.py '" + (root_ / "Updates/QV-CalorA.pkg").string() + "' " +
                                    version + " '" + required + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    };
    // The package names this file under "C:\", which the drive mapping turns into root_.
    const fs::path dryer = root_ / "Calor-A/QV-CDryer64.exe";
    filter(false);
    {
        SCOPED_TRACE("no package");
        UpdateApp app;
        EXPECT_FALSE(app.UpdateDryer());
    }
    {
        SCOPED_TRACE("newer, files present: extracted");
        write(dryer, program("1.0.0.0"));
        // The required name has no folder, so it is put into the working folder.
        write(root_ / "run/present.dll", "x");
        build("1.2.0.0", "present.dll");
        qvtest::LogRingCapture log;
        UpdateApp app;
        // False although the dryer was extracted: true is returned only where the installer has to
        // take over.
        EXPECT_FALSE(app.UpdateDryer());
        EXPECT_TRUE(logged(log, "Calor-A: Current=1.0.0.0, Package=1.2.0.0"));
        EXPECT_EQ(ReadAddressAfterKey(dryer.string(), "InstallerVersion "), 0x01020000u);
        EXPECT_FALSE(fs::exists(root_ / "Updates/fw_update.pkg"));
    }
    {
        SCOPED_TRACE("same version: nothing");
        UpdateApp app;
        EXPECT_FALSE(app.UpdateDryer());
    }
    {
        SCOPED_TRACE("newer with a file missing: the installer's package, the loop ends with 5");
        build("1.3.0.0", "missing.dll");
        UpdateApp app;
        qvf::CallLog calls;
        app.SetCallLog(&calls);
        EXPECT_TRUE(app.UpdateDryer());
        EXPECT_EQ(read(root_ / "Updates/fw_update.pkg"), read(root_ / "Updates/QV-CalorA.pkg"));
        EXPECT_EQ(calls.Lines("EndModalLoop"), std::vector<std::string>{"EndModalLoop(5)"});
        EXPECT_EQ(ReadAddressAfterKey(dryer.string(), "InstallerVersion "), 0x01020000u);
    }
    {
        SCOPED_TRACE("a package that does not open: one log line, no update");
        // Removes the copy from the previous block, so that the check below would notice a new
        // one.
        fs::remove(root_ / "Updates/fw_update.pkg");
        write(root_ / "Updates/QV-CalorA.pkg", "not a package");
        qvtest::LogRingCapture log;
        UpdateApp app;
        EXPECT_FALSE(app.UpdateDryer());
        EXPECT_TRUE(logged(log, "QV-CalorA.pkg cannot be opened, no update"));
        EXPECT_FALSE(fs::exists(root_ / "Updates/fw_update.pkg"));
    }
    {
        SCOPED_TRACE("another machine type: nothing");
        build("1.4.0.0", "missing.dll");
        QVFparm::Find("Options.EnableDryer")->SetValue(0);
        UpdateApp app;
        EXPECT_FALSE(app.UpdateDryer());
    }
}
