/*
 * Walks a directory tree through boost::filesystem's recursive iterator, handing out one path per
 * call to next() until finished() reports the end. A root that cannot be opened is logged, and the
 * walk starts out already finished.
 */
#include <core/RecursiveDirectoryIterator.hpp>

#include <boost/filesystem.hpp>

#include <core/Log.hpp>

namespace fs = boost::filesystem;

namespace quarvel {
namespace core {

struct RecursiveDirectoryIterator::Impl
{
   fs::recursive_directory_iterator iterator;
   fs::recursive_directory_iterator end;
   std::string lastPath;
};

RecursiveDirectoryIterator::RecursiveDirectoryIterator(const FilePath& root) : pImpl_(new Impl())
{
   boost::system::error_code ec;
   pImpl_->iterator = fs::recursive_directory_iterator(fs::path(root.absolutePath()), ec);
   if (ec)
   {
      pImpl_->iterator = pImpl_->end;
      Error error(ec, ERROR_LOCATION);
      error.addProperty("path", root.absolutePath());
      log::logError(error, ERROR_LOCATION);
   }
}

RecursiveDirectoryIterator::~RecursiveDirectoryIterator() = default;

bool RecursiveDirectoryIterator::finished() const
{
   return pImpl_->iterator == pImpl_->end;
}

Error RecursiveDirectoryIterator::next(FilePath* pEntry)
{
   // Calling next() after the end returns an error instead of reading past the iterator.
   if (finished())
      return systemError(1, ERROR_LOCATION);

   pImpl_->lastPath = pImpl_->iterator->path().string();
   *pEntry = FilePath(pImpl_->lastPath);

   boost::system::error_code ec;
   // The path is taken before the increment, so an increment error still comes with a valid entry.
   // That error names the last path handed out.
   pImpl_->iterator.increment(ec);
   if (ec)
   {
      Error error(ec, ERROR_LOCATION);
      error.addProperty("last-path", pImpl_->lastPath);
      return error;
   }
   return Success();
}

}  // namespace core
}  // namespace quarvel
