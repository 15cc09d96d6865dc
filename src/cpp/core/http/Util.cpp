/*
 * Provides HTTP helpers: percent encoding and decoding, building and parsing form and query
 * fields, HTTP and Atom dates, chunk framing, address checks, and serving files from a directory.
 * Serving runs fileRequestHandler, then requestedFile, then openRequestedFile. The URI is matched
 * against the base, and the relative part is refused if it could leave the directory. Both paths
 * are then resolved and compared by whole elements. Finally the file is opened without following
 * links and checked again through its descriptor's path before its stream is handed to the
 * response.
 */
#include <core/http/Util.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/regex.hpp>

#include <core/FilePath.hpp>
#include <core/Log.hpp>
#include <core/RegexUtils.hpp>
#include <core/SafeConvert.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/system/RealPath.hpp>

namespace quarvel {
namespace core {
namespace http {
namespace util {

namespace {

// Made once at start and never released: the reference count of 1 keeps every locale that
// imbues it from deleting it.
boost::posix_time::time_facet* makeHttpDateFacet()
{
   boost::posix_time::time_facet* pFacet = new boost::posix_time::time_facet(1);
   pFacet->format("%a, %d %b %Y %H:%M:%S GMT");
   return pFacet;
}

// Shared by every httpDate call; each locale built there only adds a reference to it.
boost::posix_time::time_facet* s_httpDateFacet = makeHttpDateFacet();

// Letters, digits and the marks "-._~!'()*" pass through urlEncode unchanged. The '\0' test is
// needed because strchr also finds the terminating zero of its string.
bool isUnreservedChar(unsigned char ch)
{
   if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))
      return true;
   return std::strchr("-._~!'()*", ch) != nullptr && ch != '\0';
}

// Pieces of the text between any of the separators, empty pieces dropped.
std::vector<std::string> splitAtAny(const std::string& text, const char* separators)
{
   std::vector<std::string> pieces;
   std::string::size_type pos = 0;
   // The <= lets a text that ends without a separator add its last piece: "a&&b&" gives "a" and
   // "b", and an empty text gives no pieces.
   while (pos <= text.size())
   {
      std::string::size_type next = text.find_first_of(separators, pos);
      if (next == std::string::npos)
         next = text.size();
      if (next > pos)
         pieces.push_back(text.substr(pos, next - pos));
      pos = next + 1;
   }
   return pieces;
}

// Returns not_a_date_time when the text does not parse, so callers check the result instead of
// catching.
boost::posix_time::ptime parseDate(const std::string& date, const char* format)
{
   using namespace boost::posix_time;
   ptime result(boost::date_time::not_a_date_time);
   try
   {
      std::istringstream in(date);
      // The classic locale keeps day and month names in English whatever the global locale is; the
      // new facet is owned by the locale.
      in.imbue(std::locale(std::locale::classic(), new time_input_facet(format)));
      ptime parsed(boost::date_time::not_a_date_time);
      in >> parsed;
      if (!in.fail())
         result = parsed;
   }
   catch (const std::exception&)
   {
      // an out-of-range field: the text does not read as a date
   }
   return result;
}

} // anonymous namespace

// Every other byte, read as unsigned, becomes '%' and two upper-case hex digits: UTF-8 "a b/é"
// gives "a%20b%2F%C3%A9", or "a+b%2F%C3%A9" with encodeSpaceAsPlus.
std::string urlEncode(const std::string& in, bool encodeSpaceAsPlus)
{
   static const char hexDigits[] = "0123456789ABCDEF";
   std::string encoded;
   encoded.reserve(in.size());
   for (char c : in)
   {
      unsigned char ch = static_cast<unsigned char>(c);
      if (isUnreservedChar(ch))
         encoded.push_back(c);
      else if (ch == ' ' && encodeSpaceAsPlus)
         encoded.push_back('+');
      else
      {
         encoded.push_back('%');
         encoded.push_back(hexDigits[ch >> 4]);
         encoded.push_back(hexDigits[ch & 0x0F]);
      }
   }
   return encoded;
}

// '+' always becomes a space. A '%' with fewer than two bytes after it, or whose bytes do not
// start a hexadecimal number, makes the whole input come back undecoded.
std::string urlDecode(const std::string& in)
{
   std::string decoded;
   decoded.reserve(in.size());
   for (std::string::size_type i = 0; i < in.size(); ++i)
   {
      char c = in[i];
      if (c == '+')
      {
         decoded.push_back(' ');
      }
      else if (c == '%')
      {
         // Counts the bytes after the '%': for "a%4" at i = 1 it is 1, so the input comes back as
         // it is.
         if (in.size() - i - 1 < 2)
            return in;

         // the two bytes read as a stream reads a hexadecimal number: blanks and a sign in front
         // are accepted and the number ends at the first byte that is no hexadecimal digit
         std::istringstream hexIn(in.substr(i + 1, 2));
         int value = 0;
         hexIn >> std::hex >> value;
         if (hexIn.fail())
            return in;
         decoded.push_back(static_cast<char>(value & 0xFF));
         // Skips the two bytes just read, whether or not both were hex digits.
         i += 2;
      }
      else
      {
         decoded.push_back(c);
      }
   }
   return decoded;
}

// Fields are joined in order with '&', and spaces in names and values are encoded as '+'; an empty
// list clears the output.
void buildQueryString(const NameValuePairs& fields, std::string* pQueryString)
{
   pQueryString->clear();
   for (NameValuePairs::const_iterator it = fields.begin(); it != fields.end(); ++it)
   {
      if (it != fields.begin())
         pQueryString->append("&");
      pQueryString->append(urlEncode(it->first, true));
      pQueryString->append("=");
      pQueryString->append(urlEncode(it->second, true));
   }
}

// Appends to pFields without clearing it. Empty pieces are dropped and only the first two pieces
// of a field count, so "a==b=c" gives name "a" and value "b", and "=x" gives name "x" with an
// empty value. A field whose name decodes to nothing is skipped.
void parseFields(const std::string& fields,
                 const char* listSeparators,
                 const char* valueSeparators,
                 NameValuePairs* pFields,
                 FieldDecodeType fieldDecode)
{
   for (const std::string& piece : splitAtAny(fields, listSeparators))
   {
      std::vector<std::string> nameAndValue = splitAtAny(piece, valueSeparators);
      std::string name = nameAndValue.size() > 0 ? nameAndValue[0] : std::string();
      std::string value = nameAndValue.size() > 1 ? nameAndValue[1] : std::string();
      // Both decode types decode the same way here, '+' included.
      if (fieldDecode != FieldDecodeNone)
      {
         name = urlDecode(name);
         value = urlDecode(value);
      }
      if (!name.empty())
         pFields->push_back(std::make_pair(name, value));
   }
}

void parseForm(const std::string& body, NameValuePairs* pFields)
{
   parseFields(body, "&", "=", pFields, FieldDecodeForm);
}

void parseQueryString(const std::string& queryString, NameValuePairs* pFields)
{
   parseFields(queryString, "&", "=", pFields, FieldDecodeQueryString);
}

// A linear search that returns the first field with exactly this case-sensitive name; later
// duplicates are never found.
NameValuePairs::const_iterator findField(const NameValuePairs& fields, const std::string& name)
{
   for (NameValuePairs::const_iterator it = fields.begin(); it != fields.end(); ++it)
   {
      if (it->first == name)
         return it;
   }
   return fields.end();
}

std::string fieldValue(const NameValuePairs& fields, const std::string& name)
{
   NameValuePairs::const_iterator it = findField(fields, name);
   // A missing field and a field with an empty value both give an empty text.
   return it != fields.end() ? it->second : std::string();
}

boost::posix_time::ptime parseHttpDate(const std::string& date)
{
   return parseDate(date, "%a, %d %b %Y %H:%M:%S GMT");
}

boost::posix_time::ptime parseAtomDate(const std::string& date)
{
   return parseDate(date, "%Y-%m-%dT%H:%M:%S%F%Q");
}

// Uses English names and a literal "GMT" whatever the global locale is; the time is written as
// given, with no zone conversion.
std::string httpDate(const boost::posix_time::ptime& datetime)
{
   std::ostringstream out;
   out.imbue(std::locale(std::locale::classic(), s_httpDateFacet));
   out << datetime;
   return out.str();
}

// Checks only the shape, so a day number of 99 or a weekday that does not fit the date still
// passes.
bool isValidDate(const std::string& httpDate)
{
   static const boost::regex dateRegex(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun),\\s\\d{2}\\s(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
      "\\s\\d{4}\\s\\d{2}:\\d{2}:\\d{2}\\sGMT");
   return regex_utils::textMatches(httpDate, dateRegex, false, true);
}

// Writes the length in hexadecimal, as chunked coding requires: a 26-byte message gets the prefix
// "1a\r\n". An empty message gives "0\r\n\r\n", which readers take as the last chunk.
std::string formatMessageAsHttpChunk(const std::string& message)
{
   std::ostringstream out;
   out << std::hex << message.size() << "\r\n" << message << "\r\n";
   return out.str();
}

bool isIpAddress(const std::string& host)
{
   boost::system::error_code ec;
   boost::asio::ip::make_address(host, ec);
   return !ec;
}

// Resolves synchronously and blocks until the resolver answers; a name counts only if it resolves
// to an address family this machine has configured.
bool isNetworkAddress(const std::string& host)
{
   boost::asio::io_context ioContext;
   boost::asio::ip::tcp::resolver resolver(ioContext);
   boost::system::error_code ec;
   boost::asio::ip::tcp::resolver::results_type results =
      resolver.resolve(host, "", boost::asio::ip::tcp::resolver::address_configured, ec);
   return !ec && !results.empty();
}

// Removes the prefix when present, cuts off the query and percent-decodes the rest:
// "/files/a%20b?x=1" with prefix "/files/" gives "a b".
std::string pathAfterPrefix(const Request& request, const std::string& prefix)
{
   std::string path = request.uri();
   if (!prefix.empty() && boost::algorithm::starts_with(path, prefix))
      path.erase(0, prefix.size());
   // The min turns npos into the end, so nothing is erased when there is no '?'.
   path.erase(std::min(path.find('?'), path.size()));
   return urlDecode(path);
}

// Every refusal returns an empty FilePath. The ".." test is textual, so a name such as "a..b" is
// refused as well.
FilePath requestedFile(const std::string& servedDirectory, const std::string& relativePath)
{
   // A NUL byte would cut the path short and name another file than the one asked for.
   if (boost::algorithm::starts_with(relativePath, "/") ||
       relativePath.find("..") != std::string::npos ||
       relativePath.find('\0') != std::string::npos)
   {
      return FilePath();
   }

   FilePath directory;
   Error error = system::realPath(servedDirectory, &directory);
   if (error)
   {
      log::logError(error, ERROR_LOCATION);
      return FilePath();
   }

   FilePath file;
   // realPath resolves links, so the containment check below compares where the file really lies.
   error = system::realPath(directory.complete(relativePath), &file);
   if (error)
   {
      // A missing file is an ordinary not-found case and is not logged.
      if (error.code() == boost::system::errc::no_such_file_or_directory)
         return FilePath();
      error.addProperty("requested-path", relativePath);
      log::logError(error, ERROR_LOCATION);
      return FilePath();
   }

   // Decided on whole path elements: /srv/www2/x is not inside /srv/www.
   if (file.isWithin(directory))
      return file;

   log::logWarningMessage("Non www-local-path URI requested: " + relativePath, ERROR_LOCATION);
   return FilePath();
}

// On success, pStream owns the descriptor and pLastWriteTime holds the modification time. On any
// error, source closes the descriptor when it goes out of scope.
Error openRequestedFile(const FilePath& file,
                        std::shared_ptr<std::istream>* pStream,
                        std::time_t* pLastWriteTime)
{
   const std::string path = file.absolutePath();
   auto fileError = [&path](int errorNumber, const ErrorLocation& location) {
      Error error = systemError(errorNumber, location);
      error.addProperty("path", path);
      return error;
   };

   // Without blocking, so that a pipe put in its place cannot hold the caller.
   int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
   if (fd < 0)
      return fileError(errno, ERROR_LOCATION);
   // Created right after open, so that every early return below closes fd.
   boost::iostreams::file_descriptor_source source(fd, boost::iostreams::close_handle);

   struct stat status;
   if (::fstat(fd, &status) != 0)
      return fileError(errno, ERROR_LOCATION);
   if (S_ISDIR(status.st_mode))
      return fileError(EISDIR, ERROR_LOCATION);
   // Devices, sockets and pipes are refused; only regular files are served.
   if (!S_ISREG(status.st_mode))
      return fileError(EINVAL, ERROR_LOCATION);

   // The path of the file opened, as the kernel knows it: a link swapped onto the way since the
   // check makes it another path.
   const std::string link =
      "/proc/self/fd/" + safe_convert::numberToString(static_cast<unsigned int>(fd), true);
   char buffer[8192];
   ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer));
   if (length < 0)
      return fileError(errno, ERROR_LOCATION);
   // A result that fills the buffer may be cut short, so it is refused instead of compared.
   if (static_cast<std::size_t>(length) >= sizeof(buffer))
      return fileError(ENAMETOOLONG, ERROR_LOCATION);
   const std::string opened(buffer, static_cast<std::size_t>(length));
   // Compared as text, so the path asked for must already be in resolved form, with no links or
   // dot elements, or even the right file is refused.
   if (opened != path)
   {
      Error error = fileError(EACCES, ERROR_LOCATION);
      error.addProperty("description", "The file opened is not the file requested");
      error.addProperty("opened-path", opened);
      return error;
   }

   // The stream takes its own copy of source, so the descriptor stays open after source goes out
   // of scope here.
   pStream->reset(new boost::iostreams::stream<boost::iostreams::file_descriptor_source>(source));
   *pLastWriteTime = status.st_mtime;
   return Success();
}

void fileRequestHandler(const std::string& servedDirectory,
                        const std::string& baseUri,
                        const Request& request,
                        Response* pResponse)
{
   std::string uri = request.uri();
   uri.erase(std::min(uri.find('?'), uri.size()));

   // A request for the base without its final character, such as "/docs" for base "/docs/", is
   // redirected to the base itself.
   if (!baseUri.empty() && uri == baseUri.substr(0, baseUri.size() - 1))
   {
      pResponse->setMovedPermanently(request, baseUri);
      return;
   }

   if (!boost::algorithm::starts_with(uri, baseUri))
   {
      pResponse->setNotFoundError(request);
      return;
   }

   // A request for the base itself serves index.htm from the directory.
   if (uri == baseUri)
      uri += "index.htm";

   // The part after the base is still percent-encoded here; requestedFile looks it up as written.
   FilePath file = requestedFile(servedDirectory, uri.substr(baseUri.size()));
   if (file.empty())
   {
      pResponse->setNotFoundError(request);
      return;
   }

   std::shared_ptr<std::istream> pStream;
   std::time_t lastWriteTime = 0;
   Error error = openRequestedFile(file, &pStream, &lastWriteTime);
   if (error)
   {
      // a directory is simply no file to serve
      if (error.code() != boost::system::errc::is_a_directory)
         log::logError(error, ERROR_LOCATION);
      pResponse->setNotFoundError(request);
      return;
   }

   pResponse->setCacheWithRevalidationHeaders();
   pResponse->setCacheableFile(file, *pStream, lastWriteTime, request);
}

} // namespace util
} // namespace http
} // namespace core
} // namespace quarvel
