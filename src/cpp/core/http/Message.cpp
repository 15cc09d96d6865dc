/*
 * Holds an HTTP message's version, ordered header list and body, and turns them into scatter
 * buffers for asio writes. Name lookups ignore case: setHeader changes the first match,
 * replaceHeader changes every match and removeHeader erases every match. The buffers point into
 * the message's own strings and into static constants, so the message must outlive the write and
 * stay unchanged until it completes. Subclasses supply the first line through
 * appendFirstLineBuffers and clear their own state in resetMembers.
 */
#include <core/http/Message.hpp>

#include <algorithm>
#include <ostream>

#include <core/SafeConvert.hpp>

namespace quarvel {
namespace core {
namespace http {

namespace {

// These are static arrays so buffers built from them stay valid after the call. Lengths are passed
// explicitly to leave out the terminating NUL.
const char Space[] = " ";
const char CrLf[] = "\r\n";
const char HeaderSeparator[] = ": ";

} // anonymous namespace

Message::Message() : httpVersionMajor_(1), httpVersionMinor_(1)
{
}

Message::~Message()
{
}

void Message::setHttpVersion(int major, int minor)
{
   httpVersionMajor_ = major;
   httpVersionMinor_ = minor;
}

std::string Message::headerValue(const std::string& name) const
{
   return http::headerValue(headers_, name);
}

bool Message::containsHeader(const std::string& name) const
{
   return http::containsHeader(headers_, name);
}

std::string Message::contentType() const
{
   return headerValue("Content-Type");
}

void Message::addHeader(const Header& header)
{
   headers_.push_back(header);
}

void Message::addHeader(const std::string& name, const std::string& value)
{
   addHeader(Header(name, value));
}

void Message::addHeaders(const Headers& headers)
{
   headers_.insert(headers_.end(), headers.begin(), headers.end());
}

void Message::setHeader(const std::string& name, const std::string& value)
{
   Headers::iterator it = std::find_if(headers_.begin(), headers_.end(), HeaderNamePredicate(name));
   if (it != headers_.end())
   {
      // The stored name takes the spelling given here, so "content-type" replaces "Content-Type".
      // Later duplicates are left as they are.
      it->name = name;
      it->value = value;
   }
   else
   {
      addHeader(name, value);
   }
}

void Message::setHeader(const Header& header)
{
   setHeader(header.name, header.value);
}

void Message::setHeader(const std::string& name, int value)
{
   setHeader(name, safe_convert::numberToString(value, true));
}

void Message::setHeaderLine(const std::string& line)
{
   Header header;
   if (parseHeader(line, &header))
      setHeader(header);
}

void Message::setContentType(const std::string& type)
{
   setHeader("Content-Type", type);
}

void Message::setContentLength(std::uint64_t length)
{
   setHeader("Content-Length", safe_convert::numberToString(static_cast<unsigned long>(length), true));
}

std::uint64_t Message::contentLength() const
{
   // The 0 is the fallback passed to stringTo for text that does not convert, such as the empty
   // value of a missing header.
   return safe_convert::stringTo<unsigned long>(headerValue("Content-Length"), 0UL);
}

void Message::replaceHeader(const std::string& name, const std::string& value)
{
   HeaderNamePredicate matches(name);
   for (Header& header : headers_)
   {
      if (matches(header))
      {
         header.name = name;
         header.value = value;
      }
   }
}

void Message::removeHeader(const std::string& name)
{
   headers_.erase(std::remove_if(headers_.begin(), headers_.end(), HeaderNamePredicate(name)),
                  headers_.end());
}

void Message::reset()
{
   httpVersionMajor_ = 1;
   httpVersionMinor_ = 1;
   httpVersionText_.clear();
   headers_.clear();
   body_.clear();
   resetMembers();
}

ConstBuffers Message::headerBuffers(const Header& overrideHeader)
{
   ConstBuffers buffers;
   appendFirstLineBuffers(&buffers);
   buffers.push_back(boost::asio::buffer(CrLf, 2));

   // The override is copied into a member because the buffers refer to its strings. A caller's
   // temporary would dangle once the write starts.
   overrideHeader_ = overrideHeader;

   for (const Header& header : headers_)
   {
      // This comparison is exact, unlike the lookups: a stored "content-length" is still written
      // alongside an override named "Content-Length".
      if (header.name == overrideHeader_.name)
         continue;
      buffers.push_back(boost::asio::buffer(header.name));
      buffers.push_back(boost::asio::buffer(HeaderSeparator, 2));
      buffers.push_back(boost::asio::buffer(header.value));
      buffers.push_back(boost::asio::buffer(CrLf, 2));
   }

   // An override with an empty name adds nothing, so a default Header writes the headers as
   // stored.
   if (!overrideHeader_.name.empty())
   {
      buffers.push_back(boost::asio::buffer(overrideHeader_.name));
      buffers.push_back(boost::asio::buffer(HeaderSeparator, 2));
      buffers.push_back(boost::asio::buffer(overrideHeader_.value));
      buffers.push_back(boost::asio::buffer(CrLf, 2));
   }

   buffers.push_back(boost::asio::buffer(CrLf, 2));
   return buffers;
}

ConstBuffers Message::toBuffers(const Header& overrideHeader)
{
   ConstBuffers buffers = headerBuffers(overrideHeader);
   buffers.push_back(boost::asio::buffer(body_));
   return buffers;
}

void Message::appendSpaceBuffer(ConstBuffers* pBuffers) const
{
   pBuffers->push_back(boost::asio::buffer(Space, 1));
}

void Message::appendHttpVersionBuffers(ConstBuffers* pBuffers)
{
   // The version is kept in a member for the same reason as overrideHeader_. Major 1 and minor 1
   // give "HTTP/1.1".
   httpVersionText_ = "HTTP/" + safe_convert::numberToString(httpVersionMajor_, true) + "." +
                      safe_convert::numberToString(httpVersionMinor_, true);
   pBuffers->push_back(boost::asio::buffer(httpVersionText_));
}

std::string loggableHeaderValue(const Header& header)
{
   // Credentials are masked so that a streamed message can go to logs. Both names match regardless
   // of case.
   if (HeaderNamePredicate("Authorization")(header) ||
       HeaderNamePredicate("Proxy-Authorization")(header))
      return "<redacted>";
   return header.value;
}

std::ostream& operator<<(std::ostream& os, const Message& message)
{
   for (const Header& header : message.headers())
      os << header.name << ": " << loggableHeaderValue(header) << std::endl;
   os << std::endl;
   os << message.body() << std::endl;
   return os;
}

} // namespace http
} // namespace core
} // namespace quarvel
