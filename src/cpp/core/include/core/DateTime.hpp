/*
 * DateTime.hpp
 *
 * Time helpers: writing and reading time stamps by format string, counts since the Unix epoch
 * and the local offset from UTC. Every time point here is UTC.
 */

#ifndef QUARVEL_CORE_DATE_TIME_HPP
#define QUARVEL_CORE_DATE_TIME_HPP

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace quarvel {
namespace core {
namespace date_time {

// The text of `time` written through a Boost.DateTime time facet with `format`.
std::string format(const boost::posix_time::ptime& time, const std::string& format);

// The time `ms` milliseconds after the epoch as "%d %b %Y %H:%M:%S".
std::string millisecondsSinceEpochAsString(double ms);

// Reads a time by `format`. True and `*pTime` set on success; false and `*pTime` untouched
// otherwise. A time zone read by "%ZP" is converted to UTC. Never throws for bad text.
// Texts of the Kubernetes form "%Y-%m-%dT%H:%M:%SZ" are read without building a stream and a
// locale; whatever that quick reading does not accept goes to the general reader.
bool parseUtcTimeFromFormatString(const std::string& text,
                                  const std::string& format,
                                  boost::posix_time::ptime* pTime);

// As parseUtcTimeFromFormatString with "%Y-%m-%d %H:%M:%S %ZP".
bool parseUtcTimeFromIsoString(const std::string& text, boost::posix_time::ptime* pTime);

double millisecondsSinceEpoch(std::time_t time);
double secondsSinceEpoch(std::time_t time);

// Whole milliseconds (truncated toward zero) from the epoch to `time`; special values give
// +/-9223372036854776.0.
double millisecondsSinceEpoch(const boost::posix_time::ptime& time);
double secondsSinceEpoch(const boost::posix_time::ptime& time);

// Now. Throw std::runtime_error when the clock cannot be broken down to UTC.
double millisecondsSinceEpoch();
double secondsSinceEpoch();

// The epoch plus the whole seconds of `seconds` (truncated toward zero), counted in 64 bits.
// A count beyond the years 1400 to 9999 gives +/-infinity, and NaN gives not-a-date-time.
boost::posix_time::ptime timeFromSecondsSinceEpoch(double seconds);

// The epoch plus `ms` milliseconds.
boost::posix_time::ptime timeFromMillisecondsSinceEpoch(std::int64_t ms);

// Local time now minus UTC now, at one-second resolution; and its text as "%+%H:%M".
boost::posix_time::time_duration getUtcOffset();
std::string getUtcOffsetString();

// `duration` as a duration of the monotonic clock, for a wait that lasts a time whatever the
// system clock does (a steady timer): a negative one and not-a-date-time give zero, and one beyond
// what the clock can count (+infinity) the longest.
std::chrono::steady_clock::duration toSteadyDuration(const boost::posix_time::time_duration& duration);

}  // namespace date_time
}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_DATE_TIME_HPP
