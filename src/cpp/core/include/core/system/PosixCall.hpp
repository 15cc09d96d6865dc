/*
 * PosixCall.hpp
 *
 * Wrappers that repeat a system call while it fails with EINTR.
 */

#ifndef CORE_SYSTEM_POSIX_CALL_HPP
#define CORE_SYSTEM_POSIX_CALL_HPP

#include <cerrno>

#include <boost/function.hpp>

#include <core/Error.hpp>
#include <core/Log.hpp>

namespace quarvel {
namespace core {
namespace system {

// Calls the function until its result is not the failure value (-1, or all ones for unsigned
// types) or errno is not EINTR, and returns that result. An empty function throws
// boost::bad_function_call.
template <typename T>
T posixCall(const boost::function<T()>& posixFunction)
{
   const T failure = static_cast<T>(-1);
   T result;
   while (true)
   {
      result = posixFunction();
      if (result == failure && errno == EINTR)
         continue;
      break;
   }
   return result;
}

// The same loop; the final result is stored through pResult when it is not null, and a failure
// gives the system error of errno made at the caller's location.
template <typename T>
Error posixCall(const boost::function<T()>& posixFunction, const ErrorLocation& location, T* pResult = nullptr)
{
   const T failure = static_cast<T>(-1);
   T result = posixCall<T>(posixFunction);
   int callErrno = errno;
   if (pResult != nullptr)
      *pResult = result;
   if (result == failure)
      return systemError(callErrno, location);
   return Success();
}

// Runs the error-returning form and logs a failure.
template <typename T>
void safePosixCall(const boost::function<T()>& posixFunction, const ErrorLocation& location)
{
   Error error = posixCall<T>(posixFunction, location, nullptr);
   if (error)
      log::logError(error, location);
}

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_POSIX_CALL_HPP
