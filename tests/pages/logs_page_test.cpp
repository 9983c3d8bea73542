// The logs page: its side bar by origin, the controller buttons by level and presence, the log window placed
// and docked, the zipped logs backed up to "d:" (names, overwrite, failures, a drive that comes and goes) and
// the graph opened once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/kvr_app.h"
#include "app/panel/kvr_panel.h"
#include "frameworklib/ui/qvfgraph.h"
#include "frameworklib/ui/qvflogwnd.h"
#include "frameworklib/ui/qvfpage.h"
#include "frameworklib/ui/qvfwidget.h"
#include "log_capture.h"
#include "page_bench.h"
#include "pages/logs_page.h"
#include "platform/drives/drive_map.h"
#include "printengine/qvhc_link.h"
#include "test_util.h"

namespace {

using pagetest::PageBench;
using Page = UI_PAGE_LogsPage;
namespace fs = std::filesystem;

struct Restore {
    ~Restore() {
        LogsPageOrigin = 0;
        for (auto& mask : BoardMask) mask = 0;
        qv::platform::setDriveRoot('D', "");
    }
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Midday UTC: the same local date wherever the test runs (within 11 hours of UTC).
constexpr std::time_t kMarch5th2024 = 1709640000;

}  // namespace

TEST(LogsPage, BackupNames) {
    struct Case {
        const char* order;
        const char* name;
    };
    const Case cases[] = {
        {"1234", "d:/Logs-1234-240305.zip"},
        {"1234-2/19", "d:/Logs-1234-2_19-240305.zip"},
        {"a\\b|c<d>e*f?g:h", "d:/Logs-a_b_c_d_e_f_g_h-240305.zip"},
        {"", "d:/Logs--240305.zip"},
        {"0123456789abcdef", "d:/Logs-0123456789abcdef-240305.zip"},  // 16 characters, no terminator
    };
    for (const Case& c : cases) {
        char order[16] = {};
        std::memcpy(order, c.order, std::min<std::size_t>(std::strlen(c.order), sizeof order));
        EXPECT_EQ(Page::BackupName(order, sizeof order, kMarch5th2024), c.name) << c.order;
    }
}

TEST(LogsPage, SideBarByOriginAndButtonsByLevel) {
    PageBench bench({.model = "12", .level = 3});
    Restore restore;
    BoardMask[0] = 1;
    BoardMask[1] = 0x11;
    struct Case {
        int origin;
        int level;
        int item;  // an item of the side bar embedded, 0 for the back button instead
        bool lit;  // that item drawn lit (the information side bar has no item 1443)
    };
    const Case cases[] = {{1443, 3, 155, false}, {1444, 3, 1444, true}, {0, 3, 0, false}, {1341, 5, 0, false},
                          {1444, 5, 1444, true}};
    for (const Case& c : cases) {
        LogsPageOrigin = c.origin;
        bench.SetLevel(c.level);
        ASSERT_TRUE(bench.Show("LogsPage")) << c.origin;
        const std::string what = "origin " + std::to_string(c.origin) + " level " + std::to_string(c.level);
        if (c.item) {
            ASSERT_NE(bench.Widget(c.item), nullptr) << what;
            EXPECT_EQ(bench.Widget(c.item)->on, c.lit ? 1 : 0) << what;
            EXPECT_EQ(bench.Widget(Page::kCloseId), nullptr) << what;
        } else {
            EXPECT_EQ(bench.Dump(Page::kCloseId).rfind("1450 ID_CLOSE_LOG '' on", 0), 0u) << what;
            EXPECT_EQ(bench.Widget(155), nullptr) << what;
            EXPECT_EQ(bench.Widget(1444), nullptr) << what;
        }
        const bool service = c.level >= 5;
        for (int i = 0; i < 4; ++i) {
            QVFwidget* button = bench.Widget(Page::kFirstControllerId + i);
            ASSERT_EQ(button != nullptr, !service) << what << " controller " << i + 1;
            if (button) { EXPECT_EQ(button->enabled != 0, i < 2) << what << " controller " << i + 1; }
        }
        EXPECT_EQ(bench.Widget(Page::kGraphId) != nullptr, service) << what;
        EXPECT_EQ(bench.Widget(Page::kAllControllersId) != nullptr, service) << what;
        // The log window sits in the page while it is shown and goes back when it is left.
        EXPECT_TRUE(bench.Panel().logWindow->insidePage) << what;
        bench.Show("Info_EnvHistory");
        EXPECT_FALSE(bench.Panel().logWindow->insidePage) << what;
    }
}

TEST(LogsPage, ControllerStatusAndGraph) {
    PageBench bench({.model = "12", .level = 3});
    Restore restore;
    for (auto& mask : BoardMask) mask = 1;
    LogsPageOrigin = 1444;
    ASSERT_TRUE(bench.Show("LogsPage"));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(bench.Touch(Page::kFirstControllerId + i));
    EXPECT_EQ(bench.Trace().Lines("QVHC_ReadStatus"),
              (std::vector<std::string>{"QVHC_ReadStatus(0)", "QVHC_ReadStatus(1)", "QVHC_ReadStatus(2)",
                                        "QVHC_ReadStatus(3)"}));
    bench.SetLevel(5);
    ASSERT_TRUE(bench.Show("LogsPage"));
    bench.Trace().Clear();
    ASSERT_TRUE(bench.Touch(Page::kAllControllersId));
    std::vector<std::string> all;
    for (int k = 0; k < 8; ++k) all.push_back("QVHC_ReadStatus(" + std::to_string(k) + ")");
    EXPECT_EQ(bench.Trace().Lines("QVHC_ReadStatus"), all);

    QVFgraph& graph = bench.App().Graph();
    ASSERT_FALSE(graph.IsOpen());
    ASSERT_TRUE(bench.Touch(Page::kGraphId));
    EXPECT_TRUE(graph.IsOpen());
    // Open already: a second touch leaves it open.
    ASSERT_TRUE(bench.Touch(Page::kGraphId));
    EXPECT_TRUE(graph.IsOpen());
    graph.Close();
    bench.Pump();
}

TEST(LogsPage, BackupToTheRemovableDrive) {
    PageBench bench({.model = "12", .level = 3});
    Restore restore;
    const fs::path drive = bench.Folder() / "drive_d";
    qv::platform::setDriveRoot('D', drive.string());
    auto& info = bench.App().info;
    std::snprintf(info.OrderID, sizeof info.OrderID, "%s", "1234-2/19");
    info.InstallationDate = static_cast<std::int32_t>(kMarch5th2024);
    auto* page = static_cast<Page*>(QVFpage::Find("LogsPage"));
    LogsPageOrigin = 1444;
    ASSERT_TRUE(bench.Show("LogsPage"));

    // No drive: disabled; it becomes enabled one tick after the drive appears.
    bench.Tick();
    EXPECT_EQ(bench.Widget(Page::kBackupId)->enabled, 0);
    fs::create_directories(drive);
    bench.Tick();
    EXPECT_EQ(bench.Widget(Page::kBackupId)->enabled, 1);

    // The event logger's own archive of a log folder, opened by Python's zipfile.
    fs::create_directories(bench.Folder() / "Logs");
    std::ofstream(bench.Folder() / "Logs" / "ORUfw64.log") << "a line of the log\n";
    const fs::path file = drive / "Logs-1234-2_19-240305.zip";
    ASSERT_TRUE(bench.Touch(Page::kBackupId));
    ASSERT_TRUE(fs::exists(file));
    EXPECT_STREQ(bench.Widget(Page::kBackupId)->rawText, "Backup\nlogs");
    const auto check = qvtest::run("/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                                   "assert z.testzip() is None; print(\'Logs/ORUfw64.log\' in z.namelist())\" '" +
                                   file.string() + "'");
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_EQ(check.output, "True\n") << check.output;

    // A second backup the same day overwrites the first.
    page->archiveLogs = [] { return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'P', 'K', 5, 6}); };
    ASSERT_TRUE(bench.Touch(Page::kBackupId));
    EXPECT_EQ(readFile(file), std::string("PK\x05\x06", 4));

    // Failures: no archive; the drive gone at the touch (the button still enabled until the next tick).
    struct Case {
        const char* what;
        bool archive;
        bool driveThere;
        const char* logged;
    };
    const Case cases[] = {{"archive failed", false, true, "could not be archived"},
                          {"drive gone", true, false, "could not be written"},
                          {"back again", true, true, nullptr}};
    for (const Case& c : cases) {
        page->archiveLogs = [&c] {
            return c.archive ? std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'P', 'K', 5, 6, 1})
                             : std::nullopt;
        };
        fs::create_directories(drive);
        bench.Tick();
        if (!c.driveThere) fs::remove_all(drive);
        qvtest::LogRingCapture log;
        ASSERT_TRUE(bench.Touch(Page::kBackupId)) << c.what;
        const bool failed = c.logged != nullptr;
        EXPECT_STREQ(bench.Widget(Page::kBackupId)->rawText, failed ? "Backup failed!" : "Backup\nlogs") << c.what;
        bool found = !failed;
        for (const auto& t : log.Texts())
            if (failed && t.find(c.logged) != std::string::npos) found = true;
        EXPECT_TRUE(found) << c.what;
        if (!c.driveThere) {
            bench.Tick();
            EXPECT_EQ(bench.Widget(Page::kBackupId)->enabled, 0) << c.what;
        }
    }
    EXPECT_EQ(readFile(file), std::string("PK\x05\x06\x01", 5));
    page->archiveLogs = nullptr;
}

TEST(LogsPage, Golden) {
    PageBench bench({.model = "12", .level = 3});
    Restore restore;
    BoardMask[0] = 1;
    LogsPageOrigin = 1444;
    ASSERT_TRUE(bench.Show("LogsPage"));
    bench.Tick();
    // The log window's lines carry the time of day: the picture is the page around it.
    bench.Panel().logWindow->Dock();
    bench.Pump();
    const auto result = bench.MatchesGolden("logs_page");
    EXPECT_TRUE(result.ok) << result.message;
}
