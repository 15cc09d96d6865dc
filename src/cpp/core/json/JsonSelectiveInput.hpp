/*
 * JsonSelectiveInput.hpp
 *
 * The text of a selective parse as nlohmann-json's parser reads it, with the values of the members
 * that are not selected passed over by a scanner of our own.
 */

#pragma once

#include <cstddef>
#include <iterator>
#include <string>

namespace quarvel {
namespace core {
namespace json {

// Objects and arrays nested deeper than this are refused, so that hostile input cannot exhaust
// the stack of the code that later copies, writes or destroys the value.
constexpr std::size_t kMaxNestingDepth = 1000;

// The value of the four hexadecimal digits (either letter case) at p, or -1 when there are fewer
// than four before `end` or one is no hexadecimal digit.
long hex4(const char* p, const char* end);

// The text that the parser reads, byte by byte through Iterator. When the parser has just read a
// member name whose value is not wanted, passOverMember() checks that value with a scanner of its
// own, which runs through plain string bytes many at a time and builds nothing, and the parser
// reads ":null" in place of the separator and the value; it goes on with what follows the value.
// The scanner accepts exactly what the parser accepts (the same grammar, string escapes, UTF-8
// rules, number ranges and nesting bound), so passing over changes no outcome of a parse.
class SelectiveInput
{
public:
   // The parser's iterator: it is compared only with the end, and reads through the shared input.
   class Iterator
   {
   public:
      typedef std::input_iterator_tag iterator_category;
      typedef char value_type;
      typedef std::ptrdiff_t difference_type;
      typedef const char* pointer;
      typedef const char& reference;

      Iterator() = default;
      explicit Iterator(SelectiveInput* input) : input_(input) {}

      const char& operator*() const { return *input_->pos_; }

      Iterator& operator++()
      {
         ++input_->pos_;
         return *this;
      }

      bool operator==(const Iterator& other) const { return atEnd() == other.atEnd(); }
      bool operator!=(const Iterator& other) const { return atEnd() != other.atEnd(); }

   private:
      bool atEnd() const { return input_ == nullptr || !input_->more(); }

      SelectiveInput* input_ = nullptr;
   };

   explicit SelectiveInput(const std::string& text);

   SelectiveInput(const SelectiveInput&) = delete;
   SelectiveInput& operator=(const SelectiveInput&) = delete;

   Iterator begin() { return Iterator(this); }
   Iterator end() { return Iterator(); }

   // Called when the parser has read the closing quote of a member name: checks the ':' and the
   // value that follow it, whose containers may nest `nestingRoom` deep, and has the parser read
   // ":null" in their place. False when they are malformed or nested deeper.
   bool passOverMember(std::size_t nestingRoom);

private:
   // Whether a byte is left; at the end of the stand-in the text goes on after the passed value.
   bool more()
   {
      if (pos_ != end_)
         return true;
      if (resume_ == nullptr)
         return false;
      pos_ = resume_;
      end_ = textEnd_;
      resume_ = nullptr;
      return pos_ != end_;
   }

   const char* scanValue(const char* p, std::size_t nestingRoom) const;
   const char* scanMemberName(const char* p) const;
   const char* scanString(const char* p) const;
   const char* scanNumber(const char* p) const;

   const std::string& text_;
   const char* pos_;
   const char* end_;
   const char* const textEnd_;
   const char* resume_ = nullptr;  // while the stand-in is read: where the text goes on
};

}  // namespace json
}  // namespace core
}  // namespace quarvel
