#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <core/Error.hpp>

namespace quarvel {
namespace core {

// A path in the file system: the text exactly as it was given (cut at a NUL character), with the
// operations that name, complete, query, open, create, remove, copy, move and walk what it names.
//
// Copies share one body that never changes, so a FilePath is an immutable value that may be used
// on several threads at once. File-system failures never leave as exceptions: operations that
// return an Error carry the library's code and "path" (and related) properties; operations that
// return a value log the failure and return a fixed fallback.
class FilePath
{
public:
   enum MoveType
   {
      MoveRenameOnly = 0,  // rename only
      MoveAllowCopy = 1    // rename; across devices copy, then remove the source
   };

   // Called with the depth (0 for entries directly below the root) and the entry; returns false
   // to stop the walk.
   typedef std::function<bool(int, const FilePath&)> RecursiveIterationFunction;

   FilePath();
   explicit FilePath(const std::string& path);
   FilePath(const FilePath& other) = default;
   FilePath& operator=(const FilePath& other) = default;
   virtual ~FilePath();

   // --- text, names and comparison --------------------------------------------------------------

   bool empty() const;

   // The stored text unchanged; nothing is completed or normalised.
   std::string absolutePath() const;
   std::string absolutePathNative() const;

   std::string filename() const;
   std::string stem() const;
   std::string extension() const;  // the dot included; ".gitignore" is its own extension
   std::string extensionLowerCase() const;
   bool hasExtension(const std::string& extension) const;
   bool hasExtensionLowerCase(const std::string& extension) const;

   // The canonical form (symbolic links resolved) against the current directory; the empty text
   // for the empty path and, after a logged failure, for a path that cannot be resolved.
   std::string canonicalPath() const;

   // This path made lexically relative to the parent (both lexically normalised first).
   std::string relativePath(const FilePath& parentPath) const;

   // The argument made absolute against this path; an absolute argument is returned unchanged.
   FilePath complete(const std::string& path) const;

   // complete(name) for a relative name; the empty name gives this path; an absolute name is
   // refused (logged) and gives this path.
   FilePath childPath(const std::string& name) const;

   FilePath parent() const;

   // True when this path equals the scope or lies below it, comparing whole path elements
   // (/home/ab is not within /home/a). The empty scope holds every path.
   bool isWithin(const FilePath& scope) const;

   bool operator==(const FilePath& other) const;
   bool operator!=(const FilePath& other) const;
   bool operator<(const FilePath& other) const;

   // "~" for the home itself, "~/<relative>" for paths within the home, else the path's text.
   static std::string createAliasedPath(const FilePath& path, const FilePath& userHomePath);

   // The inverse of createAliasedPath; other texts are completed against the current directory.
   static FilePath resolveAliasedPath(const std::string& aliasedPath, const FilePath& userHomePath);

   // True when the text has a root directory or a root name (every text that begins with "/").
   static bool isRootPath(const std::string& path);

   // As the member exists(), for a text; logs every failure, permission denied included.
   static bool exists(const std::string& path);

   // --- current and temporary paths -------------------------------------------------------------

   // A new, not yet existing name of four groups of four hexadecimal digits in the temporary
   // directory; nothing is created.
   static Error tempFilePath(FilePath* pFilePath);

   Error makeCurrentPath(bool autoCreate = false) const;
   static Error makeCurrent(const std::string& path);

   // The current directory; when it cannot be read, the revert path (or, when that is missing,
   // the home directory) is made current and returned.
   static FilePath safeCurrentPath(const FilePath& revertToPath);

   // --- creation --------------------------------------------------------------------------------

   // Creates the directory named by the text completed against this path (this path itself for
   // the empty text), with every missing parent.
   Error createDirectory(const std::string& name) const;

   // Success when the path exists, whatever it is; else creates it as a directory.
   Error ensureDirectory() const;

   // Success when the path exists, whatever it is; else creates an empty file.
   Error ensureFile() const;

   // removeIfExists(), then ensureDirectory(): an empty directory.
   Error resetDirectory() const;

   // --- status queries (failures are logged; the fallback is false, 0 or a copy) ----------------

   bool exists() const;
   bool isDirectory() const;
   bool isSymlink() const;
   FilePath resolveSymlink() const;
   std::uintmax_t size() const;  // regular files only; 0 for anything else
   std::time_t lastWriteTime() const;
   void setLastWriteTime(std::time_t time) const;
   bool isEquivalentTo(const FilePath& other) const;
   bool isJunction() const;

   // --- streams ---------------------------------------------------------------------------------

   Error open_r(std::shared_ptr<std::istream>* pStream) const;
   // truncate true: the file is created or emptied; false: every write goes to its end.
   Error open_w(std::shared_ptr<std::ostream>* pStream, bool truncate = true) const;

   // --- removal, copying and moving -------------------------------------------------------------

   // Removes the path; a directory with everything below it; a link as a link.
   Error remove() const;
   Error removeIfExists() const;

   // Copies this file to the target; an existing target is not overwritten.
   Error copy(const FilePath& targetPath) const;

   // Copies everything below this directory into the target directory. A failing entry is
   // logged and the copy goes on; the result is that of creating the target and of the walk.
   Error copyDirectoryRecursive(const FilePath& targetPath) const;

   Error move(const FilePath& targetPath, MoveType type = MoveAllowCopy) const;

   // Copies this path to the target (into it when the target is a directory), then removes this
   // path. The source is removed only when everything was copied; otherwise the first copy
   // failure is returned and the source stays.
   Error moveIndirect(const FilePath& targetPath) const;

   // --- listing and walking ---------------------------------------------------------------------

   // Appends one path per entry of this directory (the list is not cleared).
   Error children(std::vector<FilePath>* pFilePaths) const;

   // Calls the function for every entry below this directory, pre-order, until it returns false.
   Error childrenRecursive(const RecursiveIterationFunction& iterationFunction) const;

   // size() of a file; for a directory the sum over every non-directory entry below it.
   std::uintmax_t sizeRecursive() const;

   // --- content types and hidden files ----------------------------------------------------------

   // The content type of this path's extension (case ignored), or the default.
   std::string mimeContentType(const std::string& defaultType = "text/plain") const;
   bool hasTextMimeType() const;
   bool isHidden() const;

private:
   Error copyDirectoryEntries(const FilePath& targetPath, Error* pFirstEntryError) const;

   struct Impl;
   std::shared_ptr<const Impl> pImpl_;
};

std::ostream& operator<<(std::ostream& stream, const FilePath& filePath);

// True when the lower-cased text of the first path sorts before that of the second.
bool compareAbsolutePathNoCase(const FilePath& path1, const FilePath& path2);

// File-path forms of the error helpers: the property value is the path's text.
void addProperty(Error* pError, const std::string& name, const FilePath& value);
void addOrUpdateProperty(Error* pError, const std::string& name, const FilePath& value);
Error fileNotFoundError(const FilePath& filePath, const ErrorLocation& location);
// A standard exception thrown by an operation on the file: system error 5 with the properties
// "what" (the exception's text) and then "path".
Error fileExceptionError(const std::exception& e, const FilePath& filePath, const ErrorLocation& location);

// Appends the content to the file, creating it when missing. The file is opened and closed on
// every call. A std::string is written whole (NUL bytes included).
template <typename ContentType>
Error appendToFile(const FilePath& filePath, const ContentType& content)
{
   std::shared_ptr<std::ostream> pStream;
   Error error = filePath.open_w(&pStream, false);
   if (error)
      return error;

   try
   {
      pStream->seekp(0, std::ios_base::end);
      *pStream << content;
      if (pStream->fail() || pStream->bad())
         return systemError(5, ERROR_LOCATION);
      // Releasing the stream flushes and closes the file.
      pStream.reset();
   }
   catch (const std::exception& e)
   {
      return fileExceptionError(e, filePath, ERROR_LOCATION);
   }
   return Success();
}

namespace system {

// True when the path's file name is not empty and begins with a dot.
bool isHiddenFile(const FilePath& filePath);

}  // namespace system

}  // namespace core
}  // namespace quarvel
