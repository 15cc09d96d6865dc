// An HTTP response: status code, reason phrase, and the server-side body setters (error pages,
// redirects, caching headers, gzip bodies, byte ranges, entity tags and cookies).
#ifndef CORE_HTTP_RESPONSE_HPP
#define CORE_HTTP_RESPONSE_HPP

#include <ctime>
#include <iosfwd>
#include <string>

#include <boost/function.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/http/Message.hpp>
#include <core/http/Request.hpp>

namespace quarvel {
namespace core {
namespace http {

class Cookie;

// The output filter of the body setters: it leaves the bytes as they are.
struct NullOutputFilter
{
};

class Response : public Message
{
public:
   typedef boost::function<void(const Request&, Response*)> NotFoundResponder;

   Response();
   virtual ~Response();

   int statusCode() const { return statusCode_; }
   void setStatusCode(int statusCode) { statusCode_ = statusCode; }

   // The reason phrase; when none was set, the standard phrase of the code (empty for codes
   // without one).
   const std::string& statusMessage() const;
   void setStatusMessage(const std::string& statusMessage) { statusMessage_ = statusMessage; }

   void setNotFoundResponder(const NotFoundResponder& responder) { notFoundResponder_ = responder; }

   std::string contentEncoding() const;
   void setContentEncoding(const std::string& encoding);

   void setNoCacheHeaders();
   void removeCachingHeaders();
   void setCacheWithRevalidationHeaders();
   void setCacheForeverHeaders(bool publicAccessiblity = true);
   void setPrivateCacheForeverHeaders();
   void setFrameOptionHeaders(const std::string& options);
   void setBrowserCompatible(const Request& request);
   void addCookie(const Cookie& cookie);

   void setError(int statusCode, const std::string& message);
   void setError(const Error& error);
   void setNotFoundError(const std::string& uri, const Request& request);
   void setNotFoundError(const Request& request);
   void setMovedPermanently(const Request& request, const std::string& location);
   void setMovedTemporarily(const Request& request, const std::string& location);

   void setBodyUnencoded(const std::string& body);

   // The body, gzip-compressed when Content-Encoding is "gzip", with its Content-Length.
   Error setBody(const std::string& content);
   Error setBody(std::istream& is,
                 const NullOutputFilter& filter,
                 std::streamsize bufferSize = 128,
                 bool padding = false);
   Error setBody(const FilePath& filePath,
                 const NullOutputFilter& filter,
                 std::streamsize bufferSize = 128,
                 bool padding = false);

   void setDynamicHtml(const std::string& html, const Request& request);

   void setFile(const FilePath& filePath,
                const Request& request,
                const NullOutputFilter& filter = NullOutputFilter());
   void setCacheableFile(const FilePath& filePath,
                         const Request& request,
                         const NullOutputFilter& filter = NullOutputFilter());
   // As above, for a file already open: its bytes come from the stream, its content type from the
   // path's extension and its Last-Modified from the given modification time.
   void setCacheableFile(const FilePath& filePath,
                         std::istream& content,
                         std::time_t lastWriteTime,
                         const Request& request,
                         const NullOutputFilter& filter = NullOutputFilter());
   Error setCacheableBody(const std::string& content,
                          const Request& request,
                          const NullOutputFilter& filter = NullOutputFilter());
   Error setCacheableBody(const FilePath& filePath,
                          const Request& request,
                          const NullOutputFilter& filter = NullOutputFilter());

   // Answers the Range header of the request: 206 with the selected bytes, or 416 when the
   // range is missing, malformed or cannot be satisfied.
   void setRangeableFile(const std::string& contents,
                         const std::string& contentType,
                         const Request& request);
   void setRangeableFile(const FilePath& filePath, const Request& request);

   // The CRC-32 of the content as decimal text, without quotes.
   static std::string eTagForContent(const std::string& content);

protected:
   virtual void appendFirstLineBuffers(ConstBuffers* pBuffers);
   virtual void resetMembers();

private:
   void ensureStatusMessage() const;
   void setFileBody(const FilePath& filePath,
                    std::istream& content,
                    const Request& request,
                    const NullOutputFilter& filter);
   void setMoved(int statusCode, const Request& request, const std::string& location);

   int statusCode_;
   mutable std::string statusMessage_;
   std::string statusCodeText_;
   NotFoundResponder notFoundResponder_;
};

// The status line and the text form of the message (credentials redacted); for logs.
std::ostream& operator<<(std::ostream& os, const Response& response);

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_RESPONSE_HPP
