// Reads the status line, the header block and body bytes of a response out of a receive buffer.
#ifndef CORE_HTTP_RESPONSE_PARSER_HPP
#define CORE_HTTP_RESPONSE_PARSER_HPP

#include <boost/asio/streambuf.hpp>

#include <core/Error.hpp>
#include <core/http/Response.hpp>

namespace quarvel {
namespace core {
namespace http {

class ResponseParser
{
public:
   // Consumes the status line. Error 71 when the version or the code cannot be read, or when the
   // version is not "HTTP/x.y"; a version digit that is no digit throws the conversion's
   // exception, which the caller's guard reports.
   static Error parseStatusLine(boost::asio::streambuf* pBuffer, Response* pResponse);

   // Consumes the header block up to the empty line and adds each header in order.
   static void parseHeaders(boost::asio::streambuf* pBuffer, Response* pResponse);

   // Moves every unconsumed byte into the body.
   static void appendToBody(boost::asio::streambuf* pBuffer, Response* pResponse);

   // Appends bytes to the body of a response being received.
   static void appendToBody(const char* data, std::size_t size, Response* pResponse);
};

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_RESPONSE_PARSER_HPP
