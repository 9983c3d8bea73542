/*
 * Runs the Linux platform layer against the real system and compares its answers with independent
 * sources: system calls, std::filesystem, a shell command or the MIME table. The fixture
 * initializes the library for each of its tests and shuts it down after, and p() reaches the
 * shared platform object. The event callback test builds PlatformLinux objects of its own instead.
 * Results depend on the machine, so timing checks leave slack and some expected values are looked
 * up at run time.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "corelib/exception.h"
#include "corelib/qv.h"
#include "corelib/system/platform_linux.h"
#include "corelib/system/platform_manager.h"
#include "corelib/text.h"
#include "emulator.h"
#include "test_util.h"

using namespace qv::system;
namespace fs = std::filesystem;

namespace {

class PlatformTest : public testing::Test {
protected:
    void SetUp() override { qv::initialize(0); }
    void TearDown() override { qv::shutdown(); }
    IPlatform& p() { return platform(); }
};

// The callbacks take no arguments, so the count has to live outside them; the test resets it
// first.
int g_exitCalls = 0;
bool failInit() { return false; }
void countExit() { ++g_exitCalls; }

}  // namespace

TEST(PlatformEvents, FailingInitCallbackThrowsWithoutExitCallback) {
    g_exitCalls = 0;
    platform_events_t events;
    events.init_callback = failInit;
    events.exit_callback = countExit;
    try {
        // The constructor throws, so this object's destructor does not run, and the exit callback
        // must stay uncalled.
        PlatformLinux platform(&events);
        FAIL() << "constructed";
    } catch (const qv::Exception& e) {
        EXPECT_STREQ(e.what(), "internal error (init_callback failed)");
    }
    EXPECT_EQ(g_exitCalls, 0);
    {
        // Sets the exit callback alone, so construction has to work without an init callback. The
        // end of the block destroys the platform and brings the count to 1.
        platform_events_t ok;
        ok.exit_callback = countExit;
        PlatformLinux platform(&ok);
    }
    EXPECT_EQ(g_exitCalls, 1);
}

TEST_F(PlatformTest, Folders) {
    std::wstring module = p().getModuleFolder();
    ASSERT_FALSE(module.empty());
    EXPECT_EQ(module.back(), L'/');
    EXPECT_TRUE(fs::exists(qv::text::wide_to_utf8(module)));
    std::wstring temp = p().getTempFolder();
    ASSERT_FALSE(temp.empty());
    EXPECT_EQ(temp.back(), L'/');
    EXPECT_EQ(normalizePath(std::string("a\\b/c")), "a/b/c");
    EXPECT_EQ(normalizePath(std::string("a\\b"), true), "a/b/");
    // An empty path gets no trailing slash, since that would turn it into the root folder "/".
    EXPECT_EQ(normalizePath(std::string(""), true), "");
}

TEST_F(PlatformTest, CreateTempFile) {
    // An empty folder name selects the temp folder.
    std::wstring inTemp = p().createTempFile(L"");
    ASSERT_FALSE(inTemp.empty());
    std::string path = qv::text::wide_to_utf8(inTemp);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    // rfind with start position 0 can match at the front alone, so this is a prefix test.
    EXPECT_EQ(path.rfind(qv::text::wide_to_utf8(p().getTempFolder()), 0), 0u);
    // Removed by hand because this file lies in the system's temp folder, not in a TempDir.
    fs::remove(path);

    qvtest::TempDir dir;
    std::string inDir = qv::text::wide_to_utf8(p().createTempFile(qv::text::utf8_to_wide(dir.str())));
    EXPECT_EQ(fs::path(inDir).parent_path(), dir.path());
    // A folder that does not exist is reported by an empty name, not by an exception.
    EXPECT_TRUE(p().createTempFile(L"/nonexistent-folder-qv").empty());
}

TEST_F(PlatformTest, ProcessFacts) {
    EXPECT_GE(p().getProcessorCount(), 1);
    EXPECT_EQ(p().isUserAdmin(), geteuid() == 0);
    auto mem = p().getProcessMemory();
    ASSERT_TRUE(mem.has_value());
    EXPECT_GT(*mem, 0u);
    // Keep one core busy for a while so the load is measurable.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // volatile keeps the compiler from removing the loop, which exists to use processor time.
    volatile unsigned long spin = 0;
    while (std::chrono::steady_clock::now() < until) spin = spin + 1;
    auto load = p().getProcessCpuLoad();
    ASSERT_TRUE(load.has_value());
    EXPECT_GE(*load, 0);
    EXPECT_LE(*load, 100);
    EXPECT_EQ(p().getCurrentProcessId(), static_cast<std::uint32_t>(getpid()));
    EXPECT_TRUE(p().processExists(p().getCurrentProcessId()));
    // Far above the largest process id Linux hands out, so no running process can have it.
    EXPECT_FALSE(p().processExists(0x7FFFFFF0));
    EXPECT_TRUE(p().isSameThread(p().getCurrentThreadId(), static_cast<std::uint32_t>(syscall(SYS_gettid))));
}

TEST_F(PlatformTest, ThreadPriority) {
    std::uint32_t self = p().getCurrentThreadId();
    EXPECT_TRUE(p().setThreadPriority(self, static_cast<ThreadPriority>(7)));
    EXPECT_TRUE(p().setThreadPriority(self, Normal));
    EXPECT_TRUE(p().setThreadPriority(self, Highest));  // falls back to normal scheduling when refused
    EXPECT_TRUE(p().setThreadPriority(self, Normal));
    EXPECT_FALSE(p().setThreadPriority(0x7FFFFFF0, Normal));
}

TEST_F(PlatformTest, Clock) {
    double a = p().getMilliseconds();
    p().sleep(20);
    double b = p().getMilliseconds();
    // One millisecond of tolerance below the requested 20; the wide upper bound allows for a busy
    // machine.
    EXPECT_GE(b - a, 19.0);
    EXPECT_LT(b - a, 1000.0);
}

TEST_F(PlatformTest, MimeTypesFromSystemTable) {
    // Takes the type from the first line, comments aside, that lists "txt" among its extensions,
    // so the expected value follows whatever table the machine has.
    std::string expected = qvtest::run("awk '$0 !~ /^#/ { for (i = 2; i <= NF; i++) if ($i == \"txt\") { print $1; exit } }' /etc/mime.types").output;
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    ASSERT_FALSE(expected.empty());
    std::string type = "unchanged";
    EXPECT_TRUE(p().getMimeType(".txt", type));
    EXPECT_EQ(type, expected);
    // An unknown extension must leave the caller's string as it was, which this value makes
    // visible.
    type = "unchanged";
    EXPECT_FALSE(p().getMimeType(".no-such-extension-qv", type));
    EXPECT_EQ(type, "unchanged");
    std::string ext;
    EXPECT_TRUE(p().getMimeExtension("image/png", ext));
    EXPECT_EQ(ext, ".png");
}

TEST_F(PlatformTest, ExecuteWaitsWhenAsked) {
    QVTEST_SKIP_UNDER_EMULATOR("qemu-user runs posix_spawn's child as a plain fork: a program that cannot start "
                               "is reported as started");
    qvtest::TempDir dir;
    auto marker = dir / "done";
    // The 0.2 second pause makes a missing wait show up, because the marker would not exist yet at
    // the next line. The quotes inside the argument string must be honoured, so that sh gets the
    // whole script as one argument after -c.
    ASSERT_TRUE(p().execute("sh", "-c \"sleep 0.2; touch " + marker.string() + "\"", false, true));
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_FALSE(p().execute("/no/such/program-qv", "", false, true));
    auto second = dir / "later";
    ASSERT_TRUE(p().execute("sh", "-c \"touch " + second.string() + "\"", false, false));
    // Made by the other process in its own time: up to 10 s on a busy machine.
    for (int i = 0; i < 1000 && !fs::exists(second); ++i) p().sleep(10);
    EXPECT_TRUE(fs::exists(second));
}

TEST_F(PlatformTest, LoadLibrary) {
    qvtest::TempDir dir;
    EXPECT_EQ(p().loadLibrary((dir / "missing.so").string()), nullptr);
    // The file exists but is no shared object, so the loader itself has to refuse it, unlike the
    // missing file above.
    qvtest::writeFile(dir / "fake.so", "this is not a shared object");
    EXPECT_EQ(p().loadLibrary((dir / "fake.so").string()), nullptr);
    EXPECT_EQ(p().loadLibrary(std::string(PlatformLinux::kMaxPath + 10, 'a')), nullptr);

    // The machine may hold zlib for more than one architecture: take the one of this process's word size.
    std::string libz;
    // Error output is discarded because a pattern without a match makes ls complain; the loop
    // below stops at the first library that fits.
    std::istringstream candidates(qvtest::run("sh -c 'ls /usr/lib/*/libz.so.1 /lib/*/libz.so.1 2>/dev/null'").output);
    for (std::string path; libz.empty() && std::getline(candidates, path);) {
        std::ifstream elf(path, std::ios::binary);
        // Five bytes: the four of the ELF magic and then the class byte at index 4. A shorter file
        // puts the stream in a failed state and is passed over.
        char header[5] = {};
        elf.read(header, sizeof header);
        if (elf && header[4] == (sizeof(void*) == 8 ? 2 : 1)) libz = path;  // ELF class: 1 = 32, 2 = 64 bits
    }
    ASSERT_FALSE(libz.empty());
    module_handle_t module = p().loadLibrary(libz);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(p().getProcAddress(module, "crc32"), nullptr);
    EXPECT_EQ(p().getProcAddress(module, "no_such_symbol_qv"), nullptr);
    EXPECT_TRUE(p().freeLibrary(module));
}

TEST_F(PlatformTest, Files) {
    qvtest::TempDir dir;
    std::string path = (dir / "f.bin").string();
    file_handle_t f = p().openFile(path, "w+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(p().writeFile(f, "hello", 5), 5u);
    EXPECT_TRUE(p().flushFile(f));
    EXPECT_EQ(p().tellFile(f), 5);
    // Back to offset 1 of the five bytes, so the read asks for 8, gets the 4 of "ello" and runs
    // into the end, which isEndOfFile then reports. The zeroed buffer supplies the terminator that
    // EXPECT_STREQ needs.
    EXPECT_TRUE(p().seekFile(f, 1, 0));
    char buf[8] = {};
    EXPECT_EQ(p().readFile(f, buf, 8), 4u);
    EXPECT_STREQ(buf, "ello");
    EXPECT_TRUE(p().isEndOfFile(f));
    // Null outputs are skipped and the call still succeeds, whereas the null handle further down
    // makes it fail.
    EXPECT_TRUE(p().getFileTimes(f, nullptr, nullptr, nullptr));
    boost::posix_time::ptime modified;
    EXPECT_TRUE(p().getFileTimes(f, nullptr, &modified, nullptr));
    EXPECT_FALSE(modified.is_not_a_date_time());
    EXPECT_TRUE(p().closeFile(f));
    EXPECT_FALSE(p().getFileTimes(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(p().openFile(std::wstring(L"/no/such/dir/x"), std::wstring(L"rb")), nullptr);
    EXPECT_NE(p().openFile(qv::text::utf8_to_wide(path), std::wstring(L"rt")), nullptr);
}

TEST(OsVersion, LinuxIsNeitherWindows10Nor7) {
    EXPECT_FALSE(isWindows10());
    EXPECT_FALSE(isWindows7());
    OsVersionInfo v = getOsVersion();
    EXPECT_EQ(v.size, 276u);
    OsVersionInfo win;
    win.platformId = kPlatformWindowsNt;
    win.majorVersion = 10;
    EXPECT_TRUE(isWindows10(win));
    win.majorVersion = 6;
    win.minorVersion = 1;
    EXPECT_TRUE(isWindows7(win));
    // Version 6.1 matched a moment ago; with the platform id changed it must not, so the numbers
    // alone do not decide.
    win.platformId = kPlatformLinux;
    EXPECT_FALSE(isWindows7(win));
}
