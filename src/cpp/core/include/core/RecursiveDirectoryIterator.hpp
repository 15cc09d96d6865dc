#pragma once

#include <memory>
#include <string>

#include <core/Error.hpp>
#include <core/FilePath.hpp>

namespace quarvel {
namespace core {

// A walk below a root directory, handed out one entry at a time in pre-order. A root that cannot
// be opened gives a walk that is finished at once (the failure is logged).
class RecursiveDirectoryIterator
{
public:
   explicit RecursiveDirectoryIterator(const FilePath& root);
   RecursiveDirectoryIterator(const RecursiveDirectoryIterator&) = delete;
   RecursiveDirectoryIterator& operator=(const RecursiveDirectoryIterator&) = delete;
   virtual ~RecursiveDirectoryIterator();

   bool finished() const;

   // Hands out the next entry and moves past it. Past the end: system error 1, the entry
   // unchanged. A failure while advancing carries "last-path"; the entry is set all the same.
   Error next(FilePath* pEntry);

private:
   struct Impl;
   std::unique_ptr<Impl> pImpl_;
};

}  // namespace core
}  // namespace quarvel
