/*
 * JsonRpc.cpp
 *
 * The "jsonrpc" error category.
 */

#include <core/json/JsonRpc.hpp>

#include <boost/assert.hpp>

namespace quarvel {
namespace core {
namespace json {

const char* JsonRpcErrorCategory::name() const noexcept
{
   return "jsonrpc";
}

std::string JsonRpcErrorCategory::message(int code) const
{
   switch (code)
   {
      case errors::CallSucceeded:
         return "Method call succeeded";
      case errors::CannotConnect:
         return "Unable to connect to service";
      case errors::ServiceUnavailable:
         return "Service currently unavailable";
      case errors::ClientUnauthorized:
         return "Client unauthorized";
      case errors::InvalidClientId:
         return "Invalid client id";
      case errors::InvalidJson:
         return "Invalid json or unexpected error occurred while parsing";
      case errors::InvalidRequest:
         return "Invalid json-rpc request";
      case errors::MethodNotFound:
         return "Method not found";
      case errors::ParamMissing:
         return "Parameter missing";
      case errors::ParamTypeMismatch:
         return "Parameter type mismatch";
      case errors::ParamValueInvalid:
         return "Parameter value invalid";
      case errors::UnexpectedCall:
         return "Unexpected call to method";
      case errors::InvalidClientVersion:
         return "Invalid client version";
      case errors::ServerOffline:
         return "Server is offline";
      case errors::InvalidSession:
         return "Invalid session";
      case errors::ExecutionFailed:
         return "Error occurred while executing method";
      case errors::TransmissionFailed:
         return "Error occurred during transmission";
      default:
         BOOST_ASSERT(false);
         return "Unknown error type";
   }
}

const boost::system::error_category& jsonRpcCategory()
{
   static const JsonRpcErrorCategory jsonRpcErrorCategoryConst;
   return jsonRpcErrorCategoryConst;
}

Error jsonRpcError(int code, const ErrorLocation& location)
{
   return Error(boost::system::error_code(code, jsonRpcCategory()), location);
}

}  // namespace json
}  // namespace core
}  // namespace quarvel
