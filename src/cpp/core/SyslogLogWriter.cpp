/*
 * SyslogLogWriter.cpp
 */

#include <core/SyslogLogWriter.hpp>

#include <syslog.h>

#include <iostream>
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
   : programIdentity_(programIdentity), logToStderr_(system::stderrIsTerminal())
{
   ::openlog(retainedIdentity(programIdentity), LOG_CONS | LOG_PID, LOG_USER);
   ::setlogmask(syslogMask(logLevel));
}

SyslogLogWriter::~SyslogLogWriter()
{
   ::closelog();
}

void SyslogLogWriter::log(system::LogLevel level, const std::string& message)
{
   if (logToStderr_.load())
      std::cerr << formatLogEntry(programIdentity_, message, false);

   std::string text = message;
   boost::algorithm::replace_all(text, "\n", "|||");
   ::syslog(syslogPriority(level), "%s", text.c_str());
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
