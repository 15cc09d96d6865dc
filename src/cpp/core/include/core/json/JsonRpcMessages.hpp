/*
 * JsonRpcMessages.hpp
 *
 * A small JSON-RPC model: a request parsed from JSON text, a response that holds a result, an
 * error or an asynchronous handle, and the adapters that turn a synchronous method into the
 * asynchronous form.
 */

#ifndef QUARVEL_CORE_JSON_JSON_RPC_MESSAGES_HPP
#define QUARVEL_CORE_JSON_JSON_RPC_MESSAGES_HPP

#include <iosfwd>
#include <string>
#include <utility>

#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>
#include <core/json/JsonRpc.hpp>

namespace quarvel {
namespace core {

namespace http {
class Response;
}  // namespace http

namespace json {

extern const char* const kRpcResult;        // "result"
extern const char* const kRpcError;         // "error"
extern const char* const kJsonContentType;  // "application/json"

struct JsonRpcRequest
{
   std::string method;
   Array params;
   Object kwparams;
   std::string sourceWnd;
   std::string clientId;
   double version = 0;
   std::string clientVersion;
   // Set by the request's user; the synchronous adapter carries it into the response.
   bool requestFlag = false;
};

// Reads a request from JSON text. Fields whose key is absent keep their values in *pRequest.
// Errors of the "jsonrpc" category: 6 for text that is no object, for a missing or empty
// "method" and for a non-string "method", "clientId" or "sourceWnd"; 9 for "params" that is no
// array or "kwparams" that is no object; 5 (with the property "exception") when an exception
// was raised.
Error parseJsonRpcRequest(const std::string& input, JsonRpcRequest* pRequest);

class JsonRpcResponse
{
public:
   // A result response: "result" = null.
   JsonRpcResponse();

   Object getRawResponse() const { return response_; }

   // The response object as compact JSON.
   void write(std::ostream& os) const;

   // Removes "result" and "error" and sets "asyncHandle".
   void setAsyncHandle(const std::string& handle);

   // Removes "result" and "asyncHandle" and sets "error" to an object with "code", "message",
   // "error" (null for an error of the "jsonrpc" category, else an object with the error's
   // "code", "category", "message" and "location") and "client_info" when that is not null.
   // An Error of another category is reported as code 100, "Error occurred while executing
   // method"; an Error of the "jsonrpc" category carries no client information.
   void setError(const boost::system::error_code& ec, const Value& clientInfo);
   void setError(const Error& error, const Value& clientInfo);
   void setError(const Error& error);

   void setAfterResponse(const boost::function<void()>& afterResponse);
   bool hasAfterResponse() const;
   // Calls the stored callback, if any; it stays stored.
   void runAfterResponse();

   bool requestFlag() const { return requestFlag_; }
   void setRequestFlag(bool requestFlag) { requestFlag_ = requestFlag; }

private:
   Object response_;
   boost::function<void()> afterResponse_;
   bool requestFlag_ = false;
};

typedef boost::function<Error(const JsonRpcRequest&, JsonRpcResponse*)> JsonRpcFunction;
typedef boost::function<void(const Error&, JsonRpcResponse*)> JsonRpcFunctionContinuation;
typedef boost::function<void(const JsonRpcRequest&, const JsonRpcFunctionContinuation&)>
   JsonRpcAsyncFunction;
typedef std::pair<std::string, JsonRpcFunction> JsonRpcMethod;
typedef std::pair<std::string, std::pair<bool, JsonRpcAsyncFunction>> JsonRpcAsyncMethod;

// An asynchronous function that runs `function` on a fresh response (with the request's flag)
// and hands its error and the response to the continuation.
JsonRpcAsyncFunction adaptToAsync(const JsonRpcFunction& function);

// The same name paired with true and adaptToAsync of the function.
JsonRpcAsyncMethod adaptMethodToAsync(const JsonRpcMethod& method);

// JSON-RPC over HTTP.

// Answers with the response's JSON text: no-cache headers, Content-Type "application/json" unless
// one is set, the body through the response's body pipeline (so compressed when a "gzip"
// Content-Encoding is set); a body that cannot be set is logged and answered with 500.
void setJsonRpcResponse(const JsonRpcResponse& jsonRpcResponse, http::Response* pResponse);

// Answers with a fresh JSON-RPC response that carries the error.
void setJsonRpcError(const Error& error, http::Response* pResponse);

// True when the text is a JSON-RPC request for exactly that method, with *pRequest filled and the
// response untouched; otherwise the error (unreadable request, or 7 with the property "method"
// for another method) is logged and answered as a JSON-RPC error, and the result is false.
bool parseJsonRpcRequestForMethod(const std::string& input,
                                  const std::string& method,
                                  JsonRpcRequest* pRequest,
                                  http::Response* pResponse);

}  // namespace json
}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_JSON_JSON_RPC_MESSAGES_HPP
