/*
 * RawTail.hpp
 *
 * The end of the bytes that a log read brought, as they came (the kubelet's stamps and all): the
 * read's last line, from where it begins (after the last line end before the bytes' very end, else
 * at the read's beginning), at most Capacity bytes of it, whether that is the line whole, and in
 * how many pieces the line came. An output stream keeps it to tell a look's answer by its bytes.
 *
 * It costs each piece one copy of the bytes that can still be kept (a piece's last Capacity bytes
 * at most) into a ring that never grows past Capacity: a line longer than what is kept, brought in
 * pieces smaller than it, is neither appended to a growing text nor moved along as it goes. The
 * ring is set straight only where the kept bytes are asked for across its end (at a look).
 *
 * Not thread-safe: the stream uses it under its log mutex.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_RAW_TAIL_HPP
#define VORLENT_IMPLS_KUBERNETES_RAW_TAIL_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

class RawTail
{
public:
   explicit RawTail(std::size_t capacity) : capacity_(capacity) {}

   // Forgets what was kept (a new read); the ring is kept for the next one.
   void clear();
   // The next piece that the read brought.
   void add(const char* data, std::size_t size);
   void add(const std::string& piece) { add(piece.data(), piece.size()); }

   // The kept bytes, valid until the next call of any non-const member.
   std::string_view view();
   std::size_t size() const { return size_; }
   // the kept bytes begin where the last line begins (or the read did), and the pieces that
   // brought them (counted while the line is whole)
   bool whole() const { return whole_; }
   unsigned pieces() const { return pieces_; }
   // the bytes the ring holds (what the longest line kept since the ring was made needed, at
   // most twice, and never more than the capacity)
   std::size_t ringBytes() const { return ring_.size(); }

private:
   const std::size_t capacity_;
   // the kept bytes are the size_ bytes before end_, around the ring's end where they reach it
   std::string ring_;
   std::size_t end_ = 0;
   std::size_t size_ = 0;
   // the last piece ended with a line end
   bool endsLine_ = false;
   bool whole_ = true;
   unsigned pieces_ = 0;
};

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
