/*
 * Checks how JobStatusNotifier applies a status update to a job and calls its subscribers, and how
 * JobRepository stores and finds jobs. Each notifier test builds its own notifier and job, takes
 * the job's lock through job->lock(), and passes that held lock to updateJobStatus, which must
 * hand it back still held. The cases cover when an update is applied or dropped by its time, the
 * order in which all-job and per-job subscribers run, running them with the lock released,
 * subscriptions that end during or after a call, throwing subscribers, and the persistence
 * callback.
 */
#include <vorlent/impls/JobRepository.hpp>
#include <vorlent/impls/JobStatusNotifier.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

using namespace quarvel::vorlent::impls;
namespace pt = boost::posix_time;

namespace {

const pt::ptime kT1(boost::gregorian::date(2020, 1, 1), pt::hours(1));
const pt::ptime kT2 = kT1 + pt::seconds(1);
// Default-constructed, so not_a_date_time; it serves both as a job with no last update and as an
// update carrying no time.
const pt::ptime kUnset;

JobPtr makeJob(const std::string& id, const std::string& user = "alice")
{
   JobPtr job = boost::make_shared<Job>();
   job->id = id;
   job->user = user;
   return job;
}

// One row holds the job's status and last update time before the call, the status and time of the
// update, whether subscribers are expected to fire, and the status and time expected afterwards.
struct UpdateCase
{
   const char* what;
   std::string status;
   pt::ptime lastUpdate;
   const char* newStatus;
   pt::ptime time;
   bool fired;
   std::string resultStatus;
   pt::ptime resultTime;
};

TEST(JobStatusNotifier, AppliesUpdatesByTime)
{
   // The rows spell out the rule: an update is applied when its time is not before the stored one,
   // when nothing is stored, or when it carries no time. A dropped update changes nothing; for
   // example, a stored kT2 with an update at kT1 leaves Pending at kT2. An unchanged status still
   // takes the newer time but fires no one.
   const UpdateCase cases[] = {
      {"first status", "", kUnset, Job::Status::Pending, kT1, true, "Pending", kT1},
      {"earlier update is dropped", "Pending", kT2, Job::Status::Running, kT1, false, "Pending", kT2},
      {"equal time is applied", "Pending", kT1, Job::Status::Running, kT1, true, "Running", kT1},
      {"later time is applied", "Pending", kT1, Job::Status::Running, kT2, true, "Running", kT2},
      {"unset last update accepts any time", "Pending", kUnset, Job::Status::Running, kT1, true, "Running", kT1},
      {"same status stores the time only", "Pending", kT1, Job::Status::Pending, kT2, false, "Pending", kT2},
      {"unset update time lies above every time", "Pending", kT2, Job::Status::Killed, kUnset, true, "Killed",
       kUnset},
   };

   for (const UpdateCase& c : cases)
   {
      SCOPED_TRACE(c.what);
      // A fresh notifier and job per row keep the subscriptions and state of one row out of the
      // next.
      auto notifier = boost::make_shared<JobStatusNotifier>();
      JobPtr job = makeJob("j1");
      job->status = c.status;
      job->lastUpdateTime = c.lastUpdate;

      int allFired = 0;
      int jobFired = 0;
      auto all = notifier->subscribeToAll([&](JobPtr) { ++allFired; });
      auto one = notifier->subscribeToJob("j1", [&](JobPtr) { ++jobFired; });

      boost::unique_lock<boost::mutex> lock = job->lock();
      // false asks for no persistence callback, which this notifier was not given anyway.
      notifier->updateJobStatus(lock, job, c.newStatus, false, c.time);
      EXPECT_TRUE(lock.owns_lock());
      EXPECT_EQ(allFired, c.fired ? 1 : 0);
      EXPECT_EQ(jobFired, c.fired ? 1 : 0);
      EXPECT_EQ(job->status, c.resultStatus);
      if (c.resultTime.is_not_a_date_time())
         EXPECT_TRUE(job->lastUpdateTime.is_not_a_date_time());
      else
         EXPECT_EQ(job->lastUpdateTime, c.resultTime);
   }
}

// Subscribers for every job run first, then those for this job, each group in the order it
// subscribed, whatever the interleaving. The j2 subscriber is never called.
TEST(JobStatusNotifier, AllJobsSlotsRunBeforeJobSlotsInConnectionOrder)
{
   auto notifier = boost::make_shared<JobStatusNotifier>();
   JobPtr job = makeJob("j1");
   std::vector<std::string> calls;
   auto job1 = notifier->subscribeToJob("j1", [&](JobPtr) { calls.push_back("job1"); });
   auto all1 = notifier->subscribeToAll([&](JobPtr) { calls.push_back("all1"); });
   auto other = notifier->subscribeToJob("j2", [&](JobPtr) { calls.push_back("other"); });
   auto job2 = notifier->subscribeToJob("j1", [&](JobPtr) { calls.push_back("job2"); });
   auto all2 = notifier->subscribeToAll([&](JobPtr) { calls.push_back("all2"); });

   boost::unique_lock<boost::mutex> lock = job->lock();
   notifier->updateJobStatus(lock, job, Job::Status::Running, false, kT1);
   EXPECT_EQ(calls, (std::vector<std::string>{"all1", "all2", "job1", "job2"}));
}

TEST(JobStatusNotifier, SlotsRunWithoutTheJobLock)
{
   auto notifier = boost::make_shared<JobStatusNotifier>();
   JobPtr job = makeJob("j1");
   bool couldLock = false;
   auto sub = notifier->subscribeToJob("j1", [&](JobPtr changed) {
      // try_to_lock fails while the mutex is held, so couldLock shows whether updateJobStatus
      // released the caller's lock around the slots. The lock is taken again afterwards.
      boost::unique_lock<boost::mutex> inner(changed->mutex, boost::try_to_lock);
      couldLock = inner.owns_lock();
   });
   boost::unique_lock<boost::mutex> lock = job->lock();
   notifier->updateJobStatus(lock, job, Job::Status::Running, false, kT1);
   EXPECT_TRUE(couldLock);
   EXPECT_TRUE(lock.owns_lock());
}

TEST(JobStatusNotifier, SlotDroppingItsOwnSubscription)
{
   auto notifier = boost::make_shared<JobStatusNotifier>();
   JobPtr job = makeJob("j1");
   int selfCalls = 0;
   int otherCalls = 0;
   // Declared before the slot so the lambda can capture it by reference and end its own
   // subscription.
   boost::shared_ptr<JobStatusNotifier::Subscription> self;
   self = notifier->subscribeToJob("j1", [&](JobPtr) {
      ++selfCalls;
      self.reset();
   });
   auto other = notifier->subscribeToJob("j1", [&](JobPtr) { ++otherCalls; });

   boost::unique_lock<boost::mutex> lock = job->lock();
   notifier->updateJobStatus(lock, job, Job::Status::Running, false, kT1);
   // The second update reaches only the other slot, because self ended its subscription during the
   // first call; this gives 1 and 2.
   notifier->updateJobStatus(lock, job, Job::Status::Finished, false, kT2);
   EXPECT_EQ(selfCalls, 1);
   EXPECT_EQ(otherCalls, 2);
}

TEST(JobStatusNotifier, ResubscribingAfterTheLastSubscriptionEnded)
{
   auto notifier = boost::make_shared<JobStatusNotifier>();
   JobPtr job = makeJob("j1");
   int calls = 0;
   // The first subscription ends at once. The +100 would show if it still fired, so only 1 is
   // expected.
   notifier->subscribeToJob("j1", [&](JobPtr) { calls += 100; }).reset();
   auto again = notifier->subscribeToJob("j1", [&](JobPtr) { ++calls; });
   boost::unique_lock<boost::mutex> lock = job->lock();
   notifier->updateJobStatus(lock, job, Job::Status::Running, false, kT1);
   EXPECT_EQ(calls, 1);
}

TEST(JobStatusNotifier, ThrowingSubscriberLeavesTheLockHeldAndOthersRunning)
{
   auto notifier = boost::make_shared<JobStatusNotifier>();
   JobPtr job = makeJob("j1");
   int after = 0;
   // Exceptions of any type, a std::runtime_error and a bare int here, stay inside the update:
   // later slots still run, the status is set and the lock is held again.
   auto bad = notifier->subscribeToAll([](JobPtr) { throw std::runtime_error("subscriber failed"); });
   auto good = notifier->subscribeToAll([&](JobPtr) { ++after; });
   auto badJob = notifier->subscribeToJob("j1", [](JobPtr) { throw 42; });
   auto goodJob = notifier->subscribeToJob("j1", [&](JobPtr) { ++after; });

   boost::unique_lock<boost::mutex> lock = job->lock();
   EXPECT_NO_THROW(notifier->updateJobStatus(lock, job, Job::Status::Running, false, kT1));
   EXPECT_TRUE(lock.owns_lock());
   EXPECT_EQ(after, 2);
   EXPECT_EQ(job->status, "Running");
}

TEST(JobStatusNotifier, PersistenceCallbackRunsWithTheLockWhenAsked)
{
   int persisted = 0;
   // The callback receives the held lock. It runs only when the fourth argument is true, and it
   // runs then even though the second update keeps the Running status and so fires no subscriber.
   auto notifier = boost::make_shared<JobStatusNotifier>(
      [&](const boost::unique_lock<boost::mutex>& lock, JobPtr) {
         EXPECT_TRUE(lock.owns_lock());
         ++persisted;
      });
   JobPtr job = makeJob("j1");
   boost::unique_lock<boost::mutex> lock = job->lock();
   notifier->updateJobStatus(lock, job, Job::Status::Running, false, kT1);
   notifier->updateJobStatus(lock, job, Job::Status::Running, true, kT2);
   EXPECT_EQ(persisted, 1);
}

// Ending subscriptions after their notifier is gone must not crash; the test makes no other check.
TEST(JobStatusNotifier, SubscriptionOutlivingTheNotifier)
{
   boost::shared_ptr<JobStatusNotifier::Subscription> all;
   boost::shared_ptr<JobStatusNotifier::Subscription> one;
   {
      auto notifier = boost::make_shared<JobStatusNotifier>();
      all = notifier->subscribeToAll([](JobPtr) {});
      one = notifier->subscribeToJob("j1", [](JobPtr) {});
   }
   all.reset();
   one.reset();
}

// A duplicate id is refused and the first job is kept. Lookups take a user, matched
// case-sensitively, or "*" for any user. Jobs come back sorted by id, so b ("a-job") comes before
// a even though it was inserted after it.
TEST(JobRepository, InsertRemoveAndLookupByUser)
{
   JobRepository repository;
   JobPtr a = makeJob("b-job", "alice");
   JobPtr b = makeJob("a-job", "bob");
   JobPtr duplicate = makeJob("b-job", "carol");
   EXPECT_TRUE(repository.insertJob(a));
   EXPECT_TRUE(repository.insertJob(b));
   EXPECT_FALSE(repository.insertJob(duplicate));
   EXPECT_EQ(repository.numJobs(), 2u);
   EXPECT_EQ(repository.getJobById("b-job", "*"), a);

   EXPECT_EQ(repository.getJobById("b-job", "alice"), a);
   EXPECT_FALSE(repository.getJobById("b-job", "bob"));
   EXPECT_FALSE(repository.getJobById("b-job", "Alice"));
   EXPECT_FALSE(repository.getJobById("c-job", "*"));

   EXPECT_EQ(repository.jobs("*"), (std::vector<JobPtr>{b, a}));
   EXPECT_EQ(repository.jobs("bob"), (std::vector<JobPtr>{b}));
   EXPECT_TRUE(repository.jobs("dave").empty());
   // A null job gives false rather than failing.
   EXPECT_FALSE(repository.authUserForJob("*", JobPtr()));

   // Removing a job that was never inserted leaves the count at 2.
   repository.removeJob(makeJob("missing"));
   EXPECT_EQ(repository.numJobs(), 2u);
   repository.removeJob(a);
   EXPECT_EQ(repository.jobs("*"), (std::vector<JobPtr>{b}));
}

} // anonymous namespace
