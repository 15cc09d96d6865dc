/*
 * PluginRequestTests.cpp
 */

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/json/Json.hpp>

#include <vorlent/LogCapture.hpp>
#include <vorlent/plugins/PluginRequest.hpp>
#include "vorlent/TestJson.hpp"

namespace quarvel {
namespace vorlent {
namespace plugins {
namespace {

using core::system::ErrorLevel;

// Parses text through the type dispatch of PluginRequest::fromJson, then checks that the result
// has class R and is valid. A wrong class makes the cast give an empty pointer. EXPECT does not
// stop the test, so callers ASSERT on the returned pointer before using it.
template <typename R>
boost::shared_ptr<R> parseAs(const std::string& text)
{
   boost::shared_ptr<PluginRequest> request = PluginRequest::fromJson(::quarvel::test::object(text));
   boost::shared_ptr<R> typed = boost::dynamic_pointer_cast<R>(request);
   EXPECT_TRUE(typed) << text;
   if (typed)
   {
      EXPECT_TRUE(typed->isValid()) << text;
   }
   return typed;
}

// Bad requests: no request at all, or one that is not valid, and what is logged about it.
struct BadRequestCase
{
   const char* name;
   const char* text;
   // True when fromJson must return no request at all. False when it must return a request whose
   // isValid is false.
   bool noRequest;
   // A text that the first error entry holds; empty when the message logs nothing itself.
   const char* logged;
   // How many error entries there are when something is logged.
   size_t entries = 1;
};

class BadRequestTest : public ::testing::TestWithParam<BadRequestCase>
{
};

TEST_P(BadRequestTest, IsRefused)
{
   const BadRequestCase& c = GetParam();
   // Error entries are read from this capture only after parsing and isValid, so entries logged by
   // either are counted.
   test::LogCapture& log = test::LogCapture::fresh();

   // A message type that is missing, of the wrong JSON kind or out of range gives no request.
   // Every other bad case gives a request that isValid refuses.
   boost::shared_ptr<PluginRequest> request = PluginRequest::fromJson(::quarvel::test::object(c.text));
   if (c.noRequest)
      EXPECT_FALSE(request);
   else
   {
      ASSERT_TRUE(request);
      EXPECT_FALSE(request->isValid());
   }

   std::vector<std::string> errors = log.messages(ErrorLevel);
   // An empty logged text demands no error entry at all. The streamed errors.front() is evaluated
   // only when the expectation fails, that is when the vector is not empty, so it never reads an
   // empty vector.
   if (std::string(c.logged).empty())
      EXPECT_TRUE(errors.empty()) << errors.front();
   else
   {
      // ASSERT on the count stops the test before errors[0] could be read from an empty vector;
      // only the first entry's text is checked, even when two are expected.
      ASSERT_EQ(c.entries, errors.size());
      EXPECT_NE(std::string::npos, errors[0].find(c.logged)) << errors[0];
   }
}

// Each case name becomes the test name. RequestIdText and JobArray log two entries. The username
// and state filter cases log nothing, yet the request is still invalid. The 32-bit cases for
// operation and outputType give a request, unlike those for the message type.
INSTANTIATE_TEST_SUITE_P(
   Requests,
   BadRequestTest,
   ::testing::Values(
      BadRequestCase{ "TypeMissing", R"({"requestId":1})", true, "no such parameter 'messageType'" },
      BadRequestCase{ "TypeReal", R"({"messageType":2.0,"requestId":1})", true,
                      "got '<Real>'" },
      BadRequestCase{ "TypeText", R"({"messageType":"1","requestId":1})", true,
                      "got '<String>'" },
      BadRequestCase{ "TypeNull", R"({"messageType":null,"requestId":1})", true,
                      "got '<unknown>'" },
      BadRequestCase{ "TypeNegative", R"({"messageType":-1,"requestId":1})", true,
                      "Invalid message type received: -1" },
      BadRequestCase{ "TypeTooLarge", R"({"messageType":9,"requestId":1})", true,
                      "Invalid message type received: 9" },
      // Numbers beyond 32 bits are refused, not cut to their low 32 bits (which would make
      // 4294967298 a job submission and 4294967297 a suspension).
      BadRequestCase{ "TypeBeyond32Bits", R"({"messageType":4294967298,"requestId":1})", true,
                      "Invalid message type received: 4294967298" },
      BadRequestCase{ "TypeBeyond64BitSigned", R"({"messageType":18446744073709551615,"requestId":1})", true,
                      "Invalid message type received: 18446744073709551615" },
      BadRequestCase{ "ControlOperationBeyond32Bits",
                      R"({"messageType":5,"requestId":1,"jobId":"j","operation":4294967297})", false,
                      "outside the 32-bit range" },
      BadRequestCase{ "ControlOperationBelow32Bits",
                      R"({"messageType":5,"requestId":1,"jobId":"j","operation":-2147483649})", false,
                      "outside the 32-bit range" },
      BadRequestCase{ "OutputTypeBeyond32Bits",
                      R"({"messageType":6,"requestId":1,"jobId":"j","cancel":false,"outputType":4294967296})",
                      false, "outside the 32-bit range" },
      BadRequestCase{ "RequestIdMissing", R"({"messageType":1})", false, "no such parameter 'requestId'" },
      BadRequestCase{ "RequestIdText", R"({"messageType":1,"requestId":"7"})", false, "Unexpected type", 2 },
      BadRequestCase{ "UsernameNull", R"({"messageType":1,"requestId":7,"username":null})", false, "" },
      BadRequestCase{ "UsernameNumber", R"({"messageType":1,"requestId":7,"username":5})", false, "" },
      BadRequestCase{ "JobMissing", R"({"messageType":2,"requestId":1})", false, "no such parameter 'job'" },
      BadRequestCase{ "JobArray", R"({"messageType":2,"requestId":1,"job":[]})", false, "Unexpected type", 2 },
      BadRequestCase{ "StateJobIdMissing", R"({"messageType":3,"requestId":1})", false,
                      "no such parameter 'jobId'" },
      BadRequestCase{ "StateTagsText", R"({"messageType":3,"requestId":1,"jobId":"*","tags":"a"})", false, "" },
      BadRequestCase{ "StateTagNotText", R"({"messageType":3,"requestId":1,"jobId":"*","tags":["a",1]})",
                      false, "" },
      BadRequestCase{ "StateStartTimeNumber", R"({"messageType":3,"requestId":1,"jobId":"*","startTime":5})",
                      false, "" },
      BadRequestCase{ "StateStatusNull", R"({"messageType":3,"requestId":1,"jobId":"*","status":null})",
                      false, "" },
      BadRequestCase{ "StatusCancelMissing", R"({"messageType":4,"requestId":1,"jobId":"j"})", false,
                      "no such parameter 'cancel'" },
      // Only the first failing key of a class is logged.
      BadRequestCase{ "ControlJobIdMissing", R"({"messageType":5,"requestId":1})", false,
                      "no such parameter 'jobId'" },
      BadRequestCase{ "ControlOperationText", R"({"messageType":5,"requestId":1,"jobId":"j","operation":"1"})",
                      false, "got '<String>'" },
      BadRequestCase{ "OutputTypeText",
                      R"({"messageType":6,"requestId":1,"jobId":"j","cancel":false,"outputType":"2"})", false,
                      "Invalid type for optional param outputType" },
      BadRequestCase{ "OutputCancelMissing", R"({"messageType":6,"requestId":1,"jobId":"j","outputType":"x"})",
                      false, "no such parameter 'cancel'" },
      BadRequestCase{ "ResourceCancelText",
                      R"({"messageType":7,"requestId":1,"jobId":"j","cancel":"true"})", false,
                      "expected '<Boolean>'" },
      BadRequestCase{ "NetworkJobIdNumber", R"({"messageType":8,"requestId":1,"jobId":5})", false,
                      "expected '<String>'" }),
   [](const ::testing::TestParamInfo<BadRequestCase>& info) { return std::string(info.param.name); });

TEST(PluginRequestTest, ReadsTheEnvelope)
{
   boost::shared_ptr<ClusterInfoRequest> request = parseAs<ClusterInfoRequest>(R"({"messageType":1,"requestId":7})");
   ASSERT_TRUE(request);
   EXPECT_EQ(PluginRequest::ClusterInfo, request->messageType());
   EXPECT_EQ(7u, request->requestId());
   EXPECT_EQ("", request->username());

   request = parseAs<ClusterInfoRequest>(R"({"messageType":1,"requestId":7,"username":""})");
   ASSERT_TRUE(request);
   EXPECT_EQ("", request->username());

   // requestId is held as an unsigned 64-bit value: -1 comes back as 18446744073709551615, the
   // same value the next case gives directly. A missing username reads as empty, just like an
   // explicit empty one.
   request = parseAs<ClusterInfoRequest>(R"({"messageType":1,"requestId":-1,"username":"*"})");
   ASSERT_TRUE(request);
   EXPECT_EQ(18446744073709551615ull, request->requestId());
   EXPECT_EQ("*", request->username());

   request = parseAs<ClusterInfoRequest>(R"({"messageType":1,"requestId":18446744073709551615})");
   ASSERT_TRUE(request);
   EXPECT_EQ(18446744073709551615ull, request->requestId());
}

TEST(PluginRequestTest, KeepsKeysItDoesNotRead)
{
   boost::shared_ptr<JobNetworkRequest> request =
      parseAs<JobNetworkRequest>(R"({"messageType":8,"requestId":3,"jobId":"j","extra":[1,{"a":null}]})");
   ASSERT_TRUE(request);
   EXPECT_EQ("j", request->jobId());
   // toJson gives back the whole received object, key "extra" included, not one rebuilt from the
   // fields that were read.
   EXPECT_EQ(::quarvel::test::object(R"({"messageType":8,"requestId":3,"jobId":"j","extra":[1,{"a":null}]})"),
             request->toJson());
}

TEST(PluginRequestTest, SubmitTakesAnyJobObject)
{
   boost::shared_ptr<SubmitJobRequest> request =
      parseAs<SubmitJobRequest>(R"({"messageType":2,"requestId":4,"username":"ann","job":{"name":5}})");
   ASSERT_TRUE(request);
   EXPECT_EQ("ann", request->username());
   // The job object's contents are not checked: a name that is a number is accepted and returned
   // unchanged.
   EXPECT_EQ(::quarvel::test::object(R"({"name":5})"), request->job());
}

TEST(PluginRequestTest, JobStateFilters)
{
   boost::shared_ptr<JobStateRequest> request =
      parseAs<JobStateRequest>(R"({"messageType":3,"requestId":1,"jobId":"*","tags":[],"startTime":""})");
   ASSERT_TRUE(request);
   EXPECT_EQ("*", request->jobId());
   EXPECT_FALSE(request->tags());
   EXPECT_FALSE(request->startTime());
   EXPECT_FALSE(request->endTime());
   EXPECT_FALSE(request->status());

   // Tags keep their given order, and the time and status strings pass through as written; "e" is
   // accepted as an end time.
   request = parseAs<JobStateRequest>(
      R"({"messageType":3,"requestId":1,"jobId":"j1","tags":["b","a"],"startTime":"2020-01-02T03:04:05",)"
      R"("endTime":"e","status":"running"})");
   ASSERT_TRUE(request);
   ASSERT_TRUE(request->tags());
   EXPECT_EQ((std::vector<std::string>{ "b", "a" }), *request->tags());
   EXPECT_EQ(std::string("2020-01-02T03:04:05"), request->startTime().get_value_or(""));
   EXPECT_EQ(std::string("e"), request->endTime().get_value_or(""));
   EXPECT_EQ(std::string("running"), request->status().get_value_or(""));
}

TEST(PluginRequestTest, NumbersPassUnchecked)
{
   boost::shared_ptr<JobControlRequest> control =
      parseAs<JobControlRequest>(R"({"messageType":5,"requestId":1,"jobId":"j","operation":7})");
   ASSERT_TRUE(control);
   // Values are not checked against the name tables: operation 7 and output type 5 lie past them
   // and are accepted.
   EXPECT_EQ(7, control->operation());
   control = parseAs<JobControlRequest>(R"({"messageType":5,"requestId":1,"jobId":"j","operation":-2147483648})");
   ASSERT_TRUE(control);
   // -2147483648 is the lowest 32-bit value and is kept, while -2147483649 is refused in the bad
   // cases. It is spelled -2147483647 - 1 so the expected value is an int rather than a wider
   // literal.
   EXPECT_EQ(-2147483647 - 1, control->operation());

   boost::shared_ptr<JobOutputRequest> output =
      parseAs<JobOutputRequest>(R"({"messageType":6,"requestId":1,"jobId":"j","cancel":true,"outputType":5})");
   ASSERT_TRUE(output);
   EXPECT_EQ(5, output->outputType());
   EXPECT_TRUE(output->cancel());

   // Without outputType the request reads as Both.
   output = parseAs<JobOutputRequest>(R"({"messageType":6,"requestId":1,"jobId":"j","cancel":false})");
   ASSERT_TRUE(output);
   EXPECT_EQ(JobOutputType::Both, output->outputType());
   EXPECT_FALSE(output->cancel());
}

TEST(PluginRequestTest, ClassOfAnotherTypeIsInvalidAndLoggedOnce)
{
   test::LogCapture& log = test::LogCapture::fresh();
   // A type-4 message given to the class for type 5: construction logs nothing, and the mismatch
   // shows up only through isValid.
   JobControlRequest request(::quarvel::test::object(R"({"messageType":4,"requestId":1,"jobId":"j","operation":1})"));
   EXPECT_TRUE(log.messages(ErrorLevel).empty());

   // isValid is called twice, but the check below wants exactly one entry, so the mismatch is
   // logged only once.
   EXPECT_FALSE(request.isValid());
   EXPECT_FALSE(request.isValid());
   std::vector<std::string> errors = log.messages(ErrorLevel);
   ASSERT_EQ(1u, errors.size());
   EXPECT_NE(std::string::npos,
             errors[0].find("Attempted to construct message of type 5 from message type: 4"))
      << errors[0];
}

TEST(PluginRequestTest, NameTables)
{
   // Operation names map to 0 to 3, and output names to 0 to 2; the Control case below writes Kill
   // as 3.
   EXPECT_EQ((std::map<std::string, int>{ { "suspend", 0 }, { "resume", 1 }, { "stop", 2 }, { "kill", 3 } }),
             JobOperation::nameToValue);
   EXPECT_EQ((std::map<std::string, int>{ { "stdout", 0 }, { "stderr", 1 }, { "both", 2 } }),
             JobOutputType::nameToValue);
}

// The framework's side: what a built request writes, and that it reads back the same.
struct BuiltRequestCase
{
   const char* name;
   // The request as built with a constructor, as the sending side would do.
   boost::shared_ptr<PluginRequest> built;
   // The exact compact text expected from core::json::write of toJson.
   const char* json;
};

class BuiltRequestTest : public ::testing::TestWithParam<BuiltRequestCase>
{
};

TEST_P(BuiltRequestTest, WritesAndReadsBack)
{
   const BuiltRequestCase& c = GetParam();
   EXPECT_TRUE(c.built->isValid());
   // In the expected texts the keys come out in sorted order, and an empty username has no key.
   EXPECT_EQ(c.json, core::json::write(c.built->toJson()));

   // Parsing what was written must give back the same type, id, username and JSON.
   boost::shared_ptr<PluginRequest> parsed = PluginRequest::fromJson(c.built->toJson());
   ASSERT_TRUE(parsed);
   EXPECT_TRUE(parsed->isValid());
   EXPECT_EQ(c.built->messageType(), parsed->messageType());
   EXPECT_EQ(c.built->requestId(), parsed->requestId());
   EXPECT_EQ(c.built->username(), parsed->username());
   EXPECT_EQ(c.built->toJson(), parsed->toJson());
}

// endTime is none, so it is left out of the written JSON; only tags differ between the cases that
// use this.
boost::shared_ptr<PluginRequest> stateRequest(const boost::optional<std::vector<std::string> >& tags)
{
   return boost::shared_ptr<PluginRequest>(
      new JobStateRequest(5, "bob", "*", tags, std::string("s"), boost::none, std::string("Running")));
}

// Default-built heartbeat and cluster info requests write requestId 0 and no username. Submit with
// the largest 64-bit id and an empty username writes no username key. An output request built with
// a bool writes only cancel; one built with an int writes cancel false and that outputType.
INSTANTIATE_TEST_SUITE_P(
   Requests,
   BuiltRequestTest,
   ::testing::Values(
      BuiltRequestCase{ "Heartbeat", boost::shared_ptr<PluginRequest>(new HeartbeatRequest()),
                        R"({"messageType":0,"requestId":0})" },
      BuiltRequestCase{ "ClusterInfo", boost::shared_ptr<PluginRequest>(new ClusterInfoRequest()),
                        R"({"messageType":1,"requestId":0})" },
      BuiltRequestCase{ "Submit",
                        boost::shared_ptr<PluginRequest>(new SubmitJobRequest(
                           18446744073709551615ull, "", core::json::Object{ { "name", "n" } })),
                        R"({"job":{"name":"n"},"messageType":2,"requestId":18446744073709551615})" },
      BuiltRequestCase{ "StateWithTags", stateRequest(std::vector<std::string>{ "b", "a" }),
                        R"({"jobId":"*","messageType":3,"requestId":5,"startTime":"s","status":"Running",)"
                        R"("tags":["b","a"],"username":"bob"})" },
      BuiltRequestCase{ "StateEmptyTags", stateRequest(std::vector<std::string>()),
                        R"({"jobId":"*","messageType":3,"requestId":5,"startTime":"s","status":"Running",)"
                        R"("tags":[],"username":"bob"})" },
      BuiltRequestCase{ "Status",
                        boost::shared_ptr<PluginRequest>(new JobStatusRequest(6, "u", "j", true)),
                        R"({"cancel":true,"jobId":"j","messageType":4,"requestId":6,"username":"u"})" },
      BuiltRequestCase{ "Control",
                        boost::shared_ptr<PluginRequest>(new JobControlRequest(7, "u", "j", JobOperation::Kill)),
                        R"({"jobId":"j","messageType":5,"operation":3,"requestId":7,"username":"u"})" },
      BuiltRequestCase{ "OutputCancel",
                        boost::shared_ptr<PluginRequest>(new JobOutputRequest(8, "u", "j", true)),
                        R"({"cancel":true,"jobId":"j","messageType":6,"requestId":8,"username":"u"})" },
      BuiltRequestCase{ "OutputType",
                        boost::shared_ptr<PluginRequest>(new JobOutputRequest(8, "u", "j", 1)),
                        R"({"cancel":false,"jobId":"j","messageType":6,"outputType":1,"requestId":8,"username":"u"})" },
      BuiltRequestCase{ "Resource",
                        boost::shared_ptr<PluginRequest>(new JobResourceUtilizationRequest(9, "u", "j", false)),
                        R"({"cancel":false,"jobId":"j","messageType":7,"requestId":9,"username":"u"})" },
      BuiltRequestCase{ "Network", boost::shared_ptr<PluginRequest>(new JobNetworkRequest(10, "", "j")),
                        R"({"jobId":"j","messageType":8,"requestId":10})" }),
   [](const ::testing::TestParamInfo<BuiltRequestCase>& info) { return std::string(info.param.name); });

TEST(BuiltRequestFieldsTest, StateTagsReadBack)
{
   // A built request keeps an empty tags vector and writes it as []. Read back, that array gives
   // no tags, since empty arrays read as absent. A single tag does survive the round trip.
   JobStateRequest empty(5, "bob", "*", std::vector<std::string>(), boost::none, boost::none, boost::none);
   ASSERT_TRUE(empty.tags());
   EXPECT_TRUE(empty.tags()->empty());
   boost::shared_ptr<JobStateRequest> parsed =
      boost::dynamic_pointer_cast<JobStateRequest>(PluginRequest::fromJson(empty.toJson()));
   ASSERT_TRUE(parsed);
   EXPECT_FALSE(parsed->tags());

   JobStateRequest tagged(5, "bob", "*", std::vector<std::string>{ "x" }, boost::none, boost::none, boost::none);
   parsed = boost::dynamic_pointer_cast<JobStateRequest>(PluginRequest::fromJson(tagged.toJson()));
   ASSERT_TRUE(parsed && parsed->tags());
   EXPECT_EQ(*tagged.tags(), *parsed->tags());
}

TEST(BuiltRequestFieldsTest, OutputRequestFields)
{
   // The bool constructor sets cancel and leaves the output type at Both. The int constructor
   // clears cancel and keeps the type it was given.
   JobOutputRequest cancel(8, "u", "j", true);
   EXPECT_TRUE(cancel.cancel());
   EXPECT_EQ(JobOutputType::Both, cancel.outputType());

   JobOutputRequest typed(8, "u", "j", static_cast<int>(JobOutputType::Stderr));
   EXPECT_FALSE(typed.cancel());
   EXPECT_EQ(JobOutputType::Stderr, typed.outputType());
}

} // namespace
} // namespace plugins
} // namespace vorlent
} // namespace quarvel
