/*
 * QueuedLogWriter.cpp
 */

#include <core/QueuedLogWriter.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quarvel {
namespace core {

struct QueuedLogWriter::State
{
   struct Entry
   {
      system::LogLevel level;
      std::string message;
   };

   explicit State(const Limits& limits) : limits(limits) {}

   const Limits limits;

   std::mutex mutex;
   // the writer thread waits here for entries, and for the stop
   std::condition_variable wake;
   // error entries wait here for room
   std::condition_variable room;
   // flush and stop wait here for entries written and for the thread's end
   std::condition_variable written;

   std::deque<Entry> queue;
   std::size_t bytes = 0;
   // entries ever queued, and entries ever taken out and written
   std::uint64_t queued = 0;
   std::uint64_t done = 0;
   // entries dropped whose count has not been queued yet, and all entries ever dropped
   std::uint64_t dropped = 0;
   std::uint64_t droppedTotal = 0;

   std::vector<boost::shared_ptr<LogWriter> > writers;

   // the writer thread runs; without it entries go straight to the writers
   bool threadRunning = false;
   // no entry is taken any more
   bool stopping = false;
   // the thread has left its loop
   bool finished = false;
   // the thread was given up on while it wrote: it writes nothing more
   bool abandoned = false;

   bool hasRoom(std::size_t size) const
   {
      if (queue.size() >= limits.maxEntries)
         return false;
      return queue.empty() || bytes + size <= limits.maxBytes;
   }

   void push(system::LogLevel level, std::string message)
   {
      bytes += message.size();
      queue.push_back(Entry{level, std::move(message)});
      ++queued;
   }

   void drop()
   {
      ++dropped;
      ++droppedTotal;
   }

   std::vector<boost::shared_ptr<LogWriter> > writersCopy()
   {
      std::lock_guard<std::mutex> lock(mutex);
      return writers;
   }
};

namespace {

// The state whose writer thread this thread is, if it is one.
thread_local const void* t_writerOf = nullptr;

void writeTo(const std::vector<boost::shared_ptr<LogWriter> >& writers,
             system::LogLevel level,
             const std::string& message)
{
   for (const auto& writer : writers)
   {
      // a destination's failure is its own; the others still get the entry
      try
      {
         writer->log(level, message);
      }
      catch (...)
      {
      }
   }
}

}  // anonymous namespace

QueuedLogWriter::QueuedLogWriter() : QueuedLogWriter(Limits())
{
}

QueuedLogWriter::QueuedLogWriter(const Limits& limits) : state_(std::make_shared<State>(limits))
{
   std::shared_ptr<State> state = state_;
   try
   {
      // the thread holds the state, the destinations with it, for as long as it runs, which
      // may be longer than this writer when a destination blocks
      std::thread thread([state]() { run(state); });
      state_->threadRunning = true;
      thread.detach();
   }
   catch (const std::system_error&)
   {
      // no thread to be had: entries go straight to the destinations
   }
}

QueuedLogWriter::~QueuedLogWriter()
{
   stop(std::chrono::seconds(1));
}

void QueuedLogWriter::addWriter(boost::shared_ptr<LogWriter> writer)
{
   if (!writer)
      return;
   std::lock_guard<std::mutex> lock(state_->mutex);
   state_->writers.push_back(std::move(writer));
}

std::string QueuedLogWriter::droppedEntriesMessage(std::uint64_t count)
{
   return "WARNING " + std::to_string(count) + " log entries dropped";
}

void QueuedLogWriter::log(system::LogLevel level, const std::string& message)
{
   State& state = *state_;
   if (t_writerOf == &state)
   {
      writeTo(state.writersCopy(), level, message);
      return;
   }

   std::unique_lock<std::mutex> lock(state.mutex);
   if (!state.threadRunning && !state.stopping)
   {
      std::vector<boost::shared_ptr<LogWriter> > writers = state.writers;
      lock.unlock();
      writeTo(writers, level, message);
      return;
   }
   if (state.stopping)
   {
      state.drop();
      return;
   }

   if (!state.hasRoom(message.size()))
   {
      if (level == system::ErrorLevel && state.limits.errorWait.count() > 0)
      {
         state.room.wait_for(lock, state.limits.errorWait, [&state, &message]() {
            return state.stopping || state.hasRoom(message.size());
         });
      }
      if (state.stopping || !state.hasRoom(message.size()))
      {
         state.drop();
         return;
      }
   }

   // the count of the entries lost stands where they went missing
   if (state.dropped > 0)
   {
      state.push(system::WarningLevel, droppedEntriesMessage(state.dropped));
      state.dropped = 0;
   }
   state.push(level, message);
   state.wake.notify_one();
}

void QueuedLogWriter::log(const std::string&, system::LogLevel level, const std::string& message)
{
   log(level, message);
}

void QueuedLogWriter::setLogToStderr(bool logToStderr)
{
   for (const auto& writer : state_->writersCopy())
      writer->setLogToStderr(logToStderr);
}

bool QueuedLogWriter::flush(std::chrono::milliseconds timeout)
{
   State& state = *state_;
   std::unique_lock<std::mutex> lock(state.mutex);
   const std::uint64_t target = state.queued;
   return state.written.wait_for(lock, timeout, [&state, target]() {
      return state.done >= target || state.finished;
   }) && state.done >= target;
}

bool QueuedLogWriter::stop(std::chrono::milliseconds timeout)
{
   State& state = *state_;
   std::unique_lock<std::mutex> lock(state.mutex);
   if (!state.threadRunning)
   {
      state.stopping = true;
      return state.queue.empty();
   }
   state.stopping = true;
   state.wake.notify_all();
   state.room.notify_all();
   const bool finished =
      state.written.wait_for(lock, timeout, [&state]() { return state.finished; });
   if (!finished)
   {
      // the thread is inside a destination that does not return: it is left to it
      state.abandoned = true;
      state.queue.clear();
      state.bytes = 0;
   }
   state.threadRunning = false;
   return finished;
}

std::uint64_t QueuedLogWriter::droppedCount() const
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   return state_->droppedTotal;
}

void QueuedLogWriter::run(const std::shared_ptr<State>& pState)
{
   State& state = *pState;
   t_writerOf = &state;

   std::unique_lock<std::mutex> lock(state.mutex);
   for (;;)
   {
      state.wake.wait(lock, [&state]() {
         return !state.queue.empty() || state.dropped > 0 || state.stopping;
      });
      if (state.abandoned)
         break;

      State::Entry entry;
      if (!state.queue.empty())
      {
         entry = std::move(state.queue.front());
         state.queue.pop_front();
         state.bytes -= entry.message.size();
         state.room.notify_all();
      }
      else if (state.dropped > 0)
      {
         // the queue has drained: the count of what it could not take goes out now
         entry = State::Entry{system::WarningLevel, droppedEntriesMessage(state.dropped)};
         state.dropped = 0;
         ++state.queued;
      }
      else
      {
         break;  // stopping, and nothing is left
      }

      std::vector<boost::shared_ptr<LogWriter> > writers = state.writers;
      lock.unlock();
      writeTo(writers, entry.level, entry.message);
      writers.clear();
      lock.lock();
      if (state.abandoned)
         break;
      ++state.done;
      state.written.notify_all();
   }
   state.finished = true;
   state.written.notify_all();
}

}  // namespace core
}  // namespace quarvel
