/*
 * Error.cpp
 */

#include <core/Error.hpp>

#include <boost/interprocess/exceptions.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

namespace quarvel {
namespace core {

// ---------------------------------------------------------------------------------------------
// ErrorLocation

struct ErrorLocation::Impl
{
   // Arguments are taken by value and moved in; the fields are const, so a body never changes once
   // built, which is what lets every copy of a location share it.
   Impl(std::string function, std::string file, long line)
      : function(std::move(function)), file(std::move(file)), line(line)
   {
   }

   const std::string function;
   const std::string file;
   const long line;
};

// Every default location shares one static body, so it costs no allocation and compares equal to
// others through the pointer test in operator==.
ErrorLocation::ErrorLocation() : pImpl_(emptyImpl())
{
}

// Null function or file pointers become empty strings, since building a std::string from a null
// pointer is undefined.
ErrorLocation::ErrorLocation(const char* function, const char* file, long line)
   : pImpl_(boost::make_shared<const Impl>(function ? function : "", file ? file : "", line))
{
}

ErrorLocation::~ErrorLocation() = default;

const std::string& ErrorLocation::function() const
{
   return pImpl_->function;
}

const std::string& ErrorLocation::file() const
{
   return pImpl_->file;
}

long ErrorLocation::line() const
{
   return pImpl_->line;
}

bool ErrorLocation::hasLocation() const
{
   return line() > 0;
}

std::string ErrorLocation::asString() const
{
   return function() + " " + file() + ":" + std::to_string(line());
}

bool ErrorLocation::operator==(const ErrorLocation& other) const
{
   // Identical bodies are a fast path; separate bodies with equal fields still compare equal.
   return pImpl_ == other.pImpl_ ||
          (function() == other.function() && file() == other.file() && line() == other.line());
}

std::ostream& operator<<(std::ostream& os, const ErrorLocation& location)
{
   os << location.asString();
   return os;
}

const boost::shared_ptr<const ErrorLocation::Impl>& ErrorLocation::emptyImpl()
{
   // A function-local static is initialized once even under concurrent first calls.
   static const boost::shared_ptr<const Impl> s_empty = boost::make_shared<const Impl>("", "", 0);
   return s_empty;
}

// ---------------------------------------------------------------------------------------------
// Error

struct Error::Impl
{
   // Code value 0 is what isError treats as no error; mutableImpl builds this body when a property
   // is added to an error without a body.
   Impl() : code(0, boost::system::system_category()) {}

   Impl(const boost::system::error_code& code, const Error& cause, const ErrorLocation& location)
      : code(code), cause(cause), location(location)
   {
   }

   boost::system::error_code code;
   // Name/value pairs in insertion order; the same name may appear more than once, because
   // addProperty only appends.
   ErrorProperties properties;
   // A default Error when the error wraps no cause.
   Error cause;
   ErrorLocation location;
};

namespace {

// What an error without a body reports. Built once, then only read, so concurrent readers of an
// error without a body never write anything.
struct EmptyParts
{
   boost::system::error_code code{0, boost::system::system_category()};
   ErrorProperties properties;
   Error cause;
   ErrorLocation location;
};

// Lets the accessors return references even when an error has no body.
const EmptyParts& emptyParts()
{
   static const EmptyParts s_empty;
   return s_empty;
}

}  // anonymous namespace

// No body: isError is false and code() is value 0 in the system category.
Error::Error() = default;

Error::Error(const boost::system::error_code& ec, const ErrorLocation& location)
   : pImpl_(boost::make_shared<Impl>(ec, Error(), location))
{
}

Error::Error(const boost::system::error_code& ec, const Error& cause, const ErrorLocation& location)
   : pImpl_(boost::make_shared<Impl>(ec, cause, location))
{
}

bool Error::isError() const
{
   // A body whose code is 0, as systemError(0, ...) makes, also reports no error.
   return pImpl_ && pImpl_->code.value() != 0;
}

const boost::system::error_code& Error::code() const
{
   return pImpl_ ? pImpl_->code : emptyParts().code;
}

const ErrorProperties& Error::properties() const
{
   return pImpl_ ? pImpl_->properties : emptyParts().properties;
}

const Error& Error::cause() const
{
   return pImpl_ ? pImpl_->cause : emptyParts().cause;
}

const ErrorLocation& Error::location() const
{
   return pImpl_ ? pImpl_->location : emptyParts().location;
}

std::string Error::summary() const
{
   const boost::system::error_code& ec = code();
   // Example: value 2 in the system category gives "system error 2 (" followed by the category's
   // message and ")".
   return std::string(ec.category().name()) + " error " + std::to_string(ec.value()) + " (" +
          ec.message() + ")";
}

std::string Error::getProperty(const std::string& name) const
{
   // A linear scan where the first match wins, so with duplicate names the earliest value is
   // returned; a missing name gives an empty string, the same as a property whose value is empty.
   for (const auto& property : properties())
   {
      if (property.first == name)
         return property.second;
   }
   return std::string();
}

bool Error::expected() const
{
   // Only the exact text "yes" counts.
   return getProperty("expected") == "yes";
}

void Error::setExpected()
{
   // Each call appends another entry; expected() stays true either way.
   addProperty("expected", "yes");
}

Error::Impl& Error::mutableImpl()
{
   // Copies of an Error share one body, so before any change a shared body is copied; the other
   // copies keep their properties unchanged.
   if (!pImpl_)
   {
      pImpl_ = boost::make_shared<Impl>();
   }
   else if (pImpl_.use_count() != 1)
   {
      // copy-on-write: the code and properties are copied, cause and location are immutable
      // values whose bodies may be shared
      boost::shared_ptr<Impl> copy = boost::make_shared<Impl>(pImpl_->code, pImpl_->cause,
                                                              pImpl_->location);
      // The Impl constructor takes no properties, so they are copied here.
      copy->properties = pImpl_->properties;
      pImpl_ = copy;
   }
   return *pImpl_;
}

void Error::addProperty(const std::string& name, const std::string& value)
{
   // Appends even when the name is already present.
   mutableImpl().properties.emplace_back(name, value);
}

void Error::addProperty(const std::string& name, const char* value)
{
   addProperty(name, std::string(value ? value : ""));
}

void Error::addProperty(const std::string& name, int value)
{
   addProperty(name, std::to_string(value));
}

void Error::addOrUpdateProperty(const std::string& name, const std::string& value)
{
   Impl& impl = mutableImpl();
   // Only the first entry with the name is updated; later duplicates keep their values.
   for (auto& property : impl.properties)
   {
      if (property.first == name)
      {
         property.second = value;
         return;
      }
   }
   impl.properties.emplace_back(name, value);
}

void Error::addOrUpdateProperty(const std::string& name, const char* value)
{
   addOrUpdateProperty(name, std::string(value ? value : ""));
}

void Error::addOrUpdateProperty(const std::string& name, int value)
{
   addOrUpdateProperty(name, std::to_string(value));
}

// ---------------------------------------------------------------------------------------------
// helpers

Error systemError(int value, const ErrorLocation& location)
{
   // The value goes into the system category; a value of 0 gives an error with a body that isError
   // still reports as no error.
   return Error(boost::system::error_code(value, boost::system::system_category()), location);
}

Error systemError(int value, const std::string& description, const ErrorLocation& location)
{
   Error error = systemError(value, location);
   error.addProperty("description", description);
   return error;
}

Error systemError(int value, const Error& cause, const ErrorLocation& location)
{
   return Error(boost::system::error_code(value, boost::system::system_category()), cause,
                location);
}

Error fileExistsError(const ErrorLocation& location)
{
   return systemError(17, location);
}

Error fileNotFoundError(const ErrorLocation& location)
{
   return systemError(2, location);
}

Error fileNotFoundError(const std::string& path, const ErrorLocation& location)
{
   Error error = fileNotFoundError(location);
   error.addProperty("path", path);
   return error;
}

Error pathNotFoundError(const ErrorLocation& location)
{
   return systemError(2, location);
}

Error pathNotFoundError(const std::string& path, const ErrorLocation& location)
{
   Error error = pathNotFoundError(location);
   error.addProperty("path", path);
   return error;
}

bool isPathNotFoundError(const Error& error)
{
   if (!error.isError())
      return false;
   // Comparing with an errc value uses the category's equivalence test, so an error from another
   // category that maps to the same condition also matches.
   return error.code() == boost::system::errc::no_such_file_or_directory;
}

}  // namespace core
}  // namespace quarvel

// -------------------------------------------------------------------------------------------------
// categories of our own making

namespace boost {
namespace thread_error {

const char* thread_error_category::name() const noexcept
{
   return "thread";
}

std::string thread_error_category::message(int) const
{
   // Every value gets the same message.
   return "Thread resource error";
}

const boost::system::error_category& thread_category()
{
   static const thread_error_category threadCategoryConst;
   return threadCategoryConst;
}

boost::system::error_code ec_from_exception(const boost::thread_resource_error&)
{
   // Every thread_resource_error maps to value 1 in this category, whatever the exception's own
   // code.
   return boost::system::error_code(1, thread_category());
}

}  // namespace thread_error

namespace interprocess {

const char* interprocess_error_category::name() const noexcept
{
   return "interprocess";
}

std::string interprocess_error_category::message(int ev) const
{
   static const char* const kMessages[] = {
      "No error",           "System error",          "Library generated error",
      "Security error",     "Read only error",       "IO error",
      "Path error",         "Not found error",       "Busy error",
      "Already exists error", "Not empty error",     "Is directory error",
      "Out of space error", "Out of memory error",   "Out of resource error",
      "Lock error",         "Sem error",             "Mode error",
      "Size error",         "Corrupted error"};
   // The count comes from the array, so the valid range follows its length; a negative or larger
   // value gives "Unknown error".
   const int count = static_cast<int>(sizeof(kMessages) / sizeof(kMessages[0]));
   if (ev >= 0 && ev < count)
      return kMessages[ev];
   return "Unknown error";
}

const boost::system::error_category& interprocess_category()
{
   static const interprocess_error_category interprocessCategoryConst;
   return interprocessCategoryConst;
}

boost::system::error_code ec_from_exception(const boost::interprocess::interprocess_exception& e)
{
   // Errors of the system kind carry the native error number and are reported in the system
   // category, so they compare like other system errors; every other kind keeps its interprocess
   // value, which message looks up in the table above.
   if (e.get_error_code() == boost::interprocess::system_error)
      return boost::system::error_code(e.get_native_error(), boost::system::system_category());
   return boost::system::error_code(e.get_error_code(), interprocess_category());
}

}  // namespace interprocess
}  // namespace boost
