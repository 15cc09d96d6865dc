/*
 * TimestampedLogReader.cpp
 */

#include <vorlent/impls/kubernetes/TimestampedLogReader.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

namespace {

// The longest stamp: "2006-01-02T15:04:05.999999999-07:00".
const std::size_t kMaxStampSize = 35;

const std::int64_t kNanosPerSecond = 1000000000;

bool readNumber(const char* text, std::size_t size, std::size_t at, std::size_t count, int* value)
{
   if (at + count > size)
      return false;
   int result = 0;
   for (std::size_t i = at; i < at + count; ++i)
   {
      if (text[i] < '0' || text[i] > '9')
         return false;
      result = result * 10 + (text[i] - '0');
   }
   *value = result;
   return true;
}

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
   year -= month <= 2 ? 1 : 0;
   const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
   const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
   const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
   const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
   return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// The date of a count of days from 1970-01-01.
void civilFromDays(std::int64_t days, std::int64_t* year, unsigned* month, unsigned* day)
{
   days += 719468;
   const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
   const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
   const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
   const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
   const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
   *day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
   *month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
   *year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
   return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

} // anonymous namespace

bool TimestampedLogReader::parseTime(const std::string& text, std::int64_t* nanoseconds)
{
   return parseTime(text.data(), text.size(), nanoseconds);
}

bool TimestampedLogReader::parseTime(const char* text, std::size_t size, std::int64_t* nanoseconds)
{
   int year, month, day, hour, minute, second;
   if (size < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
       text[13] != ':' || text[16] != ':' || !readNumber(text, size, 0, 4, &year) ||
       !readNumber(text, size, 5, 2, &month) || !readNumber(text, size, 8, 2, &day) ||
       !readNumber(text, size, 11, 2, &hour) || !readNumber(text, size, 14, 2, &minute) ||
       !readNumber(text, size, 17, 2, &second))
   {
      return false;
   }
   if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
      return false;

   std::size_t at = 19;
   std::int64_t fraction = 0;
   if (at < size && text[at] == '.')
   {
      std::size_t digits = 0;
      ++at;
      while (at < size && text[at] >= '0' && text[at] <= '9')
      {
         if (++digits > 9)
            return false;
         fraction = fraction * 10 + (text[at] - '0');
         ++at;
      }
      if (digits == 0)
         return false;
      for (; digits < 9; ++digits)
         fraction *= 10;
   }

   std::int64_t offsetSeconds = 0;
   if (at + 1 == size && (text[at] == 'Z' || text[at] == 'z'))
   {
   }
   else if (at + 6 == size && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':')
   {
      int offsetHours, offsetMinutes;
      if (!readNumber(text, size, at + 1, 2, &offsetHours) || !readNumber(text, size, at + 4, 2, &offsetMinutes) ||
          offsetHours > 23 || offsetMinutes > 59)
         return false;
      offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (text[at] == '-' ? -1 : 1);
   }
   else
   {
      return false;
   }

   const std::int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                hour * 3600 + minute * 60 + second - offsetSeconds;
   *nanoseconds = seconds * kNanosPerSecond + fraction;
   return true;
}

void TimestampedLogReader::beginRead()
{
   replaying_ = haveStamp_;
   gap_ = false;
   toSkip_ = passedAtLastStamp_;
   atLineStart_ = true;
   prefix_.clear();
   lineAction_ = LineAction::Pass;
   lineStamped_ = false;
}

std::string TimestampedLogReader::sinceTime() const
{
   if (!haveStamp_)
      return std::string();
   const std::int64_t seconds = floorDiv(lastStamp_, kNanosPerSecond);
   const std::int64_t days = floorDiv(seconds, 86400);
   const std::int64_t ofDay = seconds - days * 86400;
   std::int64_t year;
   unsigned month, day;
   civilFromDays(days, &year, &month, &day);
   char text[96];
   std::snprintf(text, sizeof(text), "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                 month, day, static_cast<long long>(ofDay / 3600), static_cast<long long>(ofDay / 60 % 60),
                 static_cast<long long>(ofDay % 60));
   return text;
}

void TimestampedLogReader::reset()
{
   haveStamp_ = false;
   lastStamp_ = 0;
   passedAtLastStamp_ = 0;
   beginRead();
}

bool TimestampedLogReader::consume(const std::string& piece, std::string* out)
{
   const bool gapBefore = gap_;
   const char* data = piece.data();
   const std::size_t size = piece.size();
   std::size_t at = 0;
   while (at < size)
   {
      if (!atLineStart_)
      {
         const void* lineFeed = std::memchr(data + at, '\n', size - at);
         const std::size_t end = lineFeed ? static_cast<const char*>(lineFeed) - data + 1 : size;
         takeText(data + at, end - at, out);
         at = end;
         if (lineFeed)
            atLineStart_ = true;
         continue;
      }

      // The stamp of a new line, perhaps cut by the end of the piece.
      const std::size_t room = kMaxStampSize + 1 - prefix_.size();
      const std::size_t look = std::min(room, size - at);
      std::size_t end = at;
      while (end < at + look && data[end] != ' ' && data[end] != '\n')
         ++end;
      if (end == at + look && look < room)
      {
         prefix_.append(data + at, look);
         break;
      }
      atLineStart_ = false;
      std::int64_t stamp = 0;
      if (end < at + look && data[end] == ' ' && stampOf(data + at, end - at, &stamp))
      {
         prefix_.clear();
         beginLine(true, stamp);
         at = end + 1;
         continue;
      }
      // No stamp: the line's text is what earlier pieces held back and this piece from here on.
      beginLine(false, 0);
      if (!prefix_.empty())
      {
         std::string taken;
         taken.swap(prefix_);
         takeText(taken.data(), taken.size(), out);
      }
   }
   return gap_ && !gapBefore;
}

bool TimestampedLogReader::stampOf(const char* data, std::size_t size, std::int64_t* stamp) const
{
   if (prefix_.empty())
      return parseTime(data, size, stamp);
   // held back from earlier pieces: at most kMaxStampSize bytes in all
   char text[kMaxStampSize + 1];
   std::memcpy(text, prefix_.data(), prefix_.size());
   std::memcpy(text + prefix_.size(), data, size);
   return parseTime(text, prefix_.size() + size, stamp);
}

void TimestampedLogReader::finish(std::string* out)
{
   if (!atLineStart_ || prefix_.empty())
      return;
   std::string taken;
   taken.swap(prefix_);
   beginLine(false, 0);
   takeText(taken.data(), taken.size(), out);
}

void TimestampedLogReader::beginLine(bool stamped, std::int64_t stamp)
{
   lineStamped_ = stamped;
   lineStamp_ = stamp;
   if (!replaying_)
      lineAction_ = LineAction::Pass;
   else if (!stamped || stamp < lastStamp_)
      lineAction_ = LineAction::Drop;
   else if (stamp == lastStamp_)
      lineAction_ = LineAction::Skip;
   else
   {
      // Past the last stamp handed on: whatever was not found again of it is gone.
      replaying_ = false;
      gap_ = toSkip_ > 0;
      lineAction_ = LineAction::Pass;
   }
}

void TimestampedLogReader::takeText(const char* data, std::size_t size, std::string* out)
{
   switch (lineAction_)
   {
   case LineAction::Drop:
      return;
   case LineAction::Skip:
   {
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(toSkip_, size));
      toSkip_ -= skip;
      if (skip == size)
         return;
      replaying_ = false;
      lineAction_ = LineAction::Pass;
      pass(data + skip, size - skip, out);
      return;
   }
   case LineAction::Pass:
      pass(data, size, out);
      return;
   }
}

void TimestampedLogReader::pass(const char* data, std::size_t size, std::string* out)
{
   if (lineStamped_ && (!haveStamp_ || lineStamp_ != lastStamp_))
   {
      haveStamp_ = true;
      lastStamp_ = lineStamp_;
      passedAtLastStamp_ = 0;
   }
   if (haveStamp_)
      passedAtLastStamp_ += size;
   out->append(data, size);
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
