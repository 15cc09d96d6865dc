/*
 * KubernetesResourceUtilizationStreamTests.cpp
 *
 * CPU and memory texts turned into figures; polling the simulated cluster's metrics through
 * answers of 404, bad metrics objects, refusals of a busy or restarting cluster, the end of the job
 * and cleanup.
 */

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <core/LogCapture.hpp>
#include <core/json/Json.hpp>

#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/KubernetesResourceUtilizationStream.hpp>

#include "SimClusterProcess.hpp"

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

using tests::SimClusterProcess;
using tests::contains;

TEST(KubernetesMetricsRecord, CpuQuantitiesInPercentOfOneCore)
{
   const struct
   {
      const char* cpu;
      double percent;
   } cases[] = {
      {"500m", 50},       {"250m", 25},      {"1", 100},        {"0.5", 50},
      {"2", 200},         {"12345678n", 1.2345678},             {"1500u", 0.15},
      {"1000000000n", 100}, {"0", 0},        {"", 0},           {"abc", 0},
      {"5x", 0},
   };
   for (const auto& c : cases)
   {
      core::json::Object record = KubernetesResourceUtilizationStream::makeMetricsRecord(c.cpu, "1Mi");
      ASSERT_TRUE(record["cpuPercent"].isReal() || record["cpuPercent"].isInteger()) << c.cpu;
      EXPECT_NEAR(c.percent, record["cpuPercent"].getReal(), 1e-9) << c.cpu;
   }
}

TEST(KubernetesMetricsRecord, MemoryInMebibytesOrLeftOutWithAMessage)
{
   const struct
   {
      const char* memory;
      double mebibytes;    // negative: left out
   } cases[] = {
      {"1048576", 1},    {"1024Ki", 1},     {"1Mi", 1},          {"1M", 0.95367431640625},
      {"10240Ki", 10},   {"2Gi", 2048},     {"1K", 1000.0 / 1048576}, {"0", 0},
      {"1Ei", 1099511627776.0},
      {"1ki", -1},       {"1mi", -1},       {"1.5Gi", -1},       {"", -1},
      {"Mi", -1},        {"-1Mi", -1},      {"1Mi ", -1},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.memory);
      test::logCapture().take();
      core::json::Object record = KubernetesResourceUtilizationStream::makeMetricsRecord("1m", c.memory);
      std::vector<std::string> entries = test::logCapture().take();
      EXPECT_TRUE(record.contains("cpuPercent"));
      if (c.mebibytes < 0)
      {
         EXPECT_FALSE(record.contains("virtualMemory"));
         EXPECT_TRUE(contains(entries, std::string("Could not parse Kubernetes memory usage: ") + c.memory));
      }
      else
      {
         ASSERT_TRUE(record.contains("virtualMemory"));
         EXPECT_DOUBLE_EQ(c.mebibytes, record["virtualMemory"].getReal());
         EXPECT_FALSE(contains(entries, "Could not parse"));
      }
   }
}

struct Delivery
{
   std::vector<plugins::StreamSequence> sequences;
   core::json::Object metrics;
   bool complete;
};

class ResourceStreamTest : public tests::SimClusterTest
{
protected:
   void TearDown() override
   {
      stream_.reset();
      SimClusterTest::TearDown();
   }

   // A stream whose polls come after a millisecond per second asked for; the seconds asked for
   // are recorded.
   void makeStream(const std::string& jobId)
   {
      stream_ = boost::make_shared<KubernetesResourceUtilizationStream>(
         jobId,
         42,
         api_,
         [this](const std::vector<plugins::StreamSequence>& sequences,
                core::json::Object& metrics,
                bool complete) {
            std::lock_guard<std::mutex> lock(mutex_);
            deliveries_.push_back(Delivery{sequences, metrics, complete});
         });
      stream_->setPollDelay([this](int seconds) {
         std::lock_guard<std::mutex> lock(mutex_);
         delays_.push_back(seconds);
         return boost::posix_time::milliseconds(seconds);
      });
   }

   std::vector<Delivery> deliveries()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return deliveries_;
   }

   std::vector<int> delays()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return delays_;
   }

   bool completed()
   {
      std::vector<Delivery> got = deliveries();
      return !got.empty() && got.back().complete;
   }

   // A fresh cluster and nothing delivered yet, for the next case of a table.
   void startCase()
   {
      cluster_.reset();
      std::lock_guard<std::mutex> lock(mutex_);
      deliveries_.clear();
      delays_.clear();
   }

   std::string runningJob(const std::string& extraScript = "")
   {
      std::string jobId = cluster_.createJob(R"({"hold": "running", "metricsDelaySeconds": 0)" +
                                             extraScript + "}");
      EXPECT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      return jobId;
   }

   boost::shared_ptr<KubernetesResourceUtilizationStream> stream_;
   std::mutex mutex_;
   std::vector<Delivery> deliveries_;
   std::vector<int> delays_;
};

TEST_F(ResourceStreamTest, PollsThroughNotFoundUntilMetricsArriveThenByTheWindow)
{
   // The metrics server has no figures of the pod yet for the first two polls, however late
   // they come.
   std::string jobId = runningJob(R"(, "cpu": "12345678n", "memory": "10240Ki", "window": "1m30s")");
   cluster_.addFault(R"({"path": "/apis/metrics.k8s.io/", "method": "GET", "action": "status", "status": 404,
                         "count": 2})");

   makeStream(jobId);
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return deliveries().size() >= 2; }));

   std::vector<Delivery> got = deliveries();
   for (std::size_t i = 0; i < 2; ++i)
   {
      SCOPED_TRACE(i);
      EXPECT_FALSE(got[i].complete);
      EXPECT_NEAR(1.2345678, got[i].metrics["cpuPercent"].getReal(), 1e-9);
      EXPECT_DOUBLE_EQ(10.0, got[i].metrics["virtualMemory"].getReal());
      ASSERT_EQ(1u, got[i].sequences.size());
      EXPECT_EQ(42u, got[i].sequences[0].requestId);
      EXPECT_EQ(i + 1, got[i].sequences[0].seqId);
   }

   // Each 404 asked for 10 s, the first record for the window's 90 s.
   std::vector<int> asked = delays();
   ASSERT_GE(asked.size(), 3u);
   EXPECT_EQ((std::vector<int>{10, 10, 90}), std::vector<int>(asked.begin(), asked.begin() + 3));
}

TEST_F(ResourceStreamTest, AWindowOfAnotherFormPollsAfter30Seconds)
{
   std::string jobId = runningJob(R"(, "window": "500ms")");
   makeStream(jobId);
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return !deliveries().empty(); }));
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return !delays().empty(); }));
   EXPECT_EQ(30, delays().front());
}

// Metrics servers report the measured window, with a fraction of a second.
TEST_F(ResourceStreamTest, AMeasuredWindowWithAFractionSetsTheNextPoll)
{
   std::string jobId = runningJob(R"(, "window": "15.021s")");
   makeStream(jobId);
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return !deliveries().empty(); }));
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return !delays().empty(); }));
   EXPECT_EQ(16, delays().front());
}

TEST_F(ResourceStreamTest, TheEndOfTheJobEndsThePollingWithAnEmptyRecord)
{
   std::string jobId = runningJob();
   makeStream(jobId);
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return !deliveries().empty(); }));

   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
   Delivery last = deliveries().back();
   EXPECT_TRUE(last.metrics.empty());

   // No timer is left: the stream goes with its last reference.
   boost::weak_ptr<KubernetesResourceUtilizationStream> weakStream = stream_;
   stream_.reset();
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return weakStream.expired(); }));
   std::size_t polls = cluster_.requests("/api/v1/namespaces/quarvel/pods").size();
   std::this_thread::sleep_for(std::chrono::milliseconds(100));
   EXPECT_EQ(polls, cluster_.requests("/api/v1/namespaces/quarvel/pods").size());
}

TEST_F(ResourceStreamTest, AJobWithoutPodsIsPolledABoundedNumberOfTimes)
{
   makeStream("nosuchjob");
   stream_->setMaxPollsWithoutPods(3);
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));

   EXPECT_EQ(1u, deliveries().size());
   EXPECT_TRUE(deliveries().back().metrics.empty());
   EXPECT_EQ((std::vector<int>{10, 10}), delays());
   EXPECT_EQ(3u, cluster_.requests("/api/v1/namespaces/quarvel/pods").size());
}

TEST_F(ResourceStreamTest, MetricsAnswersThatEndOrContinueThePolling)
{
   struct Case
   {
      const char* name;
      std::string fault;        // the first metrics answer
      bool ends;
   };
   const std::string metricsFault =
      R"({"path": "/apis/metrics.k8s.io/v1beta1/namespaces/quarvel/pods/", "method": "GET",
          "action": "status", )";
   const std::vector<Case> cases = {
      {"no window", metricsFault + R"("status": 200,
         "body": {"containers": [{"name": "c", "usage": {"cpu": "1m", "memory": "1Ki"}}]}})", true},
      {"containers not an array", metricsFault + R"("status": 200,
         "body": {"window": "15s", "containers": {}}})", true},
      {"first container not an object", metricsFault + R"("status": 200,
         "body": {"window": "15s", "containers": ["c"]}})", true},
      {"no memory", metricsFault + R"("status": 200,
         "body": {"window": "15s", "containers": [{"usage": {"cpu": "1m"}}]}})", true},
      {"usage not an object", metricsFault + R"("status": 200,
         "body": {"window": "15s", "containers": [{"usage": "lots"}]}})", true},
      // No poll has been let through yet: the right to read the figures is missing.
      {"metrics forbidden", metricsFault + R"("status": 403})", true},
      {"the pods forbidden", R"({"path": "/api/v1/namespaces/quarvel/pods", "match": "exact",
         "action": "status", "status": 403})", true},
      // A server or proxy busy or restarting: the next poll finds the figures.
      {"a server error", metricsFault + R"("status": 500})", false},
      {"not found yet", metricsFault + R"("status": 404})", false},
      {"no containers yet", metricsFault + R"("status": 200,
         "body": {"window": "15s", "containers": []}})", false},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      startCase();
      std::string jobId = runningJob();
      cluster_.addFault(c.fault);

      makeStream(jobId);
      ASSERT_FALSE(stream_->init());
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return !deliveries().empty(); }));

      Delivery first = deliveries().front();
      if (c.ends)
      {
         EXPECT_TRUE(first.complete);
         EXPECT_TRUE(first.metrics.empty());
         EXPECT_TRUE(delays().empty());
      }
      else
      {
         // The next poll came 10 s (here 10 ms) later and found the real figures.
         EXPECT_FALSE(first.complete);
         EXPECT_TRUE(first.metrics.contains("cpuPercent"));
         ASSERT_FALSE(delays().empty());
         EXPECT_EQ(10, delays().front());
      }
      stream_->cleanup();
      stream_.reset();
   }
}

// An API server's restart, once polls have been answered: connections refused, the metrics API
// not available yet, the plugin's token and roles not loaded yet. Each failed poll is made again
// 10 s later, and the figures go on.
TEST_F(ResourceStreamTest, RefusalsThatARestartGivesArePolledThrough)
{
   std::string jobId = runningJob(R"(, "window": "15s")");
   makeStream(jobId);
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return !deliveries().empty(); }));

   const std::string pods = R"({"path": "/api/v1/namespaces/quarvel/pods", "match": "exact", )";
   const std::string metrics = R"({"path": "/apis/metrics.k8s.io/", )";
   for (const std::string& fault : {pods + R"("action": "reset"})",
                                    pods + R"("action": "status", "status": 403})",
                                    metrics + R"("action": "status", "status": 503})",
                                    metrics + R"("action": "status", "status": 401})",
                                    metrics + R"("action": "status", "status": 403})"})
      cluster_.addFault(fault);
   auto faultsLeft = [&] {
      return cluster_.control("GET", "/faults").json().getObject()["requests"].getArray().size();
   };
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return faultsLeft() == 0 || completed(); }));
   const std::size_t before = deliveries().size();
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return deliveries().size() > before || completed(); }));

   std::vector<Delivery> got = deliveries();
   EXPECT_FALSE(got.back().complete);
   EXPECT_TRUE(got.back().metrics.contains("cpuPercent"));
   // the window after each record, 10 s after each refusal
   std::vector<int> asked = delays();
   EXPECT_EQ(5, std::count(asked.begin(), asked.end(), 10)) << asked.size();
   stream_->cleanup();
}

// Refusals that go on (a right withdrawn, a metrics API gone) end the polling with the final empty
// record once MaxFailedPolls polls in a row have failed.
TEST_F(ResourceStreamTest, RefusalsThatGoOnEndThePolling)
{
   const std::string pods = R"({"path": "/api/v1/namespaces/quarvel/pods", "match": "exact", "count": 100, )";
   const std::string metrics = R"({"path": "/apis/metrics.k8s.io/", "count": 100, )";
   struct Case
   {
      const char* name;
      std::string fault;
   };
   const std::vector<Case> cases = {
      {"pods unreachable", pods + R"("action": "reset"})"},
      {"pods forbidden", pods + R"("action": "status", "status": 403})"},
      {"metrics unavailable", metrics + R"("action": "status", "status": 503})"},
      {"metrics forbidden", metrics + R"("action": "status", "status": 403})"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      startCase();
      std::string jobId = runningJob(R"(, "window": "15s")");
      makeStream(jobId);
      ASSERT_FALSE(stream_->init());
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return !deliveries().empty(); }));
      cluster_.addFault(c.fault);

      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
      EXPECT_TRUE(deliveries().back().metrics.empty());
      // one refusal a poll
      core::json::Value faults = cluster_.control("GET", "/faults").json();
      const core::json::Array& left = faults.getObject()["requests"].getArray();
      ASSERT_EQ(1u, left.size());
      EXPECT_EQ(static_cast<int>(KubernetesResourceUtilizationStream::MaxFailedPolls),
                left[0].getObject()["hits"].getInt());
      stream_->cleanup();
      stream_.reset();
   }
}

TEST_F(ResourceStreamTest, CleanupStopsThePollingAtOnce)
{
   std::string jobId = runningJob();
   // The first metrics answer is held until the cleanup has happened.
   cluster_.addFault(R"({"path": "/apis/metrics.k8s.io/v1beta1/namespaces/quarvel/pods/",
                         "action": "hold"})");
   makeStream(jobId);
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      return cluster_.control("GET", "/faults/held").json().getObject()["held"].getInt() == 1;
   }));
   stream_->cleanup();
   cluster_.control("POST", "/faults/release");

   boost::weak_ptr<KubernetesResourceUtilizationStream> weakStream = stream_;
   stream_.reset();
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return weakStream.expired(); }));

   // The answer was handled after the cleanup: no record and no timer armed.
   EXPECT_TRUE(deliveries().empty());
   EXPECT_TRUE(delays().empty());
}

TEST_F(ResourceStreamTest, CleanupCancelsAPendingPoll)
{
   std::string jobId = runningJob(R"(, "window": "15s")");
   makeStream(jobId);
   // Seventy milliseconds a second: the next poll is due about a second after the first record,
   // long after the cleanup even on a busy machine.
   std::chrono::steady_clock::time_point due;
   stream_->setPollDelay([this, &due](int seconds) {
      std::lock_guard<std::mutex> lock(mutex_);
      delays_.push_back(seconds);
      due = std::chrono::steady_clock::now() + std::chrono::milliseconds(70 * seconds);
      return boost::posix_time::milliseconds(70 * seconds);
   });
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return !delays().empty(); }));
   std::size_t polls = cluster_.requests("/apis/metrics.k8s.io/").size();

   stream_->cleanup();
   // No poll comes when it was due, nor a little later.
   std::chrono::steady_clock::time_point until;
   {
      std::lock_guard<std::mutex> lock(mutex_);
      until = due + std::chrono::milliseconds(300);
   }
   std::this_thread::sleep_until(until);
   EXPECT_EQ(polls, cluster_.requests("/apis/metrics.k8s.io/").size());
   EXPECT_EQ((std::vector<int>{15}), delays());
   EXPECT_EQ(1u, deliveries().size());
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
