/*
 * Assertions.cpp
 *
 * The handlers behind BOOST_ASSERT and BOOST_ASSERT_MSG: a failed assertion is logged as a
 * warning and execution goes on.
 */

#include <string>

#include <boost/assert.hpp>

#include <core/Log.hpp>

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line)
{
   std::string message = "ASSERTION FAILED: ";
   message += expr ? expr : "";
   quarvel::core::log::logWarningMessage(message,
                                         quarvel::core::ErrorLocation(function, file, line));
}

void assertion_failed_msg(const char* expr,
                          const char* msg,
                          const char* function,
                          const char* file,
                          long line)
{
   std::string message = "ASSERTION FAILED: ";
   message += expr ? expr : "";
   message += " - ";
   message += msg ? msg : "";
   quarvel::core::log::logWarningMessage(message,
                                         quarvel::core::ErrorLocation(function, file, line));
}

}  // namespace boost
