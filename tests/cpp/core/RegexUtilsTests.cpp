/*
 * RegexUtilsTests.cpp
 *
 * Guarded matching, wildcard patterns, text search and filtering.
 */

#include <stdexcept>

#include <gtest/gtest.h>

#include <core/RegexUtils.hpp>

#include "core/LogCapture.hpp"

namespace quarvel {
namespace core {
namespace regex_utils {
namespace {

// A pattern and a subject on which Boost gives up with an exception.
const boost::regex& catastrophicPattern()
{
   // A function-local static, so the tests share one compiled expression; the nested + quantifiers
   // make the matcher retry the run of a characters in many ways before it can fail.
   static const boost::regex s_pattern("(a+)+b");
   return s_pattern;
}
// Holds no b, so no match is possible and the matcher must try every way of splitting the 64 a
// characters between the two quantifiers before it can fail.
const std::string kCatastrophicSubject(64, 'a');

// match must cover the whole subject, so xabc fails where search, which may start anywhere, finds
// the same group b; both are expected to give false for an empty expression instead of throwing.
TEST(RegexUtils, GuardedMatchAndSearch)
{
   boost::smatch results;
   const std::string abc = "abc", xabc = "xabc";
   EXPECT_TRUE(match(abc, results, boost::regex("a(b)c")));
   EXPECT_EQ("b", results[1].str());
   EXPECT_FALSE(match(xabc, results, boost::regex("a(b)c")));
   EXPECT_TRUE(search(xabc, results, boost::regex("a(b)c")));
   EXPECT_EQ("b", results[1].str());
   EXPECT_FALSE(search(abc, results, boost::regex("x")));

   const std::string text = "key=value";
   boost::match_results<std::string::const_iterator> rangeResults;
   // The iterator overload fills match_results that point into text, so text must outlive
   // rangeResults.
   EXPECT_TRUE(match(text.cbegin(), text.cend(), rangeResults, boost::regex("(\\w+)=(\\w+)")));
   EXPECT_EQ("value", rangeResults[2].str());

   EXPECT_FALSE(match(text, results, boost::regex())) << "an empty expression matches nothing";
   EXPECT_FALSE(search(text, results, boost::regex()));
}

TEST(RegexUtils, MatcherExceptionsAreReportedOnce)
{
   // take() returns and clears what was logged, so this first call drops entries from earlier
   // tests and each later call sees only the entries logged since.
   test::logCapture().take();
   boost::smatch results;
   // The matcher's exception does not reach the caller: match returns false and exactly one
   // WARNING entry names regex_match and the pattern.
   EXPECT_FALSE(match(kCatastrophicSubject, results, catastrophicPattern()));

   std::vector<std::string> entries = test::logCapture().take();
   ASSERT_EQ(1u, entries.size());
   // find returning 0 checks only the start of the entry; the reason text that follows comes from
   // Boost and is left unchecked.
   EXPECT_EQ(0u, entries[0].find("WARNING caught exception emitted by boost::regex_match() "
                                 "[pattern='(a+)+b' reason='"))
      << entries[0];

   // search reports under its own function name, so each wrapper passes its own name to the shared
   // report.
   EXPECT_FALSE(search(kCatastrophicSubject, results, catastrophicPattern()));
   entries = test::logCapture().take();
   ASSERT_EQ(1u, entries.size());
   EXPECT_NE(std::string::npos, entries[0].find("emitted by boost::regex_search()")) << entries[0];
}

TEST(RegexUtils, ReportJoinsLineFeeds)
{
   test::logCapture().take();
   // A run of line feeds in the reason becomes a single space ("one\n\ntwo\nthree" gives "one two
   // three"), which keeps each report on one log line; an empty expression prints as pattern=''.
   detail::reportException("f()", boost::regex("x"), std::runtime_error("one\n\ntwo\nthree"));
   detail::reportException("f()", boost::regex(), std::runtime_error("r"));
   const std::vector<std::string> entries = test::logCapture().take();
   ASSERT_EQ(2u, entries.size());
   EXPECT_EQ(0u, entries[0].find("WARNING caught exception emitted by f() [pattern='x' "
                                 "reason='one two three']; LOGGED FROM: "))
      << entries[0];
   EXPECT_EQ(0u, entries[1].find("WARNING caught exception emitted by f() [pattern='' reason='r']"))
      << entries[1];
}

TEST(RegexUtils, WildcardPatterns)
{
   struct Case
   {
      std::string pattern;
      std::string text;
      bool matches;
   };
   // A star matches any run of characters, a run of stars acts as one, every other character is
   // literal, and the whole text must match, so *.txt rejects notes.txt.gz and a.b rejects axb.
   const Case cases[] = {
      {"*", "", true},
      {"*", "anything at all", true},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "xab", false},
      {"a**b", "a**b", true},
      {"a.b", "a.b", true},
      {"a.b", "axb", false},
      {"*.txt", "notes.txt", true},
      {"*.txt", "notes.txt.gz", false},
      {"(x)+[y]?{2}$^|", "(x)+[y]?{2}$^|", true},
      // A piece holding \E cannot end the literal quoting early.
      {"a\\E.*", "a\\E.anything", true},
      {"a\\E.*", "a\\Exanything", false},
      {"a\\E|*", "a\\E|z", true},
      {"a\\E|*", "b", false},
      {"\\*", "\\x", true},
      {"\\\\E*", "\\\\Ez", true},
      {"\\Q*\\E", "\\Qmiddle\\E", true},
      {"\\Q*\\E", "middle", false},
   };
   for (const Case& c : cases)
   {
      boost::smatch results;
      EXPECT_EQ(c.matches, match(c.text, results, wildcardPatternToRegex(c.pattern)))
         << c.pattern << " against " << c.text;
   }

   // Literal pieces are wrapped in \Q...\E, so *.txt starts with an empty \Q\E piece for the empty
   // text before the star, and a**b gives a single .*.
   EXPECT_EQ("\\Q\\E.*\\Q.txt\\E", wildcardPatternToRegex("*.txt").str());
   EXPECT_EQ("\\Qa\\E.*\\Qb\\E", wildcardPatternToRegex("a**b").str());
   // An empty expression comes back when the text has no star, so callers can test empty() to tell
   // plain names from patterns.
   EXPECT_TRUE(regexIfWildcardPattern("abc").empty());
   EXPECT_FALSE(regexIfWildcardPattern("ab*").empty());
}

TEST(RegexUtils, TextMatches)
{
   const boost::regex hel("hel");
   // As these cases show, the third argument true needs the match at the start of the text and the
   // fourth true makes case count: Hello matches hel only when case is ignored, and xhello matches
   // only when the match may start after the x.
   EXPECT_TRUE(textMatches("Hello", hel, true, false));
   EXPECT_FALSE(textMatches("Hello", hel, true, true));
   EXPECT_FALSE(textMatches("xhello", hel, true, true));
   EXPECT_TRUE(textMatches("xhello", hel, false, true));
   // An empty expression and one built with no_except from the invalid "(" both give false instead
   // of throwing.
   EXPECT_FALSE(textMatches("hello", boost::regex(), false, true));
   EXPECT_FALSE(textMatches("hello", boost::regex("(", boost::regex::no_except), false, true));
}

TEST(RegexUtils, FilterString)
{
   std::string output = "before";
   // With no filters the input is copied to output unchanged ("before" is replaced), and the
   // returned Error is false.
   EXPECT_FALSE(filterString("unchanged", std::vector<boost::iostreams::regex_filter>(), &output));
   EXPECT_EQ("unchanged", output);

   // The second filter sees the output of the first.
   std::vector<boost::iostreams::regex_filter> filters;
   filters.emplace_back(boost::regex("a"), "b");
   filters.emplace_back(boost::regex("b"), "c");
   // abab becomes bbbb after the first filter and cccc after the second.
   EXPECT_FALSE(filterString("abab", filters, &output));
   EXPECT_EQ("cccc", output);

   // Each match of \d+ is replaced whole, so the run 22 becomes a single #.
   EXPECT_FALSE(filterString("x1y22", boost::iostreams::regex_filter(boost::regex("\\d+"), "#"),
                             &output));
   EXPECT_EQ("x#y#", output);
}

TEST(RegexUtils, FilterStringFailure)
{
   test::logCapture().take();
   // The appended tail makes the input 68 bytes, longer than the 50 kept in the input property.
   const std::string input = kCatastrophicSubject + "tail";
   std::string output = "before";
   Error error =
      filterString(input, boost::iostreams::regex_filter(catastrophicPattern(), "x"), &output);
   ASSERT_TRUE(error);
   // The failure comes back as an Error with code 5 in the system category, with what as its first
   // property, and output keeps the value it had before the call.
   EXPECT_EQ(5, error.code().value());
   EXPECT_EQ(boost::system::system_category(), error.code().category());
   EXPECT_FALSE(error.getProperty("what").empty());
   EXPECT_EQ(input.substr(0, 50), error.getProperty("input"));
   EXPECT_EQ("before", output);
   EXPECT_EQ("what", error.properties().at(0).first);
}

}  // anonymous namespace
}  // namespace regex_utils
}  // namespace core
}  // namespace quarvel
