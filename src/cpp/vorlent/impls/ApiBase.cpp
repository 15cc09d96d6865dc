/*
 * Implements the request handling that every back end shares. init registers one forwarding lambda
 * per request type with the communicator, then builds the notifier, the repository and the job
 * status stream; the stream is built last because it is given the other two. Handlers check their
 * input and find jobs through getJob, which answers a failed lookup itself so that callers only
 * return. Every response takes a fresh id from an atomic counter. The default back-end operations
 * at the end only log an error.
 */
#include <vorlent/impls/ApiBase.hpp>

#include <locale>
#include <utility>

#include <boost/function.hpp>

#include <core/DateTime.hpp>
#include <core/Log.hpp>
#include <vorlent/impls/Util.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

namespace json = core::json;

namespace {

// A job whose creation in the cluster is still under way has no status yet: it is left out of
// every answer until it has one (the framework has not even heard its id).
bool jobHasStatus(Job& job)
{
   // The status is read under the job's own lock, as handleGetJobState and the status filter read
   // it; the lock is released on return.
   boost::unique_lock<boost::mutex> lock = job.lock();
   return !job.status.empty();
}

// Equal lengths, and each pair of characters equal once both are upper-cased through the global
// locale.
bool equalsIgnoreCase(const std::string& a, const std::string& b)
{
   // Unequal lengths cannot match, and the check also keeps b[i] in range inside the loop.
   if (a.size() != b.size())
      return false;
   std::locale locale;
   for (size_t i = 0; i < a.size(); ++i)
   {
      // For example, "running" and "RUNNING" compare equal here, one character at a time.
      if (std::toupper(a[i], locale) != std::toupper(b[i], locale))
         return false;
   }
   return true;
}

std::string optionalText(const boost::optional<std::string>& text)
{
   // Used only to build debug log text, where an absent value shows as "none".
   return text ? *text : std::string("none");
}

const char* boolText(bool value)
{
   return value ? "true" : "false";
}

} // anonymous namespace

// Nothing else is built here: init needs shared_from_this, which cannot work until a shared
// pointer owns the object.
ApiBase::ApiBase(boost::shared_ptr<IFrameworkCommunicator> communicator)
   : communicator_(communicator), responseId_(0)
{
}

core::Error ApiBase::init()
{
   // The handlers point to this object without owning it: it outlives the pool threads.
   ApiBase* self = this;
   // Each lambda only forwards to a virtual handler, so whatever a back end overrides is what
   // runs.
   communicator_->registerRequestHandler(RequestHandler(boost::function<void(boost::shared_ptr<plugins::ClusterInfoRequest>)>(
      [self](boost::shared_ptr<plugins::ClusterInfoRequest> request) { self->handleGetClusterInfo(request); })));
   communicator_->registerRequestHandler(RequestHandler(boost::function<void(boost::shared_ptr<plugins::SubmitJobRequest>)>(
      [self](boost::shared_ptr<plugins::SubmitJobRequest> request) { self->handleSubmitJob(request); })));
   communicator_->registerRequestHandler(RequestHandler(boost::function<void(boost::shared_ptr<plugins::JobStateRequest>)>(
      [self](boost::shared_ptr<plugins::JobStateRequest> request) { self->handleGetJobState(request); })));
   communicator_->registerRequestHandler(RequestHandler(boost::function<void(boost::shared_ptr<plugins::JobStatusRequest>)>(
      [self](boost::shared_ptr<plugins::JobStatusRequest> request) { self->handleGetJobStatus(request); })));
   communicator_->registerRequestHandler(RequestHandler(boost::function<void(boost::shared_ptr<plugins::JobControlRequest>)>(
      [self](boost::shared_ptr<plugins::JobControlRequest> request) { self->handleControlJob(request); })));
   communicator_->registerRequestHandler(RequestHandler(boost::function<void(boost::shared_ptr<plugins::JobOutputRequest>)>(
      [self](boost::shared_ptr<plugins::JobOutputRequest> request) { self->handleGetJobOutput(request); })));
   communicator_->registerRequestHandler(
      RequestHandler(boost::function<void(boost::shared_ptr<plugins::JobResourceUtilizationRequest>)>(
         [self](boost::shared_ptr<plugins::JobResourceUtilizationRequest> request) {
            self->handleGetJobResourceUtilization(request);
         })));
   communicator_->registerRequestHandler(RequestHandler(boost::function<void(boost::shared_ptr<plugins::JobNetworkRequest>)>(
      [self](boost::shared_ptr<plugins::JobNetworkRequest> request) { self->handleGetJobNetwork(request); })));

   // Both objects must exist before the status stream is built, because it receives them.
   jobStatusNotifier_ = createJobStatusNotifier();
   jobRepository_ = createJobRepository();

   // The stream's callback holds only a weak pointer, so it does not keep this object alive.
   // shared_from_this throws boost::bad_weak_ptr if no shared pointer owns the object yet.
   boost::weak_ptr<ApiBase> weakSelf = shared_from_this();
   jobStatusStream_.reset(new JobStatusStream(
      jobRepository_, jobStatusNotifier_,
      [weakSelf](const std::vector<plugins::StreamSequence>& sequences, json::Object& status) {
         onJobStatusDataCallback(weakSelf, sequences, status);
      }));
   // The stream is started only after it has been stored in jobStatusStream_.
   jobStatusStream_->initialize();
   return core::Success();
}

uint64_t ApiBase::nextResponseId()
{
   // The atomic pre-increment gives concurrent handlers distinct ids, and 0 is never handed out.
   return ++responseId_;
}

void ApiBase::sendJobNotRunningError(uint64_t requestId)
{
   communicator_->sendResponse(plugins::ErrorResponse(requestId, nextResponseId(),
                                                      plugins::ErrorResponse::JobNotRunning,
                                                      "The job is not currently running"));
}

// A job that is absent for this user and a job that has no status yet are treated alike: *job is
// left empty, a JobNotFound error is sent, and false is returned, so the caller must not answer
// again.
bool ApiBase::getJob(uint64_t requestId, const std::string& jobId, const std::string& user, JobPtr* job)
{
   *job = jobRepository_->getJobById(jobId, user);
   if (*job && jobHasStatus(**job))
      return true;
   job->reset();
   communicator_->sendResponse(
      plugins::ErrorResponse(requestId, nextResponseId(), plugins::ErrorResponse::JobNotFound, "Job not found"));
   return false;
}

// --- Cluster information, submission, state, control, network ---

void ApiBase::handleGetClusterInfo(boost::shared_ptr<plugins::ClusterInfoRequest> request)
{
   getClusterInfo(request->requestId());
}

void ApiBase::handleSubmitJob(boost::shared_ptr<plugins::SubmitJobRequest> request)
{
   const uint64_t requestId = request->requestId();

   JobPtr job;
   // On a parse failure, the error's "description" property is added to the BadRequest message.
   core::Error error = Job::fromJson(request->job(), &job);
   if (error)
   {
      communicator_->sendResponse(plugins::ErrorResponse(requestId, nextResponseId(), plugins::ErrorResponse::BadRequest,
                                                         "Invalid job object: " + error.getProperty("description")));
      return;
   }

   std::string user = request->username();
   // A request user of "*" keeps the user named in the job; any other request user replaces it.
   // For example, a request from user a with a job that names user b stores a.
   if (user != "*")
      job->user = user;
   else
      user = job->user;

   // Checked after the user is settled, so a "*" request whose job names no user fails here. A job
   // that names "*" itself fails at the next check.
   if (user.empty())
   {
      communicator_->sendResponse(plugins::ErrorResponse(requestId, nextResponseId(), plugins::ErrorResponse::BadRequest,
                                                         "Username must not be empty"));
      return;
   }
   if (user == "*")
   {
      communicator_->sendResponse(plugins::ErrorResponse(requestId, nextResponseId(), plugins::ErrorResponse::BadRequest,
                                                         "Username invalid - wildcard not supported"));
      return;
   }

   // The plugin owns a job's run state; a submitter cannot preset it (a future last-update time
   // would otherwise silence every later status update).
   job->status.clear();
   // A default-constructed ptime is not-a-date-time, the value the "unset" tests rely on.
   job->lastUpdateTime = boost::posix_time::ptime();
   job->pid = boost::none;
   job->exitCode = boost::none;
   job->host.clear();

   // submitJob is now responsible for every answer to this request.
   submitJob(requestId, job);
}

void ApiBase::handleGetJobState(boost::shared_ptr<plugins::JobStateRequest> request)
{
   const uint64_t requestId = request->requestId();
   const std::string& user = request->username();

   // Stays not-a-date-time when the bound is absent; it is compared only when the request gives
   // that bound.
   boost::posix_time::ptime startTime;
   boost::posix_time::ptime endTime;
   // Only a bound that is present and fails to parse with Job::TimeFormat is rejected.
   if (request->startTime() &&
       !core::date_time::parseUtcTimeFromFormatString(*request->startTime(), Job::TimeFormat, &startTime))
   {
      communicator_->sendResponse(plugins::ErrorResponse(requestId, nextResponseId(), plugins::ErrorResponse::BadRequest,
                                                         "Invalid start time"));
      return;
   }
   if (request->endTime() &&
       !core::date_time::parseUtcTimeFromFormatString(*request->endTime(), Job::TimeFormat, &endTime))
   {
      communicator_->sendResponse(plugins::ErrorResponse(requestId, nextResponseId(), plugins::ErrorResponse::BadRequest,
                                                         "Invalid end time"));
      return;
   }

   util::debugLog([&] {
      return "Received getJobState request for " + user + ": jobID: " + request->jobId() +
             " startTime: " + optionalText(request->startTime()) + " endTime: " + optionalText(request->endTime()) +
             " status: " + optionalText(request->status());
   });

   std::vector<JobPtr> jobs;
   // A named job goes through getJob only, so the time, tag and status filters below do not apply
   // to it.
   if (request->jobId() != "*")
   {
      JobPtr job;
      if (!getJob(requestId, request->jobId(), user, &job))
         return;
      jobs.push_back(job);
   }
   else
   {
      for (const JobPtr& job : jobRepository_->jobs(user))
      {
         if (!jobHasStatus(*job))
            continue;
         // User, submission time and tags never change once a job is in the repository.
         if (user != "*" && user != job->user)
            continue;
         // An unset submission time counts as later than every time.
         const bool unsetTime = job->submissionTime.is_not_a_date_time();
         // Both bounds are inclusive. With a start of 10:00, a job submitted at 09:00 is dropped
         // and one at exactly 10:00 is kept. With a start given, a job with an unset time is kept.
         if (request->startTime() && !unsetTime && job->submissionTime < startTime)
            continue;
         // With an end bound given, a job with an unset time is always dropped, because it counts
         // as later than the bound.
         if (request->endTime() && (unsetTime || job->submissionTime > endTime))
            continue;
         if (request->tags() && !job->matchesTags(*request->tags()))
            continue;
         if (request->status())
         {
            // The status can change under other threads, so it is compared under the job's lock,
            // for example "running" against "Running".
            boost::unique_lock<boost::mutex> jobLock = job->lock();
            if (!equalsIgnoreCase(job->status, *request->status()))
               continue;
         }
         jobs.push_back(job);
      }
   }

   // When nothing matches, the answer is an empty array, not an error.
   json::Array array;
   array.reserve(jobs.size());
   for (const JobPtr& job : jobs)
   {
      // Each job is serialized under its own lock, which gives a consistent snapshot per job but
      // not across jobs.
      boost::unique_lock<boost::mutex> jobLock = job->lock();
      array.emplace_back(job->toJson());
   }
   communicator_->sendResponse(plugins::JobStateResponse(requestId, nextResponseId(), std::move(array)));
}

void ApiBase::handleControlJob(boost::shared_ptr<plugins::JobControlRequest> request)
{
   util::debugLog([&] {
      return "Received controlJob request for " + request->username() + ": jobID: " + request->jobId() +
             " operation " + std::to_string(request->operation());
   });
   JobPtr job;
   // controlJob runs only after a successful lookup; otherwise getJob has already answered.
   if (getJob(request->requestId(), request->jobId(), request->username(), &job))
      controlJob(request->requestId(), request->operation(), job);
}

void ApiBase::handleGetJobNetwork(boost::shared_ptr<plugins::JobNetworkRequest> request)
{
   util::debugLog([&] {
      return "Received getJobNetwork request for " + request->username() + ": jobID: " + request->jobId();
   });
   JobPtr job;
   if (getJob(request->requestId(), request->jobId(), request->username(), &job))
      getJobNetwork(request->requestId(), job);
}

// --- Job status subscriptions ---

void ApiBase::handleGetJobStatus(boost::shared_ptr<plugins::JobStatusRequest> request)
{
   const uint64_t requestId = request->requestId();
   util::debugLog([&] {
      return "Received getJobStatus request for " + request->username() + ": jobID: " + request->jobId() +
             " cancel: " + boolText(request->cancel());
   });

   // A cancel does not look up the job; the user and job id are passed to the status stream as
   // given.
   if (request->cancel())
   {
      util::debugLog([&] { return "Removing request id " + std::to_string(requestId) + " from job status stream"; });
      cancelJobStatusStream(requestId, request->username(), request->jobId());
      return;
   }

   util::debugLog([&] {
      return "Adding request id " + std::to_string(requestId) + " to job status stream for job " + request->jobId();
   });
   startJobStatusStream(requestId, request->username(), request->jobId());
}

void ApiBase::startJobStatusStream(uint64_t requestId, const std::string& user, const std::string& jobId)
{
   // For "*", no lookup is made. For a single job, an unknown id gets JobNotFound and is never
   // added to the stream.
   if (jobId != "*")
   {
      JobPtr job;
      if (!getJob(requestId, jobId, user, &job))
         return;
   }
   jobStatusStream_->addRequestId(requestId, user, jobId);
}

void ApiBase::cancelJobStatusStream(uint64_t requestId, const std::string& user, const std::string& jobId)
{
   jobStatusStream_->removeRequestId(requestId, user, jobId);
}

void ApiBase::onJobStatusDataCallback(const boost::weak_ptr<ApiBase>& weakBase,
                                      const std::vector<plugins::StreamSequence>& sequences,
                                      json::Object& status)
{
   // After the last owner releases the object, the lock yields an empty pointer and the delivery
   // is dropped.
   boost::shared_ptr<ApiBase> base = weakBase.lock();
   if (base)
      base->onJobStatusData(sequences, status);
}

void ApiBase::onJobStatusData(const std::vector<plugins::StreamSequence>& sequences, json::Object& status)
{
   // No single request id goes into the response; the stream's sequences are sent with it as
   // received.
   communicator_->sendResponse(plugins::JobStatusResponse(nextResponseId(), sequences, status));
}

// --- What a back end supplies ---

void ApiBase::getClusterInfo(uint64_t)
{
   // This default and the ones below only log an error and send no response; a back end overrides
   // those it supports.
   core::log::logErrorMessage("getClusterInfo not implemented", ERROR_LOCATION);
}

void ApiBase::submitJob(uint64_t, JobPtr)
{
   core::log::logErrorMessage("submitJob not implemented", ERROR_LOCATION);
}

boost::shared_ptr<ResourceUtilizationStream> ApiBase::createJobResourceUtilizationStream(uint64_t, const JobPtr&)
{
   core::log::logErrorMessage("createJobResourceUtilizationStream not implemented", ERROR_LOCATION);
   // An empty stream pointer: callers then return without storing a stream.
   return boost::shared_ptr<ResourceUtilizationStream>();
}

boost::shared_ptr<OutputStream> ApiBase::createJobOutputStream(uint64_t, int, const JobPtr&)
{
   core::log::logErrorMessage("createJobOutputStream not implemented", ERROR_LOCATION);
   return boost::shared_ptr<OutputStream>();
}

void ApiBase::controlJob(uint64_t, int, const JobPtr&)
{
   core::log::logErrorMessage("controlJob not implemented", ERROR_LOCATION);
}

void ApiBase::getJobNetwork(uint64_t, const JobPtr&)
{
   core::log::logErrorMessage("getJobNetwork not implemented", ERROR_LOCATION);
}

} // namespace impls
} // namespace vorlent
} // namespace quarvel
