/*
 * Wraps a boost::filesystem path held in a shared Impl and answers two kinds of questions: about
 * the path text (name parts, relative paths, containment, home-directory aliases) and about the
 * file system (existence, type, size, times, current directory, directories, streams). Queries
 * report failure through a neutral result (false, 0, an empty string or the path itself) and log
 * an Error carrying a "path" property through logFileError. Operations that change the file system
 * or open streams return the Error instead, built by fileError or openFileStream. The member
 * exists sits under isDirectory, isSymlink, size, lastWriteTime and others, so a missing path
 * gives their neutral result without a log entry. The current directory is read through
 * safeCurrentPath, which falls back to a given path or the user's home and makes that current.
 */
#include <core/FilePath.hpp>

#include <fstream>

#include <boost/filesystem.hpp>

#include <core/Log.hpp>
#include <core/StringUtils.hpp>
#include <core/system/Environment.hpp>

#include "FilePathImpl.hpp"

namespace fs = boost::filesystem;

namespace quarvel {
namespace core {

namespace {

// A path text as the library's path; the text is kept as it is.
fs::path toPath(const std::string& text)
{
   return fs::path(text);
}

}  // namespace

namespace file_path_detail {

// Builds the error and logs it; fileError below builds the same error without logging, for callers
// that return it.
void logFileError(const boost::system::error_code& ec,
                  const std::string& path,
                  const ErrorLocation& location)
{
   Error error(ec, location);
   error.addProperty("path", path);
   log::logError(error, location);
}

Error fileError(const boost::system::error_code& ec,
                const std::string& path,
                const ErrorLocation& location)
{
   Error error(ec, location);
   error.addProperty("path", path);
   return error;
}

}  // namespace file_path_detail

using file_path_detail::fileError;
using file_path_detail::logFileError;

FilePath::FilePath() : pImpl_(std::make_shared<Impl>(std::string()))
{
}

FilePath::FilePath(const std::string& path)
   // The text ends at its first NUL character.
   : pImpl_(std::make_shared<Impl>(std::string(path.c_str())))
{
}

FilePath::~FilePath() = default;

// True only for an empty text, not when nothing exists at the path.
bool FilePath::empty() const
{
   return pImpl_->path.empty();
}

std::string FilePath::absolutePath() const
{
   // Returns the stored text unchanged; a relative text stays relative.
   return pImpl_->path.string();
}

std::string FilePath::absolutePathNative() const
{
   return absolutePath();
}

std::string FilePath::filename() const
{
   // For "/a/b.tar.gz", filename is "b.tar.gz", stem is "b.tar" and extension is ".gz", dot
   // included.
   return pImpl_->path.filename().string();
}

std::string FilePath::stem() const
{
   return pImpl_->path.stem().string();
}

std::string FilePath::extension() const
{
   return pImpl_->path.extension().string();
}

std::string FilePath::extensionLowerCase() const
{
   return string_utils::toLower(extension());
}

bool FilePath::hasExtension(const std::string& extension) const
{
   // The extension includes its dot, so callers pass ".txt", not "txt".
   return this->extension() == extension;
}

bool FilePath::hasExtensionLowerCase(const std::string& extension) const
{
   // Only this path's extension is lowered, so the argument must already be lower case; ".TXT"
   // never matches.
   return extensionLowerCase() == extension;
}

std::string FilePath::canonicalPath() const
{
   if (empty())
      return std::string();

   boost::system::error_code ec;
   // Resolves symlinks and needs the path to exist; on failure the error is logged and an empty
   // string is returned.
   fs::path canonical = fs::canonical(pImpl_->path, ec);
   if (ec)
   {
      logFileError(ec, absolutePath(), ERROR_LOCATION);
      return std::string();
   }
   return canonical.string();
}

std::string FilePath::relativePath(const FilePath& parentPath) const
{
   // Purely lexical, with no symlinks consulted: "/home/u/a/../b" relative to "/home/u" gives "b",
   // and "/home/x" gives "../x".
   fs::path normal = pImpl_->path.lexically_normal();
   fs::path parentNormal = parentPath.pImpl_->path.lexically_normal();
   return normal.lexically_relative(parentNormal).string();
}

FilePath FilePath::complete(const std::string& path) const
{
   try
   {
      // A relative argument is joined onto this path ("docs/a" on "/home/u" gives
      // "/home/u/docs/a"); an absolute argument comes back as it is.
      return FilePath(fs::absolute(toPath(path), pImpl_->path).string());
   }
   catch (const fs::filesystem_error& e)
   {
      Error error(e.code(), ERROR_LOCATION);
      error.addProperty("path", absolutePath());
      // Two "path" entries, this path first, so getProperty("path") returns this path.
      error.addProperty("path", path);
      log::logError(error, ERROR_LOCATION);
      return *this;
   }
}

FilePath FilePath::childPath(const std::string& name) const
{
   if (name.empty())
      return *this;

   fs::path child = toPath(name);
   // A rooted name such as "/etc" would replace the base in complete, so it is rejected: the error
   // is logged and this path is returned unchanged.
   if (child.has_root_directory() || child.has_root_name())
   {
      Error error = systemError(2, ERROR_LOCATION);
      error.addProperty("path", absolutePath());
      error.addProperty("path", name);
      log::logError(error, ERROR_LOCATION);
      return *this;
   }
   return complete(name);
}

FilePath FilePath::parent() const
{
   // For "/a/b" this is "/a"; a bare name such as "a" gives an empty path.
   return FilePath(pImpl_->path.parent_path().string());
}

bool FilePath::isWithin(const FilePath& scope) const
{
   if (*this == scope)
      return true;

   // Compare element by element so that /home/ab is not taken for a path below /home/a. A scope
   // that ends in a separator has a last element "." which names the scope itself.
   const fs::path& path = pImpl_->path;
   const fs::path& scopePath = scope.pImpl_->path;
   fs::path::const_iterator scopeEnd = scopePath.end();
   if (scopePath.begin() != scopeEnd)
   {
      fs::path::const_iterator last = scopeEnd;
      --last;
      // A scope that is only "." keeps that element, because of the test against begin.
      if (*last == "." && last != scopePath.begin())
         scopeEnd = last;
   }

   fs::path::const_iterator it = path.begin();
   // Purely textual, with no normalization; the path must match every scope element, and a path
   // shorter than the scope runs out and gives false.
   for (fs::path::const_iterator scopeIt = scopePath.begin(); scopeIt != scopeEnd; ++scopeIt, ++it)
   {
      if (it == path.end() || *it != *scopeIt)
         return false;
   }
   return true;
}

bool FilePath::operator==(const FilePath& other) const
{
   // Compares element by element, so "/a/" (last element ".") differs from "/a".
   return pImpl_->path.compare(other.pImpl_->path) == 0;
}

bool FilePath::operator!=(const FilePath& other) const
{
   return !(*this == other);
}

bool FilePath::operator<(const FilePath& other) const
{
   return pImpl_->path.compare(other.pImpl_->path) < 0;
}

std::ostream& operator<<(std::ostream& stream, const FilePath& filePath)
{
   stream << filePath.absolutePath();
   return stream;
}

bool compareAbsolutePathNoCase(const FilePath& path1, const FilePath& path2)
{
   // Lower-cased copies are compared, giving a case-insensitive ordering for sorting.
   return string_utils::toLower(path1.absolutePath()) < string_utils::toLower(path2.absolutePath());
}

std::string FilePath::createAliasedPath(const FilePath& path, const FilePath& userHomePath)
{
   if (path == userHomePath)
      return "~";
   // Example: home "/home/u" and path "/home/u/src/x" give "~/src/x".
   if (path.isWithin(userHomePath))
      return "~/" + path.relativePath(userHomePath);
   return path.absolutePath();
}

FilePath FilePath::resolveAliasedPath(const std::string& aliasedPath, const FilePath& userHomePath)
{
   // An empty text resolves to the home directory, not to the current directory.
   if (aliasedPath.empty() || aliasedPath == "~")
      return userHomePath;
   // substr(1) keeps the slash: "~/src" becomes the home text followed by "/src".
   if (aliasedPath.compare(0, 2, "~/") == 0)
      return FilePath(userHomePath.absolutePath() + aliasedPath.substr(1));
   // Any other text, "~user" forms included, is completed against the current directory;
   // safeCurrentPath may change the current directory when it cannot be read.
   return safeCurrentPath(userHomePath).complete(aliasedPath);
}

bool FilePath::isRootPath(const std::string& path)
{
   if (path.empty())
      return false;
   fs::path p = toPath(path);
   // True for any rooted text such as "/usr/bin", not only for "/".
   return p.has_root_directory() || p.has_root_name();
}

namespace {

enum class ExistsLogging
{
   QuietOnPermissionDenied,
   LogEveryFailure
};

bool pathExists(const fs::path& path, ExistsLogging logging, const ErrorLocation& location)
{
   // An empty path gives false without querying the file system.
   if (path.empty())
      return false;

   boost::system::error_code ec;
   fs::file_status status = fs::status(path, ec);

   // A missing path, or a path through a non-directory, is no failure.
   if (status.type() == fs::file_not_found)
      return false;

   if (ec || status.type() == fs::status_error)
   {
      // The member exists takes this quiet mode; the static exists logs every failure.
      if (logging == ExistsLogging::QuietOnPermissionDenied &&
          ec == boost::system::errc::permission_denied)
      {
         return false;
      }
      logFileError(ec, path.string(), location);
      return false;
   }
   return true;
}

// The type of the file at `path` (of a link itself with `ofLink`), read when the file exists;
// false when it does not or its status cannot be read, which is logged with its absolute path.
bool existingFileType(const FilePath& file,
                      const fs::path& path,
                      bool ofLink,
                      const ErrorLocation& location,
                      fs::file_type* pType)
{
   // Goes through the member exists, so a missing path or a denied status gives false without an
   // entry; because exists follows links, a link whose target is missing also gives false.
   if (!file.exists())
      return false;

   boost::system::error_code ec;
   // symlink_status describes the link itself; status follows it to its target.
   fs::file_status status = ofLink ? fs::symlink_status(path, ec) : fs::status(path, ec);
   if (ec)
   {
      logFileError(ec, file.absolutePath(), location);
      return false;
   }
   *pType = status.type();
   return true;
}

}  // namespace

bool FilePath::exists(const std::string& path)
{
   return pathExists(toPath(path), ExistsLogging::LogEveryFailure, ERROR_LOCATION);
}

bool FilePath::exists() const
{
   return pathExists(pImpl_->path, ExistsLogging::QuietOnPermissionDenied, ERROR_LOCATION);
}

bool FilePath::isDirectory() const
{
   fs::file_type type;
   return existingFileType(*this, pImpl_->path, false, ERROR_LOCATION, &type) &&
          type == fs::directory_file;
}

bool FilePath::isSymlink() const
{
   fs::file_type type;
   return existingFileType(*this, pImpl_->path, true, ERROR_LOCATION, &type) &&
          type == fs::symlink_file;
}

FilePath FilePath::resolveSymlink() const
{
   if (!isSymlink())
      return *this;

   boost::system::error_code ec;
   fs::path target = fs::read_symlink(pImpl_->path, ec);
   if (ec)
   {
      logFileError(ec, absolutePath(), ERROR_LOCATION);
      return *this;
   }
   // The target is returned as stored in the link; a relative target is not joined to the link's
   // directory.
   return FilePath(target.string());
}

std::uintmax_t FilePath::size() const
{
   fs::file_type type;
   // Directories and other files that are not regular report 0, the same as an empty file or a
   // failure.
   if (!existingFileType(*this, pImpl_->path, false, ERROR_LOCATION, &type) ||
       type != fs::regular_file)
      return 0;

   boost::system::error_code ec;
   std::uintmax_t bytes = fs::file_size(pImpl_->path, ec);
   if (ec)
   {
      logFileError(ec, absolutePath(), ERROR_LOCATION);
      return 0;
   }
   return bytes;
}

std::time_t FilePath::lastWriteTime() const
{
   if (!exists())
      return 0;

   boost::system::error_code ec;
   // 0 means the path is missing or the time could not be read.
   std::time_t time = fs::last_write_time(pImpl_->path, ec);
   if (ec)
   {
      logFileError(ec, absolutePath(), ERROR_LOCATION);
      return 0;
   }
   return time;
}

void FilePath::setLastWriteTime(std::time_t time) const
{
   if (!exists())
      return;

   boost::system::error_code ec;
   fs::last_write_time(pImpl_->path, time, ec);
   if (ec)
      logFileError(ec, absolutePath(), ERROR_LOCATION);
}

bool FilePath::isEquivalentTo(const FilePath& other) const
{
   // Both paths must exist; the equivalence test compares their device and file identity, not
   // their texts.
   if (!exists() || !other.exists())
      return false;

   boost::system::error_code ec;
   bool equivalent = fs::equivalent(pImpl_->path, other.pImpl_->path, ec);
   if (ec)
   {
      Error error(ec, ERROR_LOCATION);
      error.addProperty("path", absolutePath());
      error.addProperty("equivilant-to", other.absolutePath());
      log::logError(error, ERROR_LOCATION);
      return false;
   }
   return equivalent;
}

bool FilePath::isJunction() const
{
   // Always false here.
   return false;
}

Error FilePath::tempFilePath(FilePath* pFilePath)
{
   boost::system::error_code ec;
   fs::path tempDir = fs::temp_directory_path(ec);
   if (ec)
      return Error(ec, ERROR_LOCATION);

   // Each % becomes a random hex digit; only a name is made, and no file is created.
   fs::path name = fs::unique_path("%%%%-%%%%-%%%%-%%%%", ec);
   if (ec)
      return Error(ec, ERROR_LOCATION);

   fs::path result = fs::absolute(name, tempDir, ec);
   if (ec)
      return Error(ec, ERROR_LOCATION);

   *pFilePath = FilePath(result.string());
   // pFilePath is written only on success.
   return Success();
}

Error FilePath::makeCurrentPath(bool autoCreate) const
{
   if (autoCreate)
   {
      // With autoCreate, a failure to create the directory is returned before any attempt to
      // change into it.
      Error error = ensureDirectory();
      if (error)
         return error;
   }

   boost::system::error_code ec;
   fs::current_path(pImpl_->path, ec);
   if (ec)
      return fileError(ec, absolutePath(), ERROR_LOCATION);
   return Success();
}

Error FilePath::makeCurrent(const std::string& path)
{
   // This static form never creates the directory.
   return FilePath(path).makeCurrentPath(false);
}

FilePath FilePath::safeCurrentPath(const FilePath& revertToPath)
{
   try
   {
      boost::system::error_code ec;
      fs::path current = fs::current_path(ec);
      if (!ec)
         return FilePath(current.string());

      // A removed current directory is expected here and not worth an entry.
      if (ec != boost::system::errc::no_such_file_or_directory)
         log::logError(Error(ec, ERROR_LOCATION), ERROR_LOCATION);
   }
   catch (const std::exception& e)
   {
      log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
   }
   catch (...)
   {
      log::logErrorMessage("Unknown exception", ERROR_LOCATION);
   }

   // The fallback is returned and made current even when changing into it fails, which is only
   // logged.
   FilePath safePath = revertToPath;
   if (!safePath.exists())
      safePath = system::userHomePath();

   Error error = safePath.makeCurrentPath(false);
   if (error)
      log::logError(error, ERROR_LOCATION);

   return safePath;
}

Error FilePath::createDirectory(const std::string& name) const
{
   boost::system::error_code ec;
   // An empty name targets this path itself, and a relative name is resolved against it;
   // create_directories also creates missing parents, and an existing directory is no error.
   fs::path target = name.empty() ? pImpl_->path : fs::absolute(toPath(name), pImpl_->path, ec);
   if (!ec)
      fs::create_directories(target, ec);
   if (ec)
   {
      Error error(ec, ERROR_LOCATION);
      error.addProperty("path", absolutePath());
      error.addProperty("target-dir", name);
      return error;
   }
   return Success();
}

Error FilePath::ensureDirectory() const
{
   // exists is also true for a regular file, so a file at this path gives Success and nothing is
   // created.
   if (exists())
      return Success();
   return createDirectory(std::string());
}

namespace {

Error exceptionErrorForPath(const std::exception& e, const std::string& path, const ErrorLocation& location)
{
   Error error = systemError(5, location);
   error.addProperty("what", e.what());
   error.addProperty("path", path);
   return error;
}

// Opens a file stream on the path: code 2 with the path when it cannot be opened, code 5 with the
// path and the exception's text when opening throws.
template <typename FileStream, typename Stream>
Error openFileStream(const std::string& path,
                     std::ios_base::openmode mode,
                     std::shared_ptr<Stream>* pStream,
                     const ErrorLocation& location)
{
   try
   {
      // The template lets an ifstream or ofstream fill an istream or ostream pointer, which is
      // written only on success.
      std::shared_ptr<FileStream> pFile = std::make_shared<FileStream>(path.c_str(), mode);
      // A stream that failed to open is reported with code 2, whatever the actual reason.
      if (pFile->fail() || pFile->bad())
      {
         Error error = systemError(2, location);
         error.addProperty("path", path);
         return error;
      }
      *pStream = pFile;
   }
   catch (const std::exception& e)
   {
      return exceptionErrorForPath(e, path, location);
   }
   return Success();
}

}  // namespace

Error FilePath::open_r(std::shared_ptr<std::istream>* pStream) const
{
   return openFileStream<std::ifstream>(absolutePath(), std::ios_base::in | std::ios_base::binary,
                                        pStream, ERROR_LOCATION);
}

Error FilePath::open_w(std::shared_ptr<std::ostream>* pStream, bool truncate) const
{
   std::ios_base::openmode mode = std::ios_base::out | std::ios_base::binary;
   // Without truncate the stream appends; in both modes a missing file is created.
   mode |= truncate ? std::ios_base::trunc : std::ios_base::app;
   return openFileStream<std::ofstream>(absolutePath(), mode, pStream, ERROR_LOCATION);
}

void addProperty(Error* pError, const std::string& name, const FilePath& value)
{
   // Stores the absolutePath text, which stays relative if the path was relative.
   pError->addProperty(name, value.absolutePath());
}

void addOrUpdateProperty(Error* pError, const std::string& name, const FilePath& value)
{
   pError->addOrUpdateProperty(name, value.absolutePath());
}

Error fileNotFoundError(const FilePath& filePath, const ErrorLocation& location)
{
   return fileNotFoundError(filePath.absolutePath(), location);
}

Error fileExceptionError(const std::exception& e, const FilePath& filePath, const ErrorLocation& location)
{
   return exceptionErrorForPath(e, filePath.absolutePath(), location);
}

}  // namespace core
}  // namespace quarvel
