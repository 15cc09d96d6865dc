/*
 * RealPathTests.cpp
 */

#include <core/system/RealPath.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <core/FilePath.hpp>

namespace quarvel {
namespace core {
namespace system {
namespace {

// A directory holding a file, a directory and a symbolic link to the file.
class RealPathTest : public testing::Test
{
protected:
   // mkdtemp fills in the XXXXXX of the array in place. realpath then resolves the directory
   // itself in case /tmp is a link, so the expected strings match what realPath returns.
   void SetUp() override
   {
      char pattern[] = "/tmp/quarvel-realpath-XXXXXX";
      ASSERT_NE(nullptr, ::mkdtemp(pattern));
      char resolved[PATH_MAX];
      ASSERT_NE(nullptr, ::realpath(pattern, resolved));
      dir_ = resolved;
      std::ofstream(dir_ + "/file") << "x";
      ASSERT_EQ(0, ::mkdir((dir_ + "/sub").c_str(), 0755));
      ASSERT_EQ(0, ::symlink((dir_ + "/file").c_str(), (dir_ + "/link").c_str()));
   }

   // Removes the link and the file before the directories, because rmdir fails on a directory that
   // is not empty.
   void TearDown() override
   {
      ::unlink((dir_ + "/link").c_str());
      ::unlink((dir_ + "/file").c_str());
      ::rmdir((dir_ + "/sub").c_str());
      ::rmdir(dir_.c_str());
   }

   std::string dir_;
};

TEST_F(RealPathTest, ResolvesLinksAndDots)
{
   FilePath resolved;
   // sub/.. collapses back to the directory and link then resolves to file, giving dir_/file.
   ASSERT_FALSE(realPath(dir_ + "/sub/../link", &resolved));
   EXPECT_EQ(dir_ + "/file", resolved.absolutePath());

   // The "." segment and the trailing slash disappear from the result.
   ASSERT_FALSE(realPath(FilePath(dir_ + "/./sub/"), &resolved));
   EXPECT_EQ(dir_ + "/sub", resolved.absolutePath());

   // Paths are compared after resolution, so a link and a dotted path to the same file are equal.
   EXPECT_TRUE(realPathsEqual(FilePath(dir_ + "/link"), FilePath(dir_ + "/sub/../file")));
   EXPECT_FALSE(realPathsEqual(FilePath(dir_ + "/link"), FilePath(dir_ + "/sub")));
}

// On failure the output keeps its old value, and the Error carries the requested path under "path"
// for both the string and FilePath overloads.
TEST_F(RealPathTest, MissingPathKeepsTheOutput)
{
   FilePath resolved(std::string("/kept"));
   Error error = realPath(dir_ + "/missing", &resolved);
   EXPECT_EQ(ENOENT, error.code().value());
   EXPECT_EQ(dir_ + "/missing", error.getProperty("path"));
   EXPECT_EQ("/kept", resolved.absolutePath());

   error = realPath(FilePath(dir_ + "/missing"), &resolved);
   EXPECT_EQ(dir_ + "/missing", error.getProperty("path"));

   // A path that cannot be resolved is not equal even to itself.
   EXPECT_FALSE(realPathsEqual(FilePath(dir_ + "/missing"), FilePath(dir_ + "/missing")));
}

// A missing path is not reported as read-only. Root is skipped because it can write a file whose
// mode is 0444.
TEST_F(RealPathTest, ReadOnlyOnlyWhenWritingIsRefused)
{
   EXPECT_FALSE(isReadOnly(FilePath(dir_ + "/file")));
   EXPECT_FALSE(isReadOnly(FilePath(dir_ + "/missing")));

   if (::geteuid() == 0)
      GTEST_SKIP() << "root may write anything";
   ASSERT_EQ(0, ::chmod((dir_ + "/file").c_str(), 0444));
   EXPECT_TRUE(isReadOnly(FilePath(dir_ + "/file")));
}

TEST(ExecutablePathTest, FindsTheRunningProgram)
{
   FilePath executable;
   ASSERT_FALSE(executablePath(nullptr, &executable));
   char resolved[PATH_MAX];
   // readlink writes no terminating null, so the string is built from the returned length.
   ssize_t length = ::readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
   ASSERT_GT(length, 0);
   EXPECT_EQ(std::string(resolved, static_cast<std::size_t>(length)), executable.absolutePath());

   // argv[0] is a made-up name, yet executablePath still finds the same program.
   const char* argv[] = { "anything", nullptr };
   FilePath fromArgs;
   ASSERT_FALSE(executablePath(1, argv, &fromArgs));
   EXPECT_EQ(executable.absolutePath(), fromArgs.absolutePath());

   FilePath installed;
   // installPath resolves ".." against the executable's directory, giving its grandparent; a
   // relative directory that does not exist gives ENOENT.
   ASSERT_FALSE(installPath("..", argv[0], &installed));
   EXPECT_EQ(executable.parent().parent().absolutePath(), installed.absolutePath());
   EXPECT_EQ(ENOENT, installPath("no/such/dir", argv[0], &installed).code().value());
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace quarvel
