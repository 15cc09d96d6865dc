/*
 * ProcessSupervisorTests.cpp
 *
 * The supervisor driving real children by polling on the test's thread.
 */

#include <core/system/ProcessSupervisor.hpp>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <gtest/gtest.h>

namespace quarvel {
namespace core {
namespace system {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::not_a_date_time;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

// With no children, poll answers false and wait answers true. The first wait argument is the
// interval between passes and the second is the limit, which here is unset. Finishing in under 5
// seconds against a 10-second interval shows that wait returns before sleeping even once.
TEST(ProcessSupervisorTest, WithoutChildrenPollAndWaitReturnAtOnce)
{
   ProcessSupervisor supervisor;
   EXPECT_FALSE(supervisor.poll());
   EXPECT_FALSE(supervisor.hasRunningChildren());
   EXPECT_FALSE(supervisor.hasActiveChildren());
   auto start = std::chrono::steady_clock::now();
   EXPECT_TRUE(supervisor.wait(seconds(10), time_duration(not_a_date_time)));
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ProcessSupervisorTest, CommandGetsItsInputAndCompletesWithItsOutput)
{
   struct Case
   {
      std::string input;
      std::string stdOut;
   };
   // The empty case completes only if the child's standard input is closed once the input is
   // written, since cat exits only at end of input; otherwise wait would run into its 10-second
   // limit.
   for (const Case& c : { Case{ "hello", "hello" }, Case{ "", "" } })
   {
      SCOPED_TRACE(c.input);
      ProcessSupervisor supervisor;
      boost::optional<ProcessResult> result;
      // runCommand returns an Error that tests false on success, which is why every start is
      // checked with ASSERT_FALSE.
      ASSERT_FALSE(supervisor.runCommand("cat", c.input, ProcessOptions(),
                                         [&](const ProcessResult& r) { result = r; }));
      // The child counts as running right after it starts, before any poll has served it.
      EXPECT_TRUE(supervisor.hasRunningChildren());
      // Polls every millisecond for up to 10 seconds, returning true once no children remain; by
      // then the completion function has filled result.
      ASSERT_TRUE(supervisor.wait(milliseconds(1), seconds(10)));
      ASSERT_TRUE(result);
      EXPECT_EQ(c.stdOut, result->stdOut);
      EXPECT_EQ("", result->stdErr);
      EXPECT_EQ(0, result->exitStatus);
      EXPECT_FALSE(supervisor.hasRunningChildren());
   }
}

TEST(ProcessSupervisorTest, ProgramCollectsBothOutputsAndItsStatus)
{
   ProcessSupervisor supervisor;
   boost::optional<ProcessResult> result;
   // The shell writes one line to each stream and exits with 4, so the result must keep the two
   // outputs apart and carry 4 as exitStatus.
   ASSERT_FALSE(supervisor.runProgram("/bin/sh", { "-c", "echo out; echo err >&2; exit 4" }, "", ProcessOptions(),
                                      [&](const ProcessResult& r) { result = r; }));
   ASSERT_TRUE(supervisor.wait(milliseconds(1), seconds(10)));
   ASSERT_TRUE(result);
   EXPECT_EQ("out\n", result->stdOut);
   EXPECT_EQ("err\n", result->stdErr);
   EXPECT_EQ(4, result->exitStatus);
}

// Asking for thread safety together with a pseudoterminal is refused with EOPNOTSUPP. The child is
// then not registered, so poll has nothing to serve and onExit is never called.
TEST(ProcessSupervisorTest, ChildThatCannotStartIsNotKept)
{
   ProcessSupervisor supervisor;
   ProcessOptions options;
   options.threadSafe = true;
   options.pseudoterminal = Pseudoterminal(80, 24);
   bool called = false;
   ProcessCallbacks callbacks;
   callbacks.onExit = [&](int) { called = true; };
   Error error = supervisor.runCommand("true", options, callbacks);
   EXPECT_EQ(EOPNOTSUPP, error.code().value());
   EXPECT_FALSE(supervisor.hasRunningChildren());
   EXPECT_FALSE(supervisor.poll());
   EXPECT_FALSE(called);
}

TEST(ProcessSupervisorTest, WaitGivesUpAtItsLimitAndTerminateAllEndsTheChildren)
{
   ProcessSupervisor supervisor;
   std::vector<int> statuses;
   auto record = [&](const ProcessResult& r) { statuses.push_back(r.exitStatus); };
   ASSERT_FALSE(supervisor.runProgram("/bin/sleep", { "10" }, "", ProcessOptions(), record));
   // exec replaces the shell with sleep, so the later SIGTERM reaches sleep itself.
   ASSERT_FALSE(supervisor.runCommand("exec sleep 10", ProcessOptions(), record));

   auto start = std::chrono::steady_clock::now();
   // Passes every 10 ms and gives up after 100 ms with both sleeps alive, answering false. The
   // elapsed-time check shows it waited out the whole limit.
   EXPECT_FALSE(supervisor.wait(milliseconds(10), milliseconds(100)));
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
   EXPECT_TRUE(supervisor.hasRunningChildren());  // still running
   EXPECT_TRUE(statuses.empty());

   supervisor.terminateAll();
   EXPECT_TRUE(supervisor.wait(milliseconds(10), seconds(30)));
   // A child ended by a signal reports that signal's number as its exitStatus, so both completions
   // record SIGTERM.
   EXPECT_EQ((std::vector<int>{ SIGTERM, SIGTERM }), statuses);
}

TEST(ProcessSupervisorTest, ChildStartedFromACallbackIsServedFromTheNextPass)
{
   ProcessSupervisor supervisor;
   std::vector<std::string> outputs;
   bool nestedPollAnswer = false;
   ProcessCallbacks callbacks;
   callbacks.onExit = [&](int) {
      // Polling again from inside a pass serves nobody.
      nestedPollAnswer = supervisor.poll();
      ASSERT_FALSE(supervisor.runCommand("echo second", "", ProcessOptions(),
                                         [&](const ProcessResult& r) { outputs.push_back(r.stdOut); }));
   };
   callbacks.onStdout = [&](ProcessOperations&, const std::string& text) { outputs.push_back(text); };
   ASSERT_FALSE(supervisor.runCommand("echo first", ProcessOptions(), callbacks));

   // Keeps polling until the first child's output has arrived and its onExit has run the nested
   // poll. Each outer pass must answer true, because a child is still registered.
   while (outputs.empty() || !nestedPollAnswer)
      ASSERT_TRUE(supervisor.poll());
   EXPECT_TRUE(nestedPollAnswer);
   // The child started inside onExit is not served in the pass that started it.
   EXPECT_TRUE(supervisor.hasRunningChildren());  // the second child, not yet served
   ASSERT_TRUE(supervisor.wait(milliseconds(1), seconds(10)));
   // The order shows that the first child's stdout text came before its exit callback started the
   // second child.
   EXPECT_EQ((std::vector<std::string>{ "first\n", "second\n" }), outputs);
}

TEST(ProcessSupervisorTest, TerminalChildRunsTheShellOnAPseudoterminal)
{
   ProcessSupervisor supervisor;
   ProcessOptions options;
   options.shellPath = FilePath("/bin/sh");
   options.shellArgs = { "-c", "tty; exit 6" };
   options.pseudoterminal = Pseudoterminal(100, 30);
   std::string output;
   // Sentinel value that the exit status 6 has to replace.
   int status = -2;
   ProcessCallbacks callbacks;
   callbacks.onStdout = [&](ProcessOperations&, const std::string& text) { output += text; };
   // On a terminal both outputs share the one device, so any call here is a failure.
   callbacks.onStderr = [&](ProcessOperations&, const std::string&) { ADD_FAILURE() << "no error pipe on a terminal"; };
   callbacks.onExit = [&](int exitStatus) { status = exitStatus; };
   ASSERT_FALSE(supervisor.runTerminal(options, callbacks));
   EXPECT_TRUE(supervisor.hasActiveChildren());  // output counts as recent until the first check
   ASSERT_TRUE(supervisor.wait(milliseconds(1), seconds(10)));
   // tty prints the name of the terminal on standard input, which must begin with /dev/pts/; the
   // shell then exits with 6.
   EXPECT_EQ(0u, output.find("/dev/pts/")) << output;
   EXPECT_EQ(6, status);
}

TEST(ProcessSupervisorTest, ProcessCallbacksReportErrorsOnlyThroughTheGivenFunction)
{
   // Given only a completion function, createProcessCallbacks leaves onError, onContinue,
   // onHasSubprocs and reportCwd empty.
   ProcessCallbacks withoutError = createProcessCallbacks("x", [](const ProcessResult&) {});
   EXPECT_FALSE(withoutError.onError);
   EXPECT_FALSE(withoutError.onContinue);
   EXPECT_FALSE(withoutError.onHasSubprocs);
   EXPECT_FALSE(withoutError.reportCwd);

   std::vector<int> seen;
   ProcessCallbacks withError =
      createProcessCallbacks("x", [](const ProcessResult&) {}, [&](const Error& error) {
         seen.push_back(error.code().value());
      });
   ASSERT_TRUE(withError.onError);
   // A ProcessOperations whose operations all succeed, needed only because onError takes one as
   // its first argument.
   struct NoOperations : ProcessOperations
   {
      Error writeToStdin(const std::string&, bool) override { return Success(); }
      Error ptySetSize(int, int) override { return Success(); }
      Error ptyInterrupt() override { return Success(); }
      Error terminate() override { return Success(); }
      PidType getPid() override { return -1; }
   } operations;
   // The error code reaches the given error function unchanged, exactly once.
   withError.onError(operations, systemError(EIO, ERROR_LOCATION));
   EXPECT_EQ(std::vector<int>{ EIO }, seen);
}

} // namespace
} // namespace system
} // namespace core
} // namespace quarvel
