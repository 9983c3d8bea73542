// Waveform download to a controller simulator, from files in a working folder of the test's own.
#include <gtest/gtest.h>

#include "heads_rig.h"
#include "log_capture.h"
#include "netns.h"
#include "printengine/waveform.h"
#include "state/ink_names.h"

using namespace engine_test;
using namespace printengine;

namespace {

// Callers give different seeds, so a downloaded payload can be traced to the file it came from.
std::string body(int size, unsigned seed) { return qvtest::randomBytes(static_cast<std::size_t>(size), seed); }

// Moves the process into a temporary folder, since the tests name waveform files by relative paths
// such as Inks/ABC.wf. A failed start shows only in ok, so a test must assert ok before using the
// rig.
struct WaveformRig {
    explicit WaveformRig(int model, int colours) : cwd(std::filesystem::current_path()), rig(1, {"-vk", "-simulator"}, model) {
        std::filesystem::current_path(work.path());
        std::filesystem::create_directories(work / "Inks" / "WFtest");
        rig.Layout(colours, 1);
        rig.Inks(colours, "ABC", 8);
        ok = rig.StartSims() && rig.Init() && HeadsState.load() == 3;
    }
    // The destructor body runs before the members are destroyed, so the process has left the
    // temporary folder by the time work goes away.
    ~WaveformRig() { std::filesystem::current_path(cwd); }
    std::vector<std::vector<std::uint8_t>> Downloads(int board) { return rig.sims[0]->Downloads(board); }

    qvtest::TempDir work;
    std::filesystem::path cwd;
    HeadsRig rig;
    bool ok = false;
};

// Converts char to unsigned bytes, so a char of -1 compares as 255 with what the simulator
// received.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Waveforms, ScramblingTwiceRestoresTheBody) {
    std::uint8_t a[kWaveformBytes], b[kWaveformBytes];
    for (int i = 0; i < kWaveformBytes; ++i) a[i] = static_cast<std::uint8_t>(i);
    HEAD_DescrambleWaveform(a, b);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    // Source and destination are the same buffer here, so the transform must also work in place.
    HEAD_DescrambleWaveform(b, b);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    EXPECT_STREQ(ColourName(8), "Cyan");
    EXPECT_STREQ(ColourName(24), "Flavine");
    EXPECT_STREQ(ColourName(25), "");
}

// The cases build on one another and must keep their order: files stay on disk and the head keeps
// its code. Each new path outranks the earlier ones, which shows the search order
// Inks/ABC.wf.Cyan, Inks/ABC.wf, Inks/WFtest/ABC.wf.
TEST(Waveforms, FilesCodesAndRepeats) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    WaveformRig w(12, 2);
    ASSERT_TRUE(w.ok);
    qvtest::LogRingCapture log;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // written before the call
        bool force;
        int result;
        std::string downloaded;  // the payload, "" for none
    };
    const std::string plain = body(224, 1), coloured = body(224, 2), test = body(224, 3), shortBody = body(100, 4);
    const std::vector<Case> cases = {
        {"missing everywhere", {}, false, 0, ""},
        {"the test folder last", {{"Inks/WFtest/ABC.wf", test}}, false, 1, test},
        {"the same code again: nothing", {}, false, 0, ""},
        {"forced: again", {}, true, 1, test},
        {"the ink's own file before the test folder", {{"Inks/ABC.wf", plain}}, true, 1, plain},
        {"the colour's file first", {{"Inks/ABC.wf.Cyan", coloured}}, true, 1, coloured},
        {"only the first 224 bytes", {{"Inks/ABC.wf.Cyan", coloured + "tail"}}, true, 1, coloured},
        {"a short file sends what it has", {{"Inks/ABC.wf.Cyan", shortBody}}, true, 1, shortBody},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        for (const auto& [path, content] : t.files) qvtest::writeFile(w.work / path, content);
        const auto before = w.Downloads(0).size();
        // A result of 0 covers both a missing file and a code that is already loaded, so the
        // download count is checked as well.
        EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "ABC", 8, t.force), t.result);
        auto after = w.Downloads(0);
        if (t.downloaded.empty()) {
            EXPECT_EQ(after.size(), before);
        } else {
            ASSERT_EQ(after.size(), before + 1);
            // The lengths count too: the 228-byte file arrives as 224 bytes, and the 100-byte file
            // as 100, without padding.
            EXPECT_EQ(after.back(), bytes(t.downloaded));
        }
    }
    // The code holds ink and colour number but not the file used, so replaced contents under the
    // same code need a forced call.
    EXPECT_STREQ(InstalledHeadList.atPosition[0][0]->WaveformCode(0), "ABC#8");
    auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Cannot find file: 'Inks/WFtest/ABC.wf'"), texts.end());
    // A column without a colour gets nothing.
    ColumnInks[1].enabled = false;
    // Even force does not override a disabled colour.
    EXPECT_EQ(HEAD_DownloadWaveform(1, 0, "ABC", 8, true), 0);
}

TEST(Waveforms, FirePulsesRewriteTheFireArea) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    WaveformRig w(12, 1);
    ASSERT_TRUE(w.ok);
    const std::string file = body(224, 5);
    qvtest::writeFile(w.work / "Inks/ABC.wf", file);
    SetParm("HeadsLayout.Fire6Pulses", 2);
    ASSERT_EQ(HEAD_DownloadWaveform(0, 0, "ABC", 8, true), 1);
    auto sent = w.Downloads(0).back();
    ASSERT_EQ(sent.size(), 224u);
    std::uint8_t plain[kWaveformBytes];
    // The file and the wire both carry the scrambled form, so both are descrambled before the fire
    // area can be compared.
    HEAD_DescrambleWaveform(sent.data(), plain);
    std::uint8_t original[kWaveformBytes];
    HEAD_DescrambleWaveform(reinterpret_cast<const std::uint8_t*>(file.data()), original);
    EXPECT_EQ(std::memcmp(plain, original, kFire6Area), 0);  // the rest of the body stays
    const std::vector<std::uint8_t> fire(plain + kFire6Area, plain + kWaveformBytes);
    // Two pulses give the pair 10, 80 twice in bytes 1 to 4; byte 0 and bytes 5 to 31 are zero.
    std::vector<std::uint8_t> expected(32, 0);
    expected[1] = 10, expected[2] = 80, expected[3] = 10, expected[4] = 80;
    EXPECT_EQ(fire, expected);
}

TEST(Waveforms, ModelEightMirrorsTheLeftColumns) {
    QVTEST_IN_PRIVATE_NAMESPACE();
    WaveformRig w(8, 8);
    ASSERT_TRUE(w.ok);
    // Written only once the rig is up, so no download can have happened yet; the absolute counts
    // below and the unforced calls rely on that.
    qvtest::writeFile(w.work / "Inks/ABC.wf", body(224, 6));
    // Column 1 (odd) itself gets nothing; its mirror, column 6 on board 7, does.
    EXPECT_EQ(HEAD_DownloadWaveform(1, 0, "ABC", 8, false), 0);
    // The mirror of column c is 7 - c, so 1 maps to 6. The call returned 0 although the mirror was
    // served: the result speaks for the column itself only.
    EXPECT_EQ(w.Downloads(1).size(), 0u);
    EXPECT_EQ(w.Downloads(6).size(), 1u);
    // Column 6 keeps its code in the second slot.
    EXPECT_STREQ(InstalledHeadList.atPosition[6][0]->WaveformCode(1), "ABC#8");
    // Column 5: odd, its mirror 2 is not asked (5 is not below 4).
    EXPECT_EQ(HEAD_DownloadWaveform(5, 0, "ABC", 8, false), 0);
    EXPECT_EQ(w.Downloads(2).size(), 0u);
    EXPECT_EQ(w.Downloads(5).size(), 0u);
    // Column 0 goes to columns 7 and 0.
    EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "ABC", 8, false), 1);
    EXPECT_EQ(w.Downloads(0).size(), 1u);
    EXPECT_EQ(w.Downloads(7).size(), 0u);  // 7 is odd
}
