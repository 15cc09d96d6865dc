/*
 * Drives ApiBase through the fixture's handlers with JSON requests and checks the responses,
 * reduced by describe to short texts in the order they were sent. The cases cover handler
 * registration and response numbering, the user rules of submission, the filters of job-state
 * queries, status subscriptions with per-request sequence numbers, output streams that follow the
 * job's status, and resource streams shared per job whose deliveries are posted to the event loop
 * and run by runPosted. take returns only what arrived since the previous take, so each check sees
 * just what the steps before it produced.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include "ApiBaseFixture.hpp"

using namespace quarvel;
using namespace quarvel::test;
namespace json = quarvel::core::json;

namespace {

// A short text for a response: "error <code> <message>" for error responses, "state <ids>" for
// job-state answers, "status <id> <status> <sequences>" for status deliveries and
// "output <complete> <record>" for output responses.
std::string describe(const json::Object& r)
{
   // Picks the text by message type, with -1 for errors. For example, "status a Suspended 7:4 9:2"
   // is one delivery about job a that gives request 7 its seqId 4 and request 9 its seqId 2.
   const int type = r.at("messageType").getInt();
   switch (type)
   {
      case -1:
         return "error " + std::to_string(r.at("errorCode").getInt()) + " " + r.at("errorMessage").getString();
      case 2:
      {
         std::string ids = "state";
         for (const json::Value& job : r.at("jobs").getArray())
            ids += " " + job.getObject().at("id").getString();
         return ids;
      }
      case 3:
      {
         std::string text = "status " + r.at("id").getString() + " " + r.at("status").getString();
         for (const json::Value& s : r.at("sequences").getArray())
            text += (boost::format(" %1%:%2%") % s.getObject().at("requestId").getUInt64() %
                     s.getObject().at("seqId").getUInt64()).str();
         return text;
      }
      case 5:
      {
         // For example, "output more seq 1 hello\n" for a record with text, or "output complete
         // seq 2" for a final record without any.
         std::string text = std::string("output ") + (r.at("complete").getBool() ? "complete" : "more") + " seq " +
                            std::to_string(r.at("seqId").getUInt64());
         if (r.contains("output"))
            text += " " + r.at("output").getString();
         return text;
      }
      case 6:
      {
         std::string text = std::string("resources ") + (r.at("complete").getBool() ? "complete" : "more");
         for (const json::Value& s : r.at("sequences").getArray())
            text += (boost::format(" %1%:%2%") % s.getObject().at("requestId").getUInt64() %
                     s.getObject().at("seqId").getUInt64()).str();
         return text;
      }
      // Other response types show only their number.
      default:
         return "type " + std::to_string(type);
   }
}

std::vector<std::string> describe(const std::vector<json::Object>& responses)
{
   std::vector<std::string> texts;
   for (const json::Object& r : responses)
      texts.push_back(describe(r));
   return texts;
}

typedef std::vector<std::string> Texts;

class ApiBaseTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      communicator_ = boost::make_shared<RecordingCommunicator>();
      backEnd_ = boost::make_shared<StubBackEnd>(communicator_);
      backEnd_->io = &communicator_->ioService();
      // ASSERT in SetUp stops the test before its body when init fails.
      ASSERT_FALSE(backEnd_->init().isError());
   }

   void send(const std::string& json) { communicator_->dispatch(json); }

   Texts take() { return describe(communicator_->take()); }

   // Runs the resource deliveries that are posted to the event loop.
   void runPosted()
   {
      // After poll or run has run out of work the io_context is stopped, and restart is needed
      // before poll runs anything again. poll runs the handlers that are ready without waiting for
      // more.
      communicator_->ioService().restart();
      communicator_->ioService().poll();
   }

   // Unlike the stress test's helper, an empty user leaves out the "username" key and an empty
   // rest adds nothing.
   static std::string request(int type, uint64_t id, const std::string& user, const std::string& rest)
   {
      std::string json = R"({"messageType":)" + std::to_string(type) + R"(,"requestId":)" + std::to_string(id);
      if (!user.empty())
         json += R"(,"username":")" + user + "\"";
      return json + (rest.empty() ? "" : "," + rest) + "}";
   }

   boost::shared_ptr<RecordingCommunicator> communicator_;
   boost::shared_ptr<StubBackEnd> backEnd_;
};

TEST_F(ApiBaseTest, RegistersEveryHandlerAndNumbersResponsesFromOne)
{
   // One handler for each of the eight request types.
   EXPECT_EQ(communicator_->numHandlers(), 8u);
   backEnd_->addJob("a", "alice", "Running");
   // bob does not own job a, so the answer is "Job not found" and controlJob is never called.
   send(request(5, 11, "bob", R"("jobId":"a","operation":0)"));
   send(request(5, 12, "alice", R"("jobId":"a","operation":7)"));
   // "*" reaches getJobNetwork for any owner's job, while a missing job gets error 3.
   send(request(8, 13, "*", R"("jobId":"a")"));
   send(request(8, 14, "*", R"("jobId":"missing")"));

   std::vector<json::Object> responses = communicator_->responses();
   ASSERT_EQ(responses.size(), 4u);
   // Response ids count up from 1 in sending order, and each response echoes the id of its request
   // (11 to 14).
   for (size_t i = 0; i < responses.size(); ++i)
   {
      EXPECT_EQ(responses[i].at("responseId").getUInt64(), i + 1);
      EXPECT_EQ(responses[i].at("requestId").getUInt64(), 11 + i);
   }
   EXPECT_EQ(describe(responses[0]), "error 3 Job not found");
   EXPECT_EQ(describe(responses[3]), "error 3 Job not found");
   EXPECT_EQ(backEnd_->calls, (Texts{"control a 7", "network a"}));
}

// --- Submission ---

TEST_F(ApiBaseTest, SubmissionUserMatrix)
{
   // One row per submission, with the error expected or the user the job should be submitted as.
   struct Case
   {
      const char* requestUser;  // empty: no "username" key
      const char* jobUser;
      const char* answer;       // the error, or "" when submitted
      const char* submittedAs;
   } cases[] = {
      {"alice", "bob", "", "alice"},
      {"alice", "*", "", "alice"},
      {"*", "bob", "", "bob"},
      {"*", "", "error 2 Username must not be empty", ""},
      {"*", "*", "error 2 Username invalid - wildcard not supported", ""},
      {"", "bob", "error 2 Username must not be empty", ""},
   };
   // Incremented before use, so the first request id is 101.
   uint64_t id = 100;
   for (const Case& c : cases)
   {
      SCOPED_TRACE(std::string(c.requestUser) + " submits a job of " + c.jobUser);
      const size_t before = backEnd_->submitted.size();
      send(request(2, ++id, c.requestUser, R"("job":{"name":"n","exe":"x","user":")" + std::string(c.jobUser) + "\"}"));
      Texts answers = take();
      ASSERT_EQ(answers.size(), 1u);
      // A non-empty answer means an error is expected and nothing should be submitted.
      if (*c.answer)
      {
         EXPECT_EQ(answers[0], c.answer);
         EXPECT_EQ(backEnd_->submitted.size(), before);
      }
      else
      {
         ASSERT_EQ(backEnd_->submitted.size(), before + 1);
         EXPECT_EQ(backEnd_->submitted.back()->user, c.submittedAs);
      }
   }
}

TEST_F(ApiBaseTest, SubmissionOfAnUnreadableJob)
{
   // The first job has no name; the second has a numeric argument, and its error text ends after
   // the colon.
   send(request(2, 1, "alice", R"("job":{"user":"u","exe":"x"})"));
   send(request(2, 2, "alice", R"("job":{"name":"n","user":"u","exe":"x","args":[1]})"));
   EXPECT_EQ(take(), (Texts{"error 2 Invalid job object: no such parameter 'name'", "error 2 Invalid job object: "}));
   EXPECT_TRUE(backEnd_->submitted.empty());
}

TEST_F(ApiBaseTest, SubmissionClearsWhatThePluginOwns)
{
   send(request(2, 1, "alice",
                R"("job":{"name":"n","exe":"x","user":"u","status":"Finished","lastUpdateTime":"2999-01-01T00:00:00",)"
                R"("pid":5,"exitCode":3,"host":"elsewhere"})"));
   ASSERT_EQ(backEnd_->submitted.size(), 1u);
   JobPtr job = backEnd_->submitted[0];
   boost::unique_lock<boost::mutex> lock = job->lock();
   // Status, pid, exit code and host from the submission are dropped; the back end sets Pending
   // itself.
   EXPECT_EQ(job->status, "Pending") << "set by the back end, not taken from the submission";
   EXPECT_FALSE(job->pid);
   EXPECT_FALSE(job->exitCode);
   EXPECT_TRUE(job->host.empty());
   // setStatus takes the job's lock itself, so the lock must be released first.
   lock.unlock();

   // The status of the job follows the cluster from now on.
   backEnd_->setStatus(job, Job::Status::Running);
   lock.lock();
   EXPECT_EQ(job->status, "Running");
}

// --- Job state ---

class JobStateTest : public ApiBaseTest
{
protected:
   void SetUp() override
   {
      ApiBaseTest::SetUp();
      // The jobs are added in the order d, a, c, b, yet the answers list them a b c d. c has no
      // submission time.
      backEnd_->addJob("d", "alice", "Failed", "2020-01-03T00:00:00", {"long"});
      backEnd_->addJob("a", "alice", "Running", "2020-01-01T10:00:00", {"gpu"});
      backEnd_->addJob("c", "alice", "Finished", "", {});
      backEnd_->addJob("b", "bob", "Pending", "2020-01-02T10:00:00", {"gpu", "long"});
   }
};

TEST_F(JobStateTest, FiltersOfTheAllJobsQuery)
{
   struct Case
   {
      const char* user;
      const char* filters;
      const char* answer;
   } cases[] = {
      {"*", "", "state a b c d"},
      {"alice", "", "state a c d"},
      {"bob", "", "state b"},
      {"carol", "", "state"},
      {"*", R"("status":"RUNNING")", "state a"},
      {"*", R"("status":"pending")", "state b"},
      {"*", R"("status":"Runnin")", "state"},
      {"*", R"("startTime":"2020-01-02T00:00:00")", "state b c d"},
      {"*", R"("startTime":"2020-01-01T10:00:00.5")", "state b c d"},
      {"*", R"("endTime":"2020-01-02T10:00:00")", "state a b"},
      {"*", R"("startTime":"2020-01-02T10:00:00","endTime":"2020-01-02T10:00:00")", "state b"},
      {"*", R"("tags":["gpu"])", "state a b"},
      {"*", R"("tags":["long","gpu"])", "state b"},
      {"alice", R"("tags":["long"])", "state d"},
      {"*", R"("tags":["gpu"],"status":"running","endTime":"2020-01-01T10:00:00")", "state a"},
   };
   uint64_t id = 0;
   for (const Case& c : cases)
   {
      SCOPED_TRACE(std::string(c.user) + " " + c.filters);
      // The filters follow the jobId, with a comma only when there are any.
      send(request(3, ++id, c.user, std::string(R"("jobId":"*")") + (*c.filters ? "," : "") + c.filters));
      EXPECT_EQ(take(), (Texts{c.answer}));
   }
}

TEST_F(JobStateTest, OneNamedJobAndErrors)
{
   // A named job ignores the filters; times are checked before the job is looked up.
   send(request(3, 1, "alice", R"("jobId":"a","status":"Pending","tags":["none"],"startTime":"2030-01-01T00:00:00")"));
   send(request(3, 2, "alice", R"("jobId":"b")"));
   send(request(3, 3, "alice", R"("jobId":"missing","startTime":"yesterday")"));
   // Month 13 makes the end time invalid even though the start time is valid.
   send(request(3, 4, "alice", R"("jobId":"*","startTime":"2020-01-01T00:00:00","endTime":"2020-13-01T00:00:00")"));
   EXPECT_EQ(take(), (Texts{"state a", "error 3 Job not found", "error 2 Invalid start time", "error 2 Invalid end time"}));
}

TEST_F(JobStateTest, AnswersWithTheJobsJsonForm)
{
   send(request(3, 1, "*", R"("jobId":"b")"));
   std::vector<json::Object> responses = communicator_->take();
   ASSERT_EQ(responses.size(), 1u);
   JobPtr job = backEnd_->repository()->getJobById("b", "*");
   // The job in the answer is the same JSON as the job's own toJson.
   EXPECT_EQ(text(responses[0].at("jobs").getArray()[0].getObject()), text(job->toJson()));
}

// --- Job status subscriptions ---

TEST_F(JobStateTest, StatusSubscriptionsDeliverInitialStatesAndChanges)
{
   JobPtr a = backEnd_->repository()->getJobById("a", "*");
   JobPtr b = backEnd_->repository()->getJobById("b", "*");

   // The initial deliveries give one status per visible job with a status, and request 7 numbers
   // them 1, 2, 3.
   send(request(4, 7, "alice", R"("jobId":"*","cancel":false)"));
   EXPECT_EQ(take(), (Texts{"status a Running 7:1", "status c Finished 7:2", "status d Failed 7:3"}));

   send(request(4, 8, "bob", R"("jobId":"a","cancel":false)"));
   EXPECT_EQ(take(), (Texts{"error 3 Job not found"}));

   send(request(4, 9, "*", R"("jobId":"a","cancel":false)"));
   EXPECT_EQ(take(), (Texts{"status a Running 9:1"}));

   backEnd_->setStatus(a, Job::Status::Suspended);
   backEnd_->setStatus(b, Job::Status::Running);
   // One change to a is delivered once, listing both of its subscriptions with their next seqIds;
   // the change to b reaches no one.
   EXPECT_EQ(take(), (Texts{"status a Suspended 7:4 9:2"})) << "nobody watches bob's job";

   // Cancellations: only the opener or "*" ends a subscription, and they are not answered.
   send(request(4, 9, "bob", R"("jobId":"a","cancel":true)"));
   send(request(4, 9, "alice", R"("jobId":"a","cancel":true)"));
   send(request(4, 7, "alice", R"("jobId":"a","cancel":true)"));
   send(request(4, 55, "alice", R"("jobId":"a","cancel":true)"));
   backEnd_->setStatus(a, Job::Status::Running);
   EXPECT_EQ(take(), (Texts{"status a Running 7:5 9:3"}));

   // With the user who opened it (or "*") and the same job id, each subscription ends, and no one
   // gets the next change.
   send(request(4, 9, "*", R"("jobId":"a","cancel":true)"));
   send(request(4, 7, "alice", R"("jobId":"*","cancel":true)"));
   backEnd_->setStatus(a, Job::Status::Finished);
   EXPECT_TRUE(take().empty());

   std::vector<json::Object> none = communicator_->responses();
   // The last recorded response is a status delivery, whose top-level requestId is 0.
   EXPECT_EQ(none.back().at("requestId").getUInt64(), 0u) << "status deliveries carry request id 0";
}

TEST_F(JobStateTest, AJobWithoutAStatusYetIsLeftOutUntilItHasOne)
{
   // Its creation in the cluster is under way: no answer or delivery carries an empty status.
   backEnd_->addJob("e", "alice", "", "2020-01-04T00:00:00", {});
   JobPtr e = backEnd_->repository()->getJobById("e", "*");

   send(request(3, 1, "alice", R"("jobId":"*")"));
   send(request(3, 2, "alice", R"("jobId":"e")"));
   send(request(4, 3, "alice", R"("jobId":"*","cancel":false)"));
   send(request(4, 4, "alice", R"("jobId":"e","cancel":false)"));
   // The wildcard subscription leaves e out at first, but its sequence numbers continue (3:4) once
   // e gets a status.
   EXPECT_EQ(take(), (Texts{"state a c d", "error 3 Job not found", "status a Running 3:1", "status c Finished 3:2",
                            "status d Failed 3:3", "error 3 Job not found"}));

   backEnd_->setStatus(e, Job::Status::Pending);
   EXPECT_EQ(take(), (Texts{"status e Pending 3:4"}));
   send(request(3, 5, "alice", R"("jobId":"e")"));
   EXPECT_EQ(take(), (Texts{"state e"}));
}

// --- Job output ---

class OutputTest : public ApiBaseTest
{
protected:
   // Streams in order of creation, read without the lock; at() throws when the stream was never
   // made.
   boost::shared_ptr<StubOutputStream> stream(size_t i) { return backEnd_->outputStreams.at(i); }
};

TEST_F(OutputTest, StartsWhenThePendingJobRunsAndNotAgain)
{
   JobPtr job = backEnd_->addJob("j", "alice", "Pending");
   send(request(6, 1, "alice", R"("jobId":"j","cancel":false)"));
   // A stream for a Pending job is made but not started.
   EXPECT_EQ(stream(0)->inits, 0);

   backEnd_->setStatus(job, Job::Status::Running);
   EXPECT_EQ(stream(0)->inits, 1);
   backEnd_->setStatus(job, Job::Status::Suspended);
   backEnd_->setStatus(job, Job::Status::Running);
   // Going back to Running does not start the stream again.
   EXPECT_EQ(stream(0)->inits, 1);

   stream(0)->reportOutput(ProcessOutputType::Mixed, "hello\n");
   backEnd_->setStatus(job, Job::Status::Finished);
   // Finished calls endStream on the started stream, but the final record only comes from
   // completeStream.
   EXPECT_EQ(stream(0)->ends, 1);
   // A started stream ends through its own source.
   stream(0)->completeStream();
   EXPECT_EQ(take(), (Texts{"output more seq 1 hello\n", "output complete seq 2"}));
   EXPECT_EQ(communicator_->responses()[0].at("requestId").getUInt64(), 1u);
   // The output type is reported as "mixed" for ProcessOutputType::Mixed.
   EXPECT_EQ(communicator_->responses()[0].at("outputType").getString(), "mixed");

   send(request(6, 1, "alice", R"("jobId":"j","cancel":true)"));
   EXPECT_EQ(stream(0)->cleanups, 0) << "the completed stream has left the table";
}

TEST_F(OutputTest, AJobThatFinishesUnseenRunningHasItsOutputRead)
{
   // A short job can go from "Pending" to "Finished" between two status reports: its output is
   // in its log all the same, and is read as for a request made after the job finished.
   JobPtr job = backEnd_->addJob("j", "alice", "Pending");
   send(request(6, 1, "alice", R"("jobId":"j","cancel":false)"));
   backEnd_->setStatus(job, Job::Status::Finished);
   // Finished without Running still starts the stream, once.
   EXPECT_EQ(stream(0)->inits, 1);
   EXPECT_TRUE(take().empty()) << "no final record before the output";

   stream(0)->reportOutput(ProcessOutputType::Mixed, "hello\n");
   stream(0)->completeStream();
   EXPECT_EQ(take(), (Texts{"output more seq 1 hello\n", "output complete seq 2"}));
   send(request(6, 1, "alice", R"("jobId":"j","cancel":true)"));
   EXPECT_EQ(stream(0)->cleanups, 0) << "the completed stream has left the table";

   // A stream that cannot start then ends with the final record alone.
   JobPtr other = backEnd_->addJob("k", "alice", "Pending");
   backEnd_->outputInitFailures = 1;
   send(request(6, 2, "alice", R"("jobId":"k","cancel":false)"));
   backEnd_->setStatus(other, Job::Status::Finished);
   // The failed start sends no error here, only the final record with seq 1.
   EXPECT_EQ(take(), (Texts{"output complete seq 1"}));
}

TEST_F(OutputTest, EveryOtherTerminalStatusEndsAWaitingStream)
{
   // A job killed or failed before it ran has no output to read.
   const char* terminal[] = {Job::Status::Failed, Job::Status::Killed};
   uint64_t id = 0;
   for (const char* status : terminal)
   {
      SCOPED_TRACE(status);
      JobPtr job = backEnd_->addJob(std::string("job-") + status, "alice", "Pending");
      send(request(6, ++id, "alice", R"("jobId":")" + job->id + R"(","cancel":false)"));
      boost::shared_ptr<StubOutputStream> s = backEnd_->outputStreams.back();

      backEnd_->setStatus(job, status);
      EXPECT_EQ(s->inits, 0);
      // The stream is ended without being started.
      EXPECT_EQ(s->ends, 1);
      EXPECT_EQ(take(), (Texts{"output complete seq 1"})) << "the request always gets a final record";

      // The subscription has gone with the stream.
      backEnd_->setStatus(job, Job::Status::Running);
      EXPECT_EQ(s->inits, 0);
      EXPECT_EQ(s->ends, 1);
      EXPECT_TRUE(take().empty());
   }
}

TEST_F(OutputTest, RunningJobStartsAtOnceAndInitFailureStoresNothing)
{
   backEnd_->addJob("j", "alice", "Finished");
   send(request(6, 1, "alice", R"("jobId":"j","cancel":false)"));
   // A Finished job's output is started at once, and a successful start sends nothing.
   EXPECT_EQ(stream(0)->inits, 1);
   EXPECT_TRUE(take().empty());

   backEnd_->outputInitFailures = 1;
   send(request(6, 2, "alice", R"("jobId":"j","cancel":false)"));
   // When a start fails at request time the stream is not kept, so the later cancellation finds
   // nothing to clean up.
   EXPECT_EQ(take(), (Texts{"error 7 The job output could not be found"}));
   send(request(6, 2, "alice", R"("jobId":"j","cancel":true)"));
   EXPECT_EQ(stream(1)->cleanups, 0);
   EXPECT_TRUE(take().empty());

   send(request(6, 3, "bob", R"("jobId":"j","cancel":false)"));
   EXPECT_EQ(take(), (Texts{"error 3 Job not found"}));
   // No stream is made for a job the user cannot see.
   EXPECT_EQ(backEnd_->outputStreams.size(), 2u);
}

TEST_F(OutputTest, InitFailureAtRunningIsRetriedAtTheNextRunning)
{
   JobPtr job = backEnd_->addJob("j", "alice", "Pending");
   backEnd_->outputInitFailures = 1;
   send(request(6, 1, "alice", R"("jobId":"j","cancel":false)"));
   backEnd_->setStatus(job, Job::Status::Running);
   // The failure at Running answers error 7 but keeps the stream waiting for the job's next
   // Running.
   EXPECT_EQ(take(), (Texts{"error 7 The job output could not be found"}));
   backEnd_->setStatus(job, Job::Status::Suspended);
   backEnd_->setStatus(job, Job::Status::Running);
   // The second start succeeds, because failInits has counted down to 0.
   EXPECT_EQ(stream(0)->inits, 2);
   EXPECT_TRUE(take().empty());
}

TEST_F(OutputTest, DuplicateRequestDoesNotStartASecondStream)
{
   backEnd_->addJob("j", "alice", "Running");
   send(request(6, 1, "alice", R"("jobId":"j","cancel":false)"));
   send(request(6, 1, "alice", R"("jobId":"j","cancel":false)"));
   // The back end makes a second stream for the repeated request id, but ApiBase neither starts
   // nor keeps it.
   ASSERT_EQ(backEnd_->outputStreams.size(), 2u);
   EXPECT_EQ(stream(0)->inits, 1);
   EXPECT_EQ(stream(1)->inits, 0) << "a stream that will not be kept is not started";

   send(request(6, 1, "alice", R"("jobId":"j","cancel":true)"));
   EXPECT_EQ(stream(0)->cleanups, 1);
   EXPECT_EQ(stream(1)->cleanups, 0);
}

TEST_F(OutputTest, CancellationBelongsToTheOpener)
{
   backEnd_->addJob("j", "alice", "Running");
   send(request(6, 1, "alice", R"("jobId":"j","cancel":false)"));
   send(request(6, 2, "alice", R"("jobId":"j","cancel":false)"));

   // The wrong user and the wrong job id both leave the stream alone.
   send(request(6, 1, "bob", R"("jobId":"j","cancel":true)"));
   send(request(6, 1, "alice", R"("jobId":"other","cancel":true)"));
   EXPECT_EQ(stream(0)->cleanups, 0);
   send(request(6, 1, "alice", R"("jobId":"j","cancel":true)"));
   // The repeated cancellation finds nothing, so cleanups stays at 1.
   send(request(6, 1, "alice", R"("jobId":"j","cancel":true)"));
   EXPECT_EQ(stream(0)->cleanups, 1);
   send(request(6, 2, "*", R"("jobId":"j","cancel":true)"));
   EXPECT_EQ(stream(1)->cleanups, 1);
   EXPECT_TRUE(take().empty()) << "cancellations are not answered";
}

TEST_F(OutputTest, SourceErrorAnswersAndFreesTheStream)
{
   backEnd_->addJob("j", "alice", "Running");
   send(request(6, 1, "alice", R"("jobId":"j","cancel":false)"));
   stream(0)->fail();
   EXPECT_EQ(take(), (Texts{"error 7 The job output could not be found"}));
   // The source error frees the stream, so the later cancellation cleans nothing a second time.
   EXPECT_EQ(stream(0)->cleanups, 1);
   send(request(6, 1, "alice", R"("jobId":"j","cancel":true)"));
   EXPECT_EQ(stream(0)->cleanups, 1);
}

TEST_F(OutputTest, BackEndThatRefusesAnswersAlone)
{
   backEnd_->addJob("j", "alice", "Running");
   backEnd_->refuseOutput = true;
   send(request(6, 1, "alice", R"("jobId":"j","cancel":false)"));
   // Only the back end's own error is sent, with no output response after it.
   EXPECT_EQ(take(), (Texts{"error 8 refused"}));
}

// --- Job resource utilization ---

class ResourceTest : public ApiBaseTest
{
protected:
   boost::shared_ptr<StubResourceStream> stream(size_t i) { return backEnd_->resourceStreams.at(i); }
   // Sends a fixed metrics record, then runs the posted delivery so that its response is recorded
   // before the next take.
   void report(size_t i, bool complete)
   {
      stream(i)->reportMetrics(object(R"({"cpuPercent":12.5,"virtualMemory":1024})"), complete);
      runPosted();
   }
};

TEST_F(ResourceTest, RequestsShareOneStreamPerJob)
{
   backEnd_->addJob("j", "alice", "Running");
   send(request(7, 1, "alice", R"("jobId":"j","cancel":false)"));
   send(request(7, 2, "*", R"("jobId":"j","cancel":false)"));
   // A second request for the same job joins the standing stream instead of making one.
   ASSERT_EQ(backEnd_->resourceStreams.size(), 1u);
   report(0, false);
   report(0, false);
   // Each delivery lists every attached request with that request's own seqId.
   EXPECT_EQ(take(), (Texts{"resources more 1:1 2:1", "resources more 1:2 2:2"}));
   // The metrics fields appear at the top level of the response.
   EXPECT_EQ(communicator_->responses()[0].at("cpuPercent").getReal(), 12.5);

   send(request(7, 1, "alice", R"("jobId":"j","cancel":true)"));
   // The stream is cleaned up only when its last request leaves.
   EXPECT_EQ(stream(0)->cleanups, 0);
   send(request(7, 2, "*", R"("jobId":"j","cancel":true)"));
   EXPECT_EQ(stream(0)->cleanups, 1);

   send(request(7, 3, "alice", R"("jobId":"j","cancel":false)"));
   EXPECT_EQ(backEnd_->resourceStreams.size(), 2u) << "a request after the last one left makes a new stream";
}

TEST_F(ResourceTest, CancellationBelongsToTheOpener)
{
   backEnd_->addJob("j", "alice", "Running");
   send(request(7, 1, "alice", R"("jobId":"j","cancel":false)"));
   send(request(7, 1, "bob", R"("jobId":"j","cancel":true)"));
   send(request(7, 1, "alice", R"("jobId":"other","cancel":true)"));
   // Request 9 was never opened, so nothing is cancelled.
   send(request(7, 9, "alice", R"("jobId":"j","cancel":true)"));
   EXPECT_EQ(stream(0)->cleanups, 0);
   send(request(7, 1, "*", R"("jobId":"j","cancel":true)"));
   EXPECT_EQ(stream(0)->cleanups, 1);
   EXPECT_TRUE(take().empty());
}

TEST_F(ResourceTest, CompletionFreesOnlyTheStreamThatReported)
{
   backEnd_->addJob("j", "alice", "Running");
   send(request(7, 1, "alice", R"("jobId":"j","cancel":false)"));
   send(request(7, 1, "alice", R"("jobId":"j","cancel":true)"));
   send(request(7, 2, "alice", R"("jobId":"j","cancel":false)"));
   ASSERT_EQ(backEnd_->resourceStreams.size(), 2u);

   // The old stream's last report arrives after the new stream took its place.
   report(0, true);
   // Request 1 has left, so the old stream's final report lists no request and does not touch the
   // new stream.
   EXPECT_EQ(take(), (Texts{"resources complete"}));
   send(request(7, 3, "alice", R"("jobId":"j","cancel":false)"));
   EXPECT_EQ(backEnd_->resourceStreams.size(), 2u) << "request 3 attaches to the standing stream";

   report(1, true);
   // Request 3 joined stream 1 after request 2, and both get their first seqId in its final
   // report.
   EXPECT_EQ(take(), (Texts{"resources complete 2:1 3:1"}));
   send(request(7, 4, "alice", R"("jobId":"j","cancel":false)"));
   EXPECT_EQ(backEnd_->resourceStreams.size(), 3u) << "the completed stream was freed";
}

TEST_F(ResourceTest, RequestArrivingAfterTheFinalReportIsPostedGetsAStreamOfItsOwn)
{
   backEnd_->addJob("j", "alice", "Running");
   send(request(7, 1, "alice", R"("jobId":"j","cancel":false)"));
   // The final report is on its way to the event loop when request 2 arrives: it cannot list
   // request 2, so attaching there would leave request 2 without any answer.
   stream(0)->reportMetrics(json::Object(), true);
   send(request(7, 2, "alice", R"("jobId":"j","cancel":false)"));
   // The posted final report runs only here, after request 2 has arrived.
   runPosted();
   EXPECT_EQ(take(), (Texts{"resources complete 1:1"}));

   ASSERT_EQ(backEnd_->resourceStreams.size(), 2u) << "request 2 needs a stream that still runs";
   report(1, false);
   report(1, true);
   EXPECT_EQ(take(), (Texts{"resources more 2:1", "resources complete 2:2"}));
}

TEST_F(ResourceTest, RefusedAndFailedStreams)
{
   backEnd_->addJob("p", "alice", "Pending");
   backEnd_->addJob("r", "alice", "Running");
   send(request(7, 1, "alice", R"("jobId":"p","cancel":false)"));
   // A job that is not Running is refused by the back end before any stream is made.
   EXPECT_EQ(take(), (Texts{"error 6 The job is not currently running"}));

   backEnd_->resourceInitFails = true;
   send(request(7, 2, "alice", R"("jobId":"r","cancel":false)"));
   // A resource stream that fails to start is answered with the same error 6.
   EXPECT_EQ(take(), (Texts{"error 6 The job is not currently running"}));
   backEnd_->resourceInitFails = false;
   send(request(7, 3, "alice", R"("jobId":"r","cancel":false)"));
   // Request 3 gets a new stream: the second one made, since the failed one was not kept.
   EXPECT_EQ(backEnd_->resourceStreams.size(), 2u) << "the failed stream was not stored";
   EXPECT_TRUE(take().empty());
}

TEST_F(ResourceTest, DeliveriesAfterTheBackEndIsGoneDoNothing)
{
   backEnd_->addJob("j", "alice", "Running");
   send(request(7, 1, "alice", R"("jobId":"j","cancel":false)"));
   // kept holds the stream alive after the back end is gone.
   boost::shared_ptr<StubResourceStream> kept = stream(0);
   kept->reportMetrics(json::Object(), false);
   backEnd_.reset();
   // The posted delivery holds only a weak pointer to the back end, which is gone by now, so it
   // sends nothing.
   runPosted();
   EXPECT_TRUE(take().empty());
}

} // anonymous namespace
