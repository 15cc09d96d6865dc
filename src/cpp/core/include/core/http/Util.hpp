// Text helpers of the HTTP library: percent-encoding, query strings and field lists, HTTP dates,
// chunk framing and address tests.
#ifndef CORE_HTTP_UTIL_HPP
#define CORE_HTTP_UTIL_HPP

#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace quarvel {
namespace core {
namespace http {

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

} // namespace util
} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_UTIL_HPP
