/*
 * JsonWrite.cpp
 *
 * The compact and the indented JSON writer.
 */

#include <core/json/Json.hpp>

#include <cmath>
#include <locale>
#include <ostream>
#include <sstream>

namespace quarvel {
namespace core {
namespace json {

namespace {

const char kIndent[] = "    ";

void writeString(const std::string& text, std::string* out)
{
   static const char kHex[] = "0123456789abcdef";
   out->push_back('"');
   std::size_t runStart = 0;
   for (std::size_t i = 0; i < text.size(); ++i)
   {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c != '"' && c != '\\')
         continue;

      out->append(text, runStart, i - runStart);
      runStart = i + 1;
      switch (c)
      {
         case '"':
            out->append("\\\"");
            break;
         case '\\':
            out->append("\\\\");
            break;
         case '\b':
            out->append("\\b");
            break;
         case '\f':
            out->append("\\f");
            break;
         case '\n':
            out->append("\\n");
            break;
         case '\r':
            out->append("\\r");
            break;
         case '\t':
            out->append("\\t");
            break;
         default:
            // Any other control byte is not allowed raw in JSON text.
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0x0f]);
            break;
      }
   }
   out->append(text, runStart, std::string::npos);
   out->push_back('"');
}

void writeReal(double real, std::string* out)
{
   // JSON has no form for not-a-number or the infinities.
   if (!std::isfinite(real))
   {
      out->append("null");
      return;
   }

   // Sixteen significant digits with the decimal point always shown, whatever the global locale.
   std::ostringstream os;
   os.imbue(std::locale::classic());
   os.setf(std::ios::showpoint);
   os.precision(16);
   os << real;
   out->append(os.str());
}

void writeNewline(int level, std::string* out)
{
   out->push_back('\n');
   for (int i = 0; i < level; ++i)
      out->append(kIndent);
}

void writeValue(const Value& value, bool formatted, int level, std::string* out)
{
   switch (value.type())
   {
      case NullType:
         out->append("null");
         break;

      case BooleanType:
         out->append(value.getBool() ? "true" : "false");
         break;

      case IntegerType:
         out->append(value.isUnsigned() ? std::to_string(value.getUInt64())
                                        : std::to_string(value.getInt64()));
         break;

      case RealType:
         writeReal(value.getReal(), out);
         break;

      case StringType:
         writeString(value.getString(), out);
         break;

      case ObjectType:
      {
         const Object& object = value.getObject();
         out->push_back('{');
         bool first = true;
         for (const auto& member : object)
         {
            if (!first)
               out->push_back(',');
            first = false;
            if (formatted)
               writeNewline(level + 1, out);
            writeString(member.first, out);
            out->append(formatted ? " : " : ":");
            writeValue(member.second, formatted, level + 1, out);
         }
         if (formatted)
            writeNewline(level, out);
         out->push_back('}');
         break;
      }

      case ArrayType:
      {
         const Array& array = value.getArray();
         out->push_back('[');
         bool first = true;
         for (const Value& element : array)
         {
            if (!first)
               out->push_back(',');
            first = false;
            if (formatted)
               writeNewline(level + 1, out);
            writeValue(element, formatted, level + 1, out);
         }
         if (formatted)
            writeNewline(level, out);
         out->push_back(']');
         break;
      }
   }
}

void writeToStream(const Value& value, bool formatted, std::ostream& os)
{
   // Reals are written with the point shown and 16 significant digits; the stream keeps these
   // settings afterwards.
   os.setf(std::ios::showpoint);
   os.precision(16);

   std::string text;
   writeValue(value, formatted, 0, &text);
   os.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // anonymous namespace

std::string write(const Value& value)
{
   std::string text;
   writeValue(value, false, 0, &text);
   return text;
}

void write(const Value& value, std::ostream& os)
{
   writeToStream(value, false, os);
}

std::string writeFormatted(const Value& value)
{
   std::string text;
   writeValue(value, true, 0, &text);
   return text;
}

void writeFormatted(const Value& value, std::ostream& os)
{
   writeToStream(value, true, os);
}

}  // namespace json
}  // namespace core
}  // namespace quarvel
