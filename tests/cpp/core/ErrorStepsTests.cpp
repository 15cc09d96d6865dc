/*
 * ErrorStepsTests.cpp
 *
 * Ordered error-returning steps.
 */

#include <boost/function.hpp>
#include <gtest/gtest.h>

#include <core/ErrorSteps.hpp>

namespace quarvel {
namespace core {
namespace {

TEST(ExecBlock, RunsInOrderUntilTheFirstError)
{
   EXPECT_FALSE(ExecBlock().execute());

   std::vector<int> ran;
   ExecBlock block;
   block.add([&] { ran.push_back(1); return Success(); })
      .add([&] { ran.push_back(2); return systemError(5, ERROR_LOCATION); })
      .add([&] { ran.push_back(3); return Success(); });

   Error error = block.execute();
   EXPECT_EQ(5, error.code().value());
   EXPECT_EQ((std::vector<int>{1, 2}), ran);

   // Running again runs the steps again from the first; the call operator is the same.
   ran.clear();
   EXPECT_EQ(5, block().code().value());
   EXPECT_EQ((std::vector<int>{1, 2}), ran);
}

TEST(ExecBlock, AllStepsSucceed)
{
   int count = 0;
   ExecBlock block;
   for (int i = 0; i < 3; ++i)
      block.add([&] { ++count; return Success(); });
   EXPECT_FALSE(block.execute());
   EXPECT_EQ(3, count);
}

TEST(ExecBlock, EmptyStepThrows)
{
   ExecBlock block;
   block.add(ExecBlock::Step());
   EXPECT_THROW(block.execute(), boost::bad_function_call);
}

}  // anonymous namespace
}  // namespace core
}  // namespace quarvel
