/*
 * PluginHeartbeatTimer.cpp
 */

#include <vorlent/plugins/PluginHeartbeatTimer.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>

namespace quarvel {
namespace vorlent {
namespace plugins {

// Converts whole seconds into the steady clock's duration and delegates; an intervalSeconds of 0
// gives a zero interval, which enabled() treats as off.
PluginHeartbeatTimer::PluginHeartbeatTimer(boost::asio::io_context& ioService,
                                           unsigned int intervalSeconds,
                                           boost::function<void()> sendCallback,
                                           boost::optional<unsigned int> maxMissedHeartbeats,
                                           boost::function<void()> missedCallback) :
   PluginHeartbeatTimer(ioService,
                        std::chrono::duration_cast<Interval>(
                           std::chrono::seconds(static_cast<int64_t>(intervalSeconds))),
                        sendCallback,
                        maxMissedHeartbeats,
                        missedCallback)
{
}

// Both last-activity times start at the clock's earliest point, so lastSent_ + interval_ lies in
// the past at the first expiry: the first heartbeat is posted, or the first miss counted, one
// interval after start().
PluginHeartbeatTimer::PluginHeartbeatTimer(boost::asio::io_context& ioService,
                                           Interval interval,
                                           boost::function<void()> sendCallback,
                                           boost::optional<unsigned int> maxMissedHeartbeats,
                                           boost::function<void()> missedCallback) :
   ioService_(ioService),
   interval_(interval),
   sendCallback_(sendCallback),
   maxMissedHeartbeats_(maxMissedHeartbeats),
   missedCallback_(missedCallback),
   missedCount_(0),
   lastSent_(std::chrono::steady_clock::time_point::min()),
   lastReceived_(std::chrono::steady_clock::time_point::min()),
   stopped_(false)
{
}

// A zero or negative interval turns everything off: start() makes no timers, and sentHeartbeat()
// and receivedHeartbeat() return at once.
bool PluginHeartbeatTimer::enabled() const
{
   return interval_ > Interval::zero();
}

void PluginHeartbeatTimer::armSendTimerWeak()
{
   armSendTimerWeak(std::chrono::steady_clock::now() + interval_);
}

// The wait holds only a weak pointer, so a pending wait does not keep this object alive;
// shared_from_this requires that the object is already owned by a boost::shared_ptr.
void PluginHeartbeatTimer::armSendTimerWeak(std::chrono::steady_clock::time_point expiry)
{
   sendTimer_->expires_at(expiry);
   sendTimer_->async_wait(boost::bind(&PluginHeartbeatTimer::onSendHeartbeatTimeoutCallback,
                                      boost::weak_ptr<PluginHeartbeatTimer>(shared_from_this()),
                                      boost::placeholders::_1));
}

void PluginHeartbeatTimer::armReceiveTimerWeak()
{
   armReceiveTimerWeak(std::chrono::steady_clock::now() + interval_);
}

void PluginHeartbeatTimer::armReceiveTimerWeak(std::chrono::steady_clock::time_point expiry)
{
   receiveTimer_->expires_at(expiry);
   receiveTimer_->async_wait(boost::bind(&PluginHeartbeatTimer::onReceiveHeartbeatTimeoutCallback,
                                         boost::weak_ptr<PluginHeartbeatTimer>(shared_from_this()),
                                         boost::placeholders::_1));
}

void PluginHeartbeatTimer::start()
{
   if (!enabled())
      return;

   sendTimer_.reset(new boost::asio::steady_timer(ioService_));
   armSendTimerWeak();

   // Without a maximum of missed heartbeats no receive timer is made, so receivedHeartbeat()
   // returns at once because receiveTimer_ stays null.
   if (maxMissedHeartbeats_)
   {
      receiveTimer_.reset(new boost::asio::steady_timer(ioService_));
      armReceiveTimerWeak();
   }
}

void PluginHeartbeatTimer::stop()
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   // stopped_ is set under the mutex and before the enabled check, so a handler that runs later
   // sees it and returns without posting; cancel() completes pending waits with operation_aborted,
   // which ends them without re-arming.
   stopped_ = true;
   if (!enabled())
      return;
   if (sendTimer_)
      sendTimer_->cancel();
   if (receiveTimer_)
      receiveTimer_->cancel();
}

void PluginHeartbeatTimer::sentHeartbeat()
{
   // Only the time is noted: the pending wait, when it expires, waits on until one interval after
   // the last write. Moving the wait at every write would cost a cancellation and a handler run.
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (!enabled() || !sendTimer_ || stopped_)
      return;
   lastSent_ = std::chrono::steady_clock::now();
}

void PluginHeartbeatTimer::receivedHeartbeat()
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (!enabled() || !receiveTimer_ || stopped_)
      return;

   // As for writes, only the time is noted. This also holds when the wait has just expired and
   // its handler has not run yet: the handler finds the heartbeat and does not count a miss.
   missedCount_ = 0;
   lastReceived_ = std::chrono::steady_clock::now();
}

void PluginHeartbeatTimer::onSendHeartbeatTimeout(const boost::system::error_code& ec)
{
   // A cancelled wait ends the cycle: the timer is not armed again.
   if (ec == boost::asio::error::operation_aborted)
      return;

   boost::lock_guard<boost::mutex> lock(mutex_);
   if (stopped_)
      return;

   // Output since the wait began puts the heartbeat off to one interval after the last output.
   const std::chrono::steady_clock::time_point due = lastSent_ + interval_;
   // Example with a 10 s interval: a wait armed at 0 s, with a write noted at 7 s, expires at 10
   // s, finds the heartbeat due at 17 s and waits on; with no write by 17 s, the heartbeat is
   // posted and the next wait ends at 27 s.
   if (due > std::chrono::steady_clock::now())
   {
      armSendTimerWeak(due);
      return;
   }

   // Posting runs the callback later from the event loop, not inside this handler while the mutex
   // is held.
   if (sendCallback_)
      boost::asio::post(ioService_, sendCallback_);

   armSendTimerWeak();
}

void PluginHeartbeatTimer::onReceiveHeartbeatTimeout(const boost::system::error_code& ec)
{
   if (ec == boost::asio::error::operation_aborted)
      return;

   boost::lock_guard<boost::mutex> lock(mutex_);
   if (stopped_ || !maxMissedHeartbeats_)
      return;

   const std::chrono::steady_clock::time_point due = lastReceived_ + interval_;
   if (due > std::chrono::steady_clock::now())
   {
      armReceiveTimerWeak(due);
      return;
   }

   ++missedCount_;
   // Each interval without a heartbeat adds one miss. With a maximum of 3 the callback is posted
   // at the third miss only, because later misses go past the count, and receivedHeartbeat()
   // resets it to 0.
   if (missedCount_ == *maxMissedHeartbeats_ && missedCallback_)
      boost::asio::post(ioService_, missedCallback_);

   armReceiveTimerWeak();
}

void PluginHeartbeatTimer::onSendHeartbeatTimeoutCallback(
   const boost::weak_ptr<PluginHeartbeatTimer>& weak,
   const boost::system::error_code& ec)
{
   // Once the last owner has released the object, lock() yields null and the completion is
   // dropped.
   if (boost::shared_ptr<PluginHeartbeatTimer> timer = weak.lock())
      timer->onSendHeartbeatTimeout(ec);
}

void PluginHeartbeatTimer::onReceiveHeartbeatTimeoutCallback(
   const boost::weak_ptr<PluginHeartbeatTimer>& weak,
   const boost::system::error_code& ec)
{
   if (boost::shared_ptr<PluginHeartbeatTimer> timer = weak.lock())
      timer->onReceiveHeartbeatTimeout(ec);
}

} // namespace plugins
} // namespace vorlent
} // namespace quarvel
