/*
 * PosixFileDescriptors.cpp
 */

#include <core/system/FileDescriptors.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ios>

#include <boost/format.hpp>

#include <core/FilePath.hpp>
#include <core/Log.hpp>
#include <core/SafeConvert.hpp>
#include <core/system/PosixCall.hpp>

namespace quarvel {
namespace core {
namespace system {

namespace {

// Lists this process's open descriptors and closes each one numbered at or above first. For
// example, first 3 keeps 0, 1 and 2. A close that fails with anything but EBADF stops the loop and
// returns that error, so descriptors later in the listing stay open.
Error closeFileDescriptorsFrom(unsigned int first)
{
   std::vector<unsigned int> fds;
   Error error = getOpenFds(&fds);
   if (error)
      return error;

   for (unsigned int fd : fds)
   {
      if (fd < first)
         continue;
      // The listing holds the descriptor that read the directory, closed again since.
      if (::close(static_cast<int>(fd)) == -1 && errno != EBADF)
         return systemError(errno, ERROR_LOCATION);
   }
   return Success();
}

// Writes the value as its raw 4 bytes, in native byte order, into the pipe.
// closeFileDescriptorsFromParent reads it back the same way; the write's outcome comes back
// through posixCall.
Error writeFdValue(int pipeFd, std::int32_t value)
{
   return posixCall<ssize_t>([&]() { return ::write(pipeFd, &value, sizeof(value)); }, ERROR_LOCATION);
}

} // anonymous namespace

// Lists the descriptors of pid from the entries of its /proc fd directory and appends them to
// pFds, which is not cleared first. Some names are not all decimal digits, and some numbers do not
// fit an unsigned int; these are logged and skipped. Only an unreadable directory returns an
// error.
Error getOpenFds(PidType pid, std::vector<unsigned int>* pFds)
{
   const FilePath fdDir(boost::str(boost::format("/proc/%1%/fd") % pid));
   std::vector<FilePath> entries;
   Error error = fdDir.children(&entries);
   if (error)
      return error;

   for (const FilePath& entry : entries)
   {
      const std::string name = entry.filename();
      // Only plain decimal numbers are descriptor numbers.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      {
         log::logErrorMessage("Invalid fd filename: " + entry.absolutePath(), ERROR_LOCATION);
         continue;
      }
      // A failed conversion yields ~0UL. Where unsigned long is wider than unsigned int, the next
      // test rejects it, along with any other value too large for an unsigned int.
      const unsigned long fd = safe_convert::stringTo<unsigned long>(name, ~0UL);
      if (fd > ~0U)
      {
         log::logErrorMessage("Invalid fd filename: " + entry.absolutePath(), ERROR_LOCATION);
         continue;
      }
      pFds->push_back(static_cast<unsigned int>(fd));
   }
   return Success();
}

Error getOpenFds(std::vector<unsigned int>* pFds)
{
   return getOpenFds(::getpid(), pFds);
}

Error closeAllFileDescriptors()
{
   return closeFileDescriptorsFrom(0);
}

Error closeNonStdFileDescriptors()
{
   return closeFileDescriptorsFrom(3);
}

// Errors are ignored. Once 0, 1 and 2 are free, the next descriptors opened take those lowest
// numbers, and attachStdFileDescriptorsToDevNull depends on that.
void closeStdFileDescriptors()
{
   ::close(STDIN_FILENO);
   ::close(STDOUT_FILENO);
   ::close(STDERR_FILENO);
}

// Sends each descriptor open in childPid over pipeFd as a 32-bit value, then -1 as an end marker.
// closeFileDescriptorsFromParent reads them. The marker is written even when listing fails, which
// ends the reader's loop. A listing error is returned ahead of a marker write error. fdStart is
// not used here; the range is applied on the reading side.
Error closeChildFileDescriptorsFrom(PidType childPid, int pipeFd, unsigned int /*fdStart*/)
{
   std::vector<unsigned int> fds;
   Error listError = getOpenFds(childPid, &fds);
   if (!listError)
   {
      for (unsigned int fd : fds)
      {
         Error error = writeFdValue(pipeFd, static_cast<std::int32_t>(fd));
         if (error)
            return error;
      }
   }

   Error markerError = writeFdValue(pipeFd, -1);
   return listError ? listError : markerError;
}

// Opens /dev/null and duplicates it twice. After closeStdFileDescriptors these calls take the
// lowest free numbers 0, 1 and 2 in turn, so stdin, stdout and stderr all refer to /dev/null.
// Failures are only logged.
void attachStdFileDescriptorsToDevNull()
{
   const int fd = ::open("/dev/null", O_RDWR);
   if (fd == -1)
      LOG_ERROR(systemError(errno, ERROR_LOCATION));
   if (::dup(fd) == -1)
      LOG_ERROR(systemError(errno, ERROR_LOCATION));
   if (::dup(fd) == -1)
      LOG_ERROR(systemError(errno, ERROR_LOCATION));
}

// The standard descriptors must be closed first so that the open and the dups land on 0 to 2. Then
// C++ streams are synced with stdio.
void setStandardStreamsToDevNull()
{
   closeStdFileDescriptors();
   attachStdFileDescriptorsToDevNull();
   std::ios_base::sync_with_stdio(true);
}

namespace signal_safe {

namespace {

// Where the closing loops stop when the descriptor limit is unlimited.
constexpr RLimitType kUnlimitedDescriptorCap = 1024;

// Closes every descriptor from the first up to, not including, the limit (capped when unlimited).
void closeRange(RLimitType first, RLimitType fdLimit)
{
   // An unlimited limit is capped at 1024, so descriptors at 1024 and above stay open in that
   // case. For example, first 3 and limit 256 closes 3 through 255.
   const RLimitType limit = fdLimit == static_cast<RLimitType>(RLIM_INFINITY) ? kUnlimitedDescriptorCap : fdLimit;
   for (RLimitType fd = first; fd < limit; ++fd)
      ::close(static_cast<int>(fd));
}

} // anonymous namespace

// Reads 32-bit descriptor numbers from pipeFd until it gets -1, a short read or a failed read. It
// closes each number in [fdStart, fdLimit). Only read and close are called, both async-signal-safe
// under POSIX.
void closeFileDescriptorsFromParent(int pipeFd, unsigned int fdStart, RLimitType fdLimit)
{
   bool processedValue = false;
   for (;;)
   {
      std::int32_t value;
      const ssize_t n = ::read(pipeFd, &value, sizeof(value));
      if (n != static_cast<ssize_t>(sizeof(value)) || value == -1)
         break;

      processedValue = true;
      const RLimitType fd = static_cast<std::uint32_t>(value);
      if (fd >= fdStart && fd < fdLimit)
         ::close(value);
   }

   // When the first thing read was the -1 marker (as after a failed listing) or the pipe gave
   // nothing, no number was processed. Then every descriptor from fdStart up to the limit is
   // closed blindly.
   if (!processedValue)
      closeRange(fdStart, fdLimit);
}

// Keeps 0 to 2 and closes 3 up to fdLimit, or up to 1024 when it is unlimited.
void closeNonStdFileDescriptors(RLimitType fdLimit)
{
   closeRange(3, fdLimit);
}

} // namespace signal_safe

} // namespace system
} // namespace core
} // namespace quarvel
