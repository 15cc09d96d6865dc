/*
 * StderrLogWriter.hpp
 *
 * The log writer to standard error.
 */

#ifndef QUARVEL_CORE_STDERR_LOG_WRITER_HPP
#define QUARVEL_CORE_STDERR_LOG_WRITER_HPP

#include <string>

#include <core/LogWriter.hpp>

namespace quarvel {
namespace core {

class StderrLogWriter : public LogWriter
{
public:
   StderrLogWriter(const std::string& programIdentity, int logLevel);

   void log(system::LogLevel level, const std::string& message) override;

   // Writes the entry when `level` is at most the writer's level.
   void log(const std::string& programIdentity,
            system::LogLevel level,
            const std::string& message) override;

private:
   std::string programIdentity_;
   int logLevel_;
};

}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_STDERR_LOG_WRITER_HPP
