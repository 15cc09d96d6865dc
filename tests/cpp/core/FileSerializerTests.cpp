/*
 * Exercises the FileSerializer functions on files written into a fresh TempDir per test. Covered
 * are ranged and whole-file reads, writes with line-ending conversion or append, quoted key=value
 * map files, line vectors, and the callback-driven readCollectionFromFile. Also tested are
 * stripBOM, the CRC-32 hash helpers and line-ending detection. Each failure case checks the
 * returned Error code and, where set, its "path" property.
 */
#include <core/FileSerializer.hpp>

#include <gtest/gtest.h>

#include "FileTestSupport.hpp"

namespace quarvel {
namespace core {
namespace {

using file_test::LogCapture;
using file_test::readFile;
using file_test::TempDir;
using file_test::writeFile;

class FileSerializerTest : public ::testing::Test
{
protected:
   // Writes the content, overwriting any earlier file of that name, so a loop reusing "f" starts
   // each case from known bytes.
   FilePath file(const std::string& name, const std::string& content)
   {
      writeFile(dir_.at(name), content);
      return FilePath(dir_.at(name));
   }

   TempDir dir_;
};

struct RangeCase
{
   const char* content;
   int startLine;
   int endLine;
   int startCharacter;
   int endCharacter;
   const char* expected;
};

TEST_F(FileSerializerTest, ReadStringFromFile)
{
   const RangeCase cases[] = {
      // Whole files, line endings untouched.
      {"a\r\nb\n", 0, 0, 0, 0, "a\r\nb\n"},
      {"", 0, 0, 0, 0, ""},
      {"abc\ndef\n", 2, 2, 0, 0, "abc\ndef\n"},  // start not below end: the whole file
      // Ranges.
      {"abc\ndefgh\nijkl\nmn\n", 2, 3, 3, 2, "fgh\nij"},
      {"a\nb\n", 1, 5, 0, 0, "a\nb\n\n"},
      {"abc\ndef\nghi", 1, 3, 1, -1, "abc\ndef\nghi"},
      {"abc\ndef\n", 1, 2, 10, 0, "\n"},  // start line shorter than the skip, end line cut to nothing
      {"abc\ndef\n", 1, 2, 2, 1, "bc\nd"},
   };
   for (const RangeCase& c : cases)
   {
      SCOPED_TRACE(std::string(c.content) + " " + std::to_string(c.startLine) + "-" + std::to_string(c.endLine));
      // Preset so success shows a replaced value and failure (below) shows the output left alone.
      std::string content = "untouched";
      ASSERT_FALSE(readStringFromFile(file("f", c.content), &content, string_utils::LineEndingUnchanged, c.startLine,
                                      c.endLine, c.startCharacter, c.endCharacter));
      EXPECT_EQ(c.expected, content);
   }

   std::string content = "untouched";
   Error error = readStringFromFile(FilePath(dir_.at("missing")), &content);
   ASSERT_TRUE(error);
   EXPECT_EQ(2, error.code().value());
   EXPECT_EQ(dir_.at("missing"), error.getProperty("path"));
   EXPECT_EQ("untouched", content);
}

TEST_F(FileSerializerTest, WriteStringToFile)
{
   FilePath target(dir_.at("out"));
   // LineEndingCrLf turns each "\n" into "\r\n"; passing false next appends, and the default call
   // truncates.
   ASSERT_FALSE(writeStringToFile(target, "a\nb", string_utils::LineEndingCrLf));
   EXPECT_EQ("a\r\nb", readFile(target.absolutePath()));
   ASSERT_FALSE(writeStringToFile(target, "c", string_utils::LineEndingUnchanged, false));
   EXPECT_EQ("a\r\nbc", readFile(target.absolutePath()));
   ASSERT_FALSE(writeStringToFile(target, "new"));
   EXPECT_EQ("new", readFile(target.absolutePath()));

   Error error = writeStringToFile(FilePath(dir_.at("missing/out")), "x");
   ASSERT_TRUE(error);
   EXPECT_EQ(2, error.code().value());
}

TEST_F(FileSerializerTest, StringMapsRoundTripOneLinePerEntry)
{
   std::map<std::string, std::string> map{{"b", "quote \" backslash \\ newline \n end"}, {"a", "plain"}};
   FilePath target(dir_.at("map"));
   ASSERT_FALSE(writeStringMapToFile(target, map));
   // Entries come out in std::map key order, one per line. Values are quoted, with quote,
   // backslash and newline escaped, so the file reads back into an equal map.
   EXPECT_EQ("a=\"plain\"\nb=\"quote \\\" backslash \\\\ newline \\n end\"\n", readFile(target.absolutePath()));

   std::map<std::string, std::string> read;
   ASSERT_FALSE(readStringMapFromFile(target, &read));
   EXPECT_EQ(map, read);
}

TEST_F(FileSerializerTest, ReadStringMapLines)
{
   FilePath source = file("map",
                          "  name  =  \"v\"  \n"
                          "unquoted =  raw value \n"
                          "two=a=b\n"
                          "no equals sign\n"
                          "\n"
                          "name=\"second\"\n"
                          "last=\"no line feed\"");
   std::map<std::string, std::string> read{{"kept", "before"}};
   // Spaces around key and value are trimmed and quotes removed, and the split is at the first
   // "=". Lines without "=" are skipped, existing entries stay, and a repeated key keeps its first
   // value. The final line, which has no line feed, is not read.
   ASSERT_FALSE(readStringMapFromFile(source, &read));
   EXPECT_EQ((std::map<std::string, std::string>{
                {"kept", "before"}, {"name", "v"}, {"unquoted", "raw value"}, {"two", "a=b"}}),
             read);
}

TEST_F(FileSerializerTest, StringVectors)
{
   FilePath source = file("vector", "a\r\n\r\n  b  \r\n");
   std::vector<std::string> untrimmed;
   // Without trimming, lines split only at "\n", so each keeps its "\r", blank lines included.
   ASSERT_FALSE(readStringVectorFromFile(source, &untrimmed, false));
   EXPECT_EQ((std::vector<std::string>{"a\r", "\r", "  b  \r"}), untrimmed);

   std::vector<std::string> trimmed{"z"};
   ASSERT_FALSE(readStringVectorFromFile(source, &trimmed, true));
   // Trimming strips the "\r" and drops the blank line. The earlier "z" is kept and is expected
   // after the lines read.
   EXPECT_EQ((std::vector<std::string>{"a", "b", "z"}), trimmed);

   FilePath target(dir_.at("written"));
   ASSERT_FALSE(writeStringVectorToFile(target, {"x", "y"}));
   EXPECT_EQ("x\ny\n", readFile(target.absolutePath()));
   // Every element is followed by "\n", and an empty vector truncates the file to nothing.
   ASSERT_FALSE(writeStringVectorToFile(target, {}));
   EXPECT_EQ("", readFile(target.absolutePath()));
}

TEST_F(FileSerializerTest, ReadCollectionStopsWhenAsked)
{
   FilePath source = file("lines", "a\nskip\nb\nstop\nc\n");
   std::vector<std::string> read;
   // Skip drops the line, Stop ends reading and drops that line and every later one, and Keep
   // stores the value the callback wrote.
   ASSERT_FALSE(readCollectionFromFile<std::vector<std::string>>(
      source, &read,
      [](const std::string& line, std::string* pValue) {
         if (line == "skip")
            return ReadCollectionSkipLine;
         if (line == "stop")
            return ReadCollectionStop;
         *pValue = line;
         return ReadCollectionKeepLine;
      },
      true));
   EXPECT_EQ((std::vector<std::string>{"a", "b"}), read);

   // An empty parser is a failure as soon as a line reaches it.
   Error error = readCollectionFromFile<std::vector<std::string>>(source, &read, nullptr, true);
   ASSERT_TRUE(error);
   EXPECT_EQ(5, error.code().value());
   EXPECT_EQ(source.absolutePath(), error.getProperty("path"));
}

TEST(FileSerializerText, StripBOM)
{
   // Three leading byte marks are recognised, and only one is removed per call.
   const std::pair<std::string, std::string> stripped[] = {
      {"\xEF\xBB\xBFx", "x"}, {"\xFF\xFEx", "x"}, {"\xFE\xFFx", "x"}, {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
   };
   for (const auto& c : stripped)
   {
      std::string text = c.first;
      EXPECT_TRUE(stripBOM(&text));
      EXPECT_EQ(c.second, text);
   }
   // An empty text, a plain text and a prefix shorter than a full mark all return false and stay
   // unchanged.
   for (const std::string original : {"", "x", "\xEF\xBB"})
   {
      std::string text = original;
      EXPECT_FALSE(stripBOM(&text));
      EXPECT_EQ(original, text);
   }
}

TEST(FileSerializerText, Crc32)
{
   // The same checksum in two forms: decimal 3421780262 is hex CBF43926, and the hex form is upper
   // case.
   EXPECT_EQ("3421780262", hash::crc32Hash("123456789"));
   EXPECT_EQ("CBF43926", hash::crc32HexHash("123456789"));
   EXPECT_EQ("0", hash::crc32Hash(""));
   EXPECT_EQ("0", hash::crc32HexHash(""));
   // A NUL byte counts, and small values have no leading zeros.
   EXPECT_NE(hash::crc32Hash("a"), hash::crc32Hash(std::string("a\0", 2)));
   EXPECT_EQ("D202EF8D", hash::crc32HexHash(std::string(1, '\0')));
}

TEST_F(FileSerializerTest, DetectLineEndings)
{
   const struct
   {
      const char* content;
      bool found;
      string_utils::LineEnding type;
   } cases[] = {
      {"a\rb\r\n", true, string_utils::LineEndingCrLf},
      {"a\nb\r\n", true, string_utils::LineEndingLf},
      {"x\r", false, string_utils::LineEndingUnchanged},
      {"", false, string_utils::LineEndingUnchanged},
   };
   LogCapture capture;
   for (const auto& c : cases)
   {
      string_utils::LineEnding type = string_utils::LineEndingUnchanged;
      EXPECT_EQ(c.found, string_utils::detectLineEndings(file("f", c.content), &type)) << c.content;
      EXPECT_EQ(c.type, type) << c.content;
   }
   string_utils::LineEnding type = string_utils::LineEndingUnchanged;
   // A missing file also returns false, and no log entry is written.
   EXPECT_FALSE(string_utils::detectLineEndings(FilePath(dir_.at("missing")), &type));
   EXPECT_TRUE(capture.entries().empty());
}

}  // namespace
}  // namespace core
}  // namespace quarvel
