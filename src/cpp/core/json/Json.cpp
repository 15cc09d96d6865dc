/*
 * Json.cpp
 *
 * JSON values, their typed getters and the converters between values and plain containers.
 */

#include <core/json/Json.hpp>

#include <sstream>
#include <stdexcept>

#include <core/Backtrace.hpp>

namespace quarvel {
namespace core {
namespace json {

namespace {

// Thrown by every typed getter on a kind mismatch; the message gives both kinds as numbers, not
// names, followed by a backtrace. Being noreturn lets the getters end without a return.
[[noreturn]] void throwWrongKind(Type actual, Type expected)
{
   std::ostringstream os;
   os << "value type is " << static_cast<int>(actual) << " not " << static_cast<int>(expected)
      << "\n";
   backtrace::printBacktrace(os);
   throw std::runtime_error(os.str());
}

}  // anonymous namespace

// Names the kinds that hold data; null and any kind not listed give "<unknown>".
std::string typeAsString(Type kind)
{
   switch (kind)
   {
      case ObjectType:
         return "<Object>";
      case ArrayType:
         return "<Array>";
      case StringType:
         return "<String>";
      case BooleanType:
         return "<Boolean>";
      case IntegerType:
         return "<Integer>";
      case RealType:
         return "<Real>";
      default:
         return "<unknown>";
   }
}

// A missing key returns one shared static null value and inserts nothing, so an absent member
// reads the same as a member that holds null.
const Value& Object::operator[](const std::string& key) const
{
   static const Value s_null;
   const_iterator it = find(key);
   return it == end() ? s_null : it->second;
}

Type Value::type() const
{
   // The alternatives are in the order of their kind numbers, with null first.
   switch (data_.index())
   {
      case 1:
         return ObjectType;
      case 2:
         return ArrayType;
      case 3:
         return StringType;
      case 4:
         return BooleanType;
      case 5:
         return IntegerType;
      case 6:
         return RealType;
      default:
         return NullType;
   }
}

bool Value::isUnsigned() const
{
   const Integer* integer = std::get_if<Integer>(&data_);
   return integer && integer->isUnsigned;
}

const std::string& Value::getString() const
{
   if (const std::string* text = std::get_if<std::string>(&data_))
      return *text;
   throwWrongKind(type(), StringType);
}

const Object& Value::getObject() const
{
   if (const Object* object = std::get_if<Object>(&data_))
      return *object;
   throwWrongKind(type(), ObjectType);
}

Object& Value::getObject()
{
   if (Object* object = std::get_if<Object>(&data_))
      return *object;
   throwWrongKind(type(), ObjectType);
}

const Array& Value::getArray() const
{
   if (const Array* array = std::get_if<Array>(&data_))
      return *array;
   throwWrongKind(type(), ArrayType);
}

Array& Value::getArray()
{
   if (Array* array = std::get_if<Array>(&data_))
      return *array;
   throwWrongKind(type(), ArrayType);
}

bool Value::getBool() const
{
   if (const bool* boolean = std::get_if<bool>(&data_))
      return *boolean;
   throwWrongKind(type(), BooleanType);
}

// Narrows the 64-bit value with a plain cast, with no range check; only integers that fit in an
// int come back unchanged.
int Value::getInt() const
{
   return static_cast<int>(getInt64());
}

std::int64_t Value::getInt64() const
{
   if (const Integer* integer = std::get_if<Integer>(&data_))
      return integer->bits;
   throwWrongKind(type(), IntegerType);
}

// Reinterprets the stored bits without a check: a signed -1 comes back as 18446744073709551615.
std::uint64_t Value::getUInt64() const
{
   return static_cast<std::uint64_t>(getInt64());
}

// Integers are accepted as well as reals. The unsigned flag decides how the bits are read, so bits
// of -1 give -1.0 when signed and about 1.8e19 when flagged unsigned.
double Value::getReal() const
{
   if (const double* real = std::get_if<double>(&data_))
      return *real;
   if (const Integer* integer = std::get_if<Integer>(&data_))
   {
      return integer->isUnsigned ? static_cast<double>(static_cast<std::uint64_t>(integer->bits))
                                 : static_cast<double>(integer->bits);
   }
   throwWrongKind(type(), RealType);
}

// Values of different alternatives are never equal, so integer 1 differs from real 1.0. Integers
// of mixed signedness are equal when the bits match and the signed one is not negative: signed 5
// equals unsigned 5, but signed -1 never equals unsigned 2^64-1.
bool Value::operator==(const Value& other) const
{
   if (data_.index() != other.data_.index())
      return false;

   const Integer* lhs = std::get_if<Integer>(&data_);
   if (!lhs)
      return data_ == other.data_;

   const Integer& rhs = std::get<Integer>(other.data_);
   if (lhs->isUnsigned == rhs.isUnsigned)
      return lhs->bits == rhs.bits;
   // A negative signed number equals no unsigned one; otherwise both patterns are the same number.
   const Integer& signedOne = lhs->isUnsigned ? rhs : *lhs;
   return signedOne.bits >= 0 && lhs->bits == rhs.bits;
}

Value toJsonString(const std::string& text)
{
   return Value(text);
}

// Each pair becomes a string member; when a key repeats, its last value is kept.
Object toJsonObject(const std::vector<std::pair<std::string, std::string>>& options)
{
   Object object;
   for (const auto& option : options)
      object[option.first] = Value(option.second);
   return object;
}

// Members that are not strings are skipped without notice; the pairs follow the object's own
// iteration order.
std::vector<std::pair<std::string, std::string>> optionsFromJson(const Object& object)
{
   std::vector<std::pair<std::string, std::string>> options;
   for (const auto& member : object)
   {
      if (member.second.isString())
         options.emplace_back(member.first, member.second.getString());
   }
   return options;
}

// Appends to *out without clearing it. At the first element that is not a string it returns false,
// and the elements already appended stay in *out.
bool fillVectorString(const Array& array, std::vector<std::string>* out)
{
   for (const Value& element : array)
   {
      if (!element.isString())
         return false;
      out->push_back(element.getString());
   }
   return true;
}

bool fillVectorInt(const Array& array, std::vector<int>* out)
{
   for (const Value& element : array)
   {
      if (!element.isInteger())
         return false;
      out->push_back(element.getInt());
   }
   return true;
}

// A member whose value is not an array makes getArray throw instead of returning false. A member
// with a non-string element returns false, and the members already filled stay in *out.
bool fillMap(const Object& object, std::map<std::string, std::vector<std::string>>* out)
{
   for (const auto& member : object)
   {
      std::vector<std::string> texts;
      if (!fillVectorString(member.second.getArray(), &texts))
         return false;
      (*out)[member.first] = std::move(texts);
   }
   return true;
}

}  // namespace json
}  // namespace core
}  // namespace quarvel
