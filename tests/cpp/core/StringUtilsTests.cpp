/*
 * StringUtilsTests.cpp
 *
 * Small text functions.
 */

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <core/Algorithm.hpp>
#include <core/StringUtils.hpp>

#include "core/LogCapture.hpp"

namespace quarvel {
namespace core {
namespace string_utils {
namespace {

// Shorthand for the lists of texts that split and the log capture return.
typedef std::vector<std::string> Texts;

TEST(StringUtils, Escapes)
{
   // The single quote and the slash are escaped as hex references too; line feed and carriage
   // return pass through unless the second argument is true, which gives &#10; and &#13;.
   EXPECT_EQ("&lt;&gt;&amp;&#x27;&quot;&#x2F;", htmlEscape("<>&'\"/"));
   EXPECT_EQ("a\nb\r", htmlEscape("a\nb\r"));
   EXPECT_EQ("a&#10;b&#13;", htmlEscape("a\nb\r", true));

   // The JavaScript escaper escapes the single quote and the JSON one does not; neither touches
   // the tab, and the JSON one leaves the control byte 0x01 and the multi-byte sequence as they
   // are, while singleQuotedStrEscape leaves the double quote alone.
   EXPECT_EQ("\\\\\\'\\\"\\r\\n<\t", jsLiteralEscape("\\'\"\r\n<\t"));
   EXPECT_EQ("\\\\'\\\"\\r\\n\t\x01\xC3\xA9", jsonLiteralEscape("\\'\"\r\n\t\x01\xC3\xA9"));
   EXPECT_EQ("\\\\\\'\"", singleQuotedStrEscape("\\'\""));

   // textToHtml escapes only & and <, so an entity already in the text is escaped again and >, '
   // and " pass through.
   EXPECT_EQ("a&amp;lt;", textToHtml("a&lt;"));
   EXPECT_EQ("&lt;>'\"", textToHtml("<>'\""));
   EXPECT_EQ("", htmlEscape(""));
   EXPECT_EQ("plain", jsonLiteralEscape("plain"));
}

TEST(StringUtils, JsonLiteralUnescape)
{
   test::logCapture().take();
   EXPECT_EQ("a\nb\xC3\xA9", jsonLiteralUnescape("\"a\\nb\\u00e9\""));
   EXPECT_TRUE(test::logCapture().take().empty());

   // Text that is not a quoted literal, including an unclosed one, comes back unchanged with
   // exactly one ERROR entry per call.
   for (const char* notALiteral : {"abc", "1", "\"open"})
   {
      EXPECT_EQ(notALiteral, jsonLiteralUnescape(notALiteral));
      const Texts entries = test::logCapture().take();
      ASSERT_EQ(1u, entries.size()) << notALiteral;
      EXPECT_EQ(0u, entries[0].find("ERROR Failed to unescape JS literal")) << entries[0];
   }
}

TEST(StringUtils, FilterControlChars)
{
   // The literal is split after \x01 so that b is not read as another hex digit; the explicit
   // length and the appended '\0' put NUL bytes in the input, and they are removed with the other
   // control bytes, leaving only tab, line feed, vertical tab, form feed, carriage return and
   // 0x7f.
   EXPECT_EQ(std::string("ab\t\n\x0b\x0c\r\x7f"),
             filterControlChars(std::string("a\x01" "b\t\n\x0b\x0c\r\x1b\x7f\x0e\x1f\x08", 14)
                                   .append(1, '\0')));
}

TEST(StringUtils, ConvertLineEndings)
{
   struct Case
   {
      int type;
      std::string text;
      std::string converted;
   };
   // A lone \r, a lone \n and a \r\n pair each count as one break, so "\r\r\n\n" has three and
   // becomes "\n\n\n"; the Lf case also turns two of the three-byte sequences into \n but leaves
   // the third, and LineEndingUnchanged or the out-of-range value 7 leaves the text as it is.
   const Case cases[] = {
      {LineEndingCrLf, "a\r\nb\nc\rd", "a\r\nb\r\nc\r\nd"},
      {LineEndingLf, "a\r\nb\nc\rd", "a\nb\nc\nd"},
      {LineEndingPlatform, "a\r\n\r\n", "a\n\n"},
      {LineEndingLf, "x\xE2\x80\xA8y\xE2\x80\xA9z\xE2\x80\xAA", "x\ny\nz\xE2\x80\xAA"},
      {LineEndingLf, "\r\r\n\n", "\n\n\n"},
      {LineEndingUnchanged, "a\r\nb\rc", "a\r\nb\rc"},
      {7, "a\r\nb\rc", "a\r\nb\rc"},
   };
   for (const Case& c : cases)
   {
      std::string text = c.text;
      convertLineEndings(&text, static_cast<LineEnding>(c.type));
      EXPECT_EQ(c.converted, text) << c.type << " " << c.text;
   }
}

TEST(StringUtils, ExtractCommentHeader)
{
   const std::string prefix = "^#'";
   std::string header = "kept:";
   // Blank lines at the start are skipped, then each line matching the prefix expression is
   // appended without the prefix and ended with \n (the \r of \r\n is dropped), until the first
   // other line; the text already in header is kept, giving "kept: Title\n more\n".
   EXPECT_TRUE(extractCommentHeader("\n  \n#' Title\r\n#' more\ncode\n#' not this", prefix, &header));
   EXPECT_EQ("kept: Title\n more\n", header);

   header.clear();
   // The header must come before the first non-blank line; without one the result is false and
   // header stays as it was, empty here.
   EXPECT_FALSE(extractCommentHeader("\n\ncode\n#' Title\n", prefix, &header));
   EXPECT_FALSE(extractCommentHeader("\n \n", prefix, &header));
   EXPECT_EQ("", header);

   // The prefix is compiled as a regular expression, so an invalid one throws boost::regex_error
   // out of the call.
   EXPECT_THROW(extractCommentHeader("#' x", "([", &header), boost::regex_error);
}

TEST(StringUtils, ParseVersion)
{
   std::uint64_t version = 99;
   EXPECT_TRUE(parseVersion("1.2.3.4.5", &version));
   // The parts go into 16 bits each, the first part highest, and parts after the fourth are
   // ignored; a single part fills only the top 16 bits, and a null pointer still gives true for a
   // valid text.
   EXPECT_EQ((1ULL << 48) + (2ULL << 32) + (3ULL << 16) + 4ULL, version);
   EXPECT_TRUE(parseVersion("3", &version));
   EXPECT_EQ(3ULL << 48, version);
   EXPECT_TRUE(parseVersion("65535.0", nullptr));

   version = 99;
   // Empty parts, leading or trailing dots, letters and parts above 65535 all give false and leave
   // version untouched.
   for (const char* bad : {"1..2", "", "1.a", "1.65536", ".1", "1."})
   {
      EXPECT_FALSE(parseVersion(bad, &version)) << bad;
      EXPECT_EQ(99u, version) << bad;
   }
}

TEST(StringUtils, TrimLeadingLines)
{
   std::string text = "a\nb\nc\n";
   // Everything before the (n+1)th line feed is removed: for n = 1, "a\nb\nc\n" loses "a\nb" and
   // keeps "\nc\n"; for n = 2 below, the cut falls at the third line feed.
   EXPECT_TRUE(trimLeadingLines(1, &text));
   EXPECT_EQ("\nc\n", text);

   text = "a\nb";
   // Each false result leaves the text unchanged, whether it is too short, has too few line feeds
   // or n is negative.
   EXPECT_FALSE(trimLeadingLines(2, &text)) << "too short for a scan";
   EXPECT_EQ("a\nb", text);

   text = "abcdefgh\n";
   EXPECT_FALSE(trimLeadingLines(1, &text)) << "too few line feeds";
   EXPECT_FALSE(trimLeadingLines(-1, &text));
   EXPECT_EQ("abcdefgh\n", text);

   text = "1\n2\n3\n4\n5\n";
   EXPECT_TRUE(trimLeadingLines(2, &text));
   EXPECT_EQ("\n4\n5\n", text);
}

TEST(StringUtils, Quotes)
{
   // A back quote is removed from either end or from both, but a text that is a single back quote
   // is returned as it is.
   EXPECT_EQ("x", strippedOfBackQuotes("`x"));
   EXPECT_EQ("x", strippedOfBackQuotes("x`"));
   EXPECT_EQ("x", strippedOfBackQuotes("`x`"));
   EXPECT_EQ("`", strippedOfBackQuotes("`"));

   // strippedOfQuotes removes only a matching pair of the same quote, while stripQuotes below
   // removes a quote from each end independently, so 'a" becomes a and a lone ' becomes empty.
   EXPECT_EQ("'a\"", strippedOfQuotes("'a\""));
   EXPECT_EQ("a", strippedOfQuotes("`a`"));
   EXPECT_EQ("", strippedOfQuotes("\"\""));
   EXPECT_EQ("'", strippedOfQuotes("'"));

   std::string text = "'a\"";
   stripQuotes(&text);
   EXPECT_EQ("a", text);
   text = "'";
   stripQuotes(&text);
   EXPECT_EQ("", text);
   text = "";
   stripQuotes(&text);
   EXPECT_EQ("", text);
}

TEST(StringUtils, CountNewlines)
{
   // A \r\n pair counts once and a lone \r is not counted, so a\r\nb\rc\n holds two.
   EXPECT_EQ(2u, countNewlines(std::string("a\r\nb\rc\n")));
   EXPECT_EQ(2u, countNewlines(std::wstring(L"a\r\nb\rc\n")));
   EXPECT_EQ(0u, countNewlines(std::string()));

   const std::wstring wide = L"a\r\nb\nc";
   std::size_t count = 0;
   // The iterator form returns where the last line break starts, the \r of a \r\n pair, and stores
   // the count; with no break it returns end and stores 0.
   EXPECT_EQ(wide.begin() + 4, countNewlines(wide.begin(), wide.end(), &count));
   EXPECT_EQ(2u, count);

   const std::wstring pair = L"a\nb\r\nc";
   EXPECT_EQ(pair.begin() + 3, countNewlines(pair.begin(), pair.end(), &count));
   const std::wstring none = L"abc";
   EXPECT_EQ(none.end(), countNewlines(none.begin(), none.end(), &count));
   EXPECT_EQ(0u, count);
}

TEST(StringUtils, PrefixesAndExtensions)
{
   // The second argument is the prefix, and the empty text is a prefix of any text.
   EXPECT_TRUE(isPrefixOf("abc", ""));
   EXPECT_TRUE(isPrefixOf("abc", "ab"));
   EXPECT_FALSE(isPrefixOf("ab", "abc"));
   EXPECT_FALSE(isPrefixOf("abc", "b"));

   // The extension starts at the last dot of the whole path, so a dot in a directory name gives
   // .d/file, and a name with no dot gives an empty text.
   EXPECT_EQ(".gz", getExtension("archive.tar.gz"));
   EXPECT_EQ(".d/file", getExtension("dir.d/file"));
   EXPECT_EQ("", getExtension("file"));
}

TEST(StringUtils, Subsequences)
{
   std::vector<int> indices = {42};
   // Each pattern character is taken at its first place after the one before: for cab in abcabc
   // that is c at 2, a at 3 and b at 4; the old 42 is cleared, a failure leaves the places found
   // so far, and the overload that returns the vector gives {0, 1} for the same input.
   EXPECT_TRUE(subsequenceIndices("abcabc", "cab", &indices));
   EXPECT_EQ((std::vector<int>{2, 3, 4}), indices);
   EXPECT_FALSE(subsequenceIndices("abc", "axb", &indices));
   EXPECT_EQ((std::vector<int>{0}), indices);
   EXPECT_TRUE(subsequenceIndices("abc", "", &indices));
   EXPECT_TRUE(indices.empty());
   EXPECT_EQ((std::vector<int>{0, 1}), subsequenceIndices("abc", "axb"));

   // As these cases show, the number limits how many pattern characters are checked (2 checks only
   // ab of abc, 0 checks none) and true ignores case.
   EXPECT_TRUE(isSubsequence("abc", "", std::uint64_t(5)));
   EXPECT_TRUE(isSubsequence("abc", "x", std::uint64_t(0)));
   EXPECT_FALSE(isSubsequence("ab", "abc"));
   EXPECT_TRUE(isSubsequence("aXbYc", "abc"));
   EXPECT_FALSE(isSubsequence("acb", "abc"));
   EXPECT_TRUE(isSubsequence("axbx", "abc", std::uint64_t(2)));
   EXPECT_TRUE(isSubsequence("ABC", "ac", true));
   EXPECT_FALSE(isSubsequence("ABC", "ac", false));
   EXPECT_TRUE(isSubsequence("xAyB", "abz", std::uint64_t(2), true));
}

TEST(StringUtils, LetterTests)
{
   // 0x0660 is rejected by isalpha but accepted by isalnum, and every value tested from 0xFFFF up,
   // and -1, is rejected by both.
   for (wchar_t c : {L'A', L'z', wchar_t(0xAA), wchar_t(0xAC00), wchar_t(0x0390), wchar_t(0xFFDC)})
      EXPECT_TRUE(isalpha(c)) << std::hex << c;
   for (wchar_t c : {L'0', L' ', wchar_t(0xD7), wchar_t(0xFFFF), wchar_t(0x10000), wchar_t(-1),
                     wchar_t(0x0660)})
      EXPECT_FALSE(isalpha(c)) << std::hex << c;

   for (wchar_t c : {L'0', L'9', L'a', wchar_t(0x0660), wchar_t(0xFF19), wchar_t(0xAC00)})
      EXPECT_TRUE(isalnum(c)) << std::hex << c;
   for (wchar_t c : {L'-', wchar_t(0xFFFF), wchar_t(0x110000), wchar_t(0x066A)})
      EXPECT_FALSE(isalnum(c)) << std::hex << c;
}

TEST(StringUtils, CaseAndRandomBytes)
{
   // Only the ASCII letters change case; the two-byte sequences come back as they were.
   EXPECT_EQ("STRA\xC3\x9F" "E", toUpper("stra\xC3\x9F" "e"));
   EXPECT_EQ("abc\xC3\x9C", toLower("ABC\xC3\x9C"));

   EXPECT_EQ("", makeRandomByteString(0));
   // The result has exactly the requested length, and none of its 5000 bytes is 0xFF.
   const std::string bytes = makeRandomByteString(5000);
   EXPECT_EQ(5000u, bytes.size());
   EXPECT_EQ(std::string::npos, bytes.find('\xff'));
}

TEST(StringUtils, Utf8SequencesAndCutShortTails)
{
   struct Case
   {
      std::string text;
      std::size_t firstSequence;  // utf8SequenceLength(text, 0)
      std::size_t tail;           // utf8IncompleteTailLength(text)
   };
   // utf8SequenceLength gives the length of a complete well-formed multi-byte sequence at the
   // position and 0 otherwise, ASCII included; utf8IncompleteTailLength gives how many trailing
   // bytes more bytes could still complete, e.g. 2 for the F0 9F after a complete pair.
   const std::vector<Case> cases = {
      {"", 0, 0},
      {"abc", 0, 0},
      {"\xC3\xA9", 2, 0},
      {"\xC3", 0, 1},
      {"a\xE2\x82", 0, 2},
      {"\xE2\x82\xAC", 3, 0},
      {"\xE2", 0, 1},
      {"\xF0\x9F\x8E", 0, 3},
      {"\xF0\x9F\x8E\x89", 4, 0},
      {"\xC3\xA9\xF0\x9F", 2, 2},
      // beginnings that no continuation can make well-formed are not carried
      {"\xE0\x80", 0, 0},       // overlong
      {"\xED\xA0", 0, 0},       // surrogate
      {"\xF4\x90", 0, 0},       // above U+10FFFF
      {"\xF5", 0, 0},
      {"\xC0", 0, 0},
      {"\xC1\xBF", 0, 0},
      {"\x80", 0, 0},
      {"a\xBF", 0, 0},
      {"\xE2\x28", 0, 0},
      {"\xF0\x9F\x8E\x89\x80", 4, 0},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(testing::PrintToString(c.text));
      EXPECT_EQ(c.firstSequence, utf8SequenceLength(c.text, 0));
      EXPECT_EQ(c.tail, utf8IncompleteTailLength(c.text));
   }
   // A position past the end gives 0 instead of reading outside the text.
   EXPECT_EQ(0u, utf8SequenceLength("a", 5));
}

TEST(StringUtils, InvalidUtf8BytesBecomeReplacementCharacters)
{
   const std::string r = "\xEF\xBF\xBD";
   // Each byte that cannot be part of a well-formed sequence becomes its own three-byte
   // replacement, so the four bytes above U+10FFFF give four; appendValidUtf8 adds to the text
   // already there, and makeValidUtf8 rewrites in place with the same result.
   const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text\n", "plain text\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x89", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x89"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"a\x80" "b", "a" + r + "b"},
      {"\xFF\xFE", r + r},
      {"\xC3", r},
      {"\xE2\x82", r + r},
      {"\xE2\x82" "x", r + r + "x"},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"ok\xC3\xA9\xC3", "ok\xC3\xA9" + r},
      // beyond eight bytes of ASCII, the bad byte at each place of a step
      {"0123456789abcdef\x80", "0123456789abcdef" + r},
      {"0123456\x80" "89abcdef", "0123456" + r + "89abcdef"},
      {"01234567\x80" "9abcdef", "01234567" + r + "9abcdef"},
      {"0123456789abcd\xC3\xA9\xFF" "0123456789", "0123456789abcd\xC3\xA9" + r + "0123456789"},
   };
   for (const auto& c : cases)
   {
      std::string out = "kept:";
      appendValidUtf8(c.first, &out);
      EXPECT_EQ("kept:" + c.second, out) << testing::PrintToString(c.first);
      std::string inPlace = c.first;
      makeValidUtf8(&inPlace);
      EXPECT_EQ(c.second, inPlace) << testing::PrintToString(c.first);
   }
}

TEST(StringUtils, TextCutAnywhereAndCarriedOverStaysWholeUtf8)
{
   // Cutting a text into pieces at every pair of byte positions and carrying each piece's
   // cut-short tail over to the next gives pieces that are each well-formed and, joined, the
   // text unchanged.
   const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89z\xE6\x97\xA5";
   // Both cut points run over every position from 0 to the end, so every split into three pieces,
   // empty ones among them, is tried on a text holding sequences of one to four bytes.
   for (std::size_t first = 0; first <= text.size(); ++first)
   {
      for (std::size_t second = first; second <= text.size(); ++second)
      {
         const std::vector<std::string> pieces = {text.substr(0, first),
                                                  text.substr(first, second - first),
                                                  text.substr(second)};
         std::string carry, joined;
         for (const std::string& piece : pieces)
         {
            // The tail carried from the last piece goes in front of this one and the new cut-short
            // tail is held back, so no piece ends inside a sequence; the carry must be empty at
            // the end because the text ends whole.
            std::string whole = carry + piece;
            const std::size_t tail = utf8IncompleteTailLength(whole);
            carry = whole.substr(whole.size() - tail);
            whole.resize(whole.size() - tail);
            std::string valid;
            appendValidUtf8(whole, &valid);
            EXPECT_EQ(whole, valid) << first << " " << second;
            joined += whole;
         }
         EXPECT_EQ("", carry);
         EXPECT_EQ(text, joined) << first << " " << second;
      }
   }
}

TEST(Algorithm, Split)
{
   // Empty fields are kept, the one after a trailing separator among them, and empty input gives
   // one empty field; an empty separator splits into single characters, but on empty input gives
   // no fields.
   EXPECT_EQ((Texts{""}), algorithm::split("", "\n"));
   EXPECT_EQ((Texts{"a", "b", ""}), algorithm::split("a\nb\n", "\n"));
   EXPECT_EQ((Texts{"a", "", "b", ""}), algorithm::split("a,,b,", ","));
   EXPECT_EQ((Texts{"abc"}), algorithm::split("abc", ","));
   EXPECT_EQ((Texts{"a", "b"}), algorithm::split("a::b", "::"));
   EXPECT_EQ((Texts{"a", "b", "c"}), algorithm::split("abc", ""));
   EXPECT_EQ(Texts{}, algorithm::split("", ""));
}

}  // anonymous namespace
}  // namespace string_utils
}  // namespace core
}  // namespace quarvel
