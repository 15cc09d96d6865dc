// The status-line, header and chunked-body parsers on their own.
#include <ostream>

#include <gtest/gtest.h>

#include <core/http/ChunkParser.hpp>
#include <core/http/ResponseParser.hpp>

namespace quarvel {
namespace core {
namespace http {
namespace {

// Writing through an ostream puts the bytes where the parsers read them, as a socket read would.
void fill(boost::asio::streambuf* pBuffer, const std::string& bytes)
{
   std::ostream out(pBuffer);
   out << bytes;
}

TEST(HttpResponseParserTest, StatusLines)
{
   struct Case
   {
      std::string line;
      int error;
      std::string description;
      int code;
      std::string message;
      int major;
      int minor;
   };
   // Leading blanks and tabs are allowed, trailing blanks are cut from the message, and a colon
   // may appear in it; the version takes one digit on each side of the dot, and a missing or
   // overlong code fails with no description.
   const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n", 0, "", 200, "OK", 1, 1},
      {"HTTP/1.0 404 Not Found  \r\n", 0, "", 404, "Not Found", 1, 0},
      {"  HTTP/1.1\t204 \r\n", 0, "", 204, "", 1, 1},
      {"HTTP/1.1 500 Internal: Error\r\n", 0, "", 500, "Internal: Error", 1, 1},
      {"HTTP/2 200 OK\r\n", 71, "Bad http version: HTTP/2", 200, "OK", 1, 1},
      {"HTTP/1.10 200 OK\r\n", 71, "Bad http version: HTTP/1.10", 200, "OK", 1, 1},
      {"HTTP/1.1 OK\r\n", 71, "", 200, "", 1, 1},
      {"HTTP/1.1 99999999999 OK\r\n", 71, "", 200, "", 1, 1},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.line);
      boost::asio::streambuf buffer;
      // Appending "Next: 1\r\n" (9 bytes) shows the parser stops at the end of the status line.
      fill(&buffer, c.line + "Next: 1\r\n");
      Response response;
      Error error = ResponseParser::parseStatusLine(&buffer, &response);
      EXPECT_EQ(c.error, error.code().value());
      EXPECT_EQ(c.description, error.getProperty("description"));
      // Every failing row still expects 200, whether or not its line holds that code.
      EXPECT_EQ(c.code, response.statusCode());
      if (!error)
      {
         EXPECT_EQ(c.message, response.statusMessage());
         EXPECT_EQ(c.major, response.httpVersionMajor());
         EXPECT_EQ(c.minor, response.httpVersionMinor());
         // the status line is consumed, nothing more
         EXPECT_EQ(9u, buffer.size());
      }
   }

   boost::asio::streambuf buffer;
   fill(&buffer, "HTTP/1.x 200 OK\r\n");
   Response response;
   // A non-digit minor version ends in an exception, not a returned Error.
   EXPECT_THROW(ResponseParser::parseStatusLine(&buffer, &response), std::exception);
}

TEST(HttpResponseParserTest, HeadersAndBody)
{
   boost::asio::streambuf buffer;
   fill(&buffer, "A: 1\r\nSet-Cookie: x\r\nbroken\r\nSet-Cookie: y\r\n\r\nbody\r\n\r\nmore");
   Response response;
   // The line without a separator is skipped, both Set-Cookie headers stay in order, and the blank
   // line ends the headers with the body left in the buffer.
   ResponseParser::parseHeaders(&buffer, &response);
   ASSERT_EQ(3u, response.headers().size());
   EXPECT_EQ("y", response.headers()[2].value);

   // appendToBody moves every remaining byte into the body and empties the buffer; a second call
   // on the empty buffer adds nothing.
   ResponseParser::appendToBody(&buffer, &response);
   EXPECT_EQ("body\r\n\r\nmore", response.body());
   EXPECT_EQ(0u, buffer.size());
   ResponseParser::appendToBody(&buffer, &response);
   EXPECT_EQ("body\r\n\r\nmore", response.body());
}

struct ChunkResult
{
   std::vector<std::string> chunks;
   bool ended = false;
   // the position after which parse first reported the end
   std::size_t endedAt = 0;
   bool malformed = false;
};

// Feeds one parser the stream split at the given ascending cuts plus the end; a cut at 0 or at the
// size yields an empty piece, and pieces after the end are still passed in.
ChunkResult parseInPieces(const std::string& stream, const std::vector<std::size_t>& cuts)
{
   ChunkParser parser;
   ChunkResult result;
   std::size_t start = 0;
   std::vector<std::size_t> ends = cuts;
   ends.push_back(stream.size());
   for (std::size_t end : ends)
   {
      if (parser.parse(stream.data() + start, end - start, &result.chunks) && !result.ended)
      {
         result.ended = true;
         result.endedAt = end;
      }
      start = end;
   }
   // Malformed is read from the parser's final state, after every piece.
   result.malformed = parser.state() == ChunkParser::Malformed;
   return result;
}

TEST(HttpChunkParserTest, Streams)
{
   struct Case
   {
      const char* name;
      std::string stream;
      std::vector<std::string> chunks;
      bool ended;
      // ended at a byte that breaks the framing, not at the last chunk
      bool malformed;
   };
   // A size line needs a hex digit; blanks before it and an extension after ';' are allowed, and
   // the last chunk ends the stream without the blank line or trailers.
   const std::vector<Case> cases = {
      {"two chunks and the last", "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", {"Wiki", "pedia"}, true, false},
      {"extension and upper-case size", "1A;name=\"v\"\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       {"abcdefghijklmnopqrstuvwxyz"}, true, false},
      {"blanks before the size", " \t5\r\nhello\r\n 0\r\n", {"hello"}, true, false},
      {"data holding line ends", "6\r\na\r\nb\r\n\r\n0\r\n", {"a\r\nb\r\n"}, true, false},
      {"cut inside a chunk", "4\r\nWiki\r\n8\r\nabc", {"Wiki"}, false, false},
      {"LF inside a size line", "4\r\nWiki\r\n5\npedia\r\n", {"Wiki"}, true, true},
      {"size line CR without LF", "4\rXWiki", {}, true, true},
      // a size line needs a digit: an empty or garbled one is no last chunk
      {"no digits", ";ext\r\nmore", {}, true, true},
      {"empty size line after a chunk", "4\r\nWiki\r\n\r\nmore", {"Wiki"}, true, true},
      {"blanks alone", "4\r\nWiki\r\n  \r\n", {"Wiki"}, true, true},
      {"size too large", "10000000000000000\r\nx", {}, true, true},
      // a peer announcing a chunk larger than any the cluster sends would have it buffered whole
      {"largest accepted size", "4000000\r\nabc", {}, false, false},
      {"beyond the largest accepted size", "4000001\r\nabc", {}, true, true},
      {"largest number", "ffffffffffffffff\r\nabc", {}, true, true},
      {"trailers are not read", "0\r\nTrailer: x\r\n\r\n", {}, true, false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ChunkResult whole = parseInPieces(c.stream, {});
      EXPECT_EQ(c.chunks, whole.chunks);
      EXPECT_EQ(c.ended, whole.ended);
      EXPECT_EQ(c.malformed, whole.malformed);

      // cut at every byte boundary, and into single bytes: the same chunks and the same end
      for (std::size_t cut = 0; cut <= c.stream.size(); ++cut)
      {
         // Cuts at 0 and at the size also check that an empty piece changes nothing.
         ChunkResult split = parseInPieces(c.stream, {cut});
         EXPECT_EQ(c.chunks, split.chunks) << "cut at " << cut;
         EXPECT_EQ(c.ended, split.ended) << "cut at " << cut;
         EXPECT_EQ(c.malformed, split.malformed) << "cut at " << cut;
      }
      std::vector<std::size_t> everyByte;
      for (std::size_t cut = 1; cut < c.stream.size(); ++cut)
         everyByte.push_back(cut);
      ChunkResult bytes = parseInPieces(c.stream, everyByte);
      EXPECT_EQ(c.chunks, bytes.chunks);
      EXPECT_EQ(c.ended, bytes.ended);
      EXPECT_EQ(c.malformed, bytes.malformed);
   }
}

TEST(HttpChunkParserTest, EndIsReportedAsSoonAsItIsKnown)
{
   // the end is known at the CR of the last size line; bytes after it are never looked at
   const std::string stream = "4\r\nWiki\r\n0\r";
   // Cutting before the final CR means the end is seen only with the last piece, so endedAt equals
   // the stream size.
   ChunkResult result = parseInPieces(stream, {stream.size() - 1});
   EXPECT_TRUE(result.ended);
   EXPECT_EQ(stream.size(), result.endedAt);

   ChunkParser parser;
   std::vector<std::string> chunks;
   EXPECT_TRUE(parser.parse(stream.data(), stream.size(), &chunks));
   // Once ended, parse keeps returning true and ignores more input, so the later chunk is never
   // added.
   EXPECT_TRUE(parser.parse("5\r\nhello\r\n", 10, &chunks));
   EXPECT_EQ(1u, chunks.size());
}

} // anonymous namespace
} // namespace http
} // namespace core
} // namespace quarvel
