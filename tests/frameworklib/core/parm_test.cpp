/*
 * Runs parameter objects through parsing, display, editing, registration, saving and loading, and
 * compares the results with literal texts and file contents. Apart from one test that needs a
 * process of its own, the tests share a fixture that gives them an emptied registry and a
 * temporary folder. The usual path is to declare parameters, call Load, change values, then wait
 * for the background saver or call Save and read the group file back. Named parameters must be
 * declared before Load, which bars later ones until the registry is reset. Registry, log and hooks
 * outlive a single test, so a test that installs a hook also takes it out.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "frameworklib/core/parm/qvfparm.h"
#include "frameworklib/core/var/handle_table.h"
#include "log_capture.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects the lines of the process-wide log while a test runs.
class LogLines : public qvtest::LogRingCapture {
public:
    bool contains(const std::string& text) const { return Holds(text); }

    // Joins the captured lines so that a failed log expectation can print what was really logged.
    std::string dump() const {
        std::string out;
        for (const auto& line : Texts()) out += line + "\n";
        return out;
    }
};

// Parameters declared as locals of a test body are already destroyed when TearDown runs, while the
// folder and the log capture, being members, still exist.
class Parms : public ::testing::Test {
protected:
    void SetUp() override {
        ResetParmRegistry();
        SetParmFolder(dir.str());
        // Short intervals let a background save show up well inside the ten seconds that waitFor
        // allows. Tests that must not be disturbed by the saver raise them to an hour after this.
        SetParmSaverTiming({50ms, 400ms});
    }
    void TearDown() override {
        ResetParmRegistry();
        SetParmFolder("");
        SetParmSaverTiming({});
    }
    std::string file(const std::string& name) { return qvtest::readFile(dir / name); }
    // Polls every 10 ms against the steady clock, so a change of the system time cannot shorten or
    // stretch the limit. The check after the loop counts a condition that came true during the
    // last sleep.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    }
    // Tells a replaced file from one rewritten in place: a new file renamed over the old one
    // brings its own inode number, while truncating and writing keeps the old number. A file that
    // cannot be examined gives 0.
    static ino_t inode(const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    qvtest::TempDir dir;
    LogLines log;
};

// tm counts years from 1900 and months from 0, so February 2008 is 108 and 1. mktime carries
// surplus days over, so 29 February 2009 gives the midnight of 1 March 2009, which the date case
// "290209" relies on.
std::int64_t localMidnight(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = 0;
    return std::mktime(&tm);
}

}  // namespace

// The cases run in order on the same parameters, so a refused text must show the value and display
// left by the last accepted one. Moving a row changes what the rows after it have to expect.
TEST_F(Parms, SetTextPerType) {
    std::int32_t speed = 0, plain = 0;
    std::uint32_t big = 0;
    double ratio = 0;
    // Text buffers of 64 bytes hold 63 characters and the terminator, which is why the text of 100
    // characters is expected back as its first 63.
    char address[64] = {}, time[64] = {}, date[64] = {}, label[64] = {};
    QVFparm pSpeed("Motion.Speed", 10, 50, 100, &speed, 1, "%.0lf");
    QVFparm pPlain("Motion.Plain", 0, 0, 0, &plain, 2, "%.0lf");
    // The cast picks the constructor for 32-bit integers, as a bare nullptr names no type; the
    // parameter then has no bound variable to follow.
    QVFparm pOffset("Motion.Offset", 0, 0, 100, static_cast<std::int32_t*>(nullptr), 3, "%.0lf");
    // The offset lies between the stored value and the text: "15" is stored as 5 and shown as 15
    // again. The range applies to the stored value, so "111" becomes 101 and fails the maximum of
    // 100.
    pOffset.SetOffset(10);
    QVFparm pBig("Motion.Big", 0, 0, 0, &big, 4, "%.0lf");
    QVFparm pRatio("Motion.Ratio", 0, 1, 55, &ratio, 5, "%.2lf");
    QVFparm pAddress("Net.Address", "2.1.1.1", address, 6, "%N", nullptr);
    QVFparm pTime("Clock.Time", "000000", time, 7, "%T", nullptr);
    QVFparm pDate("Clock.Date", "000000", date, 8, "%D", nullptr);
    // The last argument lists characters this text does not take. SetText drops them and keeps the
    // rest, so "a/b\c" is accepted as "abc".
    QVFparm pLabel("Net.Label", "none", label, 9, "%s", "/\\");

    struct Case {
        QVFparm* parm;
        std::string text;
        bool accepted;
        double value;          // numeric types and times and dates
        std::string display;   // GetText(true) afterwards
    };
    const std::string longText(100, 'q');
    // Several rows sit at the edge of a type: 2147483648 is one above the largest signed 32-bit
    // value and 4294967296 one above the largest unsigned one. Times are stored as seconds since
    // midnight, so "1230" is 12 * 3600 + 30 * 60 = 45000. Dates are day, month, year: "310426"
    // fails because April has 30 days, and "010107" because 2007 lies before 2008.
    const std::vector<Case> cases = {
        {&pSpeed, "75", true, 75, "75"},
        {&pSpeed, "500", false, 75, "75"},          // out of range: unchanged
        {&pSpeed, "5", false, 75, "75"},
        {&pSpeed, "on", false, 75, "75"},           // 1 is below the range
        {&pPlain, "on", true, 1, "1"},
        {&pPlain, "off", true, 0, "0"},
        {&pPlain, "-", true, 0, "-0"},
        {&pPlain, "+", true, 0, "+0"},
        {&pPlain, "123456", true, 123456, "123456"},  // no range when minimum equals maximum
        {&pPlain, "  -42xyz", true, -42, "-42"},
        {&pPlain, std::string(43, '7'), false, -42, "-42"},  // beyond the type, even without a range
        {&pPlain, "2147483648", false, -42, "-42"},
        {&pOffset, "15", true, 5, "15"},
        {&pOffset, "111", false, 5, "15"},
        {&pBig, "4000000000", true, 4000000000.0, "4000000000"},
        {&pBig, "4294967296", false, 4000000000.0, "4000000000"},
        {&pRatio, "12.5", true, 12.5, "12.50"},
        {&pRatio, "-1", false, 12.5, "12.50"},
        {&pRatio, "nan", false, 12.5, "12.50"},  // no number: refused, as "abc" is
        {&pRatio, "abc", false, 12.5, "12.50"},
        {&pRatio, "", true, 0, "0.00"},  // nothing typed yet
        {&pAddress, "192.168.1.10", true, 0, "192.168.1.10"},
        {&pAddress, "0.1.2.3", false, 0, "192.168.1.10"},
        {&pAddress, "256.1.1.1", false, 0, "192.168.1.10"},
        {&pAddress, "1.2.3", false, 0, "192.168.1.10"},
        {&pTime, "1230", true, 45000, "12:30:00"},
        {&pTime, "246000", false, 45000, "12:30:00"},
        {&pTime, "12a000", false, 45000, "12:30:00"},
        {&pTime, "08:15:30", true, 8 * 3600 + 15 * 60 + 30, "08:15:30"},
        {&pDate, "290208", true, double(localMidnight(2008, 2, 29)), "29/02/08"},
        {&pDate, "310426", false, double(localMidnight(2008, 2, 29)), "29/02/08"},
        {&pDate, "010107", false, double(localMidnight(2008, 2, 29)), "29/02/08"},
        {&pDate, "290200", false, double(localMidnight(2008, 2, 29)), "29/02/08"},  // 2000 is below 2008
        {&pDate, "290209", true, double(localMidnight(2009, 2, 29)), "29/02/09"},  // 29 February in every year
        {&pDate, "04/03/26", true, double(localMidnight(2026, 3, 4)), "04/03/26"},
        {&pDate, "000000", true, 0, "00/00/00"},
        {&pLabel, "a/b\\c", true, 0, "abc"},
        {&pLabel, longText, true, 0, longText.substr(0, 63)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.parm->Name()) + " <- '" + c.text + "'");
        EXPECT_EQ(c.parm->SetText(c.text.c_str(), false), c.accepted);
        // Text types that come before PARM_TIME skip the value check, so this condition depends on
        // the order of the type enumeration. Their rows carry 0 as a filler and are judged by the
        // display alone.
        if (!c.parm->IsText() || c.parm->Type() >= PARM_TIME) { EXPECT_DOUBLE_EQ(c.parm->Value(), c.value); }
        EXPECT_STREQ(c.parm->GetText(true), c.display.c_str());
    }
    // Bound variables follow accepted texts only.
    EXPECT_EQ(speed, 75);
    EXPECT_EQ(big, 4000000000u);
    EXPECT_STREQ(address, "192.168.1.10");
    // The bound buffer gets the six digits without separators, while GetText(true) shows the same
    // time as 08:15:30.
    EXPECT_STREQ(time, "081530");
    EXPECT_STREQ(date, "000000");
    EXPECT_EQ(std::string(pBig.GetText(false)), "4000000000");
    // GetText(false) ignores the display format: a double comes with six decimals although its
    // format asks for two.
    EXPECT_EQ(std::string(pRatio.GetText(false)), "0.000000");
}

TEST_F(Parms, ChoicesKeyboardAndOperators) {
    // The list ends with a null pointer, and a label's position is the value it stands for, so
    // "High" is 2.
    static const char* const levels[] = {"<Off>", "Low", "High", nullptr};
    std::uint8_t level = 0;
    QVFparm pLevel("Heads.Level", 0, 0, 2, &level, 1, levels, "%.0lf");
    QVFparm pSigned("Heads.Signed", -15, 0, 15, static_cast<std::int16_t*>(nullptr), 2, "%.0lf");
    QVFparm pReal("Heads.Real", 0, 0, 55, static_cast<float*>(nullptr), 3, "%.1lf");
    QVFparm pText("Heads.Text", "", 4, "%s", "#");

    EXPECT_TRUE(pLevel.SetText("High"));
    EXPECT_EQ(level, 2);
    EXPECT_STREQ(pLevel.GetText(true), "High");
    EXPECT_STREQ(pLevel.GetText(false), "2");
    EXPECT_TRUE(pLevel.SetText("1"));  // a number from a file is still accepted
    EXPECT_STREQ(pLevel.GetText(true), "Low");
    // 7 is neither a label nor inside the range 0 to 2, so the former choice stays.
    EXPECT_FALSE(pLevel.SetText("7"));
    EXPECT_STREQ(pLevel.GetText(true), "Low");
    // Equal bounds mean no range, which lets the 7 through that was refused just above.
    pLevel.SetRange(0, 0);
    pLevel.SetValue(7);
    EXPECT_STREQ(pLevel.GetText(true), "7");  // not an index: shown as its number

    struct Key {
        QVFparm* parm;
        std::string rejected, accepted;
    };
    // What a key filter lets through depends on type and range. Signs pass for the parameter whose
    // minimum is negative, the decimal point passes for the float, and the text refuses the
    // character it lists.
    for (const Key& k : std::vector<Key>{{&pLevel, ".+-a", "0123456789"},
                                         {&pSigned, ".a", "+-0123456789"},
                                         {&pReal, "+-a", ".0123456789"},
                                         {&pText, "#", "a.-+ "}}) {
        for (char c : k.rejected) EXPECT_TRUE(k.parm->IsCharRejected(c)) << k.parm->Name() << " '" << c << "'";
        for (char c : k.accepted) EXPECT_FALSE(k.parm->IsCharRejected(c)) << k.parm->Name() << " '" << c << "'";
    }

    // == and != agree, also for values with a fraction.
    struct Cmp {
        double value;
        int n;
        bool equal;
    };
    // Comparison with an int drops the fraction toward zero first: 2.5 equals 2, and -0.5 equals
    // 0. Both operators and the reversed operand order must agree on that, or code testing == and
    // != on one value would take contradictory branches.
    for (const Cmp& c : std::vector<Cmp>{{2.0, 2, true}, {2.5, 2, true}, {3.0, 2, false}, {-0.5, 0, true}}) {
        pReal.SetValue(c.value, false);
        EXPECT_EQ(pReal == c.n, c.equal) << c.value;
        EXPECT_EQ(pReal != c.n, !c.equal) << c.value;
        EXPECT_EQ(c.n != pReal, !c.equal) << c.value;
    }
    pReal.SetValue(4.5, false);
    EXPECT_EQ(int(pReal), 4);
    EXPECT_EQ(3 + pReal, 7);
    // The product is formed with the fraction and cut afterwards: 3 * 4.5 is 13.5 and gives 13.
    // Cutting the parameter first would give 3 * 4 = 12.
    EXPECT_EQ(3 * pReal, 13);
    EXPECT_DOUBLE_EQ(2.0 * pReal, 9.0);
    EXPECT_TRUE(3 < pReal);
    EXPECT_TRUE(pReal > 3);
    EXPECT_TRUE(true && pReal);
    EXPECT_TRUE(!pText);
    // Copy construction and assignment both carry the value across: 4.5 into the copy, then 1.0
    // back into pReal.
    QVFparm copy = pReal;
    EXPECT_FALSE(copy != pReal);
    copy.SetValue(1.0, false);
    pReal = copy;
    EXPECT_DOUBLE_EQ(pReal.Value(), 1.0);
}

// Values without a range can lie beyond 64 bits; their whole-number forms hold at the ends instead of
// converting out of range.
TEST_F(Parms, WholeNumberFormsOfHugeValues) {
    static const char* const levels[] = {"Off", "On", nullptr};
    QVFparm pCount("Huge.Count", 0, 0, 0, static_cast<double*>(nullptr), 1, "%d");
    // This constructor names the type outright, which allows choices on a double. A value that can
    // be used as an index shows its label; any other shows its whole-number form.
    QVFparm pLevel(PARM_DOUBLE, "Huge.Level", 0, 0, 0, nullptr, 2, "%.0lf", levels);
    struct Case {
        QVFparm* parm;
        const char* text;
        const char* display;
    };
    // 1e300 and -3e19 lie beyond the signed 64-bit range, whose ends are 9223372036854775807 and
    // -9223372036854775808. Converting such a double straight to an integer is undefined in C++,
    // so the value has to be held at the nearer end first.
    for (const Case& c : std::vector<Case>{{&pCount, "1e300", "9223372036854775807"},
                                           {&pCount, "-1e300", "-9223372036854775808"},
                                           {&pCount, "12", "12"},
                                           {&pLevel, "1e300", "9223372036854775807"},
                                           {&pLevel, "-3e19", "-9223372036854775808"},
                                           {&pLevel, "1", "On"}}) {
        ASSERT_TRUE(c.parm->SetText(c.text)) << c.text;
        EXPECT_STREQ(c.parm->GetText(true), c.display) << c.text;
    }
}

// Program-wide parameters live until exit, and the handle table may go before them; their destructors must
// still find it.
QVFparm g_sharedUntilExit{QVFparm::Unregistered{}};

TEST_F(Parms, HandleOfADestroyedParameterNamesNothing) {
    // Issuing a handle enters the global parameter in the table, so its destructor at exit has
    // something to withdraw. Without this line the order of destruction described above would not
    // be exercised.
    EXPECT_NE(qvf::share::IssueHandle(&g_sharedUntilExit, qvf::share::HandleKind::Parameter), 0u);
    // Declared outside the block because the number has to outlive the parameter it names.
    std::uint64_t handle = 0;
    {
        QVFparm gone("Gone.Value", 0, 1, 10, static_cast<std::int32_t*>(nullptr), 1, "%.0lf");
        handle = qvf::share::IssueHandle(&gone, qvf::share::HandleKind::Parameter);
        EXPECT_TRUE(qvf::share::WithHandle(handle, qvf::share::HandleKind::Parameter, [](void*) {}));
    }
    // The block's end ran the destructor, which must have withdrawn the handle. A link that still
    // holds the number gets false instead of a pointer to a dead object.
    EXPECT_FALSE(qvf::share::WithHandle(handle, qvf::share::HandleKind::Parameter, [](void*) {}));
}

TEST_F(Parms, ResetDeletesWhatTheRegistryKeepsAndLeavesMemberParameters) {
    // A parameter that counts its own end.
    struct Counted : QVFparm {
        Counted(const char* name, int& ends)
            : QVFparm(name, 0, 1, 10, static_cast<std::int32_t*>(nullptr), 0, "%.0lf"), ends_(ends) {}
        // The destructor is virtual, so a delete through QVFparm* in the registry reaches this
        // count as well.
        ~Counted() override { ++ends_; }
        int& ends_;
    };
    int ends = 0;
    // Passing null through lets a caller wrap the result of a lookup or creation without testing
    // it first.
    EXPECT_EQ(KeepParmInRegistry(nullptr), nullptr);
    QVFparm* kept = KeepParmInRegistry(new Counted("Kept.Value", ends));
    // This one lives on the stack and is registered without being handed over. If the reset
    // deleted it too, it would free memory that never came from new, and the count would be 2.
    Counted member("Member.Value", ends);
    std::uint64_t handle = qvf::share::IssueHandle(kept, qvf::share::HandleKind::Parameter);
    Load();  // no files yet
    EXPECT_EQ(QVFparm::Find("Kept.Value"), kept);
    ResetParmRegistry();
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(qvf::share::WithHandle(handle, qvf::share::HandleKind::Parameter, [](void*) {}));
    // The member is still whole, and can be registered again.
    member.ReinitInt32("Member.Value", 0, 4, 10, "%.0lf", 0);
    // Found without another Load, so FindDeclared works on what has been declared so far.
    EXPECT_EQ(QVFparm::FindDeclared("Member.Value"), &member);
    EXPECT_EQ(member.Value(), 4);
    ResetParmRegistry();
    // Still 1: the second reset neither deletes the kept parameter again nor touches the member.
    EXPECT_EQ(ends, 1);
}

// Starts at the parameter's default of 1, so the 7 written by the destructor below cannot be
// mistaken for the starting value.
std::int32_t processValue = 1;

// A parameter that lives as long as the process, as the program's own parameter objects do. At its end its bound
// value changes behind it: a saver still running takes the value in at its next rescan, which the exit code tells.
struct ProcessParameter : QVFparm {
    ProcessParameter() : QVFparm("Process.Value", 0, 1, 10, &processValue, 0, "%.0lf") {}
    ~ProcessParameter() override {
        // Until the test arms it, destruction stays ordinary and does not decide the exit code.
        if (!armed) return;
        // The base part is still whole while this destructor runs, so a running saver could still
        // read the variable and store 7. The wait of 200 ms leaves room for many rescans at 1 ms.
        processValue = 7;
        std::this_thread::sleep_for(200ms);
        // _Exit ends the process at once and replaces the code given to std::exit: 1 if the saver
        // took the 7 in, 0 if the value stayed.
        std::_Exit(Value() == 7 ? 1 : 0);
    }
    bool armed = false;
};

// At the process's end the saver is stopped before the parameters it reads are destroyed.
TEST(ParmsAtExit, TheSaverEndsBeforeTheProcesssParametersGo) {
    // A process of its own, whose saver starts here: the earlier tests of this one started theirs before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parameter is static because std::exit destroys static objects but not locals. It is
    // built before Load, and exit work runs in reverse order, so anything registered for exit
    // during Load runs before its destructor. An exit code of 2 would mean that the destructor
    // never gave its verdict.
    EXPECT_EXIT(
        {
            qvtest::TempDir folder;
            ResetParmRegistry();
            SetParmFolder(folder.str());
            SetParmSaverTiming({1ms, 1ms});
            static ProcessParameter parameter;
            Load();
            parameter.armed = true;
            std::exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Parms, EditProtocolAndRegistry) {
    std::int32_t bound = 0;
    QVFparm pEdit("Edit.Value", 0, 10, 100, &bound, 5, "%.0lf");
    // Construction already writes the default into the bound variable, before any Load.
    EXPECT_EQ(bound, 10);
    EXPECT_STREQ(pEdit.BeginEdit(), "");
    EXPECT_TRUE(pEdit.SetText("42"));
    // Between BeginEdit and CommitEdit, SetText changes just the pending text. The value and the
    // bound variable keep 10, so the rest of the program never sees a half-typed number.
    EXPECT_EQ(int(pEdit), 10);
    EXPECT_EQ(bound, 10);
    pEdit.CommitEdit();
    EXPECT_EQ(int(pEdit), 42);
    EXPECT_EQ(bound, 42);
    pEdit.BeginEdit();
    pEdit.SetText("77");
    pEdit.CancelEdit();
    // Cancelling drops the 77 and leaves the committed 42, with nothing to restore in the bound
    // variable.
    EXPECT_EQ(int(pEdit), 42);
    EXPECT_EQ(bound, 42);

    static const QVFpageRecord keypad{"Keypad"};
    // Static storage lets the lambda below use the list without a capture; the null pointer ends
    // its loop.
    static const QVFpageRecord* const pages[] = {&keypad, nullptr};
    qvf::hooks::FindRegisteredPage.Install([](const char* name) -> const QVFpageRecord* {
        for (const QVFpageRecord* const* page = pages; *page; ++page)
            if (std::strcmp((*page)->name, name) == 0) return *page;
        return nullptr;
    });
    pEdit.SetKeypadPageByName("Missing");
    EXPECT_EQ(pEdit.KeypadPage(), nullptr);
    pEdit.SetKeypadPageByName("Keypad");
    EXPECT_EQ(pEdit.KeypadPage(), &keypad);
    // The hook is process-wide, so it is emptied here and later tests do not search this list.
    qvf::hooks::FindRegisteredPage.Install({});

    EXPECT_THROW(QVFparm::GetById(1), std::logic_error);  // empty entry
    // The registry's Get answers with the shared fallback where GetById throws. The ids cover
    // zero, the free neighbours on both sides of 5, and a number past the table's end.
    for (std::int32_t id : {0, 4, 6, 1000}) EXPECT_EQ(ParmRegistry.Get(id), &ParmFallback) << id;
    EXPECT_EQ(ParmRegistry.Get(5), &pEdit);
    EXPECT_EQ(QVFparm::GetById(5), &pEdit);
    // Written out as try and catch because the message is checked too, which EXPECT_THROW cannot
    // do.
    try {
        QVFparm::GetById(1000);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Parameter ID out of bound");
    }

    // False just says that the folder held no files. The call still matters, because it starts the
    // phase in which Find works and new named parameters are refused.
    ASSERT_FALSE(Load());
    EXPECT_EQ(QVFparm::Find("Edit.Value"), &pEdit);
    EXPECT_EQ(QVFparm::Find("Edit.Missing"), &ParmFallback);
    EXPECT_STREQ(ParmFallback.Name(), "");  // lookups leave the shared fallback alone
    // A name far longer than a normal one must end in the ordinary fallback too.
    EXPECT_EQ(QVFparm::Find(std::string(500, 'E').c_str()), &ParmFallback);
    EXPECT_EQ(ParmFallback.Value(), 0);
    try {
        QVFparm late("Edit.Late", 0, 0, 1, static_cast<std::int32_t*>(nullptr), 0, "");
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cannot create new named parms after 'Load()'");
    }
    // The ban after Load covers named parameters. An unnamed one has no key in a file, so it may
    // still be created and takes its id.
    QVFparm unnamed("", "000000", 233, "%T", nullptr);
    EXPECT_EQ(ParmRegistry.Get(233), &unnamed);
}

TEST_F(Parms, GroupFilesAreWrittenAndOnlyChangedOnesRewritten) {
    std::int32_t speed = 0;
    char skin[64] = {};
    char time[64] = {};
    // The part before the first dot names the file, so this parameter goes to Settings.par
    // although its name has three parts.
    QVFparm pSpeed("Settings.Carriage.SpeedLimit", 10, 100, 100, &speed, 1, "%.0lf");
    QVFparm pSkin("Settings.Skin", "Blue", skin, 2, "%s", nullptr);
    QVFparm pTime("Settings.Time", "000000", time, 0, "%T", nullptr);
    QVFparm pAxis("Motion.Axis", -15, 0, 15, static_cast<std::int16_t*>(nullptr), 3, "%.0lf");
    QVFparm pGain("Motion.Gain", 0, 1.5, 10, static_cast<double*>(nullptr), 4, "%.2lf");

    EXPECT_FALSE(Load());  // no files yet
    // Files hold the unrounded form: the gain of 1.5 is written as 1.500000 although its display
    // format has two decimals. Times are written with colons.
    const std::string settings = "Settings.Carriage.SpeedLimit=100\nSettings.Skin=Blue\nSettings.Time=00:00:00\n";
    const std::string motion = "Motion.Axis=0\nMotion.Gain=1.500000\n";
    ASSERT_TRUE(waitFor([&] { return file("Settings.par") == settings && file("Motion.par") == motion; }))
        << file("Settings.par") << file("Motion.par");

    // Taken after the first save has settled; the comparison below would otherwise see the files
    // being created.
    ino_t motionInode = inode(dir / "Motion.par");
    ino_t settingsInode = inode(dir / "Settings.par");
    EXPECT_TRUE(pSkin.SetText("Red \"dark\""));
    ASSERT_TRUE(waitFor([&] { return file("Settings.par").find("Settings.Skin=Red \"dark\"\n") != std::string::npos; }));
    EXPECT_NE(inode(dir / "Settings.par"), settingsInode);  // replaced, not truncated in place
    EXPECT_EQ(inode(dir / "Motion.par"), motionInode);      // untouched
    // The count in the message shows that one changed value caused the save, even though the whole
    // group file is written again.
    EXPECT_TRUE(log.contains("saving Settings.par (1 items modified)"));

    // Time edits are saved like every other value.
    pTime.BeginEdit();
    pTime.SetText("0730");
    pTime.CommitEdit();
    ASSERT_TRUE(waitFor([&] { return file("Settings.par").find("Settings.Time=07:30:00\n") != std::string::npos; }));

    // A change of the bound variable alone reaches the file at the rescan.
    speed = 55;
    ASSERT_TRUE(waitFor([&] { return file("Settings.par").find("Settings.Carriage.SpeedLimit=55\n") != std::string::npos; }));

    // Reads from the file and not from the parameter. A missing key and a missing group file both
    // give an empty optional.
    EXPECT_EQ(QVFparm::ReadFromFile("Settings.Skin"), std::optional<std::string>("Red \"dark\""));
    EXPECT_EQ(QVFparm::ReadFromFile("Settings.Nothing"), std::nullopt);
    EXPECT_EQ(QVFparm::ReadFromFile("Other.Skin"), std::nullopt);

    // The files read back into the same values.
    ResetParmRegistry();
    // The reset also lifts the ban on new names, so the same names and ids can be declared again
    // while the old objects still exist.
    SetParmFolder(dir.str());
    std::int32_t speed2 = 0;
    char skin2[64] = {}, time2[64] = {};
    QVFparm qSpeed("Settings.Carriage.SpeedLimit", 10, 100, 100, &speed2, 1, "%.0lf");
    QVFparm qSkin("Settings.Skin", "Blue", skin2, 2, "%s", nullptr);
    QVFparm qTime("Settings.Time", "000000", time2, 0, "%T", nullptr);
    QVFparm qAxis("Motion.Axis", -15, 0, 15, static_cast<std::int16_t*>(nullptr), 3, "%.0lf");
    QVFparm qGain("Motion.Gain", 0, 1.5, 10, static_cast<double*>(nullptr), 4, "%.2lf");
    EXPECT_TRUE(Load());
    // 55 can come from nowhere but the file, as the default is 100 and the new bound variable
    // started at 0.
    EXPECT_EQ(speed2, 55);
    EXPECT_STREQ(skin2, "Red \"dark\"");
    EXPECT_DOUBLE_EQ(qTime.Value(), 7 * 3600 + 30 * 60);
}

TEST_F(Parms, MalformedFilesLoadWithoutHarm) {
    std::int32_t speed = 0;
    std::uint32_t big = 0;
    char skin[64] = {};
    QVFparm pSpeed("Settings.Carriage.SpeedLimit", 10, 20, 100, &speed, 1, "%.0lf");
    QVFparm pBig("Settings.Big", 0, 0, 0, &big, 2, "%.0lf");
    QVFparm pSkin("Settings.Skin", "Blue", skin, 3, "%s", nullptr);
    const std::string longKey = "Settings." + std::string(5000, 'K');
    // Mixes lines without a key, with an unknown key and with oversized parts among good ones,
    // with CR LF endings throughout. The good lines must still load, and no carriage return may
    // end up in a value.
    qvtest::writeFile(dir / "Settings.par",
                      "no equals sign here\r\n"
                      "Settings.Unknown=5\r\n" +
                          longKey + "=1\r\n"
                          "Settings.Skin=" + std::string(3000, 'S') + "\r\n"
                          "Settings.Carriage.SpeedLimit=500\r\n"
                          "Settings.Big=4294967295\r\n"
                          "=empty key\r\n"
                          "\r\n");
    EXPECT_TRUE(Load());
    // 500 is outside 10 to 100, so the default of 20 stays and the refusal is logged with key and
    // value.
    EXPECT_EQ(speed, 20);
    EXPECT_DOUBLE_EQ(pSpeed.Value(), 20);
    EXPECT_EQ(big, 4294967295u);
    // Loading cuts the text to the 63 characters the buffer holds, while ReadFromFile below
    // returns the full 3000.
    EXPECT_EQ(std::string(skin), std::string(63, 'S'));
    EXPECT_TRUE(log.contains("value '500' of Settings.Carriage.SpeedLimit rejected")) << log.dump();
    EXPECT_TRUE(QVFparm::ReadFromFile(longKey.c_str()) == std::optional<std::string>("1"));
    EXPECT_TRUE(QVFparm::ReadFromFile("Settings.Skin")->size() == 3000u);
}

TEST_F(Parms, FailedWriteStaysDueAndSavesDoNotCollide) {
    char skin[64] = {};
    QVFparm pSkin("Settings.Skin", "Blue", skin, 1, "%s", nullptr);
    QVFparm pOther("Other.Value", 0, 1, 10, static_cast<std::int32_t*>(nullptr), 2, "%.0lf");
    // With an hour between rounds the background saver stays out of the way, and the results below
    // come from the calls to Save.
    SetParmSaverTiming({1h, 1h});
    EXPECT_FALSE(Load());
    EXPECT_TRUE(QVFparm::Save(false));
    fs::remove(dir / "Settings.par");
    // A directory under the file's name makes the replacement fail without depending on access
    // rights, which would not stop a privileged user.
    fs::create_directory(dir / "Settings.par");  // the file cannot be replaced
    pSkin.SetText("Green");
    EXPECT_FALSE(QVFparm::Save(false));
    fs::remove(dir / "Settings.par");
    // Nothing changed since the failed call, so success with "Green" in the file shows that the
    // failure left the change marked as due.
    EXPECT_TRUE(QVFparm::Save(false));
    EXPECT_EQ(file("Settings.par"), "Settings.Skin=Green\n");

    // Savers on several threads while values change: every file is whole and no temporary file is left.
    std::atomic<bool> stop{false};
    std::vector<std::thread> savers;
    for (int t = 0; t < 3; ++t)
        savers.emplace_back([&] {
            while (!stop) QVFparm::Save(true);
        });
    // The last value is 299 % 10 = 9, which the file must hold in the end.
    for (int i = 0; i < 300; ++i) pOther.SetValue(i % 10);
    stop = true;
    for (auto& s : savers) s.join();
    // The threads may have made their last save before the last change, so one more save brings
    // the file up to date.
    QVFparm::Save(false);
    EXPECT_EQ(file("Other.par"), "Other.Value=9\n");
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().extension(), ".par") << entry.path();
}

TEST_F(Parms, JsonIsValidForEveryType) {
    static const char* const modes[] = {"<Auto>", "Manual", nullptr};
    std::uint8_t mode = 0;
    QVFparm pInt("Motion.Speed", 10, 50, 100, static_cast<std::int32_t*>(nullptr), 1, "%.0lf");
    pInt.SetValue(100);
    QVFparm pMode("Motion.Mode", 0, 0, 1, &mode, 2, modes, "");
    QVFparm pBig("Motion.Big", 0, 0, 0, static_cast<std::uint32_t*>(nullptr), 3, "");
    // Above the signed 32-bit range, so a conversion through int would print a wrong number here.
    pBig.SetText("4000000000");
    QVFparm pReal("Motion.Gain", -1, 0.5, 1, static_cast<double*>(nullptr), 4, "%.3lf");
    QVFparm pText("Net.Name", "plain", 5, "%s", nullptr);
    // Holds what JSON must escape: a quote, a backslash, control characters and a tab. The final
    // byte 0xff is not valid UTF-8 in any position and has to be replaced.
    pText.SetText("quote\" back\\slash \x01\x1f tab\t end\xff");
    QVFparm pAddress("Net.Address", "2.1.1.1", 6, "%N", nullptr);
    QVFparm pDate("Net.Date", "040326", 7, "%D", nullptr);

    EXPECT_EQ(pInt.ToJson(),
              "{\r\n\"group\": \"Motion\",\r\n\"id\": \"Motion.Speed\",\r\n\"value\": 100,\r\n\"type\": \"int\",\r\n"
              "\"min\": 10,\r\n\"max\": 100,\r\n\"default\": 50\r\n}");
    std::string mode_json = pMode.ToJson();
    EXPECT_NE(mode_json.find("\"type\": \"enum\""), std::string::npos);
    // The angle brackets around a choice are left out of the options. An enum also carries no
    // "max", as its options already give the limits.
    EXPECT_NE(mode_json.find("\"options\": [\"Auto\",\"Manual\"]"), std::string::npos);
    EXPECT_EQ(mode_json.find("\"max\""), std::string::npos);

    std::string files;
    int n = 0;
    for (QVFparm* p : {&pInt, &pMode, &pBig, &pReal, &pText, &pAddress, &pDate}) {
        auto path = dir / ("doc" + std::to_string(n++) + ".json");
        qvtest::writeFile(path, p->ToJson());
        files += " '" + path.string() + "'";
    }
    // Strict parsing (no NaN, no control characters inside strings) of every document in one run.
    auto values = qvtest::run(
        "python3 -c \"import json,sys; [print(json.loads(open(f, encoding='utf-8').read(), strict=True, "
        "parse_constant=lambda c: 1/0)['value']) for f in sys.argv[1:]]\"" + files + " 2>&1");
    EXPECT_EQ(values.exitCode, 0) << values.output;
    // The byte 0xff comes back as the replacement character U+FFFD, which is ef bf bd in UTF-8.
    EXPECT_EQ(values.output,
              "100\n0\n4000000000\n0.5\nquote\" back\\slash \x01\x1f tab\t end\xef\xbf\xbd\n2.1.1.1\n04/03/26\n");
}

TEST_F(Parms, ReadFromFileOnManyThreads) {
    std::string content;
    // Neighbouring keys get different letters, so a value taken from the wrong line or mixed from
    // two lines does not match. Key 27, for example, holds 300 times 'b'.
    for (int i = 0; i < 200; ++i) content += "Big.Key" + std::to_string(i) + "=" + std::string(300, char('a' + i % 26)) + "\n";
    qvtest::writeFile(dir / "Big.par", content);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Thread t takes t, t + 4, t + 8 and so on, so the four threads share the 200 keys
            // without overlap. No parameter is declared, as ReadFromFile needs just the file.
            for (int i = t; i < 200; i += 4) {
                auto value = QVFparm::ReadFromFile(("Big.Key" + std::to_string(i)).c_str());
                if (!value || *value != std::string(300, char('a' + i % 26))) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// GetText's buffer is shared, so a link reading it while the panel asks for the other form could send a
// mixture; a copy made under the lock is always one whole text.
TEST_F(Parms, TextCopyIsWholeWhileOthersAskForText) {
    static const char* const modes[] = {"Standby mode", "Printing", nullptr};
    QVFparm mode("Copy.Mode", 0, 0, 1, static_cast<std::uint8_t*>(nullptr), 1, modes, "%.0lf");
    std::atomic<bool> stop{false};
    // Keeps rewriting the shared buffer with "0" and "Standby mode" by turns. The value itself
    // never changes, so any other text seen below can only come from reading a buffer in use.
    std::thread panel([&] {
        while (!stop) {
            mode.GetText(false);
            mode.GetText(true);
        }
    });
    int wrong = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = mode.TextCopy(true);
        if (text != "Standby mode") ++wrong;
    }
    stop = true;
    panel.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(Parms, ChangesReachLinksUnlessLoading) {
    // Static so that the lambda can reach it without a capture; it therefore has to be cleared in
    // case the test runs again in the same process.
    static std::vector<std::string> sent;
    sent.clear();
    qvf::hooks::BroadcastParameter.Install([](const ShareLinkList&, QVFparm& parm) { sent.push_back(parm.Name()); });
    std::int32_t bound = 0;
    QVFparm pValue("Link.Value", 0, 3, 10, &bound, 1, "%.0lf");
    QVFparm pText("Link.Text", "a", 2, "%s", nullptr);
    qvtest::writeFile(dir / "Link.par", "Link.Value=7\nLink.Text=b\n");
    SetParmSaverTiming({1h, 1h});
    // The values came from the file and are no news to send, yet the bound variable must follow
    // them: 7 in place of the default 3.
    EXPECT_TRUE(Load());  // loading broadcasts nothing
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(bound, 7);

    pValue.SetText("8", false);  // no notify
    pValue.SetText("9", true);
    // An edit is announced once, at the commit; the SetText before it changes just the pending
    // text.
    pText.BeginEdit();
    pText.SetText("c");
    pText.CommitEdit();
    pValue.ResetToDefault();
    EXPECT_EQ(bound, 3);
    // The order tells the calls apart: "9", the committed text, then the reset. The silent "8"
    // leaves no entry.
    EXPECT_EQ(sent, (std::vector<std::string>{"Link.Value", "Link.Text", "Link.Value"}));
    qvf::hooks::BroadcastParameter.Install({});

    // A mirror of a remote parameter: unnamed, own copies of its texts, never saved.
    QVFparm mirror("", "", 300, "%s", nullptr);
    // Labels lie one after another, each ended by a null character, and an extra one closes the
    // list. The length 11 is given because a plain construction from the literal would stop after
    // "Slow".
    std::string choices("Slow\0Fast\0", 11);
    mirror.Reinit(PARM_UINT8, 0, 0, 1, 1, "Fast", "", "%.0lf", "", choices.c_str());
    // Overwrites the source buffer. Had the mirror kept pointers into it, the text below would
    // read as a row of x.
    choices.assign(choices.size(), 'x');
    EXPECT_DOUBLE_EQ(mirror.Value(), 1);
    EXPECT_STREQ(mirror.GetText(true), "Fast");
    EXPECT_STREQ(mirror.Name(), "");
    EXPECT_EQ(ParmRegistry.Get(300), &mirror);
    // The key filter follows the type set by Reinit, an integer, and no longer the text type of
    // the declaration.
    EXPECT_TRUE(mirror.IsCharRejected('.'));

    // Each new description replaces the copies (no growth per reconnect); a copy keeps what it was given,
    // and a description without choices keeps the ones the mirror had.
    QVFparm before(mirror);
    std::string three("Low\0Mid\0High\0", 14);
    for (int i = 0; i < 3; ++i) mirror.Reinit(PARM_UINT8, 0, 0, 2, 2, "Mid", "", "%.0lf", "", three.c_str());
    EXPECT_STREQ(mirror.GetText(true), "Mid");
    // The copy was taken before the three-label descriptions, so it must still hold the old list
    // even though the mirror has replaced its own three times.
    EXPECT_STREQ(before.Choices()[1], "Fast");
    mirror.Reinit(PARM_UINT8, 0, 0, 0, 2, "High", "", "%.1lf", "", "");
    ASSERT_NE(mirror.Choices(), nullptr);
    EXPECT_STREQ(mirror.Choices()[2], "High");
    EXPECT_STREQ(mirror.Format(), "%.1lf");
    mirror.Reinit(PARM_TEXT, 0, 0, 0, 0, "abc", "x", "%s", "#", "");
    EXPECT_STREQ(mirror.GetText(true), "abc");
    EXPECT_TRUE(mirror.IsCharRejected('#'));
}

// One key, one line: a name declared twice is saved once with the value Find gives, and a file with repeats
// loads as before (the last line wins) with one log line saying so.
TEST_F(Parms, EachKeyIsWrittenOncePerFile) {
    QVFparm first("Devices.Enable.Xaxis", 0, 1, 1, static_cast<std::int32_t*>(nullptr), 0, "%.0lf");
    QVFparm again("Devices.Enable.Xaxis", 0, 0, 1, static_cast<std::int32_t*>(nullptr), 0, "%.0lf");
    QVFparm third("Devices.Enable.Xaxis", 0, 1, 1, static_cast<std::int32_t*>(nullptr), 0, "%.0lf");
    QVFparm other("Devices.Enable.Yaxis", 0, 0, 1, static_cast<std::int32_t*>(nullptr), 0, "%.0lf");
    // Six lines for two keys make the four repeats reported in the log. Both keys end on 1, which
    // differs from the 0 in the middle, so the check on the values shows that the last line
    // counts.
    qvtest::writeFile(dir / "Devices.par",
                      "Devices.Enable.Xaxis=1\nDevices.Enable.Yaxis=1\nDevices.Enable.Xaxis=0\nDevices.Enable.Yaxis=0\n"
                      "Devices.Enable.Xaxis=1\nDevices.Enable.Yaxis=1\n");
    EXPECT_TRUE(Load());
    EXPECT_EQ(QVFparm::Find("Devices.Enable.Xaxis")->Value(), 1);
    EXPECT_EQ(QVFparm::Find("Devices.Enable.Yaxis")->Value(), 1);
    int reports = 0;
    for (const auto& line : log.Texts()) reports += line.find("Devices.par holds 4 repeated keys") != std::string::npos;
    EXPECT_EQ(reports, 1) << log.dump();
    // Three declarations share the name; the first takes it and the other two are counted.
    EXPECT_TRUE(log.contains("2 parameters declared again under a name already taken")) << log.dump();

    QVFparm::Find("Devices.Enable.Xaxis")->SetValue(0);
    // Lines are 23 bytes long, so the old file has 138 bytes and the folded one 46. A limit of 60
    // also rules out a file with three lines, which would have 69.
    ASSERT_TRUE(waitFor([&] { return file("Devices.par").size() < 60; })) << file("Devices.par");
    EXPECT_EQ(file("Devices.par"), "Devices.Enable.Xaxis=0\nDevices.Enable.Yaxis=1\n");
}

// The wiring a start script writes: each key once in its group file, the other lines kept in their order.
TEST_F(Parms, SetParmsInFilesKeepsEachKeyOnce) {
    struct Case {
        std::string before;
        std::vector<std::pair<std::string, std::string>> set;
        std::string after;
    };
    // Lines not named in the settings keep their text, so 1.000000 is not rewritten as 1, while a
    // new key goes to the end. In the last case the key is set twice and the later "1" counts;
    // Wiper, which is not set, folds 0 and 1 into the later 1.
    const std::vector<Case> cases = {
        {"", {{"Devices.Enable.Xaxis", "1"}}, "Devices.Enable.Xaxis=1\n"},
        {"Devices.Enable.Xaxis=1.000000\nDevices.Enable.Yaxis=0\n",
         {{"Devices.Enable.Yaxis", "1"}, {"Devices.Enable.Zaxis", "1"}},
         "Devices.Enable.Xaxis=1.000000\nDevices.Enable.Yaxis=1\nDevices.Enable.Zaxis=1\n"},
        // Repeats fold into the first place with the value a load takes; a set value wins over all of them.
        {"Devices.Enable.Xaxis=1\nDevices.Enable.Wiper=0\r\nDevices.Enable.Xaxis=0\nDevices.Enable.Wiper=1\n"
         "Devices.Enable.Xaxis=1\n",
         {{"Devices.Enable.Xaxis", "0"}, {"Devices.Enable.Xaxis", "1"}},
         "Devices.Enable.Xaxis=1\nDevices.Enable.Wiper=1\n"},
    };
    for (const Case& c : cases) {
        // Removed first so that the case with no earlier content starts without a file, not with
        // an empty one.
        fs::remove(dir / "Devices.par");
        if (!c.before.empty()) qvtest::writeFile(dir / "Devices.par", c.before);
        std::string error;
        EXPECT_TRUE(SetParmsInFiles(dir.str(), c.set, error)) << error;
        EXPECT_EQ(file("Devices.par"), c.after) << c.before;
    }
    // Keys of several groups go to their own files; what is no setting changes nothing.
    std::string error;
    EXPECT_TRUE(SetParmsInFiles(dir.str(), {{"Options.SafetyPLCvers", "2"}, {"Devices.Enable.Keypad", "1"}}, error));
    EXPECT_EQ(file("Options.par"), "Options.SafetyPLCvers=2\n");
    // Builds on the file left by the last case above, so the new key is appended after its two
    // lines.
    EXPECT_EQ(file("Devices.par"), "Devices.Enable.Xaxis=1\nDevices.Enable.Wiper=1\nDevices.Enable.Keypad=1\n");
    // A value with a line break would spill into a line of its own in the file and be read back as
    // something else, so the setting is refused as a whole.
    for (const auto& bad : std::vector<std::pair<std::string, std::string>>{{"", "1"}, {"Devices.X", "1\n2"}}) {
        EXPECT_FALSE(SetParmsInFiles(dir.str(), {bad}, error));
        EXPECT_NE(error.find("not a parameter setting"), std::string::npos) << error;
    }
    // A directory blocks the group file; the reason given to the caller must be the system's own
    // error text.
    fs::create_directory(dir / "Status.par");
    EXPECT_FALSE(SetParmsInFiles(dir.str(), {{"Status.Vacuum", "1"}}, error));
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
    // Neither the refused settings nor the failed write for another group has altered this file.
    EXPECT_EQ(file("Devices.par"), "Devices.Enable.Xaxis=1\nDevices.Enable.Wiper=1\nDevices.Enable.Keypad=1\n");
}
