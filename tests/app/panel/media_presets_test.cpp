// The media presets store in the program's working folder: the boot scan, the file's bytes as Python's struct
// and zlib read them, damaged and odd presets, the list's limits, and a new or deleted preset answered on the
// real keyboard and message box.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "app/data/media.h"
#include "app/parameters/status_parameters.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "log_capture.h"
#include "page_bench.h"

namespace {

using pagetest::PageBench;
namespace fs = std::filesystem;

const std::string kOracle = "/usr/bin/python3 " QV_SOURCE_DIR "/tests/pages/media_file.py ";

void writePreset(const std::string& name, const std::string& settings) {
    qvtest::CommandResult r = qvtest::run(kOracle + "write 'Media/" + name + "' " + settings + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

std::string readPreset(const std::string& name) {
    std::string out = qvtest::run(kOracle + "read 'Media/" + name + "' 2>&1").output;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

double parm(int id) { return ParmRegistry.Get(id)->Value(); }

bool logged(const qvtest::LogRingCapture& log, const std::string& part) {
    for (const std::string& t : log.Texts())
        if (t.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(MediaPresets, BootScanListAndTheFilesBytes) {
    PageBench bench;
    const int width = static_cast<int>(QVFparm::Find("Motion.Carriage.PrintingWidth")->Value());
    ASSERT_GT(width, 100);
    // The boot found an empty folder: "Default" holds the record's defaults (anti foam every 50 m, tension 50 %)
    // with the printing width and 1.0 mm.
    EXPECT_EQ(readPreset("Default"), "size=108 crc=ok width=" + std::to_string(width) +
                                         " width2=0 gap=1.00 comp=0.00 bidir0=0 bidir1=0 bidir2=0 bidir3=0 "
                                         "duration=0 interval=50 tension=50 uvpower=0 uvlamps=0 reserved=zero");
    EXPECT_EQ(MEDIA_CurrentName(), "Default");

    // An older 104-byte preset is completed by the repairing scan; the list is Default, then by byte value.
    writePreset("Silk", "width=900 tension=60");
    writePreset("Cotton", "width=" + std::to_string(width + 500) + " tension=5 gap=3.5 bidir2=-7 size=104");
    ASSERT_EQ(MEDIA_Scan(true), 0);
    EXPECT_EQ(fs::file_size("Media/Cotton"), 108u);
    EXPECT_EQ(readPreset("Cotton").substr(0, 19), "size=108 crc=ok wid");
    ASSERT_EQ(MEDIA_ListCount(), 3u);
    EXPECT_STREQ(MediaPresetNames[0], "Default");
    EXPECT_STREQ(MediaPresetNames[1], "Cotton");
    EXPECT_STREQ(MediaPresetNames[2], "Silk");
    EXPECT_EQ(MediaPresetNames[3], nullptr);

    // Loading corrects a tension below 10 and a width above the printing width; the fields' parameters follow.
    ASSERT_EQ(MEDIA_Load("Cotton"), 0);
    EXPECT_EQ(MEDIA_CurrentName(), "Cotton");
    EXPECT_EQ(parm(178), 50);
    EXPECT_EQ(parm(176), width);
    EXPECT_DOUBLE_EQ(parm(181), 3.5);
    EXPECT_EQ(parm(189), -7);
    EXPECT_EQ(CurrentMediaRecord.Tension(), 50);

    // A page changes a field through its parameter and saves the preset under the current name.
    ASSERT_TRUE(ParmRegistry.Get(181)->SetValue(2.25));
    ASSERT_TRUE(ParmRegistry.Get(180)->SetValue(1));
    ASSERT_EQ(MEDIA_Save(MEDIA_CurrentName().c_str()), 0);
    EXPECT_EQ(readPreset("Cotton"), "size=108 crc=ok width=" + std::to_string(width) +
                                        " width2=0 gap=2.25 comp=0.00 bidir0=0 bidir1=0 bidir2=-7 bidir3=0 "
                                        "duration=0 interval=0 tension=50 uvpower=0 uvlamps=1 reserved=zero");
    // A preset removed behind the store's back: the current name falls back to "Default".
    fs::remove("Media/Cotton");
    MEDIA_Scan(false);
    EXPECT_EQ(MEDIA_CurrentName(), "Default");
}

TEST(MediaPresets, DamagedPresetsAreReportedAndNeverRewrittenUnseen) {
    PageBench bench;
    struct Case {
        const char* name;
        const char* settings;
        int result;
        const char* reason;  // "" loads
        bool current;        // made current
        std::uintmax_t size;
    };
    const Case cases[] = {
        {"empty", "size=0", -1, "Incomplete structure", false, 0},
        {"half", "size=50", -1, "Incomplete structure", false, 50},
        {"short", "width=700 size=107", -1, "Missing CRC", false, 107},
        {"wrongcrc", "width=800 gap=4 crc=bad", -1, "CRC mismatch", true, 108},
        {"long", "width=900 gap=4 size=112", 0, "", true, 112},
    };
    for (const Case& c : cases) writePreset(c.name, c.settings);
    // The repairing scan completes none of them (only a 104-byte file gets its CRC).
    ASSERT_EQ(MEDIA_Scan(true), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::file_size(fs::path("Media") / c.name), c.size);
        const std::string bytes = qvtest::readFile(fs::path("Media") / c.name);
        ASSERT_EQ(MEDIA_Load("Default"), 0);
        CurrentMediaRecord.width = 1234;
        qvtest::LogRingCapture log;
        bench.Trace().Clear();
        EXPECT_EQ(MEDIA_Load(c.name), c.result);
        EXPECT_EQ(qvtest::readFile(fs::path("Media") / c.name), bytes);
        EXPECT_EQ(MEDIA_CurrentName(), c.current ? c.name : "Default");
        bench.Pump();
        if (*c.reason) {
            EXPECT_EQ(bench.Trace().Lines("ErrorDialog"),
                      std::vector<std::string>{"ErrorDialog(202, Error #202|Media: " + std::string(c.name) + "\\n" + c.reason + ")"});
            EXPECT_DOUBLE_EQ(parm(181), 10.0);
            // The damaged bytes are kept aside, where the list does not show them.
            EXPECT_EQ(qvtest::readFile(fs::path("Media") / ("." + std::string(c.name) + ".bad")), bytes);
            // A record cut short leaves the settings in use; a whole one is taken as read.
            EXPECT_EQ(CurrentMediaRecord.width, std::strcmp(c.reason, "Incomplete structure") == 0 ? 1234
                                                : std::strcmp(c.name, "short") == 0                ? 700
                                                                                                   : 800);
            // No save writes over the preset that failed to load.
            EXPECT_EQ(MEDIA_Save(c.name), -1);
            EXPECT_EQ(qvtest::readFile(fs::path("Media") / c.name), bytes);
            EXPECT_TRUE(logged(log, "is not overwritten"));
        } else {
            EXPECT_TRUE(logged(log, "longer than 108 bytes"));
            EXPECT_DOUBLE_EQ(parm(181), 4.0);
        }
    }
    for (std::size_t i = 0; i < MEDIA_ListCount(); ++i) EXPECT_NE(MEDIA_ListName(i)[0], '.');
    EXPECT_EQ(MEDIA_Load("missing"), -1);
    EXPECT_EQ(MEDIA_Load("../escape"), -1);
}

TEST(MediaPresets, TheListKeeps511NamesShorterThan64Bytes) {
    PageBench bench;
    writePreset(std::string(63, 'a'), "");
    writePreset(std::string(64, 'b'), "");
    for (int i = 0; i < 600; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "p%03d", i);
        fs::copy_file("Media/Default", fs::path("Media") / name);
    }
    qvtest::LogRingCapture log;
    ASSERT_EQ(MEDIA_Scan(true), 0);
    ASSERT_EQ(MEDIA_ListCount(), 511u);
    EXPECT_STREQ(MEDIA_ListName(1), std::string(63, 'a').c_str());
    EXPECT_STREQ(MEDIA_ListName(510), "p508");
    EXPECT_EQ(MediaPresetNames[511], nullptr);
    EXPECT_TRUE(logged(log, "preset name of 64 bytes skipped"));
    EXPECT_TRUE(logged(log, "602 presets, the 91 past 511 are not listed"));
}

TEST(MediaPresets, NewAndDeleteAreAnsweredOnTheKeyboardAndTheMessageBox) {
    PageBench bench;
    // "Default" is never deleted, and nothing is asked.
    EXPECT_EQ(MEDIA_Delete(), 1);

    writePreset("cotton", "width=500 tension=40");
    MEDIA_Scan(false);
    ASSERT_EQ(MEDIA_Load("cotton"), 0);
    struct Case {
        int button;  // 0 yes, 1 no
        int result;
        bool kept;
        const char* current;
    };
    for (const Case& c : {Case{1, 1, true, "cotton"}, Case{0, 0, false, "Default"}}) {
        auto deletion = bench.Aside([] { return MEDIA_Delete(); });
        ASSERT_TRUE(bench.AnswerBox(c.button));
        EXPECT_EQ(bench.Result(deletion), c.result);
        EXPECT_EQ(fs::exists("Media/cotton"), c.kept);
        EXPECT_EQ(MEDIA_CurrentName(), c.current);
    }

    // A new preset takes the settings in use under the typed name and becomes current.
    ASSERT_TRUE(ParmRegistry.Get(178)->SetValue(77));
    auto created = bench.Aside([] { return MEDIA_New(); });
    ASSERT_TRUE(bench.Type("silk2"));
    EXPECT_EQ(bench.Result(created), 0);
    EXPECT_EQ(MEDIA_CurrentName(), "silk2");
    EXPECT_NE(readPreset("silk2").find("tension=77"), std::string::npos);
    EXPECT_STREQ(MEDIA_ListName(1), "silk2");

    // Cancelled: nothing changes.
    auto cancelled = bench.Aside([] { return MEDIA_New(); });
    ASSERT_TRUE(bench.Type("x", true));
    EXPECT_EQ(bench.Result(cancelled), 1);
    EXPECT_EQ(MEDIA_CurrentName(), "silk2");

    // A name whose file cannot be written: reported, and the current preset stays.
    fs::create_directories("Media/locked/inner");
    qvtest::LogRingCapture log;
    auto refused = bench.Aside([] { return MEDIA_New(); });
    ASSERT_TRUE(bench.Type("locked"));
    EXPECT_EQ(bench.Result(refused), -1);
    EXPECT_EQ(MEDIA_CurrentName(), "silk2");
    EXPECT_TRUE(logged(log, "Media: locked could not be saved"));
}
