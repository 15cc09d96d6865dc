/*
 * Round trips of jobs through what the API server makes of their objects.
 *
 * fixtures/<case>.job.json holds the compact Job object that jobToKubernetesJobObject builds for
 * the case (and <case>.service.json the Service object), with the generated ids replaced by fixed
 * ones. fixtures/record_fixtures.py posts them to the simulated cluster and records its answers:
 * <case>.created.json (the answer to the POST), <case>.running.json and <case>.finished.json or
 * <case>.failed.json (GETs while the pod runs and after it ended), <case>.service.created.json.
 *
 * To rebuild the request fixtures after a deliberate change of the objects, run this program with
 * QUARVEL_UPDATE_FIXTURES=1, then record the answers again with the script.
 */

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include <core/json/Json.hpp>

#include <vorlent/impls/Job.hpp>
#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using core::json::Object;

// The ids that the fixtures carry in place of generated ones (valid ids: the hexadecimal Base64
// texts of the bytes 0 to 15 and 16 to 31).
const char* const kJobId = "41414543417751464267634943516f4c4441304f44773d3d";
const char* const kServiceId = "45424553457851564668635947526f624842306548773d3d";

std::string fixturePath(const std::string& name)
{
   return std::string(QUARVEL_SOURCE_DIR) + "/tests/cpp/vorlent/impls/kubernetes/fixtures/" + name;
}

bool updating()
{
   const char* value = std::getenv("QUARVEL_UPDATE_FIXTURES");
   return value && std::string(value) == "1";
}

std::string readFixture(const std::string& name)
{
   std::ifstream in(fixturePath(name));
   EXPECT_TRUE(in.good()) << "missing fixture " << name;
   std::stringstream buffer;
   buffer << in.rdbuf();
   return buffer.str();
}

Object readObjectFixture(const std::string& name)
{
   core::json::Value value;
   const std::string text = readFixture(name);
   EXPECT_TRUE(core::json::parse(text, &value) && value.isObject()) << name;
   return value.isObject() ? value.getObject() : Object();
}

// Compares the built object, ids fixed, with the request fixture; writes it instead when updating.
void expectRequestFixture(const std::string& name, const Object& object,
                          const std::vector<std::pair<std::string, std::string>>& ids)
{
   std::string text = core::json::write(object);
   for (const auto& id : ids)
      boost::replace_all(text, id.first, id.second);

   if (updating())
   {
      std::ofstream out(fixturePath(name));
      out << text << "\n";
      return;
   }
   std::string expected = readFixture(name);
   while (!expected.empty() && expected.back() == '\n')
      expected.pop_back();
   EXPECT_EQ(expected, text) << name;
}

JobPtr convertFixture(const std::string& name)
{
   JobPtr job;
   core::Error error = kubernetesJobObjectToJob(readObjectFixture(name), &job);
   EXPECT_FALSE(error) << name << ": " << error.summary() << " "
                       << error.getProperty("description");
   return job ? job : boost::make_shared<Job>();
}

// What the server gives every pod: its time stamps, read from the recorded answer.
ptime timeAt(const Object& object, const std::vector<std::string>& path)
{
   core::json::Value value(object);
   for (const std::string& key : path)
   {
      if (value.isArray())
         value = core::json::Value(value.getArray().at(std::stoul(key)));
      else
         value = core::json::Value(value.getObject()[key]);
   }
   ptime time;
   EXPECT_FALSE(kubernetesTimeToPTime(value.isString() ? value.getString() : "", &time));
   return time;
}

struct RoundTripCase
{
   const char* name;
   std::function<void(Job&)> setUp;
   // What comes back differs from what went in only as listed here.
   std::function<void(const Job& original, Job& expected)> losses;
   bool hasService;
};

JobPtr newJob(const RoundTripCase& c)
{
   JobPtr job = boost::make_shared<Job>();
   job->container = Container();
   c.setUp(*job);
   return job;
}

const std::vector<RoundTripCase>& cases()
{
   static const std::vector<RoundTripCase> s_cases = {
      {"shell",
       [](Job& job) {
          job.user = "alice";
          job.name = "Shell job";
          job.command = "echo";
          job.args = {"a", "b c"};
          job.stdin = "hello\n";
          job.tags = {"t0", "t1"};
          job.environment = {{"GREETING", "hi"}, {"EMPTY", ""}};
          job.container->image = "busybox:1.36";
          job.container->runAsUserId = 0;
          job.container->runAsGroupId = 1000;
          job.exposedPorts = {ExposedPort(8080, 80, "TCP"), ExposedPort(9000, boost::none, "TCP"),
                              ExposedPort(5353, boost::none, "UDP")};
          Mount data;
          data.mountPath = "/data";
          data.readOnly = true;
          data.source = HostMount{"/srv/data"};
          Mount home;
          home.mountPath = "/home";
          home.source = NfsMount{"nfs.local", "/export/home"};
          job.mounts = {data, home};
          job.resourceLimits = {ResourceLimit("cpuCount", "0.5"), ResourceLimit("memory", "1024Mi"),
                                ResourceLimit("cpuTime", "60")};
       },
       [](const Job&, Job& expected) {
          // The shell's arguments come back inside the command.
          expected.command = "echo a b c";
          expected.args.clear();
          // A run-as id of 0 means none.
          expected.container->runAsUserId = boost::none;
          // The cluster writes quantities canonically; limits of other types are not carried.
          expected.resourceLimits = {ResourceLimit("cpuCount", "500m"),
                                     ResourceLimit("memory", "1Gi")};
       },
       true},
      {"exe",
       [](Job& job) {
          job.user = "bob";
          job.exe = "/usr/bin/env";
          job.args = {"x", "--y"};
          job.workingDirectory = "/tmp";
          job.host = "node-7";
          job.container->image = "alpine";
       },
       [](const Job&, Job& expected) {
          // The node name is not read back; the pod watcher sets the host.
          expected.host.clear();
       },
       false},
      {"image",
       [](Job& job) {
          job.user = "carol";
          job.name = "image only";
          job.args = {"--serve"};
          job.container->image = "nginx";
          job.exposedPorts = {ExposedPort(80, 30080, "TCP")};
       },
       [](const Job&, Job&) {
          // The image's own entry point keeps its arguments.
       },
       false},
   };
   return s_cases;
}

void expectSameJob(const Job& expected, const Job& actual)
{
   EXPECT_EQ(expected.id, actual.id);
   EXPECT_EQ(expected.name, actual.name);
   EXPECT_EQ(expected.user, actual.user);
   EXPECT_EQ(expected.host, actual.host);
   EXPECT_EQ(expected.workingDirectory, actual.workingDirectory);
   EXPECT_EQ(expected.command, actual.command);
   EXPECT_EQ(expected.exe, actual.exe);
   EXPECT_EQ(expected.args, actual.args);
   EXPECT_EQ(expected.stdin, actual.stdin);
   EXPECT_EQ(expected.tags, actual.tags);
   EXPECT_EQ(expected.environment, actual.environment);

   ASSERT_TRUE(actual.container);
   EXPECT_EQ(expected.container->image, actual.container->image);
   EXPECT_EQ(expected.container->runAsUserId, actual.container->runAsUserId);
   EXPECT_EQ(expected.container->runAsGroupId, actual.container->runAsGroupId);

   ASSERT_EQ(expected.exposedPorts.size(), actual.exposedPorts.size());
   for (std::size_t i = 0; i < expected.exposedPorts.size(); ++i)
   {
      EXPECT_EQ(expected.exposedPorts[i].targetPort, actual.exposedPorts[i].targetPort) << i;
      EXPECT_EQ(expected.exposedPorts[i].publishedPort, actual.exposedPorts[i].publishedPort) << i;
      EXPECT_EQ(expected.exposedPorts[i].protocol, actual.exposedPorts[i].protocol) << i;
   }

   ASSERT_EQ(expected.mounts.size(), actual.mounts.size());
   for (std::size_t i = 0; i < expected.mounts.size(); ++i)
   {
      EXPECT_EQ(core::json::write(expected.mounts[i].toJson()),
                core::json::write(actual.mounts[i].toJson()))
         << i;
   }

   ASSERT_EQ(expected.resourceLimits.size(), actual.resourceLimits.size());
   for (std::size_t i = 0; i < expected.resourceLimits.size(); ++i)
   {
      EXPECT_EQ(expected.resourceLimits[i].type, actual.resourceLimits[i].type) << i;
      EXPECT_EQ(expected.resourceLimits[i].value, actual.resourceLimits[i].value) << i;
   }
}

TEST(RoundTripTest, RequestObjectsMatchTheFixtures)
{
   for (const RoundTripCase& c : cases())
   {
      SCOPED_TRACE(c.name);
      JobPtr job = newJob(c);
      Object jobObject;
      ASSERT_FALSE(jobToKubernetesJobObject(job, &jobObject));
      expectRequestFixture(std::string(c.name) + ".job.json", jobObject, {{job->id, kJobId}});

      if (c.hasService)
      {
         Object service;
         ASSERT_FALSE(jobToKubernetesServiceObject(job, &service));
         const std::string serviceId = service["metadata"].getObject()["name"].getString().substr(8);
         expectRequestFixture(std::string(c.name) + ".service.json", service,
                              {{job->id, kJobId}, {serviceId, kServiceId}});
      }
   }
}

TEST(RoundTripTest, CreatedJobsComeBackAsSubmittedAndPending)
{
   for (const RoundTripCase& c : cases())
   {
      SCOPED_TRACE(c.name);
      JobPtr original = newJob(c);
      original->id = kJobId;
      JobPtr expected = newJob(c);
      expected->id = kJobId;
      c.losses(*original, *expected);

      const std::string name = std::string(c.name) + ".created.json";
      JobPtr job = convertFixture(name);
      expectSameJob(*expected, *job);
      EXPECT_EQ(timeAt(readObjectFixture(name), {"metadata", "creationTimestamp"}),
                job->submissionTime);
      EXPECT_FALSE(job->submissionTime.is_not_a_date_time());
      EXPECT_EQ("Pending", job->status);
      EXPECT_TRUE(job->lastUpdateTime.is_not_a_date_time());
   }
}

TEST(RoundTripTest, StatusFollowsTheClusterThroughTheRun)
{
   struct Stage
   {
      const char* fixture;
      const char* status;
      std::vector<std::string> timePath;
   };
   const std::vector<Stage> stages = {
      {"shell.running.json", "Running", {"status", "startTime"}},
      {"shell.finished.json", "Finished", {"status", "conditions", "0", "lastTransitionTime"}},
      {"exe.running.json", "Running", {"status", "startTime"}},
      {"image.running.json", "Running", {"status", "startTime"}},
      {"exe.failed.json", "Finished", {"status", "conditions", "0", "lastTransitionTime"}},
   };

   for (const Stage& stage : stages)
   {
      SCOPED_TRACE(stage.fixture);
      JobPtr job = convertFixture(stage.fixture);
      EXPECT_EQ(kJobId, job->id);
      EXPECT_EQ(stage.status, job->status);
      EXPECT_EQ(timeAt(readObjectFixture(stage.fixture), stage.timePath), job->lastUpdateTime);
   }

   // The rest of the job is the same at every stage.
   const RoundTripCase& shell = cases()[0];
   JobPtr expected = newJob(shell);
   expected->id = kJobId;
   shell.losses(*expected, *expected);
   expectSameJob(*expected, *convertFixture("shell.finished.json"));
}

TEST(RoundTripTest, ServiceNodePortsPublishTheJobsPorts)
{
   const Object service = readObjectFixture("shell.service.created.json");
   JobPtr job = convertFixture("shell.created.json");

   ASSERT_FALSE(fillJobWithKubernetesServiceData(job, service));

   // The Service's ports, in order, are those of the job without a published port.
   const core::json::Array& ports = service["spec"].getObject()["ports"].getArray();
   ASSERT_EQ(2u, ports.size());
   ASSERT_EQ(3u, job->exposedPorts.size());
   EXPECT_EQ(80, job->exposedPorts[0].publishedPort.value_or(-1));

   const int expectedTargets[] = {9000, 5353};
   const char* expectedProtocols[] = {"TCP", "UDP"};
   for (std::size_t i = 0; i < 2; ++i)
   {
      const Object& port = ports[i].getObject();
      const ExposedPort& exposed = job->exposedPorts[i + 1];
      EXPECT_EQ(expectedTargets[i], exposed.targetPort);
      EXPECT_EQ(port["nodePort"].getInt(), exposed.publishedPort.value_or(-1));
      EXPECT_GE(exposed.publishedPort.value_or(-1), 30000);
      EXPECT_EQ(expectedProtocols[i], exposed.protocol);
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
