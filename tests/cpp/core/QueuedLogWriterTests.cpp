#include <core/QueuedLogWriter.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <core/Log.hpp>

#include "core/system/InChild.hpp"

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
      changed_.notify_all();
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

   // Waits until `count` entries have been written, for at most `timeout`.
   bool waitEntries(std::size_t count, milliseconds timeout = milliseconds(10000))
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, timeout, [&]() { return entries_.size() >= count; });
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

// A destination that reports a failure of its own through the process's log after each write,
// as the debug file does when its file system fails.
class ReportingWriter : public GateWriter
{
public:
   explicit ReportingWriter(bool open) : GateWriter(open) {}

   void log(system::LogLevel level, const std::string& message) override
   {
      GateWriter::log(level, message);
      core::log::logErrorMessage("the write of an entry failed", ERROR_LOCATION);
      std::lock_guard<std::mutex> lock(reportMutex_);
      reported_ = true;
      reportedChanged_.notify_all();
   }

   bool waitReported(milliseconds timeout)
   {
      std::unique_lock<std::mutex> lock(reportMutex_);
      return reportedChanged_.wait_for(lock, timeout, [this]() { return reported_; });
   }

private:
   std::mutex reportMutex_;
   std::condition_variable reportedChanged_;
   bool reported_ = false;
};

// Lets the write of the destination go on once the program's statics are being destroyed: made
// before the program runs, it is destroyed after every static made while it runs, the process's
// list of log writers among them.
struct ReleaseAtExit
{
   ~ReleaseAtExit()
   {
      if (s_pWriter == nullptr)
         return;
      s_pWriter->open();
      s_pWriter->waitReported(milliseconds(10000));
   }

   static ReportingWriter* s_pWriter;
};

ReportingWriter* ReleaseAtExit::s_pWriter = nullptr;
ReleaseAtExit s_releaseAtExit;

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
   auto other = boost::make_shared<GateWriter>();
   queue.addWriter(writer);
   queue.addWriter(other);

   queue.log(system::InfoLevel, "taken");
   ASSERT_TRUE(writer->waitEntered(1));  // the writer thread now hangs in the destination

   // The other destination keeps up: each entry is written to it before the next comes.
   const Clock::time_point start = Clock::now();
   std::size_t logged = 1;
   auto logAndWaitForTheOther = [&](system::LogLevel level, const char* text) {
      queue.log(level, text);
      return other->waitEntries(++logged);
   };
   for (const char* text : {"q1", "q2", "q3"})
      ASSERT_TRUE(logAndWaitForTheOther(system::WarningLevel, text));
   ASSERT_TRUE(logAndWaitForTheOther(system::InfoLevel, "lost 1"));
   ASSERT_TRUE(logAndWaitForTheOther(system::DebugLevel, "lost 2"));
   // waits its few milliseconds, then is dropped too
   ASSERT_TRUE(logAndWaitForTheOther(system::ErrorLevel, "lost 3"));
   EXPECT_LT(since(start), milliseconds(10000));
   EXPECT_EQ(3u, queue.droppedCount());

   // The count is written when the queue has drained (and before the next entry taken, when
   // one comes first; see below).
   writer->open();
   ASSERT_TRUE(queue.stop(std::chrono::seconds(10)));
   EXPECT_EQ((std::vector<std::string>{"taken", "q1", "q2", "q3", "WARNING 3 log entries dropped"}),
             writer->entries());
   // The queue of the destination that kept up had room for all of them.
   EXPECT_EQ((std::vector<std::string>{"taken", "q1", "q2", "q3", "lost 1", "lost 2", "lost 3"}),
             other->entries());
}

TEST(QueuedLogWriterTest, ADestinationThatBlocksHoldsBackNoOther)
{
   // A hung syslog daemon first, standard error and the debug file after it.
   QueuedLogWriter queue;
   auto hung = boost::make_shared<GateWriter>(false);
   auto stderrWriter = boost::make_shared<GateWriter>();
   auto file = boost::make_shared<GateWriter>();
   queue.addWriter(hung);
   queue.addWriter(stderrWriter);
   queue.addWriter(file);

   const std::vector<std::string> expected{"starting", "refused: 401 Unauthorized", "exiting"};
   for (const std::string& entry : expected)
      queue.log(system::ErrorLevel, entry);
   ASSERT_TRUE(stderrWriter->waitEntries(expected.size())) << testing::PrintToString(stderrWriter->entries());
   ASSERT_TRUE(file->waitEntries(expected.size()));
   EXPECT_EQ(expected, stderrWriter->entries());
   EXPECT_EQ(expected, file->entries());

   const Clock::time_point start = Clock::now();
   EXPECT_FALSE(queue.flush(milliseconds(20)));
   EXPECT_FALSE(queue.stop(milliseconds(50)));
   EXPECT_LT(since(start), milliseconds(10000));
   hung->open();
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
   auto other = boost::make_shared<GateWriter>();
   std::vector<std::string> otherAtTheStop;
   {
      QueuedLogWriter queue;
      queue.addWriter(writer);
      queue.addWriter(other);
      queue.log(system::ErrorLevel, "hangs");
      queue.log(system::ErrorLevel, "never written");
      ASSERT_TRUE(writer->waitEntered(1));

      const Clock::time_point start = Clock::now();
      EXPECT_FALSE(queue.flush(milliseconds(20)));
      EXPECT_FALSE(queue.stop(milliseconds(50)));
      queue.log(system::ErrorLevel, "after the stop");
      EXPECT_LT(since(start), milliseconds(10000));
      otherAtTheStop = other->entries();
   }  // the destructor does not wait for the hung thread either

   // The thread that was given up writes nothing more once its write returns: neither the next
   // entry to its own destination nor the entry it held to any other.
   writer->open();
   ASSERT_TRUE(writer->waitEntries(1));
   EXPECT_FALSE(other->waitEntries(otherAtTheStop.size() + 1, milliseconds(300)))
      << testing::PrintToString(other->entries());
   EXPECT_FALSE(writer->waitEntries(2, milliseconds(50)));
   EXPECT_EQ(std::vector<std::string>{"hangs"}, writer->entries());
   EXPECT_EQ(otherAtTheStop, other->entries());
}

TEST(QueuedLogWriterDeathTest, AWriterGivenUpAtTheStopTouchesNothingDestroyedWhenReleasedAtExit)
{
   // The writer thread is given up at the stop; its write returns while the program's statics
   // are destroyed, and its destination then logs through the process's log.
   EXPECT_EXIT(system::inChild([] {
                  auto queue = boost::make_shared<QueuedLogWriter>();
                  system::addLogWriter(queue);
                  auto writer = boost::make_shared<ReportingWriter>(false);
                  queue->addWriter(writer);
                  ReleaseAtExit::s_pWriter = writer.get();
                  queue->log(system::ErrorLevel, "hangs");
                  if (!writer->waitEntered(1) || queue->stop(milliseconds(20)))
                     ::_exit(2);
                  std::exit(0);
               }),
               testing::ExitedWithCode(0), "");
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

TEST(QueuedLogWriterTest, EntryLoggedByADestinationGoesStraightToItAndIsQueuedForTheOthers)
{
   // Two destinations that report a failure of their own through the log for every entry they
   // write: such an entry must neither wait for the writer thread (which is itself) nor come
   // back for ever, to the destination itself or between the two.
   class FailingWriter : public GateWriter
   {
   public:
      FailingWriter(QueuedLogWriter* queue, const std::string& name) : queue_(queue), name_(name) {}
      void log(system::LogLevel level, const std::string& message) override
      {
         GateWriter::log(level, message);
         queue_->log(system::ErrorLevel, name_ + " failed: " + message);
      }

   private:
      QueuedLogWriter* queue_;
      std::string name_;
   };

   QueuedLogWriter queue(limits(1, milliseconds(10000)));
   auto first = boost::make_shared<FailingWriter>(&queue, "first");
   auto second = boost::make_shared<FailingWriter>(&queue, "second");
   auto recorder = boost::make_shared<GateWriter>();
   queue.addWriter(first);
   queue.addWriter(second);
   queue.addWriter(recorder);
   queue.log(system::InfoLevel, "outer");
   ASSERT_TRUE(first->waitEntries(3));
   ASSERT_TRUE(second->waitEntries(3));
   ASSERT_TRUE(recorder->waitEntries(3));
   // every report is queued now, and written when the flush returns
   ASSERT_TRUE(queue.flush(std::chrono::seconds(10)));

   std::vector<std::string> recorded = recorder->entries();
   ASSERT_EQ(3u, recorded.size());
   EXPECT_EQ("outer", recorded[0]);
   std::sort(recorded.begin() + 1, recorded.end());
   EXPECT_EQ((std::vector<std::string>{"outer", "first failed: outer", "second failed: outer"}), recorded);
   // Each failing destination got its own report at once and the other's through its queue;
   // what each logged while it wrote a report went nowhere.
   EXPECT_EQ((std::vector<std::string>{"outer", "first failed: outer", "second failed: outer"}),
             first->entries());
   EXPECT_EQ((std::vector<std::string>{"outer", "second failed: outer", "first failed: outer"}),
             second->entries());
   EXPECT_EQ(4u, queue.droppedCount());
}

}  // namespace
}  // namespace core
}  // namespace quarvel
