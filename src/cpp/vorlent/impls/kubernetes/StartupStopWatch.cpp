/*
 * StartupStopWatch.cpp
 */

#include <vorlent/impls/kubernetes/StartupStopWatch.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <core/Log.hpp>
#include <core/SafeConvert.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

StartupStopWatch::StartupStopWatch(int inputFd, std::function<void()> onStop)
   : onStop_(std::move(onStop)), signals_(ioContext_, SIGINT, SIGHUP, SIGTERM)
{
   // The wait is armed before the thread starts, so that ioContext_.run() has work to wait on and
   // does not return at once.
   signals_.async_wait([this](const boost::system::error_code& ec, int signalNumber) {
      onSignal(ec, signalNumber);
   });
   signalThread_ = std::thread([this]() { ioContext_.run(); });

   // Only with the wake pipe can finish() end a blocked poll, so the input is watched only when
   // the pipe was made.
   if (::pipe2(wakeFds_, O_CLOEXEC) == 0)
      inputThread_ = std::thread([this, inputFd]() { watchInput(inputFd); });
}

StartupStopWatch::~StartupStopWatch()
{
   finish();
}

bool StartupStopWatch::finish()
{
   // The exchange lets the teardown run once, from finish() or the destructor; later calls only
   // report whether a stop was asked for.
   if (!finished_.exchange(true))
   {
      boost::system::error_code ignored;
      // Cancelling hands onSignal an error, which it ignores; stopping the context ends run(), so
      // the join returns.
      signals_.cancel(ignored);
      ioContext_.stop();
      if (signalThread_.joinable())
         signalThread_.join();
      // Clearing the set lets later signals reach the handlers registered elsewhere.
      signals_.clear(ignored);

      // One byte makes the watch's poll report the wake descriptor, and the thread returns; the
      // write is retried when a signal interrupts it.
      if (wakeFds_[1] >= 0)
      {
         char byte = 0;
         while (::write(wakeFds_[1], &byte, 1) < 0 && errno == EINTR)
         {
         }
      }
      if (inputThread_.joinable())
         inputThread_.join();
      // Closed only after the join, so the watch never polls a closed descriptor.
      for (int& fd : wakeFds_)
      {
         if (fd >= 0)
            ::close(fd);
         fd = -1;
      }
   }
   return stopRequested_.load();
}

void StartupStopWatch::onSignal(const boost::system::error_code& ec, int signalNumber)
{
   // A cancelled wait, from finish(), is not a request to stop.
   if (ec)
      return;
   requestStop();
   core::log::logInfoMessage("Received signal " + core::safe_convert::numberToString(signalNumber, true));
}

void StartupStopWatch::watchInput(int inputFd)
{
   // Only the hang-up is asked for on the input, not POLLIN, so data still unread does not wake
   // the poll.
   pollfd fds[2] = {{inputFd, POLLRDHUP, 0}, {wakeFds_[0], POLLIN, 0}};
   for (;;)
   {
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR)
         continue;
      // Any event on the wake descriptor, or an invalid input descriptor, ends the watch without
      // asking for a stop.
      if (ready < 0 || fds[1].revents != 0 || (fds[0].revents & POLLNVAL))
         return;
      if (fds[0].revents & (POLLHUP | POLLRDHUP | POLLERR))
      {
         requestStop();
         core::log::logErrorMessage("The framework's input ended while the plugin was starting",
                                    ERROR_LOCATION);
         core::log::logErrorMessage(
            "Received fatal error while attempting to communicate with Job Vorlent Framework.",
            ERROR_LOCATION);
         return;
      }
   }
}

void StartupStopWatch::requestStop()
{
   // The exchange lets only the first of the two threads call onStop_.
   if (!stopRequested_.exchange(true) && onStop_)
      onStop_();
}

}  // namespace kubernetes
}  // namespace impls
}  // namespace vorlent
}  // namespace quarvel
