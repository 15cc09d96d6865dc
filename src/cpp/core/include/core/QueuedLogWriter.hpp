/*
 * QueuedLogWriter.hpp
 *
 * The log writer that keeps slow destinations off the threads that log: entries go into a
 * bounded in-memory queue, and one thread of the writer's own passes them, in order, to the
 * writers that it holds (syslog, standard error, the debug file).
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
      // The queue holds at most this many entries...
      std::size_t maxEntries = 4096;
      // ...and at most this many bytes of message text; one entry larger than this is taken
      // only into an empty queue.
      std::size_t maxBytes = 8 * 1024 * 1024;
      // How long an error entry waits for room in a full queue before it is dropped; entries
      // of the other levels are dropped at once.
      std::chrono::milliseconds errorWait{5};
   };

   // Starts the writer thread.
   explicit QueuedLogWriter(const Limits& limits);
   QueuedLogWriter();

   // Stops as `stop` does with a timeout of one second.
   ~QueuedLogWriter() override;

   // Adds a destination. Entries already queued reach it too.
   void addWriter(boost::shared_ptr<LogWriter> writer);

   // Queues the entry, or drops and counts it when the queue is full. An entry logged by the
   // writer thread itself (a destination reporting its own failure) goes straight to the
   // destinations instead, so it can neither wait for itself nor feed the queue for ever.
   void log(system::LogLevel level, const std::string& message) override;

   // The identity is that of each destination; this is the same as log(level, message).
   void log(const std::string& programIdentity,
            system::LogLevel level,
            const std::string& message) override;

   // Passed on to every destination.
   void setLogToStderr(bool logToStderr) override;

   // Waits until every entry queued before the call has been written, for at most `timeout`;
   // true when they all were.
   bool flush(std::chrono::milliseconds timeout);

   // Writes what is queued for at most `timeout`, then ends the writer thread. A thread still
   // inside a destination (a write that blocks) is left behind and never waited for; it writes
   // nothing more once that write returns. Entries logged afterwards are dropped. Returns what
   // `flush` returned.
   bool stop(std::chrono::milliseconds timeout);

   // The number of entries dropped so far, whether or not their count has been written.
   std::uint64_t droppedCount() const;

   // The text of the entry that tells of `count` dropped entries.
   static std::string droppedEntriesMessage(std::uint64_t count);

private:
   struct State;
   static void run(const std::shared_ptr<State>& state);

   std::shared_ptr<State> state_;
};

}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_QUEUED_LOG_WRITER_HPP
