/*
 * FileDescriptorsTests.cpp
 *
 * Listing and closing descriptors, and the descriptor list between a parent and its child. Tests
 * that close descriptors run in forked children.
 */

#include <core/system/FileDescriptors.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "InChild.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace {

// F_GETFD fails only when fd is not an open descriptor.
bool isOpen(int fd)
{
   return ::fcntl(fd, F_GETFD) != -1;
}

// /dev/null on exactly this descriptor number.
bool openAt(int fd)
{
   // open returns the lowest free number, which is already fd when that is the lowest free one.
   // Otherwise dup2 moves the descriptor onto fd, replacing anything open there, and the temporary
   // is closed.
   const int devNull = ::open("/dev/null", O_RDONLY);
   if (devNull == -1)
      return false;
   if (devNull == fd)
      return true;
   const bool moved = ::dup2(devNull, fd) == fd;
   ::close(devNull);
   return moved;
}

// Reads 4-byte values until the -1 end marker, which is kept in the result, or until a short read
// or EOF.
std::vector<std::int32_t> readValues(int fd)
{
   std::vector<std::int32_t> values;
   std::int32_t value;
   while (::read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value)))
   {
      values.push_back(value);
      if (value == -1)
         break;
   }
   return values;
}

TEST(FileDescriptorsTest, ListsTheOpenDescriptorsOfAProcess)
{
   ASSERT_TRUE(openAt(300));
   // 7777 staying at index 0 shows that getOpenFds appends to the vector.
   std::vector<unsigned int> fds = {7777};
   ASSERT_FALSE(getOpenFds(&fds));
   EXPECT_EQ(7777u, fds[0]);
   for (unsigned int fd : {0u, 1u, 2u, 300u})
      EXPECT_NE(fds.end(), std::find(fds.begin(), fds.end(), fd)) << fd;
   ::close(300);

   std::vector<unsigned int> none;
   // A nonexistent pid fails, the error's "path" property names the /proc directory that was
   // tried, and nothing is appended.
   Error error = getOpenFds(999999999, &none);
   EXPECT_TRUE(error);
   EXPECT_EQ("/proc/999999999/fd", error.getProperty("path"));
   EXPECT_TRUE(none.empty());
}

TEST(FileDescriptorsTest, ParentSendsEveryOpenDescriptorOfTheChildThenTheEndMarker)
{
   // Forked so the grandchild, the kill and the wait stay out of the test runner.
   EXPECT_EXIT(inChild([] {
                  int ready[2];
                  if (::pipe(ready) == -1)
                     ::_exit(10);
                  const pid_t child = ::fork();
                  if (child == 0)
                  {
                     // Keeps 0, 1, 2, 5 and 300 and the end of the readiness pipe, which it
                     // closes to say that it is ready.
                     if (!openAt(5) || !openAt(300))
                        ::_exit(1);
                     // The loop also closes ready[0], which the grandchild never reads.
                     for (int fd = 3; fd < 1024; ++fd)
                     {
                        if (fd != 5 && fd != 300 && fd != ready[1])
                           ::close(fd);
                     }
                     ::close(ready[1]);
                     ::pause();
                     ::_exit(0);
                  }
                  ::close(ready[1]);
                  char byte;
                  // read gives 0 (EOF) only after every write end is closed. The parent closed its
                  // own end, and the child closes its end after pruning, so the listing sees the
                  // pruned set.
                  if (::read(ready[0], &byte, 1) != 0)
                     ::_exit(11);

                  int list[2];
                  if (::pipe(list) == -1)
                     ::_exit(12);
                  // The expected list includes 0, 1 and 2, so the descriptors sent are not cut at
                  // 3.
                  if (closeChildFileDescriptorsFrom(child, list[1], 3))
                     ::_exit(13);
                  ::close(list[1]);
                  const std::vector<std::int32_t> values = readValues(list[0]);
                  ::kill(child, SIGKILL);
                  ::waitpid(child, nullptr, 0);
                  ::_exit(values == std::vector<std::int32_t>{0, 1, 2, 5, 300, -1} ? 0 : 14);
               }),
               testing::ExitedWithCode(0), "");
}

TEST(FileDescriptorsTest, ListOfAMissingChildStillEndsWithTheMarker)
{
   int list[2];
   ASSERT_EQ(0, ::pipe(list));
   // The call reports an error for a missing pid but still writes the -1 marker, so a reader of
   // the pipe is not left waiting.
   EXPECT_TRUE(closeChildFileDescriptorsFrom(999999999, list[1], 3));
   ::close(list[1]);
   EXPECT_EQ(std::vector<std::int32_t>{-1}, readValues(list[0]));
   ::close(list[0]);
}

TEST(FileDescriptorsTest, ChildClosesTheListedDescriptorsWithinItsBounds)
{
   EXPECT_EXIT(inChild([] {
                  int list[2];
                  if (::pipe(list) == -1 || !openAt(200) || !openAt(201) || !openAt(300) ||
                      !openAt(1500))
                     ::_exit(10);
                  // 201 is not listed; 1500 lies beyond the limit.
                  const std::int32_t values[] = {0, 1, 2, 200, 300, 1500, -1};
                  if (::write(list[1], values, sizeof(values)) != static_cast<ssize_t>(sizeof(values)))
                     ::_exit(11);
                  signal_safe::closeFileDescriptorsFromParent(list[0], 3, 1024);
                  const bool right = isOpen(0) && isOpen(1) && isOpen(2) && !isOpen(200) &&
                                     isOpen(201) && !isOpen(300) && isOpen(1500);
                  ::_exit(right ? 0 : 12);
               }),
               testing::ExitedWithCode(0), "");
}

TEST(FileDescriptorsTest, ChildWithoutAnyListedValueClosesTheWholeRange)
{
   EXPECT_EXIT(inChild([] {
                  int list[2];
                  if (::pipe(list) == -1 || !openAt(200) || !openAt(300) || !openAt(450))
                     ::_exit(10);
                  const std::int32_t marker = -1;
                  if (::write(list[1], &marker, sizeof(marker)) != static_cast<ssize_t>(sizeof(marker)))
                     ::_exit(11);
                  // A list holding only the marker closes every descriptor in [250, 400): 300
                  // closes, while 200 and 450 lie outside and stay open.
                  signal_safe::closeFileDescriptorsFromParent(list[0], 250, 400);
                  ::_exit(isOpen(200) && !isOpen(300) && isOpen(450) ? 0 : 12);
               }),
               testing::ExitedWithCode(0), "");
}

TEST(FileDescriptorsTest, ClosingKeepsOrDropsTheStandardDescriptors)
{
   EXPECT_EXIT(inChild([] {
                  if (!openAt(40) || !openAt(300))
                     ::_exit(10);
                  if (closeNonStdFileDescriptors())
                     ::_exit(11);
                  std::vector<unsigned int> fds;
                  getOpenFds(&fds);
                  // Only the standard three and the listing's own directory descriptor.
                  ::_exit(isOpen(0) && isOpen(2) && !isOpen(40) && !isOpen(300) && fds.size() == 4 ? 0 : 12);
               }),
               testing::ExitedWithCode(0), "");

   EXPECT_EXIT(inChild([] {
                  if (!openAt(40))
                     ::_exit(10);
                  // With limit 64, the signal-safe variant closes 40 and keeps the standard
                  // descriptors.
                  signal_safe::closeNonStdFileDescriptors(64);
                  ::_exit(isOpen(2) && !isOpen(40) ? 0 : 12);
               }),
               testing::ExitedWithCode(0), "");
}

// An unlimited limit stops both closing loops at 1024: below it everything closes, from it
// upward nothing does.
TEST(FileDescriptorsTest, AnUnlimitedLimitClosesUpTo1024Only)
{
   struct rlimit files;
   ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &files));
   // The child raises its soft limit to 1100 to open descriptor 1099, which the hard limit must
   // allow.
   if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 1100)
      GTEST_SKIP() << "the hard descriptor limit is below 1100";

   const struct
   {
      const char* name;
      // Captureless lambdas convert to this plain function pointer.
      void (*closeDescriptors)();
   } cases[] = {
      {"closeNonStdFileDescriptors", [] { signal_safe::closeNonStdFileDescriptors(RLIM_INFINITY); }},
      {"closeFileDescriptorsFromParent without a list",
       [] {
          int list[2];
          const std::int32_t marker = -1;
          if (::pipe(list) == -1 || ::write(list[1], &marker, sizeof(marker)) != sizeof(marker))
             ::_exit(11);
          signal_safe::closeFileDescriptorsFromParent(list[0], 3, RLIM_INFINITY);
       }},
   };
   for (const auto& c : cases)
   {
      EXPECT_EXIT(inChild([&] {
                     struct rlimit raised = files;
                     // Only the soft limit changes; the hard limit copied from files stays as it
                     // was.
                     raised.rlim_cur = 1100;
                     if (::setrlimit(RLIMIT_NOFILE, &raised) == -1 || !openAt(40) || !openAt(1023) ||
                         !openAt(1024) || !openAt(1099))
                        ::_exit(10);
                     // Both cases share one expectation: 40 and 1023 closed, 1024 and 1099 still
                     // open.
                     c.closeDescriptors();
                     ::_exit(isOpen(2) && !isOpen(40) && !isOpen(1023) && isOpen(1024) && isOpen(1099) ? 0 : 12);
                  }),
                  testing::ExitedWithCode(0), "")
         << c.name;
   }
}

TEST(FileDescriptorsTest, StandardStreamsCanBePointedAtDevNull)
{
   EXPECT_EXIT(inChild([] {
                  setStandardStreamsToDevNull();
                  char target[64];
                  for (int fd = 0; fd < 3; ++fd)
                  {
                     const std::string link = "/proc/self/fd/" + std::to_string(fd);
                     // readlink does not NUL-terminate, so the text is built from the n bytes it
                     // returned.
                     const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
                     if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != "/dev/null")
                        ::_exit(10 + fd);
                  }
                  ::_exit(0);
               }),
               testing::ExitedWithCode(0), "");
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace quarvel
