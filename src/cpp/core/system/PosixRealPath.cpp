/*
 * PosixRealPath.cpp
 */

#include <core/system/RealPath.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <core/FilePath.hpp>
#include <core/Log.hpp>

namespace quarvel {
namespace core {
namespace system {

namespace {

// realpath resolves symlinks, "." and ".." (relative paths against the current directory) and
// fails if any component is missing. pRealPath is written only on success, and the error carries
// the input as the property "path".
Error resolve(const std::string& path, FilePath* pRealPath, const ErrorLocation& location)
{
   // realpath writes at most PATH_MAX bytes; the buffer is twice that.
   char buffer[8192];
   if (::realpath(path.c_str(), buffer) == nullptr)
   {
      Error error = systemError(errno, location);
      error.addProperty("path", path);
      return error;
   }
   *pRealPath = FilePath(std::string(buffer));
   return Success();
}

} // anonymous namespace

Error realPath(const std::string& path, FilePath* pRealPath)
{
   return resolve(path, pRealPath, ERROR_LOCATION);
}

Error realPath(const FilePath& filePath, FilePath* pRealPath)
{
   // The system encoding is UTF-8, so the path's text is handed over unchanged.
   return resolve(filePath.absolutePath(), pRealPath, ERROR_LOCATION);
}

// Returns false both when the two paths resolve differently and when either cannot be resolved, in
// which case the error is logged. b is not resolved at all if a fails.
bool realPathsEqual(const FilePath& a, const FilePath& b)
{
   FilePath realA, realB;
   Error error = realPath(a, &realA);
   if (!error)
      error = realPath(b, &realB);
   if (error)
   {
      log::logError(error, ERROR_LOCATION);
      return false;
   }
   return realA == realB;
}

Error executablePath(const char*, FilePath* pExecutablePath)
{
   // argv0 is ignored; the path comes from resolving the Linux /proc/self/exe link.
   return realPath(std::string("/proc/self/exe"), pExecutablePath);
}

Error executablePath(int, const char* const argv[], FilePath* pExecutablePath)
{
   // A null argv passes nullptr along, which executablePath ignores.
   return executablePath(argv != nullptr ? argv[0] : nullptr, pExecutablePath);
}

Error installPath(const std::string& relativeToExecutable, const char* argv0, FilePath* pInstallPath)
{
   FilePath executable;
   Error error = executablePath(argv0, &executable);
   if (error)
      return error;

   // The joined path is resolved at the end, so it must exist, and ".." parts collapse; for
   // example "/opt/app/bin/.." yields "/opt/app".
   FilePath installed = executable.parent().complete(relativeToExecutable);
   return realPath(installed.absolutePath(), pInstallPath);
}

// Only EACCES counts as read-only. Any other access failure is logged and reported as not
// read-only, and a writable path also gives false.
bool isReadOnly(const FilePath& filePath)
{
   const std::string path = filePath.absolutePath();
   if (::access(path.c_str(), W_OK) == -1)
   {
      if (errno == EACCES)
         return true;
      Error error = systemError(errno, ERROR_LOCATION);
      error.addProperty("path", path);
      log::logError(error, ERROR_LOCATION);
   }
   return false;
}

} // namespace system
} // namespace core
} // namespace quarvel
