// An absolute HTTP or HTTPS URL split into protocol, host and the rest, with the completion of
// relative references against a base.
#ifndef CORE_HTTP_URL_HPP
#define CORE_HTTP_URL_HPP

#include <iosfwd>
#include <string>

namespace quarvel {
namespace core {
namespace http {

class URL
{
public:
   // Never fails: a text that is no http or https URL leaves protocol, host and path empty.
   explicit URL(const std::string& url = std::string());

   const std::string& absoluteURL() const { return absoluteURL_; }
   // The scheme as written.
   const std::string& protocol() const { return protocol_; }
   // The host, with ":" and the port when one is given.
   const std::string& hostname() const { return hostname_; }
   // Path, query and fragment.
   const std::string& path() const { return path_; }

   // The target resolved against the base; an absolute target comes back unchanged.
   static std::string complete(std::string base, std::string target);

   // The target as a path relative to the base path.
   static std::string uncomplete(std::string base, std::string target);

   // Splits a host text as hostname() gives it ("host", "host:port", "[v6 address]:port") into
   // the host (an IPv6 address without its brackets) and the port (empty when none is given).
   // False, with both outputs left alone, for user information ("user@host"), an unclosed
   // bracket, anything but ":port" after a bracketed address, or a port that is not 1 to 65535.
   static bool splitHostAndPort(const std::string& hostname, std::string* pHost, std::string* pPort);

   // The URL cut at its first "?".
   void split(std::string* pBaseURL, std::string* pQueryParams) const;

   // Checks the path helpers against known answers; a mismatch is reported as an assertion.
   static void test();

private:
   std::string absoluteURL_;
   std::string protocol_;
   std::string hostname_;
   std::string path_;
};

std::ostream& operator<<(std::ostream& os, const URL& url);

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_URL_HPP
