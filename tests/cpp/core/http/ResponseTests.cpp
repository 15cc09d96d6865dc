// Responses: status lines, server-side body setters, caching, ranges, cookies and gzip.
#include <fstream>
#include <sstream>

#include <boost/asio/buffer.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>

#include <gtest/gtest.h>

#include <core/http/Cookie.hpp>
#include <core/http/Response.hpp>

#include "Gunzip.hpp"
#include "LogCapture.hpp"

namespace quarvel {
namespace core {
namespace http {
namespace {

using test::gunzip;

// Joins every buffer that headerBuffers yields for a default Header and keeps the text before the
// first CRLF, which is the status line; if no CRLF is found, find gives npos and substr keeps the
// whole text.
std::string firstLine(Response& response)
{
   std::string text;
   for (const boost::asio::const_buffer& buffer : response.headerBuffers(Header()))
      text.append(static_cast<const char*>(buffer.data()), buffer.size());
   return text.substr(0, text.find("\r\n"));
}

// Each case sets a code and then a message: an empty message keeps the standard reason for known
// codes (201, 416) and gives an empty one for 299, so that status line still ends with the space
// after the code; a non-empty message replaces the standard phrase, as with 404.
TEST(HttpResponseTest, StatusMessageAndFirstLine)
{
   // setMessage is what is passed to setStatusMessage; message and line are the reason phrase and
   // status line expected afterwards.
   struct Case
   {
      int code;
      std::string setMessage;
      std::string message;
      std::string line;
   };
   const std::vector<Case> cases = {
      {201, "", "Created", "HTTP/1.1 201 Created"},
      {416, "", "Range Not Satisfyable", "HTTP/1.1 416 Range Not Satisfyable"},
      {299, "", "", "HTTP/1.1 299 "},
      {299, "Custom", "Custom", "HTTP/1.1 299 Custom"},
      {404, "Gone Away", "Gone Away", "HTTP/1.1 404 Gone Away"},
   };
   for (const Case& c : cases)
   {
      Response response;
      response.setStatusCode(c.code);
      response.setStatusMessage(c.setMessage);
      EXPECT_EQ(c.message, response.statusMessage());
      EXPECT_EQ(c.line, firstLine(response));
   }

   // reset after a non-default code and an added header must bring back 200 with reason "OK" and
   // an empty header list.
   Response response;
   response.setStatusCode(500);
   response.setHeader("X", "1");
   response.reset();
   EXPECT_EQ(200, response.statusCode());
   EXPECT_EQ("OK", response.statusMessage());
   EXPECT_TRUE(response.headers().empty());
}

// setError must drop the no-cache and Content-Encoding headers set before it, HTML-escape the text
// (the slash too), serve it as text/html and size Content-Length to the stored body.
TEST(HttpResponseTest, ErrorPage)
{
   Response response;
   response.setNoCacheHeaders();
   response.setContentEncoding("gzip");
   response.setError(500, "<b>failed</b>");
   EXPECT_EQ(500, response.statusCode());
   EXPECT_EQ("text/html", response.contentType());
   // Escaping lengthens the text ("<b>" becomes "&lt;b&gt;"), so Content-Length is checked against
   // the stored body, not the input.
   EXPECT_EQ("&lt;b&gt;failed&lt;&#x2F;b&gt;", response.body());
   EXPECT_EQ(std::to_string(response.body().size()), response.headerValue("Content-Length"));
   for (const char* name : {"Expires", "Pragma", "Cache-Control", "Content-Encoding"})
      EXPECT_FALSE(response.containsHeader(name)) << name;

   // With no responder installed, setNotFoundError answers 404 with the escaped URI followed by "
   // not found".
   Response notFound;
   Request request;
   request.setUri("/missing");
   notFound.setNotFoundError(request);
   EXPECT_EQ(404, notFound.statusCode());
   EXPECT_EQ("&#x2F;missing not found", notFound.body());

   // Once a responder is set, setNotFoundError hands the request to it, so the status is whatever
   // the responder sets, here 410.
   Response answered;
   answered.setNotFoundResponder([](const Request&, Response* pResponse) { pResponse->setStatusCode(410); });
   answered.setNotFoundError(request);
   EXPECT_EQ(410, answered.statusCode());
}

TEST(HttpResponseTest, RedirectUsesOnlyTheFirstLineOfTheLocation)
{
   Request request;
   request.setUri("/app/page");
   request.setHeader("Host", "h:8787");
   Response response;
   response.setMovedPermanently(request, "next\r\nSet-Cookie: injected=1");
   EXPECT_EQ(301, response.statusCode());
   EXPECT_EQ("http://h:8787/app/next", response.headerValue("Location"));
   EXPECT_FALSE(response.containsHeader("Set-Cookie"));

   Response temporary;
   temporary.setMovedTemporarily(request, "\nhttp://elsewhere/");
   EXPECT_EQ(302, temporary.statusCode());
   EXPECT_EQ("http://h:8787/app/", temporary.headerValue("Location"));
}

TEST(HttpResponseTest, CachingHeaders)
{
   Response response;
   // Sets a fixed private Cache-Control value and an Expires header that must parse as a date.
   response.setPrivateCacheForeverHeaders();
   EXPECT_EQ("private, max-age=31536000", response.headerValue("Cache-Control"));
   EXPECT_TRUE(util::isValidDate(response.headerValue("Expires")));

   // A second caching setter replaces the Cache-Control value instead of adding to it.
   response.setCacheWithRevalidationHeaders();
   EXPECT_EQ("public, max-age=0, must-revalidate", response.headerValue("Cache-Control"));

   // removeCachingHeaders must also remove ETag and Last-Modified, so every header present here is
   // gone afterwards.
   response.setHeader("ETag", "1");
   response.setHeader("Last-Modified", "x");
   response.removeCachingHeaders();
   EXPECT_TRUE(response.headers().empty());

   // An empty option and "none" both deny framing, "same" limits it to the same origin, "any" sets
   // neither header, and a URL yields both a frame-ancestors policy and ALLOW-FROM for that
   // origin.
   struct Case
   {
      std::string option;
      std::string csp;
      std::string frame;
   };
   const std::vector<Case> cases = {{"", "", "DENY"},
                                    {"none", "", "DENY"},
                                    {"same", "", "SAMEORIGIN"},
                                    {"any", "", ""},
                                    {"https://a.example", "frame-ancestors https://a.example",
                                     "ALLOW-FROM https://a.example"}};
   for (const Case& c : cases)
   {
      Response framed;
      framed.setFrameOptionHeaders(c.option);
      EXPECT_EQ(c.csp, framed.headerValue("Content-Security-Policy")) << c.option;
      EXPECT_EQ(c.frame, framed.headerValue("X-Frame-Options")) << c.option;
   }
}

TEST(HttpResponseTest, GzipAndFilledBodies)
{
   // 3000 equal characters compress far below their size, so a smaller body shows gzip was
   // applied, and Content-Length must follow the compressed size.
   const std::string text(3000, 'x');
   Response response;
   response.setContentEncoding("gzip");
   ASSERT_FALSE(response.setBody(text));
   EXPECT_LT(response.body().size(), text.size());
   EXPECT_EQ(std::to_string(response.body().size()), response.headerValue("Content-Length"));
   EXPECT_EQ(text, gunzip(response.body()));

   // Even an empty body becomes a gzip stream that decompresses to the empty string.
   Response empty;
   empty.setContentEncoding("gzip");
   ASSERT_FALSE(empty.setBody(""));
   EXPECT_EQ("", gunzip(empty.body()));

   // With the last argument true, a body under 1024 bytes is padded with spaces to 1024: here 10
   // digits plus 1014 spaces.
   std::istringstream shortInput("0123456789");
   Response filled;
   ASSERT_FALSE(filled.setBody(shortInput, NullOutputFilter(), 128, true));
   EXPECT_EQ(1024u, filled.body().size());
   EXPECT_EQ("0123456789" + std::string(1014, ' '), filled.body());

   // A 1500-byte input is already past 1024 bytes, so padding leaves it as read.
   std::istringstream longInput(std::string(1500, 'y'));
   Response unfilled;
   ASSERT_FALSE(unfilled.setBody(longInput, NullOutputFilter(), 128, true));
   EXPECT_EQ(1500u, unfilled.body().size());

   // setDynamicHtml compresses when the request accepts gzip and adds no-cache headers along with
   // the body.
   Request request;
   request.setHeader("Accept-Encoding", "gzip");
   Response dynamic;
   dynamic.setDynamicHtml("<p>hi</p>", request);
   EXPECT_EQ("gzip", dynamic.contentEncoding());
   EXPECT_EQ("no-cache", dynamic.headerValue("Pragma"));
   EXPECT_EQ("<p>hi</p>", gunzip(dynamic.body()));
}

// A failed setBody returns an Error and must leave the previous body and its Content-Length as
// they were.
TEST(HttpResponseTest, BodyErrorsLeaveTheBodyAsItWas)
{
   Response response;
   response.setBodyUnencoded("before");

   // A stream with badbit set fails the read; the test pins error code 5 and needs a non-empty
   // "what" property.
   std::istringstream broken("data");
   broken.setstate(std::ios::badbit);
   Error error = response.setBody(broken, NullOutputFilter());
   ASSERT_TRUE(error);
   EXPECT_EQ(5, error.code().value());
   EXPECT_NE("", error.getProperty("what"));
   EXPECT_EQ("before", response.body());

   // A file path that does not exist fails with code 2, and Content-Length stays "6", the length
   // of "before" set by setBodyUnencoded.
   error = response.setBody(FilePath("/nonexistent/quarvel/file"), NullOutputFilter());
   ASSERT_TRUE(error);
   EXPECT_EQ(2, error.code().value());
   EXPECT_EQ("before", response.body());
   EXPECT_EQ("6", response.headerValue("Content-Length"));
}

TEST(HttpResponseTest, CacheableBodyByEntityTag)
{
   const std::string content = "123456789";
   // The entity tag is a decimal number computed from the content alone; the test pins its value
   // for "123456789".
   EXPECT_EQ("3421780262", Response::eTagForContent(content));

   struct Case
   {
      std::string ifNoneMatch;
      int status;
      std::string body;
   };
   // Only an unquoted If-None-Match equal to the tag yields 304 with an empty body and no
   // Content-Type; the quoted form is not taken as a match, and a missing header gives 200. ETag
   // is sent in every case.
   const std::vector<Case> cases = {{"3421780262", 304, ""}, {"\"3421780262\"", 200, content}, {"", 200, content}};
   for (const Case& c : cases)
   {
      Request request;
      if (!c.ifNoneMatch.empty())
         request.setHeader("If-None-Match", c.ifNoneMatch);
      Response response;
      response.setContentType("text/plain");
      ASSERT_FALSE(response.setCacheableBody(content, request));
      EXPECT_EQ(c.status, response.statusCode()) << c.ifNoneMatch;
      EXPECT_EQ(c.body, response.body());
      EXPECT_EQ("3421780262", response.headerValue("ETag"));
      EXPECT_EQ(c.status == 304, !response.containsHeader("Content-Type"));
   }
}

// The 1000 bytes cycle through a to z, so a slice taken at the wrong offset shows up as different
// text.
TEST(HttpResponseTest, ByteRanges)
{
   std::string contents;
   for (int i = 0; i < 1000; ++i)
      contents.push_back(static_cast<char>('a' + i % 26));

   struct Case
   {
      std::string range;
      int status;
      std::string contentRange;
      std::size_t start;
      std::size_t length;
   };
   const std::vector<Case> cases = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
      // a suffix longer than the contents selects all of them instead of wrapping around
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=-18446744073709551614", 206, "bytes 0-999/1000", 0, 1000},
      {"", 416, "bytes */1000", 0, 0},
      {"bytes=a-b", 416, "bytes */1000", 0, 0},
      {"bytes=-", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=500-100", 416, "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", 416, "bytes */1000", 0, 0},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.range);
      Request request;
      if (!c.range.empty())
         request.setHeader("Range", c.range);
      Response response;
      response.setRangeableFile(contents, "text/plain", request);
      EXPECT_EQ(c.status, response.statusCode());
      EXPECT_EQ(c.contentRange, response.headerValue("Content-Range"));
      EXPECT_EQ("text/plain", response.contentType());
      EXPECT_EQ(contents.substr(c.start, c.length), response.body());
   }

   // With no contents, even a suffix range cannot be met, and Content-Range reports a total of 0.
   Request emptyRequest;
   emptyRequest.setHeader("Range", "bytes=-10");
   Response empty;
   empty.setRangeableFile("", "text/plain", emptyRequest);
   EXPECT_EQ(416, empty.statusCode());
   EXPECT_EQ("bytes */0", empty.headerValue("Content-Range"));

   // The range is cut before compression: Content-Range gives offsets in the plain contents, and
   // the gzip body decompresses to those 10 bytes.
   Request gzipRequest;
   gzipRequest.setHeader("Range", "bytes=10-19");
   gzipRequest.setHeader("Accept-Encoding", "gzip");
   Response compressed;
   compressed.setRangeableFile(contents, "text/plain", gzipRequest);
   EXPECT_EQ("bytes 10-19/1000", compressed.headerValue("Content-Range"));
   EXPECT_EQ(contents.substr(10, 10), gunzip(compressed.body()));
}

// Uses a real file in a fresh temporary directory, so file type, modification time and
// missing-file handling go through the filesystem.
TEST(HttpResponseTest, Files)
{
   char pattern[] = "/tmp/quarvel-http-files-XXXXXX";
   ASSERT_TRUE(::mkdtemp(pattern));
   const std::string dir = pattern;
   std::ofstream(dir + "/page.html") << "<html>hello</html>";

   Request request;
   request.setUri("/page.html");
   // setFile pads the reply for this User-Agent, so the 18-byte page comes back as 1024 bytes.
   request.setHeader("User-Agent", "Mozilla AppleWebKit Qt/5");

   Response file;
   file.setFile(FilePath(dir + "/page.html"), request);
   EXPECT_EQ(200, file.statusCode());
   EXPECT_EQ("text/html", file.contentType());
   EXPECT_EQ(1024u, file.body().size()); // filled for a Qt browser

   Response missing;
   missing.setFile(FilePath(dir + "/none.html"), request);
   EXPECT_EQ(404, missing.statusCode());

   // setCacheableFile sets Last-Modified from the file; sending that value back as
   // If-Modified-Since must give 304 with an empty body.
   Response cacheable;
   cacheable.setCacheableFile(FilePath(dir + "/page.html"), request);
   const std::string lastModified = cacheable.headerValue("Last-Modified");
   EXPECT_TRUE(util::isValidDate(lastModified));

   request.setHeader("If-Modified-Since", lastModified);
   Response notModified;
   notModified.setCacheableFile(FilePath(dir + "/page.html"), request);
   EXPECT_EQ(304, notModified.statusCode());
   EXPECT_EQ("", notModified.body());

   // Bytes 6-10 inclusive of "<html>hello</html>" are "hello" (0-5 are "<html>"), and the content
   // type still comes from the .html name.
   Response ranged;
   request.setHeader("Range", "bytes=6-10");
   ranged.setRangeableFile(FilePath(dir + "/page.html"), request);
   EXPECT_EQ("hello", ranged.body());
   EXPECT_EQ("text/html", ranged.contentType());

   // setCacheableBody on a missing file reports an Error to the caller.
   Response unreadable;
   Error error = unreadable.setCacheableBody(FilePath(dir + "/none.html"), request);
   EXPECT_TRUE(error);

   // The file is removed first because rmdir only removes an empty directory.
   std::remove((dir + "/page.html").c_str());
   ::rmdir(dir.c_str());
}

TEST(HttpCookieTest, HeaderText)
{
   Request request;
   request.setUri("/");

   // The two true flags add the HttpOnly and secure attributes, which follow the path in the
   // header text.
   Cookie cookie(request, "session", "abc", "/", true, true);
   // An expiry of zero days gives the end of the current UTC day; the expected text is built from
   // universal_day, with the day of the month unpadded.
   cookie.setExpires(boost::gregorian::days(0));
   const boost::gregorian::date today = boost::gregorian::day_clock::universal_day();
   const std::string day = std::string(today.day_of_week().as_short_string()) + ", " +
                           std::to_string(today.day()) + "-" + today.month().as_short_string() +
                           "-" + std::to_string(today.year());
   EXPECT_EQ("session=abc; expires=" + day + " 23:59:59 GMT; path=/; HttpOnly; secure",
             cookie.cookieHeaderValue());

   // With no expiry set there is no expires attribute, and the domain comes after the path.
   Cookie plain(request, "a", "b", "/p");
   plain.setDomain("example.org");
   EXPECT_EQ("a=b; path=/p; domain=example.org", plain.cookieHeaderValue());

   // An expiry of positive infinity is written as a fixed far-future date.
   Cookie forever(request, "a", "b", "/");
   forever.setExpires(boost::gregorian::days(boost::date_time::pos_infin));
   EXPECT_EQ("a=b; expires=Fri, 31-Dec-9999 23:59:59 GMT; path=/", forever.cookieHeaderValue());

   // Each addCookie adds a header of its own, so two cookies make two headers.
   Response response;
   response.addCookie(plain);
   response.addCookie(cookie);
   EXPECT_EQ(2u, response.headers().size());
}

// A cookie made with an empty path has no path attribute; a problem is logged only when the URI
// lies below a directory other than the root: "/a/b" warns, "/a" and "/" do not.
TEST(HttpCookieTest, ImplicitPathWarnsBelowTheRoot)
{
   struct Case
   {
      std::string uri;
      bool warns;
   };
   const std::vector<Case> cases = {{"/a/b", true}, {"/a", false}, {"/", false}};
   for (const Case& c : cases)
   {
      // The capture is installed for each case and its problem count is checked for that case.
      test::LogCapture* pLog = test::LogCapture::install();
      Request request;
      request.setUri(c.uri);
      Cookie cookie(request, "n", "v", "");
      EXPECT_EQ("n=v", cookie.cookieHeaderValue());
      std::vector<std::string> problems = pLog->problems();
      ASSERT_EQ(c.warns ? 1u : 0u, problems.size()) << c.uri;
      if (c.warns)
      {
         EXPECT_NE(std::string::npos, problems[0].find("Implicit path used with non-root URL (/a/b)"));
      }
   }
}

} // anonymous namespace
} // namespace http
} // namespace core
} // namespace quarvel
