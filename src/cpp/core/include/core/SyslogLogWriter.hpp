/*
 * SyslogLogWriter.hpp
 *
 * The log writer to the system logger, echoing the entries it keeps to standard error while
 * that echo is on (by default exactly when standard error is a terminal).
 */

#ifndef QUARVEL_CORE_SYSLOG_LOG_WRITER_HPP
#define QUARVEL_CORE_SYSLOG_LOG_WRITER_HPP

#include <atomic>
#include <string>

#include <core/LogWriter.hpp>

namespace quarvel {
namespace core {

class SyslogLogWriter : public LogWriter
{
public:
   // Opens the process's connection to the system logger under `programIdentity` and sets the
   // process's syslog mask from `logLevel` (0 to 3; any other value acts as the warning level).
   // A second syslog writer replaces the identity and mask of the first.
   SyslogLogWriter(const std::string& programIdentity, int logLevel);

   // Closes the process's connection to the system logger.
   ~SyslogLogWriter() override;

   void log(system::LogLevel level, const std::string& message) override;

   // Ignores `programIdentity`: the identity is the one given to the system logger.
   void log(const std::string& programIdentity,
            system::LogLevel level,
            const std::string& message) override;

   void setLogToStderr(bool logToStderr) override;

   // The syslog mask for a writer level, and the syslog priority for an entry level.
   static int syslogMask(int logLevel);
   static int syslogPriority(int level);

protected:
   // Hands one entry, its newlines already replaced, to the system logger.
   virtual void sendToSystemLogger(int priority, const std::string& text);

private:
   std::string programIdentity_;
   // the highest level kept (0 to 3)
   int logLevel_;
   std::atomic<bool> logToStderr_;
};

}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_SYSLOG_LOG_WRITER_HPP
