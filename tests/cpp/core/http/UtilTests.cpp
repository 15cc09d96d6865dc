#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <core/http/Util.hpp>

namespace quarvel {
namespace core {
namespace http {
namespace util {
namespace {

TEST(HttpUtilTest, UrlEncode)
{
   EXPECT_EQ("a+b", urlEncode("a b", true));
   EXPECT_EQ("a%20b", urlEncode("a b", false));
   EXPECT_EQ("%2B%2F%25%26%3D", urlEncode("+/%&="));
   EXPECT_EQ("%E9%00", urlEncode(std::string("\xE9\0", 2)));
   EXPECT_EQ("azAZ09-._~!'()*", urlEncode("azAZ09-._~!'()*"));
}

TEST(HttpUtilTest, UrlDecode)
{
   struct Case
   {
      std::string in;
      std::string out;
   };
   const std::vector<Case> cases = {
      {"a+b%41", "a bA"},
      {"a+b%4", "a+b%4"},       // an escape cut short leaves the whole text as it was
      {"a+b%zz", "a+b%zz"},     // no number at all: unchanged too
      {"%4g", std::string("\x04", 1)}, // both bytes are taken, the number ends at the g
      {"%e9", "\xE9"},
      {"100%25", "100%"},
      {"", ""},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.out, urlDecode(c.in)) << c.in;

   // every byte comes back through encoding and decoding
   std::string all;
   for (int i = 0; i < 256; ++i)
      all.push_back(static_cast<char>(i));
   EXPECT_EQ(all, urlDecode(urlEncode(all, true)));
}

TEST(HttpUtilTest, QueryStringsAndFields)
{
   std::string query;
   buildQueryString({{"a b", "c&d"}, {"e", ""}}, &query);
   EXPECT_EQ("a+b=c%26d&e=", query);

   NameValuePairs fields;
   parseQueryString("a=1&&b=2&=3&c&d=x%3Dy&a=again", &fields);
   const NameValuePairs expected = {{"a", "1"}, {"b", "2"}, {"3", ""}, {"c", ""}, {"d", "x=y"}, {"a", "again"}};
   EXPECT_EQ(expected, fields);
   EXPECT_EQ("1", fieldValue(fields, "a"));
   EXPECT_EQ("", fieldValue(fields, "A"));
   EXPECT_EQ(fields.end(), findField(fields, "missing"));

   // cookies: several separators, no decoding, extra pieces ignored
   NameValuePairs cookies;
   parseFields("s=a%20b; t = 1, u=x=y", ";, ", "= ", &cookies, FieldDecodeNone);
   const NameValuePairs expectedCookies = {{"s", "a%20b"}, {"t", ""}, {"1", ""}, {"u", "x"}};
   EXPECT_EQ(expectedCookies, cookies);
}

TEST(HttpUtilTest, HttpDates)
{
   using namespace boost::posix_time;
   const ptime date(boost::gregorian::date(1990, 1, 1), hours(0));
   // the weekday is read but not checked: the fixed "Expires" text of the no-cache headers
   EXPECT_EQ(date, parseHttpDate("Fri, 01 Jan 1990 00:00:00 GMT"));
   EXPECT_EQ("Mon, 01 Jan 1990 00:00:00 GMT", httpDate(date));
   EXPECT_EQ(date, parseHttpDate(httpDate(date)));
   EXPECT_EQ("Wed, 09 Jun 2027 13:05:09 GMT",
             httpDate(ptime(boost::gregorian::date(2027, 6, 9), time_duration(13, 5, 9))));

   for (const char* bad : {"", "yesterday", "Fri, 41 Jan 1990 00:00:00 GMT", "1990-01-01"})
      EXPECT_TRUE(parseHttpDate(bad).is_not_a_date_time()) << bad;

   EXPECT_EQ(ptime(boost::gregorian::date(2027, 6, 9), time_duration(13, 5, 9)),
             parseAtomDate("2027-06-09T13:05:09Z"));

   EXPECT_TRUE(isValidDate("Expires: Fri, 01 Jan 1990 00:00:00 GMT;"));
   EXPECT_FALSE(isValidDate("fri, 01 Jan 1990 00:00:00 GMT"));
   EXPECT_FALSE(isValidDate("Fri, 1 Jan 1990 00:00:00 GMT"));
}

TEST(HttpUtilTest, ChunkFramingAndAddresses)
{
   const std::string message = "abcdefghijklmnopqrstuvwxyz";
   EXPECT_EQ("1a\r\n" + message + "\r\n", formatMessageAsHttpChunk(message));
   EXPECT_EQ("0\r\n\r\n", formatMessageAsHttpChunk(""));

   for (const char* address : {"127.0.0.1", "::1", "fe80::1%lo", "2001:db8::2"})
      EXPECT_TRUE(isIpAddress(address)) << address;
   for (const char* address : {"localhost", "127.0.0", "256.1.1.1", "", "1.2.3.4:80"})
      EXPECT_FALSE(isIpAddress(address)) << address;

   EXPECT_TRUE(isNetworkAddress("127.0.0.1"));
}

} // anonymous namespace
} // namespace util
} // namespace http
} // namespace core
} // namespace quarvel
