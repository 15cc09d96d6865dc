/*
 * JsonParse.cpp
 *
 * Reading JSON text into values with nlohmann-json's event parser.
 */

#include <core/json/Json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <nlohmann/json.hpp>

namespace quarvel {
namespace core {
namespace json {

namespace {

// Objects and arrays nested deeper than this are refused, so that hostile input cannot exhaust
// the stack of the code that later copies, writes or destroys the value.
constexpr std::size_t kMaxNestingDepth = 1000;

// Builds a Value from the parser's events.
class ValueBuilder
{
public:
   explicit ValueBuilder(Value* root) : root_(root) {}

   bool null() { return add(Value()); }
   bool boolean(bool value) { return add(Value(value)); }
   bool number_integer(std::int64_t value) { return add(Value(value)); }

   bool number_unsigned(std::uint64_t value)
   {
      // Only numbers above the signed range are flagged as unsigned.
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
         return add(Value(static_cast<std::int64_t>(value)));
      return add(Value(value));
   }

   bool number_float(double value, const std::string& text)
   {
      // An integer beyond the 64-bit ranges reaches us as a float; a number without a decimal
      // point or an exponent is never a real, so such a number is refused.
      if (text.find_first_of(".eE") == std::string::npos)
         return false;
      return add(Value(value));
   }

   bool string(std::string& value) { return add(Value(std::move(value))); }

   bool binary(nlohmann::json::binary_t&) { return false; }

   bool start_object(std::size_t) { return open(Value(Object())); }
   bool start_array(std::size_t) { return open(Value(Array())); }

   bool key(std::string& key)
   {
      key_ = std::move(key);
      return true;
   }

   bool end_object()
   {
      stack_.pop_back();
      return true;
   }

   bool end_array()
   {
      stack_.pop_back();
      return true;
   }

   bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&)
   {
      return false;
   }

private:
   // Places the value where the parser stands and returns where it was placed.
   Value* place(Value&& value)
   {
      if (stack_.empty())
      {
         *root_ = std::move(value);
         return root_;
      }

      Value* container = stack_.back();
      if (container->isArray())
      {
         Array& array = container->getArray();
         array.push_back(std::move(value));
         return &array.back();
      }

      // A key that repeats keeps the value of its last occurrence.
      Value& member = container->getObject()[key_];
      member = std::move(value);
      return &member;
   }

   bool add(Value&& value)
   {
      place(std::move(value));
      return true;
   }

   bool open(Value&& container)
   {
      if (stack_.size() >= kMaxNestingDepth)
         return false;
      stack_.push_back(place(std::move(container)));
      return true;
   }

   Value* root_;
   std::vector<Value*> stack_;
   std::string key_;
};

// Whether a raw control byte stands inside a string literal of the text.
bool hasRawControlInString(const std::string& text)
{
   bool inString = false;
   for (std::size_t i = 0; i < text.size(); ++i)
   {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (!inString)
         inString = (c == '"');
      else if (c == '\\')
         ++i;
      else if (c == '"')
         inString = false;
      else if (c < 0x20)
         return true;
   }
   return false;
}

// Writers that escape only the named control characters send the others raw inside strings.
// They are accepted as their \u escapes, which read back as the same bytes.
std::string escapeRawControlInStrings(const std::string& text)
{
   static const char kHex[] = "0123456789abcdef";
   std::string result;
   result.reserve(text.size() + 16);
   bool inString = false;
   for (std::size_t i = 0; i < text.size(); ++i)
   {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (inString && c < 0x20)
      {
         result += "\\u00";
         result += kHex[c >> 4];
         result += kHex[c & 0x0f];
         continue;
      }

      result += static_cast<char>(c);
      if (!inString)
      {
         inString = (c == '"');
      }
      else if (c == '\\')
      {
         if (i + 1 < text.size())
            result += text[++i];
      }
      else if (c == '"')
      {
         inString = false;
      }
   }
   return result;
}

bool parseUnlocked(const std::string& text, Value* value)
{
   ValueBuilder builder(value);
   try
   {
      if (hasRawControlInString(text))
      {
         const std::string escaped = escapeRawControlInStrings(text);
         return nlohmann::json::sax_parse(escaped.begin(), escaped.end(), &builder,
                                          nlohmann::json::input_format_t::json, false, false);
      }
      return nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, false, false);
   }
   catch (const std::exception&)
   {
      return false;
   }
}

}  // anonymous namespace

bool parse(const std::string& text, Value* value)
{
   // One text is parsed at a time in the process. Boost's lock retries when interrupted.
   static boost::mutex s_parseMutex;
   boost::lock_guard<boost::mutex> lock(s_parseMutex);
   return parseUnlocked(text, value);
}

}  // namespace json
}  // namespace core
}  // namespace quarvel
