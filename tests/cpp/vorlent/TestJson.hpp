#ifndef TESTS_VORLENT_TEST_JSON_HPP
#define TESTS_VORLENT_TEST_JSON_HPP

#include <string>

#include <gtest/gtest.h>

#include <core/json/Json.hpp>

namespace quarvel {
namespace test {

// The object of a JSON text; fails the test when the text is not an object.
inline core::json::Object object(const std::string& text)
{
   core::json::Value value;
   bool parsed = core::json::parse(text, &value);
   EXPECT_TRUE(parsed) << text;
   if (!parsed || value.type() != core::json::ObjectType)
   {
      ADD_FAILURE() << "not an object: " << text;
      return core::json::Object();
   }
   return value.getObject();
}

inline std::string text(const core::json::Object& object)
{
   return core::json::write(core::json::Value(object));
}

// A field of an object (a protocol answer, a cluster object), read as the type asked for. A field
// that is missing or of another type (an error answer where a success was expected) fails the test
// with the whole object and gives the type's empty value, instead of throwing on the type.
inline const core::json::Value& field(const core::json::Object& object,
                                      const std::string& name,
                                      core::json::Type type)
{
   static const core::json::Value none;
   const core::json::Value& value = object[name];
   if (value.type() == type)
      return value;
   ADD_FAILURE() << "\"" << name << "\" is "
                 << (value.isNull() ? std::string("missing") : core::json::typeAsString(value.type())) << ", not "
                 << core::json::typeAsString(type) << ", in " << text(object);
   return none;
}

inline std::string stringField(const core::json::Object& object, const std::string& name)
{
   const core::json::Value& value = field(object, name, core::json::StringType);
   return value.isString() ? value.getString() : std::string();
}

inline int intField(const core::json::Object& object, const std::string& name)
{
   const core::json::Value& value = field(object, name, core::json::IntegerType);
   return value.isInteger() ? value.getInt() : -1;
}

} // namespace test
} // namespace quarvel

#endif
