/*
 * Tracks which requests follow which job's status and sends each change as one onStatusData_ call
 * listing a StreamSequence per request. A request follows one job (jobRequestIds_, requestJobIds_)
 * or, with "*", every job its user can access (subscribeAllRequestIds_, subscribeAllUsers_).
 * requestSequences_ gives each request one counter, starting at 1, shared by its initial state and
 * later changes. initialize() must run once the stream is owned by a shared pointer. All the maps
 * are guarded by mutex_.
 */
#include <vorlent/impls/JobStatusStream.hpp>

#include <tuple>
#include <utility>

#include <boost/assert.hpp>
#include <boost/thread/locks.hpp>

#include <vorlent/impls/Util.hpp>


namespace quarvel {
namespace vorlent {
namespace impls {

namespace json = core::json;

JobStatusStream::JobStatusStream(const boost::shared_ptr<JobRepository>& jobRepository,
                                 const boost::shared_ptr<JobStatusNotifier>& jobStatusNotifier,
                                 const StatusDataCallback& onStatusData)
   : jobRepository_(jobRepository), jobStatusNotifier_(jobStatusNotifier), onStatusData_(onStatusData)
{
}

void JobStatusStream::initialize()
{
   // Held weakly because the notifier's signal owns this slot and the stream owns the notifier, so
   // a strong capture would keep both alive for ever.
   boost::weak_ptr<JobStatusStream> self = shared_from_this();
   allJobsSubscription_ = jobStatusNotifier_->subscribeToAll(
      [self](JobPtr job) { onJobStatusCallback(self, job); });
}

void JobStatusStream::addRequestId(uint64_t requestId, const std::string& user, const std::string& jobId)
{
   boost::unique_lock<boost::shared_mutex> lock(mutex_);
   // A request already subscribed keeps its first job and is sent nothing again.
   if (requestSequences_.count(requestId) != 0)
      return;

   // std::atomic can be neither copied nor moved, so the counter must be built in place.
   requestSequences_.emplace(std::piecewise_construct, std::forward_as_tuple(requestId), std::forward_as_tuple(1));
   requestUsers_[requestId] = user;

   if (jobId != "*")
   {
      jobRequestIds_[jobId].insert(requestId);
      requestJobIds_[requestId] = jobId;
      // Sent while mutex_ is held exclusively, so no change delivery for this request can come in
      // between registration and the initial state.
      sendInitialJobState(requestId, user, jobId);
   }
   else
   {
      subscribeAllUsers_[requestId] = user;
      subscribeAllRequestIds_.insert(requestId);
      sendInitialJobStates(requestId, user);
   }
}

bool JobStatusStream::removeRequestId(uint64_t requestId, const std::string& user, const std::string& jobId)
{
   boost::unique_lock<boost::shared_mutex> lock(mutex_);
   auto userIt = requestUsers_.find(requestId);
   if (userIt == requestUsers_.end())
      return false;
   // With user "*" any owner's subscription can be ended.
   if (user != "*" && user != userIt->second)
      return false;

   auto jobIt = requestJobIds_.find(requestId);
   // A request missing from requestJobIds_ is a "*" subscription. For example, a request
   // subscribed to job "abc" and removed with "*" gives false.
   const std::string subscribedJobId = (jobIt == requestJobIds_.end()) ? std::string("*") : jobIt->second;
   if (jobId != subscribedJobId)
      return false;

   requestSequences_.erase(requestId);
   requestUsers_.erase(userIt);
   subscribeAllUsers_.erase(requestId);
   subscribeAllRequestIds_.erase(requestId);
   // An emptied per-job set is erased, so jobRequestIds_ never holds an empty set.
   if (jobIt != requestJobIds_.end())
   {
      auto setIt = jobRequestIds_.find(jobIt->second);
      if (setIt != jobRequestIds_.end())
      {
         setIt->second.erase(requestId);
         if (setIt->second.empty())
            jobRequestIds_.erase(setIt);
      }
      requestJobIds_.erase(jobIt);
   }
   return true;
}

void JobStatusStream::onJobStatusCallback(const boost::weak_ptr<JobStatusStream>& weakStream, JobPtr job)
{
   boost::shared_ptr<JobStatusStream> stream = weakStream.lock();
   // A stream already destroyed ignores the change.
   if (stream)
      stream->onJobStatus(job);
}

void JobStatusStream::onJobStatus(JobPtr job)
{
   // The record is read and numbered under the stream's lock, held exclusively: two changes of
   // one job that race would otherwise be numbered in the other order than they were applied, and
   // the delivery numbered last could carry a status that the job has already left.
   boost::unique_lock<boost::shared_mutex> exclusive(mutex_);
   json::Object status;
   std::string jobId;
   {
      // The stream's mutex comes before the job's lock. The notifier fires with the job's lock
      // released, so this order is never inverted.
      boost::unique_lock<boost::mutex> jobLock = job->lock();
      jobId = job->id;
      getJobStatusJson(job, &status);
   }

   // Downgrades without releasing, so the maps cannot change while the list is built. The atomic
   // counters give distinct numbers even to concurrent shared holders.
   SharedLock lock(boost::move(exclusive));
   std::vector<plugins::StreamSequence> sequences;
   plugins::StreamSequence sequence;
   for (uint64_t requestId : subscribeAllRequestIds_)
   {
      std::string user;
      // addRequestId and removeRequestId write and erase both maps together, so the log marks only
      // a broken pairing.
      if (!getSubscribeAllUser(lock, requestId, &user))
      {
         util::debugLog([requestId] {
            return "Could not find subscribe all user for request id " + std::to_string(requestId);
         });
         continue;
      }
      // A job's user never changes once it is in the repository.
      if (job->userCanAccess(user) && getSequence(requestId, &sequence))
         sequences.push_back(sequence);
   }

   auto jobIt = jobRequestIds_.find(jobId);
   if (jobIt != jobRequestIds_.end())
   {
      for (uint64_t requestId : jobIt->second)
      {
         if (getSequence(requestId, &sequence))
            sequences.push_back(sequence);
      }
   }

   // No call is made when no request matches. For example, requests 7 at seq 3 and 9 at seq 1 get
   // one call with {7,3} and {9,1}, and their counters move to 4 and 2.
   if (!sequences.empty())
      onStatusData_(sequences, status);
}

void JobStatusStream::getJobStatusJson(const JobPtr& job, json::Object* status)
{
   (*status)["id"] = json::Value(job->id);
   (*status)["status"] = json::Value(job->status);
   (*status)["name"] = json::Value(job->name);
}

bool JobStatusStream::getSequence(uint64_t requestId, plugins::StreamSequence* sequence)
{
   auto it = requestSequences_.find(requestId);
   if (it == requestSequences_.end())
      return false;
   sequence->requestId = requestId;
   // fetch_add returns the old value: the first call gives 1 and leaves 2.
   sequence->seqId = it->second.fetch_add(1);
   return true;
}

bool JobStatusStream::getSubscribeAllUser(const SharedLock& lock, uint64_t requestId, std::string* user)
{
   // The lock parameter only proves that the caller holds mutex_.
   BOOST_ASSERT(lock.owns_lock());
   auto it = subscribeAllUsers_.find(requestId);
   if (it == subscribeAllUsers_.end())
      return false;
   *user = it->second;
   return true;
}

void JobStatusStream::sendInitialJobStates(uint64_t requestId, const std::string& user)
{
   // Each job is sent as a separate call with its own number, while the caller still holds mutex_
   // exclusively.
   for (const JobPtr& job : jobRepository_->jobs(user))
      sendInitialJobState(requestId, job);
}

void JobStatusStream::sendInitialJobState(uint64_t requestId, const std::string& user, const std::string& jobId)
{
   JobPtr job = jobRepository_->getJobById(jobId, user);
   // Nothing is sent when the lookup gives no job.
   if (job)
      sendInitialJobState(requestId, job);
}

void JobStatusStream::sendInitialJobState(uint64_t requestId, const JobPtr& job)
{
   json::Object status;
   {
      boost::unique_lock<boost::mutex> jobLock = job->lock();
      // A job whose creation is still under way has no status to tell yet; its first status
      // reaches the request as a change.
      if (job->status.empty())
         return;
      getJobStatusJson(job, &status);
   }
   plugins::StreamSequence sequence;
   // This fails only for a request that is not registered, and the callers register first.
   if (!getSequence(requestId, &sequence))
      return;
   std::vector<plugins::StreamSequence> sequences(1, sequence);
   onStatusData_(sequences, status);
}

} // namespace impls
} // namespace vorlent
} // namespace quarvel
