// An HTTP header and the functions on ordered header lists.
#ifndef CORE_HTTP_HEADER_HPP
#define CORE_HTTP_HEADER_HPP

#include <iosfwd>
#include <string>
#include <vector>

namespace quarvel {
namespace core {
namespace http {

struct Header
{
   Header() {}
   Header(const std::string& name, const std::string& value) : name(name), value(value) {}

   std::string name;
   std::string value;

   // "Connection: close"
   static Header connectionClose();
};

typedef std::vector<Header> Headers;

// True for a header whose name equals the held name with ASCII letters folded.
class HeaderNamePredicate
{
public:
   explicit HeaderNamePredicate(const std::string& name) : name_(name) {}
   bool operator()(const Header& header) const;

private:
   std::string name_;
};

// Parses one "Name: value" line; false (header unchanged) when the line holds no ": ".
bool parseHeader(const std::string& line, Header* pHeader);

// Reads a header block (up to the line that holds only CR) and appends every line that parses.
void parseHeaders(std::istream& is, Headers* pHeaders);

Headers::const_iterator findHeader(const Headers& headers, const std::string& name);
bool containsHeader(const Headers& headers, const std::string& name);
std::string headerValue(const Headers& headers, const std::string& name);

// Whether the text holds a CR or an LF, which would split a request on the wire.
bool containsLineBreak(const std::string& text);

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_HEADER_HPP
