/*
 * PosixCallTests.cpp
 */

#include <core/system/PosixCall.hpp>

#include <cerrno>

#include <boost/function.hpp>

#include <gtest/gtest.h>

namespace quarvel {
namespace core {
namespace system {
namespace {

// A call that fails with each of the given errors in turn, then returns the result.
template <typename T>
struct ScriptedCall
{
   // Errno values for the first calls, one per call in order; once these run out, every later call
   // succeeds.
   std::vector<int> failures;
   T result;
   int calls = 0;

   T operator()()
   {
      // While calls is below the number of failures, the call sets errno to the next failure and
      // returns -1 cast to T. For unsigned long that cast gives the all-ones value.
      if (static_cast<std::size_t>(calls) < failures.size())
      {
         errno = failures[static_cast<std::size_t>(calls++)];
         return static_cast<T>(-1);
      }
      ++calls;
      // Clearing errno on success means a value left by an earlier scripted failure cannot be
      // mistaken for an error.
      errno = 0;
      return result;
   }
};

TEST(PosixCallTest, RetriesOnlyInterruptedCalls)
{
   // Two EINTR failures, then success: the result 5 must come back after exactly three calls.
   ScriptedCall<int> interrupted{ { EINTR, EINTR }, 5 };
   EXPECT_EQ(5, posixCall<int>(boost::ref(interrupted)));
   EXPECT_EQ(3, interrupted.calls);

   // EAGAIN is not EINTR, so the single failure must be returned as -1 with no retry.
   ScriptedCall<int> failing{ { EAGAIN }, 5 };
   EXPECT_EQ(-1, posixCall<int>(boost::ref(failing)));
   EXPECT_EQ(1, failing.calls);

   ScriptedCall<unsigned long> unsignedCall{ { EINTR }, 7ul };
   EXPECT_EQ(7ul, posixCall<unsigned long>(boost::ref(unsignedCall)));
   EXPECT_EQ(2, unsignedCall.calls);
}

TEST(PosixCallTest, ErrorFormReportsErrnoAtTheCallersLocation)
{
   // The EINTR is retried and the following EAGAIN is reported. The error must carry the caller's
   // location, and the result pointer must receive the failing -1.
   ScriptedCall<int> failing{ { EINTR, EAGAIN }, 5 };
   int result = 0;
   ErrorLocation here = ERROR_LOCATION;
   Error error = posixCall<int>(boost::ref(failing), here, &result);
   EXPECT_EQ(EAGAIN, error.code().value());
   EXPECT_EQ(boost::system::system_category(), error.code().category());
   EXPECT_EQ(here, error.location());
   EXPECT_EQ(-1, result);

   // One EINTR and then success: the error form must return no error and store 42 through the
   // pointer.
   ScriptedCall<unsigned long> succeeding{ { EINTR }, 42ul };
   unsigned long value = 0;
   EXPECT_FALSE(posixCall<unsigned long>(boost::ref(succeeding), here, &value));
   EXPECT_EQ(42ul, value);

   // The failing unsigned call returns all ones, and it must still be reported as EBADF.
   ScriptedCall<unsigned long> allOnes{ { EBADF }, 0ul };
   EXPECT_EQ(EBADF, posixCall<unsigned long>(boost::ref(allOnes), here).code().value());

   // With no scripted failures, safePosixCall must call the function exactly once.
   ScriptedCall<int> quiet{ {}, 0 };
   safePosixCall<int>(boost::ref(quiet), here);
   EXPECT_EQ(1, quiet.calls);
}

TEST(PosixCallTest, EmptyFunctionIsACallerError)
{
   // A default-constructed boost::function throws bad_function_call when invoked, and both forms
   // must let it propagate.
   boost::function<int()> empty;
   EXPECT_THROW(posixCall<int>(empty), boost::bad_function_call);
   EXPECT_THROW(posixCall<int>(empty, ERROR_LOCATION), boost::bad_function_call);
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace quarvel
