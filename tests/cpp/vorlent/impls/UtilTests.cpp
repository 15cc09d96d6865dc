/*
 * UtilTests.cpp
 */

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <vorlent/LogCapture.hpp>
#include <vorlent/impls/Util.hpp>

namespace quarvel {
namespace vorlent {
namespace util {
namespace {

using core::system::DebugLevel;

TEST(DebugLogTest, BuildsTextOnlyWhenOn)
{
   test::LogCapture& log = test::LogCapture::fresh();
   int built = 0;
   // built counts how often the text is produced, which shows whether debugLog called the lambda.
   auto message = [&built] {
      ++built;
      return std::string("entry");
   };

   enableDebugLogging(false);
   debugLog(message);
   debugLog(boost::make_shared<ConnectionContext>(1, "c"), message);
   // With logging off, the lambda is never called, with or without a connection context.
   EXPECT_EQ(0, built);
   EXPECT_TRUE(log.entries().empty());

   enableDebugLogging(true);
   debugLog(message);
   // With a context, the entry is prefixed "[id][name] ". The largest uint64 shows the id printed
   // in full as an unsigned number.
   debugLog(boost::make_shared<ConnectionContext>(18446744073709551615ull, "conn"), message);
   // Logging is switched off again so the setting does not carry over to other tests.
   enableDebugLogging(false);

   EXPECT_EQ(2, built);
   EXPECT_EQ((std::vector<std::string>{ "entry", "[18446744073709551615][conn] entry" }),
             log.messages(DebugLevel));
}

} // namespace
} // namespace util
} // namespace vorlent
} // namespace quarvel
