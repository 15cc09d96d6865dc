/*
 * Log.cpp
 *
 * Composition of log entries.
 */

#include <core/Log.hpp>

#include <algorithm>

#include <core/system/System.hpp>

namespace quarvel {
namespace core {
namespace log {

namespace {

// Labels of the "; <label>: <text>" sections that follow the head of each entry.
const char* const kOccurredAt = "OCCURRED AT";
const char* const kCausedBy = "CAUSED BY";
const char* const kLoggedFrom = "LOGGED FROM";

// "; <label>: <text>"
std::string part(const char* label, const std::string& text)
{
   std::string result;
   result += DELIM;
   result += ' ';
   result += label;
   result += ": ";
   result += text;
   return result;
}

std::string locationText(const ErrorLocation& location)
{
   // The delimiter is replaced in the location text so that it cannot be read as the start of a
   // new section.
   return cleanDelims(location.asString());
}

std::string upToNul(const std::string& message)
{
   // Text after the first NUL is dropped. When there is no NUL, find returns npos and the whole
   // message is kept.
   return message.substr(0, message.find('\0'));
}

// Swallows every exception, so the logging functions never throw to their callers.
void logUnexpected()
{
   // a failure here has nowhere left to go
   try
   {
      system::log(system::ErrorLevel, "ERROR unexpected error while logging");
   }
   catch (...)
   {
   }
}

void logMessage(system::LogLevel level,
                const char* prefix,
                const std::string& message,
                const ErrorLocation& loggedFrom)
{
   try
   {
      std::string entry = prefix;
      entry += ' ';
      entry += message;
      entry += part(kLoggedFrom, locationText(loggedFrom));
      system::log(level, entry);
   }
   catch (...)
   {
      logUnexpected();
   }
}

}  // anonymous namespace

std::string quoted(const std::string& prefix, const std::string& text)
{
   // Text longer than kQuotedTextBytes is cut to that many bytes, followed by " ... (N bytes)",
   // where N is the full length.
   if (text.size() <= kQuotedTextBytes)
      return prefix + text;
   return prefix + text.substr(0, kQuotedTextBytes) + " ... (" + std::to_string(text.size()) + " bytes)";
}

std::string cleanDelims(const std::string& text)
{
   std::string result = text;
   std::replace(result.begin(), result.end(), DELIM, ' ');
   return result;
}

// The head has the form "ERROR <category> error <value> (<message>) [k=v, ...]". Delimiters are
// replaced only in the head and the location. The cause is rendered by recursion, and its own
// sections keep their delimiters, so a chain of causes stays split into sections.
std::string errorAsLogEntry(const Error& error)
{
   const boost::system::error_code& ec = error.code();
   std::string head = "ERROR ";
   head += ec.category().name();
   head += " error ";
   head += std::to_string(ec.value());
   head += " (";
   head += ec.message();
   head += ")";

   const ErrorProperties& properties = error.properties();
   if (!properties.empty())
   {
      head += " [";
      for (std::size_t i = 0; i < properties.size(); ++i)
      {
         if (i > 0)
            head += ", ";
         head += properties[i].first;
         head += "=";
         head += properties[i].second;
      }
      head += "]";
   }

   std::string entry = cleanDelims(head);
   entry += part(kOccurredAt, locationText(error.location()));
   if (error.cause().isError())
      entry += part(kCausedBy, errorAsLogEntry(error.cause()));
   return entry;
}

void logError(const Error& error, const ErrorLocation& loggedFrom)
{
   try
   {
      // If building or writing the entry throws, the exception goes to logUnexpected instead of
      // reaching the caller.
      std::string entry = errorAsLogEntry(error);
      entry += part(kLoggedFrom, locationText(loggedFrom));
      system::log(system::ErrorLevel, entry);
   }
   catch (...)
   {
      logUnexpected();
   }
}

void logErrorMessage(const std::string& message, const ErrorLocation& loggedFrom)
{
   logMessage(system::ErrorLevel, "ERROR", message, loggedFrom);
}

void logWarningMessage(const std::string& message, const ErrorLocation& loggedFrom)
{
   logMessage(system::WarningLevel, "WARNING", message, loggedFrom);
}

void logInfoMessage(const std::string& message)
{
   // Info and debug messages carry no location, only the text up to its first NUL.
   system::log(system::InfoLevel, upToNul(message));
}

void logDebugMessage(const std::string& message)
{
   system::log(system::DebugLevel, upToNul(message));
}

}  // namespace log
}  // namespace core
}  // namespace quarvel
