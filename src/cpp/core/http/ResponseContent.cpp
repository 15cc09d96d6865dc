// The server-side body setters of responses: error pages, redirects, caching headers, gzip
// bodies from texts and files, entity tags and byte ranges.
#include <core/http/Response.hpp>

#include <istream>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/regex.hpp>

#include <core/BrowserUtils.hpp>
#include <core/FileSerializer.hpp>
#include <core/RegexUtils.hpp>
#include <core/SafeConvert.hpp>
#include <core/StringUtils.hpp>
#include <core/http/Cookie.hpp>
#include <core/http/URL.hpp>
#include <core/http/Util.hpp>

namespace quarvel {
namespace core {
namespace http {

namespace {

const std::uint64_t kCacheForeverSeconds = 31536000;

} // anonymous namespace

// The past Expires date together with these Cache-Control directives asks every cache to store
// nothing and recheck each time.
void Response::setNoCacheHeaders()
{
   setHeader("Expires", "Fri, 01 Jan 1990 00:00:00 GMT");
   setHeader("Pragma", "no-cache");
   setHeader("Cache-Control", "no-cache, no-store, max-age=0, must-revalidate");
}

// Used before error bodies so a stale caching header from earlier handling cannot let an error
// page be cached.
void Response::removeCachingHeaders()
{
   removeHeader("Expires");
   removeHeader("Pragma");
   removeHeader("Cache-Control");
   removeHeader("Last-Modified");
   removeHeader("ETag");
}

void Response::setCacheWithRevalidationHeaders()
{
   // Expires is set to now and max-age to zero, so caches may store the response but must
   // revalidate it before each use.
   setHeader("Expires", util::httpDate(boost::posix_time::second_clock::universal_time()));
   setHeader("Cache-Control", "public, max-age=0, must-revalidate");
}

void Response::setCacheForeverHeaders(bool publicAccessiblity)
{
   boost::posix_time::ptime expires = boost::posix_time::second_clock::universal_time() +
                                      boost::posix_time::seconds(static_cast<long>(kCacheForeverSeconds));
   setHeader("Expires", util::httpDate(expires));
   setHeader("Cache-Control", std::string(publicAccessiblity ? "public" : "private") +
                                 ", max-age=" + safe_convert::numberToString(
                                    static_cast<unsigned long>(kCacheForeverSeconds), true));
}

void Response::setPrivateCacheForeverHeaders()
{
   setCacheForeverHeaders(false);
}

void Response::setFrameOptionHeaders(const std::string& options)
{
   // An empty value is treated like "none"; "any" sets no header at all, and any other value is
   // sent as the allowed ancestor for both headers.
   if (options.empty() || options == "none")
   {
      setHeader("X-Frame-Options", "DENY");
   }
   else if (options == "same")
   {
      setHeader("X-Frame-Options", "SAMEORIGIN");
   }
   else if (options != "any")
   {
      setHeader("Content-Security-Policy", "frame-ancestors " + options);
      setHeader("X-Frame-Options", "ALLOW-FROM " + options);
   }
}

void Response::setBrowserCompatible(const Request& request)
{
   std::string userAgent = request.headerValue("User-Agent");
   // The first matching user-agent marker decides; a user agent matching neither leaves the header
   // unset.
   if (userAgent.find("chromeframe") != std::string::npos)
      setHeader("X-UA-Compatible", "chrome=1");
   else if (userAgent.find("Trident") != std::string::npos)
      setHeader("X-UA-Compatible", "IE=edge");
}

void Response::addCookie(const Cookie& cookie)
{
   // Added rather than set, so several cookies produce several Set-Cookie headers.
   addHeader("Set-Cookie", cookie.cookieHeaderValue());
}

void Response::setError(int statusCode, const std::string& message)
{
   setStatusCode(statusCode);
   removeCachingHeaders();
   setContentType("text/html");
   // The message is HTML-escaped before becoming the body, so text from a URI or error cannot
   // inject markup; the body is never gzipped.
   setBodyUnencoded(string_utils::htmlEscape(message, false));
}

void Response::setError(const Error& error)
{
   setError(500, error.code().message());
}

void Response::setNotFoundError(const std::string& uri, const Request&)
{
   setError(404, uri + " not found");
}

void Response::setNotFoundError(const Request& request)
{
   // A registered responder replaces the default 404 body entirely and receives this response to
   // fill.
   if (notFoundResponder_)
      notFoundResponder_(request, this);
   else
      setError(404, request.uri() + " not found");
}

void Response::setMoved(int statusCode, const Request& request, const std::string& location)
{
   // only the text before a line break may reach the Location header
   std::string target = location.substr(0, location.find_first_of("\r\n"));
   // A relative target is resolved against the request's absolute URI before being used in both
   // the body and Location.
   std::string url = URL::complete(request.absoluteUri(), target);
   setError(statusCode, url);
   setHeader("Location", url);
}

void Response::setMovedPermanently(const Request& request, const std::string& location)
{
   setMoved(301, request, location);
}

void Response::setMovedTemporarily(const Request& request, const std::string& location)
{
   setMoved(302, request, location);
}

void Response::setBodyUnencoded(const std::string& body)
{
   // Drops any Content-Encoding so the raw body is not announced as compressed.
   removeHeader("Content-Encoding");
   body_ = body;
   setContentLength(body_.size());
}

Error Response::setBody(const std::string& content)
{
   std::istringstream is(content);
   // Encodes according to the current Content-Encoding, so setContentEncoding must be called
   // before this for the body to be gzipped.
   return setBody(is, NullOutputFilter(), 128, false);
}

Error Response::setBody(std::istream& is,
                        const NullOutputFilter&,
                        std::streamsize bufferSize,
                        bool padding)
{
   try
   {
      // Makes read errors throw, so they reach the catch below and return as an Error instead of
      // leaving a partial body.
      is.exceptions(std::istream::failbit | std::istream::badbit);

      std::string output;
      {
         boost::iostreams::filtering_ostream filteringStream;
         // The compressor is pushed only when the header already says gzip, so the body always
         // agrees with the announced encoding.
         if (contentEncoding() == "gzip")
         {
            filteringStream.push(boost::iostreams::gzip_compressor(boost::iostreams::gzip_params(), 4096),
                                 bufferSize);
         }
         filteringStream.push(boost::iostreams::back_inserter(output), bufferSize);

         // A zero or negative buffer size falls back to 128 bytes.
         std::vector<char> buffer(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : 128));
         for (;;)
         {
            std::streamsize count = is.rdbuf()->sgetn(buffer.data(),
                                                      static_cast<std::streamsize>(buffer.size()));
            // sgetn returning zero marks the end of the input stream.
            if (count <= 0)
               break;
            filteringStream.write(buffer.data(), count);
         }
         // closing the chain writes the gzip trailer
         filteringStream.reset();
      }

      // Padding pads the encoded output with spaces up to 1024 bytes; longer output is left as it
      // is.
      if (padding && output.size() < 1024)
         output.append(1024 - output.size(), ' ');

      // The body is replaced only after the whole stream was encoded, so a failure keeps the
      // previous body.
      body_.swap(output);
      setContentLength(body_.size());
      return Success();
   }
   catch (const std::exception& e)
   {
      Error error = systemError(5, ERROR_LOCATION);
      error.addProperty("what", e.what());
      return error;
   }
}

Error Response::setBody(const FilePath& filePath,
                        const NullOutputFilter& filter,
                        std::streamsize bufferSize,
                        bool padding)
{
   try
   {
      std::shared_ptr<std::istream> pStream;
      // Open failures return directly; exceptions while opening or reading gain the file path as a
      // property.
      Error error = filePath.open_r(&pStream);
      if (error)
         return error;
      return setBody(*pStream, filter, bufferSize, padding);
   }
   catch (const std::exception& e)
   {
      Error error = systemError(5, ERROR_LOCATION);
      error.addProperty("what", e.what());
      error.addProperty("path", filePath.absolutePath());
      return error;
   }
}

void Response::setDynamicHtml(const std::string& html, const Request& request)
{
   setContentType("text/html");
   setNoCacheHeaders();
   // Gzip is chosen only if the request lists it, and it is chosen before setBody so the body is
   // compressed.
   if (request.acceptsEncoding("gzip"))
      setContentEncoding("gzip");
   setBody(html);
}

void Response::setFile(const FilePath& filePath, const Request& request, const NullOutputFilter& filter)
{
   if (!filePath.exists())
   {
      // A missing file goes through setNotFoundError so a registered not-found responder applies.
      setNotFoundError(request);
      return;
   }

   std::shared_ptr<std::istream> pStream;
   Error error = filePath.open_r(&pStream);
   if (error)
   {
      setError(500, error.code().message());
      return;
   }
   setFileBody(filePath, *pStream, request, filter);
}

void Response::setFileBody(const FilePath& filePath,
                           std::istream& content,
                           const Request& request,
                           const NullOutputFilter& filter)
{
   std::string mimeType = filePath.mimeContentType("text/plain");
   setContentType(mimeType);
   if (request.acceptsEncoding("gzip"))
      setContentEncoding("gzip");

   // Padding is applied only for HTML files requested by a user agent that browser_utils
   // classifies as Qt.
   bool padding = browser_utils::isQt(request.headerValue("User-Agent")) && mimeType == "text/html";
   Error error = setBody(content, filter, 128, padding);
   // On failure the body becomes an HTML error page with status 500.
   if (error)
      setError(500, error.code().message());
}

void Response::setCacheableFile(const FilePath& filePath,
                                const Request& request,
                                const NullOutputFilter& filter)
{
   if (!filePath.exists())
   {
      setNotFoundError(request);
      return;
   }

   boost::posix_time::ptime lastModified =
      boost::posix_time::from_time_t(static_cast<std::time_t>(filePath.lastWriteTime()));
   setHeader("Last-Modified", util::httpDate(lastModified));

   // Only an exact match with the stored time yields 304; an older or newer date sends the whole
   // file.
   if (request.ifModifiedSince() == lastModified)
   {
      // A 304 carries no body, so Content-Type is removed and the Last-Modified header set above
      // remains.
      removeHeader("Content-Type");
      setStatusCode(304);
      return;
   }

   setFile(filePath, request, filter);
}

void Response::setCacheableFile(const FilePath& filePath,
                                std::istream& content,
                                std::time_t lastWriteTime,
                                const Request& request,
                                const NullOutputFilter& filter)
{
   boost::posix_time::ptime lastModified = boost::posix_time::from_time_t(lastWriteTime);
   setHeader("Last-Modified", util::httpDate(lastModified));

   if (request.ifModifiedSince() == lastModified)
   {
      removeHeader("Content-Type");
      setStatusCode(304);
      return;
   }

   setFileBody(filePath, content, request, filter);
}

Error Response::setCacheableBody(const std::string& content,
                                 const Request& request,
                                 const NullOutputFilter& filter)
{
   std::string eTag = eTagForContent(content);
   setHeader("ETag", eTag);

   // The whole If-None-Match value must equal the tag exactly; a list of tags or a weak tag does
   // not match.
   if (request.headerValue("If-None-Match") == eTag)
   {
      removeHeader("Content-Type");
      setStatusCode(304);
      return Success();
   }

   std::istringstream is(content);
   return setBody(is, filter, 128, false);
}

Error Response::setCacheableBody(const FilePath& filePath,
                                 const Request& request,
                                 const NullOutputFilter&)
{
   std::string content;
   Error error = readStringFromFile(filePath, &content, string_utils::LineEndingUnchanged, 0, 0, 0, 0);
   if (error)
      return error;
   // Goes through the string overload, so the ETag is computed from the file's bytes as read.
   return setCacheableBody(content, request, NullOutputFilter());
}

void Response::setRangeableFile(const std::string& contents,
                                const std::string& contentType,
                                const Request& request)
{
   setContentType(contentType);

   const std::uint64_t length = contents.size();
   // The maximum value marks a missing start or end.
   const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

   std::uint64_t start = none;
   std::uint64_t end = none;
   bool satisfiable = false;

   static const boost::regex rangeRegex("bytes=(\\d*)\\-(\\d*)");
   const std::string range = request.headerValue("Range");
   boost::smatch match;
   if (regex_utils::match(range, match, rangeRegex))
   {
      // Both captures may be empty, as in "bytes=500-" or "bytes=-500"; the code treats none as
      // not given.
      start = safe_convert::stringTo<unsigned long>(match.str(1), none);
      end = safe_convert::stringTo<unsigned long>(match.str(2), none);

      // For 1000 bytes and "bytes=-500", start becomes 500 and end 999; "bytes=-0" selects nothing
      // and is unsatisfiable.
      if (start == none && end != none)
      {
         // the last N bytes; a suffix longer than the contents selects all of them
         std::uint64_t suffixLength = end < length ? end : length;
         start = length - suffixLength;
         end = length - 1;
         satisfiable = suffixLength > 0;
      }
      else if (start != none)
      {
         // For 1000 bytes, "bytes=200-" or "bytes=200-5000" become 200..999; a start at or past
         // the end, or after end, cannot be satisfied.
         if (end == none || end >= length)
            end = length - 1;
         satisfiable = length > 0 && start < length && start <= end;
      }
   }

   // A missing or malformed Range header also lands here, answering 416 with the total length.
   if (!satisfiable)
   {
      setStatusCode(416);
      addHeader("Content-Range",
                boost::str(boost::format("bytes */%1%") % length));
      return;
   }

   setStatusCode(206);
   addHeader("Accept-Ranges", "bytes");
   addHeader("Content-Range", boost::str(boost::format("bytes %1%-%2%/%3%") % start % end % length));

   if (request.acceptsEncoding("gzip"))
      setContentEncoding("gzip");

   // A range covering the whole contents, such as "bytes=0-999" on 1000 bytes, sends the string
   // without copying a slice.
   if (start == 0 && end == length - 1)
      setBody(contents);
   else
      setBody(contents.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1)));
}

void Response::setRangeableFile(const FilePath& filePath, const Request& request)
{
   std::string contents;
   Error error = readStringFromFile(filePath, &contents, string_utils::LineEndingUnchanged, 0, 0, 0, 0);
   if (error)
   {
      setError(error);
      return;
   }
   setRangeableFile(contents, filePath.mimeContentType("text/plain"), request);
}

std::string Response::eTagForContent(const std::string& content)
{
   // The tag is the CRC-32 of the content, so equal content always gets the same tag.
   return hash::crc32Hash(content);
}

} // namespace http
} // namespace core
} // namespace quarvel
