// ApiBase's output and resource stream tables: opening, sharing, cancelling and freeing the streams
// that a back end supplies, and turning their deliveries into responses.

#include <vorlent/impls/ApiBase.hpp>

#include <utility>

#include <core/Log.hpp>
#include <vorlent/impls/Util.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

namespace json = core::json;

namespace {

// A cancellation ends only what the same user opened; "*" may end anything.
bool mayCancel(const std::string& cancellingUser, const std::string& owner)
{
   return cancellingUser == "*" || cancellingUser == owner;
}

} // anonymous namespace

std::string ApiBase::getStreamKey(uint64_t requestId, const std::string& jobId)
{
   return std::to_string(requestId) + "." + jobId;
}

void ApiBase::sendJobOutputNotFoundError(uint64_t requestId)
{
   communicator_->sendResponse(plugins::ErrorResponse(requestId, nextResponseId(),
                                                      plugins::ErrorResponse::JobOutputNotFound,
                                                      "The job output could not be found"));
}

template <>
void ApiBase::logStreamFree<OutputStream>(const std::string& jobId)
{
   util::debugLog([&] {
      return "Final subscriber of output stream for job " + jobId + " has disconnected - freeing stream";
   });
}

template <>
void ApiBase::logStreamFree<ResourceUtilizationStream>(const std::string& jobId)
{
   util::debugLog([&] {
      return "Final subscriber of resource utilization stream for job " + jobId + " has disconnected - freeing stream";
   });
}

template <typename StreamType>
bool ApiBase::cancelStream(uint64_t requestId,
                           const std::string& jobId,
                           const std::string& key,
                           const TableLock& lock,
                           std::map<std::string, boost::shared_ptr<StreamType>>& table,
                           bool complete)
{
   BOOST_ASSERT(lock.owns_lock());
   auto it = table.find(key);
   if (it == table.end())
      return false;
   if (!complete)
   {
      // Other requests may remain on a shared resource stream.
      if (!it->second->removeRequestId(requestId))
         return false;
      logStreamFree<StreamType>(jobId);
   }
   table.erase(it);
   return true;
}

// --- Job output ---

void ApiBase::handleGetJobOutput(boost::shared_ptr<plugins::JobOutputRequest> request)
{
   const uint64_t requestId = request->requestId();
   const std::string jobId = request->jobId();
   const std::string& user = request->username();
   util::debugLog([&] {
      return "Received getJobOutput request for " + user + ": jobID: " + jobId +
             " outputType: " + std::to_string(request->outputType()) +
             " cancel: " + (request->cancel() ? "true" : "false");
   });

   if (request->cancel())
   {
      cancelOutputStream(requestId, jobId, user);
      return;
   }

   JobPtr job;
   if (!getJob(requestId, jobId, user, &job))
      return;

   boost::shared_ptr<OutputStream> stream = createJobOutputStream(requestId, request->outputType(), job);
   if (!stream)
      return;

   const std::string key = getStreamKey(requestId, jobId);
   boost::unique_lock<boost::mutex> jobLock = job->lock();
   boost::shared_ptr<bool> started(new bool(false));

   TableLock tableLock(outputStreamsMutex_);
   if (outputStreams_.count(key) != 0)
   {
      // The request already has a stream; a second one would never be stored, so it is not started.
      util::debugLog([&] { return "Output stream " + key + " already exists - ignoring request"; });
      return;
   }

   if (job->status != Job::Status::Pending)
   {
      core::Error error = stream->init();
      if (error)
      {
         core::log::logError(error, ERROR_LOCATION);
         sendJobOutputNotFoundError(requestId);
         return;
      }
      *started = true;
   }

   ApiBase* self = this;
   outputStreams_[key] = stream;
   outputStreamUsers_[key] = user;
   outputSubscriptions_[key] = jobStatusNotifier_->subscribeToJob(
      jobId, [self, requestId, jobId, started](JobPtr changed) {
         self->onOutputStatus(requestId, jobId, started, changed);
      });
}

void ApiBase::onOutputStatus(uint64_t requestId,
                             const std::string& jobId,
                             const boost::shared_ptr<bool>& started,
                             JobPtr job)
{
   const std::string key = getStreamKey(requestId, jobId);
   boost::unique_lock<boost::mutex> jobLock = job->lock();

   if (job->status == Job::Status::Running && !*started)
   {
      TableLock tableLock(outputStreamsMutex_);
      auto it = outputStreams_.find(key);
      if (it == outputStreams_.end())
         return;
      core::Error error = it->second->init();
      if (error)
      {
         // The stream stays: the next change to "Running" tries again.
         core::log::logError(error, ERROR_LOCATION);
         sendJobOutputNotFoundError(requestId);
         return;
      }
      *started = true;
      return;
   }

   if (!Job::Status::isTerminal(job->status))
      return;

   boost::shared_ptr<OutputStream> stream;
   boost::shared_ptr<JobStatusNotifier::Subscription> subscription;
   {
      TableLock tableLock(outputStreamsMutex_);
      auto subscriptionIt = outputSubscriptions_.find(key);
      if (subscriptionIt != outputSubscriptions_.end())
      {
         subscription = subscriptionIt->second;
         outputSubscriptions_.erase(subscriptionIt);
      }
      auto it = outputStreams_.find(key);
      if (it != outputStreams_.end())
      {
         // A job that finished without having been seen running (a short job whose run fell
         // between two status reports) has its whole output still to read: the stream starts
         // now and ends through its own source, as for a request made after the job finished.
         if (!*started && job->status == Job::Status::Finished)
         {
            core::Error error = it->second->init();
            if (!error)
            {
               *started = true;
               subscription.reset();
               return;
            }
            // Then it ends empty, as a stream of a job that never ran.
            core::log::logError(error, ERROR_LOCATION);
         }
         stream = it->second;
         outputStreams_.erase(it);
         outputStreamUsers_.erase(key);
      }
      // The subscription ends here, with the table lock held, as every other table change does.
      subscription.reset();
   }

   if (!stream)
      return;
   stream->endStream();

   // A stream that never started has no source to end it: send its final record here so that the
   // request always gets a complete response.
   if (!*started)
      stream->completeStream();
}

void ApiBase::onOutputDataCallback(boost::weak_ptr<ApiBase> weakBase,
                                   uint64_t requestId,
                                   const std::string& jobId,
                                   json::Object& output,
                                   bool complete)
{
   boost::shared_ptr<ApiBase> base = weakBase.lock();
   if (base)
      base->onOutputData(requestId, jobId, output, complete);
}

void ApiBase::onOutputErrorCallback(boost::weak_ptr<ApiBase> weakBase, uint64_t requestId, const std::string& jobId)
{
   boost::shared_ptr<ApiBase> base = weakBase.lock();
   if (base)
      base->onOutputError(requestId, jobId);
}

void ApiBase::onOutputData(uint64_t requestId, const std::string& jobId, json::Object& output, bool complete)
{
   // The record is the stream's to give away: its text moves into the response.
   communicator_->sendResponse(
      plugins::JobOutputResponse(requestId, nextResponseId(), std::move(output), complete));
   if (!complete)
      return;

   util::debugLog([&] { return "Output stream for job " + jobId + " has completed - freeing stream"; });
   const std::string key = getStreamKey(requestId, jobId);
   TableLock tableLock(outputStreamsMutex_);
   if (cancelStream(requestId, jobId, key, tableLock, outputStreams_, true))
      outputStreamUsers_.erase(key);
   outputSubscriptions_.erase(key);
}

void ApiBase::onOutputError(uint64_t requestId, const std::string& jobId)
{
   sendJobOutputNotFoundError(requestId);
   util::debugLog([&] { return "Output stream for job " + jobId + " encountered an error - freeing stream"; });
   const std::string key = getStreamKey(requestId, jobId);
   TableLock tableLock(outputStreamsMutex_);
   if (cancelStream(requestId, jobId, key, tableLock, outputStreams_, false))
      outputStreamUsers_.erase(key);
   outputSubscriptions_.erase(key);
}

void ApiBase::cancelOutputStream(uint64_t requestId, const std::string& jobId, const std::string& user)
{
   const std::string key = getStreamKey(requestId, jobId);
   TableLock tableLock(outputStreamsMutex_);
   auto owner = outputStreamUsers_.find(key);
   if (owner == outputStreamUsers_.end() || !mayCancel(user, owner->second))
      return;
   if (cancelStream(requestId, jobId, key, tableLock, outputStreams_, false))
   {
      outputStreamUsers_.erase(key);
      outputSubscriptions_.erase(key);
   }
}

// --- Job resource utilization ---

void ApiBase::handleGetJobResourceUtilization(boost::shared_ptr<plugins::JobResourceUtilizationRequest> request)
{
   const uint64_t requestId = request->requestId();
   const std::string jobId = request->jobId();
   const std::string& user = request->username();
   util::debugLog([&] {
      return "Received getJobResourceUtilization request for " + user + ": jobID: " + jobId +
             " cancel: " + (request->cancel() ? "true" : "false");
   });

   if (request->cancel())
   {
      cancelResourceStream(requestId, jobId, user);
      return;
   }

   JobPtr job;
   if (!getJob(requestId, jobId, user, &job))
      return;

   TableLock tableLock(resourceStreamsMutex_);
   auto it = resourceStreams_.find(jobId);
   if (it != resourceStreams_.end())
   {
      if (it->second->addRequestId(requestId))
      {
         util::debugLog([&] {
            return "Attaching request " + std::to_string(requestId) + " to existing resource utilization stream";
         });
         resourceRequestUsers_[jobId].emplace(requestId, user);
         return;
      }
      // The stream has made its final report, which is still on its way and cannot list this
      // request: it leaves the table now (its requests have all been named in that report), and
      // this request gets a stream of its own. The final delivery then finds a stream that it did
      // not create and leaves it alone.
      resourceStreams_.erase(it);
      resourceRequestUsers_.erase(jobId);
   }

   boost::shared_ptr<ResourceUtilizationStream> stream = createJobResourceUtilizationStream(requestId, job);
   if (!stream)
      return;
   core::Error error = stream->init();
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      sendJobNotRunningError(requestId);
      return;
   }
   resourceStreams_[jobId] = stream;
   resourceRequestUsers_[jobId][requestId] = user;
}

void ApiBase::onResourceDataCallback(const boost::weak_ptr<ApiBase>& weakBase,
                                     uint64_t requestId,
                                     const std::string& jobId,
                                     const std::vector<plugins::StreamSequence>& sequences,
                                     json::Object& metrics,
                                     bool complete)
{
   boost::shared_ptr<ApiBase> base = weakBase.lock();
   if (base)
      base->onResourceData(requestId, jobId, sequences, metrics, complete);
}

void ApiBase::onResourceData(uint64_t requestId,
                             const std::string& jobId,
                             const std::vector<plugins::StreamSequence>& sequences,
                             json::Object& metrics,
                             bool complete)
{
   communicator_->sendResponse(plugins::JobResourceUtilizationResponse(nextResponseId(), complete, sequences, metrics));
   if (!complete)
      return;

   util::debugLog([&] {
      return "Resource utilization stream for job " + jobId + " has completed - freeing stream";
   });
   TableLock tableLock(resourceStreamsMutex_);
   auto it = resourceStreams_.find(jobId);
   // The final report of an older stream must not free a newer stream of the same job: requestId is
   // the request that created the reporting stream.
   if (it == resourceStreams_.end() || it->second->firstRequestId() != requestId)
      return;
   if (cancelStream(requestId, jobId, jobId, tableLock, resourceStreams_, true))
      resourceRequestUsers_.erase(jobId);
}

void ApiBase::cancelResourceStream(uint64_t requestId, const std::string& jobId, const std::string& user)
{
   TableLock tableLock(resourceStreamsMutex_);
   auto users = resourceRequestUsers_.find(jobId);
   if (users == resourceRequestUsers_.end())
      return;
   auto owner = users->second.find(requestId);
   if (owner == users->second.end() || !mayCancel(user, owner->second))
      return;
   users->second.erase(owner);
   if (cancelStream(requestId, jobId, jobId, tableLock, resourceStreams_, false))
      resourceRequestUsers_.erase(jobId);
}

} // namespace impls
} // namespace vorlent
} // namespace quarvel
