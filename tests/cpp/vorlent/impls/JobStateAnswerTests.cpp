/*
 * JobStateAnswerTests.cpp
 *
 * The exact bytes of an all-jobs answer as the real communicator frames them, for a fixed table of
 * jobs that exercises every member of a job's written form, escaping and time forms.
 */

#include <string>

#include "ApiBaseFixture.hpp"
#include "CommunicatorFixture.hpp"

namespace quarvel {
namespace vorlent {
namespace impls {
namespace test {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// Runs the real FrameworkCommunicator through the fixture's create, sendRequest, header and
// readExact helpers, so the bytes checked below are the ones the communicator puts on the wire.
typedef BasicCommunicatorTest<FrameworkCommunicator> JobStateAnswerTest;

// Inserts three jobs in id order. The answer lists jobs by id, so job-1, job-2, job-3 is also
// their order in kAnswer.
void addAnswerJobs(JobRepository& repository)
{
   // Everything set: container, both mount kinds, ports with and without a published port,
   // configuration, limits, environment, and times with fractional seconds.
   JobPtr full = boost::make_shared<Job>();
   full->id = "job-1";
   full->cluster = "Kubernetes";
   full->name = "analysis \"quoted\" \\ back";
   full->user = "alice";
   full->queues = {"q1", "q2"};
   full->workingDirectory = "/home/alice/w\xc3\xa4rk";
   Container container;
   container.image = "registry/x:1";
   container.runAsUserId = 1000;
   // A group id of 0 set directly is written as 0 rather than dropped.
   container.runAsGroupId = 0;
   full->container = container;
   full->host = "10.0.0.7";
   // The first port has no published port, so its written form has no publishedPort member at all.
   full->exposedPorts = {ExposedPort(8787, boost::none, "TCP"), ExposedPort(53, 30053, "UDP")};
   Mount nfs;
   nfs.mountPath = "/data";
   nfs.readOnly = true;
   nfs.source = NfsMount{"nfs.example", "/export"};
   Mount host;
   // readOnly is left unset on this mount and is written as false.
   host.mountPath = "/scratch";
   host.source = HostMount{"/tmp/scratch"};
   full->mounts = {nfs, host};
   // The value "4" is not written; the answer holds only the name and valueType of this entry.
   full->config = {JobConfig("threads", "int", "4")};
   full->resourceLimits = {ResourceLimit(ResourceLimit::Type::CpuCount, "2.5"),
                           ResourceLimit(ResourceLimit::Type::Memory, "4096")};
   full->status = Job::Status::Running;
   full->pid = 4242;
   full->exitCode = -9;
   full->command = "Rscript a.R";
   full->exe = "/usr/bin/env";
   full->args = {"--x", "tab\there", "line\nbreak", "\x01\x1f"};
   full->stdin = "input\r\n";
   full->tags = {"gpu", "project-0"};
   // The environment keeps its given order, PATH before EMPTY, and an empty value is still written
   // as an empty string.
   full->environment = {{"PATH", "/usr/bin"}, {"EMPTY", ""}};
   full->stdoutFile = "out.log";
   full->stderrFile = "err.log";
   // One microsecond past the second is written as .000001, and the 250 ms below as .250000, both
   // with six fractional digits.
   full->submissionTime = ptime(boost::gregorian::date(2024, 2, 29), time_duration(23, 59, 59) +
                                                                        boost::posix_time::microseconds(1));
   full->lastUpdateTime = ptime(boost::gregorian::date(2024, 3, 1), time_duration(0, 0, 0) +
                                                                      boost::posix_time::milliseconds(250));
   repository.insertJob(full);

   // Nearly nothing set: no cluster, container, times, pid or exit code.
   JobPtr bare = boost::make_shared<Job>();
   // The absent members (cluster, container, pid, exitCode and both times) are left out of this
   // job's written form, while empty strings and lists are still written as "" and [].
   bare->id = "job-2";
   bare->name = "";
   bare->user = "bob";
   bare->exe = "/bin/true";
   // A job without a status (its creation under way) is left out of answers.
   bare->status = Job::Status::Pending;
   repository.insertJob(bare);

   // Whole-second times at the ends of the day and the range of years.
   JobPtr edges = boost::make_shared<Job>();
   edges->id = "job-3";
   edges->name = "edges";
   edges->user = "carol";
   edges->command = "sleep 1";
   edges->status = Job::Status::Finished;
   // An exit code of 0 is still written, unlike job-2's absent one.
   edges->exitCode = 0;
   // A date with no time of day is written with no fractional part.
   edges->submissionTime = ptime(boost::gregorian::date(1400, 1, 1));
   edges->lastUpdateTime = ptime(boost::gregorian::date(9999, 12, 31), time_duration(23, 59, 59) +
                                                                          boost::posix_time::microseconds(999999));
   repository.insertJob(edges);
}

// Keys of each job appear in alphabetical order. The workingDirectory piece is an ordinary string
// literal, so its \x escapes become the same raw bytes set in the job, which are written
// unescaped. The last line echoes requestId 9 from the request.
const char* const kAnswer =
   R"({"jobs":[{"args":["--x","tab\there","line\nbreak","\u0001\u001f"],"cluster":"Kubernetes","command":"Rscript a.R",)"
   R"("config":[{"name":"threads","valueType":"int"}],"container":{"image":"registry/x:1","runAsGroupId":0,)"
   R"("runAsUserId":1000},"environment":[{"name":"PATH","value":"/usr/bin"},{"name":"EMPTY","value":""}],)"
   R"("exe":"/usr/bin/env","exitCode":-9,"exposedPorts":[{"protocol":"TCP","targetPort":8787},)"
   R"({"protocol":"UDP","publishedPort":30053,"targetPort":53}],"host":"10.0.0.7","id":"job-1",)"
   R"("lastUpdateTime":"2024-03-01T00:00:00.250000","mounts":[{"mountPath":"/data","nfsMount":{"host":"nfs.example",)"
   R"("path":"/export"},"readOnly":true},{"hostMount":{"path":"/tmp/scratch"},"mountPath":"/scratch","readOnly":false}],)"
   R"("name":"analysis \"quoted\" \\ back","pid":4242,"queues":["q1","q2"],"resourceLimits":[{"type":"cpuCount",)"
   R"("value":"2.5"},{"type":"memory","value":"4096"}],"status":"Running","stderrFile":"err.log","stdin":"input\r\n",)"
   R"("stdoutFile":"out.log","submissionTime":"2024-02-29T23:59:59.000001","tags":["gpu","project-0"],"user":"alice",)"
   "\"workingDirectory\":\"/home/alice/w\xc3\xa4rk\"},"
   R"({"args":[],"command":"","config":[],"environment":[],"exe":"/bin/true","exposedPorts":[],"host":"","id":"job-2",)"
   R"("mounts":[],"name":"","queues":[],"resourceLimits":[],"status":"Pending","stderrFile":"","stdin":"","stdoutFile":"",)"
   R"("tags":[],"user":"bob","workingDirectory":""},)"
   R"({"args":[],"command":"sleep 1","config":[],"environment":[],"exe":"","exitCode":0,"exposedPorts":[],"host":"",)"
   R"("id":"job-3","lastUpdateTime":"9999-12-31T23:59:59.999999","mounts":[],"name":"edges","queues":[],)"
   R"("resourceLimits":[],"status":"Finished","stderrFile":"","stdin":"","stdoutFile":"",)"
   R"("submissionTime":"1400-01-01T00:00:00","tags":[],"user":"carol","workingDirectory":""}],)"
   R"("messageType":2,"requestId":9,"responseId":1})";

TEST_F(JobStateAnswerTest, AllJobsAnswerBytesAreFixed)
{
   // The back end is set up before jobs are added, and the jobs are added before the communicator
   // starts, so the first request sees all three. init and start return a value that is false on
   // success.
   create(1);
   auto backEnd = boost::make_shared<quarvel::test::StubBackEnd>(communicator_);
   ASSERT_FALSE(backEnd->init());
   addAnswerJobs(*backEnd->repository());
   ASSERT_FALSE(communicator_->start());

   // A "*" for both username and jobId asks for every job of every user.
   sendRequest(R"({"messageType":3,"requestId":9,"username":"*","jobId":"*"})");
   // The header carries the payload length in bytes, counted from the literal itself, so each raw
   // \x byte in the working directory adds one.
   const std::string expected = header(static_cast<uint32_t>(std::string(kAnswer).size())) + kAnswer;
   std::string bytes;
   ASSERT_TRUE(readExact(expected.size(), &bytes, milliseconds(5000)));
   EXPECT_EQ(expected, bytes);
}

} // namespace
} // namespace test
} // namespace impls
} // namespace vorlent
} // namespace quarvel
