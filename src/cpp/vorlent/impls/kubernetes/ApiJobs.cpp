// Submission and control of jobs: the operations of the Kubernetes back end that change the
// cluster on a request.

#include <vorlent/impls/kubernetes/Api.hpp>

#include <atomic>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <core/Log.hpp>

#include <vorlent/impls/JobRepository.hpp>
#include <vorlent/impls/Util.hpp>
#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/KubernetesJobStatusWatcher.hpp>
#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>
#include <vorlent/plugins/PluginResponse.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

namespace json = core::json;

namespace {

enum ControlOperation
{
   SuspendOperation = 0,
   ResumeOperation = 1,
   StopOperation = 2,
   KillOperation = 3
};

// Error codes of the answers built here.
const int kCodeBackEndFailure = 0;
const int kCodeInvalidRequest = 2;
const int kCodeWrongJobState = 8;
const int kCodeOperationFailed = 9;

const char* const kFirstRunKeyPrefix = "CREATE.";

} // anonymous namespace

// What a submitted job still needs once it first runs: its standard input and, for its exposed
// ports without a published port, a Service. Both are taken from the job as it was submitted.
struct Api::FirstRun
{
   std::string key;
   std::string jobId;
   std::string stdinText;
   bool hasUnpublishedPorts = false;
   // Set by the one call that acts; every later call does nothing.
   std::atomic<bool> done{false};
};

void Api::sendError(uint64_t requestId, int code, const std::string& message)
{
   communicator_->sendResponse(plugins::ErrorResponse(requestId, nextResponseId(), code, message));
}

void Api::submitJob(uint64_t requestId, JobPtr job)
{
   if (!job->container)
   {
      sendError(requestId, kCodeInvalidRequest, "container required");
      return;
   }

   // The job is not shared with any other thread before it enters the table below.
   job->submissionTime = now();

   json::Object jobObject;
   core::Error error = jobToKubernetesJobObject(job, &jobObject);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      sendError(requestId, kCodeBackEndFailure, "Kubernetes API failure");
      return;
   }

   // The job enters the table before the cluster has its Job, with no status yet: every event of
   // its pods then finds it, and the pod watcher never has to read the Job back from the cluster
   // and replay the events that came meanwhile after later ones.
   if (!jobRepository_->insertJob(job))
   {
      core::log::logErrorMessage("A job with the new id is already known: " + job->id, ERROR_LOCATION);
      sendError(requestId, kCodeBackEndFailure, "Kubernetes API failure");
      return;
   }

   // Subscribed before the cluster has the Job, so that no change of the job passes unseen; the
   // pod watcher may report it running before Kubernetes has even answered the creation.
   boost::shared_ptr<FirstRun> firstRun = armFirstRun(job);

   boost::shared_ptr<Api> me = self();
   kubernetesApi_->createJob(
      jobObject,
      [me, requestId, job](const json::Object&) { me->onJobCreated(requestId, job); },
      [me, requestId, job, firstRun](const core::Error& failure) {
         me->onJobCreateFailed(requestId, job, firstRun ? firstRun->key : std::string(), failure);
      });
}

boost::shared_ptr<Api::FirstRun> Api::armFirstRun(const JobPtr& job)
{
   // Called before any other thread can change the job.
   bool hasUnpublishedPorts = false;
   for (const ExposedPort& port : job->exposedPorts)
   {
      if (!port.publishedPort)
         hasUnpublishedPorts = true;
   }
   if (job->stdin.empty() && !hasUnpublishedPorts)
      return boost::shared_ptr<FirstRun>();

   boost::shared_ptr<FirstRun> firstRun = boost::make_shared<FirstRun>();
   firstRun->key = kFirstRunKeyPrefix + job->id;
   firstRun->jobId = job->id;
   firstRun->stdinText = job->stdin;
   firstRun->hasUnpublishedPorts = hasUnpublishedPorts;

   // The handle is stored under mutex_ together with the subscription, so that a change firing
   // at once finds it.
   boost::weak_ptr<Api> weakSelf = self();
   boost::shared_ptr<JobStatusNotifier::Subscription> previous;
   boost::lock_guard<boost::mutex> lock(mutex_);
   boost::shared_ptr<JobStatusNotifier::Subscription> handle =
      jobStatusNotifier_->subscribeToJob(job->id, [weakSelf, firstRun](JobPtr changed) {
         boost::shared_ptr<Api> api = weakSelf.lock();
         if (api)
            api->onFirstStatusChange(firstRun, changed);
      });
   previous = jobSubscriptionHandles_[firstRun->key];
   jobSubscriptionHandles_[firstRun->key] = handle;
   return firstRun;
}

void Api::onJobCreated(uint64_t requestId, const JobPtr& job)
{
   boost::unique_lock<boost::mutex> lock = job->lock();
   // The pod watcher may have reported the job already; "Pending" then would set it back.
   if (job->status.empty())
   {
      const boost::posix_time::ptime time = stampOwnStatus(*job, Job::Status::Pending, now());
      jobStatusNotifier_->updateJobStatus(lock, job, Job::Status::Pending, false, time);
   }
   communicator_->sendResponse(plugins::JobStateResponse(requestId, nextResponseId(), job->toJson()));
}

void Api::onJobCreateFailed(uint64_t requestId, const JobPtr& job, const std::string& key, const core::Error& error)
{
   core::log::logError(error, ERROR_LOCATION);

   // The cluster may have made the Job although its answer did not arrive (a connection cut after
   // the request took effect, a time-out of the API server): the answer must match what the
   // cluster holds. A Job under the new id can only be this one.
   boost::shared_ptr<Api> me = self();
   kubernetesApi_->getJob(
      job->id,
      [me, requestId, job](const json::Object&) {
         core::log::logWarningMessage("The Job of a submission whose creation failed exists; the job goes on: " +
                                         job->id,
                                      ERROR_LOCATION);
         me->onJobCreated(requestId, job);
      },
      [me, requestId, job, key](const core::Error& lookupError) {
         if (lookupError.getProperty("StatusCode") == "404")
         {
            me->onJobNotCreated(requestId, job, key);
            return;
         }
         // Unknown whether it exists: it is removed, so that no job runs that the framework was
         // told had failed.
         core::log::logError(lookupError, ERROR_LOCATION);
         me->kubernetesApi_->fullyDeleteJob(
            job->id,
            [me, requestId, job, key]() { me->onJobNotCreated(requestId, job, key); },
            [me, requestId, job, key](const core::Error& deleteError) {
               core::log::logErrorMessage("Could not remove the Job of a failed submission: " + job->id,
                                          ERROR_LOCATION);
               core::log::logError(deleteError, ERROR_LOCATION);
               me->onJobNotCreated(requestId, job, key);
            });
      });
}

void Api::onJobNotCreated(uint64_t requestId, const JobPtr& job, const std::string& key)
{
   if (!key.empty())
      removeJobSubscriptionHandle(key);
   // Pod events of a Job that may still exist must not bring it back under an id the framework
   // never got.
   if (jobStatusWatcher_)
      jobStatusWatcher_->forgetJob(job->id);
   jobRepository_->removeJob(job);
   sendError(requestId, kCodeBackEndFailure, "Kubernetes API failure");
}

void Api::onFirstStatusChange(boost::shared_ptr<FirstRun> firstRun, JobPtr job)
{
   boost::unique_lock<boost::mutex> lock = job->lock();

   // The submission's own "Pending" (and any other "Pending") is not the first run.
   if (job->status.empty() || job->status == Job::Status::Pending)
      return;
   if (firstRun->done.exchange(true))
      return;

   if (job->status == Job::Status::Running)
   {
      const std::string jobId = job->id;
      if (!firstRun->stdinText.empty())
      {
         kubernetesApi_->writeStdinToJob(
            jobId,
            firstRun->stdinText,
            [jobId]() { util::debugLog([jobId]() { return "Wrote stdin to job: " + jobId; }); },
            [jobId](const core::Error& error) {
               core::log::logErrorMessage("Could not write stdin for job: " + jobId, ERROR_LOCATION);
               core::log::logError(error, ERROR_LOCATION);
            });
      }

      if (firstRun->hasUnpublishedPorts)
         createJobService(job);
   }

   removeJobSubscriptionHandle(firstRun->key);
}

void Api::createJobService(const JobPtr& job)
{
   // Called with the job's lock held.
   const std::string jobId = job->id;
   json::Object serviceObject;
   core::Error error = jobToKubernetesServiceObject(job, &serviceObject);
   if (error)
   {
      core::log::logErrorMessage("Could not create kubernetes service for job: " + jobId, ERROR_LOCATION);
      core::log::logError(error, ERROR_LOCATION);
      return;
   }

   kubernetesApi_->createService(
      serviceObject,
      [job, jobId](const json::Object& service) {
         core::Error fillError;
         {
            boost::unique_lock<boost::mutex> jobLock = job->lock();
            fillError = fillJobWithKubernetesServiceData(job, service);
         }
         if (fillError)
            core::log::logError(fillError, ERROR_LOCATION);
         else
            util::debugLog([jobId]() { return "Successfully created service for job: " + jobId; });
      },
      [jobId](const core::Error& failure) {
         core::log::logErrorMessage("Could not create kubernetes service for job: " + jobId, ERROR_LOCATION);
         core::log::logError(failure, ERROR_LOCATION);
      });
}

void Api::controlJob(uint64_t requestId, int operation, const JobPtr& job)
{
   boost::unique_lock<boost::mutex> lock = job->lock();
   boost::shared_ptr<Api> me = self();

   FailureHandler onFailure = [me, requestId](const core::Error& error) {
      me->onOperationFailed(requestId, error);
   };

   switch (operation)
   {
      case SuspendOperation:
         if (job->status != Job::Status::Running)
         {
            sendError(requestId, kCodeWrongJobState, "Job must be running to suspend it");
            return;
         }
      {
         // The suspension is recorded in the Job first, so that a plugin started anew knows the
         // job is stopped; a failed stop takes the record back.
         const std::string jobId = job->id;
         const boost::posix_time::ptime time = now();
         const boost::posix_time::ptime suspendedAt(
            time.date(), boost::posix_time::seconds(time.time_of_day().total_seconds()));
         kubernetesApi_->patchJob(
            jobId, jobSuspensionPatch(suspendedAt),
            [me, requestId, job, jobId, onFailure](const json::Object&) {
               me->execInJobPod(
                  requestId, job, "kill -s STOP -1",
                  [me, requestId, job]() {
                     me->onStatusOperationSucceeded(requestId, job, Job::Status::Suspended);
                  },
                  [me, jobId, onFailure](const core::Error& error) {
                     me->recordResumed(jobId);
                     onFailure(error);
                  },
                  [me, jobId]() { me->recordResumed(jobId); });
            },
            onFailure);
         return;
      }

      case ResumeOperation:
         if (job->status != Job::Status::Suspended)
         {
            sendError(requestId, kCodeWrongJobState, "Job must be suspended to resume it");
            return;
         }
         execInJobPod(requestId, job, "kill -s CONT -1",
                      [me, requestId, job]() {
                         me->recordResumed(job->id);
                         me->onStatusOperationSucceeded(requestId, job, Job::Status::Running);
                      },
                      onFailure);
         return;

      case StopOperation:
         if (job->status != Job::Status::Running)
         {
            sendError(requestId, kCodeWrongJobState, "Job must be running to stop it");
            return;
         }
         execInJobPod(requestId, job, "kill -s TERM -1",
                      [me, requestId]() { me->onOperationSucceeded(requestId); }, onFailure);
         return;

      case KillOperation:
         // A job that has not started (its image may never be pulled) can be killed as well.
         if (job->status != Job::Status::Running && job->status != Job::Status::Pending)
         {
            sendError(requestId, kCodeWrongJobState, "Job must be running to kill it");
            return;
         }
      {
         // While the deletion is under way a prune leaves the job to it. A deletion that a prune
         // has under way already is not waited for: the kill's own chain answers from what the
         // cluster says (what is gone counts as deleted), and leaves the mark to its owner.
         const bool marked = beginDeletion(job->id);
         kubernetesApi_->fullyDeleteJob(job->id,
                                        [me, requestId, job, marked]() {
                                           // Its Job and pods are gone: no pod event need ever
                                           // come for the job to end.
                                           me->reportGone(job);
                                           if (marked)
                                              me->endPruning(job);
                                           me->onOperationSucceeded(requestId);
                                        },
                                        [me, job, marked, onFailure](const core::Error& error) {
                                           if (marked)
                                              me->endPruning(job);
                                           onFailure(error);
                                        });
         return;
      }

      default:
         sendError(requestId, kCodeInvalidRequest, "Operation not supported");
         return;
   }
}

void Api::recordResumed(const std::string& jobId)
{
   // A record left behind only makes a plugin started anew show the job suspended, and resuming
   // it then does no harm: a failure is logged.
   kubernetesApi_->patchJob(
      jobId, jobSuspensionPatch(boost::none), [](const json::Object&) {},
      [jobId](const core::Error& error) {
         core::log::logErrorMessage("Could not remove the suspension record of job: " + jobId, ERROR_LOCATION);
         core::log::logError(error, ERROR_LOCATION);
      });
}

void Api::execInJobPod(uint64_t requestId,
                       const JobPtr& job,
                       const std::string& command,
                       const SuccessHandler& onSuccess,
                       const FailureHandler& onFailure,
                       const SuccessHandler& onNoPods)
{
   boost::shared_ptr<Api> me = self();
   kubernetesApi_->getJobPods(
      job->id,
      [me, requestId, command, onSuccess, onFailure, onNoPods](const json::Array& pods) {
         if (pods.empty())
         {
            if (onNoPods)
               onNoPods();
            me->sendError(requestId, kCodeWrongJobState, "Job has no running pods");
            return;
         }

         std::string podName;
         core::Error error =
            pods.front().isObject()
               ? getPodNameFromPodObject(pods.front().getObject(), &podName)
               : core::systemError(71, "Pod is not a JSON object", ERROR_LOCATION);
         if (error)
         {
            onFailure(error);
            return;
         }

         me->kubernetesApi_->execPod(podName, command, onSuccess, onFailure);
      },
      onFailure);
}

void Api::onStatusOperationSucceeded(uint64_t requestId, const JobPtr& job, const char* status)
{
   boost::unique_lock<boost::mutex> lock = job->lock();
   // A job whose pod ended while the command was under way stays ended: the command did run, but
   // no later report of the cluster would take back a "Suspended" or "Running" set now.
   if (!Job::Status::isTerminal(job->status))
   {
      const boost::posix_time::ptime time = stampOwnStatus(*job, status, now());
      jobStatusNotifier_->updateJobStatus(lock, job, status, false, time);
   }
   onOperationSucceeded(requestId);
}

void Api::onOperationSucceeded(uint64_t requestId)
{
   communicator_->sendResponse(
      plugins::JobControlResponse(requestId, nextResponseId(), "Job command completed successfully", true));
}

void Api::onOperationFailed(uint64_t requestId, const core::Error& error)
{
   core::log::logError(error, ERROR_LOCATION);
   sendError(requestId, kCodeOperationFailed, "Failed to perform operation");
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
