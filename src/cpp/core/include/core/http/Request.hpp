// An HTTP request: method, target, and the lazily parsed query, form and cookie tables.
#ifndef CORE_HTTP_REQUEST_HPP
#define CORE_HTTP_REQUEST_HPP

#include <iosfwd>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/Error.hpp>
#include <core/http/File.hpp>
#include <core/http/Message.hpp>
#include <core/http/Util.hpp>

namespace quarvel {
namespace core {
namespace http {

class Request : public Message
{
public:
   Request();
   virtual ~Request();

   const std::string& method() const { return method_; }
   void setMethod(const std::string& method) { method_ = method; }

   const std::string& uri() const { return uri_; }
   void setUri(const std::string& uri) { uri_ = uri; }

   // Stores the body and sets Content-Length to its length.
   void setBody(const std::string& body);

   // Success unless the method, the target or a header holds a CR or an LF, which would let the
   // text split the request on the wire (error 22, naming the part but never its value).
   Error checkLineBreaks() const;

   std::string absoluteUri() const;
   std::string path() const;
   std::string queryString() const;

   bool acceptsContentType(const std::string& contentType) const;
   bool acceptsEncoding(const std::string& encoding) const;

   // Not-a-date-time when absent or unreadable.
   boost::posix_time::ptime ifModifiedSince() const;

   const NameValuePairs& queryParams() const;
   std::string queryParamValue(const std::string& name) const;

   const NameValuePairs& formFields() const;
   std::string formFieldValue(const std::string& name) const;
   const File& uploadedFile(const std::string& name) const;

   std::string cookieValue(const std::string& name) const;
   std::string cookieValueFromHeader(const std::string& headerName) const;

   // Writes the label and the target to standard error.
   void debugPrintUri(const std::string& label) const;

protected:
   virtual void appendFirstLineBuffers(ConstBuffers* pBuffers);
   virtual void resetMembers();

private:
   void ensureFormFieldsParsed() const;
   void scanHeaderForCookie(const std::string& headerValue) const;

   std::string method_;
   std::string uri_;
   mutable bool cookiesParsed_;
   mutable NameValuePairs cookieTable_;
   mutable bool formFieldsParsed_;
   mutable NameValuePairs formFieldTable_;
   mutable UploadedFiles uploadedFiles_;
   File emptyFile_;
   mutable bool queryParamsParsed_;
   mutable NameValuePairs queryParamTable_;
};

// The request line and the text form of the message (credentials redacted); for logs.
std::ostream& operator<<(std::ostream& os, const Request& request);

namespace util {

// Reads a multipart/form-data body into its plain fields and its uploaded files.
void parseMultipartForm(const std::string& contentType,
                        const std::string& body,
                        NameValuePairs* pFields,
                        UploadedFiles* pFiles);

} // namespace util

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_REQUEST_HPP
