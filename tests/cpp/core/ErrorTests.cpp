/*
 * Checks how the error type behaves as a value. A code value of zero counts as success in any
 * category, and a default error reports empty data without building a body. Copies share their
 * data until one of them gains a property, and properties keep the order they were added in. Also
 * checks the helper constructors, the summary and location texts, and the thread and interprocess
 * error categories with their conversions from exceptions.
 */
#include <core/Error.hpp>

#include <cerrno>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/interprocess/exceptions.hpp>
#include <boost/thread/exceptions.hpp>

#include <gtest/gtest.h>

namespace quarvel {
namespace core {
namespace {

// Builds a system-category error with the given value, located in this helper; tests use it
// wherever any nonzero error will do.
Error makeError(int value)
{
   return systemError(value, ERROR_LOCATION);
}

TEST(ErrorTest, SuccessAndValueZeroAreNotErrors)
{
   EXPECT_FALSE(Success().isError());
   EXPECT_FALSE(Error().isError());
   EXPECT_FALSE(static_cast<bool>(Success()));

   // Being an error depends only on the code value: value 0 in the thread category, even with a
   // property attached, is still not an error.
   Error zero(boost::system::error_code(0, boost::thread_error::thread_category()), ERROR_LOCATION);
   zero.addProperty("a", "1");
   EXPECT_FALSE(zero.isError());

   // A success can carry properties too; it stays a success and keeps them.
   Error success = Success();
   success.addProperty("p", "v");
   EXPECT_FALSE(success.isError());
   EXPECT_EQ(0, success.code().value());
   EXPECT_EQ("v", success.getProperty("p"));

   EXPECT_TRUE(makeError(5).isError());
   EXPECT_TRUE(static_cast<bool>(makeError(5)));
}

TEST(ErrorTest, ErrorWithoutBodyReadsAsEmpty)
{
   // A default-constructed error has no body, yet every accessor still answers with defaults:
   // system category, value 0, no properties, no cause and no location.
   const Error error;
   EXPECT_EQ(0, error.code().value());
   EXPECT_EQ(&boost::system::system_category(), &error.code().category());
   EXPECT_TRUE(error.properties().empty());
   EXPECT_FALSE(error.cause().isError());
   EXPECT_FALSE(error.location().hasLocation());
   // The summary takes the form "<category name> error <value> (<message>)", here filled from the
   // system category's own message for 0.
   EXPECT_EQ("system error 0 (" + boost::system::system_category().message(0) + ")",
             error.summary());
}

TEST(ErrorTest, ConcurrentReadsOfAnErrorWithoutBodyAreSafe)
{
   // Readers on several threads at once must not race on a lazily made body.
   const Error error;
   std::vector<std::thread> threads;
   for (int i = 0; i < 4; ++i)
   {
      threads.emplace_back([&error]() {
         for (int j = 0; j < 1000; ++j)
         {
            EXPECT_EQ(0, error.code().value());
            EXPECT_TRUE(error.properties().empty());
            EXPECT_FALSE(error.cause().isError());
            // A line of 0 is what an error without a location reports.
            EXPECT_EQ(0, error.location().line());
         }
      });
   }
   for (auto& thread : threads)
      thread.join();
}

TEST(ErrorTest, CopiesShareUntilAPropertyIsAdded)
{
   Error cause = makeError(2);
   Error original = systemError(13, cause, ERROR_LOCATION);
   original.addProperty("first", "1");

   // The copy shares the original's data until addProperty; the new property must then land in the
   // copy alone.
   Error copy = original;
   copy.addProperty("second", "2");

   EXPECT_EQ("", original.getProperty("second"));
   EXPECT_EQ(1u, original.properties().size());
   EXPECT_EQ("2", copy.getProperty("second"));
   EXPECT_EQ("1", copy.getProperty("first"));
   EXPECT_EQ(original.code(), copy.code());
   // Only the top level splits on write: both errors still refer to the very same cause, as the
   // identical address of its property list shows.
   EXPECT_EQ(&original.cause().properties(), &copy.cause().properties());
   EXPECT_EQ(original.location(), copy.location());
   EXPECT_EQ(2, copy.cause().code().value());
}

TEST(ErrorTest, PropertiesKeepOrderAndDuplicates)
{
   Error error = makeError(1);
   // addProperty appends even when the name already exists, so "name" appears twice; getProperty
   // returns the first match, compares names case-sensitively and gives an empty string for a
   // miss. Integers are stored as decimal text.
   error.addProperty("name", "a");
   error.addProperty("name", "b");
   error.addProperty("count", -42);
   EXPECT_EQ("a", error.getProperty("name"));
   EXPECT_EQ("", error.getProperty("Name"));
   EXPECT_EQ("-42", error.getProperty("count"));

   // addOrUpdateProperty overwrites only the first entry with that name, in place, and appends an
   // unknown name at the end, giving name=c, name=b, count=-42, fresh=7.
   error.addOrUpdateProperty("name", "c");
   error.addOrUpdateProperty("fresh", 7);
   const ErrorProperties expected = {
      {"name", "c"}, {"name", "b"}, {"count", "-42"}, {"fresh", "7"}};
   EXPECT_EQ(expected, error.properties());
}

TEST(ErrorTest, ExpectedOnlyForExactlyYes)
{
   // A capitalized word, another word, a trailing space and an empty value all fail: only the
   // exact text "yes" marks an error as expected.
   for (const char* value : {"Yes", "true", "yes ", ""})
   {
      Error error = makeError(1);
      error.addProperty("expected", value);
      EXPECT_FALSE(error.expected()) << value;
   }
   Error error = makeError(1);
   error.setExpected();
   EXPECT_TRUE(error.expected());
   EXPECT_EQ("yes", error.getProperty("expected"));
}

TEST(ErrorTest, HelpersMakeSystemErrors)
{
   Error described = systemError(22, "bad value", ERROR_LOCATION);
   EXPECT_EQ(22, described.code().value());
   EXPECT_EQ(&boost::system::system_category(), &described.code().category());
   EXPECT_EQ("bad value", described.getProperty("description"));

   // fileExistsError uses value 17, and the path helpers store their argument under "path".
   EXPECT_EQ(17, fileExistsError(ERROR_LOCATION).code().value());
   EXPECT_EQ("/x", fileNotFoundError("/x", ERROR_LOCATION).getProperty("path"));
   EXPECT_EQ("/y", pathNotFoundError("/y", ERROR_LOCATION).getProperty("path"));

   EXPECT_TRUE(isPathNotFoundError(fileNotFoundError(ERROR_LOCATION)));
   EXPECT_TRUE(isPathNotFoundError(pathNotFoundError(ERROR_LOCATION)));
   // isPathNotFoundError also accepts value 2 in the generic category but rejects value 2 in the
   // interprocess category, so it checks the category as well as the value.
   EXPECT_TRUE(isPathNotFoundError(
      Error(boost::system::error_code(2, boost::system::generic_category()), ERROR_LOCATION)));
   EXPECT_FALSE(isPathNotFoundError(makeError(13)));
   EXPECT_FALSE(isPathNotFoundError(Success()));
   EXPECT_FALSE(isPathNotFoundError(
      Error(boost::system::error_code(2, boost::interprocess::interprocess_category()),
            ERROR_LOCATION)));
}

TEST(ErrorTest, SummaryNamesCategoryValueAndMessage)
{
   Error error(boost::system::error_code(7, boost::interprocess::interprocess_category()),
               ERROR_LOCATION);
   EXPECT_EQ("interprocess error 7 (Not found error)", error.summary());
}

TEST(ErrorLocationTest, TextsAndComparison)
{
   ErrorLocation none;
   EXPECT_FALSE(none.hasLocation());
   EXPECT_EQ(" :0", none.asString());

   ErrorLocation one("void f()", "a.cpp", 1);
   EXPECT_TRUE(one.hasLocation());
   EXPECT_EQ("void f() a.cpp:1", one.asString());
   std::ostringstream out;
   out << one;
   EXPECT_EQ(one.asString(), out.str());

   EXPECT_EQ(one, ErrorLocation("void f()", "a.cpp", 1));
   EXPECT_NE(one, ErrorLocation("void f()", "a.cpp", 2));
   EXPECT_NE(one, ErrorLocation("void g()", "a.cpp", 1));
   EXPECT_NE(one, ErrorLocation("void f()", "b.cpp", 1));

   // ERROR_LOCATION records the function, file and line where it is written; the line check relies
   // on the macro sitting on the line just above it.
   ErrorLocation here = ERROR_LOCATION;
   EXPECT_EQ(__LINE__ - 1, here.line());
   EXPECT_NE(std::string::npos, here.function().find("TestBody"));
   EXPECT_NE(std::string::npos, here.file().find("ErrorTests.cpp"));
}

TEST(ErrorCategoryTest, ThreadCategory)
{
   const auto& category = boost::thread_error::thread_category();
   EXPECT_STREQ("thread", category.name());
   // The thread category gives the same message for every value, including negative and unknown
   // ones.
   for (int value : {-1, 0, 1, 99})
      EXPECT_EQ("Thread resource error", category.message(value));

   boost::system::error_code ec =
      boost::thread_error::ec_from_exception(boost::thread_resource_error(35, "x"));
   // Converting a thread resource error gives value 1 in the thread category, whatever number the
   // exception carried (35 here).
   EXPECT_EQ(1, ec.value());
   EXPECT_EQ(&category, &ec.category());
}

TEST(ErrorCategoryTest, InterprocessCategory)
{
   const auto& category = boost::interprocess::interprocess_category();
   EXPECT_STREQ("interprocess", category.name());
   const struct
   {
      int value;
      const char* message;
   } cases[] = {{0, "No error"},          {1, "System error"},     {2, "Library generated error"},
                {5, "IO error"},          {9, "Already exists error"}, {15, "Lock error"},
                {19, "Corrupted error"},  {20, "Unknown error"},   {-1, "Unknown error"}};
   // Values past the known ones, such as 20, and negative values map to "Unknown error".
   for (const auto& c : cases)
      EXPECT_EQ(c.message, category.message(c.value)) << c.value;
}

TEST(ErrorCategoryTest, InterprocessExceptionConversion)
{
   using boost::interprocess::error_info;
   using boost::interprocess::interprocess_exception;

   // a system error kind keeps its native error number
   boost::interprocess::error_info systemInfo(E2BIG);
   // An error of the system kind converts to the system category with its native error number, not
   // to the interprocess category.
   boost::system::error_code ec =
      boost::interprocess::ec_from_exception(interprocess_exception(systemInfo));
   EXPECT_EQ(&boost::system::system_category(), &ec.category());
   EXPECT_EQ(E2BIG, ec.value());

   // Any other kind, here lock_error, converts to the interprocess category with the kind's own
   // value, 15.
   ec = boost::interprocess::ec_from_exception(
      interprocess_exception(error_info(boost::interprocess::lock_error)));
   EXPECT_EQ(&boost::interprocess::interprocess_category(), &ec.category());
   EXPECT_EQ(15, ec.value());
}

}  // namespace
}  // namespace core
}  // namespace quarvel
