/*
 * SafeConvertTests.cpp
 *
 * Conversions between numbers and texts.
 */

#include <cmath>
#include <limits>
#include <locale>

#include <gtest/gtest.h>

#include <core/SafeConvert.hpp>

namespace quarvel {
namespace core {
namespace safe_convert {
namespace {

// A facet that groups digits in threes with a comma, so that a global locale built from it would
// change how integers are printed by any code that honours it.
struct Grouping : std::numpunct<char>
{
   char do_thousands_sep() const override { return ','; }
   std::string do_grouping() const override { return "\3"; }
};

TEST(SafeConvert, NumberToString)
{
   EXPECT_EQ("-42", numberToString(-42));
   EXPECT_EQ("4294967295", numberToString(4294967295U));
   EXPECT_EQ("18446744073709551615", numberToString(18446744073709551615UL));
   EXPECT_EQ("abc", numberToString("abc"));
   EXPECT_EQ("abc", numberToString(std::string("abc")));
   // Null char pointers of either constness give an empty text instead of being dereferenced.
   EXPECT_EQ("", numberToString(static_cast<const char*>(nullptr)));
   EXPECT_EQ("", numberToString(static_cast<char*>(nullptr)));
}

TEST(SafeConvert, NumberToStringIgnoresAGroupingGlobalLocale)
{
   // locale::global returns the locale it replaces, which is put back at the end so later tests
   // keep the previous global locale.
   const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
   EXPECT_EQ("1234567", numberToString(1234567));
   EXPECT_EQ("1,234,567", numberToString(1234567, false)) << "the flag is what keeps the locale out";
   std::locale::global(previous);
}

TEST(SafeConvert, StringToInt)
{
   // Only an optional sign followed by decimal digits filling the whole text parses; spaces,
   // trailing letters, a 0x prefix and values past the range of int give the fallback -1, and the
   // lowest int is written as -2147483647 - 1 because 2147483648 on its own is not an int literal.
   const std::pair<const char*, int> cases[] = {
      {"", -1},  {" 12", -1}, {"12 ", -1},         {"12abc", -1},        {"0x10", -1},
      {"+7", 7}, {"-7", -7},  {"2147483647", 2147483647}, {"2147483648", -1}, {"-2147483648", -2147483647 - 1},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, stringTo<int>(c.first, -1)) << c.first;
}

TEST(SafeConvert, StringToUnsignedLong)
{
   // A leading minus is not rejected: -1 wraps to the largest unsigned long, while one past that
   // largest value gives the fallback.
   EXPECT_EQ(18446744073709551615UL, stringTo<unsigned long>("-1", 0));
   EXPECT_EQ(18446744073709551615UL, stringTo<unsigned long>("18446744073709551615", 0));
   EXPECT_EQ(5UL, stringTo<unsigned long>("18446744073709551616", 5));
   EXPECT_EQ(5UL, stringTo<unsigned long>("", 5));
}

TEST(SafeConvert, StringToDouble)
{
   // The whole text must form a number: an exponent with no digits, a leading space or trailing
   // letters give the fallback, while the infinity and NaN spellings below, with a sign or a
   // payload in parentheses, are accepted.
   for (const char* bad : {"1e", "1e+", "abc", "", " 1", "1.5x"})
      EXPECT_EQ(-3.0, stringTo<double>(bad, -3.0)) << bad;

   EXPECT_EQ(1500.0, stringTo<double>("1.5e3", 0.0));
   EXPECT_EQ(-0.25, stringTo<double>("-.25", 0.0));
   EXPECT_EQ(-std::numeric_limits<double>::infinity(), stringTo<double>("-INF", 0.0));
   EXPECT_EQ(std::numeric_limits<double>::infinity(), stringTo<double>("Infinity", 0.0));
   EXPECT_TRUE(std::isnan(stringTo<double>("NaN", 0.0)));
   EXPECT_TRUE(std::isnan(stringTo<double>("nan(123)", 0.0)));
}

}  // anonymous namespace
}  // namespace safe_convert
}  // namespace core
}  // namespace quarvel
