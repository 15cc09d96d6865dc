#include <core/DateTime.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

namespace quarvel {
namespace core {
namespace {

using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

const char* const kJobFormat = "%Y-%m-%dT%H:%M:%S%F";
const char* const kKubernetesFormat = "%Y-%m-%dT%H:%M:%SZ";

const ptime kEpoch(date(1970, 1, 1));

ptime at(int y, int mo, int d, int h, int mi, int s, long us = 0)
{
   return ptime(date(y, mo, d), time_duration(h, mi, s) + microseconds(us));
}

TEST(DateTimeTest, FormatWritesFractionOnlyWhenNotZero)
{
   EXPECT_EQ("2019-03-05T14:07:09.250000",
             date_time::format(at(2019, 3, 5, 14, 7, 9, 250000), kJobFormat));
   EXPECT_EQ("2019-03-05T14:07:09", date_time::format(at(2019, 3, 5, 14, 7, 9), kJobFormat));
   EXPECT_EQ("05 Mar 2019 14:07:09",
             date_time::format(at(2019, 3, 5, 14, 7, 9, 999999), "%d %b %Y %H:%M:%S"));
}

TEST(DateTimeTest, ParseRoundTripsWhatFormatWrote)
{
   for (const ptime& time : {at(2019, 3, 5, 14, 7, 9, 250000), at(2019, 3, 5, 14, 7, 9),
                             at(2100, 12, 31, 23, 59, 59, 1), at(1969, 7, 20, 20, 17, 40)})
   {
      ptime read;
      ASSERT_TRUE(date_time::parseUtcTimeFromFormatString(date_time::format(time, kJobFormat),
                                                          kJobFormat, &read))
         << time;
      EXPECT_EQ(time, read);
   }
}

TEST(DateTimeTest, ParseFormatsOfTheSystem)
{
   const struct
   {
      const char* text;
      const char* format;
      ptime expected;
   } cases[] = {
      {"2019-03-05T14:07:09.250000", kJobFormat, at(2019, 3, 5, 14, 7, 9, 250000)},
      {"2019-03-05T14:07:09Z", kKubernetesFormat, at(2019, 3, 5, 14, 7, 9)},
      {"2041-06-01T00:00:00Z", kKubernetesFormat, at(2041, 6, 1, 0, 0, 0)},
   };
   for (const auto& c : cases)
   {
      ptime read;
      EXPECT_TRUE(date_time::parseUtcTimeFromFormatString(c.text, c.format, &read)) << c.text;
      EXPECT_EQ(c.expected, read) << c.text;
   }
}

TEST(DateTimeTest, ParseWithZoneConvertsToUtc)
{
   ptime read;
   ASSERT_TRUE(date_time::parseUtcTimeFromIsoString("2019-03-05 14:07:09 EST-05", &read));
   EXPECT_EQ(at(2019, 3, 5, 19, 7, 9), read);
}

TEST(DateTimeTest, ParseFailureLeavesOutputUntouched)
{
   const ptime before = at(2001, 2, 3, 4, 5, 6);
   const struct
   {
      const char* text;
      const char* format;
   } cases[] = {
      {"", kJobFormat},
      {"", kKubernetesFormat},
      {"", "%Y"},
      {"yesterday", kJobFormat},
      {"2019-13-05T14:07:09Z", kKubernetesFormat},
      {"2019-02-30T14:07:09Z", kKubernetesFormat},
   };
   for (const auto& c : cases)
   {
      ptime read = before;
      EXPECT_FALSE(date_time::parseUtcTimeFromFormatString(c.text, c.format, &read)) << c.text;
      EXPECT_EQ(before, read) << c.text;
   }
}

TEST(DateTimeTest, MillisecondsSinceEpochTruncatesTowardZero)
{
   const struct
   {
      ptime time;
      double ms;
   } cases[] = {
      {kEpoch + microseconds(1500), 1.0},
      {kEpoch - microseconds(1500), -1.0},
      {kEpoch, 0.0},
      {at(2100, 1, 1, 0, 0, 0), 4102444800000.0},
      {ptime(), 9223372036854776.0},
      {ptime(boost::posix_time::pos_infin), 9223372036854776.0},
      {ptime(boost::posix_time::neg_infin), -9223372036854776.0},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.ms, date_time::millisecondsSinceEpoch(c.time)) << c.time;

   EXPECT_DOUBLE_EQ(1.234, date_time::secondsSinceEpoch(kEpoch + microseconds(1234900)));
   EXPECT_EQ(86400000.0, date_time::millisecondsSinceEpoch(std::time_t(86400)));
   EXPECT_EQ(86400.0, date_time::secondsSinceEpoch(std::time_t(86400)));
}

TEST(DateTimeTest, NowIsCloseToTheSystemClock)
{
   const double before = static_cast<double>(std::time(nullptr));
   const double now = date_time::secondsSinceEpoch();
   const double after = static_cast<double>(std::time(nullptr)) + 1.0;
   EXPECT_LE(before, now);
   EXPECT_GE(after, now);
   const double ms = date_time::millisecondsSinceEpoch();
   EXPECT_EQ(std::trunc(ms), ms);
}

TEST(DateTimeTest, TimesFromCounts)
{
   EXPECT_EQ(at(1969, 12, 31, 23, 59, 59, 999000), date_time::timeFromMillisecondsSinceEpoch(-1));
   EXPECT_EQ(kEpoch + seconds(1), date_time::timeFromSecondsSinceEpoch(1.9));
   EXPECT_EQ(kEpoch - seconds(1), date_time::timeFromSecondsSinceEpoch(-1.9));

   // whole seconds are counted in 64 bits: times after 2038 and before 1901 come out right
   EXPECT_EQ(at(2038, 1, 19, 3, 14, 8), date_time::timeFromSecondsSinceEpoch(2147483648.0));
   EXPECT_EQ(at(2100, 1, 1, 0, 0, 0), date_time::timeFromSecondsSinceEpoch(4102444800.0));
   EXPECT_EQ(at(1901, 12, 13, 20, 45, 51), date_time::timeFromSecondsSinceEpoch(-2147483649.0));
   EXPECT_EQ(at(2100, 1, 1, 0, 0, 0, 1000),
             date_time::timeFromMillisecondsSinceEpoch(4102444800001LL));

   // counts beyond what a time point can hold
   EXPECT_TRUE(date_time::timeFromSecondsSinceEpoch(1e300).is_pos_infinity());
   EXPECT_TRUE(date_time::timeFromSecondsSinceEpoch(-1e300).is_neg_infinity());
   EXPECT_TRUE(date_time::timeFromSecondsSinceEpoch(std::nan("")).is_not_a_date_time());
   EXPECT_TRUE(date_time::timeFromMillisecondsSinceEpoch(INT64_MAX).is_pos_infinity());
   EXPECT_TRUE(date_time::timeFromMillisecondsSinceEpoch(INT64_MIN).is_neg_infinity());
}

TEST(DateTimeTest, MillisecondsAsString)
{
   EXPECT_EQ("01 Jan 1970 00:00:00", date_time::millisecondsSinceEpochAsString(0.0));
   EXPECT_EQ("01 Jan 1970 00:00:01", date_time::millisecondsSinceEpochAsString(1999.9));
   EXPECT_EQ(date_time::millisecondsSinceEpochAsString(1999),
             date_time::millisecondsSinceEpochAsString(1999.9));
   EXPECT_EQ("05 Mar 2019 14:07:09", date_time::millisecondsSinceEpochAsString(1551794829000.0));
}

TEST(DateTimeTest, UtcOffsetFollowsTheTimeZone)
{
   const char* saved = std::getenv("TZ");
   const std::string savedValue = saved ? saved : "";

   ::setenv("TZ", "UTC", 1);
   ::tzset();
   EXPECT_EQ(hours(0), date_time::getUtcOffset());
   EXPECT_EQ("+00:00", date_time::getUtcOffsetString());

   ::setenv("TZ", "EST5", 1);  // five hours west, no daylight saving
   ::tzset();
   EXPECT_EQ(hours(-5), date_time::getUtcOffset());
   EXPECT_EQ("-05:00", date_time::getUtcOffsetString());

   if (saved)
      ::setenv("TZ", savedValue.c_str(), 1);
   else
      ::unsetenv("TZ");
   ::tzset();
}

}  // namespace
}  // namespace core
}  // namespace quarvel
