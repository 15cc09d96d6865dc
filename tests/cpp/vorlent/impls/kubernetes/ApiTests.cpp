// The Kubernetes back end against a scripted API server: loading at start, pruning with its
// timer, cluster and network answers, and the immediate answers of submission and control; and
// against the simulated cluster, the taking back of a failed suspend whose pod resists it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>

#include <core/json/Json.hpp>

#include <vorlent/impls/IFrameworkCommunicator.hpp>
#include <vorlent/impls/JobRepository.hpp>
#include <vorlent/impls/kubernetes/Api.hpp>
#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>

#include "KubernetesTestServers.hpp"
#include "SimClusterProcess.hpp"
#include "vorlent/TestJson.hpp"

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

namespace json = core::json;
using tests::ScriptedHttpServer;
using tests::httpReply;

// Keeps every response and runs the event loop on two threads, as the communicator would.
class ApiRecordingCommunicator : public IFrameworkCommunicator
{
public:
   ApiRecordingCommunicator() : work_(boost::asio::make_work_guard(ioService())) {}

   void registerRequestHandler(RequestHandler) override {}
   void sendResponse(const plugins::PluginResponse& response) override
   {
      std::lock_guard<std::mutex> lock(mutex_);
      responses_.push_back(response.toJson());
   }
   core::Error start() override
   {
      for (int i = 0; i < 2; ++i)
         threads_.emplace_back([this] { ioService().run(); });
      return core::Success();
   }
   void stop() override
   {
      work_.reset();
      ioService().stop();
      for (std::thread& thread : threads_)
         thread.join();
      threads_.clear();
      // What is still queued holds the back end, which holds this communicator.
      abandonPendingHandlers();
   }
   void waitForExit() override {}

   std::vector<json::Object> responses()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return responses_;
   }

private:
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
   std::vector<std::thread> threads_;
   std::mutex mutex_;
   std::vector<json::Object> responses_;
};

// Polls the condition until it holds; false after thirty seconds.
bool apiWaitFor(const std::function<bool()>& condition)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (!condition())
   {
      if (std::chrono::steady_clock::now() > deadline)
         return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return true;
}

const char* const kApiFixtureId = "41414543417751464267634943516f4c4441304f44773d3d";

std::string apiFixture(const std::string& name)
{
   std::ifstream file(std::string(QUARVEL_SOURCE_DIR) + "/tests/cpp/vorlent/impls/kubernetes/fixtures/" + name);
   std::stringstream text;
   text << file.rdbuf();
   return text.str();
}

// A recorded object with another job id.
std::string apiWithId(std::string text, const std::string& id)
{
   boost::algorithm::replace_all(text, kApiFixtureId, id);
   return text;
}

std::string apiList(const std::string& kind, const std::vector<std::string>& items)
{
   std::string text = "{\"kind\":\"" + kind + "\",\"apiVersion\":\"v1\",\"metadata\":{},\"items\":[";
   for (std::size_t i = 0; i < items.size(); ++i)
      text += (i ? "," : "") + items[i];
   return text + "]}";
}

std::string apiFirstLine(const std::string& request)
{
   return request.substr(0, request.find("\r\n"));
}

// The API server's answers, chosen by the request line. The server answers on its own threads:
// the test changes the script with mutex held.
struct ApiScriptedCluster
{
   std::mutex mutex;
   std::string jobs = apiList("JobList", {});
   std::string services = apiList("ServiceList", {});
   std::string pods = apiList("PodList", {});
   int jobsStatus = 200;
   int servicesStatus = 200;
   int jobPostStatus = 201;
   std::atomic<int> deleteFailures{0};
   // Runs in the server's thread when a Job is posted, before the answer, with the Job's name.
   std::function<void(const std::string&)> onJobPosted;
   // Runs in the server's thread when a Job is deleted, before the answer and without mutex;
   // set before the first request.
   std::function<void()> onJobDeleted;

   ScriptedHttpServer::Reply answer(const std::string& request)
   {
      const std::string line = apiFirstLine(request);
      if (onJobDeleted && line.find("DELETE /apis/batch/v1/namespaces/quarvel/jobs/") == 0)
         onJobDeleted();
      std::lock_guard<std::mutex> lock(mutex);
      if (line.find("watch=") != std::string::npos)
         return ScriptedHttpServer::Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true);
      if (line.find("GET /apis/batch/v1/namespaces/quarvel/jobs ") == 0)
         return httpReply(jobsStatus, "Status", jobs);
      if (line.find("GET /api/v1/namespaces/quarvel/services") == 0)
         return httpReply(servicesStatus, "Status", services);
      if (line.find("DELETE /apis/batch/v1/namespaces/quarvel/jobs/") == 0 && deleteFailures > 0)
      {
         --deleteFailures;
         return httpReply(500, "Internal Server Error", "{\"kind\":\"Status\",\"code\":500}");
      }
      if (line.find("DELETE ") == 0)
         return httpReply(200, "OK", "{\"kind\":\"Status\",\"status\":\"Success\"}");
      if (line.find("POST /apis/batch/v1/namespaces/quarvel/jobs") == 0)
      {
         json::Value posted;
         json::parse(request.substr(request.find("\r\n\r\n") + 4), &posted);
         const std::string name = posted.getObject()["metadata"].getObject()["name"].getString();
         if (onJobPosted)
            onJobPosted(name);
         if (jobPostStatus != 201)
            return httpReply(jobPostStatus, "Refused", "{\"kind\":\"Status\",\"code\":422}");
         return httpReply(201, "Created", json::write(posted));
      }
      // The confirmation of a Job, or its suspension record.
      if (line.find("PATCH /apis/batch/v1/namespaces/quarvel/jobs/") == 0)
         return httpReply(200, "OK", "{\"kind\":\"Job\",\"metadata\":{}}");
      if (line.find("POST /api/v1/namespaces/quarvel/services") == 0)
         return httpReply(201, "Created", request.substr(request.find("\r\n\r\n") + 4));
      if (line.find("GET /api/v1/namespaces/quarvel/pods") == 0)
         return httpReply(200, "OK", pods);
      return httpReply(404, "Not Found", "{\"kind\":\"Status\",\"code\":404}");
   }
};

// A running pod of the job, as a pod list holds it.
std::string apiRunningPod(const std::string& jobId)
{
   return R"({"metadata":{"name":")" + jobId + R"(-abcde","labels":{"job-name":")" + jobId +
          R"("}},"status":{"phase":"Running","hostIP":"10.0.0.11","conditions":[{"type":"Ready",)"
          R"("status":"True","lastTransitionTime":"2026-12-15T11:00:00Z"}]}})";
}

// Holds each Job deletion at the API server until it is opened.
class DeletionGate
{
public:
   void hold()
   {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return open_; });
   }

   void open()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
      changed_.notify_all();
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   bool open_ = false;
};

class ApiTest : public ::testing::Test
{
protected:
   ApiTest()
      : server_([this](const std::string& request) { return cluster_.answer(request); }),
        communicator_(boost::make_shared<ApiRecordingCommunicator>())
   {
      tests::LogCollector::get().clear();
   }

   ~ApiTest() override
   {
      communicator_->stop();
      server_.stop();
   }

   boost::shared_ptr<Api> makeApi(boost::posix_time::time_duration pruneInterval = boost::posix_time::hours(1),
                                  const std::string& url = std::string())
   {
      const std::string apiUrl = url.empty() ? "http://127.0.0.1:" + std::to_string(server_.port()) : url;
      // The clock stands a day after the recorded jobs ran.
      return boost::make_shared<Api>(apiUrl, "secret-token", core::FilePath("/tmp"), boost::posix_time::hours(1),
                                     pruneInterval, communicator_, [] {
                                        return boost::posix_time::time_from_string("2026-12-15 12:00:00.250");
                                     });
   }

   int requestsStartingWith(const std::string& prefix)
   {
      int count = 0;
      for (const std::string& request : server_.requests())
         count += request.compare(0, prefix.size(), prefix) == 0;
      return count;
   }

   std::string log() { return tests::LogCollector::get().text(); }

   // Changes the server's script while no answer is being made.
   void script(const std::function<void()>& change)
   {
      std::lock_guard<std::mutex> lock(cluster_.mutex);
      change();
   }

   ApiScriptedCluster cluster_;
   ScriptedHttpServer server_;
   boost::shared_ptr<ApiRecordingCommunicator> communicator_;
};

const std::string kApiFinishedId = kApiFixtureId;
const std::string kApiRunningId = "42414543417751464267634943516f4c4441304f44773d3d";

TEST_F(ApiTest, LoadsJobsAndServicesSkipsWhatCannotBeReadAndPrunes)
{
   script([&] {
      cluster_.jobs = apiList("JobList", {apiFixture("shell.finished.json"), "{\"metadata\": 5}",
                                          apiWithId(apiFixture("shell.running.json"), kApiRunningId)});
      cluster_.services =
         apiList("ServiceList", {apiWithId(apiFixture("shell.service.created.json"), kApiRunningId)});
      cluster_.pods = apiList("PodList", {apiRunningPod(kApiRunningId)});
   });

   boost::shared_ptr<Api> api = makeApi();
   ASSERT_FALSE(api->init());
   std::vector<JobPtr> jobs = api->jobRepository()->jobs("*");
   ASSERT_EQ(2u, jobs.size());
   EXPECT_NE(std::string::npos, log().find("ERROR")) << log();

   // The Service's node ports became published ports of the running job.
   JobPtr running = api->jobRepository()->getJobById(kApiRunningId, "*");
   ASSERT_TRUE(running);
   std::vector<int> published;
   for (const ExposedPort& port : running->exposedPorts)
      if (port.publishedPort)
         published.push_back(*port.publishedPort);
   json::Value service;
   ASSERT_TRUE(json::parse(apiFixture("shell.service.created.json"), &service));
   const int nodePort =
      service.getObject()["spec"].getObject()["ports"].getArray()[0].getObject()["nodePort"].getInt();
   EXPECT_NE(published.end(), std::find(published.begin(), published.end(), nodePort));

   // The finished job is a day old: the prune at start deletes it once the loop runs.
   EXPECT_NE(std::string::npos, log().find("Pruning 1 jobs")) << log();
   communicator_->start();
   ASSERT_TRUE(apiWaitFor([&] { return api->jobRepository()->jobs("*").size() == 1; }));
   EXPECT_TRUE(api->jobRepository()->getJobById(kApiRunningId, "*"));
   EXPECT_EQ(1, requestsStartingWith("DELETE /apis/batch/v1/namespaces/quarvel/jobs/" + kApiFinishedId));
   // One listing of the Services serves every job.
   EXPECT_EQ(1, requestsStartingWith("GET /api/v1/namespaces/quarvel/services HTTP"));
}

TEST_F(ApiTest, PrunedJobThatHadNotEndedIsReportedKilled)
{
   // A job created a day ago whose pod never ran: pruned by its submission time.
   script([&] { cluster_.jobs = apiList("JobList", {apiFixture("shell.created.json")}); });
   boost::shared_ptr<Api> api = makeApi();
   ASSERT_FALSE(api->init());
   JobPtr pending = api->jobRepository()->getJobById(kApiFixtureId, "*");
   ASSERT_TRUE(pending);

   std::mutex mutex;
   std::vector<std::string> reported;
   boost::shared_ptr<JobStatusNotifier::Subscription> subscription =
      api->jobStatusNotifier()->subscribeToJob(kApiFixtureId, [&](JobPtr job) {
         std::lock_guard<std::mutex> lock(mutex);
         reported.push_back(job->status);
      });

   communicator_->start();
   ASSERT_TRUE(apiWaitFor([&] { return api->jobRepository()->jobs("*").empty(); }));
   std::lock_guard<std::mutex> lock(mutex);
   EXPECT_EQ((std::vector<std::string>{"Killed"}), reported);
}

// A plugin started while the Job controller replaces a job's pod shows what one that ran through
// shows: the job runs on. The old pod, being deleted after its program got SIGTERM, is listed
// after the new one (the list is in name order); or it is gone and the new one not made yet.
TEST_F(ApiTest, AJobWhosePodIsBeingReplacedAtAStartRunsOn)
{
   const std::string newPod = R"({"metadata":{"name":")" + kApiRunningId +
                              R"(-aaaaa","creationTimestamp":"2026-12-15T11:00:05Z","labels":{"job-name":")" +
                              kApiRunningId + R"("}},"status":{"phase":"Pending","hostIP":"10.0.0.12"}})";
   const std::string newPodRunning = R"({"metadata":{"name":")" + kApiRunningId +
                                     R"(-aaaaa","creationTimestamp":"2026-12-15T11:00:05Z","labels":{"job-name":")" +
                                     kApiRunningId + R"("}},"status":{"phase":"Running","hostIP":"10.0.0.12",)"
                                     R"("containerStatuses":[{"state":{"running":{"startedAt":"2026-12-15T11:00:09Z"}}}]}})";
   const std::string oldPod = R"({"metadata":{"name":")" + kApiRunningId +
                              R"(-zzzzz","creationTimestamp":"2026-12-15T10:00:00Z",)"
                              R"("deletionTimestamp":"2026-12-15T11:00:05Z","labels":{"job-name":")" +
                              kApiRunningId + R"("}},"status":{"phase":"Failed","hostIP":"10.0.0.11",)"
                              R"("containerStatuses":[{"state":{"terminated":{"exitCode":143,)"
                              R"("finishedAt":"2026-12-15T11:00:06Z"}}}]}})";
   struct Case
   {
      const char* name;
      std::vector<std::string> pods;
   };
   const std::vector<Case> cases = {
      {"the new pod starts", {newPod, oldPod}},
      {"the new pod runs", {newPodRunning, oldPod}},
      {"the old pod is gone, the new one not made yet", {}},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      script([&] {
         cluster_.jobs = apiList("JobList", {apiWithId(apiFixture("shell.running.json"), kApiRunningId)});
         cluster_.pods = apiList("PodList", c.pods);
      });
      boost::shared_ptr<Api> api = makeApi();
      ASSERT_FALSE(api->init());
      JobPtr job = api->jobRepository()->getJobById(kApiRunningId, "*");
      ASSERT_TRUE(job);
      auto lock = job->lock();
      EXPECT_EQ(Job::Status::Running, job->status);
      EXPECT_EQ(boost::none, job->exitCode);
   }
}

// A Job records that its job has run (the plugin writes the record when it first sees a pod of
// it running): only the record tells a pod that replaced a deleted one, and still waits for a
// node, from a first pod that has yet to run. The Job's status counts both as active.
TEST_F(ApiTest, AJobThatHasRunReadsRunningAtAStartWhileItsReplacementWaits)
{
   // A Job object of the job id, with the record of a run when asked, edited as given.
   auto jobOf = [](const std::string& fixture, const std::string& id, bool ran,
                   const std::function<void(json::Object&)>& edit = nullptr) {
      json::Value value;
      EXPECT_TRUE(json::parse(apiWithId(apiFixture(fixture), id), &value));
      json::Object& object = value.getObject();
      if (ran)
      {
         json::Object annotations;
         annotations["quarvel/ran"] = "true";
         object["metadata"].getObject()["annotations"] = annotations;
      }
      if (edit)
         edit(object);
      return json::write(value);
   };
   auto waitingPod = [](const std::string& id) {
      return R"({"metadata":{"name":")" + id + R"(-aaaaa","creationTimestamp":"2026-12-15T11:00:05Z",)"
             R"("labels":{"job-name":")" + id + R"("}},"status":{"phase":"Pending"}})";
   };
   struct Case
   {
      const char* name;
      std::string id;
      std::string job;
      std::vector<std::string> pods;
      // "" when the job is not loaded
      std::string status;
   };
   auto id = [](char c) { return std::string(44, c) + "3d3d"; };
   const std::vector<Case> cases = {
      {"ran; the replacement waits for a node", id('a'), jobOf("shell.running.json", id('a'), true),
       {waitingPod(id('a'))}, Job::Status::Running},
      {"ran; the replacement is not made yet", id('b'),
       jobOf("shell.running.json", id('b'), true,
             [](json::Object& job) { job["status"].getObject().erase("active"); }),
       {}, Job::Status::Running},
      {"has not run; its first pod waits", id('c'), jobOf("shell.running.json", id('c'), false),
       {waitingPod(id('c'))}, Job::Status::Pending},
      {"ran; completed", id('d'), jobOf("shell.finished.json", id('d'), true), {}, Job::Status::Finished},
      {"ran; failed", id('e'), jobOf("exe.failed.json", id('e'), true), {}, Job::Status::Finished},
      {"ran; being deleted", id('f'),
       jobOf("shell.running.json", id('f'), true,
             [](json::Object& job) { job["metadata"].getObject()["deletionTimestamp"] = "2026-12-15T11:00:05Z"; }),
       {waitingPod(id('f'))}, ""},
      {"ran; runs", id('1'), jobOf("shell.running.json", id('1'), true), {apiRunningPod(id('1'))},
       Job::Status::Running},
      // (of an earlier version: the record is written now)
      {"runs without a record", id('2'), jobOf("shell.running.json", id('2'), false), {apiRunningPod(id('2'))},
       Job::Status::Running},
   };
   std::vector<std::string> jobs, pods;
   for (const Case& c : cases)
   {
      jobs.push_back(c.job);
      pods.insert(pods.end(), c.pods.begin(), c.pods.end());
   }
   script([&] {
      cluster_.jobs = apiList("JobList", jobs);
      cluster_.pods = apiList("PodList", pods);
   });

   boost::shared_ptr<Api> api = makeApi();
   ASSERT_FALSE(api->init());
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      JobPtr job = api->jobRepository()->getJobById(c.id, "*");
      if (c.status.empty())
      {
         EXPECT_FALSE(job);
         continue;
      }
      ASSERT_TRUE(job);
      auto lock = job->lock();
      EXPECT_EQ(c.status, job->status);
   }

   // The record is written for the running job that lacks it, once the event loop runs; the
   // ended jobs' prune, queued after it at the start, tells that the start's requests are out.
   communicator_->start();
   ASSERT_TRUE(apiWaitFor([&] {
      return requestsStartingWith("PATCH /apis/batch/v1/namespaces/quarvel/jobs/" + id('2')) == 1 &&
             requestsStartingWith("DELETE /apis/batch/v1/namespaces/quarvel/jobs/" + id('d')) == 1 &&
             requestsStartingWith("DELETE /apis/batch/v1/namespaces/quarvel/jobs/" + id('e')) == 1;
   }));
   EXPECT_EQ(1, requestsStartingWith("PATCH "));
   bool recorded = false;
   for (const std::string& request : server_.requests())
      recorded |= request.find("PATCH ") == 0 && request.find(R"({"metadata":{"annotations":{"quarvel/ran":"true"}}})") !=
                                                    std::string::npos;
   EXPECT_TRUE(recorded);
}

TEST_F(ApiTest, FailedServiceListingKeepsTheJobs)
{
   script([&] {
      cluster_.jobs = apiList("JobList", {apiWithId(apiFixture("shell.running.json"), kApiRunningId)});
      cluster_.servicesStatus = 500;
   });
   boost::shared_ptr<Api> api = makeApi();
   ASSERT_FALSE(api->init());
   EXPECT_EQ(1u, api->jobRepository()->jobs("*").size());
   EXPECT_NE(std::string::npos, log().find("their published ports are unknown")) << log();
}

TEST_F(ApiTest, ListingsCutShortKeepNothingOfTheirFirstItems)
{
   // Both listings are read item by item: a good item in front of the cut must not count.
   const std::string running = apiWithId(apiFixture("shell.running.json"), kApiRunningId);
   const std::string service = apiWithId(apiFixture("shell.service.created.json"), kApiRunningId);
   const std::string cutJobs = apiList("JobList", {running, running}).substr(0, running.size() + 100);
   const std::string cutServices = apiList("ServiceList", {service, service}).substr(0, service.size() + 100);

   script([&] {
      cluster_.jobs = cutJobs;
      cluster_.services = apiList("ServiceList", {service});
   });
   boost::shared_ptr<Api> api = makeApi();
   EXPECT_TRUE(api->init());
   EXPECT_TRUE(api->jobRepository()->jobs("*").empty());
   EXPECT_NE(std::string::npos, log().find("Could not load the jobs")) << log();

   script([&] {
      cluster_.jobs = apiList("JobList", {running});
      cluster_.services = cutServices;
   });
   api = makeApi();
   ASSERT_FALSE(api->init());
   JobPtr job = api->jobRepository()->getJobById(kApiRunningId, "*");
   ASSERT_TRUE(job);
   // The job has the ports of its Job alone, as read without any Service.
   json::Value jobObject;
   ASSERT_TRUE(json::parse(running, &jobObject));
   JobPtr alone;
   ASSERT_FALSE(kubernetesJobObjectToJob(jobObject.getObject(), &alone));
   auto portsOf = [](const JobPtr& j) {
      std::string text;
      for (const ExposedPort& port : j->exposedPorts)
         text += std::to_string(port.targetPort) + ":" + (port.publishedPort ? std::to_string(*port.publishedPort) : "-") + " ";
      return text;
   };
   EXPECT_EQ(portsOf(alone), portsOf(job));
   EXPECT_NE(std::string::npos, log().find("their published ports are unknown")) << log();
}

TEST_F(ApiTest, FailedJobListingFailsTheStart)
{
   script([&] { cluster_.jobsStatus = 500; });
   boost::shared_ptr<Api> api = makeApi();
   EXPECT_TRUE(api->init());
   EXPECT_NE(std::string::npos, log().find("Pruning 0 jobs"));

   // Nobody listening: the start fails at once.
   boost::shared_ptr<Api> unreachable = makeApi(boost::posix_time::hours(1), "http://127.0.0.1:1");
   EXPECT_TRUE(unreachable->init());

   boost::shared_ptr<Api> badUrl = makeApi(boost::posix_time::hours(1), "ftp://127.0.0.1");
   EXPECT_TRUE(badUrl->init());
}

TEST_F(ApiTest, FailedPruneIsLoggedAndRetriedByTheTimer)
{
   script([&] { cluster_.jobs = apiList("JobList", {apiFixture("shell.finished.json")}); });
   cluster_.deleteFailures = 1;
   boost::shared_ptr<Api> api = makeApi(boost::posix_time::milliseconds(100));
   ASSERT_FALSE(api->init());
   communicator_->start();

   ASSERT_TRUE(apiWaitFor([&] { return log().find("Could not prune job: " + kApiFinishedId) != std::string::npos; }));
   ASSERT_TRUE(apiWaitFor([&] { return api->jobRepository()->jobs("*").empty(); }));
   // The failed deletion at start, then one by the timer.
   EXPECT_EQ(2, requestsStartingWith("DELETE /apis/batch/v1/namespaces/quarvel/jobs/" + kApiFinishedId));
   EXPECT_EQ(std::string::npos, log().find("secret-token"));
}

TEST_F(ApiTest, PruneRunsDuringADeletionLeaveItsJobToIt)
{
   // The deletion started at start is held at the API server while the timer runs the prune
   // again and again.
   script([&] { cluster_.jobs = apiList("JobList", {apiFixture("shell.finished.json")}); });
   DeletionGate gate;
   cluster_.onJobDeleted = [&] { gate.hold(); };
   const auto prunes = [&] {
      const std::string text = log();
      int count = 0;
      for (std::size_t at = text.find("Pruning "); at != std::string::npos; at = text.find("Pruning ", at + 1))
         ++count;
      return count;
   };

   boost::shared_ptr<Api> api = makeApi(boost::posix_time::milliseconds(10));
   ASSERT_FALSE(api->init());
   communicator_->start();
   const bool held = apiWaitFor([&] {
      return requestsStartingWith("DELETE /apis/batch/v1/namespaces/quarvel/jobs/") > 0 && prunes() >= 6;
   });
   gate.open();
   ASSERT_TRUE(held);

   ASSERT_TRUE(apiWaitFor([&] { return api->jobRepository()->jobs("*").empty(); }));
   EXPECT_EQ(1, requestsStartingWith("DELETE /apis/batch/v1/namespaces/quarvel/jobs/" + kApiFinishedId));
   EXPECT_NE(std::string::npos, log().find("Pruning 0 jobs")) << log();
   EXPECT_EQ(std::string::npos, log().find("Could not prune job")) << log();
}

TEST_F(ApiTest, PruneRunsDuringAKillLeaveItsJobToIt)
{
   // A job that never started, submitted a day ago: due for pruning. Its kill's deletion is held
   // at the API server while the timer runs the prune again and again.
   DeletionGate gate;
   cluster_.onJobDeleted = [&] { gate.hold(); };

   boost::shared_ptr<Api> api = makeApi(boost::posix_time::milliseconds(10));
   ASSERT_FALSE(api->init());
   JobPtr job = boost::make_shared<Job>();
   job->id = kApiFixtureId;
   job->user = "alice";
   job->status = Job::Status::Pending;
   job->submissionTime = boost::posix_time::time_from_string("2026-12-14 12:00:00");
   job->lastUpdateTime = job->submissionTime;
   ASSERT_TRUE(api->jobRepository()->insertJob(job));

   // The kill starts before the loop runs, so that a prune tick can only come after it.
   api->controlJob(7, 3, job);
   communicator_->start();
   const bool held = apiWaitFor([&] {
      return requestsStartingWith("DELETE /apis/batch/v1/namespaces/quarvel/jobs/") > 0 &&
             log().find("Pruning 0 jobs") != std::string::npos;
   });
   gate.open();
   ASSERT_TRUE(held) << log();

   ASSERT_TRUE(apiWaitFor([&] { return !communicator_->responses().empty(); }));
   json::Object answer = communicator_->responses().front();
   EXPECT_EQ(7, test::intField(answer, "requestId"));
   EXPECT_EQ("Job command completed successfully", test::stringField(answer, "statusMessage")) << json::write(answer);
   // Killed by the kill, and kept until it expires in its turn.
   JobPtr killed = api->jobRepository()->getJobById(kApiFixtureId, "*");
   ASSERT_TRUE(killed);
   EXPECT_EQ(Job::Status::Killed, killed->status);
   EXPECT_EQ(1, requestsStartingWith("DELETE /apis/batch/v1/namespaces/quarvel/jobs/" + kApiFinishedId));
   EXPECT_EQ(std::string::npos, log().find("Could not prune job")) << log();
}

TEST_F(ApiTest, ClusterAndNetworkAnswers)
{
   boost::shared_ptr<Api> api = makeApi();
   ASSERT_FALSE(api->init());
   api->getClusterInfo(7);

   JobPtr job = boost::make_shared<Job>();
   job->id = "job";
   api->getJobNetwork(8, job);
   job->host = "10.0.0.11";
   api->getJobNetwork(9, job);

   std::vector<json::Object> responses = communicator_->responses();
   ASSERT_EQ(3u, responses.size());
   EXPECT_EQ("{\"config\":[],\"messageType\":1,\"queues\":[],\"requestId\":7,\"resourceLimits\":[{\"type\":"
             "\"cpuCount\",\"value\":\"\"},{\"type\":\"memory\",\"value\":\"\"}],\"responseId\":1,"
             "\"supportsContainers\":true}",
             json::write(responses[0]));
   EXPECT_EQ("", test::stringField(responses[1], "host"));
   EXPECT_EQ(1u, responses[1]["ipAddresses"].getArray().size());
   EXPECT_EQ("", responses[1]["ipAddresses"].getArray()[0].getString());
   EXPECT_EQ("10.0.0.11", responses[2]["ipAddresses"].getArray()[0].getString());
   EXPECT_EQ(3, test::intField(responses[2], "responseId"));
}

TEST_F(ApiTest, ImmediateAnswersOfSubmissionAndControl)
{
   boost::shared_ptr<Api> api = makeApi();
   ASSERT_FALSE(api->init());

   JobPtr noContainer = boost::make_shared<Job>();
   noContainer->exe = "/bin/true";
   api->submitJob(1, noContainer);

   struct Case
   {
      const char* status;
      int operation;
      int code;
      const char* message;
   };
   const Case cases[] = {
      {"Pending", 0, 8, "Job must be running to suspend it"},
      {"Running", 1, 8, "Job must be suspended to resume it"},
      {"Suspended", 2, 8, "Job must be running to stop it"},
      {"Finished", 3, 8, "Job must be running to kill it"},
      {"Running", 4, 2, "Operation not supported"},
      {"Running", -1, 2, "Operation not supported"},
   };
   for (const Case& c : cases)
   {
      JobPtr job = boost::make_shared<Job>();
      job->id = "job";
      job->status = c.status;
      api->controlJob(100 + c.operation, c.operation, job);
   }

   JobPtr pending = boost::make_shared<Job>();
   pending->id = "job";
   pending->status = Job::Status::Pending;
   EXPECT_FALSE(api->createJobResourceUtilizationStream(50, pending));

   std::vector<json::Object> responses = communicator_->responses();
   ASSERT_EQ(8u, responses.size());
   EXPECT_EQ(2, test::intField(responses[0], "errorCode"));
   EXPECT_EQ("container required", test::stringField(responses[0], "errorMessage"));
   for (std::size_t i = 0; i < 6; ++i)
   {
      EXPECT_EQ(cases[i].code, test::intField(responses[i + 1], "errorCode")) << cases[i].message;
      EXPECT_EQ(cases[i].message, test::stringField(responses[i + 1], "errorMessage"));
   }
   EXPECT_EQ(6, test::intField(responses[7], "errorCode"));
   EXPECT_EQ("The job is not currently running", test::stringField(responses[7], "errorMessage"));
   for (std::size_t i = 0; i < responses.size(); ++i)
      EXPECT_EQ(static_cast<int>(i + 1), test::intField(responses[i], "responseId"));
   EXPECT_EQ(0, requestsStartingWith("POST"));
}

// The pod watcher may report the job before Kubernetes has answered its creation: the job is in
// the table from the start, its first run still writes its Service, and the late "Pending" of the
// answer does not set it back.
TEST_F(ApiTest, JobReportedRunningBeforeTheCreationAnswer)
{
   boost::shared_ptr<Api> api = makeApi();
   ASSERT_FALSE(api->init());
   communicator_->start();

   std::atomic<bool> foundInTable{false};
   script([&] { cluster_.onJobPosted = [&](const std::string& id) {
      JobPtr job = api->jobRepository()->getJobById(id, "*");
      foundInTable = static_cast<bool>(job);
      if (!job)
         return;
      boost::unique_lock<boost::mutex> lock = job->lock();
      api->jobStatusNotifier()->updateJobStatus(lock, job, Job::Status::Running, false,
                                                boost::posix_time::time_from_string("2026-12-15 12:00:00"));
   }; });

   JobPtr job = boost::make_shared<Job>();
   job->name = "served";
   job->user = "alice";
   job->container = Container();
   job->container->image = "busybox";
   job->exposedPorts.push_back(ExposedPort(8080, boost::none, "TCP"));
   api->submitJob(1, job);

   ASSERT_TRUE(apiWaitFor([&] { return requestsStartingWith("POST /api/v1/namespaces/quarvel/services") == 1; }));
   EXPECT_TRUE(foundInTable);
   ASSERT_TRUE(apiWaitFor([&] { return !communicator_->responses().empty(); }));
   json::Object answer = communicator_->responses().front();
   EXPECT_EQ(2, test::intField(answer, "messageType"));
   EXPECT_EQ("Running", answer["jobs"].getArray()[0].getObject()["status"].getString());
   EXPECT_EQ(Job::Status::Running, api->jobRepository()->getJobById(job->id, "*")->status);
   EXPECT_FALSE(api->hasJobSubscriptionHandle("CREATE." + job->id));
}

TEST_F(ApiTest, RefusedCreationLeavesNothingBehind)
{
   script([&] { cluster_.jobPostStatus = 422; });
   boost::shared_ptr<Api> api = makeApi();
   ASSERT_FALSE(api->init());
   communicator_->start();

   JobPtr job = boost::make_shared<Job>();
   job->name = "refused";
   job->user = "alice";
   job->container = Container();
   job->container->image = "busybox";
   job->stdin = "input";
   api->submitJob(3, job);

   ASSERT_TRUE(apiWaitFor([&] { return !communicator_->responses().empty(); }));
   json::Object answer = communicator_->responses().front();
   EXPECT_EQ(0, test::intField(answer, "errorCode"));
   EXPECT_EQ("Kubernetes API failure", test::stringField(answer, "errorMessage"));
   EXPECT_TRUE(api->jobRepository()->jobs("*").empty());
   EXPECT_FALSE(api->hasJobSubscriptionHandle("CREATE." + job->id));
}


// The back end against the simulated cluster, with fast retries. The control bound is generous:
// a control runs its exec through a real shell in a PID namespace, which takes a while on a busy
// machine; a test of the bound passes it itself (driveControlBounds).
class ApiClusterTest : public ::testing::Test
{
protected:
   ~ApiClusterTest() override
   {
      if (communicator_)
         communicator_->stop();
   }

   // A back end of its own on the cluster reset, whose cluster requests are retried for that
   // long (in the sum of their delays) where a record removal would be.
   void startApi(const boost::posix_time::time_duration& retriedFor)
   {
      if (communicator_)
         communicator_->stop();
      cluster_.reset();
      tests::LogCollector::get().clear();
      communicator_ = boost::make_shared<ApiRecordingCommunicator>();
      // The clock can be held once, by the next call that reads it, until a condition holds: the
      // plugin's thread losing the processor at that moment.
      Api::Clock clock = [this] {
         std::function<bool()> hold;
         {
            std::lock_guard<std::mutex> lock(clockMutex_);
            hold.swap(clockHold_);
         }
         if (hold)
         {
            clockHeld_ = true;
            EXPECT_TRUE(tests::SimClusterProcess::waitFor(hold));
         }
         return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(clockAhead_.load());
      };
      clockAhead_ = 0;
      clockHeld_ = false;
      {
         std::lock_guard<std::mutex> lock(boundsMutex_);
         bounds_.clear();
      }
      clock_ = clock;
      retriedFor_ = retriedFor;
      makeApi();
   }

   void makeApi()
   {
      api_ = boost::make_shared<Api>(cluster_.httpUrl(), cluster_.token(), core::FilePath("/tmp"),
                                     boost::posix_time::hours(1), boost::posix_time::hours(1), communicator_, clock_);
      api_->setControlTimeout(boost::posix_time::seconds(30));
      api_->setRetryDelay([](uint32_t) { return boost::posix_time::milliseconds(10); });
      api_->setRecordRemovalBound(retriedFor_);
   }

   // The plugin started anew on the cluster as it is, with the same clock, the one before gone;
   // returns the job of the id as the new one reads it.
   JobPtr restartApi(const std::string& jobId)
   {
      communicator_->stop();
      communicator_ = boost::make_shared<ApiRecordingCommunicator>();
      makeApi();
      EXPECT_FALSE(api_->init());
      communicator_->start();
      return api_->jobRepository()->getJobById(jobId, "*");
   }

   int held() { return cluster_.control("GET", "/faults/held").json().getObject()["held"].getInt(); }

   // The bound of each control from now on passes only when passBound is called for it.
   void driveControlBounds()
   {
      api_->setControlBoundTimer([this](const boost::function<void()>& pass) {
         std::lock_guard<std::mutex> lock(boundsMutex_);
         bounds_.push_back(pass);
      });
   }

   // Passes the bound of the control started as the index-th (from 0) since driveControlBounds;
   // false when that control has not started.
   bool passBound(std::size_t index)
   {
      boost::function<void()> pass;
      {
         std::lock_guard<std::mutex> lock(boundsMutex_);
         if (index >= bounds_.size())
            return false;
         pass = bounds_[index];
      }
      pass();
      return true;
   }

   // Starts the back end with a job of the cluster that runs, its Job changed by the edit when
   // given; returns the job.
   JobPtr startWithRunningJob(const std::string& script,
                              const std::function<void(json::Object&)>& edit = nullptr)
   {
      const std::string jobId = cluster_.createJob(script, edit);
      EXPECT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      EXPECT_FALSE(api_->init());
      communicator_->start();
      JobPtr job;
      EXPECT_TRUE(cluster_.waitFor([&] {
         job = api_->jobRepository()->getJobById(jobId, "*");
         return job && status(job) == Job::Status::Running;
      }));
      return job;
   }

   // Submits a job that publishes port 8080 (as request 1).
   JobPtr submitJobWithAPort()
   {
      JobPtr job = boost::make_shared<Job>();
      job->name = "ports";
      job->user = "alice";
      job->command = "serve";
      job->container = Container();
      job->container->image = "busybox";
      job->exposedPorts.push_back(ExposedPort(8080));
      api_->submitJob(1, job);
      return job;
   }

   static std::string status(const JobPtr& job)
   {
      boost::unique_lock<boost::mutex> lock = job->lock();
      return job->status;
   }

   // The answer to the request, or an empty object while there is none.
   json::Object answer(int requestId)
   {
      for (const json::Object& response : communicator_->responses())
         if (response["requestId"].isInteger() && test::intField(response, "requestId") == requestId)
            return response;
      return json::Object();
   }

   bool paused(const std::string& jobId)
   {
      json::Object info = cluster_.jobInfo(jobId);
      return info["pods"].getArray().back().getObject()["paused"].getBool();
   }

   bool recorded(const std::string& jobId)
   {
      json::Value job = cluster_.api("GET", "/apis/batch/v1/namespaces/quarvel/jobs/" + jobId).json();
      const json::Value& annotations = job.getObject()["metadata"].getObject()["annotations"];
      return annotations.isObject() && annotations.getObject().contains("quarvel/suspended");
   }

   std::string log() { return tests::LogCollector::get().text(); }

   std::vector<std::string> execLines(const std::string& jobId)
   {
      std::vector<std::string> lines;
      json::Object info = cluster_.jobInfo(jobId);
      for (const json::Value& line : info["pods"].getArray().back().getObject()["exec"].getArray())
         lines.push_back(line.getString());
      return lines;
   }

   // The next reading of the back end's clock waits until the condition holds.
   void holdClockUntil(const std::function<bool()>& condition)
   {
      std::lock_guard<std::mutex> lock(clockMutex_);
      clockHold_ = condition;
   }

   tests::SimClusterProcess& cluster_ = tests::SimClusterProcess::shared();
   std::mutex clockMutex_;
   std::function<bool()> clockHold_;
   // A reading of the clock is being held.
   std::atomic<bool> clockHeld_{false};
   std::mutex boundsMutex_;
   std::vector<boost::function<void()>> bounds_;
   // How far the back end's clock is ahead of the system's, in seconds.
   std::atomic<int64_t> clockAhead_{0};
   Api::Clock clock_;
   boost::posix_time::time_duration retriedFor_;
   boost::shared_ptr<ApiRecordingCommunicator> communicator_;
   boost::shared_ptr<Api> api_;
};

TEST_F(ApiClusterTest, APodThatCannotBeContinuedAfterAFailedSuspendLeavesItsJobSuspended)
{
   // The stop of a suspend lands only after the bound has answered the suspend as failed, and the
   // pod is to be continued. The API server refuses every continuation. The API server holds the
   // suspend's exec up until the bound has passed, so that nothing depends on when the test acts.
   struct Case
   {
      const char* name;
      // how long the continuation is tried, in its delays, and what the pod does meanwhile
      int triedMilliseconds;
      const char* podAction;
      // the job's status that follows, and whether its suspension is recorded
      const char* status;
      bool recordedAfter;
   };
   const Case cases[] = {
      // The pod stays stopped: the job is suspended, and a resume continues it.
      {"never continued", 100, nullptr, Job::Status::Suspended, true},
      // The job ends meanwhile: its pod is no longer tried, and the controls go on at once.
      {"ended meanwhile", 60000, "finish", Job::Status::Finished, false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      startApi(boost::posix_time::milliseconds(c.triedMilliseconds));
      JobPtr job = startWithRunningJob(R"({"hold": "running"})");
      ASSERT_TRUE(job);
      const std::string jobId = job->id;
      cluster_.jobAction(jobId, "signal", R"({"signal": "STOP"})");
      const std::string execPath = R"("path": "/api/v1/namespaces/quarvel/pods/[^/]+/exec", "match": "regex")";
      cluster_.addFault("{" + execPath + R"(, "action": "hold", "count": 1})");
      cluster_.addFault("{" + execPath + R"(, "action": "status", "status": 503, "count": 100000})");

      driveControlBounds();
      api_->controlJob(1, 0, job);
      ASSERT_TRUE(cluster_.waitFor([&] {
         return cluster_.control("GET", "/faults/held").json().getObject()["held"].getInt() == 1;
      })) << log();
      ASSERT_TRUE(passBound(0));
      ASSERT_TRUE(cluster_.waitFor([&] { return !answer(1).empty(); }));
      EXPECT_EQ(9, test::intField(answer(1), "errorCode"));
      cluster_.control("POST", "/faults/release");
      ASSERT_TRUE(cluster_.waitFor([&] {
         return log().find("Could not continue the pod of job " + jobId) != std::string::npos;
      })) << log();
      if (c.podAction)
         cluster_.jobAction(jobId, c.podAction);

      ASSERT_TRUE(cluster_.waitFor([&] { return status(job) == c.status; })) << status(job) << "\n" << log();
      EXPECT_EQ(c.recordedAfter, recorded(jobId));
      // The suspend has ended: the next control is not held up behind it.
      cluster_.control("DELETE", "/faults");
      api_->controlJob(2, c.podAction ? 0 : 1, job);
      ASSERT_TRUE(cluster_.waitFor([&] { return !answer(2).empty(); }));
      if (c.podAction)
      {
         EXPECT_EQ("Job must be running to suspend it", test::stringField(answer(2), "errorMessage"))
            << json::write(answer(2));
         EXPECT_EQ(std::string::npos, log().find("could not be continued")) << log();
         continue;
      }
      EXPECT_NE(std::string::npos, log().find("The pod of job " + jobId + " could not be continued")) << log();
      EXPECT_EQ("Job command completed successfully", test::stringField(answer(2), "statusMessage"))
         << json::write(answer(2));
      EXPECT_EQ(Job::Status::Running, status(job));
      EXPECT_FALSE(paused(jobId));
      EXPECT_TRUE(cluster_.waitFor([&] { return !recorded(jobId); }));
      cluster_.jobAction(jobId, "finish");
   }
}

TEST_F(ApiClusterTest, ASuspendAnsweredByItsBoundAsItsRecordIsToBeWrittenLeavesNoRecord)
{
   // The pod has stopped and the suspension's record is about to be written when the bound
   // answers the suspend as failed (the thread writing it loses the processor just then): the
   // pod is continued and no record is written after the suspension has been taken back, so
   // that a plugin started anew does not show the running job suspended.
   startApi(boost::posix_time::seconds(1));
   JobPtr job = startWithRunningJob(R"({"hold": "running"})");
   ASSERT_TRUE(job);
   const std::string jobId = job->id;

   driveControlBounds();
   holdClockUntil([this] { return !answer(1).empty(); });
   api_->controlJob(1, 0, job);
   // The pod has stopped, and the time of its record is being read.
   ASSERT_TRUE(cluster_.waitFor([&] {
      return clockHeld_ && execLines(jobId) == std::vector<std::string>{"kill -STOP -1"};
   })) << log();
   ASSERT_TRUE(passBound(0));
   ASSERT_TRUE(cluster_.waitFor([&] { return !answer(1).empty(); }));
   EXPECT_EQ(9, test::intField(answer(1), "errorCode"));
   ASSERT_TRUE(cluster_.waitFor([&] {
      return execLines(jobId) == std::vector<std::string>{"kill -STOP -1", "kill -CONT -1"};
   }));
   EXPECT_FALSE(paused(jobId));
   // A record written late would land at once.
   EXPECT_FALSE(tests::SimClusterProcess::waitFor([&] { return recorded(jobId); }, std::chrono::seconds(1)));
   EXPECT_EQ(Job::Status::Running, status(job));
   cluster_.jobAction(jobId, "finish");
}

TEST_F(ApiClusterTest, ASuspendAndAResumeAnsweredSuccessAreWhatAStartReadsWhateverThePluginsClock)
{
   // The plugin's clock stands apart from the node's, which dated the pod's run; the suspend
   // comes within a second or so of that run. A plugin started anew after each answer reads the
   // job as the answer said: the suspension's record stands after the run it stopped, and the
   // resume is answered only once the record is gone (its removal is held up here).
   const int64_t offsets[] = {-600, -2, 0, 600};
   for (int64_t offset : offsets)
   {
      SCOPED_TRACE(offset);
      startApi(boost::posix_time::seconds(1));
      JobPtr job = startWithRunningJob(R"({"hold": "running"})");
      ASSERT_TRUE(job);
      const std::string jobId = job->id;
      clockAhead_ = offset;
      api_->controlJob(1, 0, job);
      ASSERT_TRUE(cluster_.waitFor([&] { return !answer(1).empty(); }));
      ASSERT_EQ("Job command completed successfully", test::stringField(answer(1), "statusMessage"))
         << json::write(answer(1));
      ASSERT_TRUE(recorded(jobId));

      job = restartApi(jobId);
      ASSERT_TRUE(job);
      EXPECT_EQ(Job::Status::Suspended, status(job));
      cluster_.addFault(R"({"path": "/apis/batch/v1/namespaces/quarvel/jobs/)" + jobId +
                        R"(", "match": "exact", "method": "PATCH", "action": "hold", "count": 1})");
      api_->controlJob(2, 1, job);
      ASSERT_TRUE(cluster_.waitFor([&] { return held() == 1; })) << log();
      EXPECT_TRUE(answer(2).empty()) << json::write(answer(2));
      EXPECT_EQ(Job::Status::Suspended, status(job));
      cluster_.control("POST", "/faults/release");
      ASSERT_TRUE(cluster_.waitFor([&] { return !answer(2).empty(); }));
      EXPECT_EQ("Job command completed successfully", test::stringField(answer(2), "statusMessage"))
         << json::write(answer(2));
      EXPECT_FALSE(recorded(jobId));
      EXPECT_FALSE(paused(jobId));
      EXPECT_EQ(Job::Status::Running, status(job));

      job = restartApi(jobId);
      ASSERT_TRUE(job);
      EXPECT_EQ(Job::Status::Running, status(job));
      cluster_.jobAction(jobId, "finish");
   }
}

TEST_F(ApiClusterTest, AnOrderlyStopWaitsForASuspensionRecordBeingWritten)
{
   // A resume whose record's removal is held up is answered by its bound; the stop waits for the
   // removal, within its own bound, so that a plugin started anew reads the job running.
   startApi(boost::posix_time::seconds(30));
   JobPtr job = startWithRunningJob(R"({"hold": "running"})");
   ASSERT_TRUE(job);
   const std::string jobId = job->id;
   api_->controlJob(1, 0, job);
   ASSERT_TRUE(cluster_.waitFor([&] { return !answer(1).empty(); }));
   EXPECT_TRUE(api_->waitForRecordWrites(boost::posix_time::milliseconds(0)));

   driveControlBounds();
   cluster_.addFault(R"({"path": "/apis/batch/v1/namespaces/quarvel/jobs/)" + jobId +
                     R"(", "match": "exact", "method": "PATCH", "action": "hold", "count": 1})");
   api_->controlJob(2, 1, job);
   ASSERT_TRUE(cluster_.waitFor([&] { return held() == 1; })) << log();
   ASSERT_TRUE(passBound(0));
   ASSERT_TRUE(cluster_.waitFor([&] { return !answer(2).empty(); }));
   EXPECT_EQ(9, test::intField(answer(2), "errorCode"));
   EXPECT_FALSE(api_->waitForRecordWrites(boost::posix_time::milliseconds(50)));
   EXPECT_NE(std::string::npos, log().find("The suspension record of job " + jobId + " was still being written"));

   std::thread release([this] { cluster_.control("POST", "/faults/release"); });
   EXPECT_TRUE(api_->waitForRecordWrites(boost::posix_time::seconds(30)));
   release.join();
   EXPECT_FALSE(recorded(jobId));
   EXPECT_TRUE(cluster_.waitFor([&] { return status(job) == Job::Status::Running; }));
   job = restartApi(jobId);
   ASSERT_TRUE(job);
   EXPECT_EQ(Job::Status::Running, status(job));
   cluster_.jobAction(jobId, "finish");
}

TEST_F(ApiClusterTest, AResumeAnsweredByItsBoundShowsItsPodRunningAndHoldsUpNoLaterControl)
{
   // The pod has been continued, but the removal of its record hangs: the bound answers the resume
   // as failed. The pod runs, and the job is shown so; the controls after it are not held up
   // behind the removal, which goes on for minutes: a stop of the running job reaches its pod.
   startApi(boost::posix_time::minutes(10));
   JobPtr job = startWithRunningJob(R"({"hold": "running"})");
   ASSERT_TRUE(job);
   const std::string jobId = job->id;
   api_->controlJob(1, 0, job);
   ASSERT_TRUE(cluster_.waitFor([&] { return !answer(1).empty(); }));
   ASSERT_EQ("Job command completed successfully", test::stringField(answer(1), "statusMessage"))
      << json::write(answer(1));

   driveControlBounds();
   cluster_.addFault(R"({"path": "/apis/batch/v1/namespaces/quarvel/jobs/)" + jobId +
                     R"(", "match": "exact", "method": "PATCH", "action": "hold", "count": 1})");
   api_->controlJob(2, 1, job);
   ASSERT_TRUE(cluster_.waitFor([&] { return held() == 1; })) << log();
   EXPECT_FALSE(paused(jobId));
   ASSERT_TRUE(passBound(0));
   ASSERT_TRUE(cluster_.waitFor([&] { return !answer(2).empty(); }));
   EXPECT_EQ(9, test::intField(answer(2), "errorCode"));
   EXPECT_TRUE(cluster_.waitFor([&] { return status(job) == Job::Status::Running; })) << status(job);

   api_->controlJob(3, 2, job);
   EXPECT_TRUE(cluster_.waitFor([&] { return !answer(3).empty(); })) << log();
   EXPECT_EQ("Job command completed successfully", test::stringField(answer(3), "statusMessage"))
      << json::write(answer(3));
   EXPECT_EQ((std::vector<std::string>{"kill -STOP -1", "kill -CONT -1", "kill -TERM -1"}), execLines(jobId));

   // The removal lands once the cluster answers it.
   cluster_.control("POST", "/faults/release");
   EXPECT_TRUE(api_->waitForRecordWrites(boost::posix_time::seconds(30)));
   EXPECT_FALSE(recorded(jobId));
   cluster_.jobAction(jobId, "finish");
}

TEST_F(ApiClusterTest, ASuspendOrAStopReachesTheProgramOrIsRefusedWithItsReason)
{
   // The plugin's pods share their process namespace: the pause process is its first process, and
   // the kill line reaches the job's program, which may be its container's command. The pod of a
   // Job made by an earlier version does not share it, and its program may be the namespace's
   // first process, which the line skips: a suspend or stop there would answer success while the
   // program runs on. It is refused with its reason, and nothing is sent into the pod.
   struct Case
   {
      const char* name;
      bool shared;
      int operation;
      // the line sent, or none for a refused control
      const char* line;
   };
   const Case cases[] = {
      {"suspend", true, 0, "kill -STOP -1"},
      {"stop", true, 2, "kill -TERM -1"},
      {"suspend of an earlier version's pod", false, 0, nullptr},
      {"stop of an earlier version's pod", false, 2, nullptr},
   };
   auto unshared = [](json::Object& object) {
      json::Object& spec = object["spec"].getObject()["template"].getObject()["spec"].getObject();
      ASSERT_EQ(1u, spec.erase("shareProcessNamespace"));
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      startApi(boost::posix_time::seconds(1));
      JobPtr job = startWithRunningJob(R"({"hold": "running"})",
                                       c.shared ? std::function<void(json::Object&)>() : unshared);
      ASSERT_TRUE(job);
      const std::string jobId = job->id;
      api_->controlJob(1, c.operation, job);
      ASSERT_TRUE(cluster_.waitFor([&] { return !answer(1).empty(); }));
      if (c.line)
      {
         EXPECT_EQ("Job command completed successfully", test::stringField(answer(1), "statusMessage"))
            << json::write(answer(1));
         EXPECT_EQ(std::vector<std::string>{c.line}, execLines(jobId));
         continue;
      }
      ASSERT_TRUE(answer(1)["errorCode"].isInteger()) << json::write(answer(1));
      EXPECT_EQ(9, test::intField(answer(1), "errorCode")) << json::write(answer(1));
      EXPECT_NE(std::string::npos, test::stringField(answer(1), "errorMessage").find("earlier version of the plugin"))
         << json::write(answer(1));
      EXPECT_NE(std::string::npos, log().find("does not share its process namespace")) << log();
      EXPECT_TRUE(execLines(jobId).empty());
      EXPECT_EQ(Job::Status::Running, status(job));
      EXPECT_FALSE(recorded(jobId));
      // The controls after it run.
      api_->controlJob(2, 3, job);
      ASSERT_TRUE(cluster_.waitFor([&] { return !answer(2).empty(); }));
      EXPECT_EQ("Job command completed successfully", test::stringField(answer(2), "statusMessage"))
         << json::write(answer(2));
   }
}

TEST_F(ApiClusterTest, AJobSuspendedByAnEarlierVersionIsResumed)
{
   // A Job of an earlier version, whose pod does not share its process namespace, was suspended
   // then (its record is in the Job, its pod stopped; its program a child of the image's shell,
   // which dash keeps as the first process): its resume continues the pod.
   startApi(boost::posix_time::seconds(1));
   const std::string jobId = cluster_.createJob(R"({"hold": "running"})", [](json::Object& object) {
      json::Object& spec = object["spec"].getObject()["template"].getObject()["spec"].getObject();
      spec.erase("shareProcessNamespace");
      spec["containers"].getArray()[0].getObject()["image"] = "debian:12";
   });
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
   cluster_.jobAction(jobId, "signal", R"({"signal": "STOP"})");
   // Recorded after the pod started, as a suspend records it.
   const boost::posix_time::ptime suspendedAt =
      boost::posix_time::second_clock::universal_time() + boost::posix_time::seconds(1);
   cluster_.api("PATCH", "/apis/batch/v1/namespaces/quarvel/jobs/" + jobId,
                json::write(jobSuspensionPatch(suspendedAt)), "application/merge-patch+json");
   ASSERT_FALSE(api_->init());
   communicator_->start();
   JobPtr job = api_->jobRepository()->getJobById(jobId, "*");
   ASSERT_TRUE(job);
   ASSERT_EQ(Job::Status::Suspended, status(job));

   api_->controlJob(1, 1, job);
   ASSERT_TRUE(cluster_.waitFor([&] { return !answer(1).empty(); }));
   ASSERT_TRUE(answer(1)["statusMessage"].isString()) << json::write(answer(1)) << "\n" << log();
   EXPECT_EQ("Job command completed successfully", test::stringField(answer(1), "statusMessage"))
      << json::write(answer(1));
   EXPECT_EQ(std::vector<std::string>{"kill -CONT -1"}, execLines(jobId));
   EXPECT_FALSE(paused(jobId));
   EXPECT_EQ(Job::Status::Running, status(job));
   EXPECT_TRUE(cluster_.waitFor([&] { return !recorded(jobId); }));
   cluster_.jobAction(jobId, "finish");
}

TEST_F(ApiClusterTest, TheServiceOfARunningJobIsCreatedUntilTheClusterHasIt)
{
   // The API server refuses or loses the creation of the Service that is to publish a job's port
   // when the job first runs. The creation is tried again while the failure may pass and the job
   // runs, and the node port then becomes the job's published port, without a restart.
   struct Case
   {
      const char* name;
      // the fault of the Service creations: its action, status and count
      const char* action;
      int status;
      int count;
      // how long refusals of access are tried, in the sum of their delays
      int triedMilliseconds;
      // done once a creation has failed: "finish" the pod, "kill" the job, or nothing
      const char* then;
      // whether the port is published; else the creation is given up, or stopped once the job
      // has ended
      bool published;
   };
   const Case cases[] = {
      {"refused by a busy API server", "status", 503, 3, 60000, nullptr, true},
      {"too many requests", "status", 429, 1, 60000, nullptr, true},
      {"connection closed without an answer", "reset", 0, 2, 60000, nullptr, true},
      // The first creation lands, but its answer is lost: the next one finds the name taken.
      {"created but its answer lost", "cut", 0, 1, 60000, nullptr, true},
      // A restarted API server refuses access until it has loaded its roles.
      {"access refused for a while", "status", 403, 3, 60000, nullptr, true},
      {"access refused for good", "status", 403, 100000, 100, nullptr, false},
      {"an object the cluster finds invalid", "status", 422, 1, 60000, nullptr, false},
      {"the job ends meanwhile", "status", 503, 100000, 60000, "finish", false},
      {"the job is killed meanwhile", "status", 503, 100000, 60000, "kill", false},
   };
   const std::string servicesPath = "/api/v1/namespaces/quarvel/services";
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      startApi(boost::posix_time::milliseconds(c.triedMilliseconds));
      ASSERT_FALSE(api_->init());
      communicator_->start();
      cluster_.addFault(R"({"path": ")" + servicesPath + R"(", "match": "exact", "method": "POST", "action": ")" +
                        c.action + R"(", "status": )" + std::to_string(c.status) +
                        R"(, "count": )" + std::to_string(c.count) + "}");
      cluster_.control("POST", "/scripts/next", R"({"hold": "running"})");

      JobPtr job = submitJobWithAPort();
      ASSERT_TRUE(cluster_.waitFor([&] { return status(job) == Job::Status::Running; })) << log();
      const std::string jobId = job->id;

      auto publishedPort = [&]() {
         boost::unique_lock<boost::mutex> lock = job->lock();
         return job->exposedPorts.size() == 1 && job->exposedPorts[0].publishedPort
                   ? *job->exposedPorts[0].publishedPort
                   : 0;
      };
      auto creations = [&]() {
         int count = 0;
         for (json::Object& request : cluster_.requests(servicesPath))
            count += request["method"].getString() == "POST";
         return count;
      };

      if (c.published)
      {
         ASSERT_TRUE(cluster_.waitFor([&] { return publishedPort() != 0; })) << log();
         // One Service, whose node port the job shows.
         json::Value services = cluster_.api("GET", servicesPath + "?labelSelector=job-name=" + jobId).json();
         const json::Array& items = services.getObject()["items"].getArray();
         ASSERT_EQ(1u, items.size()) << json::write(services);
         const json::Object& port =
            items[0].getObject()["spec"].getObject()["ports"].getArray()[0].getObject();
         EXPECT_EQ(port["nodePort"].getInt(), publishedPort());
         EXPECT_EQ(c.count + 1, creations());
         cluster_.jobAction(jobId, "finish");
         continue;
      }

      if (c.then)
      {
         ASSERT_TRUE(cluster_.waitFor([&] {
            return log().find("Could not create kubernetes service for job: " + jobId) != std::string::npos;
         })) << log();
         if (std::string(c.then) == "kill")
            api_->controlJob(2, 3, job);
         else
            cluster_.jobAction(jobId, c.then);
      }
      const std::string expected = c.then ? "No kubernetes service is created for job " + jobId + " any more"
                                          : "Could not create kubernetes service for job: " + jobId + "; giving up";
      ASSERT_TRUE(cluster_.waitFor([&] { return log().find(expected) != std::string::npos; })) << log();
      EXPECT_EQ(0, publishedPort());
      if (c.count == 1)
      {
         EXPECT_EQ(1, creations());
      }
   }
}

TEST_F(ApiClusterTest, AFailedKillLeavesTheJobItsService)
{
   // The API server refuses the Service of a job's port while the job is killed; the kill's
   // deletion is under way when the creation is tried again, and then fails (the Job is gone, but
   // its pod could not be listed): the kill is answered with error 9 and the job runs on. Its
   // Service is still made once the API server takes it.
   startApi(boost::posix_time::seconds(60));
   ASSERT_FALSE(api_->init());
   communicator_->start();
   const std::string servicesPath = "/api/v1/namespaces/quarvel/services";
   cluster_.addFault(R"({"path": ")" + servicesPath +
                     R"(", "match": "exact", "method": "POST", "action": "status", "status": 503, "count": 100000})");
   cluster_.control("POST", "/scripts/next", R"({"hold": "running"})");
   JobPtr job = submitJobWithAPort();
   ASSERT_TRUE(cluster_.waitFor([&] { return status(job) == Job::Status::Running; })) << log();
   const std::string jobId = job->id;
   ASSERT_TRUE(cluster_.waitFor([&] {
      return log().find("Could not create kubernetes service for job: " + jobId) != std::string::npos;
   })) << log();

   // The deletion stops at the look-up of the job's Service, and then fails at its pods.
   const std::string selector = "labelSelector=job-name=" + jobId;
   cluster_.addFault(R"({"path": ")" + servicesPath + R"(", "match": "exact", "method": "GET", "query": ")" +
                     selector + R"(", "action": "hold", "count": 1})");
   cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods", "match": "exact", "method": "GET", "query": ")" +
                     selector + R"(", "action": "status", "status": 503, "count": 1})");
   api_->controlJob(2, 3, job);
   ASSERT_TRUE(cluster_.waitFor([&] {
      return cluster_.control("GET", "/faults/held").json().getObject()["held"].getInt() == 1;
   })) << log();
   // A creation has been tried again meanwhile.
   ASSERT_TRUE(cluster_.waitFor([&] {
      return log().find("job " + jobId + " waits for the end of its deletion") != std::string::npos ||
             log().find("No kubernetes service is created for job " + jobId) != std::string::npos;
   })) << log();
   cluster_.control("POST", "/faults/release");
   ASSERT_TRUE(cluster_.waitFor([&] { return !answer(2).empty(); })) << log();
   EXPECT_EQ(9, test::intField(answer(2), "errorCode")) << json::write(answer(2));
   EXPECT_EQ(Job::Status::Running, status(job));

   // The API server takes Services again.
   cluster_.control("DELETE", "/faults");
   auto publishedPort = [&]() {
      boost::unique_lock<boost::mutex> lock = job->lock();
      return job->exposedPorts[0].publishedPort ? *job->exposedPorts[0].publishedPort : 0;
   };
   ASSERT_TRUE(cluster_.waitFor([&] { return publishedPort() != 0; })) << log();
   json::Value services = cluster_.api("GET", servicesPath + "?" + selector).json();
   const json::Array& items = services.getObject()["items"].getArray();
   ASSERT_EQ(1u, items.size()) << json::write(services);
   EXPECT_EQ(items[0].getObject()["spec"].getObject()["ports"].getArray()[0].getObject()["nodePort"].getInt(),
             publishedPort());
   EXPECT_EQ(std::string::npos, log().find("No kubernetes service is created for job " + jobId)) << log();
   cluster_.jobAction(jobId, "finish");
}

TEST_F(ApiClusterTest, AServiceThatLandsAfterItsJobWasRemovedIsRemovedToo)
{
   // The API server holds up the creation of a job's Service until the job has been pruned or
   // killed, whose deletion found no Service to delete. The Service that lands then is removed as
   // well, instead of staying with its node ports for a job that no longer exists.
   struct Case
   {
      const char* name;
      // "prune" the job once it has finished, or "kill" it
      const char* removal;
   };
   const Case cases[] = {{"pruned", "prune"}, {"killed", "kill"}};
   const std::string servicesPath = "/api/v1/namespaces/quarvel/services";
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      startApi(boost::posix_time::seconds(60));
      // The held creation must stay out until it is released.
      api_->setControlTimeout(boost::posix_time::seconds(20));
      ASSERT_FALSE(api_->init());
      communicator_->start();
      cluster_.addFault(R"({"path": ")" + servicesPath +
                        R"(", "match": "exact", "method": "POST", "action": "hold", "count": 1})");
      cluster_.control("POST", "/scripts/next", R"({"hold": "running"})");

      JobPtr job = submitJobWithAPort();
      ASSERT_TRUE(cluster_.waitFor([&] { return status(job) == Job::Status::Running; })) << log();
      const std::string jobId = job->id;
      ASSERT_TRUE(cluster_.waitFor([&] {
         return cluster_.control("GET", "/faults/held").json().getObject()["held"].getInt() == 1;
      })) << log();

      if (std::string(c.removal) == "prune")
      {
         cluster_.jobAction(jobId, "finish");
         ASSERT_TRUE(cluster_.waitFor([&] { return status(job) == Job::Status::Finished; })) << log();
         clockAhead_ = 2 * 3600;
         api_->pruneExpiredJobs();
         ASSERT_TRUE(cluster_.waitFor([&] { return !api_->jobRepository()->getJobById(jobId, "*"); })) << log();
      }
      else
      {
         api_->controlJob(2, 3, job);
         ASSERT_TRUE(cluster_.waitFor([&] { return !answer(2).empty(); })) << log();
         ASSERT_EQ("Job command completed successfully", test::stringField(answer(2), "statusMessage")) << json::write(answer(2));
      }

      cluster_.control("POST", "/faults/release");
      auto services = [&]() {
         json::Value list = cluster_.api("GET", servicesPath + "?labelSelector=job-name=" + jobId).json();
         return list.getObject()["items"].getArray().size();
      };
      // The creation has landed once a Service of the job has been asked for again.
      ASSERT_TRUE(cluster_.waitFor([&] {
         int creations = 0, deletions = 0;
         for (json::Object& request : cluster_.requests(servicesPath))
         {
            creations += request["method"].getString() == "POST";
            deletions += request["method"].getString() == "DELETE";
         }
         return creations == 1 && (deletions > 0 || services() > 0);
      })) << log();
      EXPECT_TRUE(cluster_.waitFor([&] { return services() == 0; })) << log();
      boost::unique_lock<boost::mutex> lock = job->lock();
      EXPECT_FALSE(job->exposedPorts[0].publishedPort);
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
