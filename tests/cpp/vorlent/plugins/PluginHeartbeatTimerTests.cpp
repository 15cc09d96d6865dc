/*
 * PluginHeartbeatTimerTests.cpp
 */

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <vorlent/plugins/PluginHeartbeatTimer.hpp>

namespace quarvel {
namespace vorlent {
namespace plugins {
namespace {

using std::chrono::milliseconds;
typedef std::chrono::steady_clock Clock;

// Records when each callback ran.
class Recorder
{
public:
   void record()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      times_.push_back(Clock::now());
      changed_.notify_all();
   }

   size_t count()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return times_.size();
   }

   std::vector<Clock::time_point> times()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return times_;
   }

   bool waitFor(size_t count, milliseconds timeout = milliseconds(5000))
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, timeout, [&] { return times_.size() >= count; });
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<Clock::time_point> times_;
};

// An event loop run by one thread for the life of the fixture.
class HeartbeatTimerTest : public ::testing::Test
{
protected:
   HeartbeatTimerTest() : work_(boost::asio::make_work_guard(ioService_)) {}

   void runLoop()
   {
      thread_ = std::thread([this] { ioService_.run(); });
   }

   void TearDown() override
   {
      work_.reset();
      ioService_.stop();
      if (thread_.joinable())
         thread_.join();
   }

   boost::shared_ptr<PluginHeartbeatTimer> makeTimer(milliseconds interval,
                                                     boost::optional<unsigned int> maxMissed = boost::none)
   {
      return boost::make_shared<PluginHeartbeatTimer>(
         ioService_,
         std::chrono::duration_cast<PluginHeartbeatTimer::Interval>(interval),
         [this] { sent_.record(); },
         maxMissed,
         [this] { missed_.record(); });
   }

   boost::asio::io_context ioService_;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
   std::thread thread_;
   Recorder sent_;
   Recorder missed_;
};

TEST_F(HeartbeatTimerTest, SendsAfterEachSilentInterval)
{
   const milliseconds interval(30);
   boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(interval);
   const Clock::time_point started = Clock::now();
   timer->start();
   runLoop();

   ASSERT_TRUE(sent_.waitFor(3));
   timer->stop();

   // A timer never fires early: each callback is posted at least one interval after the one
   // before, so the n-th runs n intervals after the start at the earliest. (Two runs can be
   // closer than an interval: the time from a posting to its run varies on a busy machine.)
   std::vector<Clock::time_point> times = sent_.times();
   for (size_t i = 0; i < times.size(); ++i)
      EXPECT_GE(times[i] - started, static_cast<int>(i + 1) * interval) << i;
}

TEST_F(HeartbeatTimerTest, OutputPostponesTheNextHeartbeat)
{
   const milliseconds interval(100);
   boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(interval);

   // Steady output every few milliseconds, then silence.
   std::vector<Clock::time_point> outputs;
   outputs.push_back(Clock::now());
   timer->start();
   runLoop();
   const Clock::time_point end = outputs.front() + milliseconds(400);
   while (Clock::now() < end)
   {
      std::this_thread::sleep_for(milliseconds(5));
      outputs.push_back(Clock::now());
      timer->sentHeartbeat();
   }
   const size_t duringOutput = sent_.count();
   ASSERT_TRUE(sent_.waitFor(duringOutput + 1));
   timer->stop();

   // A heartbeat comes only after a whole interval without output. An output that races with an
   // expiry cannot hold it back, so each heartbeat is measured from the output before that one.
   for (const Clock::time_point& heartbeat : sent_.times())
   {
      size_t before = 0;
      while (before < outputs.size() && outputs[before] <= heartbeat)
         ++before;
      ASSERT_GE(before, 1u);
      const Clock::time_point reference = outputs[before >= 2 ? before - 2 : 0];
      EXPECT_GE(heartbeat - reference, interval);
   }
}

TEST_F(HeartbeatTimerTest, IntervalZeroDoesNothing)
{
   boost::shared_ptr<PluginHeartbeatTimer> timer =
      boost::make_shared<PluginHeartbeatTimer>(ioService_, 0u, [this] { sent_.record(); }, 1u,
                                               [this] { missed_.record(); });
   timer->start();
   timer->sentHeartbeat();
   timer->receivedHeartbeat();
   timer->stop();

   // With nothing armed, the loop has no work of the timer's: a loop without a guard returns.
   boost::asio::io_context::count_type handlers = 0;
   boost::asio::io_context own;
   boost::shared_ptr<PluginHeartbeatTimer> other =
      boost::make_shared<PluginHeartbeatTimer>(own, 0u, [this] { sent_.record(); }, 1u,
                                               [this] { missed_.record(); });
   other->start();
   handlers = own.run();
   EXPECT_EQ(0u, handlers);
   EXPECT_EQ(0u, sent_.count());
   EXPECT_EQ(0u, missed_.count());
}

TEST_F(HeartbeatTimerTest, StopIsFinal)
{
   boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(milliseconds(10), 1u);
   timer->start();
   timer->stop();
   timer->sentHeartbeat();
   timer->receivedHeartbeat();

   // Even expiries that are long due do nothing once the timer is stopped.
   std::this_thread::sleep_for(milliseconds(50));
   runLoop();
   std::this_thread::sleep_for(milliseconds(50));
   EXPECT_EQ(0u, sent_.count());
   EXPECT_EQ(0u, missed_.count());
}

TEST_F(HeartbeatTimerTest, DroppedTimerEndsAtItsNextExpiry)
{
   boost::asio::io_context own;
   bool called = false;
   {
      boost::shared_ptr<PluginHeartbeatTimer> timer = boost::make_shared<PluginHeartbeatTimer>(
         own, std::chrono::duration_cast<PluginHeartbeatTimer::Interval>(milliseconds(10)),
         [&called] { called = true; }, 2u, [&called] { called = true; });
      timer->start();
   }
   // The waits hold the timer only weakly: they complete into nothing and the loop runs dry.
   own.run();
   EXPECT_FALSE(called);
}

TEST_F(HeartbeatTimerTest, MissedCallbackOncePerRunOfMisses)
{
   const milliseconds interval(10);
   boost::shared_ptr<PluginHeartbeatTimer> timer = makeTimer(interval, 3u);
   const Clock::time_point started = Clock::now();
   timer->start();
   runLoop();

   ASSERT_TRUE(missed_.waitFor(1));
   EXPECT_GE(missed_.times()[0] - started, 3 * interval);

   // The count goes on rising past the limit without another callback.
   std::this_thread::sleep_for(8 * interval);
   EXPECT_EQ(1u, missed_.count());

   // Hearing from the peer starts a new run: three more silent intervals give the next callback.
   const Clock::time_point heard = Clock::now();
   timer->receivedHeartbeat();
   ASSERT_TRUE(missed_.waitFor(2));
   EXPECT_GE(missed_.times()[1] - heard, 3 * interval);
   timer->stop();
}

TEST_F(HeartbeatTimerTest, CallbackMayCallBackIntoTimer)
{
   // A callback that re-enters the timer is posted, not called under the timer's mutex.
   boost::shared_ptr<PluginHeartbeatTimer> timer;
   std::atomic<int> calls(0);
   timer = boost::make_shared<PluginHeartbeatTimer>(
      ioService_, std::chrono::duration_cast<PluginHeartbeatTimer::Interval>(milliseconds(5)),
      [&] {
         timer->sentHeartbeat();
         if (++calls == 3)
            timer->stop();
         sent_.record();
      },
      boost::none, boost::function<void()>());
   timer->start();
   runLoop();
   ASSERT_TRUE(sent_.waitFor(3));
   std::this_thread::sleep_for(milliseconds(30));
   EXPECT_EQ(3, calls.load());
}

} // namespace
} // namespace plugins
} // namespace vorlent
} // namespace quarvel
