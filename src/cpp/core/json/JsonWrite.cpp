/*
 * JsonWrite.cpp
 *
 * The compact and the indented JSON writer.
 */

#include <core/json/Json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <locale>
#include <ostream>
#include <sstream>

namespace quarvel {
namespace core {
namespace json {

namespace {

// The text being written, at the end of a string. Small pieces are copied straight into spare room
// that grows by doubling; the string is cut back to the written text when the sink goes.
class Sink
{
public:
   explicit Sink(std::string* text) : text_(text), size_(text->size()), data_(&(*text)[0]) {}
   ~Sink() { text_->resize(size_); }

   Sink(const Sink&) = delete;
   Sink& operator=(const Sink&) = delete;

   void push_back(char c)
   {
      reserve(1);
      data_[size_++] = c;
   }

   void append(const char* bytes, std::size_t count)
   {
      reserve(count);
      std::memcpy(data_ + size_, bytes, count);
      size_ += count;
   }

   void append(const std::string& bytes) { append(bytes.data(), bytes.size()); }

   // Makes room for at least `count` more bytes.
   void reserve(std::size_t count)
   {
      if (text_->size() - size_ < count)
      {
         text_->resize(std::max(text_->size() * 2, size_ + count + 256));
         data_ = &(*text_)[0];
      }
   }

private:
   std::string* text_;
   std::size_t size_;
   char* data_;
};

const char kIndent[] = "    ";

// For each byte, whether it must be escaped in a string: the control bytes, '"' and '\\'. Built
// at compile time, so that writers running during static initialisation see it whole.
struct EscapeTable
{
   bool escaped[256];
};

constexpr EscapeTable makeEscapeTable()
{
   EscapeTable table{};
   for (int c = 0; c < 256; ++c)
      table.escaped[c] = c < 0x20 || c == '"' || c == '\\';
   return table;
}

constexpr EscapeTable kEscapes = makeEscapeTable();

// True when any of the eight bytes in `word` must be escaped. Each test is exact about whether
// some byte matches (borrows only blur which one).
inline bool anyEscaped(std::uint64_t word)
{
   constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
   constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
   const std::uint64_t quote = word ^ (kOnes * '"');
   const std::uint64_t backslash = word ^ (kOnes * '\\');
   const std::uint64_t control = (word - kOnes * 0x20) & ~word;
   return ((control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs) != 0;
}

void writeString(const std::string& text, Sink& out)
{
   static const char kHex[] = "0123456789abcdef";
   out.push_back('"');
   const char* const data = text.data();
   const std::size_t size = text.size();
   // Room for the text and a few escapes at once, rather than growing by halves through a long
   // text.
   out.reserve(size + size / 16 + 1);
   std::size_t runStart = 0;
   for (std::size_t i = 0; i < size; ++i)
   {
      // Eight bytes at a time while none of them needs an escape.
      if (size - i >= 8)
      {
         std::uint64_t word;
         std::memcpy(&word, data + i, sizeof(word));
         if (!anyEscaped(word))
         {
            i += 7;
            continue;
         }
      }

      const unsigned char c = static_cast<unsigned char>(data[i]);
      if (!kEscapes.escaped[c])
         continue;

      out.append(data + runStart, i - runStart);
      runStart = i + 1;
      switch (c)
      {
         case '"':
            out.append("\\\"", 2);
            break;
         case '\\':
            out.append("\\\\", 2);
            break;
         case '\b':
            out.append("\\b", 2);
            break;
         case '\f':
            out.append("\\f", 2);
            break;
         case '\n':
            out.append("\\n", 2);
            break;
         case '\r':
            out.append("\\r", 2);
            break;
         case '\t':
            out.append("\\t", 2);
            break;
         default:
            // Any other control byte is not allowed raw in JSON text.
            out.append("\\u00", 4);
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
            break;
      }
   }
   out.append(data + runStart, size - runStart);
   out.push_back('"');
}

void writeReal(double real, Sink& out)
{
   // JSON has no form for not-a-number or the infinities.
   if (!std::isfinite(real))
   {
      out.append("null", 4);
      return;
   }

   // Sixteen significant digits with the decimal point always shown, whatever the global locale;
   // seventeen where sixteen would read back as another number (or overflow, near the largest
   // double). Seventeen always read back exactly.
   std::string text;
   for (int precision = 16; precision <= 17; ++precision)
   {
      std::ostringstream os;
      os.imbue(std::locale::classic());
      os.setf(std::ios::showpoint);
      os.precision(precision);
      os << real;
      text = os.str();

      // Sixteen or seventeen digits before the point leave it last, which JSON does not allow.
      if (text.back() == '.')
         text.push_back('0');

      double readBack = 0.0;
      const std::from_chars_result result =
         std::from_chars(text.data(), text.data() + text.size(), readBack);
      if (result.ec == std::errc() && readBack == real)
         break;
   }
   out.append(text);
}

void writeNewline(int level, Sink& out)
{
   out.push_back('\n');
   for (int i = 0; i < level; ++i)
      out.append(kIndent, sizeof(kIndent) - 1);
}

void writeValue(const Value& value, bool formatted, int level, Sink& out);

void writeObject(const Object& object, bool formatted, int level, Sink& out)
{
   out.push_back('{');
   bool first = true;
   for (const auto& member : object)
   {
      if (!first)
         out.push_back(',');
      first = false;
      if (formatted)
         writeNewline(level + 1, out);
      writeString(member.first, out);
      if (formatted)
         out.append(" : ", 3);
      else
         out.push_back(':');
      writeValue(member.second, formatted, level + 1, out);
   }
   if (formatted)
      writeNewline(level, out);
   out.push_back('}');
}

void writeArray(const Array& array, bool formatted, int level, Sink& out)
{
   out.push_back('[');
   bool first = true;
   for (const Value& element : array)
   {
      if (!first)
         out.push_back(',');
      first = false;
      if (formatted)
         writeNewline(level + 1, out);
      writeValue(element, formatted, level + 1, out);
   }
   if (formatted)
      writeNewline(level, out);
   out.push_back(']');
}

template <typename Integer>
void writeInteger(Integer number, Sink& out)
{
   char digits[24];
   const std::to_chars_result result = std::to_chars(digits, digits + sizeof(digits), number);
   out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

void writeValue(const Value& value, bool formatted, int level, Sink& out)
{
   switch (value.type())
   {
      case NullType:
         out.append("null", 4);
         break;

      case BooleanType:
         if (value.getBool())
            out.append("true", 4);
         else
            out.append("false", 5);
         break;

      case IntegerType:
         if (value.isUnsigned())
            writeInteger(value.getUInt64(), out);
         else
            writeInteger(value.getInt64(), out);
         break;

      case RealType:
         writeReal(value.getReal(), out);
         break;

      case StringType:
         writeString(value.getString(), out);
         break;

      case ObjectType:
         writeObject(value.getObject(), formatted, level, out);
         break;

      case ArrayType:
         writeArray(value.getArray(), formatted, level, out);
         break;
   }
}

void writeToStream(const Value& value, bool formatted, std::ostream& os)
{
   // Reals are written with the point shown and 16 significant digits; the stream keeps these
   // settings afterwards.
   os.setf(std::ios::showpoint);
   os.precision(16);

   std::string text;
   {
      Sink sink(&text);
      writeValue(value, formatted, 0, sink);
   }
   os.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // anonymous namespace

std::string write(const Value& value)
{
   std::string text;
   write(value, &text);
   return text;
}

void write(const Value& value, std::ostream& os)
{
   writeToStream(value, false, os);
}

std::string write(const Object& object)
{
   std::string text;
   write(object, &text);
   return text;
}

void write(const Value& value, std::string* out)
{
   Sink sink(out);
   writeValue(value, false, 0, sink);
}

void write(const Object& object, std::string* out)
{
   Sink sink(out);
   writeObject(object, false, 0, sink);
}

std::string writeFormatted(const Value& value)
{
   std::string text;
   {
      Sink sink(&text);
      writeValue(value, true, 0, sink);
   }
   return text;
}

void writeFormatted(const Value& value, std::ostream& os)
{
   writeToStream(value, true, os);
}

}  // namespace json
}  // namespace core
}  // namespace quarvel
