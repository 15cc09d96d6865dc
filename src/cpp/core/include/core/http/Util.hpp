// Helpers of the HTTP library: percent-encoding, query strings and field lists, HTTP dates, chunk
// framing and address tests; and, for servers, request paths and the files of a served directory.
#ifndef CORE_HTTP_UTIL_HPP
#define CORE_HTTP_UTIL_HPP

#include <ctime>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/Error.hpp>

namespace quarvel {
namespace core {

class FilePath;

namespace http {

class Request;
class Response;

// Ordered (name, value) pairs; duplicates stay in order, lookups match names byte for byte.
typedef std::vector<std::pair<std::string, std::string> > NameValuePairs;

namespace util {

// How parseFields decodes names and values.
enum FieldDecodeType
{
   FieldDecodeNone = 0,
   FieldDecodeForm = 1,
   FieldDecodeQueryString = 2
};

std::string urlEncode(const std::string& in, bool encodeSpaceAsPlus = false);
std::string urlDecode(const std::string& in);

void buildQueryString(const NameValuePairs& fields, std::string* pQueryString);

void parseFields(const std::string& fields,
                 const char* listSeparators,
                 const char* valueSeparators,
                 NameValuePairs* pFields,
                 FieldDecodeType fieldDecode);

void parseForm(const std::string& body, NameValuePairs* pFields);
void parseQueryString(const std::string& queryString, NameValuePairs* pFields);

NameValuePairs::const_iterator findField(const NameValuePairs& fields, const std::string& name);
std::string fieldValue(const NameValuePairs& fields, const std::string& name);

// Not-a-date-time when the text does not read.
boost::posix_time::ptime parseHttpDate(const std::string& date);
boost::posix_time::ptime parseAtomDate(const std::string& date);

// "Fri, 01 Jan 1990 00:00:00 GMT" for a UTC time.
std::string httpDate(const boost::posix_time::ptime& datetime);

bool isValidDate(const std::string& httpDate);

// The message framed as one chunk of a chunked body.
std::string formatMessageAsHttpChunk(const std::string& message);

bool isIpAddress(const std::string& host);

// Resolves the text as a host name; blocks for the whole look-up.
bool isNetworkAddress(const std::string& host);

// The request's target after the prefix (when it begins with a non-empty prefix), cut at the first
// "?" and URL-decoded.
std::string pathAfterPrefix(const Request& request, const std::string& prefix);

// The resolved path of the file that the relative path names inside the served directory; empty
// when it must not or cannot be served: a path that begins with "/" or holds ".." or a NUL byte,
// a missing file (not logged), a path that cannot be resolved (logged with "requested-path"), or a
// file that resolves outside the directory through a link (logged as a warning).
FilePath requestedFile(const std::string& servedDirectory, const std::string& relativePath);

// Opens a file that requestedFile gave, for reading: Success only when the file opened is that
// file itself, a regular file whose descriptor resolves to exactly its path, so that a link put
// on its way since the check leads nowhere. Gives the stream and the file's modification time.
Error openRequestedFile(const FilePath& file,
                        std::shared_ptr<std::istream>* pStream,
                        std::time_t* pLastWriteTime);

// Answers a request for a static file below the base URI (which ends in "/") from the served
// directory: a redirect to the base URI for the base URI without its slash, "index.htm" for the
// base URI itself, 404 for what lies outside or cannot be served, else the file with caching
// headers (304 when unchanged since If-Modified-Since; gzip when accepted).
void fileRequestHandler(const std::string& servedDirectory,
                        const std::string& baseUri,
                        const Request& request,
                        Response* pResponse);

} // namespace util
} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_UTIL_HPP
