/*
 * LogWriter.cpp
 */

#include <core/LogWriter.hpp>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/DateTime.hpp>

namespace quarvel {
namespace core {

LogWriter::~LogWriter() = default;

void LogWriter::setLogToStderr(bool)
{
}

std::string LogWriter::formatLogEntry(const std::string& programIdentity,
                                      const std::string& message,
                                      bool escapeNewlines) const
{
   std::string text = message;
   if (escapeNewlines)
      boost::algorithm::replace_all(text, "\n", "|||");

   const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
   return date_time::format(now, "%d %b %Y %H:%M:%S") + " [" + programIdentity + "] " + text +
          "\n";
}

}  // namespace core
}  // namespace quarvel
