/*
 * ProcessSettings.hpp
 *
 * The process-wide layer of the system services: exit statuses, signal dispositions, core-dump
 * control, resource limits and the umask. Each operation is a thin synchronous wrapper over one or a
 * few system calls; failures come back as system errors carrying the failing call's error number.
 */

#ifndef CORE_SYSTEM_PROCESS_SETTINGS_HPP
#define CORE_SYSTEM_PROCESS_SETTINGS_HPP

#include <sys/types.h>

#include <cstdint>
#include <string>

#include <core/Error.hpp>
#include <core/system/CpuAffinity.hpp>

namespace quarvel {
namespace core {

class FilePath;

namespace system {

typedef pid_t PidType;

// The signals that the signal operations accept. Any other value is refused with system error 22.
enum SignalType
{
   SigInt = 0,   // SIGINT
   SigHup = 1,   // SIGHUP
   SigAbrt = 2,  // SIGABRT
   SigSegv = 3,  // SIGSEGV
   SigIll = 4,   // SIGILL
   SigUsr1 = 5,  // SIGUSR1
   SigUsr2 = 6,  // SIGUSR2
   SigPipe = 7,  // SIGPIPE
   SigChld = 8,  // SIGCHLD
   SigTerm = 9   // SIGTERM
};

// The Linux signal number of a signal type, or -1 for a value outside the table.
int signalNumber(SignalType signal);

// The resource-limit kinds. Any other value is refused with system error 22.
enum ResourceLimit
{
   MemoryLimit = 0,         // RLIMIT_AS
   FilesLimit = 1,          // RLIMIT_NOFILE
   UserProcessesLimit = 2,  // RLIMIT_NPROC
   StackLimit = 3,          // RLIMIT_STACK
   CoreLimit = 4,           // RLIMIT_CORE
   MemlockLimit = 5,        // RLIMIT_MEMLOCK
   CpuLimit = 6,            // RLIMIT_CPU
   NiceLimit = 7            // RLIMIT_NICE
};

// A limit value; all ones means unlimited.
typedef uint64_t RLimitType;

// Limits for a process that is about to run a program as another user. Zero (and an empty
// affinity) means leave that setting as it is.
struct ProcessLimits
{
   CpuAffinity cpuAffinity;
   int priority = 0;
   RLimitType memoryLimitBytes = 0;
   RLimitType stackLimitBytes = 0;
   RLimitType userProcessesLimit = 0;
   RLimitType cpuLimitSeconds = 0;
   RLimitType niceLimit = 0;
   RLimitType filesLimit = 0;
};

enum UMask
{
   OthersNoWriteMask = 0,   // 022
   OthersNoAccessMask = 1   // 027
};

// Exit status.

// Logs the error unless it is expected, then returns 1. It never ends the process.
int exitFailure(const Error& error, const ErrorLocation& location);

// Logs the message as an error, then returns 1.
int exitFailure(const std::string& message, const ErrorLocation& location);

int exitSuccess();

// Ends the process with SIGABRT.
void abort();

PidType currentProcessId();

void initHook();
void fixupExecutablePath(FilePath* pPath);

bool resourceIsUnlimited(RLimitType limitValue);

// Signal dispositions.

Error ignoreSignal(SignalType signal);
Error useDefaultSignalHandler(SignalType signal);
Error handleSignal(SignalType signal, void (*handler)(int));

// Exited children do not become zombies.
Error ignoreChildExits();

// Collects every exited child from a SIGCHLD handler.
//
// That handler collects the children of the child-process classes too, so their exit statuses are
// lost: a process that installs it sees each such child end with the status -1 ("exited, status
// unknown"), which every exit check there accepts (ECHILD) without waiting or looking again.
Error reapChildren();

// Ignores SIGHUP, SIGTSTP, SIGTTOU and SIGTTIN in that order, stopping at the first failure.
Error ignoreTerminalSignals();

// kill(getpid(), signal): 0 or -1; a value outside the table sends nothing and gives -1.
int sendSignalToSelf(SignalType signal);

// Signal masks (of the calling thread).

Error clearSignalMask();

// Core dumps.

// Marks the process dumpable; the core-size limit is left alone.
Error enableCoreDumps();

// Sets the core-size limit to 0, then marks the process not dumpable.
Error restrictCoreDumps();

// Writes the core-size limits and the dumpable flag to standard error.
void printCoreDumpable(const std::string& context);

// Resource limits.

Error getResourceLimit(ResourceLimit resource, RLimitType* pSoft, RLimitType* pHard);
Error setResourceLimit(ResourceLimit resource, RLimitType soft, RLimitType hard);
Error setResourceLimit(ResourceLimit resource, RLimitType limit);

// Applies every non-zero limit; each failure is logged and the rest are still applied.
void setProcessLimits(ProcessLimits limits);

// umask.

void setUMask(UMask mask);

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_PROCESS_SETTINGS_HPP
