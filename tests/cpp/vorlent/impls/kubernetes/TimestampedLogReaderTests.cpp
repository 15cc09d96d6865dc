/*
 * TimestampedLogReaderTests.cpp
 *
 * A log read with time stamps over several reads: the kubelet's stamps are stripped and text that
 * looks like one stays, a resumed read hands on exactly what was not handed on yet wherever the
 * read before ended, the kubelet's own errors are no text, and text rotated away shows as a gap;
 * every case holds however the server cuts its pieces.
 */

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vorlent/impls/kubernetes/TimestampedLogReader.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

// Stamps of one second and of the next, as the kubelet writes them (Go's layout
// "2006-01-02T15:04:05.000000000Z07:00": nine digits of fraction, trailing zeros kept).
const std::string A = "2026-12-15T01:17:12.100000000Z ";
const std::string B = "2026-12-15T01:17:12.250000000Z ";
const std::string C = "2026-12-15T01:17:12.999999999Z ";
const std::string D = "2026-12-15T01:17:13.000000000Z ";
// A stderr line stamped half a microsecond before the stdout line written just before it, across
// a second's boundary.
const std::string Sa = "2026-12-15T01:17:13.000000200Z ";
const std::string Sb = "2026-12-15T01:17:12.999999700Z ";

// What one read of the server gives, how much of it arrives before it is cut (all of it when
// npos), and what the reader should hand on of it (with what the end of the log adds, for the
// last read).
struct Read
{
   std::string served;
   std::size_t arrives;
   std::string expected;
   bool gap;
   // the server ended the read cleanly (else it was cut), perhaps with the kubelet's error
   bool clean = false;
   // the reader's time of day during the read, when not the case's ("2026-12-15T01:17:12.5Z")
   const char* now = nullptr;
   // after what arrived, the log stays quiet for HoldTime and the reader is asked to let go of
   // what it holds (release())
   bool quiet = false;
   // what arrives from this byte on comes at that time of day (the job wrote it later)
   std::size_t laterAt = std::string::npos;
   const char* laterNow = nullptr;
   // before what arrives from laterAt on, the log stays quiet for HoldTime as above
   bool quietBeforeLater = false;
};

struct Case
{
   const char* name;
   std::vector<Read> reads;
};

// The place where the reader says that text may be missing, in `marked` below.
const std::string kMark = "[mark]";

// Feeds each read in pieces of `pieceSize` bytes (0: whole); the log ends after the last one. The
// reader tells the time by `clock` when given. *marked (when given) gets all the output, with
// kMark at each place where text may be missing.
std::vector<std::string> run(const Case& c,
                             std::size_t pieceSize,
                             std::vector<bool>* gaps,
                             const TimestampedLogReader::Clock& clock = TimestampedLogReader::Clock(),
                             std::string* marked = nullptr)
{
   TimestampedLogReader reader;
   std::int64_t readNow = -1;
   // how long the log has been quiet: a little longer than HoldTime each time, as the output stream
   // waits (a fixed wall clock lags the reader's time of day, which goes on by the steady clock)
   const std::int64_t kQuiet = TimestampedLogReader::HoldTime + 100000000;
   std::int64_t quietFor = 0;
   reader.setClock([&clock, &readNow, &quietFor] {
      if (readNow >= 0)
         return readNow + quietFor;
      return quietFor + (clock ? clock()
                               : static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                              std::chrono::system_clock::now().time_since_epoch())
                                                              .count()));
   });
   std::vector<std::string> got;
   for (std::size_t r = 0; r < c.reads.size(); ++r)
   {
      const Read& read = c.reads[r];
      readNow = -1;
      if (read.now)
      {
         EXPECT_TRUE(TimestampedLogReader::parseTime(read.now, &readNow));
      }
      reader.beginRead();
      const std::string arrived = read.served.substr(0, read.arrives);
      std::string out;
      bool gap = false;
      std::vector<std::size_t> marks;
      const auto note = [&reader, &marks](bool told) {
         if (told)
            marks.insert(marks.end(), reader.gaps().begin(), reader.gaps().end());
         return told;
      };
      const std::size_t later = std::min(read.laterAt, arrived.size());
      for (const std::pair<std::size_t, std::size_t>& part : {std::make_pair(std::size_t(0), later),
                                                               std::make_pair(later, arrived.size())})
      {
         const std::size_t from = part.first;
         const std::size_t to = part.second;
         if (from == later && read.laterNow)
         {
            EXPECT_TRUE(TimestampedLogReader::parseTime(read.laterNow, &readNow));
         }
         if (from == later && read.quietBeforeLater)
         {
            EXPECT_TRUE(reader.holding()) << "read " << r;
            gap = note(reader.release(&out)) || gap;
            quietFor += kQuiet;
            gap = note(reader.release(&out)) || gap;
            EXPECT_FALSE(reader.holding()) << "read " << r;
         }
         const std::size_t step = pieceSize ? pieceSize : std::max<std::size_t>(to - from, 1);
         for (std::size_t at = from; at < to; at += step)
            gap = note(reader.consume(arrived.substr(at, std::min(step, to - at)), &out)) || gap;
      }
      if (read.quiet)
      {
         EXPECT_TRUE(reader.holding()) << "read " << r;
         gap = note(reader.release(&out)) || gap;
         quietFor += kQuiet;
         gap = note(reader.release(&out)) || gap;
         EXPECT_FALSE(reader.holding()) << "read " << r;
      }
      if (r + 1 == c.reads.size())
         gap = note(reader.finish(&out)) || gap;
      else if (read.clean)
         gap = note(reader.finish(&out, false)) || gap;
      if (marked)
      {
         for (std::size_t at = 0, m = 0; at <= out.size(); ++at)
         {
            for (; m < marks.size() && marks[m] == at; ++m)
               *marked += kMark;
            if (at < out.size())
               *marked += out[at];
         }
      }
      got.push_back(out);
      gaps->push_back(gap);
   }
   return got;
}

void expectCases(const std::vector<Case>& cases, const TimestampedLogReader::Clock& clock = TimestampedLogReader::Clock())
{
   for (const Case& c : cases)
   {
      for (std::size_t pieceSize : {0, 1, 2, 3, 5, 8, 13, 31})
      {
         SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
         std::vector<bool> gaps;
         const std::vector<std::string> got = run(c, pieceSize, &gaps, clock);
         for (std::size_t i = 0; i < c.reads.size(); ++i)
         {
            EXPECT_EQ(c.reads[i].expected, got[i]) << "read " << i;
            EXPECT_EQ(c.reads[i].gap, gaps[i]) << "read " << i;
         }
      }
   }
}

// A case and all its output, with kMark at each place where text may be missing.
struct MarkedCase
{
   Case reads;
   std::string marked;
};

void expectMarked(const std::vector<MarkedCase>& cases, const TimestampedLogReader::Clock& clock)
{
   for (const MarkedCase& c : cases)
   {
      for (std::size_t pieceSize : {0, 1, 7})
      {
         SCOPED_TRACE(std::string(c.reads.name) + ", pieces of " + std::to_string(pieceSize));
         std::vector<bool> gaps;
         std::string marked;
         run(c.reads, pieceSize, &gaps, clock, &marked);
         EXPECT_EQ(c.marked, marked);
      }
   }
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
       {{A + "x\n" + B + "a\n" + B + "bc\n" + B + "d\n", (A + "x\n" + B + "a\n" + B + "b").size(), "x\na\nb", false},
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
      {"the rest of a line begun before sinceTime, beginning with text like a stamp",
       {{A + "begun " + "2026-12-15T01:17:12.50Z rest\n" + C + "next\n", all, "begun 2026-12-15T01:17:12.50Z rest\nnext\n", false},
        {"2026-12-15T01:17:12.50Z rest\n" + C + "next\n" + D + "new\n", all, "new\n", false}}},
      {"lines without stamps in a first read are text",
       {{"plain words\n2026-99-99T00:00:00Z x\n" + A + "stamped\n", all,
         "plain words\n2026-99-99T00:00:00Z x\nstamped\n", false}}},

      // The runtime stamps stdout and stderr on their own: stamps go back a little.
      {"the last lines stamped backwards, read once more at the end",
       {{A + "start\n" + Sa + "a\n" + Sb + "b\n", all, "start\na\nb\n", false},
        {A + "start\n" + Sa + "a\n" + Sb + "b\n", all, "", false}}},
      {"a cut right before a line stamped backwards",
       {{A + "start\n" + Sa + "a\n", all, "start\na\n", false},
        {A + "start\n" + Sa + "a\n" + Sb + "b\n", all, "b\n", false}}},
      {"a cut after a line stamped backwards",
       {{A + "start\n" + Sa + "a\n" + Sb + "b\n", all, "start\na\nb\n", false},
        {A + "start\n" + Sa + "a\n" + Sb + "b\n" + D + "c\n", all, "c\n", false}}},

      // A read starts in the log file current when it is asked for.
      {"the last stamp rotated away while cut off: text may be missing",
       {{A + "one\n" + B + "two\n", all, "one\ntwo\n", false}, {D + "three\n", all, "three\n", true}}},
      {"the last stamp rotated away while cut off, nothing after it",
       {{A + "one\n" + B + "two\n", all, "one\ntwo\n", false}, {"", all, "", true}}},
      {"a rotation inside lines of one stamp loses nothing",
       {{B + "a\n" + B + "b\n", all, "a\nb\n", false}, {B + "b\n" + D + "c\n", all, "c\n", false}}},
      // (the line was handed on whole: text alone does not tell its end in the new file from a
      // line of its own, such as "0\n" after "total: 10\n", which is handed on after the mark)
      {"a line begun before a rotation and ended after it, only line starts stamped",
       {{A + "Downloading... done\n", all, "Downloading... done\n", false}, {B + "done\n", all, "done\n", true}}},
      // (cut inside the line: whether the new file's "done" followed "do" or the old file held
      // more, nothing tells; handed on whole after the mark)
      {"a line begun before a rotation, cut after it, only line starts stamped",
       {{A + "Downloading... done\n", (A + "Downloading... do").size(), "Downloading... do", false},
        {B + "done\n" + D + "next\n", all, "done\nnext\n", true}}},
      {"a line begun before a rotation and ended after it, every entry stamped",
       {{A + "Downloading... " + B + "done\n", all, "Downloading... done\n", false},
        {B + "done\n", all, "", false}}},
      {"a new file beginning inside a line before the last one, only line starts stamped",
       {{A + "x" + "y\n" + C + "z\n", all, "xy\nz\n", false}, {B + "y\n" + C + "z\n" + D + "w\n", all, "w\n", false}}},
      {"a line begun before a rotation and another one after it",
       {{A + "Downloading... ", all, "Downloading... ", false},
        {B + "Unpacking\n", all, "Unpacking\n", true}}},
      {"a rotation inside a line of repeated text",
       {{A + "waiting....", all, "waiting....", false}, {B + "..\n", all, "..\n", true}}},
      {"a rotation inside a line of repeated text, the log ending there",
       {{A + "waiting....", all, "waiting....", false}, {B + "..", all, "..", true}}},
      {"the same text again after a rotation is new",
       {{A + "tick\n", all, "tick\n", false}, {B + "tick\n", all, "tick\n", true}}},
      // "progress 99%" at A, then one pipe read "a\nb\nc\n" at B, the log rotated between them; a
      // kubelet of 1.26 or later does not stamp "a\n" in the old file, but in the new one
      {"a line's end rotated into the new file with lines of its stamp",
       {{A + "progress 99%" + "a\n" + B + "b\n" + B + "c\n", all, "progress 99%a\nb\nc\n", false},
        {B + "a\n" + B + "b\n" + B + "c\n", all, "", false}}},
      // (nor an empty line that ends it from an empty line of the container's)
      {"a line's end, an empty line, rotated into the new file",
       {{A + "progress 3%\n", all, "progress 3%\n", false}, {B + "\n", all, "\n", true}}},
      // CRI-O's pipe reads of one long line share their stamp; the log rotated between two of them
      {"a line of pipe reads of one stamp going on in the new file",
       {{B + "startabxyz", all, "startabxyz", false}, {B + "xyz" + "ghi\n", all, "xyzghi\n", true}}},
      // stdout and stderr stamped alike, the log rotated between them, every entry stamped
      {"another entry of the stamp inside a line, read again",
       {{B + "a long line\n", all, "a long line\n", false},
        {B + "b" + D + "c\n", all, "bc\n", true},
        {B + "b" + D + "c\n", all, "", false}}},
      // the new file begins with an entry of the last stamp handed on that is none of those
      {"another entry of the last stamp handed on, after a rotation",
       {{B + "a\n" + B + "b\n", all, "a\nb\n", false}, {B + "progress\n", all, "progress\n", true}}},

      // Every entry stamped: the partial entries of a line, across reads.
      // (a digit that may begin a stamp waits for what follows it)
      {"a line of partial entries, cut inside one",
       {{A + "progress 10%" + B + " 20%" + C + " done\n", (A + "progress 10%" + B + " 2").size(),
         "progress 10% ", false},
        {A + "progress 10%" + B + " 20%" + C + " done\n", all, "20% done\n", false}}},
      {"a line of partial entries, cut between two",
       {{A + "progress 10%" + B + " 20%" + C + " done\n", (A + "progress 10%" + B + " 20%" + C).size() - 3,
         "progress 10% 20%", false},
        {A + "progress 10%" + B + " 20%" + C + " done\n", all, " done\n", false}}},
      // A line begun below the floor whose last entry shares its stamp with the line after it (stderr
      // and stdout stamped alike).
      {"a line below the floor ending in an entry whose stamp the next line shares",
       {{"2026-12-15T01:17:14.100000000Z x2026-12-15T01:17:14.950000000Z y\n2026-12-15T01:17:14.950000000Z "
         "z2026-12-15T01:17:15.200000000Z q\n2026-12-15T01:17:15.900000000Z w\n",
         all, "xy\nzq\nw\n", false},
        {"2026-12-15T01:17:14.100000000Z x2026-12-15T01:17:14.950000000Z y\n2026-12-15T01:17:14.950000000Z "
         "z2026-12-15T01:17:15.200000000Z q\n2026-12-15T01:17:15.900000000Z w\n2026-12-15T01:17:16.500000000Z new\n",
         all, "new\n", false}}},
      // An entry inside a line whose stamp a later line of the other stream shares, read again:
      // each of them is skipped as far as it was handed on, not past its own end.
      {"an entry inside a line whose stamp a later line shares",
       {{A + "x" + Sb + "y" + Sa + "z\n" + Sb + "w\n", all, "xyz\nw\n", false},
        {A + "x" + Sb + "y" + Sa + "z\n" + Sb + "w\n" + D + "next\n", all, "next\n", false}}},
      {"an entry inside a line whose stamp a later line shares, cut in that line",
       {{A + "x" + Sb + "y" + Sa + "z\n" + Sb + "w\n", (A + "x" + Sb + "y" + Sa + "z\n" + Sb + "w").size(),
         "xyz\nw", false},
        {A + "x" + Sb + "y" + Sa + "z\n" + Sb + "w\n" + D + "next\n", all, "\nnext\n", false}}},
      // Two lines sharing a stamp, both below the floor once a later line was handed on: the
      // second one's count is kept with the last entry handed on, and the first one takes none
      // of it.
      {"lines sharing a stamp below the floor, the second one cut",
       {{B + "m\n2026-12-15T01:17:12.250000100Z \n" + B + "yz\n", (B + "m\n2026-12-15T01:17:12.250000100Z \n" + B + "y").size(),
         "m\n\ny", false},
        {B + "m\n2026-12-15T01:17:12.250000100Z \n" + B + "yz\n2026-12-15T01:17:13.500000000Z next\n", all, "z\nnext\n", false},
        {B + "m\n2026-12-15T01:17:12.250000100Z \n" + B + "yz\n2026-12-15T01:17:13.500000000Z next\n2026-12-15T01:17:14.000000000Z last\n",
         all, "last\n", false}}},
      // The first of two entries sharing a stamp rotated away: the second one, read again, is
      // skipped as far as it was handed on.
      {"a line whose stamp one rotated away shared",
       {{A + "a\n" + Sb + "\n", all, "a\n\n", false},
        {"2026-12-15T01:17:12.999999100Z v\n2026-12-15T01:17:12.999999300Z w\n" + Sb + "dm\n", all, "v\nw\ndm\n", true},
        {"2026-12-15T01:17:12.999999100Z v\n2026-12-15T01:17:12.999999300Z w\n" + Sb + "dm\n" + D + "e\n", all, "e\n",
         false}}},
   };
   expectCases(cases);
}

// A read resumed after a cut that ends cleanly with nothing at all: the file of the last entry
// handed on was rotated away and the new one is empty so far. Text may be missing, which is said
// once: the new file's first entry, in this read or a later one, is new. After a read that ended
// cleanly, a read with nothing is only the log's end.
TEST(TimestampedLogReaderTest, AReadResumedAfterACutThatFindsNothingSaysTextMayBeMissing)
{
   for (bool newEntryInTheSameRead : {false, true})
   {
      SCOPED_TRACE(newEntryInTheSameRead);
      TimestampedLogReader reader;
      std::string out;
      reader.beginRead();
      EXPECT_FALSE(reader.consume(A + "one\n" + B + "two\n", &out));
      // cut; the next read finds nothing
      reader.beginRead();
      if (newEntryInTheSameRead)
      {
         // (said when the entry's text has told that it is no rest of a line handed on)
         const bool gap = reader.consume(D + "three\n", &out);
         EXPECT_TRUE(reader.finish(&out) || gap);
      }
      else
      {
         EXPECT_TRUE(reader.finish(&out));
         reader.beginRead();
         EXPECT_FALSE(reader.consume(D + "three\n", &out));
         EXPECT_FALSE(reader.finish(&out));
      }
      EXPECT_EQ("one\ntwo\nthree\n", out);
   }

   TimestampedLogReader reader;
   std::string out;
   reader.beginRead();
   EXPECT_FALSE(reader.consume(A + "one\n", &out));
   EXPECT_FALSE(reader.finish(&out));
   reader.beginRead();
   EXPECT_FALSE(reader.finish(&out));
   EXPECT_EQ("one\n", out);
}

// A kubelet before 1.26 stamps every entry of the runtime's log: the parts of a line over 16 KiB
// and the writes without a line feed. A container's own text that looks like a stamp stays.
TEST(TimestampedLogReaderTest, StampsInsideLinesAreTheKubeletsOnlyWhereTheyCanBe)
{
   const std::size_t all = std::string::npos;
   const std::string x16k(16384, 'x');
   const std::string rest(40000 - 2 * 16384, 'x');
   const std::vector<Case> cases = {
      {"a 40,000-byte line in three entries",
       {{A + x16k + B + x16k + C + rest + "\n" + D + "next\n", all, x16k + x16k + rest + "\nnext\n", false}}},
      {"writes without a line feed", {{A + "progress 10%" + B + " 20%" + C + " done\n", all, "progress 10% 20% done\n", false}}},
      {"a progress line of carriage returns",
       {{A + "\r 10%" + B + "\r 20%" + C + "\r100%\n", all, "\r 10%\r 20%\r100%\n", false}}},
      {"an entry ending inside a character", {{A + "h\xC3" + B + "\xA9llo\n", all, "h\xC3\xA9llo\n", false}}},
      // (a time earlier than its entry's: a container prints the time of its write, which the
      // runtime stamps later, or in the same tick)
      {"text that looks like a stamp before a stamp",
       {{A + "at 2026-12-15T01:17:12.099999900Z " + B + "done\n", all, "at 2026-12-15T01:17:12.099999900Z done\n",
         false}}},

      // The container's own text.
      {"a line that begins with a time",
       {{B + "2026-12-15T01:17:12.100000000Z started\n", all, "2026-12-15T01:17:12.100000000Z started\n", false}}},
      {"the time of the write inside a line",
       {{B + "level=info ts=2026-12-15T01:17:12.249000000Z caller=main.go:12\n", all,
         "level=info ts=2026-12-15T01:17:12.249000000Z caller=main.go:12\n", false}}},
      {"a time to come inside a line",
       {{B + "valid until 2099-01-01T00:00:00.000000000Z (long)\n", all,
         "valid until 2099-01-01T00:00:00.000000000Z (long)\n", false}}},
      {"a later time in another form than the kubelet's",
       {{B + "at 2026-12-15T01:17:12.5Z x, 2026-12-15T01:17:12.50000000Z y, 2026-12-15T01:17:12.5000000000Z z\n", all,
         "at 2026-12-15T01:17:12.5Z x, 2026-12-15T01:17:12.50000000Z y, 2026-12-15T01:17:12.5000000000Z z\n", false}}},
      {"a later time in another zone",
       {{B + "at 2026-12-15T02:17:12.500000000+01:00 x\n", all, "at 2026-12-15T02:17:12.500000000+01:00 x\n", false}}},
      {"a later time without a space after it",
       {{B + "at 2026-12-15T01:17:12.500000000Z\n" + C + "t=2026-12-15T01:17:13.000000000Z,\n", all,
         "at 2026-12-15T01:17:12.500000000Z\nt=2026-12-15T01:17:13.000000000Z,\n", false}}},
      {"a date that is none",
       {{B + "at 2026-13-15T01:17:12.500000000Z x\n", all, "at 2026-13-15T01:17:12.500000000Z x\n", false}}},
      {"text before the first stamp",
       {{"at 2026-12-15T01:17:12.500000000Z x\n", all, "at 2026-12-15T01:17:12.500000000Z x\n", false}}},
   };
   expectCases(cases);
}

// The node's clock is a minute ahead of the reader's: what lies ahead of the reader's clock is
// told by the node's time, which the stamps that begin lines show, so that the kubelet's stamps
// inside lines are still stripped, a resumed read still begins with the kubelet's stamp, and a
// time to come by the node's clock is still the container's text.
TEST(TimestampedLogReaderTest, ANodeClockAheadOfTheReadersIsToldByTheStamps)
{
   std::int64_t readerNow = 0;
   ASSERT_TRUE(TimestampedLogReader::parseTime("2026-12-15T01:16:13Z", &readerNow));
   const std::size_t all = std::string::npos;
   const std::string E = "2026-12-15T01:17:10.500000000Z ";
   const std::vector<Case> cases = {
      {"writes without a line feed", {{A + "progress 10%" + B + " 20%" + C + " done\n", all, "progress 10% 20% done\n", false}}},
      {"a line of partial entries, cut between two",
       {{A + "Downloading... " + C + "done\n", (A + "Downloading... ").size(), "Downloading... ", false},
        {A + "Downloading... " + C + "done\n" + D + "next\n", all, "done\nnext\n", false}}},
      {"a line cut inside its only entry",
       {{E + "one\n" + D + "Downloading... done\n", (E + "one\n" + D + "Downloading.").size(), "one\nDownloading.", false},
        {D + "Downloading... done\n", all, ".. done\n", false}}},
      {"a time to come by the node's clock",
       {{B + "at 2026-12-15T01:27:12.500000000Z x\n", all, "at 2026-12-15T01:27:12.500000000Z x\n", false}}},
   };
   expectCases(cases, [readerNow] { return readerNow; });
}

// The reader's wall clock is set back an hour in the middle of a line (an NTP correction, a
// virtual machine restored from a snapshot): the kubelet's stamps of the line's later entries,
// now an hour ahead of that clock, are still the kubelet's, not the container's text.
TEST(TimestampedLogReaderTest, AReaderClockSetBackInsideALineStillStripsTheStampsOfItsEntries)
{
   std::int64_t now = 0;
   ASSERT_TRUE(TimestampedLogReader::parseTime("2026-12-15T01:17:14Z", &now));
   const std::int64_t hour = 3600LL * 1000 * 1000 * 1000;
   for (std::size_t pieceSize : {std::size_t(1), std::size_t(0)})
   {
      SCOPED_TRACE(pieceSize);
      TimestampedLogReader reader;
      std::int64_t clock = now;
      reader.setClock([&clock] { return clock; });
      std::string out;
      reader.beginRead();
      const std::string before = A + "progress 10%";
      const std::string after = B + " 20%" + C + " done\n" + D + "next\n";
      for (const std::string* text : {&before, &after})
      {
         const std::size_t step = pieceSize ? pieceSize : text->size();
         for (std::size_t at = 0; at < text->size(); at += step)
            reader.consume(text->substr(at, step), &out);
         clock = now - hour;
      }
      EXPECT_FALSE(reader.finish(&out));
      EXPECT_EQ("progress 10% 20% done\nnext\n", out);
   }
}

// More entries than the reader keeps the stamps of, within one second: the oldest ones go below
// the floor, and nothing is repeated or lost.
TEST(TimestampedLogReaderTest, ManyEntriesOfOneMomentAreHandedOnOnce)
{
   std::string log, text;
   for (int i = 0; i < 10000; ++i)
   {
      char stamp[64];
      std::snprintf(stamp, sizeof(stamp), "2026-12-15T01:17:12.%06d000Z ", 100000 + i);
      const std::string line = "line " + std::to_string(i) + "\n";
      log += stamp + line;
      text += line;
   }
   const std::size_t cut = log.size() / 2 + 7;
   TimestampedLogReader reader;
   std::string out;
   reader.beginRead();
   reader.consume(log.substr(0, cut), &out);
   reader.beginRead();
   EXPECT_FALSE(reader.consume(log + D + "last\n", &out));
   EXPECT_FALSE(reader.finish(&out));
   EXPECT_EQ(text + "last\n", out);

   // More entries of one stamp than that: a CRI-O pipe read of empty lines, which it stamps alike.
   std::string emptyLines;
   for (int i = 0; i < 8192; ++i)
      emptyLines += B + "\n";
   for (std::size_t entries : {5000, 8000})
   {
      SCOPED_TRACE(std::to_string(entries) + " entries before the cut");
      TimestampedLogReader lines;
      std::string handed;
      lines.beginRead();
      lines.consume(emptyLines.substr(0, entries * B.size() + entries), &handed);
      EXPECT_EQ(std::string(entries, '\n'), handed);
      lines.beginRead();
      EXPECT_FALSE(lines.consume(emptyLines + D + "next\n", &handed));
      EXPECT_FALSE(lines.finish(&handed));
      EXPECT_EQ(std::string(8192, '\n') + "next\n", handed);
   }
}

// A runtime clock of coarse ticks at full speed stamps a great many lines alike: what the reader
// keeps to resume by stays bounded, and a read resumed inside any of them hands on the rest once.
TEST(TimestampedLogReaderTest, WhatIsKeptOfEntriesOfOneStampIsBounded)
{
   std::string log, text;
   for (int i = 0; i < 100000; ++i)
   {
      const std::string line = "line " + std::to_string(i * 7919 % 1000) + std::string(i % 5, '.') + "\n";
      log += B + line;
      text += line;
   }
   for (std::size_t cut : {log.size() / 2 + 3, log.size() - 4})
   {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      TimestampedLogReader reader;
      std::string out;
      reader.beginRead();
      reader.consume(log.substr(0, cut), &out);
      EXPECT_LE(reader.handedCounts(), 4097u);
      reader.beginRead();
      EXPECT_FALSE(reader.consume(log + D + "next\n", &out));
      EXPECT_FALSE(reader.finish(&out));
      EXPECT_EQ(text + "next\n", out);
   }
}

// A line of more entries than the reader keeps the stamps of (a progress line of minutes, read
// from a kubelet that stamps every entry): the oldest ones go below the floor, and a read that
// resumes inside that line, from its beginning or from a part of it after sinceTime, hands on
// what was not handed on yet without repeating what was.
TEST(TimestampedLogReaderTest, ALineOfManyEntriesIsResumedWhereItWasCut)
{
   // The line's entries, 1 ms apart from 01:17:12.2, then a line of its own.
   std::vector<std::pair<std::int64_t, std::string>> entries;
   std::int64_t first = 0;
   ASSERT_TRUE(TimestampedLogReader::parseTime("2026-12-15T01:17:12.2Z", &first));
   entries.emplace_back(first, "start");
   for (int i = 0; i < 6000; ++i)
      entries.emplace_back(first + (i + 1) * std::int64_t(1000000) + 100, "\r step " + std::to_string(i));
   entries.back().second += "\n";
   entries.emplace_back(first + 7 * 1000000000LL, "next\n");
   // What a kubelet that stamps every entry serves since a time, and the text of it.
   const auto served = [&](std::int64_t since, std::size_t count, std::string* text) {
      std::string log;
      for (std::size_t i = 0; i < count; ++i)
      {
         if (entries[i].first < since)
            continue;
         char stamp[64];
         std::snprintf(stamp, sizeof(stamp), "2026-12-15T01:17:%02d.%09lldZ ",
                       static_cast<int>(entries[i].first / 1000000000 % 60),
                       static_cast<long long>(entries[i].first % 1000000000));
         log += stamp + entries[i].second;
         if (text)
            *text += entries[i].second;
      }
      return log;
   };

   for (std::size_t cutAt : {std::size_t(4500), std::size_t(5500)})
   for (std::size_t pieceSize : {std::size_t(7), std::string::npos})
   {
      SCOPED_TRACE(std::to_string(cutAt) + " entries, " +
                   (pieceSize == std::string::npos ? std::string("whole") : "pieces of " + std::to_string(pieceSize)));
      std::string text;
      served(0, entries.size(), &text);
      std::string handed;
      const std::string before = served(0, cutAt, &handed);

      TimestampedLogReader reader;
      std::string out;
      reader.beginRead();
      EXPECT_FALSE(reader.consume(before, &out));
      EXPECT_EQ(handed, out);
      reader.beginRead();
      std::int64_t since = 0;
      ASSERT_TRUE(TimestampedLogReader::parseTime(reader.sinceTime(), &since));
      const std::string resumed = served(since, entries.size(), nullptr);
      for (std::size_t at = 0; at < resumed.size(); at += std::min(pieceSize, resumed.size()))
         EXPECT_FALSE(reader.consume(resumed.substr(at, pieceSize), &out));
      EXPECT_FALSE(reader.finish(&out));
      EXPECT_EQ(text.size(), out.size());
      EXPECT_TRUE(text == out);
   }
}

// A time to come inside a line is the container's text, also when the log is read again after that
// time has come.
TEST(TimestampedLogReaderTest, ATimeRefusedForLyingAheadStaysText)
{
   std::int64_t now = 0;
   ASSERT_TRUE(TimestampedLogReader::parseTime("2026-12-15T01:17:15Z", &now));
   TimestampedLogReader reader;
   reader.setClock([&now] { return now; });
   // (its line is below the floor when read again, and its text looked at once more)
   const std::string log = "2026-12-15T01:17:13.200000000Z next run 2026-12-15T01:20:00.000000000Z at the latest\n"
                           "2026-12-15T01:17:14.500000000Z later\n";
   for (std::size_t pieceSize : {std::size_t(1), log.size()})
   {
      SCOPED_TRACE(pieceSize);
      reader.reset();
      ASSERT_TRUE(TimestampedLogReader::parseTime("2026-12-15T01:17:15Z", &now));
      std::string out;
      reader.beginRead();
      for (std::size_t at = 0; at < log.size(); at += pieceSize)
         reader.consume(log.substr(at, pieceSize), &out);
      EXPECT_EQ("next run 2026-12-15T01:20:00.000000000Z at the latest\nlater\n", out);

      ASSERT_TRUE(TimestampedLogReader::parseTime("2026-12-15T01:30:00Z", &now));
      out.clear();
      reader.beginRead();
      for (std::size_t at = 0; at < log.size(); at += pieceSize)
         EXPECT_FALSE(reader.consume(log.substr(at, pieceSize), &out));
      EXPECT_FALSE(reader.finish(&out));
      EXPECT_EQ("", out);
   }
}

// The next read asks for the log since the second of the latest stamp that began a line, less
// the step stamps may go back by.
TEST(TimestampedLogReaderTest, SinceTimeLeavesRoomForStampsThatGoBack)
{
   TimestampedLogReader reader;
   reader.beginRead();
   EXPECT_EQ("", reader.sinceTime());
   std::string out;
   reader.consume(A + "one\n" + C + "two\n", &out);
   EXPECT_EQ("2026-12-15T01:17:11Z", reader.sinceTime());

   // A stamp inside a line moves nothing.
   reader.consume(D + "partial " + "2026-12-15T01:17:20.500000000Z " + "entry\n", &out);
   EXPECT_EQ("partial entry\n", out.substr(out.find("partial")));
   EXPECT_EQ("2026-12-15T01:17:12Z", reader.sinceTime());

   // Nor does one without text after it; stamps with an offset are told in UTC.
   reader.consume("2026-12-31T23:59:59.500000000-01:00 next year\n2027-01-01T01:00:00.000000000Z ", &out);
   EXPECT_EQ("2027-01-01T00:59:58Z", reader.sinceTime());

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

// A clock at a fixed time of day.
TimestampedLogReader::Clock fixedClock(const char* time)
{
   std::int64_t now = 0;
   EXPECT_TRUE(TimestampedLogReader::parseTime(time, &now));
   return [now] { return now; };
}

// The kubelet writes every stamp in Go's layout "2006-01-02T15:04:05.000000000Z07:00": nine digits
// of fraction, trailing zeros kept, in the zone the runtime wrote ("Z", or an offset where the
// runtime runs in local time). A runtime clock of 100 ns ticks ends every stamp in 00.
TEST(TimestampedLogReaderTest, TheKubeletsStampsAreStrippedInEveryZoneAndTick)
{
   const std::size_t all = std::string::npos;
   const std::string P0 = "2026-12-15T12:47:48.312000000Z ";
   const std::string P1 = "2026-12-15T12:47:48.526896640Z ";
   const std::string P2 = "2026-12-15T12:47:48.732654590Z ";
   // a node in local time an hour ahead of UTC, a runtime clock of 100 ns ticks
   const std::string L0 = "2026-12-15T13:47:48.100000000+01:00 ";
   const std::string L1 = "2026-12-15T13:47:48.100000300+01:00 ";
   const std::string L2 = "2026-12-15T13:47:48.100000600+01:00 ";
   const std::string L3 = "2026-12-15T13:47:49.000000000+01:00 ";
   // and one behind it
   const std::string W0 = "2026-12-15T11:47:48.100000000-01:00 ";
   const std::string W1 = "2026-12-15T11:47:48.200000000-01:00 ";
   const std::string x16k(16384, 'x');
   const std::string rest(40000 - 2 * 16384, 'x');
   const std::vector<Case> cases = {
      {"writes without a line feed",
       {{P0 + "progress 10%" + P1 + " 20%" + P2 + " done\n", all, "progress 10% 20% done\n", false}}},
      {"a node in another zone",
       {{L0 + "progress 10%" + L1 + " 20%" + L2 + " done\n" + L3 + "next\n", all, "progress 10% 20% done\nnext\n",
         false}}},
      {"a zone behind UTC", {{W0 + "a" + W1 + "b\n", all, "ab\n", false}}},
      // a runtime clock of 100 ms ticks stamps writes close together alike
      {"entries of one line that share their stamp",
       {{W0 + "progress 10%" + W0 + " 20%" + W0 + " done\n" + W1 + "next\n", all, "progress 10% 20% done\nnext\n",
         false}}},
      {"a line cut between entries that share their stamp and resumed",
       {{W0 + "progress 10%" + W0 + " 20%" + W0 + " done\n", (W0 + "progress 10%" + W0 + " 2").size(),
         "progress 10% ", false},
        {W0 + "progress 10%" + W0 + " 20%" + W0 + " done\n" + W1 + "next\n", all, "20% done\nnext\n", false}}},
      {"a 40,000-byte line in three entries",
       {{L0 + x16k + L1 + x16k + L2 + rest + "\n" + L3 + "next\n", all, x16k + x16k + rest + "\nnext\n", false}}},
      {"a progress line of carriage returns",
       {{L0 + "\r 10%" + L1 + "\r 20%" + L2 + "\r100%\n", all, "\r 10%\r 20%\r100%\n", false}}},
      {"a line cut inside an entry and resumed",
       {{L0 + "progress 10%" + L1 + " 20%" + L2 + " done\n", (L0 + "progress 10%" + L1 + " 2").size(),
         "progress 10% ", false},
        {L0 + "progress 10%" + L1 + " 20%" + L2 + " done\n" + L3 + "next\n", all, "20% done\nnext\n", false}}},

      // The container's own text.
      {"the kubelet's form in another zone than the line's",
       {{L0 + "at 2026-12-15T12:47:48.200000000Z " + L1 + "x\n", all, "at 2026-12-15T12:47:48.200000000Z x\n",
         false}}},
      {"an offset of zero, which Go writes as Z",
       {{P0 + "at 2026-12-15T12:47:48.400000000+00:00 " + P1 + "x\n", all,
         "at 2026-12-15T12:47:48.400000000+00:00 x\n", false}}},
      {"a day that the month does not have",
       {{P0 + "at 2026-11-31T12:47:48.400000000Z " + P1 + "x\n", all, "at 2026-11-31T12:47:48.400000000Z x\n",
         false}}},
   };
   expectCases(cases, fixedClock("2026-12-15T13:00:00Z"));
}

// A read cut inside a line that is the resumed read's first entry goes on with the rest of that
// line: its stamp is the kubelet's, also where its fraction ends in 0. The job writes "one", two
// seconds later "Downloading... done" (one write, or two), and then "next".
TEST(TimestampedLogReaderTest, AResumedReadGoesOnInsideTheLineThatWasCut)
{
   const std::size_t all = std::string::npos;
   const std::string T1 = "2026-12-15T01:17:10.100000000Z ";
   const std::string T2 = "2026-12-15T01:17:12.200000000Z ";
   const std::string T2b = "2026-12-15T01:17:12.400000000Z ";
   const std::string T3 = "2026-12-15T01:17:12.700000000Z ";
   // (the second read asks for the log since 01:17:11)
   const std::vector<Case> cases = {
      {"one entry",
       {{T1 + "one\n" + T2 + "Downloading... done\n", (T1 + "one\n" + T2 + "Downloading... do").size(),
         "one\nDownloading... do", false},
        {T2 + "Downloading... done\n" + T3 + "next\n", all, "ne\nnext\n", false}}},
      {"every entry stamped",
       {{T1 + "one\n" + T2 + "Downloading... " + T2b + "done\n",
         (T1 + "one\n" + T2 + "Downloading... " + T2b + "do").size(), "one\nDownloading... do", false},
        {T2 + "Downloading... " + T2b + "done\n" + T3 + "next\n", all, "ne\nnext\n", false}}},
      // (a new file that begins with a part of the line: whether "do" of it was handed on, or the
      // old file held more after "do", nothing tells; handed on whole after the mark)
      {"only line starts stamped, the line going on in a new file",
       {{T1 + "one\n" + T2 + "Downloading... done\n", (T1 + "one\n" + T2 + "Downloading... do").size(),
         "one\nDownloading... do", false},
        {T2b + "done\n" + T3 + "next\n", all, "done\nnext\n", true}}},
   };
   expectCases(cases, fixedClock("2026-12-15T01:17:20Z"));

   TimestampedLogReader reader;
   std::string out;
   reader.beginRead();
   reader.consume(T1 + "one\n" + T2 + "Downloading... do", &out);
   EXPECT_EQ("2026-12-15T01:17:11Z", reader.sinceTime());
}

// A followed read can end cleanly at any byte (an API server whose link to the kubelet broke ends
// its answer normally): inside a stamp, inside an entry, while the container runs on. Wherever a
// read ends, cleanly or cut, the next one hands on the rest: the container's text, each byte once.
TEST(TimestampedLogReaderTest, AReadThatEndsAtAnyByteIsResumedByTheNext)
{
   const std::string S1 = "2026-12-15T13:02:37.100000000Z ";
   const std::string S2 = "2026-12-15T13:02:37.316042200Z ";
   const std::string S3 = "2026-12-15T13:02:37.500000000Z ";
   const std::string S4 = "2026-12-15T13:02:37.900000000Z ";
   const std::string S5 = "2026-12-15T13:02:38.000000000Z ";
   const std::vector<std::pair<const char*, std::string>> logs = {
      {"every entry stamped", S1 + "first\n" + S2 + "second " + S3 + "line\n" + S4 + "third\n"},
      {"only line starts stamped", S1 + "first\n" + S2 + "second line\n" + S4 + "third\n"},
   };
   for (const auto& log : logs)
   for (bool cleanly : {true, false})
   for (std::size_t end = 0; end <= log.second.size(); ++end)
   {
      SCOPED_TRACE(std::string(log.first) + (cleanly ? ", ended cleanly" : ", cut") + " after " +
                   std::to_string(end) + " bytes");
      TimestampedLogReader reader;
      reader.setClock(fixedClock("2026-12-15T13:05:00Z"));
      std::string out;
      reader.beginRead();
      bool gap = reader.consume(log.second.substr(0, end), &out);
      if (cleanly)
         gap = reader.finish(&out, false) || gap;
      // (the log since 13:02:36)
      reader.beginRead();
      gap = reader.consume(log.second + S5 + "last\n", &out) || gap;
      gap = reader.finish(&out) || gap;
      EXPECT_EQ("first\nsecond line\nthird\nlast\n", out);
      EXPECT_FALSE(gap);
   }
}

// A kubelet before 1.26 that follows the log takes a change of its file's attributes (a chmod, a
// new modification time) for a new file at the path: it serves the file again from its beginning,
// the read's sinceTime applied again, in the same answer, and goes on. What was handed on is not
// handed on again; what only looks alike is new.
TEST(TimestampedLogReaderTest, TheLogFileServedAgainInTheSameAnswerIsHandedOnOnce)
{
   const std::size_t all = std::string::npos;
   const std::string once = A + "one\n" + B + "two\n";
   const std::string set = "2026-12-15T01:17:11.500000000Z ";
   Read endedCleanly{once + once, all, "one\ntwo\n", false};
   endedCleanly.clean = true;
   Read kubeletError{once + A + "one\n" + "context cancelled", all, "one\ntwo\n", false};
   kubeletError.clean = true;
   // (a line of the other stream, stamped a little before the line before it, in the second of
   // the answer's first stamp: let go of inside its stamp)
   const std::string behind = "2026-12-15T01:17:12.150000000Z ";
   Read letGoInsideABehindStamp{once + behind + "late\n", once.size() + 21, "one\ntwo\n", false};
   letGoInsideABehindStamp.clean = true;
   // (a line that ends in a time of the second of the answer's first stamp, earlier than its own)
   Read letGoInsideAnEarlierTime{once + D + "started at 2026-12-15T01:17:12.5\n", (once + D).size() + 30,
                                 "one\ntwo\nstarted at ", false};
   letGoInsideAnEarlierTime.clean = true;
   const std::vector<Case> cases = {
      {"whole lines", {{once + once + D + "three\n", all, "one\ntwo\nthree\n", false}}},
      {"served again twice",
       {{once + C + "three\n" + once + C + "three\n" + once + C + "three\n" + D + "four\n", all,
         "one\ntwo\nthree\nfour\n", false}}},
      {"only line starts stamped",
       {{A + "Downloading... done\n" + C + "next\n" + A + "Downloading... done\n" + C + "next\n" + D + "more\n", all,
         "Downloading... done\nnext\nmore\n", false}}},
      {"after a partial entry",
       {{A + "Downloading" + B + " 50%" + A + "Downloading" + B + " 50%" + C + " done\n" + D + "next\n", all,
         "Downloading 50% done\nnext\n", false}}},
      {"after a partial entry ending in what could begin a stamp",
       {{once + C + "until 2026-12-15T01:1" + once + C + "until 2026-12-15T01:1" + D + "7\n", all,
         "one\ntwo\nuntil 2026-12-15T01:17\n", false}}},
      {"at the log's end", {{once + once, all, "one\ntwo\n", false}}},
      {"in an answer ended cleanly", {endedCleanly, {once + D + "three\n", all, "three\n", false}}},
      {"ended by the kubelet's error", {kubeletError, {once + D + "three\n", all, "three\n", false}}},
      {"cut before it caught up",
       {{once + once + D + "three\n", (once + A + "one\n" + B + "t").size(), "one\ntwo\n", false},
        {once + D + "three\n", all, "three\n", false}}},
      {"cut inside its first stamp",
       {{once + once + D + "three\n", once.size() + 12, "one\ntwo\n", false},
        {once + D + "three\n", all, "three\n", false}}},
      {"in a resumed read",
       {{A + "one\n" + B + "two and", (A + "one\n" + B + "two").size(), "one\ntwo", false},
        {A + "one\n" + B + "two and more\n" + A + "one\n" + B + "two and more\n" + D + "next\n", all,
         " and more\nnext\n", false}}},
      {"in a resumed read that had not caught up",
       {{once, all, "one\ntwo\n", false}, {once + once + D + "three\n", all, "three\n", false}}},

      // Not served again.
      {"a node clock set back", {{once + set + "late\n" + D + "x\n", all, "one\ntwo\nlate\nx\n", false}}},
      {"a node clock set back inside a line",
       {{once + C + "a" + set + "b\n", all, "one\ntwo\na" + set + "b\n", false}}},
      {"the first stamp again, another text", {{once + A + "uno\n", all, "one\ntwo\nuno\n", false}}},
      {"the first stamp again, the first line alike but not what follows",
       {{once + A + "one\n" + D + "x\n", all, "one\ntwo\none\nx\n", false}}},
      {"the first stamp again, alike as far as the log's end", {{once + A + "one\n", all, "one\ntwo\none\n", false}}},
      {"a stamp a little behind, let go of inside it, comes again",
       {letGoInsideABehindStamp, {once + behind + "late\n", all, "late\n", false}}},
      // (the log rotated before the next read, whose new file is empty: the line is missing)
      {"a time of the first stamp's second inside a line, let go of there, rotated away",
       {letGoInsideAnEarlierTime, {"", all, "", true}}},
      {"a stamp a little behind, let go of inside it, rotated away", {letGoInsideABehindStamp, {"", all, "", true}}},
      // (lines of one pipe read: every entry so far shares the first stamp)
      {"lines alike under the first stamp", {{B + "x\n" + B + "x\n" + D + "y\n", all, "x\nx\ny\n", false}}},
   };
   expectCases(cases, fixedClock("2026-12-15T01:17:20Z"));

   // An answer ended (cleanly or cut) at any byte inside the first stamp served again, in the
   // second of the entry before it, then the log read to its end, which goes on no further in
   // that line: nothing of the stamp is the container's text, also when the log is read no more.
   const std::string partial = A + "one\n" + B + "two";
   for (bool cleanly : {true, false})
   for (std::size_t inside = 1; inside < A.size(); ++inside)
   {
      SCOPED_TRACE(std::string(cleanly ? "ended cleanly" : "cut") + " after " + std::to_string(inside) +
                   " bytes of the stamp");
      TimestampedLogReader reader;
      reader.setClock(fixedClock("2026-12-15T01:17:20Z"));
      std::string out;
      reader.beginRead();
      reader.consume(partial + A.substr(0, inside), &out);
      if (cleanly)
         reader.finish(&out, false);
      reader.beginRead();
      reader.consume(partial, &out);
      EXPECT_FALSE(reader.finish(&out));
      EXPECT_FALSE(reader.abandon(&out));
      EXPECT_EQ("one\ntwo", out);
   }
}

// A write of the container's that ends in a time of an earlier second than its entry's stamp, alike
// the answer's first stamp as far as it goes: it waits for what follows (the file served again after
// a partial entry begins so), but where the log is read no more, it is the container's text, as
// any text that could still have begun a stamp.
TEST(TimestampedLogReaderTest, AnEarlierTimeThatBeginsLikeTheAnswersFirstStampIsHandedOnWhenTheLogIsReadNoMore)
{
   const std::string text = "started at 2026-12-15T01:17:12";
   TimestampedLogReader reader;
   reader.setClock(fixedClock("2026-12-15T01:17:20Z"));
   std::string out;
   reader.beginRead();
   reader.consume(A + "one\n" + D + text, &out);
   reader.abandon(&out);
   EXPECT_EQ("one\n" + text, out);
}

// The kubelet opens the file again after any whole entry once the read has gone past the first
// stamp, and the API server may cut the answer at any byte of it.
TEST(TimestampedLogReaderTest, AnAnswerServedAgainAfterAnyEntryAndCutAnywhereIsResumedByTheNext)
{
   const std::vector<std::string> entries = {"2026-12-15T13:02:37.100000000Z first\n",
                                             "2026-12-15T13:02:37.316042200Z second ",
                                             "2026-12-15T13:02:37.500000000Z line\n",
                                             "2026-12-15T13:02:37.900000000Z third\n"};
   std::string log;
   for (const std::string& entry : entries)
      log += entry;
   const std::string last = "2026-12-15T13:02:38.000000000Z last\n";
   for (std::size_t reopen = 2; reopen <= entries.size(); ++reopen)
   {
      std::string answer;
      for (std::size_t i = 0; i < reopen; ++i)
         answer += entries[i];
      answer += log + last;
      for (std::size_t end = 0; end <= answer.size(); ++end)
      {
         SCOPED_TRACE("served again after " + std::to_string(reopen) + " entries, cut after " +
                      std::to_string(end) + " bytes");
         TimestampedLogReader reader;
         reader.setClock(fixedClock("2026-12-15T13:05:00Z"));
         std::string out;
         reader.beginRead();
         bool gap = false;
         for (std::size_t at = 0; at < end; at += 7)
            gap = reader.consume(answer.substr(at, std::min<std::size_t>(7, end - at)), &out) || gap;
         if (end < answer.size())
         {
            reader.beginRead();
            gap = reader.consume(log + last, &out) || gap;
         }
         gap = reader.finish(&out) || gap;
         EXPECT_EQ("first\nsecond line\nthird\nlast\n", out);
         EXPECT_FALSE(gap);
      }
   }
}

// The file served again after a partial entry, whose whole first stamp has come, is the kubelet's
// and not text that could still begin a stamp: a quiet stretch inside it (the link to the kubelet
// stalls) hands none of it on, also where the read replays that entry after a cut.
TEST(TimestampedLogReaderTest, TheLogFileServedAgainIsNotHandedOnAfterAQuietStretchInsideIt)
{
   const std::string once = A + "one\n" + B + "two\n";
   const std::string partial = once + C + "until";
   const std::string answer = partial + partial + D + " done\n";
   for (const bool resumed : {false, true})
   {
      // from the copy's whole first stamp to its end
      for (std::size_t stall = partial.size() + A.size(); stall < 2 * partial.size(); ++stall)
      {
         SCOPED_TRACE(std::string(resumed ? "a resumed read" : "the first read") + ", quiet after " +
                      std::to_string(stall) + " bytes");
         std::int64_t now = 0;
         ASSERT_TRUE(TimestampedLogReader::parseTime("2026-12-15T01:17:20Z", &now));
         TimestampedLogReader reader;
         reader.setClock([&now] { return now; }, [&now] { return now; });
         std::string out;
         bool gap = false;
         if (resumed)
         {
            reader.beginRead();
            gap = reader.consume(partial, &out) || gap;
         }
         reader.beginRead();
         gap = reader.consume(answer.substr(0, stall), &out) || gap;
         now += TimestampedLogReader::HoldTime;
         gap = reader.release(&out) || gap;
         gap = reader.consume(answer.substr(stall), &out) || gap;
         gap = reader.finish(&out) || gap;
         EXPECT_EQ("one\ntwo\nuntil done\n", out);
         EXPECT_FALSE(gap);
      }
   }
}

// The kubelet sends its 200 before it reads the log, and an error met after that goes into the
// answer as it is (without a stamp or a line feed), which then ends: no output, but a failed read,
// which the next read goes on from as after a cut. Text that only begins like such an error and
// goes on is the container's.
TEST(TimestampedLogReaderTest, TheKubeletsErrorsInsideAnAnswerAreNoOutput)
{
   const std::vector<std::string> messages = {
      "unable to retrieve container logs for "
      "containerd://6a2f0c3e9b1d4e5f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f",
      "failed to try resolving symlinks in path \"/var/log/pods/default_job-1-x7k2p_0f1e/main/0.log\": lstat "
      "/var/log/pods/default_job-1-x7k2p_0f1e: no such file or directory",
      "failed to open log file \"/var/log/pods/default_job-1-x7k2p_0f1e/main/0.log\": open "
      "/var/log/pods/default_job-1-x7k2p_0f1e/main/0.log: no such file or directory",
      "rpc error: code = NotFound desc = an error occurred when try to find container \"6a2f0c3e\": not found",
   };
   for (const std::string& message : messages)
   for (const std::string& before : {std::string(), A + "one\n"})
   for (std::size_t pieceSize : {std::size_t(1), std::size_t(0)})
   for (bool logEnd : {false, true})
   {
      SCOPED_TRACE(message + ", after " + std::to_string(before.size()) + " bytes, pieces of " +
                   std::to_string(pieceSize) + (logEnd ? ", the last read" : ""));
      TimestampedLogReader reader;
      std::string out;
      reader.beginRead();
      const std::string served = before + message;
      const std::size_t step = pieceSize ? pieceSize : served.size();
      for (std::size_t at = 0; at < served.size(); at += step)
         EXPECT_FALSE(reader.consume(served.substr(at, step), &out));
      std::string error;
      EXPECT_FALSE(reader.finish(&out, logEnd, &error));
      EXPECT_EQ(message, error);
      EXPECT_EQ(before.empty() ? "" : "one\n", out);

      // The next read, which the kubelet could serve again, goes on.
      reader.beginRead();
      if (!before.empty())
      {
         EXPECT_EQ("2026-12-15T01:17:11Z", reader.sinceTime());
      }
      EXPECT_FALSE(reader.consume(before + B + "two\n", &out));
      error.clear();
      EXPECT_FALSE(reader.finish(&out, true, &error));
      EXPECT_EQ("", error);
      EXPECT_EQ(before.empty() ? "two\n" : "one\ntwo\n", out);
   }

   // The container's own text.
   const std::size_t all = std::string::npos;
   const std::vector<Case> cases = {
      {"a line of the container's", {{A + messages[0] + "\n" + B + messages[2], all, messages[0] + "\n" + messages[2], false}}},
      {"a line without a stamp that goes on",
       {{messages[2] + "\n" + A + "one\n", all, messages[2] + "\none\n", false}}},
      {"the beginning of one at the end", {{A + "one\n" + "failed to open log", all, "one\nfailed to open log", false}}},
   };
   expectCases(cases);
}

// The kubelet writes its error straight after the last entry it sent, which need not end a line
// (a write without a line feed, a progress bar, a prompt, a part of a line over 16 KiB): such a read
// failed where it stood, and the error is no output. The messages are those of every kubelet: the
// log code of 1.20 and that of 1.27 and later. Text that only reads like one and goes on is the
// container's, and so is such text that ends the log of a container that has ended.
TEST(TimestampedLogReaderTest, TheKubeletsErrorsAfterAPartialEntryAreNoOutput)
{
   const std::size_t all = std::string::npos;
   const std::string fsnotify = "failed to create fsnotify watcher: too many open files";
   const std::string notFound =
      "rpc error: code = NotFound desc = an error occurred when try to find container \"6a2f0c3e\": not found";
   const std::string directory =
      "failed to watch directory \"/var/log/pods/quarvel_job-1-x7k2p_0f1e/main\": no space left on device";
   const std::string statusNil = "container status is nil";
   const std::string overflow = "fsnotify: queue or buffer overflow";
   // Read, end, what the reader hands on; every read but the last ends cleanly.
   const auto clean = [](const std::string& served, const std::string& expected) {
      Read read{served, std::string::npos, expected, false};
      read.clean = true;
      return read;
   };
   const std::vector<Case> cases = {
      // a kubelet of 1.26 or later stamps only the entries that begin a line
      {"after a partial entry, 1.26 and later",
       {clean(A + "Downloading" + fsnotify, "Downloading"), {A + "Downloading done\n" + D + "next\n", all, " done\nnext\n", false}}},
      {"after a partial entry, before 1.26",
       {clean(A + "Downloading" + notFound, "Downloading"),
        {A + "Downloading" + B + " done\n" + D + "next\n", all, " done\nnext\n", false}}},
      {"after a partial entry that ends in a stamp's beginning",
       {clean(A + "step 2" + statusNil, "step 2"), {A + "step 2 done\n", all, " done\n", false}}},
      {"after a partial entry, the read before cut",
       {{A + "Down", all, "Down", false}, clean(A + "Downloading" + overflow, "loading"),
        {A + "Downloading done\n", all, " done\n", false}}},
      {"the current kubelet's words, after a whole line",
       {clean(A + "one\n" + directory, "one\n"), {A + "one\n" + B + "two\n", all, "two\n", false}}},
      {"the current kubelet's words, first",
       {clean(directory, ""), {A + "one\n", all, "one\n", false}}},

      // The container's own text.
      {"text like an error that a line feed ends",
       {clean(A + "Downloading" + fsnotify + "\n", "Downloading" + fsnotify + "\n"),
        {A + "Downloading" + fsnotify + "\n" + D + "next\n", all, "next\n", false}}},
      {"text like an error that an entry follows",
       {clean(A + "Downloading " + directory + B + " retrying\n", "Downloading " + directory + " retrying\n"),
        {A + "Downloading " + directory + B + " retrying\n", all, "", false}}},
      {"text like an error that ends the log", {{A + "Downloading " + notFound, all, "Downloading " + notFound, false}}},
      {"text like an error's beginning that goes on",
       {clean(A + "it failed to start\n", "it failed to start\n"), {A + "it failed to start\n", all, "", false}}},
   };
   expectCases(cases);
}

// Text inside a line that reads like the kubelet's error, let go of after the hold time as the
// container's, is handed on once: also where a resumed read brings it again and holds it again
// (it is skipped as far as it was handed on when it is let go of), and the line goes on after it.
TEST(TimestampedLogReaderTest, TextLikeTheKubeletsErrorLetGoOfIsHandedOnOnceWhenReadAgain)
{
   const std::size_t all = std::string::npos;
   const std::string line = "abc rpc error: code = 1";
   Read quiet{A + line, all, line, false};
   quiet.quiet = true;
   std::vector<Case> cases;
   for (const std::string& before : {std::string(), std::string(" mo")})
   {
      Read resumed{A + line + " more\n" + D + "next\n", all, " more\nnext\n", false};
      resumed.laterAt = (A + line + before).size();
      resumed.quietBeforeLater = true;
      cases.push_back({before.empty() ? "quiet, then the rest" : "part of the rest, quiet, then more", {quiet, resumed}});
   }
   expectCases(cases);
}

// Each hold keeps its own time: text held anew after the piece that let go of the text held before
// is held for the whole hold time, from when it came.
TEST(TimestampedLogReaderTest, EachHoldKeepsItsOwnTime)
{
   struct Hold
   {
      const char* name;
      std::string first;
      std::string second;
      // after the hold time of the first text has passed
      std::string third;
      bool kubeletError;
      std::string expected;
   };
   const std::vector<Hold> holds = {
      // a kubelet before 1.26: a stamp inside a line, cut by the end of the piece
      {"a stamp", A + "count: 2", "0\n" + B + "x 2026-12-15T01:17:12.99", "9999999Z y\n", false, "count: 20\nx y\n"},
      {"the kubelet's error", A + "abc rpc error: code = 1", " more\n" + B + "x rpc error: code = 2", "", true,
       "abc rpc error: code = 1 more\nx "},
   };
   for (const Hold& hold : holds)
   {
      SCOPED_TRACE(hold.name);
      std::int64_t now = 0;
      ASSERT_TRUE(TimestampedLogReader::parseTime("2026-12-15T01:17:13Z", &now));
      TimestampedLogReader reader;
      reader.setClock([&now] { return now; });
      std::string out;
      reader.beginRead();
      reader.consume(hold.first, &out);
      EXPECT_TRUE(reader.holding());
      now += TimestampedLogReader::HoldTime - TimestampedLogReader::StepBack / 10;
      reader.consume(hold.second, &out);
      EXPECT_TRUE(reader.holding());
      now += TimestampedLogReader::StepBack / 5;
      reader.release(&out);
      EXPECT_TRUE(reader.holding());
      std::string error;
      if (hold.kubeletError)
         reader.finish(&out, false, &error);
      else
         reader.consume(hold.third, &out);
      EXPECT_EQ(hold.expected, out);
      EXPECT_EQ(hold.kubeletError ? "rpc error: code = 2" : "", error);
   }
}

// A node in a zone with daylight saving time: at the change, the runtime's stamps go on in the other
// offset, an hour apart, inside a line too and across a rotation.
TEST(TimestampedLogReaderTest, StampsAreStrippedAcrossAChangeOfTheZonesOffset)
{
   const std::size_t all = std::string::npos;
   // spring: 01:59:59.9 +01:00, then 03:00:00.3 +02:00 (00:59:59.9Z, 01:00:00.3Z)
   const std::string W = "2026-03-29T01:59:59.900000000+01:00 ";
   const std::string S1 = "2026-03-29T03:00:00.300000000+02:00 ";
   const std::string S2 = "2026-03-29T03:00:00.700000000+02:00 ";
   // autumn: 02:59:59.9 +02:00, then 02:00:00.3 +01:00 (00:59:59.9Z, 01:00:00.3Z)
   const std::string A1 = "2026-10-25T02:59:59.900000000+02:00 ";
   const std::string A2 = "2026-10-25T02:00:00.300000000+01:00 ";
   const std::string A3 = "2026-10-25T02:00:00.700000000+01:00 ";
   expectCases({
      {"inside a line of partial entries",
       {{W + "progress 10%" + S1 + " 20%" + S2 + " 30%\n", all, "progress 10% 20% 30%\n", false}}},
      {"a resumed read cut inside the line",
       {{W + "progress 10%" + S1 + " 20%" + S2 + " 30%\n", (W + "progress 10%" + S1 + " 2").size(), "progress 10% ",
         false},
        {W + "progress 10%" + S1 + " 20%" + S2 + " 30%\n", all, "20% 30%\n", false}}},
      {"a rotation across the change", {{W + "one\n", all, "one\n", false}, {S1 + "two\n" + S2 + "three\n", all, "two\nthree\n", true}}},
      // the job's own times in either offset, printed when it writes (before the runtime stamps
      // the write), are its text
      {"the job's own time after the change",
       {{W + "one\n" + S2 + S1 + "job line\n", all, "one\n" + S1 + "job line\n", false}}},
      {"the job's own time after the change, inside a line of partial entries",
       {{W + "at " + S2 + S1 + "x\n", all, "at " + S1 + "x\n", false}}},
      {"the job's own time in the other offset before the change",
       {{W + "at 2026-03-29T02:59:59.800000000+02:00 y\n", all, "at 2026-03-29T02:59:59.800000000+02:00 y\n", false}}},
   }, fixedClock("2026-03-29T01:00:05Z"));
   expectCases({
      {"inside a line of partial entries, back to winter time",
       {{A1 + "progress 10%" + A2 + " 20%" + A3 + " 30%\n", all, "progress 10% 20% 30%\n", false}}},
      {"a rotation across the change back", {{A1 + "one\n", all, "one\n", false}, {A2 + "two\n" + A3 + "three\n", all, "two\nthree\n", true}}},
   }, fixedClock("2026-10-25T01:00:05Z"));
}

// A rotation while the log was cut off: what the new file holds is handed on whole, the loss of
// what the old one held after the last text handed on is told, and text of the new file is taken
// for the rest of a line handed on only where it can be one.
TEST(TimestampedLogReaderTest, ARotationAfterACutEatsNothingAndHidesNoLoss)
{
   const std::size_t all = std::string::npos;
   const std::string E = "2026-12-15T01:17:13.500000000Z ";
   // A read that came before D (the empty lines below were written after it was cut: a line feed
   // alone that a kubelet of 1.26 or later stamps first in a new file is the end of the last line
   // handed on only where that line had no line feed yet, see
   // ANewFilesFirstLineEndsOnlyALineHandedOnUnfinished).
   const auto before = [](const std::string& served, const std::string& expected) {
      Read read{served, std::string::npos, expected, false};
      read.now = "2026-12-15T01:17:12.500000000Z";
      return read;
   };
   const std::vector<Case> cases = {
      // "three\n" was written while cut off and rotated away; the new file begins with an empty line.
      {"a line rotated away, the new file beginning with an empty line",
       {before(A + "one\n" + B + "two\n", "one\ntwo\n"), {D + "\n" + E + "four\n", all, "\nfour\n", true}}},
      // The read followed the log into the new file, and was cut before its first line came.
      {"a rotation, then a cut", {before(A + "one\n", "one\n"), {D + "\n" + E + "four\n", all, "\nfour\n", true}}},
      {"a rotation, then a cut after the new file's first line",
       {{A + "one\n" + D + "\n", all, "one\n\n", false}, {D + "\n" + E + "four\n", all, "four\n", false}}},
      // Two entries stamped alike (stdout and stderr), the log rotated between them.
      {"an entry of the last stamp handed on, that one rotated away",
       {{A + "x\n" + B + "a long line\n", all, "x\na long line\n", false}, {B + "b\n" + E + "c\n", all, "b\nc\n", true}}},
      {"an entry of the last stamp handed on that begins like it",
       {{A + "x\n" + B + "a long line\n", all, "x\na long line\n", false}, {B + "a\n" + E + "c\n", all, "a\nc\n", true}}},
      {"an entry of the last stamp handed on inside a line",
       {{A + "x\n" + B + "a long line\n", all, "x\na long line\n", false}, {B + "b" + E + "c\n", all, "bc\n", true}}},
      {"the last entry handed on and another of its stamp",
       {{A + "x\n" + B + "a long line\n", all, "x\na long line\n", false},
        {B + "a long line\n" + B + "b\n" + E + "c\n", all, "b\nc\n", false}}},
      // A kubelet that stamps every entry stamps a part of a line in the new file: none of it was
      // handed on before.
      {"every entry stamped, the line going on in the new file",
       {{A + "Progress: 50" + B + "%", all, "Progress: 50%", false}, {E + "%d items\n", all, "%d items\n", true}}},
   };
   expectCases(cases, fixedClock("2026-12-15T01:17:20Z"));

   // "Progress: 50%" was handed on; the job wrote "%d items" after the cut, which a rotation put
   // into a new file: the node stamped it after the read was cut, so none of it was handed on.
   // Where its stamp lies before the cut, it may be the rest of a line that went on across the
   // rotation (a kubelet that stamps only the entries that begin lines), or a line of its own
   // after text rotated away: bytes alike ("%") do not tell, and it is handed on whole after the
   // mark.
   struct Resume
   {
      const char* name;
      const char* stamp;
      // a read that brought the entry and ended before it was told apart
      bool readBefore;
   };
   const std::vector<Resume> resumes = {
      {"stamped after the cut", "2026-12-15T01:17:15.000000000Z ", false},
      {"stamped after the cut, read twice", "2026-12-15T01:17:12.700000000Z ", true},
      {"stamped before the cut", "2026-12-15T01:17:12.300000000Z ", false},
   };
   for (const Resume& resume : resumes)
   {
      SCOPED_TRACE(resume.name);
      std::int64_t now = 0;
      ASSERT_TRUE(TimestampedLogReader::parseTime("2026-12-15T01:17:12.500000000Z", &now));
      TimestampedLogReader reader;
      reader.setClock([&now] { return now; });
      std::string out;
      reader.beginRead();
      EXPECT_FALSE(reader.consume(A + "Progress: 50%", &out));
      bool gap = false;
      if (resume.readBefore)
      {
         ASSERT_TRUE(TimestampedLogReader::parseTime("2026-12-15T01:17:12.900000000Z", &now));
         reader.beginRead();
         gap = reader.consume(std::string(resume.stamp) + "%d items\n", &out);
         gap = reader.finish(&out, false) || gap;
      }
      ASSERT_TRUE(TimestampedLogReader::parseTime("2026-12-15T01:17:20Z", &now));
      reader.beginRead();
      gap = reader.consume(std::string(resume.stamp) + "%d items\n", &out) || gap;
      gap = reader.finish(&out) || gap;
      // (stamped before the cut, "%" may have been handed on already, or not: whole after the mark)
      EXPECT_EQ("Progress: 50%%d items\n", out);
      EXPECT_TRUE(gap);
   }
}

// A new file's first line is the end of an earlier line only where that line was handed on
// unfinished (no line feed yet): after a whole line, a line of the new file that repeats its end,
// an empty line included, is the container's, and lines rotated away before it are marked as
// missing whatever the new file begins with.
TEST(TimestampedLogReaderTest, ANewFilesFirstLineEndsOnlyALineHandedOnUnfinished)
{
   const std::size_t all = std::string::npos;
   const std::string E = "2026-12-15T01:17:13.500000000Z ";
   // the read after a rotation: the new file begins with `first`, then "next\n"
   const auto rotated = [&](const std::string& first) { return Read{C + first + E + "next\n", all, first + "next\n", true}; };
   std::vector<Case> cases = {
      {"an empty line after a whole line", {{A + "line A\n" + B + "line B\n", all, "line A\nline B\n", false}, rotated("\n")}},
      {"an empty line after a whole line, then its own stamp's line",
       {{A + "line B\n", all, "line B\n", false}, {C + "\n" + D + "line D\n", all, "\nline D\n", true}}},
      // the lines between were rotated away unread
      {"an empty line after lines rotated away", {{A + "  }\n", all, "  }\n", false}, rotated("\n")}},
      // the end of a line before the last entries handed on, under their stamp, and no entry
      // handed on after it
      {"a line's end under the stamp of the lines after it",
       {{A + "  }\n" + B + "y\n", all, "  }\ny\n", false}, {B + "}\n" + E + "next\n", all, "}\nnext\n", true}}},
      // unfinished, it may be that line's end, or a line of its own after text rotated away:
      // handed on whole after the mark
      {"the end of a line handed on unfinished",
       {{A + "total: 10", all, "total: 10", false}, {B + "10\n" + E + "next\n", all, "10\nnext\n", true}}},
   };
   for (const auto& pair : std::vector<std::pair<std::string, std::string>>{
           {"  }\n", "}\n"}, {"step 9 OK\n", "OK\n"}, {"total: 10\n", "0\n"}})
   {
      cases.push_back({"the same end after a whole line",
                       {{A + "x\n" + B + pair.first, all, "x\n" + pair.first, false}, rotated(pair.second)}});
   }
   expectCases(cases);
}

// A line handed on unfinished whose end the job wrote later, after a rotation in which the new file
// took the path at once: a kubelet of 1.26 or later follows the log into the new file and sends
// that end without a stamp (it begins no line), but stamps it as the first entry of a read of the
// new file, such as the read once more at the job's end. Nothing tells that entry from a line of
// its own that the new file began with, the line's end having stood in the old file and come late
// to a reader that lags the log (see ANewFilesFirstTextIsHandedOnWholeWhereNothingTellsItWasHandedOn):
// it is handed on again after the mark.
TEST(TimestampedLogReaderTest, ALinesEndFollowedIntoTheNewFileIsHandedOnAgainAfterTheMark)
{
   const std::size_t all = std::string::npos;
   // "Downloading... " (at A) handed on at `begun`, the rest of the line (at B, 12.25) at `ended`
   const auto followed = [](const std::string& begin, const std::string& end, const char* begun, const char* ended) {
      Read read{A + begin + end, all, begin + end, false};
      read.clean = true;
      read.now = begun;
      read.laterAt = (A + begin).size();
      read.laterNow = ended;
      return read;
   };
   const char* before = "2026-12-15T01:17:12.200000000Z";
   const char* after = "2026-12-15T01:17:12.300000000Z";
   expectCases({
      {"the end of a line begun before the rotation",
       {followed("Downloading... ", "done\n", before, after), {B + "done\n", all, "done\n", true}}},
      {"the end of a line begun before the rotation, a line after it",
       {followed("Downloading... ", "done\n", before, after), {B + "done\n" + D + "next\n", all, "done\nnext\n", true}}},
      {"the line feed alone that ends a progress line",
       {followed("progress 3%", "\n", before, after), {B + "\n" + D + "next\n", all, "\nnext\n", true}}},
      // "Downloading... do" in the old file, "ne\n" in the new one
      {"the last part of a line's end",
       {followed("Downloading... do", "ne\n", before, after), {B + "ne\n", all, "ne\n", true}}},
      {"an entry logged before the line's beginning was handed on",
       {followed("Downloading... ", "done\n", "2026-12-15T01:17:12.260000000Z", after),
        {B + "done\n", all, "done\n", true}}},
      {"an entry logged after the line's end came",
       {followed("Downloading... ", "done\n", "2026-12-15T01:17:12.150000000Z", "2026-12-15T01:17:12.200000000Z"),
        {B + "done\n", all, "done\n", true}}},
      {"a line of its own, not the end",
       {followed("Downloading... ", "done\n", before, after), {B + "Unpacking\n", all, "Unpacking\n", true}}},
   });
}

// A new file's first text that bytes and stamps cannot tell from text handed on is handed on whole
// after the mark: a read cut inside a line, a progress line ("#" after "#") going on in the new file,
// a line handed on in two pieces whose end is like the new file's first line. A repeat under a mark
// may be; a loss without one may not.
TEST(TimestampedLogReaderTest, ANewFilesFirstTextIsHandedOnWholeWhereNothingTellsItWasHandedOn)
{
   const std::size_t all = std::string::npos;
   const std::string At12_25 = "2026-12-15T01:17:12.250000000Z ";
   // the first read: `begin` comes at `begun`, then `end` at `ended`
   const auto twoPieces = [](const std::string& begin, const std::string& end, const char* begun, const char* ended) {
      Read read{A + begin + end, all, begin + end, false};
      read.clean = true;
      read.now = begun;
      read.laterAt = (A + begin).size();
      read.laterNow = ended;
      return read;
   };
   Read cutInside{A + "Downloading... done\n", (A + "Downloading... do").size(), "Downloading... do", false};
   cutInside.now = "2026-12-15T01:17:12.500000000Z";
   Read progress{A + "Downloading [#####", all, "Downloading [#####", false};
   progress.now = "2026-12-15T01:17:12.500000000Z";
   const char* begun = "2026-12-15T01:17:12.200000000Z";
   const char* ended = "2026-12-15T01:17:12.300000000Z";
   expectCases({
      {"a read cut inside a line, the new file beginning with a line logged before the cut",
       {cutInside, {At12_25 + "one more\n" + D + "next\n", all, "one more\nnext\n", true}}},
      {"a progress line going on in the new file",
       {progress, {B + "###]\n" + D + "next\n", all, "###]\nnext\n", true}}},
      {"a progress line going on in the new file, the log ending there", {progress, {B + "###", all, "###", true}}},
      {"a line handed on in two pieces, the new file beginning with an empty line",
       {twoPieces("Downloading... ", "done\n", begun, ended), {At12_25 + "\n" + D + "next\n", all, "\nnext\n", true}}},
      {"a line handed on in two pieces, the new file beginning like its end",
       {twoPieces("{\"a\": {", "}}\n", begun, ended), {At12_25 + "}\n" + D + "next\n", all, "}\nnext\n", true}}},
      // "done\n" written before the rotation and brought late by a reader that lags the log, the new
      // file beginning with a line "done" of its own: the bytes and times are those of a line's end
      // followed into the new file
      {"a line's end brought late, the new file beginning with a line like it",
       {twoPieces("Downloading... ", "done\n", begun, ended), {At12_25 + "done\n" + D + "next\n", all, "done\nnext\n", true}}},
   });
}

// After a resume, the new file's first entry is held to be told apart only where text that came
// after it was logged was handed on: otherwise nothing it could be was handed on, and it is handed
// on at once (the output goes on without waiting for the next entry or the hold time).
TEST(TimestampedLogReaderTest, ANewFilesFirstEntryIsNotHeldWhereNothingItCouldBeWasHandedOn)
{
   struct Resume
   {
      const char* name;
      std::string handed;
      const char* handedAt;
      std::string first;
      const char* readAt;
      bool held;
   };
   const std::vector<Resume> resumes = {
      {"the last line came before the entry was logged", A + "one\n", "2026-12-15T01:17:12.500000000Z",
       "2026-12-15T01:17:12.900000000Z two\n", "2026-12-15T01:17:13.000000000Z", false},
      {"every entry stamped", A + "x" + B + "y\n", "2026-12-15T01:17:20.000000000Z",
       "2026-12-15T01:17:12.900000000Z two\n", "2026-12-15T01:17:21.000000000Z", false},
      // (the new file may begin with "done\n" that the read before followed into it)
      {"the end of a line that came after the entry was logged", A + "Downloading... done\n",
       "2026-12-15T01:17:12.500000000Z", "2026-12-15T01:17:12.300000000Z done\n", "2026-12-15T01:17:13.000000000Z",
       true},
   };
   for (const Resume& resume : resumes)
   {
      SCOPED_TRACE(resume.name);
      std::int64_t now = 0;
      TimestampedLogReader reader;
      reader.setClock([&now] { return now; });
      ASSERT_TRUE(TimestampedLogReader::parseTime(resume.handedAt, &now));
      std::string out;
      reader.beginRead();
      reader.consume(resume.handed, &out);
      ASSERT_TRUE(TimestampedLogReader::parseTime(resume.readAt, &now));
      out.clear();
      reader.beginRead();
      const bool gap = reader.consume(resume.first, &out);
      EXPECT_EQ(resume.held, reader.holding());
      EXPECT_EQ(resume.held ? "" : resume.first.substr(31), out);
      EXPECT_EQ(!resume.held, gap);
   }
}

// After a rotation, text whose place is not told yet is held back until the next stamp, but within
// a bound of bytes and of time; and what is held when the log is read no more (its pod replaced
// after a cut) is handed on. Here a progress line of a kubelet that stamps only line starts went
// on in a new file, stamped close enough after the last line handed on to be its rest.
TEST(TimestampedLogReaderTest, TextHeldAfterARotationIsBounded)
{
   std::int64_t now = 0;
   ASSERT_TRUE(TimestampedLogReader::parseTime("2026-12-15T01:17:20Z", &now));
   const std::string handed = A + "Downloading\r 10%";
   const std::string resumed = "2026-12-15T01:17:12.200000000Z \r 61%";
   struct Ending
   {
      const char* name;
      std::function<void(TimestampedLogReader&, std::string*)> then;
      std::string expected;
   };
   const std::string step = "\r 62%";
   const std::vector<Ending> endings = {
      {"time", [&](TimestampedLogReader& reader, std::string* out) {
          reader.consume(step, out);
          EXPECT_EQ("", *out);
          // (the reader's time of day goes on by the monotonic clock from its last reading too)
          now += TimestampedLogReader::HoldTime + TimestampedLogReader::StepBack;
          EXPECT_TRUE(reader.consume(step, out));
       }, "\r 61%" + step + step},
      {"bytes", [&](TimestampedLogReader& reader, std::string* out) {
          std::size_t fed = 0;
          while (out->empty() && fed < 2 * TimestampedLogReader::HoldBytes)
          {
             reader.consume(step, out);
             fed += step.size();
          }
          EXPECT_LE(fed, TimestampedLogReader::HoldBytes);
       }, ""},
      {"released while the log is quiet", [&](TimestampedLogReader& reader, std::string* out) {
          EXPECT_TRUE(reader.holding());
          EXPECT_FALSE(reader.release(out));
          EXPECT_EQ("", *out);
          now += TimestampedLogReader::HoldTime + TimestampedLogReader::StepBack;
          EXPECT_TRUE(reader.release(out));
          EXPECT_FALSE(reader.holding());
       }, "\r 61%"},
      {"abandoned", [&](TimestampedLogReader& reader, std::string* out) {
          EXPECT_TRUE(reader.abandon(out));
       }, "\r 61%"},
      {"abandoned after another cut", [&](TimestampedLogReader& reader, std::string* out) {
          reader.beginRead();
          EXPECT_TRUE(reader.abandon(out));
       }, "\r 61%"},
   };
   for (const Ending& ending : endings)
   {
      SCOPED_TRACE(ending.name);
      ASSERT_TRUE(TimestampedLogReader::parseTime("2026-12-15T01:17:20Z", &now));
      TimestampedLogReader reader;
      reader.setClock([&now] { return now; });
      std::string out;
      reader.beginRead();
      reader.consume(handed, &out);
      EXPECT_EQ("Downloading\r 10%", out);
      out.clear();
      reader.beginRead();
      EXPECT_FALSE(reader.consume(resumed, &out));
      EXPECT_EQ("", out);
      ending.then(reader, &out);
      if (!ending.expected.empty())
      {
         EXPECT_EQ(ending.expected, out);
      }
   }
}

// Text held back after a rotation when the log rotates once more before it is read again.
TEST(TimestampedLogReaderTest, TextHeldAfterARotationOutlivesTheNextRotation)
{
   const std::size_t all = std::string::npos;
   const std::string E = "2026-12-15T01:17:12.200000000Z ";
   const std::vector<Case> cases = {
      // "\r 61%" was held as perhaps the rest of the line; the log rotated again before the next
      // read, which finds it no more
      {"held text rotated away before the next read",
       {{A + "Downloading\r 10%", all, "Downloading\r 10%", false},
        {E + "\r 61%", all, "", false},
        {D + "\r 62%\n", all, "\r 61%\r 62%\n", true}}},
      {"held text read again",
       {{A + "Downloading\r 10%", all, "Downloading\r 10%", false},
        {E + "\r 61%", all, "", false},
        {E + "\r 61%\n" + D + "done\n", all, "\r 61%\ndone\n", true}}},
   };
   expectCases(cases, fixedClock("2026-12-15T01:17:20Z"));
}

// A read that ends, cleanly or cut, with text inside a line that could still have begun a stamp
// leaves it to the next read; when there is none (the pod is gone), that text is handed on.
TEST(TimestampedLogReaderTest, TextThatCouldHaveBegunAStampIsHandedOnWhenTheLogIsReadNoMore)
{
   for (bool cleanly : {true, false})
   {
      SCOPED_TRACE(cleanly);
      TimestampedLogReader reader;
      std::string out;
      reader.beginRead();
      reader.consume(A + "step 2", &out);
      if (cleanly)
         reader.finish(&out, false);
      else
         reader.beginRead();
      EXPECT_EQ("step ", out);
      EXPECT_FALSE(reader.abandon(&out));
      EXPECT_EQ("step 2", out);
   }
}

// A partial entry (CRI-O's, a write without a line feed) whose end could still begin a stamp, of a
// job that then stays quiet: held no longer than any held text.
TEST(TimestampedLogReaderTest, TextThatCouldHaveBegunAStampIsHandedOnWithinTheHoldTime)
{
   const std::size_t all = std::string::npos;
   std::vector<Case> cases;
   for (const std::string text : {"Step 2", "Progress 12", "epoch 20", "Downloading 2026"})
   {
      Read quiet{A + text, all, text, false};
      quiet.quiet = true;
      cases.push_back({"the log's end", {quiet}});
      cases.push_back({"then more", {quiet, {A + text + " more\n" + D + "next\n", all, " more\nnext\n", false}}});
      cases.push_back({"then the rest of the line", {quiet, {A + text + "\n" + D + "next\n", all, "\nnext\n", false}}});
   }
   expectCases(cases);
}

// Text inside the line that a read ended in, which could still have begun a stamp, where the next
// read shows that its file was rotated away: the API server let go of the read inside the stamp of
// an entry that the rotation took, whose loss is marked after the text handed on. Text before it
// that waited to be told from the kubelet's error is the container's.
TEST(TimestampedLogReaderTest, TextThatCouldHaveBegunAStampIsTakenForOneWhereItsFileWasRotatedAway)
{
   const std::size_t all = std::string::npos;
   const auto clean = [](const std::string& served, const std::string& expected) {
      Read read{served, std::string::npos, expected, false};
      read.clean = true;
      return read;
   };
   const std::vector<Case> cases = {
      {"the last read finds nothing", {clean(A + "step 2", "step "), {"", all, "", true}}},
      {"the next read begins with a new entry", {clean(A + "step 2", "step "), {D + "next\n", all, "next\n", true}}},
      {"the next read begins with a new entry, the read before cut",
       {{A + "step 2", all, "step ", false}, {D + "next\n", all, "next\n", true}}},
      {"after text like the kubelet's error",
       {clean(A + "one container status is nil2026", "one "),
        {D + "next\n", all, "container status is nilnext\n", true}}},
      // Text like the kubelet's error at a cut is the container's (the kubelet ends its answer
      // with its error); a read cut again before it came again keeps it.
      {"text like the kubelet's error, the next read cut before it, then rotated away",
       {{A + "one\n" + B + "rpc error: code = 5 x", all, "one\n", false},
        {A + "one\n" + B + "rpc error: code = 5 x", (A + "one\n").size(), "", false},
        {"", all, "rpc error: code = 5 x", true}}},
      // A first read cut inside its first entry, whose file was rotated away before the next.
      {"text like the kubelet's error in a first read, then rotated away",
       {{A + "rpc error: code = 5 x", all, "", false}, {D + "next\n", all, "rpc error: code = 5 xnext\n", true}}},
      // Text held after a rotation, and text after it like the kubelet's error, both rotated away.
      {"text after held text, both rotated away",
       {{A + "Downloading\r 10%", all, "Downloading\r 10%", false},
        {"2026-12-15T01:17:12.200000000Z \r 61% rpc error: code = 5", all, "", false},
        {D + "next\n", all, "\r 61% rpc error: code = 5next\n", true}}},
      // The read followed the log into a new file and was cut inside its first entry; the next
      // read, which begins there, ends with the kubelet's error before it hands on anything.
      {"the entry after the last one handed on, begun in a new file, comes again",
       {{A + "one\n" + B + "failed to open log file \"/x\": no", all, "one\n", false},
        clean(B + "failed to open log file \"/x\": no", ""),
        {B + "failed to open log file \"/x\": no such file\n" + D + "next\n", all,
         "failed to open log file \"/x\": no such file\nnext\n", false}}},
      // (and where it comes again, it is told there)
      {"the next read in the same file", {clean(A + "step 2", "step "), {A + "step " + D + "\n", all, "\n", false}}},
      {"the next read in the same file, the text the container's",
       {clean(A + "step 2", "step "), {A + "step 2 done\n", all, "2 done\n", false}}},
      {"the last read in the same file, the text the container's to the log's end",
       {clean(A + "step 2", "step "), {A + "step 2", all, "2", false}}},
   };
   expectCases(cases);

   TimestampedLogReader reader;
   std::string out;
   reader.beginRead();
   reader.consume(A + "step 2", &out);
   EXPECT_FALSE(reader.finish(&out, false));
   EXPECT_EQ("step ", out);
   reader.beginRead();
   EXPECT_TRUE(reader.finish(&out, true));
   EXPECT_EQ("step ", out);
   EXPECT_EQ(out.size(), reader.gapAt());
   EXPECT_FALSE(reader.abandon(&out));
   EXPECT_EQ("step ", out);
}

// A line that went on across a rotation, its end in the new file under the stamp of the entries
// after it (CRI-O stamps the lines of one pipe read alike).
TEST(TimestampedLogReaderTest, ALineEndUnderTheStampOfTheEntriesAfterItIsHandedOnOnce)
{
   const std::size_t all = std::string::npos;
   // "\r 30%\n" ends the line "xxx \r 30%\n" in the new file, stamped B like the line after it; a
   // kubelet of 1.26 or later followed it into the new file without its stamp.
   const std::vector<Case> cases = {
      {"read again at once",
       {{A + "xxx \r 30%\n" + B + "\r 22%\n", all, "xxx \r 30%\n\r 22%\n", false},
        {B + "\r 30%\n" + B + "\r 22%\n" + D + "next\n", all, "next\n", false}}},
      {"read again after a read cut inside the next stamp",
       {{A + "xxx \r 30%\n" + B + "\r 22%\n", all, "xxx \r 30%\n\r 22%\n", false},
        {B + "\r 30%\n" + B + "\r 22%\n", 24, "", false},
        {B + "\r 30%\n" + B + "\r 22%\n" + D + "next\n", all, "next\n", false}}},
      {"read again after reads cut inside the second stamp and inside the first",
       {{A + "xxx \r 30%\n" + B + "\r 22%\n", all, "xxx \r 30%\n\r 22%\n", false},
        {B + "\r 30%\n" + B + "\r 22%\n", 52, "", false},
        {B + "\r 30%\n" + B + "\r 22%\n", 12, "", false},
        {B + "\r 30%\n" + B + "\r 22%\n" + D + "next\n", all, "next\n", false}}},
   };
   expectCases(cases, fixedClock("2026-12-15T01:17:20Z"));
}

// The same, where the line that went on across the rotation is itself of the stamp of the entries
// after its end (a runtime clock of coarse ticks: a whole stretch of the log under one stamp). Its
// end in the new file comes before the later entries of that stamp, not before all of them.
TEST(TimestampedLogReaderTest, ALineEndUnderTheStampOfTheLineItEndsIsHandedOnOnce)
{
   const std::size_t all = std::string::npos;
   const std::string handed = B + "x\n" + B + "yyy end\n" + B + "z\n";
   const std::string resumed = B + " end\n" + B + "z\n" + D + "next\n";
   const std::vector<Case> cases = {
      {"read again at once", {{handed, all, "x\nyyy end\nz\n", false}, {resumed, all, "next\n", false}}},
      {"read again after a read cut inside the next stamp",
       {{handed, all, "x\nyyy end\nz\n", false}, {resumed, B.size() + 5 + 10, "", false}, {resumed, all, "next\n", false}}},
      // Two lines end alike: the entry after the end tells which one it is.
      {"the end of either of two lines, the second",
       {{B + "a done\n" + B + "b done\n" + B + "c\n", all, "a done\nb done\nc\n", false},
        {B + " done\n" + B + "c\n" + D + "next\n", all, "next\n", false}}},
      {"the end of either of two lines, the first",
       {{B + "a done\n" + B + "b done\n" + B + "c\n", all, "a done\nb done\nc\n", false},
        {B + " done\n" + B + "b done\n" + B + "c\n" + D + "next\n", all, "next\n", false}}},
      // Text like the end of a line that the entries handed on after that line do not follow is a
      // new entry: what followed them in the old file may be missing.
      {"followed by an entry of another stamp",
       {{handed, all, "x\nyyy end\nz\n", false}, {B + " end\n" + D + "next\n", all, " end\nnext\n", true}}},
      {"followed by another entry of its stamp",
       {{handed, all, "x\nyyy end\nz\n", false}, {B + " end\n" + B + "w\n" + D + "next\n", all, " end\nw\nnext\n", true}}},
      {"at the log's end", {{handed, all, "x\nyyy end\nz\n", false}, {B + " end\n", all, " end\n", true}}},
   };
   expectCases(cases, fixedClock("2026-12-15T01:17:20Z"));
}

// A read that ended just after the stamp of the entry after the last one handed on, none of its
// text come; the log rotated before the next read, whose new file begins with another entry of that
// stamp (a runtime clock of coarse ticks): the entry of the old file may be missing, for a stamp
// alone does not tell the two apart. (Where some of the begun entry's text came, its text tells: see
// "the entry after the last one handed on, begun in a new file, comes again".)
TEST(TimestampedLogReaderTest, AnotherEntryOfTheStampOfTheEntryBegunLastMarksTheLossAfterARotation)
{
   const std::size_t all = std::string::npos;
   Read first{A + "x\n" + B + "one\n" + C, all, "x\none\n", false};
   first.clean = true;
   const std::vector<Case> cases = {
      {"the new file begins with another entry of that stamp",
       {first, {C + "other\n" + D + "next\n", all, "other\nnext\n", true}}},
   };
   expectCases(cases, fixedClock("2026-12-15T01:17:20Z"));
}

// Lines of one stamp beyond those counted each on its own (a runtime clock of coarse ticks, a CRI-O
// pipe read of many short lines): a new file that begins with any of them after a rotation, those
// before it handed on, goes on after it with nothing missing.
TEST(TimestampedLogReaderTest, ANewFileBeginningAtAnyOfManyLinesOfOneStampLosesAndRepeatsNothing)
{
   const std::size_t all = std::string::npos;
   std::string handed, text;
   std::vector<std::string> lines;
   for (int i = 0; i < 5000; ++i)
   {
      lines.push_back(B + "line " + std::to_string(i) + "\n");
      handed += lines.back();
      text += "line " + std::to_string(i) + "\n";
   }
   std::vector<Case> cases;
   for (int first : {10, 1000, 3000, 4500, 4990, 4998})
   {
      std::string rest;
      for (int i = first; i < 5000; ++i)
         rest += lines[i];
      cases.push_back({"the new file beginning at line", {{handed, all, text, false}, {rest + D + "next\n", all, "next\n", false}}});
   }
   for (const Case& c : cases)
   {
      // (pieces of 0 and 31 bytes: the others take long over 50,000 bytes)
      for (std::size_t pieceSize : {0, 31})
      {
         std::vector<bool> gaps;
         const std::vector<std::string> got = run(c, pieceSize, &gaps, fixedClock("2026-12-15T01:17:20Z"));
         EXPECT_EQ("next\n", got[1]) << c.reads[1].served.substr(0, 40) << ", pieces of " << pieceSize;
         EXPECT_FALSE(gaps[1]) << c.reads[1].served.substr(0, 40) << ", pieces of " << pieceSize;
      }
   }
}

// Past the count of entries of one stamp that are kept apart, small ones whose text the tail
// still holds: a read resumed after a rotation, whose new file begins with another entry of that
// stamp, marks the loss and hands it on; one that resumes in the same file, cut anywhere, inside a
// line of such entries too (CRI-O's partial writes, each stamped by a kubelet before 1.26), hands
// on the rest once.
TEST(TimestampedLogReaderTest, ManySmallEntriesOfOneStampAreToldApartWhenResumed)
{
   const std::size_t all = std::string::npos;
   std::string lines, linesText, parts, partsText;
   for (int i = 0; i < 5000; ++i)
   {
      const std::string line = "e" + std::to_string(i % 100) + "\n";
      lines += B + line;
      linesText += line;
      const std::string part = "+" + std::to_string(i % 10);
      parts += B + part;
      partsText += part;
   }
   std::vector<Case> cases = {
      {"the new file begins with another entry of that stamp",
       {{A + "x\n" + lines, all, "x\n" + linesText, false}, {B + "new\n" + D + "next\n", all, "new\nnext\n", true}}},
      {"the new file begins with the last of them",
       {{A + "x\n" + lines, all, "x\n" + linesText, false}, {B + "e99\n" + D + "next\n", all, "next\n", false}}},
   };
   for (std::size_t cut : {std::size_t(4999), std::size_t(903), std::size_t(500), std::size_t(100)})
   {
      const std::size_t at = parts.size() - cut * (B.size() + 2) + 1;
      cases.push_back({"a line of partial entries cut inside one",
                       {{A + "x\n" + parts.substr(0, at), all, "x\n" + partsText.substr(0, partsText.size() - cut * 2), false},
                        {A + "x\n" + parts + "\n" + D + "next\n", all, partsText.substr(partsText.size() - cut * 2) + "\nnext\n", false}}});
   }
   expectCases(cases, fixedClock("2026-12-15T01:17:20Z"));
}

// A line of a great many partial entries under one stamp (a runtime clock of coarse ticks, read
// from a kubelet before 1.26, which stamps every entry): what the reader keeps to resume by stays
// bounded as for whole lines, a read resumed anywhere in that line hands on the rest once, and a
// new file after a rotation that begins with another entry of that stamp is marked and handed on.
TEST(TimestampedLogReaderTest, WhatIsKeptOfEntriesOfOneStampInsideALineIsBounded)
{
   std::string parts, partsText;
   std::vector<std::size_t> entryAt;
   for (int i = 0; i < 20000; ++i)
   {
      entryAt.push_back(parts.size());
      const std::string part = "+" + std::to_string(i * 7919 % 1000);
      parts += B + part;
      partsText += part;
   }
   const std::string log = A + "x\n" + parts;
   const std::string text = "x\n" + partsText;
   const std::size_t head = (A + "x\n").size();
   // where the first read is cut: inside an entry's text, inside a stamp, right after one, at the
   // end of an entry, in an entry among those counted each on its own
   const std::vector<std::size_t> cuts = {head + entryAt[15000] + B.size() + 2, head + entryAt[17000] + 9,
                                          head + entryAt[19999] + B.size(), head + entryAt[12000],
                                          head + entryAt[19999] + B.size() + 3, head + entryAt[100] + B.size() + 1};
   for (std::size_t cut : cuts)
   for (std::size_t pieceSize : {std::size_t(0), std::size_t(7)})
   {
      SCOPED_TRACE("cut at " + std::to_string(cut) + ", pieces of " + std::to_string(pieceSize));
      TimestampedLogReader reader;
      reader.setClock(fixedClock("2026-12-15T01:17:20Z"));
      std::string out;
      reader.beginRead();
      reader.consume(log.substr(0, cut), &out);
      EXPECT_LE(reader.handedCounts(), 4097u);
      const std::size_t handed = out.size();
      reader.beginRead();
      const std::string resumed = log + "\n" + D + "next\n";
      bool gap = false;
      const std::size_t step = pieceSize ? pieceSize : resumed.size();
      for (std::size_t at = 0; at < resumed.size(); at += step)
         gap = reader.consume(resumed.substr(at, step), &out) || gap;
      gap = reader.finish(&out) || gap;
      EXPECT_FALSE(gap);
      EXPECT_EQ(text + "\nnext\n", out) << "after " << handed << " bytes handed on";
   }

   // After a rotation, the new file begins with another entry of that stamp, or with the line's
   // end (its last entry rotated away after it was handed on): marked, and handed on whole.
   const std::size_t all = std::string::npos;
   const std::vector<Case> cases = {
      {"the new file begins with another entry of that stamp",
       {{log, all, text, false}, {B + "new\n" + D + "next\n", all, "new\nnext\n", true}}},
      {"the new file begins with the line's end",
       {{log, all, text, false}, {B + "\n" + D + "next\n", all, "\nnext\n", true}}},
   };
   for (const Case& c : cases)
   for (std::size_t pieceSize : {0, 13})
   {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieceSize));
      std::vector<bool> gaps;
      const std::vector<std::string> got = run(c, pieceSize, &gaps, fixedClock("2026-12-15T01:17:20Z"));
      EXPECT_EQ(c.reads[1].expected, got[1]);
      EXPECT_EQ(c.reads[1].gap, gaps[1]);
   }
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

// Each loss is marked where it is, however many one read tells: an entry held after a rotation,
// which the log rotated away again before the next read, is handed on between two marks (the loss
// before it, and that of what followed it in its file).
TEST(TimestampedLogReaderTest, EachLossIsMarkedWhereItIs)
{
   const std::size_t all = std::string::npos;
   const std::string At12_9 = "2026-12-15T01:17:12.900000000Z ";
   const std::string At20 = "2026-12-15T01:17:20.000000000Z ";
   // (the reader about a second behind the log)
   const auto at = [](Read read, const char* now) {
      read.now = now;
      return read;
   };
   expectMarked(
      {
         {{"a held entry rotated away again, then the log's end",
           {at({A + "Downloading more\n", (A + "Downloading ").size(), "", false}, "2026-12-15T01:17:13.000000000Z"),
            at({At12_9 + "done and more\n", (At12_9 + "done").size(), "", false}, "2026-12-15T01:17:13.800000000Z"),
            at({At20 + "last\n", all, "", false}, "2026-12-15T01:17:21.000000000Z")}},
          "Downloading " + kMark + "done" + kMark + "last\n"},
         {{"a held entry rotated away again, then another read",
           {at({A + "Downloading more\n", (A + "Downloading ").size(), "", false}, "2026-12-15T01:17:13.000000000Z"),
            at({At12_9 + "done and more\n", (At12_9 + "done").size(), "", false}, "2026-12-15T01:17:13.800000000Z"),
            at({At20 + "last\n" + At20 + "more\n", (At20 + "last\n").size(), "", false},
               "2026-12-15T01:17:21.000000000Z"),
            at({At20 + "last\n" + At20 + "more\n", all, "", false}, "2026-12-15T01:17:21.000000000Z")}},
          "Downloading " + kMark + "done" + kMark + "last\nmore\n"},
      },
      TimestampedLogReader::Clock());
}

// A read that begins in a new file at the change of a zone whose other offset is UTC's own (London,
// Lisbon, Dublin; the Azores) takes the new file's first stamp as the kubelet's, as with two
// offsets: its line is no rest of a line begun before sinceTime, and the rotation is marked.
TEST(TimestampedLogReaderTest, ARotationAtTheChangeOfAZoneWhoseOtherOffsetIsUtcLosesNothing)
{
   const std::size_t all = std::string::npos;
   const auto rotation = [all](const char* name, const std::string& before, const std::string& after,
                               const std::string& next) {
      return MarkedCase{{name,
                         {{before + "before change\n", all, "", false},
                          {after + "after change\n" + next + "next line\n", all, "", false}}},
                        "before change\n" + kMark + "after change\nnext line\n"};
   };
   // autumn: 01:59:59.9 +01:00 (00:59:59.9Z), then 01:00:00.5Z
   expectMarked({rotation("autumn", "2026-10-25T01:59:59.900000000+01:00 ", "2026-10-25T01:00:00.500000000Z ",
                          "2026-10-25T01:00:01.000000000Z ")},
                fixedClock("2026-10-25T01:00:05Z"));
   // spring: 00:59:59.9Z, then 02:00:00.5+01:00 (01:00:00.5Z)
   expectMarked({rotation("spring", "2026-03-29T00:59:59.900000000Z ", "2026-03-29T02:00:00.500000000+01:00 ",
                          "2026-03-29T02:00:01.000000000+01:00 ")},
                fixedClock("2026-03-29T01:00:05Z"));
   // the Azores in spring: 23:59:59.9-01:00 (00:59:59.9Z), then 01:00:00.5Z
   expectMarked({rotation("the Azores", "2026-03-28T23:59:59.900000000-01:00 ", "2026-03-29T01:00:00.500000000Z ",
                          "2026-03-29T01:00:01.000000000Z ")},
                fixedClock("2026-03-29T01:00:05Z"));
}

// The first entry of a new file, held to be told apart, comes again cut shorter than a read before
// brought it: what came once is handed on, not the shorter text in its place.
TEST(TimestampedLogReaderTest, AHeldEntryComingAgainCutShorterTakesNothingBack)
{
   const std::size_t all = std::string::npos;
   const std::string At12_2 = "2026-12-15T01:17:12.200000000Z ";
   const Read first{A + "Downloading \n", all, "", false};
   const Read held{At12_2 + "hello world and more", all, "", false};
   const Read shorter{At12_2 + "hello world and more", (At12_2 + "hel").size(), "", false};
   expectMarked(
      {
         {{"then an empty new file and the log's end", {first, held, shorter, {"", all, "", false}}},
          "Downloading \n" + kMark + "hello world and more" + kMark},
         {{"cut shorter twice, then the log's end in a newer file",
           {first, held, shorter, shorter, {D + "next\n", all, "", false}}},
          "Downloading \n" + kMark + "hello world and more" + kMark + "next\n"},
         {{"then the whole entry and the log's end", {first, held, shorter, {At12_2 + "hello world and more\n" + D + "next\n", all, "", false}}},
          "Downloading \n" + kMark + "hello world and more\nnext\n"},
      },
      fixedClock("2026-12-15T01:17:12.500000000Z"));
}

// The entry that came again cut shorter is handed on when the log stays quiet for HoldTime: as far
// as the read before brought it. The rest of the read skips that text as far as it goes, and
// where it tells otherwise (bytes that cannot both be the entry's), it is shown again after a mark.
TEST(TimestampedLogReaderTest, AHeldEntryComingAgainCutShorterIsHandedOnWholeWhenTheLogStaysQuiet)
{
   const std::size_t all = std::string::npos;
   const std::string At12_2 = "2026-12-15T01:17:12.200000000Z ";
   const std::size_t hel = (At12_2 + "hel").size();
   const Read first{A + "Downloading \n", all, "", false};
   const Read held{At12_2 + "hello world and more", all, "", false};
   Read quiet{At12_2 + "hello world and more", hel, "", false};
   quiet.quiet = true;
   // (what arrives from `hel` on comes after the log stayed quiet for HoldTime)
   const auto goesOn = [&](const std::string& rest, std::size_t arrives = std::string::npos) {
      Read read{At12_2 + "hel" + rest, arrives, "", false};
      read.laterAt = hel;
      read.quietBeforeLater = true;
      return read;
   };
   const Read newer{D + "next\n", all, "", false};
   expectMarked(
      {
         {{"then the log's end in a newer file", {first, held, quiet, newer}},
          "Downloading \n" + kMark + "hello world and more" + kMark + "next\n"},
         {{"then an empty newer file", {first, held, quiet, {"", all, "", false}}},
          "Downloading \n" + kMark + "hello world and more" + kMark},
         {{"then the read goes on past it", {first, held, goesOn("lo world and more and then some\n" + D + "next\n")}},
          "Downloading \n" + kMark + "hello world and more and then some\nnext\n"},
         {{"then the read goes on inside it and is cut, and the next one brings it whole",
           {first, held, goesOn("lo world and more", hel + 4),
            {At12_2 + "hello world and more and then some\n" + D + "next\n", all, "", false}}},
          "Downloading \n" + kMark + "hello world and more and then some\nnext\n"},
         {{"then the read goes on with other text", {first, held, goesOn("p me\n" + D + "next\n")}},
          "Downloading \n" + kMark + "hello world and more" + kMark + "help me\nnext\n"},
         {{"then the read goes on with other text after some of it", {first, held, goesOn("lo there\n" + D + "next\n")}},
          "Downloading \n" + kMark + "hello world and more" + kMark + "hello there\nnext\n"},
         {{"then the read ends its line where the text ended", {first, held, goesOn("lo world and more\n" + D + "next\n")}},
          "Downloading \n" + kMark + "hello world and more\nnext\n"},
         {{"then the read ends its line before", {first, held, goesOn("lo world\n" + D + "next\n")}},
          "Downloading \n" + kMark + "hello world and more" + kMark + "hello world\nnext\n"},
         {{"then the read ends its line at once", {first, held, goesOn("\n" + D + "next\n")}},
          "Downloading \n" + kMark + "hello world and more" + kMark + "hel\nnext\n"},
         {{"then the read goes on past a whole line that the read before brought",
           {first, {At12_2 + "hello world and more\n", all, "", false}, goesOn("lo world and more\n" + D + "next\n")}},
          "Downloading \n" + kMark + "hello world and more\nnext\n"},
         {{"then the read goes on with an entry of the same stamp after a whole line",
           {first, {At12_2 + "hello world and more\n", all, "", false}, goesOn("lo world and more\n" + At12_2 + "again\n" + D + "next\n")}},
          "Downloading \n" + kMark + "hello world and more\nagain\nnext\n"},
         {{"then the read goes on inside it and is cut, and the log rotates",
           {first, held, goesOn("lo world and more", hel + 4), newer}},
          "Downloading \n" + kMark + "hello world and more" + kMark + "next\n"},
      },
      fixedClock("2026-12-15T01:17:12.500000000Z"));
}

// The first entry of a new file, held to be told apart, comes again as another entry of its stamp
// (a runtime that gives every line of one pipe read one stamp, the log rotated once more between
// the reads): what the read before brought of the held entry is handed on after the mark, then a
// mark for what followed it in the file rotated away, then the other entry, whether or not the
// hold's time ran out first.
TEST(TimestampedLogReaderTest, AHeldEntryComingAgainAsAnotherOfItsStampIsHandedOnBeforeIt)
{
   const std::size_t all = std::string::npos;
   const std::string At12_2 = "2026-12-15T01:17:12.200000000Z ";
   const Read first{A + "Downloading \n", all, "", false};
   const Read held{At12_2 + "hello world and more", all, "", false};
   const Read other{At12_2 + "help me\n" + D + "next\n", all, "", false};
   Read otherCut = other;
   otherCut.arrives = (At12_2 + "help").size();
   // (the rest comes after the hold's time ran out, with no release() meanwhile)
   Read otherLate = other;
   otherLate.laterAt = (At12_2 + "hel").size();
   otherLate.laterNow = "2026-12-15T01:17:16.000000000Z";
   Read otherLateAfterLine = other;
   otherLateAfterLine.laterAt = (At12_2 + "help me\n").size();
   otherLateAfterLine.laterNow = "2026-12-15T01:17:16.000000000Z";
   const Read newer{D + "next\n", all, "", false};
   expectMarked(
      {
         {{"then the other entry and the log's end", {first, held, other}},
          "Downloading \n" + kMark + "hello world and more" + kMark + "help me\nnext\n"},
         {{"the other entry cut, then a newer file", {first, held, otherCut, newer}},
          "Downloading \n" + kMark + "hello world and more" + kMark + "help" + kMark + "next\n"},
         {{"the other entry cut, then the same file", {first, held, otherCut, other}},
          "Downloading \n" + kMark + "hello world and more" + kMark + "help me\nnext\n"},
         {{"the hold's time ran out inside the other entry", {first, held, otherLate}},
          "Downloading \n" + kMark + "hello world and more" + kMark + "help me\nnext\n"},
         {{"the hold's time ran out after the other entry's line", {first, held, otherLateAfterLine}},
          "Downloading \n" + kMark + "hello world and more" + kMark + "help me\nnext\n"},
      },
      fixedClock("2026-12-15T01:17:12.500000000Z"));
}

// Text inside a line that may be the kubelet's error, kept when the read ended, comes again cut
// shorter: what the read before brought is kept, as it is for a held entry, whether the shorter
// read is cut or ends cleanly, and whatever file comes after it.
TEST(TimestampedLogReaderTest, TextLikeTheKubeletsErrorComingAgainCutShorterTakesNothingBack)
{
   const std::size_t all = std::string::npos;
   const std::string served = A + "x\n" + B + "rpc error: code = Unavailable 2026-12-15";
   const Read first{served, all, "", false};
   const Read shorter{served, (A + "x\n" + B + "rpc error: co").size(), "", false};
   Read shorterClean = shorter;
   shorterClean.clean = true;
   // (some of the entry handed on before the text that waits)
   const std::string servedAfterText = A + "x\n" + B + "abc rpc error: code = Unavailable 2026-12-15";
   const Read firstAfterText{servedAfterText, all, "", false};
   const Read shorterAfterText{servedAfterText, (A + "x\n" + B + "abc rpc error: co").size(), "", false};
   const Read empty{"", all, "", false};
   const Read newer{D + "next\n", all, "", false};
   expectMarked(
      {
         {{"then an empty new file", {first, shorter, empty}}, "x\nrpc error: code = Unavailable " + kMark},
         {{"ended cleanly, then an empty new file", {first, shorterClean, empty}},
          "x\nrpc error: code = Unavailable " + kMark},
         {{"then a newer file", {first, shorter, newer}}, "x\nrpc error: code = Unavailable " + kMark + "next\n"},
         {{"cut shorter twice, then a newer file", {first, shorter, shorter, newer}},
          "x\nrpc error: code = Unavailable " + kMark + "next\n"},
         {{"after text handed on, then an empty new file", {firstAfterText, shorterAfterText, empty}},
          "x\nabc rpc error: code = Unavailable " + kMark},
         {{"then the whole line", {first, shorter, {served + " and more\n" + D + "next\n", all, "", false}}},
          "x\nrpc error: code = Unavailable 2026-12-15 and more\nnext\n"},
      },
      fixedClock("2026-12-15T01:17:12.500000000Z"));
}

// More text under one stamp than the reader keeps to compare (a runtime clock of coarse ticks, a
// long line): where a new file begins with text of that stamp that cannot be the text handed on,
// it is marked and handed on, never skipped by its count alone.
TEST(TimestampedLogReaderTest, TextOfOneStampBeyondWhatIsKeptIsNeverSkippedByCountAlone)
{
   const std::size_t all = std::string::npos;
   std::string longLine;
   for (std::size_t i = 0; longLine.size() < 140000; ++i)
      longLine += "word" + std::to_string(i) + " ";
   longLine.resize(140000);
   std::string veryLongLine = longLine + longLine;
   veryLongLine.resize(300000);
   std::string lines, linesText;
   for (int i = 0; i < 140; ++i)
   {
      std::string line = "line " + std::to_string(i) + " ";
      line.resize(999, '.');
      lines += B + line + "\n";
      linesText += line + "\n";
   }
   std::vector<MarkedCase> cases = {
      {{"a long line rotated inside", {{A + "x\n" + B + longLine, all, "", false}, {B + "its end\n" + D + "next\n", all, "", false}}},
       "x\n" + longLine + kMark + "its end\nnext\n"},
      {{"many lines of one stamp, then new ones of that stamp",
        {{A + "x\n" + lines, all, "", false}, {B + "new 0\n" + B + "new 1\n" + D + "next\n", all, "", false}}},
       "x\n" + linesText + kMark + "new 0\nnew 1\nnext\n"},
      // (and a read resumed in the same file still hands on each byte once)
      {{"a long line cut, then resumed in its file",
        {{A + "x\n" + B + longLine + "\n" + D + "next\n", (A + "x\n" + B).size() + 139000, "", false},
         {A + "x\n" + B + longLine + "\n" + D + "next\n", all, "", false}}},
       "x\n" + longLine + "\nnext\n"},
      {{"a line longer than what is kept cut, then resumed in its file",
        {{A + "x\n" + B + veryLongLine + "\n" + D + "next\n", (A + "x\n" + B).size() + 250000, "", false},
         {A + "x\n" + B + veryLongLine + "\n" + D + "next\n", all, "", false}}},
       "x\n" + veryLongLine + "\nnext\n"},
      {{"a line longer than what is kept cut, resumed and cut again where only hashes are kept, then resumed",
        {{A + "x\n" + B + veryLongLine + "\n" + D + "next\n", (A + "x\n" + B).size() + 250000, "", false},
         {A + "x\n" + B + veryLongLine + "\n" + D + "next\n", (A + "x\n" + B).size() + 160003, "", false},
         {A + "x\n" + B + veryLongLine + "\n" + D + "next\n", all, "", false}}},
       "x\n" + veryLongLine + "\nnext\n"},
      {{"many lines of one stamp cut, then resumed in their file",
        {{A + "x\n" + lines + D + "next\n", (A + "x\n").size() + 130000, "", false},
         {A + "x\n" + lines + D + "next\n", all, "", false}}},
       "x\n" + linesText + "next\n"},
   };
   expectMarked(cases, fixedClock("2026-12-15T01:17:20.000000000Z"));
}

// Text of one stamp far longer than the chunks whose hashes are kept at most: they are merged into
// longer ones, and still tell a read resumed in its file (each byte once, no mark) from a new file
// that differs (marked, and shown again from no further back than a chunk before the difference).
TEST(TimestampedLogReaderTest, TextOfOneStampLongerThanTheChunksKeptIsStillComparedByThem)
{
   const std::size_t all = std::string::npos;
   std::string lines, text, changedLines, changedText;
   for (int i = 0; i < 17500; ++i)
   {
      std::string one = "line " + std::to_string(i) + " ";
      one.resize(999, static_cast<char>('a' + i % 26));
      lines += B + one + "\n";
      text += one + "\n";
      if (i == 17000)
         one.replace(500, 7, "CHANGED");
      changedLines += B + one + "\n";
      changedText += one + "\n";
   }
   const std::string next = D + "next\n";
   const Case resumed{"resumed in its file", {{A + "x\n" + lines + next, 17900000, "", false}, {A + "x\n" + lines + next, all, "", false}}};
   const Case rotated{"a new file that differs", {{A + "x\n" + lines, all, "", false}, {changedLines + next, all, "", false}}};
   const std::size_t differsAt = 17000 * 1000 + 500;
   // (in pieces of a few bytes, 17 MB of log take a minute)
   for (std::size_t pieceSize : {0, 4099})
   {
      SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
      std::vector<bool> gaps;
      std::string marked;
      run(resumed, pieceSize, &gaps, fixedClock("2026-12-15T01:17:20.000000000Z"), &marked);
      EXPECT_TRUE(marked == "x\n" + text + "next\n") << marked.size();

      marked.clear();
      run(rotated, pieceSize, &gaps, fixedClock("2026-12-15T01:17:20.000000000Z"), &marked);
      const std::string before = "x\n" + text + kMark;
      ASSERT_TRUE(marked.compare(0, before.size(), before) == 0);
      const std::string shown = marked.substr(before.size());
      const std::string after = changedText + "next\n";
      ASSERT_GE(shown.size(), after.size() - differsAt);
      ASSERT_LE(shown.size(), after.size() - differsAt + 16384);
      EXPECT_TRUE(after.compare(after.size() - shown.size(), shown.size(), shown) == 0);
   }
}

// Text carried from a read that ended inside a line or with an entry held after a rotation is
// handed on within the hold's time when the next read stays quiet: the reader says it holds text,
// and release() hands it on.
TEST(TimestampedLogReaderTest, TextCarriedAcrossReadsIsHandedOnWithinTheHoldTime)
{
   const std::size_t all = std::string::npos;
   const std::string At12_2 = "2026-12-15T01:17:12.200000000Z ";
   const Read first{A + "Downloading \n", all, "", false};
   const Read held{At12_2 + "hello world", all, "", false};
   Read quiet{"", all, "", false};
   quiet.quiet = true;
   const Read stampCut{A + "Step 2 2026-12-15T01:17:12.2", all, "", false};
   const Read messageCut{A + "Step 2 rpc error: code = Unav", all, "", false};
   expectMarked(
      {
         {{"a held entry, then a quiet read and the log's end", {first, held, quiet, {"", all, "", false}}},
          "Downloading \n" + kMark + "hello world" + kMark},
         {{"a held entry, then a quiet read that brings it whole", {first, held, quiet, {At12_2 + "hello world and more\n" + D + "next\n", all, "", false}}},
          "Downloading \n" + kMark + "hello world and more\nnext\n"},
         {{"a held entry, then a quiet read that brings another file", {first, held, quiet, {D + "next\n", all, "", false}}},
          "Downloading \n" + kMark + "hello world" + kMark + "next\n"},
         {{"text like a stamp, then a quiet read and the log's end", {stampCut, quiet, {"", all, "", false}}},
          "Step 2 " + kMark},
         {{"text like the kubelet's error, then a quiet read and the log's end", {messageCut, quiet, {"", all, "", false}}},
          "Step 2 rpc error: code = Unav" + kMark},
      },
      fixedClock("2026-12-15T01:17:12.500000000Z"));
}

// More text under one stamp than is kept byte for byte, the log rotated after it, and the new file
// begins with text of that stamp alike for well over what is kept of its beginning, then otherwise:
// where only hashes of its chunks are kept, inside what is kept of its end, or where the new text
// ends or the log ends inside a chunk. The read's text is never taken for what was handed on by its
// count: after a mark it is shown again from no later than where it differs (from the beginning of
// what cannot be told alike), and all of it from there.
TEST(TimestampedLogReaderTest, TextOfOneStampUnlikeWhereNothingIsKeptIsShownAfterAMark)
{
   const std::size_t all = std::string::npos;
   std::string line;
   for (std::size_t i = 0; line.size() < 300000; ++i)
      line += "word" + std::to_string(i) + " ";
   line.resize(300000);
   std::string changedLine = line;
   changedLine.replace(150000, 7, "CHANGED");
   std::string changedLate = line;
   changedLate.replace(280000, 7, "CHANGED");
   std::string lines, linesText, changedLines, changedLinesText;
   for (int i = 0; i < 250; ++i)
   {
      std::string one = "line " + std::to_string(i) + " ";
      one.resize(999, '.');
      lines += B + one + "\n";
      linesText += one + "\n";
      if (i == 80)
         one.replace(10, 7, "CHANGED");
      changedLines += B + one + "\n";
      changedLinesText += one + "\n";
   }
   struct Probe
   {
      Case reads;
      // what the output begins with, up to the mark
      std::string before;
      // the read's text, of which the output after the mark is all from a place no later than
      // `differsAt` on
      std::string after;
      std::size_t differsAt;
   };
   const Read first{A + "x\n" + B + line + "\n", all, "", false};
   const std::string next = D + "next\n";
   const std::vector<Probe> probes = {
      {{"one long line", {first, {B + changedLine + "\n" + next, all, "", false}}},
       "x\n" + line + "\n" + kMark, changedLine + "\nnext\n", 150000},
      {{"one long line, otherwise in what is kept of its end", {first, {B + changedLate + "\n" + next, all, "", false}}},
       "x\n" + line + "\n" + kMark, changedLate + "\nnext\n", 280000},
      {{"many lines", {{A + "x\n" + lines, all, "", false}, {changedLines + next, all, "", false}}},
       "x\n" + linesText + kMark, changedLinesText + "next\n", 80010},
      {{"one long line, the new one ending sooner", {first, {B + line.substr(0, 200000) + "\n" + next, all, "", false}}},
       "x\n" + line + "\n" + kMark, line.substr(0, 200000) + "\nnext\n", 200000},
      // (where only hashes are kept: a prefix of what is kept of the end brings nothing new)
      {{"one long line, the log ending inside it", {first, {B + line.substr(0, 150000), all, "", false}}},
       "x\n" + line + "\n" + kMark, line.substr(0, 150000), 149999},
      {{"one long line, the new one going on otherwise from the middle on",
        {first, {B + line.substr(0, 200000) + "\n" + B + "more\n" + next, all, "", false}}},
       "x\n" + line + "\n" + kMark, line.substr(0, 200000) + "\nmore\nnext\n", 200000},
   };
   for (const Probe& p : probes)
   {
      for (std::size_t pieceSize : {0, 1, 7})
      {
         SCOPED_TRACE(std::string(p.reads.name) + ", pieces of " + std::to_string(pieceSize));
         std::vector<bool> gaps;
         std::string marked;
         run(p.reads, pieceSize, &gaps, fixedClock("2026-12-15T01:17:20.000000000Z"), &marked);
         ASSERT_EQ(0u, marked.find(p.before)) << marked.size();
         const std::string shown = marked.substr(p.before.size());
         EXPECT_EQ(std::string::npos, shown.find(kMark));
         ASSERT_GE(shown.size(), p.after.size() - p.differsAt) << shown.size();
         ASSERT_LE(shown.size(), p.after.size()) << shown.size();
         EXPECT_EQ(p.after.substr(p.after.size() - shown.size()), shown) << shown.size();
      }
   }
}


// Text of one stamp longer than is kept byte for byte, at random lengths of lines, cuts and
// pieces: a read resumed in its own file shows nothing again and marks nothing; a new file whose
// text of that stamp differs from what was handed on at one random byte (or ends sooner) marks it
// and shows all of its text from no later than that byte on; one that is alike and goes on longer
// shows only what is new.
TEST(TimestampedLogReaderTest, TextOfOneStampComparedByItsChunksAtRandomLosesAndRepeatsNothing)
{
   const std::size_t all = std::string::npos;
   // (other seeds: --gtest_shuffle --gtest_random_seed=N --gtest_repeat=K)
   std::mt19937 random(59 + ::testing::UnitTest::GetInstance()->random_seed());
   const auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
   for (int round = 0; round < 24; ++round)
   {
      const std::size_t size = 140000 + below(260000);
      std::string lines, text;
      while (text.size() < size)
      {
         std::string one(below(10) == 0 ? 1 + below(70000) : 1 + below(3000), 'a');
         for (char& c : one)
            c = static_cast<char>('a' + below(26));
         lines += B + one + "\n";
         text += one + "\n";
      }
      const std::string next = D + "next\n";
      const std::string served = A + "x\n" + lines + next;
      const std::size_t pieceSize = std::vector<std::size_t>{0, 7, 4099, 65537}[below(4)];
      SCOPED_TRACE("round " + std::to_string(round) + ", pieces of " + std::to_string(pieceSize));
      {
         // cut at random once or twice inside the text of the stamp, then read whole
         const std::size_t textAt = (A + "x\n").size();
         std::vector<Read> reads{{served, textAt + 1 + below(lines.size()), "", false}};
         if (below(2))
            reads.push_back({served, textAt + 1 + below(lines.size()), "", false});
         reads.push_back({served, all, "", false});
         std::vector<bool> gaps;
         std::string marked;
         run(Case{"resumed in its file", reads}, pieceSize, &gaps, fixedClock("2026-12-15T01:17:20.000000000Z"), &marked);
         EXPECT_TRUE(marked == "x\n" + text + "next\n") << "cuts at " << reads[0].arrives << ", " << reads[1].arrives
                                                        << ": " << marked.size() << " for " << text.size() + 7;
      }
      {
         // the new file's text of the stamp, differing at one random byte
         std::string changed = text;
         std::size_t differsAt = below(text.size());
         const int how = static_cast<int>(below(3));
         if (how == 0)
            changed[differsAt] = changed[differsAt] == '\n' ? 'A' : changed[differsAt] == 'z' ? 'a' : changed[differsAt] + 1;
         else if (how == 1)
            changed.resize(differsAt = std::max<std::size_t>(differsAt, 1)), changed += "\n", ++differsAt;
         else
            changed += "more\n", differsAt = text.size();
         std::string changedLines;
         for (std::size_t from = 0; from < changed.size();)
         {
            const std::size_t end = changed.find('\n', from);
            changedLines += B + changed.substr(from, end + 1 - from);
            from = end + 1;
         }
         {
            // a new file that begins with a later line of the stamp's text and goes on with more: the
            // more is shown (what came before it again after a mark, if at all)
            std::size_t lineAt = lines.find("\n" + B, below(lines.size()));
            lineAt = lineAt == std::string::npos ? 0 : lineAt + 1;
            const std::string later = lines.substr(lineAt) + B + "more\n" + next;
            std::vector<bool> gaps;
            std::string marked;
            run(Case{"a new file from a later line", {{A + "x\n" + lines, all, "", false}, {later, all, "", false}}}, pieceSize,
                &gaps, fixedClock("2026-12-15T01:17:20.000000000Z"), &marked);
            const std::string before = "x\n" + text;
            ASSERT_TRUE(marked.compare(0, before.size(), before) == 0) << lineAt;
            const std::string shown = marked.substr(before.size());
            EXPECT_EQ("more\nnext\n", shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 10))) << lineAt;
            EXPECT_TRUE(shown == "more\nnext\n" || shown.compare(0, kMark.size(), kMark) == 0) << lineAt;
            EXPECT_EQ(shown.find(kMark, 1), std::string::npos) << lineAt;
         }
         const Case rotated{"a new file that differs", {{A + "x\n" + lines, all, "", false}, {changedLines + next, all, "", false}}};
         std::vector<bool> gaps;
         std::string marked;
         run(rotated, pieceSize, &gaps, fixedClock("2026-12-15T01:17:20.000000000Z"), &marked);
         if (how == 2)
         {
            // (all of it alike and more: nothing tells it from the file resumed, whose new text it shows)
            EXPECT_TRUE(marked == "x\n" + changed + "next\n") << marked.size();
            continue;
         }
         const std::string before = "x\n" + text + kMark;
         ASSERT_TRUE(marked.compare(0, before.size(), before) == 0) << "how " << how << " at " << differsAt;
         const std::string shown = marked.substr(before.size());
         const std::string after = changed + "next\n";
         EXPECT_EQ(std::string::npos, shown.find(kMark)) << "how " << how << " at " << differsAt;
         ASSERT_GE(shown.size(), after.size() - differsAt) << "how " << how << " at " << differsAt;
         ASSERT_LE(shown.size(), after.size()) << "how " << how << " at " << differsAt;
         EXPECT_TRUE(after.compare(after.size() - shown.size(), shown.size(), shown) == 0) << "how " << how << " at " << differsAt;
      }
   }
}

// Text of one stamp long enough that the chunks whose hashes are kept were merged: a read resumed
// in its file, cut at a random place, shows nothing again; a new file differing at a random byte
// marks it and shows all from no further back than a merged chunk before it.
TEST(TimestampedLogReaderTest, TextOfOneStampPastMergedChunksIsComparedAtRandomPlaces)
{
   const std::size_t all = std::string::npos;
   std::mt19937 random(61 + ::testing::UnitTest::GetInstance()->random_seed());
   const auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
   std::string lines, text;
   for (int i = 0; i < 17500; ++i)
   {
      std::string one = "line " + std::to_string(i) + " ";
      one.resize(999 - i % 7, static_cast<char>('a' + i % 26));
      lines += B + one + "\n";
      text += one + "\n";
   }
   const std::string next = D + "next\n";
   // (17 MB of log take seconds a round; other places: --gtest_shuffle --gtest_random_seed=N)
   for (int round = 0; round < 1; ++round)
   {
      const std::size_t pieceSize = below(2) ? 0 : 4099;
      const std::size_t cutAt = (A + "x\n").size() + 1 + below(lines.size());
      SCOPED_TRACE("round " + std::to_string(round) + ", cut at " + std::to_string(cutAt));
      std::vector<bool> gaps;
      std::string marked;
      run(Case{"resumed in its file", {{A + "x\n" + lines + next, cutAt, "", false}, {A + "x\n" + lines + next, all, "", false}}},
          pieceSize, &gaps, fixedClock("2026-12-15T01:17:20.000000000Z"), &marked);
      EXPECT_TRUE(marked == "x\n" + text + "next\n") << marked.size();

      const std::size_t differsAt = below(text.size());
      SCOPED_TRACE("differs at " + std::to_string(differsAt));
      std::string changed = text;
      changed[differsAt] = changed[differsAt] == '\n' ? 'A' : '#';
      std::string changedLines;
      for (std::size_t from = 0; from < changed.size();)
      {
         const std::size_t end = changed.find('\n', from);
         changedLines += B + changed.substr(from, end + 1 - from);
         from = end + 1;
      }
      marked.clear();
      run(Case{"a new file that differs", {{A + "x\n" + lines, all, "", false}, {changedLines + next, all, "", false}}}, pieceSize,
          &gaps, fixedClock("2026-12-15T01:17:20.000000000Z"), &marked);
      const std::string before = "x\n" + text + kMark;
      ASSERT_TRUE(marked.compare(0, before.size(), before) == 0);
      const std::string shown = marked.substr(before.size());
      const std::string after = changed + "next\n";
      EXPECT_EQ(std::string::npos, shown.find(kMark));
      ASSERT_GE(shown.size(), after.size() - differsAt);
      ASSERT_LE(shown.size(), after.size() - differsAt + 16384 + 65536 + 4096);
      EXPECT_TRUE(after.compare(after.size() - shown.size(), shown.size(), shown) == 0);
   }
}
} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
