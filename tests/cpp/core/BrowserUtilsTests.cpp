/*
 * BrowserUtilsTests.cpp
 *
 * User-agent family and version tests.
 */

#include <gtest/gtest.h>

#include <core/BrowserUtils.hpp>

namespace quarvel {
namespace core {
namespace browser_utils {
namespace {

// In these cases matching is case-sensitive: lowercase "chromeframe" counts as Chrome, while the
// other spellings and a lowercase "firefox" do not.
TEST(BrowserUtils, Families)
{
   EXPECT_TRUE(isChrome("Mozilla/5.0 chromeframe/10"));
   EXPECT_FALSE(isChrome("CHROMEFRAME chromeFrame"));
   // A user agent that also names Chrome is not Safari, though AppleWebKit alone is enough.
   EXPECT_FALSE(isSafari("AppleWebKit/537.36 Chrome/90 Safari/537.36"));
   EXPECT_TRUE(isSafari("AppleWebKit/537.36"));
   EXPECT_TRUE(isSafari("Safari/600"));
   EXPECT_TRUE(isQt("AppleWebKit/534 Qt/5.1"));
   // Qt counts only together with AppleWebKit.
   EXPECT_FALSE(isQt("Qt/5.1"));
   EXPECT_TRUE(isTrident("Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0)"));
   EXPECT_FALSE(isFirefox("firefox/50"));
}

// The version checks are strict ("older than", not "at most") and give false when no version can
// be read or the family is absent.
TEST(BrowserUtils, Versions)
{
   EXPECT_TRUE(isChromeOlderThan("Chrome/20.0", 21));
   EXPECT_FALSE(isChromeOlderThan("Chrome/21.0", 21));
   EXPECT_FALSE(isChromeOlderThan("Chrome without a version", 21));
   EXPECT_FALSE(isChromeOlderThan("Firefox/3.0", 21)) << "not the family";
   EXPECT_TRUE(isSafariOlderThan("Version/5.0 Safari", 5.1));
   EXPECT_FALSE(isSafariOlderThan("Version/5.1 Safari", 5.1));
   EXPECT_TRUE(isFirefoxOlderThan("Firefox/9.0", 10));
   EXPECT_TRUE(isTridentOlderThan("Trident/5.0", 6));
   EXPECT_FALSE(isTridentOlderThan("Trident/6.0", 6));
}

TEST(BrowserUtils, HasRequiredBrowser)
{
   // Each case pairs a user agent with whether it passes; the empty string and unknown agents
   // fail.
   const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"Firefox/10.0", true},
      {"Firefox/9.0", false},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko) Chrome/90.0 Safari/537.36", true},
      {"Chrome/20.0", false},
      {"AppleWebKit/534 Qt/5.1", true},  // counts as a Safari without a version
      {"Version/5.0 Safari/533", false},
      {"Trident/7.0", true},
      {"curl/7.68.0", false},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, hasRequiredBrowser(c.first)) << c.first;
}

}  // anonymous namespace
}  // namespace browser_utils
}  // namespace core
}  // namespace quarvel
