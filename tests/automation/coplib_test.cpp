/*
 * Tests the C interface that loads one of three generations of a CANopen master library and
 * forwards calls to it. A test links a build into its working folder with provide, loads it with
 * init, may force results with inject, and then checks return values and log lines. The order
 * matters, because inject needs the library already loaded. Log callbacks are plain function
 * pointers, so their lines are collected in two global lists that tests read and clear.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "automation/coplib/cop5.h"
#include "automation/coplib/cop_lib_exception.h"
#include "automation/coplib/coplib.h"
#include "corelib/qv.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using qv::cop::CopBoardSelect;

const fs::path kMasterDir = fs::path(QV_BINARY_DIR) / "platform/canopen_master";

struct LogLine {
    std::string text;
    int level;
};
// Two lists, so a test can tell which of two callbacks a message went through, for example the
// library's own or that of a board.
std::vector<LogLine> g_first;
std::vector<LogLine> g_second;
void logFirst(const char* text, std::int32_t level) { g_first.push_back({text, level}); }
void logSecond(const char* text, std::int32_t level) { g_second.push_back({text, level}); }

// Generation 6 is served by the default branch.
const char* fileOf(int generation) {
    switch (generation) {
        case 4: return "cop40un6.so";
        case 5: return "XatCOP50-64.so";
        default: return "XatCOP60-64.so";
    }
}

// Each test runs in a fresh working folder that holds the library build it links in, and on a
// private CAN bus folder.
class Coplib : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(qv::initialize(0));
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
        setenv("QV_CANBUS_DIR", dir_.str().c_str(), 1);
        // The lists outlive the fixture, so lines from an earlier test have to go before counts
        // are checked.
        g_first.clear();
        g_second.clear();
    }
    void TearDown() override {
        // Unloads what a failed test may have left loaded; with nothing loaded the call just
        // returns 0. The working folder is left afterwards, before the fixture's temporary folder
        // is removed.
        qvCoplibRelease();
        fs::current_path(previous_);
        qv::shutdown();
    }
    // Links the build from `folder` (below the master libraries' folder) into the working folder.
    void provide(int generation, const std::string& folder = ".") {
        // Creating a link fails if the name exists, and some tests provide a second build for the
        // same generation.
        fs::remove(dir_ / fileOf(generation));
        fs::create_symlink(kMasterDir / folder / fileOf(generation), dir_ / fileOf(generation));
    }
    // The parameter record lives only for this call; the callback in it keeps receiving messages
    // afterwards.
    std::int32_t init(int generation, CopLogCallback log = logFirst, const char** name = nullptr) {
        CopLibParams params{generation, log};
        return qvCoplibInit(&params, name);
    }
    // The stand-in's hook that forces results onto the next calls of an entry point.
    void inject(int generation, const char* entry, std::uint16_t result, int count = 1) {
        // RTLD_NOLOAD gives a handle only if the library is already in the process, so the hook
        // acts on the very instance that init loaded. The handle adds a reference, which dlclose
        // returns; without that the library would stay mapped after a release.
        void* lib = dlopen((dir_ / fileOf(generation)).c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(lib, nullptr);
        auto fn = reinterpret_cast<void (*)(const char*, std::uint16_t, std::int32_t)>(
            dlsym(lib, "CopSim_InjectResult"));
        ASSERT_NE(fn, nullptr);
        fn(entry, result, count);
        dlclose(lib);
    }
    // Asks the kernel's list of mapped files. It shows the target of a link rather than the link,
    // which works because both have the same file name.
    bool mapped(const std::string& part) {
        return qvtest::readFile("/proc/self/maps").find(part) != std::string::npos;
    }

    qvtest::TempDir dir_;
    fs::path previous_;
    // The argument records below point at these members. Opening a board writes its handle here,
    // and calls for a node read the node id from here.
    std::uint16_t boardHandle_ = 0;
    CopBoardArgs board_{&boardHandle_, 0, 0, 0, 0, nullptr};
    std::uint8_t nodeId_ = 5;
    CopNodeArgs node_{&nodeId_, 0, 0, 0, nullptr};
};

TEST_F(Coplib, RefusedCallsBeforeInitAndAfterRelease) {
    // Nothing is logged while no callback has been handed over.
    EXPECT_EQ(qvCoplibAddNode(&board_, &node_), -1);
    EXPECT_TRUE(g_first.empty());
    EXPECT_EQ(qvCoplibRelease(), 0);

    provide(5);
    ASSERT_EQ(init(5), 0);
    EXPECT_EQ(qvCoplibRelease(), 0);
    EXPECT_FALSE(mapped("XatCOP50-64.so"));
    // The callback handed over at init is still used after the release, so this refusal is logged
    // where the very first one was not.
    EXPECT_EQ(qvCoplibStartNode(&board_, &node_), -1);
    ASSERT_EQ(g_first.size(), 1u);
    EXPECT_EQ(g_first[0].text, "bad api call (coplib library not initialized)");
    EXPECT_EQ(g_first[0].level, 1);

    // No params, and version 0: refused, the library stays uninitialised.
    EXPECT_EQ(qvCoplibInit(nullptr, nullptr), -1);
    CopLibParams zero{0, logFirst};
    EXPECT_EQ(qvCoplibInit(&zero, nullptr), -1);
    // Shows that the two refused inits left no half-initialised state behind.
    EXPECT_EQ(qvCoplibStartNode(&board_, &node_), -1);
}

// Runs the three generations one after another in the same process, which works only if a release
// really unloads the library before the next one is loaded.
TEST_F(Coplib, InitLoadsEachGenerationOnceAndRefusesASecondInit) {
    for (int generation : {4, 5, 6}) {
        SCOPED_TRACE(generation);
        g_first.clear();
        g_second.clear();
        provide(generation);
        const char* name = nullptr;
        ASSERT_EQ(init(generation, logFirst, &name), 0);
        EXPECT_STREQ(name, fileOf(generation));
        EXPECT_TRUE(mapped(fileOf(generation)));

        // The refusal goes to the callback of the first init; the one offered with the second call
        // is ignored.
        EXPECT_EQ(init(generation, logSecond), -1);
        ASSERT_EQ(g_first.size(), 1u);
        EXPECT_EQ(g_first[0].text, "bad api call (called qvCoplibInit function more than once)");
        EXPECT_TRUE(g_second.empty());

        // The loaded library is untouched: the board opens and reports through the board's log.
        board_.log = logSecond;
        CopBoardSelect select;
        // The same field carries a plain number for generation 4 and the address of a selection
        // record for 5 and 6. The record must therefore stay alive while the board is opened.
        board_.boardSelect = generation == 4 ? 0x1020700 : reinterpret_cast<std::uintptr_t>(&select);
        EXPECT_EQ(qvCoplibInitBoard(&board_), 0);
        // A handle other than 0 shows that the call wrote through the pointer in the board record.
        EXPECT_NE(boardHandle_, 0);
        CopInterfaceArgs itf{2, 127, 0, 0, 0};
        EXPECT_EQ(qvCoplibInitInterface(&board_, &itf), 0);
        ASSERT_EQ(g_second.size(), 2u);
        EXPECT_EQ(g_second[0].text, "COP_InitBoard " + std::to_string(generation) + " success");
        EXPECT_EQ(g_second[1].text, "COP_InitInterface " + std::to_string(generation) + " success");
        EXPECT_EQ(g_second[1].level, 0);
        EXPECT_EQ(qvCoplibReleaseBoard(&board_), 0);
        board_.log = nullptr;

        EXPECT_EQ(qvCoplibRelease(), 0);
        EXPECT_FALSE(mapped(fileOf(generation)));
    }
}

// A missing file gives -2, a library without a needed entry point gives -1. One line is logged per
// failure, naming the file or a single procedure.
TEST_F(Coplib, LoadFailuresNameTheFileOrTheFirstMissingEntryPoint) {
    struct Case {
        int generation;
        const char* folder;  // nullptr: no library file at all
        std::int32_t result;
        std::string text;
    };
    const std::vector<Case> cases = {
        {4, nullptr, -2, "cannot load library 'cop40un6.so'"},
        {5, nullptr, -2, "cannot load library 'XatCOP50-64.so'"},
        {6, nullptr, -2, "cannot load library 'XatCOP60-64.so'"},
        {4, "lacking-stop-reset", -1, "cannot find procedure 'COP_StopNode' in library 'cop40un6.so'"},
        {5, "lacking-stop-reset", -1, "cannot find procedure 'COP_StopNode' in library 'XatCOP50-64.so'"},
        {6, "lacking-stop-reset", -1, "cannot find procedure 'COP_ResetNode' in library 'XatCOP60-64.so'"},
        {5, "lacking-getstatus", -1, "cannot find procedure 'COP_GetStatus' in library 'XatCOP50-64.so'"},
        {6, "lacking-getstatus", -1, "cannot find procedure 'COP_GetStatus' in library 'XatCOP60-64.so'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        g_first.clear();
        // The round before left a complete build for a generation behind; without this the cases
        // with no folder would find a library.
        fs::remove(dir_ / fileOf(c.generation));
        if (c.folder) provide(c.generation, c.folder);
        EXPECT_EQ(init(c.generation), c.result);
        ASSERT_EQ(g_first.size(), 1u);
        EXPECT_EQ(g_first[0].text, c.text);
        EXPECT_EQ(g_first[0].level, 1);
        EXPECT_FALSE(mapped(fileOf(c.generation)));  // freed again
        // Calls after a failed init are refused just as before any init.
        EXPECT_EQ(qvCoplibStartNode(&board_, &node_), -1);

        // A later attempt with the complete library succeeds.
        provide(c.generation);
        // Shows that the failure did not count as an init, which would have refused this one as a
        // second call.
        EXPECT_EQ(init(c.generation), 0);
        EXPECT_EQ(qvCoplibRelease(), 0);
    }
}

// Vendor results are 16 bits wide and are widened with their sign: 0xFFFF becomes -1, and 32769
// becomes 32769 - 65536 = -32767. The wording of the messages differs between entry points and
// generations, so the texts are compared exactly.
TEST_F(Coplib, VendorResultsAreSignExtendedAndReported) {
    struct Case {
        int generation;
        const char* entry;
        std::uint16_t vendor;
        std::int32_t result;
        const char* text;  // nullptr: nothing logged
    };
    // Result 9 means nothing left to fetch when reading PDOs, events, emergency objects or the
    // sync state, and ends such a loop quietly. Elsewhere it is reported as an error.
    const std::vector<Case> cases = {
        {4, "COP_AddNode", 5, 5, "COP_AddNode 4 failed with error code = 5"},
        {5, "COP_AddNode", 0xFFFF, -1, "COP_AddNode 5 failed with error code = -1"},
        {6, "COP_AddNode", 32769, -32767, "COP_AddNode 6 failed with error code = -32767"},
        {4, "COP_ResetComm", 0xFFFF, -1, "COP_ResetComm 4 failed with error code -1"},
        {5, "COP_SetSDOTimeOut", 32769, -32767, "COP_SetSDOTimeOut 5 failed with error code -32767"},
        {6, "COP_SetSDOTimeOut", 3, 3, "COP_SetSDOTimeOut 6 failed with error code = 3"},
        {6, "COP_InitBoard", 11, 11, "COP_InitBoard 6 failed with error code 11"},
        {5, "COP_WritePDO", 17, 17, "COP_WritePDO 5 vfailed with error code = 17"},
        {4, "COP_WritePDO", 17, 17, "COP_WritePDO 4 failed with error code = 17"},
        {6, "COP_ReadPDO", 5, 5, "COP_ReadPDO 6 failed with error code 5"},
        {5, "COP_ReadPDO", 5, 5, "COP_ReadPDO 5 failed with error code = 5"},
        {6, "COP_GetEvent", 0xFFFF, -1, "COP_GetEvent 6 failed with error code -1"},
        // The drains end on 9: returned, neither raised nor logged.
        {4, "COP_ReadPDO", 9, 9, nullptr},
        {5, "COP_GetEmergencyObj", 9, 9, nullptr},
        {6, "COP_CheckSync", 9, 9, nullptr},
        {6, "COP_GetEvent", 9, 9, nullptr},
        // 9 is a failure everywhere else.
        {5, "COP_StartNode", 9, 9, "COP_StartNode 5 failed with error code = 9"},
        // The vendor's result of releasing the board is not looked at.
        {5, "COP_ReleaseBoard", 0xFFFF, 0, nullptr},
    };
    std::uint8_t pdoNumber = 0, data[8] = {}, kind = 0, value = 0, extra = 0, reg = 0;
    std::uint16_t code = 0, time = 100;
    // One set of records serves all cases; a call takes the ones that its entry point needs.
    CopPdoArgs pdo{&pdoNumber, 0, 0xFE, 8, 0x185, data, nullptr, data, nullptr};
    CopEmcyArgs emcy{&code, &reg, data};
    CopEventArgs event{&kind, &value, &nodeId_, &extra};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + std::to_string(c.vendor));
        g_first.clear();
        provide(c.generation);
        ASSERT_EQ(init(c.generation), 0);
        // Comes after init, because the hook lives in the loaded library. The forced result
        // applies to the next call of that entry point.
        inject(c.generation, c.entry, c.vendor);
        const std::string entry = c.entry;
        std::int32_t result = 0;
        // The entry names differ, so one of these lines runs per case.
        if (entry == "COP_AddNode") result = qvCoplibAddNode(&board_, &node_);
        if (entry == "COP_ResetComm") result = qvCoplibResetComm(&board_, &node_);
        if (entry == "COP_SetSDOTimeOut") result = qvCoplibSetSDOTimeOut(&board_, &time);
        if (entry == "COP_InitBoard") result = qvCoplibInitBoard(&board_);
        if (entry == "COP_WritePDO") result = qvCoplibWritePDO(&board_, &node_, &pdo);
        if (entry == "COP_ReadPDO") result = qvCoplibReadPDO(&board_, &node_, &pdo);
        if (entry == "COP_GetEvent") result = qvCoplibGetEvent(&board_, &event);
        if (entry == "COP_GetEmergencyObj") result = qvCoplibGetEmergencyObj(&board_, &node_, &emcy);
        if (entry == "COP_CheckSync") result = qvCoplibCheckSync(&board_, &pdo);
        if (entry == "COP_StartNode") result = qvCoplibStartNode(&board_, &node_);
        if (entry == "COP_ReleaseBoard") result = qvCoplibReleaseBoard(&board_);
        EXPECT_EQ(result, c.result);
        if (c.text) {
            ASSERT_EQ(g_first.size(), 1u);
            EXPECT_EQ(g_first[0].text, c.text);
            EXPECT_EQ(g_first[0].level, 1);
        } else {
            // Checks silence as well as the value: an end of data that was logged would fill the
            // log in normal operation.
            EXPECT_TRUE(g_first.empty());
        }
        EXPECT_EQ(qvCoplibRelease(), 0);
    }
}

// Generation 4 has no status call and is refused with its own message, while 5 and 6 fill in both
// numbers.
TEST_F(Coplib, GetStatusIsRefusedInGenerationFour) {
    for (int generation : {4, 5, 6}) {
        SCOPED_TRACE(generation);
        g_first.clear();
        provide(generation);
        ASSERT_EQ(init(generation), 0);
        CopBoardSelect select;
        board_.boardSelect = generation == 4 ? 0 : reinterpret_cast<std::uintptr_t>(&select);
        ASSERT_EQ(qvCoplibInitBoard(&board_), 0);
        // Filled with 0xDEAD so that the zeros checked below prove that the call wrote them.
        std::uint32_t status = 0xDEAD, lost = 0xDEAD;
        // The record carries the addresses of the results as integers, so both variables must
        // outlive the call.
        CopStatusArgs args{0, reinterpret_cast<std::uintptr_t>(&status), reinterpret_cast<std::uintptr_t>(&lost)};
        if (generation == 4) {
            EXPECT_EQ(qvCoplibGetStatus(&board_, &args), -1);
            // Opening the board added no line of its own: it had no callback, and its success was
            // not passed to the library's.
            ASSERT_EQ(g_first.size(), 1u);
            EXPECT_EQ(g_first[0].text, "bad api call (COP_GetStatus not available in cop4lib)");
        } else {
            EXPECT_EQ(qvCoplibGetStatus(&board_, &args), 0);
            EXPECT_EQ(status, 0u);  // interface not initialised yet
            EXPECT_EQ(lost, 0u);
        }
        EXPECT_EQ(qvCoplibReleaseBoard(&board_), 0);
        EXPECT_EQ(qvCoplibRelease(), 0);
    }
}

// Init accepts generation 7 and returns 0, but no implementation stands behind it, so the board
// call is refused. The first release returns -1 yet still ends the initialised state: the next
// call is refused as not initialised, and a second release returns 0.
TEST_F(Coplib, UnknownGenerationInitialisesWithoutImplementation) {
    CopLibParams params{7, logFirst};
    EXPECT_EQ(qvCoplibInit(&params, nullptr), 0);
    EXPECT_EQ(qvCoplibInitBoard(&board_), -1);
    EXPECT_EQ(qvCoplibRelease(), -1);
    EXPECT_EQ(qvCoplibStartNode(&board_, &node_), -1);
    std::vector<std::string> texts;
    // Drops the levels, so that the three refusals can be compared as one list, in order.
    for (const auto& l : g_first) texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"bad api call (coplib no implementation instance)",
                                               "bad api call (coplib no implementation instance)",
                                               "bad api call (coplib library not initialized)"}));
    EXPECT_EQ(qvCoplibRelease(), 0);
}

// Covers a null board record, a node record without a node id pointer and a board record without a
// handle pointer. They are refused with one logged line apiece, before anything is read through
// the missing pointer.
TEST_F(Coplib, NullRecordsAreRefused) {
    provide(5);
    ASSERT_EQ(init(5), 0);
    CopNodeArgs noNode{};
    EXPECT_EQ(qvCoplibInitBoard(nullptr), -1);
    EXPECT_EQ(qvCoplibStartNode(&board_, &noNode), -1);
    CopBoardArgs noHandle{};
    EXPECT_EQ(qvCoplibInitBoard(&noHandle), -1);
    EXPECT_EQ(g_first.size(), 3u);
}

// Uses the binding class directly, below the C interface. Deleting a binding does not unload its
// library, so whoever took the handle from the table has to close it.
TEST_F(Coplib, BindingLoadsOnceAndItsDeletionKeepsTheLibrary) {
    provide(5);
    auto binding = std::make_unique<qv::coplib::Cop5>();
    binding->load(nullptr);
    try {
        binding->load(nullptr);
        // Reached only if the second load did not throw.
        FAIL() << "second load accepted";
    } catch (const qv::coplib::CopLibException& e) {
        EXPECT_STREQ(e.what(), "bad api call (cop5lib already initialized)");
        EXPECT_EQ(e.code(), -1);
    }
    EXPECT_TRUE(mapped("XatCOP50-64.so"));
    // Copied out now, because the table goes away with the binding and the handle is needed to
    // close the library.
    void* table = binding->table().library;
    binding.reset();
    EXPECT_TRUE(mapped("XatCOP50-64.so"));
    // The C interface was not initialised here, so the fixture's release would not close this
    // handle.
    dlclose(table);
}

// A code known to the system gives the system's own text, here the one for ENOENT, and an unknown
// one is shown in hexadecimal.
TEST(CoplibText, SystemErrorTexts) {
    EXPECT_STREQ(qv::coplib::CopLibException(2u, -1).what(), "No such file or directory");
    EXPECT_STREQ(qv::coplib::CopLibException(0xBEEFu, -1).what(), "system error 0xBEEF");
}

// Levels outside 0 to 3 give "Unknown", negative ones included, so a caller may pass a level
// unchecked.
TEST(CoplibText, VersionAndLevelNames) {
    EXPECT_STREQ(qvCoplibVersion(), "1.0.10");
    const std::vector<std::pair<int, const char*>> cases = {
        {0, "Info"}, {1, "Error"}, {2, "Warning"}, {3, "Debug"}, {4, "Unknown"}, {-1, "Unknown"}, {1000, "Unknown"}};
    for (auto [level, name] : cases) EXPECT_STREQ(qvCoplibLevelName(level), name) << level;
}

}  // namespace
