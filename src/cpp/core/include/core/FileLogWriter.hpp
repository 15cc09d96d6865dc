#pragma once

#include <cstdint>
#include <string>

#include <boost/thread/mutex.hpp>

#include <core/FilePath.hpp>
#include <core/LogWriter.hpp>

namespace quarvel {
namespace core {

// Writes log entries into "<identity>.log" in a directory, one line per entry (newlines inside a
// message become "|||"). Before each entry, a file larger than 2097152 bytes is moved to
// "<identity>.rotated.log", replacing the previous one. Usable from any thread; no file is held
// open between entries, so a file removed by others is created again by the next entry.
class FileLogWriter : public LogWriter
{
public:
   static constexpr std::uintmax_t kMaxLogFileSize = 2097152;

   FileLogWriter(const std::string& programIdentity, int logLevel, const FilePath& logDir);
   ~FileLogWriter() override;

   void log(system::LogLevel level, const std::string& message) override;
   void log(const std::string& programIdentity,
            system::LogLevel level,
            const std::string& message) override;

   // Moves the log file aside when it is larger than the limit; true when it was.
   bool rotateLogFile();

private:
   std::string programIdentity;
   int logLevel;
   FilePath logFile;
   FilePath rotatedLogFile;
   boost::mutex mutex;
};

namespace system {

// Makes a FileLogWriter the primary writer of the log dispatch, replacing the previous one.
void initializeLog(const std::string& programIdentity, int logLevel, const FilePath& logDir);

}  // namespace system

}  // namespace core
}  // namespace quarvel
