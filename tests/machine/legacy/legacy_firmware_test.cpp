// Firmware files of the legacy PLCs: the S-record check and the flash tool's runs, with a stand-in tool that
// prints dots and ends with the codes a test gives it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "machine/legacy/node_firmware.h"
#include "machine_fixture.h"

using namespace machine_test;

namespace {

// One S-record: type, address and data bytes, the count and checksum computed.
std::string record(char type, const std::vector<int>& bytes, int checksumDelta = 0, const char* end = "\r\n") {
    // The count includes the checksum byte, hence the extra one.
    int count = static_cast<int>(bytes.size()) + 1;
    // The checksum covers the count too, so the sum starts from it and not from zero.
    int sum = count;
    std::string line = fmt::format("S{}{:02X}", type, count);
    for (int b : bytes) {
        // Address and data bytes go out in lower-case hex, count and checksum in upper case, so
        // the good files also show that the check reads both.
        line += fmt::format("{:02x}", b);
        sum += b;
    }
    // The checksum is the ones' complement of the sum's low byte. For record('9', {0x10, 0x00})
    // the count is 3, the sum 0x13 and the line "S9031000EC"; a delta of 1 would end it in ED.
    return line + fmt::format("{:02X}", static_cast<std::uint8_t>(~sum + checksumDelta)) + end;
}

}  // namespace

TEST(NodeFirmware, SrecFilesAreCheckedRecordByRecord) {
    qvtest::TempDir dir;
    const std::string header = record('0', {0, 0, 'H', 'D', 'R'});
    const std::string data = record('1', {0x10, 0x00, 1, 2, 3, 4, 0xAB});
    const std::string end = record('9', {0x10, 0x00});
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* log;  // expected log line, empty for none
    };
    // The "s8 end" case has a three-byte address and no header, so neither an S9 nor an S0 record
    // is required. "cut short" keeps nine characters, "S10810000", which stops in the middle of a
    // data byte.
    const std::vector<Case> cases = {
        {"good", header + data + end, true, ""},
        {"s8 end", data + record('8', {0, 0x10, 0}), true, ""},
        {"line feed only", record('0', {0, 0}, 0, "\n") + data + end, false, "Invalid format"},
        {"no end record", header + data, false, ""},
        {"checksum off by one", header + record('1', {0x10, 0, 5}, 1) + end, false, "Wrong checksum"},
        {"not a record", "garbage\r\n" + end, false, "Invalid format"},
        {"cut short", header + data.substr(0, 9), false, "Invalid format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / "f.mhx";
        qvtest::writeFile(path, c.text);
        ScriptedDriver unit("Motion", 103);
        unit.debugFlags = 1;
        qvtest::LogRingCapture log;
        EXPECT_EQ(CheckSrecFile(&unit, path.c_str()), c.ok);
        bool logged = false;
        for (auto& line : log.Texts()) logged = logged || line.find(c.log) != std::string::npos;
        // An empty text is found in every line, so the log is judged only for cases that name one.
        // The file without an end record is refused, but no log line is asked of it.
        if (*c.log) {
            EXPECT_TRUE(logged) << c.log;
        }
    }
    // The check has to cope with a null unit as well as with a file that can't be opened.
    EXPECT_FALSE(CheckSrecFile(nullptr, (dir / "missing.mhx").c_str()));
}

// The stand-in tool: prints five dots, notes its arguments and ends with the next code of its list.
class StandInTool {
public:
    explicit StandInTool(const std::vector<int>& codes) {
        std::string list;
        for (int c : codes) list += std::to_string(c) + "\n";
        qvtest::writeFile(dir_ / "codes", list);
        std::string script = fmt::format(
            "#!/bin/sh\nexec 2>/dev/null\n"
            "n=$(wc -l < '{0}/calls' 2>/dev/null || echo 0)\n"
            "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '{0}/calls'; echo >> '{0}/calls'\n"
            "printf '.....'\n"
            "code=$(sed -n \"$((n + 1))p\" '{0}/codes')\n"
            "exit ${{code:-0}}\n",
            dir_.str());
        qvtest::writeFile(dir_ / "PelorFlash", script);
        ::chmod((dir_ / "PelorFlash").c_str(), 0755);
        SetNodeFlashToolPath((dir_ / "PelorFlash").string());
    }
    // The path set by the constructor would otherwise outlive the folder, which goes with dir_
    // right after this body.
    ~StandInTool() { SetNodeFlashToolPath(""); }
    // Gives one entry per run, each argument in its own brackets, so a path split at a blank would
    // show as two pairs.
    std::vector<std::string> Calls() const {
        std::vector<std::string> lines;
        std::string all = qvtest::readFile(dir_ / "calls"), line;
        for (char c : all) {
            if (c == '\n') lines.push_back(std::exchange(line, {}));
            else line += c;
        }
        return lines;
    }

private:
    qvtest::TempDir dir_;
};

TEST(NodeFirmware, UpdateRunsTheToolUpToThreeTimes) {
    struct Case {
        std::vector<int> codes;
        bool toolPresent;
        int answer;
        int runs;
    };
    // Codes 15 to 18 lead to another run, up to three in all, while code 3 ends the update at
    // once: {15, 3} makes two runs, {3} just one.
    const std::vector<Case> cases = {
        {{0}, true, qvfdrv::InitRestart, 1},
        {{15, 15, 0}, true, qvfdrv::InitRestart, 3},
        {{18, 16, 17}, true, qvfdrv::InitUpgradeFailed, 3},
        {{3}, true, qvfdrv::InitUpgradeFailed, 1},
        {{15, 3}, true, qvfdrv::InitUpgradeFailed, 2},
        {{}, false, qvfdrv::InitUpgradeFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "codes " << c.codes.size() << " first "
                                        << (c.codes.empty() ? -1 : c.codes[0]));
        qvtest::TempDir framework;
        // A folder name with a blank: the path must reach the tool as one argument.
        std::filesystem::create_directories(framework / "my fw" / "Updates");
        std::string file = (framework / "my fw" / "Updates" / "Motion1step2-106.mhx").string();
        // The update checks the file before it runs the tool, so the content must be a valid
        // S-record file, however small.
        qvtest::writeFile(file, record('1', {0, 0, 1}) + record('9', {0, 0}));
        TestMachine t;
        QVFapp::Instance()->ParseCommandLine({"ORUfw64", "-framework_path=" + (framework / "my fw").string()});
        StandInTool tool(c.codes);
        if (!c.toolPresent) SetNodeFlashToolPath((framework / "no such tool").string());
        std::int64_t before = t.stepper.nowUs();
        EXPECT_EQ(UpdateNodeFirmware(nullptr, "Motion1step2", 105, 103, "Updating motion unit..."), c.answer);
        auto calls = tool.Calls();
        // The loop below indexes the calls, so a wrong number has to end the test here.
        ASSERT_EQ(static_cast<int>(calls.size()), c.runs);
        for (int i = 0; i < c.runs; ++i) {
            // Only the first run carries -reset; the repeats pass just the node and the file.
            std::string expected = (i == 0 ? std::string("[-reset]") : "") + "[-node=103][" + file + "]";
            EXPECT_EQ(calls[i], expected);
        }
        // Each run is followed by the reconnection wait; a tool that cannot start answers at once.
        EXPECT_GE(t.stepper.nowUs() - before, std::int64_t(c.runs) * 15'000'000);
        // Five dots show as 5%. The case with three failed runs also ends at 5% and not 15%, so
        // the count begins again with each run. Without a run the status line isn't looked at.
        if (c.runs) {
            EXPECT_EQ(MachineStatusLine.Text.find(c.answer == 1 ? "Update done: reconnecting..." : "Updating motion unit... 5%"), 0u)
                << MachineStatusLine.Text;
        }
    }
}

TEST(NodeFirmware, NoUpdateWithoutANewerOrOlderFile) {
    qvtest::TempDir framework;
    std::filesystem::create_directories(framework / "Updates");
    qvtest::writeFile(framework / "Updates" / "Motion1step2-105.mhx", record('9', {0, 0}));
    qvtest::writeFile(framework / "Updates" / "Motion3step2-104.mhx", "not an S-record file\r\n");
    TestMachine t;
    QVFapp::Instance()->ParseCommandLine({"ORUfw64", "-framework_path=" + framework.str()});
    // This tool would succeed if it were started, so the empty call list at the end shows that all
    // three updates stopped before a run.
    StandInTool tool({0});
    EXPECT_EQ(UpdateNodeFirmware(nullptr, "Motion1step2", 105, 103, "x"), -1);  // equal version
    EXPECT_EQ(UpdateNodeFirmware(nullptr, "InkSupply", 105, 104, "x"), -1);     // no file
    // A lower number is an update too, but this file is refused before any run.
    EXPECT_EQ(UpdateNodeFirmware(nullptr, "Motion3step2", 105, 103, "x"), qvfdrv::InitInvalidFirmware);
    EXPECT_TRUE(tool.Calls().empty());
}

TEST(NodeFirmware, ToolThatCannotStartAnswersFourAtOnce) {
    TestMachine t;
    SetNodeFlashToolPath("/nonexistent/PelorFlash");
    std::int64_t before = t.stepper.nowUs();
    EXPECT_EQ(RunNodeFlashTool(nullptr, "p", 103, "/tmp/x.mhx", true), kNodeFlashPipeError);
    // The 15 s reconnection wait belongs to runs that took place; a failed start must not cost it.
    EXPECT_LT(t.stepper.nowUs() - before, std::int64_t(15'000'000));
    SetNodeFlashToolPath("");
    EXPECT_STREQ(NodeFlashResultText(4), "Pipe Setup Phase error");
    EXPECT_STREQ(NodeFlashResultText(18), "Echo/Checksum error");
    // Codes without a text give a null pointer, which callers have to test before printing.
    EXPECT_EQ(NodeFlashResultText(19), nullptr);
}
