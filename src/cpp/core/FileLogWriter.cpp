#include <core/FileLogWriter.hpp>

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_types.hpp>

namespace quarvel {
namespace core {

namespace {

// The writers whose mutex this thread holds. The file operations of a writer may log failures of
// their own; such an entry comes back to the same writer through the dispatch on the same thread
// and must be neither waited for nor written to that writer's file.
thread_local std::vector<const FileLogWriter*> t_writersHeld;

bool heldByThisThread(const FileLogWriter* pWriter)
{
   return std::find(t_writersHeld.begin(), t_writersHeld.end(), pWriter) != t_writersHeld.end();
}

class HeldMark
{
public:
   explicit HeldMark(const FileLogWriter* pWriter) : pWriter_(pWriter) { t_writersHeld.push_back(pWriter); }
   ~HeldMark()
   {
      t_writersHeld.erase(std::find(t_writersHeld.begin(), t_writersHeld.end(), pWriter_));
   }
   HeldMark(const HeldMark&) = delete;
   HeldMark& operator=(const HeldMark&) = delete;

private:
   const FileLogWriter* pWriter_;
};

// The log holds whatever the program logs (at debug level: users' environments, commands and
// input), so its files are readable by their owner only.
const mode_t kLogFileMode = S_IRUSR | S_IWUSR;

// Appends text to the file, creating it with the log's mode when missing. Failures are dropped.
// O_NONBLOCK: a FIFO in place of the file would otherwise hold the open until a reader came (for
// a regular file the flag changes nothing).
void appendToLogFile(const FilePath& file, const std::string& text)
{
   int fd = ::open(file.absolutePath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK,
                   kLogFileMode);
   if (fd < 0)
      return;
   const char* data = text.data();
   std::size_t left = text.size();
   while (left > 0)
   {
      ssize_t written = ::write(fd, data, left);
      if (written < 0 && errno == EINTR)
         continue;
      if (written <= 0)
         break;
      data += written;
      left -= static_cast<std::size_t>(written);
   }
   ::close(fd);
}

// A file left by an earlier run (or copied across devices) gets the log's mode.
void restrictLogFileMode(const FilePath& file)
{
   ::chmod(file.absolutePath().c_str(), kLogFileMode);
}

}  // namespace

FileLogWriter::FileLogWriter(const std::string& programIdentity, int logLevel, const FilePath& logDir)
   : programIdentity(programIdentity), logLevel(logLevel)
{
   // Failures are dropped: a writer without its directory drops each entry.
   logDir.ensureDirectory();
   logFile = logDir.childPath(programIdentity + ".log");
   rotatedLogFile = logDir.childPath(programIdentity + ".rotated.log");
   appendToLogFile(logFile, "");
   restrictLogFileMode(logFile);
   restrictLogFileMode(rotatedLogFile);
}

FileLogWriter::~FileLogWriter() = default;

void FileLogWriter::log(system::LogLevel level, const std::string& message)
{
   log(programIdentity, level, message);
}

void FileLogWriter::log(const std::string& identity, system::LogLevel level, const std::string& message)
{
   if (static_cast<int>(level) > logLevel)
      return;

   // An entry made by this writer's own file operations: the other writers have it.
   if (heldByThisThread(this))
      return;

   try
   {
      // While this thread holds another file writer's mutex, waiting here could close a cycle
      // with a thread that holds this mutex and waits for that one: only try, and drop the
      // entry when the mutex is taken.
      boost::unique_lock<boost::mutex> lock(mutex, boost::defer_lock);
      if (t_writersHeld.empty())
         lock.lock();
      else if (!lock.try_lock())
         return;
      HeldMark held(this);

      rotateLogFile();
      appendToLogFile(logFile, formatLogEntry(identity, message, true));
   }
   catch (const boost::thread_resource_error&)
   {
      // The entry is dropped.
   }
   catch (const boost::lock_error&)
   {
      // The entry is dropped.
   }
}

bool FileLogWriter::rotateLogFile()
{
   if (logFile.exists() && logFile.size() > kMaxLogFileSize)
   {
      rotatedLogFile.removeIfExists();
      logFile.move(rotatedLogFile, FilePath::MoveAllowCopy);
      restrictLogFileMode(rotatedLogFile);
      return true;
   }
   return false;
}

namespace system {

void initializeLog(const std::string& programIdentity, int logLevel, const FilePath& logDir)
{
   replacePrimaryLogWriter([&]() -> LogWriter* { return new FileLogWriter(programIdentity, logLevel, logDir); });
}

}  // namespace system

}  // namespace core
}  // namespace quarvel
