/*
 * Converts between Boost date-times, counts since the epoch, compact time-stamps, socket time-outs
 * and absolute wait deadlines. Not-a-date-time is the usual mark of a failed conversion into a
 * date-time; ptime_to_epoch_milliseconds and local_to_utc throw instead. Time-stamp texts are cut
 * into fields and go through make_ptime, which checks the date. Both deadline functions add their
 * delay to the system clock in deadlineAfter.
 */
#include "corelib/utils/time.h"

#include <fmt/format.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <ctime>
#include <stdexcept>

#include "corelib/exception.h"
#include "corelib/utils/convert.h"

namespace qv::utils {

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {
constexpr std::int64_t kMicrosPerSecond = 1000000;

// Milliseconds from the epoch to the last representable millisecond (9999-12-31 23:59:59.999).
std::uint64_t maxEpochMilliseconds() {
    // 24 hours into the last day is the first moment out of range, so one millisecond less is the
    // limit. It is computed once, on first use.
    static const std::uint64_t value = static_cast<std::uint64_t>(
        (pt::ptime(gr::date(9999, 12, 31), pt::hours(24)) - epoch()).total_milliseconds() - 1);
    return value;
}

ThreadTime deadlineAfter(std::chrono::nanoseconds delay) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(now) + delay;
    // floor keeps the nanoseconds between 0 and 999999999 even for a total before the epoch: -0.3
    // s becomes -1 s and 700000000 ns.
    auto secs = std::chrono::floor<std::chrono::seconds>(total);
    return ThreadTime{secs.count(), static_cast<std::int32_t>((total - secs).count())};
}
}  // namespace

pt::ptime epoch() { return pt::ptime(gr::date(1970, 1, 1)); }

std::uint64_t ptime_to_epoch_milliseconds(const pt::ptime& time) {
    // Special values are refused as well: none of them names a moment after the epoch.
    if (time.is_special() || !(time > epoch())) QV_THROW("time must be greater than epoch");
    // Parts of a millisecond are cut off: 1999 microseconds after the epoch give 1, and a time
    // less than a millisecond after it gives 0.
    return static_cast<std::uint64_t>((time - epoch()).total_microseconds() / 1000);
}

pt::ptime epoch_milliseconds_to_ptime(std::uint64_t milliseconds) {
    // This test must come before the cast: a count that passes it fits the signed type and the
    // calendar.
    if (milliseconds > maxEpochMilliseconds()) return pt::ptime(pt::not_a_date_time);
    auto ms = static_cast<std::int64_t>(milliseconds);
    return epoch() + pt::seconds(ms / 1000) + pt::microseconds((ms % 1000) * 1000);
}

pt::ptime make_ptime(std::uint16_t year, std::uint16_t month, std::uint16_t day, std::uint16_t hour,
                     std::uint16_t minute, std::uint16_t second, std::uint16_t millisecond) {
    // The date constructor throws for a day such as 30 February; the handler turns that into
    // not-a-date-time.
    try {
        gr::date date(year, month, day);
        // The time of day is one 64-bit duration, so it cannot overflow and may exceed a day: hour
        // 25 on 1 January gives 01:00 on 2 January.
        std::int64_t micros =
            (static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 + second) *
                kMicrosPerSecond +
            static_cast<std::int64_t>(millisecond) * 1000;
        return pt::ptime(date, pt::microseconds(micros));
    } catch (const std::exception&) {
        return pt::ptime(pt::not_a_date_time);
    }
}

std::int64_t ptime_to_epoch_seconds(const pt::ptime& time) {
    if (time.is_not_a_date_time()) return 0;
    gr::date date = time.date();
    std::int64_t y = date.year();
    if (y < 1970) return 0;
    static constexpr std::int64_t kMonthDays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    std::int64_t m = date.month() - 1;
    // The leap day of a year counts from March on, so January and February use the year before for
    // the leap terms.
    std::int64_t f = m >= 2 ? y : y - 1;
    // For 2024-03-01: 365 * 54 = 19710, plus 59 for the months, plus 14 - 1 + 1 leap days, plus 1
    // - 1 for the day, gives 19783 days.
    std::int64_t days = 365 * (y - 1970) + kMonthDays[m] + (f - 1968) / 4 - (f - 1900) / 100 + (f - 1600) / 400 +
                        date.day() - 1;
    pt::time_duration tod = time.time_of_day();
    return ((days * 24 + tod.hours()) * 60 + tod.minutes()) * 60 + tod.seconds();
}

pt::ptime truncate_to_seconds(const pt::ptime& time) {
    // Special values have no usable date or time of day and go back unchanged.
    if (time.is_special()) return time;
    return pt::ptime(time.date(), pt::seconds(time.time_of_day().total_seconds()));
}

pt::ptime local_to_utc(const pt::ptime& localTime) {
    if (localTime.is_special()) return localTime;
    gr::date date = localTime.date();
    pt::time_duration tod = localTime.time_of_day();
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0. mktime reads these fields in the local
    // zone of the process.
    fields.tm_year = date.year() - 1900;
    fields.tm_mon = date.month() - 1;
    fields.tm_mday = date.day();
    fields.tm_hour = static_cast<int>(tod.hours());
    fields.tm_min = static_cast<int>(tod.minutes());
    fields.tm_sec = static_cast<int>(tod.seconds());
    // Let the zone rules decide whether daylight saving was in force on that date.
    fields.tm_isdst = -1;
    std::time_t utc = std::mktime(&fields);
    // mktime returns -1 both on failure and for the second just before the epoch; the date test
    // lets -1 pass on 31 December 1969.
    if (utc == static_cast<std::time_t>(-1) && !(fields.tm_year == 69 && fields.tm_mon == 11 && fields.tm_mday == 31))
        throw std::runtime_error("could not convert calendar time to UTC time");
    // std::tm holds whole seconds, so the fraction bypasses mktime and is added again here.
    std::int64_t fraction = tod.total_microseconds() % kMicrosPerSecond;
    return epoch() + pt::seconds(static_cast<std::int64_t>(utc)) + pt::microseconds(fraction);
}

TimeVal milliseconds_to_timeval(std::uint32_t milliseconds) {
    // 1500 gives 1 second and 500000 microseconds.
    return TimeVal{static_cast<std::int32_t>(milliseconds / 1000),
                   static_cast<std::int32_t>((milliseconds % 1000) * 1000)};
}

ThreadTime deadline_in_milliseconds(std::uint64_t milliseconds) {
    return deadlineAfter(std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds)));
}

ThreadTime deadline_in_seconds(std::uint64_t seconds) {
    return deadlineAfter(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// Positive and negative infinity count as valid here; the functions that read fields test
// is_special where that matters.
bool is_valid_time(const pt::ptime& time) { return !time.is_not_a_date_time(); }

std::uint32_t millisecond_of(const pt::ptime& time) {
    if (time.is_special()) return 0;
    // Evaluated from left to right: a time ending in 1.234567 s leaves 234567 microseconds, then
    // 234.
    return static_cast<std::uint32_t>(time.time_of_day().total_microseconds() % kMicrosPerSecond / 1000);
}

std::string ptime_to_timestamp(const pt::ptime& time) {
    if (time.is_not_a_date_time()) return {};
    gr::date date = time.date();
    pt::time_duration tod = time.time_of_day();
    int year = date.year(), month = date.month(), day = date.day();
    auto hour = tod.hours(), minute = tod.minutes(), second = tod.seconds();
    std::uint32_t millis = millisecond_of(time);
    // The milliseconds are a plain number, not a decimal fraction: 5 ms is written as ".5", and
    // timestamp_to_ptime reads that back as 5 ms.
    if (millis != 0)
        return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.{}", year, month, day, hour, minute, second, millis);
    return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", year, month, day, hour, minute, second);
}

pt::ptime timestamp_to_ptime(std::string_view text) {
    // 14 digits, or up to 18 characters with the dot and three digits of milliseconds.
    if (text.size() < 14 || text.size() > 18) return pt::ptime(pt::not_a_date_time);
    // Bad text in a field converts to 0. A month or day of 0 is then refused by make_ptime, but an
    // hour of 0 is accepted.
    auto field = [&](std::size_t from, std::size_t count) {
        return static_cast<std::uint16_t>(from_string<std::uint32_t>(text.substr(from, count)));
    };
    std::uint16_t millis = 0;
    // Without a dot in this place, characters after the seconds are ignored.
    if (text.size() >= 15 && text[14] == '.') millis = field(15, std::string_view::npos);
    return make_ptime(field(0, 4), field(4, 2), field(6, 2), field(8, 2), field(10, 2), field(12, 2), millis);
}

}  // namespace qv::utils
