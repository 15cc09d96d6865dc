#include <core/http/ResponseParser.hpp>

#include <algorithm>
#include <cstdint>
#include <istream>

#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>

#include <core/Log.hpp>

namespace quarvel {
namespace core {
namespace http {

namespace {

// The most body room taken at once for an announced length.
constexpr std::uint64_t kMaxBodyReserve = 256ULL * 1024 * 1024;

} // anonymous namespace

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
      return systemError(71, log::quoted("Bad http version: ", httpVersion), ERROR_LOCATION);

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

   // Room for the announced length at once, so that a large body is not copied through every
   // size on its way in; beyond the bound (or for a length that is not true) it grows as it comes.
   const std::uint64_t announced = pResponse->contentLength();
   if (announced > 0)
      pResponse->body_.reserve(static_cast<std::size_t>(std::min(announced, kMaxBodyReserve)));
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
