/*
 * JsonSelectionTests.cpp
 *
 * Selective parsing: which members are built, and that the text is still read whole.
 */

#include <gtest/gtest.h>

#include <core/json/Json.hpp>

namespace quarvel {
namespace core {
namespace json {
namespace {

// {"type", "object": {"kind", "metadata": {"labels"}, "items": {"id"}}}
Selection eventSelection()
{
   Selection selection;
   selection.members = {
      {"type", {}},
      {"object", {{"kind", {}}, {"metadata", {{"labels", {}}}}, {"items", {{"id", {}}}}}},
   };
   return selection;
}

struct SelectionCase
{
   const char* name;
   std::string text;
   std::string kept;  // the compact text of what is kept
};

TEST(JsonSelection, KeepsOnlyTheSelectedMembers)
{
   const SelectionCase cases[] = {
      {"members of every kind passed over at every level",
       "{\"type\":\"MODIFIED\",\"n\":1,\"r\":2.5,\"b\":true,\"z\":null,\"s\":\"x\","
       "\"object\":{\"kind\":\"Pod\",\"spec\":{\"a\":[1,{\"b\":[[],{}]}],\"c\":{}},"
       "\"metadata\":{\"name\":\"p\",\"labels\":{\"job-name\":\"j\",\"x\":{\"y\":[1]}},\"managedFields\":[{}]}}}",
       "{\"object\":{\"kind\":\"Pod\",\"metadata\":{\"labels\":{\"job-name\":\"j\",\"x\":{\"y\":[1]}}}},"
       "\"type\":\"MODIFIED\"}"},
      {"a selected member that is no object is kept as it is",
       "{\"type\":{\"deep\":[1]},\"object\":[{\"kind\":1,\"other\":2}],\"more\":3}",
       "{\"object\":[{\"kind\":1}],\"type\":{\"deep\":[1]}}"},
      {"the elements of an array take the array's selection",
       "{\"object\":{\"items\":[{\"id\":1,\"x\":2},{\"x\":3},4,[{\"id\":5,\"y\":6}]]}}",
       "{\"object\":{\"items\":[{\"id\":1},{},4,[{\"id\":5}]]}}"},
      {"a root that is no object is kept whole", "[{\"a\":1},2]", "[{\"a\":1},2]"},
      {"a repeated member keeps its last value", "{\"type\":1,\"x\":{},\"type\":2}", "{\"type\":2}"},
      {"raw bytes of kept strings stand for themselves",
       std::string("{\"type\":\"a\x01\xff\",\"x\":\"\xfe\"}"), std::string("{\"type\":\"a\\u0001\xff\"}")},
   };
   for (const SelectionCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      Value value;
      ASSERT_TRUE(parse(c.text, eventSelection(), &value));
      EXPECT_EQ(c.kept, write(value));

      // what is kept is what the whole parse reads at those places
      Value whole;
      ASSERT_TRUE(parse(c.text, &whole));
      if (whole.isObject() && whole.getObject().count("type"))
      {
         EXPECT_EQ(whole.getObject()["type"], value.getObject()["type"]);
      }
   }
}

TEST(JsonSelection, MalformedTextFailsAlsoInsideAPassedOverMember)
{
   const std::string texts[] = {
      "{\"type\":1,\"x\":{\"a\":}}",
      "{\"type\":1,\"x\":[1,}",
      "{\"type\":1,\"x\":12345678901234567890123}",
      "{\"type\":1,\"x\":{\"a\":1}",
   };
   for (const std::string& text : texts)
   {
      SCOPED_TRACE(text);
      Value value;
      EXPECT_FALSE(parse(text, eventSelection(), &value));
   }

   // nesting is bounded as in the whole parse, counted from the root
   const std::string deep = "{\"x\":" + std::string(999, '[') + std::string(999, ']') + "}";
   const std::string deeper = "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
   Value value;
   EXPECT_TRUE(parse(deep, &value));
   EXPECT_TRUE(parse(deep, eventSelection(), &value));
   EXPECT_FALSE(parse(deeper, &value));
   EXPECT_FALSE(parse(deeper, eventSelection(), &value));
}

}  // namespace
}  // namespace json
}  // namespace core
}  // namespace quarvel
