/*
 * LogCapture.hpp
 *
 * Collects the log entries of a test. The writer is added to the process-wide list once, on the
 * first use, which must happen before the test starts other threads.
 */

#ifndef TESTS_VORLENT_LOG_CAPTURE_HPP
#define TESTS_VORLENT_LOG_CAPTURE_HPP

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include <core/LogWriter.hpp>
#include <core/system/System.hpp>

namespace quarvel {
namespace test {

class LogCapture : public core::LogWriter
{
public:
   typedef std::pair<core::system::LogLevel, std::string> Entry;

   // The one capturing writer of the process, emptied.
   static LogCapture& fresh()
   {
      static boost::shared_ptr<LogCapture> s_capture = install();
      s_capture->clear();
      return *s_capture;
   }

   void log(core::system::LogLevel level, const std::string& message) override
   {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(Entry(level, message));
   }

   void log(const std::string&, core::system::LogLevel level, const std::string& message) override
   {
      log(level, message);
   }

   void clear()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.clear();
   }

   std::vector<Entry> entries()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return entries_;
   }

   // The messages of one level, in order.
   std::vector<std::string> messages(core::system::LogLevel level)
   {
      std::vector<std::string> result;
      for (const Entry& entry : entries())
         if (entry.first == level)
            result.push_back(entry.second);
      return result;
   }

   // How many entries of the level contain the text.
   size_t count(core::system::LogLevel level, const std::string& text)
   {
      size_t n = 0;
      for (const std::string& message : messages(level))
         if (message.find(text) != std::string::npos)
            ++n;
      return n;
   }

private:
   static boost::shared_ptr<LogCapture> install()
   {
      boost::shared_ptr<LogCapture> capture = boost::make_shared<LogCapture>();
      core::system::addLogWriter(capture);
      return capture;
   }

   std::mutex mutex_;
   std::vector<Entry> entries_;
};

} // namespace test
} // namespace quarvel

#endif
