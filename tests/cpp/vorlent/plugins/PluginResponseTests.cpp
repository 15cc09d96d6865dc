/*
 * PluginResponseTests.cpp
 */

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/json/Json.hpp>

#include <vorlent/LogCapture.hpp>
#include <vorlent/plugins/PluginResponse.hpp>

namespace quarvel {
namespace vorlent {
namespace plugins {
namespace {

using core::system::ErrorLevel;
namespace json = core::json;

// Tests how plugin responses are written to JSON and read back from it. Each golden case builds a
// response, requires its written text to match an exact string, then parses that string through
// PluginResponse::fromJson. It then compares the type, the ids and the rewritten JSON, and reads
// typed accessors through the helper as. A second suite feeds received texts with out-of-range
// types, missing keys or wrongly typed values. It checks whether a response comes back, whether it
// is valid, and that exactly one matching error entry, or none, is logged. Both suites name each
// generated test after the case's name field.
json::Object parseObject(const std::string& text)
{
   json::Value value;
   EXPECT_TRUE(json::parse(text, &value)) << text;
   EXPECT_TRUE(value.isObject()) << text;
   return value.isObject() ? value.getObject() : json::Object();
}

// Unlike parseObject, only a successful parse is expected here; text that parses to a non-array
// quietly yields an empty array.
json::Array parseArray(const std::string& text)
{
   json::Value value;
   EXPECT_TRUE(json::parse(text, &value)) << text;
   return value.isArray() ? value.getArray() : json::Array();
}

// A built response, its exact wire text, and what its parsed form must hold.
struct GoldenCase
{
   // Becomes the generated test's name suffix, so it must be unique within the suite and use only
   // letters, digits and underscores, as gtest requires.
   const char* name;
   // Called once per test run; the response it returns must pass isValid.
   std::function<boost::shared_ptr<PluginResponse>()> build;
   // Compared character for character with json::write output; every text here lists its keys in
   // alphabetical order, so a new case must follow the same order.
   const char* json;
   // Optional; a null check skips the type-specific assertions.
   std::function<void(const PluginResponse& built, const PluginResponse& parsed)> check;
};

// Adds nothing of its own; it only binds GoldenCase as the parameter type.
class GoldenResponseTest : public ::testing::TestWithParam<GoldenCase>
{
};

TEST_P(GoldenResponseTest, WritesExactlyAndParsesBack)
{
   const GoldenCase& c = GetParam();
   // Taken before building, so the final check on error entries covers building, writing and
   // parsing alike.
   test::LogCapture& log = test::LogCapture::fresh();

   boost::shared_ptr<PluginResponse> built = c.build();
   EXPECT_TRUE(built->isValid());
   // The expected text comes first, so a failure shows the golden string against what was actually
   // written.
   EXPECT_EQ(c.json, json::write(built->toJson()));

   // The framework reads the text that went over the wire.
   boost::shared_ptr<PluginResponse> parsed = PluginResponse::fromJson(parseObject(c.json));
   // ASSERT rather than EXPECT, because every later line dereferences parsed.
   ASSERT_TRUE(parsed);
   EXPECT_TRUE(parsed->isValid());
   EXPECT_EQ(built->messageType(), parsed->messageType());
   EXPECT_EQ(built->requestId(), parsed->requestId());
   EXPECT_EQ(built->responseId(), parsed->responseId());
   // Writing the parsed response again must yield the same JSON value, so no key is lost or added
   // on the way back in.
   EXPECT_EQ(built->toJson(), parsed->toJson());
   if (c.check)
      c.check(*built, *parsed);
   // A golden case must round-trip without logging any error, even when its check passes.
   EXPECT_TRUE(log.messages(ErrorLevel).empty());
}

// Throws instead of returning null; gtest reports the exception as a failure of the running test,
// so a wrong class stops the check early.
template <typename R>
const R& as(const PluginResponse& response)
{
   const R* typed = dynamic_cast<const R*>(&response);
   if (!typed)
      throw std::runtime_error("response of another class");
   return *typed;
}

// Builds the three string keys that a job record needs; it serves both as builder input and as the
// expected record.
json::Object job(const std::string& id, const std::string& name, const std::string& status)
{
   return json::Object{ { "id", id }, { "name", name }, { "status", status } };
}

std::vector<GoldenCase> goldenCases()
{
   std::vector<GoldenCase> cases;

   // Arguments 12 and 40 become requestId and responseId; the named code JobNotFound is written as
   // errorCode 3, and every error response carries messageType -1.
   cases.push_back({ "Error",
                     [] { return boost::make_shared<ErrorResponse>(12, 40, ErrorResponse::JobNotFound, "Job not found"); },
                     R"({"errorCode":3,"errorMessage":"Job not found","messageType":-1,"requestId":12,"responseId":40})",
                     [](const PluginResponse&, const PluginResponse& parsed) {
                        EXPECT_EQ(3, as<ErrorResponse>(parsed).errorCode());
                        EXPECT_EQ("Job not found", as<ErrorResponse>(parsed).errorMessage());
                     } });

   // The largest unsigned 64-bit id, 18446744073709551615, must survive as full digits. The code 4
   // is a plain number, not a named constant, and the quote in the message is written as an
   // escaped \".
   cases.push_back({ "ErrorOutsideTableWithLargeRequestId",
                     [] { return boost::make_shared<ErrorResponse>(18446744073709551615ull, 1, 4, "a\"b"); },
                     R"({"errorCode":4,"errorMessage":"a\"b","messageType":-1,"requestId":18446744073709551615,"responseId":1})",
                     [](const PluginResponse&, const PluginResponse& parsed) {
                        EXPECT_EQ(4, as<ErrorResponse>(parsed).errorCode());
                        EXPECT_EQ("a\"b", as<ErrorResponse>(parsed).errorMessage());
                     } });

   // A heartbeat takes no arguments; its type and both ids are written as 0.
   cases.push_back({ "Heartbeat", [] { return boost::make_shared<HeartbeatResponse>(); },
                     R"({"messageType":0,"requestId":0,"responseId":0})", nullptr });

   // 1 and 2 become requestId and responseId, and true becomes supportsContainers. The empty
   // resourceLimits array is still written as [].
   cases.push_back({ "ClusterInfo",
                     [] {
                        return boost::make_shared<ClusterInfoResponse>(
                           1, 2, true, parseArray(R"(["q1"])"), parseArray(R"([{"name":"c","valueType":"int"}])"),
                           json::Array());
                     },
                     R"({"config":[{"name":"c","valueType":"int"}],"messageType":1,"queues":["q1"],"requestId":1,)"
                     R"("resourceLimits":[],"responseId":2,"supportsContainers":true})",
                     nullptr });

   // A single job object is passed in, yet it is written as a one-element jobs array and parsed
   // into one job record.
   cases.push_back({ "JobStateOneJob",
                     [] { return boost::make_shared<JobStateResponse>(3, 4, job("a1", "first", "Pending")); },
                     R"({"jobs":[{"id":"a1","name":"first","status":"Pending"}],"messageType":2,"requestId":3,"responseId":4})",
                     [](const PluginResponse& built, const PluginResponse& parsed) {
                        const JobStateResponse& response = as<JobStateResponse>(parsed);
                        EXPECT_EQ(as<JobStateResponse>(built).jobs(), response.jobs());
                        // ASSERT, because the lines below index element 0.
                        ASSERT_EQ(1u, response.jobRecords().size());
                        EXPECT_EQ("a1", response.jobRecords()[0].id());
                        EXPECT_EQ("first", response.jobRecords()[0].name());
                        EXPECT_EQ("Pending", response.jobRecords()[0].status());
                        EXPECT_TRUE(response.jobRecords()[0].valid());
                     } });

   cases.push_back({ "JobStateArray",
                     [] {
                        // The array order is kept on the wire and in jobRecords, so index 1 is job
                        // "b".
                        json::Array jobs{ job("a", "x", "Running"), job("b", "y", "Killed") };
                        return boost::make_shared<JobStateResponse>(3, 5, jobs);
                     },
                     R"({"jobs":[{"id":"a","name":"x","status":"Running"},{"id":"b","name":"y","status":"Killed"}],)"
                     R"("messageType":2,"requestId":3,"responseId":5})",
                     [](const PluginResponse&, const PluginResponse& parsed) {
                        const JobStateResponse& response = as<JobStateResponse>(parsed);
                        ASSERT_EQ(2u, response.jobRecords().size());
                        EXPECT_EQ("b", response.jobRecords()[1].id());
                        EXPECT_EQ("Killed", response.jobRecords()[1].status());
                     } });

   cases.push_back({ "JobStatus",
                     [] {
                        json::Object status = job("j", "n", "Running");
                        // The record's own requestId 99 is dropped: the written requestId is the
                        // response's 0, since this constructor takes only a responseId. The
                        // record's complete key is carried through as it stands.
                        status["requestId"] = 99;
                        status["complete"] = true;
                        return boost::make_shared<JobStatusResponse>(
                           5, std::vector<StreamSequence>{ { 1, 2 }, { 18446744073709551615ull, 4 } }, status);
                     },
                     R"({"complete":true,"id":"j","messageType":3,"name":"n","requestId":0,"responseId":5,)"
                     R"("sequences":[{"requestId":1,"seqId":2},{"requestId":18446744073709551615,"seqId":4}],"status":"Running"})",
                     [](const PluginResponse& built, const PluginResponse& parsed) {
                        const JobStatusResponse& response = as<JobStatusResponse>(parsed);
                        EXPECT_EQ(as<JobStatusResponse>(built).sequences(), response.sequences());
                        EXPECT_EQ("j", response.id());
                        EXPECT_EQ("n", response.name());
                        EXPECT_EQ("Running", response.status());
                        // The built object's status accessor stays empty even though its written
                        // JSON holds "Running"; only the parsed response fills it.
                        EXPECT_EQ("", as<JobStatusResponse>(built).status());
                     } });

   cases.push_back({ "JobStatusNoSequences",
                     [] {
                        // An empty sequence list is still written as "sequences":[].
                        return boost::make_shared<JobStatusResponse>(6, std::vector<StreamSequence>(),
                                                                     job("j", "n", "Finished"));
                     },
                     R"({"id":"j","messageType":3,"name":"n","requestId":0,"responseId":6,"sequences":[],"status":"Finished"})",
                     [](const PluginResponse&, const PluginResponse& parsed) {
                        EXPECT_TRUE(as<JobStatusResponse>(parsed).sequences().empty());
                     } });

   cases.push_back({ "JobControl",
                     [] { return boost::make_shared<JobControlResponse>(6, 7, "Job suspended", true); },
                     R"({"messageType":4,"operationComplete":true,"requestId":6,"responseId":7,"statusMessage":"Job suspended"})",
                     [](const PluginResponse&, const PluginResponse& parsed) {
                        EXPECT_EQ("Job suspended", as<JobControlResponse>(parsed).statusMessage());
                        EXPECT_TRUE(as<JobControlResponse>(parsed).operationComplete());
                     } });

   cases.push_back({ "JobOutput",
                     [] {
                        // The record says complete true, but the constructor flag false wins in
                        // the written text. The newline and tab in the output are written as \n
                        // and \t escapes.
                        json::Object record{ { "outputType", "mixed" }, { "output", "line\n\ttab" },
                                             { "seqId", static_cast<uint64_t>(3) }, { "complete", true } };
                        return boost::make_shared<JobOutputResponse>(8, 9, record, false);
                     },
                     R"({"complete":false,"messageType":5,"output":"line\n\ttab","outputType":"mixed","requestId":8,)"
                     R"("responseId":9,"seqId":3})",
                     [](const PluginResponse& built, const PluginResponse& parsed) {
                        const JobOutputResponse& response = as<JobOutputResponse>(parsed);
                        EXPECT_EQ(3u, response.seqId());
                        EXPECT_EQ("line\n\ttab", response.output());
                        EXPECT_EQ("mixed", response.outputType());
                        EXPECT_FALSE(response.complete());
                        // As with status, the built object's seqId and output accessors keep their
                        // defaults of 0 and ""; only parsing fills them.
                        EXPECT_EQ(0u, as<JobOutputResponse>(built).seqId());
                        EXPECT_EQ("", as<JobOutputResponse>(built).output());
                     } });

   // A record handed over rather than copied: the response's own keys still win over the record's.
   cases.push_back({ "JobOutputMovedRecord",
                     [] {
                        // The record's requestId 77 is replaced by the constructor's 8, as the
                        // check on parsed.requestId confirms.
                        json::Object record{ { "outputType", "mixed" }, { "output", "moved \"text\"" },
                                             { "seqId", static_cast<uint64_t>(5) }, { "complete", true },
                                             { "requestId", static_cast<uint64_t>(77) } };
                        return boost::make_shared<JobOutputResponse>(8, 12, std::move(record), false);
                     },
                     R"({"complete":false,"messageType":5,"output":"moved \"text\"","outputType":"mixed",)"
                     R"("requestId":8,"responseId":12,"seqId":5})",
                     [](const PluginResponse&, const PluginResponse& parsed) {
                        EXPECT_EQ("moved \"text\"", as<JobOutputResponse>(parsed).output());
                        EXPECT_EQ(8u, parsed.requestId());
                     } });

   // The record that ends a stream holds only its sequence number, which is unsigned 64-bit.
   cases.push_back({ "JobOutputEnd",
                     [] {
                        // 4294967296 is 2^32, one past the 32-bit maximum, so the sequence number
                        // is written and read back without truncation.
                        json::Object record{ { "seqId", static_cast<uint64_t>(4294967296ull) } };
                        return boost::make_shared<JobOutputResponse>(8, 10, record, true);
                     },
                     R"({"complete":true,"messageType":5,"requestId":8,"responseId":10,"seqId":4294967296})",
                     [](const PluginResponse&, const PluginResponse& parsed) {
                        const JobOutputResponse& response = as<JobOutputResponse>(parsed);
                        EXPECT_EQ(4294967296ull, response.seqId());
                        EXPECT_TRUE(response.complete());
                        // A record with no output or outputType keys parses back to empty strings
                        // for both.
                        EXPECT_EQ("", response.output());
                        EXPECT_EQ("", response.outputType());
                     } });

   cases.push_back({ "JobOutputLargestSeqId",
                     [] {
                        // The top of the unsigned 64-bit range, 2^64 - 1.
                        json::Object record{ { "seqId", static_cast<uint64_t>(18446744073709551615ull) } };
                        return boost::make_shared<JobOutputResponse>(8, 11, record, true);
                     },
                     R"({"complete":true,"messageType":5,"requestId":8,"responseId":11,"seqId":18446744073709551615})",
                     [](const PluginResponse&, const PluginResponse& parsed) {
                        EXPECT_EQ(18446744073709551615ull, as<JobOutputResponse>(parsed).seqId());
                     } });

   cases.push_back({ "JobResourceUtilization",
                     [] {
                        // cpuPercent 12.5 is written with fourteen fixed decimals, as
                        // "12.50000000000000". The record's complete true is overridden by the
                        // constructor's false, and requestId is written as 0.
                        json::Object figures{ { "cpuPercent", 12.5 }, { "virtualMemory", 1024 },
                                              { "complete", true } };
                        return boost::make_shared<JobResourceUtilizationResponse>(
                           10, false, std::vector<StreamSequence>{ { 5, 1 } }, figures);
                     },
                     R"({"complete":false,"cpuPercent":12.50000000000000,"messageType":6,"requestId":0,"responseId":10,)"
                     R"("sequences":[{"requestId":5,"seqId":1}],"virtualMemory":1024})",
                     [](const PluginResponse&, const PluginResponse& parsed) {
                        const JobResourceUtilizationResponse& response = as<JobResourceUtilizationResponse>(parsed);
                        EXPECT_FALSE(response.complete());
                        EXPECT_EQ((std::vector<StreamSequence>{ { 5, 1 } }), response.sequences());
                     } });

   cases.push_back({ "JobNetwork",
                     [] {
                        return boost::make_shared<JobNetworkResponse>(
                           11, 12, "node-1", std::vector<std::string>{ "10.0.0.2", "10.0.0.1" });
                     },
                     R"({"host":"node-1","ipAddresses":["10.0.0.2","10.0.0.1"],"messageType":7,"requestId":11,"responseId":12})",
                     [](const PluginResponse& built, const PluginResponse& parsed) {
                        EXPECT_EQ("node-1", as<JobNetworkResponse>(parsed).host());
                        EXPECT_EQ(as<JobNetworkResponse>(built).ipAddresses(), as<JobNetworkResponse>(parsed).ipAddresses());
                     } });

   cases.push_back({ "JobNetworkNoAddresses",
                     [] { return boost::make_shared<JobNetworkResponse>(11, 13, "", std::vector<std::string>()); },
                     R"({"host":"","ipAddresses":[],"messageType":7,"requestId":11,"responseId":13})",
                     [](const PluginResponse&, const PluginResponse& parsed) {
                        EXPECT_TRUE(as<JobNetworkResponse>(parsed).ipAddresses().empty());
                     } });

   return cases;
}

// Each test is named after its case; a duplicate or non-identifier name would break registration.
INSTANTIATE_TEST_SUITE_P(Responses,
                         GoldenResponseTest,
                         ::testing::ValuesIn(goldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

// Received texts that the framework's parsers refuse or read in part.
struct ParseCase
{
   const char* name;
   // The text as received; it goes through parseObject before reaching fromJson.
   const char* json;
   // No response at all.
   bool noResponse;
   // Compared only when a response is expected.
   bool valid;
   // A text that an error entry holds; empty when nothing is logged.
   const char* logged;
   // Optional; it runs only on a returned response.
   std::function<void(const PluginResponse&)> check;
};

class ResponseParserTest : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ResponseParserTest, Parses)
{
   const ParseCase& c = GetParam();
   test::LogCapture& log = test::LogCapture::fresh();

   boost::shared_ptr<PluginResponse> response = PluginResponse::fromJson(parseObject(c.json));
   // When no response is expected, valid and check are ignored.
   if (c.noResponse)
      EXPECT_FALSE(response);
   else
   {
      ASSERT_TRUE(response);
      EXPECT_EQ(c.valid, response->isValid());
      if (c.check)
         c.check(*response);
   }

   // An empty logged text demands zero error entries; otherwise exactly one error entry counted
   // against that text, not merely some entry.
   if (std::string(c.logged).empty())
      EXPECT_EQ(0u, log.messages(ErrorLevel).size());
   else
      EXPECT_EQ(1u, log.count(ErrorLevel, c.logged));
}

std::vector<ParseCase> parseCases()
{
   std::vector<ParseCase> cases;
   // The golden cases use types -1 through 7. -2 falls below that range, so no response is built
   // and the bad type is logged.
   cases.push_back({ "TypeBelowRange", R"({"messageType":-2,"requestId":1,"responseId":1})", true, false,
                     "Invalid message type received: -2", nullptr });
   // 8 is one past the highest type, 7.
   cases.push_back({ "TypeAboveRange", R"({"messageType":8,"requestId":1,"responseId":1})", true, false,
                     "Invalid message type received: 8", nullptr });
   // Without messageType no response can be built at all.
   cases.push_back({ "TypeMissing", R"({"requestId":1,"responseId":1})", true, false,
                     "no such parameter 'messageType'", nullptr });
   // requestId is optional: when absent it reads as 0, the response is still valid and nothing is
   // logged.
   cases.push_back({ "RequestIdDefaultsToZero",
                     R"({"messageType":4,"responseId":2,"statusMessage":"s","operationComplete":false})", false, true,
                     "", [](const PluginResponse& r) { EXPECT_EQ(0u, r.requestId()); } });
   // A present requestId of the wrong type makes the response invalid, though a response object
   // still comes back.
   cases.push_back({ "RequestIdText",
                     R"({"messageType":4,"requestId":"1","responseId":2,"statusMessage":"s","operationComplete":false})",
                     false, false, "Invalid type for optional param requestId", nullptr });
   // Unlike requestId, responseId is required.
   cases.push_back({ "ResponseIdMissing", R"({"messageType":4,"requestId":1,"statusMessage":"s","operationComplete":false})",
                     false, false, "no such parameter 'responseId'", nullptr });
   // A heartbeat does not read either id: the mistyped requestId logs nothing, and even responseId
   // 5 reads as 0.
   cases.push_back({ "HeartbeatIgnoresIds", R"({"messageType":0,"requestId":"x","responseId":5})", false, true, "",
                     [](const PluginResponse& r) {
                        EXPECT_EQ(0u, r.requestId());
                        EXPECT_EQ(0u, r.responseId());
                     } });
   // errorCode is required for an error response.
   cases.push_back({ "ErrorCodeMissing", R"({"messageType":-1,"requestId":1,"responseId":1,"errorMessage":"m"})",
                     false, false, "no such parameter 'errorCode'", nullptr });
   // The second record lacks name, so reading stops there. Only record "a" becomes a job record,
   // and the valid third record is dropped. The raw jobs array still holds all three, and the
   // response stays valid even though one error is logged.
   cases.push_back({ "JobListEndsAtBadRecord",
                     R"({"messageType":2,"requestId":1,"responseId":1,"jobs":[{"id":"a","name":"n","status":"s"},)"
                     R"({"id":"b","status":"s"},{"id":"c","name":"n","status":"s"}]})",
                     false, true, "no such parameter 'name'",
                     [](const PluginResponse& r) {
                        const JobStateResponse& response = dynamic_cast<const JobStateResponse&>(r);
                        // ASSERT, because the next line indexes element 0.
                        ASSERT_EQ(1u, response.jobRecords().size());
                        EXPECT_EQ("a", response.jobRecords()[0].id());
                        EXPECT_EQ(3u, response.jobs().size());
                     } });
   // Without jobs the response is invalid and jobs() is empty.
   cases.push_back({ "JobsMissing", R"({"messageType":2,"requestId":1,"responseId":1})", false, false,
                     "no such parameter 'jobs'",
                     [](const PluginResponse& r) {
                        EXPECT_TRUE(dynamic_cast<const JobStateResponse&>(r).jobs().empty());
                     } });
   // An object where an array is expected makes the response invalid and leaves jobs() empty.
   cases.push_back({ "JobsNotArray", R"({"messageType":2,"requestId":1,"responseId":1,"jobs":{"id":"a"}})", false,
                     false, "Unexpected type",
                     [](const PluginResponse& r) {
                        EXPECT_TRUE(dynamic_cast<const JobStateResponse&>(r).jobs().empty());
                     } });
   // An array entry that is not an object, here the number 1, is rejected.
   cases.push_back({ "JobNotObject", R"({"messageType":2,"requestId":1,"responseId":1,"jobs":[1]})", false, false,
                     "Received invalid job object array", nullptr });
   // Applies to type 3: without sequences the response is invalid, yet the job fields are still
   // read.
   cases.push_back({ "SequencesMissing", R"({"messageType":3,"requestId":0,"responseId":1,"id":"j","name":"n","status":"s"})",
                     false, false, "no such parameter 'sequences'",
                     [](const PluginResponse& r) {
                        // The job fields are read all the same.
                        EXPECT_EQ("j", dynamic_cast<const JobStatusResponse&>(r).id());
                     } });
   // Applies to type 6: a sequence entry that is not an object is rejected.
   cases.push_back({ "SequenceNotObject",
                     R"({"messageType":6,"requestId":0,"responseId":1,"sequences":[5],"complete":true})", false, false,
                     "Received invalid stream sequence object", nullptr });
   // Each sequence entry needs seqId; a requestId alone is not enough.
   cases.push_back({ "SequenceWithoutSeqId",
                     R"({"messageType":6,"requestId":0,"responseId":1,"sequences":[{"requestId":3}],"complete":true})",
                     false, false, "no such parameter 'seqId'", nullptr });
   // output and outputType are optional: their absence keeps the response valid, reads them as
   // empty strings and logs nothing.
   cases.push_back({ "OutputWithoutTexts", R"({"messageType":5,"requestId":1,"responseId":1,"seqId":2,"complete":false})",
                     false, true, "",
                     [](const PluginResponse& r) {
                        const JobOutputResponse& response = dynamic_cast<const JobOutputResponse&>(r);
                        EXPECT_EQ(2u, response.seqId());
                        EXPECT_EQ("", response.output());
                        EXPECT_EQ("", response.outputType());
                     } });
   // seqId is required, but output and outputType are still read when it is missing.
   cases.push_back({ "OutputWithoutSeqId",
                     R"({"messageType":5,"requestId":1,"responseId":1,"complete":false,"output":"o","outputType":"stdout"})",
                     false, false, "no such parameter 'seqId'",
                     [](const PluginResponse& r) {
                        const JobOutputResponse& response = dynamic_cast<const JobOutputResponse&>(r);
                        EXPECT_EQ("o", response.output());
                        EXPECT_EQ("stdout", response.outputType());
                     } });
   // A present output of the wrong type makes the response invalid, while a missing output does
   // not.
   cases.push_back({ "OutputTextNotString",
                     R"({"messageType":5,"requestId":1,"responseId":1,"seqId":1,"complete":false,"output":1})",
                     false, false, "Invalid type for optional param output", nullptr });
   // One non-string address empties the whole list rather than keeping "a"; the logged text is
   // matched as given.
   cases.push_back({ "AddressNotString",
                     R"({"messageType":7,"requestId":1,"responseId":1,"host":"h","ipAddresses":["a",1]})", false, false,
                     "jsonrpc error 9",
                     [](const PluginResponse& r) {
                        EXPECT_TRUE(dynamic_cast<const JobNetworkResponse&>(r).ipAddresses().empty());
                     } });
   return cases;
}

// Same prefix as the golden suite; the different fixture names keep the generated test names
// apart.
INSTANTIATE_TEST_SUITE_P(Responses,
                         ResponseParserTest,
                         ::testing::ValuesIn(parseCases()),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace plugins
} // namespace vorlent
} // namespace quarvel
