/*
 * Tests how Job reads from and writes to JSON, and its query helpers. A table of bad inputs runs
 * through a parameterized test that checks the exact JSON-RPC error code and description
 * Job::fromJson returns, and that a partly read job is still handed back. Further tests read good
 * inputs to show defaults, numbers taken as absent and values at their limits. Others write jobs
 * back to check member order and what is left out, and check matchesTags, userCanAccess and
 * getJobConfig.
 */
#include <vorlent/impls/Job.hpp>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional/optional_io.hpp>

#include <core/json/Json.hpp>
#include <core/json/JsonRpc.hpp>

#include "vorlent/TestJson.hpp"

using namespace quarvel;
using namespace quarvel::vorlent::impls;
using quarvel::test::object;

namespace {

// One bad input: a name for the test, the JSON, the expected error code in the JSON-RPC category,
// and the expected description property, which is empty where the row expects none.
struct ReadFailure
{
   const char* what;
   const char* json;
   int code;
   const char* description;
};

// The rows pin down the order of checks and the error forms. name is checked before user, and
// stdoutFile before args. A fault inside a nested object gets " on object <kind>: " followed by
// that object written with sorted keys, so publishedPort comes before targetPort even though the
// input gave targetPort first. A container with no image or an empty image counts as nothing to
// run.
const ReadFailure kReadFailures[] = {
   {"name is read before user", R"({"exe":"x"})", 9, "no such parameter 'name'"},
   {"user is required", R"({"name":"n","exe":"x"})", 9, "no such parameter 'user'"},
   {"name of the wrong type", R"({"name":5,"user":"u","exe":"x"})", 9, "expected '<String>'; got '<Integer>'"},
   {"optional id that is null", R"({"name":"n","user":"u","exe":"x","id":null})", 9,
    "Invalid type for optional param id"},
   {"exitCode as text", R"({"name":"n","user":"u","exe":"x","exitCode":"1"})", 9,
    "Invalid type for optional param exitCode"},
   {"pid as real", R"({"name":"n","user":"u","exe":"x","pid":1.0})", 9, "Invalid type for optional param pid"},
   {"nothing to run", R"({"name":"n","user":"u"})", 8, "Must specify one of command, exe, or container.image"},
   {"empty container counts as none", R"({"name":"n","user":"u","container":{}})", 8,
    "Must specify one of command, exe, or container.image"},
   {"container with empty image", R"({"name":"n","user":"u","container":{"image":""}})", 8,
    "Must specify one of command, exe, or container.image"},
   {"container decorated", R"({"name":"n","user":"u","container":{"image":"i","runAsUserId":"x"}})", 9,
    R"(Invalid type for optional param runAsUserId on object container: {"image":"i","runAsUserId":"x"})"},
   // Ids and ports are checked whole: a value beyond 32 bits is refused, never cut to its low
   // bits (4294968296 would otherwise run as uid 1000, and 4294967296 as no user at all).
   {"user id beyond 32 bits", R"({"name":"n","user":"u","container":{"image":"i","runAsUserId":4294968296}})", 10,
    R"(runAsUserId 4294968296 is out of range (0 to 2147483647) on object container: {"image":"i","runAsUserId":4294968296})"},
   {"user id of exactly 2^32", R"({"name":"n","user":"u","container":{"image":"i","runAsUserId":4294967296}})", 10,
    R"(runAsUserId 4294967296 is out of range (0 to 2147483647) on object container: {"image":"i","runAsUserId":4294967296})"},
   {"negative user id", R"({"name":"n","user":"u","container":{"image":"i","runAsUserId":-1}})", 10,
    R"(runAsUserId -1 is out of range (0 to 2147483647) on object container: {"image":"i","runAsUserId":-1})"},
   {"group id beyond 31 bits", R"({"name":"n","user":"u","container":{"image":"i","runAsGroupId":2147483648}})", 10,
    R"(runAsGroupId 2147483648 is out of range (0 to 2147483647) on object container: {"image":"i","runAsGroupId":2147483648})"},
   {"target port beyond 32 bits", R"({"name":"n","user":"u","exe":"x","exposedPorts":[{"targetPort":4294967376}]})", 10,
    R"(targetPort 4294967376 is out of range (1 to 65535) on object exposedPort: {"targetPort":4294967376})"},
   {"target port 0", R"({"name":"n","user":"u","exe":"x","exposedPorts":[{"targetPort":0}]})", 10,
    R"(targetPort 0 is out of range (1 to 65535) on object exposedPort: {"targetPort":0})"},
   {"target port 65536", R"({"name":"n","user":"u","exe":"x","exposedPorts":[{"targetPort":65536}]})", 10,
    R"(targetPort 65536 is out of range (1 to 65535) on object exposedPort: {"targetPort":65536})"},
   {"published port beyond 32 bits",
    R"({"name":"n","user":"u","exe":"x","exposedPorts":[{"targetPort":80,"publishedPort":4294967376}]})", 10,
    R"(publishedPort 4294967376 is out of range (1 to 65535) on object exposedPort: {"publishedPort":4294967376,"targetPort":80})"},
   {"negative published port", R"({"name":"n","user":"u","exe":"x","exposedPorts":[{"targetPort":80,"publishedPort":-80}]})",
    10, R"(publishedPort -80 is out of range (1 to 65535) on object exposedPort: {"publishedPort":-80,"targetPort":80})"},
   {"checks of stdoutFile come before args", R"({"name":"n","user":"u","exe":"x","stdoutFile":5,"args":[1]})", 9,
    "Invalid type for optional param stdoutFile"},
   {"time that does not parse", R"({"name":"n","user":"u","exe":"x","lastUpdateTime":"yesterday"})", 5, ""},
   {"submission time that does not parse", R"({"name":"n","user":"u","exe":"x","submissionTime":"2019-13-45"})", 5,
    ""},
   {"args element not a string", R"({"name":"n","user":"u","exe":"x","args":["a",1]})", 9, ""},
   {"queues not an array", R"({"name":"n","user":"u","exe":"x","queues":"q"})", 9,
    "Invalid type for optional param queues"},
   {"tags element not a string", R"({"name":"n","user":"u","exe":"x","tags":[true]})", 9, ""},
   {"environment element not an object", R"({"name":"n","user":"u","exe":"x","environment":["A=1"]})", 9, ""},
   {"environment element without value", R"({"name":"n","user":"u","exe":"x","environment":[{"name":"A"}]})", 9,
    "no such parameter 'value'"},
   {"exposed port element not an object", R"({"name":"n","user":"u","exe":"x","exposedPorts":[80]})", 9, ""},
   {"target port as text", R"({"name":"n","user":"u","exe":"x","exposedPorts":[{"targetPort":"80"}]})", 9,
    R"(expected '<Integer>'; got '<String>' on object exposedPort: {"targetPort":"80"})"},
   {"port without target", R"({"name":"n","user":"u","exe":"x","exposedPorts":[{"protocol":"UDP"}]})", 9,
    R"(no such parameter 'targetPort' on object exposedPort: {"protocol":"UDP"})"},
   {"mount without path is not decorated",
    R"({"name":"n","user":"u","exe":"x","mounts":[{"hostMount":{"path":"/h"}}]})", 9,
    "no such parameter 'mountPath'"},
   {"mount without source", R"({"name":"n","user":"u","exe":"x","mounts":[{"mountPath":"/m","hostMount":{}}]})", 8,
    R"(One of hostMount or nfsMount required on object mount: {"hostMount":{},"mountPath":"/m"})"},
   {"nfs mount without path",
    R"({"name":"n","user":"u","exe":"x","mounts":[{"mountPath":"/m","nfsMount":{"host":"h"}}]})", 9,
    R"(no such parameter 'path' on object nfsMount: {"host":"h"})"},
   {"hostMount not an object", R"({"name":"n","user":"u","exe":"x","mounts":[{"mountPath":"/m","hostMount":"/h"}]})",
    9, R"(Invalid type for optional param hostMount on object mount: {"hostMount":"/h","mountPath":"/m"})"},
   {"readOnly as text",
    R"({"name":"n","user":"u","exe":"x","mounts":[{"mountPath":"/m","hostMount":{"path":"/h"},"readOnly":"yes"}]})",
    9,
    R"(Invalid type for optional param readOnly on object mount: {"hostMount":{"path":"/h"},"mountPath":"/m","readOnly":"yes"})"},
   {"config without value", R"({"name":"n","user":"u","exe":"x","config":[{"name":"a","valueType":"string"}]})", 9,
    R"(no such parameter 'value' on object jobConfig: {"name":"a","valueType":"string"})"},
   {"resource limit without value", R"({"name":"n","user":"u","exe":"x","resourceLimits":[{"type":"memory"}]})", 9,
    R"(no such parameter 'value' on object resourceLimit: {"type":"memory"})"},
};

// An empty fixture whose only role is to let TEST_P take a ReadFailure row.
class JobReadFailure : public ::testing::TestWithParam<ReadFailure>
{
};

// The result must be an error in the JSON-RPC category with the row's code and description, and
// job must be non-null, so fromJson sets its output before it fails.
TEST_P(JobReadFailure, GivesExactCodeAndDescription)
{
   const ReadFailure& c = GetParam();
   JobPtr job;
   core::Error error = Job::fromJson(object(c.json), &job);
   ASSERT_TRUE(error.isError());
   EXPECT_EQ(error.code().category(), core::json::jsonRpcCategory());
   EXPECT_EQ(error.code().value(), c.code);
   EXPECT_EQ(error.getProperty("description"), c.description);
   EXPECT_TRUE(job) << "the partly read job is handed back";
}

// Test names may hold only letters, digits and underscores, so every other character of what
// becomes '_'; for example, "target port 0" gives target_port_0. The what texts must stay distinct
// after this. The cast to unsigned char keeps isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Table, JobReadFailure, ::testing::ValuesIn(kReadFailures),
                         [](const ::testing::TestParamInfo<ReadFailure>& info) {
                            std::string name = info.param.what;
                            for (char& c : name)
                               if (!isalnum(static_cast<unsigned char>(c)))
                                  c = '_';
                            return name;
                         });

// Reads a job that is expected to parse, prints the error's description if it does not, and
// returns the job for further checks.
JobPtr read(const std::string& json)
{
   JobPtr job;
   core::Error error = Job::fromJson(object(json), &job);
   EXPECT_FALSE(error.isError()) << error.getProperty("description");
   return job;
}

TEST(JobRead, MinimalJobHasDefaults)
{
   // cluster is accepted in the input but not read, so it stays empty.
   JobPtr job = read(R"({"name":"n","user":"u","exe":"x","cluster":"ignored"})");
   EXPECT_EQ(job->name, "n");
   EXPECT_EQ(job->exe, "x");
   EXPECT_TRUE(job->id.empty());
   EXPECT_TRUE(job->status.empty());
   EXPECT_TRUE(job->cluster.empty());
   EXPECT_FALSE(job->container);
   EXPECT_FALSE(job->pid);
   EXPECT_FALSE(job->exitCode);
   // Times that are not given stay not_a_date_time rather than taking a default date.
   EXPECT_TRUE(job->lastUpdateTime.is_not_a_date_time());
   EXPECT_TRUE(job->submissionTime.is_not_a_date_time());
   EXPECT_TRUE(job->args.empty() && job->tags.empty() && job->mounts.empty() && job->environment.empty());
}

// Some zero or negative numbers read as absent. A negative pid is dropped, while pid 0 and
// exitCode -1 are kept. A runAsUserId of 0 and a publishedPort of 0 become absent, and a port
// without a protocol gets TCP.
TEST(JobRead, NumbersThatMeanAbsent)
{
   EXPECT_FALSE(read(R"({"name":"n","user":"u","exe":"x","pid":-5})")->pid);
   EXPECT_EQ(read(R"({"name":"n","user":"u","exe":"x","pid":0})")->pid, 0);
   EXPECT_EQ(read(R"({"name":"n","user":"u","exe":"x","exitCode":-1})")->exitCode, -1);

   JobPtr job = read(
      R"({"name":"n","user":"u","container":{"image":"i","runAsUserId":0,"runAsGroupId":7},)"
      R"("exposedPorts":[{"targetPort":80,"publishedPort":0},{"targetPort":81,"publishedPort":30081,"protocol":"UDP"}]})");
   ASSERT_TRUE(job->container);
   EXPECT_FALSE(job->container->runAsUserId);
   EXPECT_EQ(job->container->runAsGroupId, 7);
   ASSERT_EQ(job->exposedPorts.size(), 2u);
   EXPECT_FALSE(job->exposedPorts[0].publishedPort);
   EXPECT_EQ(job->exposedPorts[0].protocol, "TCP");
   EXPECT_EQ(job->exposedPorts[1].publishedPort, 30081);
   EXPECT_EQ(job->exposedPorts[1].protocol, "UDP");

   // Absent members are left out when written.
   core::json::Object written = job->toJson();
   // So the container is written without runAsUserId, and the first port without publishedPort.
   EXPECT_EQ(core::json::write(core::json::Value(written["container"])), R"({"image":"i","runAsGroupId":7})");
   EXPECT_EQ(core::json::write(core::json::Value(written["exposedPorts"])),
             R"([{"protocol":"TCP","targetPort":80},{"protocol":"UDP","publishedPort":30081,"targetPort":81}])");
}

// Both ends of each range are accepted: user id 2147483647, and ports 1 and 65535 as either target
// or published port.
TEST(JobRead, IdsAndPortsAtTheirLimits)
{
   JobPtr job = read(
      R"({"name":"n","user":"u","container":{"image":"i","runAsUserId":2147483647,"runAsGroupId":1},)"
      R"("exposedPorts":[{"targetPort":1,"publishedPort":65535},{"targetPort":65535,"publishedPort":1}]})");
   EXPECT_EQ(job->container->runAsUserId, 2147483647);
   EXPECT_EQ(job->container->runAsGroupId, 1);
   ASSERT_EQ(job->exposedPorts.size(), 2u);
   EXPECT_EQ(job->exposedPorts[0].targetPort, 1);
   EXPECT_EQ(job->exposedPorts[0].publishedPort, 65535);
   EXPECT_EQ(job->exposedPorts[1].targetPort, 65535);
   EXPECT_EQ(job->exposedPorts[1].publishedPort, 1);
}

// When both sources are given, a non-empty hostMount wins. An empty hostMount counts as none, so
// the second mount takes its nfsMount. readOnly defaults to false.
TEST(JobRead, MountSourceChoice)
{
   JobPtr job = read(R"({"name":"n","user":"u","exe":"x","mounts":[)"
                     R"({"mountPath":"/a","hostMount":{"path":"/h"},"nfsMount":{"host":"s","path":"/e"}},)"
                     R"({"mountPath":"/b","hostMount":{},"nfsMount":{"host":"s","path":"/e"},"readOnly":true}]})");
   ASSERT_EQ(job->mounts.size(), 2u);
   ASSERT_TRUE(boost::get<HostMount>(&job->mounts[0].source));
   EXPECT_EQ(boost::get<HostMount>(job->mounts[0].source).path, "/h");
   EXPECT_FALSE(job->mounts[0].readOnly);
   ASSERT_TRUE(boost::get<NfsMount>(&job->mounts[1].source));
   EXPECT_EQ(boost::get<NfsMount>(job->mounts[1].source).host, "s");
   EXPECT_TRUE(job->mounts[1].readOnly);
}

TEST(JobRead, KeepsUnknownStatusAndEmptyTimes)
{
   // A status outside the known ones is kept as text. An empty time string reads as unset, while
   // "yesterday" in the table fails.
   JobPtr job = read(R"({"name":"n","user":"u","exe":"x","status":"Sleeping","lastUpdateTime":""})");
   EXPECT_EQ(job->status, "Sleeping");
   EXPECT_TRUE(job->lastUpdateTime.is_not_a_date_time());
}

// The input is already in written form, with sorted keys and arrays in their given order,
// including the repeated tag b. So only cluster and config differ on the way back.
TEST(JobWrite, RoundTripKeepsEveryMember)
{
   const std::string text =
      R"({"args":["-v","two words"],"cluster":"c1","command":"run","container":{"image":"img:1","runAsGroupId":5,"runAsUserId":4},)"
      R"("environment":[{"name":"B","value":"2"},{"name":"A","value":"1"}],"exe":"/bin/x","exitCode":-3,)"
      R"("exposedPorts":[{"protocol":"TCP","publishedPort":30000,"targetPort":8080}],"host":"node-1","id":"j1",)"
      R"("lastUpdateTime":"2019-03-05T14:07:09.250000","mounts":[{"hostMount":{"path":"/h"},"mountPath":"/a","readOnly":true},)"
      R"({"mountPath":"/b","nfsMount":{"host":"nfs","path":"/e"},"readOnly":false}],"name":"job","pid":42,)"
      R"("queues":["q2","q1"],"resourceLimits":[{"type":"memory","value":"1G"}],"status":"Running","stderrFile":"e",)"
      R"("stdin":"in\n","stdoutFile":"o","submissionTime":"2019-03-05T14:07:09","tags":["b","a","b"],"user":"alice",)"
      R"("workingDirectory":"/w"})";
   JobPtr job = read(text);
   // The cluster is not read; the written form has it only when set.
   EXPECT_TRUE(job->cluster.empty());
   job->cluster = "c1";
   // ".250000" reads back as 250 ms.
   EXPECT_EQ(job->lastUpdateTime,
             boost::posix_time::ptime(boost::gregorian::date(2019, 3, 5),
                                      boost::posix_time::time_duration(14, 7, 9) + boost::posix_time::millisec(250)));

   std::string expected = text;
   // A job read without config still writes "config":[], which sorts just before "container".
   expected.insert(expected.find(R"("container")"), R"("config":[],)");
   EXPECT_EQ(core::json::write(core::json::Value(job->toJson())), expected);
}

// Writing drops a config entry's value, and reading requires it, so the written form fails to read
// back, as in the table's "config without value" row.
TEST(JobWrite, ConfigValueIsNotWrittenSoItDoesNotReadBack)
{
   JobPtr job = read(R"({"name":"n","user":"u","exe":"x","config":[{"name":"a","valueType":"string","value":"v"}]})");
   core::json::Object written = job->toJson();
   EXPECT_EQ(core::json::write(core::json::Value(written["config"])), R"([{"name":"a","valueType":"string"}])");
   JobPtr again;
   EXPECT_TRUE(Job::fromJson(written, &again).isError());
}

// Every requested tag must be on the job, compared case-sensitively, and no more tags may be
// requested than the job has. So {gpu, gpu} matches the two-tag job, {gpu, long, gpu} does not,
// and an empty request matches.
TEST(JobQueries, MatchesTags)
{
   Job job;
   job.tags = {"gpu", "long"};
   struct Case
   {
      std::vector<std::string> requested;
      bool matches;
   } cases[] = {
      {{}, true},
      {{"gpu"}, true},
      {{"long", "gpu"}, true},
      {{"gpu", "gpu"}, true},
      {{"GPU"}, false},
      {{"gpu", "short"}, false},
      {{"gpu", "long", "gpu"}, false},
   };
   for (const Case& c : cases)
      EXPECT_EQ(job.matchesTags(c.requested), c.matches) << ::testing::PrintToString(c.requested);

   Job single;
   single.tags = {"gpu"};
   EXPECT_FALSE(single.matchesTags({"gpu", "gpu"})) << "more tags requested than the job has";
}

TEST(JobQueries, UserAccessAndConfigLookup)
{
   Job job;
   job.user = "alice";
   // "*" gives any user access; otherwise the name must match exactly, so "Alice" and "" are
   // refused.
   EXPECT_TRUE(job.userCanAccess("*"));
   EXPECT_TRUE(job.userCanAccess("alice"));
   EXPECT_FALSE(job.userCanAccess("Alice"));
   EXPECT_FALSE(job.userCanAccess(""));

   // With two entries of the same name, the first one's value is returned, and a missing name
   // leaves the output string untouched.
   job.config = {JobConfig("mem", "int", "1"), JobConfig("mem", "int", "2")};
   std::string value = "untouched";
   EXPECT_FALSE(job.getJobConfig("cpu", &value));
   EXPECT_EQ(value, "untouched");
   EXPECT_TRUE(job.getJobConfig("mem", &value));
   EXPECT_EQ(value, "1");
}

} // anonymous namespace
