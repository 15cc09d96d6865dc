/*
 * BrowserUtils.hpp
 *
 * Tests of a web browser's user-agent text for its family and for a minimum version.
 */

#ifndef QUARVEL_CORE_BROWSER_UTILS_HPP
#define QUARVEL_CORE_BROWSER_UTILS_HPP

#include <string>

namespace quarvel {
namespace core {
namespace browser_utils {

// Case-sensitive substring tests: "Chrome" or "chromeframe"; "Firefox"; "Safari" or
// "AppleWebKit" without "Chrome"; "Trident"; "AppleWebKit" and "Qt".
bool isChrome(const std::string& userAgent);
bool isFirefox(const std::string& userAgent);
bool isSafari(const std::string& userAgent);
bool isTrident(const std::string& userAgent);
bool isQt(const std::string& userAgent);

// True when the family test holds and the version in the user agent is below `version`. A user
// agent of the family that shows no version counts as new enough.
bool isChromeOlderThan(const std::string& userAgent, double version);
bool isFirefoxOlderThan(const std::string& userAgent, double version);
bool isSafariOlderThan(const std::string& userAgent, double version);
bool isTridentOlderThan(const std::string& userAgent, double version);

// Chrome 21, Firefox 10, Safari 5.1 or Trident 6 and newer.
bool hasRequiredBrowser(const std::string& userAgent);

}  // namespace browser_utils
}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_BROWSER_UTILS_HPP
