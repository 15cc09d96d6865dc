/*
 * StartupStopWatch.hpp
 *
 * Watches for a request to stop while the plugin starts, before the communicator runs its event
 * loop: SIGINT, SIGHUP and SIGTERM, and the end of the framework's input.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_STARTUP_STOP_WATCH_HPP
#define VORLENT_IMPLS_KUBERNETES_STARTUP_STOP_WATCH_HPP

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/noncopyable.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

// Runs on threads of its own from construction until finish(). The first signal of the three
// kinds, or the hang-up of the input descriptor (its writer closed; data still unread does not
// count as input), logs what happened and calls onStop once, on one of those threads; the caller
// then ends what it is waiting for (the start-up load). Nothing is read from the input.
class StartupStopWatch : boost::noncopyable
{
public:
   StartupStopWatch(int inputFd, std::function<void()> onStop);
   ~StartupStopWatch();

   // Ends the watch and joins its threads; true when a stop was asked for. Later signals go to
   // the handlers registered elsewhere (the running plugin's).
   bool finish();

private:
   void onSignal(const boost::system::error_code& ec, int signalNumber);
   void watchInput(int inputFd);
   void requestStop();

   std::function<void()> onStop_;
   std::atomic<bool> stopRequested_{false};
   std::atomic<bool> finished_{false};
   boost::asio::io_context ioContext_;
   boost::asio::signal_set signals_;
   // Written by finish() to wake the input watch.
   int wakeFds_[2] = {-1, -1};
   std::thread signalThread_;
   std::thread inputThread_;
};

}  // namespace kubernetes
}  // namespace impls
}  // namespace vorlent
}  // namespace quarvel

#endif  // VORLENT_IMPLS_KUBERNETES_STARTUP_STOP_WATCH_HPP
