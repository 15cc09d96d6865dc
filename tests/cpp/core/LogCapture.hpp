/*
 * LogCapture.hpp
 *
 * A log writer that keeps the entries of the test program, so tests can check what was logged.
 */

#ifndef QUARVEL_TESTS_CORE_LOG_CAPTURE_HPP
#define QUARVEL_TESTS_CORE_LOG_CAPTURE_HPP

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include <core/LogWriter.hpp>
#include <core/system/System.hpp>

namespace quarvel {
namespace test {

class CapturingLogWriter : public core::LogWriter
{
public:
   typedef std::pair<core::system::LogLevel, std::string> Entry;

   void log(core::system::LogLevel level, const std::string& message) override
   {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(Entry(level, message));
   }

   void log(const std::string&, core::system::LogLevel level, const std::string& message) override
   {
      log(level, message);
   }

   // The messages, emptying the capture.
   std::vector<std::string> take()
   {
      std::vector<std::string> messages;
      for (Entry& entry : takeEntries())
         messages.push_back(std::move(entry.second));
      return messages;
   }

   // The entries with their levels, emptying the capture.
   std::vector<Entry> takeEntries()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<Entry> entries;
      entries.swap(entries_);
      return entries;
   }

private:
   std::mutex mutex_;
   std::vector<Entry> entries_;
};

// The one capturing writer of the test program, added to the log dispatch on first use. Writers
// are never removed, so every test shares it; take() empties it.
inline CapturingLogWriter& logCapture()
{
   static boost::shared_ptr<CapturingLogWriter> s_writer = [] {
      auto writer = boost::make_shared<CapturingLogWriter>();
      core::system::addLogWriter(writer);
      return writer;
   }();
   return *s_writer;
}

}  // namespace test
}  // namespace quarvel

#endif  // QUARVEL_TESTS_CORE_LOG_CAPTURE_HPP
