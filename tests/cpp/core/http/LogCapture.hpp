// Collects log entries in memory by becoming the process's primary log writer.
#ifndef TESTS_CORE_HTTP_LOG_CAPTURE_HPP
#define TESTS_CORE_HTTP_LOG_CAPTURE_HPP

#include <mutex>
#include <string>
#include <vector>

#include <core/LogWriter.hpp>
#include <core/system/System.hpp>

namespace quarvel {
namespace core {
namespace http {
namespace test {

class LogCapture : public LogWriter
{
public:
   // Installs a new capture as the primary writer; it lives until the next one replaces it.
   static LogCapture* install()
   {
      LogCapture* pCapture = new LogCapture();
      system::replacePrimaryLogWriter([pCapture]() -> LogWriter* { return pCapture; });
      return pCapture;
   }

   void log(system::LogLevel level, const std::string& message) override
   {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(std::make_pair(level, message));
   }

   void log(const std::string&, system::LogLevel level, const std::string& message) override
   {
      log(level, message);
   }

   // Entries at warning level or more severe.
   std::vector<std::string> problems()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<std::string> found;
      for (const auto& entry : entries_)
      {
         if (entry.first <= system::WarningLevel)
            found.push_back(entry.second);
      }
      return found;
   }

   std::string all()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string text;
      for (const auto& entry : entries_)
         text += entry.second + "\n";
      return text;
   }

private:
   std::mutex mutex_;
   std::vector<std::pair<system::LogLevel, std::string> > entries_;
};

} // namespace test
} // namespace http
} // namespace core
} // namespace quarvel

#endif // TESTS_CORE_HTTP_LOG_CAPTURE_HPP
