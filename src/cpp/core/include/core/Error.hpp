/*
 * Error.hpp
 *
 * The error value of the system: an error code with its category, an ordered list of
 * name/value properties, an optional cause and the location where the error was made.
 * Operations that can fail return an Error by value; Success() holds no error.
 */

#ifndef QUARVEL_CORE_ERROR_HPP
#define QUARVEL_CORE_ERROR_HPP

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/current_function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

namespace boost {
class thread_resource_error;
namespace interprocess {
class interprocess_exception;
}  // namespace interprocess
}  // namespace boost

namespace quarvel {
namespace core {

// Where an error was made or logged: the enclosing function's pretty signature, the source
// file path and the line. Copies share one immutable body.
class ErrorLocation
{
public:
   ErrorLocation();
   ErrorLocation(const char* function, const char* file, long line);
   virtual ~ErrorLocation();

   const std::string& function() const;
   const std::string& file() const;
   long line() const;

   // True when the line is greater than 0.
   bool hasLocation() const;

   // "<function> <file>:<line>"
   std::string asString() const;

   bool operator==(const ErrorLocation& other) const;
   bool operator!=(const ErrorLocation& other) const { return !(*this == other); }

private:
   struct Impl;

   // The body of every default location; shared and never changed.
   static const boost::shared_ptr<const Impl>& emptyImpl();

   boost::shared_ptr<const Impl> pImpl_;
};

std::ostream& operator<<(std::ostream& os, const ErrorLocation& location);

// The ordered list of (name, value) properties of an error; a name may occur more than once.
typedef std::vector<std::pair<std::string, std::string> > ErrorProperties;

class Error_lock
{
};

// The error value. An Error without a body is success; so is a body whose code value is 0,
// whatever its category. Copies share one body; changing operations first give their error a
// private copy of a shared body (copy-on-write), so errors may be copied across threads freely.
//
// Reading the code, properties, cause or location never changes the error: an error without a
// body answers from one shared, immutable empty body. One Error object may therefore be read
// from several threads at once.
class Error : public virtual Error_lock
{
public:
   Error();
   Error(const boost::system::error_code& ec, const ErrorLocation& location);
   Error(const boost::system::error_code& ec, const Error& cause, const ErrorLocation& location);

   Error(const Error& other) = default;
   Error& operator=(const Error& other) = default;
   Error(Error&& other) noexcept = default;
   Error& operator=(Error&& other) noexcept = default;
   ~Error() = default;

   // True exactly when this is an error: `if (error)`.
   explicit operator bool() const { return isError(); }
   bool operator!() const { return !isError(); }

   // True when there is a body and its code value is not 0.
   bool isError() const;

   // Value 0 in the system category when there is no body.
   const boost::system::error_code& code() const;
   const ErrorProperties& properties() const;
   const Error& cause() const;
   const ErrorLocation& location() const;

   // "<category> error <value> (<message>)"
   std::string summary() const;

   // The value of the first property named exactly `name`; the empty text when there is none.
   std::string getProperty(const std::string& name) const;

   // True when the property "expected" is exactly "yes": an error that need not be logged.
   bool expected() const;
   void setExpected();

   // Appends (name, value), also when the name is already present.
   void addProperty(const std::string& name, const std::string& value);
   void addProperty(const std::string& name, const char* value);
   void addProperty(const std::string& name, int value);

   // Replaces the value of the first property with this name, or appends when there is none.
   void addOrUpdateProperty(const std::string& name, const std::string& value);
   void addOrUpdateProperty(const std::string& name, const char* value);
   void addOrUpdateProperty(const std::string& name, int value);

private:
   struct Impl;

   // Gives this error a body of its own that no other error shares.
   Impl& mutableImpl();

   boost::shared_ptr<Impl> pImpl_;
};

// The error value that holds no error.
class Success : public Error
{
public:
   Success() : Error() {}
};

// Errors of the system category.
Error systemError(int value, const ErrorLocation& location);
Error systemError(int value, const std::string& description, const ErrorLocation& location);
Error systemError(int value, const Error& cause, const ErrorLocation& location);

Error fileExistsError(const ErrorLocation& location);
Error fileNotFoundError(const ErrorLocation& location);
Error fileNotFoundError(const std::string& path, const ErrorLocation& location);
Error pathNotFoundError(const ErrorLocation& location);
Error pathNotFoundError(const std::string& path, const ErrorLocation& location);

// True when the error's code equals the generic condition "no such file or directory".
bool isPathNotFoundError(const Error& error);

}  // namespace core
}  // namespace quarvel

// The location of the code that names this macro.
#define ERROR_LOCATION ::quarvel::core::ErrorLocation(BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)

// The "thread" category and the conversion of a caught Boost.Thread resource error.
namespace boost {
namespace thread_error {

class thread_error_category : public boost::system::error_category
{
public:
   const char* name() const noexcept override;
   std::string message(int ev) const override;
};

const boost::system::error_category& thread_category();

// Value 1 of the "thread" category, whatever the exception holds.
boost::system::error_code ec_from_exception(const boost::thread_resource_error& e);

}  // namespace thread_error

// The "interprocess" category and the conversion of a caught Boost.Interprocess exception.
namespace interprocess {

class interprocess_error_category : public boost::system::error_category
{
public:
   const char* name() const noexcept override;
   std::string message(int ev) const override;
};

const boost::system::error_category& interprocess_category();

// A system error kind becomes its native error number in the system category; any other kind
// becomes that kind in the "interprocess" category.
boost::system::error_code ec_from_exception(const boost::interprocess::interprocess_exception& e);

}  // namespace interprocess
}  // namespace boost

#endif  // QUARVEL_CORE_ERROR_HPP
