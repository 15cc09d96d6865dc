/*
 * Util.hpp
 *
 * The process-wide debug-logging switch of the framework and the back end. Debug texts are passed
 * as functions so that they are only built when debug logging is on.
 */

#ifndef VORLENT_IMPLS_UTIL_HPP
#define VORLENT_IMPLS_UTIL_HPP

#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace quarvel {
namespace vorlent {

// Identifies one connection on the framework's side of the protocol.
struct ConnectionContext
{
   ConnectionContext() : id(0) {}
   ConnectionContext(uint64_t id, const std::string& name) : id(id), name(name) {}

   uint64_t id;
   std::string name;
};

namespace util {

// Switches debug entries on or off. Called once, before the communicator starts.
void enableDebugLogging(bool enabled);

// True when debug logging is on.
bool debugLoggingEnabled();

// Writes the text built by message as a debug entry; message is not called when debug logging is
// off.
void debugLog(boost::function<std::string()> message);

// The same, prefixed with "[<context id>][<context name>] ".
void debugLog(const boost::shared_ptr<ConnectionContext>& context,
              boost::function<std::string()> message);

} // namespace util
} // namespace vorlent
} // namespace quarvel

#endif
