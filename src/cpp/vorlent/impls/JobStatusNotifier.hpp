#ifndef VORLENT_IMPLS_JOB_STATUS_NOTIFIER_HPP
#define VORLENT_IMPLS_JOB_STATUS_NOTIFIER_HPP

// The one way in which a job's status changes after the job was built: updateJobStatus stores the
// new status and its time, and on a real change signals the subscribers of all jobs, then those of
// that one job. Subscriptions end when their handle is destroyed.
//
// Lock order: a job's lock comes before the notifier's mutex; the notifier never takes a job's lock
// while holding its own mutex, and no slot runs while either is held by the notifier.

#include <map>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <vorlent/impls/Job.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

class JobStatusNotifier : public boost::enable_shared_from_this<JobStatusNotifier>
{
public:
   typedef boost::function<void(const boost::unique_lock<boost::mutex>&, JobPtr)> PersistenceCallback;
   typedef boost::function<void(JobPtr)> StatusCallback;

   class Subscription
   {
   public:
      Subscription(const boost::weak_ptr<JobStatusNotifier>& notifier,
                   const std::string& jobId,
                   const boost::signals2::connection& connection);
      virtual ~Subscription();

      Subscription(const Subscription&) = delete;
      Subscription& operator=(const Subscription&) = delete;

   private:
      boost::weak_ptr<JobStatusNotifier> notifier_;
      std::string jobId_;
      boost::signals2::connection connection_;
   };

   explicit JobStatusNotifier(const PersistenceCallback& persistenceCallback = PersistenceCallback());

   JobStatusNotifier(const JobStatusNotifier&) = delete;
   JobStatusNotifier& operator=(const JobStatusNotifier&) = delete;

   boost::shared_ptr<Subscription> subscribeToAll(const StatusCallback& callback);
   boost::shared_ptr<Subscription> subscribeToJob(const std::string& jobId, const StatusCallback& callback);

   // Applies a status and its time to a job. jobLock must own the job's mutex; it is released while
   // the subscribers run and owns the mutex again when this returns, also when a subscriber throws.
   // An update older than the job's last update is dropped (unless the last update is unset); a
   // status equal to the current one stores the time and signals nothing.
   void updateJobStatus(boost::unique_lock<boost::mutex>& jobLock,
                        JobPtr job,
                        const char* status,
                        bool persist,
                        boost::posix_time::ptime time);

   boost::weak_ptr<JobStatusNotifier> me();

private:
   typedef boost::signals2::signal<void(JobPtr)> StatusSignal;

   void onSubscriptionEnded(const std::string& jobId);

   PersistenceCallback persistenceCallback_;
   StatusSignal allJobsSignal_;
   std::map<std::string, boost::shared_ptr<StatusSignal>> jobSignals_;
   boost::mutex mutex_;
};

} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
