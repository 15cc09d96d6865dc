// A cookie for a Set-Cookie header.
#ifndef CORE_HTTP_COOKIE_HPP
#define CORE_HTTP_COOKIE_HPP

#include <string>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <core/http/Request.hpp>

namespace quarvel {
namespace core {
namespace http {

class Cookie
{
public:
   // An empty path for a request below a sub-directory is logged as a warning.
   Cookie(const Request& request,
          const std::string& name,
          const std::string& value,
          const std::string& path,
          bool httpOnly = false,
          bool secure = false);
   virtual ~Cookie();

   const std::string& name() const { return name_; }
   const std::string& value() const { return value_; }
   const std::string& domain() const { return domain_; }
   const std::string& path() const { return path_; }
   const boost::gregorian::date& expires() const { return expires_; }

   void setName(const std::string& name) { name_ = name; }
   void setValue(const std::string& value) { value_ = value; }
   void setDomain(const std::string& domain) { domain_ = domain; }
   void setPath(const std::string& path) { path_ = path; }
   void setHttpOnly() { httpOnly_ = true; }
   void setSecure() { secure_ = true; }

   // Expires at the end of the current UTC day plus that many days.
   void setExpires(const boost::gregorian::days& expiresFromNow);
   // Expired two days ago, which makes the browser drop the cookie.
   void setExpiresDelete();

   std::string cookieHeaderValue() const;

private:
   std::string name_;
   std::string value_;
   std::string domain_;
   std::string path_;
   boost::gregorian::date expires_;
   bool httpOnly_;
   bool secure_;
};

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_COOKIE_HPP
