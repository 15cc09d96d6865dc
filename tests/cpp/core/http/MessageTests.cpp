// Headers, messages and requests.
#include <sstream>

#include <boost/asio/buffer.hpp>

#include <gtest/gtest.h>

#include <core/http/Request.hpp>

namespace quarvel {
namespace core {
namespace http {
namespace {

// Appends the bytes of every buffer in iteration order, so a serialised message can be compared
// with one expected string; no buffers give "".
std::string joined(const ConstBuffers& buffers)
{
   std::string text;
   for (const boost::asio::const_buffer& buffer : buffers)
      text.append(static_cast<const char*>(buffer.data()), buffer.size());
   return text;
}

// Renders each header as "name=value;" in stored order, so one comparison checks order, name
// spelling and duplicates together.
std::string names(const Headers& headers)
{
   std::string text;
   for (const Header& header : headers)
      text += header.name + "=" + header.value + ";";
   return text;
}

TEST(HttpHeaderTest, ParseHeaderLine)
{
   Header header("unchanged", "unchanged");
   // A line with a colon but no following space is rejected, and the rejected parse leaves the
   // output header as it was.
   EXPECT_FALSE(parseHeader("Name:value", &header));
   EXPECT_EQ("unchanged", header.name);

   // The line splits at the first ": "; later ": " stays in the value, and blanks around name and
   // value plus the trailing CR are trimmed.
   ASSERT_TRUE(parseHeader("  X-Name  :  a: b \r", &header));
   EXPECT_EQ("X-Name", header.name);
   EXPECT_EQ("a: b", header.value);

   ASSERT_TRUE(parseHeader("Empty: ", &header));
   EXPECT_EQ("", header.value);
}

TEST(HttpHeaderTest, ParseHeaderBlock)
{
   // The leading blank line does not end the block, the line with no separator is skipped, and the
   // first blank CRLF line after a header ends it.
   std::istringstream block("\r\nGood: 1\r\nno separator\r\n\r\nAfter: 2\r\n");
   Headers headers;
   parseHeaders(block, &headers);
   EXPECT_EQ("Good=1;", names(headers));
   // the rest of the stream is left for the body
   std::string rest;
   // getline stops at LF, so the CR of the next line stays in rest and appears in the expectation.
   std::getline(block, rest);
   EXPECT_EQ("After: 2\r", rest);

   // a bare LF line does not end the block
   std::istringstream bareLf("A: 1\n\nB: 2\r\n\r\n");
   Headers more;
   // Only a CRLF blank line ends the block, so both A and B are read even though the line holding
   // A ends in a bare LF.
   parseHeaders(bareLf, &more);
   EXPECT_EQ("A=1;B=2;", names(more));
}

TEST(HttpHeaderTest, NameMatchingFoldsOnlyAsciiLetters)
{
   // Names match regardless of ASCII letter case only: '_' against '-' or a trailing space is a
   // mismatch, so no other normalisation happens.
   HeaderNamePredicate matches("Content-Type");
   EXPECT_TRUE(matches(Header("content-type", "")));
   EXPECT_TRUE(matches(Header("CONTENT-TYPE", "")));
   EXPECT_FALSE(matches(Header("Content_Type", "")));
   EXPECT_FALSE(matches(Header("Content-Type ", "")));
   // These two non-ASCII bytes must not be treated as one letter in two cases.
   EXPECT_FALSE(HeaderNamePredicate("\xE9")(Header("\xC9", "")));

   const Headers headers = {{"A", "1"}, {"b", "2"}, {"B", "3"}};
   // headerValue returns the first match in stored order, so "b" (value 2) wins over "B"; a
   // missing name gives an empty string.
   EXPECT_EQ("2", headerValue(headers, "B"));
   EXPECT_TRUE(containsHeader(headers, "a"));
   EXPECT_EQ("", headerValue(headers, "C"));
}

TEST(HttpMessageTest, SetReplaceRemove)
{
   Request request;
   request.setHeader("Content-Type", "text/plain");
   request.setHeader("Host", "h");
   // setHeader replaces the first case-insensitive match in place, taking the new spelling, so
   // content-type stays ahead of Host.
   request.setHeader("content-type", "application/json");
   EXPECT_EQ("content-type=application/json;Host=h;", names(request.headers()));

   // The integer overload stores the number as decimal text.
   request.setHeader("Count", 12345678);
   EXPECT_EQ("12345678", request.headerValue("count"));
   request.setHeaderLine("Host: other");
   // A line without ": " is ignored, while "Host: other" replaced Host in place, as setHeader
   // does.
   request.setHeaderLine("no separator");
   EXPECT_EQ("content-type=application/json;Host=other;Count=12345678;", names(request.headers()));

   Request list;
   list.addHeader("X", "1");
   list.addHeader("Y", "2");
   list.addHeader("x", "3");
   // replaceHeader rewrites every case-insensitive match, name spelling included, so the third
   // entry becomes "X=new"; an absent name adds nothing.
   list.replaceHeader("X", "new");
   EXPECT_EQ("X=new;Y=2;X=new;", names(list.headers()));
   list.replaceHeader("Z", "none");
   EXPECT_EQ(3u, list.headers().size());
   // removeHeader drops every case-insensitive match.
   list.removeHeader("x");
   EXPECT_EQ("Y=2;", names(list.headers()));
}

TEST(HttpMessageTest, ContentLength)
{
   struct Case
   {
      const char* value;
      std::uint64_t length;
   };
   // Only an all-digit value is read; empty, non-numeric, trailing letters or a leading blank give
   // 0, and 4294967296 shows the result is not cut to 32 bits.
   const std::vector<Case> cases = {{"12", 12}, {"", 0}, {"abc", 0}, {"12abc", 0}, {" 12", 0},
                                    {"4294967296", 4294967296ULL}};
   for (const Case& c : cases)
   {
      Request request;
      request.setHeader("Content-Length", c.value);
      EXPECT_EQ(c.length, request.contentLength()) << c.value;
   }
   EXPECT_EQ(0u, Request().contentLength());

   Request big;
   // 3000000000 is beyond the signed 32-bit range and must still be written in full as decimal.
   big.setContentLength(3000000000ULL);
   EXPECT_EQ("3000000000", big.headerValue("Content-Length"));
}

TEST(HttpMessageTest, SerialisationWithOverride)
{
   Request request;
   request.setMethod("GET");
   request.setUri("/x");
   request.setHeader("Host", "h");
   request.setHeader("connection", "keep-alive");
   // The override replaces a header only when its name matches exactly, so lower-case "connection"
   // stays and "Connection: close" is appended last.
   EXPECT_EQ("GET /x HTTP/1.1\r\nHost: h\r\nconnection: keep-alive\r\nConnection: close\r\n\r\n",
             joined(request.toBuffers(Header::connectionClose())));

   request.removeHeader("connection");
   request.setHeader("Connection", "keep-alive");
   request.setHttpVersion(1, 0);
   // Here the exact name matches, so the override takes that header's place in the output.
   EXPECT_EQ("GET /x HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n",
             joined(request.toBuffers(Header::connectionClose())));

   request.setBody("abc");
   // The override changed only the output: the stored keep-alive is back, and setBody added
   // Content-Length 3 after the existing headers.
   EXPECT_EQ("GET /x HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
             joined(request.toBuffers(Header())));
   EXPECT_EQ("GET /x HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\n",
             joined(request.headerBuffers(Header())));

   request.reset();
   // After reset, method and URI are empty, which leaves two blanks in the request line, the
   // version is 1.1 again and there are no headers.
   EXPECT_EQ("  HTTP/1.1\r\n\r\n", joined(request.toBuffers(Header())));
   EXPECT_EQ("", request.body());
}

TEST(HttpRequestTest, TargetParts)
{
   struct Case
   {
      std::string uri;
      std::string path;
      std::string query;
   };
   // The path is everything before the first '?', the query everything after it, so "/a?b?c" gives
   // query "b?c" and a trailing '?' gives "".
   const std::vector<Case> cases = {{"/a/b?x=1&y", "/a/b", "x=1&y"},
                                    {"/a?", "/a", ""},
                                    {"/a", "/a", ""},
                                    {"/a?b?c", "/a", "b?c"}};
   for (const Case& c : cases)
   {
      Request request;
      request.setUri(c.uri);
      EXPECT_EQ(c.path, request.path()) << c.uri;
      EXPECT_EQ(c.query, request.queryString()) << c.uri;
   }

   Request request;
   // Parameters decode '+' to a blank and "%26" to '&'; queryParamValue returns the first "a" ("1
   // 2", not "3"), while queryParams keeps all three pairs.
   request.setUri("/p?a=1+2&b=%26&a=3");
   EXPECT_EQ("1 2", request.queryParamValue("a"));
   EXPECT_EQ("&", request.queryParamValue("b"));
   EXPECT_EQ(3u, request.queryParams().size());

   request.setHeader("Host", "example:8080");
   // The scheme comes from X-Forwarded-Proto, or http without it, the host from Host, then the raw
   // URI; with no Host the host part is empty, giving three slashes.
   EXPECT_EQ("http://example:8080/p?a=1+2&b=%26&a=3", request.absoluteUri());
   request.setHeader("X-Forwarded-Proto", "https");
   request.removeHeader("Host");
   EXPECT_EQ("https:///p?a=1+2&b=%26&a=3", request.absoluteUri());
}

TEST(HttpRequestTest, Negotiation)
{
   struct Case
   {
      const char* acceptEncoding;
      bool gzip;
   };
   // The expectations show the value split on ',' with no blanks trimmed and each item compared
   // whole: " gzip" and "gzip;q=1" never match.
   const std::vector<Case> cases = {{"gzip, deflate", true},
                                    {"deflate, gzip", false},
                                    {"deflate,gzip", true},
                                    {"gzip;q=1", false},
                                    {"", false}};
   for (const Case& c : cases)
   {
      Request request;
      request.setHeader("Accept-Encoding", c.acceptEncoding);
      EXPECT_EQ(c.gzip, request.acceptsEncoding("gzip")) << c.acceptEncoding;
   }

   Request request;
   request.setHeader("Accept", "text/html,application/json");
   // Accept is matched item by item, and only listed types are accepted.
   EXPECT_TRUE(request.acceptsContentType("application/json"));
   EXPECT_FALSE(request.acceptsContentType("text/plain"));

   // Without the header the date is not_a_date_time; with it the day-name text is parsed to
   // midnight of that day.
   EXPECT_TRUE(request.ifModifiedSince().is_not_a_date_time());
   request.setHeader("If-Modified-Since", "Fri, 01 Jan 1990 00:00:00 GMT");
   EXPECT_EQ(boost::posix_time::ptime(boost::gregorian::date(1990, 1, 1)), request.ifModifiedSince());
}

TEST(HttpRequestTest, FormsAndCookies)
{
   {
      Request request;
      request.setHeader("Content-Type", "application/x-www-form-urlencoded");
      request.setBody("a=1+2&b=%3D");
      // Form fields decode like query parameters: '+' to a blank and "%3D" to '='.
      EXPECT_EQ("1 2", request.formFieldValue("a"));
      EXPECT_EQ("=", request.formFieldValue("b"));
   }
   {
      Request request;
      request.setHeader("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
      request.setBody("a=1");
      // A Content-Type carrying a charset parameter is not taken as a url-encoded form, so no
      // fields are read.
      EXPECT_TRUE(request.formFields().empty());
   }
   {
      Request request;
      request.addHeader("Cookie", "session=abc; theme=dark");
      request.addHeader("cookie", "late=1");
      // Cookies are collected from every Cookie header, whatever its name's case, but cookie names
      // are case-sensitive, so "Theme" is not found.
      EXPECT_EQ("dark", request.cookieValue("theme"));
      EXPECT_EQ("1", request.cookieValue("late"));
      EXPECT_EQ("", request.cookieValue("Theme"));
      // This returns the first cookie value in the named header ("abc"), or "" when there is no
      // such header.
      EXPECT_EQ("abc", request.cookieValueFromHeader("Cookie"));
      EXPECT_EQ("", request.cookieValueFromHeader("X-None"));
   }
}

TEST(HttpRequestTest, MultipartForm)
{
   // The body has a plain field with padding blanks, two files under one name, a part with its own
   // Content-Type and a part that is not form-data.
   const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"field\"\r\n\r\n"
      "  spaced value \r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n\r\n"
      "first\r\nfile\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"b.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "second\r\n"
      "--XyZ\r\n"
      "Content-Disposition: attachment\r\n\r\n"
      "ignored\r\n"
      "--XyZ--\r\n";

   Request request;
   request.setHeader("Content-Type", "multipart/form-data; boundary=XyZ");
   request.setBody(body);
   // Only the non-file field appears, its value trimmed; file parts and the attachment part are
   // left out.
   EXPECT_EQ((NameValuePairs{{"field", "spaced value"}}), request.formFields());
   const File& upload = request.uploadedFile("upload");
   EXPECT_EQ("a.txt", upload.fileName);
   // The first "upload" part wins; with no Content-Type it defaults to application/octet-stream,
   // and its inner CRLF is kept while the CRLF before the boundary is dropped.
   EXPECT_EQ("application/octet-stream", upload.contentType);
   EXPECT_EQ("first\r\nfile", upload.contents);
   EXPECT_EQ("", request.uploadedFile("missing").fileName);

   Request noBoundary;
   noBoundary.setHeader("Content-Type", "multipart/form-data");
   noBoundary.setBody(body);
   // Without a boundary parameter no part is read.
   EXPECT_TRUE(noBoundary.formFields().empty());
   EXPECT_EQ("", noBoundary.uploadedFile("upload").fileName);
}

TEST(HttpRequestTest, LogTextNeverShowsCredentials)
{
   Request request;
   request.setMethod("GET");
   request.setUri("/api");
   request.setHeader("Authorization", "Bearer top-secret-token");
   request.setHeader("proxy-authorization", "Basic also-secret");
   request.setHeader("Host", "h");
   std::ostringstream text;
   text << request;
   EXPECT_EQ(std::string::npos, text.str().find("secret"));
   // In the log text both credential headers are redacted whatever their case, lines end in LF
   // rather than CRLF, and the empty body leaves three LFs at the end.
   EXPECT_EQ("GET /api HTTP/1.1\nAuthorization: <redacted>\nproxy-authorization: <redacted>\n"
             "Host: h\n\n\n",
             text.str());
}

TEST(HttpRequestTest, LineBreaksAreFound)
{
   Request request;
   request.setMethod("GET");
   request.setUri("/ok");
   request.setHeader("Authorization", "Bearer token");
   // A request with no line break in any header gives an Error that tests false.
   EXPECT_FALSE(request.checkLineBreaks());

   request.setHeader("Authorization", "Bearer tok\r\nen");
   Error error = request.checkLineBreaks();
   ASSERT_TRUE(error);
   EXPECT_EQ(22, error.code().value());
   // the description names the header, never its value
   EXPECT_EQ(std::string::npos, error.getProperty("description").find("tok"));
}

} // anonymous namespace
} // namespace http
} // namespace core
} // namespace quarvel
