/*
 * JsonLiteral.cpp
 *
 * Reading a JSON string literal back into its text.
 */

#include <core/StringUtils.hpp>

#include <core/Log.hpp>
#include <core/json/Json.hpp>

namespace quarvel {
namespace core {
namespace string_utils {

std::string jsonLiteralUnescape(const std::string& literal)
{
   json::Value value;
   if (json::parse(literal, &value) && value.isString())
      return value.getString();

   log::logErrorMessage("Failed to unescape JS literal", ERROR_LOCATION);
   return literal;
}

}  // namespace string_utils
}  // namespace core
}  // namespace quarvel
