/*
 * Tests three streams that send reports to subscribed request ids, numbering each delivery per
 * request. OutputStream and ResourceUtilizationStream are driven through small subclasses that
 * stub init and count cleanup calls. JobStatusStream runs against a real JobRepository and
 * JobStatusNotifier. Its status changes go through updateJobStatus under the job's lock, and a
 * callback records each delivery's (requestId, seqId) list and JSON text. Resource deliveries are
 * posted to an io_context, so those tests must run it before checking. The last test races two
 * status changes against a blocked delivery and checks that the highest seqId carries the final
 * status.
 */
#include <vorlent/impls/JobRepository.hpp>
#include <vorlent/impls/JobStatusNotifier.hpp>
#include <vorlent/impls/JobStatusStream.hpp>
#include <vorlent/impls/OutputStream.hpp>
#include <vorlent/impls/ResourceUtilizationStream.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "vorlent/TestJson.hpp"

using namespace quarvel;
using namespace quarvel::vorlent;
using namespace quarvel::vorlent::impls;
namespace pt = boost::posix_time;

namespace {

// Each pair is (requestId, seqId), kept in delivery order so a whole delivery can be compared with
// one EXPECT_EQ.
typedef std::vector<std::pair<uint64_t, uint64_t>> Sequences;

// Flattens a delivery's sequence list in its given order, so tests can check both who received it
// and which number each receiver saw.
Sequences pairs(const std::vector<plugins::StreamSequence>& sequences)
{
   Sequences result;
   for (const plugins::StreamSequence& s : sequences)
      result.emplace_back(s.requestId, s.seqId);
   return result;
}

// --- Output stream ---

class TestOutputStream : public OutputStream
{
public:
   // Every record is stored as its JSON text next to its complete flag; the second callback passed
   // to the base is left empty.
   TestOutputStream(std::vector<std::pair<std::string, bool>>* records)
      : OutputStream([records](core::json::Object& record, bool complete) {
           records->emplace_back(::quarvel::test::text(record), complete);
        },
                     [] {})
   {
   }
   // init, endStream and cleanup are stubbed, so only the base class's numbering and completion
   // logic is under test; cleanups lets tests count cleanup calls.
   core::Error init() override { return core::Success(); }
   void endStream() override {}
   void cleanup() override { ++cleanups; }
   int cleanups = 0;
};

TEST(OutputStream, NumbersRecordsAndCompletesOnce)
{
   std::vector<std::pair<std::string, bool>> records;
   TestOutputStream stream(&records);
   stream.reportOutput(ProcessOutputType::Stdout, "a\n");
   stream.reportOutput(ProcessOutputType::Mixed, "");
   // An out-of-range type value still gets a record and a number, but the expected record has no
   // outputType key.
   stream.reportOutput(static_cast<ProcessOutputType>(7), "odd");
   stream.completeStream();
   // The second completeStream and the report after it add nothing: the expected list ends at the
   // single complete record, a bare {"seqId":4}.
   stream.completeStream();
   stream.reportOutput(ProcessOutputType::Stderr, "late");

   const std::vector<std::pair<std::string, bool>> expected = {
      {R"({"output":"a\n","outputType":"stdout","seqId":1})", false},
      {R"({"output":"","outputType":"mixed","seqId":2})", false},
      {R"({"output":"odd","seqId":3})", false},
      {R"({"seqId":4})", true},
   };
   EXPECT_EQ(records, expected);
}

TEST(OutputStream, CleanupRunsOnce)
{
   std::vector<std::pair<std::string, bool>> records;
   TestOutputStream stream(&records);
   EXPECT_TRUE(stream.removeRequestId(1));
   // Removing the same id twice returns true both times, yet cleanup is counted only once.
   EXPECT_TRUE(stream.removeRequestId(1));
   EXPECT_EQ(stream.cleanups, 1);
}

// --- Resource stream ---

class TestResourceStream : public ResourceUtilizationStream
{
public:
   TestResourceStream(uint64_t requestId, boost::asio::io_context& io, const DataCallback& onData)
      : ResourceUtilizationStream(requestId, io, onData)
   {
   }
   core::Error init() override { return core::Success(); }
   void cleanup() override { ++cleanups; }
   int cleanups = 0;
};

TEST(ResourceUtilizationStream, SharesOneStreamBetweenRequests)
{
   boost::asio::io_context io;
   std::vector<std::pair<Sequences, std::string>> deliveries;
   // Each delivery is recorded as its sequence pairs and the figures' text, with " complete"
   // appended when the flag is set.
   TestResourceStream stream(5, io, [&](const std::vector<plugins::StreamSequence>& sequences,
                                        core::json::Object& figures, bool complete) {
      deliveries.emplace_back(pairs(sequences), ::quarvel::test::text(figures) + (complete ? " complete" : ""));
   });
   stream.addRequestId(3);
   stream.addRequestId(5);
   core::json::Object figures = ::quarvel::test::object(R"({"cpuPercent":1.5})");
   stream.reportMetrics(figures, false);
   // reportMetrics only posts the delivery to io, so nothing has arrived until io.run().
   EXPECT_TRUE(deliveries.empty()) << "deliveries never run inline";
   stream.reportMetrics(figures, true);
   io.run();

   ASSERT_EQ(deliveries.size(), 2u);
   // One report goes to every attached request, and each request's counter advances: both see 1,
   // then both see 2.
   EXPECT_EQ(deliveries[0].first, (Sequences{{3, 1}, {5, 1}}));
   EXPECT_EQ(deliveries[1].first, (Sequences{{3, 2}, {5, 2}}));
   EXPECT_EQ(deliveries[1].second, ::quarvel::test::text(figures) + " complete");
   // After two deliveries, sequencesVector shows both counters at their next number, 3.
   EXPECT_EQ(pairs(stream.sequencesVector()), (Sequences{{3, 3}, {5, 3}}));
   EXPECT_EQ(stream.firstRequestId(), 5u);

   // Removing 3 leaves 5 attached, so the call returns false and no cleanup runs. Removing the
   // last id returns true and cleans up, and a repeat removal returns true without a second
   // cleanup.
   EXPECT_FALSE(stream.removeRequestId(3));
   EXPECT_EQ(stream.cleanups, 0);
   EXPECT_TRUE(stream.removeRequestId(5));
   EXPECT_TRUE(stream.removeRequestId(5));
   EXPECT_EQ(stream.cleanups, 1);

   // With nobody attached a report is still delivered, to nobody.
   stream.reportMetrics(figures, false);
   // run() returned once it ran out of work, and the io_context must be restarted before it can
   // run the newly posted delivery.
   io.restart();
   io.run();
   ASSERT_EQ(deliveries.size(), 3u);
   EXPECT_TRUE(deliveries[2].first.empty());
}

// --- Job status stream ---

class JobStatusStreamTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      // Each test gets a fresh repository, notifier and stream, and initialize runs before any
      // subscription or status change.
      repository_ = boost::make_shared<JobRepository>();
      notifier_ = boost::make_shared<JobStatusNotifier>();
      stream_ = boost::make_shared<JobStatusStream>(
         repository_, notifier_,
         [this](const std::vector<plugins::StreamSequence>& sequences, core::json::Object& status) {
            deliveries_.emplace_back(pairs(sequences), ::quarvel::test::text(status));
         });
      stream_->initialize();
   }

   JobPtr addJob(const std::string& id, const std::string& user, const std::string& status = "Pending")
   {
      JobPtr job = boost::make_shared<Job>();
      job->id = id;
      job->name = "name-" + id;
      job->user = user;
      job->status = status;
      repository_->insertJob(job);
      return job;
   }

   void setStatus(const JobPtr& job, const char* status)
   {
      boost::unique_lock<boost::mutex> lock = job->lock();
      // Each change is stamped one second after the previous one, so every change carries a later
      // time than the last. The job's lock is held because updateJobStatus is given it.
      time_ += pt::seconds(1);
      notifier_->updateJobStatus(lock, job, status, false, time_);
   }

   static std::string record(const std::string& id, const std::string& status)
   {
      // Expected text of a status record, e.g. record("a","Pending") gives
      // {"id":"a","name":"name-a","status":"Pending"}.
      return R"({"id":")" + id + R"(","name":"name-)" + id + R"(","status":")" + status + R"("})";
   }

   boost::shared_ptr<JobRepository> repository_;
   boost::shared_ptr<JobStatusNotifier> notifier_;
   boost::shared_ptr<JobStatusStream> stream_;
   std::vector<std::pair<Sequences, std::string>> deliveries_;
   pt::ptime time_ = pt::ptime(boost::gregorian::date(2020, 1, 1));
};

TEST_F(JobStatusStreamTest, InitialStatesThenChangesForEveryone)
{
   JobPtr b = addJob("b", "alice", "Running");
   JobPtr a = addJob("a", "bob");

   // A "*"/"*" subscription first receives every job's current state. Job a arrives before b even
   // though b was inserted first, numbered 1 and 2 for request 10.
   stream_->addRequestId(10, "*", "*");
   ASSERT_EQ(deliveries_.size(), 2u);
   EXPECT_EQ(deliveries_[0], std::make_pair(Sequences{{10, 1}}, record("a", "Pending")));
   EXPECT_EQ(deliveries_[1], std::make_pair(Sequences{{10, 2}}, record("b", "Running")));

   stream_->addRequestId(10, "*", "a");
   EXPECT_EQ(deliveries_.size(), 2u) << "a second subscription with the same id changes nothing";

   // The change continues request 10's numbering at 3.
   setStatus(a, Job::Status::Running);
   ASSERT_EQ(deliveries_.size(), 3u);
   EXPECT_EQ(deliveries_[2], std::make_pair(Sequences{{10, 3}}, record("a", "Running")));
}

TEST_F(JobStatusStreamTest, AllJobsRequestsSeeOnlyTheirUsersJobs)
{
   JobPtr alices = addJob("a", "alice");
   JobPtr bobs = addJob("b", "bob");
   // carol has no jobs, so her subscription delivers nothing at first. bob's change below reaches
   // nobody, since no request watches all users.
   stream_->addRequestId(1, "carol", "*");
   EXPECT_TRUE(deliveries_.empty());
   stream_->addRequestId(2, "alice", "*");
   ASSERT_EQ(deliveries_.size(), 1u);

   setStatus(bobs, Job::Status::Running);
   EXPECT_EQ(deliveries_.size(), 1u) << "nobody may see bob's job";

   setStatus(alices, Job::Status::Running);
   ASSERT_EQ(deliveries_.size(), 2u);
   EXPECT_EQ(deliveries_[1].first, (Sequences{{2, 2}}));

   // Carol's first delivery, whenever it comes, is number 1.
   JobPtr carols = addJob("c", "carol");
   setStatus(carols, Job::Status::Running);
   ASSERT_EQ(deliveries_.size(), 3u);
   // Request 1 subscribed earlier, but its first delivery still starts at 1: a request's counter
   // advances only when something is sent to it.
   EXPECT_EQ(deliveries_[2].first, (Sequences{{1, 1}}));
}

TEST_F(JobStatusStreamTest, OneDeliveryListsAllJobsRequestsThenJobRequests)
{
   JobPtr job = addJob("j", "alice");
   stream_->addRequestId(30, "alice", "j");
   stream_->addRequestId(20, "alice", "j");
   stream_->addRequestId(40, "*", "*");
   stream_->addRequestId(50, "bob", "*");
   deliveries_.clear();

   setStatus(job, Job::Status::Running);
   ASSERT_EQ(deliveries_.size(), 1u);
   // The all-jobs request 40 comes first, then the job requests by id (20 before 30), not in
   // subscription order. bob's request 50 is left out. Each was at 1 from its initial state, so
   // this delivery is 2.
   EXPECT_EQ(deliveries_[0].first, (Sequences{{40, 2}, {20, 2}, {30, 2}}));

   EXPECT_TRUE(stream_->removeRequestId(20, "alice", "j"));
   setStatus(job, Job::Status::Finished);
   ASSERT_EQ(deliveries_.size(), 2u);
   // After removing 20, the remaining requests carry on at 3.
   EXPECT_EQ(deliveries_[1].first, (Sequences{{40, 3}, {30, 3}}));
}

TEST_F(JobStatusStreamTest, CancellationNeedsTheSameUserAndJob)
{
   JobPtr job = addJob("j", "alice");
   stream_->addRequestId(1, "alice", "j");
   stream_->addRequestId(2, "alice", "*");

   EXPECT_FALSE(stream_->removeRequestId(1, "bob", "j"));
   EXPECT_FALSE(stream_->removeRequestId(1, "alice", "other"));
   // A job-specific removal does not remove the all-jobs request 2, and removing an id that was
   // never added returns false.
   EXPECT_FALSE(stream_->removeRequestId(2, "alice", "j"));
   EXPECT_FALSE(stream_->removeRequestId(3, "alice", "j")) << "never subscribed";
   deliveries_.clear();
   setStatus(job, Job::Status::Running);
   ASSERT_EQ(deliveries_.size(), 1u);
   EXPECT_EQ(deliveries_[0].first, (Sequences{{2, 2}, {1, 2}}));

   EXPECT_TRUE(stream_->removeRequestId(1, "alice", "j"));
   // The all-jobs request 2 is removed with "*"/"*", and afterwards no one receives the change.
   EXPECT_TRUE(stream_->removeRequestId(2, "*", "*"));
   setStatus(job, Job::Status::Finished);
   EXPECT_EQ(deliveries_.size(), 1u);
}

TEST_F(JobStatusStreamTest, StopsListeningWhenDestroyed)
{
   JobPtr job = addJob("j", "alice");
   stream_->addRequestId(1, "*", "*");
   // Dropping the test's pointer to the stream stops further deliveries, so the notifier does not
   // keep calling the destroyed stream's callback.
   stream_.reset();
   deliveries_.clear();
   setStatus(job, Job::Status::Running);
   EXPECT_TRUE(deliveries_.empty());
}

// Two changes of one job that race: the delivery numbered last must carry the status applied
// last, or the framework keeps a job that has finished as still running. The first delivery (an
// initial state) is held up, with the stream's lock held, until both changes have been applied.
TEST(JobStatusStreamOrder, TheLastDeliveryOfAJobCarriesItsLastStatus)
{
   // Repeated over ten rounds because the interleaving depends on thread timing.
   for (int round = 0; round < 10; ++round)
   {
      auto repository = boost::make_shared<JobRepository>();
      auto notifier = boost::make_shared<JobStatusNotifier>();
      std::mutex mutex;
      std::condition_variable changed;
      bool released = false;
      bool holding = false;
      std::vector<std::pair<uint64_t, std::string>> delivered;  // (seqId, status)

      auto stream = boost::make_shared<JobStatusStream>(
         repository, notifier,
         [&](const std::vector<plugins::StreamSequence>& sequences, core::json::Object& status) {
            std::unique_lock<std::mutex> lock(mutex);
            // Only request 1 is subscribed, so each delivery's single sequence entry carries its
            // number.
            delivered.emplace_back(sequences.at(0).seqId, status["status"].getString());
            if (delivered.size() == 1)
            {
               holding = true;
               changed.notify_all();
               // Only the first delivery, which is job j's initial state, blocks. wait() releases
               // the mutex so the main thread can set released.
               changed.wait(lock, [&] { return released; });
            }
         });
      stream->initialize();

      JobPtr job = boost::make_shared<Job>();
      job->id = "j";
      job->user = "alice";
      job->status = Job::Status::Pending;
      repository->insertJob(job);

      pt::ptime time(boost::gregorian::date(2020, 1, 1));
      auto apply = [&](const char* status, int second) {
         boost::unique_lock<boost::mutex> lock = job->lock();
         notifier->updateJobStatus(lock, job, status, false, time + pt::seconds(second));
      };
      auto statusNow = [&] {
         boost::unique_lock<boost::mutex> lock = job->lock();
         return job->status;
      };

      // The subscription runs on its own thread because its initial-state delivery blocks in the
      // callback.
      std::thread subscriber([&] { stream->addRequestId(1, "alice", "j"); });
      {
         std::unique_lock<std::mutex> lock(mutex);
         changed.wait(lock, [&] { return holding; });
      }

      std::thread running([&] { apply(Job::Status::Running, 1); });
      // Polling the job's own status, under its lock, shows that the change has been applied even
      // while its delivery may be held up behind the stream.
      while (statusNow() != Job::Status::Running)
         std::this_thread::yield();
      // Give the first change time to build its record before the second change is applied.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::thread finished([&] { apply(Job::Status::Finished, 2); });
      while (statusNow() != Job::Status::Finished)
         std::this_thread::yield();

      {
         std::lock_guard<std::mutex> lock(mutex);
         released = true;
      }
      changed.notify_all();
      subscriber.join();
      running.join();
      finished.join();

      // The three deliveries are the initial state plus one for each change.
      ASSERT_EQ(delivered.size(), 3u);
      // Picks the delivery with the highest seqId rather than the last one recorded, since
      // deliveries may arrive in a different order from their numbers.
      auto last = delivered[0];
      for (const auto& delivery : delivered)
      {
         if (delivery.first > last.first)
            last = delivery;
      }
      ASSERT_EQ(last.second, Job::Status::Finished) << "round " << round;
   }
}

} // anonymous namespace
