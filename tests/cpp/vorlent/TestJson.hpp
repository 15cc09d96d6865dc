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

} // namespace test
} // namespace quarvel

#endif
