/*
 * LogDispatch.cpp
 *
 * The process-wide list of log writers and the dispatch of entries to them.
 */

#include <core/system/System.hpp>

#include <unistd.h>

#include <vector>

#include <core/LogWriter.hpp>
#include <core/StderrLogWriter.hpp>
#include <core/SyslogLogWriter.hpp>

namespace quarvel {
namespace core {
namespace system {

namespace {

// The primary writer, set only by the initializers.
LogWriter* s_pLogWriter = nullptr;

// The writers added with addLogWriter, in the order added; never emptied, and never destroyed:
// a thread that logs while the program's statics are destroyed (a log writer's thread given up
// at the stop, whose write returns then) still finds the list and its writers.
std::vector<boost::shared_ptr<LogWriter> >& logWriters()
{
   static std::vector<boost::shared_ptr<LogWriter> >* const s_pLogWriters =
      new std::vector<boost::shared_ptr<LogWriter> >();
   return *s_pLogWriters;
}

}  // anonymous namespace

void log(LogLevel level, const std::string& message)
{
   if (s_pLogWriter != nullptr)
      s_pLogWriter->log(level, message);

   for (const auto& writer : logWriters())
      writer->log(level, message);
}

void addLogWriter(boost::shared_ptr<LogWriter> writer)
{
   if (writer)
      logWriters().push_back(std::move(writer));
}

void addLogWriter(std::shared_ptr<LogWriter> writer)
{
   if (!writer)
      return;
   LogWriter* pWriter = writer.get();
   // the boost pointer keeps the std owner alive for as long as the list holds it
   addLogWriter(boost::shared_ptr<LogWriter>(pWriter, [owner = std::move(writer)](LogWriter*) {}));
}

void replacePrimaryLogWriter(const boost::function<LogWriter*()>& makeWriter)
{
   delete s_pLogWriter;
   s_pLogWriter = nullptr;
   s_pLogWriter = makeWriter();
}

void initializeSystemLog(const std::string& programIdentity, int logLevel)
{
   replacePrimaryLogWriter([&]() -> LogWriter* {
      return new SyslogLogWriter(programIdentity, logLevel);
   });
}

void initializeStderrLog(const std::string& programIdentity, int logLevel)
{
   replacePrimaryLogWriter([&]() -> LogWriter* {
      return new StderrLogWriter(programIdentity, logLevel);
   });
}

void setLogToStderr(bool logToStderr)
{
   if (s_pLogWriter != nullptr)
      s_pLogWriter->setLogToStderr(logToStderr);
}

bool stderrIsTerminal()
{
   return ::isatty(STDERR_FILENO) == 1;
}

bool stdoutIsTerminal()
{
   return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace system
}  // namespace core
}  // namespace quarvel
