/*
 * QueuedLogWriter.hpp
 *
 * The log writer that keeps slow destinations off the threads that log, and off each other:
 * each writer that it holds (syslog, standard error, the debug file) has a bounded in-memory
 * queue of its own and a thread of its own that passes the entries to it in order, so a
 * destination that blocks (a hung syslog daemon, a terminal nobody reads) holds back only itself.
 */

#ifndef QUARVEL_CORE_QUEUED_LOG_WRITER_HPP
#define QUARVEL_CORE_QUEUED_LOG_WRITER_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include <core/LogWriter.hpp>

namespace quarvel {
namespace core {

class QueuedLogWriter : public LogWriter
{
public:
   struct Limits
   {
      // Each destination's queue holds at most this many entries...
      std::size_t maxEntries = 4096;
      // ...and at most this many bytes of message text; one entry larger than this is taken
      // only into an empty queue.
      std::size_t maxBytes = 8 * 1024 * 1024;
      // How long an error entry waits for room in full queues before the destinations whose
      // queue is still full lose it; entries of the other levels are dropped at once.
      std::chrono::milliseconds errorWait{5};
   };

   explicit QueuedLogWriter(const Limits& limits);
   QueuedLogWriter();

   // Stops as `stop` does with a timeout of one second.
   ~QueuedLogWriter() override;

   // Adds a destination with its thread; the entries logged from then on reach it.
   void addWriter(boost::shared_ptr<LogWriter> writer);

   // Queues the entry for each destination, or drops and counts it for those whose queue is
   // full. An entry logged by a writer thread (a destination reporting its own failure while it
   // writes) goes straight to that destination, so its thread never waits for itself, and is
   // queued for the others; what a destination logs while it writes such an entry is dropped,
   // so that destinations can neither recurse nor feed each other for ever.
   void log(system::LogLevel level, const std::string& message) override;

   // The identity is that of each destination; this is the same as log(level, message).
   void log(const std::string& programIdentity,
            system::LogLevel level,
            const std::string& message) override;

   // Passed on to every destination.
   void setLogToStderr(bool logToStderr) override;

   // Waits until every entry queued before the call has been written to every destination, for
   // at most `timeout` (the destinations are waited for at once); true when they all were.
   bool flush(std::chrono::milliseconds timeout);

   // Writes what is queued for at most `timeout`, then ends the writer threads. A thread still
   // inside its destination (a write that blocks) is given up and never waited for: it writes
   // nothing more once that write returns, and the state that it holds lives on to the end of
   // the process, so it never destroys a destination nor finds one destroyed. The others are
   // joined. Entries logged afterwards are dropped. Returns what `flush` returned.
   bool stop(std::chrono::milliseconds timeout);

   // The number of entries that at least one destination lost so far, whether or not their
   // count has been written.
   std::uint64_t droppedCount() const;

   // The text of the entry that tells of `count` dropped entries.
   static std::string droppedEntriesMessage(std::uint64_t count);

private:
   struct Entry;
   struct Lane;
   struct State;
   static void run(const std::shared_ptr<State>& state, Lane* lane);

   std::shared_ptr<State> state_;
};

}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_QUEUED_LOG_WRITER_HPP
