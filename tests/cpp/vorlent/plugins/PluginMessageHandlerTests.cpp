/*
 * PluginMessageHandlerTests.cpp
 */

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/json/Json.hpp>

#include <vorlent/plugins/PluginMessageHandler.hpp>

namespace quarvel {
namespace vorlent {
namespace plugins {
namespace {

// Encodes a length as four bytes, most significant first: 300 gives the bytes 0, 0, 1 and 0x2c.
// FormatMessageTest checks the handler's own encoder against the same layout.
std::string header(uint32_t size)
{
   std::string bytes;
   bytes.push_back(static_cast<char>(size >> 24));
   bytes.push_back(static_cast<char>(size >> 16));
   bytes.push_back(static_cast<char>(size >> 8));
   bytes.push_back(static_cast<char>(size));
   return bytes;
}

// Prefixes the text with its length, so a frame is always four bytes longer than its text:
// frame("abc") is 7 bytes.
std::string frame(const std::string& text)
{
   return header(static_cast<uint32_t>(text.size())) + text;
}

// Splits a byte stream into calls of the given sizes; whatever is left forms a last call.
std::vector<std::string> split(const std::string& stream, const std::vector<size_t>& sizes)
{
   std::vector<std::string> calls;
   size_t pos = 0;
   for (size_t size : sizes)
   {
      calls.push_back(stream.substr(pos, size));
      pos += size;
   }
   // A rest is added only when the sizes stop short of the end, so sizes that cover the whole
   // stream give no empty last call. A size of zero still gives an empty call of its own.
   if (pos < stream.size())
      calls.push_back(stream.substr(pos));
   return calls;
}

// One call per byte: the 7-byte frame of "abc" becomes seven calls, and only the seventh completes
// a text.
std::vector<std::string> bytewise(const std::string& stream)
{
   return split(stream, std::vector<size_t>(stream.size(), 1));
}

typedef std::vector<std::string> Texts;

// The calls are fed in order to one handler, so a header or text cut by one call is finished by a
// later one.
struct FramingCase
{
   const char* name;
   std::vector<std::string> calls;
   // The texts that each call appends.
   std::vector<Texts> expected;
   // The call that is refused with the size error, or -1.
   int refusedCall;
};

class FramingTest : public ::testing::TestWithParam<FramingCase>
{
};

TEST_P(FramingTest, CutsTheStreamIntoTexts)
{
   const FramingCase& c = GetParam();
   // Each call needs its own expected list; a mismatch here is a broken case, not a handler
   // result.
   ASSERT_EQ(c.calls.size(), c.expected.size());

   PluginMessageHandler handler;
   for (size_t i = 0; i < c.calls.size(); ++i)
   {
      Texts texts;
      // Each call's vector starts with an entry of its own, so the comparison shows that the
      // handler appends texts after it and never clears or rewrites it.
      texts.push_back("earlier entry");
      core::Error error = handler.handleBytes(c.calls[i].data(), c.calls[i].size(), &texts);

      Texts expected = c.expected[i];
      expected.insert(expected.begin(), "earlier entry");
      EXPECT_EQ(expected, texts) << "call " << i;

      // Feeding stops at the refused call, so the cases check nothing about bytes given after a
      // size error.
      if (static_cast<int>(i) == c.refusedCall)
      {
         ASSERT_TRUE(error) << "call " << i;
         EXPECT_EQ(71, error.code().value());
         EXPECT_EQ(boost::system::system_category(), error.code().category());
         break;
      }
      EXPECT_FALSE(error) << "call " << i;
   }
}

// Puts a byte taken from the index (i % 251) at every 4099th position, so the text is not uniform
// and a shifted or lost chunk changes it. Position 0 gets byte 0.
std::string longText(size_t size)
{
   std::string text(size, 'x');
   for (size_t i = 0; i < size; i += 4099)
      text[i] = static_cast<char>(i % 251);
   return text;
}

// Built with an explicit length so the embedded NUL is kept; the five bytes also hold 0xff and a
// newline.
const std::string kBinary = std::string("a\0b\xff\n", 5);

// CallEndsInsideThirdText cuts after 20 bytes: two 7-byte frames, the 4-byte header of "three" and
// 2 of its bytes, so the second call finishes it. EmptyCallChangesNothing feeds 0, 3 and 0 bytes
// and then the last 3 of a 6-byte frame. LargestTextAccepted carries a text of exactly 524288
// bytes over three calls. The oversized cases use 524289 and the largest 32-bit size; each is
// refused in the call that completes its header.
INSTANTIATE_TEST_SUITE_P(
   Splits,
   FramingTest,
   ::testing::Values(
      FramingCase{ "OneByteAtATime",
                   bytewise(frame("abc")),
                   { {}, {}, {}, {}, {}, {}, { "abc" } },
                   -1 },
      FramingCase{ "HeaderBytewiseThenText",
                   split(frame("hello"), { 1, 1, 1, 1 }),
                   { {}, {}, {}, {}, { "hello" } },
                   -1 },
      FramingCase{ "ThreeFramesInOneCall",
                   { frame("one") + frame("two") + frame("three") },
                   { { "one", "two", "three" } },
                   -1 },
      FramingCase{ "CallEndsInsideThirdText",
                   split(frame("one") + frame("two") + frame("three"), { 7 + 7 + 4 + 2 }),
                   { { "one", "two" }, { "three" } },
                   -1 },
      FramingCase{ "CallEndsInsideHeader",
                   split(frame("one") + frame("two"), { 7 + 2, 1 }),
                   { { "one" }, {}, { "two" } },
                   -1 },
      FramingCase{ "HeaderCompletesAtEndOfCall",
                   split(frame("text"), { 4 }),
                   { {}, { "text" } },
                   -1 },
      FramingCase{ "EmptyCallChangesNothing",
                   split(frame("ab"), { 0, 3, 0 }),
                   { {}, {}, {}, { "ab" } },
                   -1 },
      FramingCase{ "EmptyTextAtEndOfCall",
                   split(frame("x") + frame(""), { 9 }),
                   { { "x", "" } },
                   -1 },
      FramingCase{ "TwoEmptyTextsInARow",
                   { frame("") + frame("") },
                   { { "", "" } },
                   -1 },
      FramingCase{ "EmptyTextHeaderSplit",
                   split(frame("") + frame("z"), { 3, 1 }),
                   { {}, { "" }, { "z" } },
                   -1 },
      FramingCase{ "BinaryTextKept",
                   split(frame(kBinary), { 6 }),
                   { {}, { kBinary } },
                   -1 },
      FramingCase{ "LargestTextAccepted",
                   split(frame(longText(524288)) + frame("next"), { 1000, 300000 }),
                   { {}, {}, { longText(524288), "next" } },
                   -1 },
      FramingCase{ "OversizedRefusedAfterEarlierText",
                   { frame("before") + header(524289) + "ignored" },
                   { { "before" } },
                   0 },
      FramingCase{ "OversizedHeaderSplit",
                   split(header(0xFFFFFFFF), { 2 }),
                   { {}, {} },
                   1 }),
   [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

// 524289 is one more than the limit, and the four header bytes alone are enough to refuse it
// before any text arrives.
TEST(FramingErrorTest, SizeErrorNamesSizeAndLimit)
{
   PluginMessageHandler handler;
   const std::string bytes = header(524289);
   std::vector<std::string> texts;
   core::Error error = handler.handleBytes(bytes.data(), bytes.size(), &texts);
   ASSERT_TRUE(error);
   EXPECT_EQ("Received message with size 524289 which is greater than maximum allowed message size 524288",
             error.getProperty("description"));
   // Only the function part of the recorded location is checked.
   EXPECT_NE(std::string::npos, error.location().function().find("handleBytes"));
}

TEST(FormatMessageTest, PrefixesBigEndianLength)
{
   EXPECT_EQ(std::string("\0\0\0\0", 4), PluginMessageHandler::formatMessage(""));
   EXPECT_EQ(std::string("\0\0\0\3abc", 7), PluginMessageHandler::formatMessage("abc"));

   const std::string framed = PluginMessageHandler::formatMessage(std::string(300, 'q'));
   ASSERT_EQ(304u, framed.size());
   // 300 is 0x12c, so the header is 0, 0, 1, 0x2c.
   EXPECT_EQ(std::string("\0\0\x01\x2c", 4), framed.substr(0, 4));

   // A length whose four bytes all differ shows each header byte in its place; the text is
   // 16909060 bytes long.
   const std::string large = PluginMessageHandler::formatMessage(std::string(0x01020304, 'q'));
   EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), large.substr(0, 4));
}

TEST(FormatMessageTest, ObjectIsFramedAsItsCompactText)
{
   core::json::Object nested;
   nested["list"] = core::json::Array{core::json::Value(1), core::json::Value("two\n"), core::json::Value()};
   core::json::Object escaped;
   escaped["k\"ey"] = core::json::Value(std::string("\0\x1f\\", 3));
   escaped["u"] = core::json::Value(static_cast<uint64_t>(18446744073709551615ULL));
   core::json::Object large;
   large["text"] = core::json::Value(std::string(70000, 'x'));

   // The large object writes a text over 70000 bytes, past 65535, so its header also uses the
   // third byte.
   for (const core::json::Object& object : {core::json::Object(), nested, escaped, large})
   {
      // Whatever the string held before is replaced.
      std::string framed = "left over";
      ASSERT_TRUE(PluginMessageHandler::formatMessage(object, &framed));
      EXPECT_EQ(PluginMessageHandler::formatMessage(core::json::write(core::json::Value(object))), framed);
   }
}

TEST(FormatMessageTest, RoundTripsThroughReader)
{
   const Texts texts = { "", "{\"a\":1}", kBinary, longText(70000) };
   std::string stream;
   for (const std::string& text : texts)
      stream += PluginMessageHandler::formatMessage(text);

   PluginMessageHandler handler;
   Texts read;
   // Chunks of 1000 bytes cut through headers and texts at places unrelated to frame ends; the
   // last chunk is whatever remains.
   for (size_t pos = 0; pos < stream.size(); pos += 1000)
   {
      const size_t size = std::min<size_t>(1000, stream.size() - pos);
      ASSERT_FALSE(handler.handleBytes(stream.data() + pos, size, &read));
   }
   EXPECT_EQ(texts, read);
}

} // namespace
} // namespace plugins
} // namespace vorlent
} // namespace quarvel
