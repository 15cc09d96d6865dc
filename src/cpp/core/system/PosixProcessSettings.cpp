/*
 * PosixProcessSettings.cpp
 */

#include <core/system/ProcessSettings.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <boost/assert.hpp>

#include <core/ErrorSteps.hpp>
#include <core/Log.hpp>

namespace quarvel {
namespace core {
namespace system {

namespace {

// Maps the portable ResourceLimit value to its Linux RLIMIT_* constant. Any value outside the
// switch yields -1, which getResourceLimit and setResourceLimit turn into EINVAL.
int resourceLimitKind(ResourceLimit resource)
{
   switch (resource)
   {
      case MemoryLimit:        return RLIMIT_AS;
      case FilesLimit:         return RLIMIT_NOFILE;
      case UserProcessesLimit: return RLIMIT_NPROC;
      case StackLimit:         return RLIMIT_STACK;
      case CoreLimit:          return RLIMIT_CORE;
      case MemlockLimit:       return RLIMIT_MEMLOCK;
      case CpuLimit:           return RLIMIT_CPU;
      case NiceLimit:          return RLIMIT_NICE;
   }
   return -1;
}

// Sets the disposition of a raw signal number to SIG_IGN, with an empty handler mask and no flags.
// On failure the error carries the number as the property "signal".
Error ignoreSig(int signal)
{
   struct sigaction sa = {};
   sa.sa_handler = SIG_IGN;
   ::sigemptyset(&sa.sa_mask);
   sa.sa_flags = 0;
   if (::sigaction(signal, &sa, nullptr) == -1)
   {
      Error error = systemError(errno, ERROR_LOCATION);
      error.addProperty("signal", signal);
      return error;
   }
   return Success();
}

// Installs a handler like ignoreSig does, but with the caller's handler and flags. The error is
// stamped with the caller's location, so a failure points at the public function that asked for
// it.
Error installAction(int signal, void (*handler)(int), int flags, const ErrorLocation& location)
{
   struct sigaction sa = {};
   sa.sa_handler = handler;
   ::sigemptyset(&sa.sa_mask);
   sa.sa_flags = flags;
   if (::sigaction(signal, &sa, nullptr) == -1)
      return systemError(errno, location);
   return Success();
}

// Runs in signal context: collects every child that has exited, calling nothing but waitpid.
void handleSIGCHLD(int)
{
   // The handler can interrupt code that is about to read errno, and waitpid overwrites errno
   // (ECHILD once no children are left). Restoring errno afterwards keeps that code's view intact.
   int savedErrno = errno;
   int status;
   // Several exits can merge into a single SIGCHLD, so the loop keeps reaping. It ends when
   // waitpid returns 0 (children remain but none has exited) or -1 (no children left).
   while (::waitpid(-1, &status, WNOHANG) > 0)
   {
   }
   errno = savedErrno;
}

} // anonymous namespace

// Any SignalType outside the switch yields -1. Each caller in this file checks for -1 before using
// the number.
int signalNumber(SignalType signal)
{
   switch (signal)
   {
      case SigInt:  return SIGINT;
      case SigHup:  return SIGHUP;
      case SigAbrt: return SIGABRT;
      case SigSegv: return SIGSEGV;
      case SigIll:  return SIGILL;
      case SigUsr1: return SIGUSR1;
      case SigUsr2: return SIGUSR2;
      case SigPipe: return SIGPIPE;
      case SigChld: return SIGCHLD;
      case SigTerm: return SIGTERM;
   }
   return -1;
}

// Errors flagged as expected are not logged. The return value is always EXIT_FAILURE, so main can
// write "return exitFailure(error, ERROR_LOCATION)".
int exitFailure(const Error& error, const ErrorLocation& location)
{
   if (!error.expected())
      log::logError(error, location);
   return EXIT_FAILURE;
}

int exitFailure(const std::string& message, const ErrorLocation& location)
{
   log::logErrorMessage(message, location);
   return EXIT_FAILURE;
}

int exitSuccess()
{
   return EXIT_SUCCESS;
}

void abort()
{
   ::abort();
}

PidType currentProcessId()
{
   return ::getpid();
}

void initHook()
{
}

void fixupExecutablePath(FilePath*)
{
}

// RLIM_INFINITY is cast to RLimitType first, so the comparison is made in the caller's type.
bool resourceIsUnlimited(RLimitType limitValue)
{
   return limitValue == static_cast<RLimitType>(RLIM_INFINITY);
}

Error ignoreSignal(SignalType signal)
{
   int number = signalNumber(signal);
   if (number == -1)
      return systemError(EINVAL, ERROR_LOCATION);
   return ignoreSig(number);
}

Error useDefaultSignalHandler(SignalType signal)
{
   int number = signalNumber(signal);
   if (number == -1)
      return systemError(EINVAL, ERROR_LOCATION);
   return installAction(number, SIG_DFL, 0, ERROR_LOCATION);
}

// The only check is the SignalType mapping. The result of ::signal is not examined, so Success
// comes back whenever the signal maps.
Error handleSignal(SignalType signal, void (*handler)(int))
{
   int number = signalNumber(signal);
   if (number == -1)
      return systemError(EINVAL, ERROR_LOCATION);
   ::signal(number, handler);
   return Success();
}

Error ignoreChildExits()
{
   // With SA_NOCLDWAIT and the default action, the kernel discards exited children instead of
   // keeping them as zombies, so nothing has to wait for them. This and reapChildren both set the
   // SIGCHLD disposition, so whichever runs last decides it.
   return installAction(SIGCHLD, SIG_DFL, SA_NOCLDWAIT, ERROR_LOCATION);
}

Error reapChildren()
{
   // SA_RESTART makes system calls that SIGCHLD interrupts resume instead of failing with EINTR.
   return installAction(SIGCHLD, handleSIGCHLD, SA_RESTART, ERROR_LOCATION);
}

Error ignoreTerminalSignals()
{
   // Queues one ignore step for each of the four job-control and hangup signals. The result is
   // whatever ExecBlock::execute returns for those steps.
   ExecBlock block;
   for (int signal : { SIGHUP, SIGTSTP, SIGTTOU, SIGTTIN })
      block.add([signal] { return ignoreSig(signal); });
   return block.execute();
}

int sendSignalToSelf(SignalType signal)
{
   int number = signalNumber(signal);
   if (number == -1)
      return -1;
   // Returns -1 both for an unmapped signal and for a failed kill. errno is set only in the second
   // case.
   return ::kill(::getpid(), number);
}

Error clearSignalMask()
{
   sigset_t empty;
   ::sigemptyset(&empty);
   // pthread_sigmask returns an error number instead of setting errno, so that number goes
   // straight into systemError.
   int result = ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
   if (result != 0)
      return systemError(result, ERROR_LOCATION);
   return Success();
}

Error enableCoreDumps()
{
   if (::prctl(PR_SET_DUMPABLE, 1) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

Error restrictCoreDumps()
{
   // The core size limit goes to zero first. If that fails, the dumpable flag is left as it was.
   Error error = setResourceLimit(CoreLimit, 0);
   if (error)
      return error;
   if (::prctl(PR_SET_DUMPABLE, 0) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

void printCoreDumpable(const std::string& context)
{
   std::ostringstream ostr;
   ostr << "Core Dumpable (" << context << ")" << std::endl;

   // These start at zero so that a failed lookup prints 0 for both limits.
   RLimitType soft = 0, hard = 0;
   Error error = getResourceLimit(CoreLimit, &soft, &hard);
   if (error)
   {
      log::logError(error, ERROR_LOCATION);
      soft = 0;
      hard = 0;
   }
   ostr << "  soft limit: " << soft << std::endl;
   ostr << "  hard limit: " << hard << std::endl;

   // A failed prctl returns -1; it is logged and still printed as -1.
   int dumpable = ::prctl(PR_GET_DUMPABLE);
   if (dumpable == -1)
      log::logError(systemError(errno, ERROR_LOCATION), ERROR_LOCATION);
   ostr << "  pr_get_dumpable: " << dumpable << std::endl;

   // The text is built first and then written to stderr in one piece.
   std::cerr << ostr.str();
}

Error getResourceLimit(ResourceLimit resource, RLimitType* pSoft, RLimitType* pHard)
{
   int kind = resourceLimitKind(resource);
   if (kind == -1)
      return systemError(EINVAL, ERROR_LOCATION);

   struct rlimit limit;
   // The cast matches the glibc declaration of getrlimit, which takes __rlimit_resource_t in C++.
   if (::getrlimit(static_cast<__rlimit_resource_t>(kind), &limit) == -1)
      return systemError(errno, ERROR_LOCATION);

   *pSoft = limit.rlim_cur;
   *pHard = limit.rlim_max;
   // pSoft and pHard are written only on success.
   return Success();
}

Error setResourceLimit(ResourceLimit resource, RLimitType soft, RLimitType hard)
{
   int kind = resourceLimitKind(resource);
   if (kind == -1)
      return systemError(EINVAL, ERROR_LOCATION);

   struct rlimit limit;
   limit.rlim_cur = soft;
   limit.rlim_max = hard;
   if (::setrlimit(static_cast<__rlimit_resource_t>(kind), &limit) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

// Sets soft and hard to the same value. Raising a hard limit needs privilege, and an unprivileged
// process cannot raise one again after lowering it.
Error setResourceLimit(ResourceLimit resource, RLimitType limit)
{
   return setResourceLimit(resource, limit, limit);
}

void setProcessLimits(ProcessLimits limits)
{
   // The limits are applied in table order. A value of 0 means "leave unchanged", so no limit can
   // be set to 0 through this path.
   const struct
   {
      RLimitType value;
      ResourceLimit kind;
   } steps[] = {
      { limits.memoryLimitBytes, MemoryLimit },
      { limits.stackLimitBytes, StackLimit },
      { limits.userProcessesLimit, UserProcessesLimit },
      { limits.cpuLimitSeconds, CpuLimit },
      { limits.niceLimit, NiceLimit },
      { limits.filesLimit, FilesLimit },
   };
   for (const auto& step : steps)
   {
      if (step.value == 0)
         continue;
      // A failure is logged and the remaining steps still run. Nothing is reported back to the
      // caller.
      Error error = setResourceLimit(step.kind, step.value);
      if (error)
         log::logError(error, ERROR_LOCATION);
   }

   // A priority of 0 also means "leave unchanged". The arguments PRIO_PROCESS and 0 address the
   // calling process.
   if (limits.priority != 0)
   {
      if (::setpriority(PRIO_PROCESS, 0, limits.priority) == -1)
         log::logError(systemError(errno, ERROR_LOCATION), ERROR_LOCATION);
   }

   // Affinity is applied only when at least one CPU is selected.
   if (!isCpuAffinityEmpty(limits.cpuAffinity))
   {
      Error error = setCpuAffinity(limits.cpuAffinity);
      if (error)
         log::logError(error, ERROR_LOCATION);
   }
}

// OthersNoWriteMask gives a umask of 022 (group and others cannot write). OthersNoAccessMask gives
// 027 (group cannot write, others get no access). Any other value asserts in debug builds and
// leaves the umask unchanged otherwise.
void setUMask(UMask mask)
{
   switch (mask)
   {
      case OthersNoWriteMask:
         ::umask(S_IWGRP | S_IWOTH);
         break;
      case OthersNoAccessMask:
         ::umask(S_IWGRP | S_IRWXO);
         break;
      default:
         BOOST_ASSERT(false);
   }
}

} // namespace system
} // namespace core
} // namespace quarvel
