/*
 * JsonRpcTests.cpp
 *
 * The "jsonrpc" error category.
 */

#include <gtest/gtest.h>

#include <core/json/JsonRpc.hpp>

#include "core/LogCapture.hpp"

namespace quarvel {
namespace core {
namespace json {
namespace {

TEST(JsonRpcCategory, OneNamedInstance)
{
   // The category is named "jsonrpc" and is the same object on every call, so codes from separate
   // calls compare equal by category.
   EXPECT_STREQ("jsonrpc", jsonRpcCategory().name());
   EXPECT_EQ(&jsonRpcCategory(), &jsonRpcCategory());
}

TEST(JsonRpcCategory, Messages)
{
   const std::pair<int, const char*> cases[] = {
      {errors::CallSucceeded, "Method call succeeded"},
      {errors::CannotConnect, "Unable to connect to service"},
      {errors::ServiceUnavailable, "Service currently unavailable"},
      {errors::ClientUnauthorized, "Client unauthorized"},
      {errors::InvalidClientId, "Invalid client id"},
      {errors::InvalidJson, "Invalid json or unexpected error occurred while parsing"},
      {errors::InvalidRequest, "Invalid json-rpc request"},
      {errors::MethodNotFound, "Method not found"},
      {errors::ParamMissing, "Parameter missing"},
      {errors::ParamTypeMismatch, "Parameter type mismatch"},
      {errors::ParamValueInvalid, "Parameter value invalid"},
      {errors::UnexpectedCall, "Unexpected call to method"},
      {errors::InvalidClientVersion, "Invalid client version"},
      {errors::ServerOffline, "Server is offline"},
      {errors::InvalidSession, "Invalid session"},
      {errors::ExecutionFailed, "Error occurred while executing method"},
      {errors::TransmissionFailed, "Error occurred during transmission"},
   };
   // Earlier entries are cleared first so the check below proves that known codes log nothing.
   test::logCapture().take();
   for (const auto& c : cases)
      EXPECT_EQ(c.second, jsonRpcCategory().message(c.first)) << c.first;
   EXPECT_TRUE(test::logCapture().take().empty());
}

TEST(JsonRpcCategory, UnknownCodesWarnOnce)
{
   test::logCapture().take();
   // Codes outside the known set, negatives included, give a fixed text. Each lookup logs exactly
   // one warning from a failed assertion, so the warning repeats on every call.
   for (int code : {15, 99, -1, 201})
   {
      EXPECT_EQ("Unknown error type", jsonRpcCategory().message(code)) << code;
      const std::vector<std::string> entries = test::logCapture().take();
      ASSERT_EQ(1u, entries.size()) << code;
      EXPECT_EQ(0u, entries[0].find("WARNING ASSERTION FAILED: false; LOGGED FROM: ")) << entries[0];
   }
}

TEST(JsonRpcCategory, ErrorSummary)
{
   // An Error with a failure code is true, and its summary reads category, code and message.
   // CallSucceeded gives a false Error, which means no error.
   Error error = jsonRpcError(errors::ParamTypeMismatch, ERROR_LOCATION);
   EXPECT_TRUE(error);
   EXPECT_EQ("jsonrpc error 9 (Parameter type mismatch)", error.summary());
   EXPECT_FALSE(jsonRpcError(errors::CallSucceeded, ERROR_LOCATION));
}

}  // anonymous namespace
}  // namespace json
}  // namespace core
}  // namespace quarvel
