/*
 * Parses "Name: value" lines from a stream into a header list and looks headers up by name with
 * ASCII case ignored. Lookups return the first match in list order.
 */
#include <core/http/Header.hpp>

#include <algorithm>
#include <cctype>
#include <istream>

#include <boost/algorithm/string/trim.hpp>

namespace quarvel {
namespace core {
namespace http {

Header Header::connectionClose()
{
   return Header("Connection", "close");
}

bool HeaderNamePredicate::operator()(const Header& header) const
{
   // Names of different lengths cannot match, so the per-character comparison is skipped for them.
   if (header.name.size() != name_.size())
      return false;
   for (std::string::size_type i = 0; i < name_.size(); ++i)
   {
      if (std::toupper(static_cast<unsigned char>(header.name[i])) !=
          std::toupper(static_cast<unsigned char>(name_[i])))
         return false;
   }
   return true;
}

bool parseHeader(const std::string& line, Header* pHeader)
{
   // Only a colon followed by a space separates name from value, so "Name:value" is rejected.
   // Trimming also drops the '\r' that getline leaves on a CRLF line: "Host: a\r" gives "Host" and
   // "a".
   std::string::size_type separator = line.find(": ");
   if (separator == std::string::npos)
      return false;
   pHeader->name = boost::algorithm::trim_copy(line.substr(0, separator));
   pHeader->value = boost::algorithm::trim_copy(line.substr(separator + 2));
   return true;
}

void parseHeaders(std::istream& is, Headers* pHeaders)
{
   bool readLine = false;
   std::string line;
   while (std::getline(is, line))
   {
      if (line == "\r")
      {
         // lone CR lines ahead of the block are passed over; after a line they end the block
         if (readLine)
            break;
         continue;
      }
      // A line that fails to parse is dropped but still marks the block as begun, so a later "\r"
      // ends it. An empty line from a bare LF is not "\r" and does not end the block.
      readLine = true;
      Header header;
      if (parseHeader(line, &header))
         pHeaders->push_back(header);
   }
}

Headers::const_iterator findHeader(const Headers& headers, const std::string& name)
{
   return std::find_if(headers.begin(), headers.end(), HeaderNamePredicate(name));
}

bool containsHeader(const Headers& headers, const std::string& name)
{
   return findHeader(headers, name) != headers.end();
}

std::string headerValue(const Headers& headers, const std::string& name)
{
   Headers::const_iterator it = findHeader(headers, name);
   // A missing header and one with an empty value both give the empty string.
   return it != headers.end() ? it->value : std::string();
}

bool containsLineBreak(const std::string& text)
{
   return text.find_first_of("\r\n") != std::string::npos;
}

} // namespace http
} // namespace core
} // namespace quarvel
