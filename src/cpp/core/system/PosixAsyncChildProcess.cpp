/*
 * PosixAsyncChildProcess.cpp
 */

#include <core/system/AsyncChildProcess.hpp>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

#include <core/Log.hpp>
#include <core/system/ChildProcessSubprocPoll.hpp>
#include <core/system/ProcessLookups.hpp>

namespace quarvel {
namespace core {
namespace system {

// Makes sure a read from the pipe never blocks a pass of poll. If F_GETFL fails, the descriptor is
// left unchanged.
void setPipeNonBlocking(int fd)
{
   int flags = ::fcntl(fd, F_GETFL);
   if (flags != -1 && (flags & O_NONBLOCK) == 0)
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// State kept between the repeated calls to poll.
struct AsyncChildProcess::AsyncImpl
{
   bool calledOnStarted = false;
   bool finishedStdout = false;
   bool finishedStderr = false;
   bool exitSeen = false;
   PollDelays delays;
   // Created on the first pass, once the pid is known.
   boost::scoped_ptr<ChildProcessSubprocPoll> pSubprocPoll;
};

AsyncChildProcess::AsyncChildProcess(const std::string& exe,
                                     const std::vector<std::string>& args,
                                     const ProcessOptions& options)
   : pAsyncImpl_(new AsyncImpl())
{
   init(exe, args, options);
   if (!options.stdOutFile.empty() || !options.stdErrFile.empty())
      LOG_WARNING_MESSAGE("stdOutFile/stdErrFile options cannot be used with runProgram");
}

AsyncChildProcess::AsyncChildProcess(const std::string& command, const ProcessOptions& options)
   : pAsyncImpl_(new AsyncImpl())
{
   init(command, options);
}

AsyncChildProcess::AsyncChildProcess(const ProcessOptions& options)
   : pAsyncImpl_(new AsyncImpl())
{
   init(options);
}

AsyncChildProcess::~AsyncChildProcess()
{
}

void AsyncChildProcess::setPollDelays(const PollDelays& delays)
{
   pAsyncImpl_->delays = delays;
}

// Returns true only when text reached an output callback; poll passes this to the subprocess
// poller as hadOutput. An error is reported through reportError, and end-of-file marks the stream
// finished.
bool AsyncChildProcess::readOutput(int fd, bool* pFinished, bool isStderr)
{
   std::string output;
   bool eof = false;
   Error error = readPipe(fd, &output, &eof);

   // What was read before a failure is still delivered, so nothing the child wrote is lost.
   bool delivered = false;
   if (!output.empty())
   {
      const auto& onOutput = isStderr ? callbacks_.onStderr : callbacks_.onStdout;
      if (onOutput)
      {
         onOutput(*this, output);
         delivered = true;
      }
   }

   if (error)
      reportError(error);
   else if (eof)
      *pFinished = true;
   return delivered;
}

// Meant to be called over and over. Each pass checks onContinue, reads both pipes, looks for the
// exit without blocking and then polls for subprocesses and the working directory.
void AsyncChildProcess::poll()
{
   AsyncImpl& async = *pAsyncImpl_;

   // After the exit the descriptors are closed; a further pass has nothing to serve.
   if (async.exitSeen)
      return;

   if (!async.calledOnStarted)
   {
      setPipeNonBlocking(pImpl_->fdStdout);
      if (options().pseudoterminal)
         async.finishedStderr = true;  // there is no error pipe
      else
         setPipeNonBlocking(pImpl_->fdStderr);

      // Left empty when the option is off, so the poller has nothing to call.
      ChildProcessSubprocPoll::SubprocLister lister;
      if (options().reportHasSubprocs)
         lister = getSubprocesses;
      ChildProcessSubprocPoll::CwdLookup cwdLookup;
      if (options().trackCwd)
         cwdLookup = currentWorkingDir;
      async.pSubprocPoll.reset(new ChildProcessSubprocPoll(pImpl_->pid,
                                                           async.delays.resetRecentDelay,
                                                           async.delays.checkSubprocDelay,
                                                           async.delays.checkCwdDelay,
                                                           lister,
                                                           options().subprocWhitelist,
                                                           cwdLookup));

      if (callbacks_.onStarted)
         callbacks_.onStarted(*this);
      async.calledOnStarted = true;
   }

   // A false answer terminates the child, but this pass still reads output and looks for the exit.
   if (callbacks_.onContinue && !callbacks_.onContinue(*this))
   {
      Error error = terminate();
      if (error)
         LOG_ERROR(error);
   }

   bool hadOutput = false;
   if (!async.finishedStdout && readOutput(pImpl_->fdStdout, &async.finishedStdout, false))
      hadOutput = true;
   if (!async.finishedStderr && readOutput(pImpl_->fdStderr, &async.finishedStderr, true))
      hadOutput = true;

   if (pImpl_->pid != -1)
   {
      int status = 0;
      PidType result;
      do
      {
         result = ::waitpid(pImpl_->pid, &status, WNOHANG);
      } while (result == -1 && errno == EINTR);
      // Saved straight away, because the reads and callbacks below may change errno.
      int waitErrno = errno;

      // Any result but 0 is the exit. -1 means the status is lost: most often ECHILD because a
      // process-wide SIGCHLD handler collected the child first.
      if (result != 0)
      {
         // Whatever the child wrote before it ended is still in the pipes.
         if (!async.finishedStdout)
            readOutput(pImpl_->fdStdout, &async.finishedStdout, false);
         if (!async.finishedStderr)
            readOutput(pImpl_->fdStderr, &async.finishedStderr, true);

         // Set to -1 so that later passes never call waitpid for this pid again.
         pImpl_->pid = -1;
         closeAllDescriptors();

         int exitStatus = result == -1 ? -1 : exitStatusOf(status);
         if (callbacks_.onExit)
            callbacks_.onExit(exitStatus);
         async.exitSeen = true;
         async.pSubprocPoll->stop();

         // ECHILD and ENOENT mean only that the status was lost, so they are not logged.
         if (result == -1 && waitErrno != ECHILD && waitErrno != ENOENT)
            LOG_ERROR(systemError(waitErrno, ERROR_LOCATION));
      }
   }

   // A true result means there is news, and the subprocess and working-directory callbacks are
   // then called.
   if (async.pSubprocPoll->poll(hadOutput))
   {
      if (callbacks_.onHasSubprocs)
         callbacks_.onHasSubprocs(hasNonWhitelistSubprocess(), hasWhitelistSubprocess());
      if (callbacks_.reportCwd)
         callbacks_.reportCwd(getCwd());
   }
}

// With a cooked pseudo-terminal, both outputs are marked finished so that later passes stop
// reading them.
Error AsyncChildProcess::terminate()
{
   if (options().cookedTerminal && options().pseudoterminal)
   {
      pAsyncImpl_->finishedStdout = true;
      pAsyncImpl_->finishedStderr = true;
   }
   return ChildProcess::terminate();
}

bool AsyncChildProcess::hasNonWhitelistSubprocess() const
{
   // Before the first poll there is no poller, and a non-whitelisted subprocess is assumed.
   return pAsyncImpl_->pSubprocPoll ? pAsyncImpl_->pSubprocPoll->hasNonWhitelistSubprocess() : true;
}

bool AsyncChildProcess::hasWhitelistSubprocess() const
{
   return pAsyncImpl_->pSubprocPoll ? pAsyncImpl_->pSubprocPoll->hasWhitelistSubprocess() : false;
}

FilePath AsyncChildProcess::getCwd() const
{
   return pAsyncImpl_->pSubprocPoll ? pAsyncImpl_->pSubprocPoll->getCwd() : FilePath();
}

bool AsyncChildProcess::hasRecentOutput() const
{
   return pAsyncImpl_->pSubprocPoll ? pAsyncImpl_->pSubprocPoll->hasRecentOutput() : true;
}

bool AsyncChildProcess::exited()
{
   return pAsyncImpl_->exitSeen;
}

// Without an onError callback, the error is logged and the child is terminated.
void AsyncChildProcess::reportError(const Error& error)
{
   if (callbacks_.onError)
   {
      callbacks_.onError(*this, error);
   }
   else
   {
      LOG_ERROR(error);
      Error terminateError = terminate();
      if (terminateError)
         LOG_ERROR(terminateError);
   }
}

} // namespace system
} // namespace core
} // namespace quarvel
