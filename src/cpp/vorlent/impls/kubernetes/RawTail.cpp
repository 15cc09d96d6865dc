/*
 * RawTail.cpp
 */

#include <vorlent/impls/kubernetes/RawTail.hpp>

#include <string.h>

#include <algorithm>
#include <cstring>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

void RawTail::clear()
{
   end_ = 0;
   size_ = 0;
   endsLine_ = false;
   whole_ = true;
   pieces_ = 0;
}

void RawTail::add(const char* data, std::size_t size)
{
   if (size == 0)
      return;
   // What is kept holds no line end but at its very end, so only the new piece is searched: the
   // last line begins after the piece's last line end (one at the piece's very end is that line's
   // own), else where the piece begins if what was kept ended a line, else where the kept line
   // begins. A line end farther back in the piece than what is kept makes no difference: the line
   // after it is cut all the same.
   const char* const pieceEnd = data + size;
   const std::size_t searched = std::min(size - 1, capacity_);
   const void* lineEnd = searched ? memrchr(pieceEnd - 1 - searched, '\n', searched) : nullptr;
   std::size_t lineBytes = size_ + size;
   bool begins = false;
   if (lineEnd)
   {
      lineBytes = pieceEnd - (static_cast<const char*>(lineEnd) + 1);
      begins = true;
   }
   else if (searched < size - 1)
   {
      // (longer than what is kept: in how many pieces it came is of no account once it is cut)
      lineBytes = size;
   }
   else if (endsLine_)
   {
      lineBytes = size;
      begins = true;
   }
   if (begins)
   {
      pieces_ = 1;
      whole_ = true;
   }
   else
   {
      ++pieces_;
   }
   if (lineBytes > capacity_)
   {
      lineBytes = capacity_;
      whole_ = false;
   }
   endsLine_ = pieceEnd[-1] == '\n';

   if (lineBytes <= size)
   {
      // (the piece holds all that is kept: its end goes to the ring's beginning)
      if (ring_.size() < lineBytes)
         ring_.resize(std::min(capacity_, std::max(lineBytes, 2 * ring_.size())));
      std::memcpy(&ring_[0], pieceEnd - lineBytes, lineBytes);
      end_ = lineBytes % ring_.size();
      size_ = lineBytes;
      return;
   }
   // The kept line goes on with the whole piece, which is shorter than what is kept: the piece
   // follows the kept bytes around the ring, over the oldest ones where the line is longer. A ring
   // smaller than what is kept holds its bytes from its beginning, unturned (they never reach its
   // end before it has its whole size); it grows as the first branch's does, to what the line
   // needs, so that a short line handed on in two pieces does not cost a stream the whole size.
   if (ring_.size() < lineBytes)
   {
      view();
      ring_.resize(std::min(capacity_, std::max(lineBytes, 2 * ring_.size())));
      end_ = size_ % ring_.size();
   }
   const std::size_t ringBytes = ring_.size();
   const std::size_t first = std::min(size, ringBytes - end_);
   std::memcpy(&ring_[end_], data, first);
   std::memcpy(&ring_[0], data + first, size - first);
   end_ = (end_ + size) % ringBytes;
   size_ = lineBytes;
}

std::string_view RawTail::view()
{
   if (size_ == 0)
      return std::string_view();
   const std::size_t ringBytes = ring_.size();
   std::size_t begin = (end_ + ringBytes - size_) % ringBytes;
   if (begin + size_ > ringBytes)
   {
      // (across the ring's end: turned so that the kept bytes begin it)
      std::rotate(ring_.begin(), ring_.begin() + begin, ring_.end());
      begin = 0;
      end_ = size_ % ringBytes;
   }
   return std::string_view(ring_.data() + begin, size_);
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
