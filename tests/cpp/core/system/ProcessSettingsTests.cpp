/*
 * ProcessSettingsTests.cpp
 *
 * Process-wide settings are changed inside forked children (gtest's exit tests) wherever a change
 * would outlive the test.
 */

#include <core/system/ProcessSettings.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InChild.hpp"

#include <core/LogWriter.hpp>
#include <core/system/System.hpp>

namespace quarvel {
namespace core {
namespace system {
namespace {

// Every entry that reaches the capturing writer while a LogCapture lives.
std::vector<std::pair<LogLevel, std::string>>& capturedEntries()
{
   // Function-local static shared by every CapturingLogWriter and LogCapture, so entries survive
   // the writer being replaced.
   static std::vector<std::pair<LogLevel, std::string>> s_entries;
   return s_entries;
}

class CapturingLogWriter : public LogWriter
{
public:
   void log(LogLevel level, const std::string& message) override
   {
      capturedEntries().push_back(std::make_pair(level, message));
   }
   // The overload with an extra leading string drops that string and records only the level and
   // message.
   void log(const std::string&, LogLevel level, const std::string& message) override
   {
      log(level, message);
   }
};

// Makes the capturing writer the primary one, so that it sees each entry before any writer that
// other tests of this program have added.
class LogCapture
{
public:
   LogCapture()
   {
      capturedEntries().clear();
      // replacePrimaryLogWriter takes a factory; this one creates the capturing writer.
      replacePrimaryLogWriter([]() -> LogWriter* { return new CapturingLogWriter(); });
   }
   ~LogCapture()
   {
      // On destruction, the factory given to replacePrimaryLogWriter returns nullptr instead of a
      // writer.
      replacePrimaryLogWriter([]() -> LogWriter* { return nullptr; });
   }

   const std::vector<std::pair<LogLevel, std::string>>& entries() const { return capturedEntries(); }

   // True when an entry of the level contains the text.
   bool has(LogLevel level, const std::string& text) const
   {
      // Linear scan; the match is a substring search, so only part of the message needs to be
      // given.
      for (const auto& entry : capturedEntries())
      {
         if (entry.first == level && entry.second.find(text) != std::string::npos)
            return true;
      }
      return false;
   }
};

// Signals -----------------------------------------------------------------------------------------

TEST(SignalTest, TypesMapToTheLinuxSignals)
{
   const std::pair<SignalType, int> table[] = {
      { SigInt, SIGINT }, { SigHup, SIGHUP }, { SigAbrt, SIGABRT }, { SigSegv, SIGSEGV },
      { SigIll, SIGILL }, { SigUsr1, SIGUSR1 }, { SigUsr2, SIGUSR2 }, { SigPipe, SIGPIPE },
      { SigChld, SIGCHLD }, { SigTerm, SIGTERM },
   };
   for (const auto& entry : table)
      EXPECT_EQ(entry.second, signalNumber(entry.first)) << entry.first;
   // 10 and -1 are outside the table and must map to -1.
   EXPECT_EQ(-1, signalNumber(static_cast<SignalType>(10)));
   EXPECT_EQ(-1, signalNumber(static_cast<SignalType>(-1)));
}

TEST(SignalTest, ValuesOutsideTheTableAreRefusedAndChangeNothing)
{
   // Snapshots the disposition of every signal; known marks the ones that sigaction could read.
   struct sigaction before[NSIG] = {};
   bool known[NSIG] = {};
   for (int s = 1; s < NSIG; ++s)
      known[s] = ::sigaction(s, nullptr, &before[s]) == 0;

   const SignalType bad = static_cast<SignalType>(10);
   EXPECT_EQ(EINVAL, ignoreSignal(bad).code().value());
   EXPECT_EQ(EINVAL, useDefaultSignalHandler(bad).code().value());
   EXPECT_EQ(EINVAL, handleSignal(bad, [](int) {}).code().value());
   // sendSignalToSelf returns an int, not an Error, and must return -1 for the unknown value 12.
   EXPECT_EQ(-1, sendSignalToSelf(static_cast<SignalType>(12)));

   for (int s = 1; s < NSIG; ++s)
   {
      struct sigaction after = {};
      if (known[s] && ::sigaction(s, nullptr, &after) == 0)
      {
         // Equal handlers before and after show that the refused calls changed no disposition.
         EXPECT_EQ(before[s].sa_handler, after.sa_handler) << s;
      }
   }
}

void writeToClosedPipe()
{
   // With the read end closed, writing raises SIGPIPE or, when that is ignored, fails with EPIPE.
   // Exit code 0 means EPIPE, 2 any other outcome, and 3 that the pipe could not be made.
   int fds[2];
   if (::pipe(fds) != 0)
      ::_exit(3);
   ::close(fds[0]);
   ssize_t written = ::write(fds[1], "x", 1);
   ::_exit(written == -1 && errno == EPIPE ? 0 : 2);
}

TEST(SignalTest, IgnoredSigPipeTurnsIntoEpipe)
{
   // Without the setting the write kills the process; with it the write fails with EPIPE.
   EXPECT_EXIT(inChild([&]{
      // Resetting to the default first means the disposition inherited from the test runner cannot
      // decide the outcome.
      if (useDefaultSignalHandler(SigPipe)) ::_exit(4);
      writeToClosedPipe();
   }), testing::KilledBySignal(SIGPIPE), "");

   EXPECT_EXIT(inChild([&]{
      if (useDefaultSignalHandler(SigPipe)) ::_exit(4);
      if (ignoreSignal(SigPipe)) ::_exit(5);
      writeToClosedPipe();
   }), testing::ExitedWithCode(0), "");
}

// volatile sig_atomic_t is the type a signal handler may write.
volatile sig_atomic_t s_received = 0;

TEST(SignalTest, HandlerRunsForASignalSentToSelf)
{
   EXPECT_EXIT(inChild([&]{
      if (handleSignal(SigUsr1, [](int signal) { s_received = signal; })) ::_exit(4);
      // The exit status checked next requires the handler to have run before sendSignalToSelf
      // returned.
      if (sendSignalToSelf(SigUsr1) != 0) ::_exit(5);
      ::_exit(s_received == SIGUSR1 ? 0 : 6);
   }), testing::ExitedWithCode(0), "");
}

TEST(SignalTest, TerminalSignalsAreIgnored)
{
   EXPECT_EXIT(inChild([&]{
      if (ignoreTerminalSignals()) ::_exit(4);
      // All four terminal signals must read back as SIG_IGN.
      for (int s : { SIGHUP, SIGTSTP, SIGTTOU, SIGTTIN })
      {
         struct sigaction action;
         ::sigaction(s, nullptr, &action);
         if (action.sa_handler != SIG_IGN) ::_exit(5);
      }
      ::raise(SIGHUP);   // would end the process if it were not ignored
      ::_exit(0);
   }), testing::ExitedWithCode(0), "");
}

TEST(SignalTest, ChildExitSettings)
{
   // With SA_NOCLDWAIT exited children leave no zombie, so waitpid finds no child.
   EXPECT_EXIT(inChild([&]{
      if (ignoreChildExits()) ::_exit(4);
      pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      int status;
      pid_t result = ::waitpid(child, &status, 0);
      ::_exit(result == -1 && errno == ECHILD ? 0 : 5);
   }), testing::ExitedWithCode(0), "");

   // The reaping handler collects exited children on its own.
   EXPECT_EXIT(inChild([&]{
      if (reapChildren()) ::_exit(4);
      pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      // Polls up to 500 times at 10 ms (about 5 s). A zombie still answers kill(child, 0), so
      // ESRCH appears only once the child has been reaped.
      for (int i = 0; i < 500; ++i)
      {
         if (::kill(child, 0) == -1 && errno == ESRCH)
            ::_exit(0);
         ::usleep(10000);
      }
      ::_exit(5);
   }), testing::ExitedWithCode(0), "");
}

bool isBlocked(int signal)
{
   sigset_t mask;
   ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
   return ::sigismember(&mask, signal) == 1;
}

TEST(SignalTest, ClearSignalMaskUnblocksEverything)
{
   // The saved mask is put back at the end, because this test changes the mask of the test thread
   // itself.
   sigset_t saved, block;
   ::sigemptyset(&block);
   ::sigaddset(&block, SIGUSR1);
   ::sigaddset(&block, SIGTERM);
   ::pthread_sigmask(SIG_BLOCK, &block, &saved);

   EXPECT_FALSE(clearSignalMask());
   EXPECT_FALSE(isBlocked(SIGUSR1));
   EXPECT_FALSE(isBlocked(SIGTERM));

   ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Core dumps --------------------------------------------------------------------------------------

TEST(CoreDumpTest, EnableAndRestrict)
{
   EXPECT_EXIT(inChild([&]{
      if (enableCoreDumps()) ::_exit(4);
      // The dumpable flag must read 1 after enabling and 0 after restricting, and restricting must
      // also set both core limits to 0.
      if (::prctl(PR_GET_DUMPABLE) != 1) ::_exit(5);
      if (restrictCoreDumps()) ::_exit(6);
      if (::prctl(PR_GET_DUMPABLE) != 0) ::_exit(7);
      struct rlimit limit;
      ::getrlimit(RLIMIT_CORE, &limit);
      ::_exit(limit.rlim_cur == 0 && limit.rlim_max == 0 ? 0 : 8);
   }), testing::ExitedWithCode(0), "");
}

TEST(CoreDumpTest, PrintsLimitsAndFlagToStandardError)
{
   EXPECT_EXIT(inChild([&]{
      // Core limits set to 0 make the printed values predictable. The expected standard error text
      // escapes the parentheses because it is a regular expression.
      if (setResourceLimit(CoreLimit, 0, 0)) ::_exit(4);
      if (enableCoreDumps()) ::_exit(5);
      printCoreDumpable("here");
      ::_exit(0);
   }), testing::ExitedWithCode(0),
   "Core Dumpable \\(here\\)\n  soft limit: 0\n  hard limit: 0\n  pr_get_dumpable: 1\n");
}

// Resource limits ---------------------------------------------------------------------------------

TEST(ResourceLimitTest, ReadsEveryKind)
{
   // soft starts above hard, so a call that fills in nothing fails the check below unless hard
   // reads as unlimited.
   for (int kind = MemoryLimit; kind <= NiceLimit; ++kind)
   {
      RLimitType soft = 1, hard = 0;
      ASSERT_FALSE(getResourceLimit(static_cast<ResourceLimit>(kind), &soft, &hard)) << kind;
      EXPECT_TRUE(resourceIsUnlimited(hard) || soft <= hard) << kind;
   }

   RLimitType soft = 7, hard = 7;
   // Kind 8 is past the last kind, so both calls must fail with EINVAL, and the outputs must keep
   // their 7s.
   EXPECT_EQ(EINVAL, getResourceLimit(static_cast<ResourceLimit>(8), &soft, &hard).code().value());
   EXPECT_EQ(EINVAL, setResourceLimit(static_cast<ResourceLimit>(8), 1).code().value());
   EXPECT_EQ(7u, soft);
   EXPECT_EQ(7u, hard);

   // Only RLIM_INFINITY itself counts as unlimited.
   EXPECT_TRUE(resourceIsUnlimited(RLIM_INFINITY));
   EXPECT_FALSE(resourceIsUnlimited(RLIM_INFINITY - 1));
   EXPECT_FALSE(resourceIsUnlimited(0));
}

TEST(ResourceLimitTest, SetsLimitsInAChild)
{
   EXPECT_EXIT(inChild([&]{
      RLimitType soft, hard;
      if (getResourceLimit(FilesLimit, &soft, &hard)) ::_exit(4);
      // Lowers only the soft file limit to 16 and keeps the hard one. Then 20 more opens must hit
      // EMFILE (exit 0), and exit code 9 would mean the limit was not enforced.
      if (setResourceLimit(FilesLimit, 16, hard)) ::_exit(5);
      RLimitType soft2, hard2;
      if (getResourceLimit(FilesLimit, &soft2, &hard2)) ::_exit(6);
      if (soft2 != 16 || hard2 != hard) ::_exit(7);
      // The limit is in force: descriptors beyond it cannot be opened.
      for (int i = 0; i < 20; ++i)
      {
         if (::open("/dev/null", O_RDONLY) == -1)
            ::_exit(errno == EMFILE ? 0 : 8);
      }
      ::_exit(9);
   }), testing::ExitedWithCode(0), "");
}

TEST(ResourceLimitTest, SoftAboveHardIsRefused)
{
   // A soft limit of 10 above a hard limit of 5 must be refused with EINVAL.
   EXPECT_EQ(EINVAL, setResourceLimit(CoreLimit, 10, 5).code().value());
}

TEST(ResourceLimitTest, ProcessLimitsApplyOnlyTheSetValues)
{
   EXPECT_EXIT(inChild([&]{
      // Snapshots all eight kinds, so the check below can show that limits left unset in
      // ProcessLimits are untouched.
      RLimitType before[8][2];
      for (int kind = 0; kind < 8; ++kind)
         getResourceLimit(static_cast<ResourceLimit>(kind), &before[kind][0], &before[kind][1]);

      ProcessLimits limits;
      limits.filesLimit = 100;
      limits.cpuLimitSeconds = 3600;
      setProcessLimits(limits);

      for (int kind = 0; kind < 8; ++kind)
      {
         RLimitType soft, hard;
         getResourceLimit(static_cast<ResourceLimit>(kind), &soft, &hard);
         // A value set in ProcessLimits is applied as both the soft and the hard limit.
         if (kind == FilesLimit)
         {
            if (soft != 100 || hard != 100) ::_exit(4);
         }
         else if (kind == CpuLimit)
         {
            if (soft != 3600 || hard != 3600) ::_exit(5);
         }
         else if (soft != before[kind][0] || hard != before[kind][1])
         {
            ::_exit(6);
         }
      }
      ::_exit(0);
   }), testing::ExitedWithCode(0), "");
}

TEST(ResourceLimitTest, ProcessLimitsLogFailuresAndGoOn)
{
   // Created before the fork, so the child inherits the capturing writer and checks its own copy
   // of the entries.
   LogCapture log;
   EXPECT_EXIT(inChild([&] {
      ProcessLimits limits;
      // 2 to the 40th is above the kernel's ceiling, even for root.
      limits.filesLimit = RLimitType(1) << 40;   // above the kernel's ceiling, even for root
      limits.cpuLimitSeconds = 3600;
      setProcessLimits(limits);
      RLimitType soft, hard;
      getResourceLimit(CpuLimit, &soft, &hard);
      if (soft != 3600) ::_exit(4);
      // The file limit's failure must be logged as system error 1, while the CPU limit is still
      // applied.
      if (!log.has(ErrorLevel, "system error 1 ")) ::_exit(5);
      ::_exit(0);
   }), testing::ExitedWithCode(0), "");
}

// Exit status and umask ---------------------------------------------------------------------------

TEST(ExitTest, FailureLogsUnlessExpected)
{
   {
      LogCapture log;
      Error error = systemError(EIO, ERROR_LOCATION);
      // An error marked expected makes exitFailure return 1 without logging anything.
      error.setExpected();
      EXPECT_EQ(1, exitFailure(error, ERROR_LOCATION));
      EXPECT_TRUE(log.entries().empty());
   }
   {
      LogCapture log;
      EXPECT_EQ(1, exitFailure(systemError(EIO, ERROR_LOCATION), ERROR_LOCATION));
      // EIO is error 5, and an unexpected error is logged at error level.
      EXPECT_TRUE(log.has(ErrorLevel, "ERROR system error 5 "));
   }
   {
      LogCapture log;
      EXPECT_EQ(1, exitFailure("could not start", ERROR_LOCATION));
      EXPECT_TRUE(log.has(ErrorLevel, "ERROR could not start"));
   }

   EXPECT_EQ(0, exitSuccess());
   EXPECT_EQ(::getpid(), currentProcessId());
}

TEST(ExitTest, AbortEndsWithSigabrt)
{
   // system::abort must end the process by SIGABRT.
   EXPECT_EXIT(system::abort(), testing::KilledBySignal(SIGABRT), "");
}

TEST(UMaskTest, SetsTheTwoMasksAndRefusesOthers)
{
   // umask can only be read by setting it, so it is set to 0 and the original is put straight
   // back.
   mode_t original = ::umask(0);
   ::umask(original);

   setUMask(OthersNoWriteMask);
   // Each umask(077) call returns the mask just set: 022 for OthersNoWriteMask and 027 for
   // OthersNoAccessMask.
   EXPECT_EQ(022u, ::umask(077));
   setUMask(OthersNoAccessMask);
   EXPECT_EQ(027u, ::umask(077));

   LogCapture log;
   // 2 is neither of the two masks, so the mask must stay at the 077 set above and a warning
   // containing "ASSERTION FAILED" must be logged. The umask call below also restores the original
   // mask.
   setUMask(static_cast<UMask>(2));
   EXPECT_EQ(077u, ::umask(original));
   EXPECT_TRUE(log.has(WarningLevel, "ASSERTION FAILED"));
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace quarvel
