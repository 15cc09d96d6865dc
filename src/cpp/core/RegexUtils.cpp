/*
 * RegexUtils.cpp
 *
 * Guarded regular-expression matching, wildcard patterns, text search and filtering.
 */

#include <core/RegexUtils.hpp>

#include <iostream>
#include <sstream>

#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <core/Log.hpp>
#include <core/StringUtils.hpp>

namespace quarvel {
namespace core {
namespace regex_utils {

namespace detail {

// Runs of line feeds in the exception text collapse to one space, so the report fits on one line.
// The pattern is left blank for an empty or failed regex. The report goes both to the log as a
// warning and to stderr.
void reportException(const std::string& functionName,
                     const boost::regex& regex,
                     const std::exception& e)
{
   static const boost::regex s_lineFeeds("\n+");
   const std::string reason = boost::regex_replace(std::string(e.what()), s_lineFeeds, " ");
   const std::string pattern = (regex.empty() || regex.status() != 0) ? std::string() : regex.str();

   const std::string report =
      boost::str(boost::format("caught exception emitted by %1% [pattern='%2%' reason='%3%']") %
                 functionName % pattern % reason);
   log::logWarningMessage(report, ERROR_LOCATION);

   std::cerr << "Warning: " << report << std::endl;
   std::cerr << "Please report this error to the maintainers of quarvel-kubernetes-vorlent"
             << std::endl;
}

}  // namespace detail

bool match(const std::string& text,
           boost::smatch& results,
           const boost::regex& regex,
           boost::match_flag_type flags)
{
   return match(text.begin(), text.end(), results, regex, flags);
}

bool search(const std::string& text,
            boost::smatch& results,
            const boost::regex& regex,
            boost::match_flag_type flags)
{
   // An empty regex matches nothing. An exception thrown while searching is reported and counts as
   // no match, so callers never see it.
   if (regex.empty())
      return false;
   try
   {
      return boost::regex_search(text, results, regex, flags);
   }
   catch (const std::exception& e)
   {
      detail::reportException("boost::regex_search()", regex, e);
      return false;
   }
}

// Only "*" is special: it stands for any run of characters, even none, and consecutive stars count
// as one. "a**b*c" gives the pieces "a", "b", "c" and the expression \Qa\E.*\Qb\E.*\Qc\E. A
// leading or trailing star leaves an empty piece, quoted as \Q\E. The expression is not anchored.
boost::regex wildcardPatternToRegex(const std::string& pattern)
{
   // The pieces between runs of "*".
   std::vector<std::string> pieces(1);
   for (std::string::size_type i = 0; i < pattern.size(); ++i)
   {
      if (pattern[i] != '*')
      {
         pieces.back().push_back(pattern[i]);
         continue;
      }
      while (i + 1 < pattern.size() && pattern[i + 1] == '*')
         ++i;
      pieces.push_back(std::string());
   }

   // Each piece is quoted literally between \Q and \E. A "\E" inside a piece would end the
   // quoting early, so it ends the quote, adds an escaped backslash and E, and quotes again.
   std::string expression;
   for (std::size_t i = 0; i < pieces.size(); ++i)
   {
      if (i > 0)
         expression += ".*";
      expression += "\\Q";
      // The piece x\Ey becomes \Qx\E\\E\Qy\E: the quoted x, then a literal backslash and E, then
      // the quoted y.
      expression += boost::algorithm::replace_all_copy(pieces[i], "\\E", "\\E\\\\E\\Q");
      expression += "\\E";
   }
   return boost::regex(expression);
}

// Text without "*" gives an empty regex, which textMatches treats as matching nothing.
boost::regex regexIfWildcardPattern(const std::string& text)
{
   if (text.find('*') == std::string::npos)
      return boost::regex();
   return wildcardPatternToRegex(text);
}

bool textMatches(const std::string& text,
                 const boost::regex& regex,
                 bool prefixOnly,
                 bool caseSensitive)
{
   if (regex.empty() || regex.status() != 0)
      return false;

   // Only the text is lowered, byte by byte. The regex is used as given, so its upper-case letters
   // cannot match here unless it was built case-insensitive.
   const std::string subject = caseSensitive ? text : string_utils::toLower(text);
   boost::match_flag_type flags = boost::match_default;
   // match_continuous makes the match begin at the first character, so prefixOnly tests only a
   // prefix of the text.
   if (prefixOnly)
      flags |= boost::match_continuous;
   return boost::regex_search(subject, regex, flags);
}

Error filterString(const std::string& input,
                   const std::vector<boost::iostreams::regex_filter>& filters,
                   std::string* pOutput)
{
   try
   {
      std::istringstream in(input);
      std::ostringstream out;
      {
         boost::iostreams::filtering_ostream filtered;
         for (const boost::iostreams::regex_filter& filter : filters)
            filtered.push(filter);
         filtered.push(out);
         // copy closes the chain, which makes each filter pass on what it collected.
         boost::iostreams::copy(in, filtered);
      }
      *pOutput = out.str();
      return Success();
   }
   catch (const std::exception& e)
   {
      // Any exception becomes an error whose properties hold the message and at most the first 50
      // bytes of the input.
      Error error = systemError(5, ERROR_LOCATION);
      error.addProperty("what", e.what());
      error.addProperty("input", input.substr(0, 50));
      return error;
   }
}

Error filterString(const std::string& input,
                   const boost::iostreams::regex_filter& filter,
                   std::string* pOutput)
{
   return filterString(input, std::vector<boost::iostreams::regex_filter>(1, filter), pOutput);
}

}  // namespace regex_utils
}  // namespace core
}  // namespace quarvel
