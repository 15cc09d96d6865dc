/*
 * Delivers job status changes to subscribers. updateJobStatus drops updates older than the last
 * one, stores the status and time, can persist them, and on a real change releases the job's lock
 * before firing the signal for all jobs and then that job's own signal. Per-job signals sit in a
 * map keyed by job id: they are created on first subscription and erased by a Subscription's
 * destructor once no slots remain. Subscriptions hold the notifier only weakly, so a handle that
 * outlives it ends without touching anything. The notifier must be owned by a shared pointer
 * before anyone subscribes, because me() uses shared_from_this.
 */
#include <vorlent/impls/JobStatusNotifier.hpp>

#include <cstdint>
#include <exception>
#include <limits>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <boost/assert.hpp>

#include <core/Error.hpp>
#include <core/Log.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

namespace {

// A subscriber must not throw; one that does is logged and the others still run.
void callGuarded(const JobStatusNotifier::StatusCallback& callback, JobPtr job)
{
   try
   {
      callback(job);
   }
   catch (const std::exception& e)
   {
      core::log::logErrorMessage(std::string("Job status subscriber failed: ") + e.what(), ERROR_LOCATION);
   }
   catch (...)
   {
      core::log::logErrorMessage("Job status subscriber failed: unknown exception", ERROR_LOCATION);
   }
}

// A time as its signed tick count, in which not-a-date-time lies above every ordinary time and
// below +infinity.
int64_t ticks(const boost::posix_time::ptime& time)
{
   if (time.is_neg_infinity())
      return std::numeric_limits<int64_t>::min();
   if (time.is_pos_infinity())
      return std::numeric_limits<int64_t>::max();
   if (time.is_not_a_date_time())
      return std::numeric_limits<int64_t>::max() - 1;
   static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
   // Microseconds since the 1970 epoch, so 1970-01-01 00:00:01 gives 1,000,000.
   return (time - epoch).total_microseconds();
}

// Takes the job's lock again when the firing ends, however it ends.
class Relock
{
public:
   explicit Relock(boost::unique_lock<boost::mutex>& lock) : lock_(lock) {}
   ~Relock()
   {
      // Locking a unique_lock that already owns its mutex throws, so it relocks only if the unlock
      // actually happened.
      if (!lock_.owns_lock())
         lock_.lock();
   }

private:
   boost::unique_lock<boost::mutex>& lock_;
};

} // anonymous namespace

JobStatusNotifier::Subscription::Subscription(const boost::weak_ptr<JobStatusNotifier>& notifier,
                                              const std::string& jobId,
                                              const boost::signals2::connection& connection)
   : notifier_(notifier), jobId_(jobId), connection_(connection)
{
}

JobStatusNotifier::Subscription::~Subscription()
{
   // Once the notifier is gone its signals have gone with it, so there is nothing left to
   // disconnect or erase.
   boost::shared_ptr<JobStatusNotifier> notifier = notifier_.lock();
   if (!notifier)
      return;
   // Disconnecting first lets onSubscriptionEnded count this slot as gone.
   connection_.disconnect();
   // An empty id marks a subscribeToAll handle, which has no map entry.
   if (!jobId_.empty())
      notifier->onSubscriptionEnded(jobId_);
}

JobStatusNotifier::JobStatusNotifier(const PersistenceCallback& persistenceCallback)
   : persistenceCallback_(persistenceCallback)
{
}

boost::shared_ptr<JobStatusNotifier::Subscription> JobStatusNotifier::subscribeToAll(const StatusCallback& callback)
{
   boost::signals2::connection connection =
      allJobsSignal_.connect([callback](JobPtr job) { callGuarded(callback, job); });
   return boost::shared_ptr<Subscription>(new Subscription(me(), std::string(), connection));
}

boost::shared_ptr<JobStatusNotifier::Subscription> JobStatusNotifier::subscribeToJob(const std::string& jobId,
                                                                                     const StatusCallback& callback)
{
   // Taken before locking, so that the throw of shared_from_this on an unowned notifier leaves the
   // map untouched.
   boost::weak_ptr<JobStatusNotifier> self = me();
   boost::lock_guard<boost::mutex> lock(mutex_);
   // operator[] inserts a null pointer on first use, and the next line fills it. A shared pointer
   // lets updateJobStatus keep a signal alive after the entry is erased.
   boost::shared_ptr<StatusSignal>& signal = jobSignals_[jobId];
   if (!signal)
      signal.reset(new StatusSignal());
   boost::signals2::connection connection =
      signal->connect([callback](JobPtr job) { callGuarded(callback, job); });
   return boost::shared_ptr<Subscription>(new Subscription(self, jobId, connection));
}

void JobStatusNotifier::onSubscriptionEnded(const std::string& jobId)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   auto it = jobSignals_.find(jobId);
   // Another live subscription to the same job keeps the entry.
   if (it != jobSignals_.end() && it->second->num_slots() == 0)
      jobSignals_.erase(it);
}

void JobStatusNotifier::updateJobStatus(boost::unique_lock<boost::mutex>& jobLock,
                                        JobPtr job,
                                        const char* status,
                                        bool persist,
                                        boost::posix_time::ptime time)
{
   BOOST_ASSERT(jobLock.owns_lock());

   // For example, a last update at 10:00:05 drops one at 10:00:04, but an equal time passes. A
   // not-a-date-time update ranks above every ordinary time, so it is accepted after any of them.
   if (!job->lastUpdateTime.is_not_a_date_time() && ticks(time) < ticks(job->lastUpdateTime))
      return;

   job->lastUpdateTime = time;
   const std::string previous = job->status;
   job->status = status;

   // Runs with the job's lock held, even when the status did not change.
   if (persist && persistenceCallback_)
      persistenceCallback_(jobLock, job);

   if (previous == job->status)
      return;

   const std::string jobId = job->id;
   // Made before the unlock so that any exit, an exception included, returns with jobLock owning
   // the mutex.
   Relock relock(jobLock);
   // Slots may take the job's lock, and the lock order forbids firing while it is held.
   jobLock.unlock();

   allJobsSignal_(job);

   boost::shared_ptr<StatusSignal> jobSignal;
   {
      // The signal is copied under mutex_ but fired outside it, so a slot can subscribe or end a
      // subscription without deadlocking.
      boost::lock_guard<boost::mutex> lock(mutex_);
      auto it = jobSignals_.find(jobId);
      if (it != jobSignals_.end())
         jobSignal = it->second;
   }
   if (jobSignal)
      (*jobSignal)(job);
}

boost::weak_ptr<JobStatusNotifier> JobStatusNotifier::me()
{
   return shared_from_this();
}

} // namespace impls
} // namespace vorlent
} // namespace quarvel
