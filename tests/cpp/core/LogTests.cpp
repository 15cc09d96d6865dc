/*
 * Checks the text and level of the entries that the log functions and macros hand to the writers.
 * A capturing writer local to this file is added to the dispatch once for the whole program and
 * kept. Each test clears its entries in SetUp and reads the one entry it expects through only().
 * Error entries are built from the error's message, properties, location and cause chain, plus the
 * place of logging, all joined by "; ".
 */
#include <core/Log.hpp>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/assert.hpp>
#include <boost/make_shared.hpp>

#include <core/LogWriter.hpp>
#include <core/StderrLogWriter.hpp>
#include <core/system/System.hpp>

#include <gtest/gtest.h>

namespace quarvel {
namespace core {
namespace {

using system::LogLevel;

// Keeps every entry that the dispatch hands to it.
class CapturingLogWriter : public LogWriter
{
public:
   struct Entry
   {
      LogLevel level;
      std::string message;
   };

   void log(LogLevel level, const std::string& message) override
   {
      entries.push_back({level, message});
   }

   void log(const std::string&, LogLevel level, const std::string& message) override
   {
      log(level, message);
   }

   // Filled in dispatch order; only() reads the last element.
   std::vector<Entry> entries;
};

// One capturing writer for the whole test program; writers are never removed from the dispatch.
CapturingLogWriter& capture()
{
   // Built and added to the dispatch on the first call only. Writers stay added, so clearing
   // entries is the only reset between tests.
   static boost::shared_ptr<CapturingLogWriter> s_writer = []() {
      auto writer = boost::make_shared<CapturingLogWriter>();
      system::addLogWriter(writer);
      return writer;
   }();
   return *s_writer;
}

class LogTest : public ::testing::Test
{
protected:
   void SetUp() override { capture().entries.clear(); }

   // Checks that exactly one entry arrived and returns the last one. When none arrived it returns
   // a blank error entry, so the failed count is reported without reading from an empty vector.
   const CapturingLogWriter::Entry& only()
   {
      EXPECT_EQ(1u, capture().entries.size());
      static CapturingLogWriter::Entry s_none{system::ErrorLevel, ""};
      return capture().entries.empty() ? s_none : capture().entries.back();
   }
};

const ErrorLocation kMadeAt("void made(int)", "/src/made.cpp", 10);
const ErrorLocation kCauseAt("void cause()", "/src/cause.cpp", 20);
const ErrorLocation kLoggedAt("void caller()", "/src/caller.cpp", 30);

TEST_F(LogTest, ErrorEntryWithPropertiesAndCause)
{
   Error cause = systemError(2, kCauseAt);
   cause.addProperty("path", "/tmp/x");
   Error error = systemError(13, cause, kMadeAt);
   error.addProperty("a", "1");
   error.addProperty("b", 2);

   log::logError(error, kLoggedAt);

   // The reason texts come from the system category, so the expected entry follows the platform's
   // own wording.
   const std::string sys13 = boost::system::system_category().message(13);
   const std::string sys2 = boost::system::system_category().message(2);
   EXPECT_EQ(system::ErrorLevel, only().level);
   // Properties appear in brackets in the order they were added. Each cause adds its own OCCURRED
   // AT part, and LOGGED FROM appears once, after the last cause.
   EXPECT_EQ("ERROR system error 13 (" + sys13 + ") [a=1, b=2]"
             "; OCCURRED AT: void made(int) /src/made.cpp:10"
             "; CAUSED BY: ERROR system error 2 (" + sys2 + ") [path=/tmp/x]"
             "; OCCURRED AT: void cause() /src/cause.cpp:20"
             "; LOGGED FROM: void caller() /src/caller.cpp:30",
             only().message);
}

TEST_F(LogTest, NestedCausesEachHaveTheirOwnParts)
{
   Error root = systemError(5, kCauseAt);
   Error middle = systemError(2, root, kMadeAt);
   Error top = systemError(1, middle, kMadeAt);
   // errorAsLogEntry formats without a place of logging, so no LOGGED FROM part appears; the
   // three-level chain yields two CAUSED BY parts.
   const std::string entry = log::errorAsLogEntry(top);
   size_t count = 0;
   for (size_t pos = entry.find("CAUSED BY: "); pos != std::string::npos;
        pos = entry.find("CAUSED BY: ", pos + 1))
      ++count;
   EXPECT_EQ(2u, count);
   EXPECT_EQ(std::string::npos, entry.find("LOGGED FROM"));
}

TEST_F(LogTest, SemicolonsAreCleanedOnlyInErrorEntries)
{
   // In error entries, semicolons in property values, function names and file names become spaces,
   // so "; " stays a reliable separator between parts.
   Error error = systemError(1, ErrorLocation("void f(a;b)", "x;y.cpp", 3));
   error.addProperty("value", "one;two");
   log::logError(error, kLoggedAt);
   EXPECT_NE(std::string::npos, only().message.find("[value=one two]"));
   EXPECT_NE(std::string::npos, only().message.find("; OCCURRED AT: void f(a b) x y.cpp:3;"));

   capture().entries.clear();
   // A plain message keeps its semicolons, while the location's function name "g;h" is still
   // cleaned to "g h".
   log::logErrorMessage("keep;this", ErrorLocation("g;h", "f.cpp", 4));
   EXPECT_EQ("ERROR keep;this; LOGGED FROM: g h f.cpp:4", only().message);
}

TEST_F(LogTest, CauseThatIsNoErrorAddsNoCausePart)
{
   // A Success is no error even with properties, so no CAUSED BY part appears and its property is
   // dropped.
   Error quietCause = Success();
   quietCause.addProperty("ignored", "yes");
   log::logError(systemError(1, quietCause, kMadeAt), kLoggedAt);
   EXPECT_EQ(std::string::npos, only().message.find("CAUSED BY"));
}

TEST_F(LogTest, ExpectedErrorsAndSuccessAreStillLogged)
{
   Error expected = systemError(1, kMadeAt);
   // Marking an error as expected adds an "expected=yes" property but does not keep it out of the
   // log.
   expected.setExpected();
   log::logError(expected, kLoggedAt);
   EXPECT_NE(std::string::npos, only().message.find("[expected=yes]"));

   capture().entries.clear();
   log::logError(Success(), kLoggedAt);
   EXPECT_EQ("ERROR system error 0 (" + boost::system::system_category().message(0) +
                "); OCCURRED AT:  :0; LOGGED FROM: void caller() /src/caller.cpp:30",
             only().message);
}

TEST_F(LogTest, MessageEntriesAndLevels)
{
   // Twelve bytes with a NUL in the middle; the explicit length keeps the bytes after it.
   const std::string withNul("before\0after", 12);
   // Lambdas without captures convert to the plain function pointer in call, so one table can
   // drive every log function.
   const struct
   {
      void (*call)(const std::string&);
      LogLevel level;
      std::string message;
      std::string entry;
   } cases[] = {
      {[](const std::string& m) { log::logErrorMessage(m, kLoggedAt); }, system::ErrorLevel,
       withNul, "ERROR " + withNul + "; LOGGED FROM: void caller() /src/caller.cpp:30"},
      {[](const std::string& m) { log::logWarningMessage(m, kLoggedAt); }, system::WarningLevel,
       "careful", "WARNING careful; LOGGED FROM: void caller() /src/caller.cpp:30"},
      {[](const std::string& m) { log::logInfoMessage(m); }, system::InfoLevel, withNul, "before"},
      {[](const std::string& m) { log::logDebugMessage(m); }, system::DebugLevel, "a;b\nc",
       "a;b\nc"},
   };
   // Error and warning entries get a level word and a LOGGED FROM part and keep the whole message,
   // NUL included. Info entries end at the NUL, and debug entries keep semicolons and newlines
   // unchanged, with no prefix or location.
   for (const auto& c : cases)
   {
      capture().entries.clear();
      c.call(c.message);
      EXPECT_EQ(c.level, only().level) << c.entry;
      EXPECT_EQ(c.entry, only().message);
   }
}

TEST_F(LogTest, MacrosPassTheCallersLocation)
{
   LOG_WARNING_MESSAGE("here");
   // The line of the macro above, which the entry must name as the place of logging.
   const int line = __LINE__ - 1;
   EXPECT_NE(std::string::npos, only().message.find("LogTests.cpp:" + std::to_string(line)));
}

TEST_F(LogTest, FailedAssertionLogsWarningAndContinues)
{
   bool continued = false;
   // A failed assertion is logged as a warning instead of stopping the program, so the next line
   // still runs.
   BOOST_ASSERT(1 + 1 == 3);
   const int line = __LINE__ - 1;
   continued = true;
   EXPECT_TRUE(continued);
   EXPECT_EQ(system::WarningLevel, only().level);
   EXPECT_EQ(0u, only().message.find("WARNING ASSERTION FAILED: 1 + 1 == 3; LOGGED FROM: "));
   EXPECT_NE(std::string::npos, only().message.find("LogTests.cpp:" + std::to_string(line)));

   capture().entries.clear();
   // With a note, the entry puts " - " and the note after the expression text.
   BOOST_ASSERT_MSG(false, "with a note");
   EXPECT_EQ(0u, only().message.find("WARNING ASSERTION FAILED: false - with a note; LOGGED FROM: "));
}

}  // namespace
}  // namespace core
}  // namespace quarvel
