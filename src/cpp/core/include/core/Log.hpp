/*
 * Log.hpp
 *
 * The logging calls of the system. Each composes one log entry and hands it to the process-wide
 * dispatch (core::system::log), which passes it to every log writer.
 */

#ifndef QUARVEL_CORE_LOG_HPP
#define QUARVEL_CORE_LOG_HPP

#include <cstddef>
#include <string>

#include <core/Error.hpp>

namespace quarvel {
namespace core {
namespace log {

// Separates the parts of an entry: "; OCCURRED AT: ...", "; CAUSED BY: ...", "; LOGGED FROM: ...".
constexpr char DELIM = ';';

// Level 0: "ERROR <summary> [<properties>]; OCCURRED AT: ...[; CAUSED BY: ...]; LOGGED FROM: ..."
void logError(const Error& error, const ErrorLocation& loggedFrom);

// Level 0: "ERROR <message>; LOGGED FROM: <location>"
void logErrorMessage(const std::string& message, const ErrorLocation& loggedFrom);

// Level 1: "WARNING <message>; LOGGED FROM: <location>"
void logWarningMessage(const std::string& message, const ErrorLocation& loggedFrom);

// Levels 2 and 3: the message alone, up to its first NUL character.
void logInfoMessage(const std::string& message);
void logDebugMessage(const std::string& message);

// The entry of an error without its "LOGGED FROM" part.
std::string errorAsLogEntry(const Error& error);

// How much of a text from outside (a frame, a response body, a header, a URL) a log entry or an
// error quotes: entries go to the system log and standard error, and must stay small there.
constexpr std::size_t kQuotedTextBytes = 1024;

// `prefix` and `text` when the text has at most kQuotedTextBytes bytes; else `prefix`, the
// text's first kQuotedTextBytes bytes and " ... (<size> bytes)".
std::string quoted(const std::string& prefix, const std::string& text);

// `text` with every ';' replaced by a blank.
std::string cleanDelims(const std::string& text);

}  // namespace log
}  // namespace core
}  // namespace quarvel

// Shorthands that pass the caller's own location.
#define LOG_ERROR(error) ::quarvel::core::log::logError((error), ERROR_LOCATION)
#define LOG_ERROR_MESSAGE(message) ::quarvel::core::log::logErrorMessage((message), ERROR_LOCATION)
#define LOG_WARNING_MESSAGE(message) \
   ::quarvel::core::log::logWarningMessage((message), ERROR_LOCATION)
#define LOG_INFO_MESSAGE(message) ::quarvel::core::log::logInfoMessage(message)
#define LOG_DEBUG_MESSAGE(message) ::quarvel::core::log::logDebugMessage(message)

#endif  // QUARVEL_CORE_LOG_HPP
