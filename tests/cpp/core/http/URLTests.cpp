/*
 * Unit tests for the HTTP URL type. They check how a URL text splits into protocol, host and path,
 * how a host text splits into host and port, and how relative targets are completed against a base
 * and turned back into relative ones. They also cover splitting at the query mark and the built-in
 * self test. Each table-driven test runs every case through the call under test and tags any
 * failure with the input, so the failing case is named in the output.
 */
#include <sstream>

#include <gtest/gtest.h>

#include <core/http/URL.hpp>

#include "LogCapture.hpp"

namespace quarvel {
namespace core {
namespace http {
namespace {

TEST(HttpUrlTest, Split)
{
   struct Case
   {
      std::string url;
      std::string protocol;
      std::string hostname;
      std::string path;
   };
   // Only http and https split, with the scheme's case kept. Any other scheme, a text with no
   // scheme, or an empty host gives three empty parts.
   const std::vector<Case> cases = {
      {"HTTPS://api.example:8443/api?x=1", "HTTPS", "api.example:8443", "/api?x=1"},
      {"http://host", "http", "host", ""},
      {"http://host?q=1", "http", "host", "?q=1"},
      {"http://host#frag", "http", "host", "#frag"},
      {"ftp://host/file", "", "", ""},
      {"host/path", "", "", ""},
      {"http://", "", "", ""},
   };
   for (const Case& c : cases)
   {
      URL url(c.url);
      // For every case, including the ones that do not split, absoluteURL is expected to return
      // the input exactly as given.
      EXPECT_EQ(c.url, url.absoluteURL());
      EXPECT_EQ(c.protocol, url.protocol()) << c.url;
      EXPECT_EQ(c.hostname, url.hostname()) << c.url;
      EXPECT_EQ(c.path, url.path()) << c.url;
   }

   // Streaming a URL writes its absolute text.
   std::ostringstream text;
   text << URL("http://h/p");
   EXPECT_EQ("http://h/p", text.str());
}

TEST(HttpUrlTest, SplitHostAndPort)
{
   struct Case
   {
      std::string hostname;
      bool valid;
      std::string host;
      std::string port;
   };
   // Ports must be decimal numbers from 1 to 65535. So 0, 65536, a number that overflows, a name,
   // a trailing colon and a second colon all fail. A bracketed literal must be closed, non-empty,
   // and followed by nothing or by a colon and a port.
   const std::vector<Case> cases = {
      {"kube.example", true, "kube.example", ""},
      {"kube.example:6443", true, "kube.example", "6443"},
      {"10.0.0.1:443", true, "10.0.0.1", "443"},
      // IPv6 literals come in brackets; their colons are no port separators.
      {"[::1]:6443", true, "::1", "6443"},
      {"[fd00::1]", true, "fd00::1", ""},
      {"[fe80::1%25eth0]:1", true, "fe80::1%25eth0", "1"},
      {"[::1]:65535", true, "::1", "65535"},
      {"[::1", false, "", ""},
      {"[]:80", false, "", ""},
      {"[::1]x", false, "", ""},
      {"[::1]:", false, "", ""},
      {"::1", false, "", ""},
      {"kube.example:", false, "", ""},
      {"kube.example:0", false, "", ""},
      {"kube.example:65536", false, "", ""},
      {"kube.example:99999999999", false, "", ""},
      {"kube.example:https", false, "", ""},
      {"kube.example:1:2", false, "", ""},
      // User information is not taken for a host.
      {"user:secret@kube.example", false, "", ""},
      {"user@kube.example:6443", false, "", ""},
      {"", false, "", ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.hostname);
      // Both outputs start as "unchanged" so the test can check that a failed split writes neither
      // of them, and that a valid split without a port writes an empty port.
      std::string host = "unchanged", port = "unchanged";
      EXPECT_EQ(c.valid, URL::splitHostAndPort(c.hostname, &host, &port));
      EXPECT_EQ(c.valid ? c.host : "unchanged", host);
      EXPECT_EQ(c.valid ? c.port : "unchanged", port);
   }
}

TEST(HttpUrlTest, Complete)
{
   struct Case
   {
      std::string base;
      std::string target;
      std::string result;
   };
   const std::vector<Case> cases = {
      {"https://k8s:6443", "apis/batch/v1/namespaces/quarvel/jobs",
       "https://k8s:6443/apis/batch/v1/namespaces/quarvel/jobs"},
      {"https://k8s:6443/prefix/", "api/v1/pods?watch=true", "https://k8s:6443/prefix/api/v1/pods?watch=true"},
      {"http://h/a/b?q=1", "/c/../d?x=/../", "http://h/d?x=/../"},
      {"http://h/a/b", "../../../c", "http://h/../../c"},
      {"http://h/a/", "http://other/x", "http://other/x"},
      {"a//b/", "c", "a/b/c"},
      {"../../a/", "b", "../../a/b"},
      {"foo/bar/", "../baz/qux", "foo/baz/qux"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.result, URL::complete(c.base, c.target)) << c.base << " + " << c.target;
}

TEST(HttpUrlTest, Uncomplete)
{
   // The last segment of a base without a trailing slash is treated as a file. From /foo/bar/baz
   // one "../" reaches /foo/, while /foo/bar/baz/ needs two. The target's query is carried over.
   EXPECT_EQ("../qux/quux", URL::uncomplete("/foo/bar/baz", "/foo/qux/quux"));
   EXPECT_EQ("../../qux/quux?x=1", URL::uncomplete("/foo/bar/baz/", "/foo/qux/quux?x=1"));
   EXPECT_EQ("bar/baz", URL::uncomplete("/foo/", "bar/baz"));
   // a relative base gives the target without its query
   EXPECT_EQ("/a/b", URL::uncomplete("rel/base", "/a/b?q=1"));
}

TEST(HttpUrlTest, SplitAtQuery)
{
   std::string base = "unset";
   std::string query = "unset";
   URL("http://h/p?a=1").split(&base, &query);
   EXPECT_EQ("http://h/p", base);
   EXPECT_EQ("a=1", query);

   // A query mark with nothing after it leaves the query output untouched.
   query = "unset";
   URL("http://h/p?").split(&base, &query);
   EXPECT_EQ("unset", query);

   // An empty URL leaves the base output untouched too, so it still holds the value from the
   // earlier split.
   URL("").split(&base, &query);
   EXPECT_EQ("http://h/p", base);
}

TEST(HttpUrlTest, SelfTestReportsNothing)
{
   // install returns a capture whose problems() lists the problems logged after it. An empty list
   // means URL::test reported nothing.
   test::LogCapture* pLog = test::LogCapture::install();
   URL::test();
   EXPECT_EQ(std::vector<std::string>(), pLog->problems());
}

} // anonymous namespace
} // namespace http
} // namespace core
} // namespace quarvel
