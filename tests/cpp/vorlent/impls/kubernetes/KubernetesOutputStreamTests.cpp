/*
 * KubernetesOutputStreamTests.cpp
 *
 * A job's output followed from its pod's log on the simulated cluster: records in order, one
 * completion, the failures that end the stream, and cleanup stopping it at once.
 */

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <core/LogCapture.hpp>
#include <core/StringUtils.hpp>
#include <core/json/Json.hpp>

#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/KubernetesOutputStream.hpp>
#include <vorlent/impls/kubernetes/TimestampedLogReader.hpp>

#include "SimClusterProcess.hpp"

// Under ThreadSanitizer: boost::regex (the URL of each request) takes the memory of its match state
// from a cache inside its library, which the sanitizer does not see, so that two requests made on
// two threads at once (a look at a log's end beside the stream's own read) seem to race there.
extern "C" const char* __tsan_default_suppressions()
{
   return "race:boost::re_detail_\n";
}

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

// The mark the output carries where a rotation may have taken text away unread.
const std::string gap =
   "[quarvel: output may be missing here: the cluster rotated the log while it was being read again]\n";

using tests::SimClusterProcess;
using tests::contains;

struct Record
{
   core::json::Object output;
   bool complete;
};

// A clock that the test moves on by hand.
struct TestClock
{
   std::chrono::steady_clock::time_point now()
   {
      std::lock_guard<std::mutex> lock(mutex);
      return std::chrono::steady_clock::time_point() + elapsed;
   }
   void advance(std::chrono::steady_clock::duration by)
   {
      std::lock_guard<std::mutex> lock(mutex);
      elapsed += by;
   }
   std::mutex mutex;
   std::chrono::steady_clock::duration elapsed{std::chrono::hours(1)};
};

// A request of the cluster that has to succeed.
void expectStatus(const tests::HttpReply& reply)
{
   EXPECT_TRUE(reply.status >= 200 && reply.status < 300) << reply.status << " " << reply.body;
}

class OutputStreamTest : public tests::SimClusterTest
{
protected:
   void TearDown() override
   {
      releaseStream();
      SimClusterTest::TearDown();
   }

   // As the back-end base does, a completing record cleans the stream up from inside the
   // callback, that is inside the log's own chunk handler.
   void makeStream(const std::string& jobId)
   {
      boost::shared_ptr<KubernetesOutputStream> stream = boost::make_shared<KubernetesOutputStream>(
         jobId,
         api_,
         [this](core::json::Object& output, bool complete) {
            boost::shared_ptr<KubernetesOutputStream> stream;
            {
               std::lock_guard<std::mutex> lock(mutex_);
               records_.push_back(Record{output, complete});
               stream = stream_;
            }
            if (complete && stream)
               stream->cleanup();
         },
         [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++errors_;
         });
      std::lock_guard<std::mutex> lock(mutex_);
      stream_ = stream;
   }

   // Drops the test's reference (the callbacks read it from other threads).
   void releaseStream()
   {
      boost::shared_ptr<KubernetesOutputStream> stream;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         stream.swap(stream_);
      }
   }

   std::vector<Record> records()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return records_;
   }

   int errors()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return errors_;
   }

   // A job whose pod runs until released, with no output of its own.
   std::string runningJob()
   {
      std::string jobId = cluster_.createJob(R"({"hold": "running", "output": []})");
      EXPECT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      return jobId;
   }

   // A running job whose log goes out a piece a chunk, followed by a new stream that resumes
   // after the delay (and reads the clock when given); returns the job's id once its log is open.
   std::string followedJob(std::chrono::milliseconds resumeDelay = std::chrono::milliseconds(0),
                           const std::shared_ptr<TestClock>& clock = nullptr)
   {
      std::string jobId = cluster_.createJob(R"({"hold": "running", "output": [], "logChunkBytes": 0})");
      EXPECT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      makeStream(jobId);
      stream_->setResumeDelay([resumeDelay](unsigned, std::chrono::milliseconds) { return resumeDelay; });
      if (clock)
         stream_->setClock([clock] { return clock->now(); });
      EXPECT_FALSE(stream_->init());
      EXPECT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
      return jobId;
   }

   // The stream's clock, which each attempt to resume finds a minute on, after the delay given.
   // The stream, begun, follows the job's first pod, which writes "first pod\n"; then the Job may
   // start another pod, whose script has the members `script`.
   void followTheFirstPodThenAllowAnother(const std::string& jobId, const std::string& script)
   {
      ASSERT_FALSE(stream_->init());
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
      addOutput(jobId, "first pod\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "first pod\n"; }));
      expectStatus(cluster_.api("PATCH", "/apis/batch/v1/namespaces/quarvel/jobs/" + jobId,
                                R"({"spec": {"backoffLimit": 1}})", "application/merge-patch+json"));
      expectStatus(cluster_.control("PUT", "/jobs/" + jobId + "/script", "{" + script + "}"));
   }

   std::shared_ptr<TestClock> stepClockEachAttempt(std::chrono::milliseconds delay)
   {
      auto clock = std::make_shared<TestClock>();
      stream_->setClock([clock] { return clock->now(); });
      stream_->setResumeDelay([clock, delay](unsigned, std::chrono::milliseconds) {
         clock->advance(std::chrono::minutes(1));
         return delay;
      });
      return clock;
   }

   // An empty cluster and no records, for the next case of a table.
   void startCase()
   {
      releaseStream();
      cluster_.reset();
      std::lock_guard<std::mutex> lock(mutex_);
      records_.clear();
      errors_ = 0;
   }

   void addOutput(const std::string& jobId, const std::string& text)
   {
      core::json::Object body;
      body["text"] = text;
      cluster_.jobAction(jobId, "output", core::json::write(body));
   }

   // The text of every record but the completing one, joined.
   std::string outputText()
   {
      std::string text;
      for (const Record& record : records())
         if (!record.complete)
            text += record.output["output"].getString();
      return text;
   }

   bool completed()
   {
      std::vector<Record> got = records();
      return !got.empty() && got.back().complete;
   }

   boost::shared_ptr<KubernetesOutputStream> stream_;
   std::mutex mutex_;
   std::vector<Record> records_;
   int errors_ = 0;
};

TEST_F(OutputStreamTest, FollowedOutputArrivesInOrderAsMixedAndCompletesOnce)
{
   std::string jobId = runningJob();
   makeStream(jobId);
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));

   // Each piece becomes one record, lines and all.
   const std::vector<std::string> pieces = {"one\n", "two\nthree\n", "no line end", " - four\n"};
   for (std::size_t i = 0; i < pieces.size(); ++i)
   {
      addOutput(jobId, pieces[i]);
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return records().size() == i + 1; })) << i;
   }
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return records().size() == pieces.size() + 1; }));

   std::vector<Record> got = records();
   for (std::size_t i = 0; i < pieces.size(); ++i)
   {
      SCOPED_TRACE(i);
      EXPECT_FALSE(got[i].complete);
      EXPECT_EQ("mixed", got[i].output["outputType"].getString());
      EXPECT_EQ(pieces[i], got[i].output["output"].getString());
      EXPECT_EQ(i + 1, got[i].output["seqId"].getUInt64());
   }
   const Record& last = got.back();
   EXPECT_TRUE(last.complete);
   EXPECT_FALSE(last.output.contains("outputType"));
   EXPECT_EQ(pieces.size() + 1, last.output["seqId"].getUInt64());

   // Nothing follows the completion.
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 0; }));
   EXPECT_EQ(pieces.size() + 1, records().size());
   EXPECT_EQ(0, errors());
}

TEST_F(OutputStreamTest, OutputWrittenBeforeTheStreamStartsComesFirst)
{
   std::string jobId = cluster_.createJob(R"({"output": ["early\n"], "outputInterval": 0, "runSeconds": 0.1})");
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Succeeded"));

   makeStream(jobId);
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return !records().empty() && records().back().complete; }));

   std::string text;
   for (const Record& record : records())
      if (!record.complete)
         text += record.output["output"].getString();
   EXPECT_EQ("early\n", text);
   EXPECT_EQ(0, errors());
}

TEST_F(OutputStreamTest, FailuresCallTheErrorCallbackOnce)
{
   struct Case
   {
      const char* name;
      std::string script;        // empty: no job at all
      std::string fault;         // a request fault, or empty
      std::string logged;
   };
   const std::vector<Case> cases = {
      {"the job has no pods", "", "", "Cannot get job output for job nosuchjob: job has no pods"},
      {"the pod list is refused", R"({"hold": "running"})",
       R"({"path": "/api/v1/namespaces/quarvel/pods", "match": "exact", "method": "GET",
           "action": "status", "status": 500})",
       "Error retrieving collection at"},
      {"the log is refused while the container waits", R"({"hold": "pending"})", "",
       "watchPodLogs: received non-streaming response"},
      // No read of the log was ever let through: the right to read it is missing.
      {"the first read of the log is forbidden", R"({"hold": "running"})",
       R"({"path": "/api/v1/namespaces/quarvel/pods/", "match": "prefix", "query": "follow",
           "action": "status", "status": 403, "count": 100})",
       "Forbidden"},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      startCase();
      test::logCapture().take();

      std::string jobId = "nosuchjob";
      if (!c.script.empty())
      {
         jobId = cluster_.createJob(c.script);
         ASSERT_TRUE(SimClusterProcess::waitFor([&] { return !cluster_.podPhase(jobId).empty(); }));
      }
      if (!c.fault.empty())
         cluster_.addFault(c.fault);

      makeStream(jobId);
      ASSERT_FALSE(stream_->init());
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return errors() == 1; }));

      std::vector<std::string> entries = test::logCapture().take();
      EXPECT_TRUE(contains(entries, c.logged)) << tests::joined(entries);
      EXPECT_TRUE(records().empty());
   }
}

TEST_F(OutputStreamTest, CleanupClosesARunningLogAtOnce)
{
   std::string jobId = runningJob();
   makeStream(jobId);
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
   addOutput(jobId, "before\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return records().size() == 1; }));

   // The pod keeps running, yet its log closes and the stream object goes.
   stream_->cleanup();
   boost::weak_ptr<KubernetesOutputStream> weakStream = stream_;
   releaseStream();
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return weakStream.expired(); }));
   addOutput(jobId, "after\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 0; }));

   EXPECT_EQ("Running", cluster_.podPhase(jobId));
   EXPECT_EQ(1u, records().size());
   EXPECT_EQ(0, errors());
}

TEST_F(OutputStreamTest, CleanupBeforeThePodsAreKnownStartsNoLog)
{
   std::string jobId = runningJob();
   // The pod list is held until after the cleanup.
   cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods", "match": "exact", "method": "GET",
                         "action": "hold"})");
   makeStream(jobId);
   ASSERT_FALSE(stream_->init());
   stream_->cleanup();
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      return cluster_.control("GET", "/faults/held").json().getObject()["held"].getInt() == 1;
   }));
   cluster_.control("POST", "/faults/release");

   // The pending answer holds the stream; once it has been handled the stream goes.
   boost::weak_ptr<KubernetesOutputStream> weakStream = stream_;
   releaseStream();
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return weakStream.expired(); }));

   EXPECT_TRUE(cluster_.requests("/api/v1/namespaces/quarvel/pods/").empty());
   EXPECT_EQ(0u, cluster_.openStreams("log"));
   EXPECT_TRUE(records().empty());
   EXPECT_EQ(0, errors());
}

// A log that breaks off while the container runs (cut mid-chunk, closed without its last chunk,
// ended cleanly) is asked for again; the bytes already reported are skipped, and the stream
// completes only when the container has ended.
TEST_F(OutputStreamTest, ACutLogIsResumedWithoutLosingOrRepeatingOutput)
{
   for (const char* action : {"abort", "truncate", "drop"})
   {
      SCOPED_TRACE(action);
      startCase();
      std::string jobId = followedJob();

      addOutput(jobId, "one\n");
      addOutput(jobId, "two\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\ntwo\n"; }));
      cluster_.addStreamFault(std::string(R"({"stream": "log", "action": ")") + action + "\"}");
      addOutput(jobId, "three, cut or not\n");
      ASSERT_TRUE(SimClusterProcess::waitFor(
         [&] { return outputText() == "one\ntwo\nthree, cut or not\n"; }));
      addOutput(jobId, "four\n");
      ASSERT_TRUE(SimClusterProcess::waitFor(
         [&] { return outputText() == "one\ntwo\nthree, cut or not\nfour\n"; }));
      EXPECT_FALSE(completed());

      cluster_.jobAction(jobId, "release");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
      EXPECT_EQ("one\ntwo\nthree, cut or not\nfour\n", outputText());
      // the first read, the resumed one, and the last one after the container had ended
      EXPECT_EQ(3u, cluster_.requests("/api/v1/namespaces/quarvel/pods/" +
                                      cluster_.firstPodName(jobId) + "/log").size());
      EXPECT_EQ(0, errors());
      releaseStream();
   }
}

// The kubelet sends its 200 before it reads the log, and writes an error that it meets then into
// the answer as it is (without a stamp or a line feed) and ends it: no output, but a failed read,
// which is logged and resumed; what the container writes later arrives.
TEST_F(OutputStreamTest, TheKubeletsErrorInsideALogAnswerIsNoOutput)
{
   const std::string message =
      "unable to retrieve container logs for containerd://6a2f0c3e9b1d4e5f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b";
   std::string jobId = followedJob();
   test::logCapture().take();
   addOutput(jobId, "one\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\n"; }));
   cluster_.addStreamFault(R"({"stream": "log", "action": "garbage", "text": ")" + message + "\"}");
   cluster_.addStreamFault(R"({"stream": "log", "action": "drop"})");
   const std::string logPath = "/api/v1/namespaces/quarvel/pods/" + cluster_.firstPodName(jobId) + "/log";
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.requests(logPath).size() >= 2; }));
   addOutput(jobId, "two\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText().find("two\n") != std::string::npos; }));
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
   EXPECT_EQ("one\ntwo\n", outputText());
   EXPECT_EQ(0, errors());
   std::vector<std::string> entries = test::logCapture().take();
   EXPECT_TRUE(contains(entries, "the kubelet could not read the log of pod " + cluster_.firstPodName(jobId) + ": " +
                                    message))
      << tests::joined(entries);
}

// A kubelet that answers every read with its own error (the runtime has lost the container) gives
// no log: its answers do not count as the cluster's, and the stream ends with an error once the
// window has passed.
TEST_F(OutputStreamTest, ReadsThatTheKubeletAlwaysFailsEndInAnErrorOnceTheWindowHasPassed)
{
   const std::string message = "unable to retrieve container logs for containerd://0f1e2d3c4b5a6978";
   std::string jobId = runningJob();
   makeStream(jobId);
   // Each attempt finds the clock a minute on: the third one is past the window.
   auto clock = stepClockEachAttempt(std::chrono::milliseconds(1));
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
   addOutput(jobId, "before\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "before\n"; }));

   // This read and every later one end with the kubelet's error.
   const std::string garbage = R"({"stream": "log", "action": "garbage", "text": ")" + message + "\"";
   const std::string drop = R"({"stream": "log", "action": "drop")";
   cluster_.addStreamFault(garbage + R"(, "next": true, "count": 100})");
   cluster_.addStreamFault(drop + R"(, "next": true, "count": 100})");
   test::logCapture().take();
   cluster_.addStreamFault(garbage + "}");
   cluster_.addStreamFault(drop + "}");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return errors() == 1; }));

   std::vector<std::string> entries = test::logCapture().take();
   EXPECT_TRUE(contains(entries, "Could not resume the output of job " + jobId + " for 120 s"))
      << tests::joined(entries);
   EXPECT_EQ(3u, cluster_.requests("/api/v1/namespaces/quarvel/pods/" + cluster_.firstPodName(jobId) + "/log").size());
   EXPECT_EQ("before\n", outputText());
   EXPECT_FALSE(completed());
   cluster_.jobAction(jobId, "release");
}

// A read that stayed open, however quiet, was the cluster answering: the kubelet's error that ends
// it long after is resumed like a cut.
TEST_F(OutputStreamTest, TheKubeletsErrorAfterALongQuietReadIsResumed)
{
   const std::string message = "unable to retrieve container logs for containerd://0f1e2d3c4b5a6978";
   auto clock = std::make_shared<TestClock>();
   std::string jobId = followedJob(std::chrono::milliseconds(0), clock);
   addOutput(jobId, "one\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\n"; }));
   clock->advance(std::chrono::minutes(5));
   cluster_.addStreamFault(R"({"stream": "log", "action": "garbage", "text": ")" + message + "\"}");
   cluster_.addStreamFault(R"({"stream": "log", "action": "drop"})");
   const std::string logPath = "/api/v1/namespaces/quarvel/pods/" + cluster_.firstPodName(jobId) + "/log";
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.requests(logPath).size() >= 2 || errors() > 0; }));
   addOutput(jobId, "two\n");
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed() || errors() > 0; }));
   EXPECT_EQ("one\ntwo\n", outputText());
   EXPECT_EQ(0, errors());
}

// Resumes that get no answer (connections lost before one) or are refused for good (a right
// withdrawn while the job ran) end the stream with an error once the window has passed.
TEST_F(OutputStreamTest, ResumesWithoutAnAnswerEndInAnErrorOnceTheWindowHasPassed)
{
   for (const char* refusal : {R"("action": "reset")", R"("action": "status", "status": 403)"})
   {
      SCOPED_TRACE(refusal);
      startCase();
      std::string jobId = runningJob();
      makeStream(jobId);
      // Each attempt finds the clock a minute on: the third one is past the window.
      auto clock = stepClockEachAttempt(std::chrono::milliseconds(1));
      ASSERT_FALSE(stream_->init());
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
      addOutput(jobId, "before\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "before\n"; }));

      // Every later log request fails so.
      cluster_.addFault(std::string(R"({"path": "/api/v1/namespaces/quarvel/pods/", "match": "prefix",
                                        "query": "follow", "count": 100, )") + refusal + "}");
      test::logCapture().take();
      cluster_.addStreamFault(R"({"stream": "log", "action": "abort"})");
      addOutput(jobId, "lost for now\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return errors() == 1; }));

      std::vector<std::string> entries = test::logCapture().take();
      EXPECT_TRUE(contains(entries, "Could not resume the output of job " + jobId + " for 120 s"))
         << tests::joined(entries);
      EXPECT_EQ(3u, cluster_.requests("/api/v1/namespaces/quarvel/pods/" + cluster_.firstPodName(jobId) +
                                      "/log").size());
      EXPECT_EQ("before\n", outputText());
      EXPECT_FALSE(completed());
      cluster_.jobAction(jobId, "release");
   }
}

// A stream that ends with an error still hands on what the reader held back: here the end of a
// line that could have begun a stamp ("2"), which the log read no more cannot tell otherwise.
TEST_F(OutputStreamTest, AStreamThatEndsWithAnErrorHandsOnTheTextHeldBack)
{
   std::string jobId = runningJob();
   makeStream(jobId);
   // Each attempt finds the clock a minute on: the third one is past the window.
   auto clock = stepClockEachAttempt(std::chrono::milliseconds(1));
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
   addOutput(jobId, "before\nstep 2");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "before\nstep "; }));

   cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods/", "match": "prefix",
                         "query": "follow", "count": 100, "action": "reset"})");
   cluster_.addStreamFault(R"({"stream": "log", "action": "abort"})");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return errors() == 1; }));
   EXPECT_EQ("before\nstep 2", outputText());
   EXPECT_FALSE(completed());
   cluster_.jobAction(jobId, "release");
}

// A followed log that stays open is the server answering, however quiet it is: when it ends after
// longer than the window (an API server's restart, a proxy's idle time-out of minutes), the
// resume, and a refusal of the resume or of the pod list that follows the end, are tried again,
// and what the job writes later arrives.
TEST_F(OutputStreamTest, ALogThatStayedOpenLongerThanTheWindowIsResumed)
{
   struct Case
   {
      const char* name;
      const char* end;     // the stream fault that ends the quiet read
      std::string refusal; // a request fault that follows it, or empty
   };
   const std::vector<Case> cases = {
      {"a cut", "abort", ""},
      {"a cut whose resume is refused once", "abort",
       R"({"path": "/api/v1/namespaces/quarvel/pods/", "match": "prefix", "query": "follow",
           "action": "status", "status": 503})"},
      // an API server's restart: its roles are not loaded yet when the resume comes
      {"a cut whose resume is forbidden twice", "abort",
       R"({"path": "/api/v1/namespaces/quarvel/pods/", "match": "prefix", "query": "follow",
           "action": "status", "status": 403, "count": 2})"},
      {"a clean end whose pod list is refused once", "drop",
       R"({"path": "/api/v1/namespaces/quarvel/pods", "match": "exact", "method": "GET",
           "action": "status", "status": 503})"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      startCase();
      auto clock = std::make_shared<TestClock>();
      std::string jobId = followedJob(std::chrono::milliseconds(0), clock);
      addOutput(jobId, "before\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "before\n"; }));

      clock->advance(KubernetesOutputStream::ResumeWindow + std::chrono::seconds(10));
      if (!c.refusal.empty())
         cluster_.addFault(c.refusal);
      cluster_.addStreamFault(std::string(R"({"stream": "log", "action": ")") + c.end + "\"}");
      addOutput(jobId, "after\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "before\nafter\n" || errors() > 0; }));
      EXPECT_EQ(0, errors());
      EXPECT_EQ("before\nafter\n", outputText());

      cluster_.jobAction(jobId, "release");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed() || errors() > 0; }));
      EXPECT_EQ("before\nafter\n", outputText());
      EXPECT_EQ(0, errors());
      releaseStream();
   }
}

// A read counts as open from when the server accepted it: one that waited long for its answer and
// then ended at once (cleanly or cut) brought nothing, and the next one waits longer each time, as
// after any other failure.
TEST_F(OutputStreamTest, AReadThatEndsAtOnceAfterASlowAnswerIsNoUsefulRead)
{
   for (const char* end : {"drop", "abort"})
   {
      SCOPED_TRACE(end);
      startCase();
      auto clock = std::make_shared<TestClock>();
      std::string jobId = followedJob(std::chrono::milliseconds(0), clock);
      auto attempts = std::make_shared<std::vector<unsigned>>();
      auto attemptsMutex = std::make_shared<std::mutex>();
      stream_->setResumeDelay([attempts, attemptsMutex](unsigned attempt, std::chrono::milliseconds) {
         std::lock_guard<std::mutex> lock(*attemptsMutex);
         attempts->push_back(attempt);
         return std::chrono::milliseconds(1);
      });
      auto seen = [&] {
         std::lock_guard<std::mutex> lock(*attemptsMutex);
         return *attempts;
      };

      // The next three reads are answered two seconds on, and end as soon as they have begun.
      cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods/", "match": "prefix", "query": "follow",
                            "action": "hold", "count": 3})");
      cluster_.addStreamFault(std::string(R"({"stream": "log", "next": true, "count": 3, "action": ")") + end +
                              "\"}");
      cluster_.addStreamFault(std::string(R"({"stream": "log", "action": ")") + end + "\"}");
      for (int i = 0; i < 3; ++i)
      {
         ASSERT_TRUE(SimClusterProcess::waitFor([&] {
            return cluster_.control("GET", "/faults/held").json().getObject()["held"].getInt() == 1;
         })) << i;
         clock->advance(std::chrono::seconds(2));
         expectStatus(cluster_.control("POST", "/faults/release"));
      }
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return seen().size() == 4; }));
      EXPECT_EQ((std::vector<unsigned>{0, 1, 2, 3}), seen());

      // The fifth read stays open.
      addOutput(jobId, "still here\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "still here\n"; }));
      cluster_.jobAction(jobId, "release");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
      EXPECT_EQ(0, errors());
      releaseStream();
   }
}

// The followed pod is deleted and the Job controller's replacement takes minutes to start: its
// container is being created (an image pull on a new node, a quota), or no node has taken it yet
// (a full cluster, after a drain or an eviction: a pod without a node has no log, and the API
// server answers its reads with 204 No Content and no body). The cluster answers all along (the
// Job, its pods, the refusals or empty answers of the new pod's log), so the stream waits for the
// new pod however long that takes, past the window, and goes on with its output once it runs.
TEST_F(OutputStreamTest, AReplacementPodThatIsSlowToStartIsWaitedFor)
{
   struct Case
   {
      const char* name;
      const char* hold;     // the script key that keeps the new pod from running
      const char* release;  // the action that lets it run
   };
   const Case cases[] = {
      {"its container is being created", R"("hold": "pending")", "release"},
      {"no node has taken it yet", R"("bindDelay": "hold")", "bind"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      startCase();
      const std::string script = R"("runSeconds": 3600, "output": [], "logChunkBytes": 0)";
      std::string jobId = cluster_.createJob("{" + script + "}");
      ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      makeStream(jobId);
      // Each attempt finds the clock a minute on.
      auto clock = stepClockEachAttempt(std::chrono::milliseconds(10));
      // The Job may start another pod, and that one waits until let run.
      ASSERT_NO_FATAL_FAILURE(followTheFirstPodThenAllowAnother(jobId, std::string(c.hold) + ", " + script));
      const std::string firstPod = cluster_.firstPodName(jobId);
      expectStatus(cluster_.api("DELETE", "/api/v1/namespaces/quarvel/pods/" + firstPod + "?gracePeriodSeconds=0"));
      std::string secondPod;
      ASSERT_TRUE(SimClusterProcess::waitFor([&] {
         secondPod = cluster_.firstPodName(jobId);
         return !secondPod.empty() && secondPod != firstPod;
      }));

      // Long past the window, the stream still asks for the new pod's log.
      const std::string logPath = "/api/v1/namespaces/quarvel/pods/" + secondPod + "/log";
      ASSERT_TRUE(SimClusterProcess::waitFor([&] {
         return cluster_.requests(logPath).size() >= 6 || errors() > 0;
      }));
      EXPECT_EQ(0, errors());
      const auto waited = clock->now().time_since_epoch() - std::chrono::hours(1);
      EXPECT_GT(std::chrono::duration_cast<std::chrono::seconds>(waited).count(),
                2 * KubernetesOutputStream::ResumeWindow.count());

      cluster_.jobAction(jobId, c.release);
      ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      addOutput(jobId, "second pod\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] {
         return outputText() == "first pod\nsecond pod\n" || errors() > 0;
      })) << outputText();
      cluster_.jobAction(jobId, "finish", R"({"exitCode": 0})");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed() || errors() > 0; }));
      EXPECT_EQ("first pod\nsecond pod\n", outputText());
      EXPECT_EQ(0, errors());
   }
}

// A proxy that cuts every log that has been quiet for a while: the cuts of accepted reads are no
// failures, however many there are.
TEST_F(OutputStreamTest, AnIdleProxysCutsDoNotEndAQuietJobsOutput)
{
   std::string jobId = runningJob();
   makeStream(jobId);
   stream_->setResumeDelay([](unsigned, std::chrono::milliseconds) { return std::chrono::milliseconds(0); });
   expectStatus(cluster_.control("PUT", "/streams/idlecut", R"({"stream": "log", "seconds": 0.05})"));
   ASSERT_FALSE(stream_->init());

   const std::string logPath = "/api/v1/namespaces/quarvel/pods/" + cluster_.firstPodName(jobId) + "/log";
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.requests(logPath).size() >= 15; }));
   EXPECT_EQ(0, errors());
   addOutput(jobId, "still here\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "still here\n"; }));
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
   EXPECT_EQ("still here\n", outputText());
   EXPECT_EQ(0, errors());
}

// A log resumed after a refusal that a busy or restarting server gives for a while: each is
// tried again after the delay it asks for, and nothing is lost. A restarted API server refuses
// requests with 401 or 403 until it has loaded its tokens and roles: once a read of the log was let
// through, these are of that kind.
TEST_F(OutputStreamTest, TransientRefusalsOfAResumeAreTriedAgain)
{
   std::string jobId = cluster_.createJob(R"({"hold": "running", "output": [], "logChunkBytes": 0})");
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
   makeStream(jobId);
   auto retryAfters = std::make_shared<std::vector<long long>>();
   auto seenMutex = std::make_shared<std::mutex>();
   stream_->setResumeDelay([retryAfters, seenMutex](unsigned, std::chrono::milliseconds retryAfter) {
      std::lock_guard<std::mutex> lock(*seenMutex);
      retryAfters->push_back(retryAfter.count());
      return std::chrono::milliseconds(0);
   });
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));

   std::string expected;
   const std::vector<int> statuses = {429, 500, 502, 503, 504, 401, 403};
   for (int status : statuses)
   {
      SCOPED_TRACE(status);
      cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods/", "match": "prefix", "query": "follow",
                            "action": "status", "retryAfter": 7, "count": 2, "status": )" +
                        std::to_string(status) + "}");
      cluster_.addStreamFault(R"({"stream": "log", "action": "abort"})");
      const std::string line = "after a " + std::to_string(status) + "\n";
      addOutput(jobId, line);
      expected += line;
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == expected; })) << outputText();
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
   }
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
   EXPECT_EQ(expected, outputText());
   EXPECT_EQ(0, errors());
   std::lock_guard<std::mutex> lock(*seenMutex);
   EXPECT_EQ(static_cast<std::ptrdiff_t>(2 * statuses.size()),
             std::count(retryAfters->begin(), retryAfters->end(), 7000))
      << retryAfters->size();
}

// The container writes its last line and ends just after its log ended cleanly (a proxy let go),
// before the pod is looked at: that line is read all the same.
TEST_F(OutputStreamTest, TheRestOfTheLogIsReadOnceTheContainerHasEnded)
{
   std::string jobId = followedJob();
   addOutput(jobId, "first\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "first\n"; }));

   cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods", "match": "exact", "method": "GET",
                         "action": "hold"})");
   cluster_.addStreamFault(R"({"stream": "log", "action": "drop"})");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 0; }));
   addOutput(jobId, "last words\n");
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Succeeded"));
   expectStatus(cluster_.control("POST", "/faults/release"));

   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
   EXPECT_EQ("first\nlast words\n", outputText());
   EXPECT_EQ(0, errors());
}

// The kubelet rotates the container's log file at a size, and a read starts in the current file.
// A cut before, while or after a rotation loses and repeats nothing; where the log was rotated
// while cut off, the output is marked where text may be missing.
TEST_F(OutputStreamTest, ACutLogIsResumedAcrossARotationOfItsFile)
{
   struct Case
   {
      const char* name;
      bool rotateBeforeTheCut;
      bool rotateWhileCut;
      std::string expected;
   };
   const std::vector<Case> cases = {
      {"no rotation", false, false, "one\ntwo\nthree\nfour\nfive\n"},
      {"rotated before the cut", true, false, "one\ntwo\nthree\nfour\nfive\n"},
      {"rotated while cut off", false, true, "one\ntwo\n" + gap + "four\nfive\n"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      startCase();
      std::string jobId = followedJob();

      // A followed log goes on into the new file where that takes the path in the same step.
      addOutput(jobId, "one\n");
      cluster_.jobAction(jobId, "rotate", R"({"rotation": "exchange"})");
      addOutput(jobId, "two\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\ntwo\n"; }));
      if (c.rotateBeforeTheCut)
      {
         cluster_.jobAction(jobId, "rotate", R"({"rotation": "exchange"})");
         addOutput(jobId, "three\n");
         ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\ntwo\nthree\n"; }));
      }

      // The resume waits until the test lets it go.
      cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods/", "match": "prefix", "query": "follow",
                            "action": "hold"})");
      cluster_.addStreamFault(R"({"stream": "log", "action": "abort"})");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] {
         return cluster_.control("GET", "/faults/held").json().getObject()["held"].getInt() == 1;
      }));
      if (!c.rotateBeforeTheCut)
         addOutput(jobId, "three\n");
      if (c.rotateWhileCut)
         cluster_.jobAction(jobId, "rotate");
      addOutput(jobId, "four\n");
      expectStatus(cluster_.control("POST", "/faults/release"));

      addOutput(jobId, "five\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == c.expected; })) << outputText();
      cluster_.jobAction(jobId, "release");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
      EXPECT_EQ(c.expected, outputText());
      EXPECT_EQ(0, errors());
      releaseStream();
   }
}

// A kubelet of 1.26 or later does not stamp the part of a line that goes on in a new file after a
// rotation, so that the reader holds back the new file's first text until it can tell whether it
// is the rest of the last line handed on. A progress line that then goes quiet is not held longer
// than a few seconds.
TEST_F(OutputStreamTest, TextHeldBackAfterARotationArrivesWhileTheLogIsQuiet)
{
   std::string jobId = followedJob();
   addOutput(jobId, "Downloading\r 10%");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "Downloading\r 10%"; }));

   // The resume waits until the test lets it go.
   cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods/", "match": "prefix", "query": "follow",
                         "action": "hold"})");
   cluster_.addStreamFault(R"({"stream": "log", "action": "abort"})");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      return cluster_.control("GET", "/faults/held").json().getObject()["held"].getInt() == 1;
   }));
   cluster_.jobAction(jobId, "rotate");
   addOutput(jobId, "\r 61%");
   expectStatus(cluster_.control("POST", "/faults/release"));

   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "Downloading\r 10%\n" + gap + "\r 61%"; }))
      << outputText();
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
   EXPECT_EQ("Downloading\r 10%\n" + gap + "\r 61%", outputText());
   EXPECT_EQ(0, errors());
}

// Text inside a line that may be the kubelet's error is held back to be told; the read is cut
// before it can be, and the next read begins in a new, empty file and stays quiet. The text is
// handed on within a few seconds all the same (before the mark: its file was rotated away), not
// only when the job writes again or ends.
TEST_F(OutputStreamTest, TextCarriedFromACutReadArrivesWhileTheNextReadIsQuiet)
{
   std::string jobId = followedJob();
   addOutput(jobId, "one\nStep 2 rpc error: code = Unav");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\nStep 2 "; })) << outputText();

   // The resume waits until the test lets it go.
   cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods/", "match": "prefix", "query": "follow",
                         "action": "hold"})");
   cluster_.addStreamFault(R"({"stream": "log", "action": "abort"})");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      return cluster_.control("GET", "/faults/held").json().getObject()["held"].getInt() == 1;
   }));
   cluster_.jobAction(jobId, "rotate");
   expectStatus(cluster_.control("POST", "/faults/release"));

   const std::string expected = "one\nStep 2 rpc error: code = Unav\n" + gap;
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == expected; })) << outputText();
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
   EXPECT_EQ(expected, outputText());
   EXPECT_EQ(0, errors());
}

// The kubelet rotates the log file and the container ends without writing again: the new file is
// empty. A log followed all along and not rotated has shown everything. Otherwise nothing tells
// whether a file went between with more after what was handed on (a followed read may have stayed
// on a renamed file, which a second rotation took away; a cut read lost the old file's end: here
// nothing, or a line), and the output says that text may be missing there.
TEST_F(OutputStreamTest, ALogRotatedAwayAtItsEndIsMarkedWhereTheLastReadFindsNothing)
{
   struct Case
   {
      const char* name;
      bool cut;
      std::string between;
      bool rotate;
      std::string expected;
   };
   // (a followed read that ended with the container may have been left on a renamed file, whatever
   // the rotation: where the last read finds the current file empty, nothing shows that no file
   // went between)
   const std::vector<Case> cases = {
      {"followed all along, not rotated", false, "two\n", false, "one\ntwo\n"},
      {"followed all along, rotated at its end", false, "two\n", true, "one\ntwo\n" + gap},
      {"cut off", true, "", true, "one\n" + gap},
      {"cut off, a line written meanwhile", true, "lost with the old file\n", true, "one\n" + gap},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      startCase();
      std::string jobId = followedJob();
      addOutput(jobId, "one\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\n"; }));

      if (c.cut)
      {
         // The resume waits until the test lets it go.
         cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods/", "match": "prefix", "query": "follow",
                               "action": "hold"})");
         cluster_.addStreamFault(R"({"stream": "log", "action": "abort"})");
         ASSERT_TRUE(SimClusterProcess::waitFor([&] {
            return cluster_.control("GET", "/faults/held").json().getObject()["held"].getInt() == 1;
         }));
      }
      if (!c.between.empty())
         addOutput(jobId, c.between);
      if (!c.cut)
      {
         ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\n" + c.between; }));
      }
      if (c.rotate)
         cluster_.jobAction(jobId, "rotate", R"({"rotation": "exchange"})");
      cluster_.jobAction(jobId, "release");
      ASSERT_TRUE(cluster_.waitForPhase(jobId, "Succeeded"));
      if (c.cut)
         expectStatus(cluster_.control("POST", "/faults/release"));

      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed() || errors() > 0; }));
      EXPECT_EQ(c.expected, outputText());
      EXPECT_EQ(0, errors());
      releaseStream();
   }
}

// The kubelet renames the log file and the runtime opens the new one a moment later: the followed
// read stays on the renamed file, silent while the container writes on. A look at the log's end
// finds the lines that the read does not bring; the read is given the time to bring them, then
// resumed from the new file (which cannot tell whether a whole file was rotated away in between:
// marked). A look that fails (the path between the rename and the runtime's reopen has no file:
// the kubelet's error) is made again later. The resumed read follows the log on, and the job's end
// shows everything once.
TEST_F(OutputStreamTest, AReadLeftOnARenamedFileIsResumedWhileTheJobRuns)
{
   struct Case
   {
      const char* stamps;
      // the last line before the rotation, unfinished, and its end in the new file
      std::string before;
      std::string after;
      // the looks that meet the kubelet's error
      int failedLooks;
   };
   const std::vector<Case> cases = {
      {"lines", "two\n", "three\n", 0},
      {"entries", "two\n", "three\n", 0},
      {"lines", "Downloading", " done\n", 0},
      {"entries", "Downloading", " done\n", 0},
      {"lines", "two\n", "three\n", 2},
      // (a line's first part ending in text that could begin a stamp: "20" of "2026-...")
      {"entries", "line 20", " ends\n", 0},
      {"lines", "line 20", " ends\n", 0},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(std::string(c.stamps) + " " + c.before + " " + std::to_string(c.failedLooks));
      startCase();
      std::string jobId = cluster_.createJob(std::string(R"({"hold": "running", "output": [], "logChunkBytes": 0,
                                                             "kubeletStamps": ")") +
                                             c.stamps + "\"}");
      ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      makeStream(jobId);
      stream_->setQuietLook(std::chrono::milliseconds(30), std::chrono::milliseconds(200), std::chrono::milliseconds(100));
      ASSERT_FALSE(stream_->init());
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
      addOutput(jobId, "one\n" + c.before);
      // (what could still begin a stamp is held back for a while; the rotation comes meanwhile)
      const std::string held = c.before.substr(0, c.before.find(" 20") == std::string::npos ? std::string::npos
                                                                                             : c.before.find(" 20") + 1);
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\n" + held; })) << outputText();

      if (c.failedLooks > 0)
         cluster_.jobAction(jobId, "logerror",
                            R"({"text": "failed to try resolving symlinks in path \"/var/log/pods/quarvel_p/c/0.log\": )"
                            R"(lstat /var/log/pods/quarvel_p/c/0.log: no such file or directory", "reads": )" +
                               std::to_string(c.failedLooks) + "}");
      cluster_.jobAction(jobId, "rotate");
      addOutput(jobId, c.after);
      // (a line cut off by the mark is ended before it)
      const std::string shown = "one\n" + c.before + (c.before.back() == '\n' ? "" : "\n") + gap + c.after;
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == shown; })) << outputText();
      addOutput(jobId, "four\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == shown + "four\n"; })) << outputText();

      cluster_.jobAction(jobId, "release");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
      EXPECT_EQ(shown + "four\n", outputText());
      EXPECT_EQ(0, errors());
      int followed = 0, looks = 0;
      for (core::json::Object& request : cluster_.requests("/api/v1/namespaces/quarvel/pods/"))
      {
         followed += request["query"].getString().find("follow=true") != std::string::npos;
         looks += request["query"].getString().find("tailLines=1") != std::string::npos;
      }
      EXPECT_EQ(2, followed);
      EXPECT_GT(looks, c.failedLooks);
      releaseStream();
   }
}

// A look at the log's end that brings no answer (its connection hangs) is given up and made again:
// the read left on the renamed file is still found and resumed.
TEST_F(OutputStreamTest, ALookThatHangsIsMadeAgain)
{
   std::string jobId = cluster_.createJob(R"({"hold": "running", "output": ["one\n"]})");
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
   const std::string pod = cluster_.firstPodName(jobId);
   cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods/)" + pod +
                     R"(/log", "query": "tailLines=1", "action": "hold", "count": 1})");
   makeStream(jobId);
   stream_->setQuietLook(std::chrono::milliseconds(30), std::chrono::milliseconds(1000), std::chrono::milliseconds(100));
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\n"; }));
   // (the first look hangs)
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.control("GET", "/faults/held").body.find("\"held\": 1") != std::string::npos; }));
   cluster_.jobAction(jobId, "rotate");
   addOutput(jobId, "two\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\n" + gap + "two\n"; })) << outputText();
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
   EXPECT_EQ("one\n" + gap + "two\n", outputText());
   EXPECT_EQ(0, errors());
   releaseStream();
}

// The looks at a log's end of one pod (`query`: "tailLines=1") or its followed reads
// ("follow=true"), with the times the cluster had them.
std::vector<double> readTimes(SimClusterProcess& cluster, const std::string& pod, const char* query)
{
   std::vector<double> times;
   for (core::json::Object& request : cluster.requests("/api/v1/namespaces/quarvel/pods/" + pod + "/log"))
      if (request["query"].getString().find(query) != std::string::npos)
         times.push_back(request["time"].getReal());
   return times;
}

double secondsSince(std::chrono::steady_clock::time_point at)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count();
}

// A job quiet for long (its period grown to the most) writes a burst that rotates its log: output
// brings the period back to the first at once, and the look comes that long after the last piece,
// not when the grown period would have ended; so does the look of the read resumed after it.
TEST_F(OutputStreamTest, OutputBringsTheLooksPeriodBackAtOnce)
{
   std::string jobId = cluster_.createJob(R"({"hold": "running", "output": ["ready\n"], "logChunkBytes": 0})");
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
   const std::string pod = cluster_.firstPodName(jobId);
   makeStream(jobId);
   // (100 ms doubling: after the fifth look, 3 s)
   stream_->setQuietLook(std::chrono::milliseconds(100), std::chrono::milliseconds(3000), std::chrono::milliseconds(100));
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "ready\n"; }));
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return readTimes(cluster_, pod, "tailLines=1").size() >= 5; }));
   // (the fifth look answered)
   const auto fifth = std::chrono::steady_clock::now();
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return secondsSince(fifth) > 0.2; }));

   std::string shown = "ready\n";
   for (const char* line : {"b\n", "c\n"})
   {
      SCOPED_TRACE(line);
      addOutput(jobId, "a burst\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == shown + "a burst\n"; }));
      const std::size_t reads = readTimes(cluster_, pod, "follow=true").size();
      cluster_.jobAction(jobId, "rotate");
      const double written =
         std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      addOutput(jobId, line);
      // The read is resumed after the first period, a look and the time given to deliver: well
      // before the grown period would have ended. (What the reader holds back after the resume is
      // the reader's.)
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return readTimes(cluster_, pod, "follow=true").size() > reads; }));
      EXPECT_LT(readTimes(cluster_, pod, "follow=true")[reads] - written, 1.5);
      shown += "a burst\n" + gap + line;
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == shown; })) << outputText();
   }
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
   EXPECT_EQ(shown, outputText());
   EXPECT_EQ(0, errors());
   releaseStream();
}

// After a rotation the job writes a line that ends like the last text shown (an empty line, "0"
// after "step 10", the same line again) and goes quiet: the look's entry, stamped later than every
// stamp the reads brought, is unread, and the read is resumed while the job runs. So is the end
// of a line handed on in parts that the read brought without its stamp (a kubelet of 1.26 or
// later), which nothing tells from a new file's entry like it where the reader lags the log: the
// read is resumed once for it, its text not shown again, and not at every look.
TEST_F(OutputStreamTest, ALaterEntryThatEndsLikeTheLastTextShownIsUnread)
{
   for (const char* stamps : {"lines", "entries"})
   {
      for (const std::string after : {"\n", "0\n", "10\n", "step 10\n"})
      {
         SCOPED_TRACE(std::string(stamps) + " " + after);
         startCase();
         std::string jobId = cluster_.createJob(std::string(R"({"hold": "running", "output": [], "logChunkBytes": 0,
                                                                "kubeletStamps": ")") +
                                                stamps + "\"}");
         ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
         makeStream(jobId);
         stream_->setQuietLook(std::chrono::milliseconds(30), std::chrono::milliseconds(200), std::chrono::milliseconds(100));
         ASSERT_FALSE(stream_->init());
         ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
         addOutput(jobId, "step 10\n");
         ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "step 10\n"; }));
         cluster_.jobAction(jobId, "rotate");
         addOutput(jobId, after);
         ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "step 10\n" + gap + after; },
                                                std::chrono::seconds(10)))
            << outputText();
         cluster_.jobAction(jobId, "release");
         ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
         EXPECT_EQ("step 10\n" + gap + after, outputText());
         releaseStream();
      }
   }

   // The end of a line handed on unfinished, brought without its stamp: the looks find it, and
   // the read is resumed once for it at most.
   startCase();
   std::string jobId = cluster_.createJob(R"({"hold": "running", "output": [], "logChunkBytes": 0,
                                              "kubeletStamps": "lines"})");
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
   const std::string pod = cluster_.firstPodName(jobId);
   makeStream(jobId);
   stream_->setQuietLook(std::chrono::milliseconds(20), std::chrono::milliseconds(40), std::chrono::milliseconds(20));
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
   addOutput(jobId, "Downloading");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "Downloading"; }));
   addOutput(jobId, " done\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "Downloading done\n"; }));
   // (the look's answer is that end under its own stamp, as the first entry of any read)
   const std::string lookAnswer =
      cluster_.api("GET", "/api/v1/namespaces/quarvel/pods/" + pod + "/log?timestamps=true&tailLines=1").body;
   ASSERT_GT(lookAnswer.size(), 8u);
   EXPECT_EQ(" done\n", lookAnswer.substr(lookAnswer.find(' ') + 1));
   std::int64_t stamp = 0;
   EXPECT_TRUE(TimestampedLogReader::parseTime(lookAnswer.data(), lookAnswer.find(' '), &stamp)) << lookAnswer;
   // (the looks are at the line whole: it came in two pieces)
   const std::size_t looks = readTimes(cluster_, pod, "tailLines=").size();
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return readTimes(cluster_, pod, "tailLines=").size() >= looks + 5; }));
   EXPECT_LE(readTimes(cluster_, pod, "follow=true").size(), 2u);
   EXPECT_EQ("Downloading done\n", outputText());
   EXPECT_EQ(0, errors());
}

// A line longer than the runtime's longest entry, written in one piece, reaches the log as partial
// entries; a kubelet of 1.26 or later stamps only the first as the read brings it, but a look at the
// log's end finds the last one under its own, later stamp. Its text was handed on: the read is
// resumed once at most for it, not at every look while the job stays quiet.
TEST_F(OutputStreamTest, ALongLineInPartialEntriesIsNotResumedForAtEveryLook)
{
   std::string jobId = cluster_.createJob(R"({"hold": "running", "output": [], "logChunkBytes": 0,
                                              "logSplitBytes": 10, "kubeletStamps": "lines"})");
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
   const std::string pod = cluster_.firstPodName(jobId);
   makeStream(jobId);
   stream_->setQuietLook(std::chrono::milliseconds(20), std::chrono::milliseconds(40), std::chrono::milliseconds(20));
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
   const std::string line = "0123456789abcdefghijKLM\n";
   addOutput(jobId, line);
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == line; }));
   const std::size_t looks = readTimes(cluster_, pod, "tailLines=1").size();
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return readTimes(cluster_, pod, "tailLines=1").size() >= looks + 8; }));
   EXPECT_LE(readTimes(cluster_, pod, "follow=true").size(), 2u);
   // (a read left on a renamed file is still found)
   const std::size_t reads = readTimes(cluster_, pod, "follow=true").size();
   cluster_.jobAction(jobId, "rotate");
   addOutput(jobId, "two\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == line + gap + "two\n"; })) << outputText();
   EXPECT_EQ(reads + 1, readTimes(cluster_, pod, "follow=true").size());
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
   EXPECT_EQ(line + gap + "two\n", outputText());
   EXPECT_EQ(0, errors());
   releaseStream();
}

// A line of progress dots, each come in its own piece, its log rotated between two dots: the new
// file's first entry is a dot, as the read's line ends. The look that finds it cannot tell it from
// that line seen in part; the look that can is made at once, and the read is resumed then, not a
// period (grown by the look that told nothing) later.
TEST_F(OutputStreamTest, ANewFilesEntryLikeTheEndOfTheReadsLineIsResumedForAtOnce)
{
   const auto period = std::chrono::milliseconds(3000);
   for (const char* stamps : {"lines", "entries"})
   {
      SCOPED_TRACE(stamps);
      startCase();
      std::string jobId = cluster_.createJob(std::string(R"({"hold": "running", "output": [], "logChunkBytes": 0,
                                                             "kubeletStamps": ")") +
                                             stamps + "\"}");
      ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      const std::string pod = cluster_.firstPodName(jobId);
      makeStream(jobId);
      stream_->setQuietLook(period, 2 * period, std::chrono::milliseconds(100), std::chrono::milliseconds(100));
      ASSERT_FALSE(stream_->init());
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
      std::string shown = "ready\n";
      addOutput(jobId, shown);
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == shown; }));
      for (int i = 0; i < 3; ++i)
      {
         addOutput(jobId, ".");
         shown += ".";
         ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == shown; })) << outputText();
      }
      // (the sooner looks of the silence find the line whole; the period's look comes next)
      const std::size_t looks = readTimes(cluster_, pod, "tailLines=").size();
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return readTimes(cluster_, pod, "tailLines=").size() >= looks + 2; }));
      cluster_.jobAction(jobId, "rotate");
      const std::size_t looksBefore = readTimes(cluster_, pod, "tailLines=").size();
      const std::size_t readsBefore = readTimes(cluster_, pod, "follow=true").size();
      addOutput(jobId, ".");
      shown += "\n" + gap + ".";
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == shown; }, std::chrono::seconds(30)))
         << outputText();
      const std::vector<double> lookTimes = readTimes(cluster_, pod, "tailLines=");
      const std::vector<double> readTimesAfter = readTimes(cluster_, pod, "follow=true");
      ASSERT_GT(lookTimes.size(), looksBefore);
      ASSERT_EQ(readsBefore + 1, readTimesAfter.size());
      const double found = lookTimes[looksBefore];
      const double resumed = readTimesAfter.back();
      std::printf("[ dots ] %s: resumed %.2f s after the first look at the new file (period %.1f s)\n", stamps,
                  resumed - found, period.count() / 1000.0);
      EXPECT_LT(resumed - found, period.count() / 1000.0);
      cluster_.jobAction(jobId, "release");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
      EXPECT_EQ(shown, outputText());
      EXPECT_EQ(0, errors());
      releaseStream();
   }
}

// A progress line written a byte at a time, a few periods of the look apart (a byte every 8 s,
// scaled: the first period 100 ms, a byte every 160 ms or so), read from a kubelet of 1.26 or later,
// which stamps only the line's first entry as the read brings it: each look shows the line whole,
// as the read has it, and no piece costs a resume; the looks come about once a byte. A rotation
// inside the line still has the read resumed from the new file, whose first entry is marked.
TEST_F(OutputStreamTest, AProgressLineWrittenAByteAtATimeCostsNoResumes)
{
   for (const char* stamps : {"lines", "entries"})
   {
      SCOPED_TRACE(stamps);
      startCase();
      std::string jobId = cluster_.createJob(std::string(R"({"hold": "running", "output": [], "logChunkBytes": 0,
                                                             "kubeletStamps": ")") +
                                             stamps + "\"}");
      ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      const std::string pod = cluster_.firstPodName(jobId);
      makeStream(jobId);
      stream_->setQuietLook(std::chrono::milliseconds(100), std::chrono::milliseconds(2000), std::chrono::milliseconds(25));
      ASSERT_FALSE(stream_->init());
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
      addOutput(jobId, "ready\nDownloading [");
      std::string shown = "ready\nDownloading [";
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == shown; }));
      const std::size_t looksBefore = readTimes(cluster_, pod, "tailLines=").size();
      const int writes = 12;
      const auto began = std::chrono::steady_clock::now();
      for (int i = 0; i < writes; ++i)
      {
         addOutput(jobId, "#");
         shown += "#";
         ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == shown; })) << outputText();
         // (the byte's look comes after the first period: a byte every two periods)
         const auto written = std::chrono::steady_clock::now();
         ASSERT_TRUE(SimClusterProcess::waitFor([&] { return secondsSince(written) > 0.15; }));
      }
      const double seconds = secondsSince(began);
      const std::size_t looks = readTimes(cluster_, pod, "tailLines=").size() - looksBefore;
      const std::size_t resumes = readTimes(cluster_, pod, "follow=true").size() - 1;
      // (scaled: a period of 100 ms stands for one of 5 s)
      const double minutes = seconds * 50 / 60;
      std::printf("[ progress ] %s: %d bytes, one every 8 s (scaled): %zu looks, %zu resumes; %.1f looks and "
                  "%.1f resumes a minute\n",
                  stamps, writes, looks, resumes, looks / minutes, resumes / minutes);
      EXPECT_EQ(0u, resumes);
      EXPECT_GE(looks, 1u);
      EXPECT_LE(looks, static_cast<std::size_t>(2 * writes));

      // A rotation inside the line: the read left on the renamed file is found and resumed once.
      cluster_.jobAction(jobId, "rotate");
      addOutput(jobId, "#");
      shown += "\n" + gap + "#";
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == shown; })) << outputText();
      EXPECT_EQ(2u, readTimes(cluster_, pod, "follow=true").size());
      addOutput(jobId, "]\n");
      shown += "]\n";
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == shown; })) << outputText();
      cluster_.jobAction(jobId, "release");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
      EXPECT_EQ(shown, outputText());
      EXPECT_EQ(0, errors());
      releaseStream();
   }
}

// The same progress line, its beginning written before the output is read: the read brings that
// beginning, many entries, in one piece, and each byte after it in a piece of its own, so that the
// line came in fewer pieces than it has entries. Each look still shows the line whole as the read
// has it: a resume at most while the read has brought only its first piece, none at the bytes after.
TEST_F(OutputStreamTest, AProgressLineBegunBeforeTheReadCostsNoResumeAtEveryByte)
{
   for (const char* stamps : {"lines", "entries"})
   {
      SCOPED_TRACE(stamps);
      startCase();
      std::string jobId = cluster_.createJob(std::string(R"({"hold": "running", "output": [], "logChunkBytes": 0,
                                                             "kubeletStamps": ")") +
                                             stamps + "\"}");
      ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      const std::string pod = cluster_.firstPodName(jobId);
      std::string shown = "Downloading [";
      addOutput(jobId, shown);
      for (int i = 0; i < 5; ++i)
      {
         addOutput(jobId, "#");
         shown += "#";
      }
      makeStream(jobId);
      stream_->setQuietLook(std::chrono::milliseconds(100), std::chrono::milliseconds(2000), std::chrono::milliseconds(25));
      ASSERT_FALSE(stream_->init());
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == shown; })) << outputText();
      const std::size_t looksBefore = readTimes(cluster_, pod, "tailLines=").size();
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return readTimes(cluster_, pod, "tailLines=").size() >= looksBefore + 2; }));
      const std::size_t readsBefore = readTimes(cluster_, pod, "follow=true").size();
      EXPECT_LE(readsBefore, 2u);
      const int writes = 8;
      for (int i = 0; i < writes; ++i)
      {
         const std::size_t looks = readTimes(cluster_, pod, "tailLines=").size();
         addOutput(jobId, "#");
         shown += "#";
         ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText().size() >= shown.size(); })) << outputText();
         // (the byte's look, and the time to deliver what it found)
         ASSERT_TRUE(SimClusterProcess::waitFor([&] { return readTimes(cluster_, pod, "tailLines=").size() >= looks + 1; }));
         const auto looked = std::chrono::steady_clock::now();
         ASSERT_TRUE(SimClusterProcess::waitFor([&] { return secondsSince(looked) > 0.1; }));
      }
      const std::size_t resumes = readTimes(cluster_, pod, "follow=true").size() - readsBefore;
      EXPECT_EQ(0u, resumes);
      addOutput(jobId, "]\n");
      shown += "]\n";
      cluster_.jobAction(jobId, "release");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
      EXPECT_EQ(std::string::npos, outputText().find(gap)) << outputText();
      EXPECT_EQ(0, errors());
      releaseStream();
   }
}

// A job writes a hundred lines of 4,000 bytes at once and goes quiet: the read brought the last one
// in pieces (the API server's), so that the look asks for that line whole, since the second of its
// stamp. Its answer is bounded by about the line (the request's limitBytes: the line and a runtime
// entry more), however many lines of that second the file holds (the count of entries once was the
// line's bytes, 4,000: the whole hundred, 403,100 bytes); the line still counts as brought (no
// resume while the job stays quiet), and a rotation after it still has the read resumed.
TEST_F(OutputStreamTest, AWholeLineLookCostsAboutTheLineWhateverTheFileHolds)
{
   for (const char* stamps : {"lines", "entries"})
   {
      SCOPED_TRACE(stamps);
      startCase();
      std::string jobId = cluster_.createJob(std::string(R"({"hold": "running", "output": [], "logChunkBytes": 3000,
                                                             "kubeletStamps": ")") +
                                             stamps + "\"}");
      ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      const std::string pod = cluster_.firstPodName(jobId);
      makeStream(jobId);
      stream_->setQuietLook(std::chrono::milliseconds(100), std::chrono::milliseconds(400), std::chrono::milliseconds(25));
      ASSERT_FALSE(stream_->init());
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
      std::string lines;
      for (int i = 0; i < 100; ++i)
      {
         std::string line = "line " + std::to_string(i) + " ";
         line.resize(3999, 'x');
         lines += line + "\n";
      }
      addOutput(jobId, lines);
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == lines; }));
      const std::string logPath = "/api/v1/namespaces/quarvel/pods/" + pod + "/log";
      // (a look asked for before the read had the last line whole looked at a part of it)
      const std::size_t asked = cluster_.requests(logPath).size();

      // The looks at the line whole, asked for since the read has it, that have been answered:
      // their queries and the sizes of their answers.
      const auto looks = [&] {
         std::vector<std::pair<std::string, std::int64_t>> answered;
         std::vector<core::json::Object> requests = cluster_.requests(logPath);
         for (std::size_t i = asked; i < requests.size(); ++i)
         {
            core::json::Object& request = requests[i];
            const std::string query = request["query"].getString();
            if (query.find("tailLines=") != std::string::npos && query.find("sinceTime=") != std::string::npos &&
                request.contains("sent"))
               answered.emplace_back(query, request["sent"].getInt64());
         }
         return answered;
      };
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return looks().size() >= 2; }));
      // (a stamped line: the kubelet's stamp, a space, 4,000 bytes)
      const std::int64_t lineBytes = 31 + 4000;
      const std::int64_t bound = lineBytes + 16384 + 256;
      for (const auto& look : looks())
      {
         std::printf("[ look ] %s: %s: answer %lld bytes; bound %lld (the line, %lld, and a runtime entry more)\n",
                     stamps, look.first.c_str(), static_cast<long long>(look.second), static_cast<long long>(bound),
                     static_cast<long long>(lineBytes));
         EXPECT_NE(std::string::npos, look.first.find("limitBytes=" + std::to_string(bound))) << look.first;
         EXPECT_GE(look.second, lineBytes);
         EXPECT_LE(look.second, bound);
      }
      EXPECT_EQ(1u, readTimes(cluster_, pod, "follow=true").size());

      // (a read left on a renamed file is still found)
      cluster_.jobAction(jobId, "rotate");
      addOutput(jobId, "two\n");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == lines + gap + "two\n"; })) << outputText();
      EXPECT_EQ(2u, readTimes(cluster_, pod, "follow=true").size());
      cluster_.jobAction(jobId, "release");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
      EXPECT_EQ(lines + gap + "two\n", outputText());
      EXPECT_EQ(0, errors());
      releaseStream();
   }
}

// What the read keeps of its last line, across lines longer than it keeps, brought in pieces of
// every size about what it keeps (so that what it no longer keeps is let go of at times, and a piece
// alone can be all of it): while the job stays quiet after the long line, each look at its last
// entry finds it brought (no resume); the short line after it, written in two parts, is looked at
// whole, and the look's byte limit shows that exactly that line was kept, stamps and all.
TEST_F(OutputStreamTest, TheKeptEndOfALongLineStaysTheReadsEndWhateverItsPieces)
{
   struct Case
   {
      std::size_t lineBytes;
      int chunkBytes;
   };
   // (16,640: what is kept; a stamp is 31 bytes)
   for (const Case& c : {Case{60000, 1000}, Case{50000, 16639}, Case{50000, 16640}, Case{50000, 16641},
                         Case{100000, 7001}, Case{16640, 700}})
   {
      SCOPED_TRACE(std::to_string(c.lineBytes) + " bytes in pieces of " + std::to_string(c.chunkBytes));
      startCase();
      std::string jobId = cluster_.createJob(R"({"hold": "running", "output": [], "kubeletStamps": "entries",
                                                 "logChunkBytes": )" +
                                             std::to_string(c.chunkBytes) + "}");
      ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      const std::string pod = cluster_.firstPodName(jobId);
      makeStream(jobId);
      stream_->setQuietLook(std::chrono::milliseconds(30), std::chrono::milliseconds(60), std::chrono::milliseconds(25));
      ASSERT_FALSE(stream_->init());
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
      std::string longLine;
      for (std::size_t i = 0; longLine.size() < c.lineBytes; ++i)
         longLine += std::to_string(i) + ",";
      longLine.resize(c.lineBytes);
      longLine += "\n";
      addOutput(jobId, longLine);
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == longLine; }));
      const std::size_t looks = readTimes(cluster_, pod, "tailLines=1").size();
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return readTimes(cluster_, pod, "tailLines=1").size() >= looks + 4; }));
      EXPECT_EQ(1u, readTimes(cluster_, pod, "follow=true").size());

      // (written in two parts: two entries, each with its stamp, and two pieces at least)
      const std::string half(300, 's');
      addOutput(jobId, half);
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == longLine + half; }));
      addOutput(jobId, half + "\n");
      const std::string shortLine = half + half + "\n";
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == longLine + shortLine; }));
      const std::string limit = "limitBytes=" + std::to_string(2 * 31 + shortLine.size() + 16640);
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return readTimes(cluster_, pod, limit.c_str()).size() >= 2; }))
         << "no look at the short line whole";
      EXPECT_EQ(1u, readTimes(cluster_, pod, "follow=true").size());
      cluster_.jobAction(jobId, "release");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
      EXPECT_EQ(longLine + shortLine, outputText());
      EXPECT_EQ(0, errors());
      releaseStream();
   }
}

// One read ends once: an error (a proxy's idle cut) ends the read left on a renamed file just as
// the look's delivery time ends it too. The error's end, let run only once the delivery's end has
// resumed the read, does nothing: no second resume, and the resumed read's number and handle stay
// the current ones, so that the output goes on. (Run under ThreadSanitizer too.)
TEST_F(OutputStreamTest, AReadEndedByAnErrorAndByTheDeliveryTimeEndsOnce)
{
   std::string jobId = cluster_.createJob(R"({"hold": "running", "output": ["one\n"], "logChunkBytes": 0})");
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
   const std::string pod = cluster_.firstPodName(jobId);
   makeStream(jobId);
   stream_->setQuietLook(std::chrono::milliseconds(30), std::chrono::milliseconds(200), std::chrono::milliseconds(200));
   std::mutex endsMutex;
   std::vector<std::string> ends;
   stream_->setReadEndHook([&](const char* end) {
      bool first = false;
      {
         std::lock_guard<std::mutex> lock(endsMutex);
         first = std::string(end) == "error" &&
                 std::count(ends.begin(), ends.end(), std::string("error")) == 0;
         ends.push_back(end);
      }
      // The error waits for the delivery's end to have resumed the read.
      if (first)
         SimClusterProcess::waitFor([&] { return readTimes(cluster_, pod, "follow=true").size() >= 2; },
                                    std::chrono::seconds(10));
   });
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\n"; }));
   cluster_.jobAction(jobId, "rotate");
   addOutput(jobId, "two\n");
   // (the read left on the renamed file is cut)
   cluster_.addStreamFault(R"({"stream": "log", "action": "abort", "pod": ")" + pod + R"("})");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\n" + gap + "two\n"; })) << outputText();
   {
      std::lock_guard<std::mutex> lock(endsMutex);
      ASSERT_EQ(2u, ends.size());
      EXPECT_EQ("error", ends[0]);
      EXPECT_EQ("deliver", ends[1]);
   }
   addOutput(jobId, "three\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "one\n" + gap + "two\nthree\n"; }))
      << outputText();
   EXPECT_EQ(2u, readTimes(cluster_, pod, "follow=true").size());
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
   EXPECT_EQ("one\n" + gap + "two\nthree\n", outputText());
   EXPECT_EQ(0, errors());
   releaseStream();
}

// Looks that fail back off as quiet ones do: the kubelet's error (the path between the rename and
// the reopen has no file) and refusals of the API server; a refusal's Retry-After is honoured.
TEST_F(OutputStreamTest, FailingLooksBackOffAndHonourRetryAfter)
{
   struct Case
   {
      const char* name;
      std::string fault;
      // the least time between the first look and the fourth
      double spanAtLeast;
   };
   // (quiet looks: 50 ms doubling to 800 ms; failing ones the same, or 1 s apart at least)
   const Case cases[] = {
      {"the kubelet's error", "", 0.05 * (2 + 4 + 8)},
      {"429 with Retry-After", R"("action": "status", "status": 429, "retryAfter": 1)", 3.0},
      {"503", R"("action": "status", "status": 503)", 0.05 * (2 + 4 + 8)},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      startCase();
      std::string jobId = cluster_.createJob(R"({"hold": "running", "output": ["ready\n"]})");
      ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      const std::string pod = cluster_.firstPodName(jobId);
      makeStream(jobId);
      stream_->setQuietLook(std::chrono::milliseconds(50), std::chrono::milliseconds(800), std::chrono::milliseconds(50));
      ASSERT_FALSE(stream_->init());
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "ready\n"; }));
      // (the reads after the followed one fail: the looks)
      if (c.fault.empty())
         cluster_.jobAction(jobId, "logerror",
                            R"({"text": "failed to try resolving symlinks in path \"/var/log/pods/quarvel_p/c/0.log\": )"
                            R"(lstat /var/log/pods/quarvel_p/c/0.log: no such file or directory", "reads": 100})");
      else
         cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods/)" + pod + R"(/log", "query": "tailLines=1", )" +
                           c.fault + R"(, "count": 100})");
      const std::size_t before = readTimes(cluster_, pod, "tailLines=1").size();
      ASSERT_TRUE(SimClusterProcess::waitFor(
         [&] { return readTimes(cluster_, pod, "tailLines=1").size() >= before + 4; }, std::chrono::seconds(20)));
      const std::vector<double> times = readTimes(cluster_, pod, "tailLines=1");
      EXPECT_GE(times[before + 3] - times[before], c.spanAtLeast);
      // The read itself goes on.
      EXPECT_EQ(1u, readTimes(cluster_, pod, "follow=true").size());
      EXPECT_EQ(0, errors());
      releaseStream();
   }
}

// A read that is only quiet, or that the read gate holds back, is never ended: the looks at the
// log's end find nothing it has not brought (or are not made), and come less often while it stays
// quiet.
TEST_F(OutputStreamTest, AQuietOrHeldBackReadIsNeverEnded)
{
   std::string quietJob = cluster_.createJob(R"({"hold": "running", "output": ["ready\n"]})");
   std::string heldJob = cluster_.createJob(R"({"hold": "running", "output": ["ready\n"]})");
   ASSERT_TRUE(cluster_.waitForPhase(quietJob, "Running"));
   ASSERT_TRUE(cluster_.waitForPhase(heldJob, "Running"));
   const std::string quietPod = cluster_.firstPodName(quietJob);
   const std::string heldPod = cluster_.firstPodName(heldJob);

   makeStream(quietJob);
   boost::shared_ptr<KubernetesOutputStream> quiet = stream_;
   std::mutex gateMutex;
   bool holding = false;
   std::string gatedText;
   std::vector<boost::function<void()>> held;
   boost::shared_ptr<KubernetesOutputStream> gated = boost::make_shared<KubernetesOutputStream>(
      heldJob,
      api_,
      [&](core::json::Object& output, bool) {
         std::lock_guard<std::mutex> lock(gateMutex);
         gatedText += output["output"].getString();
      },
      [] {},
      [&](const boost::function<void()>& resume) {
         std::lock_guard<std::mutex> lock(gateMutex);
         if (!holding)
            return true;
         held.push_back(resume);
         return false;
      });
   for (const boost::shared_ptr<KubernetesOutputStream>& stream : {quiet, gated})
      stream->setQuietLook(std::chrono::milliseconds(20), std::chrono::milliseconds(80), std::chrono::milliseconds(20));
   ASSERT_FALSE(quiet->init());
   ASSERT_FALSE(gated->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "ready\n"; }));
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      std::lock_guard<std::mutex> lock(gateMutex);
      return gatedText == "ready\n";
   }));
   // The gated read is held back once it has brought the next piece; the log goes on meanwhile.
   {
      std::lock_guard<std::mutex> lock(gateMutex);
      holding = true;
   }
   addOutput(heldJob, "more\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      std::lock_guard<std::mutex> lock(gateMutex);
      return !held.empty();
   }));
   auto reads = [&](const std::string& pod, const char* query) {
      int count = 0;
      for (core::json::Object& request : cluster_.requests("/api/v1/namespaces/quarvel/pods/" + pod + "/log"))
         count += request["query"].getString().find(query) != std::string::npos;
      return count;
   };
   // (the gated read was quiet before: it may have been looked at then)
   addOutput(heldJob, "not read yet\n");
   const int looksBefore = reads(heldPod, "tailLines=1");
   const int quietLooksBefore = reads(quietPod, "tailLines=1");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return reads(quietPod, "tailLines=1") >= quietLooksBefore + 4; }));
   EXPECT_EQ(1, reads(quietPod, "follow=true"));
   EXPECT_EQ(1, reads(heldPod, "follow=true"));
   EXPECT_LE(reads(heldPod, "tailLines=1"), looksBefore + 1);

   // The quiet read brings what comes next.
   addOutput(quietJob, "late\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "ready\nlate\n"; }));
   EXPECT_EQ(1, reads(quietPod, "follow=true"));
   gated->cleanup();
   std::vector<boost::function<void()>> resumes;
   {
      std::lock_guard<std::mutex> lock(gateMutex);
      holding = false;
      resumes.swap(held);
   }
   for (const boost::function<void()>& resume : resumes)
      resume();
   EXPECT_EQ(0, errors());
}

// The running pod is deleted and the Job controller starts another one (an eviction, a drained
// node): the output goes on with the new pod's and completes only when that one ends. The first
// pod's last text, which could have begun a stamp, is not lost with it.
TEST_F(OutputStreamTest, TheOutputOfAReplacedPodGoesOnWithItsReplacement)
{
   std::string jobId = followedJob(std::chrono::milliseconds(20));
   addOutput(jobId, "first pod\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "first pod\n"; }));
   addOutput(jobId, "step 2");

   // A Job that may start another pod.
   expectStatus(cluster_.api("PATCH", "/apis/batch/v1/namespaces/quarvel/jobs/" + jobId,
                             R"({"spec": {"backoffLimit": 1}})", "application/merge-patch+json"));
   const std::string firstPod = cluster_.firstPodName(jobId);
   expectStatus(cluster_.api("DELETE", "/api/v1/namespaces/quarvel/pods/" + firstPod +
                                          "?gracePeriodSeconds=0"));
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      std::string name = cluster_.firstPodName(jobId);
      return !name.empty() && name != firstPod && cluster_.podPhase(jobId) == "Running";
   }));
   addOutput(jobId, "\nsecond pod\n");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText() == "first pod\nstep 2\nsecond pod\n"; }))
      << outputText();
   EXPECT_FALSE(completed());

   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));
   EXPECT_EQ("first pod\nstep 2\nsecond pod\n", outputText());
   EXPECT_EQ(0, errors());
}

// A container whose last output is a line without a line feed that reads like one of the kubelet's
// errors (a program's own report of a failed call) and then ends: the followed read ends cleanly
// at the container's end, and the stream completes with that text; it does not take it for the
// kubelet's error, read the log again and again, and end with an error.
TEST_F(OutputStreamTest, AContainerWhoseLastPartialLineReadsLikeAKubeletErrorCompletes)
{
   std::string jobId = followedJob(std::chrono::milliseconds(1));
   // Each attempt to resume finds the clock a minute on: the third is past the window.
   auto clock = stepClockEachAttempt(std::chrono::milliseconds(1));
   const std::string last = "failed: rpc error: code = Unavailable desc = connection refused";
   addOutput(jobId, "first\n" + last);
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return outputText().compare(0, 6, "first\n") == 0; }));
   cluster_.jobAction(jobId, "finish", R"({"exitCode": 1})");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed() || errors() > 0; }));
   EXPECT_TRUE(completed());
   EXPECT_EQ(0, errors());
   EXPECT_EQ("first\n" + last, outputText());
}

// The replacement waits a while for a node or its image, then runs briefly and ends between two
// looks of the stream, which was already waiting for it: what it wrote is read all the same
// before the output completes.
TEST_F(OutputStreamTest, AReplacementThatStartsAndEndsBetweenTwoLooksIsRead)
{
   const std::string script = R"("runSeconds": 3600, "output": [], "logChunkBytes": 0)";
   std::string jobId = cluster_.createJob("{" + script + "}");
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
   makeStream(jobId);

   // Once the stream has asked for the new pod's log (refused: its container is being created),
   // the new pod runs and ends before the stream looks again.
   std::mutex podMutex;
   std::string secondPod;
   std::atomic<bool> ranBetween{false};
   stream_->setResumeDelay([&](unsigned, std::chrono::milliseconds) {
      std::string pod;
      {
         std::lock_guard<std::mutex> lock(podMutex);
         pod = secondPod;
      }
      if (!pod.empty() && !cluster_.requests("/api/v1/namespaces/quarvel/pods/" + pod + "/log").empty() &&
          !ranBetween.exchange(true))
      {
         cluster_.jobAction(jobId, "release");
         EXPECT_TRUE(cluster_.waitForPhase(jobId, "Running"));
         addOutput(jobId, "second pod\n");
         cluster_.jobAction(jobId, "finish", R"({"exitCode": 0})");
         EXPECT_TRUE(cluster_.waitForPhase(jobId, "Succeeded"));
      }
      return std::chrono::milliseconds(10);
   });
   // A Job that may start another pod, which waits until let run.
   ASSERT_NO_FATAL_FAILURE(followTheFirstPodThenAllowAnother(jobId, R"("hold": "pending", )" + script));
   const std::string firstPod = cluster_.firstPodName(jobId);
   expectStatus(cluster_.api("DELETE", "/api/v1/namespaces/quarvel/pods/" + firstPod + "?gracePeriodSeconds=0"));
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      std::string name = cluster_.firstPodName(jobId);
      std::lock_guard<std::mutex> lock(podMutex);
      secondPod = name != firstPod ? name : std::string();
      return !secondPod.empty();
   }));

   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed() || errors() > 0; }));
   EXPECT_TRUE(ranBetween);
   EXPECT_EQ("first pod\nsecond pod\n", outputText());
   EXPECT_EQ(0, errors());
}

TEST_F(OutputStreamTest, PiecesCutInsideCharactersBecomeWholeRecords)
{
   // The server cuts its pieces at any byte: here every 3 bytes, inside two-, three- and
   // four-byte characters alike.
   const std::string text = "h\xC3\xA9llo \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89!\n";
   std::string jobId = cluster_.createJob(R"({"hold": "running", "output": [], "logChunkBytes": 3})");
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
   makeStream(jobId);
   ASSERT_FALSE(stream_->init());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("log") == 1; }));
   addOutput(jobId, text);
   addOutput(jobId, text);
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return completed(); }));

   std::vector<Record> got = records();
   EXPECT_GT(got.size(), 10u);
   for (const Record& record : got)
   {
      if (record.complete)
         continue;
      const std::string& output = record.output["output"].getString();
      std::string valid;
      core::string_utils::appendValidUtf8(output, &valid);
      EXPECT_EQ(valid, output);
   }
   EXPECT_EQ(text + text, outputText());
   EXPECT_EQ(0, errors());
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
