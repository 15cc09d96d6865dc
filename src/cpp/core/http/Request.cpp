/*
 * Holds an HTTP request's method, target and body on top of the shared Message headers, and
 * answers questions about it: path and query split, absolute URL, accepted types and encodings,
 * conditional date, query parameters, form fields, uploaded files and cookies. Query parameters,
 * form fields with their uploads, and cookies are each parsed on first access into a member table
 * guarded by its own parsed flag. resetMembers clears tables and flags together, so a reused
 * object parses afresh. appendFirstLineBuffers emits the request line as buffers over the members,
 * and parseMultipartForm splits a multipart body into fields and files for ensureFormFieldsParsed.
 */
#include <core/http/Request.hpp>

#include <iostream>
#include <sstream>

#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <core/Log.hpp>
#include <core/RegexUtils.hpp>
#include <core/SafeConvert.hpp>

namespace quarvel {
namespace core {
namespace http {

namespace {

bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b)
{
   // Builds a throwaway header named b with an empty value and lets the header-name predicate for
   // a decide the match, so comparison follows whatever rule header lookups use.
   return HeaderNamePredicate(a)(Header(b, std::string()));
}

} // anonymous namespace

Request::Request()
   : cookiesParsed_(false), formFieldsParsed_(false), queryParamsParsed_(false)
{
}

Request::~Request()
{
}

void Request::setBody(const std::string& body)
{
   body_ = body;
   // Keeps Content-Length in step with the stored body so the written message announces the exact
   // byte count.
   setContentLength(body_.size());
}

Error Request::checkLineBreaks() const
{
   if (containsLineBreak(method_))
      return systemError(22, "Line break in the request method", ERROR_LOCATION);
   if (containsLineBreak(uri_))
      return systemError(22, "Line break in the request target", ERROR_LOCATION);
   // Checks every header in order and stops at the first offending name or value, so the error
   // names at most one header.
   for (const Header& header : headers())
   {
      if (containsLineBreak(header.name))
         return systemError(22, "Line break in a request header name", ERROR_LOCATION);
      if (containsLineBreak(header.value))
         return systemError(22, "Line break in the value of request header " + header.name,
                            ERROR_LOCATION);
   }
   return Success();
}

void Request::appendFirstLineBuffers(ConstBuffers* pBuffers)
{
   // The buffers refer to method_ and uri_ without copying them, so these members must stay
   // unchanged until the write using the buffers has finished.
   pBuffers->push_back(boost::asio::buffer(method_));
   appendSpaceBuffer(pBuffers);
   pBuffers->push_back(boost::asio::buffer(uri_));
   appendSpaceBuffer(pBuffers);
   appendHttpVersionBuffers(pBuffers);
}

// Clearing each table together with its flag matters: a cleared table with a set flag would make
// the lazy accessors report nothing on the next request.
void Request::resetMembers()
{
   method_.clear();
   uri_.clear();
   cookiesParsed_ = false;
   cookieTable_.clear();
   formFieldsParsed_ = false;
   formFieldTable_.clear();
   uploadedFiles_.clear();
   queryParamsParsed_ = false;
   queryParamTable_.clear();
}

std::string Request::absoluteUri() const
{
   std::string scheme = headerValue("X-Forwarded-Proto");
   if (scheme.empty())
      scheme = "http";
   return scheme + "://" + headerValue("Host") + uri_;
}

std::string Request::path() const
{
   // With no '?', find gives npos and substr keeps the whole target, so "/a/b" yields "/a/b" and
   // "/a?x=1" yields "/a".
   return uri_.substr(0, uri_.find('?'));
}

std::string Request::queryString() const
{
   std::string::size_type pos = uri_.find('?');
   if (pos == std::string::npos)
      return std::string();
   return uri_.substr(pos + 1);
}

bool Request::acceptsContentType(const std::string& contentType) const
{
   // A plain substring search over the whole Accept value, so any occurrence of the text counts.
   return headerValue("Accept").find(contentType) != std::string::npos;
}

bool Request::acceptsEncoding(const std::string& encoding) const
{
   const std::string accepted = headerValue("Accept-Encoding");
   std::string::size_type pos = 0;
   // Walks the comma-separated pieces; each piece must be exactly as long as encoding and equal to
   // it. For "gzip,br" and "br": the first piece spans 0..4 and fails, pos becomes 5, next falls
   // back to the size 7, and the two bytes match.
   while (pos <= accepted.size())
   {
      std::string::size_type next = accepted.find(',', pos);
      if (next == std::string::npos)
         next = accepted.size();
      if (next > pos && accepted.compare(pos, next - pos, encoding) == 0 &&
          encoding.size() == next - pos)
         return true;
      pos = next + 1;
   }
   return false;
}

boost::posix_time::ptime Request::ifModifiedSince() const
{
   std::string value = headerValue("If-Modified-Since");
   if (value.empty())
      return boost::posix_time::ptime(boost::date_time::not_a_date_time);
   return util::parseHttpDate(value);
}

const NameValuePairs& Request::queryParams() const
{
   if (!queryParamsParsed_)
   {
      // Parsed once per request; the mutable table and flag let the const accessor fill them
      // lazily.
      util::parseQueryString(queryString(), &queryParamTable_);
      queryParamsParsed_ = true;
   }
   return queryParamTable_;
}

std::string Request::queryParamValue(const std::string& name) const
{
   return util::fieldValue(queryParams(), name);
}

void Request::ensureFormFieldsParsed() const
{
   if (formFieldsParsed_)
      return;

   std::string type = contentType();
   // Only an exact urlencoded type or one starting with the 19 characters of "multipart/form-data"
   // (parameters such as the boundary may follow) is parsed; any other type leaves both tables
   // empty.
   if (type == "application/x-www-form-urlencoded")
      util::parseFields(body_, "&", "=", &formFieldTable_, util::FieldDecodeForm);
   else if (type.compare(0, 19, "multipart/form-data") == 0)
      util::parseMultipartForm(type, body_, &formFieldTable_, &uploadedFiles_);
   // Set even when nothing was parsed, so later calls never re-inspect the body.
   formFieldsParsed_ = true;
}

const NameValuePairs& Request::formFields() const
{
   ensureFormFieldsParsed();
   return formFieldTable_;
}

std::string Request::formFieldValue(const std::string& name) const
{
   ensureFormFieldsParsed();
   return util::fieldValue(formFieldTable_, name);
}

const File& Request::uploadedFile(const std::string& name) const
{
   ensureFormFieldsParsed();
   UploadedFiles::const_iterator it = uploadedFiles_.find(name);
   // A missing name yields the shared empty file member instead of an error, so callers test its
   // contents.
   return it != uploadedFiles_.end() ? it->second : emptyFile_;
}

void Request::scanHeaderForCookie(const std::string& headerValue) const
{
   // Splits pairs on any of ';', ',' or ' ' and names from values on '=' or ' ', with no decoding,
   // and appends to the shared cookie table.
   util::parseFields(headerValue, ";, ", "= ", &cookieTable_, util::FieldDecodeNone);
}

std::string Request::cookieValue(const std::string& name) const
{
   if (!cookiesParsed_)
   {
      // Several Cookie headers may be present; all of them feed one table, in header order.
      for (const Header& header : headers())
      {
         if (equalsIgnoringAsciiCase(header.name, "cookie"))
            scanHeaderForCookie(header.value);
      }
      cookiesParsed_ = true;
   }
   return util::fieldValue(cookieTable_, name);
}

std::string Request::cookieValueFromHeader(const std::string& headerName) const
{
   NameValuePairs cookies;
   util::parseFields(headerValue(headerName), ";, ", "= ", &cookies, util::FieldDecodeNone);
   // Only the first pair parsed from the named header is returned; an absent header or one with no
   // pairs gives an empty string.
   return cookies.empty() ? std::string() : cookies.front().second;
}

void Request::debugPrintUri(const std::string& label) const
{
   try
   {
      // A function-local static mutex serialises output from concurrent callers so labelled lines
      // do not interleave.
      static boost::mutex printMutex;
      boost::lock_guard<boost::mutex> lock(printMutex);
      std::cerr << label << ": " << uri_ << std::endl;
   }
   catch (const boost::thread_resource_error& e)
   {
      // Failure to lock is logged rather than thrown, so a debug print never aborts request
      // handling.
      log::logError(Error(boost::thread_error::ec_from_exception(e), ERROR_LOCATION), ERROR_LOCATION);
   }
}

std::ostream& operator<<(std::ostream& os, const Request& request)
{
   // Writes the request line, then lets the Message overload print the headers and body.
   os << request.method() << " " << request.uri() << " HTTP/" << request.httpVersionMajor() << "."
      << request.httpVersionMinor() << std::endl;
   os << static_cast<const Message&>(request);
   return os;
}

namespace util {

void parseMultipartForm(const std::string& contentType,
                        const std::string& body,
                        NameValuePairs* pFields,
                        UploadedFiles* pFiles)
{
   // For "multipart/form-data; boundary=XYZ" the boundary becomes "--XYZ"; everything after
   // "boundary=" is taken, then trimmed.
   const std::string boundaryKey = "boundary=";
   std::string::size_type keyPos = contentType.find(boundaryKey);
   if (keyPos == std::string::npos)
      return;
   const std::string boundary =
      boost::algorithm::trim_copy("--" + contentType.substr(keyPos + boundaryKey.size()));

   std::string::size_type partStart = body.find(boundary);
   if (partStart == std::string::npos)
      return;
   // Skips the opening boundary; each later part begins right after a delimiter and ends before
   // the next one, so the closing "--XYZ--" is never read as a part.
   partStart += boundary.size();

   static const boost::regex fieldRegex("form-data; name=\"(.*)\"");
   static const boost::regex fileRegex("form-data; name=\"(.*)\"; filename=\"(.*)\"");
   // Parts are separated by CRLF plus the boundary, so a part's trailing CRLF is left out of its
   // content.
   const std::string delimiter = "\r\n" + boundary;

   for (;;)
   {
      std::string::size_type partEnd = body.find(delimiter, partStart);
      if (partEnd == std::string::npos)
         break;

      // the first line of the part is the rest of the boundary line, passed over as a lone CR
      std::istringstream partStream(body.substr(partStart, partEnd - partStart));
      // Whitespace must be read as data so the header parser sees the line breaks it splits on.
      partStream >> std::noskipws;
      Headers partHeaders;
      parseHeaders(partStream, &partHeaders);
      // Clears any fail state left by header parsing so the remaining bytes can still be read as
      // the content.
      partStream.clear();
      std::string content((std::istreambuf_iterator<char>(partStream)),
                          std::istreambuf_iterator<char>());

      std::string disposition = headerValue(partHeaders, "Content-Disposition");
      boost::smatch fieldMatch;
      // A file disposition also satisfies the field pattern, because its first capture can span
      // the filename text; the file pattern is tried next to decide which kind of part it is.
      if (!disposition.empty() && regex_utils::match(disposition, fieldMatch, fieldRegex))
      {
         boost::smatch fileMatch;
         if (regex_utils::match(disposition, fileMatch, fileRegex))
         {
            File file;
            file.fileName = fileMatch[2];
            file.contentType = headerValue(partHeaders, "Content-Type");
            // A file part without its own Content-Type is stored as generic binary.
            if (file.contentType.empty())
               file.contentType = "application/octet-stream";
            file.contents = content;
            pFiles->insert(std::make_pair(std::string(fileMatch[1]), file));
         }
         else
         {
            // Field values are trimmed while file contents are kept byte for byte; fields keep
            // their order and duplicates.
            pFields->push_back(
               std::make_pair(std::string(fieldMatch[1]), boost::algorithm::trim_copy(content)));
         }
      }

      // Continues after this delimiter; when no further delimiter exists the loop ends and any
      // trailing text is ignored.
      partStart = partEnd + delimiter.size();
   }
}

} // namespace util

} // namespace http
} // namespace core
} // namespace quarvel
