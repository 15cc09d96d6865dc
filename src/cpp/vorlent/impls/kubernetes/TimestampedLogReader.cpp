/*
 * TimestampedLogReader.cpp
 */

#include <vorlent/impls/kubernetes/TimestampedLogReader.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

namespace {

// The longest stamp: "2006-01-02T15:04:05.999999999-07:00".
const std::size_t kMaxStampSize = 35;
// Its date and time of day: "2006-01-02T15:04:05".
const std::size_t kDateTimeSize = 19;

const std::int64_t kNanosPerSecond = 1000000000;
const std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

// The stamps handed on that are kept at most; the oldest ones beyond are below the floor.
const std::size_t kMaxHandedStamps = 4096;
// The text of the last entry handed on that is kept to find it again after a rotation.
const std::size_t kTailSize = 65536;
// The beginning of the text of the last stamp handed on kept apart where the tail lets go of it.
const std::size_t kHeadSize = 2 * kTailSize;
// The text between that beginning and the tail is kept as hashes of chunks of whole leaves of
// this size; at most this many chunks, merged two by two into chunks of twice as many leaves
// when there are as many.
const std::size_t kLeafBytes = 4096;
const std::size_t kMaxChunkHashes = 4096;

// Chunk hashes: a polynomial in the hashes of the chunk's leaves, modulo the prime 2^61 - 1, so
// that the hash of two chunks one after the other follows from theirs.
const std::uint64_t kHashPrime = (std::uint64_t(1) << 61) - 1;
const std::uint64_t kHashBase = 0x0d8e4e27c47d124fULL;

std::uint64_t foldHash(std::uint64_t value)
{
   value = (value & kHashPrime) + (value >> 61);
   return value >= kHashPrime ? value - kHashPrime : value;
}

std::uint64_t multiplyHash(std::uint64_t a, std::uint64_t b)
{
   const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
   return foldHash((static_cast<std::uint64_t>(product) & kHashPrime) + static_cast<std::uint64_t>(product >> 61));
}

std::uint64_t addHash(std::uint64_t a, std::uint64_t b)
{
   const std::uint64_t sum = a + b;
   return sum >= kHashPrime ? sum - kHashPrime : sum;
}

std::uint64_t mixWord(std::uint64_t a, std::uint64_t b)
{
   const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
   return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// A leaf's hash, as an element of the polynomial's field: four words at a time, each in a lane of
// its own (the lanes' multiplications do not wait for one another), the lanes mixed at the end.
std::uint64_t leafHash(const char* data, std::size_t size)
{
   const std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
   std::uint64_t lanes[4] = {0xa0761d6478bd642fULL ^ size, 0xe7037ed1a0b428dbULL, 0x8ebc6af09c88c6e3ULL,
                             0x589965cc75374cc3ULL};
   std::size_t at = 0;
   for (; at + 32 <= size; at += 32)
   {
      for (int i = 0; i < 4; ++i)
      {
         std::uint64_t word;
         std::memcpy(&word, data + at + 8 * i, 8);
         lanes[i] = mixWord(lanes[i] ^ word, kMultiplier);
      }
   }
   for (int i = 0; at < size; at += 8, ++i)
   {
      std::uint64_t word = 0;
      std::memcpy(&word, data + at, std::min<std::size_t>(8, size - at));
      lanes[i] = mixWord(lanes[i] ^ word, kMultiplier);
   }
   const std::uint64_t hash = mixWord(lanes[0] ^ 0x1d8e4e27c47d124fULL, lanes[1]) ^ mixWord(lanes[2], lanes[3] ^ kMultiplier);
   return foldHash(mixWord(hash, 0xe7037ed1a0b428dbULL));
}

// The hash of text of whole leaves.
std::uint64_t chunkHash(const char* data, std::size_t size)
{
   std::uint64_t hash = 0;
   for (std::size_t at = 0; at < size; at += kLeafBytes)
      hash = addHash(multiplyHash(hash, kHashBase), leafHash(data + at, std::min(kLeafBytes, size - at)));
   return hash;
}

bool isDigit(char c)
{
   return c >= '0' && c <= '9';
}

bool readNumber(const char* text, std::size_t size, std::size_t at, std::size_t count, int* value)
{
   if (at + count > size)
      return false;
   int result = 0;
   for (std::size_t i = at; i < at + count; ++i)
   {
      if (!isDigit(text[i]))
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

// "YYYY-MM-DDTHH:MM:SS" of a time shifted by a zone's offset.
std::string dateTimeText(std::int64_t nanoseconds, std::int64_t offsetSeconds)
{
   const std::int64_t seconds = floorDiv(nanoseconds, kNanosPerSecond) + offsetSeconds;
   const std::int64_t days = floorDiv(seconds, 86400);
   const std::int64_t ofDay = seconds - days * 86400;
   std::int64_t year;
   unsigned month, day;
   civilFromDays(days, &year, &month, &day);
   char text[96];
   std::snprintf(text, sizeof(text), "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(year), month,
                 day, static_cast<long long>(ofDay / 3600), static_cast<long long>(ofDay / 60 % 60),
                 static_cast<long long>(ofDay % 60));
   return text;
}

// The offset in seconds of a zone designator ("Z", "+01:00").
std::int64_t zoneOffset(const std::string& zone)
{
   if (zone.size() != 6)
      return 0;
   const std::int64_t offset = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600 + ((zone[4] - '0') * 10 + (zone[5] - '0')) * 60;
   return zone[0] == '-' ? -offset : offset;
}

// The zone designator at the end of a stamp that parseTime read.
std::string zoneOf(const char* stamp, std::size_t size)
{
   if (size >= 6 && (stamp[size - 6] == '+' || stamp[size - 6] == '-'))
      return std::string(stamp + size - 6, 6);
   return std::string(stamp + size - 1, 1);
}

// The kubelet's stamp at the beginning of a text: Go's layout "2006-01-02T15:04:05.000000000Z07:00"
// (RFC3339NanoFixed), nine digits of fraction, trailing zeros kept, and "Z" or an offset (Go writes
// "Z" for a zero offset), followed by a space.
enum class Form
{
   Whole,   // a stamp of that form, and its space
   Prefix,  // the text, all of it, may still become one
   None
};

const std::size_t kFractionEnd = 29;  // "2006-01-02T15:04:05.000000000"

bool daysInMonthFit(int year, int month, int day)
{
   static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
   const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
   return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

inline int digits2(const char* t)
{
   return (t[0] - '0') * 10 + (t[1] - '0');
}

inline bool notDigit(char c)
{
   return static_cast<unsigned char>(c - '0') > 9;
}

// Whether `text`, all of it, may begin a stamp of the kubelet's form (it ends before the space).
Form stampPrefix(const char* text, std::size_t available)
{
   static const char kPattern[] = "dddd-dd-ddTdd:dd:dd.ddddddddd";
   const std::size_t fixed = std::min(available, kFractionEnd);
   for (std::size_t i = 0; i < fixed; ++i)
   {
      if (kPattern[i] == 'd' ? notDigit(text[i]) : text[i] != kPattern[i])
         return Form::None;
   }
   if (available <= kFractionEnd)
      return Form::Prefix;
   const char z = text[kFractionEnd];
   if (z == 'Z')
      return available == kFractionEnd + 1 ? Form::Prefix : Form::None;
   if (z != '+' && z != '-')
      return Form::None;
   static const char kOffset[] = "+dd:dd";
   for (std::size_t i = 1; i < 6 && kFractionEnd + i < available; ++i)
   {
      const char c = text[kFractionEnd + i];
      if (kOffset[i] == 'd' ? notDigit(c) : c != kOffset[i])
         return Form::None;
   }
   return available <= kFractionEnd + 6 ? Form::Prefix : Form::None;
}

// `size`: the stamp's bytes without its space. The date and time of day up to the minute of the
// last stamp read, which most stamps share, are kept in `cache`.
Form kubeletStamp(const char* text,
                  std::size_t available,
                  std::size_t* size,
                  std::int64_t* time,
                  TimestampedLogReader::StampMinute* cache)
{
   // Whole only with its zone and space, at 31 bytes at least.
   if (available <= kFractionEnd + 1)
      return stampPrefix(text, available);
   std::size_t stampSize;
   int offsetMinutes = 0;
   const char z = text[kFractionEnd];
   if (z == 'Z')
   {
      stampSize = kFractionEnd + 1;
   }
   else if (z == '+' || z == '-')
   {
      if (available <= kFractionEnd + 6)
         return stampPrefix(text, available);
      const char* offset = text + kFractionEnd;
      if (notDigit(offset[1]) || notDigit(offset[2]) || offset[3] != ':' || notDigit(offset[4]) ||
          notDigit(offset[5]))
         return Form::None;
      const int hours = digits2(offset + 1);
      const int minutes = digits2(offset + 4);
      offsetMinutes = hours * 60 + minutes;
      if (hours > 23 || minutes > 59 || offsetMinutes == 0)
         return Form::None;
      if (z == '-')
         offsetMinutes = -offsetMinutes;
      stampSize = kFractionEnd + 6;
   }
   else
   {
      return Form::None;
   }
   if (text[stampSize] != ' ')
      return Form::None;

   // The seconds and the fraction: "ss.fffffffff" from byte 16 on.
   if (text[16] != ':' || text[19] != '.')
      return Form::None;
   bool bad = notDigit(text[17]) | notDigit(text[18]);
   std::int64_t fraction = 0;
   for (std::size_t i = 20; i < kFractionEnd; ++i)
   {
      bad |= notDigit(text[i]);
      fraction = fraction * 10 + (text[i] - '0');
   }
   const int second = digits2(text + 17);
   if (bad || second > 59)
      return Form::None;

   // "2006-01-02T15:04" as seconds since the epoch, in the stamp's zone.
   std::int64_t minuteSeconds;
   if (cache->valid && std::memcmp(text, cache->text, sizeof(cache->text)) == 0)
   {
      minuteSeconds = cache->seconds;
   }
   else
   {
      if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':')
         return Form::None;
      static const std::size_t kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15};
      for (std::size_t i : kDigits)
         bad |= notDigit(text[i]);
      if (bad)
         return Form::None;
      const int year = digits2(text) * 100 + digits2(text + 2);
      const int month = digits2(text + 5);
      const int day = digits2(text + 8);
      const int hour = digits2(text + 11);
      const int minute = digits2(text + 14);
      if (month < 1 || month > 12 || day < 1 || !daysInMonthFit(year, month, day) || hour > 23 || minute > 59)
         return Form::None;
      minuteSeconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60;
      std::memcpy(cache->text, text, sizeof(cache->text));
      cache->seconds = minuteSeconds;
      cache->valid = true;
   }
   *time = (minuteSeconds + second - offsetMinutes * 60) * kNanosPerSecond + fraction;
   *size = stampSize;
   return Form::Whole;
}

// The kubelet's own errors, which it writes into a log answer that it has begun (its 200 goes out
// before the log is read) as they are, without a stamp or a line feed, straight after the last
// entry it wrote, and then ends the answer: the beginnings of the messages of its log code
// (pkg/kubelet/kuberuntime/logs of 1.20 to 1.30, k8s.io/cri-client/pkg/logs since) and of its
// runtime's answers.
const char* const kKubeletMessages[] = {
   // the runtime does not know the container (GetContainerLogs), or lost it while followed
   "unable to retrieve container logs for ",
   "rpc error: code = ",
   "container status is nil",
   // ReadLogs
   "failed to try resolving symlinks in path \"",
   "failed to open log file \"",
   "failed to tail ",
   "failed to seek ",
   "failed to read log file \"",
   "failed to reset seek in log file \"",
   "failed to create fsnotify watcher: ",
   "failed to watch file \"",       // up to 1.26
   "failed to watch directory \"",  // 1.27 and later
   "failed to get parse function: ",
   "unexpected stream type \"",
   // (the messages without details, whole)
   "context cancelled",
   // the watch's own error after its retries, as fsnotify words it (before and since 1.5)
   "fsnotify queue overflow",
   "fsnotify: queue or buffer overflow",
};
// The messages above that carry no details: only those very texts are the kubelet's.
bool wholeMessage(const char* message)
{
   const std::size_t length = std::strlen(message);
   return message[length - 1] != ' ' && message[length - 1] != '"';
}
// The longest such message the reader holds back to tell, where a stamp should begin a line and
// inside a line.
const std::size_t kMaxKubeletMessage = 8192;
const std::size_t kMaxKubeletMessageInLine = 1024;

// The bytes that begin one of the kubelet's messages, and the pairs of bytes.
struct MessageFirstBytes
{
   MessageFirstBytes()
   {
      for (const char* message : kKubeletMessages)
      {
         const unsigned char a = static_cast<unsigned char>(message[0]);
         const unsigned char b = static_cast<unsigned char>(message[1]);
         if (!first[a])
            firsts[count++] = static_cast<char>(a);
         first[a] = true;
         pairs[a * 256 + b] = true;
      }
   }
   char firsts[sizeof(kKubeletMessages) / sizeof(kKubeletMessages[0])] = {};
   std::size_t count = 0;
   bool first[256] = {};
   bool pairs[256 * 256] = {};
};
const MessageFirstBytes kMessageFirstBytes;

// Whether the text, all of it, is (Whole) or may still become (Prefix) one of the kubelet's
// messages: one of their beginnings, and no line feed.
Form kubeletMessage(const char* text, std::size_t size)
{
   if (size == 0 || !kMessageFirstBytes.first[static_cast<unsigned char>(text[0])])
      return Form::None;
   for (const char* message : kKubeletMessages)
   {
      const std::size_t length = std::strlen(message);
      if (size < length)
      {
         if (std::memcmp(text, message, size) == 0)
            return Form::Prefix;
         continue;
      }
      if (std::memcmp(text, message, length) != 0)
         continue;
      if (size > kMaxKubeletMessage || (size > length && wholeMessage(message)) || std::memchr(text, '\n', size))
         return Form::None;
      return Form::Whole;
   }
   return Form::None;
}

// Where in text[from, to), which no line feed ends yet, one of the kubelet's messages may begin
// and run to its end (npos where none may): the kubelet writes its error straight after the last
// entry it sent, which need not end a line (a write without a line feed, a part of a long line).
std::size_t kubeletMessageInLine(const char* text, std::size_t from, std::size_t to)
{
   // (its messages are far shorter: a path and a system error; looking further back would cost
   // every line without a line feed as much)
   if (to - from > kMaxKubeletMessageInLine)
      from = to - kMaxKubeletMessageInLine;
   // The first place for each byte that begins a message (memchr: most text holds none), the
   // earliest of them.
   std::size_t found = std::string::npos;
   for (std::size_t b = 0; b < kMessageFirstBytes.count; ++b)
   {
      const char first = kMessageFirstBytes.firsts[b];
      std::size_t at = from;
      while (at < to && at < found)
      {
         const void* hit = std::memchr(text + at, first, to - at);
         if (!hit)
            break;
         at = static_cast<const char*>(hit) - text;
         if (at >= found)
            break;
         if ((at + 1 == to ||
              kMessageFirstBytes.pairs[static_cast<unsigned char>(first) * 256 + static_cast<unsigned char>(text[at + 1])]) &&
             kubeletMessage(text + at, to - at) != Form::None)
         {
            found = at;
            break;
         }
         ++at;
      }
   }
   return found;
}

bool sameZone(const char* zone, std::size_t size, const std::string& other)
{
   return size == other.size() && std::memcmp(zone, other.data(), size) == 0;
}

// Whether the runtime can stamp in `zone` after stamping in `before`: the same zone, or the other
// offset of a node's zone with daylight saving time ("+01:00" and "+02:00": an hour apart, half an
// hour in a few places). (Inside a line, a zone whose other offset is UTC's own, "Z", is not told
// from the container's times in another zone; a resumed read's first stamp is: see
// zoneMayFollowAcrossReads().)
bool zoneMayFollow(const char* zone, std::size_t size, const std::string& before)
{
   if (sameZone(zone, size, before))
      return true;
   if (size != 6 || before.size() != 6)
      return false;
   const std::int64_t change = zoneOffset(std::string(zone, size)) - zoneOffset(before);
   return change >= -3600 && change <= 3600;
}

// Whether a resumed read's first stamp, where the kubelet could have sent one, can be in `zone`
// after the last stamp handed on was in `before`: as zoneMayFollow(), and also across the change of
// a zone whose other offset is UTC's own ("Z" and "+01:00": London, Lisbon, Dublin), for a rotation
// may fall on the change. (Its time tells it further: not before sinceTime, not ahead of the clock.)
bool zoneMayFollowAcrossReads(const char* zone, std::size_t size, const std::string& before)
{
   if (zoneMayFollow(zone, size, before))
      return true;
   const bool utc = size == 1 && zone[0] == 'Z';
   if (utc == (before == "Z"))
      return false;
   const std::string other = utc ? before : std::string(zone, size);
   const std::int64_t offset = zoneOffset(other);
   return other.size() == 6 && offset >= -3600 && offset <= 3600;
}

// The zone designator of a stamp of the kubelet's form of `size` bytes, and its size.
const char* stampZone(const char* stamp, std::size_t size, std::size_t* zoneSize)
{
   const char* zone = stamp + (size == kFractionEnd + 1 ? kFractionEnd : size - 6);
   *zoneSize = static_cast<std::size_t>(stamp + size - zone);
   return zone;
}

std::int64_t systemNow()
{
   return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t steadyNow()
{
   return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // anonymous namespace

constexpr std::int64_t TimestampedLogReader::StepBack;
constexpr std::int64_t TimestampedLogReader::ClockSlack;
constexpr std::size_t TimestampedLogReader::HoldBytes;
constexpr std::int64_t TimestampedLogReader::HoldTime;
constexpr std::size_t TimestampedLogReader::HeadBytes;

TimestampedLogReader::TimestampedLogReader()
{
   clocks_.wall = &systemNow;
   clocks_.steady = &steadyNow;
   // (beyond the string's own short buffer, so that the two change places by their pointers)
   last_.tail.reserve(256);
   last_.tailBefore.reserve(256);
}

void TimestampedLogReader::setClock(const Clock& clock, const Clock& steady)
{
   clocks_.wall = clock ? clock : Clock(&systemNow);
   clocks_.steady = steady ? steady : Clock(&steadyNow);
}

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
      while (at < size && isDigit(text[at]))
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
   // (what came of the file served again, in the read before, came before that)
   if (heldRepeat() > 0)
      pending_.clear();
   answer_.bytes = 0;
   answer_.head.clear();
   answer_.headOpen = true;
   answer_.headTime = kNoTime;
   answer_.latest = kNoTime;
   read_.resumed = last_.have;
   read_.afterCut = !read_.finished;
   read_.finished = false;
   read_.received = false;
   replay_.active = read_.resumed;
   replay_.sawOld = false;
   replay_.since = resume_.haveFloor ? floorDiv(resume_.floor, kNanosPerSecond) * kNanosPerSecond : 0;
   planReplay();
   // (text carried from an earlier read that has not been told yet stays)
   // (an entry after the last one handed on began, none of its text handed on yet, some of it
   // waiting to be told: a stamp alone does not tell that entry from another of its stamp that a
   // new file begins with after a rotation took it away)
   if (entry_.have && !entry_.passed && action_ == Action::Pass && entry_.stamp != last_.stamp && !pending_.empty() &&
       !atLineStart_)
   {
      cut_.haveNextEntry = true;
      cut_.nextEntry = entry_.stamp;
   }
   // When the text held there last time came again (see endReplay()), this read's text of its
   // entry goes no further than it, and agrees with it, the longer text is kept.
   std::string again;
   again.swap(cut_.again);
   const bool carriedBefore = carrying();
   if (!pending_.empty() && !atLineStart_ && action_ == Action::Pass)
   {
      cut_.text.swap(pending_);
      cut_.entry = entry_.stamp;
   }
   if (!again.empty() && entry_.have && entry_.stamp == cut_.againEntry && !atLineStart_ && action_ == Action::Pass)
   {
      const std::string handed = handedText(cut_.againAt, last_.tailEnd);
      if (handed.size() == last_.tailEnd - cut_.againAt && handed.size() + cut_.text.size() < again.size() &&
          again.compare(0, handed.size(), handed) == 0 &&
          again.compare(handed.size(), cut_.text.size(), cut_.text) == 0)
      {
         cut_.text.assign(again, handed.size(), std::string::npos);
         cut_.entry = entry_.stamp;
      }
   }
   // (text carried to this read waits as long as it was held already)
   if (carry_.held || match_.active || !cut_.text.empty())
   {
      std::int64_t since = kNoTime;
      if (match_.active)
         since = match_.since;
      for (const Hold* held : {&messageHold_, &stampHold_})
      {
         if (held->held && (since == kNoTime || held->since < since))
            since = held->since;
      }
      if (since == kNoTime)
         since = now();
      if (!carriedBefore || since < carriedSince_)
         carriedSince_ = since;
   }
   // (and after text held to be told apart, with it)
   if (match_.active)
      carry_.rest.clear();
   if (!pending_.empty() && !atLineStart_ && action_ == Action::Match)
      carry_.rest.swap(pending_);
   pending_.clear();
   messageHold_.held = false;
   stampHold_.held = false;
   atLineStart_ = true;
   readStart_ = true;
   action_ = Action::Pass;
   // Text held to be told apart comes again with this read; until it does, it is kept for
   // abandon().
   if (match_.active)
   {
      carry_.held = true;
      carry_.entry = entry_.stamp;
      carry_.group = match_.group;
      carry_.zone = entry_.zone;
      carry_.text.swap(match_.text);
      // The entry came again, cut before the end that the read before brought: what came once is
      // not taken back.
      if (knownGoesFurther(carry_.text, carry_.rest))
      {
         carry_.text.swap(match_.known);
         carry_.rest.swap(match_.knownRest);
      }
   }
   match_.known.clear();
   match_.knownRest.clear();
   match_.active = false;
   match_.group = false;
   match_.text.clear();
   match_.lineEnd.clear();
   replay_.verifying = false;
   entry_.have = false;
   entry_.passed = false;
}

void TimestampedLogReader::planReplay()
{
   // What was handed on, by stamp; the entries that share a stamp (stdout and stderr stamped
   // alike) each with its own count, in the order of the log.
   replay_.skipLeft.clear();
   replay_.skipping = 0;
   replay_.chunk.clear();
   replay_.unlike = false;
   replay_.shown.clear();
   if (replay_.active)
   {
      replay_.skipLeft.assign(resume_.handed.begin(), resume_.handed.end());
      std::stable_sort(replay_.skipLeft.begin(), replay_.skipLeft.end(),
                       [](const std::pair<std::int64_t, std::uint64_t>& a,
                          const std::pair<std::int64_t, std::uint64_t>& b) { return a.first < b.first; });
   }
   // The entries handed on last under the last stamp handed on, whose text ends the tail (as long
   // as nothing without a stamp was handed on after them): the last ones of that stamp in
   // replay_.skipLeft.
   group_.kept = false;
   group_.at.clear();
   if (replay_.active && !resume_.handed.empty() && resume_.handed.back().first == last_.stamp &&
       resume_.handed.back().second == last_.entryBytes)
   {
      std::size_t count = 0;
      std::uint64_t bytes = 0;
      for (auto it = resume_.handed.rbegin(); it != resume_.handed.rend() && it->first == last_.stamp; ++it)
      {
         ++count;
         bytes += it->second;
      }
      const auto end = std::upper_bound(replay_.skipLeft.begin(), replay_.skipLeft.end(), last_.stamp,
                                        [](std::int64_t value, const std::pair<std::int64_t, std::uint64_t>& entry) {
                                           return value < entry.first;
                                        });
      // (as far as the text handed on under that stamp goes: where the tail no longer holds the
      // beginning of an entry, it is compared as far as the kept text goes, see handedAt())
      if (bytes <= last_.tailEnd - stampTextBegin())
      {
         group_.kept = true;
         group_.first = static_cast<std::size_t>(end - replay_.skipLeft.begin()) - count;
         std::uint64_t at = last_.tailEnd - bytes;
         for (std::size_t i = group_.first; i < group_.first + count; ++i)
         {
            group_.at.push_back(at);
            at += replay_.skipLeft[i].second;
         }
         group_.at.push_back(at);
      }
   }
}

bool TimestampedLogReader::latestStamp(std::int64_t* nanoseconds) const
{
   const std::int64_t latest = std::max(last_.have ? last_.stamp : kNoTime, answer_.latest);
   if (latest == kNoTime)
      return false;
   *nanoseconds = latest;
   return true;
}

std::string TimestampedLogReader::sinceTime() const
{
   if (!resume_.haveFloor || !last_.have)
      return std::string();
   return sinceTimeOf(resume_.floor);
}

std::string TimestampedLogReader::sinceTimeOf(std::int64_t nanoseconds)
{
   return dateTimeText(nanoseconds, 0) + "Z";
}

void TimestampedLogReader::reset()
{
   resume_.handed.clear();
   resume_.backBeganLine = false;
   resume_.beforeBackBeganLine = false;
   resume_.inLineCounted = false;
   resume_.haveFloor = false;
   resume_.floor = 0;
   resume_.haveLineFloor = false;
   resume_.lineFloor = 0;
   last_.have = false;
   last_.stamp = 0;
   last_.zone.clear();
   last_.tail.clear();
   last_.tailBefore.clear();
   forgetStampBeginning();
   last_.tailEnd = 0;
   cut_.haveNextEntry = false;
   last_.entryBytes = 0;
   last_.gone = false;
   everyEntry_ = false;
   lastPiece_ = 0;
   textSinceMark_ = true;
   last_.time = 0;
   clocks_.ahead = 0;
   clocks_.haveNow = false;
   read_.finished = false;
   match_.active = false;
   carry_.held = false;
   carry_.text.clear();
   carry_.rest.clear();
   cut_.text.clear();
   cut_.again.clear();
   pending_.clear();
   match_.known.clear();
   match_.knownRest.clear();
   beginRead();
}

bool TimestampedLogReader::consume(const std::string& piece, std::string* out)
{
   gaps_.clear();
   if (!piece.empty())
   {
      read_.received = true;
      lastPiece_ = now();
      answer_.bytes += piece.size();
      if (answer_.headOpen)
      {
         answer_.head.append(piece.data(), std::min(HeadBytes - answer_.head.size(), piece.size()));
         answer_.headOpen = answer_.head.size() < HeadBytes;
      }
   }
   messageHold_.before = messageHold_.held;
   messageHold_.held = false;
   stampHold_.before = stampHold_.held;
   stampHold_.held = false;
   if (pending_.empty())
   {
      process(piece.data(), piece.size(), false, out);
   }
   else
   {
      std::string data;
      data.reserve(pending_.size() + piece.size());
      data.append(pending_).append(piece);
      pending_.clear();
      process(data.data(), data.size(), false, out);
   }
   return !gaps_.empty();
}

bool TimestampedLogReader::finish(std::string* out, bool logEnd, std::string* kubeletError)
{
   gaps_.clear();
   // Where a stamp should begin a line, the kubelet's error is told for sure. Inside a line, the
   // end of a partial entry of the container's that reads like one is told from the kubelet's
   // error only by what follows: at the log's end nothing does, and it is the container's.
   const bool messageHeld = messageHold_.held;
   messageHold_.held = false;
   // (less than the whole first stamp may as well be the container's text, or a line's stamp of
   // the other stream: the read is let go of where it stood)
   const std::size_t servedAgain = heldRepeat();
   if (!logEnd && servedAgain > kFractionEnd + 1)
   {
      // The answer ended inside the file served again (see repeatAt()), which brought nothing new,
      // perhaps with the kubelet's error.
      const bool failed = servedAgain < pending_.size();
      if (failed && kubeletError && kubeletMessage(pending_.data() + servedAgain, pending_.size() - servedAgain) == Form::Whole)
         kubeletError->assign(pending_, servedAgain, std::string::npos);
      pending_.clear();
      read_.finished = !failed;
      return false;
   }
   if ((atLineStart_ || (messageHeld && !logEnd)) && kubeletMessage(pending_.data(), pending_.size()) == Form::Whole)
   {
      // The kubelet could not go on reading the log: the read failed where it stood.
      if (kubeletError)
         kubeletError->swap(pending_);
      pending_.clear();
      read_.finished = false;
      return false;
   }
   if (!logEnd)
   {
      // Let go of wherever it was: what was not handed on comes again with the next read, which
      // takes it as the next read after a cut unless this one stopped between entries. (Until
      // then, abandon() may still hand on text that waited.)
      read_.finished = read_.received && pending_.empty() && !match_.active && action_ != Action::Skip;
      return false;
   }
   read_.finished = true;
   std::string data;
   data.swap(pending_);
   process(data.data(), data.size(), true, out);
   // (the log ends inside a chunk the read took to compare)
   if (!replay_.chunk.empty())
      showHeldChunk(out);
   if (match_.active)
      resolveMatch(true, out, false);
   handOnCarried(true, out);
   // The read came over what was handed on, in the file of the last entry handed on, and the log
   // ended before it went past: the text kept from a read that ended inside that line (the
   // beginning of a stamp, or of the file served again) did not come again, and is no one's.
   if (replay_.active && replay_.sawOld)
      cut_.text.clear();
   cut_.again.clear();
   // The log since the floor's second holds the last entry handed on, unless its file was
   // rotated away; a read that the one before let go of cleanly found the end of the log.
   if (read_.afterCut && !read_.received && (read_.resumed ? !last_.gone : !cut_.text.empty()))
   {
      last_.gone = true;
      dropCarriedText(out);
      markGap(out);
   }
   return !gaps_.empty();
}

bool TimestampedLogReader::abandon(std::string* out)
{
   gaps_.clear();
   // Text inside a line that could still have begun a stamp is the container's, as at the log's
   // end: the kubelet ends its answer with a whole entry when the pod goes.
   handOnCarriedText(out);
   // (text a read cut since took into a chunk to compare, which no read will compare now)
   if (!replay_.chunk.empty())
      showHeldChunk(out);
   // (but not the beginning of the file served again, from its whole first stamp on)
   if (!pending_.empty() && !atLineStart_ && action_ == Action::Pass && heldRepeat() <= kFractionEnd + 1)
      pass(pending_.data(), pending_.size(), out);
   std::string knownRest;
   if (match_.active)
      takeKnown(action_ == Action::Match && !atLineStart_ ? pending_ : std::string(), &knownRest);
   pending_.clear();
   if (match_.active)
      resolveMatch(true, out);
   if (action_ == Action::Pass)
      pass(knownRest.data(), knownRest.size(), out);
   handOnCarried(false, out);
   return !gaps_.empty();
}

bool TimestampedLogReader::release(std::string* out)
{
   gaps_.clear();
   if (carrying() && now() - carriedSince_ >= HoldTime)
   {
      // The read has not brought the entry that the carried text stood in, which a file that
      // still holds it serves at once: its file was rotated away. The text is handed on (see
      // handOnCarried(), dropCarriedText()), and should the entry come after all, the read skips
      // it as far as it was handed on, told by its text.
      if (carry_.held)
      {
         handOnCarried(false, out);
      }
      else
      {
         dropCarriedText(out);
         last_.gone = true;
         markGap(out);
      }
      replay_.active = last_.have;
      planReplay();
   }
   if (match_.active && now() - match_.since >= HoldTime)
      releaseMatch(out);
   if (messageHold_.held && now() - messageHold_.since >= HoldTime)
   {
      // No error came after it: the container's (an error that the kubelet writes comes at once),
      // taken as the rest of the line is (a resumed read skips it as far as it was handed on).
      messageHold_.held = false;
      std::string text;
      text.swap(pending_);
      process(text.data(), text.size(), true, out);
   }
   if (stampHold_.held && now() - stampHold_.since >= HoldTime)
   {
      // No stamp came of it: the container's (the kubelet writes a stamp with its entry, not a part
      // of it now and the rest later).
      releaseStampHold(out);
   }
   return !gaps_.empty();
}

bool TimestampedLogReader::leave(std::string* out)
{
   gaps_.clear();
   // (else the next read would take it for the stamp of an entry rotated away, and drop it)
   if (stampHold_.held)
      releaseStampHold(out);
   return !gaps_.empty();
}

void TimestampedLogReader::releaseStampHold(std::string* out)
{
   stampHold_.held = false;
   std::string text;
   text.swap(pending_);
   process(text.data(), text.size(), true, out);
}

void TimestampedLogReader::releaseMatch(std::string* out)
{
   // What an earlier read brought of the held entry is handed on, and the rest of this read, if
   // more of it comes, skips it as far as it goes, as a resumed read skips what was handed on: told
   // by its text, so that where it goes on otherwise, that is shown again after a mark.
   const std::size_t brought = match_.text.size();
   std::string knownRest;
   const bool known = takeKnown(std::string(), &knownRest);
   resolveMatch(true, out);
   if (known && action_ == Action::Pass)
   {
      pass(knownRest.data(), knownRest.size(), out);
      const std::uint64_t shown = last_.entryBytes;
      replay_.skipLeft.assign(1, std::make_pair(entry_.stamp, shown - brought));
      replay_.skipping = 0;
      replay_.entryFirst = false;
      replay_.entryAt = last_.tailEnd - shown;
      replay_.verified = replay_.entryAt + brought;
      replay_.verifying = handedAt(replay_.entryAt, nullptr) != nullptr;
      action_ = Action::Skip;
   }
}

bool TimestampedLogReader::heldAgreesWithKnown(std::size_t from) const
{
   const std::string& text = match_.text;
   const std::string& known = match_.known;
   const std::string& rest = match_.knownRest;
   if (from < known.size())
   {
      const std::size_t size = std::min(text.size(), known.size()) - std::min(from, text.size());
      if (text.compare(from, size, known, from, size) != 0)
         return false;
      from = known.size();
   }
   if (text.size() <= from)
      return true;
   const std::size_t at = from - known.size();
   if (at >= rest.size())
      return true;
   const std::size_t size = std::min(text.size() - from, rest.size() - at);
   return text.compare(from, size, rest, at, size) == 0;
}

void TimestampedLogReader::handOnKnownBefore(std::string* out)
{
   // The held entry goes on otherwise than the one of its stamp that an earlier read brought: that
   // one stood in a file rotated away since, with whatever followed it there. It is handed on (after
   // the mark before it), then the mark for what followed it, then this entry, new.
   std::string text;
   text.swap(match_.text);
   match_.text.swap(match_.known);
   std::string knownRest;
   knownRest.swap(match_.knownRest);
   match_.known.clear();
   match_.group = false;
   resolveMatch(true, out);
   pass(knownRest.data(), knownRest.size(), out);
   forgetRotatedAway();
   markGap(out);
   entry_.passed = false;
   pass(text.data(), text.size(), out);
}

void TimestampedLogReader::process(const char* data, std::size_t size, bool final, std::string* out)
{
   answer_.dataAt = answer_.bytes - size;
   answer_.data = data;
   answer_.dataEnd = data + size;
   answer_.dataFinal = final;
   std::size_t at = 0;
   while (at < size)
   {
      if (atLineStart_)
      {
         // The stamp that begins a line, perhaps cut by the end of the piece.
         const std::size_t available = size - at;
         std::size_t stampSize = 0;
         std::int64_t time = 0;
         const Form form = kubeletStamp(data + at, available, &stampSize, &time, &stampMinute_);
         if (form == Form::Prefix && !final)
         {
            pending_.assign(data + at, available);
            return;
         }
         // A resumed read that begins inside a line begins without a stamp: its first text is a
         // stamp only when the kubelet could have sent it.
         const bool certain = !(readStart_ && read_.resumed);
         if (form == Form::Whole)
         {
            if (time == answer_.headTime)
            {
               const Check repeat = repeatAt(data + at, time);
               if (repeat == Check::Wait)
               {
                  pending_.assign(data + at, available);
                  return;
               }
               if (repeat == Check::Repeat)
               {
                  restartRead(data + at);
                  continue;
               }
            }
            const char* zone = data + at + (stampSize == kFractionEnd + 1 ? kFractionEnd : stampSize - 6);
            const std::size_t zoneSize = data + at + stampSize - zone;
            if (certain ||
                (zoneMayFollowAcrossReads(zone, zoneSize, last_.zone) && time >= replay_.since && notAhead(time)))
            {
               if (readStart_ && answer_.dataAt + at == 0)
               {
                  answer_.headTime = time;
               }
               atLineStart_ = false;
               readStart_ = false;
               beginEntry(time, zone, zoneSize, certain, false, out);
               at += stampSize + 1;
               continue;
            }
         }
         else if (!final && !std::memchr(data + at, '\n', available) &&
                  kubeletMessage(data + at, available) != Form::None)
         {
            // Not a stamp: one of the kubelet's own errors, which ends the answer, waits to be told
            // (see finish()).
            pending_.assign(data + at, available);
            return;
         }
         if (form == Form::None && certain)
         {
            // Another form of RFC 3339 time where the kubelet's stamp stands.
            const std::size_t look = std::min(kMaxStampSize + 1, available);
            std::size_t end = at;
            while (end < at + look && data[end] != ' ' && data[end] != '\n')
               ++end;
            if (end == at + look && look < kMaxStampSize + 1 && !final)
            {
               pending_.assign(data + at, available);
               return;
            }
            if (end < at + look && data[end] == ' ' && parseTime(data + at, end - at, &time))
            {
               atLineStart_ = false;
               readStart_ = false;
               const std::string zone = zoneOf(data + at, end - at);
               beginEntry(time, zone.data(), zone.size(), true, false, out);
               at = end + 1;
               continue;
            }
         }
         atLineStart_ = false;
         readStart_ = false;
         beginUnstamped(out);
         continue;
      }

      const void* lineFeed = std::memchr(data + at, '\n', size - at);
      const std::size_t textEnd = lineFeed ? static_cast<const char*>(lineFeed) - data : size;
      const std::size_t lineEnd = lineFeed ? textEnd + 1 : size;

      if (action_ == Action::Skip)
      {
         // As far as the entry was handed on, its text is what it was then, stamp-like or not.
         std::uint64_t& left = replay_.skipLeft[replay_.skipping].second;
         if (left > 0)
         {
            std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(left, lineEnd - at));
            if (resume_.inLineCounted && entry_.stamp == resume_.inLineStamp)
            {
               // Entries inside a line counted together (see countHandedOn()): each stamp of their
               // time began the next one, whose text the count goes on with.
               for (std::size_t from = at;;)
               {
                  const Candidate found = findStamp(data, from, textEnd, !lineFeed && !final);
                  if (found.check == Check::Text || found.begin >= at + skipped)
                     break;
                  if (found.check != Check::Stamp || found.time == entry_.stamp)
                  {
                     skipped = found.begin - at;
                     break;
                  }
                  from = found.begin + 1;
               }
            }
            std::size_t messageAt = std::string::npos;
            if (!lineFeed && !final)
            {
               // The kubelet's error may come in place of the rest of the entry (see below).
               const std::size_t message = kubeletMessageInLine(data, at, textEnd);
               if (message < at + skipped)
               {
                  skipped = message - at;
                  messageAt = message;
               }
            }
            if (replay_.verifying)
            {
               // (where the text handed on is no longer kept, nothing tells it: as if it went on
               // otherwise, it is shown again after a mark, never skipped by its count alone)
               const std::size_t same = sameAsVerified(data + at, skipped);
               if (same < skipped || replay_.unlike)
               {
                  at += same;
                  replay_.verified += same;
                  if (!replay_.unlike && anotherOfTheGroup(data[at]))
                     continue;
                  bool fromEntry = false;
                  const std::string begun = unlikeText(replay_.verified, &fromEntry);
                  replay_.verifying = false;
                  if (replay_.entryFirst && !everyEntry_ && !last_.gone && fromEntry)
                  {
                     // The new file may begin with the end of the line handed on before them, or of
                     // one of them, under their stamp (see groupOverlap()): held until the next
                     // entry tells.
                     action_ = Action::Match;
                     match_.active = true;
                     match_.group = true;
                     match_.mayBeOld = true;
                     match_.since = now();
                     match_.text = begun;
                     continue;
                  }
                  // Another entry than those handed on under its stamp, which were rotated away
                  // (and what followed them in their file with them): new from its beginning.
                  dropCarriedText(out);
                  endReplay();
                  action_ = Action::Pass;
                  entry_.passed = false;
                  forgetRotatedAway();
                  if (!last_.gone)
                     markGap(out);
                  // (and so was the entry before it that was taken for the end of a line)
                  if (!match_.lineEnd.empty())
                  {
                     pass(match_.lineEnd.data(), match_.lineEnd.size(), out);
                     match_.lineEnd.clear();
                     entry_.passed = false;
                  }
                  pass(begun.data(), begun.size(), out);
                  continue;
               }
               replay_.verified += skipped;
            }
            left -= skipped;
            at += skipped;
            if (at == messageAt)
            {
               pending_.assign(data + at, size - at);
               hold(&messageHold_, at);
               return;
            }
            if (at == lineEnd)
            {
               atLineStart_ = lineFeed != nullptr;
               continue;
            }
         }
         // Then comes the next entry, or the rest of this one, which is new.
         std::size_t stampSize = 0;
         std::int64_t time = 0;
         const Check check = checkStamp(data + at, textEnd - at, !lineFeed && !final, &stampSize, &time);
         if (check == Check::Wait)
         {
            pending_.assign(data + at, size - at);
            // (not the file served again, from its whole first stamp on: the kubelet's own bytes)
            if (stampSize == 0)
               hold(&stampHold_, at);
            return;
         }
         if (check == Check::Repeat)
         {
            restartRead(data + at);
            continue;
         }
         if (check == Check::Stamp)
         {
            std::size_t zoneSize = 0;
            const char* zone = stampZone(data + at, stampSize, &zoneSize);
            at += stampSize + 1;
            everyEntry_ = true;
            beginEntry(time, zone, zoneSize, false, false, out);
            continue;
         }
         if (replay_.skipping + 1 < replay_.skipLeft.size() &&
             replay_.skipLeft[replay_.skipping + 1].first == entry_.stamp &&
             replay_.skipLeft[replay_.skipping + 1].second > 0)
         {
            // The entry handed on before it under the same stamp is not in this file (rotated
            // away): the rest was handed on under the next one.
            ++replay_.skipping;
            continue;
         }
         endReplay();
         action_ = Action::Pass;
         entry_.passed = entry_.stamp == last_.stamp;
         continue;
      }

      // where the rest of the line's text waits for more
      std::size_t held = textEnd;
      bool repeatHeld = false;
      if (entry_.have)
      {
         const Candidate found = findStamp(data, at, textEnd, !lineFeed && !final);
         if (found.check == Check::Repeat)
         {
            takeText(data + at, found.begin - at, out);
            at = found.begin;
            restartRead(data + at);
            continue;
         }
         if (found.check == Check::Stamp)
         {
            takeText(data + at, found.begin - at, out);
            at = found.begin + found.size + 1;
            // What follows an entry below the floor in its line was handed on too, unless the
            // floor lies above that of the stamps that began lines, inside the line that was cut.
            // Its entries still take what was handed on under their stamps, which a later entry
            // may share.
            const bool floorInLine = resume_.haveFloor && (!resume_.haveLineFloor || resume_.floor > resume_.lineFloor);
            const bool handedLine = action_ == Action::Drop && !floorInLine;
            std::size_t zoneSize = 0;
            const char* zone = stampZone(data + found.begin, found.size, &zoneSize);
            everyEntry_ = true;
            beginEntry(found.time, zone, zoneSize, false, handedLine, out);
            continue;
         }
         if (found.check == Check::Wait)
         {
            held = found.begin;
            // (the file served again, after the container's text: see repeatAt())
            repeatHeld = found.size > 0;
         }
      }
      if (!lineFeed && !final && !repeatHeld)
      {
         // The kubelet writes its error straight after the last entry it sent, which need not
         // end a line: text that may be one waits to be told (see finish()).
         const std::size_t message = kubeletMessageInLine(data, at, held);
         if (message != std::string::npos)
         {
            held = message;
            hold(&messageHold_, message);
         }
      }
      if (held < textEnd)
      {
         takeText(data + at, held - at, out);
         pending_.assign(data + held, size - held);
         // (not the file served again, from its whole first stamp on: the kubelet's own bytes,
         // which come at once but may stall with the link to the kubelet, and which finish()
         // drops where the answer ends inside them)
         if (!messageHold_.held && !repeatHeld)
            hold(&stampHold_, held);
         return;
      }
      takeText(data + at, lineEnd - at, out);
      at = lineEnd;
      atLineStart_ = lineFeed != nullptr;
   }
}

TimestampedLogReader::Candidate TimestampedLogReader::findStamp(const char* data,
                                                                std::size_t from,
                                                                std::size_t to,
                                                                bool more)
{
   Candidate found;
   // A stamp's first '-' stands four bytes into it.
   std::size_t search = from + 4;
   while (search < to)
   {
      const void* dash = std::memchr(data + search, '-', to - search);
      if (!dash)
         break;
      const std::size_t begin = static_cast<const char*>(dash) - data - 4;
      search = begin + 5;
      found.check = checkStamp(data + begin, to - begin, more, &found.size, &found.time);
      if (found.check != Check::Text)
      {
         found.begin = begin;
         return found;
      }
   }
   // A beginning too short to hold its first '-' yet.
   if (more)
   {
      for (std::size_t begin = std::max(from, to >= 4 ? to - 4 : 0); begin < to; ++begin)
      {
         if (checkStamp(data + begin, to - begin, true, &found.size, &found.time) == Check::Wait)
         {
            found.check = Check::Wait;
            found.begin = begin;
            return found;
         }
      }
   }
   found.check = Check::Text;
   return found;
}

TimestampedLogReader::Check TimestampedLogReader::checkStamp(const char* text,
                                                             std::size_t available,
                                                             bool more,
                                                             std::size_t* size,
                                                             std::int64_t* time)
{
   std::size_t stampSize = 0;
   const Form form = kubeletStamp(text, available, &stampSize, time, &stampMinute_);
   if (form == Form::Prefix)
   {
      if (!more)
         return Check::Text;
      if (mayBecomeStamp(text, std::min(available, kDateTimeSize)))
         return Check::Wait;
      // (or the answer's first stamp, coming again)
      return answer_.headTime != kNoTime && available <= answer_.head.size() &&
                   std::memcmp(text, answer_.head.data(), available) == 0
                ? Check::Wait
                : Check::Text;
   }
   if (form == Form::None)
      return Check::Text;
   const char* zone = text + (stampSize == kFractionEnd + 1 ? kFractionEnd : stampSize - 6);
   if (!zoneMayFollow(zone, text + stampSize - zone, entry_.zone))
      return Check::Text;
   if (*time == answer_.headTime)
   {
      const Check repeat = repeatAt(text, *time);
      if (repeat != Check::Text)
      {
         *size = stampSize;
         return repeat;
      }
   }
   if (*time < entry_.stamp || !notAhead(*time))
      return Check::Text;
   *size = stampSize;
   return Check::Stamp;
}

bool TimestampedLogReader::mayBecomeStamp(const char* text, std::size_t size) const
{
   // Its date and time, as far as they have come, between the stamp before it and the clock.
   // (in either offset of a zone with daylight saving time, an hour apart: see zoneMayFollow())
   const std::int64_t offset = zoneOffset(entry_.zone);
   const std::int64_t change = entry_.zone.size() == 6 ? 3600 : 0;
   const std::string lowest = dateTimeText(entry_.stamp, offset - change);
   const std::string highest = dateTimeText(latest(), offset + change);
   return lowest.compare(0, size, text, size) <= 0 && highest.compare(0, size, text, size) >= 0;
}

// (rare: kept out of the common path)
__attribute__((noinline, cold)) TimestampedLogReader::Check TimestampedLogReader::repeatAt(const char* text, std::int64_t time) const
{
   // The kubelet serves its file again from the answer's first entry, in the same bytes, after
   // later ones (an answer whose entries so far all share that stamp does not tell it).
   if (time == kNoTime || time != answer_.headTime || time >= answer_.latest)
      return Check::Text;
   // As far as the answer's beginning is kept, and as far as the answer went before it.
   const std::uint64_t at = answer_.dataAt + static_cast<std::uint64_t>(text - answer_.data);
   const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(answer_.head.size(), at));
   const std::size_t available = std::min<std::size_t>(static_cast<std::size_t>(answer_.dataEnd - text), size);
   const std::size_t same =
      static_cast<std::size_t>(std::mismatch(text, text + available, answer_.head.data()).first - text);
   if (same < available)
   {
      // (or the kubelet's error, after the entries it served again so far: see finish())
      return !answer_.dataFinal &&
                   kubeletMessage(text + same, static_cast<std::size_t>(answer_.dataEnd - text) - same) != Form::None
                ? Check::Wait
                : Check::Text;
   }
   if (available == size)
      return Check::Repeat;
   // (the whole beginning comes again before the answer ends)
   return answer_.dataFinal ? Check::Text : Check::Wait;
}

std::size_t TimestampedLogReader::heldRepeat() const
{
   if (answer_.headTime == kNoTime || pending_.empty() || answer_.headTime >= answer_.latest)
      return 0;
   const std::size_t same = static_cast<std::size_t>(
      std::mismatch(pending_.begin(), pending_.begin() + std::min(pending_.size(), answer_.head.size()),
                    answer_.head.begin())
         .first -
      pending_.begin());
   if (same > kFractionEnd + 1)
      return same == pending_.size() || kubeletMessage(pending_.data() + same, pending_.size() - same) != Form::None ? same
                                                                                                                     : 0;
   if (same < pending_.size())
      return 0;
   // Inside the first stamp: the stamp of a later entry of the line is not below that of the entry
   // before it.
   const std::int64_t seconds = floorDiv(entry_.stamp, kNanosPerSecond);
   char fraction[16];
   std::snprintf(fraction, sizeof(fraction), ".%09lld",
                 static_cast<long long>(entry_.stamp - seconds * kNanosPerSecond));
   const std::string lowest = dateTimeText(entry_.stamp, zoneOffset(entry_.zone)) + fraction;
   const std::size_t size = std::min(same, lowest.size());
   return lowest.compare(0, size, pending_, 0, size) > 0 ? same : 0;
}

// (rare: kept out of the common path)
__attribute__((noinline, cold)) void TimestampedLogReader::restartRead(const char* text)
{
   // What came before it were whole entries, handed on (text held after a rotation comes again,
   // as after a cut). The answer's beginning is kept as far as it went before it.
   const std::uint64_t at = answer_.dataAt + static_cast<std::uint64_t>(text - answer_.data);
   if (answer_.head.size() > at)
      answer_.head.resize(static_cast<std::size_t>(at));
   const std::uint64_t answerBytes = answer_.bytes;
   const std::int64_t since = replay_.since;
   const std::int64_t headTime = answer_.headTime;
   std::string head;
   head.swap(answer_.head);
   read_.finished = true;
   beginRead();
   answer_.bytes = answerBytes;
   replay_.since = since;
   read_.received = true;
   answer_.head.swap(head);
   answer_.headOpen = false;
   answer_.headTime = headTime;
}

void TimestampedLogReader::hold(Hold* hold, std::size_t at)
{
   // The same text held on, from the same place, keeps the time it began to be held; text held
   // from another place (the text held before was let go of) is held from now.
   const std::uint64_t place = answer_.dataAt + at;
   if (!hold->before || hold->at != place)
      hold->since = now();
   hold->at = place;
   hold->held = true;
}

std::int64_t TimestampedLogReader::now() const
{
   // The time of day as it went on from the latest reading, by the monotonic clock, where the
   // wall clock has been set back since.
   const std::int64_t wall = clocks_.wall();
   const std::int64_t steady = clocks_.steady();
   std::int64_t time = wall;
   if (clocks_.haveNow && clocks_.lastNow + (steady - clocks_.lastSteady) > wall)
      time = clocks_.lastNow + (steady - clocks_.lastSteady);
   clocks_.haveNow = true;
   clocks_.lastNow = time;
   clocks_.lastSteady = steady;
   return time;
}

std::int64_t TimestampedLogReader::latest() const
{
   return now() + clocks_.ahead + ClockSlack;
}

bool TimestampedLogReader::notAhead(std::int64_t time) const
{
   // The time of day goes only forward: below the latest time of the last reading, the clock need
   // not be read again.
   return (clocks_.haveNow && time <= clocks_.lastNow + clocks_.ahead + ClockSlack) || time <= latest();
}

void TimestampedLogReader::beginEntry(std::int64_t time,
                                      const char* zone,
                                      std::size_t zoneSize,
                                      bool certain,
                                      bool handedLine,
                                      std::string* out)
{
   // (the read's text of the stamp before ends inside a chunk it took to compare)
   if (!replay_.chunk.empty() && time != entry_.stamp)
      showHeldChunk(out);
   if (time > answer_.latest)
      answer_.latest = time;
   if (certain)
   {
      // The kubelet's stamp, taken by the node's clock no later than now (which is no earlier than
      // the last reading).
      if (!clocks_.haveNow || time > clocks_.lastNow + clocks_.ahead)
      {
         const std::int64_t lead = time - now();
         if (lead > clocks_.ahead)
            clocks_.ahead = lead;
      }
   }
   if (carry_.held)
   {
      // The read's first entry: the one whose text was held when the read before ended comes
      // again (and is told apart anew), unless the log rotated once more meanwhile and took it
      // away: then it is handed on, as far as it was not the rest of a line handed on, and what
      // followed it in its file may be missing.
      if (time == carry_.entry)
      {
         // (kept while it is held again, in case it comes cut shorter than it did)
         carry_.held = false;
         match_.known.swap(carry_.text);
         match_.knownRest.swap(carry_.rest);
         carry_.text.clear();
         carry_.rest.clear();
      }
      else
      {
         handOnCarried(true, out);
      }
   }
   match_.lineEnd.clear();
   cut_.again.clear();
   if (match_.active)
   {
      // The entry before it, the first of the read, was not known by its stamp. When this one
      // was handed on, that was the rest of a line handed on, which began the file without its
      // stamp; otherwise it is new.
      if (!match_.group && match_.mayBeOld &&
          (skipLeftOf(time) != replay_.skipLeft.end() || (resume_.haveFloor && time < resume_.floor)))
      {
         match_.active = false;
         match_.text.clear();
         replay_.sawOld = true;
      }
      else
      {
         // (the end of a line handed on under its stamp comes before the entries handed on after
         // that line)
         resolveMatch(true, out, time == entry_.stamp);
      }
   }
   entry_.have = true;
   replay_.verifying = false;
   entry_.stamp = time;
   if (zone)
      entry_.zone.assign(zone, zoneSize);
   entry_.certain = certain;
   entry_.passed = false;
   action_ = Action::Pass;
   if (!read_.resumed && !cut_.text.empty())
   {
      // Nothing was handed on before: the entry that the kept text stood in comes again first,
      // unless its file was rotated away.
      if (time == cut_.entry)
      {
         cut_.text.clear();
      }
      else
      {
         dropCarriedText(out);
         markGap(out);
      }
   }
   if (!replay_.active)
      return;

   // Below the floor everything was handed on: what is kept there, with the last entry handed
   // on before the floor was raised, counts only the entry of its stamp handed on last, not
   // another one that shares the stamp (unless it is the last entry handed on, perhaps cut).
   const bool belowFloor = resume_.haveFloor && time < resume_.floor && time != last_.stamp;
   const auto handed = belowFloor ? replay_.skipLeft.end() : skipLeftOf(time);
   // Text carried from a read that ended inside a line comes again where the read goes past the
   // entries handed on before (the file is the same; until then it is kept, for this read too may
   // end first); a read that begins with a new one began in another file, and that text came only
   // with the read before.
   replay_.entryFirst = !replay_.sawOld;
   if (handed != replay_.skipLeft.end())
   {
      replay_.sawOld = true;
      if (handed->second > 0)
      {
         action_ = Action::Skip;
         replay_.skipping = static_cast<std::size_t>(handed - replay_.skipLeft.begin());
         // The entries handed on last, those of the last stamp handed on, whose text is kept, are
         // skipped only as far as the text is theirs: another entry of their stamp (stdout and
         // stderr stamped alike, lines of one pipe read) may come in their place where a rotation
         // took them away, and a kubelet of 1.26 or later stamps a new file's first entry, which
         // may be the end of a line handed on before them.
         replay_.verifying = group_.kept && replay_.skipping >= group_.first &&
                             replay_.skipping + 1 < group_.first + group_.at.size();
         if (replay_.verifying)
         {
            const std::size_t k = replay_.skipping - group_.first;
            replay_.entryAt = group_.at[k];
            replay_.verified = group_.at[k + 1] - handed->second;
         }
         return;
      }
      // More of a stamp than was handed on: new.
      endReplay();
      return;
   }
   if ((resume_.haveFloor && time < resume_.floor) || handedLine)
   {
      // (Inside a line handed on whole, what was not known by its stamp then is text the clock
      // has reached since.)
      replay_.sawOld = true;
      action_ = Action::Drop;
      return;
   }
   if (cut_.haveNextEntry && time == cut_.nextEntry && !replay_.sawOld)
   {
      // The entry that began after the last one handed on, none of whose text was handed on (the
      // read ended first), comes again: the read goes on after the last entry handed on.
      cut_.text.clear();
      endReplay();
      return;
   }
   if (!replay_.sawOld)
      dropCarriedText(out);
   if (replay_.sawOld || last_.gone)
   {
      endReplay();
      return;
   }
   // The read begins with an entry not handed on, as far as its stamp tells: the file of the last
   // entry handed on has been rotated away, or, with a kubelet of 1.26 or later, the new file
   // began inside a line handed on, and the rest of that line came without its stamp. Which one,
   // its text or the next entry tells. (Before the last entry handed on, it was stamped no later
   // than StepBack after it.)
   match_.active = true;
   // Where the text handed on last came before this entry was logged, neither this entry nor the
   // next was handed on: it is new at once, not held.
   match_.mayBeOld = !everyEntry_ && time <= last_.stamp + StepBack && time <= last_.time + clocks_.ahead;
   match_.since = now();
   match_.text.clear();
   action_ = Action::Match;
}

void TimestampedLogReader::beginUnstamped(std::string* out)
{
   cut_.again.clear();
   if (match_.active)
      resolveMatch(true, out, false);
   entry_.have = false;
   entry_.passed = false;
   if (replay_.active)
   {
      // The rest of a line begun before sinceTime.
      replay_.sawOld = true;
      action_ = Action::Drop;
   }
   else
   {
      action_ = Action::Pass;
   }
}

void TimestampedLogReader::endReplay()
{
   replay_.active = false;
   replay_.skipLeft.clear();
   // (past what was handed on in the same file: the carried text comes again here; kept, with
   // the place where this read's text of its entry begins, in case this read is cut before it
   // brings as much)
   if (replay_.sawOld && !cut_.text.empty())
   {
      cut_.again.swap(cut_.text);
      cut_.againEntry = cut_.entry;
      cut_.againAt = last_.tailEnd;
      cut_.text.clear();
   }
}

void TimestampedLogReader::takeText(const char* data, std::size_t size, std::string* out)
{
   if (size == 0)
      return;
   switch (action_)
   {
   case Action::Drop:
   case Action::Skip:
      return;
   case Action::Match:
      match_.text.append(data, size);
      // (an entry of its stamp that an earlier read brought, come again: told by its text)
      if (!match_.known.empty() && !heldAgreesWithKnown(match_.text.size() - size))
      {
         handOnKnownBefore(out);
         return;
      }
      // Held text is handed on within a bound of bytes and of time, told apart or not.
      if (match_.text.size() >= HoldBytes || now() - match_.since >= HoldTime)
         releaseMatch(out);
      else if (!match_.mayBeOld)
         resolveMatch(false, out);
      return;
   case Action::Pass:
      pass(data, size, out);
      return;
   }
}

void TimestampedLogReader::pass(const char* data, std::size_t size, std::string* out)
{
   if (size == 0)
      return;
   // (text a resumed read took into a chunk to compare, which it leaves before the chunk is whole,
   // comes before it)
   if (!replay_.chunk.empty())
      showHeldChunk(out);
   out->append(data, size);
   textSinceMark_ = true;
   last_.time = lastPiece_;
   if (entry_.have)
   {
      const bool firstOfEntry = !entry_.passed;
      if (!entry_.passed)
      {
         // (the entries of another stamp begin the tail anew)
         if (!last_.have || entry_.stamp != last_.stamp)
         {
            last_.tailBefore.swap(last_.tail);
            last_.tail.clear();
            forgetStampBeginning();
         }
         entry_.passed = true;
         last_.have = true;
         cut_.haveNextEntry = false;
         last_.gone = false;
         last_.stamp = entry_.stamp;
         last_.zone = entry_.zone;
         last_.entryBytes = 0;
         if (entry_.certain)
         {
            if (!resume_.haveLineFloor || entry_.stamp - StepBack > resume_.lineFloor)
               resume_.lineFloor = entry_.stamp - StepBack;
            resume_.haveLineFloor = true;
            raiseFloor(entry_.stamp - StepBack);
         }
      }
      countHandedOn(entry_.stamp, size, firstOfEntry, entry_.certain);
   }
   if (last_.have)
   {
      last_.tail.append(data, size);
      last_.tailEnd += size;
      last_.entryBytes += size;
      if (last_.tail.size() > 2 * kTailSize)
         trimTail();
   }
}

void TimestampedLogReader::markGap(std::string* out)
{
   // One mark for each place: a loss right after another one, with no text handed on between
   // them, is told by the mark already there.
   if (!textSinceMark_)
      return;
   textSinceMark_ = false;
   gaps_.push_back(out->size());
}

void TimestampedLogReader::dropCarriedText(std::string* out)
{
   // Text inside the line that the read before ended in, which could still have begun a stamp,
   // came again with no entry handed on: the file it stood in was rotated away. An API server
   // lets go of a read at any byte, and most bytes where a stamp can begin inside a line are one
   // (that of a kubelet before 1.26 that stamps every entry): the stamp of an entry rotated away
   // before it came, whose loss the read tells. (Text before it that waited to be told from the
   // kubelet's error is the container's.)
   // (a stamp of the year of the entry that the text stood in)
   const std::string year = dateTimeText(cut_.entry, 0).substr(0, 4);
   const std::size_t begin = cut_.text.size() > kMaxStampSize ? cut_.text.size() - kMaxStampSize : 0;
   for (std::size_t at = begin; at < cut_.text.size(); ++at)
   {
      const std::size_t size = cut_.text.size() - at;
      if (stampPrefix(cut_.text.data() + at, size) == Form::Prefix &&
          year.compare(0, std::min<std::size_t>(size, 4), cut_.text, at, std::min<std::size_t>(size, 4)) == 0)
      {
         cut_.text.resize(at);
         break;
      }
   }
   handOnCarriedText(out);
}

void TimestampedLogReader::handOnCarriedText(std::string* out)
{
   if (cut_.text.empty())
      return;
   // the rest of the last entry handed on
   std::string text;
   text.swap(cut_.text);
   const bool had = entry_.have;
   const std::int64_t entry = entry_.stamp;
   const bool passed = entry_.passed;
   entry_.have = last_.have;
   entry_.stamp = last_.stamp;
   entry_.passed = true;
   pass(text.data(), text.size(), out);
   entry_.have = had;
   entry_.stamp = entry;
   entry_.passed = passed;
}

bool TimestampedLogReader::takeKnown(const std::string& rest, std::string* knownRest)
{
   const bool known = knownGoesFurther(match_.text, rest);
   if (known)
   {
      match_.text.swap(match_.known);
      knownRest->swap(match_.knownRest);
   }
   match_.known.clear();
   match_.knownRest.clear();
   return known;
}

bool TimestampedLogReader::knownGoesFurther(const std::string& text, const std::string& rest) const
{
   const std::size_t size = text.size() + rest.size();
   if (match_.known.size() + match_.knownRest.size() <= size)
      return false;
   const std::string known = match_.known + match_.knownRest;
   return known.compare(0, text.size(), text) == 0 && known.compare(text.size(), rest.size(), rest) == 0;
}

void TimestampedLogReader::handOnCarried(bool rotatedAgain, std::string* out)
{
   if (!carry_.held)
      return;
   carry_.held = false;
   // (text inside the last line handed on comes before it)
   dropCarriedText(out);
   entry_.have = true;
   entry_.stamp = carry_.entry;
   entry_.zone = carry_.zone;
   entry_.passed = false;
   entry_.certain = false;
   match_.text.swap(carry_.text);
   carry_.text.clear();
   match_.group = carry_.group;
   std::size_t overlap = matchOverlap(true);
   const bool handedBefore = match_.group && overlap > 0;
   match_.group = false;
   if (handedBefore)
   {
      match_.text.clear();
   }
   else
   {
      if (carry_.group)
         forgetRotatedAway();
      handOnMatch(carry_.group ? matchOverlap(true) : overlap, out);
   }
   // The text after it, kept as it was when the read before ended.
   if (!carry_.rest.empty())
   {
      cut_.text.swap(carry_.rest);
      carry_.rest.clear();
      cut_.entry = carry_.entry;
      if (rotatedAgain)
         dropCarriedText(out);
      else
         handOnCarriedText(out);
   }
   if (rotatedAgain)
      markGap(out);
}

std::size_t TimestampedLogReader::matchOverlap(bool force)
{
   // The new entry may have begun inside the last line handed on, and then holds that line's end:
   // a kubelet of 1.26 or later that followed the log into the new file sent it without a stamp,
   // and stamps it now as a new read's first entry. But neither bytes nor times tell that: a
   // progress line ("#" after "#", dots, a percentage) begins the new file with text like the end
   // of what was handed on, and what stood after that in the old file may have been rotated away;
   // a reader that lags the log brings the old file's last bytes after the new file's first entry
   // was logged, so that when they came does not tell in which file they stood. So the new entry
   // is handed on whole after the mark: a repeat under a mark, never a loss without one. (The end
   // of a line under the stamp of the entries handed on after it is told by those entries, which
   // follow it: see groupOverlap(); and an entry whose next entry was handed on, by that entry.)
   if (match_.group)
      return force ? groupOverlap() : std::string::npos;
   return 0;
}

std::size_t TimestampedLogReader::groupOverlap(std::size_t* next) const
{
   // With a kubelet of 1.26 or later, a new file that began inside a line begins with the rest of
   // that line under the stamp of its first entry there, which the lines after it may share (CRI-O
   // stamps the lines of one pipe read alike; a runtime clock of coarse ticks stamps a whole stretch
   // of the log alike, the line that went on across the rotation too): the end of the line handed
   // on before those lines, or of one of them. (The last of them goes on in the new file, if at
   // all, with its last part: see matchOverlap().) Where several end so, the first; the entry
   // after it tells (see anotherOfTheGroup()).
   if (everyEntry_ || match_.text.empty())
      return 0;
   for (std::size_t k = 0; k + 1 < group_.at.size(); ++k)
   {
      if (lineEndsBefore(k, match_.text))
      {
         if (next)
            *next = k;
         return match_.text.size();
      }
   }
   return 0;
}

bool TimestampedLogReader::lineEndsBefore(std::size_t k, const std::string& end) const
{
   const std::size_t size = end.size();
   const std::size_t begin = tailIndex(group_.at.front());
   if (begin == std::string::npos)
      return false;
   if (k == 0)
   {
      // (the tail holds them from its beginning, and before them the text of the stamp before)
      const std::string& before = begin == 0 ? last_.tailBefore : last_.tail;
      const std::size_t to = begin == 0 ? last_.tailBefore.size() : begin;
      return to > size && before[to - size - 1] != '\n' && before.compare(to - size, size, end) == 0;
   }
   const std::size_t from = tailIndex(group_.at[k - 1]);
   const std::size_t to = tailIndex(group_.at[k]);
   return to - from > size && last_.tail[to - size - 1] != '\n' && last_.tail.compare(to - size, size, end) == 0;
}

void TimestampedLogReader::forgetRotatedAway()
{
   // The entries handed on under the current entry's stamp before it stood in a file rotated
   // away: a later read skips none of its text by them.
   for (auto it = resume_.handed.rbegin(); it != resume_.handed.rend() && it->first == entry_.stamp; ++it)
      it->second = 0;
}

std::size_t TimestampedLogReader::tailIndex(std::uint64_t at) const
{
   const std::uint64_t begin = last_.tailEnd - last_.tail.size();
   return at >= begin && at <= last_.tailEnd ? static_cast<std::size_t>(at - begin) : std::string::npos;
}

void TimestampedLogReader::trimTail()
{
   // The beginning of the text of the last stamp, where the tail first lets go of it, is kept
   // apart (as much as the tail lets go of then, within a bound), so that an entry of that stamp
   // longer than the tail is still told by its text from its beginning; the text after it, by the
   // hashes of its leaves as the tail lets go of them whole (the rest of a leaf stays in the tail).
   const std::size_t drop = last_.tail.size() - kTailSize;
   std::size_t headed = 0;
   LastHanded::Middle& middle = last_.middle;
   if (last_.head.empty())
   {
      last_.headAt = last_.tailEnd - last_.tail.size();
      headed = std::min(drop, kHeadSize);
      last_.head.assign(last_.tail, 0, headed);
      middle = LastHanded::Middle();
      middle.chunkBytes = kLeafBytes;
      middle.power = kHashBase;
   }
   const std::size_t leaves = (drop - headed) / kLeafBytes;
   for (std::size_t i = 0; i < leaves; ++i)
   {
      middle.partial = addHash(multiplyHash(middle.partial, kHashBase),
                               leafHash(last_.tail.data() + headed + i * kLeafBytes, kLeafBytes));
      if (++middle.partialLeaves * kLeafBytes < middle.chunkBytes)
         continue;
      middle.hashes.push_back(middle.partial);
      middle.partial = 0;
      middle.partialLeaves = 0;
      if (middle.hashes.size() < kMaxChunkHashes)
         continue;
      // As many chunks as are kept: two by two, one chunk of twice as many leaves.
      for (std::size_t k = 0; k < kMaxChunkHashes / 2; ++k)
         middle.hashes[k] = addHash(multiplyHash(middle.hashes[2 * k], middle.power), middle.hashes[2 * k + 1]);
      middle.hashes.resize(kMaxChunkHashes / 2);
      middle.chunkBytes *= 2;
      middle.power = multiplyHash(middle.power, middle.power);
   }
   last_.tail.erase(0, headed + leaves * kLeafBytes);
}

void TimestampedLogReader::forgetStampBeginning()
{
   // (trimTail() begins both anew; nothing to do for the many stamps of text within the tail)
   if (last_.head.empty())
      return;
   last_.head.clear();
   last_.middle = LastHanded::Middle();
}

std::uint64_t TimestampedLogReader::stampTextBegin() const
{
   return last_.head.empty() ? last_.tailEnd - last_.tail.size() : last_.headAt;
}

const char* TimestampedLogReader::handedAt(std::uint64_t at, std::size_t* size) const
{
   const std::size_t index = tailIndex(at);
   if (index != std::string::npos && index < last_.tail.size())
   {
      if (size)
         *size = last_.tail.size() - index;
      return last_.tail.data() + index;
   }
   if (at >= last_.headAt && at - last_.headAt < last_.head.size())
   {
      const std::size_t index = static_cast<std::size_t>(at - last_.headAt);
      if (size)
         *size = last_.head.size() - index;
      return last_.head.data() + index;
   }
   return nullptr;
}

std::size_t TimestampedLogReader::sameAsHanded(std::uint64_t at, const char* text, std::size_t size) const
{
   std::size_t same = 0;
   while (same < size)
   {
      std::size_t available = 0;
      const char* handed = handedAt(at + same, &available);
      if (!handed)
         break;
      const std::size_t count = std::min(available, size - same);
      const std::size_t alike =
         static_cast<std::size_t>(std::mismatch(text + same, text + same + count, handed).first - (text + same));
      same += alike;
      if (alike < count)
         break;
   }
   return same;
}

std::size_t TimestampedLogReader::sameAsVerified(const char* text, std::size_t size)
{
   const LastHanded::Middle& middle = last_.middle;
   const std::uint64_t middleAt = last_.headAt + last_.head.size();
   const std::uint64_t middleEnd = last_.tailEnd - last_.tail.size();
   const bool haveMiddle = !last_.head.empty() && middleAt < middleEnd;
   std::size_t same = 0;
   while (same < size)
   {
      const std::uint64_t at = replay_.verified + same;
      const bool inMiddle = haveMiddle && at >= middleAt && at < middleEnd;
      if (!inMiddle && replay_.chunk.empty())
      {
         same += sameAsHanded(at, text + same, size - same);
         // (on from the kept beginning into the text kept by its hashes)
         if (same < size && haveMiddle && replay_.verified + same == middleAt)
            continue;
         return same;
      }
      // Where only hashes are kept: the read's text, a chunk at a time from the chunk's beginning.
      const bool goesOn = replay_.chunk.empty() ? (at - middleAt) % middle.chunkBytes == 0
                                                : replay_.chunkAt + replay_.chunk.size() == at;
      if (!inMiddle || !goesOn)
      {
         // (it cannot be compared)
         replay_.unlike = true;
         replay_.shown.swap(replay_.chunk);
         replay_.chunk.clear();
         return same;
      }
      if (replay_.chunk.empty())
         replay_.chunkAt = at;
      const std::uint64_t index = (replay_.chunkAt - middleAt) / middle.chunkBytes;
      const std::uint64_t end = std::min(replay_.chunkAt + middle.chunkBytes, middleEnd);
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size - same, end - at));
      replay_.chunk.append(text + same, take);
      same += take;
      if (replay_.chunkAt + replay_.chunk.size() < end)
         continue;
      const std::uint64_t handed = index < middle.hashes.size() ? middle.hashes[index] : middle.partial;
      if (chunkHash(replay_.chunk.data(), replay_.chunk.size()) != handed)
      {
         replay_.unlike = true;
         replay_.shown.swap(replay_.chunk);
         replay_.chunk.clear();
         return same;
      }
      replay_.chunk.clear();
   }
   return same;
}

std::string TimestampedLogReader::unlikeText(std::uint64_t at, bool* fromEntry)
{
   // (from the beginning of the text held of a chunk, where that is what differs)
   std::string held;
   held.swap(replay_.shown);
   const std::uint64_t from = held.empty() ? at : replay_.chunkAt;
   replay_.unlike = false;
   *fromEntry = false;
   if (from >= replay_.entryAt)
   {
      std::string text = handedText(replay_.entryAt, from);
      if (text.size() == from - replay_.entryAt)
      {
         *fromEntry = true;
         return text + held;
      }
   }
   // Else from where the kept text before it begins, inside the tail (what came before that was
   // found alike by its hashes).
   const std::uint64_t tailBegin = last_.tailEnd - last_.tail.size();
   if (held.empty() && from > tailBegin && tailBegin > replay_.entryAt)
      return handedText(tailBegin, from);
   return held;
}

void TimestampedLogReader::showHeldChunk(std::string* out)
{
   std::string text;
   text.swap(replay_.chunk);
   markGap(out);
   pass(text.data(), text.size(), out);
}

std::string TimestampedLogReader::handedText(std::uint64_t from, std::uint64_t to) const
{
   std::string text;
   while (from < to)
   {
      std::size_t available = 0;
      const char* handed = handedAt(from, &available);
      if (!handed)
         break;
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(available, to - from));
      text.append(handed, count);
      from += count;
   }
   return text;
}

bool TimestampedLogReader::anotherOfTheGroup(char next)
{
   // The read's first entry, whose text so far (the tail from replay_.entryAt to
   // replay_.verified, then `next`) is not that of the entry it was taken for: the new file may
   // begin with a later entry of its stamp, those before it rotated away after they were handed
   // on. Or the entry after the end of a line handed on (see groupOverlap()), when more than one
   // line ends so: the entry after another of them.
   if (!(replay_.entryFirst || !match_.lineEnd.empty()) || !replay_.verifying)
      return false;
   const std::uint64_t seen = replay_.verified - replay_.entryAt;
   const std::string seenText = handedText(replay_.entryAt, replay_.verified);
   // Whether the entry handed on from `at` (a place counted as tailEnd counts) to the end of count
   // k begins with the text so far: then the replay goes on with it.
   const auto goesOnAt = [&](std::size_t k, std::uint64_t at) {
      const std::uint64_t size = group_.at[k + 1] - at;
      if (size <= seen || seenText.size() != seen || sameAsHanded(at, seenText.data(), seenText.size()) != seen ||
          sameAsHanded(at + seen, &next, 1) != 1)
         return false;
      for (std::size_t i = replay_.skipping; i < group_.first + k; ++i)
         replay_.skipLeft[i].second = 0;
      replay_.skipping = group_.first + k;
      replay_.skipLeft[replay_.skipping].second = size - seen;
      replay_.entryAt = at;
      replay_.verified = replay_.entryAt + seen;
      return true;
   };
   for (std::size_t k = replay_.skipping - group_.first; k + 1 < group_.at.size(); ++k)
   {
      // (after the end of a line handed on, the entry after that line)
      if (!replay_.entryFirst && !lineEndsBefore(k, match_.lineEnd))
         continue;
      if (k > replay_.skipping - group_.first && goesOnAt(k, group_.at[k]))
         return true;
      // Past kMaxHandedStamps entries of one stamp, the lines among them are counted together (see
      // countHandedOn()): each line that begins inside a count began an entry.
      if (!replay_.entryFirst)
         continue;
      const std::size_t begin = tailIndex(group_.at[k]);
      const std::size_t end = tailIndex(group_.at[k + 1]);
      if (begin == std::string::npos || end == std::string::npos)
         continue;
      for (std::size_t lineFeed = last_.tail.find('\n', begin); lineFeed != std::string::npos && lineFeed + 1 < end;
           lineFeed = last_.tail.find('\n', lineFeed + 1))
      {
         const std::uint64_t at = group_.at[k] + (lineFeed + 1 - begin);
         if (at > replay_.entryAt && goesOnAt(k, at))
            return true;
      }
   }
   return false;
}

bool TimestampedLogReader::resolveMatch(bool force, std::string* out, bool groupGoesOn)
{
   std::size_t next = 0;
   std::size_t overlap = !match_.group ? matchOverlap(force)
                         : !force     ? std::string::npos
                         : groupGoesOn ? groupOverlap(&next)
                                       : 0;
   if (overlap == std::string::npos)
      return false;
   match_.active = false;
   if (match_.group)
   {
      match_.group = false;
      if (overlap > 0)
      {
         // The end of a line handed on under its stamp: the replay goes on with the entries handed
         // on after that line, and those before it are not in the new file.
         for (std::size_t i = group_.first; i > 0 && replay_.skipLeft[i - 1].first == entry_.stamp; --i)
            replay_.skipLeft[i - 1].second = 0;
         for (std::size_t k = 0; k + 1 < group_.at.size(); ++k)
            replay_.skipLeft[group_.first + k].second = k < next ? 0 : group_.at[k + 1] - group_.at[k];
         replay_.skipping = group_.first + next;
         match_.lineEnd.swap(match_.text);
         match_.text.clear();
         replay_.sawOld = true;
         action_ = Action::Drop;
         return true;
      }
      // or the rest of the last line handed on, which went on in the new file, or new
      forgetRotatedAway();
      overlap = matchOverlap(true);
   }
   if (overlap == 0)
      dropCarriedText(out);
   endReplay();
   action_ = Action::Pass;
   handOnMatch(overlap, out);
   return true;
}

void TimestampedLogReader::handOnMatch(std::size_t overlap, std::string* out)
{
   std::string text;
   text.swap(match_.text);
   if (overlap > 0)
   {
      // That part was handed on, under this entry's stamp.
      last_.tailBefore.assign(last_.tail, 0, last_.tail.size() - overlap);
      last_.tail.erase(0, last_.tail.size() - overlap);
      forgetStampBeginning();
      entry_.passed = true;
      last_.stamp = entry_.stamp;
      last_.zone = entry_.zone;
      last_.entryBytes = overlap;
      countHandedOn(entry_.stamp, overlap, true, entry_.certain);
   }
   else
   {
      markGap(out);
   }
   pass(text.data() + overlap, text.size() - overlap, out);
}

void TimestampedLogReader::raiseFloor(std::int64_t floor)
{
   if (resume_.haveFloor && floor <= resume_.floor)
      return;
   resume_.haveFloor = true;
   resume_.floor = floor;
   // What lies below the floor is told by the floor (nearly all of it comes first; the last entry
   // handed on stays).
   while (resume_.handed.size() > 1 && resume_.handed.front().first < resume_.floor)
      resume_.handed.pop_front();
}

void TimestampedLogReader::countHandedOn(std::int64_t stamp, std::uint64_t bytes, bool newEntry, bool beganLine)
{
   // Entries that share a stamp (a runtime clock of coarse ticks, stdout and stderr stamped
   // alike) are counted each on its own: a resumed read skips each one as far as it went.
   std::deque<std::pair<std::int64_t, std::uint64_t>>& handed = resume_.handed;
   if (!newEntry && !handed.empty() && handed.back().first == stamp)
   {
      handed.back().second += bytes;
   }
   else
   {
      resume_.beforeBackBeganLine = resume_.backBeganLine;
      resume_.backBeganLine = beganLine;
      handed.emplace_back(stamp, bytes);
   }
   if (handed.size() <= kMaxHandedStamps)
      return;
   // The oldest stamp goes below the floor with all its entries (the floor cannot part the
   // entries of one stamp); the stamp of the last entry handed on stays, however many entries
   // share it (a CRI-O pipe read of many short lines, a runtime clock of coarse ticks).
   const std::int64_t oldest = handed.front().first;
   if (oldest == stamp)
   {
      // So that they take no more room than kMaxHandedStamps do, the entry before the last one
      // is counted with the one before it: handed on whole one after the other, they are skipped
      // one after the other as far as their bytes go, and told by their text after a rotation as
      // one entry. A skip goes over text, stamp-like or not, as far as its count, and stops at a
      // line's end, where the next line's stamp is read; where the entry began inside a line (a
      // kubelet that stamps every entry, a runtime clock of coarse ticks), a skip of that stamp
      // also stops at each stamp of its own time inside a line, which the first time began an
      // entry too (see process()).
      const std::size_t last = handed.size() - 1;
      if (handed[last - 1].first == stamp && handed[last - 2].first == stamp)
      {
         if (!resume_.beforeBackBeganLine)
         {
            resume_.inLineCounted = true;
            resume_.inLineStamp = stamp;
         }
         handed[last - 2].second += handed[last - 1].second;
         handed[last - 1] = handed[last];
         handed.pop_back();
      }
      return;
   }
   while (handed.front().first == oldest)
      handed.pop_front();
   raiseFloor(oldest + 1);
}

std::vector<std::pair<std::int64_t, std::uint64_t>>::iterator TimestampedLogReader::skipLeftOf(std::int64_t stamp)
{
   auto found = std::lower_bound(replay_.skipLeft.begin(), replay_.skipLeft.end(), stamp,
                                 [](const std::pair<std::int64_t, std::uint64_t>& entry, std::int64_t value) {
                                    return entry.first < value;
                                 });
   if (found == replay_.skipLeft.end() || found->first != stamp)
      return replay_.skipLeft.end();
   // the first entry of the stamp not skipped to its count yet, or the last one (those before
   // the one skipped last are done)
   if (replay_.skipping < replay_.skipLeft.size() && replay_.skipLeft[replay_.skipping].first == stamp &&
       static_cast<std::size_t>(found - replay_.skipLeft.begin()) < replay_.skipping)
      found = replay_.skipLeft.begin() + static_cast<std::ptrdiff_t>(replay_.skipping);
   while (found->second == 0 && found + 1 != replay_.skipLeft.end() && (found + 1)->first == stamp)
      ++found;
   return found;
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
