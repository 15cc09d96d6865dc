/*
 * JsonTests.cpp
 *
 * JSON values, parsing and writing.
 */

#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <core/json/Json.hpp>

namespace quarvel {
namespace core {
namespace json {
namespace {

// A refused text marks the current test failed without stopping it. The returned value is whatever
// parse left, a default Value if nothing was read.
Value parsed(const std::string& text)
{
   Value value;
   EXPECT_TRUE(parse(text, &value)) << text;
   return value;
}

// ---------------------------------------------------------------------------------------------
// Parsing

struct ParseCase
{
   std::string text;
   bool ok;
   std::string written;  // the compact form of the value read, when ok
};

class ParseTable : public ::testing::TestWithParam<ParseCase>
{
};

// The result of parse must match ok. The written form is compared only for accepted texts, since
// nothing is expected of value after a refusal.
TEST_P(ParseTable, ReadsTheFirstValue)
{
   const ParseCase& c = GetParam();
   Value value;
   ASSERT_EQ(c.ok, parse(c.text, &value)) << c.text;
   if (c.ok)
   {
      EXPECT_EQ(c.written, write(value)) << c.text;
   }
}

// The rows record several rules. Parse reads one leading value and ignores what follows: "5abc"
// gives 5. Reals come back with 16 significant digits, so "1e2" is written "100.0000000000000".
// Integers are signed up to 9223372036854775807, unsigned up to 18446744073709551615, and refused
// beyond that or below the signed minimum.
INSTANTIATE_TEST_SUITE_P(
   Json,
   ParseTable,
   ::testing::Values(
      // Nothing, or white space only.
      ParseCase{"", false, ""},
      ParseCase{"   \n\t", false, ""},
      // Scalars at the top.
      ParseCase{"5", true, "5"},
      ParseCase{"  -12", true, "-12"},
      ParseCase{"true", true, "true"},
      ParseCase{"null", true, "null"},
      ParseCase{"\"x\"", true, "\"x\""},
      ParseCase{"1.5", true, "1.500000000000000"},
      ParseCase{"1e2", true, "100.0000000000000"},
      // Text after the first complete value is not examined.
      ParseCase{"{} trailing garbage", true, "{}"},
      ParseCase{"[1,2]]]", true, "[1,2]"},
      ParseCase{"5abc", true, "5"},
      // The last of repeated keys wins; keys come out in byte order.
      ParseCase{"{\"a\":1,\"a\":2}", true, "{\"a\":2}"},
      ParseCase{"{\"a\":{\"x\":1},\"a\":[3]}", true, "{\"a\":[3]}"},
      ParseCase{"{\"z\":1,\"a\":2,\"M\":3}", true, "{\"M\":3,\"a\":2,\"z\":1}"},
      // Syntax errors inside the first value.
      ParseCase{"[1,]", false, ""},
      ParseCase{"{\"a\":1,}", false, ""},
      ParseCase{"{\"a\" 1}", false, ""},
      ParseCase{"[1", false, ""},
      ParseCase{"{'a':1}", false, ""},
      ParseCase{"/* note */ 1", false, ""},
      ParseCase{"[01]", false, ""},
      ParseCase{"nan", false, ""},
      ParseCase{"\"\\x\"", false, ""},
      // Integers: signed when they fit, else flagged unsigned, else refused.
      ParseCase{"9223372036854775807", true, "9223372036854775807"},
      ParseCase{"-9223372036854775808", true, "-9223372036854775808"},
      ParseCase{"9223372036854775808", true, "9223372036854775808"},
      ParseCase{"18446744073709551615", true, "18446744073709551615"},
      ParseCase{"18446744073709551616", false, ""},
      ParseCase{"-9223372036854775809", false, ""},
      // Escapes in strings.
      ParseCase{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true, "\"\\\"\\\\/\\b\\f\\n\\r\\t\""}));

TEST(JsonParse, UnicodeEscapesBecomeUtf8)
{
   struct Case
   {
      std::string literal;
      std::string bytes;
   };
   const Case cases[] = {
      {"\"\\u0041\"", "A"},
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u20AC\"", "\xE2\x82\xAC"},
      // A surrogate pair is one code point.
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\u0000x\"", std::string("\0x", 2)},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.bytes, parsed(c.literal).getString()) << c.literal;

   Value value;
   EXPECT_FALSE(parse("\"\\ud83d\"", &value)) << "a lone high surrogate";
   EXPECT_FALSE(parse("\"\\ude00\"", &value)) << "a lone low surrogate";
   EXPECT_FALSE(parse("\"\\u12\"", &value)) << "too few digits";
}

TEST(JsonParse, RawControlBytesInsideStringsAreKept)
{
   // Peers whose writers escape only a few control characters send the others raw.
   Value value;
   ASSERT_TRUE(parse(std::string("{\"k\\u0001\":\"a\x01\x1b[0m\tb\"}"), &value));
   EXPECT_EQ("a\x01\x1b[0m\tb", value.getObject()["k\x01"].getString());

   // An escaped quote does not end the string early.
   ASSERT_TRUE(parse(std::string("[\"\\\"\x02\", \"\x03\"]"), &value));
   EXPECT_EQ("\"\x02", value.getArray().at(0).getString());
   EXPECT_EQ("\x03", value.getArray().at(1).getString());

   // Outside strings a control byte is still an error.
   EXPECT_FALSE(parse(std::string("[1,\x01 2]"), &value));
}

TEST(JsonParse, BytesAboveAsciiPassThrough)
{
   // UTF-8 as it is, and bytes that are no UTF-8 (Latin-1 text, a cut sequence, an overlong or
   // a surrogate form) kept byte for byte.
   const std::string texts[] = {
      "stra\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80",
      "caf\xE9 \xFF\xFE",
      "cut \xE2\x82",
      "\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \x80",
   };
   for (const std::string& text : texts)
   {
      Value value;
      // Each text stands as a key and as an array element next to an escaped é. This shows that
      // the raw bytes neither upset nor take on the decoding of the escape beside them.
      ASSERT_TRUE(parse("{\"" + text + "\":[\"" + text + "\",\"\\u00e9\"]}", &value)) << text;
      const Object& object = value.getObject();
      ASSERT_TRUE(object.contains(text)) << text;
      EXPECT_EQ(text, object[text].getArray().at(0).getString());
      EXPECT_EQ("\xC3\xA9", object[text].getArray().at(1).getString());
   }
}

// All 256 byte values, NUL included, in one key and in its value twice over. Whatever the writer
// escapes or leaves raw must parse back to an equal object.
TEST(JsonParse, EveryByteRoundTrips)
{
   std::string all;
   for (int c = 0; c < 256; ++c)
      all.push_back(static_cast<char>(c));
   Object object;
   object[all] = Value(all + all);

   Value value;
   ASSERT_TRUE(parse(write(Value(object)), &value));
   EXPECT_EQ(Value(object), value);
}

TEST(JsonParse, CharactersOfTheLastPrivatePlaneBesideRepairedBytes)
{
   // U+10FC00, U+10FC80 and U+10FCFF; the reader uses this block for the bytes it repairs.
   const std::string u10FC00 = "\xF4\x8F\xB0\x80";
   const std::string u10FC80 = "\xF4\x8F\xB2\x80";
   const std::string u10FCFF = "\xF4\x8F\xB3\xBF";
   struct Case
   {
      const char* name;
      std::string literal;  // the string as it stands in the text, quotes included
      std::string bytes;
   };
   // Only the last row parses to an array, and its bytes field is empty. The loop checks that
   // row's two strings separately and skips the round trip below for it.
   const Case cases[] = {
      {"beside a raw control byte", "\"\x01" + u10FC80 + "\"", "\x01" + u10FC80},
      {"beside a byte that is no UTF-8", "\"\x80" + u10FC80 + "\x81" + u10FCFF + "\"",
       "\x80" + u10FC80 + "\x81" + u10FCFF},
      {"escaped, beside such a byte", "\"\\udbff\\udc80\x80\\uDBFF\\uDCFF\"", u10FC80 + "\x80" + u10FCFF},
      {"the first of the block, then a byte", "\"" + u10FC00 + u10FC80 + "\xFF\"",
       u10FC00 + u10FC80 + "\xFF"},
      {"a repaired byte in another string", "[\"" + u10FC80 + "\",\"\xFE\"]", ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      Value value;
      ASSERT_TRUE(parse(c.literal, &value));
      if (value.isArray())
      {
         EXPECT_EQ(u10FC80, value.getArray().at(0).getString());
         EXPECT_EQ("\xFE", value.getArray().at(1).getString());
         continue;
      }
      EXPECT_EQ(c.bytes, value.getString());

      // As a key and as a value, through the writer and back.
      Object object;
      // The value adds a raw control byte and the byte 0xC0, which is no UTF-8. The writer's
      // output then mixes characters of the private block with bytes the reader must repair, in
      // both key and value.
      object[c.bytes] = Value(c.bytes + "\x02\xC0");
      const std::string text = write(Value(object));
      ASSERT_TRUE(parse(text, &value));
      EXPECT_TRUE(Value(object) == value) << text << " read back as " << write(value);
   }
}

// 9223372036854775808 is one past the signed 64-bit maximum, so it stays IntegerType with the
// unsigned flag set. A fraction or an exponent makes RealType even when the number is whole.
TEST(JsonParse, IntegerKindsAndFlags)
{
   Value small = parsed("42");
   EXPECT_EQ(IntegerType, small.type());
   EXPECT_FALSE(small.isUnsigned());

   Value big = parsed("9223372036854775808");
   EXPECT_EQ(IntegerType, big.type());
   EXPECT_TRUE(big.isUnsigned());
   EXPECT_EQ(9223372036854775808ULL, big.getUInt64());

   EXPECT_EQ(RealType, parsed("1.0").type());
   EXPECT_EQ(RealType, parsed("1E-2").type());
}

TEST(JsonParse, NestingIsBounded)
{
   Value value;
   const std::size_t limit = 1000;
   // 1000 nested arrays are accepted and 1001 refused.
   EXPECT_TRUE(parse(std::string(limit, '[') + std::string(limit, ']'), &value));
   EXPECT_FALSE(parse(std::string(limit + 1, '[') + std::string(limit + 1, ']'), &value));

   // Hostile depth is refused without exhausting the stack.
   std::string deep;
   // 200000 objects are opened and never closed. The test expects a plain refusal, and only
   // returns if the parse stops long before that depth.
   for (int i = 0; i < 200000; ++i)
      deep += "{\"a\":";
   EXPECT_FALSE(parse(deep, &value));
}

// Four threads each parse 200 texts into their own Value. Each thread writes only its own slot of
// failures, so no lock is needed, and joining before the check makes every count visible.
TEST(JsonParse, ManyThreadsAtOnce)
{
   std::vector<std::thread> threads;
   std::vector<int> failures(4, 0);
   for (int t = 0; t < 4; ++t)
   {
      threads.emplace_back([t, &failures] {
         for (int i = 0; i < 200; ++i)
         {
            Value value;
            const std::string text = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
            if (!parse(text, &value) || value.getObject()["i"].getInt() != i ||
                value.getObject()["t"].getInt() != t)
               ++failures[t];
         }
      });
   }
   for (std::thread& thread : threads)
      thread.join();
   EXPECT_EQ(std::vector<int>(4, 0), failures);
}

TEST(JsonParse, ElementsOfAStreamedMember)
{
   struct Case
   {
      const char* text;
      bool result;
      // The elements handed, as one array, and what stays in the value.
      const char* elements;
      const char* rest;
   };
   const Case cases[] = {
      {"{\"kind\":\"L\",\"items\":[{\"a\":1},2,[3,[4]],\"x\",null],\"metadata\":{\"v\":\"1\"}}", true,
       "[{\"a\":1},2,[3,[4]],\"x\",null]", "{\"kind\":\"L\",\"items\":[],\"metadata\":{\"v\":\"1\"}}"},
      {"{\"items\":[]}", true, "[]", "{\"items\":[]}"},
      // only the member of the root object is streamed
      {"{\"items\":[{\"items\":[1,2]}],\"other\":{\"items\":[3]}}", true, "[{\"items\":[1,2]}]",
       "{\"items\":[],\"other\":{\"items\":[3]}}"},
      {"[{\"items\":[1]}]", true, "[]", "[{\"items\":[1]}]"},
      {"{\"items\":{\"a\":[1]}}", true, "[]", "{\"items\":{\"a\":[1]}}"},
      // a repeated member: each array is streamed, a later value of another kind is kept whole
      {"{\"items\":[1],\"items\":[2]}", true, "[1,2]", "{\"items\":[]}"},
      {"{\"items\":[1],\"items\":{\"b\":[2]}}", true, "[1]", "{\"items\":{\"b\":[2]}}"},
      {"{\"items\":[1],\"items\":7}", true, "[1]", "{\"items\":7}"},
      // a broken text has handed what came before the fault
      {"{\"items\":[{\"a\":1},{\"b\":", false, "[{\"a\":1}]", nullptr},
      {"{\"items\":[1,2]", false, "[1,2]", nullptr},
   };
   for (const Case& c : cases)
   {
      Array elements;
      Value rest;
      // The handler moves each element out and returns true to keep reading. After the call, rest
      // holds the document with the root's "items" array left empty.
      const bool result = parseElements(
         c.text, "items",
         [&elements](Value& element) {
            elements.push_back(std::move(element));
            return true;
         },
         &rest);
      EXPECT_EQ(c.result, result) << c.text;
      EXPECT_EQ(parsed(c.elements), Value(elements)) << c.text;
      // rest is compared only where the row gives it. For refused texts, only the elements handed
      // before the fault are checked.
      if (c.rest)
      {
         EXPECT_EQ(parsed(c.rest), rest) << c.text;
      }
   }
}

TEST(JsonParse, StreamedElementsKeepTheParsersRules)
{
   std::vector<std::string> texts;
   Value rest;
   auto collect = [&texts](Value& element) {
      texts.push_back(element.getString());
      return true;
   };
   // raw bytes stand for themselves in handed elements as in whole values
   ASSERT_TRUE(parseElements(std::string("{\"items\":[\"a\xff\x01") + "b\"]}", "items", collect, &rest));
   EXPECT_EQ(std::vector<std::string>{std::string("a\xff\x01") + "b"}, texts);

   // the nesting bound counts the levels above the elements
   const std::size_t limit = 1000;
   auto nested = [](std::size_t depth) {
      return "{\"items\":[" + std::string(depth, '[') + std::string(depth, ']') + "]}";
   };
   auto ignore = [](Value&) { return true; };
   // The root object and the "items" array add two levels. nested(998) therefore reaches 1000 and
   // is accepted, while nested(999) reaches 1001 and is refused.
   EXPECT_TRUE(parseElements(nested(limit - 2), "items", ignore, &rest));
   EXPECT_FALSE(parseElements(nested(limit - 1), "items", ignore, &rest));

   // a handler that declines ends the reading at once
   int handed = 0;
   // ++handed < 2 is true after the first element and false after the second. The third is never
   // handed and parseElements returns false.
   EXPECT_FALSE(parseElements("{\"items\":[1,2,3]}", "items",
                              [&handed](Value&) { return ++handed < 2; }, &rest));
   EXPECT_EQ(2, handed);
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(JsonWrite, Reals)
{
   struct Case
   {
      double real;
      std::string text;
   };
   // Reals are written with 16 significant digits: fixed notation for middling magnitudes, and an
   // exponent of at least two digits for 1e20 and 1e-7. NaN and both infinities become null.
   const Case cases[] = {
      {2.0, "2.000000000000000"},
      {1.5, "1.500000000000000"},
      {0.1, "0.1000000000000000"},
      {100.0, "100.0000000000000"},
      {1e20, "1.000000000000000e+20"},
      {1e-7, "1.000000000000000e-07"},
      {0.0, "0.000000000000000"},
      {-2.5, "-2.500000000000000"},
      // JSON has no form for these.
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.text, write(Value(c.real))) << c.real;
}

TEST(JsonWrite, EveryFiniteRealReadsBackAsItself)
{
   // The values sit near the point where 16 digits may not identify a double, such as
   // 9999999999999998, 12345678901234568 and 0.1 + 0.2, or at the extremes of the range. Each must
   // read back as a real that compares equal with ==.
   const double cases[] = {
      1e15,
      1234567890123456.0,
      9999999999999998.0,
      -1e15,
      1e16,
      12345678901234568.0,
      0.1 + 0.2,
      1.0 / 3.0,
      123456.78901234567,
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      std::nextafter(std::numeric_limits<double>::max(), 0.0),
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::epsilon(),
   };
   for (double real : cases)
   {
      const std::string text = write(Value(real));
      SCOPED_TRACE(text);
      Value value;
      ASSERT_TRUE(parse("[" + text + "]", &value));
      ASSERT_EQ(RealType, value.getArray().at(0).type());
      EXPECT_EQ(real, value.getArray().at(0).getReal());
   }

   // Where sixteen digits read back, they stay the form.
   EXPECT_EQ("1000000000000000.0", write(Value(1e15)));
   EXPECT_EQ("0.3000000000000000", write(Value(0.3)));
}

TEST(JsonWrite, Integers)
{
   EXPECT_EQ("-42", write(Value(-42)));
   EXPECT_EQ("0", write(Value(0)));
   // The signed minimum and the unsigned maximum show that each end of the 64-bit range keeps its
   // own sign handling.
   EXPECT_EQ("-9223372036854775808", write(Value(std::numeric_limits<std::int64_t>::min())));
   EXPECT_EQ("18446744073709551615", write(Value(std::numeric_limits<std::uint64_t>::max())));
   EXPECT_EQ("4294967295", write(Value(4294967295U)));
}

TEST(JsonWrite, StringEscaping)
{
   struct Case
   {
      std::string text;
      std::string written;
   };
   const Case cases[] = {
      // The seven characters with short escapes.
      {"\"\\\t", "\"\\\"\\\\\\t\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      // Other control bytes as \u escapes, so the text stays valid JSON.
      {std::string("a\x01z", 3), "\"a\\u0001z\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x1b[1m\x1f", "\"\\u001b[1m\\u001f\""},
      // Written unchanged: solidus, DEL and UTF-8.
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.written, write(Value(c.text)));
}

// The escaped text of one byte, written the plain way.
std::string escapedByte(unsigned char c)
{
   switch (c)
   {
      case '"':
         return "\\\"";
      case '\\':
         return "\\\\";
      case '\b':
         return "\\b";
      case '\f':
         return "\\f";
      case '\n':
         return "\\n";
      case '\r':
         return "\\r";
      case '\t':
         return "\\t";
      default:
         if (c < 0x20)
         {
            char code[8];
            std::snprintf(code, sizeof(code), "\\u%04x", c);
            return code;
         }
         return std::string(1, static_cast<char>(c));
   }
}

TEST(JsonWrite, EveryByteEscapedAtEveryPlaceInALongString)
{
   // The writer skips clean stretches several bytes at a time: each byte value, at each place of
   // strings up to three stretches long, must still be found.
   for (int c = 0; c < 256; ++c)
   {
      // 256 byte values times 300 placements, one for each place in each length from 1 to 24.
      // ASSERT stops at the first mismatch so a broken writer does not flood the log.
      for (std::size_t length = 1; length <= 24; ++length)
      {
         for (std::size_t place = 0; place < length; ++place)
         {
            std::string text(length, 'a');
            text[place] = static_cast<char>(c);
            const std::string expected = "\"" + std::string(place, 'a') + escapedByte(static_cast<unsigned char>(c)) +
                                         std::string(length - place - 1, 'a') + "\"";
            ASSERT_EQ(expected, write(Value(text))) << "byte " << c << " at " << place << " of " << length;
         }
      }
   }
   // Bytes next to the limits of the escaped ranges, in every word place at once.
   const std::string mixed = std::string("\x1f\x20\x21\x22\x5b\x5c\x5d\xff", 8) + "0123456789";
   std::string expected = "\"";
   for (char c : mixed)
      expected += escapedByte(static_cast<unsigned char>(c));
   EXPECT_EQ(expected + "\"", write(Value(mixed)));
}

TEST(JsonWrite, KeysInByteOrderWhateverTheInsertionOrder)
{
   Object object;
   object["z"] = 1;
   object["a"] = 2;
   object["\xC3\xA9"] = 3;  // bytes above 0x7F sort after ASCII
   object["B"] = 4;
   // Keys compare as bytes: "B" (0x42) sorts before "a", and the 0xC3 lead byte of é sorts after
   // "z".
   EXPECT_EQ("{\"B\":4,\"a\":2,\"z\":1,\"\xC3\xA9\":3}", write(Value(object)));
}

TEST(JsonWrite, EveryAsciiByteRoundTrips)
{
   std::string ascii;
   for (int c = 0; c < 128; ++c)
      ascii.push_back(static_cast<char>(c));

   Object object;
   object[ascii] = Value(ascii);
   Value value;
   ASSERT_TRUE(parse(write(Value(object)), &value));
   EXPECT_EQ(Value(object), value);
   // The formatted writer must escape the same way: its output also parses back to an equal
   // object.
   ASSERT_TRUE(parse(writeFormatted(Value(object)), &value));
   EXPECT_EQ(Value(object), value);
}

TEST(JsonWrite, CompactAndFormattedLayout)
{
   Object object;
   object["a"] = 1;
   object["b"] = Array{Value(1), Value(2)};

   EXPECT_EQ("{\"a\":1,\"b\":[1,2]}", write(Value(object)));
   EXPECT_EQ(
      "{\n"
      "    \"a\" : 1,\n"
      "    \"b\" : [\n"
      "        1,\n"
      "        2\n"
      "    ]\n"
      "}",
      writeFormatted(Value(object)));

   // Empty containers are still split over two lines, and the closing bracket of a nested one
   // takes its parent's indent.
   EXPECT_EQ("[\n]", writeFormatted(Value(Array())));
   EXPECT_EQ("{\n}", writeFormatted(Value(Object())));
   Object nested;
   nested["e"] = Object();
   EXPECT_EQ("{\n    \"e\" : {\n    }\n}", writeFormatted(Value(nested)));
   EXPECT_EQ("\"s\"", writeFormatted(Value("s")));
}

// A locale that groups digits in threes with a comma and uses a comma as the decimal point.
struct GroupingPunct : std::numpunct<char>
{
   // Replaces the decimal point with ',' and the thousands separator with '.', grouping digits in
   // threes, so any locale-dependent formatting would show in the output.
   char do_decimal_point() const override { return ','; }
   char do_thousands_sep() const override { return '.'; }
   std::string do_grouping() const override { return "\3"; }
};

TEST(JsonWrite, NumbersIgnoreTheLocale)
{
   // The locale takes ownership of the facet allocated with new.
   const std::locale grouping(std::locale::classic(), new GroupingPunct);
   // The previous global locale is kept and restored at the end. EXPECT failures do not leave the
   // test early, so the restore always runs.
   const std::locale previous = std::locale::global(grouping);

   Object object;
   object["i"] = 1234567;
   object["r"] = 1234567.5;
   // No grouping and a '.' point, whichever locale is set globally or imbued in the stream.
   // 1234567.5 keeps 16 significant digits: seven before the point and nine after.
   const std::string expected = "{\"i\":1234567,\"r\":1234567.500000000}";
   EXPECT_EQ(expected, write(Value(object)));

   std::ostringstream os;
   os.imbue(grouping);
   write(Value(object), os);
   EXPECT_EQ(expected, os.str());

   std::locale::global(previous);
}

TEST(JsonWrite, StreamFormsMatchTextForms)
{
   Object object;
   object["list"] = Array{Value("x"), Value(0.5), Value()};
   std::ostringstream compact, formatted;
   write(Value(object), compact);
   writeFormatted(Value(object), formatted);
   EXPECT_EQ(write(Value(object)), compact.str());
   EXPECT_EQ(writeFormatted(Value(object)), formatted.str());

   // Straight from the object, and appended behind what a string already holds.
   EXPECT_EQ(write(Value(object)), write(object));
   std::string appended = "head";
   write(object, &appended);
   EXPECT_EQ("head" + write(Value(object)), appended);
   appended = "head";
   write(Value(object["list"]), &appended);
   // Appending a Value adds its text after the existing "head". 0.5 is written with 16 significant
   // digits and the default Value as null.
   EXPECT_EQ("head[\"x\",0.5000000000000000,null]", appended);
}

// ---------------------------------------------------------------------------------------------
// Values

TEST(JsonValue, ConstructorsGiveTheExpectedKind)
{
   EXPECT_EQ(NullType, Value().type());
   EXPECT_EQ(NullType, Value(nullptr).type());
   EXPECT_EQ(StringType, Value("text").type());
   EXPECT_EQ(StringType, Value(std::string("text")).type());
   EXPECT_EQ(BooleanType, Value(true).type());
   EXPECT_EQ(IntegerType, Value(7).type());
   EXPECT_EQ(IntegerType, Value(7L).type());
   EXPECT_EQ(IntegerType, Value(7U).type());
   EXPECT_EQ(RealType, Value(7.0).type());
   EXPECT_EQ(RealType, Value(7.0f).type());
   EXPECT_EQ(ObjectType, Value(Object()).type());
   EXPECT_EQ(ArrayType, Value(Array()).type());

   // Only std::uint64_t sets the unsigned flag; an unsigned int of 7 does not.
   EXPECT_FALSE(Value(7U).isUnsigned());
   EXPECT_TRUE(Value(std::uint64_t(7)).isUnsigned());
   EXPECT_FALSE(Value(std::int64_t(7)).isUnsigned());
}

TEST(JsonValue, TypeTexts)
{
   EXPECT_EQ("<Object>", typeAsString(ObjectType));
   EXPECT_EQ("<Array>", typeAsString(ArrayType));
   EXPECT_EQ("<String>", typeAsString(StringType));
   EXPECT_EQ("<Boolean>", typeAsString(BooleanType));
   EXPECT_EQ("<Integer>", typeAsString(IntegerType));
   EXPECT_EQ("<Real>", typeAsString(RealType));
   // NullType and numbers outside the enum all give the same "<unknown>" text.
   EXPECT_EQ("<unknown>", typeAsString(NullType));
   EXPECT_EQ("<unknown>", typeAsString(static_cast<Type>(42)));
   EXPECT_EQ("<unknown>", typeAsString(static_cast<Type>(-1)));
}

TEST(JsonValue, WrongKindThrowsWithKindsAndBacktrace)
{
   try
   {
      Value(5).getString();
      FAIL() << "no exception";
   }
   catch (const std::runtime_error& e)
   {
      const std::string text = e.what();
      // find returning 0 checks that the message starts with this fixed prefix. The backtrace
      // lines that follow the header are not checked.
      EXPECT_EQ(0u, text.find("value type is 4 not 2\nBacktrace (most recent calls first):\n\n"))
         << text;
   }

   EXPECT_THROW(Value().getObject(), std::runtime_error);
   EXPECT_THROW(Value("1").getInt(), std::runtime_error);
   EXPECT_THROW(Value(1.0).getInt64(), std::runtime_error);
   EXPECT_THROW(Value(true).getReal(), std::runtime_error);
   EXPECT_THROW(Value(Object()).getArray(), std::runtime_error);
   EXPECT_THROW(Value(1).getBool(), std::runtime_error);
}

TEST(JsonValue, IntegerGetters)
{
   // getInt keeps the low 32 bits. 4294967297 is 2^32 + 1 and gives 1, while 2147483648 wraps to
   // the int minimum. getUInt64 of -1 gives 2^64 - 1.
   EXPECT_EQ(1, Value(std::int64_t(4294967297LL)).getInt());
   EXPECT_EQ(-2147483647 - 1, Value(std::int64_t(2147483648LL)).getInt());
   EXPECT_EQ(18446744073709551615ULL, Value(-1).getUInt64());
   EXPECT_DOUBLE_EQ(3.0, Value(3).getReal());
   EXPECT_DOUBLE_EQ(18446744073709551615.0, Value(std::uint64_t(-1)).getReal());
}

TEST(JsonValue, ConstLookupNeverInserts)
{
   Object object;
   object["present"] = "yes";
   const Object& constObject = object;

   // The const operator[] answers a missing key with a null Value and inserts nothing, so the size
   // stays 1.
   EXPECT_TRUE(constObject["missing"].isNull());
   EXPECT_EQ("yes", constObject["present"].getString());
   EXPECT_EQ(1u, object.size());
   EXPECT_FALSE(object.contains("missing"));
   EXPECT_TRUE(object.contains("present"));
}

TEST(JsonValue, CopiesAreDeep)
{
   Value original = parsed("{\"a\":{\"b\":[1,2]}}");
   Value copy = original;
   // Changing the copy's nested array and adding a member must leave the original's text
   // unchanged.
   copy.getObject()["a"].getObject()["b"].getArray().push_back(Value(3));
   copy.getObject()["c"] = true;

   EXPECT_EQ("{\"a\":{\"b\":[1,2]}}", write(original));
   EXPECT_EQ("{\"a\":{\"b\":[1,2,3]},\"c\":true}", write(copy));
}

TEST(JsonValue, Equality)
{
   // Signed 5 equals unsigned 5. Signed -1 differs from the unsigned maximum although both hold
   // the same bits, and an integer never equals a real of the same size.
   EXPECT_EQ(Value(5), Value(std::uint64_t(5)));
   EXPECT_NE(Value(-1), Value(std::uint64_t(-1)));
   EXPECT_NE(Value(1), Value(1.0));
   EXPECT_NE(Value("1"), Value(1));
   EXPECT_EQ(parsed("{\"a\":[1,\"x\",null]}"), parsed("{ \"a\" : [ 1 , \"x\" , null ] }"));
   EXPECT_NE(parsed("{\"a\":[1]}"), parsed("{\"a\":[2]}"));
}

// ---------------------------------------------------------------------------------------------
// Converters

TEST(JsonConverters, ObjectsAndOptions)
{
   // The later "b" replaces the earlier one. optionsFromJson then returns only string members in
   // key order, skipping the integer "n" and the null "c".
   Object object = toJsonObject({{"b", "1"}, {"a", "2"}, {"b", "3"}});
   EXPECT_EQ("{\"a\":\"2\",\"b\":\"3\"}", write(Value(object)));

   object["n"] = 5;
   object["c"] = Value();
   const std::vector<std::pair<std::string, std::string>> expected = {{"a", "2"}, {"b", "3"}};
   EXPECT_EQ(expected, optionsFromJson(object));

   EXPECT_EQ("[\"x\",\"y\"]", write(Value(toJsonArray(std::vector<std::string>{"x", "y"}))));
   EXPECT_EQ("\"t\"", write(toJsonString("t")));
}

TEST(JsonConverters, FillVectors)
{
   std::vector<std::string> texts = {"kept"};
   // Strings are appended after what the vector already holds. Reading stops at the first
   // non-string, leaving "a" appended and returning false.
   EXPECT_FALSE(fillVectorString(parsed("[\"a\",1,\"b\"]").getArray(), &texts));
   EXPECT_EQ((std::vector<std::string>{"kept", "a"}), texts);
   EXPECT_TRUE(fillVectorString(Array(), &texts));
   EXPECT_EQ(2u, texts.size());
   EXPECT_FALSE(fillVectorString(parsed("[null]").getArray(), &texts));

   std::vector<int> numbers;
   // Each element goes through the same 32-bit truncation as getInt, so 4294967297 is stored as 1.
   // At 1.5 reading stops, after 3 has been appended.
   EXPECT_TRUE(fillVectorInt(parsed("[1,-2,4294967297]").getArray(), &numbers));
   EXPECT_EQ((std::vector<int>{1, -2, 1}), numbers);
   EXPECT_FALSE(fillVectorInt(parsed("[3,1.5]").getArray(), &numbers));
   EXPECT_EQ((std::vector<int>{1, -2, 1, 3}), numbers);
}

TEST(JsonConverters, FillMap)
{
   std::map<std::string, std::vector<std::string>> map = {{"a", {"old"}}, {"z", {"stays"}}};
   // Listed keys replace their old vectors, while keys not in the object, such as "z", stay as
   // they were.
   EXPECT_TRUE(fillMap(parsed("{\"a\":[\"x\"],\"b\":[]}").getObject(), &map));
   EXPECT_EQ((std::vector<std::string>{"x"}), map["a"]);
   EXPECT_TRUE(map["b"].empty());
   EXPECT_EQ((std::vector<std::string>{"stays"}), map["z"]);

   map.clear();
   // Reading stops at "b", whose array holds a number, so only "a" was added and "c" is never
   // reached.
   EXPECT_FALSE(fillMap(parsed("{\"a\":[\"x\"],\"b\":[1],\"c\":[\"y\"]}").getObject(), &map));
   EXPECT_EQ(1u, map.size());
   EXPECT_EQ(0u, map.count("b"));

   // A member that is not an array makes the call throw instead of returning false.
   EXPECT_THROW(fillMap(parsed("{\"a\":\"x\"}").getObject(), &map), std::runtime_error);
}

}  // anonymous namespace
}  // namespace json
}  // namespace core
}  // namespace quarvel
