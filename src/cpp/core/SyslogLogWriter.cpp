/*
 * SyslogLogWriter.cpp
 */

#include <core/SyslogLogWriter.hpp>

#include <syslog.h>

#include <mutex>
#include <set>

#include <boost/algorithm/string/replace.hpp>

namespace quarvel {
namespace core {

namespace {

// The system logger keeps the identity pointer given to openlog for the life of the process, so
// every identity handed to it is kept here and never freed (one copy per distinct text).
const char* retainedIdentity(const std::string& programIdentity)
{
   static std::mutex s_mutex;
   static std::set<std::string>* s_pIdentities = new std::set<std::string>();
   std::lock_guard<std::mutex> lock(s_mutex);
   return s_pIdentities->insert(programIdentity).first->c_str();
}

}  // anonymous namespace

int SyslogLogWriter::syslogMask(int logLevel)
{
   switch (logLevel)
   {
      case system::ErrorLevel:
         return LOG_UPTO(LOG_ERR);
      case system::WarningLevel:
         return LOG_UPTO(LOG_WARNING);
      case system::InfoLevel:
         return LOG_UPTO(LOG_INFO);
      case system::DebugLevel:
         return LOG_UPTO(LOG_DEBUG);
      default:
         return LOG_UPTO(LOG_WARNING);
   }
}

int SyslogLogWriter::syslogPriority(int level)
{
   switch (level)
   {
      case system::ErrorLevel:
         return LOG_ERR;
      case system::WarningLevel:
         return LOG_WARNING;
      case system::InfoLevel:
         return LOG_INFO;
      case system::DebugLevel:
         return LOG_DEBUG;
      default:
         return LOG_WARNING;
   }
}

SyslogLogWriter::SyslogLogWriter(const std::string& programIdentity, int logLevel)
   : programIdentity_(programIdentity),
     logLevel_(logLevel >= system::ErrorLevel && logLevel <= system::DebugLevel ? logLevel
                                                                                : system::WarningLevel),
     logToStderr_(system::stderrIsTerminal())
{
   // No LOG_CONS: without a system logger, entries are not written to the machine's console,
   // a device that can be slow, shared by every process of the host, or never read.
   ::openlog(retainedIdentity(programIdentity), LOG_PID, LOG_USER);
   ::setlogmask(syslogMask(logLevel));
}

SyslogLogWriter::~SyslogLogWriter()
{
   ::closelog();
}

void SyslogLogWriter::log(system::LogLevel level, const std::string& message)
{
   // The level is tested here and not left to the mask: syslog() takes the process-wide lock
   // of the system logger before it looks at the mask. Debug entries, which may quote whole
   // responses, are not echoed either.
   const int effectiveLevel =
      level >= system::ErrorLevel && level <= system::DebugLevel ? level : system::WarningLevel;
   if (effectiveLevel > logLevel_)
      return;

   if (logToStderr_.load())
      writeToStderr(formatLogEntry(programIdentity_, message, false));

   std::string text = message;
   boost::algorithm::replace_all(text, "\n", "|||");
   sendToSystemLogger(syslogPriority(level), text);
}

void SyslogLogWriter::sendToSystemLogger(int priority, const std::string& text)
{
   ::syslog(priority, "%s", text.c_str());
}

void SyslogLogWriter::log(const std::string&, system::LogLevel level, const std::string& message)
{
   log(level, message);
}

void SyslogLogWriter::setLogToStderr(bool logToStderr)
{
   logToStderr_.store(logToStderr);
}

}  // namespace core
}  // namespace quarvel
