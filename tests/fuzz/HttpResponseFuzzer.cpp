// Feeds arbitrary bytes to the response parsers as the HTTP client would: the status line, the
// header block, then the body through the chunk decoder in pieces. The decoder must give the
// same chunks and the same end (the last chunk, or a fault of the framing) however the bytes are cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/streambuf.hpp>

#include <core/http/ChunkParser.hpp>
#include <core/http/ResponseParser.hpp>

using namespace quarvel::core::http;

namespace {

struct Decoded
{
   std::vector<std::string> chunks;
   bool ended = false;
   ChunkParser::State state = ChunkParser::ReadingSizeLine;
};

Decoded decode(const char* data, std::size_t size, std::size_t piece)
{
   ChunkParser parser;
   Decoded decoded;
   for (std::size_t pos = 0; pos < size && !decoded.ended; pos += piece)
   {
      std::size_t count = size - pos < piece ? size - pos : piece;
      decoded.ended = parser.parse(data + pos, count, &decoded.chunks);
   }
   decoded.state = parser.state();
   return decoded;
}

} // anonymous namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
   if (size < 1)
      return 0;
   const std::size_t piece = static_cast<std::size_t>(data[0] % 16) + 1;
   const char* bytes = reinterpret_cast<const char*>(data + 1);
   const std::size_t length = size - 1;

   boost::asio::streambuf buffer;
   {
      std::ostream out(&buffer);
      out.write(bytes, static_cast<std::streamsize>(length));
   }

   Response response;
   try
   {
      ResponseParser::parseStatusLine(&buffer, &response);
   }
   catch (const std::exception&)
   {
      // a version digit that is no digit: the client's guard reports it as an error
   }
   ResponseParser::parseHeaders(&buffer, &response);
   response.statusMessage();
   response.contentLength();

   // the rest is the body, decoded whole and in pieces
   boost::asio::streambuf::const_buffers_type rest = buffer.data();
   const char* body = static_cast<const char*>(rest.data());
   Decoded whole = decode(body, rest.size(), rest.size() + 1);
   Decoded pieces = decode(body, rest.size(), piece);
   if (whole.chunks != pieces.chunks || whole.ended != pieces.ended || whole.state != pieces.state)
      std::abort();

   std::size_t total = 0;
   for (const std::string& chunk : whole.chunks)
      total += chunk.size();
   if (total > rest.size())
      std::abort();

   ResponseParser::appendToBody(&buffer, &response);
   return 0;
}
