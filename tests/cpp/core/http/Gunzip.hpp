// Inflates a gzip stream, so that the tests read what a compressed body holds.
#ifndef TESTS_CORE_HTTP_GUNZIP_HPP
#define TESTS_CORE_HTTP_GUNZIP_HPP

#include <string>

#include <zlib.h>

namespace quarvel {
namespace core {
namespace http {
namespace test {

// The text that the gzip stream holds, or "<not a complete gzip stream>".
inline std::string gunzip(const std::string& compressed)
{
   z_stream stream = {};
   inflateInit2(&stream, 15 + 16);
   stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
   stream.avail_in = static_cast<uInt>(compressed.size());
   std::string out;
   char buffer[4096];
   int result = Z_OK;
   while (result == Z_OK)
   {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof(buffer);
      result = inflate(&stream, Z_NO_FLUSH);
      out.append(buffer, sizeof(buffer) - stream.avail_out);
   }
   inflateEnd(&stream);
   return result == Z_STREAM_END ? out : "<not a complete gzip stream>";
}

} // namespace test
} // namespace http
} // namespace core
} // namespace quarvel

#endif
