/*
 * JsonRpcMessages.cpp
 *
 * JSON-RPC requests and responses.
 */

#include <core/json/JsonRpcMessages.hpp>

#include <exception>
#include <ostream>
#include <sstream>

#include <core/Log.hpp>
#include <core/http/Response.hpp>

namespace quarvel {
namespace core {
namespace json {

const char* const kRpcResult = "result";
const char* const kRpcError = "error";
const char* const kJsonContentType = "application/json";

namespace {

const char kAsyncHandle[] = "asyncHandle";

Object errorObjectFor(const boost::system::error_code& ec)
{
   Object error;
   error["code"] = ec.value();
   error["message"] = ec.category().message(ec.value());
   return error;
}

// Reads the members in key order; the first failing member ends the parse.
Error readRequest(const Object& object, JsonRpcRequest* pRequest)
{
   for (const auto& member : object)
   {
      const std::string& key = member.first;
      const Value& value = member.second;

      if (key == "clientId" || key == "method" || key == "sourceWnd")
      {
         if (!value.isString())
            return jsonRpcError(errors::InvalidRequest, ERROR_LOCATION);
         std::string& field = key == "clientId" ? pRequest->clientId
                              : key == "method" ? pRequest->method
                                                : pRequest->sourceWnd;
         field = value.getString();
      }
      else if (key == "clientVersion")
      {
         pRequest->clientVersion = value.isString() ? value.getString() : std::string();
      }
      else if (key == "kwparams")
      {
         if (!value.isObject())
            return jsonRpcError(errors::ParamTypeMismatch, ERROR_LOCATION);
         pRequest->kwparams = value.getObject();
      }
      else if (key == "params")
      {
         if (!value.isArray())
            return jsonRpcError(errors::ParamTypeMismatch, ERROR_LOCATION);
         pRequest->params = value.getArray();
      }
      else if (key == "version")
      {
         pRequest->version = (value.isInteger() || value.isReal()) ? value.getReal() : 0;
      }
   }
   return Success();
}

}  // anonymous namespace

Error parseJsonRpcRequest(const std::string& input, JsonRpcRequest* pRequest)
{
   try
   {
      Value value;
      if (!parse(input, &value) || !value.isObject())
         return jsonRpcError(errors::InvalidRequest, ERROR_LOCATION);

      Error error = readRequest(value.getObject(), pRequest);
      if (error)
         return error;

      if (pRequest->method.empty())
         return jsonRpcError(errors::InvalidRequest, ERROR_LOCATION);
      return Success();
   }
   catch (const std::exception& e)
   {
      Error error = jsonRpcError(errors::InvalidJson, ERROR_LOCATION);
      error.addProperty("exception", e.what());
      return error;
   }
}

JsonRpcResponse::JsonRpcResponse()
{
   response_[kRpcResult] = Value();
}

void JsonRpcResponse::write(std::ostream& os) const
{
   json::write(Value(response_), os);
}

void JsonRpcResponse::setAsyncHandle(const std::string& handle)
{
   response_.erase(kRpcResult);
   response_.erase(kRpcError);
   response_[kAsyncHandle] = handle;
}

void JsonRpcResponse::setError(const boost::system::error_code& ec, const Value& clientInfo)
{
   response_.erase(kRpcResult);
   response_.erase(kAsyncHandle);

   Object error = errorObjectFor(ec);
   if (!clientInfo.isNull())
      error["client_info"] = clientInfo;
   error[kRpcError] = Value();
   response_[kRpcError] = std::move(error);
}

void JsonRpcResponse::setError(const Error& error, const Value& clientInfo)
{
   response_.erase(kRpcResult);
   response_.erase(kAsyncHandle);

   if (error.code().category() == jsonRpcCategory())
   {
      setError(error.code(), Value());
      return;
   }

   Object outer =
      errorObjectFor(boost::system::error_code(errors::ExecutionFailed, jsonRpcCategory()));

   Object inner;
   inner["code"] = error.code().value();
   inner["category"] = error.code().category().name();
   inner["message"] = error.code().category().message(error.code().value());
   if (error.location().hasLocation())
      inner["location"] = error.location().asString();
   outer[kRpcError] = std::move(inner);

   if (!clientInfo.isNull())
      outer["client_info"] = clientInfo;
   response_[kRpcError] = std::move(outer);
}

void JsonRpcResponse::setError(const Error& error)
{
   setError(error, Value());
}

void JsonRpcResponse::setAfterResponse(const boost::function<void()>& afterResponse)
{
   afterResponse_ = afterResponse;
}

bool JsonRpcResponse::hasAfterResponse() const
{
   return !afterResponse_.empty();
}

void JsonRpcResponse::runAfterResponse()
{
   if (afterResponse_)
      afterResponse_();
}

JsonRpcAsyncFunction adaptToAsync(const JsonRpcFunction& function)
{
   return [function](const JsonRpcRequest& request,
                     const JsonRpcFunctionContinuation& continuation) {
      JsonRpcResponse response;
      if (request.requestFlag)
         response.setRequestFlag(true);
      Error error = function(request, &response);
      continuation(error, &response);
   };
}

JsonRpcAsyncMethod adaptMethodToAsync(const JsonRpcMethod& method)
{
   return JsonRpcAsyncMethod(method.first, std::make_pair(true, adaptToAsync(method.second)));
}

void setJsonRpcResponse(const JsonRpcResponse& jsonRpcResponse, http::Response* pResponse)
{
   pResponse->setNoCacheHeaders();
   if (pResponse->contentType().empty())
      pResponse->setContentType(kJsonContentType);

   std::ostringstream text;
   jsonRpcResponse.write(text);
   std::istringstream body(text.str());
   Error error = pResponse->setBody(body, http::NullOutputFilter(), 128, false);
   if (error)
   {
      log::logError(error, ERROR_LOCATION);
      pResponse->setError(500, error.code().message());
   }
}

void setJsonRpcError(const Error& error, http::Response* pResponse)
{
   JsonRpcResponse jsonRpcResponse;
   jsonRpcResponse.setError(error);
   setJsonRpcResponse(jsonRpcResponse, pResponse);
}

bool parseJsonRpcRequestForMethod(const std::string& input,
                                  const std::string& method,
                                  JsonRpcRequest* pRequest,
                                  http::Response* pResponse)
{
   Error error = parseJsonRpcRequest(input, pRequest);
   if (error)
   {
      log::logError(error, ERROR_LOCATION);
      setJsonRpcError(error, pResponse);
      return false;
   }

   if (pRequest->method == method)
      return true;

   error = jsonRpcError(errors::MethodNotFound, ERROR_LOCATION);
   error.addProperty("method", pRequest->method);
   log::logError(error, ERROR_LOCATION);
   setJsonRpcError(error, pResponse);
   return false;
}

}  // namespace json
}  // namespace core
}  // namespace quarvel
