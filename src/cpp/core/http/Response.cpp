/*
 * Keeps a response's status code and message on top of the shared Message headers and writes the
 * status line. The message is filled lazily from a fixed table when empty, so an explicit message
 * set earlier wins and a code outside the table yields an empty message.
 */
#include <core/http/Response.hpp>

#include <ostream>

#include <core/SafeConvert.hpp>

namespace quarvel {
namespace core {
namespace http {

namespace {

// Returns an empty string for any code not listed, which leaves the status message blank.
const char* standardStatusMessage(int statusCode)
{
   switch (statusCode)
   {
      case 101: return "SwitchingProtocols";
      case 200: return "OK";
      case 201: return "Created";
      case 206: return "Partial Content";
      case 301: return "Moved Permanently";
      case 302: return "Moved Temporarily";
      case 303: return "See Other";
      case 304: return "Not Modified";
      case 310: return "Too Many Redirects";
      case 400: return "Bad Request";
      case 401: return "Unauthorized";
      case 403: return "Forbidden";
      case 404: return "Not Found";
      case 405: return "Method Not Allowed";
      case 416: return "Range Not Satisfyable";
      case 500: return "Internal Server Error";
      case 501: return "Not Implemented";
      case 502: return "Bad Gateway";
      case 503: return "Service Unavailable";
      case 504: return "Gateway Timeout";
      default: return "";
   }
}

} // anonymous namespace

// Starts as 200 so a response that never sets a code is written as a success.
Response::Response() : statusCode_(200)
{
}

Response::~Response()
{
}

void Response::ensureStatusMessage() const
{
   // Runs only while the message is empty; a message set explicitly, for example by the response
   // parser, is kept.
   if (statusMessage_.empty())
      statusMessage_ = standardStatusMessage(statusCode_);
}

const std::string& Response::statusMessage() const
{
   ensureStatusMessage();
   return statusMessage_;
}

void Response::appendFirstLineBuffers(ConstBuffers* pBuffers)
{
   // Stored in a member because the buffer below refers to its text, which must outlive the
   // asynchronous write.
   statusCodeText_ = safe_convert::numberToString(statusCode_, true);
   appendHttpVersionBuffers(pBuffers);
   appendSpaceBuffer(pBuffers);
   pBuffers->push_back(boost::asio::buffer(statusCodeText_));
   appendSpaceBuffer(pBuffers);
   ensureStatusMessage();
   pBuffers->push_back(boost::asio::buffer(statusMessage_));
}

// Returns to the constructor's 200 and empties both cached texts so the next status line is
// rebuilt.
void Response::resetMembers()
{
   statusCode_ = 200;
   statusMessage_.clear();
   statusCodeText_.clear();
}

std::string Response::contentEncoding() const
{
   return headerValue("Content-Encoding");
}

void Response::setContentEncoding(const std::string& encoding)
{
   setHeader("Content-Encoding", encoding);
}

std::ostream& operator<<(std::ostream& os, const Response& response)
{
   os << "HTTP/" << response.httpVersionMajor() << "." << response.httpVersionMinor() << " "
      << response.statusCode() << " " << response.statusMessage() << std::endl;
   os << static_cast<const Message&>(response);
   return os;
}

} // namespace http
} // namespace core
} // namespace quarvel
