#ifndef VORLENT_IMPLS_JOB_STATUS_STREAM_HPP
#define VORLENT_IMPLS_JOB_STATUS_STREAM_HPP

// The job-status subscriptions: per-request sequence numbers, subscribers of one job or of every job
// a user may see, the initial states sent on subscription, and one delivery per status change that
// lists every request that must see it.
//
// Lock order: the stream's mutex, then a job's lock, then whatever the delivery function takes (the
// communicator's mutex). Deliveries run with the stream's mutex held.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <core/json/Json.hpp>
#include <vorlent/impls/Job.hpp>
#include <vorlent/impls/JobRepository.hpp>
#include <vorlent/impls/JobStatusNotifier.hpp>
#include <vorlent/plugins/PluginResponse.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

class JobStatusStream : public boost::enable_shared_from_this<JobStatusStream>
{
public:
   typedef boost::function<void(const std::vector<plugins::StreamSequence>&, core::json::Object&)>
      StatusDataCallback;

   JobStatusStream(const boost::shared_ptr<JobRepository>& jobRepository,
                   const boost::shared_ptr<JobStatusNotifier>& jobStatusNotifier,
                   const StatusDataCallback& onStatusData);

   JobStatusStream(const JobStatusStream&) = delete;
   JobStatusStream& operator=(const JobStatusStream&) = delete;

   // Connects the stream to the notifier; the stream must already be owned by a shared pointer.
   void initialize();

   // Subscribes a request to one job, or with jobId "*" to every job that user may see, and sends
   // the current state(s) to it. An id that is already subscribed changes nothing.
   void addRequestId(uint64_t requestId, const std::string& user, const std::string& jobId);

   // Ends the subscription of a request when it was made for the same job id ("*" included) by the
   // same user, or when user is "*". False when nothing was ended.
   bool removeRequestId(uint64_t requestId, const std::string& user, const std::string& jobId);

private:
   typedef boost::shared_lock<boost::shared_mutex> SharedLock;

   static void onJobStatusCallback(const boost::weak_ptr<JobStatusStream>& stream, JobPtr job);
   void onJobStatus(JobPtr job);
   void getJobStatusJson(const JobPtr& job, core::json::Object* status);
   bool getSequence(uint64_t requestId, plugins::StreamSequence* sequence);
   bool getSubscribeAllUser(const SharedLock& lock, uint64_t requestId, std::string* user);
   void sendInitialJobStates(uint64_t requestId, const std::string& user);
   void sendInitialJobState(uint64_t requestId, const std::string& user, const std::string& jobId);
   void sendInitialJobState(uint64_t requestId, const JobPtr& job);

   boost::shared_ptr<JobRepository> jobRepository_;
   boost::shared_ptr<JobStatusNotifier> jobStatusNotifier_;
   StatusDataCallback onStatusData_;
   std::map<uint64_t, std::atomic<uint64_t>> requestSequences_;
   std::set<uint64_t> subscribeAllRequestIds_;
   std::map<std::string, std::set<uint64_t>> jobRequestIds_;
   std::map<uint64_t, std::string> requestJobIds_;
   std::map<uint64_t, std::string> subscribeAllUsers_;
   // The user who opened each subscription, so that only they (or "*") can end it.
   std::map<uint64_t, std::string> requestUsers_;
   boost::shared_ptr<JobStatusNotifier::Subscription> allJobsSubscription_;
   boost::shared_mutex mutex_;
};

} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
