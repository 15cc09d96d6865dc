#include <core/http/ResponseParser.hpp>

#include <istream>

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>

namespace quarvel {
namespace core {
namespace http {

Error ResponseParser::parseStatusLine(boost::asio::streambuf* pBuffer, Response* pResponse)
{
   std::istream is(pBuffer);

   std::string httpVersion;
   is >> httpVersion;
   int statusCode = 0;
   if (is)
   {
      is >> statusCode;
      if (is)
         pResponse->setStatusCode(statusCode);
   }
   if (!is)
      return systemError(71, ERROR_LOCATION);

   std::string statusMessage;
   std::getline(is, statusMessage);
   pResponse->setStatusMessage(boost::algorithm::trim_copy(statusMessage));

   if (httpVersion.size() != 8 || httpVersion.compare(0, 5, "HTTP/") != 0)
      return systemError(71, "Bad http version: " + httpVersion, ERROR_LOCATION);

   int major = boost::lexical_cast<int>(httpVersion.substr(5, 1));
   int minor = boost::lexical_cast<int>(httpVersion.substr(7, 1));
   pResponse->setHttpVersion(major, minor);
   return Success();
}

void ResponseParser::parseHeaders(boost::asio::streambuf* pBuffer, Response* pResponse)
{
   std::istream is(pBuffer);
   Headers headers;
   http::parseHeaders(is, &headers);
   for (const Header& header : headers)
      pResponse->addHeader(header);
}

void ResponseParser::appendToBody(boost::asio::streambuf* pBuffer, Response* pResponse)
{
   if (pBuffer->size() == 0)
      return;
   boost::asio::streambuf::const_buffers_type data = pBuffer->data();
   appendToBody(static_cast<const char*>(data.data()), data.size(), pResponse);
   pBuffer->consume(data.size());
}

void ResponseParser::appendToBody(const char* data, std::size_t size, Response* pResponse)
{
   pResponse->body_.append(data, size);
}

} // namespace http
} // namespace core
} // namespace quarvel
