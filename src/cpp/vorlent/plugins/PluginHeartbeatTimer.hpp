/*
 * PluginHeartbeatTimer.hpp
 *
 * Schedules heartbeats on the shared event loop: the send side asks its owner to send a heartbeat
 * whenever the channel has been silent for one interval; the optional receive side counts
 * intervals without a heartbeat from the peer.
 */

#ifndef VORLENT_PLUGINS_PLUGIN_HEARTBEAT_TIMER_HPP
#define VORLENT_PLUGINS_PLUGIN_HEARTBEAT_TIMER_HPP

#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

namespace quarvel {
namespace vorlent {
namespace plugins {

class PluginHeartbeatTimer : public boost::enable_shared_from_this<PluginHeartbeatTimer>
{
public:
   typedef std::chrono::steady_clock::duration Interval;

   // intervalSeconds of 0 switches the whole timer off.
   PluginHeartbeatTimer(boost::asio::io_context& ioService,
                        unsigned int intervalSeconds,
                        boost::function<void()> sendCallback,
                        boost::optional<unsigned int> maxMissedHeartbeats,
                        boost::function<void()> missedCallback);

   // The same with an interval of any length; a zero or negative interval switches the timer off.
   PluginHeartbeatTimer(boost::asio::io_context& ioService,
                        Interval interval,
                        boost::function<void()> sendCallback,
                        boost::optional<unsigned int> maxMissedHeartbeats,
                        boost::function<void()> missedCallback);

   // Creates and arms the timers. Called once, before any of the timer's waits can complete.
   void start();

   // Final: no callback is posted afterwards (callbacks already posted still run).
   void stop();

   // The owner has just written to the peer: the next heartbeat is due one interval from now.
   void sentHeartbeat();

   // The owner has just heard from the peer: the missed count restarts at 0.
   void receivedHeartbeat();

private:
   bool enabled() const;
   void armSendTimerWeak();
   void armSendTimerWeak(std::chrono::steady_clock::time_point expiry);
   void armReceiveTimerWeak();
   void armReceiveTimerWeak(std::chrono::steady_clock::time_point expiry);

   void onSendHeartbeatTimeout(const boost::system::error_code& ec);
   void onReceiveHeartbeatTimeout(const boost::system::error_code& ec);

   static void onSendHeartbeatTimeoutCallback(const boost::weak_ptr<PluginHeartbeatTimer>& weak,
                                              const boost::system::error_code& ec);
   static void onReceiveHeartbeatTimeoutCallback(const boost::weak_ptr<PluginHeartbeatTimer>& weak,
                                                 const boost::system::error_code& ec);

   boost::asio::io_context& ioService_;
   Interval interval_;
   boost::function<void()> sendCallback_;
   boost::optional<unsigned int> maxMissedHeartbeats_;
   boost::function<void()> missedCallback_;

   uint32_t missedCount_;
   // When the owner last wrote to the peer, and last heard from it.
   std::chrono::steady_clock::time_point lastSent_;
   std::chrono::steady_clock::time_point lastReceived_;
   boost::shared_ptr<boost::asio::steady_timer> sendTimer_;
   boost::shared_ptr<boost::asio::steady_timer> receiveTimer_;
   bool stopped_;
   boost::mutex mutex_;
};

} // namespace plugins
} // namespace vorlent
} // namespace quarvel

#endif
