/*
 * Util.cpp
 */

#include <vorlent/impls/Util.hpp>

#include <boost/format.hpp>

#include <core/Log.hpp>

namespace quarvel {
namespace vorlent {
namespace util {

namespace {

// Set once by the program entry before any pool thread runs, and only read afterwards.
bool s_debug = false;

} // anonymous namespace

void enableDebugLogging(bool enabled)
{
   s_debug = enabled;
}

bool debugLoggingEnabled()
{
   return s_debug;
}

void debugLog(boost::function<std::string()> message)
{
   if (!s_debug || !message)
      return;
   core::log::logDebugMessage(message());
}

void debugLog(const boost::shared_ptr<ConnectionContext>& context,
              boost::function<std::string()> message)
{
   if (!s_debug || !message)
      return;

   std::string prefix;
   if (context)
      prefix = boost::str(boost::format("[%1%][%2%]") % context->id % context->name);
   else
      prefix = "[][]";
   core::log::logDebugMessage(prefix + " " + message());
}

} // namespace util
} // namespace vorlent
} // namespace quarvel
