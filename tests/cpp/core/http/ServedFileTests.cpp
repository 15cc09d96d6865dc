// The server-side helpers for request paths and the files of a served directory, against a real
// temporary tree.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <core/FilePath.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Util.hpp>

#include "Gunzip.hpp"
#include "LogCapture.hpp"

namespace quarvel {
namespace core {
namespace http {
namespace util {
namespace {

using test::gunzip;

// Copies everything left in the stream through its buffer into one string.
std::string streamText(std::istream& is)
{
   std::ostringstream text;
   text << is.rdbuf();
   return text.str();
}

// The URI is cut at its first '?', the prefix is removed only when the path starts with it
// (otherwise the whole path is kept), and percent-decoding comes last: "/other/x%41" with prefix
// "/files/" gives "/other/xA", "/files/x?y?z" gives "x".
TEST(HttpServerPathTest, PathAfterPrefix)
{
   struct Case
   {
      std::string uri;
      std::string prefix;
      std::string path;
   };
   const std::vector<Case> cases = {
      {"/files/a%20b?x=1", "/files/", "a b"},
      {"/files/a%20b?x=1", "", "/files/a b"},
      {"/other/x%41", "/files/", "/other/xA"},
      {"/files/x?y?z", "/files/", "x"},
      {"/files/?only=query", "/files/", ""},
      // decoding happens after the cut: an encoded "?" stays in the path
      {"/files/a%3Fb", "/files/", "a?b"},
   };
   for (const Case& c : cases)
   {
      Request request;
      request.setUri(c.uri);
      EXPECT_EQ(c.path, pathAfterPrefix(request, c.prefix)) << c.uri << " after " << c.prefix;
   }
}

// A served directory "www" with an index, a page, a subdirectory and links, beside a directory
// "www2" whose name begins like it and a directory "outside".
class ServedDirectoryTest : public ::testing::Test
{
protected:
   // realpath resolves /tmp through any links, so paths built from base_ compare equal with the
   // resolved absolute paths requestedFile returns.
   void SetUp() override
   {
      char pattern[] = "/tmp/quarvel-served-XXXXXX";
      ASSERT_TRUE(::mkdtemp(pattern));
      char resolved[8192];
      ASSERT_TRUE(::realpath(pattern, resolved));
      base_ = resolved;
      www_ = base_ + "/www";

      for (const char* dir : {"/www", "/www/sub", "/www2", "/outside"})
         ASSERT_EQ(0, ::mkdir((base_ + dir).c_str(), 0755));
      write("/www/index.htm", "<html>index</html>");
      write("/www/page.txt", "page");
      write("/www/sub/inner.css", "inner");
      write("/www2/secret.txt", "sibling secret");
      write("/outside/secret.txt", "outside secret");
      write("/outside/inner.css", "outside inner");
      link("page.txt", "/www/alias.txt");              // inside, to inside
      link("../outside/secret.txt", "/www/leak.txt");  // inside, to outside
      link("../outside", "/www/out");
      link("../www2", "/www/sibling");
   }

   // Removes the whole tree and ignores the error code, so a tree left half-made does not also
   // fail in teardown.
   void TearDown() override
   {
      boost::system::error_code ec;
      boost::filesystem::remove_all(base_, ec);
   }

   void write(const std::string& relative, const std::string& content)
   {
      std::ofstream(base_ + relative) << content;
   }

   // The target is relative and resolved from the link's own directory, so "../outside" made in
   // www names base_/outside; a failed symlink fails the test.
   void link(const std::string& target, const std::string& relative)
   {
      ASSERT_EQ(0, ::symlink(target.c_str(), (base_ + relative).c_str()));
   }

   // The answer of the handler for the base URI "/static/".
   std::unique_ptr<Response> handle(const std::string& uri, const Headers& headers = Headers())
   {
      Request request;
      request.setUri(uri);
      request.setHeader("Host", "example.test");
      for (const Header& header : headers)
         request.setHeader(header.name, header.value);
      std::unique_ptr<Response> pResponse(new Response());
      // Serves www_ under the base URI "/static/"; the Host header set above feeds the absolute
      // Location of redirects.
      fileRequestHandler(www_, "/static/", request, pResponse.get());
      return pResponse;
   }

   std::string base_;
   std::string www_;
};

TEST_F(ServedDirectoryTest, RequestedFileStaysInsideTheDirectory)
{
   enum Logged
   {
      Nothing,
      Warning,
      Problem
   };
   struct Case
   {
      std::string relative;
      std::string file;  // below the resolved base; empty: refused
      Logged logged;
   };
   // A result must resolve links and stay under www: a link inside is returned as its target,
   // while "sub/../page.txt", absolute paths, missing names and names holding a NUL give an empty
   // path with nothing logged. Links leading out of www are refused with a warning naming the
   // relative path, and a path through a regular file logs one problem naming it.
   const std::vector<Case> cases = {
      {"page.txt", "/www/page.txt", Nothing},
      {"sub/inner.css", "/www/sub/inner.css", Nothing},
      {"sub", "/www/sub", Nothing},
      {"alias.txt", "/www/page.txt", Nothing},
      {"./page.txt", "/www/page.txt", Nothing},
      {"/etc/passwd", "", Nothing},
      {"../outside/secret.txt", "", Nothing},
      {"sub/../page.txt", "", Nothing},
      {"missing.txt", "", Nothing},
      {"sub/missing/deeper.txt", "", Nothing},
      // a decoded "%00" would cut the path short at the NUL and name page.txt
      {std::string("page.txt\0.png", 13), "", Nothing},
      {std::string("\0", 1), "", Nothing},
      {"leak.txt", "", Warning},
      {"out/secret.txt", "", Warning},
      // www2 begins with the text of www but is not inside it
      {"sibling/secret.txt", "", Warning},
      {"page.txt/below", "", Problem},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.relative);
      test::LogCapture* pLog = test::LogCapture::install();
      FilePath file = requestedFile(www_, c.relative);
      // A refused case gives an empty FilePath, whose absolutePath is compared with the empty
      // string.
      EXPECT_EQ(c.file.empty() ? std::string() : base_ + c.file, file.absolutePath());

      const std::vector<std::string> problems = pLog->problems();
      switch (c.logged)
      {
         case Nothing:
            EXPECT_TRUE(problems.empty()) << pLog->all();
            break;
         case Warning:
            ASSERT_EQ(1u, problems.size());
            EXPECT_NE(std::string::npos,
                      problems[0].find("Non www-local-path URI requested: " + c.relative))
               << problems[0];
            break;
         case Problem:
            ASSERT_EQ(1u, problems.size());
            EXPECT_NE(std::string::npos, problems[0].find("requested-path")) << problems[0];
            EXPECT_NE(std::string::npos, problems[0].find(c.relative)) << problems[0];
            break;
      }
   }

   // The directory itself, and one that is not there.
   EXPECT_EQ(www_, requestedFile(www_ + "/sub/..", "").absolutePath());
   // When the served directory itself is missing, requestedFile returns an empty path and logs
   // exactly one problem.
   test::LogCapture* pLog = test::LogCapture::install();
   EXPECT_TRUE(requestedFile(base_ + "/none", "page.txt").empty());
   EXPECT_EQ(1u, pLog->problems().size());
}

TEST_F(ServedDirectoryTest, OnlyTheFileThatWasCheckedIsOpened)
{
   std::shared_ptr<std::istream> pStream;
   std::time_t lastWriteTime = 0;

   const FilePath inner = requestedFile(www_, "sub/inner.css");
   ASSERT_FALSE(inner.empty());
   // A false Error means success: the stream is filled, and the reported time must equal the
   // checked file's own last write time.
   ASSERT_FALSE(openRequestedFile(inner, &pStream, &lastWriteTime));
   EXPECT_EQ("inner", streamText(*pStream));
   EXPECT_EQ(inner.lastWriteTime(), lastWriteTime);

   const FilePath page = requestedFile(www_, "page.txt");
   ASSERT_FALSE(page.empty());

   // Between the check and the open, a directory on the way and the file itself become links
   // that lead outside.
   ASSERT_EQ(0, ::rename((www_ + "/sub").c_str(), (www_ + "/sub-old").c_str()));
   link("../outside", "/www/sub");
   ASSERT_EQ(0, ::rename((www_ + "/page.txt").c_str(), (www_ + "/page-old.txt").c_str()));
   link("../outside/secret.txt", "/www/page.txt");

   // setCacheableFile opens by path, so it follows the new sub link and reads the outside
   // inner.css; the assertion shows that opening by the checked path alone does not detect the
   // swap.
   Request request;
   Response byPath;
   byPath.setCacheableFile(inner, request);
   ASSERT_EQ("outside inner", byPath.body()) << "opening by the checked path follows the new link";

   // openRequestedFile must refuse both checked paths, whether a directory on the way or the file
   // itself was swapped, and leave no stream.
   for (const FilePath& checked : {inner, page})
   {
      SCOPED_TRACE(checked.absolutePath());
      // Cleared each time so a stream left from an earlier call cannot satisfy the EXPECT_FALSE
      // below.
      pStream.reset();
      Error error = openRequestedFile(checked, &pStream, &lastWriteTime);
      EXPECT_TRUE(error);
      EXPECT_FALSE(pStream);
   }

   // Neither a directory nor a pipe is a file to serve; the pipe does not block the open.
   ASSERT_EQ(0, ::mkfifo((www_ + "/pipe").c_str(), 0600));
   // The pipe is inside www, so requestedFile accepts it; only openRequestedFile rejects it, with
   // EINVAL, and the directory itself with EISDIR.
   const FilePath pipe = requestedFile(www_, "pipe");
   ASSERT_FALSE(pipe.empty());
   EXPECT_EQ(EINVAL, openRequestedFile(pipe, &pStream, &lastWriteTime).code().value());
   EXPECT_EQ(EISDIR, openRequestedFile(FilePath(www_), &pStream, &lastWriteTime).code().value());
}

TEST_F(ServedDirectoryTest, FileRequestHandlerAnswers)
{
   struct Case
   {
      std::string uri;
      int status;
      std::string body;  // for 200
      std::string contentType;
   };
   // "/static/" serves index.htm and the query string is ignored; the content type follows the
   // extension. A URI without the "/static/" prefix, "..", links leading out, missing files and a
   // directory without an index all give 404.
   const std::vector<Case> cases = {
      {"/static/", 200, "<html>index</html>", "text/html"},
      {"/static/?v=2", 200, "<html>index</html>", "text/html"},
      {"/static/page.txt?v=2", 200, "page", "text/plain"},
      {"/static/sub/inner.css", 200, "inner", "text/css"},
      {"/static/alias.txt", 200, "page", "text/plain"},
      {"/other/page.txt", 404, "", ""},
      {"/staticpage.txt", 404, "", ""},
      {"/static/../www2/secret.txt", 404, "", ""},
      {"/static/leak.txt", 404, "", ""},
      {"/static/sibling/secret.txt", 404, "", ""},
      {"/static/missing.txt", 404, "", ""},
      {"/static/sub", 404, "", ""},
      // the target is not decoded
      {"/static/page%2Etxt", 404, "", ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.uri);
      std::unique_ptr<Response> pResponse = handle(c.uri);
      EXPECT_EQ(c.status, pResponse->statusCode());
      if (c.status == 200)
      {
         EXPECT_EQ(c.body, pResponse->body());
         EXPECT_EQ(c.contentType, pResponse->contentType());
         // Every 200 answer carries the revalidation Cache-Control value and a parseable
         // Last-Modified date.
         EXPECT_EQ("public, max-age=0, must-revalidate", pResponse->headerValue("Cache-Control"));
         EXPECT_TRUE(isValidDate(pResponse->headerValue("Last-Modified")));
      }
   }

   // The base URI without its slash is sent to the base URI.
   for (const std::string uri : {"/static", "/static?v=2"})
   {
      // The Location joins the Host header with the base URI, and the query string is dropped.
      std::unique_ptr<Response> pMoved = handle(uri);
      EXPECT_EQ(301, pMoved->statusCode()) << uri;
      EXPECT_EQ("http://example.test/static/", pMoved->headerValue("Location")) << uri;
   }
}

// Echoing Last-Modified as If-Modified-Since gives 304 with no body, an older date gives 200, and
// an Accept-Encoding that lists gzip among others gives a gzip body.
TEST_F(ServedDirectoryTest, FileRequestHandlerRevalidatesAndCompresses)
{
   std::unique_ptr<Response> pFirst = handle("/static/page.txt");
   ASSERT_EQ(200, pFirst->statusCode());
   const std::string lastModified = pFirst->headerValue("Last-Modified");

   std::unique_ptr<Response> pUnchanged =
      handle("/static/page.txt", {Header("If-Modified-Since", lastModified)});
   EXPECT_EQ(304, pUnchanged->statusCode());
   EXPECT_EQ("", pUnchanged->body());

   std::unique_ptr<Response> pOlder =
      handle("/static/page.txt", {Header("If-Modified-Since", "Mon, 01 Jan 1990 00:00:00 GMT")});
   EXPECT_EQ(200, pOlder->statusCode());

   std::unique_ptr<Response> pCompressed =
      handle("/static/page.txt", {Header("Accept-Encoding", "gzip, deflate")});
   EXPECT_EQ(200, pCompressed->statusCode());
   EXPECT_EQ("gzip", pCompressed->headerValue("Content-Encoding"));
   EXPECT_EQ("page", gunzip(pCompressed->body()));
}

} // anonymous namespace
} // namespace util
} // namespace http
} // namespace core
} // namespace quarvel
