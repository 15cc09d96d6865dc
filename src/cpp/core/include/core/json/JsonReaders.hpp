/*
 * JsonReaders.hpp
 *
 * Typed readers of object members. A missing or mistyped member becomes an error of the
 * "jsonrpc" category with code 9 (errors::ParamTypeMismatch) and a "description" property;
 * the readers never throw and change their output only on success.
 *
 *    std::string name;
 *    bool readOnly = false;
 *    Error error = readObject(object, "name", &name, "readOnly", &readOnly);
 *    if (error)
 *       return error;
 *
 *    int limit;
 *    error = getOptionalParam(object, "limit", -1, &limit);
 */

#ifndef QUARVEL_CORE_JSON_JSON_READERS_HPP
#define QUARVEL_CORE_JSON_JSON_READERS_HPP

#include <cstdint>
#include <string>

#include <core/Error.hpp>
#include <core/json/Json.hpp>
#include <core/json/JsonRpc.hpp>

namespace quarvel {
namespace core {
namespace json {

namespace errors {

// Code 9 with the description "expected '<Integer>'; got '<String>'" (the texts of the expected
// kind and of the value's kind).
Error typeMismatch(const Value& value, Type expected, const ErrorLocation& location);

// Code 9 with the description "no such parameter '<name>'".
Error paramMissing(const std::string& name, const ErrorLocation& location);

}  // namespace errors

// Reads a required member. The member must be present and of the target's kind (an integer for
// the integer targets; an integer or a real for double). An int takes the low 32 bits of the
// integer, an unsigned 64-bit target its 64-bit pattern (-1 gives 18446744073709551615).
// For the unsigned 64-bit, Object and Array targets a mismatch first logs "Unexpected type" and
// names "<unknown>" as the expected kind.
Error readObject(const Object& object, const std::string& name, std::string* value);
Error readObject(const Object& object, const std::string& name, int* value);
Error readObject(const Object& object, const std::string& name, std::int64_t* value);
Error readObject(const Object& object, const std::string& name, std::uint64_t* value);
Error readObject(const Object& object, const std::string& name, double* value);
Error readObject(const Object& object, const std::string& name, bool* value);
Error readObject(const Object& object, const std::string& name, Object* value);
Error readObject(const Object& object, const std::string& name, Array* value);

// The same for an object or array member read in place: *value points at the member itself
// inside `object`, so nothing is copied; it stays valid while `object` is neither changed nor
// destroyed.
Error readObject(const Object& object, const std::string& name, const Object** value);
Error readObject(const Object& object, const std::string& name, const Array** value);

// Reads several members in order and returns the first error; the members after a failed one
// are not read.
template <typename T1, typename T2, typename... Rest>
Error readObject(const Object& object,
                 const std::string& name1,
                 T1* value1,
                 const std::string& name2,
                 T2* value2,
                 Rest&&... rest)
{
   Error error = readObject(object, name1, value1);
   if (error)
      return error;
   return readObject(object, name2, value2, std::forward<Rest>(rest)...);
}

// Reads an optional member: an absent member gives the default and success; a member that is
// null or of another kind gives code 9 with the description
// "Invalid type for optional param <name>" and leaves *value unchanged.
Error getOptionalParam(const Object& object,
                       const std::string& name,
                       const std::string& defaultValue,
                       std::string* value);
Error getOptionalParam(const Object& object, const std::string& name, int defaultValue, int* value);
Error getOptionalParam(const Object& object,
                       const std::string& name,
                       std::int64_t defaultValue,
                       std::int64_t* value);
Error getOptionalParam(const Object& object,
                       const std::string& name,
                       std::uint64_t defaultValue,
                       std::uint64_t* value);
Error getOptionalParam(const Object& object,
                       const std::string& name,
                       double defaultValue,
                       double* value);
Error getOptionalParam(const Object& object,
                       const std::string& name,
                       bool defaultValue,
                       bool* value);
Error getOptionalParam(const Object& object,
                       const std::string& name,
                       const Object& defaultValue,
                       Object* value);
Error getOptionalParam(const Object& object,
                       const std::string& name,
                       const Array& defaultValue,
                       Array* value);

// Optional object and array members read in place: an absent member gives an empty object or
// array that lives as long as the process.
Error getOptionalParam(const Object& object, const std::string& name, const Object** value);
Error getOptionalParam(const Object& object, const std::string& name, const Array** value);

}  // namespace json
}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_JSON_JSON_READERS_HPP
