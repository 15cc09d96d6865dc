/*
 * JsonParse.cpp
 *
 * Reading JSON text into values with nlohmann-json's event parser.
 */

#include <core/json/Json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <core/StringUtils.hpp>

#include "JsonSelectiveInput.hpp"

namespace quarvel {
namespace core {
namespace json {

namespace {

void restoreRawBytes(std::string* pText);

// Builds a Value from the parser's events. With a member name and an element handler, the
// elements of the array under that member of the root object are handed to the handler one by one
// as each is complete, and are not kept.
class ValueBuilder
{
public:
   ValueBuilder(Value* root,
                bool restoreRawBytes,
                const std::string* streamedMember = nullptr,
                const ElementHandler* onElement = nullptr)
      : root_(root),
        restoreRawBytes_(restoreRawBytes),
        streamedMember_(streamedMember),
        onElement_(onElement)
   {
   }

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

   // The parser's token buffer is copied rather than moved from: it then keeps its room for the
   // next token, and each long text costs one allocation of its own size instead of the buffer's
   // regrowth through every size on the way.
   bool string(std::string& value)
   {
      if (restoreRawBytes_)
         restoreRawBytes(&value);
      return add(Value(static_cast<const std::string&>(value)));
   }

   bool binary(nlohmann::json::binary_t&) { return false; }

   bool start_object(std::size_t) { return open(Value(Object())); }
   bool start_array(std::size_t) { return open(Value(Array())); }

   bool key(std::string& key)
   {
      if (restoreRawBytes_)
         restoreRawBytes(&key);
      key_.assign(key);
      return true;
   }

   bool end_object() { return close(); }

   bool end_array() { return close(); }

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
      if (container == streamed_)
      {
         // An element of the streamed array is built apart and handed on once complete.
         element_ = std::move(value);
         return &element_;
      }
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
      // A value that takes the place of the streamed array (its member repeated) is kept.
      if (place(std::move(value)) == streamed_)
         streamed_ = nullptr;
      return stack_.empty() || stack_.back() != streamed_ || handOn();
   }

   bool open(Value&& container)
   {
      if (stack_.size() >= kMaxNestingDepth)
         return false;
      Value* placed = place(std::move(container));
      stack_.push_back(placed);
      if (placed == streamed_)
         streamed_ = nullptr;
      // The streamed array is the named member of the root object.
      if (onElement_ && stack_.size() == 2 && placed->isArray() && root_->isObject() &&
          key_ == *streamedMember_)
         streamed_ = placed;
      return true;
   }

   bool close()
   {
      stack_.pop_back();
      return stack_.empty() || stack_.back() != streamed_ || handOn();
   }

   // Hands the complete element on and lets it go.
   bool handOn()
   {
      const bool proceed = (*onElement_)(element_);
      element_ = Value();
      return proceed;
   }

   Value* root_;
   bool restoreRawBytes_;
   const std::string* streamedMember_;
   const ElementHandler* onElement_;
   Value* streamed_ = nullptr;
   Value element_;
   std::vector<Value*> stack_;
   std::string key_;
};

// Bytes that are not allowed raw inside JSON strings, or that are no UTF-8, stand for themselves:
// peers whose writers escape only a few characters send them as they are. Before parsing, a raw
// control byte becomes its \u escape, which reads back as the same byte, and a byte that begins
// no valid UTF-8 sequence becomes the escape of a private code point that stands for it, which
// the builder turns back into the byte.
//
// The private code points used are U+10FC80 to U+10FCFF (the byte plus U+10FC00). When a text
// needs them and also holds genuine characters of the block U+10FC00 to U+10FCFF, each genuine
// one is announced by U+10FC00 in front of it, so that it reads back as itself.
constexpr std::uint32_t kRawByteBase = 0x10FC00;

void appendEscape(unsigned code, std::string* out)
{
   static const char kHex[] = "0123456789abcdef";
   out->append("\\u");
   for (int shift = 12; shift >= 0; shift -= 4)
      out->push_back(kHex[(code >> shift) & 0x0f]);
}

// The escapes of a code point above U+FFFF, as a surrogate pair.
void appendPairEscape(std::uint32_t codePoint, std::string* out)
{
   const std::uint32_t code = codePoint - 0x10000;
   appendEscape(0xD800 + (code >> 10), out);
   appendEscape(0xDC00 + (code & 0x3FF), out);
}

// Whether the UTF-8 sequence of `length` bytes at text[i] is a character of the private block.
bool isPrivateBlockCharacter(const std::string& text, std::size_t i, std::size_t length)
{
   if (length != 4 || text[i] != '\xF4' || text[i + 1] != '\x8F')
      return false;
   const unsigned char third = static_cast<unsigned char>(text[i + 2]);
   return third >= 0xB0 && third <= 0xB3;
}

// Whether the escape at text[i] (a backslash) is the surrogate pair of a character of the private
// block: \uDBFF\uDC00 to \uDBFF\uDCFF in any letter case.
bool isPrivateBlockEscape(const std::string& text, std::size_t i)
{
   const char* const end = text.data() + text.size();
   if (i + 12 > text.size() || text[i + 1] != 'u' || hex4(text.data() + i + 2, end) != 0xDBFF ||
       text[i + 6] != '\\' || text[i + 7] != 'u')
      return false;
   const long low = hex4(text.data() + i + 8, end);
   return low >= 0xDC00 && low <= 0xDCFF;
}

struct Repair
{
   bool repaired = false;        // the text was changed
   bool rawBytes = false;        // a byte was replaced by a private code point
   bool privateBlock = false;    // a genuine character of the private block was met
};

// Repairs the strings of `text` into *pRepaired when they hold bytes to repair; with
// `markPrivateBlock`, genuine characters of the private block are announced as well.
Repair repairStrings(const std::string& text, bool markPrivateBlock, std::string* pRepaired)
{
   Repair result;
   bool inString = false;
   std::size_t copiedUpTo = 0;

   // Copies the text up to `i` and leaves the rest to the caller.
   auto beginRepairAt = [&](std::size_t i) {
      if (!result.repaired)
      {
         pRepaired->clear();
         pRepaired->reserve(text.size() + 32);
         result.repaired = true;
      }
      pRepaired->append(text, copiedUpTo, i - copiedUpTo);
      copiedUpTo = i;
   };

   for (std::size_t i = 0; i < text.size(); ++i)
   {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (!inString)
      {
         inString = (c == '"');
         continue;
      }
      if (c == '\\')
      {
         if (isPrivateBlockEscape(text, i))
         {
            result.privateBlock = true;
            if (markPrivateBlock)
            {
               beginRepairAt(i);
               appendPairEscape(kRawByteBase, pRepaired);
            }
            i += 11;
            continue;
         }
         ++i;
         continue;
      }
      if (c == '"')
      {
         inString = false;
         continue;
      }
      if (c >= 0x20 && c < 0x80)
         continue;

      if (c >= 0x80)
      {
         const std::size_t length = string_utils::utf8SequenceLength(text, i);
         if (length > 0)
         {
            if (isPrivateBlockCharacter(text, i, length))
            {
               result.privateBlock = true;
               if (markPrivateBlock)
               {
                  beginRepairAt(i);
                  appendPairEscape(kRawByteBase, pRepaired);
               }
            }
            i += length - 1;
            continue;
         }
      }

      beginRepairAt(i);
      if (c < 0x20)
      {
         appendEscape(c, pRepaired);
      }
      else
      {
         appendPairEscape(kRawByteBase + c, pRepaired);
         result.rawBytes = true;
      }
      copiedUpTo = i + 1;
   }

   if (result.repaired)
      pRepaired->append(text, copiedUpTo, std::string::npos);
   return result;
}

// Turns the private code points that stand for raw bytes back into the bytes, and drops the
// U+10FC00 that announces a genuine character of the block.
void restoreRawBytes(std::string* pText)
{
   // U+10FC00 to U+10FCFF in UTF-8: F4 8F B0..B3 80..BF.
   if (pText->find("\xF4\x8F") == std::string::npos)
      return;

   auto isBlockCharacterAt = [](const std::string& text, std::size_t i) {
      return i + 3 < text.size() && text[i] == '\xF4' && text[i + 1] == '\x8F' &&
             static_cast<unsigned char>(text[i + 2]) >= 0xB0 &&
             static_cast<unsigned char>(text[i + 2]) <= 0xB3;
   };

   std::string& text = *pText;
   std::size_t out = 0;
   for (std::size_t i = 0; i < text.size();)
   {
      if (isBlockCharacterAt(text, i) && text[i + 2] == '\xB0' && text[i + 3] == '\x80' &&
          isBlockCharacterAt(text, i + 4))
      {
         // the announced genuine character, kept as it is
         for (std::size_t k = i + 4; k < i + 8; ++k)
            text[out++] = text[k];
         i += 8;
      }
      else if (isBlockCharacterAt(text, i) && (text[i + 2] == '\xB2' || text[i + 2] == '\xB3'))
      {
         const unsigned code = ((static_cast<unsigned char>(text[i + 2]) & 0x3F) << 6) |
                               (static_cast<unsigned char>(text[i + 3]) & 0x3F);
         text[out++] = static_cast<char>(code & 0xFF);
         i += 4;
      }
      else
      {
         text[out++] = text[i++];
      }
   }
   text.resize(out);
}

// Whether every byte of the text is printable ASCII (0x20 to 0x7F): then no string in it holds a
// byte to repair. A cluster's compact answers are all of this kind, and one pass that the compiler
// runs many bytes at a time tells them apart from the texts that need the full scan.
bool isPrintableAscii(const std::string& text)
{
   const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
   unsigned char outside = 0;
   for (std::size_t i = 0; i < text.size(); ++i)
      outside |= static_cast<unsigned char>(static_cast<unsigned char>(bytes[i] - 0x20) >= 0x60);
   return outside == 0;
}

// Hands on to a ValueBuilder only the events of the selected members. The value of a member that
// is not selected is passed over by the input, which has the parser read null in its place; that
// null is dropped here.
class SelectiveBuilder
{
public:
   typedef std::vector<Selection::Member> Members;

   SelectiveBuilder(ValueBuilder* builder, const Selection& selection, SelectiveInput* input)
      : builder_(builder), root_(&selection.members), input_(input)
   {
   }

   bool null()
   {
      if (!passedOver_)
         return builder_->null();
      passedOver_ = false;
      return true;
   }
   bool boolean(bool value) { return builder_->boolean(value); }
   bool number_integer(std::int64_t value) { return builder_->number_integer(value); }
   bool number_unsigned(std::uint64_t value) { return builder_->number_unsigned(value); }
   bool number_float(double value, const std::string& text)
   {
      return builder_->number_float(value, text);
   }
   bool string(std::string& value) { return builder_->string(value); }
   bool binary(nlohmann::json::binary_t& value) { return builder_->binary(value); }

   bool start_object(std::size_t size)
   {
      open(false);
      return builder_->start_object(size);
   }

   bool start_array(std::size_t size)
   {
      open(true);
      return builder_->start_array(size);
   }

   bool key(std::string& key)
   {
      const Members* members = open_.back().members;
      next_ = nullptr;
      if (members != nullptr)
      {
         const Selection::Member* member = find(*members, key);
         if (member == nullptr)
         {
            // The containers open here count towards the nesting bound of the passed value.
            const std::size_t room =
               open_.size() < kMaxNestingDepth ? kMaxNestingDepth - open_.size() : 0;
            passedOver_ = input_->passOverMember(room);
            return passedOver_;
         }
         if (!member->members.empty())
            next_ = &member->members;
      }
      return builder_->key(key);
   }

   bool end_object()
   {
      open_.pop_back();
      return builder_->end_object();
   }

   bool end_array()
   {
      open_.pop_back();
      return builder_->end_array();
   }

   bool parse_error(std::size_t position,
                    const std::string& token,
                    const nlohmann::detail::exception& error)
   {
      return builder_->parse_error(position, token, error);
   }

private:
   struct Open
   {
      bool isArray;
      const Members* members;  // nullptr: everything inside is kept
   };

   static const Selection::Member* find(const Members& members, const std::string& name)
   {
      for (const Selection::Member& member : members)
      {
         if (member.name == name)
            return &member;
      }
      return nullptr;
   }

   void open(bool isArray)
   {
      // The root takes the selection; a member's value the member's; an element the array's.
      const Members* members;
      if (open_.empty())
         members = isArray ? nullptr : root_;
      else if (open_.back().isArray)
         members = open_.back().members;
      else
         members = next_;
      open_.push_back(Open{isArray, members});
   }

   ValueBuilder* builder_;
   const Members* root_;
   SelectiveInput* input_;
   std::vector<Open> open_;
   const Members* next_ = nullptr;
   bool passedOver_ = false;  // the null that stands for a passed-over value comes next
};

bool parseUnlocked(const std::string& text,
                   Value* value,
                   const std::string* streamedMember = nullptr,
                   const ElementHandler* onElement = nullptr,
                   const Selection* selection = nullptr)
{
   try
   {
      std::string repaired;
      Repair repair;
      if (!isPrintableAscii(text))
         repair = repairStrings(text, false, &repaired);
      if (repair.rawBytes && repair.privateBlock)
         repair = repairStrings(text, true, &repaired);

      const std::string& input = repair.repaired ? repaired : text;
      // Only raw bytes leave private code points to turn back; control bytes read back as
      // themselves.
      ValueBuilder builder(value, repair.rawBytes, streamedMember, onElement);
      if (selection != nullptr)
      {
         SelectiveInput selectiveInput(input);
         SelectiveBuilder selective(&builder, *selection, &selectiveInput);
         return nlohmann::json::sax_parse(selectiveInput.begin(), selectiveInput.end(), &selective,
                                          nlohmann::json::input_format_t::json, false, false);
      }
      return nlohmann::json::sax_parse(input.begin(), input.end(), &builder,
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
   // Every parse has its own builder and parser state and shares nothing with other parses, so
   // texts are parsed on all threads at once, without a lock.
   return parseUnlocked(text, value);
}

bool parse(const std::string& text, const Selection& selection, Value* value)
{
   return parseUnlocked(text, value, nullptr, nullptr, &selection);
}

bool parseElements(const std::string& text,
                   const std::string& member,
                   const ElementHandler& onElement,
                   Value* value)
{
   return parseUnlocked(text, value, &member, &onElement);
}

}  // namespace json
}  // namespace core
}  // namespace quarvel
