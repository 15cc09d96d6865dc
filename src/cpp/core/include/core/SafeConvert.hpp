/*
 * SafeConvert.hpp
 *
 * Conversions between numbers and texts that never let an exception out.
 */

#ifndef QUARVEL_CORE_SAFE_CONVERT_HPP
#define QUARVEL_CORE_SAFE_CONVERT_HPP

#include <exception>
#include <locale>
#include <sstream>
#include <string>

#include <boost/lexical_cast.hpp>

#include <core/Error.hpp>
#include <core/Log.hpp>

namespace quarvel {
namespace core {
namespace safe_convert {

// The value as an output text stream writes it; with localeIndependent the stream has the
// classic locale, so the text has no digit grouping whatever the global locale. A failure is
// logged and gives an empty text.
template <typename T>
std::string numberToString(const T& input, bool localeIndependent = true)
{
   try
   {
      std::ostringstream stream;
      if (localeIndependent)
         stream.imbue(std::locale::classic());
      stream << input;
      return stream.str();
   }
   catch (const std::exception& e)
   {
      log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
   }
   catch (...)
   {
      log::logErrorMessage("Unknown exception", ERROR_LOCATION);
   }
   return std::string();
}

// A text is itself; a null pointer gives an empty text.
inline std::string numberToString(const char* input, bool = true)
{
   return input ? std::string(input) : std::string();
}

inline std::string numberToString(char* input, bool = true)
{
   return input ? std::string(input) : std::string();
}

inline std::string numberToString(const std::string& input, bool = true)
{
   return input;
}

// The value read from the whole text, or defaultValue when the text is not exactly a value of
// the type (no blanks around it, nothing after it, within range). Nothing is logged.
//    stringTo<int>("+7", -1) == 7;  stringTo<int>(" 7", -1) == -1
//    stringTo<unsigned long>("-1", 0) == 18446744073709551615
template <typename T>
T stringTo(const std::string& text, T defaultValue)
{
   try
   {
      return boost::lexical_cast<T>(text);
   }
   catch (const boost::bad_lexical_cast&)
   {
      return defaultValue;
   }
}

}  // namespace safe_convert
}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_SAFE_CONVERT_HPP
