// The common part of HTTP requests and responses: version, ordered headers and body, and their
// serialisation into one list of buffers for a single gather write.
#ifndef CORE_HTTP_MESSAGE_HPP
#define CORE_HTTP_MESSAGE_HPP

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/noncopyable.hpp>

#include <core/http/Header.hpp>

namespace quarvel {
namespace core {
namespace http {

typedef std::vector<boost::asio::const_buffer> ConstBuffers;

class ResponseParser;

class Message : boost::noncopyable
{
public:
   Message();
   virtual ~Message();

   int httpVersionMajor() const { return httpVersionMajor_; }
   int httpVersionMinor() const { return httpVersionMinor_; }
   void setHttpVersion(int major, int minor);

   const Headers& headers() const { return headers_; }
   const std::string& body() const { return body_; }

   std::string headerValue(const std::string& name) const;
   bool containsHeader(const std::string& name) const;
   std::string contentType() const;

   // Appended at the end, without a check for duplicates.
   void addHeader(const Header& header);
   void addHeader(const std::string& name, const std::string& value);
   void addHeaders(const Headers& headers);

   // Overwrites the first header of that name in place (name text included), else appends.
   void setHeader(const std::string& name, const std::string& value);
   void setHeader(const Header& header);
   void setHeader(const std::string& name, int value);
   void setHeaderLine(const std::string& line);

   void setContentType(const std::string& type);
   // The length is written as unsigned decimal text, so bodies of 2 GiB and more are described
   // correctly.
   void setContentLength(std::uint64_t length);
   // 0 when the header is absent, empty or not a number.
   std::uint64_t contentLength() const;

   // Changes every header of that name; adds nothing when there is none.
   void replaceHeader(const std::string& name, const std::string& value);
   void removeHeader(const std::string& name);

   // Back to an empty 1.1 message.
   void reset();

   // The first line and the header block; the override header replaces any header of exactly
   // its name and goes last. The buffers point into this message and stay valid only while it
   // is neither changed nor destroyed.
   ConstBuffers headerBuffers(const Header& overrideHeader);
   // headerBuffers followed by the body.
   ConstBuffers toBuffers(const Header& overrideHeader);

protected:
   void appendSpaceBuffer(ConstBuffers* pBuffers) const;
   void appendHttpVersionBuffers(ConstBuffers* pBuffers);

   virtual void appendFirstLineBuffers(ConstBuffers* pBuffers) = 0;
   virtual void resetMembers() = 0;

   std::string body_;

private:
   friend class ResponseParser;
   template <typename> friend class AsyncClient;

   int httpVersionMajor_;
   int httpVersionMinor_;
   Headers headers_;
   Header overrideHeader_;
   std::string httpVersionText_;
};

// The headers (credentials redacted), a blank line and the body; for logs.
std::ostream& operator<<(std::ostream& os, const Message& message);

// The value that the text form of a message shows for a header: credentials are never written.
std::string loggableHeaderValue(const Header& header);

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_MESSAGE_HPP
