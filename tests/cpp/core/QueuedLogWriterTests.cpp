#include <core/QueuedLogWriter.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

namespace quarvel {
namespace core {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A destination that records its entries and, while its gate is shut, blocks inside log() as a
// hung syslog daemon or a full pipe does.
class GateWriter : public LogWriter
{
public:
   explicit GateWriter(bool open = true) : open_(open) {}

   void log(system::LogLevel, const std::string& message) override
   {
      std::unique_lock<std::mutex> lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [this]() { return open_; });
      entries_.push_back(message);
   }

   void log(const std::string&, system::LogLevel level, const std::string& message) override
   {
      log(level, message);
   }

   void open()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
      changed_.notify_all();
   }

   // Waits until `count` entries have come into log(), written or not.
   bool waitEntered(int count)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, std::chrono::seconds(10), [&]() { return entered_ >= count; });
   }

   std::vector<std::string> entries()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return entries_;
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   bool open_;
   int entered_ = 0;
   std::vector<std::string> entries_;
};

QueuedLogWriter::Limits limits(std::size_t maxEntries, milliseconds errorWait)
{
   QueuedLogWriter::Limits result;
   result.maxEntries = maxEntries;
   result.errorWait = errorWait;
   return result;
}

milliseconds since(Clock::time_point start)
{
   return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST(QueuedLogWriterTest, WritesEveryEntryInOrderToEveryDestination)
{
   QueuedLogWriter queue;
   auto first = boost::make_shared<GateWriter>();
   auto second = boost::make_shared<GateWriter>();
   queue.addWriter(first);
   queue.addWriter(second);

   std::vector<std::string> expected;
   for (int i = 0; i < 200; ++i)
   {
      expected.push_back("entry " + std::to_string(i));
      queue.log(i % 2 ? system::DebugLevel : system::ErrorLevel, expected.back());
   }
   ASSERT_TRUE(queue.flush(std::chrono::seconds(10)));
   EXPECT_EQ(expected, first->entries());
   EXPECT_EQ(expected, second->entries());
   EXPECT_EQ(0u, queue.droppedCount());
}

TEST(QueuedLogWriterTest, FullQueueDropsAndCountsWithoutBlockingTheCaller)
{
   QueuedLogWriter queue(limits(3, milliseconds(5)));
   auto writer = boost::make_shared<GateWriter>(false);
   queue.addWriter(writer);

   queue.log(system::InfoLevel, "taken");
   ASSERT_TRUE(writer->waitEntered(1));  // the writer thread now hangs in the destination

   const Clock::time_point start = Clock::now();
   for (const char* text : {"q1", "q2", "q3"})
      queue.log(system::WarningLevel, text);
   queue.log(system::InfoLevel, "lost 1");
   queue.log(system::DebugLevel, "lost 2");
   queue.log(system::ErrorLevel, "lost 3");  // waits its few milliseconds, then is dropped too
   EXPECT_LT(since(start), milliseconds(1000));
   EXPECT_EQ(3u, queue.droppedCount());

   // The count is written when the queue has drained (and before the next entry taken, when
   // one comes first; see below).
   writer->open();
   ASSERT_TRUE(queue.stop(std::chrono::seconds(10)));
   EXPECT_EQ((std::vector<std::string>{"taken", "q1", "q2", "q3", "WARNING 3 log entries dropped"}),
             writer->entries());
}

TEST(QueuedLogWriterTest, ErrorEntryWaitsBrieflyForRoom)
{
   QueuedLogWriter queue(limits(1, milliseconds(10000)));
   auto writer = boost::make_shared<GateWriter>(false);
   queue.addWriter(writer);
   queue.log(system::InfoLevel, "taken");
   ASSERT_TRUE(writer->waitEntered(1));
   queue.log(system::InfoLevel, "queued");

   queue.log(system::WarningLevel, "warning: no wait");
   EXPECT_EQ(1u, queue.droppedCount());

   std::thread opener([&writer]() {
      std::this_thread::sleep_for(milliseconds(20));
      writer->open();
   });
   queue.log(system::ErrorLevel, "error: waits for room");
   opener.join();
   ASSERT_TRUE(queue.flush(std::chrono::seconds(10)));
   EXPECT_EQ(1u, queue.droppedCount());
   EXPECT_EQ((std::vector<std::string>{"taken", "queued", QueuedLogWriter::droppedEntriesMessage(1),
                                       "error: waits for room"}),
             writer->entries());
}

TEST(QueuedLogWriterTest, StopIsBoundedWhenADestinationBlocksForEver)
{
   auto writer = boost::make_shared<GateWriter>(false);
   {
      QueuedLogWriter queue;
      queue.addWriter(writer);
      queue.log(system::ErrorLevel, "hangs");
      queue.log(system::ErrorLevel, "never written");
      ASSERT_TRUE(writer->waitEntered(1));

      const Clock::time_point start = Clock::now();
      EXPECT_FALSE(queue.flush(milliseconds(20)));
      EXPECT_FALSE(queue.stop(milliseconds(50)));
      queue.log(system::ErrorLevel, "after the stop");
      EXPECT_LT(since(start), milliseconds(1000));
   }  // the destructor does not wait for the hung thread either

   // The thread that was left behind writes nothing more once its write returns.
   writer->open();
   std::this_thread::sleep_for(milliseconds(20));
   EXPECT_EQ(std::vector<std::string>{"hangs"}, writer->entries());
}

TEST(QueuedLogWriterTest, StopWritesWhatIsQueued)
{
   // a destination slower than the logger: entries pile up, and stop writes them all
   class SlowWriter : public GateWriter
   {
   public:
      void log(system::LogLevel level, const std::string& message) override
      {
         std::this_thread::sleep_for(milliseconds(1));
         GateWriter::log(level, message);
      }
   };
   auto writer = boost::make_shared<SlowWriter>();
   QueuedLogWriter queue;
   queue.addWriter(writer);
   for (int i = 0; i < 20; ++i)
      queue.log(system::InfoLevel, std::to_string(i));
   EXPECT_TRUE(queue.stop(std::chrono::seconds(10)));
   EXPECT_EQ(20u, writer->entries().size());
}

TEST(QueuedLogWriterTest, EntryLoggedByADestinationGoesStraightToTheDestinations)
{
   // A destination that reports a failure of its own through the log while it writes: the entry
   // must neither wait for the writer thread (which is itself) nor come back to it for ever.
   class FailingWriter : public LogWriter
   {
   public:
      explicit FailingWriter(QueuedLogWriter* queue) : queue_(queue) {}
      void log(system::LogLevel, const std::string& message) override
      {
         if (message == "outer")
            queue_->log(system::ErrorLevel, "failure of the destination");
      }
      void log(const std::string&, system::LogLevel level, const std::string& message) override
      {
         log(level, message);
      }

   private:
      QueuedLogWriter* queue_;
   };

   QueuedLogWriter queue(limits(1, milliseconds(10000)));
   queue.addWriter(boost::make_shared<FailingWriter>(&queue));
   auto recorder = boost::make_shared<GateWriter>();
   queue.addWriter(recorder);
   queue.log(system::InfoLevel, "outer");
   ASSERT_TRUE(queue.flush(std::chrono::seconds(10)));
   EXPECT_EQ((std::vector<std::string>{"failure of the destination", "outer"}), recorder->entries());
}

}  // namespace
}  // namespace core
}  // namespace quarvel
