/*
 * ProcessSupervisor.hpp
 *
 * Owns a set of asynchronous children and drives them by polling from one thread: poll() serves
 * every child once and forgets those that have exited, wait() polls until all are gone or a time
 * limit passes, terminateAll() asks every child to stop.
 */

#ifndef CORE_SYSTEM_PROCESS_SUPERVISOR_HPP
#define CORE_SYSTEM_PROCESS_SUPERVISOR_HPP

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>

#include <core/Error.hpp>
#include <core/system/ChildProcess.hpp>

namespace quarvel {
namespace core {
namespace system {

// Callbacks that write the input to the child once it has started (followed by the end of input)
// and collect both outputs into one ProcessResult, handed to onCompleted at the exit. Without an
// error function an error is logged and the child terminated.
ProcessCallbacks createProcessCallbacks(
   const std::string& input,
   const boost::function<void(const ProcessResult&)>& onCompleted,
   const boost::function<void(const Error&)>& onErrorCallback = boost::function<void(const Error&)>());

class ProcessSupervisor : boost::noncopyable
{
public:
   ProcessSupervisor();

   // Releases the supervisor's references; the children are neither terminated nor waited for.
   virtual ~ProcessSupervisor();

   // Each start returns the failure of the start itself; a child that could not be started never
   // enters the supervisor and its callbacks are never raised.
   Error runProgram(const std::string& exe,
                    const std::vector<std::string>& args,
                    const ProcessOptions& options,
                    const ProcessCallbacks& callbacks);
   Error runProgram(const std::string& exe,
                    const std::vector<std::string>& args,
                    const std::string& input,
                    const ProcessOptions& options,
                    const boost::function<void(const ProcessResult&)>& onCompleted);

   // Through "/bin/sh" "-c".
   Error runCommand(const std::string& command, const ProcessOptions& options, const ProcessCallbacks& callbacks);
   Error runCommand(const std::string& command,
                    const std::string& input,
                    const ProcessOptions& options,
                    const boost::function<void(const ProcessResult&)>& onCompleted);
   Error runCommand(const std::string& command,
                    const ProcessOptions& options,
                    const boost::function<void(const ProcessResult&)>& onCompleted);

   // The interactive-terminal form: shellPath with shellArgs.
   Error runTerminal(const ProcessOptions& options, const ProcessCallbacks& callbacks);

   // Some child has not been seen to exit.
   bool hasRunningChildren();

   // Some child has subprocesses or recent output.
   bool hasActiveChildren();

   // Serves every child once and forgets those that have exited; true while children remain. A
   // call from inside a callback returns true at once without serving anybody; children started
   // during a pass are first served in the next one.
   bool poll();

   // terminate() on every child; failures are logged.
   void terminateAll();

   // Polls every pollingInterval until no child remains (true) or maxWait has passed (false). A
   // maxWait of not-a-date-time waits without limit.
   bool wait(const boost::posix_time::time_duration& pollingInterval = boost::posix_time::milliseconds(100),
             const boost::posix_time::time_duration& maxWait = boost::posix_time::time_duration(
                boost::posix_time::not_a_date_time));

private:
   struct Impl;
   boost::scoped_ptr<Impl> pImpl_;
};

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_PROCESS_SUPERVISOR_HPP
