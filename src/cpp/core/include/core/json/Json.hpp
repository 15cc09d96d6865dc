/*
 * Json.hpp
 *
 * The JSON values of the system, with parsing and writing.
 *
 * A Value holds one of seven kinds: object, array, string, Boolean, integer, real or null.
 * An Object keeps its members in ascending byte order of their keys, whatever the order in which
 * they were inserted or read; an Array keeps its elements in order. Values are plain values:
 * copying one copies its whole tree.
 *
 * Integers are 64 bits wide and carry a flag that marks them as unsigned: it is set for values
 * made from an unsigned 64-bit number and for numbers read above the signed 64-bit range, and the
 * writer then writes the value as unsigned.
 *
 * Parsing reads with nlohmann-json's event parser; the writers are our own, so that escaping,
 * number forms and the indented layout are the system's.
 */

#ifndef QUARVEL_CORE_JSON_JSON_HPP
#define QUARVEL_CORE_JSON_JSON_HPP

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quarvel {
namespace core {
namespace json {

// The kind of a value. The numbers are part of the wrong-kind message and are compared by value.
enum Type
{
   ObjectType = 0,
   ArrayType = 1,
   StringType = 2,
   BooleanType = 3,
   IntegerType = 4,
   RealType = 5,
   NullType = 6
};

// "<Object>", "<Array>", "<String>", "<Boolean>", "<Integer>", "<Real>"; "<unknown>" for
// NullType and every other number.
std::string typeAsString(Type kind);

class Value;

// An ordered map from key text to value with the interface of std::map. Looking a key up on a
// const object never inserts: operator[] then gives a null value for a missing key.
class Object : public std::map<std::string, Value>
{
public:
   using std::map<std::string, Value>::map;
   using std::map<std::string, Value>::operator[];

   Object() = default;

   // The member's value, or a null value when there is no such member.
   const Value& operator[](const std::string& key) const;

   bool contains(const std::string& key) const;
};

// A sequence of values with the interface of std::vector.
class Array : public std::vector<Value>
{
public:
   using std::vector<Value>::vector;
   Array() = default;
};

class Value
{
public:
   // A null value.
   Value() = default;
   Value(std::nullptr_t) {}

   Value(const Object& object) : data_(object) {}
   Value(Object&& object) : data_(std::move(object)) {}
   Value(const Array& array) : data_(array) {}
   Value(Array&& array) : data_(std::move(array)) {}

   Value(const std::string& text) : data_(text) {}
   Value(std::string&& text) : data_(std::move(text)) {}
   Value(const char* text) : data_(std::string(text ? text : "")) {}

   Value(bool boolean) : data_(boolean) {}

   // Integers of every width. Unsigned 64-bit numbers are flagged as unsigned; narrower unsigned
   // numbers fit the signed range and are held as signed.
   template <typename T,
             typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value,
                                     int>::type = 0>
   Value(T number)
      : data_(Integer{static_cast<std::int64_t>(number),
                      std::is_unsigned<T>::value && sizeof(T) >= sizeof(std::uint64_t)})
   {
   }

   Value(double real) : data_(real) {}
   Value(float real) : data_(static_cast<double>(real)) {}

   Type type() const;

   bool isNull() const { return type() == NullType; }
   bool isObject() const { return type() == ObjectType; }
   bool isArray() const { return type() == ArrayType; }
   bool isString() const { return type() == StringType; }
   bool isBool() const { return type() == BooleanType; }
   bool isInteger() const { return type() == IntegerType; }
   bool isReal() const { return type() == RealType; }

   // True for an integer flagged as unsigned.
   bool isUnsigned() const;

   // The typed getters check the kind first. On a wrong kind they throw std::runtime_error with
   // the text "value type is <actual> not <expected>", a newline and the backtrace of the
   // calling thread.
   const std::string& getString() const;
   const Object& getObject() const;
   Object& getObject();
   const Array& getArray() const;
   Array& getArray();
   bool getBool() const;
   // The low 32 bits of the integer.
   int getInt() const;
   std::int64_t getInt64() const;
   // The 64-bit pattern of the integer taken as unsigned (-1 gives 18446744073709551615).
   std::uint64_t getUInt64() const;
   // Also accepts an integer and converts it.
   double getReal() const;

   // Deep comparison. Integers compare by their numeric value, whatever their unsigned flag.
   bool operator==(const Value& other) const;
   bool operator!=(const Value& other) const { return !(*this == other); }

private:
   struct Integer
   {
      std::int64_t bits;
      bool isUnsigned;

      bool operator==(const Integer& other) const
      {
         return bits == other.bits && isUnsigned == other.isUnsigned;
      }
   };

   std::variant<std::monostate, Object, Array, std::string, bool, Integer, double> data_;
};

inline bool Object::contains(const std::string& key) const
{
   return find(key) != end();
}

// Reads one JSON value from the start of `text`; leading white space is skipped and whatever
// follows the first complete value is not examined. Returns true when a well-formed value was
// read, which is then in *value; false otherwise, when *value may hold part of what was read.
// Never throws on malformed input. Texts are parsed on any number of threads at once.
bool parse(const std::string& text, Value* value);

// Receives one element of a streamed array; false ends the reading.
typedef std::function<bool(Value& element)> ElementHandler;

// As parse(), except that the elements of the array under the member `member` of the root object
// are not kept: each is handed to onElement as soon as it has been read, and the array stays empty
// in *value. So a list of many large elements never stands in memory whole. Elements are handed
// before the whole text has been checked: a caller keeps what it makes of them until this returns
// true. A member that repeats has the elements of each of its arrays handed; one that is no array
// is kept as parse() keeps it. A handler that returns false ends the reading, which returns false.
bool parseElements(const std::string& text,
                   const std::string& member,
                   const ElementHandler& onElement,
                   Value* value);

// The members of an object that a selective parse keeps: each named member whole, or with only
// the members that its own selection names when it has one. The elements of an array take the
// selection of the array's member.
struct Selection
{
   struct Member
   {
      std::string name;
      std::vector<Member> members;  // empty: the member is kept whole
   };
   std::vector<Member> members;
};

// As parse(), except that of the root object and of each selected object only the members that
// the selection names are built; the others are read (and checked) but not kept, which spares
// the building of parts that a reader does not look at. A root that is no object is kept whole.
bool parse(const std::string& text, const Selection& selection, Value* value);

// The compact text: no white space at all.
std::string write(const Value& value);
void write(const Value& value, std::ostream& os);

// The compact text of an object, written straight from it: the same text as write(Value(object))
// without the copy into a value.
std::string write(const Object& object);

// Append the compact text to *out, leaving what it held before in front.
void write(const Value& value, std::string* out);
void write(const Object& object, std::string* out);

// The indented text: one member or element a line, four blanks an indent level.
std::string writeFormatted(const Value& value);
void writeFormatted(const Value& value, std::ostream& os);

// A string value holding the text.
Value toJsonString(const std::string& text);

// An array of the items in the same order.
template <typename T>
Array toJsonArray(const std::vector<T>& items)
{
   Array array;
   array.reserve(items.size());
   for (const T& item : items)
      array.push_back(Value(item));
   return array;
}

// One string member per pair; a name that repeats takes the value of its last pair.
Object toJsonObject(const std::vector<std::pair<std::string, std::string>>& options);

// One pair for each member whose value is a string, in key order; other members are skipped.
std::vector<std::pair<std::string, std::string>> optionsFromJson(const Object& object);

// Appends each element's text to *out in order. Stops and returns false at the first element that
// is not a string, leaving the texts appended before it. *out is never cleared.
bool fillVectorString(const Array& array, std::vector<std::string>* out);

// As fillVectorString for integers, each narrowed to its low 32 bits.
bool fillVectorInt(const Array& array, std::vector<int>* out);

// For each member in key order, reads its array of texts into a fresh sequence that becomes the
// key's entry in *out. Returns false at the first array holding a non-string, leaving the entries
// set so far. A member whose value is not an array raises the wrong-kind exception.
bool fillMap(const Object& object, std::map<std::string, std::vector<std::string>>* out);

}  // namespace json
}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_JSON_JSON_HPP
