/*
 * AsyncChildProcess.hpp
 *
 * A child that runs while its owner goes on: the owner starts it with run(), fills its callbacks
 * and then calls poll() again and again. Each pass delivers new output, notices the exit and, when
 * the options ask for it, reports whether the child has subprocesses and which directory it works
 * in. Every callback runs inside poll(), on the polling thread.
 */

#ifndef CORE_SYSTEM_ASYNC_CHILD_PROCESS_HPP
#define CORE_SYSTEM_ASYNC_CHILD_PROCESS_HPP

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/scoped_ptr.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/system/ChildProcess.hpp>

namespace quarvel {
namespace core {
namespace system {

// Adds O_NONBLOCK to the descriptor when it is missing; failures are ignored.
void setPipeNonBlocking(int fd);

// How long output counts as recent after it was delivered.
const boost::posix_time::time_duration kResetRecentDelay = boost::posix_time::milliseconds(1000);
// The interval of the subprocess checks; four times as long while output is not recent.
const boost::posix_time::time_duration kCheckSubprocDelay = boost::posix_time::milliseconds(200);
// The interval of the working-directory checks.
const boost::posix_time::time_duration kCheckCwdDelay = boost::posix_time::milliseconds(2000);

class AsyncChildProcess : public ChildProcess
{
public:
   // How long output counts as recent, and the intervals of the subprocess and working-directory
   // checks; tests shorten them.
   struct PollDelays
   {
      boost::posix_time::time_duration resetRecentDelay = kResetRecentDelay;
      boost::posix_time::time_duration checkSubprocDelay = kCheckSubprocDelay;
      boost::posix_time::time_duration checkCwdDelay = kCheckCwdDelay;
   };

   // The program with its arguments. stdOutFile and stdErrFile do not apply to this form: when
   // set, a warning is logged and the child runs without redirection.
   AsyncChildProcess(const std::string& exe, const std::vector<std::string>& args, const ProcessOptions& options);

   // "/bin/sh" "-c" with the command and the redirections of stdOutFile and stdErrFile.
   AsyncChildProcess(const std::string& command, const ProcessOptions& options);

   // The interactive-terminal form: shellPath with shellArgs.
   explicit AsyncChildProcess(const ProcessOptions& options);

   virtual ~AsyncChildProcess();

   // The functions through which the child reports; set after run() and before the first poll.
   void setCallbacks(const ProcessCallbacks& callbacks) { callbacks_ = callbacks; }

   // Replaces the delays of the subprocess and working-directory checks; set before the first poll.
   void setPollDelays(const PollDelays& delays);

   // One non-blocking pass. The owner stops calling it once exited() is true.
   void poll();

   // A cooked pseudo-terminal is about to hang up, so both outputs count as ended; then SIGTERM.
   Error terminate() override;

   // The poller's answers; before the first poll true, false, empty and true.
   bool hasNonWhitelistSubprocess() const override;
   bool hasWhitelistSubprocess() const override;
   FilePath getCwd() const override;
   bool hasRecentOutput() const override;

   // True once a pass has seen the exit.
   virtual bool exited();

protected:
   // onError when set; otherwise the error is logged and the child terminated.
   void reportError(const Error& error);

   ProcessCallbacks callbacks_;

private:
   // Reads what the pipe holds and delivers it; true when text was delivered.
   bool readOutput(int fd, bool* pFinished, bool isStderr);

   struct AsyncImpl;
   boost::scoped_ptr<AsyncImpl> pAsyncImpl_;
};

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_ASYNC_CHILD_PROCESS_HPP
