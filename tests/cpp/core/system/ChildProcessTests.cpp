/*
 * ChildProcessTests.cpp
 *
 * Real children through pipes and pseudo-terminals: start-up options, input and output, exit
 * statuses, termination, the user switch and the thread-safe form.
 */

#include <core/system/ChildProcess.hpp>
#include <core/system/Process.hpp>
#include <core/system/ProcessArgs.hpp>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <core/FilePath.hpp>
#include <core/FileSerializer.hpp>
#include <core/LogWriter.hpp>
#include <core/system/EnvironmentVariables.hpp>
#include <core/system/System.hpp>

#include "../LogCapture.hpp"
#include "ChildTestSupport.hpp"
#include "InChild.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace {

// Writes the log entries that a forked child makes to its standard error, where the parent sees
// them in the child's error output. Entries of the test process itself are left alone.
class ChildLogToStderr : public LogWriter
{
public:
   // The pid of the test process is taken at construction, so a forked child, whose getpid
   // differs, is recognised.
   ChildLogToStderr() : testPid_(::getpid()) {}

   void log(LogLevel, const std::string& message) override
   {
      // Entries of the test process go on to the other writers only.
      if (::getpid() == testPid_)
         return;
      const std::string line = message + "\n";
      // Written straight to descriptor 2, without stdio buffering; a failed write is dropped.
      if (::write(STDERR_FILENO, line.data(), line.size()) < 0)
         return;
   }

   // The form with an extra first argument drops that argument and logs the same way.
   void log(const std::string&, LogLevel level, const std::string& message) override
   {
      log(level, message);
   }

private:
   const pid_t testPid_;
};

void echoChildLogs()
{
   // The static local is initialised only once, so the writer is added once however many tests
   // call this.
   static bool s_added = [] {
      addLogWriter(boost::make_shared<ChildLogToStderr>());
      return true;
   }();
   (void)s_added;
}

// A child whose descriptors and id the test can reach.
class ProbeChild : public SyncChildProcess
{
public:
   // The program form: the file and its arguments, with no shell.
   ProbeChild(const std::string& exe, const std::vector<std::string>& args, const ProcessOptions& options)
      : SyncChildProcess(exe, args, options)
   {
   }

   // The command form: the text is run by a shell, as the redirection test shows.
   explicit ProbeChild(const std::string& command, const ProcessOptions& options = ProcessOptions())
      : SyncChildProcess(command, options)
   {
   }

   // Gives the tests the descriptors and the master terminal through the private implementation.
   Impl& impl() { return *pImpl_; }
   const std::string& exe() const { return exe_; }
   const std::vector<std::string>& args() const { return args_; }
   // Closes every descriptor the object still holds; tests that reap the child themselves call it
   // at the end.
   void closeAll() { closeAllDescriptors(); }
   using SyncChildProcess::run;
};

// A child on a pseudo-terminal, started and read by the test.
class TerminalChild : public ChildProcess
{
public:
   TerminalChild(const std::string& command, const ProcessOptions& options)
   {
      // The command form on a terminal.
      init(command, options);
   }
   explicit TerminalChild(const ProcessOptions& options)
   {
      // The interactive form: only options, and the shell from shellPath with shellArgs.
      init(options);
   }
   Impl& impl() { return *pImpl_; }
};

// The exit status of a child the test started itself.
int reap(pid_t pid)
{
   int status = 0;
   // A wait cut short by a signal is repeated.
   while (::waitpid(pid, &status, 0) == -1 && errno == EINTR)
   {
   }
   // A normal exit gives its exit code. Otherwise the raw wait status is returned, which for a
   // death by signal without a core dump equals the signal number, e.g. 15 after SIGTERM.
   return WIFEXITED(status) ? WEXITSTATUS(status) : status;
}

// Reads the descriptor until the text has arrived, the end is reached or ten seconds pass
// without data (a bound on a broken child, never reached by a passing test).
std::string readUntil(int fd, const std::string& expected)
{
   std::string text;
   while (text.find(expected) == std::string::npos)
   {
      struct pollfd pfd = {fd, POLLIN, 0};
      // A timeout (0) or a poll error ends the read with whatever has arrived.
      if (::poll(&pfd, 1, 10000) <= 0)
         break;
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      // 0 is the end of the stream, and a negative value a read error.
      if (n <= 0)
         break;
      text.append(buffer, static_cast<std::size_t>(n));
   }
   return text;
}

std::string readToEnd(int fd)
{
   // The text searched for starts with a NUL byte, which a child's output here never contains, so
   // the read goes on until the end or the timeout.
   return readUntil(fd, std::string(1, '\0') + "never");
}

ProcessResult runShell(const std::string& command, const ProcessOptions& options = ProcessOptions(),
                       const std::string& input = std::string())
{
   ProcessResult result;
   Error error = runCommand(command, input, options, &result);
   // A failed run is recorded as a non-fatal failure, and the result is returned anyway.
   EXPECT_FALSE(error) << error.summary();
   return result;
}

// --- arguments -----------------------------------------------------------------------------------

TEST(ProcessArgsTest, HoldsZeroTerminatedCopiesEndedByNull)
{
   ProcessArgs args;
   // Before any arguments are set there is no array at all.
   EXPECT_EQ(nullptr, args.args());

   // Each string is copied. The empty string is kept as an argument of its own, and the array ends
   // with a null after the count, at index 3.
   args.setArgs({"/bin/echo", "two words", ""});
   ASSERT_NE(nullptr, args.args());
   EXPECT_EQ(3u, args.argCount());
   EXPECT_STREQ("/bin/echo", args.args()[0]);
   EXPECT_STREQ("two words", args.args()[1]);
   EXPECT_STREQ("", args.args()[2]);
   EXPECT_EQ(nullptr, args.args()[3]);

   // An empty list gives no array again, not an array holding only the null.
   args.setArgs({});
   EXPECT_EQ(nullptr, args.args());
   EXPECT_EQ(0u, args.argCount());
}

// --- program and command forms ------------------------------------------------------------------

TEST(ChildProcessTest, ProgramRunsByPathWithItsArgumentsUntouchedByTheShell)
{
   ProcessResult result;
   // The arguments reach echo unchanged: the double space, $HOME and * are not expanded.
   ASSERT_FALSE(runProgram("/bin/echo", {"a  b", "$HOME", "*"}, "", ProcessOptions(), &result));
   EXPECT_EQ("a  b $HOME *\n", result.stdOut);
   EXPECT_EQ("", result.stdErr);
   EXPECT_EQ(0, result.exitStatus);

   // PATH is not searched.
   ASSERT_FALSE(runProgram("echo", {"x"}, "", ProcessOptions(), &result));
   // Without a path the program is not found, and the child ends with 1, as for any missing
   // program.
   EXPECT_EQ(1, result.exitStatus);
}

TEST(ChildProcessTest, ExitStatusIsTheExitCodeOrTheRawWaitStatus)
{
   struct Case
   {
      const char* command;
      int status;
   } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", 9}, {"kill -TERM $$", 15}};
   for (const Case& c : cases)
      EXPECT_EQ(c.status, runShell(c.command).exitStatus) << c.command;
}

TEST(ChildProcessTest, InputReachesTheChildAndAnEmptyInputEndsItAtOnce)
{
   // With no input, cat sees the end of its input at once and exits with 0.
   EXPECT_EQ("hello", runShell("cat", ProcessOptions(), "hello").stdOut);
   EXPECT_EQ("", runShell("cat").stdOut);
   EXPECT_EQ(0, runShell("cat").exitStatus);
}

TEST(ChildProcessTest, StandardErrorIsKeptApartOrJoinedToTheOutput)
{
   ProcessResult apart = runShell("echo out; echo err >&2");
   EXPECT_EQ("out\n", apart.stdOut);
   EXPECT_EQ("err\n", apart.stdErr);

   ProcessOptions options;
   // The error output is joined to the output, in the order the child wrote it, and the error text
   // stays empty.
   options.redirectStdErrToStdOut = true;
   ProcessResult joined = runShell("echo out; echo err >&2", options);
   EXPECT_EQ("out\nerr\n", joined.stdOut);
   EXPECT_EQ("", joined.stdErr);
}

TEST(ChildProcessTest, CommandFormRedirectsToQuotedFiles)
{
   FilePath dir;
   ASSERT_FALSE(FilePath::tempFilePath(&dir));
   ASSERT_FALSE(dir.ensureDirectory());
   // The name holds $, backticks and double quotes, to check the quoting of the command form.
   const FilePath outFile = dir.childPath("out $HOME `x` \"q\".txt");
   const FilePath errFile = dir.childPath("err file.txt");

   ProcessOptions options;
   options.stdOutFile = outFile;
   options.stdErrFile = errFile;
   ProbeChild child("{ echo out; echo err >&2; }", options);
   // The command runs as /bin/sh -c. The redirections are appended with each path in double
   // quotes, where $, ` and " get a backslash and spaces stay as they are.
   EXPECT_EQ("/bin/sh", child.exe());
   ASSERT_EQ(2u, child.args().size());
   EXPECT_EQ("-c", child.args()[0]);
   EXPECT_EQ("{ echo out; echo err >&2; } > \"" + dir.absolutePath() + "/out \\$HOME \\`x\\` \\\"q\\\".txt\" 2> \"" +
                dir.absolutePath() + "/err file.txt\"",
             child.args()[1]);

   ProcessResult result;
   // Both streams went to the files, so nothing is captured.
   ASSERT_FALSE(child.run("", &result));
   EXPECT_EQ("", result.stdOut);
   EXPECT_EQ("", result.stdErr);

   std::string text;
   ASSERT_FALSE(readStringFromFile(outFile, &text));
   EXPECT_EQ("out\n", text);
   ASSERT_FALSE(readStringFromFile(errFile, &text));
   EXPECT_EQ("err\n", text);
   // remove gives an Error that is false on success.
   EXPECT_FALSE(dir.remove());
}

TEST(ChildProcessTest, ProgramFormIgnoresTheFileOptionsWithALoggedError)
{
   // Taking the entries clears those of earlier tests, so only entries made from here on are
   // counted.
   test::logCapture().take();
   ProcessOptions options;
   options.stdOutFile = FilePath("/tmp/never-written-by-this-test");
   ProcessResult result;
   ASSERT_FALSE(runProgram("/bin/echo", {"shown"}, "", options, &result));
   EXPECT_EQ("shown\n", result.stdOut);
   // The option was ignored: the file was never created.
   EXPECT_FALSE(options.stdOutFile.exists());

   const std::vector<std::string> entries = test::logCapture().take();
   ASSERT_EQ(1u, entries.size());
   EXPECT_NE(std::string::npos,
             entries[0].find("stdOutFile/stdErrFile options cannot be used with runProgram"));
}

// --- environment, working directory, after-fork function ----------------------------------------

TEST(ChildProcessTest, EnvironmentIsInheritedReplacedOrEmpty)
{
   ::setenv("QUARVEL_CHILD_TEST_VAR", "inherited", 1);

   ProcessResult inherited;
   // env with no arguments prints the environment it was given.
   ASSERT_FALSE(runProgram("/usr/bin/env", {}, "", ProcessOptions(), &inherited));
   EXPECT_NE(std::string::npos, inherited.stdOut.find("QUARVEL_CHILD_TEST_VAR=inherited\n"));

   ProcessOptions options;
   // The variables arrive in the order given, B before A, and a value holding "=" is passed whole.
   options.environment = NameValueList{{"B", "2"}, {"A", "x=y"}};
   ProcessResult replaced;
   ASSERT_FALSE(runProgram("/usr/bin/env", {}, "", options, &replaced));
   EXPECT_EQ("B=2\nA=x=y\n", replaced.stdOut);

   // An empty list is not the same as no list: the child gets no variables at all, and env still
   // exits with 0.
   options.environment = NameValueList();
   ProcessResult empty;
   ASSERT_FALSE(runProgram("/usr/bin/env", {}, "", options, &empty));
   EXPECT_EQ("", empty.stdOut);
   EXPECT_EQ(0, empty.exitStatus);

   ::unsetenv("QUARVEL_CHILD_TEST_VAR");
}

TEST(ChildProcessTest, WorkingDirectoryIsEnteredAndAMissingOneIsLoggedOnce)
{
   // The chdir failure is logged in the forked child, so its entry has to reach the child's error
   // output.
   echoChildLogs();
   ProcessOptions options;
   options.workingDir = FilePath("/usr/share");
   EXPECT_EQ("/usr/share\n", runShell("pwd", options).stdOut);

   char cwd[4096];
   ASSERT_NE(nullptr, ::getcwd(cwd, sizeof(cwd)));
   // A directory that is missing leaves the child in the test's own directory, and the command
   // still runs and exits with 0.
   options.workingDir = FilePath("/no/such/quarvel/dir");
   ProcessResult result = runShell("pwd", options);
   EXPECT_EQ(std::string(cwd) + "\n", result.stdOut);
   EXPECT_EQ(0, result.exitStatus);

   const std::string expected = "Error changing directory: '/no/such/quarvel/dir'";
   const std::string::size_type first = result.stdErr.find(expected);
   EXPECT_NE(std::string::npos, first) << result.stdErr;
   // The search goes on after the first match, to check that the entry appears only once.
   EXPECT_EQ(std::string::npos, result.stdErr.find(expected, first + 1));
}

TEST(ChildProcessTest, AfterForkFunctionRunsInTheChildOnly)
{
   ProcessOptions options;
   // The function runs in the child before the command, so the shell sees the variable while the
   // test's environment stays unchanged.
   options.onAfterFork = [] { ::setenv("QUARVEL_AFTER_FORK", "child", 1); };
   EXPECT_EQ("child\n", runShell("echo $QUARVEL_AFTER_FORK", options).stdOut);
   EXPECT_EQ(nullptr, ::getenv("QUARVEL_AFTER_FORK"));
}

// --- exec failures -------------------------------------------------------------------------------

TEST(ChildProcessTest, MissingProgramEndsTheChildWithOneOr153ThreadSafe)
{
   echoChildLogs();
   ProcessResult result;
   // The run itself succeeds. The failure shows as exit status 1 and a logged message that names
   // the program.
   ASSERT_FALSE(runProgram("/no/such/quarvel-program", {}, "", ProcessOptions(), &result));
   EXPECT_EQ(1, result.exitStatus);
   EXPECT_NE(std::string::npos, result.stdErr.find("/no/such/quarvel-program")) << result.stdErr;
   EXPECT_NE(std::string::npos, result.stdErr.find("exe")) << result.stdErr;

   ProcessOptions threadSafe;
   threadSafe.threadSafe = true;
   ProcessResult threadSafeResult;
   ASSERT_FALSE(runProgram("/no/such/quarvel-program", {}, "input", threadSafe, &threadSafeResult));
   // In the thread-safe form the failure shows as 153, and nothing is written to the error output.
   EXPECT_EQ(153, threadSafeResult.exitStatus);
   EXPECT_EQ("", threadSafeResult.stdErr);
}

TEST(ChildProcessTest, AChildThatEndsBeforeTakingItsInputGivesItsExitStatusNotAnError)
{
   // More input than a pipe holds: the child is certain to have ended, its input closed, before
   // the whole input is written, as any input may find on a busy machine.
   const std::string input(1 << 20, 'i');
   const struct
   {
      const char* exe;
      bool threadSafe;
      int exitStatus;
   } cases[] = {
      {"/no/such/quarvel-program", false, 1},
      {"/no/such/quarvel-program", true, 153},
      {"/bin/true", false, 0},
      {"/bin/true", true, 0},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(std::string(c.exe) + (c.threadSafe ? " thread-safe" : ""));
      ProcessOptions options;
      options.threadSafe = c.threadSafe;
      ProcessResult result;
      // Whether the child fails to start its program or exits at once, the unwritten rest of the
      // input gives no error.
      Error error = runProgram(c.exe, {}, input, options, &result);
      EXPECT_FALSE(error) << error.summary();
      EXPECT_EQ(c.exitStatus, result.exitStatus);

      // Without a result record the run is just as successful, the input closed.
      ProbeChild child(c.exe, {}, options);
      // Without a result the run returns after the input is handed over, and does not wait; the
      // test reaps the child itself.
      error = child.run(input, nullptr);
      EXPECT_FALSE(error) << error.summary();
      // A non-empty input was written and then closed by run.
      EXPECT_EQ(-1, child.impl().fdStdin);
      EXPECT_EQ(c.exitStatus, reap(child.getPid()));
      child.closeAll();
   }
}

TEST(ChildProcessTest, ParentsUnflushedOutputNeverReachesAFailedChildsOutput)
{
   // Buffered, not yet written: a child that ran the parent's exit handlers would flush it into
   // its own output pipe.
   std::fputs("unflushed text of the test process ", stdout);
   ProcessResult result;
   ASSERT_FALSE(runProgram("/no/such/quarvel-program", {}, "", ProcessOptions(), &result));
   // Flushed only after the run, so the buffer was full for the whole time the child existed.
   std::fflush(stdout);
   EXPECT_EQ(1, result.exitStatus);
   // Empty output shows that the failed child ended without flushing the stdio buffer it
   // inherited.
   EXPECT_EQ("", result.stdOut);
}

// --- large outputs and inputs --------------------------------------------------------------------

TEST(ChildProcessTest, OneMebibyteOfErrorOutputBeforeAnyOutputArrivesWhole)
{
   // One MiB goes to the error output before any output, more than a pipe holds. Both pipes must
   // be read together, or the child would stall on the full error pipe.
   ProcessResult result =
      runShell("head -c 1048576 /dev/zero | tr '\\0' e >&2; echo done");
   EXPECT_EQ("done\n", result.stdOut);
   ASSERT_EQ(1048576u, result.stdErr.size());
   EXPECT_EQ(std::string(1048576, 'e'), result.stdErr);
   EXPECT_EQ(0, result.exitStatus);
}

TEST(ChildProcessTest, LargeInputToAChildThatWritesMuchBeforeReadingCompletes)
{
   const std::string input(1 << 20, 'i');
   const std::string command = "head -c 1048576 /dev/zero | tr '\\0' o; wc -c";

   ProcessResult result = runShell(command, ProcessOptions(), input);
   // The output is the 1048576 "o" bytes followed by the 8 characters "1048576\n" from wc -c.
   EXPECT_EQ(1048576u + 8u, result.stdOut.size());
   EXPECT_TRUE(boost::algorithm::ends_with(result.stdOut, "1048576\n"));

   // Without a result record the outputs are drained while the input is written, so the write
   // cannot stall; the child then reads its whole input and ends.
   ProbeChild child(command);
   // The input is as large as the output, so the write needs the output to be drained while it
   // goes on.
   ASSERT_FALSE(child.run(input, nullptr));
   EXPECT_EQ(-1, child.impl().fdStdin);
   EXPECT_EQ(0, reap(child.getPid()));
   child.closeAll();
}

TEST(ChildProcessTest, ResultlessRunWithEmptyInputLeavesTheInputToTheOwner)
{
   ProbeChild child("/bin/cat", {}, ProcessOptions());
   // With empty input and no result the input stays open, for the owner to write to later.
   ASSERT_FALSE(child.run("", nullptr));
   ASSERT_NE(-1, child.impl().fdStdin);
   // true closes the input after the text, so cat sees the end and exits.
   ASSERT_FALSE(child.writeToStdin("later", true));
   EXPECT_EQ(-1, child.impl().fdStdin);
   EXPECT_EQ("later", readToEnd(child.impl().fdStdout));
   EXPECT_EQ(0, reap(child.getPid()));
   child.closeAll();
}

TEST(ChildProcessTest, InputToAChildThatHasEndedIsAnErrorNotASignal)
{
   // The child ends without reading; writing to it must not raise SIGPIPE in this process.
   ProbeChild child("/bin/true", {}, ProcessOptions());
   ASSERT_FALSE(child.run("", nullptr));
   const pid_t pid = child.getPid();
   siginfo_t info;
   // WNOWAIT waits for the exit without collecting it, so the child's input is already closed when
   // the write comes.
   ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));

   // 100000 bytes, more than one write to a closed pipe can take without failing.
   Error error = child.writeToStdin(std::string(100000, 'x'), false);
   EXPECT_EQ(EPIPE, error.code().value());

   sigset_t pending;
   ::sigpending(&pending);
   // The failed write left no SIGPIPE pending in the test process.
   EXPECT_EQ(0, ::sigismember(&pending, SIGPIPE));
   EXPECT_EQ(0, reap(pid));
   child.closeAll();
}

// --- termination ---------------------------------------------------------------------------------

TEST(ChildProcessTest, TerminateBeforeStartIsNoSuchProcessAndAfterTheExitSucceeds)
{
   for (bool grouped : {false, true})
   {
      SCOPED_TRACE(testing::Message() << "newProcessGroup " << grouped);
      ProcessOptions options;
      options.newProcessGroup = grouped;
      ProbeChild child("/bin/true", {}, options);
      EXPECT_EQ(-1, child.getPid());
      // Before run there is no pid, and terminate answers ESRCH.
      EXPECT_EQ(ESRCH, child.terminate().code().value());

      ASSERT_FALSE(child.run("", nullptr));
      const pid_t pid = child.getPid();
      ASSERT_GT(pid, 0);
      siginfo_t info;
      // The ended child is left uncollected, so its pid still exists and terminate succeeds on it.
      ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
      EXPECT_FALSE(child.terminate());
      EXPECT_EQ(0, reap(pid));
      child.closeAll();
   }
}

// A grouped child that has left its group: terminate reports that the group is missing instead of
// a success, and still ends the child.
TEST(ChildProcessTest, TerminateOfAChildWhoseGroupIsGoneIsAnErrorAndEndsTheChild)
{
   ProcessOptions options;
   options.newProcessGroup = true;
   options.threadSafe = true;
   // The script moves itself into the test's process group, whose id it gets as its first
   // argument, then sleeps.
   ProbeChild child("/usr/bin/python3",
                    {"-c", "import os, sys, time; os.setpgid(0, int(sys.argv[1])); print('moved', flush=True); "
                           "time.sleep(100)",
                     std::to_string(::getpgid(0))},
                    options);
   ASSERT_FALSE(child.run("", nullptr));
   const pid_t pid = child.getPid();
   child_test::KillOnExit cleanup(pid);
   // Waits for the move, so the group check below sees it done.
   ASSERT_EQ("moved\n", readUntil(child.impl().fdStdout, "moved\n"));
   ASSERT_EQ(::getpgid(0), child_test::processIds(pid).group);

   // The child's own group no longer exists, so terminate answers ESRCH, yet the reap shows that
   // the child got SIGTERM.
   Error error = child.terminate();
   EXPECT_EQ(ESRCH, error.code().value());
   EXPECT_EQ(SIGTERM, reap(pid));
   child.closeAll();
}

// A grouped child runs in a group (or a session) of its own, in the thread-safe form as well, and
// terminate reaches the whole group: the shell and the sleep it started end, and nothing is left.
TEST(ChildProcessTest, TerminateSignalsTheProcessGroupOfAGroupedChild)
{
   struct Case
   {
      bool threadSafe;
      bool newProcessGroup;
      bool detachProcess;
   } cases[] = {{false, true, false}, {false, false, true}, {true, true, false}, {true, false, true}};
   for (const Case& c : cases)
   {
      SCOPED_TRACE(testing::Message() << "threadSafe " << c.threadSafe << " detachProcess " << c.detachProcess);
      ProcessOptions options;
      options.threadSafe = c.threadSafe;
      options.newProcessGroup = c.newProcessGroup;
      options.detachProcess = c.detachProcess;
      // The grandchild holds the output open: the output ends only when both are gone.
      ProbeChild child("sleep 100 & echo started; wait", options);
      ASSERT_FALSE(child.run("", nullptr));
      const pid_t pid = child.getPid();
      child_test::KillOnExit cleanup(pid);
      EXPECT_EQ("started\n", readUntil(child.impl().fdStdout, "started\n"));

      const child_test::ProcessIds ids = child_test::processIds(pid);
      // The child leads a group whose id is its pid.
      EXPECT_EQ(pid, ids.group);
      // A detached child also leads a session of its own; otherwise it stays in the test's
      // session.
      EXPECT_EQ(c.detachProcess ? pid : ::getsid(0), ids.session);

      EXPECT_FALSE(child.terminate());
      int status = 0;
      // The exit must be collected within 5000 ms.
      EXPECT_TRUE(child_test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                        std::chrono::milliseconds(5000)));
      EXPECT_EQ(SIGTERM, status);
      EXPECT_FALSE(child_test::processListed(pid));
      // No member of the group is left alive, so the background sleep ended as well.
      EXPECT_TRUE(child_test::waitUntil([&] { return !child_test::groupHasLiveMembers(pid); }));
      child.closeAll();
   }
}

// --- pseudo-terminals ----------------------------------------------------------------------------

TEST(ChildProcessTest, TerminalOperationsNeedAPseudoTerminal)
{
   ProbeChild child("/bin/true", {}, ProcessOptions());
   // Without a pseudo-terminal, resizing and interrupting are refused before any child runs.
   EXPECT_EQ(EOPNOTSUPP, child.ptySetSize(80, 24).code().value());
   EXPECT_EQ(EOPNOTSUPP, child.ptyInterrupt().code().value());

   ProcessOptions options;
   options.pseudoterminal = Pseudoterminal(80, 24);
   ProcessResult result;
   // runProgram does not take a pseudo-terminal; the result shows exitStatus -1.
   EXPECT_EQ(EOPNOTSUPP, runProgram("/bin/true", {}, "", options, &result).code().value());
   EXPECT_EQ(-1, result.exitStatus);

   options.threadSafe = true;
   TerminalChild both("true", options);
   // threadSafe together with a pseudo-terminal is refused by run, and no child is started.
   Error error = both.run();
   EXPECT_EQ(EOPNOTSUPP, error.code().value());
   EXPECT_EQ("Usage of threadSafe and pseudoterminal options together is not supported",
             error.getProperty("description"));
   EXPECT_EQ(-1, both.getPid());
}

TEST(ChildProcessTest, PseudoTerminalHasTheGivenSizeAndCanBeResized)
{
   ProcessOptions options;
   options.pseudoterminal = Pseudoterminal(120, 40);
   TerminalChild child("stty size; read line; stty size", options);
   ASSERT_FALSE(child.run());
   // On a pseudo-terminal the master is both the input and the output, and there is no separate
   // error output.
   const int master = child.impl().fdMaster;
   ASSERT_NE(-1, master);
   EXPECT_EQ(master, child.impl().fdStdin);
   EXPECT_EQ(master, child.impl().fdStdout);
   EXPECT_EQ(-1, child.impl().fdStderr);

   // stty size prints rows then columns, so Pseudoterminal(120, 40) shows as "40 120".
   EXPECT_NE(std::string::npos, readUntil(master, "40 120").find("40 120"));
   // The new size, 100 columns by 30 rows, is printed by the second stty as "30 100".
   ASSERT_FALSE(child.ptySetSize(100, 30));
   ASSERT_FALSE(child.writeToStdin("go\n", false));

   std::string rest;
   bool eof = false;
   while (!eof)
      ASSERT_FALSE(readPipe(master, &rest, &eof));
   EXPECT_NE(std::string::npos, rest.find("30 100")) << rest;
   EXPECT_EQ(0, reap(child.getPid()));
   ::close(master);
}

TEST(ChildProcessTest, InteractiveFormRunsTheShellWithItsArgumentsAndNoRedirection)
{
   test::logCapture().take();
   ProcessOptions options;
   options.pseudoterminal = Pseudoterminal(80, 24);
   options.shellPath = FilePath("/bin/sh");
   // With -c the first argument after the script becomes $0, so the shell prints "shell zero one".
   options.shellArgs = {"-c", "echo shell $0 $1", "zero", "one"};
   options.stdErrFile = FilePath("/tmp/never-written-by-this-test");
   TerminalChild child(options);

   // Building the child alone logs the refused file option.
   const std::vector<std::string> entries = test::logCapture().take();
   ASSERT_EQ(1u, entries.size());
   EXPECT_NE(std::string::npos,
             entries[0].find("stdOutFile/stdErrFile options cannot be used with interactive terminal"));

   ASSERT_FALSE(child.run());
   EXPECT_NE(std::string::npos, readUntil(child.impl().fdMaster, "shell zero one").find("shell zero one"));
   EXPECT_EQ(0, reap(child.getPid()));
   EXPECT_FALSE(options.stdErrFile.exists());
   ::close(child.impl().fdMaster);
}

TEST(ChildProcessTest, EndOfInputOnAPseudoTerminalIsRefusedAndKeepsTheTerminal)
{
   ProcessOptions options;
   options.pseudoterminal = Pseudoterminal(80, 24);
   TerminalChild child("read line; echo got $line", options);
   ASSERT_FALSE(child.run());
   const int master = child.impl().fdMaster;

   // Ending the input is refused on a terminal and leaves the descriptors as they were. The text
   // is not delivered either, since the read below gets "kept".
   EXPECT_EQ(EOPNOTSUPP, child.writeToStdin("ignored\n", true).code().value());
   EXPECT_EQ(master, child.impl().fdStdin);
   EXPECT_EQ(master, child.impl().fdStdout);

   ASSERT_FALSE(child.writeToStdin("kept\n", false));
   EXPECT_NE(std::string::npos, readUntil(master, "got kept").find("got kept"));
   EXPECT_EQ(0, reap(child.getPid()));
   ::close(master);
}

TEST(ChildProcessTest, InterruptOnARawTerminalSendsSigint)
{
   ProcessOptions options;
   options.pseudoterminal = Pseudoterminal(80, 24);
   TerminalChild child("echo ready; exec sleep 100", options);
   ASSERT_FALSE(child.run());
   // Waits for the shell's output before interrupting.
   readUntil(child.impl().fdMaster, "ready");
   // On a raw terminal the interrupt is sent as SIGINT, and the reap gives 2.
   ASSERT_FALSE(child.ptyInterrupt());
   EXPECT_EQ(SIGINT, reap(child.getPid()));
   ::close(child.impl().fdMaster);
}

TEST(ChildProcessTest, TerminatingACookedTerminalClosesTheMasterFirst)
{
   ProcessOptions options;
   options.pseudoterminal = Pseudoterminal(80, 24);
   options.cookedTerminal = true;
   TerminalChild child("echo ready; exec sleep 100", options);
   ASSERT_FALSE(child.run());
   readUntil(child.impl().fdMaster, "ready");
   ASSERT_FALSE(child.terminate());
   // The master, the input and the output are all closed by terminate.
   EXPECT_EQ(-1, child.impl().fdMaster);
   EXPECT_EQ(-1, child.impl().fdStdin);
   EXPECT_EQ(-1, child.impl().fdStdout);
   const int status = reap(child.getPid());
   // The hangup from the closed master may end the child before SIGTERM does.
   EXPECT_TRUE(status == SIGTERM || status == SIGHUP) << status;
}

// --- descriptors ---------------------------------------------------------------------------------

TEST(ChildProcessTest, ChildInheritsOnlyItsStandardDescriptors)
{
   const int devNull = ::open("/dev/null", O_RDONLY);
   ASSERT_NE(-1, devNull);
   // Descriptor 300 is opened in the test process, to see whether a child inherits it.
   ASSERT_EQ(300, ::dup2(devNull, 300));
   ::close(devNull);

   for (bool threadSafe : {false, true})
   {
      ProcessOptions options;
      options.threadSafe = threadSafe;
      ProcessResult result;
      // ls opens one descriptor of its own to read the directory.
      ASSERT_FALSE(runProgram("/bin/ls", {"/proc/self/fd"}, "", options, &result));
      // Only 0, 1 and 2 are inherited, plus the 3 that ls opens itself; 300 is absent in both
      // forms.
      EXPECT_EQ("0\n1\n2\n3\n", result.stdOut) << "threadSafe " << threadSafe;
   }

   // In the thread-safe form the descriptor list goes ahead of the input, which stays whole.
   ProcessOptions threadSafe;
   threadSafe.threadSafe = true;
   ProcessResult result;
   ASSERT_FALSE(runProgram("/bin/cat", {}, "input after the list", threadSafe, &result));
   // The input comes through whole, with nothing of the list in front of it.
   EXPECT_EQ("input after the list", result.stdOut);
   ::close(300);
}

TEST(ChildProcessTest, ThreadSafeChildrenStartedFromManyThreadsEachGetTheirOwnOutput)
{
   // One string per thread, so the threads never share a string; they are checked after the join.
   std::vector<std::string> failures(4);
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t)
   {
      threads.emplace_back([t, &failures] {
         for (int i = 0; i < 5; ++i)
         {
            ProcessOptions options;
            options.threadSafe = true;
            const std::string text = "thread " + std::to_string(t) + " run " + std::to_string(i);
            ProcessResult result;
            Error error = runProgram("/bin/cat", {}, text, options, &result);
            // Failures are collected, not asserted, inside the threads and reported once all have
            // joined.
            if (error || result.stdOut != text || result.exitStatus != 0)
               failures[t] += "[" + text + " gave '" + result.stdOut + "']";
         }
      });
   }
   for (std::thread& thread : threads)
      thread.join();
   for (const std::string& failure : failures)
      EXPECT_EQ("", failure);
}

// --- the user switch -----------------------------------------------------------------------------

TEST(ChildProcessTest, ChildRunsAsTheRequestedUser)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root";

   for (bool threadSafe : {false, true})
   {
      ProcessOptions options;
      options.runAsUser = "nobody";
      options.threadSafe = threadSafe;
      ProcessResult result;
      ASSERT_FALSE(runProgram("/usr/bin/id", {"-u"}, "", options, &result));
      // 65534 is the id these tests expect nobody to have, both as user and as group.
      EXPECT_EQ("65534\n", result.stdOut) << "threadSafe " << threadSafe;
      ProcessResult groups;
      ASSERT_FALSE(runProgram("/usr/bin/id", {"-g"}, "", options, &groups));
      EXPECT_EQ("65534\n", groups.stdOut) << "threadSafe " << threadSafe;
   }
}

TEST(ChildProcessTest, AUserThatCannotBeSwitchedToNeverRunsTheProgram)
{
   for (bool threadSafe : {false, true})
   {
      ProcessOptions options;
      options.runAsUser = "quarvel-no-such-user";
      options.threadSafe = threadSafe;
      ProcessResult result;
      ASSERT_FALSE(runProgram("/usr/bin/id", {"-u"}, "", options, &result));
      EXPECT_EQ("", result.stdOut);
      // An unknown user gives the same codes as a missing program: 153 in the thread-safe form and
      // 1 otherwise.
      EXPECT_EQ(threadSafe ? 153 : 1, result.exitStatus);
   }
}

TEST(ChildProcessDeathTest, AnUnprivilegedParentCannotSwitchToRootAndTheProgramNeverRuns)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root";

   // In a child of its own the test gives up root for good, then asks for root back.
   EXPECT_EXIT(inChild([] {
                  // Groups, group ids and user ids are all set to 65534, so root cannot be
                  // regained. Exit code 10 means this step itself failed.
                  if (::setgroups(0, nullptr) == -1 || ::setresgid(65534, 65534, 65534) == -1 ||
                      ::setresuid(65534, 65534, 65534) == -1)
                     ::_exit(10);
                  for (bool threadSafe : {false, true})
                  {
                     ProcessOptions options;
                     options.runAsUser = "root";
                     options.threadSafe = threadSafe;
                     ProcessResult result;
                     // Exit codes 11 to 13 tell which check failed, and 0 that all passed in both
                     // forms.
                     if (runProgram("/usr/bin/id", {"-u"}, "", options, &result))
                        ::_exit(11);
                     if (!result.stdOut.empty())
                        ::_exit(12);
                     if (result.exitStatus != (threadSafe ? 153 : 1))
                        ::_exit(13);
                  }
                  ::_exit(0);
               }),
               testing::ExitedWithCode(0), "");
}

// --- pipes ---------------------------------------------------------------------------------------

TEST(ReadPipeTest, ReadsWhatIsThereAndReportsTheEnd)
{
   int fds[2];
   ASSERT_EQ(0, ::pipe(fds));
   // The read end is non-blocking, so readPipe returns once the written data is used up.
   ASSERT_EQ(0, ::fcntl(fds[0], F_SETFL, O_NONBLOCK));
   const std::string text(2000, 'p');
   ASSERT_EQ(2000, ::write(fds[1], text.data(), text.size()));

   // readPipe appends to what the string already holds.
   std::string output = "kept:";
   // eof starts as true, to show that readPipe sets it to false.
   bool eof = true;
   ASSERT_FALSE(readPipe(fds[0], &output, &eof));
   EXPECT_EQ("kept:" + text, output);
   EXPECT_FALSE(eof);

   // With the write end closed, the next read sees the end.
   closePipe(fds[1]);
   ASSERT_FALSE(readPipe(fds[0], &output, &eof));
   EXPECT_TRUE(eof);
   closePipe(fds[0]);

   // A read on the closed descriptor gives EBADF.
   EXPECT_EQ(EBADF, readPipe(fds[0], &output).code().value());
}

TEST(ClosePipeTest, ClosesBothEndsAndLogsEachFailure)
{
   int fds[2];
   ASSERT_EQ(0, ::pipe(fds));
   test::logCapture().take();
   closePipe(fds);
   // F_GETFD fails on both ends, so both are closed, and nothing was logged.
   EXPECT_EQ(-1, ::fcntl(fds[0], F_GETFD));
   EXPECT_EQ(-1, ::fcntl(fds[1], F_GETFD));
   EXPECT_TRUE(test::logCapture().take().empty());

   // Closed already: each end's failure is logged, with the caller's location when given.
   closePipe(fds);
   closePipe(fds[0], ERROR_LOCATION);
   const std::vector<std::string> entries = test::logCapture().take();
   // Three failures: one for each end of the array form, and one for the single end.
   ASSERT_EQ(3u, entries.size());
   for (const std::string& entry : entries)
      EXPECT_TRUE(boost::algorithm::starts_with(entry, "ERROR ")) << entry;
   // The entry of the call given ERROR_LOCATION names this test's source file.
   EXPECT_NE(std::string::npos, entries[2].find("ChildProcessTests.cpp")) << entries[2];
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace quarvel
