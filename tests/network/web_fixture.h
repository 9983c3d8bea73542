#pragma once
// A web server on a free loopback port with the framework's pages, an application that records what the
// pages ask of it, accounts of every level, a few parameters, and curl and Python as the browser's side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/backup/backup_image.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "network/http/qvfhttp.h"
#include "http_test_util.h"
#include "network/web/framework_web.h"
#include "test_util.h"

namespace webtest {

// Accounts: name, password, list, level.
struct Account {
    const char* name;
    const char* password;
    std::int32_t list;
    std::int32_t level;
};
inline const Account kAccounts[] = {
    {"user1", "pw1", UsersList, 1}, {"power2", "pw2", UsersList, 2}, {"admin3", "pw3", UsersList, 3},
    {"qv4", "pw4", AdminsList, 4},  {"dev5", "pw5", AdminsList, 5},
};
// curl's -u argument for an account of that level; empty for level 0.
inline std::string credentials(int level) {
    for (const auto& a : kAccounts)
        if (a.level == level) return std::string(a.name) + ":" + a.password;
    return {};
}

class WebApp : public qvtest::BootWaitingApp {
public:
    std::string backupName = "Pelor";
    std::string backupExtensions = ".qvfbk";
    std::vector<backup::BackupEntry> backupTable;

    struct RestoreCall {
        std::string path;
        bool fileExisted = false;
        std::vector<int> selected;
    };
    std::mutex mutex;
    std::vector<RestoreCall> restores;
    bool restoreResult = true;
    std::string restoreError;

    std::int32_t GetBackupName(std::string& name, std::string& extensions) override {
        name = backupName;
        extensions = backupExtensions;
        return 0;
    }
    std::unique_ptr<backup::BackupImage> BuildBackup() override {
        if (backupTable.empty()) return nullptr;
        std::vector<backup::BackupEntry> table = backupTable;
        table.push_back(backup::BackupEntry{});
        return PackBackup(backupName, table.data());
    }
    bool RestoreBackup(const std::string& path, const std::vector<std::uint8_t>& selection,
                       std::string& errorText) override {
        RestoreCall call;
        call.path = path;
        call.fileExisted = std::filesystem::exists(path);
        for (std::size_t i = 0; i < selection.size(); ++i)
            if (selection[i]) call.selected.push_back(static_cast<int>(i));
        std::lock_guard lock(mutex);
        restores.push_back(call);
        if (!restoreResult) errorText = restoreError;
        return restoreResult;
    }
};

struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
    bool has(const std::string& part) const { return body.find(part) != std::string::npos; }
};

// App: the program's application object the pages read (the framework's pages need only a QVFapp).
template <class App>
class BasicWebFixture : public ::testing::Test {
protected:
    qvtest::TempDir dir;
    std::filesystem::path previous = std::filesystem::current_path();
    App app;
    std::uint16_t port = 0;
    std::mutex hookMutex;
    int parameterChanges = 0;
    std::vector<int> panelResults;

    std::int32_t speed = 50;
    char label[QVFparm::kTextSize] = "none";
    std::uint8_t httpSwitch = 0, xmlSwitch = 0;
    // Off for tests whose panel declares parameters of its own before the registry is loaded.
    bool loadParameters = true;
    std::unique_ptr<QVFparm> speedParm, labelParm, httpParm, xmlParm;

    void SetUp() override {
        std::filesystem::current_path(dir.path());
        app.ParseCommandLine({"ORUfw64", "-framework_path=" QV_SOURCE_DIR "/frameworklib/data"});
        for (const auto& a : kAccounts) ASSERT_EQ(app.AddUser(a.list, a.name, a.password, a.password, a.level), 0);
        ResetParmRegistry();
        SetParmFolder(dir.str());
        speedParm = std::make_unique<QVFparm>("Web.Speed", 10, 50, 100, &speed, 1, "%.0lf");
        labelParm = std::make_unique<QVFparm>("Web.Label", "none", label, 2, "%s", "<>");
        httpParm = std::make_unique<QVFparm>("QVF.DisableHTTPAuthentication", 0, 0, 1, &httpSwitch, 10, nullptr, "%.0lf");
        xmlParm = std::make_unique<QVFparm>("QVF.DisableXMLauthentication", 0, 0, 1, &xmlSwitch, 11, nullptr, "%.0lf");
        if (loadParameters) Load();
        auto& hooks = GetFrameworkWebHooks();
        hooks.parameterChanged = [this] {
            std::lock_guard lock(hookMutex);
            ++parameterChanges;
        };
        hooks.endPanelLoop = [this](int result) {
            std::lock_guard lock(hookMutex);
            panelResults.push_back(result);
        };
        RegisterFrameworkWebPages();
        ASSERT_TRUE(QVFhttp::Start("/", 0));
        port = QVFhttp::Server()->LocalPort();
    }
    void TearDown() override {
        if constexpr (requires { app.WaitBoots(); }) app.WaitBoots();
        QVFhttp::Stop();
        GetFrameworkWebHooks() = {};
        // The saver thread stops before the parameters it may be writing go.
        ResetParmRegistry();
        speedParm.reset();
        labelParm.reset();
        httpParm.reset();
        xmlParm.reset();
        SetParmFolder("");
        std::filesystem::current_path(previous);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // curl with the credentials of that level (none for 0) and any further arguments.
    Reply curl(const std::string& path, int level = 0, const std::string& extra = "") {
        static int n = 0;
        const std::string stem = (dir / ("reply" + std::to_string(++n))).string();
        std::string command = "curl -s -g --max-time 30 -o '" + stem + ".body' -D '" + stem + ".head' -w '%{http_code}' ";
        if (level > 0) command += "-u '" + credentials(level) + "' ";
        command += extra + " '" + url(path) + "'";
        Reply r;
        r.status = std::atoi(qvtest::run(command).output.c_str());
        r.headers = qvtest::readFile(stem + ".head");
        r.body = qvtest::readFile(stem + ".body");
        return r;
    }

    // Python with the reply's body loaded as JSON into d; prints the expression's value.
    std::string json(const Reply& reply, const std::string& expression) {
        const auto file = dir / "doc.json";
        const auto script = dir / "expression.py";
        qvtest::writeFile(file, reply.body);
        qvtest::writeFile(script, "import json, sys\nd = json.load(open(sys.argv[1]))\nprint(" + expression +
                                      ", end='')\n");
        return qvtest::run("/usr/bin/python3 '" + script.string() + "' '" + file.string() + "'").output;
    }

    int changes() {
        std::lock_guard lock(hookMutex);
        return parameterChanges;
    }
    std::vector<int> results() {
        std::lock_guard lock(hookMutex);
        return panelResults;
    }
};

using WebFixture = BasicWebFixture<WebApp>;

struct Browsed {
    std::string dom;
    std::vector<std::string> console;  // every console line: script errors, failed loads
    int scrollWidth = 0, windowWidth = 0;  // the document's width as laid out, the window's
};

// A page to load: its URL, the virtual time it runs for, where its screenshot goes (none when empty) and the
// window's size ("1280x800"; 1280 x 900 when empty).
struct Page {
    std::string url;
    int budgetMs;
    std::filesystem::path screenshot = {};
    std::string window = {};
};

// Loads the pages one after the other in one headless Chromium (one browser start for them all), each run for
// its budget of virtual time; returns each page's DOM and console lines, in the pages' order.
inline std::vector<Browsed> browseAll(const qvtest::TempDir& dir, const std::vector<Page>& pages) {
    const auto folder = dir / "browsed";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::string jobs;
    for (const Page& p : pages)
        jobs += std::to_string(p.budgetMs) + " " + p.url + (p.screenshot.empty() ? "" : " " + p.screenshot.string()) +
                (p.window.empty() ? "" : " " + p.window) + "\n";
    qvtest::writeFile(folder / "jobs.txt", jobs);
    const auto result = qvtest::run("timeout 300 /usr/bin/python3 " QV_SOURCE_DIR "/tests/network/browse_pages.py '" +
                                    (folder / "jobs.txt").string() + "' '" + (dir / "chromium").string() + "' '" +
                                    folder.string() + "' 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<Browsed> all;
    for (std::size_t n = 0; n < pages.size(); ++n) {
        Browsed b;
        const auto html = folder / (std::to_string(n) + ".html");
        EXPECT_TRUE(std::filesystem::exists(html)) << pages[n].url;
        if (std::filesystem::exists(html)) b.dom = qvtest::readFile(html);
        const auto console = folder / (std::to_string(n) + ".console");
        if (std::filesystem::exists(console)) {
            const std::string log = qvtest::readFile(console);
            for (std::size_t start = 0, end; start < log.size(); start = end + 1) {
                end = log.find('\n', start);
                if (end == std::string::npos) end = log.size();
                b.console.push_back(log.substr(start, end - start));
            }
        }
        const auto layout = folder / (std::to_string(n) + ".layout");
        if (std::filesystem::exists(layout)) {
            std::istringstream widths(qvtest::readFile(layout));
            widths >> b.scrollWidth >> b.windowWidth;
        }
        all.push_back(std::move(b));
    }
    return all;
}

// Loads the page in headless Chromium, runs it for budgetMs of virtual time and returns the DOM.
inline Browsed browse(const qvtest::TempDir& dir, const std::string& url, int budgetMs) {
    return browseAll(dir, {{url, budgetMs}}).front();
}

inline int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace webtest
