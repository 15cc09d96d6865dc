/*
 * BrowserUtils.cpp
 *
 * Tests of a web browser's user-agent text.
 */

#include <core/BrowserUtils.hpp>

#include <boost/regex.hpp>

#include <core/RegexUtils.hpp>
#include <core/SafeConvert.hpp>

namespace quarvel {
namespace core {
namespace browser_utils {

namespace {

// A case-sensitive substring test.
bool contains(const std::string& text, const char* part)
{
   return text.find(part) != std::string::npos;
}

// Whether the version that the pattern's first group finds is at least the required one. A user
// agent without a version, or a search that failed, counts as new enough.
bool hasRequiredVersion(const std::string& userAgent,
                        const boost::regex& pattern,
                        double requiredVersion)
{
   boost::smatch match;
   // No match counts as new enough, so a user agent without a version token passes.
   if (!regex_utils::search(userAgent, match, pattern))
      return true;
   // Unreadable text falls back to the required version, which also passes; for "Chrome/20.0" the
   // group reads 20.
   const double version = safe_convert::stringTo<double>(match[1].str(), requiredVersion);
   return version >= requiredVersion;
}

}  // anonymous namespace

bool isChrome(const std::string& userAgent)
{
   // Any "chromeframe" token counts as Chrome too.
   return contains(userAgent, "Chrome") || contains(userAgent, "chromeframe");
}

bool isFirefox(const std::string& userAgent)
{
   return contains(userAgent, "Firefox");
}

bool isSafari(const std::string& userAgent)
{
   // Chrome's user agent also carries "Safari" and "AppleWebKit", so it is excluded here.
   return (contains(userAgent, "Safari") || contains(userAgent, "AppleWebKit")) &&
          !contains(userAgent, "Chrome");
}

bool isTrident(const std::string& userAgent)
{
   return contains(userAgent, "Trident");
}

bool isQt(const std::string& userAgent)
{
   return contains(userAgent, "AppleWebKit") && contains(userAgent, "Qt");
}

bool isChromeOlderThan(const std::string& userAgent, double version)
{
   if (!isChrome(userAgent))
      return false;
   return !hasRequiredVersion(userAgent, boost::regex("(?:Chrome|chromeframe)/(\\d{1,4})"),
                              version);
}

bool isFirefoxOlderThan(const std::string& userAgent, double version)
{
   if (!isFirefox(userAgent))
      return false;
   return !hasRequiredVersion(userAgent, boost::regex("Firefox/(\\d{1,4})"), version);
}

bool isSafariOlderThan(const std::string& userAgent, double version)
{
   if (!isSafari(userAgent))
      return false;
   // Safari's version comes from "Version/" with one decimal, for example "Version/5.0" gives 5.0,
   // which is below 5.1 and so older.
   return !hasRequiredVersion(userAgent, boost::regex("Version/(\\d{1,4}\\.\\d)"), version);
}

bool isTridentOlderThan(const std::string& userAgent, double version)
{
   if (!isTrident(userAgent))
      return false;
   return !hasRequiredVersion(userAgent, boost::regex("Trident/(\\d{1,4})"), version);
}

bool hasRequiredBrowser(const std::string& userAgent)
{
   // A known browser below its minimum fails first: Chrome 21, Firefox 10, Safari 5.1, Trident 6.
   if (isChromeOlderThan(userAgent, 21) || isFirefoxOlderThan(userAgent, 10) ||
       isSafariOlderThan(userAgent, 5.1) || isTridentOlderThan(userAgent, 6))
   {
      return false;
   }
   // Otherwise the user agent must name one of the four families; any other user agent fails.
   return isChrome(userAgent) || isFirefox(userAgent) || isSafari(userAgent) ||
          isTrident(userAgent);
}

}  // namespace browser_utils
}  // namespace core
}  // namespace quarvel
