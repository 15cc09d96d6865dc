/*
 * JsonSelectionTests.cpp
 *
 * Selective parsing: which members are built, and that the text is still read whole: a selective
 * parse accepts and refuses what the whole parse does.
 */

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/json/Json.hpp>

#include "core/json/SelectionReference.hpp"

namespace quarvel {
namespace core {
namespace json {
namespace {

// {"type", "object": {"kind", "metadata": {"labels"}, "items": {"id"}}}
Selection eventSelection()
{
   // A member mapped to an empty inner selection is kept whole, nested contents included: the
   // first case below keeps all of "labels", down to {"y":[1]}. A member with an inner selection
   // keeps only the named members of its object value. A new Selection is built on every call.
   Selection selection;
   selection.members = {
      {"type", {}},
      {"object", {{"kind", {}}, {"metadata", {{"labels", {}}}}, {"items", {{"id", {}}}}}},
   };
   return selection;
}

// One row of the first test: a name shown through SCOPED_TRACE, the input text, and the compact
// text that write must give for the selected value.
struct SelectionCase
{
   const char* name;
   std::string text;
   std::string kept;  // the compact text of what is kept
};

TEST(JsonSelection, KeepsOnlyTheSelectedMembers)
{
   // The rows cover several cases. Passed-over members of every JSON kind are dropped at every
   // depth. A selected member whose value is no object is kept whole. Each element of an array
   // takes the array member's selection, so {"x":3} becomes {} while 4 stays 4. A root that is not
   // an object is kept whole. A repeated key keeps its last value. Expected texts list keys in
   // byte order, so "object" comes before "type" whatever the input order.
   const SelectionCase cases[] = {
      {"members of every kind passed over at every level",
       "{\"type\":\"MODIFIED\",\"n\":1,\"r\":2.5,\"b\":true,\"z\":null,\"s\":\"x\","
       "\"object\":{\"kind\":\"Pod\",\"spec\":{\"a\":[1,{\"b\":[[],{}]}],\"c\":{}},"
       "\"metadata\":{\"name\":\"p\",\"labels\":{\"job-name\":\"j\",\"x\":{\"y\":[1]}},\"managedFields\":[{}]}}}",
       "{\"object\":{\"kind\":\"Pod\",\"metadata\":{\"labels\":{\"job-name\":\"j\",\"x\":{\"y\":[1]}}}},"
       "\"type\":\"MODIFIED\"}"},
      {"a selected member that is no object is kept as it is",
       "{\"type\":{\"deep\":[1]},\"object\":[{\"kind\":1,\"other\":2}],\"more\":3}",
       "{\"object\":[{\"kind\":1}],\"type\":{\"deep\":[1]}}"},
      {"the elements of an array take the array's selection",
       "{\"object\":{\"items\":[{\"id\":1,\"x\":2},{\"x\":3},4,[{\"id\":5,\"y\":6}]]}}",
       "{\"object\":{\"items\":[{\"id\":1},{},4,[{\"id\":5}]]}}"},
      {"a root that is no object is kept whole", "[{\"a\":1},2]", "[{\"a\":1},2]"},
      {"a repeated member keeps its last value", "{\"type\":1,\"x\":{},\"type\":2}", "{\"type\":2}"},
      {"raw bytes of kept strings stand for themselves",
       std::string("{\"type\":\"a\x01\xff\",\"x\":\"\xfe\"}"), std::string("{\"type\":\"a\\u0001\xff\"}")},
   };
   for (const SelectionCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      Value value;
      // ASSERT stops this row if the selective parse refuses the text, so write never sees a value
      // that was not filled.
      ASSERT_TRUE(parse(c.text, eventSelection(), &value));
      EXPECT_EQ(c.kept, write(value));

      // what is kept is what the whole parse reads at those places
      Value whole;
      ASSERT_TRUE(parse(c.text, &whole));
      // Only "type" is compared, and only when the whole parse gives an object holding it; the row
      // with an array root skips the check.
      if (whole.isObject() && whole.getObject().count("type"))
      {
         EXPECT_EQ(whole.getObject()["type"], value.getObject()["type"]);
      }
   }
}

TEST(JsonSelection, MalformedTextFailsAlsoInsideAPassedOverMember)
{
   // Each text goes wrong only inside "x", which the selection passes over, so accepting it would
   // mean the skipped part was not checked. The 23-digit number is past the unsigned 64-bit range
   // that the whole parse refuses, and the last text never closes its root object.
   const std::string texts[] = {
      "{\"type\":1,\"x\":{\"a\":}}",
      "{\"type\":1,\"x\":[1,}",
      "{\"type\":1,\"x\":12345678901234567890123}",
      "{\"type\":1,\"x\":{\"a\":1}",
   };
   for (const std::string& text : texts)
   {
      SCOPED_TRACE(text);
      Value value;
      EXPECT_FALSE(parse(text, eventSelection(), &value));
   }

   // nesting is bounded as in the whole parse, counted from the root
   const std::string deep = "{\"x\":" + std::string(999, '[') + std::string(999, ']') + "}";
   // Counting the root object, deep nests 1000 levels and deeper nests 1001. This matches the
   // bound of 1000 accepted and 1001 refused in JsonParse.NestingIsBounded, and both parses must
   // agree on each side of it.
   const std::string deeper = "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
   Value value;
   EXPECT_TRUE(parse(deep, &value));
   EXPECT_TRUE(parse(deep, eventSelection(), &value));
   EXPECT_FALSE(parse(deeper, &value));
   EXPECT_FALSE(parse(deeper, eventSelection(), &value));
}

// Values, well-formed and malformed in every way the parser tells apart.
std::vector<std::string> valueSnippets()
{
   // Snippets carry no expected outcome: the comparison test takes the answer from the reference
   // parse, so one list can mix accepted and refused forms freely.
   std::vector<std::string> values = {
      // numbers
      "0", "-0", "7", "-12", "0.5", "-0.0", "1e5", "1E+5", "2.5e-7", "1e-400", "-1.5e-300",
      "1.7976931348623157e308", "1.7976931348623158e308", "17976931348623157e292", "0.0001e311",
      "1e309", "-1e309", "1.8e308", "1e99999999999999999999", "1e-99999999999999999999",
      "9223372036854775807", "9223372036854775808", "18446744073709551615", "18446744073709551616",
      "99999999999999999999", "-9223372036854775808", "-9223372036854775809",
      "-18446744073709551615",
      std::string(309, '9'), std::string(400, '9'), std::string(309, '9') + ".5",
      "01", "-01", "00", "-", "-a", "+1", ".5", "1.", "1.e5", "1e", "1e+", "1e-", "1ee5", "1.5.2",
      "0x10", "1,", "NaN", "Infinity", "-Infinity",
      // literals
      "true", "false", "null", "tru", "nul", "falsy", "True", "nulll", "t", "fals",
      // strings
      "\"\"", "\"plain\"", "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "\"\\u00e9\\u00E9\"",
      "\"\\uD83D\\uDE00\"", "\"\\udbff\\udfff\"", "\"\\u0000\"", "\"\\uD800\"", "\"\\uD800x\"",
      "\"\\uD800\\u0041\"", "\"\\uD800\\n\"", "\"\\uD800\\uDBFF\"", "\"\\uDC00\"",
      "\"\\uDFFF\\uDC00\"",
      "\"\\u12\"", "\"\\u12G4\"", "\"\\x\"", "\"\\a\"", "\"\\", "\"\\u", "\"abc", "\"", "'a'",
      "\"\\uDBFF\\uDC41\"", "\"\\uDBFF\\uDCFF\\uDBFF\\uDC00\"",
      "\"" + std::string(37, 'a') + "\\n" + std::string(40, 'b') + "\"",
      "\"" + std::string(63, 'x') + "\"", "\"" + std::string(64, 'x') + "\\\"\"",
      "\"" + std::string(23, 'x'),
      // bytes that the parse repairs or refuses: controls, DEL, UTF-8 whole, cut short, overlong,
      // surrogate, beyond U+10FFFF, a stray continuation byte, the private block
      "\"a\x01z\"", "\"\x1f\"", "\"\x7f\"", "\"tab\there\"", "\"caf\xc3\xa9\"", "\"\xe2\x82\xac\"",
      "\"\xf0\x9f\x98\x80\"", "\"\xf4\x8f\xbf\xbf\"", "\"\xc3\"", "\"\xe2\x82\"", "\"\xc0\xaf\"",
      "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\x80\"", "\"\xff\xfe\"",
      "\"\xf4\x8f\xb2\x81\"", "\"\\uDBFF\\uDC81\xff\"", "\"" + std::string(30, 'q') + "\xc3\xa9\"",
      std::string("\"a\0b\"", 5), std::string("\0", 1), "\x01", "\xc3\xa9",
      // containers
      "[]", "{}", "[ ]", "{ }", "[1,2,[3,[4]]]", "[ 1 , { \"a\" : [ ] } ]", "{\"a\":{\"b\":{}}}",
      "{\"a\":1,\"a\":[2]}", "[}", "{]", "[[]}", "[{}}", "[1,]", "[,1]", "[1 2]", "[1", "[", "]",
      "}", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{1:2}", "{\"a\" 1}", "{\"a\":1]",
      "[1}", "{\"a\":1 \"b\":2}",
      "{\"a\"::1}", "{\"\\u0061\":1}", "{\"a\\uD800\":1}", "{\"a\x01\":1}", "[\"x\",tru]",
      "[1e400]", "{\"a\":18446744073709551616}", "[\"\\uDC00\"]", "{\"k\":[{\"k\":[{\"k\":-]}]}]}",
      "{\"type\":1}", "{\"id\":2,\"y\":[3]}",
      // white space around and inside
      " 1", "\t\n\r [ 1 ,\n 2 ] ", "\v1", "\f1", "\xc2\xa0" "1", "",
   };

   // nesting at and beyond the bound of every frame below
   for (int depth : {996, 997, 998, 999, 1000, 1001})
   {
      // Each depth adds two snippets: bare arrays, and a chain of single-member objects ending in
      // the scalar 1. Depth 2 gives "[[]]" and {"a":{"a":1}}.
      values.push_back(std::string(depth, '[') + std::string(depth, ']'));
      std::string objects;
      for (int i = 0; i < depth; ++i)
         objects += "{\"a\":";
      values.push_back(objects + "1" + std::string(depth, '}'));
   }
   return values;
}

// Places for a value, with @ where it goes: passed over or kept, at the root and deeper, in
// arrays, between white space, and before what follows it.
const char* const kFrames[] = {
   "@",
   "{\"x\":@}",
   "{\"type\":@}",
   "{ \"x\" : @ , \"type\" : 1 }",
   "{\"x\"\n:\t@\r}",
   "{\"type\":[@]}",
   "{\"object\":{\"kind\":\"Pod\",\"spec\":@,\"metadata\":{\"name\":\"p\"}}}",
   "{\"object\":{\"metadata\":{\"labels\":@,\"managedFields\":@}}}",
   "{\"object\":{\"items\":[{\"id\":1,\"y\":@},2]}}",
   "{\"object\":{\"items\":[[{\"id\":@}]]}}",
   "{\"object\":{\"items\":[{\"y\":[[{\"z\":@}]]}]}}",
   "[{\"x\":@}]",
   "{\"x\":@,\"type\":\"t\"}",
   "{\"x\":@\"type\":1}",
   "{\"x\":@,}",
   "{\"x\":@]",
   "{\"x\":@",
   "{\"x\":@} trailing",
   "{\"x\":@}}",
   "{\"x\"@}",
   "{\"x\":@:1}",
};

// Only the frame's own bytes are scanned for '@'. An '@' inside the value is copied as it stands,
// and a frame with two '@' receives the value in both places.
std::string framed(const std::string& frame, const std::string& value)
{
   std::string text;
   for (char c : frame)
   {
      if (c == '@')
         text += value;
      else
         text += c;
   }
   return text;
}

// The expected outcome comes from tests::referenceSelectiveParse and the actual one from
// tests::selectiveParse. Every snippet is tried in each of the 21 frames, and they are compared
// with ParseOutcome's ==.
TEST(JsonSelection, AcceptsAndRefusesAsTheWholeParse)
{
   const Selection selection = eventSelection();
   for (const std::string& value : valueSnippets())
   {
      for (const char* frame : kFrames)
      {
         const std::string text = framed(frame, value);
         const tests::ParseOutcome expected = tests::referenceSelectiveParse(text, selection);
         const tests::ParseOutcome actual = tests::selectiveParse(text, selection);
         // ASSERT stops at the first disagreement. Text and outcomes are cut to 200 bytes because
         // the nested snippets run past 2000 bytes.
         ASSERT_TRUE(expected == actual) << "text: " << text.substr(0, 200) << "\nexpected "
                                         << expected.describe().substr(0, 200) << "\nactual "
                                         << actual.describe().substr(0, 200);
      }
   }
}

// A pod event as a cluster sends it, with the parts that a watch passes over.
const char kPodEvent[] =
   "{\"type\":\"MODIFIED\",\"object\":{\"kind\":\"Pod\",\"apiVersion\":\"v1\",\"metadata\":{"
   "\"name\":\"job-1-abcde\",\"namespace\":\"quarvel\",\"uid\":\"7c0e\","
   "\"resourceVersion\":\"123\",\"labels\":{\"job-name\":\"job-1\",\"app\":\"q\"},"
   "\"ownerReferences\":[{\"apiVersion\":\"batch/v1\","
   "\"kind\":\"Job\",\"name\":\"job-1\",\"controller\":true,\"blockOwnerDeletion\":true}],"
   "\"managedFields\":[{\"manager\":\"kube-controller-manager\",\"operation\":\"Update\","
   "\"time\":\"2026-12-14T10:00:00Z\",\"fieldsV1\":{\"f:metadata\":{\"f:labels\":{\".\":{},"
   "\"f:job-name\":{}}},\"f:spec\":{\"f:containers\":{\"k:{\\\"name\\\":\\\"main\\\"}\":{}}}}}]},"
   "\"spec\":{\"containers\":[{\"name\":\"main\",\"image\":\"busybox\",\"command\":[\"sh\",\"-c\","
   "\"echo h\\u00e9llo\"],\"resources\":{\"limits\":{\"cpu\":0.5,\"memory\":1e9}},\"ports\":[{"
   "\"containerPort\":8080}]}],\"restartPolicy\":\"Never\",\"terminationGracePeriodSeconds\":30,"
   "\"tolerations\":[],\"priority\":-1,\"enableServiceLinks\":null,\"hostNetwork\":false},"
   "\"status\":{\"phase\":\"Running\",\"startTime\":\"2026-12-14T10:00:01Z\",\"containerStatuses\":"
   "[{\"name\":\"main\",\"ready\":true,\"restartCount\":0}]}}}";

// Mutations of well-formed texts, many of them malformed, read both ways: the selective parse
// must accept exactly what the whole parse accepts, and keep the same parts of it.
TEST(JsonSelection, AcceptsAndRefusesAsTheWholeParseUnderMutation)
{
   // bytes that matter to the grammar, to strings and to UTF-8
   static const char kBytes[] = "{}[],:\"\\/ubfnrtaeE0123456789.+-xlsDC \t\n\x01\x1f\x7f\x80\xbf"
                                "\xc2\xc3\xe0\xed\xef\xf0\xf4\xff";
   // The seeds are the full event, a text with escapes, an unsigned 64-bit maximum and raw UTF-8,
   // and an array root in which "type" appears only below the root.
   const std::vector<std::string> seeds = {
      kPodEvent,
      "{\"type\":\"ADDED\",\"x\":[1,-2.5e3,true,null,\"\\uD83D\\uDE00\"],\"object\":{\"items\":[{"
      "\"id\":18446744073709551615,\"y\":{\"z\":\"caf\xc3\xa9\"}}]}}",
      "[{\"x\":{\"type\":1}},\"\\u0041\",0]",
   };
   const Selection selection = eventSelection();
   // With a fixed seed, every run produces the same 3000 texts, so a failing round reported below
   // can be run again as it was.
   std::mt19937 random(20261214);
   // Draws uniformly from 0 to n - 1, so n must be nonzero; for n = 0 the upper bound n - 1 would
   // wrap to the largest size_t.
   auto below = [&random](std::size_t n) {
      return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random));
   };

   for (int round = 0; round < 3000; ++round)
   {
      std::string text = seeds[below(seeds.size())];
      // One to three edits are made. The loop stops once an edit empties the text, since
      // below(text.size()) needs a nonzero size.
      const std::size_t edits = 1 + below(3);
      for (std::size_t e = 0; e < edits && !text.empty(); ++e)
      {
         const std::size_t at = below(text.size());
         // sizeof counts the literal's terminating NUL; subtracting 1 keeps that NUL from being
         // picked.
         const char byte = kBytes[below(sizeof(kBytes) - 1)];
         // Eight outcomes, weighted as follows: overwrite, insert and erase each 2 in 8; copying a
         // piece and cutting the text each 1 in 8.
         switch (below(8))
         {
         case 0:
         case 1:
            text[at] = byte;
            break;
         case 2:
         case 3:
            text.insert(at, 1, byte);
            break;
         case 4:
         case 5:
            // Erases 1 to 3 bytes; erase clamps the count at the end of the text.
            text.erase(at, 1 + below(3));
            break;
         case 6:
            // a piece repeated: deeper nesting, repeated members
            text.insert(at, text.substr(below(text.size()), below(40)));
            break;
         default:
            // Keeps the bytes before at. With at = 0 this empties the text, which ends the edits
            // and checks empty input.
            text.resize(at);
            break;
         }
      }
      const tests::ParseOutcome expected = tests::referenceSelectiveParse(text, selection);
      const tests::ParseOutcome actual = tests::selectiveParse(text, selection);
      // Unlike the framed test, the whole text is printed here, with the round that produced it.
      ASSERT_TRUE(expected == actual) << "round " << round << ", text: " << text
                                      << "\nexpected " << expected.describe() << "\nactual "
                                      << actual.describe();
   }
}

}  // namespace
}  // namespace json
}  // namespace core
}  // namespace quarvel
