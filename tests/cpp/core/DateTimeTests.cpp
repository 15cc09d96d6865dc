/*
 * Tests of the date_time helpers. Output from format() is checked against a fresh Boost time facet
 * over a generated set of sample times, and the quick Kubernetes reader is checked against Boost's
 * input facet. Parsing is round-tripped through format(). The remaining tests pin down the
 * conversions to and from epoch counts, the steady-clock durations, and the UTC offset under a
 * changed TZ.
 */
#include <core/DateTime.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <sstream>
#include <vector>

#include <boost/date_time/local_time/local_time.hpp>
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

// As the tests below show, %F writes the decimal point and the fraction only when the microseconds
// are not zero.
const char* const kJobFormat = "%Y-%m-%dT%H:%M:%S%F";
const char* const kKubernetesFormat = "%Y-%m-%dT%H:%M:%SZ";

// The Unix epoch, the base of every count conversion below.
const ptime kEpoch(date(1970, 1, 1));

// Builds a time with a microsecond part, for example at(2019, 3, 5, 14, 7, 9, 250000) for
// 14:07:09.25.
ptime at(int y, int mo, int d, int h, int mi, int s, long us = 0)
{
   return ptime(date(y, mo, d), time_duration(h, mi, s) + microseconds(us));
}

TEST(DateTimeTest, FormatWritesFractionOnlyWhenNotZero)
{
   EXPECT_EQ("2019-03-05T14:07:09.250000",
             date_time::format(at(2019, 3, 5, 14, 7, 9, 250000), kJobFormat));
   EXPECT_EQ("2019-03-05T14:07:09", date_time::format(at(2019, 3, 5, 14, 7, 9), kJobFormat));
   // With no %F the 999999 microseconds are dropped, not rounded up to the next second.
   EXPECT_EQ("05 Mar 2019 14:07:09",
             date_time::format(at(2019, 3, 5, 14, 7, 9, 999999), "%d %b %Y %H:%M:%S"));
}

// What a fresh time facet writes for the time: the general form that format() must match.
std::string facetFormat(const ptime& time, const std::string& format)
{
   // The locale built below takes over the facet made with new, so it is not deleted here.
   auto* facet = new boost::posix_time::time_facet();
   facet->format(format.c_str());
   std::ostringstream out;
   out.imbue(std::locale(out.getloc(), facet));
   // Special values go through the facet as well, so they are compared too.
   out << time;
   return out.str();
}

// Times across the calendar's range, the ends of a day and of a second, a sample of
// pseudo-random microsecond counts, and the special values.
std::vector<ptime> formatSampleTimes()
{
   // Six days times three clock times times eight fractions gives 144 times, and the dates span
   // the Gregorian range that Boost accepts.
   std::vector<ptime> times;
   for (const date& day : {date(1400, 1, 1), date(1899, 12, 31), date(1970, 1, 1), date(2000, 2, 29),
                           date(2024, 2, 29), date(9999, 12, 31)})
   {
      for (const time_duration& clock : {time_duration(0, 0, 0), time_duration(12, 34, 56), time_duration(23, 59, 59)})
      {
         for (long us : {0L, 1L, 7L, 10L, 100000L, 250000L, 500000L, 999999L})
            times.push_back(ptime(day, clock + microseconds(us)));
      }
   }
   // A fixed seed makes the random sample the same on every run.
   std::uint64_t state = 0x2545F4914F6CDD1DULL;
   const std::int64_t span = (ptime(date(9999, 12, 31)) - ptime(date(1400, 1, 1))).total_microseconds();
   for (int i = 0; i < 200; ++i)
   {
      // A linear congruential step; the unsigned arithmetic wraps modulo 2^64.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The modulo keeps each offset below span, so every sample falls from the first day's
      // midnight up to just before the last day's midnight.
      times.push_back(ptime(date(1400, 1, 1)) + microseconds(static_cast<std::int64_t>((state >> 1) % span)));
   }
   times.push_back(ptime(boost::posix_time::not_a_date_time));
   times.push_back(ptime(boost::posix_time::pos_infin));
   times.push_back(ptime(boost::posix_time::neg_infin));
   return times;
}

// There are 347 sample times, and ASSERT stops at the first mismatch instead of reporting one
// failure per pair.
TEST(DateTimeTest, FormatAgreesWithTheTimeFacet)
{
   // The job and cluster formats, other mixes of the common conversions, and formats that only a
   // facet handles (names, %s, %T, a literal percent sign, a cut at a null byte, a trailing %).
   const std::string formats[] = {
      kJobFormat, kKubernetesFormat, "%Y%m%d%H%M%S", "%H:%M:%S.%f", "%F%f%F", "", "no conversions",
      "%Y-%m-%dT%H:%M:%S%FZ", "%d %b %Y %H:%M:%S", "%a %B %j", "%s", "%T", "%Y-%m-%d %H:%M:%S %ZP", "%%F", "100%",
      std::string("%Y\0%m", 5),
   };
   for (const ptime& time : formatSampleTimes())
   {
      for (const std::string& format : formats)
         ASSERT_EQ(facetFormat(time, format), date_time::format(time, format)) << time << " by " << format;
   }
   // Special values are written as their names whatever the format.
   EXPECT_EQ("not-a-date-time", date_time::format(ptime(), kJobFormat));
   EXPECT_EQ("+infinity", date_time::format(ptime(boost::posix_time::pos_infin), kJobFormat));
   // At 1 microsecond both %F and %f keep all six digits.
   EXPECT_EQ("1400-01-01T00:00:00.000001 000001", date_time::format(at(1400, 1, 1, 0, 0, 0, 1), "%Y-%m-%dT%H:%M:%S%F %f"));
}

// A decimal comma, as some locales have.
struct DecimalComma : std::numpunct<char>
{
   char do_decimal_point() const override { return ','; }
};

TEST(DateTimeTest, FormatFractionTakesTheGlobalDecimalPoint)
{
   // The DecimalComma facet made with new is owned by the new global locale; the previous locale
   // is kept so it can be restored.
   const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new DecimalComma));
   const ptime time = at(2019, 3, 5, 14, 7, 9, 250000);
   const std::string written = date_time::format(time, kJobFormat);
   const std::string expected = facetFormat(time, kJobFormat);
   // The previous locale is restored before the checks, so the later tests run in it.
   std::locale::global(previous);
   EXPECT_EQ("2019-03-05T14:07:09,250000", written);
   EXPECT_EQ(expected, written);
}

TEST(DateTimeTest, ParseRoundTripsWhatFormatWrote)
{
   // The times include a single microsecond, a whole second, and a time before the epoch.
   for (const ptime& time : {at(2019, 3, 5, 14, 7, 9, 250000), at(2019, 3, 5, 14, 7, 9),
                             at(2100, 12, 31, 23, 59, 59, 1), at(1969, 7, 20, 20, 17, 40)})
   {
      ptime read;
      // Writing with format() and reading back with the same format must give the same time.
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

// What Boost.DateTime's own reader makes of a text, read the long way round.
bool readWithBoostFacet(const std::string& text, const std::string& format, ptime* time)
{
   // Any exception from the facet or the stream counts as a failed read.
   try
   {
      std::stringstream stream(text, std::ios_base::in | std::ios_base::out);
      // The stream owns the input facet; reading into a local_date_time and then taking utc_time()
      // gives the UTC time.
      stream.imbue(std::locale(stream.getloc(), new boost::local_time::local_time_input_facet(format)));
      boost::local_time::local_date_time read(boost::posix_time::not_a_date_time);
      stream >> read;
      if (stream.fail() || stream.bad())
         return false;
      *time = read.utc_time();
      return true;
   }
   catch (...)
   {
      return false;
   }
}

// Each reader starts from the same untouched value, so the check also covers what each leaves
// behind when a read fails.
TEST(DateTimeTest, KubernetesStampsReadAsBoostReadsThem)
{
   // The Kubernetes form has a quick reader of its own; it must agree with Boost's reader on
   // every text, those it leaves to the general reader included.
   const char* const texts[] = {
      "2019-03-05T14:07:09Z",  "1970-01-01T00:00:00Z",     "2024-02-29T23:59:59Z",
      "2023-02-29T12:00:00Z",  "2019-04-31T00:00:00Z",     "2019-12-31T23:59:59Zmore",
      "1400-01-01T00:00:00Z",  "9999-12-31T23:59:59Z",     "1399-12-31T23:59:59Z",
      "2019-03-05T24:00:00Z",  "2019-03-05T14:60:00Z",     "2019-03-05T14:07:60Z",
      "2019-00-05T14:07:09Z",  "2019-03-00T14:07:09Z",     "2019-3-05T14:07:09Z",
      "2019-03-05 14:07:09Z",  "2019-03-05T14:07:09",      "2019-03-05T14:07:0Z",
      "20190305T140709Z",      "2019-03-05T14:07:09.123Z", "x019-03-05T14:07:09Z",
      "",
   };
   for (const char* text : texts)
   {
      const ptime untouched = at(2001, 2, 3, 4, 5, 6);
      ptime quick = untouched, general = untouched;
      const bool quickRead = date_time::parseUtcTimeFromFormatString(text, kKubernetesFormat, &quick);
      const bool generalRead = readWithBoostFacet(text, kKubernetesFormat, &general);
      EXPECT_EQ(generalRead, quickRead) << text;
      EXPECT_EQ(general, quick) << text;
   }
}

TEST(DateTimeTest, ParseWithZoneConvertsToUtc)
{
   ptime read;
   // 14:07 at five hours west of UTC is 19:07 UTC.
   ASSERT_TRUE(date_time::parseUtcTimeFromIsoString("2019-03-05 14:07:09 EST-05", &read));
   EXPECT_EQ(at(2019, 3, 5, 19, 7, 9), read);
}

TEST(DateTimeTest, ParseFailureLeavesOutputUntouched)
{
   // On failure the output must still hold this value.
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

// A count of 1500 microseconds truncates to 1 ms and one of -1500 to -1 ms, toward zero rather
// than down.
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

   // 1234900 microseconds truncates to 1234 ms, so the seconds come out as 1.234 rather than
   // 1.2349.
   EXPECT_DOUBLE_EQ(1.234, date_time::secondsSinceEpoch(kEpoch + microseconds(1234900)));
   // The time_t overloads take whole seconds, here one day.
   EXPECT_EQ(86400000.0, date_time::millisecondsSinceEpoch(std::time_t(86400)));
   EXPECT_EQ(86400.0, date_time::secondsSinceEpoch(std::time_t(86400)));
}

// Negative and undefined durations become zero, and durations too long for the steady clock become
// its maximum.
TEST(DateTimeTest, SteadyDurationsOfEveryDuration)
{
   typedef std::chrono::steady_clock::duration Duration;
   const struct
   {
      time_duration duration;
      Duration steady;
   } cases[] = {
      {milliseconds(1500), std::chrono::microseconds(1500000)},
      {microseconds(1), std::chrono::microseconds(1)},
      {seconds(0), Duration::zero()},
      {-seconds(5), Duration::zero()},
      {time_duration(boost::posix_time::not_a_date_time), Duration::zero()},
      {time_duration(boost::posix_time::neg_infin), Duration::zero()},
      // beyond what a clock of nanoseconds counts (about 292 years), and beyond all
      {hours(24 * 365 * 300), Duration::max()},
      {time_duration(boost::posix_time::pos_infin), Duration::max()},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.steady.count(), date_time::toSteadyDuration(c.duration).count()) << c.duration;
}

TEST(DateTimeTest, NowIsCloseToTheSystemClock)
{
   // std::time counts whole seconds, so the window runs from the second before the call to one
   // second after it.
   const double before = static_cast<double>(std::time(nullptr));
   const double now = date_time::secondsSinceEpoch();
   const double after = static_cast<double>(std::time(nullptr)) + 1.0;
   EXPECT_LE(before, now);
   EXPECT_GE(after, now);
   const double ms = date_time::millisecondsSinceEpoch();
   // The millisecond count is whole, with no fraction.
   EXPECT_EQ(std::trunc(ms), ms);
}

TEST(DateTimeTest, TimesFromCounts)
{
   // A count of -1 ms lands at the last millisecond of the day before the epoch.
   EXPECT_EQ(at(1969, 12, 31, 23, 59, 59, 999000), date_time::timeFromMillisecondsSinceEpoch(-1));
   // Fractional seconds truncate toward zero: 1.9 gives 1 s and -1.9 gives -1 s.
   EXPECT_EQ(kEpoch + seconds(1), date_time::timeFromSecondsSinceEpoch(1.9));
   EXPECT_EQ(kEpoch - seconds(1), date_time::timeFromSecondsSinceEpoch(-1.9));

   // whole seconds are counted in 64 bits: times after 2038 and before 1901 come out right
   EXPECT_EQ(at(2038, 1, 19, 3, 14, 8), date_time::timeFromSecondsSinceEpoch(2147483648.0));
   // 4102444800 seconds after the epoch is the start of 2100.
   EXPECT_EQ(at(2100, 1, 1, 0, 0, 0), date_time::timeFromSecondsSinceEpoch(4102444800.0));
   EXPECT_EQ(at(1901, 12, 13, 20, 45, 51), date_time::timeFromSecondsSinceEpoch(-2147483649.0));
   // One millisecond past that same count is 1000 microseconds into the day.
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
   // The fractional milliseconds are dropped, so 1999.9 ms gives the same text as 1999 ms.
   EXPECT_EQ("01 Jan 1970 00:00:01", date_time::millisecondsSinceEpochAsString(1999.9));
   EXPECT_EQ(date_time::millisecondsSinceEpochAsString(1999),
             date_time::millisecondsSinceEpochAsString(1999.9));
   EXPECT_EQ("05 Mar 2019 14:07:09", date_time::millisecondsSinceEpochAsString(1551794829000.0));
}

TEST(DateTimeTest, UtcOffsetFollowsTheTimeZone)
{
   // The value is copied, because the pointer from getenv may not survive a later setenv.
   const char* saved = std::getenv("TZ");
   const std::string savedValue = saved ? saved : "";

   ::setenv("TZ", "UTC", 1);
   ::tzset();
   // With TZ at UTC the offset is zero and is written with its sign as "+00:00".
   EXPECT_EQ(hours(0), date_time::getUtcOffset());
   EXPECT_EQ("+00:00", date_time::getUtcOffsetString());

   ::setenv("TZ", "EST5", 1);  // five hours west, no daylight saving
   ::tzset();
   EXPECT_EQ(hours(-5), date_time::getUtcOffset());
   EXPECT_EQ("-05:00", date_time::getUtcOffsetString());

   // TZ is restored, or unset if it was unset before, and tzset runs again so later code sees the
   // original zone.
   if (saved)
      ::setenv("TZ", savedValue.c_str(), 1);
   else
      ::unsetenv("TZ");
   ::tzset();
}

}  // namespace
}  // namespace core
}  // namespace quarvel
