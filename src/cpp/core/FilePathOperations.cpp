// The FilePath operations that change the file system or walk it.

#include <core/FilePath.hpp>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <core/Log.hpp>

#include "FilePathImpl.hpp"

namespace fs = boost::filesystem;

namespace quarvel {
namespace core {

using file_path_detail::fileError;
using file_path_detail::logFileError;

namespace {

// Records both ends of the failed operation, as "path" and "target-path", so the log shows both
// the source and the destination.
Error copyOrMoveError(const boost::system::error_code& ec,
                      const FilePath& source,
                      const FilePath& target,
                      const ErrorLocation& location)
{
   Error error(ec, location);
   error.addProperty("path", source.absolutePath());
   error.addProperty("target-path", target.absolutePath());
   return error;
}

// Copies a regular file byte by byte into the target with the source's mode. The library's own
// copy relies on a kernel copy that some kernels refuse across file systems (cross-device link);
// by then the library has made the target itself (it refuses an existing one first), so the
// target is truncated here, and removed again when the copy fails.
boost::system::error_code copyFileBytes(const std::string& source, const std::string& target)
{
   // errno is read at the moment the lambda is called. Each failure branch therefore captures the
   // code before close or unlink runs, since those calls can overwrite errno.
   auto lastError = [] { return boost::system::error_code(errno, boost::system::system_category()); };

   int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
   if (in < 0)
   {
      boost::system::error_code ec = lastError();
      ::unlink(target.c_str());
      return ec;
   }
   struct stat sourceStat;
   if (::fstat(in, &sourceStat) != 0)
   {
      boost::system::error_code ec = lastError();
      ::close(in);
      ::unlink(target.c_str());
      return ec;
   }
   // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
   // file-type bits. O_TRUNC empties the target that the library already created.
   int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, sourceStat.st_mode & 07777);
   if (out < 0)
   {
      boost::system::error_code ec = lastError();
      ::close(in);
      ::unlink(target.c_str());
      return ec;
   }

   boost::system::error_code ec;
   // The mode given to open applies only when open creates the file, and the umask reduces it. The
   // target usually exists already here, so fchmod sets the source's mode explicitly.
   if (::fchmod(out, sourceStat.st_mode & 07777) != 0)
      ec = lastError();
   char buffer[65536];
   while (!ec)
   {
      ssize_t got = ::read(in, buffer, sizeof(buffer));
      // A read cut short by a signal is retried and is not treated as a failure.
      if (got < 0 && errno == EINTR)
         continue;
      if (got < 0)
      {
         ec = lastError();
         break;
      }
      if (got == 0)
         break;
      // write may accept fewer bytes than asked, so this loop continues from the offset reached.
      // Example: got 65536 and put 40000, so the next call writes the remaining 25536 bytes
      // starting at buffer+40000.
      for (ssize_t written = 0; written < got;)
      {
         ssize_t put = ::write(out, buffer + written, static_cast<std::size_t>(got - written));
         if (put < 0 && errno == EINTR)
            continue;
         if (put < 0)
         {
            ec = lastError();
            break;
         }
         written += put;
      }
      if (ec)
         break;
   }
   // An error from closing the output is reported only when nothing failed earlier, so the first
   // error is the one returned.
   if (::close(out) != 0 && !ec)
      ec = lastError();
   ::close(in);

   // A partial copy is not left behind.
   if (ec)
      ::unlink(target.c_str());
   return ec;
}

// The "path" property is added only for a non-empty path, so an empty FilePath yields the bare
// code.
Error missingPathError(const FilePath& path, const ErrorLocation& location)
{
   Error error = systemError(2, location);
   if (!path.empty())
      error.addProperty("path", path.absolutePath());
   return error;
}

}  // namespace

// Whatever was at the path, a file or a whole directory tree, is removed first. The result is a
// fresh, empty directory. If the removal fails, no directory is created.
Error FilePath::resetDirectory() const
{
   Error error = removeIfExists();
   if (error)
      return error;
   return ensureDirectory();
}

// A directory is removed with all its contents. The returned error carries the absolute path.
Error FilePath::remove() const
{
   boost::system::error_code ec;
   if (isDirectory())
      fs::remove_all(pImpl_->path, ec);
   else
      fs::remove(pImpl_->path, ec);
   if (ec)
      return fileError(ec, absolutePath(), ERROR_LOCATION);
   return Success();
}

Error FilePath::removeIfExists() const
{
   if (exists())
      return remove();
   return Success();
}

// An existing path is left untouched, even when it is a directory. Otherwise the file is created
// by opening it for writing. Resetting the stream pointer closes it before the function returns.
Error FilePath::ensureFile() const
{
   if (exists())
      return Success();

   std::shared_ptr<std::ostream> pStream;
   Error error = open_w(&pStream, true);
   if (error)
      return error;
   pStream->flush();
   pStream.reset();
   return Success();
}

// copy_options::none makes the library copy fail when the target already exists. Only a
// cross-device failure switches to copying byte by byte, and any other error is returned as it is.
Error FilePath::copy(const FilePath& targetPath) const
{
   boost::system::error_code ec;
   fs::copy_file(pImpl_->path, targetPath.pImpl_->path, fs::copy_options::none, ec);
   if (ec == boost::system::errc::cross_device_link)
      ec = copyFileBytes(absolutePath(), targetPath.absolutePath());
   if (ec)
      return copyOrMoveError(ec, *this, targetPath, ERROR_LOCATION);
   return Success();
}

// Each entry is mapped to the same relative place under the target: with source /a, the entry
// /a/b/c.txt goes to target/b/c.txt. The recursive walk yields a directory before its contents, so
// the directory is created before its files are copied into it. The callback always returns true,
// so failed entries do not stop the walk; they are logged, and only the first one is stored, if a
// slot was given.
Error FilePath::copyDirectoryEntries(const FilePath& targetPath, Error* pFirstEntryError) const
{
   Error error = targetPath.ensureDirectory();
   if (error)
      return error;

   const FilePath sourceRoot = *this;
   return childrenRecursive([&](int, const FilePath& entry) {
      FilePath destination = targetPath.complete(entry.relativePath(sourceRoot));
      Error entryError = entry.isDirectory() ? destination.ensureDirectory() : entry.copy(destination);
      if (entryError)
      {
         log::logError(entryError, ERROR_LOCATION);
         if (pFirstEntryError && !*pFirstEntryError)
            *pFirstEntryError = entryError;
      }
      return true;
   });
}

Error FilePath::copyDirectoryRecursive(const FilePath& targetPath) const
{
   // With no slot for entry errors, failed entries are only logged. The call can succeed even when
   // some files were not copied.
   return copyDirectoryEntries(targetPath, nullptr);
}

// A plain rename comes first. Falling back to copy-then-delete needs both MoveAllowCopy and a
// cross-device failure; every other failure is returned with both paths.
Error FilePath::move(const FilePath& targetPath, MoveType type) const
{
   boost::system::error_code ec;
   fs::rename(pImpl_->path, targetPath.pImpl_->path, ec);
   if (!ec)
      return Success();

   if (type == MoveAllowCopy && ec == boost::system::errc::cross_device_link)
      return moveIndirect(targetPath);

   return copyOrMoveError(ec, *this, targetPath, ERROR_LOCATION);
}

Error FilePath::moveIndirect(const FilePath& targetPath) const
{
   // When the target is an existing directory, the source moves into it under its own name: moving
   // /x/data to /mnt/y gives /mnt/y/data.
   FilePath destination = targetPath.isDirectory() ? targetPath.complete(filename()) : targetPath;

   Error error;
   if (isDirectory())
   {
      // Every entry that fails to copy is logged as it happens; the first one also keeps the
      // source from being removed, so nothing is lost.
      Error firstEntryError;
      error = copyDirectoryEntries(destination, &firstEntryError);
      if (!error)
         error = firstEntryError;
   }
   else
   {
      error = copy(destination);
   }
   if (error)
      return error;

   // The data is already at the destination at this point. A failure to remove the source is
   // therefore only logged, and the move still reports success.
   Error removeError = remove();
   if (removeError)
      log::logError(removeError, ERROR_LOCATION);
   return Success();
}

// Appends to the caller's vector without clearing it. A missing path is an error. The first
// iteration error stops the listing, and entries read before it stay in the vector.
Error FilePath::children(std::vector<FilePath>* pFilePaths) const
{
   if (!exists())
      return missingPathError(*this, ERROR_LOCATION);

   boost::system::error_code ec;
   fs::directory_iterator it(pImpl_->path, ec);
   const fs::directory_iterator end;
   while (!ec && it != end)
   {
      pFilePaths->push_back(FilePath(it->path().string()));
      it.increment(ec);
   }
   if (ec)
      return fileError(ec, absolutePath(), ERROR_LOCATION);
   return Success();
}

// The callback receives the depth, which is 0 for direct children, and the entry's path. When it
// returns false, the walk stops early and still reports Success.
Error FilePath::childrenRecursive(const RecursiveIterationFunction& iterationFunction) const
{
   if (!exists())
      return missingPathError(*this, ERROR_LOCATION);

   boost::system::error_code ec;
   fs::recursive_directory_iterator it(pImpl_->path, ec);
   const fs::recursive_directory_iterator end;
   while (!ec && it != end)
   {
      if (!iterationFunction(it.depth(), FilePath(it->path().string())))
         return Success();
      it.increment(ec);
   }
   if (ec)
      return fileError(ec, absolutePath(), ERROR_LOCATION);
   return Success();
}

// A file gives its own size. A directory gives the sum of its non-directory entries. If the walk
// fails, the error is logged and the partial sum is returned.
std::uintmax_t FilePath::sizeRecursive() const
{
   if (!isDirectory())
      return size();

   std::uintmax_t total = 0;
   Error error = childrenRecursive([&total](int, const FilePath& entry) {
      if (!entry.isDirectory())
         total += entry.size();
      return true;
   });
   if (error)
      log::logError(error, ERROR_LOCATION);
   return total;
}

}  // namespace core
}  // namespace quarvel
