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

struct QueuedLogWriter::Entry
{
   system::LogLevel level;
   // shared by the queues of all destinations
   std::shared_ptr<const std::string> message;
   // logged by a destination while it wrote
   bool fromDestination;
};

// One destination with its own queue and its own thread, so that it holds back no other.
struct QueuedLogWriter::Lane
{
   explicit Lane(boost::shared_ptr<LogWriter> writer) : writer(std::move(writer)) {}

   const boost::shared_ptr<LogWriter> writer;
   // the thread waits here for entries, and for the stop
   std::condition_variable wake;
   std::deque<Entry> queue;
   std::size_t bytes = 0;
   // entries ever queued, and entries ever taken out and written
   std::uint64_t queued = 0;
   std::uint64_t done = 0;
   // entries dropped whose count has not been queued yet
   std::uint64_t dropped = 0;

   std::thread thread;
   // the thread runs, neither joined nor given up; without one, entries go straight to the writer
   bool threadRunning = false;
   // the thread has left its loop
   bool finished = false;
   // the thread was given up on while it wrote: it writes nothing more
   bool abandoned = false;

   bool hasRoom(std::size_t size, const Limits& limits) const
   {
      if (queue.size() >= limits.maxEntries)
         return false;
      return queue.empty() || bytes + size <= limits.maxBytes;
   }

   void push(const Entry& entry)
   {
      // the count of the entries lost stands where they went missing
      if (dropped > 0)
      {
         pushOne(droppedEntry());
         dropped = 0;
      }
      pushOne(entry);
      wake.notify_one();
   }

   void pushOne(const Entry& entry)
   {
      bytes += entry.message->size();
      queue.push_back(entry);
      ++queued;
   }

   Entry droppedEntry() const
   {
      return Entry{system::WarningLevel,
                   std::make_shared<const std::string>(droppedEntriesMessage(dropped)),
                   false};
   }
};

struct QueuedLogWriter::State
{
   explicit State(const Limits& limits) : limits(limits) {}

   const Limits limits;

   // guards everything here and in the lanes
   std::mutex mutex;
   // error entries wait here for room
   std::condition_variable room;
   // flush and stop wait here for entries written and for the threads' ends
   std::condition_variable written;

   // A lane keeps its address for as long as the state lives.
   std::vector<std::unique_ptr<Lane> > lanes;
   // the entries that at least one destination lost
   std::uint64_t droppedTotal = 0;
   // no entry is taken any more
   bool stopping = false;
};

namespace {

// The state whose writer thread this thread is, if it is one, and the lane it serves.
thread_local const void* t_writerOf = nullptr;
thread_local void* t_lane = nullptr;
// The thread is writing an entry that a destination logged: what it logs now goes nowhere, so
// that destinations that log while they write can neither recurse nor feed each other for ever.
thread_local bool t_relaying = false;

void writeTo(LogWriter& writer, system::LogLevel level, const std::string& message)
{
   // a destination's failure is its own
   try
   {
      writer.log(level, message);
   }
   catch (...)
   {
   }
}

// A state whose thread was given up on lives as long as the process: that thread, should its
// write return, even while the program's statics are being destroyed, then only finds its own
// state, and it never destroys a destination.
void keepForever(const std::shared_ptr<void>& state)
{
   static std::mutex* const s_mutex = new std::mutex();
   static std::vector<std::shared_ptr<void> >* const s_kept = new std::vector<std::shared_ptr<void> >();
   std::lock_guard<std::mutex> lock(*s_mutex);
   s_kept->push_back(state);
}

}  // anonymous namespace

QueuedLogWriter::QueuedLogWriter() : QueuedLogWriter(Limits())
{
}

QueuedLogWriter::QueuedLogWriter(const Limits& limits) : state_(std::make_shared<State>(limits))
{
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
   state_->lanes.push_back(std::unique_ptr<Lane>(new Lane(std::move(writer))));
   Lane* lane = state_->lanes.back().get();
   if (state_->stopping)
      return;
   try
   {
      // the thread holds the state, the destinations with it, for as long as it runs, which
      // may be longer than this writer when its destination blocks
      std::shared_ptr<State> state = state_;
      lane->thread = std::thread([state, lane]() { run(state, lane); });
      lane->threadRunning = true;
   }
   catch (const std::system_error&)
   {
      // no thread to be had: entries go straight to the destination
   }
}

std::string QueuedLogWriter::droppedEntriesMessage(std::uint64_t count)
{
   return "WARNING " + std::to_string(count) + " log entries dropped";
}

void QueuedLogWriter::log(system::LogLevel level, const std::string& message)
{
   State& state = *state_;
   Lane* ownLane = nullptr;
   if (t_writerOf == &state)
   {
      if (t_relaying)
      {
         std::lock_guard<std::mutex> lock(state.mutex);
         ++state.droppedTotal;
         return;
      }
      ownLane = static_cast<Lane*>(t_lane);
   }

   const Entry entry{level, std::make_shared<const std::string>(message), ownLane != nullptr};
   std::vector<Lane*> full;
   // a destination that logs while it writes (a failure of its own) gets the entry at once: its
   // thread must not wait for itself
   boost::shared_ptr<LogWriter> ownWriter;
   // destinations without a thread of their own
   std::vector<boost::shared_ptr<LogWriter> > direct;
   {
      std::unique_lock<std::mutex> lock(state.mutex);
      if (state.stopping && !ownLane)
      {
         ++state.droppedTotal;
         return;
      }
      if (ownLane && !ownLane->abandoned)
         ownWriter = ownLane->writer;
      for (const auto& lane : state.lanes)
      {
         if (lane.get() == ownLane)
            continue;
         if (!lane->threadRunning)
         {
            // given up or ended at the stop, or never had a thread
            if (!state.stopping)
               direct.push_back(lane->writer);
            continue;
         }
         if (state.stopping)
            full.push_back(lane.get());
         else if (lane->hasRoom(message.size(), state.limits))
            lane->push(entry);
         else
            full.push_back(lane.get());
      }

      if (!full.empty() && !state.stopping && level == system::ErrorLevel &&
          state.limits.errorWait.count() > 0)
      {
         auto roomInAll = [&state, &full, &message]() {
            if (state.stopping)
               return true;
            for (Lane* lane : full)
            {
               if (lane->threadRunning && !lane->hasRoom(message.size(), state.limits))
                  return false;
            }
            return true;
         };
         state.room.wait_for(lock, state.limits.errorWait, roomInAll);
         for (auto it = full.begin(); it != full.end();)
         {
            Lane* lane = *it;
            if (!state.stopping && lane->threadRunning && lane->hasRoom(message.size(), state.limits))
            {
               lane->push(entry);
               it = full.erase(it);
            }
            else
            {
               ++it;
            }
         }
      }

      if (!full.empty())
      {
         for (Lane* lane : full)
            ++lane->dropped;
         ++state.droppedTotal;
      }
   }

   if (ownWriter)
   {
      t_relaying = true;
      writeTo(*ownWriter, level, message);
      t_relaying = false;
   }
   for (const auto& writer : direct)
      writeTo(*writer, level, message);
}

void QueuedLogWriter::log(const std::string&, system::LogLevel level, const std::string& message)
{
   log(level, message);
}

void QueuedLogWriter::setLogToStderr(bool logToStderr)
{
   std::vector<boost::shared_ptr<LogWriter> > writers;
   {
      std::lock_guard<std::mutex> lock(state_->mutex);
      for (const auto& lane : state_->lanes)
         writers.push_back(lane->writer);
   }
   for (const auto& writer : writers)
      writer->setLogToStderr(logToStderr);
}

bool QueuedLogWriter::flush(std::chrono::milliseconds timeout)
{
   State& state = *state_;
   std::unique_lock<std::mutex> lock(state.mutex);
   std::vector<std::pair<Lane*, std::uint64_t> > targets;
   for (const auto& lane : state.lanes)
   {
      if (lane->threadRunning)
         targets.emplace_back(lane.get(), lane->queued);
   }
   auto allWritten = [&targets]() {
      for (const auto& target : targets)
      {
         if (target.first->done < target.second)
            return false;
      }
      return true;
   };
   // each destination is waited for at the same time: the bound is each one's
   state.written.wait_for(lock, timeout, [&targets, &allWritten]() {
      for (const auto& target : targets)
      {
         if (target.first->done < target.second && !target.first->finished && !target.first->abandoned)
            return false;
      }
      return true;
   });
   return allWritten();
}

bool QueuedLogWriter::stop(std::chrono::milliseconds timeout)
{
   State& state = *state_;
   std::vector<std::thread> ended;
   bool allFinished = true;
   bool gaveUp = false;
   {
      std::unique_lock<std::mutex> lock(state.mutex);
      state.stopping = true;
      for (const auto& lane : state.lanes)
         lane->wake.notify_all();
      state.room.notify_all();

      // each destination drains its queue at the same time as the others: the bound is each one's
      state.written.wait_for(lock, timeout, [&state]() {
         for (const auto& lane : state.lanes)
         {
            if (lane->threadRunning && !lane->finished)
               return false;
         }
         return true;
      });

      for (const auto& lane : state.lanes)
      {
         if (!lane->threadRunning)
            continue;
         lane->threadRunning = false;
         if (lane->finished)
         {
            ended.push_back(std::move(lane->thread));
            continue;
         }
         // the thread is inside a destination that does not return: it is left to it
         allFinished = false;
         gaveUp = true;
         lane->abandoned = true;
         lane->queue.clear();
         lane->bytes = 0;
         lane->thread.detach();
      }
   }
   if (gaveUp)
      keepForever(state_);

   // A thread that has left its loop is gone the next moment: joined, it never outlives this.
   for (std::thread& thread : ended)
      thread.join();
   return allFinished;
}

std::uint64_t QueuedLogWriter::droppedCount() const
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   return state_->droppedTotal;
}

void QueuedLogWriter::run(const std::shared_ptr<State>& pState, Lane* pLane)
{
   State& state = *pState;
   Lane& lane = *pLane;
   t_writerOf = &state;
   t_lane = &lane;

   std::unique_lock<std::mutex> lock(state.mutex);
   for (;;)
   {
      lane.wake.wait(lock, [&state, &lane]() {
         return !lane.queue.empty() || lane.dropped > 0 || state.stopping || lane.abandoned;
      });
      if (lane.abandoned)
         return;

      Entry entry;
      if (!lane.queue.empty())
      {
         entry = std::move(lane.queue.front());
         lane.queue.pop_front();
         lane.bytes -= entry.message->size();
         state.room.notify_all();
      }
      else if (lane.dropped > 0)
      {
         // the queue has drained: the count of what it could not take goes out now
         entry = lane.droppedEntry();
         lane.dropped = 0;
         ++lane.queued;
      }
      else
      {
         break;  // stopping, and nothing is left
      }

      lock.unlock();
      t_relaying = entry.fromDestination;
      writeTo(*lane.writer, entry.level, *entry.message);
      t_relaying = false;
      entry.message.reset();
      lock.lock();
      // given up while it wrote: nothing more, not even the count of what it wrote
      if (lane.abandoned)
         return;
      ++lane.done;
      state.written.notify_all();
   }
   lane.finished = true;
   state.written.notify_all();
}

}  // namespace core
}  // namespace quarvel
