/*
 * KubernetesApiSimClusterTests.cpp
 *
 * The Kubernetes client against the simulated cluster (tools/simcluster) over HTTPS with its
 * token: Jobs and Services made, read and deleted; the pod watch and a followed log; exec and
 * attach; the token check. One cluster serves the whole suite and is reset before each test.
 */

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <vorlent/impls/Job.hpp>
#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>

#include "vorlent/impls/kubernetes/KubernetesTestServers.hpp"
#include "vorlent/impls/kubernetes/SimClusterProcess.hpp"

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

using core::Error;
using tests::runToCompletion;
using tests::runUntil;
namespace json = core::json;

// Fixture for the suite, which shares one simulator process through the static cluster_. Each test
// gets its own io_context and client, and SetUp resets the cluster first, so the tests do not
// depend on one another's order.
class KubernetesApiSimClusterTest : public ::testing::Test
{
protected:
   static void SetUpTestSuite()
   {
      // The static pointer lets the static control() and every test reach the one shared process;
      // its CA file is added to those the tests trust, for the client's HTTPS connections to it.
      cluster_ = &tests::SimClusterProcess::shared();
      tests::TestCertificates::trustAlso(cluster_->caFile());
   }

   // A call of the control API; the parsed answer, or null when it could not be read.
   static json::Value control(const std::string& method,
                              const std::string& path,
                              const std::string& body = std::string())
   {
      // The reply's status is not checked; only whether the body parses as JSON matters.
      tests::HttpReply reply = cluster_->control(method, path, body);
      json::Value answer;
      // An unreadable answer adds a failure and returns the unset Value, so callers test
      // isObject() or isArray() before reading it.
      if (!json::parse(reply.body, &answer))
         ADD_FAILURE() << "control answer: " << reply.status << " " << reply.body;
      return answer;
   }

   void SetUp() override
   {
      // Reset before the client exists, so that nothing an earlier test made or set is still in
      // the cluster.
      control("POST", "/reset");
      // A fresh client per test, bound to this test's ioContext; initialize() returns an error,
      // and false means success.
      api = boost::make_shared<KubernetesApi>(ioContext, cluster_->httpsUrl(), cluster_->token());
      ASSERT_FALSE(api->initialize());
   }

   // Posts a Job for a job with a container; returns its name.
   std::string createJob(const std::string& stdinText = std::string())
   {
      // The job's fields are turned into a Kubernetes Job object below; the id it returns is used
      // as the Job's name (getJob's answer is compared with it).
      JobPtr job = boost::make_shared<Job>();
      job->name = "sim test";
      job->user = "tester";
      job->container = Container();
      job->container->image = "busybox:1.36";
      job->command = "echo hello";
      job->stdin = stdinText;
      json::Object object;
      // The conversion returns an error, so false means the object was built.
      EXPECT_FALSE(jobToKubernetesJobObject(job, &object));
      // Counts rather than flags: the wait ends on either callback, and then exactly one creation
      // must have been seen.
      int created = 0, failed = 0;
      api->createJob(
         object, [&created](const json::Object&) { ++created; },
         [&failed](const Error& error) {
            ++failed;
            ADD_FAILURE() << error.summary() << " " << error.getProperty("description");
         });
      EXPECT_TRUE(runUntil(ioContext, [&]() { return created + failed > 0; }));
      EXPECT_EQ(1, created);
      return job->id;
   }

   // The name and phase of the job's first pod once it has one in the phase.
   std::string waitForPod(const std::string& jobId, const std::string& phase)
   {
      std::string podName;
      // Up to 200 asks with a 25 ms pause after each empty one, so roughly five seconds plus
      // request time before an empty name is returned.
      for (int attempt = 0; attempt < 200 && podName.empty(); ++attempt)
      {
         bool answered = false;
         api->getJobPods(
            jobId,
            [&](const json::Array& pods) {
               // Each pod in the phase overwrites podName, so of several the last in the answer is
               // kept.
               for (const json::Value& pod : pods)
               {
                  const json::Object& object = pod.getObject();
                  if (object["status"].getObject()["phase"].getString() == phase)
                     podName = object["metadata"].getObject()["name"].getString();
               }
               answered = true;
            },
            [&answered](const Error&) { answered = true; });
         EXPECT_TRUE(runUntil(ioContext, [&answered]() { return answered; }));
         if (podName.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      return podName;
   }

   static tests::SimClusterProcess* cluster_;
   boost::asio::io_context ioContext;
   boost::shared_ptr<KubernetesApi> api;
};

tests::SimClusterProcess* KubernetesApiSimClusterTest::cluster_ = nullptr;

TEST_F(KubernetesApiSimClusterTest, JobsAndServicesAreMadeReadAndDeleted)
{
   // The simulator is told to hold pods running, so waitForPod can find the pod in Running before
   // the job is deleted.
   control("PUT", "/defaults", "{\"hold\":\"running\"}");
   std::string jobId = createJob();

   json::Object job;
   json::Array jobs;
   json::Object noService;
   // Three requests queued on the loop and run together; their error handlers ignore failures,
   // which then show as empty results below.
   api->getJob(jobId, [&](const json::Object& o) { job = o; }, [](const Error&) {});
   api->getJobs([&](const json::Array& a) { jobs = a; }, [](const Error&) {});
   api->getJobService(jobId, [&](const json::Object& o) { noService = o; }, [](const Error&) {});
   ASSERT_TRUE(runToCompletion(ioContext));
   EXPECT_EQ(jobId, job["metadata"].getObject()["name"].getString());
   ASSERT_EQ(1u, jobs.size());
   // With no Service yet, getJobService answers with an empty object and not through its error
   // callback.
   EXPECT_TRUE(noService.empty());

   // A NodePort Service on 8080 that carries and selects the job-name label, so it belongs to the
   // job.
   json::Object service{
      {"apiVersion", json::Value("v1")},
      {"kind", json::Value("Service")},
      {"metadata", json::Object{{"name", json::Value("service-" + jobId)},
                                {"labels", json::Object{{"job-name", json::Value(jobId)}}}}},
      {"spec", json::Object{{"type", json::Value("NodePort")},
                            {"selector", json::Object{{"job-name", json::Value(jobId)}}},
                            {"ports", json::Array{json::Object{{"port", json::Value(8080)},
                                                               {"targetPort", json::Value(8080)},
                                                               {"protocol", json::Value("TCP")}}}}}}};
   int created = 0;
   api->createService(service, [&](const json::Object&) { ++created; },
                      [](const Error& e) { ADD_FAILURE() << e.getProperty("description"); });
   ASSERT_TRUE(runToCompletion(ioContext));
   EXPECT_EQ(1, created);
   ASSERT_FALSE(waitForPod(jobId, "Running").empty());

   // The cluster's own state, read below, confirms that both the Job and its Service are gone.
   int deleted = 0;
   api->fullyDeleteJob(jobId, [&]() { ++deleted; },
                       [](const Error& e) { ADD_FAILURE() << e.getProperty("description"); });
   ASSERT_TRUE(runToCompletion(ioContext));
   EXPECT_EQ(1, deleted);

   json::Value state = control("GET", "/state");
   ASSERT_TRUE(state.isObject());
   EXPECT_TRUE(state.getObject()["jobs"].getArray().empty());
   EXPECT_TRUE(state.getObject()["services"].getArray().empty());

   Error gone;
   // After deletion getJob fails with StatusCode 404, while a second fullyDeleteJob still reports
   // success once.
   api->getJob(jobId, [](const json::Object&) {}, [&](const Error& e) { gone = e; });
   // deleting again counts what is gone as deleted
   int deletedAgain = 0;
   api->fullyDeleteJob(jobId, [&]() { ++deletedAgain; }, [](const Error&) {});
   ASSERT_TRUE(runToCompletion(ioContext));
   EXPECT_EQ("404", gone.getProperty("StatusCode"));
   EXPECT_EQ(1, deletedAgain);
}

TEST_F(KubernetesApiSimClusterTest, WatchLogExecAndAttachReachThePod)
{
   // Pods stay running and write "first line" as their output, with outputInterval setting the
   // pace.
   control("PUT", "/defaults",
           "{\"hold\":\"running\",\"output\":[\"first line\\n\"],\"outputInterval\":0.01}");

   std::vector<json::Object> events;
   std::vector<Error> watchErrors;
   // The watch starts before the job exists, so its events include the pod reaching Running.
   KubernetesApi::StreamHandle watch =
      api->watchPods([&](const json::Object& event) { events.push_back(event); },
                     [&](const Error& error) { watchErrors.push_back(error); });

   std::string jobId = createJob("input text");
   std::string pod = waitForPod(jobId, "Running");
   ASSERT_FALSE(pod.empty());

   // the watch saw the pod run
   ASSERT_TRUE(runUntil(ioContext, [&]() {
      for (const json::Object& event : events)
      {
         const json::Object& object = event["object"].getObject();
         if (object["metadata"].getObject()["name"].getString() == pod &&
             object["status"].getObject()["phase"].getString() == "Running")
            return true;
      }
      return false;
   }));

   std::string log;
   KubernetesApi::StreamHandle logHandle =
      api->watchPodLogs(pod, [&](const std::string& text) { log += text; }, [](const Error&) {});
   ASSERT_TRUE(runUntil(ioContext, [&]() { return log.find("first line") != std::string::npos; }));
   // Resetting the handle ends the followed log once "first line" has been seen.
   logHandle.reset();

   int done = 0;
   std::vector<Error> errors;
   // Both calls run on the same loop; the wait ends when each has answered, by success or error.
   api->execPod(pod, "kill -STOP -1", [&]() { ++done; },
                [&](const Error& e) { errors.push_back(e); });
   api->writeStdinToJob(jobId, "input text", [&]() { ++done; },
                        [&](const Error& e) { errors.push_back(e); });
   ASSERT_TRUE(runUntil(ioContext, [&]() { return done + errors.size() == 2; }));
   EXPECT_EQ(2, done);
   ASSERT_TRUE(errors.empty()) << errors[0].summary() << errors[0].getProperty("description");

   // The handlers have run once the text and the close are queued; the event loop goes on
   // running while the pod is watched, so that they go out (over TLS a write takes several turns
   // of the loop).
   json::Value info;
   // Polls the control API until the pod is paused and has stdin; the result of the wait is not
   // asserted, since the checks below report what was missing.
   runUntil(ioContext, [&]() {
      info = control("GET", "/pods/" + pod);
      return info.isObject() && info.getObject()["paused"].getBool() &&
             !info.getObject()["stdin"].getString().empty();
   });
   ASSERT_TRUE(info.isObject());
   EXPECT_EQ(json::Array{json::Value("kill -STOP -1")}, info.getObject()["exec"].getArray());
   EXPECT_TRUE(info.getObject()["paused"].getBool());
   // The pod's stdin holds the written text with a newline after it.
   EXPECT_EQ("input text\n", info.getObject()["stdin"].getString());

   // Dropping the watch handle closes it without an error, so runToCompletion can end and
   // watchErrors stays empty.
   watch.reset();
   ASSERT_TRUE(runToCompletion(ioContext));
   EXPECT_TRUE(watchErrors.empty());
}

TEST_F(KubernetesApiSimClusterTest, AWatchThatTheServerEndsIsReportedOnce)
{
   std::vector<Error> errors;
   KubernetesApi::StreamHandle watch =
      api->watchPods([](const json::Object&) {}, [&](const Error& error) { errors.push_back(error); });
   // Waits until the simulator lists an open stream (as an array or an object), so the fault below
   // hits a live watch.
   ASSERT_TRUE(runUntil(ioContext, [&]() {
      json::Value streams = control("GET", "/streams");
      return streams.isArray() ? !streams.getArray().empty()
                               : streams.isObject() && !streams.getObject().empty();
   }));
   control("POST", "/streams/fault", "{\"stream\":\"watch\",\"action\":\"drop\"}");
   ASSERT_TRUE(runToCompletion(ioContext));
   ASSERT_EQ(1u, errors.size());
   // A dropped watch reaches the caller through exactly one error, code 104, the same code the
   // stream tests see when a watch's connection closes.
   EXPECT_EQ(104, errors[0].code().value());
}

TEST_F(KubernetesApiSimClusterTest, AWrongTokenIsRefused)
{
   boost::shared_ptr<KubernetesApi> refused =
      boost::make_shared<KubernetesApi>(ioContext, cluster_->httpsUrl(), "not-the-token");
   // initialize() succeeds with a wrong token; the refusal only shows on the first request.
   ASSERT_FALSE(refused->initialize());
   std::vector<Error> errors;
   refused->getJobs([](const json::Array&) {}, [&](const Error& e) { errors.push_back(e); });
   ASSERT_TRUE(runToCompletion(ioContext));
   ASSERT_EQ(1u, errors.size());
   // find() returning 0 checks that the description begins with the collection path and
   // "Unauthorized - ".
   EXPECT_EQ(0u, errors[0].getProperty("description").find(
                    "Error retrieving collection at /apis/batch/v1/namespaces/quarvel/jobs: Unauthorized - "));
}

}  // namespace
}  // namespace kubernetes
}  // namespace impls
}  // namespace vorlent
}  // namespace quarvel
