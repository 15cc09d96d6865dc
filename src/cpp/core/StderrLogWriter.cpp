/*
 * StderrLogWriter.cpp
 */

#include <core/StderrLogWriter.hpp>

namespace quarvel {
namespace core {

StderrLogWriter::StderrLogWriter(const std::string& programIdentity, int logLevel)
   : programIdentity_(programIdentity), logLevel_(logLevel)
{
}

void StderrLogWriter::log(system::LogLevel level, const std::string& message)
{
   log(programIdentity_, level, message);
}

void StderrLogWriter::log(const std::string& programIdentity,
                          system::LogLevel level,
                          const std::string& message)
{
   // An entry is written only when its level's number is at most logLevel_. Its newlines are
   // written as they are, not escaped.
   if (static_cast<int>(level) <= logLevel_)
      writeToStderr(formatLogEntry(programIdentity, message, false));
}

}  // namespace core
}  // namespace quarvel
