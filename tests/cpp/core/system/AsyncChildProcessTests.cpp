/*
 * AsyncChildProcessTests.cpp
 *
 * The polled child with real programs. The subprocess and working-directory checks run with
 * delays of a few milliseconds instead of their usual seconds.
 */

#include <core/system/AsyncChildProcess.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <core/LogCapture.hpp>

#include "ChildTestSupport.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace {

using child_test::waitUntil;

// A started polled child with callbacks that record what it reported.
struct PolledChild
{
   // Each callback captures this, so the object must stay where it was built for as long as the
   // child may call back; every test keeps it as a local that outlives the child's exit.
   explicit PolledChild(boost::shared_ptr<AsyncChildProcess> child) : child(child)
   {
      callbacks.onStarted = [this](ProcessOperations&) { ++started; };
      callbacks.onStdout = [this](ProcessOperations&, const std::string& text) {
         stdOut += text;
         // Output and exit go into one list, so a test can check that the exit came after all of
         // the output.
         events.push_back("out:" + text);
      };
      callbacks.onStderr = [this](ProcessOperations&, const std::string& text) { stdErr += text; };
      callbacks.onError = [this](ProcessOperations&, const Error& error) { errors.push_back(error); };
      // A death by signal is reported as the signal number, and a child reaped elsewhere as -1
      // (see the tests below).
      callbacks.onExit = [this](int status) {
         exitStatus = status;
         events.push_back("exit:" + std::to_string(status));
      };
      // Every report is kept in order; the tests look only at the last one, since early reports
      // may come before the shell has started its subprocess.
      callbacks.onHasSubprocs = [this](bool nonWhitelisted, bool whitelisted) {
         subprocReports.push_back(std::make_pair(nonWhitelisted, whitelisted));
      };
      callbacks.reportCwd = [this](const FilePath& cwd) { cwds.push_back(cwd.absolutePath()); };
   }

   // Starts the child; the callbacks are handed over after the start, as the supervisor does.
   void start()
   {
      // run gives an Error that is false on success. The callbacks arrive only after run returns,
      // yet the tests expect onStarted to be counted once, which can only happen on a later poll.
      ASSERT_FALSE(child->run());
      child->setCallbacks(callbacks);
   }

   bool pollUntilExit()
   {
      // Polls the child until it reports its exit; a false answer means waitUntil gave up before
      // the exit was seen.
      return waitUntil([this] { return child->exited(); }, [this] { child->poll(); });
   }

   boost::shared_ptr<AsyncChildProcess> child;
   ProcessCallbacks callbacks;
   int started = 0;
   std::string stdOut;
   std::string stdErr;
   std::vector<std::string> events;
   std::vector<Error> errors;
   // -2 is never a reported status, so it tells "no exit reported" apart from the -1 of a child
   // collected elsewhere.
   int exitStatus = -2;
   std::vector<std::pair<bool, bool>> subprocReports;
   std::vector<std::string> cwds;
};

boost::shared_ptr<AsyncChildProcess> polledCommand(const std::string& command, ProcessOptions options = ProcessOptions())
{
   return boost::make_shared<AsyncChildProcess>(command, options);
}

// Only these three delays are changed: output counts as recent for 50 ms, and the subprocess and
// directory checks come every 5 ms. The other fields keep their defaults.
AsyncChildProcess::PollDelays quickDelays()
{
   AsyncChildProcess::PollDelays delays;
   delays.resetRecentDelay = boost::posix_time::milliseconds(50);
   delays.checkSubprocDelay = boost::posix_time::milliseconds(5);
   delays.checkCwdDelay = boost::posix_time::milliseconds(5);
   return delays;
}

TEST(AsyncChildProcessTest, DeliversOutputBeforeTheExitAndReportsHowTheChildEnded)
{
   struct Case
   {
      std::string command;
      std::string stdOut;
      std::string stdErr;
      int status;
   };
   // A child ended by a signal reports the signal number, not an exit code. Text printed before a
   // SIGKILL must still arrive.
   const std::vector<Case> cases = {
      { "echo hello", "hello\n", "", 0 },
      { "echo oops >&2; exit 2", "", "oops\n", 2 },
      { "kill -TERM $$", "", "", SIGTERM },
      { "printf partial; kill -KILL $$", "partial", "", SIGKILL },
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.command);
      PolledChild polled(polledCommand(c.command));
      polled.start();
      ASSERT_TRUE(polled.pollUntilExit());
      EXPECT_EQ(1, polled.started);
      EXPECT_EQ(c.stdOut, polled.stdOut);
      EXPECT_EQ(c.stdErr, polled.stdErr);
      EXPECT_EQ(c.status, polled.exitStatus);
      // The exit is the last event, so no output was delivered after it.
      EXPECT_EQ("exit:" + std::to_string(c.status), polled.events.back());
      EXPECT_TRUE(polled.errors.empty());
      // Once the exit has been seen, the child no longer has a pid.
      EXPECT_EQ(-1, polled.child->getPid());
   }
}

TEST(AsyncChildProcessTest, OnContinueReturningFalseTerminatesTheChild)
{
   PolledChild polled(polledCommand("exec sleep 10"));
   // The first pass that asks is answered with false, so the child is ended almost as soon as it
   // starts.
   polled.callbacks.onContinue = [](ProcessOperations&) { return false; };
   polled.start();
   // The pass that asks terminates the child; whether its exit is seen in that pass or a later
   // one depends on how soon the child dies.
   ASSERT_TRUE(polled.pollUntilExit());
   // The status is the signal that terminate sent, not the exit code of sleep.
   EXPECT_EQ(SIGTERM, polled.exitStatus);
}

TEST(AsyncChildProcessTest, ChildCollectedElsewhereCountsAsExitedWithUnknownStatus)
{
   // What a process-wide SIGCHLD handler does: the child is collected behind the object's back.
   test::logCapture().take();
   PolledChild polled(polledCommand("exit 3"));
   polled.start();
   int status;
   // The test reaps the child itself, so the object's own wait finds no child to collect.
   ASSERT_EQ(polled.child->getPid(), ::waitpid(polled.child->getPid(), &status, 0));
   polled.child->poll();
   EXPECT_TRUE(polled.child->exited());
   // With the real status lost, the exit is still reported, with -1.
   EXPECT_EQ(-1, polled.exitStatus);
   EXPECT_TRUE(test::logCapture().take().empty());  // ECHILD is no error worth logging
}

TEST(AsyncChildProcessTest, WithoutSubprocessOrDirectoryChecksTheFirstAnswersStay)
{
   // Neither reportHasSubprocs nor trackCwd is set, so neither check runs, even with the quick
   // delays.
   PolledChild polled(polledCommand("echo hi; sleep 0.05"));
   polled.child->setPollDelays(quickDelays());
   polled.start();
   ASSERT_TRUE(polled.pollUntilExit());
   EXPECT_TRUE(polled.subprocReports.empty());
   EXPECT_TRUE(polled.cwds.empty());
   // These are the answers a poller gives before any check runs: a subprocess that is not
   // whitelisted is assumed, and the directory is empty.
   EXPECT_TRUE(polled.child->hasNonWhitelistSubprocess());
   EXPECT_FALSE(polled.child->hasWhitelistSubprocess());
   EXPECT_TRUE(polled.child->getCwd().empty());
}

TEST(AsyncChildProcessTest, SeesASubprocessStartedByAShellChildAndItsWhitelist)
{
   struct Case
   {
      std::vector<std::string> whitelist;
      std::pair<bool, bool> expected;
   };
   // With an empty whitelist the sleep counts as a subprocess that is not whitelisted. With
   // "sleep" listed it counts only as whitelisted.
   for (const Case& c : { Case{ {}, { true, false } }, Case{ { "sleep" }, { false, true } } })
   {
      ProcessOptions options;
      options.reportHasSubprocs = true;
      options.subprocWhitelist = c.whitelist;
      options.newProcessGroup = true;  // terminate() reaches the sleep too
      // The shell starts sleep in the background and waits for it, so the subprocess lives until
      // terminate.
      PolledChild polled(polledCommand("sleep 10 & wait", options));
      polled.child->setPollDelays(quickDelays());
      polled.start();

      // The wait is for the last report to match, since reports made before sleep was running show
      // no subprocess.
      ASSERT_TRUE(waitUntil([&] { return !polled.subprocReports.empty() && polled.subprocReports.back() == c.expected; },
                            [&] { polled.child->poll(); }));
      EXPECT_EQ(c.expected.first, polled.child->hasNonWhitelistSubprocess());
      EXPECT_EQ(c.expected.second, polled.child->hasWhitelistSubprocess());

      ASSERT_FALSE(polled.child->terminate());
      ASSERT_TRUE(polled.pollUntilExit());
   }
}

TEST(AsyncChildProcessTest, TracksTheWorkingDirectoryAfterTheChildChangesIt)
{
   // The buffer is large enough for any usual working directory; getcwd gives null if it is too
   // small, and the test then stops.
   char startDir[4096];
   ASSERT_NE(nullptr, ::getcwd(startDir, sizeof(startDir)));
   // The child later moves to "/", so a start in "/" would make the change impossible to see.
   ASSERT_NE(std::string("/"), startDir);

   ProcessOptions options;
   options.trackCwd = true;
   // The first read holds the child in the start directory until the test writes a line. The
   // second read keeps it alive in "/" after the move.
   PolledChild polled(polledCommand("read line; cd /; echo moved; read line", options));
   polled.child->setPollDelays(quickDelays());
   polled.start();

   ASSERT_TRUE(waitUntil([&] { return !polled.cwds.empty(); }, [&] { polled.child->poll(); }));
   EXPECT_EQ(startDir, polled.cwds.back());

   // With false the input stays open, so the second read can still be fed.
   ASSERT_FALSE(polled.child->writeToStdin("go\n", false));
   // The output and the directory come from separate checks and can arrive in either order, so
   // both are waited for.
   ASSERT_TRUE(waitUntil([&] { return polled.stdOut == "moved\n" && polled.cwds.back() == "/"; },
                         [&] { polled.child->poll(); }));
   EXPECT_EQ("/", polled.child->getCwd().absolutePath());

   // With true the input is closed after the line, and the shell exits after its second read.
   ASSERT_FALSE(polled.child->writeToStdin("done\n", true));
   ASSERT_TRUE(polled.pollUntilExit());
   EXPECT_EQ(0, polled.exitStatus);
}

TEST(AsyncChildProcessTest, OutputGoesQuietAfterItsDelay)
{
   ProcessOptions options;
   options.reportHasSubprocs = true;
   // read line keeps the child alive after its single line, so no new output can renew the recent
   // flag.
   PolledChild polled(polledCommand("echo once; read line", options));
   polled.child->setPollDelays(quickDelays());
   polled.start();
   ASSERT_TRUE(waitUntil([&] { return !polled.stdOut.empty(); }, [&] { polled.child->poll(); }));
   // The output has just arrived, well inside the 50 ms that it counts as recent.
   EXPECT_TRUE(polled.child->hasRecentOutput());
   ASSERT_TRUE(waitUntil([&] { return !polled.child->hasRecentOutput(); }, [&] { polled.child->poll(); }));
   // Writing nothing and closing the input ends the read, and the shell exits.
   ASSERT_FALSE(polled.child->writeToStdin("", true));
   ASSERT_TRUE(polled.pollUntilExit());
}

TEST(AsyncChildProcessTest, ChildOnAPseudoterminalNeverReportsErrorOutput)
{
   ProcessOptions options;
   // On a pseudo-terminal both of the child's streams go to the one terminal.
   options.pseudoterminal = Pseudoterminal(80, 24);
   PolledChild polled(polledCommand("echo to-error >&2; echo to-output", options));
   polled.start();
   ASSERT_TRUE(polled.pollUntilExit());
   // The text is searched for rather than compared, since the terminal can change line endings.
   EXPECT_NE(std::string::npos, polled.stdOut.find("to-error"));
   EXPECT_NE(std::string::npos, polled.stdOut.find("to-output"));
   EXPECT_EQ("", polled.stdErr);
   EXPECT_EQ(0, polled.exitStatus);
}

} // namespace
} // namespace system
} // namespace core
} // namespace quarvel
