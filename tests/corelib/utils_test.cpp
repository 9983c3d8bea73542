/*
 * Checks the general helpers: formatting of sizes and times, conversion between calendar, epoch
 * and local time, parsing of numbers and lists, byte operations and allocators. Most tests walk a
 * table of inputs and expected results, with a trace that names the failing row. Some expectations
 * come from outside the code under test, such as Python's calendar or time zone rules written into
 * the table. The tests do not build on one another; the one that changes the process's time zone
 * puts it back after each row.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "corelib/exception.h"
#include "corelib/utils.h"
#include "test_util.h"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;
using namespace qv::utils;

// Results are cut, not rounded: 10239 bytes are 9.999 KB and read "9.99 KB". From KB on, the unit
// changes at 1000 and not at 1024, so 1024000 bytes, exactly 1000 KB, become 1000/1024 = 0.976 and
// read "0.97 MB". Decimals shrink from two to one to none as the whole part grows, while the EB
// row keeps two even above 10.
TEST(ByteSize, EveryRowOfTheUnitTable) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // Both sides of each row's bound, computed independently with Python's doubles.
    const std::vector<Case> cases = {
        {0ULL, "0 byte"}, {1ULL, "1 byte"}, {1023ULL, "1023 byte"}, {1024ULL, "1.00 KB"}, {1536ULL, "1.50 KB"},
        {10239ULL, "9.99 KB"}, {10240ULL, "10.0 KB"}, {102399ULL, "99.9 KB"}, {102400ULL, "100 KB"},
        {1023999ULL, "999 KB"}, {1024000ULL, "0.97 MB"}, {1048576ULL, "1.00 MB"}, {10485759ULL, "9.99 MB"},
        {10485760ULL, "10.0 MB"}, {104857599ULL, "99.9 MB"}, {104857600ULL, "100 MB"}, {1048575999ULL, "999 MB"},
        {1048576000ULL, "0.97 GB"}, {10737418239ULL, "9.99 GB"}, {10737418240ULL, "10.0 GB"},
        {107374182399ULL, "99.9 GB"}, {107374182400ULL, "100 GB"}, {1073741823999ULL, "999 GB"},
        {1073741824000ULL, "0.97 TB"}, {10995116277759ULL, "9.99 TB"}, {10995116277760ULL, "10.0 TB"},
        {109951162777599ULL, "99.9 TB"}, {109951162777600ULL, "100 TB"}, {1099511627775999ULL, "999 TB"},
        {1099511627776000ULL, "0.97 PB"}, {11258999068426239ULL, "9.99 PB"}, {11258999068426240ULL, "10.0 PB"},
        {112589990684262399ULL, "99.9 PB"}, {112589990684262400ULL, "100 PB"},
        {1125899906842623999ULL, "999 PB"}, {1125899906842624000ULL, "0.97 EB"},
        {18446744073709551615ULL, "15.99 EB"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_byte_size(c.bytes), c.text) << c.bytes;
}

// The part after the dot is a plain count of milliseconds without leading zeros: ".5" means 5 ms,
// not half a second. It is left out when the count is 0, and microseconds are dropped, so 999
// microseconds leave no trace in the text.
TEST(Timestamp, FormatsAndParsesBack) {
    struct Case {
        pt::ptime time;
        const char* text;
    };
    const gr::date day(2024, 1, 31);
    const std::vector<Case> cases = {
        {pt::ptime(day, pt::time_duration(23, 59, 59) + pt::milliseconds(5)), "20240131235959.5"},
        {pt::ptime(day, pt::time_duration(23, 59, 59) + pt::milliseconds(250)), "20240131235959.250"},
        {pt::ptime(day, pt::time_duration(23, 59, 59) + pt::microseconds(999)), "20240131235959"},
        {pt::ptime(gr::date(1400, 1, 1)), "14000101000000"},
        {pt::ptime(gr::date(9999, 12, 31), pt::time_duration(23, 59, 59) + pt::milliseconds(999)),
         "99991231235959.999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ptime_to_timestamp(c.time), c.text);
        // The way back cannot restore microseconds, so the expected time is the original cut to
        // whole milliseconds.
        EXPECT_EQ(timestamp_to_ptime(c.text), truncate_to_seconds(c.time) + pt::milliseconds(millisecond_of(c.time)));
        EXPECT_EQ(from_string<pt::ptime>(c.text), timestamp_to_ptime(c.text));
    }
    EXPECT_EQ(ptime_to_timestamp(pt::ptime(pt::not_a_date_time)), "");
}

// Date fields are strict, time fields are not. A day that does not exist gives not_a_date_time,
// while hours and minutes are added as durations: 24 h and 60 min after 31 January is 01:00 on 1
// February. Thirteen characters are too few and nineteen too many.
TEST(Timestamp, BadTextGivesNotADateTime) {
    struct Case {
        const char* text;
        pt::ptime expected;
    };
    const pt::ptime nadt(pt::not_a_date_time);
    const std::vector<Case> cases = {
        {"2024013112000", nadt},                 // 13 characters
        {"2024013112000012345", nadt},           // 19 characters
        {"20240230120000", nadt},                // 30 February
        {"20230229000000", nadt},                // not a leap year
        {"13990101000000", nadt},                // before the calendar's range
        {"2024x131120000", nadt},                // a rejected field counts as 0: month 0
        {"", nadt},
        {"20240131246000", pt::ptime(gr::date(2024, 2, 1), pt::hours(1))},  // hour 24 and minute 60 run over
        {"20240229120000", pt::ptime(gr::date(2024, 2, 29), pt::hours(12))},
        {"20240131120000x99", pt::ptime(gr::date(2024, 1, 31), pt::hours(12))},  // no dot: the rest is ignored
        {"20240131120000.0", pt::ptime(gr::date(2024, 1, 31), pt::hours(12))},
    };
    for (const Case& c : cases) EXPECT_EQ(timestamp_to_ptime(c.text), c.expected) << c.text;
    // Month 13 must come back as an invalid time and not as an exception from the calendar
    // library.
    EXPECT_FALSE(is_valid_time(make_ptime(2024, 13, 1, 0, 0, 0, 0)));
    EXPECT_FALSE(is_valid_time(nadt));
    // Infinity counts as valid, although it has no calendar date; callers that need a real date
    // must check for it themselves.
    EXPECT_TRUE(is_valid_time(pt::ptime(pt::pos_infin)));
}

// Seconds since the epoch of known dates, checked against Python's calendar.timegm.
TEST(EpochTime, AgreesWithPython) {
    // The dates sit at awkward places: a leap day, the day after February in 2000 (a leap year)
    // and in 2100 (not one), and the second at which the count reaches 2147483648 and no longer
    // fits a signed 32-bit integer.
    const std::vector<pt::ptime> dates = {
        pt::ptime(gr::date(1970, 1, 1), pt::seconds(1)),
        pt::ptime(gr::date(1972, 2, 29), pt::time_duration(23, 59, 59)),
        pt::ptime(gr::date(2000, 3, 1)),
        pt::ptime(gr::date(2024, 1, 31), pt::time_duration(23, 59, 59) + pt::milliseconds(250)),
        pt::ptime(gr::date(2038, 1, 19), pt::time_duration(3, 14, 8)),
        pt::ptime(gr::date(2100, 3, 1), pt::hours(12)),
        pt::ptime(gr::date(9999, 12, 31), pt::time_duration(23, 59, 59)),
    };
    // The script prints one number per date in list order, and the second loop relies on that
    // order to pair them again.
    std::string script = "import calendar\n";
    for (const pt::ptime& t : dates) {
        gr::date d = t.date();
        pt::time_duration tod = t.time_of_day();
        script += "print(calendar.timegm((" + std::to_string(d.year()) + "," + std::to_string(d.month()) + "," +
                  std::to_string(d.day()) + "," + std::to_string(tod.hours()) + "," + std::to_string(tod.minutes()) +
                  "," + std::to_string(tod.seconds()) + ")))\n";
    }
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "timegm.py", script);
    auto result = qvtest::run("python3 " + (dir / "timegm.py").string());
    // Fatal on purpose: without a good run of python3 there is no output to compare with.
    ASSERT_EQ(result.exitCode, 0);
    std::istringstream lines(result.output);
    for (const pt::ptime& t : dates) {
        // Stays 0 if the output is too short. No date in the list lies at second 0, so a missing
        // line shows as a failure.
        std::int64_t expected = 0;
        lines >> expected;
        SCOPED_TRACE(pt::to_simple_string(t));
        EXPECT_EQ(ptime_to_epoch_seconds(t), expected);
        // Python is given whole seconds only, so the milliseconds are added here; for the date in
        // 2024 that is 250.
        EXPECT_EQ(ptime_to_epoch_milliseconds(t), static_cast<std::uint64_t>(expected) * 1000 + millisecond_of(t));
        EXPECT_EQ(epoch_milliseconds_to_ptime(ptime_to_epoch_milliseconds(t)), t);
    }
}

// The two conversions treat times that are not after the epoch differently. The millisecond one
// throws, even for the epoch itself and the special values; the seconds one returns 0, so its
// caller cannot tell an early or invalid time from the epoch.
TEST(EpochTime, EdgesOfTheEpoch) {
    EXPECT_EQ(ptime_to_epoch_milliseconds(pt::ptime(gr::date(1970, 1, 1), pt::milliseconds(1))), 1u);
    for (pt::ptime t : {epoch(), pt::ptime(gr::date(1969, 12, 31)), pt::ptime(pt::not_a_date_time),
                        pt::ptime(pt::neg_infin), pt::ptime(pt::pos_infin)}) {
        SCOPED_TRACE(pt::to_simple_string(t));
        try {
            ptime_to_epoch_milliseconds(t);
            ADD_FAILURE() << "no exception";
        } catch (const qv::Exception& e) {
            EXPECT_STREQ(e.what(), "time must be greater than epoch");
        }
    }
    // One hour before the epoch gives 0, not -3600.
    EXPECT_EQ(ptime_to_epoch_seconds(pt::ptime(gr::date(1969, 12, 31), pt::hours(23))), 0);
    EXPECT_EQ(ptime_to_epoch_seconds(pt::ptime(pt::not_a_date_time)), 0);
    EXPECT_EQ(epoch_milliseconds_to_ptime(0), epoch());
    EXPECT_EQ(epoch_milliseconds_to_ptime(1500), epoch() + pt::milliseconds(1500));
    // A count too large for the calendar gives not_a_date_time instead of wrapping to some wrong
    // date.
    EXPECT_TRUE(epoch_milliseconds_to_ptime(~0ULL).is_not_a_date_time());
    // 1999999 microseconds become 1 second: the fraction is cut, not rounded.
    EXPECT_EQ(truncate_to_seconds(pt::ptime(gr::date(2024, 5, 1), pt::microseconds(1999999))),
              pt::ptime(gr::date(2024, 5, 1), pt::seconds(1)));
    EXPECT_TRUE(truncate_to_seconds(pt::ptime(pt::not_a_date_time)).is_not_a_date_time());
}

// The exact deadline cannot be known, so it is held between two clock readings taken around the
// call.
TEST(Deadline, NanosecondsAreCarriedIntoSeconds) {
    using namespace std::chrono;
    for (std::uint64_t ms : {0ULL, 1ULL, 999ULL, 1000ULL, 1999ULL, 86399999ULL, 123456789ULL}) {
        SCOPED_TRACE(ms);
        auto before = system_clock::now();
        ThreadTime deadline = deadline_in_milliseconds(ms);
        auto after = system_clock::now();
        EXPECT_GE(deadline.nanoseconds, 0);
        // The nanoseconds must stay below one second. If the clock's fraction is 0.5 s and 999 ms
        // are added, the sum of 1.499 s has to carry one second and leave 499000000.
        EXPECT_LT(deadline.nanoseconds, 1000000000);
        EXPECT_GE(deadline.timePoint(), time_point_cast<system_clock::duration>(before + milliseconds(ms)));
        EXPECT_LE(deadline.timePoint(), after + milliseconds(ms));
    }
    auto before = std::chrono::system_clock::now();
    ThreadTime deadline = deadline_in_seconds(90);
    EXPECT_GE(deadline.timePoint(), before + std::chrono::seconds(90));
    EXPECT_LT(deadline.timePoint(), before + std::chrono::seconds(91));

    struct Case {
        std::uint32_t ms;
        std::int32_t seconds, micros;
    };
    // The last row is the largest 32-bit input: 4294967295 ms split into 4294967 s and 295 ms,
    // which is 295000 microseconds.
    for (Case c : {Case{0, 0, 0}, Case{999, 0, 999000}, Case{1500, 1, 500000}, Case{4294967295u, 4294967, 295000}}) {
        TimeVal tv = milliseconds_to_timeval(c.ms);
        EXPECT_EQ(tv.seconds, c.seconds);
        EXPECT_EQ(tv.microseconds, c.micros);
    }
}

namespace {
// Switches the process's time zone for one scope.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        // The value is copied because setenv may invalidate the pointer from getenv. The flag
        // tells an unset variable from an empty one, so that the destructor removes what was not
        // there before. The environment belongs to the whole process: no other thread may use it
        // while it is being changed.
        if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ value; the destructor needs the same call after
        // restoring the old one.
        tzset();
    }
    ~ZoneGuard() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};
}  // namespace

// The offset is that of the given date, so summer and winter dates differ, and half-hour zones keep their half hour.
TEST(LocalTime, ToUtcUsesTheOffsetOfTheDate) {
    struct Case {
        const char* zone;
        pt::ptime local;
        pt::ptime utc;
    };
    const auto at = [](int y, int m, int d, int h, int min) { return pt::ptime(gr::date(y, m, d), pt::hours(h) + pt::minutes(min)); };
    // In these zone strings the sign is reversed: CET-1 is one hour ahead of UTC, so 12:00 becomes
    // 11:00 in January and 10:00 in July under summer time. NST3:30 is behind UTC, so 12:00
    // becomes 15:30, or 14:30 in summer. The IST row also steps back over the turn of the year. As
    // the strings carry their own rules, no time zone database is needed.
    const std::vector<Case> cases = {
        {"UTC0", at(2024, 7, 1, 12, 0), at(2024, 7, 1, 12, 0)},
        {"CET-1CEST,M3.5.0,M10.5.0/3", at(2024, 1, 15, 12, 0), at(2024, 1, 15, 11, 0)},
        {"CET-1CEST,M3.5.0,M10.5.0/3", at(2024, 7, 15, 12, 0), at(2024, 7, 15, 10, 0)},
        {"IST-5:30", at(2024, 1, 1, 0, 15), at(2023, 12, 31, 18, 45)},
        {"NST3:30NDT,M3.2.0,M11.1.0", at(2024, 1, 15, 12, 0), at(2024, 1, 15, 15, 30)},
        {"NST3:30NDT,M3.2.0,M11.1.0", at(2024, 7, 15, 12, 0), at(2024, 7, 15, 14, 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + pt::to_simple_string(c.local));
        // Must exist before the conversions below; it lives for one row, so the next row starts
        // from the original zone.
        ZoneGuard zone(c.zone);
        EXPECT_EQ(local_to_utc(c.local), c.utc);
        EXPECT_EQ(local_to_utc(c.local + pt::milliseconds(123)), c.utc + pt::milliseconds(123));
    }
    // Special values have no offset to apply and pass through unchanged.
    EXPECT_TRUE(local_to_utc(pt::ptime(pt::not_a_date_time)).is_not_a_date_time());
    EXPECT_EQ(local_to_utc(pt::ptime(pt::pos_infin)), pt::ptime(pt::pos_infin));
}

TEST(FromString, NumbersAndBadText) {
    EXPECT_EQ(from_string<std::int16_t>("32767"), 32767);
    struct Case {
        const char* text;
        std::int64_t i16, u16, i32, u32, i64;
    };
    // Text that is malformed or out of range gives 0, so a caller cannot tell it from a real zero.
    // Unsigned types accept a minus sign and wrap: "-1" reads as 65535 in 16 bits, and "-32768" in
    // 32 bits as 4294967296 - 32768 = 4294934528. Leading zeros do not count towards overflow, and
    // blanks are not skipped.
    const std::vector<Case> cases = {
        {"32767", 32767, 32767, 32767, 32767, 32767},
        {"32768", 0, 32768, 32768, 32768, 32768},
        {"-32768", -32768, 32768, -32768, 4294934528LL, -32768},
        {"-1", -1, 65535, -1, 4294967295LL, -1},
        {"+7", 7, 7, 7, 7, 7},
        {"65536", 0, 0, 65536, 65536, 65536},
        {"4294967296", 0, 0, 0, 0, 4294967296LL},
        {"9223372036854775808", 0, 0, 0, 0, 0},
        {"12x", 0, 0, 0, 0, 0},
        {" 1", 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0},
        {"-", 0, 0, 0, 0, 0},
        {"0x10", 0, 0, 0, 0, 0},
        {"00000000000000000000065535", 0, 65535, 65535, 65535, 65535},
    };
    // Bytes below '0' inside a long digit run once overflowed the 16-bit reading.
    const std::string junk("1, 2 ,x,\0\x05" "0000000000", 18);
    // The explicit length of 18 keeps the text going past its embedded null. The second text
    // starts at index 9, with the byte 5 directly before the zeros.
    for (const std::string& text : {junk, junk.substr(9)}) {
        EXPECT_EQ(from_string<std::int16_t>(text), 0);
        EXPECT_EQ(from_string<std::uint16_t>(text), 0);
        EXPECT_EQ(from_string<char16_t>(std::wstring(text.begin(), text.end())), 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string narrow = c.text;
        // The texts are plain ASCII, so widening character by character is exact and both forms
        // must give the same number.
        std::wstring wide(narrow.begin(), narrow.end());
        EXPECT_EQ(from_string<std::int16_t>(narrow), c.i16);
        EXPECT_EQ(from_string<std::uint16_t>(narrow), c.u16);
        // char16_t is read as a 16-bit number, not as a character.
        EXPECT_EQ(from_string<char16_t>(narrow), c.u16);
        EXPECT_EQ(from_string<std::int32_t>(narrow), c.i32);
        EXPECT_EQ(from_string<std::uint32_t>(narrow), c.u32);
        EXPECT_EQ(from_string<std::int64_t>(narrow), c.i64);
        EXPECT_EQ(from_string<std::int16_t>(wide), c.i16);
        EXPECT_EQ(from_string<std::uint16_t>(wide), c.u16);
        EXPECT_EQ(from_string<char16_t>(wide), c.u16);
        EXPECT_EQ(from_string<std::int32_t>(wide), c.i32);
        EXPECT_EQ(from_string<std::uint32_t>(wide), c.u32);
        EXPECT_EQ(from_string<std::int64_t>(wide), c.i64);
    }
}

TEST(FromString, FloatsAndBool) {
    struct Case {
        const char* text;
        double value;
    };
    // The whole text must form a number: "1e" and "2.5x" give 0, not the 1 or 2.5 that a prefix
    // would yield.
    for (Case c : {Case{"1.5", 1.5}, Case{"-2e3", -2000}, Case{"1e", 0}, Case{"1e+", 0}, Case{"1E-", 0},
                   Case{"2.5x", 0}, Case{"", 0}, Case{".25", 0.25}}) {
        SCOPED_TRACE(c.text);
        std::string narrow = c.text;
        std::wstring wide(narrow.begin(), narrow.end());
        EXPECT_DOUBLE_EQ(from_string<double>(narrow), c.value);
        EXPECT_FLOAT_EQ(from_string<float>(narrow), static_cast<float>(c.value));
        EXPECT_DOUBLE_EQ(from_string<double>(wide), c.value);
        EXPECT_FLOAT_EQ(from_string<float>(wide), static_cast<float>(c.value));
    }
    // The exact lowercase word is the one accepted spelling of true; other case, a trailing blank
    // or "1" gives false.
    for (auto [text, value] : std::map<std::string, bool>{
             {"true", true}, {"True", false}, {"TRUE", false}, {"1", false}, {"true ", false}, {"", false}}) {
        EXPECT_EQ(from_string<bool>(text), value) << text;
    }
}

TEST(Split, IntoVectorAndSet) {
    struct Case {
        const char* text;
        const char* separators;
        std::vector<std::string> vector;
        std::vector<std::string> set;
    };
    // Empty pieces are dropped, and each character of the separator text separates on its own: ";
    // " cuts at a semicolon and at a blank. The set merges duplicates and sorts by byte value, so
    // capitals come before small letters.
    const std::vector<Case> cases = {
        {"a,,b,", ",", {"a", "b"}, {"a", "b"}},
        {"b,a,b", ",", {"b", "a", "b"}, {"a", "b"}},
        {",,", ",", {}, {}},
        {"", ",", {}, {}},
        {"ab;a b", "; ", {"ab", "a", "b"}, {"a", "ab", "b"}},
        {"B,a,A", ",", {"B", "a", "A"}, {"A", "B", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The old content shows that split() replaces what a container holds instead of adding to
        // it.
        StringVector vector{"stale"};
        StringSet set{"stale"};
        EXPECT_EQ(split(c.text, vector, c.separators), c.vector.size());
        // The return value is the final size of the container, not the number of pieces: "b,a,b"
        // gives 3 for the vector but 2 for the set.
        EXPECT_EQ(split(c.text, set, c.separators, false), c.set.size());
        EXPECT_EQ(std::vector<std::string>(vector.begin(), vector.end()), c.vector);
        EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()), c.set);
    }
    // Blanks around an item are ignored here, unlike in from_string. The item x reads as 0, -1
    // wraps to 4294967295, and the repeated 3 is kept once.
    UnsignedSet values = parse_unsigned_set(" 3, 7 ,x,,3,-1");
    EXPECT_EQ(values, (UnsignedSet{3, 7, 0, 4294967295u}));
}

TEST(Bytes, SearchReverseAndHex) {
    struct Case {
        std::string data;
        std::string pattern;
        std::size_t position;  // data.size() when not found
    };
    for (const Case& c : std::vector<Case>{{"xxab", "ab", 2}, {"xa", "ab", 2}, {"ab", "ab", 0}, {"a", "ab", 1},
                                           {"abc", "", 0}, {"aab\0ab", std::string("\0a", 2), 3},
                                           {"abab", "ba", 1}, {"", "a", 0}}) {
        SCOPED_TRACE(c.data + "/" + c.pattern);
        auto* data = reinterpret_cast<const std::uint8_t*>(c.data.data());
        // A failed search returns the end of the data, so the difference equals the data's size:
        // "ab" is not in "xa", which gives 2. An empty pattern matches at the start.
        EXPECT_EQ(search_bytes(data, static_cast<std::uint32_t>(c.data.size()), c.pattern) - data, c.position);
    }
    for (auto [in, out] : std::map<std::string, std::string>{{"", ""}, {"a", "a"}, {"ab", "ba"}, {"abcde", "edcba"}}) {
        std::string bytes = in;
        reverse_bytes(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        EXPECT_EQ(bytes, out);
    }
    // A null pointer must be accepted even with a length that is not zero.
    reverse_bytes(nullptr, 5);

    int digits = 0;
    // hex_value() looks at the low byte alone, so 304 and -208 both count as 48, the character
    // '0', and give 0.
    for (int c = -300; c < 600; ++c) {
        int low = c & 0xFF;
        int expected = std::isxdigit(low) ? std::stoi(std::string(1, static_cast<char>(low)), nullptr, 16) : -1;
        EXPECT_EQ(hex_value(c), expected) << c;
        if (c >= 0 && c < 256 && is_hex_digit(c)) ++digits;
    }
    // Ten digits and six letters in each of two cases.
    EXPECT_EQ(digits, 22);
    // Unlike hex_value(), this check does not reduce its argument to a byte: 304 is no digit.
    EXPECT_FALSE(is_hex_digit('0' + 256));
    std::string chars;
    for (int v = 0; v < 16; ++v) chars += hex_char(v);
    EXPECT_EQ(chars, "0123456789ABCDEF");
}

TEST(FormatString, PrintfStyle) {
    EXPECT_EQ(format_string("%d-%s-%05.1f", 42, "x", 3.14159), "42-x-003.1");
    EXPECT_EQ(format_string(nullptr), "");
    EXPECT_EQ(format_string("%s", ""), "");
    // Long enough to show that the output is not cut at a small fixed buffer.
    std::string big(10000, 'z');
    EXPECT_EQ(format_string("<%s>", big.c_str()), "<" + big + ">");
}

TEST(Allocators, ContainersAndManagedObjects) {
    std::list<std::string, qv::memory::StdAllocator<std::string>> names;
    for (int i = 0; i < 100; ++i) names.push_back(std::to_string(i));
    EXPECT_EQ(names.size(), 100u);
    qv::memory::SysAllocator<int> sys;
    // A request for zero elements still gives a pointer that is not null, and it has to be handed
    // back like any other.
    int* empty = sys.allocate(0);
    EXPECT_NE(empty, nullptr);
    sys.deallocate(empty, 0);
    // The size in bytes of that many integers does not fit in size_t; the call must throw rather
    // than wrap to a small block.
    EXPECT_THROW(sys.allocate(~std::size_t{0}), std::bad_alloc);

    static int destroyed = 0;
    struct Thing : qv::memory::Managed<Thing, qv::memory::SysAllocator<Thing>> {
        virtual ~Thing() { ++destroyed; }
        std::string text = "x";
    };
    delete new Thing;
    delete[] new Thing[3];
    std::shared_ptr<Thing> shared(new Thing, qv::memory::deleter_t{});
    shared.reset();
    // One single object, three from the array and one through the shared pointer's deleter.
    EXPECT_EQ(destroyed, 5);
}
