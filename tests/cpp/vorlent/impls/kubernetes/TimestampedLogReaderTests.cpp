/*
 * TimestampedLogReaderTests.cpp
 *
 * A log read with time stamps over several reads: the stamps are stripped, a resumed read hands
 * on exactly what was not handed on yet, and text rotated away shows as a gap; every case holds
 * however the server cuts its pieces.
 */

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorlent/impls/kubernetes/TimestampedLogReader.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

// Stamps of one second and of the next, as the kubelet writes them (trailing zeros dropped).
const std::string A = "2026-12-15T01:17:12.1Z ";
const std::string B = "2026-12-15T01:17:12.25Z ";
const std::string C = "2026-12-15T01:17:12.999999999Z ";
const std::string D = "2026-12-15T01:17:13Z ";

// What one read of the server gives, how much of it arrives before it is cut (all of it when
// npos), and what the reader should hand on of it.
struct Read
{
   std::string served;
   std::size_t arrives;
   std::string expected;
   bool gap;
};

struct Case
{
   const char* name;
   std::vector<Read> reads;
};

// Feeds each read in pieces of `pieceSize` bytes (0: whole).
std::vector<std::string> run(const Case& c, std::size_t pieceSize, std::vector<bool>* gaps)
{
   TimestampedLogReader reader;
   std::vector<std::string> got;
   for (const Read& read : c.reads)
   {
      reader.beginRead();
      const std::string arrived = read.served.substr(0, read.arrives);
      std::string out;
      bool gap = false;
      const std::size_t step = pieceSize ? pieceSize : std::max<std::size_t>(arrived.size(), 1);
      for (std::size_t at = 0; at < arrived.size(); at += step)
         gap = reader.consume(arrived.substr(at, step), &out) || gap;
      got.push_back(out);
      gaps->push_back(gap);
   }
   return got;
}

TEST(TimestampedLogReaderTest, ResumedReadsHandOnWhatWasNotHandedOnYet)
{
   const std::size_t all = std::string::npos;
   const std::vector<Case> cases = {
      {"stamps are stripped", {{A + "one\n" + B + "two\n" + D + "\n", all, "one\ntwo\n\n", false}}},
      {"a cut inside a line goes on where it was cut",
       {{A + "one\n" + B + "two and", (A + "one\n" + B + "two").size(), "one\ntwo", false},
        {A + "one\n" + B + "two and more\n" + D + "next\n", all, " and more\nnext\n", false}}},
      {"a cut inside a stamp",
       {{A + "one\n" + B + "two\n", (A + "one\n").size() + 7, "one\n", false},
        {A + "one\n" + B + "two\n", all, "two\n", false}}},
      {"lines of one second, each its own stamp",
       {{A + "a\n" + B + "b\n" + C + "c\n", all, "a\nb\nc\n", false},
        {A + "a\n" + B + "b\n" + C + "c\n" + C + "d\n" + D + "e\n", all, "d\ne\n", false}}},
      {"lines sharing one stamp, cut in the second",
       {{B + "a\n" + B + "bc\n" + B + "d\n", (B + "a\n" + B + "b").size(), "a\nb", false},
        {A + "x\n" + B + "a\n" + B + "bc\n" + B + "d\n", all, "c\nd\n", false}}},
      {"a resumed read with nothing new hands on nothing",
       {{A + "one\n" + B + "two\n", all, "one\ntwo\n", false},
        {A + "one\n" + B + "two\n", all, "", false},
        {A + "one\n" + B + "two\n" + D + "three\n", all, "three\n", false}}},
      {"a line without its line feed goes on in the next read",
       {{A + "no end", all, "no end", false}, {A + "no end, then one\n", all, ", then one\n", false}}},
      {"the rest of a line begun before sinceTime is dropped",
       {{A + "one\n" + C + "two\n", all, "one\ntwo\n", false},
        {"tail of an older line\n" + C + "two\n" + D + "three\n", all, "three\n", false}}},
      {"the last stamp rotated away is a gap",
       {{A + "one\n" + B + "two\n", all, "one\ntwo\n", false}, {D + "three\n", all, "three\n", true}}},
      {"part of the last stamp rotated away is a gap",
       {{B + "a\n" + B + "b\n", all, "a\nb\n", false}, {B + "b\n" + D + "c\n", all, "c\n", true}}},
      {"lines without stamps in a first read are text",
       {{"plain words\n2026-99-99T00:00:00Z x\n" + A + "stamped\n", all,
         "plain words\n2026-99-99T00:00:00Z x\nstamped\n", false}}},
   };

   for (const Case& c : cases)
   {
      for (std::size_t pieceSize : {0, 1, 2, 3, 5, 8, 13})
      {
         SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
         std::vector<bool> gaps;
         const std::vector<std::string> got = run(c, pieceSize, &gaps);
         for (std::size_t i = 0; i < c.reads.size(); ++i)
         {
            EXPECT_EQ(c.reads[i].expected, got[i]) << "read " << i;
            EXPECT_EQ(c.reads[i].gap, gaps[i]) << "read " << i;
         }
      }
   }
}

TEST(TimestampedLogReaderTest, SinceTimeIsTheLastStampsSecond)
{
   TimestampedLogReader reader;
   reader.beginRead();
   EXPECT_EQ("", reader.sinceTime());
   std::string out;
   reader.consume(A + "one\n" + C + "two\n", &out);
   EXPECT_EQ("2026-12-15T01:17:12Z", reader.sinceTime());

   // Stamps with an offset are told in UTC; a stamp seen without text after it moves nothing.
   reader.consume("2026-12-31T23:59:59.5-01:00 next year\n2027-01-01T01:00:00Z ", &out);
   EXPECT_EQ("2027-01-01T00:59:59Z", reader.sinceTime());

   reader.reset();
   EXPECT_EQ("", reader.sinceTime());
}

TEST(TimestampedLogReaderTest, TimesAreReadAsRfc3339)
{
   struct TimeCase
   {
      const char* text;
      bool valid;
      std::int64_t nanoseconds;
   };
   const std::vector<TimeCase> cases = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"1970-01-01T00:00:01.5Z", true, 1500000000},
      {"1970-01-01T00:00:00.000000001Z", true, 1},
      {"1970-01-01T01:00:00+01:00", true, 0},
      {"1969-12-31T23:00:00-01:00", true, 0},
      {"2000-03-01T00:00:00Z", true, 951868800LL * 1000000000},
      {"1970-01-01T00:00:00.0000000001Z", false, 0},
      {"1970-01-01T00:00:00.Z", false, 0},
      {"1970-01-01T00:00:00", false, 0},
      {"1970-01-01 00:00:00Z", false, 0},
      {"1970-13-01T00:00:00Z", false, 0},
      {"1970-01-01T00:00:00Zx", false, 0},
      {"1970-01-01T00:00:00+0100", false, 0},
   };
   for (const TimeCase& c : cases)
   {
      SCOPED_TRACE(c.text);
      std::int64_t nanoseconds = -1;
      EXPECT_EQ(c.valid, TimestampedLogReader::parseTime(c.text, &nanoseconds));
      if (c.valid)
      {
         EXPECT_EQ(c.nanoseconds, nanoseconds);
      }
   }
}

TEST(TimestampedLogReaderTest, ALastLineThatCouldStillHaveBeenAStampIsTextAtTheEnd)
{
   TimestampedLogReader reader;
   reader.beginRead();
   std::string out;
   reader.consume("one\n2026", &out);
   EXPECT_EQ("one\n", out);
   reader.finish(&out);
   EXPECT_EQ("one\n2026", out);
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
