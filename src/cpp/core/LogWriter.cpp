/*
 * LogWriter.cpp
 */

#include <core/LogWriter.hpp>

#include <unistd.h>

#include <cerrno>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/DateTime.hpp>

namespace quarvel {
namespace core {

LogWriter::~LogWriter() = default;

void LogWriter::setLogToStderr(bool)
{
}

void LogWriter::writeToStderr(const std::string& text)
{
   // ::write may take fewer bytes than asked. The loop resumes where it stopped and retries a call
   // interrupted by a signal (EINTR).
   const char* data = text.data();
   std::size_t left = text.size();
   while (left > 0)
   {
      const ssize_t written = ::write(STDERR_FILENO, data, left);
      if (written < 0)
      {
         if (errno == EINTR)
            continue;
         return;  // a log writer drops its own failures
      }
      data += written;
      left -= static_cast<std::size_t>(written);
   }
}

std::string LogWriter::formatLogEntry(const std::string& programIdentity,
                                      const std::string& message,
                                      bool escapeNewlines) const
{
   std::string text = message;
   // With escapeNewlines set, each line feed becomes "|||", so a multi-line message stays on one
   // log line.
   if (escapeNewlines)
      boost::algorithm::replace_all(text, "\n", "|||");

   // The time is UTC, taken when the entry is formatted. The entry reads timestamp, identity in
   // brackets, then message, and ends in exactly one line feed.
   const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
   return date_time::format(now, "%d %b %Y %H:%M:%S") + " [" + programIdentity + "] " + text +
          "\n";
}

}  // namespace core
}  // namespace quarvel
