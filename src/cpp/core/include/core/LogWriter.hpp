/*
 * LogWriter.hpp
 *
 * The base of every log destination.
 */

#ifndef QUARVEL_CORE_LOG_WRITER_HPP
#define QUARVEL_CORE_LOG_WRITER_HPP

#include <string>

#include <core/system/System.hpp>

namespace quarvel {
namespace core {

class LogWriter
{
public:
   virtual ~LogWriter();

   // The form that the dispatch calls.
   virtual void log(system::LogLevel level, const std::string& message) = 0;

   virtual void log(const std::string& programIdentity,
                    system::LogLevel level,
                    const std::string& message) = 0;

   // Writers that can echo to standard error switch it here; the base does nothing.
   virtual void setLogToStderr(bool logToStderr);

   // One line of a text log: "<UTC time> [<identity>] <message>\n", the time written as
   // "%d %b %Y %H:%M:%S". With escapeNewlines every newline of the message becomes "|||".
   std::string formatLogEntry(const std::string& programIdentity,
                              const std::string& message,
                              bool escapeNewlines) const;

protected:
   LogWriter() = default;

   // Writes the text to descriptor 2 with write(2), whole unless the descriptor fails. Not
   // through the standard-error stream: a write blocked there would hold that stream's lock,
   // and flushing the stream at exit would then wait for it.
   static void writeToStderr(const std::string& text);
};

}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_LOG_WRITER_HPP
