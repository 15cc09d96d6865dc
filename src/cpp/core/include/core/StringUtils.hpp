/*
 * StringUtils.hpp
 *
 * Small text functions. Texts are byte strings; the letter tests and the wide-text line counters
 * take 32-bit code points, and case mapping changes only ASCII letters.
 */

#ifndef QUARVEL_CORE_STRING_UTILS_HPP
#define QUARVEL_CORE_STRING_UTILS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarvel {
namespace core {
namespace string_utils {

// The line break that convertLineEndings writes.
enum LineEnding
{
   LineEndingCrLf = 0,      // "\r\n"
   LineEndingLf = 1,        // "\n"
   LineEndingPlatform = 2,  // the platform's: "\n"
   LineEndingUnchanged = 3  // the text stays as it is (so does any other value)
};

// Conversions between UTF-8 and the system encoding, which is UTF-8: the text unchanged.
std::string utf8ToSystem(const std::string& text, bool escapeInvalidChars = false);
std::string systemToUtf8(const std::string& text, int codepage);
std::string systemToUtf8(const std::string& text);

// The length (2 to 4) of the well-formed multi-byte UTF-8 sequence that begins at text[i], or 0
// when none does (an ASCII byte, a stray continuation byte, an overlong form, a surrogate, a code
// point above U+10FFFF, or a sequence cut short by the end of the text).
std::size_t utf8SequenceLength(const std::string& text, std::size_t i);

// The number of bytes (0 to 3) at the end of the text that begin a well-formed UTF-8 sequence the
// text ends before completing: what a text cut at an arbitrary byte must carry over to its next
// piece.
std::size_t utf8IncompleteTailLength(const std::string& text);

// Appends the text to *pOut as well-formed UTF-8: every byte that belongs to no well-formed
// sequence becomes U+FFFD (the replacement character), one for each such byte.
void appendValidUtf8(const std::string& text, std::string* pOut);

// The same repair in place; a text that is well-formed already is left as it is, uncopied.
void makeValidUtf8(std::string* pText);

// Each byte through libc's case mapping (only ASCII letters change).
std::string toUpper(const std::string& text);
std::string toLower(const std::string& text);

// Unicode letter tests over U+0000 to U+FFFE; anything else is neither.
bool isalpha(wchar_t c);
bool isalnum(wchar_t c);

// From the last "." to the end, the "." included; empty when there is no ".".
std::string getExtension(const std::string& text);

// Keeps the last maxLines lines: erases everything before the line feed that ends the
// (maxLines + 1)-th line from the end, which stays as the first byte. Returns false and leaves
// the text alone when maxLines is negative, when the text has at most 2 * maxLines bytes or when
// it has too few line feeds.
bool trimLeadingLines(int maxLines, std::string* pText);

// A leading and a trailing back quote dropped, each when present (texts of two bytes or more).
std::string strippedOfBackQuotes(const std::string& text);
// A leading, then a trailing single or double quote removed in place; the ends need not match.
void stripQuotes(std::string* pText);
// One matching pair of enclosing single, double or back quotes removed.
std::string strippedOfQuotes(const std::string& text);

// The number of line breaks: line feeds, a carriage return before a line feed counting with it.
std::size_t countNewlines(const std::string& text);
std::size_t countNewlines(const std::wstring& text);

template <typename Iterator>
std::size_t countNewlines(Iterator begin, Iterator end)
{
   std::size_t count = 0;
   for (Iterator it = begin; it != end; ++it)
   {
      if (*it == '\n')
         ++count;
   }
   return count;
}

// Counts as above and returns where the last line break began (its carriage return for a pair,
// else its line feed), or `end` when there is none.
template <typename Iterator>
Iterator countNewlines(Iterator begin, Iterator end, std::size_t* pCount)
{
   std::size_t count = 0;
   Iterator last = end;
   Iterator previous = end;
   for (Iterator it = begin; it != end; ++it)
   {
      if (*it == '\n')
      {
         ++count;
         last = (previous != end && *previous == '\r') ? previous : it;
      }
      previous = it;
   }
   *pCount = count;
   return last;
}

// Whether `prefix` is a prefix of `text`; the empty prefix is a prefix of every text.
bool isPrefixOf(const std::string& text, const std::string& prefix);

// `length` pseudo-random bytes from libc's generator, each 0 to 254.
std::string makeRandomByteString(std::uint64_t length);

// Finds each character of `sought` in order after the one found before. Returns false at the
// first that is not found, the list holding the positions found so far.
bool subsequenceIndices(const std::string& text,
                        const std::string& sought,
                        std::vector<int>* pIndices);
// The same, skipping characters that are not found.
std::vector<int> subsequenceIndices(const std::string& text, const std::string& sought);

// Whether the first `length` characters of `sought` (all of it in the forms without a length)
// occur in `text` in order.
bool isSubsequence(const std::string& text, const std::string& sought);
bool isSubsequence(const std::string& text, const std::string& sought, std::uint64_t length);
bool isSubsequence(const std::string& text, const std::string& sought, bool caseInsensitive);
bool isSubsequence(const std::string& text,
                   const std::string& sought,
                   std::uint64_t length,
                   bool caseInsensitive);

// < > & ' " / as entities; with isAttributeValue also carriage return and line feed.
std::string htmlEscape(const std::string& text, bool isAttributeValue = false);
// Backslash, both quotes, carriage return and line feed escaped with a backslash.
std::string jsLiteralEscape(const std::string& text);
// Backslash, double quote, carriage return and line feed escaped; no quotes added.
std::string jsonLiteralEscape(const std::string& text);
// Backslash and single quote escaped with a backslash.
std::string singleQuotedStrEscape(const std::string& text);
// The content of a JSON string literal (with its quotes); on failure "Failed to unescape JS
// literal" is logged and the text returned unchanged.
std::string jsonLiteralUnescape(const std::string& literal);

// "&" and "<" as entities.
std::string textToHtml(const std::string& text);

// Without the bytes 0x00 to 0x08 and 0x0E to 0x1F.
std::string filterControlChars(const std::string& text);

// Every CR LF, lone LF, lone CR, U+2028 and U+2029 becomes the chosen line break.
void convertLineEndings(std::string* pText, LineEnding type);

// Appends the comment header of `contents` to *pHeader: the run of lines, from the first that is
// not blank, that each contain a match of `prefixPattern`, each without as many leading
// characters as its match is long, each followed by "\n". Returns false when the first line
// that is not blank has no match. An invalid pattern throws the regular-expression error.
bool extractCommentHeader(const std::string& contents,
                          const std::string& prefixPattern,
                          std::string* pHeader);

// "a.b.c.d" with up to four parts of 0 to 65535 as a·2^48 + b·2^32 + c·2^16 + d; parts after
// the fourth are not looked at. False for an empty, non-numeric or too large part.
bool parseVersion(const std::string& text, std::uint64_t* pVersion);

}  // namespace string_utils
}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_STRING_UTILS_HPP
