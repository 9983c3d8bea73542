#pragma once
// Date-time conversions of the base library. Date-times are Boost ptime values; the epoch is 1970-01-01 00:00:00.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::utils {

// Absolute deadline of a timed wait: whole seconds and nanoseconds since the epoch (UTC).
struct ThreadTime {
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0;

    std::chrono::system_clock::time_point timePoint() const {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                            std::chrono::nanoseconds(nanoseconds)));
    }
};

// Socket time-out pair: whole seconds, then microseconds, 32 bits each.
struct TimeVal {
    std::int32_t seconds = 0;
    std::int32_t microseconds = 0;
};
static_assert(sizeof(TimeVal) == 8);

boost::posix_time::ptime epoch();

// Throws qv::Exception "time must be greater than epoch" for any time not after the epoch.
std::uint64_t ptime_to_epoch_milliseconds(const boost::posix_time::ptime& time);
// Not-a-date-time when the result would leave the calendar's range.
boost::posix_time::ptime epoch_milliseconds_to_ptime(std::uint64_t milliseconds);
// Not-a-date-time for an invalid date; hours, minutes and seconds are not checked and run over into later days.
boost::posix_time::ptime make_ptime(std::uint16_t year, std::uint16_t month, std::uint16_t day, std::uint16_t hour,
                                    std::uint16_t minute, std::uint16_t second, std::uint16_t millisecond);
// Whole seconds since the epoch, the time taken as UTC; 0 for not-a-date-time and years before 1970.
std::int64_t ptime_to_epoch_seconds(const boost::posix_time::ptime& time);
boost::posix_time::ptime truncate_to_seconds(const boost::posix_time::ptime& time);
// The same moment in UTC, with the local zone's offset in force at that date (daylight saving included).
boost::posix_time::ptime local_to_utc(const boost::posix_time::ptime& localTime);
TimeVal milliseconds_to_timeval(std::uint32_t milliseconds);
ThreadTime deadline_in_milliseconds(std::uint64_t milliseconds);
ThreadTime deadline_in_seconds(std::uint64_t seconds);
bool is_valid_time(const boost::posix_time::ptime& time);
std::uint32_t millisecond_of(const boost::posix_time::ptime& time);

// Compact time-stamp "YYYYMMDDhhmmss" with ".millis" (no leading zeros) when the milliseconds are not 0.
std::string ptime_to_timestamp(const boost::posix_time::ptime& time);
// Not-a-date-time for a text of the wrong length or an invalid date.
boost::posix_time::ptime timestamp_to_ptime(std::string_view text);

}  // namespace qv::utils
