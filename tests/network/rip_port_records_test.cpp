// The status and control ports' records and sessions without sockets: texts cut to their fields, copyfile
// paths, and the protocol rounds against a recording back end (cut data, huge lengths, a peer gone in the
// push wait, requests no one defines).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "network/rip/control_port.h"
#include "network/rip/status_port.h"
#include "network/rip/status_records.h"
#include "printengine/print_modes.h"

namespace {
using namespace rip;

TEST(RipPortRecords, TextsAreCutWithTheirTerminator) {
    PrintModeEntry mode{};
    mode.name = "A2";
    std::memset(mode.label, 'L', sizeof mode.label);  // a label of 46 characters with no end
    PrintModeEntry test{};
    test.name = "T1";
    std::strcpy(test.label, "test");
    // The list ends at the null pointer. The third entry is the ordinary mode again, yet its
    // record stays zero because it comes after a test mode; only the count shows it.
    const std::vector<PrintModeRecord> modes = BuildPrintModeRecords({&mode, &test, &mode, nullptr});
    ASSERT_EQ(modes.size(), 3u);  // every mode counted
    EXPECT_EQ(std::string(modes[0].label), std::string(38, 'L'));
    EXPECT_EQ(modes[0].familyMask, 7);
    for (int i : {1, 2}) {
        PrintModeRecord zero{};
        EXPECT_EQ(std::memcmp(&modes[i], &zero, sizeof zero), 0) << "from the first test mode on";
    }

    InkInputs inks;
    inks.colours = 9;  // at most 8 entries
    for (auto& n : inks.name) n = std::string(70, 'i');
    // Values on both sides of the list's end: 24 is kept, while 25, 30, 255 and -1 become 1. 0 is
    // kept as well, so the fallback does not apply to it.
    const int indexes[8] = {1, 30, 8, -1, 24, 25, 0, 255};
    std::copy(std::begin(indexes), std::end(indexes), inks.colourIndex);
    const InkInfoRecord ink = BuildInkInfoRecord(inks);
    EXPECT_EQ(ink.count, 8);
    EXPECT_EQ(std::string(ink.entries[7].name), std::string(62, 'i'));
    const int codes[8] = {1, 1, 8, 1, 24, 1, 0, 1};  // beyond the colour list: black
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ink.entries[i].colour, codes[i]) << i;

    MachineInfoInputs info;
    info.printerName = std::string(40, 'p');
    info.manufacturingId = std::string(20, 'm');
    info.machineStatus = 3;
    info.jobState = 5;
    const MachineInfoRecord m = BuildMachineInfoRecord(info);
    EXPECT_EQ(std::string(m.printerName), std::string(31, 'p'));
    EXPECT_EQ(std::string(m.manufacturingId), std::string(15, 'm'));
    EXPECT_STREQ(m.stateText, "Printing...");
    EXPECT_STREQ(m.version, "7.76");

    // A job padded past its data lines shows 100 %, never a wrapped byte.
    StatusInputs s;
    s.machineStatus = 3;
    s.jobState = 5;
    s.remote = true;
    s.linesReceived = 5000;
    // 5000 of 1000 lines would be 500 %, which in one byte becomes 500 - 256 = 244.
    s.linesNeeded = 1000;
    EXPECT_EQ(BuildStatusRecord(s).progress, 100);
}

TEST(RipPortRecords, CopyFilePathsStayInTheDataRoot) {
    struct Case {
        const char* path;
        const char* target;  // null: refused
    };
    // Backslashes count as slashes, a leading C: with its separator is dropped, and empty and dot
    // segments vanish, so "./a//b" becomes a/b. Refused are another drive, a leading separator, a
    // .. segment, even in a/.. which would stay inside, and a path with nothing left, such as C:/.
    const Case cases[] = {
        {"users.dat", "users.dat"},         {"sub/a.bin", "sub/a.bin"},     {"sub\\b.bin", "sub/b.bin"},
        {"C:/Updates/x.pkg", "Updates/x.pkg"}, {"c:\\a\\b", "a/b"},       {"./a//b", "a/b"},
        {"/etc/passwd", nullptr},           {"\\root.bin", nullptr},        {"../up.bin", nullptr},
        {"a/../../b", nullptr},             {"a/..", nullptr},              {"D:/admins.dat", nullptr},
        {"", nullptr},                      {"C:/", nullptr},               {"..\\x", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::uint8_t field[kCopyPathSize] = {};
        std::memcpy(field, c.path, std::strlen(c.path));
        std::string reason;
        const auto target = CopyFileTarget(field, reason);
        if (c.target) {
            ASSERT_TRUE(target.has_value());
            EXPECT_EQ(*target, c.target);
        } else {
            EXPECT_FALSE(target.has_value());
            EXPECT_FALSE(reason.empty());
        }
    }
    // No zero byte anywhere in the field: the path has to be refused without looking for its end
    // beyond the array.
    std::uint8_t full[kCopyPathSize];
    std::memset(full, 'a', sizeof full);
    std::string reason;
    EXPECT_FALSE(CopyFileTarget(full, reason).has_value());
    EXPECT_EQ(reason, "path without terminator");
}

// Bytes in, bytes out: the client's side of one connection.
struct Wire {
    std::string in;
    std::size_t position = 0;
    std::string out;
    PortReader reader() {
        // Captures this, so the Wire must stay in place as long as the session uses it. A read
        // that asks for more than is left fails without consuming anything, so a cut message looks
        // like a client that has gone.
        return [this](void* b, int n) {
            if (position + static_cast<std::size_t>(n) > in.size()) return -1;
            std::memcpy(b, in.data() + position, static_cast<std::size_t>(n));
            position += static_cast<std::size_t>(n);
            return n;
        };
    }
    PortWriter writer() {
        return [this](const void* d, int n) {
            out.append(static_cast<const char*>(d), static_cast<std::size_t>(n));
            return n;
        };
    }
};

// A command word has a fixed size on the wire and is padded with zero bytes. The name must not be
// longer than that size, or the unsigned subtraction wraps round to a huge count.
std::string word(const std::string& name) { return name + std::string(kCommandWordSize - name.size(), '\0'); }
std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A back end in memory: files and versions live in maps, and the counters and lists show which
// actions a session took. jobState, push and wakes steer it instead, and must be set before the
// round that uses them.
class RecordingBackEnd : public ControlPortBackEnd {
public:
    // Collects the bytes and stores them only on Commit, so a transfer that breaks off leaves no
    // entry in files. It holds a reference to the back end, which has to outlive it.
    struct Sink : FileSink {
        RecordingBackEnd& owner;
        std::string path, bytes;
        Sink(RecordingBackEnd& o, std::string p) : owner(o), path(std::move(p)) {}
        bool Write(const void* d, std::size_t n) override {
            bytes.append(static_cast<const char*>(d), n);
            return true;
        }
        bool Commit() override {
            owner.files[path] = bytes;
            return true;
        }
    };
    struct Waiter : PushWaiter {
        std::deque<PushWake>& wakes;
        explicit Waiter(std::deque<PushWake>& w) : wakes(w) {}
        PushWake Wait() override {
            // With the script used up the wait reports a stop, so a push loop is told to finish
            // instead of waiting for more.
            if (wakes.empty()) return PushWake::Stopped;
            const PushWake w = wakes.front();
            wakes.pop_front();
            return w;
        }
    };
    bool EnterLocalMode() override { return true; }
    std::int32_t JobState() override { return jobState; }
    std::unique_ptr<FileSink> CreateFile(const std::string& path) override {
        ++created;
        return std::make_unique<Sink>(*this, path);
    }
    // Looks at the stored bytes, so the file must be committed first. In the row that sends abc
    // the prefix does not match and the session has to call RemoveFile, or one file would remain.
    bool IsUpdatePackage(const std::string& path) override { return files[path].rfind("PKG", 0) == 0; }
    void RemoveFile(const std::string& path) override { files.erase(path); }
    void EndPanelLoop(int result) override { panelResults.push_back(result); }
    void LoadUsers() override { ++userReloads; }
    void AddVersion(const std::string& name, const std::string& text) override { versions[name] = text; }
    bool EmbeddedEdition() override { return false; }
    void SetClock(std::int64_t, int) override { ++clockSets; }
    ConfigurationRecord Configuration() override { return {}; }
    SystemTimeRecord UtcNow() override { return {2030, 1, 2, 3, 4, 5, 6, 7}; }
    std::unique_ptr<PushWaiter> RegisterPush() override {
        // Null means there is no push: the session then sends one record and a reply, and the
        // connection goes on.
        return push ? std::make_unique<Waiter>(wakes) : nullptr;
    }
    std::mutex& Lock() override { return lock; }
    void Log(const char* text) override { logs.push_back(text); }

    std::int32_t jobState = 0;
    int created = 0, userReloads = 0, clockSets = 0;
    bool push = false;
    std::deque<PushWake> wakes;
    std::map<std::string, std::string> files, versions;
    std::vector<int> panelResults;
    std::vector<std::string> logs;
    std::mutex lock;
};

// Each row is a whole client conversation. A round counts only when it returns true, so 0 means
// the connection ended within the first request, either cut short or, as with a good fw_update,
// after its reply.
TEST(RipPortRecords, ControlRoundsAgainstARecordingBackEnd) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;       // what the client receives
        int rounds;            // rounds before the session ends
        std::size_t files;     // files stored
    };
    const std::string path = std::string("a.dat") + std::string(kCopyPathSize - 5, '\0');
    // Replies holding a zero byte are built with an explicit length, as a plain literal would stop
    // at it. A length of 0xFFFFFFFF with no data behind it must end the session like any cut
    // transfer, with nothing stored.
    const Case cases[] = {
        {"unknown word", word("hello"), std::string(1, '\0'), 1, 0},
        {"word cut short", std::string("loc"), "", 0, 0},
        {"copyfile cut after the ready byte", word("copyfile"), "\x01", 0, 0},
        {"copyfile cut in its data", word("copyfile") + path + u32(10) + "abc", "\x01", 0, 0},
        {"copyfile length far too big", word("copyfile") + path + u32(0xFFFFFFFF), "\x01", 0, 0},
        {"copyfile", word("copyfile") + path + u32(3) + "xyz", std::string("\x01\x00", 2), 1, 1},
        {"fw_update length far too big", word("fw_update") + u32(0xFFFFFFFF), "", 0, 0},
        {"fw_update cut", word("fw_update") + u32(8) + "PKG", "", 0, 0},
        {"fw_update of no package", word("fw_update") + u32(3) + "abc", std::string(1, '\0'), 1, 0},
        {"fw_update", word("fw_update") + u32(4) + "PKG!", "\x01", 0, 1},
        {"set_date cut", word("set_date") + "12345", "\x01", 0, 0},
        {"vl_connect cut", word("vl_connect") + "1.0", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBackEnd backEnd;
        Wire wire;
        wire.in = c.in;
        ControlPortSession session(backEnd, wire.reader(), wire.writer());
        int rounds = 0;
        while (session.Round()) ++rounds;
        EXPECT_EQ(rounds, c.rounds);
        EXPECT_EQ(wire.out, c.out);
        EXPECT_EQ(backEnd.files.size(), c.files);
    }
}

TEST(RipPortRecords, PushEndsWhenThePeerGoes) {
    RecordingBackEnd backEnd;
    backEnd.push = true;
    // The script for the wait: two wakes that each send a record, then the client's departure,
    // which makes the round return false.
    backEnd.wakes = {PushWake::Status, PushWake::Status, PushWake::PeerClosed};
    Wire wire;
    wire.in = word("vl_connect") + word("2.5");
    ControlPortSession session(backEnd, wire.reader(), wire.writer());
    EXPECT_FALSE(session.Round());
    EXPECT_EQ(wire.out.size(), 3 * sizeof(ConfigurationRecord));  // at once, then one per status
    EXPECT_EQ(backEnd.versions["Vluxtor"], "V2.5");
    ConfigurationRecord first;
    std::memcpy(&first, wire.out.data(), sizeof first);
    // Configuration() returns an empty record here, so the time found in it was filled in by the
    // session from UtcNow().
    EXPECT_EQ(first.time.year, 2030);
    EXPECT_EQ(first.time.milliseconds, 7);

    // Without the push: one record, then the reply, and the connection goes on.
    RecordingBackEnd plain;
    Wire again;
    again.in = word("vl_connect") + word("2.5");
    ControlPortSession once(plain, again.reader(), again.writer());
    EXPECT_TRUE(once.Round());
    EXPECT_EQ(again.out.size(), sizeof(ConfigurationRecord) + 1);
}

// Returns empty records, since only the size of each reply is checked; three modes let the size
// show that it grows with their number.
class FixedSource : public StatusSource {
public:
    StatusRecord Status() override { return {}; }
    InkInfoRecord Inks() override { return {}; }
    std::vector<std::uint8_t> Backup() override { return backup; }
    MachineInfoRecord MachineInfo() override { return {}; }
    std::vector<PrintModeRecord> Modes() override { return std::vector<PrintModeRecord>(3); }
    ConfigurationRecord Configuration() override { return {}; }
    void Log(const char*) override {}
    std::vector<std::uint8_t> backup;
};

TEST(RipPortRecords, StatusRepliesByRequest) {
    FixedSource source;
    source.backup = {1, 2, 3};
    std::string requests;
    for (int r = 0; r < 256; ++r) requests += static_cast<char>(r);
    Wire wire;
    wire.in = requests;
    StatusPortSession session(source, wire.reader(), wire.writer());
    std::map<int, std::size_t> replies;
    for (int r = 0; r < 256; ++r) {
        // The wire collects all replies in one string, so its growth during a round is the size of
        // that round's reply.
        const std::size_t before = wire.out.size();
        ASSERT_TRUE(session.Round()) << r;
        replies[r] = wire.out.size() - before;
    }
    EXPECT_FALSE(session.Round());  // the client has gone
    // Each size is written as leading bytes plus payload: request 5 gives 2 + 3 * 52 = 158 for
    // three modes, and request 3 alone has four leading bytes, before its 3 bytes of backup.
    const std::map<int, std::size_t> sizes = {{1, 2 + 52}, {2, 2 + 514}, {3, 4 + 3}, {4, 2 + 152},
                                              {5, 2 + 3 * 52}, {6, 2 + 3}, {7, 2 + 256}};
    for (int r = 0; r < 256; ++r) {
        const auto it = sizes.find(r);
        // A request missing from the map still gets an answer of two bytes, so a client waiting
        // for one is not left hanging.
        EXPECT_EQ(replies[r], it == sizes.end() ? 2u : it->second) << r;
    }
    // No image: the size 0 alone.
    source.backup.clear();
    Wire empty;
    empty.in = "\x03";
    StatusPortSession backup(source, empty.reader(), empty.writer());
    EXPECT_TRUE(backup.Round());
    EXPECT_EQ(empty.out, std::string(4, '\0'));
}
}  // namespace
