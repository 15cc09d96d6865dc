/*
 * DateTime.cpp
 */

#include <core/DateTime.hpp>

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace quarvel {
namespace core {
namespace date_time {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

namespace {

// The millisecond count that a special time value gives.
constexpr double kSpecialMilliseconds = 9223372036854776.0;

// Counts since the epoch outside these bounds lie before 1400-01-01 or after 9999-12-31, which a
// time point cannot hold.
constexpr std::int64_t kMinSeconds = -17987443200LL;   // 1400-01-01 00:00:00
constexpr std::int64_t kMaxSeconds = 253402300799LL;   // 9999-12-31 23:59:59

const ptime& epoch()
{
   static const ptime s_epoch(boost::gregorian::date(1970, 1, 1));
   return s_epoch;
}

const char* const kClockError = "could not convert calendar time to UTC time";

ptime utcTimeFromTm(const std::tm& tm, long microseconds)
{
   boost::gregorian::date date(static_cast<unsigned short>(tm.tm_year + 1900),
                               static_cast<unsigned short>(tm.tm_mon + 1),
                               static_cast<unsigned short>(tm.tm_mday));
   time_duration timeOfDay(tm.tm_hour, tm.tm_min, tm.tm_sec);
   return ptime(date, timeOfDay + boost::posix_time::microseconds(microseconds));
}

// Appends `value` in decimal, zero-padded on the left to `width` digits.
void appendPadded(std::int64_t value, int width, std::string* out)
{
   char digits[24];
   int count = 0;
   do
   {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
   } while (value > 0 && count < static_cast<int>(sizeof(digits)));
   for (int i = count; i < width; ++i)
      out->push_back('0');
   while (count > 0)
      out->push_back(digits[--count]);
}

// Writes an ordinary time by a format made only of literal text and the conversions %Y, %m, %d,
// %H, %M, %S, %f and %F, exactly as the time facet would, without building a stream and a facet.
// False, with *out unspecified, for a special time or any other format.
bool formatPlain(const ptime& time, const std::string& format, std::string* out)
{
   if (time.is_special())
      return false;

   // The facet takes the format as a C string: it ends at the first null byte.
   const std::size_t end = std::min(format.find('\0'), format.size());

   const boost::gregorian::date::ymd_type ymd = time.date().year_month_day();
   const time_duration timeOfDay = time.time_of_day();
   const std::int64_t fraction = std::abs(static_cast<std::int64_t>(timeOfDay.fractional_seconds()));
   const int fractionDigits = time_duration::num_fractional_digits();

   out->reserve(end + 16);
   for (std::size_t i = 0; i < end; ++i)
   {
      const char c = format[i];
      if (c != '%')
      {
         out->push_back(c);
         continue;
      }
      if (++i == end)
         return false;
      switch (format[i])
      {
         case 'Y':
            appendPadded(ymd.year, 4, out);
            break;
         case 'm':
            appendPadded(ymd.month, 2, out);
            break;
         case 'd':
            appendPadded(ymd.day, 2, out);
            break;
         case 'H':
            appendPadded(timeOfDay.hours(), 2, out);
            break;
         case 'M':
            appendPadded(timeOfDay.minutes(), 2, out);
            break;
         case 'S':
            appendPadded(timeOfDay.seconds(), 2, out);
            break;
         case 'f':
            appendPadded(fraction, fractionDigits, out);
            break;
         case 'F':
            // Nothing for a whole second; otherwise the global locale's decimal point, which the
            // facet's stream would have, and the digits.
            if (fraction != 0)
            {
               const char point = std::use_facet<std::numpunct<char>>(std::locale()).decimal_point();
               // The facet puts the point into its format, where a '%' would start a conversion.
               if (point == '%')
                  return false;
               out->push_back(point);
               appendPadded(fraction, fractionDigits, out);
            }
            break;
         default:
            return false;
      }
   }
   return true;
}

}  // anonymous namespace

std::string format(const ptime& time, const std::string& format)
{
   std::string text;
   if (formatPlain(time, format, &text))
      return text;

   // the locale takes ownership of the facet
   auto* facet = new boost::posix_time::time_facet();
   facet->format(format.c_str());

   std::ostringstream out;
   out.imbue(std::locale(out.getloc(), facet));
   out << time;
   return out.str();
}

std::string millisecondsSinceEpochAsString(double ms)
{
   std::int64_t count;
   if (std::isnan(ms))
      count = 0;
   else if (ms >= 9.2e18)
      count = std::numeric_limits<std::int64_t>::max();
   else if (ms <= -9.2e18)
      count = std::numeric_limits<std::int64_t>::min();
   else
      count = static_cast<std::int64_t>(ms);
   return format(timeFromMillisecondsSinceEpoch(count), "%d %b %Y %H:%M:%S");
}

namespace {

// The form of every time stamp in Kubernetes objects and events.
const char kKubernetesFormat[] = "%Y-%m-%dT%H:%M:%SZ";

// Reads `count` decimal digits at `text`; false when one of them is not a digit.
bool readDigits(const char* text, int count, int* value)
{
   int result = 0;
   for (int i = 0; i < count; ++i)
   {
      if (text[i] < '0' || text[i] > '9')
         return false;
      result = result * 10 + (text[i] - '0');
   }
   *value = result;
   return true;
}

// Reads a text of exactly the fixed Kubernetes form "YYYY-MM-DDTHH:MM:SSZ" (what follows it is not
// examined) without building a stream, a locale and a facet. False for anything else, also for a
// text that the general reader might still accept or refuse: that text goes to the general reader.
bool parseKubernetesTime(const std::string& text, ptime* pTime)
{
   if (text.size() < 20)
      return false;
   const char* t = text.data();
   if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
      return false;

   int year, month, day, hour, minute, second;
   if (!readDigits(t, 4, &year) || !readDigits(t + 5, 2, &month) || !readDigits(t + 8, 2, &day) ||
       !readDigits(t + 11, 2, &hour) || !readDigits(t + 14, 2, &minute) ||
       !readDigits(t + 17, 2, &second))
   {
      return false;
   }

   // Only what the calendar surely holds; the rest (out-of-range fields included) is left to the
   // general reader, which decides as it always has.
   if (year < 1400 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
      return false;
   if (day > boost::gregorian::gregorian_calendar::end_of_month_day(
                static_cast<unsigned short>(year), static_cast<unsigned short>(month)))
      return false;

   *pTime = ptime(boost::gregorian::date(static_cast<unsigned short>(year),
                                         static_cast<unsigned short>(month),
                                         static_cast<unsigned short>(day)),
                  time_duration(hour, minute, second));
   return true;
}

}  // anonymous namespace

bool parseUtcTimeFromFormatString(const std::string& text, const std::string& format, ptime* pTime)
{
   if (format == kKubernetesFormat)
   {
      ptime time;
      if (parseKubernetesTime(text, &time))
      {
         if (pTime != nullptr)
            *pTime = time;
         return true;
      }
   }

   try
   {
      // the locale takes ownership of the facet
      auto* facet = new boost::local_time::local_time_input_facet(format);

      std::stringstream stream(text, std::ios_base::in | std::ios_base::out);
      stream.imbue(std::locale(stream.getloc(), facet));

      boost::local_time::local_date_time read(boost::posix_time::not_a_date_time);
      stream >> read;
      if (stream.fail() || stream.bad())
         return false;

      const ptime utc = read.utc_time();
      if (pTime != nullptr)
         *pTime = utc;
      return true;
   }
   catch (...)
   {
      return false;
   }
}

bool parseUtcTimeFromIsoString(const std::string& text, ptime* pTime)
{
   return parseUtcTimeFromFormatString(text, "%Y-%m-%d %H:%M:%S %ZP", pTime);
}

double millisecondsSinceEpoch(std::time_t time)
{
   return std::difftime(time, 0) * 1000.0;
}

double secondsSinceEpoch(std::time_t time)
{
   return millisecondsSinceEpoch(time) / 1000.0;
}

double millisecondsSinceEpoch(const ptime& time)
{
   if (time.is_special())
   {
      if (time.is_neg_infinity())
         return -kSpecialMilliseconds;
      return kSpecialMilliseconds;
   }

   const time_duration sinceEpoch = time - epoch();
   // integer division truncates toward zero
   return static_cast<double>(sinceEpoch.total_microseconds() / 1000);
}

double secondsSinceEpoch(const ptime& time)
{
   return millisecondsSinceEpoch(time) / 1000.0;
}

std::chrono::steady_clock::duration toSteadyDuration(const boost::posix_time::time_duration& duration)
{
   typedef std::chrono::steady_clock::duration Duration;
   if (duration.is_pos_infinity())
      return Duration::max();
   if (duration.is_special() || duration.is_negative())
      return Duration::zero();
   const std::int64_t microseconds = duration.total_microseconds();
   if (microseconds > std::chrono::duration_cast<std::chrono::microseconds>(Duration::max()).count())
      return Duration::max();
   return std::chrono::microseconds(microseconds);
}

double millisecondsSinceEpoch()
{
   struct timeval tv;
   ::gettimeofday(&tv, nullptr);

   std::time_t seconds = tv.tv_sec;
   std::tm tm;
   if (::gmtime_r(&seconds, &tm) == nullptr)
      throw std::runtime_error(kClockError);

   return millisecondsSinceEpoch(utcTimeFromTm(tm, static_cast<long>(tv.tv_usec)));
}

double secondsSinceEpoch()
{
   return millisecondsSinceEpoch() / 1000.0;
}

ptime timeFromSecondsSinceEpoch(double seconds)
{
   if (std::isnan(seconds))
      return ptime(boost::posix_time::not_a_date_time);
   // whole seconds, counted in 64 bits so that times after 2038 are kept
   const double whole = std::trunc(seconds);
   if (whole > static_cast<double>(kMaxSeconds))
      return ptime(boost::posix_time::pos_infin);
   if (whole < static_cast<double>(kMinSeconds))
      return ptime(boost::posix_time::neg_infin);
   return epoch() + boost::posix_time::seconds(static_cast<std::int64_t>(whole));
}

ptime timeFromMillisecondsSinceEpoch(std::int64_t ms)
{
   // beyond the representable years the microsecond count would overflow
   if (ms > kMaxSeconds * 1000 + 999)
      return ptime(boost::posix_time::pos_infin);
   if (ms < kMinSeconds * 1000)
      return ptime(boost::posix_time::neg_infin);
   return epoch() + boost::posix_time::microseconds(ms * 1000);
}

time_duration getUtcOffset()
{
   std::time_t now = std::time(nullptr);
   std::tm tm;
   if (::gmtime_r(&now, &tm) == nullptr)
      throw std::runtime_error(kClockError);

   const ptime utc = utcTimeFromTm(tm, 0);
   const ptime local = boost::date_time::c_local_adjustor<ptime>::utc_to_local(utc);
   return local - utc;
}

std::string getUtcOffsetString()
{
   // the locale takes ownership of the facet
   auto* facet = new boost::posix_time::time_facet();
   facet->time_duration_format("%+%H:%M");

   std::ostringstream out;
   out.imbue(std::locale(out.getloc(), facet));
   out << getUtcOffset();
   return out.str();
}

}  // namespace date_time
}  // namespace core
}  // namespace quarvel
