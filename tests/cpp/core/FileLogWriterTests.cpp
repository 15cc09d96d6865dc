#include <core/FileLogWriter.hpp>

#include <boost/regex.hpp>
#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <core/Log.hpp>

#include "FileTestSupport.hpp"

namespace quarvel {
namespace core {
namespace {

namespace fs = boost::filesystem;
using file_test::LogCapture;
using file_test::readFile;
using file_test::TempDir;
using file_test::writeFile;

const std::uintmax_t kLimit = 2097152;

std::vector<std::string> lines(const std::string& text)
{
   std::vector<std::string> result;
   std::string::size_type start = 0;
   while (start < text.size())
   {
      std::string::size_type end = text.find('\n', start);
      if (end == std::string::npos)
      {
         result.push_back(text.substr(start));
         break;
      }
      result.push_back(text.substr(start, end - start));
      start = end + 1;
   }
   return result;
}

class FileLogWriterTest : public ::testing::Test
{
protected:
   std::string logPath() const { return dir_.at("logs/app.log"); }
   std::string rotatedPath() const { return dir_.at("logs/app.rotated.log"); }
   FilePath logDir() const { return FilePath(dir_.at("logs")); }

   TempDir dir_;
};

TEST_F(FileLogWriterTest, ConstructionCreatesTheDirectoryAndAnEmptyFile)
{
   FileLogWriter writer("app", system::DebugLevel, logDir());
   EXPECT_TRUE(fs::is_regular_file(logPath()));
   EXPECT_EQ(0u, fs::file_size(logPath()));
   EXPECT_FALSE(fs::exists(rotatedPath()));

   // An existing file keeps what earlier runs wrote.
   writeFile(logPath(), "earlier\n");
   FileLogWriter again("app", system::DebugLevel, logDir());
   again.log(system::InfoLevel, "later");
   std::vector<std::string> written = lines(readFile(logPath()));
   ASSERT_EQ(2u, written.size());
   EXPECT_EQ("earlier", written[0]);
}

unsigned modeOf(const std::string& path)
{
   struct stat info;
   if (::stat(path.c_str(), &info) != 0)
      return 07777;
   return info.st_mode & 07777;
}

// The log may hold users' environments, commands and input: only its owner may read it, whatever
// the umask, also when the file is left from an earlier run, rotated or made anew.
TEST_F(FileLogWriterTest, FilesAreReadableByTheirOwnerOnly)
{
   const mode_t oldMask = ::umask(022);
   {
      FileLogWriter writer("app", system::DebugLevel, logDir());
      EXPECT_EQ(0600u, modeOf(logPath()));

      writeFile(logPath(), std::string(kLimit + 1, 'o'));
      ::chmod(logPath().c_str(), 0644);
      writer.log(system::InfoLevel, "after rotation");
      EXPECT_EQ(0600u, modeOf(rotatedPath()));
      EXPECT_EQ(0600u, modeOf(logPath()));

      fs::remove(logPath());
      writer.log(system::InfoLevel, "made again");
      EXPECT_EQ(0600u, modeOf(logPath()));

      ::chmod(logPath().c_str(), 0644);
      ::chmod(rotatedPath().c_str(), 0644);
      FileLogWriter later("app", system::DebugLevel, logDir());
      EXPECT_EQ(0600u, modeOf(logPath()));
      EXPECT_EQ(0600u, modeOf(rotatedPath()));
   }
   ::umask(oldMask);
}

TEST_F(FileLogWriterTest, EntryFormatAndNewlineEscaping)
{
   FileLogWriter writer("app", system::InfoLevel, logDir());
   writer.log(system::InfoLevel, "first line\nsecond line\n");
   writer.log("other-identity", system::ErrorLevel, "plain");

   std::vector<std::string> written = lines(readFile(logPath()));
   ASSERT_EQ(2u, written.size());
   const std::string time = "\\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2}";
   EXPECT_TRUE(boost::regex_match(written[0], boost::regex(time + " \\[app\\] first line\\|\\|\\|second line\\|\\|\\|")))
      << written[0];
   EXPECT_TRUE(boost::regex_match(written[1], boost::regex(time + " \\[other-identity\\] plain"))) << written[1];
}

TEST_F(FileLogWriterTest, LevelFilter)
{
   FileLogWriter writer("app", system::InfoLevel, logDir());
   writer.log(system::DebugLevel, "debug");
   EXPECT_EQ(0u, fs::file_size(logPath()));

   // Above its level the writer does not even look at the file: an oversized file stays.
   writeFile(logPath(), std::string(kLimit + 10, 'x'));
   writer.log(system::DebugLevel, "debug");
   EXPECT_EQ(kLimit + 10, fs::file_size(logPath()));
   EXPECT_FALSE(fs::exists(rotatedPath()));

   for (system::LogLevel level : {system::ErrorLevel, system::WarningLevel, system::InfoLevel})
      writer.log(level, "kept");
   EXPECT_TRUE(fs::exists(rotatedPath()));
   EXPECT_EQ(3u, lines(readFile(logPath())).size());
}

struct RotationCase
{
   std::uintmax_t sizeBefore;
   bool rotates;
};

TEST_F(FileLogWriterTest, RotationOnlyPastTheLimit)
{
   const RotationCase cases[] = {
      {kLimit - 1, false},
      {kLimit, false},
      {kLimit + 1, true},
      {kLimit + 4096, true},
   };
   for (const RotationCase& c : cases)
   {
      SCOPED_TRACE(c.sizeBefore);
      FileLogWriter writer("app", system::DebugLevel, logDir());
      const std::string before(c.sizeBefore, 'o');
      writeFile(logPath(), before);
      writeFile(rotatedPath(), "older rotation\n");

      writer.log(system::InfoLevel, "entry");

      const std::string current = readFile(logPath());
      if (c.rotates)
      {
         // The old rotated file is replaced by the whole old log; the new log holds just the entry.
         EXPECT_EQ(before, readFile(rotatedPath()));
         ASSERT_EQ(1u, lines(current).size());
         EXPECT_NE(std::string::npos, current.find("] entry\n"));
      }
      else
      {
         EXPECT_EQ("older rotation\n", readFile(rotatedPath()));
         EXPECT_EQ(before, current.substr(0, before.size()));
         EXPECT_NE(std::string::npos, current.find("] entry\n", before.size()));
      }
      fs::remove(logPath());
      fs::remove(rotatedPath());
   }
}

TEST_F(FileLogWriterTest, RotateLogFileReportsWhetherItRotated)
{
   FileLogWriter writer("app", system::DebugLevel, logDir());
   EXPECT_FALSE(writer.rotateLogFile());
   writeFile(logPath(), std::string(kLimit + 1, 'o'));
   EXPECT_TRUE(writer.rotateLogFile());
   EXPECT_FALSE(fs::exists(logPath()));
   EXPECT_EQ(kLimit + 1, fs::file_size(rotatedPath()));
   EXPECT_FALSE(writer.rotateLogFile());
}

TEST_F(FileLogWriterTest, DeletedFileIsCreatedAgain)
{
   FileLogWriter writer("app", system::DebugLevel, logDir());
   writer.log(system::InfoLevel, "one");
   fs::remove(logPath());
   writer.log(system::InfoLevel, "two");
   std::vector<std::string> written = lines(readFile(logPath()));
   ASSERT_EQ(1u, written.size());
   EXPECT_NE(std::string::npos, written[0].find("] two"));
}

TEST_F(FileLogWriterTest, ConcurrentEntriesStayWhole)
{
   FileLogWriter writer("app", system::DebugLevel, logDir());
   const int kThreads = 4;
   const int kEntries = 200;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
   {
      threads.emplace_back([&writer, t] {
         for (int i = 0; i < kEntries; ++i)
            writer.log(system::InfoLevel, "thread " + std::to_string(t) + " entry " + std::to_string(i));
      });
   }
   for (std::thread& thread : threads)
      thread.join();

   std::vector<std::string> written = lines(readFile(logPath()));
   ASSERT_EQ(static_cast<std::size_t>(kThreads * kEntries), written.size());
   const boost::regex whole(".* \\[app\\] thread \\d entry \\d+");
   for (const std::string& line : written)
      ASSERT_TRUE(boost::regex_match(line, whole)) << line;
}

// Passes every entry to two writers in turn.
class BothWriters : public LogWriter
{
public:
   BothWriters(std::shared_ptr<LogWriter> pFirst, std::shared_ptr<LogWriter> pSecond)
      : pFirst_(std::move(pFirst)), pSecond_(std::move(pSecond))
   {
   }

   void log(system::LogLevel level, const std::string& message) override
   {
      pFirst_->log(level, message);
      pSecond_->log(level, message);
   }

   void log(const std::string&, system::LogLevel level, const std::string& message) override { log(level, message); }

private:
   std::shared_ptr<LogWriter> pFirst_;
   std::shared_ptr<LogWriter> pSecond_;
};

// An entry that the writer's own file operations log while it holds its mutex comes back to it
// through the dispatch. It must neither wait for the writer's mutex again nor land in its file;
// the other writers still receive it.
TEST_F(FileLogWriterTest, OwnFailuresReachOtherWritersOnly)
{
   auto pWriter = std::make_shared<FileLogWriter>("app", system::DebugLevel, logDir());
   // The rotated name is a link to itself: testing it during rotation fails and logs.
   fs::create_symlink("app.rotated.log", rotatedPath());
   const std::string before(kLimit + 1, 'o');
   writeFile(logPath(), before);

   // A second file writer in the dispatch takes the failure entry.
   TempDir otherDir;
   auto pOther = std::make_shared<FileLogWriter>("other", system::DebugLevel, FilePath(otherDir.text()));
   auto pBoth = std::make_shared<BothWriters>(pWriter, pOther);

   LogCapture capture;
   capture.forwardTo(pBoth);
   log::logInfoMessage("through the dispatch");
   capture.forwardTo(nullptr);

   std::vector<std::string> otherLines = lines(readFile(otherDir.at("other.log")));
   ASSERT_EQ(2u, otherLines.size());
   EXPECT_NE(std::string::npos, otherLines[0].find("path=" + rotatedPath())) << otherLines[0];
   EXPECT_NE(std::string::npos, otherLines[1].find("] through the dispatch"));

   std::vector<file_test::LogEntry> failures = capture.matching("path=" + rotatedPath());
   ASSERT_FALSE(failures.empty());
   EXPECT_EQ(system::ErrorLevel, failures[0].level);

   // The rotation still replaced the link with the old log, and the new file holds one entry.
   EXPECT_EQ(before, readFile(rotatedPath()));
   std::vector<std::string> written = lines(readFile(logPath()));
   ASSERT_EQ(1u, written.size());
   EXPECT_NE(std::string::npos, written[0].find("] through the dispatch"));
}

TEST_F(FileLogWriterTest, MissingDirectoryThatCannotBeMadeDropsEntries)
{
   writeFile(dir_.at("blocker"), "file");
   FileLogWriter writer("app", system::DebugLevel, FilePath(dir_.at("blocker/logs")));
   writer.log(system::ErrorLevel, "dropped");
   EXPECT_FALSE(fs::exists(dir_.at("blocker/logs")));
   EXPECT_EQ("file", readFile(dir_.at("blocker")));
}

TEST_F(FileLogWriterTest, FifoInPlaceOfTheFileDoesNotBlock)
{
   // Opening a FIFO for writing waits for a reader that may never come; the writer must go on
   // (and drop its entries) instead of hanging the thread that logs.
   fs::create_directories(dir_.at("logs"));
   ASSERT_EQ(0, ::mkfifo(logPath().c_str(), 0600));
   auto done = std::async(std::launch::async, [this]() {
      FileLogWriter writer("app", system::DebugLevel, logDir());
      writer.log(system::ErrorLevel, "dropped");
   });
   const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
   if (!returned)
   {
      // a reader lets the blocked open go on, so that the test can end
      int reader = ::open(logPath().c_str(), O_RDONLY | O_NONBLOCK);
      done.wait();
      ::close(reader);
   }
   EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace core
}  // namespace quarvel
