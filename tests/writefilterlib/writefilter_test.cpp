/*
 * Exercises the write filter library through its C interface: return codes, messages sent to the
 * callback and the paths passed on for a commit. Some tests select an in-process fake whose shared
 * state records calls; others place a stub library in the working folder under the name that the
 * code under test loads. The fixture gives each test a fresh working folder and an empty message
 * list. The library accepts one init until it is closed, so TearDown closes it before it drops the
 * fake and leaves the folder.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "corelib/qv.h"
#include "test_util.h"
#include "writefilterlib/fake_filter.h"
#include "writefilterlib/writefilterlib.h"

namespace fs = std::filesystem;
namespace fake = qv::writefilter::fake;

namespace {

using Messages = std::vector<std::pair<std::string, int>>;
// Global because the callback is a plain function with no context argument through which a test
// object could be reached.
Messages g_messages;

void collect(const char* text, std::int32_t isError) { g_messages.emplace_back(text, isError); }

// Gives the form in which the filter receives a path; text that already has backslashes stays as
// it is.
std::string backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Platform up, messages collected, working folder in a fresh temporary folder, library closed afterwards.
class WriteFilterLib : public ::testing::Test {
protected:
    void SetUp() override {
        qv::initialize(0);
        g_messages.clear();
        saved_ = fs::current_path();
        fs::current_path(dir_.path());
        // Read back after the change, so that expected commit paths begin with the folder as the
        // process itself reports it.
        cwd_ = fs::current_path().string();
    }
    void TearDown() override {
        // Closing comes first, while the selected filter is still in place; after a test that
        // already closed the library this is a harmless repeat that returns 0.
        writefilterlib_exit();
        // With no fake selected, the next test goes to the file-based filter's library again.
        fake::select(nullptr);
        fs::current_path(saved_);
        qv::shutdown();
    }
    // The flags default to 0, which commits through the filter library; the tool test passes its
    // own flag.
    std::int32_t init(std::int32_t flags = 0) {
        WriteFilterParams params{flags, &collect};
        return writefilterlib_init(&params);
    }
    // The last message, then forgets all of them.
    std::pair<std::string, int> lastMessage() {
        // With no message the result is an empty text and 0, so a test can compare with "" to show
        // that nothing was reported.
        auto last = g_messages.empty() ? std::pair<std::string, int>{} : g_messages.back();
        g_messages.clear();
        return last;
    }

    // Outlives TearDown, which has to leave this folder before it is removed.
    qvtest::TempDir dir_;
    fs::path saved_;
    std::string cwd_;
};

struct Call {
    const char* name;
    std::function<std::int32_t()> invoke;
};

// One call per entry point that needs an open library, plus a commit with a null name. The two
// state bytes are static so that the lambdas can use them without a capture.
const std::vector<Call>& calls() {
    static std::uint8_t current = 9, next = 9;
    static const std::vector<Call> list = {
        {"enable", [] { return writefilterlib_enable(); }},
        {"disable", [] { return writefilterlib_disable(); }},
        {"get_state", [] { return writefilterlib_get_state(&current, &next); }},
        {"commit", [] { return writefilterlib_commit_file("logs/a.txt"); }},
        {"commit null", [] { return writefilterlib_commit_file(nullptr); }},
    };
    return list;
}

}  // namespace

TEST_F(WriteFilterLib, EveryCallBeforeInitAndAfterExitIsRefused) {
    EXPECT_STREQ(writefilterlib_version(), "1.8.2");
    EXPECT_EQ(writefilterlib_exit(), 0);
    auto state = std::make_shared<fake::FakeState>();
    fake::select(state);
    // The first round runs before any init of this test, the second after an init and exit pair,
    // so both closed states are covered by the same calls.
    for (bool afterExit : {false, true}) {
        if (afterExit) {
            ASSERT_EQ(init(), 0);
            ASSERT_EQ(writefilterlib_exit(), 0);
        }
        for (const Call& call : calls()) {
            SCOPED_TRACE(std::string(call.name) + (afterExit ? " after exit" : ""));
            // A message goes to the callback of the last init only; before any init there is none.
            g_messages.clear();
            EXPECT_EQ(call.invoke(), -1);
            if (afterExit) {
                // The file name is checked before the open state, so a null name gets its own
                // message even on a closed library.
                EXPECT_EQ(lastMessage().first, std::string(call.name) == "commit null"
                                                    ? "invalid filename"
                                                    : "bad api call (library not initialized)");
            }
        }
    }
    EXPECT_TRUE(state->commits().empty());
    // One init and one release are all that the filter saw: the refused calls were stopped before
    // they reached it.
    EXPECT_EQ(state->calls(), (std::vector<std::string>{"init", "release"}));
}

TEST_F(WriteFilterLib, FakeFilterRecordsStateChangesAndCommits) {
    auto state = std::make_shared<fake::FakeState>();
    fake::select(state);
    ASSERT_EQ(init(), 0);
    // A second init is refused without closing the first one, since the commits below still
    // succeed.
    EXPECT_EQ(init(), -1);
    EXPECT_EQ(lastMessage(), std::make_pair(std::string("bad api call (called init function more than once)"), 1));

    struct Case {
        const char* path;
        std::int32_t code;
        std::string committed;  // empty: nothing committed
        std::string message;
    };
    // Relative paths are joined to the working folder and dot segments are folded, so
    // C:/data/x/../a.txt becomes C:\data\a.txt. Drive and server paths keep their root, and the
    // two UTF-8 bytes of a non-ASCII letter pass through unchanged.
    const std::vector<Case> commits = {
        {"logs/a.txt", 0, backslashed(cwd_ + "/logs/a.txt"), ""},
        {"./logs/../b.txt", 0, backslashed(cwd_ + "/b.txt"), ""},
        {"C:/data/x/../a.txt", 0, "C:\\data\\a.txt", ""},
        {"D:\\backup\\users.dat", 0, "D:\\backup\\users.dat", ""},
        {"\\\\server\\share\\a.txt", 0, "\\\\server\\share\\a.txt", ""},
        {"/var/qv/\xc3\xa4.txt", 0, "\\var\\qv\\\xc3\xa4.txt", ""},
        {"", -1, "", "invalid filename"},
        {nullptr, -1, "", "invalid filename"},
    };
    for (const Case& c : commits) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        // Clears the previous case's commits, so the comparison below sees this case alone.
        state->clearRecords();
        EXPECT_EQ(writefilterlib_commit_file(c.path), c.code);
        EXPECT_EQ(state->commits(), c.committed.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.committed});
        // Also checked on success, where an empty text shows that the commit reported nothing.
        EXPECT_EQ(lastMessage().first, c.message);
    }

    std::uint8_t current = 9, next = 9;
    struct StateStep {
        std::function<std::int32_t()> action;
        bool reboot;
        std::uint8_t current, next;
    };
    // Pairs are current and next. Enabling gives 0,1 and the reboot 1,1; disabling gives 1,0 and
    // the reboot 0,0. A change therefore takes effect at the reboot and not at the call.
    const std::vector<StateStep> steps = {
        {[] { return 0; }, false, 0, 0},
        {writefilterlib_enable, false, 0, 1},
        {[] { return 0; }, true, 1, 1},
        {writefilterlib_disable, false, 1, 0},
        {[] { return 0; }, true, 0, 0},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i].action(), 0);
        // The reboot comes after the action and before the query, so the step's expected values
        // are those after the restart.
        if (steps[i].reboot) state->reboot();
        ASSERT_EQ(writefilterlib_get_state(&current, &next), 0);
        EXPECT_EQ(current, steps[i].current);
        EXPECT_EQ(next, steps[i].next);
    }
    // Both outputs are required: a null one makes the query fail.
    EXPECT_EQ(writefilterlib_get_state(nullptr, &next), -1);

    EXPECT_EQ(writefilterlib_exit(), 0);
    EXPECT_EQ(writefilterlib_exit(), 0);
    // Closing resets the library fully, so the init that was refused as a second one above is
    // accepted now.
    EXPECT_EQ(init(), 0) << "init again after exit";
    EXPECT_EQ(state->calls().back(), "init");
}

// Each case makes one operation of the fake fail and expects its code and message. An absent
// filter gives -2 and the other failures -1; the fake's error code appears in hexadecimal as 0x1f.
TEST_F(WriteFilterLib, FailuresOfTheFilterBecomeCodesAndMessages) {
    using F = fake::FakeState::Failures;
    struct Case {
        const char* name;
        F failures;
        bool present;
        std::function<std::int32_t()> call;  // made after a successful init; null: init itself fails
        std::int32_t code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"absent", F{}, false, nullptr, -2, "cannot load library 'fbwflib.dll'"},
        {"init", F{.init = true}, true, nullptr, -1, "could not initialize write filter (error code = 0x1f)"},
        {"enable", F{.enable = true}, true, writefilterlib_enable, -1,
         "could not enable write filter (error code = 0x1f)"},
        {"disable", F{.disable = true}, true, writefilterlib_disable, -1,
         "could not disable write filter (error code = 0x1f)"},
        {"query", F{.query = true}, true,
         [] {
             std::uint8_t a, b;
             return writefilterlib_get_state(&a, &b);
         },
         -1, "could not query write filter state (error code = 0x1f)"},
        {"commit", F{.commit = true}, true, [] { return writefilterlib_commit_file("logs/a.txt"); }, -1,
         "cannot commit file 'logs/a.txt' (error code = 0x1f)"},
        {"release", F{.release = true}, true, writefilterlib_exit, -1,
         "could not release write filter (error code = 0x1f)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<fake::FakeState>();
        // Presence and failures are set before init, which is the first call that can meet them.
        state->setPresent(c.present);
        state->setFailures(c.failures);
        fake::select(state);
        if (!c.call) {
            EXPECT_EQ(init(), c.code);
            EXPECT_EQ(lastMessage(), std::make_pair(c.message, 1));
            EXPECT_EQ(writefilterlib_enable(), -1) << "a failed init leaves the library closed";
        } else {
            ASSERT_EQ(init(), 0);
            EXPECT_EQ(c.call(), c.code);
            EXPECT_EQ(lastMessage(), std::make_pair(c.message, 1));
            // A failed call must leave no trace: no commit recorded and the filter not enabled for
            // the next start.
            EXPECT_TRUE(state->commits().empty());
            EXPECT_FALSE(state->nextEnabled());
        }
        // In the release case this is the second exit. The first one failed but still closed the
        // library, which the refused enable below confirms.
        writefilterlib_exit();
        EXPECT_EQ(writefilterlib_enable(), -1) << "closed after exit, also when release failed";
    }
}

TEST_F(WriteFilterLib, WithoutParamsNothingIsReported) {
    fake::select(std::make_shared<fake::FakeState>());
    // Null params are accepted and leave the library without a callback, so the failing commit
    // below still returns -1 but reports nowhere.
    ASSERT_EQ(writefilterlib_init(nullptr), 0);
    EXPECT_EQ(writefilterlib_commit_file(nullptr), -1);
    EXPECT_TRUE(g_messages.empty());
}

// No write filter on this machine: the file-based filter's library is missing.
TEST_F(WriteFilterLib, AbsentFilterReportsMinusTwo) {
    // No fake is selected and the fresh working folder holds no library, so loading fails.
    EXPECT_EQ(init(), -2);
    // The second value separates information (0) from an error (1); the version notice comes
    // before the load is tried.
    EXPECT_EQ(g_messages, (Messages{{"Windows 7 version detected", 0}, {"cannot load library 'fbwflib.dll'", 1}}));
    g_messages.clear();
    EXPECT_EQ(writefilterlib_commit_file("a.txt"), -1);
    EXPECT_EQ(lastMessage().first, "bad api call (library not initialized)");
}

namespace {
// The stand-in library copied into the working folder under the filter library's name.
struct FbwfStub {
    // Copies to a relative name, so the working folder must already be the test's own. It has to
    // be built before init, which looks for the file.
    explicit FbwfStub(const fs::path& source) {
        fs::copy_file(source, "fbwflib.dll", fs::copy_options::overwrite_existing);
        // The dynamic loader gives one shared instance for a file that is opened twice, so the
        // controls fetched here act on the same globals as the calls made by the library under
        // test.
        handle = dlopen((fs::current_path() / "fbwflib.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        // On failure the function pointers stay null, which is why the tests assert the handle
        // before they use them.
        if (!handle) return;
        setResult = reinterpret_cast<void (*)(std::uint32_t)>(dlsym(handle, "fbwfStubSetResult"));
        commits = reinterpret_cast<int (*)()>(dlsym(handle, "fbwfStubCommits"));
        lastVolume = reinterpret_cast<const char16_t* (*)()>(dlsym(handle, "fbwfStubLastVolume"));
        lastPath = reinterpret_cast<const char16_t* (*)()>(dlsym(handle, "fbwfStubLastPath"));
        // Starts the test with result 0, no commits and empty paths.
        reinterpret_cast<void (*)()>(dlsym(handle, "fbwfStubReset"))();
    }
    ~FbwfStub() {
        // Gives back this object's reference alone; a handle that the library under test still
        // holds keeps the stub loaded.
        if (handle) dlclose(handle);
    }
    // Joins volume and path, so "C:" and "\data\a.txt" read as one path. Each UTF-16 unit is cut
    // to one char, which suits ASCII paths only.
    std::string last() const {
        std::string out;
        for (const char16_t* p : {lastVolume(), lastPath()})
            for (; *p; ++p) out.push_back(static_cast<char>(*p));
        return out;
    }
    void* handle = nullptr;
    void (*setResult)(std::uint32_t) = nullptr;
    int (*commits)() = nullptr;
    const char16_t* (*lastVolume)() = nullptr;
    const char16_t* (*lastPath)() = nullptr;
};
}  // namespace

TEST_F(WriteFilterLib, FileBasedFilterThroughItsLibrary) {
    FbwfStub stub(FBWF_STUB);
    ASSERT_TRUE(stub.handle) << dlerror();
    ASSERT_EQ(init(), 0);
    std::uint8_t current = 9, next = 9;
    EXPECT_EQ(writefilterlib_enable(), 0);
    EXPECT_EQ(writefilterlib_get_state(&current, &next), 0);
    // Enabling shows up in the next state alone; the current one stays 0 because the stub has no
    // restart.
    EXPECT_EQ(current, 0);
    EXPECT_EQ(next, 1);
    EXPECT_EQ(writefilterlib_commit_file("logs/a.txt"), 0);
    EXPECT_EQ(stub.last(), backslashed(cwd_ + "/logs/a.txt"));
    EXPECT_EQ(writefilterlib_commit_file("C:/data/a.txt"), 0);
    EXPECT_EQ(stub.last(), "C:\\data\\a.txt");

    // From here on every filter call returns 5, which the messages show as 0x5.
    stub.setResult(0x5);
    struct Case {
        std::function<std::int32_t()> call;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {writefilterlib_enable, "could not enable write filter (error code = 0x5)"},
             {writefilterlib_disable, "could not disable write filter (error code = 0x5)"},
             {[&] { return writefilterlib_get_state(&current, &next); },
              "could not query write filter state (error code = 0x5)"},
             {[] { return writefilterlib_commit_file("C:/x.txt"); }, "cannot commit file 'C:/x.txt' (error code = 0x5)"},
         }) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(lastMessage(), std::make_pair(c.message, 1));
    }
    // The two successful commits above; the failing one was not counted.
    EXPECT_EQ(stub.commits(), 2);
}

TEST_F(WriteFilterLib, FileBasedFilterWithMissingEntryPoint) {
    // This stub loads and has its control functions, so the handle is valid; init is what fails,
    // naming the entry point it could not find.
    FbwfStub stub(FBWF_STUB_INCOMPLETE);
    ASSERT_TRUE(stub.handle) << dlerror();
    EXPECT_EQ(init(), -1);
    EXPECT_EQ(lastMessage(), std::make_pair(std::string("cannot find procedure 'FbwfFindClose' in library 'fbwflib.dll'"), 1));
    // Exit after a failed init has nothing to close and returns 0.
    EXPECT_EQ(writefilterlib_exit(), 0);
}

// Flag bit 1: the commit runs the filter's manager tool, and its start failing is a failed commit.
TEST_F(WriteFilterLib, FileBasedFilterCommitThroughTheTool) {
    FbwfStub stub(FBWF_STUB);
    ASSERT_TRUE(stub.handle) << dlerror();
    // Copied into a string, because the pointer from getenv may become invalid once setenv changes
    // the variable.
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ASSERT_EQ(init(kWriteFilterFlagCommitByTool), 0);

    EXPECT_EQ(writefilterlib_commit_file("C:/data/a.txt"), -1) << "no tool on the search path";
    EXPECT_EQ(lastMessage().first, "cannot commit file 'C:/data/a.txt' (error code = 0x1)");

    fs::create_directory("bin");
    // Stands in for the tool: it appends each argument followed by "|" and then a line end to
    // calls.txt beside itself, so argument borders stay visible.
    qvtest::writeFile("bin/fbwfMgr.exe", "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$(dirname \"$0\")/calls.txt\"\necho >> \"$(dirname \"$0\")/calls.txt\"\n");
    fs::permissions("bin/fbwfMgr.exe", fs::perms::owner_all);
    // The folder goes in front of the old search path, which must stay because the script itself
    // needs dirname.
    setenv("PATH", (cwd_ + "/bin:" + savedPath).c_str(), 1);
    EXPECT_EQ(writefilterlib_commit_file("C:/data/a.txt"), 0);
    EXPECT_EQ(writefilterlib_commit_file("logs/b.txt"), 0);
    setenv("PATH", savedPath.c_str(), 1);
    // The call waits for the tool, so its record is complete when the commit returns. Paths without a
    // drive have no volume argument.
    EXPECT_EQ(qvtest::readFile("bin/calls.txt"),
              "/commit|C:|\\data\\a.txt|\n/commit|" + backslashed(cwd_ + "/logs/b.txt") + "|\n");
    // With the flag set the tool takes the place of the library's commit function, which is not
    // called as well.
    EXPECT_EQ(stub.commits(), 0);
}

// A library never closed is closed at process exit, also after the base library has shut down.
TEST_F(WriteFilterLib, ProcessExitClosesALibraryLeftOpen) {
    // This style runs the test binary anew for the child, so the child goes through its own SetUp
    // instead of continuing from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit runs the exit handlers but does not destroy local objects, so the library is still
    // open at that point. A crash while it is being closed would spoil the expected code 0, and a
    // failed init is told apart by code 2.
    EXPECT_EXIT(
        {
            FbwfStub stub(FBWF_STUB);
            if (init() != 0) std::exit(2);
            qv::shutdown();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
