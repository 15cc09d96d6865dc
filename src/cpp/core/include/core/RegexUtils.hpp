/*
 * RegexUtils.hpp
 *
 * Guarded regular-expression matching, wildcard patterns, text search and regular-expression
 * filtering of texts.
 */

#ifndef QUARVEL_CORE_REGEX_UTILS_HPP
#define QUARVEL_CORE_REGEX_UTILS_HPP

#include <exception>
#include <string>
#include <vector>

#include <boost/iostreams/filter/regex.hpp>
#include <boost/regex.hpp>

#include <core/Error.hpp>

namespace quarvel {
namespace core {
namespace regex_utils {

namespace detail {

// Logs a warning "caught exception emitted by <function> [pattern='<pattern>' reason='<text>']"
// (each run of line feeds in the text as one blank) and writes the same to standard error.
void reportException(const std::string& functionName,
                     const boost::regex& regex,
                     const std::exception& e);

}  // namespace detail

// Boost's full match of the range. An exception of the matcher is reported and gives false; an
// empty expression matches nothing.
template <typename Iterator, typename Allocator>
bool match(Iterator begin,
           Iterator end,
           boost::match_results<Iterator, Allocator>& results,
           const boost::regex& regex,
           boost::match_flag_type flags = boost::match_default)
{
   if (regex.empty())
      return false;
   try
   {
      return boost::regex_match(begin, end, results, regex, flags);
   }
   catch (const std::exception& e)
   {
      detail::reportException("boost::regex_match()", regex, e);
      return false;
   }
}

// The same over a whole text. The results point into `text`, which must outlive them.
bool match(const std::string& text,
           boost::smatch& results,
           const boost::regex& regex,
           boost::match_flag_type flags = boost::match_default);

// Boost's search for a match anywhere in the text, guarded as match is.
bool search(const std::string& text,
            boost::smatch& results,
            const boost::regex& regex,
            boost::match_flag_type flags = boost::match_default);

// The results would point into a temporary text that is gone after the call.
bool match(const std::string&& text,
           boost::smatch& results,
           const boost::regex& regex,
           boost::match_flag_type flags = boost::match_default) = delete;
bool search(const std::string&& text,
            boost::smatch& results,
            const boost::regex& regex,
            boost::match_flag_type flags = boost::match_default) = delete;

// A wildcard pattern as a regular expression: "*" (or a run of them) stands for any text and
// every other character for itself. "*.txt" gives \Q\E.*\Q.txt\E.
boost::regex wildcardPatternToRegex(const std::string& pattern);

// wildcardPatternToRegex of a text holding a "*"; an empty expression for any other text.
boost::regex regexIfWildcardPattern(const std::string& text);

// Whether the expression is found in the text; with prefixOnly it must match at the start.
// Without caseSensitive the text is lower-cased first (the caller passes a lower-case
// expression). An empty or invalid expression gives false.
bool textMatches(const std::string& text,
                 const boost::regex& regex,
                 bool prefixOnly,
                 bool caseSensitive);

// Runs the input through the filters in order (the first filter sees the input) and stores the
// result. A failure gives system error 5 with the properties "what" and "input" (the first 50
// bytes of the input) and leaves *pOutput unchanged.
Error filterString(const std::string& input,
                   const std::vector<boost::iostreams::regex_filter>& filters,
                   std::string* pOutput);
Error filterString(const std::string& input,
                   const boost::iostreams::regex_filter& filter,
                   std::string* pOutput);

}  // namespace regex_utils
}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_REGEX_UTILS_HPP
