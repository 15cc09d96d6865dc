/*
 * JsonSelectiveInput.cpp
 *
 * Passing over the values of members that a selective parse does not keep: a scanner that checks
 * a value by the rules of the parser without building anything.
 */

#include "JsonSelectiveInput.hpp"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <core/StringUtils.hpp>

namespace quarvel {
namespace core {
namespace json {

namespace {

// What the parser reads in place of a member's separator and passed value.
const char kStandIn[] = ":null";

// The largest exponent of ten below which every real number is finite as a double.
constexpr long kFiniteDecimalExponent = 308;

bool isDigit(char c)
{
   return c >= '0' && c <= '9';
}

// The end of the run of digits at p, which must hold one at least; nullptr when none is there.
const char* scanDigits(const char* p, const char* end)
{
   if (p == end || !isDigit(*p))
      return nullptr;
   do
      ++p;
   while (p != end && isDigit(*p));
   return p;
}

const char* skipWhiteSpace(const char* p, const char* end)
{
   while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
      ++p;
   return p;
}

// Flags (in the top bit of each byte) the bytes of an eight-byte block that a string scan must
// look at one by one: the quote, the backslash, control bytes and bytes outside ASCII. A block
// without a flag is eight plain characters. The lowest flag is always that of the first such byte.
std::uint64_t specialStringBytes(std::uint64_t block)
{
   constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
   constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
   auto zeroBytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
   const std::uint64_t control = (block - kOnes * 0x20) & ~block & kHighs;
   return (block & kHighs) | control | zeroBytes(block ^ (kOnes * '"')) |
          zeroBytes(block ^ (kOnes * '\\'));
}

// The count of bytes before the first flagged one of a block with a flag, when the byte order
// lets the flags tell it; otherwise 0, and the caller looks at the bytes one by one.
std::size_t plainPrefixLength(std::uint64_t flags)
{
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
   return static_cast<std::size_t>(__builtin_ctzll(flags)) / 8;
#else
   (void)flags;
   return 0;
#endif
}

// The end of the escape that begins after a backslash at p, or nullptr when it is malformed: a
// \u escape of a high surrogate must be followed by the \u escape of a low one, and a low
// surrogate may not stand alone.
const char* scanEscape(const char* p, const char* end)
{
   if (p == end)
      return nullptr;
   switch (*p)
   {
   case '"':
   case '\\':
   case '/':
   case 'b':
   case 'f':
   case 'n':
   case 'r':
   case 't':
      return p + 1;
   case 'u':
      break;
   default:
      return nullptr;
   }

   const long code = hex4(p + 1, end);
   p += 5;
   if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF))
      return nullptr;
   if (code < 0xD800 || code > 0xDBFF)
      return p;
   if (end - p < 2 || p[0] != '\\' || p[1] != 'u')
      return nullptr;
   const long low = hex4(p + 2, end);
   if (low < 0xDC00 || low > 0xDFFF)
      return nullptr;
   return p + 6;
}

// Whether the real number text [begin, end) reads as a finite double, as the parser reads it:
// with strtod, the point being the one of the current locale.
bool isFiniteReal(const char* begin, const char* end)
{
   // The digits before the point and the exponent bound the magnitude: below 10^308 is finite.
   const char* p = begin;
   if (*p == '-')
      ++p;
   long magnitude = 0;
   if (*p != '0')
   {
      while (p != end && isDigit(*p))
      {
         ++magnitude;
         ++p;
      }
   }
   const char* exponent = begin;
   while (exponent != end && *exponent != 'e' && *exponent != 'E')
      ++exponent;
   if (exponent != end)
   {
      ++exponent;
      const bool negative = (*exponent == '-');
      if (*exponent == '-' || *exponent == '+')
         ++exponent;
      long value = 0;
      for (; exponent != end && value <= 100000; ++exponent)
         value = value * 10 + (*exponent - '0');
      magnitude += negative ? -value : value;
   }
   if (magnitude <= kFiniteDecimalExponent)
      return true;

   std::string number(begin, end);
   const std::lconv* locale = std::localeconv();
   const char point = (locale->decimal_point == nullptr) ? '.' : *locale->decimal_point;
   for (char& c : number)
   {
      if (c == '.')
         c = point;
   }
   return std::isfinite(std::strtod(number.c_str(), nullptr));
}

bool literalAt(const char* p, const char* end, const char* literal, std::size_t length)
{
   return static_cast<std::size_t>(end - p) >= length && std::memcmp(p, literal, length) == 0;
}

}  // anonymous namespace

long hex4(const char* p, const char* end)
{
   if (end - p < 4)
      return -1;
   long value = 0;
   for (int k = 0; k < 4; ++k)
   {
      const char c = p[k];
      int digit;
      if (c >= '0' && c <= '9')
         digit = c - '0';
      else if (c >= 'a' && c <= 'f')
         digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
         digit = c - 'A' + 10;
      else
         return -1;
      value = value * 16 + digit;
   }
   return value;
}

SelectiveInput::SelectiveInput(const std::string& text)
   : text_(text),
     pos_(text.data()),
     end_(text.data() + text.size()),
     textEnd_(text.data() + text.size())
{
}

bool SelectiveInput::passOverMember(std::size_t nestingRoom)
{
   // The parser asks only between tokens of the text itself, never inside the stand-in.
   if (resume_ != nullptr)
      return false;
   const char* p = skipWhiteSpace(pos_, textEnd_);
   if (p == textEnd_ || *p != ':')
      return false;
   p = scanValue(p + 1, nestingRoom);
   if (p == nullptr)
      return false;
   resume_ = p;
   pos_ = kStandIn;
   end_ = kStandIn + sizeof(kStandIn) - 1;
   return true;
}

// The end of the value that begins at p after white space, or nullptr when it is malformed.
const char* SelectiveInput::scanValue(const char* p, std::size_t nestingRoom) const
{
   const char* const end = textEnd_;
   // Of each open container, whether it is an array; only `level` entries are ever read.
   bool isArray[kMaxNestingDepth];
   std::size_t level = 0;

   // Each turn reads one value; an object's member name and ':' are read before it.
   while (true)
   {
      p = skipWhiteSpace(p, end);
      if (p == end)
         return nullptr;
      switch (*p)
      {
      case '{':
      case '[':
      {
         if (level >= nestingRoom || level >= kMaxNestingDepth)
            return nullptr;
         const bool array = (*p == '[');
         p = skipWhiteSpace(p + 1, end);
         if (p != end && *p == (array ? ']' : '}'))
         {
            ++p;  // an empty container is a complete value
            break;
         }
         isArray[level++] = array;
         if (array)
            continue;
         if ((p = scanMemberName(p)) == nullptr)
            return nullptr;
         continue;
      }
      case '"':
         p = scanString(p + 1);
         break;
      case 't':
         p = literalAt(p, end, "true", 4) ? p + 4 : nullptr;
         break;
      case 'f':
         p = literalAt(p, end, "false", 5) ? p + 5 : nullptr;
         break;
      case 'n':
         p = literalAt(p, end, "null", 4) ? p + 4 : nullptr;
         break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
         p = scanNumber(p);
         break;
      default:
         return nullptr;
      }
      if (p == nullptr)
         return nullptr;

      // A value is complete: it ends the containers that close after it, or another follows.
      while (true)
      {
         if (level == 0)
            return p;
         p = skipWhiteSpace(p, end);
         if (p == end)
            return nullptr;
         const bool array = isArray[level - 1];
         if (*p == (array ? ']' : '}'))
         {
            ++p;
            --level;
            continue;
         }
         if (*p != ',')
            return nullptr;
         ++p;
         if (!array && (p = scanMemberName(p)) == nullptr)
            return nullptr;
         break;
      }
   }
}

// The end of a member's name and the ':' after it, from p on (white space allowed before each),
// or nullptr when they are malformed.
const char* SelectiveInput::scanMemberName(const char* p) const
{
   p = skipWhiteSpace(p, textEnd_);
   if (p == textEnd_ || *p != '"' || (p = scanString(p + 1)) == nullptr)
      return nullptr;
   p = skipWhiteSpace(p, textEnd_);
   if (p == textEnd_ || *p != ':')
      return nullptr;
   return p + 1;
}

// The end of the string whose content begins at p (after the opening quote), or nullptr when it
// is malformed: unclosed, with a raw control byte, a bad escape or a byte that is no UTF-8.
const char* SelectiveInput::scanString(const char* p) const
{
   const char* const end = textEnd_;
   while (true)
   {
      // plain characters, eight at a time
      while (end - p >= 8)
      {
         std::uint64_t block;
         std::memcpy(&block, p, sizeof(block));
         const std::uint64_t flags = specialStringBytes(block);
         if (flags != 0)
         {
            p += plainPrefixLength(flags);
            break;
         }
         p += 8;
      }
      if (p == end)
         return nullptr;

      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"')
         return p + 1;
      if (c == '\\')
      {
         p = scanEscape(p + 1, end);
         if (p == nullptr)
            return nullptr;
      }
      else if (c < 0x20)
      {
         return nullptr;
      }
      else if (c < 0x80)
      {
         ++p;
      }
      else
      {
         const std::size_t length =
            string_utils::utf8SequenceLength(text_, static_cast<std::size_t>(p - text_.data()));
         if (length == 0)
            return nullptr;
         p += length;
      }
   }
}

// The end of the number that begins at p, or nullptr when it is malformed or out of the parse's
// range: an integer beyond the 64-bit ranges, or a real number too large for a double.
const char* SelectiveInput::scanNumber(const char* p) const
{
   const char* const end = textEnd_;
   const char* const begin = p;
   const bool negative = (*p == '-');
   if (negative)
      ++p;
   const char* const digits = p;
   if (p == end || !isDigit(*p))
      return nullptr;
   p = (*p == '0') ? p + 1 : scanDigits(p, end);
   const std::size_t digitCount = static_cast<std::size_t>(p - digits);

   bool isReal = false;
   if (p != end && *p == '.')
   {
      if ((p = scanDigits(p + 1, end)) == nullptr)
         return nullptr;
      isReal = true;
   }
   if (p != end && (*p == 'e' || *p == 'E'))
   {
      ++p;
      if (p != end && (*p == '+' || *p == '-'))
         ++p;
      if ((p = scanDigits(p, end)) == nullptr)
         return nullptr;
      isReal = true;
   }

   if (isReal)
      return isFiniteReal(begin, p) ? p : nullptr;

   // An integer: down to -2^63, up to 2^64 - 1.
   const char* const limit = negative ? "9223372036854775808" : "18446744073709551615";
   const std::size_t limitLength = std::strlen(limit);
   if (digitCount < limitLength ||
       (digitCount == limitLength && std::memcmp(digits, limit, limitLength) <= 0))
      return p;
   return nullptr;
}

}  // namespace json
}  // namespace core
}  // namespace quarvel
