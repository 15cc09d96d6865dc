/*
 * JsonReadersTests.cpp
 *
 * Typed readers of object members and their errors.
 */

#include <gtest/gtest.h>

#include <core/json/JsonReaders.hpp>

#include "core/LogCapture.hpp"

namespace quarvel {
namespace core {
namespace json {
namespace {

// Builds the shared object from one JSON text with a member of each kind. "big" is 2^32 + 1, so it
// does not fit an int. "neg" is -1, to show the unsigned wrap. "nil" is null. The test expects
// parse to return true for this text.
Object fixture()
{
   Object object;
   Value value;
   EXPECT_TRUE(parse("{\"text\":\"t\",\"int\":7,\"big\":4294967297,\"neg\":-1,\"real\":1.0,"
                     "\"flag\":true,\"nil\":null,\"obj\":{\"k\":1},\"arr\":[1]}",
                     &value));
   return value.getObject();
}

// A type mismatch is recognised by the jsonrpc category and code 9. The ErrorSummary test in
// JsonRpcTests ties that code to "Parameter type mismatch".
bool isTypeMismatch(const Error& error)
{
   return error.code().category() == jsonRpcCategory() && error.code().value() == 9;
}

TEST(JsonReaders, ReadsEachTargetKind)
{
   const Object object = fixture();

   std::string text;
   int number = 0;
   std::int64_t wide = 0;
   std::uint64_t unsignedNumber = 0;
   double real = 0;
   bool flag = false;
   Object inner;
   Array array;

   // The readers return an Error that converts to false on success, so EXPECT_FALSE means the read
   // worked.
   EXPECT_FALSE(readObject(object, "text", &text));
   EXPECT_EQ("t", text);
   EXPECT_FALSE(readObject(object, "int", &number));
   EXPECT_EQ(7, number);
   // 4294967297 is 2^32 + 1, so reading it into an int keeps the low word, which is 1.
   EXPECT_FALSE(readObject(object, "big", &number));
   EXPECT_EQ(1, number) << "an int takes the low 32 bits";
   EXPECT_FALSE(readObject(object, "big", &wide));
   EXPECT_EQ(4294967297LL, wide);
   // -1 read into a uint64 wraps to 2^64 - 1.
   EXPECT_FALSE(readObject(object, "neg", &unsignedNumber));
   EXPECT_EQ(18446744073709551615ULL, unsignedNumber);
   EXPECT_FALSE(readObject(object, "real", &real));
   EXPECT_DOUBLE_EQ(1.0, real);
   // An integer member may also be read into a double.
   EXPECT_FALSE(readObject(object, "int", &real));
   EXPECT_DOUBLE_EQ(7.0, real);
   EXPECT_FALSE(readObject(object, "flag", &flag));
   EXPECT_TRUE(flag);
   EXPECT_FALSE(readObject(object, "obj", &inner));
   EXPECT_EQ(1, inner["k"].getInt());
   EXPECT_FALSE(readObject(object, "arr", &array));
   EXPECT_EQ(1u, array.size());
}

TEST(JsonReaders, MismatchDescriptions)
{
   const Object object = fixture();
   // take() empties the capture, so entries logged earlier do not count against the per-read
   // checks below.
   test::logCapture().take();

   struct Case
   {
      const char* what;
      Error error;
      std::string description;
      bool logsUnexpectedType;
   };

   std::string text;
   int number = 0;
   std::uint64_t unsignedNumber = 0;
   double real = 0;
   bool flag = false;
   Object inner;
   Array array;

   // Each reader is called inside the table, one after the other.
   std::vector<std::pair<Case, std::vector<std::string>>> results;
   // The lambda takes the log right after each read. Each result therefore pairs an error with
   // only the entries that one read produced.
   auto check = [&](const char* what, Error error, std::string description, bool logs) {
      results.push_back({Case{what, error, description, logs}, test::logCapture().take()});
   };
   check("int from real", readObject(object, "real", &number), "expected '<Integer>'; got '<Real>'",
         false);
   check("int from null", readObject(object, "nil", &number),
         "expected '<Integer>'; got '<unknown>'", false);
   check("text from int", readObject(object, "int", &text), "expected '<String>'; got '<Integer>'",
         false);
   check("bool from text", readObject(object, "text", &flag),
         "expected '<Boolean>'; got '<String>'", false);
   check("real from text", readObject(object, "text", &real), "expected '<Real>'; got '<String>'",
         false);
   // Targets whose type has no name in the description (Object, Array, uint64) report '<unknown>'
   // as the expected type and log one "ERROR Unexpected type" line. The named targets log nothing,
   // and a null member is reported as got '<unknown>'.
   check("object from text", readObject(object, "text", &inner),
         "expected '<unknown>'; got '<String>'", true);
   check("array from object", readObject(object, "obj", &array),
         "expected '<unknown>'; got '<Object>'", true);
   check("unsigned from real", readObject(object, "real", &unsignedNumber),
         "expected '<unknown>'; got '<Real>'", true);
   check("missing member", readObject(object, "jobId", &text), "no such parameter 'jobId'", false);

   for (const auto& result : results)
   {
      const Case& c = result.first;
      EXPECT_TRUE(isTypeMismatch(c.error)) << c.what;
      EXPECT_EQ(c.description, c.error.getProperty("description")) << c.what;
      EXPECT_TRUE(c.error.location().hasLocation()) << c.what;
      if (c.logsUnexpectedType)
      {
         ASSERT_EQ(1u, result.second.size()) << c.what;
         EXPECT_EQ(0u, result.second[0].find("ERROR Unexpected type")) << result.second[0];
      }
      else
      {
         EXPECT_TRUE(result.second.empty()) << c.what;
      }
   }

   // Outputs are changed only on success.
   EXPECT_EQ("", text);
   EXPECT_EQ(0, number);
   EXPECT_TRUE(inner.empty());
}

TEST(JsonReaders, SeveralMembersStopAtTheFirstError)
{
   const Object object = fixture();
   std::string text, other = "untouched";
   bool flag = false;

   // Several name and target pairs are read in order, and the first error is returned.
   EXPECT_FALSE(readObject(object, "text", &text, "flag", &flag));
   EXPECT_EQ("t", text);
   EXPECT_TRUE(flag);

   text.clear();
   // The read of "text" comes before the failure and keeps its result: earlier successful reads
   // are not undone.
   Error error = readObject(object, "text", &text, "missing", &other, "text", &other);
   EXPECT_EQ("no such parameter 'missing'", error.getProperty("description"));
   EXPECT_EQ("t", text);
   EXPECT_EQ("untouched", other) << "members after the failed one are not read";
}

TEST(JsonReaders, OptionalParams)
{
   const Object object = fixture();

   int number = 0;
   // An absent member gives the default. A present member of the right type overrides it.
   EXPECT_FALSE(getOptionalParam(object, "absent", -1, &number));
   EXPECT_EQ(-1, number);
   EXPECT_FALSE(getOptionalParam(object, "int", -1, &number));
   EXPECT_EQ(7, number);

   std::string text = "before";
   // A null member counts as present but of the wrong type. It gives a mismatch error with its own
   // description, and the output keeps "before" instead of taking the default.
   Error error = getOptionalParam(object, "nil", std::string("default"), &text);
   EXPECT_TRUE(isTypeMismatch(error));
   EXPECT_EQ("Invalid type for optional param nil", error.getProperty("description"));
   EXPECT_EQ("before", text);

   std::uint64_t unsignedNumber = 0;
   // A string read into a uint64 is a mismatch, so an error (true) comes back. The absent read
   // after it then writes the default 3.
   EXPECT_TRUE(getOptionalParam(object, "text", std::uint64_t(3), &unsignedNumber));
   EXPECT_FALSE(getOptionalParam(object, "absent", std::uint64_t(3), &unsignedNumber));
   EXPECT_EQ(3u, unsignedNumber);

   bool flag = false;
   EXPECT_FALSE(getOptionalParam(object, "flag", false, &flag));
   EXPECT_TRUE(flag);
   Object inner;
   // An array is not accepted as an Object, but it is accepted as an Array.
   EXPECT_TRUE(getOptionalParam(object, "arr", Object(), &inner));
   Array array;
   EXPECT_FALSE(getOptionalParam(object, "arr", Array(), &array));
   EXPECT_EQ(1u, array.size());

   // Nothing is logged for optional members.
   EXPECT_TRUE(test::logCapture().take().empty());
}

TEST(JsonReaders, InPlaceReadersPointIntoTheObject)
{
   const Object object = fixture();
   test::logCapture().take();

   // Found members: the pointer is the member itself, not a copy.
   const Object* inner = nullptr;
   const Array* array = nullptr;
   // These overloads take pointer-to-const targets and set them to the member stored inside
   // object. They are only valid while object lives.
   EXPECT_FALSE(readObject(object, "obj", &inner, "arr", &array));
   EXPECT_EQ(&object.find("obj")->second.getObject(), inner);
   EXPECT_EQ(&object.find("arr")->second.getArray(), array);
   inner = nullptr;
   EXPECT_FALSE(getOptionalParam(object, "obj", &inner));
   EXPECT_EQ(&object.find("obj")->second.getObject(), inner);

   // Absent optional members read as empty; a required one is missing as for the copying readers.
   EXPECT_FALSE(getOptionalParam(object, "absent", &inner));
   ASSERT_NE(nullptr, inner);
   EXPECT_TRUE(inner->empty());
   EXPECT_FALSE(getOptionalParam(object, "absent", &array));
   ASSERT_NE(nullptr, array);
   EXPECT_TRUE(array->empty());
   EXPECT_EQ("no such parameter 'absent'",
             readObject(object, "absent", &inner).getProperty("description"));

   // Mismatches give the same errors and logs as the copying readers, and leave the pointer.
   const Object* untouched = nullptr;
   Error error = readObject(object, "text", &untouched);
   EXPECT_TRUE(isTypeMismatch(error));
   EXPECT_EQ("expected '<unknown>'; got '<String>'", error.getProperty("description"));
   EXPECT_EQ(nullptr, untouched);
   std::vector<std::string> logged = test::logCapture().take();
   ASSERT_EQ(1u, logged.size());
   EXPECT_EQ(0u, logged[0].find("ERROR Unexpected type")) << logged[0];

   const Array* untouchedArray = nullptr;
   // A null member is a mismatch for the optional in-place reader as well. Unlike the required
   // mismatch above, nothing is logged.
   error = getOptionalParam(object, "nil", &untouchedArray);
   EXPECT_EQ("Invalid type for optional param nil", error.getProperty("description"));
   EXPECT_EQ(nullptr, untouchedArray);
   EXPECT_TRUE(test::logCapture().take().empty());
}

}  // anonymous namespace
}  // namespace json
}  // namespace core
}  // namespace quarvel
