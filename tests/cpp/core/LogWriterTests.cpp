/*
 * Tests the format of the writers' entries, the level filter of the standard error writer, and how
 * the syslog writer maps levels to masks and priorities, drops entries above its level and echoes
 * entries to standard error. isEntry checks a formatted entry against its fixed layout: a
 * 20-character UTC time, then the identity and the message. A subclass records what the syslog
 * writer would send, so no test depends on the system logger.
 */
#include <core/LogWriter.hpp>

#include <syslog.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include <core/StderrLogWriter.hpp>
#include <core/SyslogLogWriter.hpp>

#include <gtest/gtest.h>

#include "core/StderrCapture.hpp"

namespace quarvel {
namespace core {
namespace {

using system::LogLevel;

// "<dd Mon yyyy hh:mm:ss> [<identity>] <message>\n"
::testing::AssertionResult isEntry(const std::string& text,
                                   const std::string& identity,
                                   const std::string& message)
{
   // Two-digit day, three-letter month, four-digit year and time: 2+1+3+1+4+1+8 = 20 characters,
   // the width the checks below cut at.
   static const boost::regex timePattern("\\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d");
   const std::string expectedTail = " [" + identity + "] " + message + "\n";
   // The length is checked first, so the substrings below stay in range. For identity "ident" and
   // message "a\nb\n" the tail " [ident] a\nb\n\n" has 14 characters, so the entry has 34.
   if (text.size() != 20 + expectedTail.size())
      return ::testing::AssertionFailure() << "unexpected entry: \"" << text << "\"";
   if (!boost::regex_match(text.substr(0, 20), timePattern))
      return ::testing::AssertionFailure() << "bad time in: \"" << text << "\"";
   if (text.substr(20) != expectedTail)
      return ::testing::AssertionFailure() << "\"" << text << "\" does not end in \""
                                           << expectedTail << "\"";
   return ::testing::AssertionSuccess();
}

TEST(LogWriterTest, FormatLogEntryWithAndWithoutNewlineEscaping)
{
   StderrLogWriter writer("prog", 3);
   EXPECT_TRUE(isEntry(writer.formatLogEntry("ident", "a\nb\n", false), "ident", "a\nb\n"));
   // With escaping on, each newline becomes "|||", a trailing one included; the entry's own final
   // newline is added afterwards.
   EXPECT_TRUE(isEntry(writer.formatLogEntry("ident", "a\nb\n", true), "ident", "a|||b|||"));
}

TEST(LogWriterTest, FormatLogEntryUsesUtcTimeNow)
{
   StderrLogWriter writer("prog", 3);
   const std::time_t now = std::time(nullptr);
   std::tm tm;
   ::gmtime_r(&now, &tm);
   char expected[32];
   // "dd Mon yyyy hh:" is 15 characters, the prefix compared below. Minutes and seconds are left
   // out, so the seconds between two clock readings do not matter.
   std::strftime(expected, sizeof(expected), "%d %b %Y %H:", &tm);
   // the hour may just have turned over; compare up to the hour at most once more
   const std::string entry = writer.formatLogEntry("i", "m", false);
   // If the hour changed between the first reading and the formatting, the second reading matches
   // the entry's hour.
   if (entry.compare(0, 15, expected) != 0)
   {
      const std::time_t later = std::time(nullptr);
      ::gmtime_r(&later, &tm);
      std::strftime(expected, sizeof(expected), "%d %b %Y %H:", &tm);
      EXPECT_EQ(expected, entry.substr(0, 15));
   }
}

TEST(StderrLogWriterTest, WritesEntriesUpToItsLevel)
{
   // Entries of level Info and lower are written and the debug entry is dropped; the negative
   // level counts as below Info, so it is written too.
   StderrLogWriter writer("prog", system::InfoLevel);
   tests::StderrCapture capture;
   writer.log(system::ErrorLevel, "error");
   writer.log(system::DebugLevel, "debug");
   writer.log(system::InfoLevel, "two\nlines");
   writer.log("other", system::WarningLevel, "warning");
   writer.log(static_cast<LogLevel>(-1), "negative");
   const std::string text = capture.release();

   // Each entry ends at the newline after its message, so these offsets split the text into the
   // four written entries. The second entry keeps its inner newline unescaped.
   const size_t first = text.find('\n') + 1;
   const size_t second = text.find("lines\n") + 6;
   const size_t third = text.find("warning\n") + 8;
   EXPECT_TRUE(isEntry(text.substr(0, first), "prog", "error"));
   EXPECT_TRUE(isEntry(text.substr(first, second - first), "prog", "two\nlines"));
   // The identity passed with the entry replaces the writer's own "prog".
   EXPECT_TRUE(isEntry(text.substr(second, third - second), "other", "warning"));
   EXPECT_TRUE(isEntry(text.substr(third), "prog", "negative"));
   EXPECT_EQ(std::string::npos, text.find("debug"));
}

TEST(SyslogLogWriterTest, MaskFollowsTheLevel)
{
   const struct
   {
      int level;
      int mask;
   } cases[] = {
      {0, 0x0f}, {1, 0x1f}, {2, 0x7f}, {3, 0xff}, {7, 0x1f}, {-1, 0x1f},
   };
   for (const auto& c : cases)
   {
      SyslogLogWriter writer("quarvel-test", c.level);
      // setlogmask(0) returns the current mask without changing it. Bit n stands for syslog
      // priority n, so 0x0f allows up to error, 0x1f adds warning, 0x7f adds notice and info, and
      // 0xff adds debug. Levels outside 0 to 3 get the warning mask.
      EXPECT_EQ(c.mask, ::setlogmask(0)) << c.level;
   }
}

TEST(SyslogLogWriterTest, PriorityFollowsTheLevel)
{
   const struct
   {
      int level;
      int priority;
   } cases[] = {
      {0, LOG_ERR}, {1, LOG_WARNING}, {2, LOG_INFO}, {3, LOG_DEBUG}, {5, LOG_WARNING}, {-2, LOG_WARNING},
   };
   // Levels outside 0 to 3 map to LOG_WARNING, the same as the mask they get.
   for (const auto& c : cases)
      EXPECT_EQ(c.priority, SyslogLogWriter::syslogPriority(c.level)) << c.level;
}

// Records what would go to the system logger.
class RecordingSyslogLogWriter : public SyslogLogWriter
{
public:
   using SyslogLogWriter::SyslogLogWriter;
   std::vector<std::pair<int, std::string> > sent;

protected:
   // Replaces the one call that would reach syslog(), so sent holds only the entries that passed
   // the level check.
   void sendToSystemLogger(int priority, const std::string& text) override
   {
      sent.emplace_back(priority, text);
   }
};

TEST(SyslogLogWriterTest, EntriesAboveTheLevelNeverReachTheSystemLogger)
{
   // syslog() takes the system logger's process-wide lock before it looks at the mask, so an
   // entry that the mask would drop must not be handed to it at all
   const struct
   {
      int writerLevel;
      int entryLevel;
      int priority;  // -1: not sent
   } cases[] = {
      {2, 0, LOG_ERR}, {2, 1, LOG_WARNING}, {2, 2, LOG_INFO}, {2, 3, -1},
      {0, 1, -1},      {3, 3, LOG_DEBUG},   {7, 2, -1},       {7, 5, LOG_WARNING},
   };
   // Writer level 7 acts like warning: an info entry (2) is dropped, while entry level 5 is sent
   // as LOG_WARNING. What is sent is the bare message with newlines escaped, without time or
   // identity.
   for (const auto& c : cases)
   {
      RecordingSyslogLogWriter writer("quarvel-test", c.writerLevel);
      writer.log(static_cast<LogLevel>(c.entryLevel), "a\nb");
      if (c.priority < 0)
      {
         EXPECT_TRUE(writer.sent.empty()) << c.writerLevel << " " << c.entryLevel;
      }
      else
      {
         ASSERT_EQ(1u, writer.sent.size()) << c.writerLevel << " " << c.entryLevel;
         EXPECT_EQ(c.priority, writer.sent[0].first);
         EXPECT_EQ("a|||b", writer.sent[0].second);
      }
   }
}

TEST(SyslogLogWriterTest, EchoesTheEntriesItKeepsToStderrWhenSwitchedOn)
{
   // Debug entries are not echoed: they may quote whole responses, and only the debug file,
   // which is kept private, takes them.
   RecordingSyslogLogWriter writer("quarvel-test", system::InfoLevel);
   writer.setLogToStderr(true);
   // Echoed entries keep their newlines and carry the writer's identity, ignoring the one passed
   // with the entry. Once the echo is switched off, "silent" writes nothing.
   tests::StderrCapture capture;
   writer.log(system::ErrorLevel, "line one\nline two");
   writer.log(system::DebugLevel, "debug, not echoed");
   writer.log("ignored-identity", system::InfoLevel, "info");
   writer.setLogToStderr(false);
   writer.log(system::ErrorLevel, "silent");
   const std::string text = capture.release();

   const size_t split = text.find("two\n") + 4;
   EXPECT_TRUE(isEntry(text.substr(0, split), "quarvel-test", "line one\nline two"));
   EXPECT_TRUE(isEntry(text.substr(split), "quarvel-test", "info"));
}

TEST(SyslogLogWriterTest, EchoIsOffWhenStderrIsNoTerminal)
{
   tests::StderrCapture capture;  // standard error is now a file
   // The capture is set up before the writer is built, so the writer finds standard error to be a
   // file and starts with the echo off.
   SyslogLogWriter writer("quarvel-test", system::ErrorLevel);
   writer.log(system::DebugLevel, "not echoed");
   EXPECT_EQ("", capture.release());
}

}  // namespace
}  // namespace core
}  // namespace quarvel
