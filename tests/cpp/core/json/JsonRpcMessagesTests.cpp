/*
 * JsonRpcMessagesTests.cpp
 *
 * JSON-RPC requests and responses.
 */

#include <sstream>

#include <gtest/gtest.h>

#include <core/http/Response.hpp>
#include <core/json/JsonRpcMessages.hpp>

#include "core/LogCapture.hpp"

namespace quarvel {
namespace core {
namespace json {
namespace {

// Serialises a response into a string so tests can compare the exact JSON text, including key
// order.
std::string written(const JsonRpcResponse& response)
{
   std::ostringstream os;
   response.write(os);
   return os.str();
}

TEST(JsonRpcRequest, ParseErrors)
{
   struct Case
   {
      std::string input;
      int code;
   };
   // Input that is not a JSON object, has no non-empty string method, or has a null sourceWnd
   // gives InvalidRequest. A params object or a kwparams array gives ParamTypeMismatch. In the
   // last case the bad clientId wins over the params mismatch.
   const Case cases[] = {
      {"not json", errors::InvalidRequest},
      {"[1]", errors::InvalidRequest},
      {"{}", errors::InvalidRequest},
      {"{\"method\":\"\"}", errors::InvalidRequest},
      {"{\"method\":1}", errors::InvalidRequest},
      {"{\"method\":\"m\",\"sourceWnd\":null}", errors::InvalidRequest},
      {"{\"method\":\"m\",\"params\":{}}", errors::ParamTypeMismatch},
      {"{\"method\":\"m\",\"kwparams\":[]}", errors::ParamTypeMismatch},
      // "clientId" comes first in key order.
      {"{\"params\":{},\"clientId\":1,\"method\":\"m\"}", errors::InvalidRequest},
   };
   for (const Case& c : cases)
   {
      JsonRpcRequest request;
      Error error = parseJsonRpcRequest(c.input, &request);
      EXPECT_EQ(c.code, error.code().value()) << c.input;
      EXPECT_EQ(jsonRpcCategory(), error.code().category()) << c.input;
      // Parse errors carry no properties, unlike reader errors, which have a description.
      EXPECT_TRUE(error.properties().empty()) << c.input;
   }
}

TEST(JsonRpcRequest, ReadsEveryField)
{
   JsonRpcRequest request;
   // clientId is preset so the test can check that a field absent from the input is not cleared.
   request.clientId = "kept";
   ASSERT_FALSE(parseJsonRpcRequest(
      "{\"method\":\"run\",\"params\":[1,\"a\"],\"kwparams\":{\"k\":true},\"sourceWnd\":\"w\","
      "\"version\":2,\"clientVersion\":\"1.0\",\"other\":5}",
      &request));
   EXPECT_EQ("run", request.method);
   EXPECT_EQ("[1,\"a\"]", write(Value(request.params)));
   EXPECT_EQ("{\"k\":true}", write(Value(request.kwparams)));
   EXPECT_EQ("w", request.sourceWnd);
   EXPECT_EQ("kept", request.clientId) << "absent fields keep their values";
   EXPECT_DOUBLE_EQ(2.0, request.version);
   EXPECT_EQ("1.0", request.clientVersion);

   // A version or clientVersion of the wrong type is reset to 0.0 and "" without failing the
   // parse. Unknown members such as "other" are ignored.
   ASSERT_FALSE(
      parseJsonRpcRequest("{\"method\":\"m\",\"version\":\"2\",\"clientVersion\":3}", &request));
   EXPECT_DOUBLE_EQ(0.0, request.version);
   EXPECT_EQ("", request.clientVersion);
   ASSERT_FALSE(parseJsonRpcRequest("{\"method\":\"m\",\"version\":2.5}", &request));
   EXPECT_DOUBLE_EQ(2.5, request.version);
}

TEST(JsonRpcResponse, States)
{
   JsonRpcResponse response;
   // A fresh response writes a null result.
   EXPECT_EQ("{\"result\":null}", written(response));

   response.setError(boost::system::error_code(errors::MethodNotFound, jsonRpcCategory()),
                     Value("info"));
   // Keys come out in sorted order. client_info holds the Value given to setError, and the inner
   // "error" is null for a jsonrpc-category code.
   EXPECT_EQ("{\"error\":{\"client_info\":\"info\",\"code\":7,\"error\":null,"
             "\"message\":\"Method not found\"}}",
             written(response));

   // Each setter replaces the whole state, so the async handle drops the earlier error.
   response.setAsyncHandle("h1");
   EXPECT_EQ("{\"asyncHandle\":\"h1\"}", written(response));

   // For a jsonrpc-category Error the client info is dropped, while ErrorOfAnotherCategory shows
   // it kept for other categories. Afterwards the raw response has just one top-level member.
   response.setError(jsonRpcError(errors::ParamMissing, ERROR_LOCATION), Value("dropped"));
   EXPECT_EQ("{\"error\":{\"code\":8,\"error\":null,\"message\":\"Parameter missing\"}}",
             written(response));
   EXPECT_EQ(1u, response.getRawResponse().size());
}

TEST(JsonRpcResponse, ErrorOfAnotherCategory)
{
   JsonRpcResponse response;
   Error error = systemError(2, ERROR_LOCATION);
   // An error from another category is wrapped. The outer object carries the ExecutionFailed
   // message, and the inner one holds the original code, category name, message and location.
   response.setError(error, Value(5));

   const Object raw = response.getRawResponse();
   const Object& outer = raw["error"].getObject();
   EXPECT_EQ(100, outer["code"].getInt());
   EXPECT_EQ("Error occurred while executing method", outer["message"].getString());
   EXPECT_EQ(5, outer["client_info"].getInt());

   const Object& inner = outer["error"].getObject();
   EXPECT_EQ(2, inner["code"].getInt());
   EXPECT_EQ("system", inner["category"].getString());
   EXPECT_EQ(error.code().message(), inner["message"].getString());
   EXPECT_EQ(error.location().asString(), inner["location"].getString());

   // A default ErrorLocation leaves out the inner "location". Passing no client info leaves out
   // "client_info".
   response.setError(systemError(5, ErrorLocation()));
   const Object withoutLocation = response.getRawResponse()["error"].getObject();
   EXPECT_FALSE(withoutLocation["error"].getObject().contains("location"));
   EXPECT_FALSE(withoutLocation.contains("client_info"));
}

TEST(JsonRpcResponse, AfterResponse)
{
   JsonRpcResponse response;
   EXPECT_FALSE(response.hasAfterResponse());
   // Running with no action set does nothing. A set action runs on every call, not just the first.
   response.runAfterResponse();

   int calls = 0;
   response.setAfterResponse([&] { ++calls; });
   EXPECT_TRUE(response.hasAfterResponse());
   response.runAfterResponse();
   response.runAfterResponse();
   EXPECT_EQ(2, calls);
}

TEST(JsonRpcAdapters, SynchronousToAsynchronous)
{
   JsonRpcMethod method("echo", [](const JsonRpcRequest& request, JsonRpcResponse* pResponse) {
      pResponse->setAsyncHandle(request.method);
      return systemError(4, ERROR_LOCATION);
   });
   // The adapted pair keeps the method name, and its flag is expected to be true.
   JsonRpcAsyncMethod asyncMethod = adaptMethodToAsync(method);
   EXPECT_EQ("echo", asyncMethod.first);
   EXPECT_TRUE(asyncMethod.second.first);

   JsonRpcRequest request;
   request.method = "m";
   request.requestFlag = true;
   int calls = 0;
   // The adapted function calls the synchronous one and then calls the continuation exactly once,
   // before returning. It passes the returned Error and a response whose requestFlag is copied
   // from the request.
   asyncMethod.second.second(request, [&](const Error& error, JsonRpcResponse* pResponse) {
      ++calls;
      EXPECT_EQ(4, error.code().value());
      EXPECT_TRUE(pResponse->requestFlag());
      EXPECT_EQ("{\"asyncHandle\":\"m\"}", written(*pResponse));
   });
   EXPECT_EQ(1, calls);

   // Adapting an empty JsonRpcFunction and calling the result throws boost::bad_function_call.
   EXPECT_THROW(adaptToAsync(JsonRpcFunction())(request, [](const Error&, JsonRpcResponse*) {}),
                boost::bad_function_call);
}

// ---------------------------------------------------------------------------------------------
// JSON-RPC over HTTP

TEST(JsonRpcOverHttp, RequestForAnotherMethodIsAnsweredWithMethodNotFound)
{
   test::logCapture().take();
   JsonRpcRequest request;
   http::Response response;
   // A different method returns false and fills in a complete HTTP reply: status 200, JSON content
   // type, no-cache headers, a MethodNotFound body and a matching Content-Length. It also logs one
   // entry that names the method.
   EXPECT_FALSE(parseJsonRpcRequestForMethod("{\"method\":\"other\",\"params\":[1]}", "wanted",
                                             &request, &response));
   EXPECT_EQ("other", request.method);

   EXPECT_EQ(200, response.statusCode());
   EXPECT_EQ("application/json", response.contentType());
   EXPECT_EQ("no-cache, no-store, max-age=0, must-revalidate", response.headerValue("Cache-Control"));
   EXPECT_EQ("no-cache", response.headerValue("Pragma"));
   EXPECT_EQ("{\"error\":{\"code\":7,\"error\":null,\"message\":\"Method not found\"}}", response.body());
   EXPECT_EQ(std::to_string(response.body().size()), response.headerValue("Content-Length"));

   const std::vector<std::string> entries = test::logCapture().take();
   ASSERT_EQ(1u, entries.size());
   EXPECT_NE(std::string::npos, entries[0].find("method=other")) << entries[0];
}

TEST(JsonRpcOverHttp, RequestForTheMethodLeavesTheResponseAlone)
{
   test::logCapture().take();
   JsonRpcRequest request;
   http::Response response;
   // The wanted method returns true, leaves the response untouched and logs nothing.
   EXPECT_TRUE(parseJsonRpcRequestForMethod("{\"method\":\"wanted\",\"params\":[1]}", "wanted",
                                            &request, &response));
   EXPECT_EQ("[1]", write(Value(request.params)));
   EXPECT_TRUE(response.headers().empty());
   EXPECT_EQ("", response.body());
   EXPECT_TRUE(test::logCapture().take().empty());

   // Only the exact name.
   EXPECT_FALSE(parseJsonRpcRequestForMethod("{\"method\":\"Wanted\"}", "wanted", &request, &response));
   // The mismatch logged by the call above is cleared here so it cannot leak into later tests.
   test::logCapture().take();
}

TEST(JsonRpcOverHttp, UnreadableRequestIsAnsweredWithItsError)
{
   test::logCapture().take();
   JsonRpcRequest request;
   http::Response response;
   // A parse failure puts its own error code (InvalidRequest) into the body and logs one entry.
   EXPECT_FALSE(parseJsonRpcRequestForMethod("not json", "wanted", &request, &response));
   EXPECT_EQ("{\"error\":{\"code\":6,\"error\":null,\"message\":\"Invalid json-rpc request\"}}",
             response.body());
   EXPECT_EQ(1u, test::logCapture().take().size());
}

TEST(JsonRpcOverHttp, ResponseKeepsAContentTypeAndEncodingSetBefore)
{
   JsonRpcResponse result;
   http::Response plain;
   plain.setContentType("text/plain");
   // A content type set beforehand is kept. When a content encoding is set, the body is
   // gzip-compressed and starts with the gzip magic bytes.
   setJsonRpcResponse(result, &plain);
   EXPECT_EQ("text/plain", plain.contentType());
   EXPECT_EQ("{\"result\":null}", plain.body());

   http::Response compressed;
   compressed.setContentEncoding("gzip");
   setJsonRpcError(systemError(2, ERROR_LOCATION), &compressed);
   EXPECT_EQ("application/json", compressed.contentType());
   ASSERT_GE(compressed.body().size(), 2u);
   EXPECT_EQ("\x1f\x8b", compressed.body().substr(0, 2)) << "a gzip stream";
}

}  // anonymous namespace
}  // namespace json
}  // namespace core
}  // namespace quarvel
