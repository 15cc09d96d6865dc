// Decoder of a chunked transfer-coded body, fed with the bytes as they arrive.
#ifndef CORE_HTTP_CHUNK_PARSER_HPP
#define CORE_HTTP_CHUNK_PARSER_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace quarvel {
namespace core {
namespace http {

class ChunkParser
{
public:
   enum State
   {
      Malformed = -1,
      ReadingSizeLine = 1,
      ExpectingSizeLineEnd = 2,
      ReadingData = 3,
      SkippingDataLineEnd = 4,
      LastChunkSeen = 5
   };

   ChunkParser();

   // Appends every chunk completed by the bytes to the vector. True once the stream has ended:
   // the size line of the last chunk has been read, or the stream is malformed (an LF inside a
   // size line, a size line whose CR no LF follows, a size line without digits, a size that does
   // not fit, a size above 64 MiB, a size line longer than 64 KiB): state() tells which. Trailer fields
   // are never read; a chunk extension after the size is ignored.
   bool parse(const char* data, std::size_t size, std::vector<std::string>* pChunks);

   State state() const { return state_; }

private:
   State state_;
   std::size_t chunkSize_;
   std::string sizeLine_;
   std::string chunk_;
};

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_CHUNK_PARSER_HPP
