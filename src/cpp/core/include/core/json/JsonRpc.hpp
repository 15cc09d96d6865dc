/*
 * JsonRpc.hpp
 *
 * The "jsonrpc" error category: the failures of JSON-RPC calls and of reading JSON fields.
 * Make an error of it as
 *    core::Error(boost::system::error_code(errors::ParamTypeMismatch, jsonRpcCategory()), location)
 * or with jsonRpcError below.
 */

#ifndef QUARVEL_CORE_JSON_JSON_RPC_HPP
#define QUARVEL_CORE_JSON_JSON_RPC_HPP

#include <string>

#include <boost/system/error_code.hpp>

#include <core/Error.hpp>

namespace quarvel {
namespace core {
namespace json {

namespace errors {

enum ErrorCode
{
   CallSucceeded = 0,
   CannotConnect = 1,
   ServiceUnavailable = 2,
   ClientUnauthorized = 3,
   InvalidClientId = 4,
   InvalidJson = 5,
   InvalidRequest = 6,
   MethodNotFound = 7,
   ParamMissing = 8,
   ParamTypeMismatch = 9,
   ParamValueInvalid = 10,
   UnexpectedCall = 11,
   InvalidClientVersion = 12,
   ServerOffline = 13,
   InvalidSession = 14,
   ExecutionFailed = 100,
   TransmissionFailed = 200
};

}  // namespace errors

class JsonRpcErrorCategory : public boost::system::error_category
{
public:
   // "jsonrpc"
   const char* name() const noexcept override;

   // The text of the code; "Unknown error type" (after an assertion warning) for a code that has
   // none.
   std::string message(int code) const override;
};

// The one instance of the category in the process.
const boost::system::error_category& jsonRpcCategory();

// An error of the "jsonrpc" category with the code.
Error jsonRpcError(int code, const ErrorLocation& location);

}  // namespace json
}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_JSON_JSON_RPC_HPP
