#pragma once

// Test support for the file-path, file log writer and option tests: a temporary directory that
// is removed afterwards, and a capture of log entries.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <core/LogWriter.hpp>
#include <core/system/System.hpp>

namespace quarvel {
namespace core {
namespace file_test {

struct LogEntry
{
   system::LogLevel level;
   std::string message;
};

// Collects every log entry of the process while a LogCapture lives, and optionally passes each
// entry on to a writer of the test (so that writer takes part in the dispatch only meanwhile).
class CaptureWriter : public LogWriter
{
public:
   void log(system::LogLevel level, const std::string& message) override
   {
      std::shared_ptr<LogWriter> pForward;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         if (capturing_)
            entries_.push_back(LogEntry{level, message});
         pForward = pForward_;
      }
      if (pForward)
         pForward->log(level, message);
   }

   void log(const std::string&, system::LogLevel level, const std::string& message) override
   {
      log(level, message);
   }

   void start()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.clear();
      capturing_ = true;
   }

   void stop()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      capturing_ = false;
      pForward_.reset();
   }

   void forwardTo(const std::shared_ptr<LogWriter>& pWriter)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      pForward_ = pWriter;
   }

   std::vector<LogEntry> entries()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return entries_;
   }

   static CaptureWriter& instance()
   {
      static boost::shared_ptr<CaptureWriter> s_pWriter = [] {
         boost::shared_ptr<CaptureWriter> pWriter = boost::make_shared<CaptureWriter>();
         system::addLogWriter(pWriter);
         return pWriter;
      }();
      return *s_pWriter;
   }

private:
   std::mutex mutex_;
   bool capturing_ = false;
   std::vector<LogEntry> entries_;
   std::shared_ptr<LogWriter> pForward_;
};

class LogCapture
{
public:
   LogCapture() { CaptureWriter::instance().start(); }
   ~LogCapture() { CaptureWriter::instance().stop(); }
   LogCapture(const LogCapture&) = delete;
   LogCapture& operator=(const LogCapture&) = delete;

   std::vector<LogEntry> entries() const { return CaptureWriter::instance().entries(); }

   // The entries whose message contains the text.
   std::vector<LogEntry> matching(const std::string& text) const
   {
      std::vector<LogEntry> result;
      for (const LogEntry& entry : entries())
      {
         if (entry.message.find(text) != std::string::npos)
            result.push_back(entry);
      }
      return result;
   }

   void forwardTo(const std::shared_ptr<LogWriter>& pWriter) { CaptureWriter::instance().forwardTo(pWriter); }
};

// A fresh directory below the temporary directory, removed with everything in it afterwards.
class TempDir
{
public:
   explicit TempDir(const boost::filesystem::path& base = boost::filesystem::temp_directory_path())
   {
      path_ = base / boost::filesystem::unique_path("quarvel-test-%%%%-%%%%-%%%%");
      boost::filesystem::create_directories(path_);
   }

   ~TempDir()
   {
      boost::system::error_code ec;
      boost::filesystem::remove_all(path_, ec);
   }

   TempDir(const TempDir&) = delete;
   TempDir& operator=(const TempDir&) = delete;

   const boost::filesystem::path& path() const { return path_; }

   // The text of a path below the directory.
   std::string at(const std::string& relative) const { return (path_ / relative).string(); }

   std::string text() const { return path_.string(); }

private:
   boost::filesystem::path path_;
};

inline void writeFile(const std::string& path, const std::string& content)
{
   std::ofstream file(path, std::ios_base::binary | std::ios_base::trunc);
   file << content;
}

inline std::string readFile(const std::string& path)
{
   std::ifstream file(path, std::ios_base::binary);
   std::ostringstream content;
   content << file.rdbuf();
   return content.str();
}

inline bool runningAsRoot()
{
   return ::geteuid() == 0;
}

}  // namespace file_test
}  // namespace core
}  // namespace quarvel
