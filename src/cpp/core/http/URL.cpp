/*
 * Parses http and https URLs into protocol, host and path, and resolves or relativizes paths
 * against a base. Helpers in the anonymous namespace split off the query or fragment, take the
 * directory part of a path, and normalize a path through Path. Path holds the leading slash, the
 * directory elements and the last element separately. cleanupPath is the usual route: it splits,
 * parses, removes "." and ".." elements and joins the parts back together. complete and uncomplete
 * are built on these helpers, and test checks their expected results with assertions.
 */
#include <core/http/URL.hpp>

#include <ostream>
#include <string>
#include <vector>

#include <boost/assert.hpp>
#include <boost/regex.hpp>

#include <core/RegexUtils.hpp>

namespace quarvel {
namespace core {
namespace http {

namespace {

// Cuts at the first '?', or at the first '#' when there is no '?'. The cut character stays with
// the second part, so "a/b?x#y" gives "a/b" and "?x#y". Either output may be null.
void splitParts(const std::string& text, std::string* pBeforeQuery, std::string* pQuery)
{
   std::string::size_type pos = text.find('?');
   if (pos == std::string::npos)
      pos = text.find('#');

   if (pos == std::string::npos)
   {
      if (pBeforeQuery)
         *pBeforeQuery = text;
      if (pQuery)
         pQuery->clear();
   }
   else
   {
      if (pBeforeQuery)
         *pBeforeQuery = text.substr(0, pos);
      if (pQuery)
         *pQuery = text.substr(pos);
   }
}

void splitParts(const std::string& text, std::string* pBeforeQuery)
{
   splitParts(text, pBeforeQuery, nullptr);
}

// Keeps everything up to and including the last slash, so "/a/b/c" gives "/a/". A text without a
// slash comes back whole, so "foo" gives "foo".
std::string getDir(const std::string& path)
{
   std::string beforeQuery;
   splitParts(path, &beforeQuery);
   std::string::size_type pos = beforeQuery.rfind('/');
   if (pos == std::string::npos)
      return beforeQuery;
   return beforeQuery.substr(0, pos + 1);
}

// "/a/b/c" gives absolute, dirs {a, b} and file "c", while "a/b/" gives dirs {a, b, ""} and an
// empty file; cleanup later drops the empty element.
struct Path
{
   explicit Path(std::string text) : absolute(false)
   {
      if (text.empty())
         return;

      absolute = text[0] == '/';
      if (absolute)
         text.erase(0, 1);

      std::string dirText;
      bool hasDirText = false;
      std::string::size_type pos = text.rfind('/');
      if (pos == std::string::npos)
      {
         file = text;
      }
      else if (pos + 1 < text.size())
      {
         file = text.substr(pos + 1);
         dirText = text.substr(0, pos);
         hasDirText = true;
      }
      else
      {
         // A trailing slash leaves the file empty and puts the whole text, slash included, into
         // the directory split, which ends with an empty element.
         dirText = text;
         hasDirText = true;
      }

      if (hasDirText)
      {
         std::string::size_type start = 0;
         for (;;)
         {
            std::string::size_type slash = dirText.find('/', start);
            if (slash == std::string::npos)
            {
               dirs.push_back(dirText.substr(start));
               break;
            }
            dirs.push_back(dirText.substr(start, slash - start));
            start = slash + 1;
         }
      }
   }

   // Drops empty and "." elements and lets ".." remove the kept element before it. A ".." with
   // nothing before it, or after another kept "..", stays, so the elements .., .., x, .. clean to
   // .., ... The file element is never touched, which is why "/." and "/foo/bar/../.." keep their
   // last part.
   void cleanup()
   {
      std::vector<std::string> cleaned;
      for (const std::string& dir : dirs)
      {
         if (dir.empty() || dir == ".")
            continue;
         if (dir == ".." && !cleaned.empty() && cleaned.back() != "..")
            cleaned.pop_back();
         else
            cleaned.push_back(dir);
      }
      dirs.swap(cleaned);
   }

   std::string toString() const
   {
      // An absolute path keeps its leading slash even with no elements, so "/" comes back as "/".
      std::string text = absolute ? "/" : "";
      for (const std::string& dir : dirs)
         text += dir + "/";
      return text + file;
   }

   bool absolute;
   std::vector<std::string> dirs;
   std::string file;
};

// The query or fragment is set aside before parsing, so slashes and dots after '?' or '#' stay as
// written.
std::string cleanupPath(const std::string& text)
{
   std::string beforeQuery;
   std::string query;
   splitParts(text, &beforeQuery, &query);
   Path path(beforeQuery);
   path.cleanup();
   return path.toString() + query;
}

} // anonymous namespace

// On no match, protocol, hostname and path stay empty, and callers treat an empty protocol or
// hostname as "not an absolute URL". The host part runs up to the first '/', '#' or '?', so it
// keeps any ":port"; with icase, the protocol keeps the case it was written in.
URL::URL(const std::string& url) : absoluteURL_(url)
{
   static const boost::regex urlRegex("(http|https)://([^/#?]+)(.*)", boost::regex::icase);
   boost::smatch match;
   if (regex_utils::match(url, match, urlRegex))
   {
      protocol_ = match[1];
      hostname_ = match[2];
      path_ = match[3];
   }
}

std::string URL::complete(std::string base, std::string target)
{
   URL targetURL(target);
   if (!targetURL.protocol().empty() && !targetURL.hostname().empty())
      return target;

   std::string prefix;
   std::string dir;
   URL baseURL(base);
   if (!baseURL.protocol().empty() && !baseURL.hostname().empty())
   {
      prefix = baseURL.protocol() + "://" + baseURL.hostname();
      dir = baseURL.path().empty() ? std::string("/") : getDir(baseURL.path());
   }
   else
   {
      // A base that is not an absolute URL contributes only its directory and no prefix.
      dir = getDir(base);
   }

   std::string path = (!target.empty() && target[0] == '/') ? target : dir + target;
   return prefix + cleanupPath(path);
}

// Gives the target relative to the base directory: one ".." for each base directory past the
// shared leading ones, then the rest of the target. For "/foo/bar/baz/" and "/foo/qux/quux", the
// directories foo, bar, baz and foo, qux share one, giving "../../qux/quux". The base's file
// element is ignored.
std::string URL::uncomplete(std::string base, std::string target)
{
   std::string basePart;
   splitParts(base, &basePart);
   std::string targetPart;
   std::string targetQuery;
   splitParts(target, &targetPart, &targetQuery);

   Path basePath(basePart);
   // A relative base gives no directory to measure from, so only the target path comes back,
   // without its query.
   if (!basePath.absolute)
      return targetPart;

   Path targetPath(targetPart);
   // A relative target is first made absolute against the base, so that both paths start from the
   // same root.
   if (!targetPath.absolute)
      targetPath = Path(complete(base, targetPart));

   basePath.cleanup();
   targetPath.cleanup();

   std::vector<std::string>::size_type common = 0;
   while (common < basePath.dirs.size() && common < targetPath.dirs.size() &&
          basePath.dirs[common] == targetPath.dirs[common])
      ++common;

   // Cannot go negative, because the loop above never counts past the shorter list.
   std::vector<std::string> dirs(basePath.dirs.size() - common, "..");
   dirs.insert(dirs.end(), targetPath.dirs.begin() + common, targetPath.dirs.end());
   targetPath.dirs.swap(dirs);
   targetPath.absolute = false;

   return targetPath.toString() + targetQuery;
}

// Accepts "host", "host:port", "[v6]" and "[v6]:port"; for "[::1]:8080" the host is "::1" and the
// port is "8080". Refused: any '@', an empty host, an empty bracket pair, or anything after ']'
// other than ":port". The outputs are written only on success.
bool URL::splitHostAndPort(const std::string& hostname, std::string* pHost, std::string* pPort)
{
   if (hostname.empty() || hostname.find('@') != std::string::npos)
      return false;

   std::string host;
   std::string rest;
   if (hostname[0] == '[')
   {
      std::string::size_type close = hostname.find(']');
      if (close == std::string::npos || close == 1)
         return false;
      host = hostname.substr(1, close - 1);
      rest = hostname.substr(close + 1);
      if (!rest.empty() && rest[0] != ':')
         return false;
   }
   else
   {
      // Without brackets, the first colon starts the port, so an unbracketed "::1" gives an empty
      // host and is refused.
      std::string::size_type colon = hostname.find(':');
      host = hostname.substr(0, colon);
      if (colon != std::string::npos)
         rest = hostname.substr(colon);
      if (host.empty())
         return false;
   }

   std::string port;
   if (!rest.empty())
   {
      port = rest.substr(1);
      // At most five digits reach stol, so the conversion cannot throw; the range test then
      // refuses values such as 0 and 70000.
      if (port.empty() || port.size() > 5 ||
          port.find_first_not_of("0123456789") != std::string::npos)
         return false;
      const long number = std::stol(port);
      if (number < 1 || number > 65535)
         return false;
   }

   if (pHost)
      *pHost = host;
   if (pPort)
      *pPort = port;
   return true;
}

// Cuts only at the first '?'. An empty URL leaves both outputs untouched, and so does a trailing
// '?' for the query output.
void URL::split(std::string* pBaseURL, std::string* pQueryParams) const
{
   if (absoluteURL_.empty())
      return;

   std::string::size_type pos = absoluteURL_.find('?');
   if (pos == std::string::npos)
   {
      *pBaseURL = absoluteURL_;
      return;
   }
   *pBaseURL = absoluteURL_.substr(0, pos);
   if (pos + 1 < absoluteURL_.size())
      *pQueryParams = absoluteURL_.substr(pos + 1);
}

#define CHECK_URL_RESULT(expression, expected) BOOST_ASSERT((expression) == std::string(expected))

// Every check is a BOOST_ASSERT, so in builds where those are compiled out the body does nothing.
void URL::test()
{
   CHECK_URL_RESULT(cleanupPath(""), "");
   CHECK_URL_RESULT(cleanupPath("/"), "/");
   CHECK_URL_RESULT(cleanupPath("./"), "");
   CHECK_URL_RESULT(cleanupPath("/./"), "/");
   CHECK_URL_RESULT(cleanupPath("/."), "/.");
   CHECK_URL_RESULT(cleanupPath("/foo/../"), "/");
   CHECK_URL_RESULT(cleanupPath("foo/../"), "");
   CHECK_URL_RESULT(cleanupPath("/foo/bar/../../"), "/");
   CHECK_URL_RESULT(cleanupPath("foo/bar/../../"), "");
   CHECK_URL_RESULT(cleanupPath("/foo/bar/../.."), "/foo/..");
   CHECK_URL_RESULT(cleanupPath("/foo/?/../"), "/foo/?/../");
   CHECK_URL_RESULT(cleanupPath("/foo/#/../"), "/foo/#/../");
   CHECK_URL_RESULT(cleanupPath("/foo/?/../#/../"), "/foo/?/../#/../");

   CHECK_URL_RESULT(complete("http://example.com", "foo"), "http://example.com/foo");
   CHECK_URL_RESULT(complete("http://example.com/foo", "bar"), "http://example.com/bar");
   CHECK_URL_RESULT(complete("http://example.com/foo/", "bar"), "http://example.com/foo/bar");
   CHECK_URL_RESULT(complete("http://example.com:80/foo/", "/bar"), "http://example.com:80/bar");
   CHECK_URL_RESULT(complete("http://example.com:80/foo/bar", "baz/qux"),
                    "http://example.com:80/foo/baz/qux");
   CHECK_URL_RESULT(complete("http://example.com:80/foo/bar", "../baz/qux"),
                    "http://example.com:80/baz/qux");
   CHECK_URL_RESULT(complete("http://example.com:80/foo/bar/", "../baz/qux"),
                    "http://example.com:80/foo/baz/qux");
   CHECK_URL_RESULT(complete("http://example.com:80/foo/bar/", "baz/../qux"),
                    "http://example.com:80/foo/bar/qux");
   CHECK_URL_RESULT(complete("http://example.com:80/foo/bar", "http://baz/"), "http://baz/");

   CHECK_URL_RESULT(complete("foo/bar/", "baz/qux"), "foo/bar/baz/qux");
   CHECK_URL_RESULT(complete("foo/bar/", "../baz/qux"), "foo/baz/qux");
   CHECK_URL_RESULT(complete("../foo/bar/", "../baz/qux"), "../foo/baz/qux");
   CHECK_URL_RESULT(complete("../../foo/bar/", "../baz/qux"), "../../foo/baz/qux");

   CHECK_URL_RESULT(uncomplete("/foo/bar/baz", "/foo/qux/quux"), "../qux/quux");
   CHECK_URL_RESULT(uncomplete("/foo/bar/baz/", "/foo/qux/quux"), "../../qux/quux");
   CHECK_URL_RESULT(uncomplete("/bar/baz", "/qux/quux"), "../qux/quux");
}

#undef CHECK_URL_RESULT

std::ostream& operator<<(std::ostream& os, const URL& url)
{
   os << url.absoluteURL();
   return os;
}

} // namespace http
} // namespace core
} // namespace quarvel
