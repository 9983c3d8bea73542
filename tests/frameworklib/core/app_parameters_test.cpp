/*
 * Follows the start of the framework parameters: InitFrameworkParameters leads to
 * DeclareParameters and then BootThread, and OrderApp records that order in steps. The test waits
 * until both have reported before it looks up parameters by name, compares their defaults and sets
 * new values. The mutex guards steps, and the condition variable wakes the waiting test.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app_test_util.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "test_util.h"

namespace {

class OrderApp : public QVFapp {
public:
    void DeclareParameters() override {
        std::lock_guard lock(mutex);
        // The framework's own parameters exist (and hold their defaults) before the application declares its own.
        steps.push_back(AdminsLogoutTimer() == 10 ? "declare after framework" : "declare first");
    }
    void BootThread() override {
        // Loading comes before "boot" is recorded, so once the test sees two steps the load is
        // over and the values it checks are settled.
        Load();
        std::lock_guard lock(mutex);
        steps.push_back("boot");
        done.notify_all();
    }
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> steps;
};

// Stops the parameter saver before the test leaves its folder: a save still due would write "QVF.par" into
// whatever folder is current then.
struct StopSaverOnExit {
    ~StopSaverOnExit() { ResetParmRegistry(); }
};

TEST(AppParameters, FrameworkParametersThenDeclarationsThenBootThread) {
    qvtest::TempDir dir;
    qvtest::CurrentFolder cwd(dir.path());
    // Locals are destroyed in reverse order: app first, then this guard, then cwd and dir.
    // Declared above cwd, it would reset the registry too late.
    StopSaverOnExit saver;
    OrderApp app;
    app.InitFrameworkParameters();
    {
        std::unique_lock lock(app.mutex);
        // The predicate looks at steps itself, so a notification sent before the wait begins is
        // not missed.
        ASSERT_TRUE(app.done.wait_for(lock, std::chrono::seconds(5), [&] { return app.steps.size() == 2; }));
    }
    EXPECT_EQ(app.steps, (std::vector<std::string>{"declare after framework", "boot"}));

    struct Case {
        const char* name;
        int value;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"QVF.DisableHTTPAuthentication", 0, "0"},
        {"QVF.DisableXMLauthentication", 1, "1"},
        {"QVF.AdminsLogoutTimer", 10, "10"},
        {"QVF.VZB204.PowerDownTimeout", 100, "100"},
    };
    for (const auto& c : cases) {
        QVFparm* p = QVFparm::Find(c.name);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(static_cast<int>(*p), c.value) << c.name;
        EXPECT_EQ(p->GetText(false), std::string(c.text)) << c.name;
    }
    EXPECT_FALSE(app.DisableHttpAuthentication());
    EXPECT_TRUE(app.DisableXmlAuthentication());
    EXPECT_EQ(app.AdminsLogoutTimer(), 10);
    // 250 must not push the timer above 100; whether SetText accepts or refuses it is left open.
    // The 25 below has to be accepted and read back exactly.
    QVFparm::Find("QVF.AdminsLogoutTimer")->SetText("250", true);
    EXPECT_LE(app.AdminsLogoutTimer(), 100);
    ASSERT_TRUE(QVFparm::Find("QVF.AdminsLogoutTimer")->SetText("25", true));
    EXPECT_EQ(app.AdminsLogoutTimer(), 25);
}

}  // namespace
