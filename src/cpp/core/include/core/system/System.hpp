/*
 * System.hpp
 *
 * The process-wide log dispatch: every log entry goes to the primary writer (when one is set)
 * and then to every writer added with addLogWriter, in the order added.
 */

#ifndef QUARVEL_CORE_SYSTEM_SYSTEM_HPP
#define QUARVEL_CORE_SYSTEM_SYSTEM_HPP

#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace quarvel {
namespace core {

class LogWriter;

namespace system {

// The level of a log entry. Writers keep an entry whose level is less than or equal to their
// own; values outside the four named ones may be passed and are handled by each writer.
enum LogLevel : int
{
   ErrorLevel = 0,
   WarningLevel = 1,
   InfoLevel = 2,
   DebugLevel = 3
};

// Passes (level, message) to the primary writer, then to each added writer. Takes no lock:
// writers are added during start-up, before other threads run.
void log(LogLevel level, const std::string& message);

// Appends a writer to the process-wide list; every later entry reaches it. Writers are never
// removed.
void addLogWriter(boost::shared_ptr<LogWriter> writer);
void addLogWriter(std::shared_ptr<LogWriter> writer);

// Makes a SyslogLogWriter / StderrLogWriter the primary writer, destroying the old one first.
void initializeSystemLog(const std::string& programIdentity, int logLevel);
void initializeStderrLog(const std::string& programIdentity, int logLevel);

// Destroys the primary writer, if any, then makes the one that `makeWriter` returns the primary
// writer. If `makeWriter` throws, the exception passes to the caller and no primary writer is
// set. This is the one mechanism behind every initializer of the primary writer.
void replacePrimaryLogWriter(const boost::function<LogWriter*()>& makeWriter);

// Calls setLogToStderr of the primary writer when there is one.
void setLogToStderr(bool logToStderr);

// Whether standard error / standard output is a terminal.
bool stderrIsTerminal();
bool stdoutIsTerminal();

}  // namespace system
}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_SYSTEM_SYSTEM_HPP
