/*
 * ProcessSupervisor.cpp
 */

#include <core/system/ProcessSupervisor.hpp>

#include <chrono>
#include <list>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <core/Log.hpp>
#include <core/system/AsyncChildProcess.hpp>

namespace quarvel {
namespace core {
namespace system {

namespace {

// The state shared by the functions that createProcessCallbacks makes.
struct ChildCallbacks
{
   ChildCallbacks(const std::string& input,
                  const boost::function<void(const ProcessResult&)>& onCompleted,
                  const boost::function<void(const Error&)>& onErrorCallback)
      : input(input), onCompleted(onCompleted), onErrorCallback(onErrorCallback)
   {
   }

   // Hands the whole input to the child once it starts. If that write fails, the error is logged
   // and the child is terminated.
   void onStarted(ProcessOperations& operations)
   {
      Error error = operations.writeToStdin(input, true);
      if (error)
      {
         LOG_ERROR(error);
         error = operations.terminate();
         if (error)
            LOG_ERROR(error);
      }
   }

   // Output is accumulated across calls so that onExit can report all of it.
   void onStdout(ProcessOperations&, const std::string& output) { stdOut.append(output); }

   void onStderr(ProcessOperations&, const std::string& output) { stdErr.append(output); }

   // Each snapshot replaces the previous one.
   void onConsoleOutputSnapshot(ProcessOperations&, const std::vector<unsigned char>& output)
   {
      snapshot = output;
   }

   void onError(ProcessOperations&, const Error& error) { onErrorCallback(error); }

   // With no completion callback nothing is built. Otherwise the result carries everything
   // collected on stdout and stderr.
   void onExit(int exitStatus)
   {
      if (!onCompleted)
         return;
      ProcessResult result;
      result.stdOut = stdOut;
      result.stdErr = stdErr;
      result.exitStatus = exitStatus;
      onCompleted(result);
   }

   std::string input;
   std::string stdOut;
   std::string stdErr;
   std::vector<unsigned char> snapshot;
   boost::function<void(const ProcessResult&)> onCompleted;
   boost::function<void(const Error&)> onErrorCallback;
};

} // anonymous namespace

ProcessCallbacks createProcessCallbacks(const std::string& input,
                                        const boost::function<void(const ProcessResult&)>& onCompleted,
                                        const boost::function<void(const Error&)>& onErrorCallback)
{
   // One ChildCallbacks instance is shared by every lambda below. It lives as long as any copy of
   // the returned callbacks.
   auto shared = boost::make_shared<ChildCallbacks>(input, onCompleted, onErrorCallback);

   ProcessCallbacks callbacks;
   callbacks.onStarted = [shared](ProcessOperations& operations) { shared->onStarted(operations); };
   callbacks.onStdout = [shared](ProcessOperations& operations, const std::string& output) {
      shared->onStdout(operations, output);
   };
   callbacks.onStderr = [shared](ProcessOperations& operations, const std::string& output) {
      shared->onStderr(operations, output);
   };
   callbacks.onConsoleOutputSnapshot = [shared](ProcessOperations& operations,
                                                const std::vector<unsigned char>& output) {
      shared->onConsoleOutputSnapshot(operations, output);
   };
   // onError stays unset without an error callback, so ChildCallbacks::onError never calls an
   // empty function.
   if (onErrorCallback)
   {
      callbacks.onError = [shared](ProcessOperations& operations, const Error& error) {
         shared->onError(operations, error);
      };
   }
   callbacks.onExit = [shared](int exitStatus) { shared->onExit(exitStatus); };
   return callbacks;
}

struct ProcessSupervisor::Impl
{
   // Set while poll is running, so that a nested poll can detect it.
   bool polling = false;
   // Children that started successfully and have not yet been seen as exited by poll.
   std::list<boost::shared_ptr<AsyncChildProcess>> children;
};

namespace {

Error startChild(const boost::shared_ptr<AsyncChildProcess>& child,
               std::list<boost::shared_ptr<AsyncChildProcess>>* pChildren,
               const ProcessCallbacks& callbacks)
{
   // The child runs first; callbacks are attached and the child is kept only if the run succeeds.
   // On failure the child is dropped and the error returned.
   Error error = child->run();
   if (error)
      return error;

   child->setCallbacks(callbacks);
   pChildren->push_back(child);
   return Success();
}

} // anonymous namespace

ProcessSupervisor::ProcessSupervisor() : pImpl_(new Impl())
{
}

ProcessSupervisor::~ProcessSupervisor()
{
}

Error ProcessSupervisor::runProgram(const std::string& exe,
                                    const std::vector<std::string>& args,
                                    const ProcessOptions& options,
                                    const ProcessCallbacks& callbacks)
{
   return startChild(boost::make_shared<AsyncChildProcess>(exe, args, options), &pImpl_->children, callbacks);
}

Error ProcessSupervisor::runProgram(const std::string& exe,
                                    const std::vector<std::string>& args,
                                    const std::string& input,
                                    const ProcessOptions& options,
                                    const boost::function<void(const ProcessResult&)>& onCompleted)
{
   // Builds callbacks that send input on start and deliver the collected output on exit.
   return runProgram(exe, args, options, createProcessCallbacks(input, onCompleted));
}

Error ProcessSupervisor::runCommand(const std::string& command,
                                    const ProcessOptions& options,
                                    const ProcessCallbacks& callbacks)
{
   return startChild(boost::make_shared<AsyncChildProcess>(command, options), &pImpl_->children, callbacks);
}

Error ProcessSupervisor::runCommand(const std::string& command,
                                    const std::string& input,
                                    const ProcessOptions& options,
                                    const boost::function<void(const ProcessResult&)>& onCompleted)
{
   return runCommand(command, options, createProcessCallbacks(input, onCompleted));
}

Error ProcessSupervisor::runCommand(const std::string& command,
                                    const ProcessOptions& options,
                                    const boost::function<void(const ProcessResult&)>& onCompleted)
{
   return runCommand(command, std::string(), options, onCompleted);
}

Error ProcessSupervisor::runTerminal(const ProcessOptions& options, const ProcessCallbacks& callbacks)
{
   return startChild(boost::make_shared<AsyncChildProcess>(options), &pImpl_->children, callbacks);
}

bool ProcessSupervisor::hasRunningChildren()
{
   // Exited children leave the list only during poll, so this can stay true until the next poll.
   return !pImpl_->children.empty();
}

bool ProcessSupervisor::hasActiveChildren()
{
   for (const auto& child : pImpl_->children)
   {
      // A child counts as active when it has any subprocess or recent output.
      if (child->hasNonWhitelistSubprocess() || child->hasWhitelistSubprocess() || child->hasRecentOutput())
         return true;
   }
   return false;
}

bool ProcessSupervisor::poll()
{
   // Returns whether any children remain after this pass.
   if (pImpl_->children.empty())
      return false;

   // A callback polling again would serve children in the middle of their own pass.
   if (pImpl_->polling)
      return true;

   // The guard resets the flag even if a child's poll throws.
   struct PollingFlag
   {
      explicit PollingFlag(bool* pFlag) : pFlag(pFlag) { *pFlag = true; }
      ~PollingFlag() { *pFlag = false; }
      bool* pFlag;
   } pollingFlag(&pImpl_->polling);

   // Children that callbacks start during this pass join the list but wait for the next one.
   std::list<boost::shared_ptr<AsyncChildProcess>> children = pImpl_->children;
   for (const auto& child : children)
      child->poll();

   // Exited children are removed only after every child has been polled in this pass.
   pImpl_->children.remove_if([](const boost::shared_ptr<AsyncChildProcess>& child) { return child->exited(); });
   return !pImpl_->children.empty();
}

void ProcessSupervisor::terminateAll()
{
   // Only asks each child to stop. Children leave the list later, when poll sees them exit, and a
   // failed request is logged without stopping the loop.
   for (const auto& child : pImpl_->children)
   {
      Error error = child->terminate();
      if (error)
         LOG_ERROR(error);
   }
}

// Returns true once every child has exited, or false when maxWait has passed. A not_a_date_time
// maxWait means no deadline.
bool ProcessSupervisor::wait(const boost::posix_time::time_duration& pollingInterval,
                             const boost::posix_time::time_duration& maxWait)
{
   using boost::posix_time::microsec_clock;
   using boost::posix_time::ptime;

   // A default ptime is not_a_date_time, which stands for "no deadline".
   ptime deadline;
   if (!maxWait.is_not_a_date_time())
      deadline = microsec_clock::universal_time() + maxWait;

   while (poll())
   {
      std::this_thread::sleep_for(std::chrono::microseconds(pollingInterval.total_microseconds()));
      // The deadline is checked only after a sleep, so the first poll always runs and the wait can
      // overshoot by up to one interval. For example, an interval of 100 ms with a 1 s maxWait
      // gives about ten polls.
      if (!deadline.is_not_a_date_time() && deadline < microsec_clock::universal_time())
         return false;
   }
   return true;
}

} // namespace system
} // namespace core
} // namespace quarvel
