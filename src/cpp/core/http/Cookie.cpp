#include <core/http/Cookie.hpp>

#include <boost/date_time/gregorian/gregorian.hpp>

#include <core/Log.hpp>
#include <core/SafeConvert.hpp>
#include <core/http/URL.hpp>

namespace quarvel {
namespace core {
namespace http {

namespace {

// "Wed, 9-Jun-2027": the day of the month without a leading zero.
std::string cookieDay(const boost::gregorian::date& day)
{
   return std::string(day.day_of_week().as_short_string()) + ", " +
          safe_convert::numberToString(static_cast<int>(day.day()), true) + "-" +
          day.month().as_short_string() + "-" +
          safe_convert::numberToString(static_cast<int>(day.year()), true);
}

} // anonymous namespace

Cookie::Cookie(const Request& request,
               const std::string& name,
               const std::string& value,
               const std::string& path,
               bool httpOnly,
               bool secure)
   : name_(name),
     value_(value),
     path_(path),
     expires_(boost::date_time::not_a_date_time),
     httpOnly_(httpOnly),
     secure_(secure)
{
   if (path_.empty())
   {
      // without a path the browser scopes the cookie to the directory of the request
      std::string dir = URL::complete(request.uri(), "");
      if (dir != "/")
      {
         log::logWarningMessage("Implicit path used with non-root URL (" + request.uri() + ")",
                                ERROR_LOCATION);
      }
   }
}

Cookie::~Cookie()
{
}

void Cookie::setExpires(const boost::gregorian::days& expiresFromNow)
{
   expires_ = boost::gregorian::day_clock::universal_day() + expiresFromNow;
}

void Cookie::setExpiresDelete()
{
   expires_ = boost::gregorian::day_clock::universal_day() - boost::gregorian::days(2);
}

std::string Cookie::cookieHeaderValue() const
{
   std::string text = name_ + "=" + value_;

   if (!expires_.is_not_a_date())
   {
      // an infinite expiry has no day of its own: the latest and the earliest day that
      // browsers read stand for it
      std::string day;
      if (expires_.is_pos_infinity())
         day = "Fri, 31-Dec-9999";
      else if (expires_.is_neg_infinity())
         day = "Thu, 1-Jan-1970";
      else
         day = cookieDay(expires_);
      text += "; expires=" + day + " 23:59:59 GMT";
   }

   if (!path_.empty())
      text += "; path=" + path_;
   if (!domain_.empty())
      text += "; domain=" + domain_;
   if (httpOnly_)
      text += "; HttpOnly";
   if (secure_)
      text += "; secure";
   return text;
}

} // namespace http
} // namespace core
} // namespace quarvel
