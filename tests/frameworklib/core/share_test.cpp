// Shared-variable links: wire records, a scripted python peer, two units in two processes, link limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"
#include "frameworklib/core/app/panel_queue.h"
#include "frameworklib/core/app/qvfapp.h"
#include "frameworklib/core/log/event_logger.h"
#include "frameworklib/core/net/qvfshare.h"
#include "frameworklib/core/net/share_feed.h"
#include "frameworklib/core/net/share_records.h"
#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/var/handle_table.h"
#include "frameworklib/core/var/qvfvar.h"
#include "free_port.h"
#include "recording_app.h"
#include "test_util.h"

// Checks the byte layout of link messages, the rules by which a link takes or refuses them, and
// live links over a port. The record tests compare written bytes with what python's struct module
// packs. The feed tests hand message bytes to a link object in memory, then look at the variables,
// parameters, panel queue and log. The client, process and server tests run real connections and
// poll for results, since these arrive in their own time. The port base and the event log belong
// to the whole process, so tests set the base before they listen or connect and count log entries
// from a head noted beforehand.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace qvf::share;
using qvf::share::HandleKind;
using Clock = std::chrono::steady_clock;
using qvtest::freePort;

// Polls pred on the calling thread, with 5 ms of sleep between tries, until it holds or the limit
// has passed. The predicate may run many times, so it must bear being repeated.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 8000ms) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last try after the deadline, so that a condition that came true during the final sleep
    // still counts.
    return pred();
}

// Counts the log entries from index from up to the head that contain part. Tests pass the head
// they noted at their start, which keeps entries of earlier tests in the same process out of the
// count. The head is read once, so entries logged during the loop wait for the next call.
int logCount(std::int32_t from, const std::string& part) {
    auto& logger = EventLogger::Instance();
    int n = 0;
    for (std::int32_t i = from, head = logger.HeadCount(); i != head; ++i)
        if (std::string(logger.Entry(i).text).find(part) != std::string::npos) ++n;
    return n;
}

// Waits for the panel command (wParam, lParam), passing over others.
template <class App>
bool waitPanel(App& app, std::int64_t wParam, std::int64_t lParam) {
    auto end = Clock::now() + 5000ms;
    while (Clock::now() < end) {
        PanelMessage m;
        // Each wait is at most 100 ms, so the deadline is looked at again even when the queue
        // stays empty. Messages that do not match are taken off the queue for good, so a test must
        // wait for commands in the order they arrive.
        if (app.panel.Get(m, 100ms) && m.message == kPanelCommandMessage && m.wParam == wParam && m.lParam == lParam)
            return true;
    }
    return false;
}

// Two lower-case digits per byte, high half first, the same form as python's bytes.hex(), so the
// two can be compared as text.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Records the errors raised, refusing them so that the panel's queue, which it keeps, holds only commands.
class PanelApp : public RecordingApp {
public:
    PanelApp() {
        accept = false;
        RegisterFrameworkErrors();
        SetMainPanel(&panel);
    }
    // The panel queue is a member and goes away right after this body, so it is taken off as the
    // main panel first.
    ~PanelApp() override { SetMainPanel(nullptr); }
    // Takes the lock because errors can be recorded by a link while the test is counting.
    int count(std::int32_t code) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& e : records) n += e.code == code;
        return n;
    }
    PanelQueue panel;
};

// The '<' format packs little-endian without padding: 1 + 1 + 2 + 4 + 8 + 8 = 24 bytes per header.
// Letting python pack the expected bytes keeps the check independent of the C++ writer.
TEST(ShareRecords, HeaderAndNameRecordBytesMatchPythonStruct) {
    struct Case {
        ShareHeader header;
        const char* pack;  // python struct arguments for '<BBHIQQ'
    };
    const std::vector<Case> cases = {
        {{kSubscribeVariable, 0, 0, 0, 0x1122334455667788ULL, 0}, "2, 0, 0, 0, 0x1122334455667788, 0"},
        {{kParameterValue, 0, 100, 0, 5, 0}, "11, 0, 100, 0, 5, 0"},
        {{kWidgetEvent, 1, 0, 0, 9, 0}, "12, 1, 0, 0, 9, 0"},
        {{kLinkError, 0, 0, 0, 0xFFFFFFFFFFFFFFFFULL, 903}, "9, 0, 0, 0, 0xFFFFFFFFFFFFFFFF, 903"},
    };
    // One script prints a line per case, in the order of the cases, so python starts once and the
    // loop below reads its lines in step.
    std::string script = "import struct\n";
    for (const auto& c : cases) script += "print(struct.pack('<BBHIQQ', " + std::string(c.pack) + ").hex())\n";
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "p.py", script);
    std::istringstream expected(qvtest::run("python3 " + (dir / "p.py").string()).output);
    for (const auto& c : cases) {
        std::uint8_t bytes[kHeaderSize];
        WriteHeader(c.header, bytes);
        std::string line;
        std::getline(expected, line);
        EXPECT_EQ(hex(bytes, sizeof bytes), line);
        ShareHeader back;
        ASSERT_TRUE(ReadHeader(bytes, sizeof bytes, back));
        EXPECT_EQ(back.kind, c.header.kind);
        EXPECT_EQ(back.handleA, c.header.handleA);
        EXPECT_EQ(back.valueB, c.header.valueB);
        EXPECT_EQ(back.textLength, c.header.textLength);
        // One byte less than a header must be refused, not read in part.
        EXPECT_FALSE(ReadHeader(bytes, kHeaderSize - 1, back));
    }

    // A name record over an earlier request: name, type code, size and write wanted at 40..42.
    std::vector<std::uint8_t> record(kRecordSize, 0xEE);
    WriteNameRecord({"Temp1", 12, 4, 1}, record.data());
    // The writer stops after the name's zero: the two bytes behind it still hold the filling.
    EXPECT_EQ(hex(record.data(), 8), hex(reinterpret_cast<const std::uint8_t*>("Temp1\0\xEE\xEE"), 8));
    // Type code 12, size 4 and write wanted 1 give 0c 04 01; byte 43 is not written.
    EXPECT_EQ(hex(record.data() + 40, 4), "0c0401ee");
    // The name field has 40 bytes, so 60 letters are cut to 39 and a zero.
    WriteNameRecord({std::string(60, 'n'), 0, 0, 0}, record.data());
    NameRecord back;
    ASSERT_TRUE(ReadNameRecord(record.data(), record.size(), back));
    EXPECT_EQ(back.name, std::string(39, 'n'));
    // A name without its zero is cut at the field's end.
    std::fill(record.begin(), record.end(), 'x');
    ASSERT_TRUE(ReadNameRecord(record.data(), record.size(), back));
    EXPECT_EQ(back.name, std::string(40, 'x'));
    EXPECT_FALSE(ReadNameRecord(record.data(), kRecordSize - 1, back));
}

// The record is 1 byte of type, 47 of format, four doubles (32), three texts of 64 (192) and 1808
// of choices: 1 + 47 + 32 + 192 + 1808 = 2080 bytes.
TEST(ShareRecords, ParameterDescriptionMatchesPythonLayout) {
    ParameterDescription d;
    d.type = 4;
    d.format = "%d";
    d.minimum = 20;
    d.defaultValue = 50;
    d.maximum = 200;
    d.value = 80.5;
    d.defaultText = "50";
    d.displayText = "80";
    d.excluded = ".+";
    // The length is given because the list holds zeros: 4 + 4 + 5 = 13 bytes. Without it the
    // string would end after "Off".
    d.choices = std::string("Off\0Low\0High\0", 13);
    // Python pads its fields with zeros, so the comparison also proves that the writer clears the
    // unused tails instead of leaving 0xEE there, unlike the name record.
    std::vector<std::uint8_t> record(kRecordSize, 0xEE);
    WriteDescription(d, record.data());
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "p.py",
                      "import struct\n"
                      "head = struct.pack('<B47s4d64s64s64s', 4, b'%d', 20, 50, 200, 80.5, b'50', b'80', b'.+')\n"
                      "print((head + (b'Off\\0Low\\0High\\0').ljust(1808, b'\\0')).hex())\n");
    std::string expected = qvtest::run("python3 " + (dir / "p.py").string()).output;
    EXPECT_EQ(hex(record.data(), record.size()) + "\n", expected);
    ParameterDescription back;
    ASSERT_TRUE(ReadDescription(record.data(), record.size(), back));
    EXPECT_EQ(back.format, "%d");
    EXPECT_EQ(back.value, 80.5);
    EXPECT_EQ(back.choices, d.choices);
    // Texts that fill their fields are cut with room for their zero; a choice list without its end stops at the
    // field's end.
    d.displayText = std::string(100, 'd');
    d.choices.assign(3000, 'c');
    WriteDescription(d, record.data());
    // The choices start at 1 + 47 + 32 + 192 = 272. Overwriting everything from there leaves the
    // list without an end.
    std::fill(record.begin() + 272, record.end(), 'c');
    ASSERT_TRUE(ReadDescription(record.data(), record.size(), back));
    EXPECT_EQ(back.displayText, std::string(63, 'd'));
    // The reader takes all 1808 bytes of the field and adds the closing zero itself.
    EXPECT_EQ(back.choices, std::string(1808, 'c') + std::string(1, '\0'));
}

// Messages as a peer sends them, for links fed from memory.
using Bytes = std::vector<std::uint8_t>;

// A header alone, for messages that carry no record. Callers append the name, text or description
// that the kind asks for.
Bytes message(std::uint8_t kind, std::uint64_t a, std::uint64_t b = 0, std::uint8_t widgetValue = 0,
              std::uint16_t textLength = 0) {
    Bytes bytes(kHeaderSize);
    WriteHeader({kind, widgetValue, textLength, 0, a, b}, bytes.data());
    return bytes;
}

// Writes the record by hand instead of through WriteNameRecord, which would cut the name: a name
// of exactly 40 characters fills its field and leaves no zero. It must not be longer, as the type
// code starts at byte 40.
Bytes withName(Bytes bytes, const std::string& name, std::uint8_t typeCode = 0, std::uint8_t size = 0,
               std::uint8_t writeWanted = 0) {
    Bytes record(kRecordSize, 0);
    std::copy(name.begin(), name.end(), record.begin());
    record[40] = typeCode;
    record[41] = size;
    record[42] = writeWanted;
    bytes.insert(bytes.end(), record.begin(), record.end());
    return bytes;
}

// The header's text length gives the size of the whole field, not of the text; the rest of the
// field is zeros. The text must be shorter than the field to keep its closing zero.
Bytes valueText(std::uint64_t a, const std::string& text) {
    Bytes bytes = message(kParameterValue, a, 0, 0, kValueTextSize);
    Bytes field(kValueTextSize, 0);
    std::copy(text.begin(), text.end(), field.begin());
    bytes.insert(bytes.end(), field.begin(), field.end());
    return bytes;
}

// The buffer is grown to header plus record first, as WriteDescription writes into memory that
// must already be there.
Bytes described(std::uint64_t a, const ParameterDescription& d) {
    Bytes bytes = message(kParameterDescription, a);
    bytes.resize(kHeaderSize + kRecordSize);
    WriteDescription(d, bytes.data() + kHeaderSize);
    return bytes;
}

// Returns the number of headers the link took from the bytes. A refused message counts too, so
// tests must look at the effects to see whether it was obeyed.
std::size_t feed(QVFshareFeed& link, const Bytes& bytes) { return link.Feed(bytes.data(), bytes.size()); }

// Tests rely on IssueHandle giving the same number again for the same object, so they can name an
// object just as the link does.
std::uint64_t handleOf(QVFshvar& v) { return IssueHandle(&v, HandleKind::Variable); }
std::uint64_t handleOf(QVFparm& p) { return IssueHandle(&p, HandleKind::Parameter); }

// The reply of a kind among what the link sent, or an empty one.
ShareHeader replyOf(const std::vector<Bytes>& sent, std::uint8_t kind) {
    for (const auto& bytes : sent) {
        ShareHeader h;
        if (ReadHeader(bytes.data(), bytes.size(), h) && h.kind == kind) return h;
    }
    return {};
}

// Handles are guessable (they count up), so a peer may name an object it was never given: it may set only what
// it subscribed as writable on its own connection.
TEST(ShareFeed, PeerSetsOnlyWhatItMayOnItsConnection) {
    PanelApp app;
    QVFvar<float> open;
    QVFvar<int> locked;
    QVFshvar::Publish(open, "FeedOpen", true);
    QVFshvar::Publish(locked, "FeedLocked", false);
    // Shared parameters stay in the process's table: they must outlive the test.
    static std::int32_t writableValue = 0, fixedValue = 0;
    static QVFparm writable("Feed.Writable", 0, 5, 100, &writableValue, 7101, "%d");
    static QVFparm fixed("Feed.Fixed", 0, 5, 100, &fixedValue, 7102, "%d");
    // The static initializer runs once per process, so a repeated run of this test does not share
    // the two parameters again.
    static const bool shared = [] {
        QVFshare::ShareParameter("FeedWritable", writable, true);
        QVFshare::ShareParameter("FeedFixed", fixed, false);
        return true;
    }();
    (void)shared;
    QVFshare::ShareWidget("FeedPause", 31);

    QVFshareFeed stranger(true);  // subscribed nothing
    // A value travels as the bits of the variable's type in the low bytes: 0x40000000 is 2.0f. The
    // handle is real, but this connection never subscribed the variable, so it must stay 0.
    feed(stranger, message(kVariableValue, handleOf(open), 0x40000000));  // 2.0f
    feed(stranger, valueText(handleOf(writable), "42"));
    EXPECT_EQ(open, 0.0f);
    EXPECT_EQ(writable.GetText(true), std::string("5"));

    QVFshareFeed link(true);
    // Header and record together count as one message. The handles 0x11 to 0x15 stand for the
    // peer's own objects; the replies bring this side's handles.
    EXPECT_EQ(feed(link, withName(message(kSubscribeVariable, 0x11), "FeedOpen", kTypeFloat, 4, 1)), 1u);
    feed(link, withName(message(kSubscribeVariable, 0x12), "FeedLocked", kTypeInt, 4, 0));
    feed(link, withName(message(kSubscribeParameter, 0x13), "FeedWritable"));
    feed(link, withName(message(kSubscribeParameter, 0x14), "FeedFixed"));
    feed(link, withName(message(kSubscribeWidget, 0x15), "FeedPause"));
    auto sent = link.TakeSent();
    // The reply's second value is the publisher's own handle, which a client then uses to address
    // its writes.
    EXPECT_EQ(replyOf(sent, kVariableWritable).valueB, handleOf(open));
    EXPECT_EQ(replyOf(sent, kWidgetLinked).valueB, 31u);

    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Fed in this order over the one link that holds the subscriptions. Half of the refusals use
    // handles that do exist, so knowing a handle must not be enough to write.
    const std::vector<Case> cases = {
        {"writable variable", message(kVariableValue, handleOf(open), 0x40200000)},  // 2.5f
        {"read-only variable by its guessed handle", message(kVariableValue, handleOf(locked), 99)},
        {"writable parameter", valueText(handleOf(writable), "42")},
        {"read-only parameter by its guessed handle", valueText(handleOf(fixed), "43")},
        {"linked widget", message(kWidgetEvent, 31, 0, 1)},
        {"widget never linked", message(kWidgetEvent, 32, 0, 1)},
        {"handle never issued", message(kVariableValue, 0x7ffd12345678, 1)},
    };
    // Even the refused messages are consumed as one, so the stream stays in step for the message
    // that follows.
    for (const auto& c : cases) EXPECT_EQ(feed(link, c.bytes), 1u) << c.what;
    EXPECT_EQ(open, 2.5f);
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(writable.GetText(true), std::string("42"));
    EXPECT_EQ(fixed.GetText(true), std::string("5"));
    PanelMessage m;
    std::vector<std::pair<std::int64_t, std::int64_t>> commands;
    while (app.panel.Get(m, 0ms))
        if (m.message == kPanelCommandMessage) commands.emplace_back(m.wParam, m.lParam);
    // The two permitted changes that concern the panel leave a command, in the order they were
    // fed: a parameter as -1 with its number 7101, the widget as its number 31 with the value 1.
    // An extra entry here would mean a refused message got through.
    EXPECT_EQ(commands, (std::vector<std::pair<std::int64_t, std::int64_t>>{{-1, 7101}, {31, 1}}));
}

// A client takes a reply only for a request of its own, and links each object once.
TEST(ShareFeed, RepliesCountOnlyForOwnRequestsAndOnce) {
    PanelApp app;
    QVFvar<float> temp, other;
    QVFparm mirror("Feed.Mirror", 0, 0, 1, static_cast<std::int32_t*>(nullptr), 7103, "%d");
    std::vector<std::uint8_t> link1Requests;
    {
        QVFshareFeed link(false, "Dryer");
        link.AddVariable("Temp", temp, true);
        link.AddParameter("SetTemp", mirror, true);
        link.AddWidget("Pause", 21, true);
        link.Subscribe();
        EXPECT_EQ(link.TakeSent().size(), 5u);  // link name, three requests, end of requests
        // Gives this variable a real handle, so the replies naming it below fail for want of a
        // request and not for want of an object.
        handleOf(other);

        ParameterDescription d;
        d.type = PARM_INT32;
        d.format = "%d";
        d.minimum = 20;
        d.defaultValue = 50;
        d.maximum = 200;
        d.displayText = "80";
        ParameterDescription later = d;
        later.maximum = 300;
        // The second round repeats each reply, so a link that did not tick off its requests would
        // be counted twice. Variable other and widget 22 were never asked for.
        for (int i = 0; i < 2; ++i) {
            feed(link, message(kVariableWritable, handleOf(temp), 0x1234));
            feed(link, message(kVariableWritable, handleOf(other), 0x1235));
            feed(link, message(kParameterWritable, handleOf(mirror), 0x2222));
            feed(link, message(kWidgetLinked, 21, 9));
            feed(link, message(kWidgetLinked, 22, 9));
        }
        feed(link, described(handleOf(mirror), d));
        feed(link, described(handleOf(mirror), later));
        EXPECT_EQ(temp.links.Count(), 1);
        EXPECT_EQ(other.links.Count(), 0);
        // The list can hold freed slots, so the live links are its count less the free ones.
        EXPECT_EQ(mirror.Links().count - mirror.Links().freeSlots, 1);
        EXPECT_EQ(QVFshare::WidgetLinks(21)->Count(), 1);
        EXPECT_EQ(QVFshare::WidgetLinks(22)->Count(), 0);
        EXPECT_EQ(mirror.Max(), 200);  // the description answers the request once
        EXPECT_EQ(mirror.GetText(true), std::string("80"));
    }
    // The link went out of scope above and must have taken itself off the objects, which live on.
    EXPECT_EQ(temp.links.Count(), 0);
    EXPECT_EQ(mirror.Links().count - mirror.Links().freeSlots, 0);
    EXPECT_EQ(QVFshare::WidgetLinks(21)->Count(), 0);
}

// A description whose numbers no mirror can hold or show is refused and the mirror stays as it was.
TEST(ShareFeed, DescriptionsAMirrorCannotHoldAreRefused) {
    const std::int32_t from = EventLogger::Instance().HeadCount();
    struct Case {
        // A plain byte, so that a case can also send a type beyond the known ones.
        std::uint8_t type;
        double minimum, defaultValue, maximum;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // In turn: a default far outside 32 bits, a number that is none, an endless maximum, a minimum
    // above its maximum, a range too wide to show, and a type one past PARM_DATE.
    const std::vector<Case> cases = {
        {PARM_INT32, 17, -8.947792386413438e+290, 50.0000000000009},  // found by the fuzz target
        {PARM_INT32, nan, 0, 10},
        {PARM_DOUBLE, 0, 0, inf},
        {PARM_FLOAT, 10, 5, 1},
        {PARM_DOUBLE, -1e300, 0, 1e300},
        {PARM_DATE + 1, 0, 0, 10},
    };
    for (const auto& c : cases) {
        QVFparm mirror("Feed.Refused", 0, 1, 2, static_cast<std::int32_t*>(nullptr), 7104, "%d");
        QVFshareFeed link(false, "Dryer");
        link.AddParameter("SetTemp", mirror, true);
        link.Subscribe();
        ParameterDescription d;
        d.type = c.type;
        d.minimum = c.minimum;
        d.defaultValue = c.defaultValue;
        d.maximum = c.maximum;
        d.displayText = "1";
        d.choices = std::string("Off\0On\0", 7);
        // The message is still consumed; the checks below show the refusal through the mirror's
        // unchanged type, maximum 2 and text 1.
        EXPECT_EQ(feed(link, described(handleOf(mirror), d)), 1u);
        EXPECT_EQ(mirror.Type(), PARM_INT32) << c.minimum << " " << c.defaultValue << " " << c.maximum;
        EXPECT_EQ(mirror.Max(), 2);
        EXPECT_EQ(mirror.GetText(true), std::string("1"));
    }
    EXPECT_EQ(logCount(from, "parameter description refused (Dryer)"), static_cast<int>(cases.size()));
}

// A mirror that took choices from one description keeps them through the next; a number beyond the panel's
// whole-number forms, in a description (an unlimited range, as the fuzz target found) or in a value, is refused.
TEST(ShareFeed, NumbersBeyondThePanelAreRefused) {
    const std::int32_t from = EventLogger::Instance().HeadCount();
    QVFparm mirror("Feed.Choice", 0, 0, 1, static_cast<std::int32_t*>(nullptr), 7105, "%d");
    // Two links use the same mirror one after the other: the first gives it choices and ends with
    // its block, the second then sends what must be refused.
    auto connect = [&](QVFshareFeed& link) {
        link.AddParameter("Mode", mirror, true);
        link.Subscribe();
    };
    {
        QVFshareFeed link(false, "Dryer");
        connect(link);
        ParameterDescription d;
        d.type = PARM_UINT8;
        d.maximum = 1;
        // The shown text picks the value: "On" is the second choice.
        d.displayText = "On";
        d.choices = std::string("Off\0On\0", 7);
        feed(link, described(handleOf(mirror), d));
        EXPECT_EQ(mirror.GetText(true), std::string("On"));
    }
    QVFshareFeed link(false, "Dryer");
    connect(link);
    ParameterDescription d;
    d.type = PARM_DOUBLE;
    d.format = "%D";
    // 44 threes make a number of about 3.3e43, far beyond the 64-bit whole numbers, which end near
    // 9.2e18.
    d.displayText = std::string(44, '3') + "XXXXXXXXXX";
    feed(link, described(handleOf(mirror), d));
    // Still the type from the first link: a refused description changes nothing, not even the
    // fields that were in order.
    EXPECT_EQ(mirror.Type(), PARM_UINT8);
    // 3e43 and -1e19 fit a double but no signed 64-bit number, and 1e400 is too large even for a
    // double. The leading blank in the second checks that it does not hide the number.
    for (const char* text : {"3e43", " -1e19", "1e400"}) {
        feed(link, valueText(handleOf(mirror), text));
        EXPECT_EQ(mirror.GetText(true), std::string("On")) << text;
    }
    // A good value after three refused ones still gets through, so a refusal does not end the link
    // or the choices.
    feed(link, valueText(handleOf(mirror), "0"));
    EXPECT_EQ(mirror.GetText(true), std::string("Off"));
    EXPECT_EQ(logCount(from, "parameter description refused (Dryer)"), 1);
    EXPECT_EQ(logCount(from, "parameter value refused (Dryer)"), 3);
}

// A peer may send any byte for a bool: only 0 is false.
TEST(ShareFeed, AnyByteIsAValidBool) {
    QVFvar<bool> heater;
    QVFshareFeed link(false, "Dryer");
    link.AddVariable("Heater", heater, false);
    link.Subscribe();
    // 0x100 has a low byte of 0 and must read as false: only the first byte of the eight belongs
    // to a bool.
    for (std::uint64_t byte : {5, 0, 0xFF, 0x100}) {
        feed(link, message(kVariableValue, handleOf(heater), byte));
        EXPECT_EQ(heater.Value(), (byte & 0xFF) != 0) << byte;
        // Checks that the stored value is exactly 0 or 1. A raw 5 copied into a bool would be an
        // invalid one whose behaviour is undefined in C++.
        EXPECT_EQ(static_cast<int>(heater.Value()), (byte & 0xFF) ? 1 : 0) << byte;
    }
}

// Streams that end inside a message, kinds nobody knows, lengths beyond the record and names without their zero.
TEST(ShareFeed, OddStreamsAreDroppedOrIgnored) {
    QVFvar<int> count;
    QVFshvar::Publish(count, "FeedCount", false);
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    Bytes cut = withName(message(kSubscribeVariable, 1), "FeedCount", kTypeInt, 4);
    // 100 of the record's 2080 bytes: the header is counted, but the request must not be answered.
    cut.resize(kHeaderSize + 100);
    // Claims 65535 bytes of text. The valid-looking subscription placed behind it must not be read
    // as a message, hence 1 header and not 2.
    Bytes longText = message(kParameterValue, 1, 0, 0, 0xFFFF);
    longText.resize(kHeaderSize + 300, '5');
    struct Case {
        const char* what;
        Bytes bytes;
        std::size_t headers;
        std::vector<std::uint8_t> replies;  // kinds
    };
    // Unknown kinds count as a bare header and the stream goes on behind them. A subscription that
    // succeeds draws the link reply and then the current value, in that order; one for an
    // unpublished name draws a link error.
    const std::vector<Case> cases = {
        {"unknown kinds", join({message(13, 1, 2), message(255, 3, 4), message(kAccepted, 0)}), 3, {}},
        {"record cut short", join({cut}), 1, {}},
        {"text longer than the record", join({longText, message(kSubscribeVariable, 1)}), 1, {}},
        {"part of a header", Bytes(kHeaderSize - 1, 2), 0, {}},
        {"name without its zero",
         join({withName(message(kSubscribeVariable, 1), std::string(40, 'n')), message(kEndOfRequests, 0)}), 2,
         {kLinkError}},
        {"subscription after unknown kind",
         join({message(200, 0), withName(message(kSubscribeVariable, 1), "FeedCount", kTypeInt, 4)}), 2,
         {kVariableWritable, kVariableValue}},
    };
    for (const auto& c : cases) {
        // A new link per case, so that bytes left over from a cut stream cannot leak into the next
        // one.
        QVFshareFeed link(true);
        EXPECT_EQ(feed(link, c.bytes), c.headers) << c.what;
        std::vector<std::uint8_t> kinds;
        // The kind is the first byte of the header.
        for (const auto& sent : link.TakeSent()) kinds.push_back(sent[0]);
        EXPECT_EQ(kinds, c.replies) << c.what;
    }
}

// A unit played by python: it answers the client's requests, sends values with a forged and a real handle,
// an error reply whose name has no end, reads one value and then stops reading.
const char* kScriptedUnit = R"(
import socket, struct, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(1)
print('ready', flush=True)
s.settimeout(10)
c, _ = s.accept()
def recvall(n):
    d = b''
    while len(d) < n:
        p = c.recv(n - len(d))
        if not p:
            sys.exit(0)
        d += p
    return d
H = '<BBHIQQ'
temp = 0
while True:
    kind, wv, tl, z, a, b = struct.unpack(H, recvall(24))
    if kind in (1, 2, 4, 7):
        rec = recvall(2080)
        name = rec[:40].split(b'\0')[0].decode()
        print('REQ', kind, name, rec[40], rec[41], rec[42], 'A' if a else '0', flush=True)
        if kind == 2 and name == 'Temp1':
            temp = a
            c.sendall(struct.pack(H, 3, 0, 0, 0, a, 0x1234))
        elif kind == 2:
            c.sendall(struct.pack(H, 9, 0, 0, 0, a, 901) + rec)
    elif kind == 17:
        print('END', flush=True)
        break
c.sendall(struct.pack('<BBHIQ', 10, 0, 0, 0, 0x7ffd12345678) + struct.pack('<d', 99.0))
c.sendall(struct.pack('<BBHIQ', 10, 0, 0, 0, temp) + struct.pack('<f', 21.5) + b'\0' * 4)
c.sendall(struct.pack(H, 9, 0, 0, 0, 0, 902) + b'X' * 2080)
kind, wv, tl, z, a, b = struct.unpack(H, recvall(24))
print('VAL', kind, hex(a), struct.unpack('<f', struct.pack('<Q', b)[:4])[0], flush=True)
time.sleep(2.5)
)";

// Python holds the unit's side, so the client is checked against the wire format itself and not
// against the same code on both ends. The script leaves its loop on the end of requests, so it
// sends its values only after all requests are in.
TEST(ShareClient, AgainstAScriptedUnit) {
    const std::int32_t from = EventLogger::Instance().HeadCount();
    PanelApp app;
    int port = freePort();
    // A unit listens at the port base plus its number, so unit 1 on this port needs a base one
    // lower.
    QVFshare::SetPortBase(static_cast<std::uint16_t>(port - 1));
    QVFshare::SetLinkEndPause(50);
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "unit.py", kScriptedUnit);
    FILE* peer = popen(("python3 " + (dir / "unit.py").string() + " " + std::to_string(port)).c_str(), "r");
    ASSERT_TRUE(peer);
    char line[256];
    // Waits for the script's "ready" line, printed once it listens. Reading it here also keeps it
    // out of the output compared at the end.
    ASSERT_TRUE(std::fgets(line, sizeof line, peer));

    QVFvar<float> temp1;
    QVFvar<int> nope;
    QVFshare link("Dryer");
    link.AddVariable("Temp1", temp1, true);
    link.AddVariable("Nope", nope, false);
    EXPECT_STREQ(temp1.Name(), "Dryer|Temp1");
    link.StartClient("Dryer", 1, true, 3);
    // The script sends 99.0 under a forged handle before 21.5 under the real one, so seeing 21.5
    // with the link ready means the forged message was passed over without losing the stream.
    ASSERT_TRUE(waitUntil([&] { return link.Ready() && static_cast<float>(temp1) == 21.5f; }));
    EXPECT_TRUE(waitUntil([&] { return logCount(from, "link error! (") == 2; }));
    EXPECT_EQ(logCount(from, "link error! (Nope)"), 1);
    // The error record holds 2080 times X with no zero, so its name ends at the field's 40 bytes.
    EXPECT_EQ(logCount(from, "link error! (" + std::string(40, 'X') + ")"), 1);

    std::uint32_t before = link.WrittenCount();
    temp1 = 30.0f;
    temp1 = 30.0f;  // equal: nothing more is sent
    EXPECT_EQ(link.WrittenCount(), before + 1);
    // Gives the link time to send 30.0, the one value the script reads, before the flood begins.
    std::this_thread::sleep_for(300ms);
    // The peer reads no more: a flood overruns the queue once, and it never holds more than its 128 slots.
    for (int i = 0; i < 300000 && app.count(904) == 0; ++i) temp1 = static_cast<float>(i);
    EXPECT_EQ(app.count(904), 1);
    // What is written but not yet sent is what the queue holds. The counters are unsigned, so the
    // difference stays right even if they wrap.
    EXPECT_LE(link.WrittenCount() - link.SentCount(), static_cast<std::uint32_t>(QVFshare::kQueueSlots));

    std::string out;
    while (std::fgets(line, sizeof line, peer)) out += line;
    pclose(peer);
    // A REQ line shows kind, name, type code, size, write wanted and whether a handle came along:
    // Temp1 is type 12, 4 bytes, writable. The link name carries no handle. The VAL line shows the
    // client using 0x1234, the handle the script gave it.
    EXPECT_EQ(out,
              "REQ 1 Dryer 0 0 0 0\n"
              "REQ 2 Temp1 12 4 1 A\n"
              "REQ 2 Nope 6 4 0 A\n"
              "END\n"
              "VAL 10 0x1234 30.0\n");
    ASSERT_TRUE(waitUntil([&] { return logCount(from, "Disconnected") == 1; }));
    EXPECT_TRUE(waitUntil([&] { return app.count(905) == 1; }));
    // The waits are over before this lock is taken: count() needs the same mutex and would block
    // while it is held.
    std::lock_guard lock(app.mutex);
    for (const auto& e : app.records) {
        if (e.code == 905) {
            EXPECT_EQ(e.message, "Dryer|Connection Lost!");
            EXPECT_EQ(e.value1, 1);
        }
        if (e.code == 904) {
            EXPECT_EQ(e.message, "Dryer|Queue Overrun!");
        }
    }
}

// This test binary started again as the other unit: it publishes, listens as unit 1 and obeys stdin.
TEST(ShareProcess, DISABLED_ServerUnit) {
    const char* base = std::getenv("QV_SHARE_PORT_BASE");
    // Without the port base nobody started this as a second unit, so it skips instead of waiting
    // on stdin.
    if (!base) GTEST_SKIP();
    QVFshare::SetPortBase(static_cast<std::uint16_t>(std::atoi(base)));
    QVFshare::SetLinkEndPause(50);
    PanelApp app;
    QVFvar<float> speed;
    speed = 1.0f;
    QVFshvar::Publish(speed, "Speed", true);
    QVFvar<int> count;
    count = 7;
    QVFshvar::Publish(count, "Count", false);
    QVFshare::ShareWidget("Pause", 9);
    std::int32_t setTemp = 0;
    QVFparm temp("Dryer.SetTemp", 20, 50, 200, &setTemp, 501, "%d");
    temp.SetText("80", false);
    QVFshare::ShareParameter("SetTemp", temp, true);
    QVFshare server;
    ASSERT_TRUE(server.Listen(1));
    std::printf("@ready\n");
    // Stdout is a pipe here and therefore buffered, so the parent would wait in vain without the
    // flush. The line is printed only once the unit listens, so the parent may connect as soon as
    // it reads it.
    std::fflush(stdout);
    std::atomic<bool> done{false};
    // Panel commands are reported from a thread of their own because the main loop blocks on
    // stdin. The 50 ms wait lets the thread notice done soon after it is set.
    std::thread events([&] {
        while (!done) {
            PanelMessage m;
            if (app.panel.Get(m, 50ms) && m.message == kPanelCommandMessage) {
                std::printf("@event %lld %lld\n", static_cast<long long>(m.wParam), static_cast<long long>(m.lParam));
                std::fflush(stdout);
            }
        }
    });
    // Ends on "quit" and also when the pipe closes, so the child does not outlive a parent that is
    // gone.
    for (std::string command; std::getline(std::cin, command) && command != "quit";) {
        if (command.rfind("count ", 0) == 0) count = std::atoi(command.c_str() + 6);
        if (command == "press") QVFshare::BroadcastEvent(*QVFshare::WidgetLinks(9), 1);
        if (command.rfind("temp ", 0) == 0) temp.SetText(command.c_str() + 5, true);
        if (command == "show")
            std::printf("@values %g %d %s\n", static_cast<double>(static_cast<float>(speed)), static_cast<int>(count),
                        temp.GetText(true));
        std::fflush(stdout);
    }
    // The thread uses app and done, so it is stopped and joined before they go out of scope.
    done = true;
    events.join();
}

// The other unit as a child process with a command pipe and an answer pipe.
class ServerUnit {
public:
    explicit ServerUnit(int portBase) {
        // Writing to a child that has died would otherwise end the whole test program. This
        // happens on purpose: after Kill() the destructor still sends "quit".
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child must not keep the parent's ends. Holding the write end of its own stdin, it
        // would never see that pipe close.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string env = "QV_SHARE_PORT_BASE=" + std::to_string(portBase);
        // The port base goes in front of the inherited variables, so a lookup from the start of
        // the list finds it before an older one of the same name.
        std::vector<std::string> envs{env};
        for (char** e = environ; *e; ++e) envs.push_back(*e);
        // Filled only after envs has stopped growing: the pointers lead into its strings, and a
        // vector that grows moves them.
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The path of the running binary, so the child has the same code whatever the working
        // directory is.
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string a1 = "--gtest_also_run_disabled_tests", a2 = "--gtest_filter=ShareProcess.DISABLED_ServerUnit";
        char* argv[] = {self.data(), a1.data(), a2.data(), nullptr};
        posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends, so that a read reports the end of output once the
        // child is gone.
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~ServerUnit() {
        // First asks, then closes the pipe, which also ends the child's loop. It gets 100 waits of
        // 20 ms, about 2 seconds, before it is killed.
        Send("quit");
        if (toChild_ >= 0) close(toChild_);
        if (pid_ > 0) {
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fromChild_ >= 0) close(fromChild_);
    }
    void Send(const std::string& command) {
        std::string line = command + "\n";
        if (toChild_ >= 0) (void)!write(toChild_, line.data(), line.size());
    }
    // The next line of the child that starts with prefix, or "" after the time limit.
    std::string Expect(const std::string& prefix, std::chrono::milliseconds limit = 8000ms) {
        auto end = Clock::now() + limit;
        for (;;) {
            auto nl = buffer_.find('\n');
            // Lines that do not start with prefix are dropped, not kept for a later call, so
            // answers must be asked for in the order the child prints them.
            while (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) return line;
                nl = buffer_.find('\n');
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return "";
            // Waits only for the time still left, so many small chunks cannot stretch the limit.
            pollfd p{fromChild_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
            char chunk[512];
            ssize_t n = read(fromChild_, chunk, sizeof chunk);
            // 0 means the child closed its output, a negative number a failed read; in both cases
            // the wanted line can no longer come.
            if (n <= 0) return "";
            // A chunk may end in the middle of a line; the rest stays in the buffer until its
            // newline arrives.
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Ends the child without "quit", as a crash would, and collects it. With pid_ at -1 the
    // destructor does not wait for it again.
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    std::string buffer_;
};

TEST(ShareProcess, TwoUnitsShareVariablesAndWidgets) {
    QVTEST_SKIP_UNDER_EMULATOR("starts this i386 program again as the second unit");
    const std::int32_t from = EventLogger::Instance().HeadCount();
    PanelApp app;
    int base = freePort() - 1;
    QVFshare::SetPortBase(static_cast<std::uint16_t>(base));
    QVFshare::SetLinkEndPause(50);
    auto server = std::make_unique<ServerUnit>(base);
    ASSERT_EQ(server->Expect("@ready"), "@ready");

    QVFvar<float> speed;
    QVFvar<int> count;
    QVFparm mirror("Mirror.SetTemp", 0, 0, 1, static_cast<std::int32_t*>(nullptr), 4711, "%d");
    QVFshare link("Panel2");
    link.AddVariable("Speed", speed, true);
    link.AddVariable("Count", count, false);
    link.AddWidget("Pause", 20, true);
    link.AddParameter("SetTemp", mirror, true);
    link.StartClient("Panel2", 1, true, 0);
    // The client has not set these itself: 7 and 1.0 can only come from the server's start values.
    ASSERT_TRUE(waitUntil([&] { return link.Ready() && count == 7 && speed == 1.0f; }));
    // The mirror takes the remote parameter's description and value.
    EXPECT_TRUE(waitUntil([&] { return std::string(mirror.GetText(true)) == "80"; }));
    EXPECT_EQ(mirror.Max(), 200);
    EXPECT_EQ(mirror.Min(), 20);
    EXPECT_TRUE(waitPanel(app, -1, 4711));

    server->Send("count 8");
    EXPECT_TRUE(waitUntil([&] { return count == 8; }));
    std::uint32_t before = link.WrittenCount();
    speed = 2.5f;
    speed = 2.5f;
    EXPECT_EQ(link.WrittenCount(), before + 1);
    // Only the local copy becomes 99. The server keeps its 8, as the "@values 2.5 8 90" below
    // confirms.
    count = 99;  // the server's variable is not writable: nothing goes out
    EXPECT_EQ(link.WrittenCount(), before + 1);
    EXPECT_TRUE(mirror.SetText("90", true));
    // The other unit tells of the parameter it took with a panel event; the variables' writes reach it in their own
    // time, so it is asked until it shows them.
    EXPECT_EQ(server->Expect("@event -1"), "@event -1 501");
    std::string values;
    // The outcome is not checked here, because the comparison below shows the last answer if the
    // time runs out.
    waitUntil([&] {
        server->Send("show");
        values = server->Expect("@values");
        return values == "@values 2.5 8 90";
    });
    EXPECT_EQ(values, "@values 2.5 8 90");
    server->Send("temp 120");
    EXPECT_TRUE(waitUntil([&] { return std::string(mirror.GetText(true)) == "120"; }));

    // Each side has its own number for the widget, joined by the name "Pause": 20 sent from here
    // arrives as 9, and the server's 9 comes back as 20.
    QVFshare::BroadcastEvent(*QVFshare::WidgetLinks(20), 1);
    EXPECT_EQ(server->Expect("@event"), "@event 9 1");
    server->Send("press");
    EXPECT_TRUE(waitPanel(app, 20, 1));

    // The server dies: the client says so, raises 905 and connects again to the next server.
    server->Kill();
    EXPECT_TRUE(waitUntil([&] { return logCount(from, "Disconnected") == 1 && app.count(905) == 1; }));
    EXPECT_TRUE(waitUntil([&] { return QVFshare::WidgetLinks(20)->Count() == 0; }));
    // The new child is started before the old object is destroyed. The port is free by then,
    // because Kill() has already waited for the old process to end.
    server = std::make_unique<ServerUnit>(base);
    ASSERT_EQ(server->Expect("@ready"), "@ready");
    // The local copy still holds 99 from above, so 7 proves that a new value came from the second
    // server. The longer limit allows for the client's pause between attempts.
    EXPECT_TRUE(waitUntil([&] { return link.Ready() && count == 7; }, 15000ms));
    // One start for each connection, so at least two after the reconnect.
    EXPECT_GE(logCount(from, "client_thread started..."), 2);
    link.Stop();
}

TEST(ShareServer, NinthLinkToOneVariableIsRefused) {
    const std::int32_t from = EventLogger::Instance().HeadCount();
    PanelApp app;
    int base = freePort() - 3;
    QVFshare::SetPortBase(static_cast<std::uint16_t>(base));
    QVFshare::SetLinkEndPause(50);
    QVFvar<int> shared;
    QVFshvar::Publish(shared, "Nine", false);
    QVFshare server;
    ASSERT_TRUE(server.Listen(3));
    // Declared before the links, so at the end of the test the variables outlive the links that
    // use them. Holding them by pointer keeps their addresses fixed while the vector grows.
    std::vector<std::unique_ptr<QVFvar<int>>> vars;
    std::vector<std::unique_ptr<QVFshare>> links;
    for (int i = 0; i < 9; ++i) {
        vars.push_back(std::make_unique<QVFvar<int>>());
        links.push_back(std::make_unique<QVFshare>("Nine"));
        links.back()->AddVariable("Nine", *vars.back(), false);
        links.back()->StartClient("Nine", 3, true, 3);
        // Waiting for each client before starting the next makes the ninth the one that is
        // refused. It becomes ready all the same: a refused variable does not end its connection.
        ASSERT_TRUE(waitUntil([&] { return links.back()->Ready(); }));
    }
    EXPECT_TRUE(waitUntil([&] { return logCount(from, "link error! (Nine)") == 1; }));
    // Server and clients run in one process and write to one log: this entry is the server's view,
    // the link error above the client's.
    EXPECT_EQ(logCount(from, "link list full (Nine)"), 1);
    EXPECT_EQ(shared.links.Count(), 8);
    shared = 5;
    int reached = 0;
    EXPECT_TRUE(waitUntil([&] {
        // Starts from zero at each try, or the same variables would be counted again.
        reached = 0;
        for (auto& v : vars) reached += *v == 5;
        // Exactly 8: the ninth variable must not get the value.
        return reached == 8;
    }));
    // Ends the nine clients. The server takes its links off the variable in its own time, hence
    // the wait for 0.
    links.clear();
    EXPECT_TRUE(waitUntil([&] { return shared.links.Count() == 0; }));
}

}  // namespace
