/*
 * PosixAsioAsyncChildProcess.cpp
 *
 * Every use of the three stream descriptors (starting a read or a write, closing) happens under
 * the mutex, so the exit check can close them while reads and writes are in flight on other
 * threads. The callbacks themselves run outside the mutex.
 */

#include <core/system/AsioAsyncChildProcess.hpp>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <core/Log.hpp>

namespace quarvel {
namespace core {
namespace system {

namespace {

// A monotonic clock, so the deadlines measured from a check's start are not moved by changes to
// the system time.
typedef std::chrono::steady_clock ExitClock;

// Collects a child that was sent SIGKILL, looking again every interval until it is gone. Holds
// nothing of the process object, so the child is reaped even when that object no longer exists.
void reapKilledChild(boost::asio::io_context& ioContext, PidType pid, std::chrono::milliseconds interval)
{
   int status;
   PidType result;
   do
   {
      // With WNOHANG the call returns 0 while the child still runs, the pid once it is collected,
      // and -1 on failure; an interrupted call is retried.
      result = ::waitpid(pid, &status, WNOHANG);
   } while (result == -1 && errno == EINTR);

   // Reaped, or not ours to reap any more (ECHILD).
   if (result != 0)
      return;

   // The timer is kept alive only by the copy captured in its own handler. A wait that ends with
   // an error, as when the event loop is stopped or destroyed, ends the chain. With a 100 ms
   // interval, a child that takes 250 ms to die is looked at after 0, 100, 200 and 300 ms.
   auto timer = boost::make_shared<boost::asio::steady_timer>(ioContext, interval);
   timer->async_wait([&ioContext, pid, interval, timer](const boost::system::error_code& ec) {
      if (!ec)
         reapKilledChild(ioContext, pid, interval);
   });
}

} // anonymous namespace

// Asynchronous handlers capture a weak_ptr to it, so a handler that fires after it is destroyed
// does nothing. shared_from_this needs it to be owned by a shared_ptr first, which the
// constructors ensure by making it with make_shared.
struct AsioAsyncChildProcess::Impl : public boost::enable_shared_from_this<AsioAsyncChildProcess::Impl>
{
   Impl(AsioAsyncChildProcess& parent, boost::asio::io_context& ioContext)
      : parent(parent),
        ioContext(ioContext),
        stdoutStream(ioContext),
        stderrStream(ioContext),
        stdinStream(ioContext)
   {
   }

   void startRead(bool isStderr);
   void onRead(bool isStderr, const boost::system::error_code& ec, std::size_t bytesRead);
   void asyncWriteToStdin(const std::string& input, bool eof);
   void writeSome();
   void onWrite(const boost::system::error_code& ec, std::size_t bytesWritten);
   void checkExit(std::chrono::milliseconds limit,
                  const boost::system::error_code& failure,
                  bool forced,
                  ExitClock::time_point start);
   void closeStreams();
   Error terminate();

   // Reached for the pid, the options and the descriptor numbers held by the base class.
   AsioAsyncChildProcess& parent;
   boost::asio::io_context& ioContext;
   boost::asio::posix::stream_descriptor stdoutStream;
   boost::asio::posix::stream_descriptor stderrStream;
   boost::asio::posix::stream_descriptor stdinStream;
   // Read without the mutex as a quick early return; set only under the mutex, where it is checked
   // again.
   std::atomic<bool> exited{ false };
   // Set when a read ends with any error, end-of-file included; an unforced exit check waits for
   // both flags.
   std::atomic<bool> stdoutDone{ false };
   std::atomic<bool> stderrDone{ false };
   int exitCode = 0;
   // The pending exit recheck; each new round cancels the one before it, and closeStreams cancels
   // the last.
   boost::shared_ptr<boost::asio::steady_timer> exitTimer;
   ProcessCallbacks callbacks;
   std::array<char, 1024> stdoutBuffer;
   std::array<char, 1024> stderrBuffer;
   // Text to write and whether the input is to be closed after it; only the front item has a write
   // in flight.
   std::deque<std::pair<std::string, bool>> writeQueue;
   std::size_t writeOffset = 0;   // bytes of the first queued item already written
   bool inputClosed = false;
   ExitTimes times;
   boost::mutex mutex;
};

// The mutex keeps the stream from being closed between the exited test and the start of the read,
// and once exited is set no new read is started.
void AsioAsyncChildProcess::Impl::startRead(bool isStderr)
{
   boost::weak_ptr<Impl> weak = shared_from_this();
   try
   {
      boost::lock_guard<boost::mutex> lock(mutex);
      if (exited)
         return;
      auto& stream = isStderr ? stderrStream : stdoutStream;
      auto& buffer = isStderr ? stderrBuffer : stdoutBuffer;
      // There is only one read in flight per stream, so the buffer is not written by two reads at
      // once.
      stream.async_read_some(boost::asio::buffer(buffer),
                             [weak, isStderr](const boost::system::error_code& ec, std::size_t bytesRead) {
                                if (auto self = weak.lock())
                                   self->onRead(isStderr, ec, bytesRead);
                             });
   }
   catch (const boost::thread_resource_error& e)
   {
      log::logError(Error(boost::thread_error::ec_from_exception(e), ERROR_LOCATION), ERROR_LOCATION);
   }
}

// Runs without the mutex, so the output callback may call back into this object, for example to
// write to stdin, without deadlocking on the non-recursive mutex.
void AsioAsyncChildProcess::Impl::onRead(bool isStderr, const boost::system::error_code& ec, std::size_t bytesRead)
{
   if (!ec)
   {
      const auto& buffer = isStderr ? stderrBuffer : stdoutBuffer;
      const auto& onOutput = isStderr ? callbacks.onStderr : callbacks.onStdout;
      if (onOutput)
         onOutput(static_cast<AsyncChildProcess&>(parent), std::string(buffer.data(), bytesRead));
      startRead(isStderr);
      return;
   }

   (isStderr ? stderrDone : stdoutDone) = true;
   // operation_aborted comes from closeStreams, after the exit is already recorded. Any other
   // error, end-of-file included, is passed on as the failure. It is reported only if the child is
   // not collected within afterOutputsEnd.
   if (ec != boost::asio::error::operation_aborted)
      checkExit(times.afterOutputsEnd, ec, false, ExitClock::now());
}

void AsioAsyncChildProcess::Impl::asyncWriteToStdin(const std::string& input, bool eof)
{
   if (exited)
      return;
   try
   {
      boost::lock_guard<boost::mutex> lock(mutex);
      if (inputClosed)
         return;
      // A write is started only when the queue was empty; otherwise the chain in onWrite reaches
      // the new item. Two calls with "ab" then "cd" start one write and queue the second.
      bool wasEmpty = writeQueue.empty();
      writeQueue.push_back(std::make_pair(input, eof));
      if (wasEmpty)
      {
         writeOffset = 0;
         writeSome();
      }
   }
   catch (const boost::thread_resource_error& e)
   {
      log::logError(Error(boost::thread_error::ec_from_exception(e), ERROR_LOCATION), ERROR_LOCATION);
   }
}

// Under the mutex: writes what is left of the first queued item.
void AsioAsyncChildProcess::Impl::writeSome()
{
   // Needs the mutex held and a non-empty queue. The buffer points into the front string, which
   // stays in place because push_back on a deque does not move the elements already in it.
   boost::weak_ptr<Impl> weak = shared_from_this();
   const std::string& text = writeQueue.front().first;
   stdinStream.async_write_some(boost::asio::buffer(text.data() + writeOffset, text.size() - writeOffset),
                                [weak](const boost::system::error_code& ec, std::size_t bytesWritten) {
                                   if (auto self = weak.lock())
                                      self->onWrite(ec, bytesWritten);
                                });
}

void AsioAsyncChildProcess::Impl::onWrite(const boost::system::error_code& ec, std::size_t bytesWritten)
{
   if (exited)
      return;
   try
   {
      boost::unique_lock<boost::mutex> lock(mutex);
      if (exited)
         return;

      if (ec)
      {
         writeQueue.pop_front();
         writeOffset = 0;
         // Unlocked before the exit check, because checkExit takes the same mutex.
         lock.unlock();
         if (ec != boost::asio::error::operation_aborted)
            checkExit(times.afterOutputsEnd, ec, false, ExitClock::now());
         return;
      }

      // Writes may be partial: for a 10-byte item of which 4 bytes are written, the offset becomes
      // 4 and the next write covers the remaining 6 bytes.
      writeOffset += bytesWritten;
      if (writeOffset < writeQueue.front().first.size())
      {
         writeSome();
         return;
      }

      bool eof = writeQueue.front().second;
      writeQueue.pop_front();
      writeOffset = 0;
      if (eof)
      {
         // Closing the stream closes the descriptor exactly once and leaves nothing registered
         // with the event loop; what was queued behind the end is never written.
         boost::system::error_code ignored;
         stdinStream.close(ignored);
         // Marks the descriptor as gone for the base class, so nothing there uses or closes it a
         // second time.
         parent.pImpl_->fdStdin = -1;
         inputClosed = true;
         writeQueue.clear();
         return;
      }
      if (!writeQueue.empty())
         writeSome();
   }
   catch (const boost::thread_resource_error& e)
   {
      log::logError(Error(boost::thread_error::ec_from_exception(e), ERROR_LOCATION), ERROR_LOCATION);
   }
}

// Under the mutex.
void AsioAsyncChildProcess::Impl::closeStreams()
{
   boost::system::error_code ignored;
   stdoutStream.close(ignored);
   stderrStream.close(ignored);
   stdinStream.close(ignored);
   parent.pImpl_->fdStdin = -1;
   parent.pImpl_->fdStdout = -1;
   parent.pImpl_->fdStderr = -1;
   if (exitTimer)
      exitTimer->cancel();
}

// Collects the child without blocking. While it is still running and less than limit has passed
// since start, the check is repeated every recheckInterval with the original start, so the limit
// counts from the first check. With a limit of 1000 ms and a 100 ms interval, that is about ten
// checks before the timed-out path.
void AsioAsyncChildProcess::Impl::checkExit(std::chrono::milliseconds limit,
                                            const boost::system::error_code& failure,
                                            bool forced,
                                            ExitClock::time_point start)
{
   if (exited)
      return;
   // An unforced check waits until both output streams have ended.
   if (!(stdoutDone && stderrDone) && !forced)
      return;

   // Copied out so that the exit callback can be posted after the lock is released.
   bool exitRecorded = false;
   int recordedCode = 0;
   try
   {
      boost::lock_guard<boost::mutex> lock(mutex);
      if (exited)
         return;

      PidType pid = parent.pImpl_->pid;
      int status = 0;
      PidType result;
      do
      {
         result = ::waitpid(pid, &status, WNOHANG);
      } while (result == -1 && errno == EINTR);

      if (result != 0)
      {
         // -1 (most often ECHILD: a process-wide SIGCHLD handler collected the child first)
         // counts as the exit with its status unknown.
         exited = true;
         closeStreams();
         // exitStatusOf turns the raw wait status into the code passed to onExit.
         exitCode = result == -1 ? -1 : exitStatusOf(status);
         exitRecorded = true;
         recordedCode = exitCode;
      }
      else if (ExitClock::now() - start < limit)
      {
         // The replaced timer's handler sees operation_aborted and returns without checking again.
         if (exitTimer)
            exitTimer->cancel();
         exitTimer = boost::make_shared<boost::asio::steady_timer>(ioContext, times.recheckInterval);
         boost::weak_ptr<Impl> weak = shared_from_this();
         exitTimer->async_wait([weak, limit, failure, forced, start](const boost::system::error_code& ec) {
            if (ec == boost::asio::error::operation_aborted)
               return;
            if (auto self = weak.lock())
               self->checkExit(limit, failure, forced, start);
         });
         return;
      }
      else if (forced)
      {
         // The child outlived its time after SIGTERM: declare it exited, then make sure it is
         // gone (with its group where it has one) and collected, so that no zombie is left.
         exited = true;
         closeStreams();
         exitCode = -1;
         exitRecorded = true;
         recordedCode = exitCode;

         const ProcessOptions& options = parent.options();
         // A negative pid signals the whole process group, which the child leads when it was
         // detached or given a new group.
         PidType target = (options.detachProcess || options.newProcessGroup) ? -pid : pid;
         // ESRCH (already gone) and EPERM are not logged.
         if (::kill(target, SIGKILL) == -1 && errno != ESRCH && errno != EPERM)
            LOG_ERROR(systemError(errno, ERROR_LOCATION));
         // exited is already set, so no later check calls waitpid for this pid; reapKilledChild
         // collects it instead.
         reapKilledChild(ioContext, pid, times.recheckInterval);
      }
   }
   catch (const boost::thread_resource_error& e)
   {
      log::logError(Error(boost::thread_error::ec_from_exception(e), ERROR_LOCATION), ERROR_LOCATION);
   }

   if (exitRecorded)
   {
      if (callbacks.onExit)
      {
         auto onExit = callbacks.onExit;
         // Posted rather than called, so onExit runs from the event loop and not inside the
         // caller's stack, which may be terminate or another handler.
         boost::asio::post(ioContext, [onExit, recordedCode] { onExit(recordedCode); });
      }
      return;
   }

   // Reached on an unforced check whose time ran out with the child still running, since forced
   // checks end above. The failure is reported, then terminate starts the forced path.
   if (failure)
   {
      Error error = systemError(failure.value(), failure.message(), ERROR_LOCATION);
      if (callbacks.onError)
      {
         // A weak reference, so the error callback is skipped if the object is gone when the
         // posted work runs.
         boost::weak_ptr<Impl> weak = shared_from_this();
         boost::asio::post(ioContext, [weak, error] {
            if (auto self = weak.lock())
               self->callbacks.onError(static_cast<AsyncChildProcess&>(self->parent), error);
         });
      }
      else
      {
         LOG_ERROR(error);
      }

      Error terminateError = terminate();
      if (terminateError)
         LOG_ERROR(terminateError);
   }
}

Error AsioAsyncChildProcess::Impl::terminate()
{
   try
   {
      // Under the mutex, so that SIGTERM never goes to a pid whose exit a check has just collected.
      boost::unique_lock<boost::mutex> lock(mutex);
      if (exited)
         return Success();
      // The qualified call avoids dispatching back to the override, which would call this method
      // again.
      Error error = parent.AsyncChildProcess::terminate();
      if (error)
         return error;
   }
   catch (const boost::thread_resource_error& e)
   {
      return Error(boost::thread_error::ec_from_exception(e), ERROR_LOCATION);
   }

   // Outside the lock, because checkExit takes the mutex itself. The forced check waits
   // afterTerminate before it sends SIGKILL.
   checkExit(times.afterTerminate, boost::system::error_code(), true, ExitClock::now());
   return Success();
}

AsioAsyncChildProcess::AsioAsyncChildProcess(boost::asio::io_context& ioContext,
                                             const std::string& exe,
                                             const std::vector<std::string>& args,
                                             const ProcessOptions& options)
   : AsyncChildProcess(exe, args, options), pAsioImpl_(boost::make_shared<Impl>(*this, ioContext))
{
}

AsioAsyncChildProcess::AsioAsyncChildProcess(boost::asio::io_context& ioContext,
                                             const std::string& command,
                                             const ProcessOptions& options)
   : AsyncChildProcess(command, options), pAsioImpl_(boost::make_shared<Impl>(*this, ioContext))
{
}

AsioAsyncChildProcess::~AsioAsyncChildProcess()
{
}

// Later checks read these times; a recheck already armed keeps the limit it captured.
void AsioAsyncChildProcess::setExitTimes(const ExitTimes& times)
{
   pAsioImpl_->times = times;
}

Error AsioAsyncChildProcess::run(const ProcessCallbacks& callbacks)
{
   // Reading and writing on the event loop needs three separate pipe descriptors.
   if (options().pseudoterminal)
   {
      return systemError(EOPNOTSUPP,
                         "A child on the event loop needs pipes, not a pseudo-terminal",
                         ERROR_LOCATION);
   }

   // Stored before the child starts, so the first handlers already see the callbacks.
   pAsioImpl_->callbacks = callbacks;
   Error error = ChildProcess::run();
   if (error)
      return error;

   try
   {
      boost::lock_guard<boost::mutex> lock(pAsioImpl_->mutex);
      boost::system::error_code ec;
      // The stream descriptors take over the descriptors made by ChildProcess::run and close them
      // in closeStreams. Assigning stops at the first failure.
      pAsioImpl_->stdoutStream.assign(pImpl_->fdStdout, ec);
      if (!ec)
         pAsioImpl_->stderrStream.assign(pImpl_->fdStderr, ec);
      if (!ec)
         pAsioImpl_->stdinStream.assign(pImpl_->fdStdin, ec);
      if (ec)
         return Error(ec, ERROR_LOCATION);
   }
   catch (const boost::thread_resource_error& e)
   {
      return Error(boost::thread_error::ec_from_exception(e), ERROR_LOCATION);
   }
   // Started after the lock is released, because startRead takes the mutex.
   pAsioImpl_->startRead(false);
   pAsioImpl_->startRead(true);
   return Success();
}

void AsioAsyncChildProcess::asyncWriteToStdin(const std::string& input, bool eof)
{
   pAsioImpl_->asyncWriteToStdin(input, eof);
}

bool AsioAsyncChildProcess::exited()
{
   return pAsioImpl_->exited;
}

Error AsioAsyncChildProcess::terminate()
{
   return pAsioImpl_->terminate();
}

// Fixed answers without any subprocess polling; the first three are the answers the base class
// gives before its poller exists.
bool AsioAsyncChildProcess::hasNonWhitelistSubprocess() const
{
   return true;
}

bool AsioAsyncChildProcess::hasWhitelistSubprocess() const
{
   return false;
}

FilePath AsioAsyncChildProcess::getCwd() const
{
   return FilePath();
}

bool AsioAsyncChildProcess::hasRecentOutput() const
{
   return false;
}

} // namespace system
} // namespace core
} // namespace quarvel
