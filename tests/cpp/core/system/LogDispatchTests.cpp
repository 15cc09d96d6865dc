/*
 * Tests log dispatch: each entry goes to the primary writer, if one is set, and then to the added
 * writers in the order they were added. TaggingLogWriter records every call as text in one shared
 * vector tagged with the writer's name, and the writer made with throws set to true fails while
 * s_throwing is on. The fixture adds writers once per suite, and before each test it clears the
 * primary writer, the record and the switch. The last test checks stderrIsTerminal.
 */
#include <core/system/System.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <core/Log.hpp>
#include <core/LogWriter.hpp>

#include <gtest/gtest.h>

#include "core/StderrCapture.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace {

// Every entry that any writer of this program receives, tagged with the writer's name.
std::vector<std::string>& received()
{
   // A function-local static, so the vector exists before any writer uses it.
   static std::vector<std::string> s_received;
   return s_received;
}

// Read by writers built with throws set; here that is only "first".
bool s_throwing = false;

class TaggingLogWriter : public LogWriter
{
public:
   explicit TaggingLogWriter(std::string tag, bool throws = false)
      : tag_(std::move(tag)), throws_(throws)
   {
   }

   void log(LogLevel level, const std::string& message) override
   {
      if (throws_ && s_throwing)
         throw std::runtime_error("writer failed");
      // Entries read tag:level:message. For example, InfoLevel entries in the first test appear as
      // "first:2:without primary".
      received().push_back(tag_ + ":" + std::to_string(level) + ":" + message);
   }

   void log(const std::string&, LogLevel level, const std::string& message) override
   {
      // The extra first argument is dropped, so both overloads record alike.
      log(level, message);
   }

   void setLogToStderr(bool on) override { received().push_back(tag_ + ":stderr=" + (on ? "1" : "0")); }

private:
   std::string tag_;
   bool throws_;
};

// The writers are added once: the process-wide list is never emptied.
class LogDispatchTest : public ::testing::Test
{
protected:
   static void SetUpTestSuite()
   {
      addLogWriter(boost::make_shared<TaggingLogWriter>("first", true));
      addLogWriter(std::make_shared<TaggingLogWriter>("second"));
      // The expected entries never show a third writer, so a null pointer adds none.
      addLogWriter(boost::shared_ptr<LogWriter>());  // ignored
   }

   void SetUp() override
   {
      // A factory that returns nullptr leaves no primary writer.
      replacePrimaryLogWriter([]() -> LogWriter* { return nullptr; });
      received().clear();
      s_throwing = false;
   }

   void TearDown() override
   {
      // the writers added above stay for the rest of the program: leave them quiet
      s_throwing = false;
      replacePrimaryLogWriter([]() -> LogWriter* { return nullptr; });
   }
};

TEST_F(LogDispatchTest, PrimaryWriterFirstThenAddedWritersInOrder)
{
   log(InfoLevel, "without primary");
   replacePrimaryLogWriter([]() -> LogWriter* { return new TaggingLogWriter("primary"); });
   log(DebugLevel, "with primary");

   // The entry logged without a primary writer reaches only the two added writers. The one logged
   // after the replacement reaches the primary writer first.
   const std::vector<std::string> expected = {
      "first:2:without primary", "second:2:without primary",
      "primary:3:with primary",  "first:3:with primary",
      "second:3:with primary"};
   EXPECT_EQ(expected, received());
}

TEST_F(LogDispatchTest, SetLogToStderrReachesOnlyThePrimaryWriter)
{
   setLogToStderr(true);
   // With no primary writer, the added writers are not told, so nothing is recorded.
   EXPECT_TRUE(received().empty());

   replacePrimaryLogWriter([]() -> LogWriter* { return new TaggingLogWriter("primary"); });
   setLogToStderr(true);
   EXPECT_EQ(std::vector<std::string>{"primary:stderr=1"}, received());
}

TEST_F(LogDispatchTest, FailedReplacementLeavesNoPrimaryWriter)
{
   replacePrimaryLogWriter([]() -> LogWriter* { return new TaggingLogWriter("old"); });
   // The factory's exception propagates to the caller, and the later log shows that "old" is gone
   // too.
   EXPECT_THROW(replacePrimaryLogWriter([]() -> LogWriter* { throw std::runtime_error("no"); }),
                std::runtime_error);
   log(ErrorLevel, "after");
   const std::vector<std::string> expected = {"first:0:after", "second:0:after"};
   EXPECT_EQ(expected, received());
}

TEST_F(LogDispatchTest, InitializeStderrLogMakesAFilteringPrimaryWriter)
{
   initializeStderrLog("dispatch-test", WarningLevel);
   tests::StderrCapture capture;
   log(WarningLevel, "kept");
   log(InfoLevel, "dropped");
   const std::string text = capture.release();
   EXPECT_NE(std::string::npos, text.find(" [dispatch-test] kept\n"));
   // The Warning threshold keeps the warning and drops the info entry.
   EXPECT_EQ(std::string::npos, text.find("dropped"));
}

TEST_F(LogDispatchTest, WriterFailureWhileLoggingAnErrorLogsAFixedEntry)
{
   // the primary writer takes the entry, the first added writer fails on it; the fixed entry
   // then goes to every writer again, and the failing writer's second failure is swallowed
   replacePrimaryLogWriter([]() -> LogWriter* { return new TaggingLogWriter("primary"); });
   s_throwing = true;
   // Unary + turns each captureless lambda into a function pointer, so the list has a single
   // element type.
   for (auto call : {+[]() { log::logError(systemError(1, ERROR_LOCATION), ERROR_LOCATION); },
                     +[]() { log::logErrorMessage("m", ERROR_LOCATION); },
                     +[]() { log::logWarningMessage("m", ERROR_LOCATION); }})
   {
      received().clear();
      EXPECT_NO_THROW(call());
      // Both entries come from the primary writer, and "second" records nothing because "first"
      // fails before dispatch reaches it.
      ASSERT_EQ(2u, received().size());
      EXPECT_EQ(0u, received()[0].find("primary:"));
      EXPECT_EQ("primary:0:ERROR unexpected error while logging", received()[1]);
   }
}

TEST_F(LogDispatchTest, InfoAndDebugLetWriterFailuresPass)
{
   s_throwing = true;
   // Unlike the error and warning calls, these let the writer's exception escape.
   EXPECT_THROW(log::logInfoMessage("info"), std::runtime_error);
   EXPECT_THROW(log::logDebugMessage("debug"), std::runtime_error);
}

TEST(TerminalTest, StderrIsNoTerminalWhileRedirected)
{
   tests::StderrCapture capture;
   // Under the capture, stderr is not a terminal.
   EXPECT_FALSE(stderrIsTerminal());
}

}  // namespace
}  // namespace system
}  // namespace core
}  // namespace quarvel
