// Submission and control of jobs: the operations of the Kubernetes back end that change the
// cluster on a request.

#include <vorlent/impls/kubernetes/Api.hpp>

#include <atomic>
#include <chrono>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <core/DateTime.hpp>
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
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

namespace {

// Logs the failure of a request that is retried with back-off: at the first attempts, then now and
// again rather than at every one, and when it is given up.
void logRetriedFailure(const std::string& message,
                       const core::Error& error,
                       uint32_t failures,
                       bool again,
                       const core::ErrorLocation& location)
{
   if (again && failures >= 3 && failures % 20 != 0)
      return;
   core::log::logErrorMessage(message + (again ? "; trying again" : "; giving up"), location);
   core::log::logError(error, location);
}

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


// The suspension record carries the second of the suspension.
boost::posix_time::ptime recordedSecond(const boost::posix_time::ptime& time)
{
   return boost::posix_time::ptime(time.date(), boost::posix_time::seconds(time.time_of_day().total_seconds()));
}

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
   // A container whose program is given a text longer than the kernel takes never starts: its
   // runtime fails it with "argument list too long", after the job was answered as submitted.
   const std::string argumentProblem = jobArgumentProblem(*job);
   if (!argumentProblem.empty())
   {
      sendError(requestId, kCodeInvalidRequest, argumentProblem);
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

   // Until the plugin confirms it, the Job is not one that the framework has heard of: a plugin
   // started anew leaves it out and removes it.
   markJobUnconfirmed(&jobObject);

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
   // pod watcher may see its pods before Kubernetes has even answered the creation. What they
   // say is held back until the submission is answered: a job whose submission fails is never
   // reported to anyone.
   boost::shared_ptr<FirstRun> firstRun = armFirstRun(job);
   if (jobStatusWatcher_)
      jobStatusWatcher_->holdJob(job->id);

   boost::shared_ptr<Api> me = self();
   const std::string key = firstRun ? firstRun->key : std::string();
   kubernetesApi_->createJob(
      jobObject,
      [me, requestId, job, key](const json::Object&) { me->confirmJob(requestId, job, key); },
      [me, requestId, job, key](const core::Error& failure) {
         me->onJobCreateFailed(requestId, job, key, failure);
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

void Api::confirmJob(uint64_t requestId, const JobPtr& job, const std::string& key)
{
   // Retried while the delays add up to no more than the control bound, so that the submission
   // is answered in about that time.
   struct Confirmation
   {
      boost::shared_ptr<Api> api;
      uint64_t requestId;
      JobPtr job;
      std::string key;
      time_duration waited;

      void attempt(uint32_t failures)
      {
         Confirmation me = *this;
         api->kubernetesApi_->patchJob(
            job->id, jobConfirmationPatch(),
            [me](const json::Object&) { me.api->onJobCreated(me.requestId, me.job); },
            [me, failures](const core::Error& error) mutable {
               const bool gone = error.getProperty("StatusCode") == "404";
               const time_duration delay = me.api->retryDelay_(failures);
               if (!gone && me.waited + delay <= me.api->controlTimeout_)
               {
                  me.waited += delay;
                  me.api->retryLater(failures, [me, failures]() mutable { me.attempt(failures + 1); });
                  return;
               }
               core::log::logErrorMessage("Could not confirm the Job of a submission: " + me.job->id,
                                          ERROR_LOCATION);
               core::log::logError(error, ERROR_LOCATION);
               me.api->onJobNotCreated(me.requestId, me.job, me.key, !gone);
            });
      }
   };
   Confirmation{self(), requestId, job, key, time_duration(0, 0, 0)}.attempt(0);
}

void Api::onJobCreated(uint64_t requestId, const JobPtr& job)
{
   boost::unique_lock<boost::mutex> lock = job->lock();
   // What the job's pods said meanwhile is reported now, in its order; "Pending" after it would
   // set the job back.
   if (jobStatusWatcher_)
      jobStatusWatcher_->releaseJob(lock, job);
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
      [me, requestId, job, key](const json::Object&) {
         core::log::logWarningMessage("The Job of a submission whose creation failed exists; the job goes on: " +
                                         job->id,
                                      ERROR_LOCATION);
         me->confirmJob(requestId, job, key);
      },
      [me, requestId, job, key](const core::Error& lookupError) {
         const bool missing = lookupError.getProperty("StatusCode") == "404";
         if (!missing)
            core::log::logError(lookupError, ERROR_LOCATION);
         // Unknown whether it exists: it is removed, so that no job runs that the framework was
         // told had failed.
         me->onJobNotCreated(requestId, job, key, !missing);
      });
}

void Api::onJobNotCreated(uint64_t requestId, const JobPtr& job, const std::string& key, bool mayExist)
{
   if (!key.empty())
      removeJobSubscriptionHandle(key);
   {
      // Pod events of a Job that may still exist must not bring it back under an id the framework
      // never got, nor report it: one handled now waits for the job's lock, and then finds the
      // job forgotten.
      boost::unique_lock<boost::mutex> lock = job->lock();
      if (jobStatusWatcher_)
         jobStatusWatcher_->forgetJob(job->id);
      jobRepository_->removeJob(job);
   }
   sendError(requestId, kCodeBackEndFailure, "Kubernetes API failure");
   if (mayExist)
      removeUntilGone(job->id);
}

void Api::removeUntilGone(const std::string& jobId, uint32_t failures)
{
   boost::shared_ptr<Api> me = self();
   kubernetesApi_->fullyDeleteJob(
      jobId, [jobId]() { core::log::logInfoMessage("Removed the Job of a failed submission: " + jobId); },
      [me, jobId, failures](const core::Error& error) {
         logRetriedFailure("Could not remove the Job of a failed submission: " + jobId, error, failures, true,
                           ERROR_LOCATION);
         me->retryLater(failures, [me, jobId, failures]() { me->removeUntilGone(jobId, failures + 1); });
      });
}

void Api::retryLater(uint32_t failures, const SuccessHandler& action)
{
   boost::shared_ptr<boost::asio::steady_timer> timer =
      boost::make_shared<boost::asio::steady_timer>(communicator_->ioService());
   timer->expires_after(core::date_time::toSteadyDuration(retryDelay_(failures)));
   // The timer lives in its own handler; a stop of the event loop drops both.
   timer->async_wait([timer, action](const boost::system::error_code& ec) {
      if (ec != boost::asio::error::operation_aborted)
         action();
   });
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

// The Service of a job's unpublished ports while it is being created. Its requests go one at a
// time: the handlers that change it follow one another.
struct Api::ServiceCreation
{
   JobPtr job;
   std::string jobId;
   // Sent unchanged at every attempt: its name, once taken, is how the cluster tells that an
   // attempt whose answer was lost has made it.
   json::Object service;
   uint32_t failures = 0;
   // The delays waited since the cluster began to refuse access, in a row.
   time_duration refusedFor;
   // A creation found the name taken.
   bool taken = false;
};

void Api::createJobService(const JobPtr& job, bool lookFirst)
{
   // Called with the job's lock held.
   boost::shared_ptr<ServiceCreation> creation = boost::make_shared<ServiceCreation>();
   creation->job = job;
   creation->jobId = job->id;
   core::Error error = jobToKubernetesServiceObject(job, &creation->service);
   if (error)
   {
      core::log::logErrorMessage("Could not create kubernetes service for job: " + creation->jobId, ERROR_LOCATION);
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   sendJobService(creation, lookFirst);
}

void Api::sendJobService(const boost::shared_ptr<ServiceCreation>& creation, bool lookFirst)
{
   boost::shared_ptr<Api> me = self();
   if (lookFirst)
   {
      kubernetesApi_->getJobService(
         creation->jobId,
         [me, creation](const json::Object& service) {
            if (!service.empty())
            {
               me->publishJobService(creation, service);
               return;
            }
            // The name was taken, yet the job has no Service (removed since?): it is made again
            // after a delay, not at once, so that a cluster that keeps saying so is not asked
            // without pause.
            if (creation->taken)
            {
               creation->taken = false;
               me->onJobServiceFailed(
                  creation,
                  core::systemError(71, "The name of the service is taken, yet the job has none", ERROR_LOCATION),
                  true);
               return;
            }
            me->sendJobService(creation, false);
         },
         [me, creation](const core::Error& error) { me->onJobServiceFailed(creation, error, true); });
      return;
   }

   kubernetesApi_->createService(
      creation->service, [me, creation](const json::Object& service) { me->publishJobService(creation, service); },
      [me, creation](const core::Error& error) {
         if (error.getProperty("StatusCode") == "409")
         {
            // An earlier attempt made it, though its answer was lost: the Service is read back.
            creation->taken = true;
            me->sendJobService(creation, true);
            return;
         }
         me->onJobServiceFailed(creation, error, false);
      });
}

void Api::onJobServiceFailed(const boost::shared_ptr<ServiceCreation>& creation,
                             const core::Error& error,
                             bool lookNext)
{
   // A refusal that passes (a busy or restarting API server, a connection lost) is tried again
   // while the job runs; a refusal of access, which a restarted API server gives until it has
   // loaded its roles, for a while; any other refusal (an invalid object) would only be given
   // again.
   const std::string status = error.getProperty("StatusCode");
   const uint32_t failures = creation->failures;
   const time_duration delay = retryDelay_(failures);
   bool again = false;
   if (status.empty() || KubernetesApi::isTransientStatus(status))
   {
      again = true;
      creation->refusedFor = time_duration(0, 0, 0);
   }
   else if (KubernetesApi::isAccessRefusal(status))
   {
      creation->refusedFor += delay;
      again = creation->refusedFor <= recordRemovalBound_;
   }

   logRetriedFailure("Could not create kubernetes service for job: " + creation->jobId, error, failures, again,
                     ERROR_LOCATION);
   if (!again)
      return;
   ++creation->failures;
   boost::shared_ptr<Api> me = self();
   retryLater(failures, [me, creation, lookNext]() { me->retryJobService(creation, lookNext); });
}

void Api::retryJobService(const boost::shared_ptr<ServiceCreation>& creation, bool lookNext)
{
   boost::weak_ptr<Api> weakSelf = self();
   const ServiceWant want = jobServiceWanted(creation, [weakSelf, creation, lookNext]() {
      if (boost::shared_ptr<Api> api = weakSelf.lock())
         api->retryJobService(creation, lookNext);
   });
   if (want == ServiceWant::Yes)
      sendJobService(creation, lookNext);
}

Api::ServiceWant Api::jobServiceWanted(const boost::shared_ptr<ServiceCreation>& creation,
                                       const SuccessHandler& onDeletionEnd)
{
   const std::string jobId = creation->jobId;
   const char* why = nullptr;
   {
      boost::unique_lock<boost::mutex> lock = creation->job->lock();
      if (Job::Status::isTerminal(creation->job->status))
         why = "the job has ended";
   }
   if (!why && jobRepository_->getJobById(jobId, "*") != creation->job)
      why = "the job is no longer known";
   if (!why)
   {
      // A deletion under way may yet fail and leave the job running: the answer waits for its
      // end.
      boost::lock_guard<boost::mutex> lock(pruningMutex_);
      if (pruning_.count(jobId))
      {
         afterDeletion_[jobId].push_back(onDeletionEnd);
         core::log::logInfoMessage("The kubernetes service for job " + jobId +
                                   " waits for the end of its deletion: the job is being deleted");
         return ServiceWant::AfterDeletion;
      }
   }
   if (!why)
      return ServiceWant::Yes;
   core::log::logInfoMessage("No kubernetes service is created for job " + jobId + " any more: " + why);
   return ServiceWant::No;
}

void Api::publishJobService(const boost::shared_ptr<ServiceCreation>& creation,
                            const json::Object& service,
                            bool afterDeletion)
{
   const std::string jobId = creation->jobId;
   // A creation that lands while the job is being deleted is judged once the deletion has ended.
   boost::weak_ptr<Api> weakSelf = self();
   const ServiceWant want = jobServiceWanted(creation, [weakSelf, creation, service]() {
      if (boost::shared_ptr<Api> api = weakSelf.lock())
         api->publishJobService(creation, service, true);
   });
   if (want == ServiceWant::AfterDeletion)
      return;
   // A deletion that failed may have removed the Service before it failed: the job that runs on
   // has its Service looked up again, and made again when it is gone.
   if (want == ServiceWant::Yes && afterDeletion)
   {
      sendJobService(creation, true);
      return;
   }
   // A creation that lands after the job has ended or gone may have come after the deletion of
   // its Service: the one it made is removed again, instead of holding its node ports for a job
   // that no longer needs them.
   if (want == ServiceWant::No)
   {
      // The Service found may be one that an earlier run made.
      std::string name;
      const json::Value& metadata = service["metadata"];
      if (metadata.isObject() && metadata.getObject()["name"].isString())
         name = metadata.getObject()["name"].getString();
      else
         name = creation->service["metadata"].getObject()["name"].getString();
      removeJobService(jobId, name);
      return;
   }
   core::Error fillError;
   {
      boost::unique_lock<boost::mutex> jobLock = creation->job->lock();
      fillError = fillJobWithKubernetesServiceData(creation->job, service);
   }
   if (fillError)
      core::log::logError(fillError, ERROR_LOCATION);
   else if (creation->failures > 0)
      core::log::logInfoMessage("Created kubernetes service for job: " + jobId + " after " +
                                std::to_string(creation->failures) + " failed attempts");
   else
      util::debugLog([jobId]() { return "Successfully created service for job: " + jobId; });
}

void Api::removeJobService(const std::string& jobId,
                           const std::string& name,
                           uint32_t failures,
                           const time_duration& waited)
{
   boost::shared_ptr<Api> me = self();
   kubernetesApi_->deleteService(
      name,
      [jobId]() { core::log::logInfoMessage("Removed the kubernetes service created late for job: " + jobId); },
      [me, jobId, name, failures, waited](const core::Error& error) {
         const time_duration delay = me->retryDelay_(failures);
         const bool again = waited + delay <= me->recordRemovalBound_;
         logRetriedFailure("Could not remove the kubernetes service created late for job: " + jobId, error,
                           failures, again, ERROR_LOCATION);
         if (again)
            me->retryLater(failures, [me, jobId, name, failures, waited, delay]() {
               me->removeJobService(jobId, name, failures + 1, waited + delay);
            });
      });
}

// One control request: answered once, by its outcome or by the bound.
struct Api::ControlAnswer
{
   uint64_t requestId = 0;
   std::string jobId;
   boost::mutex mutex;
   bool answered = false;
   boost::shared_ptr<boost::asio::steady_timer> timer;
   // What the bound, should it answer first, takes back at once: the steps of the control that
   // have landed while its last one is still under way (a suspend's record being written).
   boost::function<void()> undo;
   // the bound gave the answer
   bool byBound = false;
   std::atomic<bool> ended{false};

   // True for the one caller that answers with the outcome; nothing is left for the bound to take
   // back.
   bool claim()
   {
      boost::lock_guard<boost::mutex> lock(mutex);
      if (answered)
         return false;
      answered = true;
      undo.clear();
      if (timer)
         timer->cancel();
      timer.reset();
      return true;
   }

   // True when the bound answers; *toUndo is then what it takes back.
   bool claimForBound(boost::function<void()>* toUndo)
   {
      boost::lock_guard<boost::mutex> lock(mutex);
      if (answered)
         return false;
      answered = true;
      byBound = true;
      toUndo->swap(undo);
      timer.reset();
      return true;
   }

   bool isAnswered()
   {
      boost::lock_guard<boost::mutex> lock(mutex);
      return answered;
   }

   bool isAnsweredByBound()
   {
      boost::lock_guard<boost::mutex> lock(mutex);
      return byBound;
   }

   // Sets what the bound takes back if it answers from now on; false when it has answered.
   bool armUndo(const boost::function<void()>& action)
   {
      boost::lock_guard<boost::mutex> lock(mutex);
      if (answered)
         return false;
      undo = action;
      return true;
   }
};

boost::shared_ptr<Api::ControlAnswer> Api::startControl(uint64_t requestId, const std::string& jobId)
{
   boost::shared_ptr<ControlAnswer> control = boost::make_shared<ControlAnswer>();
   control->requestId = requestId;
   control->jobId = jobId;
   boost::weak_ptr<Api> weakSelf = self();
   const std::string bound = std::to_string(controlTimeout_.total_milliseconds());
   auto expire = [weakSelf, control, bound]() {
      boost::shared_ptr<Api> api = weakSelf.lock();
      boost::function<void()> undo;
      if (!api || !control->claimForBound(&undo))
         return;
      core::log::logErrorMessage("A job command had no outcome within " + bound +
                                    " ms; whether it took effect is unknown",
                                 ERROR_LOCATION);
      api->sendError(control->requestId, kCodeOperationFailed, "Failed to perform operation");
      if (undo)
         undo();
   };
   if (controlBoundTimer_)
   {
      // The test passes the bound when it chooses; what it does runs on the event loop.
      boost::shared_ptr<IFrameworkCommunicator> communicator = communicator_;
      controlBoundTimer_([communicator, expire]() { boost::asio::post(communicator->ioService(), expire); });
      return control;
   }
   boost::shared_ptr<boost::asio::steady_timer> timer =
      boost::make_shared<boost::asio::steady_timer>(communicator_->ioService());
   timer->expires_after(core::date_time::toSteadyDuration(controlTimeout_));
   timer->async_wait([expire](const boost::system::error_code& ec) {
      if (ec != boost::asio::error::operation_aborted)
         expire();
   });
   boost::lock_guard<boost::mutex> lock(control->mutex);
   control->timer = timer;
   return control;
}

void Api::answerControl(const boost::shared_ptr<ControlAnswer>& control, int code, const std::string& message)
{
   if (control->claim())
      sendError(control->requestId, code, message);
}

void Api::queueControl(const boost::shared_ptr<ControlAnswer>& control, int operation, const JobPtr& job)
{
   {
      boost::lock_guard<boost::mutex> lock(controlsMutex_);
      std::deque<QueuedControl>& queue = controls_[control->jobId];
      queue.push_back(QueuedControl{control, operation, job});
      if (queue.size() > 1)
         return;
   }
   runControl(control, operation, job);
}

void Api::endControl(const boost::shared_ptr<ControlAnswer>& control)
{
   if (control->ended.exchange(true))
      return;
   QueuedControl next;
   {
      boost::lock_guard<boost::mutex> lock(controlsMutex_);
      auto entry = controls_.find(control->jobId);
      if (entry == controls_.end())
         return;
      std::deque<QueuedControl>& queue = entry->second;
      if (!queue.empty() && queue.front().control == control)
         queue.pop_front();
      if (queue.empty())
      {
         controls_.erase(entry);
         return;
      }
      next = queue.front();
   }
   // Run from the event loop, not inside the end of the one before: a row of controls that end
   // at once does not nest.
   boost::shared_ptr<Api> me = self();
   boost::asio::post(communicator_->ioService(),
                     [me, next]() { me->runControl(next.control, next.operation, next.job); });
}

void Api::controlJob(uint64_t requestId, int operation, const JobPtr& job)
{
   switch (operation)
   {
      case SuspendOperation:
      case ResumeOperation:
      case StopOperation:
      {
         std::string jobId;
         {
            boost::unique_lock<boost::mutex> lock = job->lock();
            jobId = job->id;
         }
         // The bound counts from the request, also while the control waits for those before it.
         queueControl(startControl(requestId, jobId), operation, job);
         return;
      }

      case KillOperation:
      {
         boost::unique_lock<boost::mutex> lock = job->lock();
         // A job that has not started (its image may never be pulled) can be killed as well.
         if (job->status != Job::Status::Running && job->status != Job::Status::Pending)
         {
            sendError(requestId, kCodeWrongJobState, "Job must be running to kill it");
            return;
         }
         // The deletion does not wait for the controls through the pod: it ends them all. While it
         // is under way a prune leaves the job to it. A deletion that a prune has under way
         // already is not waited for: the kill's own chain answers from what the cluster says
         // (what is gone counts as deleted), and leaves the mark to its owner.
         boost::shared_ptr<Api> me = self();
         boost::shared_ptr<ControlAnswer> control = startControl(requestId, job->id);
         const bool marked = beginDeletion(job->id);
         kubernetesApi_->fullyDeleteJob(job->id,
                                        [me, control, job, marked]() {
                                           // Its Job and pods are gone: no pod event need ever
                                           // come for the job to end.
                                           me->reportGone(job);
                                           if (marked)
                                              me->endPruning(job);
                                           me->onOperationSucceeded(control);
                                        },
                                        [me, control, job, marked](const core::Error& error) {
                                           if (marked)
                                              me->endPruning(job);
                                           me->onOperationFailed(control, error);
                                        });
         return;
      }

      default:
         sendError(requestId, kCodeInvalidRequest, "Operation not supported");
         return;
   }
}

void Api::runControl(const boost::shared_ptr<ControlAnswer>& control, int operation, const JobPtr& job)
{
   // The bound passed while the control waited: it has been answered as failed, and none of it
   // runs.
   if (control->isAnswered())
   {
      endControl(control);
      return;
   }

   boost::shared_ptr<Api> me = self();
   boost::unique_lock<boost::mutex> lock = job->lock();
   // The status is the one that the controls before this one have left.
   auto refuse = [&](const char* message) {
      answerControl(control, kCodeWrongJobState, message);
      lock.unlock();
      endControl(control);
   };
   auto fail = [me, control](const core::Error& error) {
      me->onOperationFailed(control, error);
      me->endControl(control);
   };

   switch (operation)
   {
      case SuspendOperation:
      {
         if (job->status != Job::Status::Running)
            return refuse("Job must be running to suspend it");
         // The suspension is recorded in the Job only once the pod is stopped, so that a plugin
         // started anew never shows a job suspended whose pod runs.
         execInJobPod(control, job, kStopLine, true, [me, control, job]() { me->onStopped(control, job); },
                      [me, control, job](const core::Error& error) {
                         me->onOperationFailed(control, error);
                         // The pod may have stopped after all: it is continued, so that it runs as
                         // the job's status says.
                         if (KubernetesApi::isUnknownOutcome(error))
                            me->continuePod(control, job);
                         else
                            me->endControl(control);
                      });
         return;
      }

      case ResumeOperation:
      {
         if (job->status != Job::Status::Suspended)
            return refuse("Job must be suspended to resume it");
         execInJobPod(control, job, kContinueLine, false,
                      [me, control, job]() {
                         // The pod runs. Its record goes first (retried for a while), and only
                         // then is the job shown running and the resume answered, so that a
                         // plugin started anew, even at once, reads what the answer said. The job
                         // runs even when the bound has answered the resume meanwhile.
                         const std::string jobId = control->jobId;
                         // (shown running once: by the bound's answer or by the removal's end)
                         const auto shown = boost::make_shared<std::atomic<bool>>(false);
                         me->setSuspensionRecord(
                            jobId, boost::none, me->recordRemovalBound_, [me, control, job, jobId, shown](bool removed) {
                               if (!shown->exchange(true))
                                  me->showResumed(job);
                               if (removed)
                               {
                                  me->onOperationSucceeded(control);
                               }
                               else
                               {
                                  // The pod runs, but a plugin started anew would read the job
                                  // suspended: the resume is not answered as a success.
                                  core::log::logErrorMessage(
                                     "Could not remove the suspension record of job: " + jobId, ERROR_LOCATION);
                                  me->answerControl(control, kCodeOperationFailed, "Failed to perform operation");
                               }
                               me->endControl(control);
                            });
                         // Once the bound has answered the resume as failed, the removal goes on
                         // (for minutes, where the cluster refuses it) with nothing left to answer:
                         // the pod runs, and is shown so, and the controls after this one go on
                         // meanwhile instead of waiting for it.
                         // (the control is not held by what it holds itself)
                         boost::weak_ptr<Api> weakSelf = me;
                         boost::weak_ptr<ControlAnswer> weakControl = control;
                         auto answeredByBound = [weakSelf, weakControl, job, shown]() {
                            boost::shared_ptr<Api> api = weakSelf.lock();
                            boost::shared_ptr<ControlAnswer> answered = weakControl.lock();
                            if (!api || !answered)
                               return;
                            if (!shown->exchange(true))
                               api->showResumed(job);
                            api->endControl(answered);
                         };
                         if (!control->armUndo(answeredByBound) && control->isAnsweredByBound())
                            answeredByBound();
                      },
                      fail);
         return;
      }

      case StopOperation:
      {
         if (job->status != Job::Status::Running)
            return refuse("Job must be running to stop it");
         execInJobPod(control, job, kTerminateLine, true,
                      [me, control]() {
                         me->onOperationSucceeded(control);
                         me->endControl(control);
                      },
                      fail);
         return;
      }

      default:
         answerControl(control, kCodeInvalidRequest, "Operation not supported");
         lock.unlock();
         endControl(control);
         return;
   }
}

ptime Api::suspensionTime(const JobPtr& job)
{
   const ptime time = now();
   boost::unique_lock<boost::mutex> lock = job->lock();
   if (!job->lastUpdateTime.is_special() && time < job->lastUpdateTime)
      return job->lastUpdateTime;
   return time;
}

void Api::onStopped(const boost::shared_ptr<ControlAnswer>& control, const JobPtr& job)
{
   // The record carries the second of the suspension, the status the time stamped from it.
   const boost::posix_time::ptime time = suspensionTime(job);
   // The bound answered while the pod was being stopped: it runs again.
   if (control->isAnswered())
   {
      continuePod(control, job);
      return;
   }

   boost::shared_ptr<Api> me = self();
   setSuspensionRecord(control->jobId, recordedSecond(time), controlTimeout_, [me, control, job, time](bool written) {
      if (written)
      {
         bool claimed = false;
         {
            boost::unique_lock<boost::mutex> lock = job->lock();
            // Set only together with its answer: once the bound has answered, the suspension is
            // being taken back. A job whose pod ended while the command was under way stays
            // ended: no later report of the cluster would take back a "Suspended" set now.
            claimed = control->claim();
            if (claimed && !Job::Status::isTerminal(job->status))
            {
               const boost::posix_time::ptime stamp = stampOwnStatus(*job, Job::Status::Suspended, time);
               me->jobStatusNotifier_->updateJobStatus(lock, job, Job::Status::Suspended, false, stamp);
            }
            if (claimed)
               me->communicator_->sendResponse(plugins::JobControlResponse(
                  control->requestId, me->nextResponseId(), "Job command completed successfully", true));
         }
         if (claimed)
            me->endControl(control);
         return;
      }
      // Unrecorded, the suspension would be lost at the next start with the pod still stopped:
      // the pod is continued and the suspend fails. A bound that answered first does the same.
      if (!control->claim())
         return;
      core::log::logError(core::systemError(71, "Could not record the suspension of job " + control->jobId,
                                            ERROR_LOCATION),
                          ERROR_LOCATION);
      me->sendError(control->requestId, kCodeOperationFailed, "Failed to perform operation");
      me->undoSuspend(control, job);
   });

   // From here on a bound that passes takes the suspension back at once, so that the pod runs
   // again without waiting for the write of its record to land. The write is under way first, so
   // that the removal which takes it back comes after it; a bound that answered while the write
   // was being started has left the taking back to this.
   boost::weak_ptr<Api> weakSelf = me;
   if (!control->armUndo([weakSelf, control, job]() {
          if (boost::shared_ptr<Api> api = weakSelf.lock())
             api->undoSuspend(control, job);
       }) &&
       control->isAnsweredByBound())
   {
      undoSuspend(control, job);
   }
}

void Api::undoSuspend(const boost::shared_ptr<ControlAnswer>& control, const JobPtr& job)
{
   // The record may have been written, or be written yet by a request still out: its removal
   // follows that request.
   const std::string jobId = control->jobId;
   setSuspensionRecord(jobId, boost::none, recordRemovalBound_, [jobId](bool removed) {
      if (!removed)
         core::log::logErrorMessage("Could not remove the suspension record of job: " + jobId, ERROR_LOCATION);
   });
   continuePod(control, job);
}

void Api::continuePod(const boost::shared_ptr<ControlAnswer>& control,
                      const JobPtr& job,
                      uint32_t failures,
                      const time_duration& waited)
{
   // An ended job has no pod left to continue.
   {
      boost::unique_lock<boost::mutex> lock = job->lock();
      if (Job::Status::isTerminal(job->status))
      {
         lock.unlock();
         endControl(control);
         return;
      }
   }

   boost::shared_ptr<Api> me = self();
   const std::string jobId = control->jobId;
   auto failed = [me, control, job, jobId, failures, waited](const core::Error& error) {
      const time_duration delay = me->retryDelay_(failures);
      const bool again = waited + delay <= me->recordRemovalBound_;
      logRetriedFailure("Could not continue the pod of job " + jobId + " after a failed suspend", error, failures,
                        again, ERROR_LOCATION);
      if (again)
         me->retryLater(failures, [me, control, job, failures, waited, delay]() {
            me->continuePod(control, job, failures + 1, waited + delay);
         });
      else
         me->keepSuspended(control, job);
   };
   kubernetesApi_->getJobPods(
      jobId,
      [me, control, jobId, failed](const json::Array& pods) {
         // A pod that is gone, or has ended, is not stopped. The pod is the one that runs the job
         // now: a replacement of the pod stopped runs unstopped, and continuing it does no harm.
         const json::Object* pod = currentPodOf(pods);
         if (pods.empty() || (pod && hasPodEnded(*pod)))
         {
            me->endControl(control);
            return;
         }
         std::string podName;
         core::Error error = pod ? getPodNameFromPodObject(*pod, &podName)
                                 : core::systemError(71, "Pod is not a JSON object", ERROR_LOCATION);
         if (error)
         {
            failed(error);
            return;
         }
         me->kubernetesApi_->execPod(
            podName, kContinueLine,
            [me, control, jobId]() {
               core::log::logInfoMessage("Continued the pod of job " + jobId + " after a failed suspend");
               me->endControl(control);
            },
            failed);
      },
      failed);
}

void Api::keepSuspended(const boost::shared_ptr<ControlAnswer>& control, const JobPtr& job)
{
   // The pod stays stopped as far as anyone can tell: the job is shown as it is, suspended and
   // recorded so, which a resume takes back. A plugin started anew shows it so too.
   const boost::posix_time::ptime time = suspensionTime(job);
   boost::shared_ptr<Api> me = self();
   const std::string jobId = control->jobId;
   setSuspensionRecord(jobId, recordedSecond(time), recordRemovalBound_, [me, control, job, jobId, time](bool written) {
      if (written)
      {
         boost::unique_lock<boost::mutex> lock = job->lock();
         if (!Job::Status::isTerminal(job->status))
         {
            const boost::posix_time::ptime stamp = stampOwnStatus(*job, Job::Status::Suspended, time);
            me->jobStatusNotifier_->updateJobStatus(lock, job, Job::Status::Suspended, false, stamp);
            core::log::logWarningMessage("The pod of job " + jobId +
                                            " could not be continued after a failed suspend; the job is suspended "
                                            "until it is resumed",
                                         ERROR_LOCATION);
         }
      }
      else
         core::log::logErrorMessage("Could not record the suspension of job " + jobId +
                                       ", whose pod could not be continued after a failed suspend",
                                    ERROR_LOCATION);
      me->endControl(control);
   });
}

// A suspension record to be written into a job's Job.
struct Api::RecordWrite
{
   // the record wanted: a time, or none for no record
   boost::optional<boost::posix_time::ptime> wanted;
   // counts the records asked for, so that an answer knows whether it is still the latest
   uint64_t version = 0;
   time_duration bound;
   time_duration waited;
   uint32_t failures = 0;
   // a request is out or a retry is waiting
   bool busy = false;
   boost::shared_ptr<boost::asio::steady_timer> retryTimer;
   std::vector<boost::function<void(bool)>> waiting;
};

void Api::setSuspensionRecord(const std::string& jobId,
                              const boost::optional<boost::posix_time::ptime>& suspendedAt,
                              const time_duration& bound,
                              const boost::function<void(bool)>& done)
{
   // The handlers of a record superseded by this one are dropped: that record has no outcome of
   // its own.
   std::vector<boost::function<void(bool)>> superseded;
   boost::shared_ptr<RecordWrite> write;
   bool send = false;
   {
      boost::lock_guard<boost::mutex> lock(recordsMutex_);
      boost::shared_ptr<RecordWrite>& entry = records_[jobId];
      if (!entry)
         entry = boost::make_shared<RecordWrite>();
      write = entry;
      superseded.swap(write->waiting);
      write->wanted = suspendedAt;
      ++write->version;
      write->bound = bound;
      write->waited = time_duration(0, 0, 0);
      write->failures = 0;
      write->waiting.push_back(done);
      // A retry that waits goes out now with the new record; a request that is out is followed by
      // one with it when its answer comes.
      if (write->retryTimer)
      {
         write->retryTimer->cancel();
         write->retryTimer.reset();
         send = true;
      }
      else if (!write->busy)
      {
         write->busy = true;
         send = true;
      }
   }
   superseded.clear();
   if (send)
      sendSuspensionRecord(jobId, write);
}

void Api::sendSuspensionRecord(const std::string& jobId, const boost::shared_ptr<RecordWrite>& write)
{
   uint64_t version;
   json::Object patch;
   {
      boost::lock_guard<boost::mutex> lock(recordsMutex_);
      version = write->version;
      patch = jobSuspensionPatch(write->wanted);
   }
   boost::shared_ptr<Api> me = self();
   kubernetesApi_->patchJob(
      jobId, patch,
      [me, jobId, write, version](const json::Object&) {
         me->onSuspensionRecordSent(jobId, write, version, core::Success());
      },
      [me, jobId, write, version](const core::Error& error) {
         me->onSuspensionRecordSent(jobId, write, version, error);
      });
}

void Api::onSuspensionRecordSent(const std::string& jobId,
                                 const boost::shared_ptr<RecordWrite>& write,
                                 uint64_t version,
                                 const core::Error& error)
{
   std::vector<boost::function<void(bool)>> finished;
   bool written = false;
   bool resend = false;
   {
      boost::lock_guard<boost::mutex> lock(recordsMutex_);
      if (write->version != version)
      {
         // Another record was asked for meanwhile: it goes out now.
         resend = true;
      }
      else if (error && error.getProperty("StatusCode") != "404" &&
               write->waited + retryDelay_(write->failures) <= write->bound)
      {
         write->waited += retryDelay_(write->failures);
         boost::shared_ptr<boost::asio::steady_timer> timer =
            boost::make_shared<boost::asio::steady_timer>(communicator_->ioService());
         timer->expires_after(core::date_time::toSteadyDuration(retryDelay_(write->failures)));
         ++write->failures;
         write->retryTimer = timer;
         boost::shared_ptr<Api> me = self();
         timer->async_wait([me, jobId, write, timer](const boost::system::error_code& ec) {
            {
               boost::lock_guard<boost::mutex> lock(me->recordsMutex_);
               if (ec == boost::asio::error::operation_aborted || write->retryTimer != timer)
                  return;
               write->retryTimer.reset();
            }
            me->sendSuspensionRecord(jobId, write);
         });
         return;
      }
      else
      {
         // A Job that is gone has no record: what a removal wanted.
         written = !error || !write->wanted;
         finished.swap(write->waiting);
         write->busy = false;
         auto entry = records_.find(jobId);
         if (entry != records_.end() && entry->second == write)
            records_.erase(entry);
         recordsEnded_.notify_all();
         if (error)
         {
            core::log::logErrorMessage("Could not write the suspension record of job: " + jobId, ERROR_LOCATION);
            core::log::logError(error, ERROR_LOCATION);
         }
      }
   }
   if (resend)
   {
      sendSuspensionRecord(jobId, write);
      return;
   }
   for (const auto& handler : finished)
      handler(written);
}

bool Api::waitForRecordWrites(const time_duration& bound)
{
   const auto deadline = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(bound.is_special() ? 0 : bound.total_microseconds());
   boost::unique_lock<boost::mutex> lock(recordsMutex_);
   if (!records_.empty())
      core::log::logInfoMessage("Waiting for the suspension records of " + std::to_string(records_.size()) +
                                " jobs to be written");
   while (!records_.empty())
   {
      if (recordsEnded_.wait_until(lock, deadline) == std::cv_status::timeout && !records_.empty())
      {
         for (const auto& entry : records_)
            core::log::logErrorMessage("The suspension record of job " + entry.first +
                                          " was still being written when the plugin stopped",
                                       ERROR_LOCATION);
         return false;
      }
   }
   return true;
}

void Api::abandonRecordWrites()
{
   // Released after the mutex: a handler may hold the last reference to what it guards.
   std::map<std::string, boost::shared_ptr<RecordWrite>> abandoned;
   {
      boost::lock_guard<boost::mutex> lock(recordsMutex_);
      abandoned.swap(records_);
      for (auto& entry : abandoned)
      {
         entry.second->waiting.clear();
         entry.second->retryTimer.reset();
      }
      recordsEnded_.notify_all();
   }
}

void Api::execInJobPod(const boost::shared_ptr<ControlAnswer>& control,
                       const JobPtr& job,
                       const std::string& command,
                       bool mustReachProgram,
                       const SuccessHandler& onSuccess,
                       const FailureHandler& onFailure)
{
   boost::shared_ptr<Api> me = self();
   kubernetesApi_->getJobPods(
      job->id,
      [me, control, command, mustReachProgram, onSuccess, onFailure](const json::Array& pods) {
         // The bound has answered the control as failed before its command went out: it never
         // goes.
         if (control->isAnswered())
         {
            me->endControl(control);
            return;
         }
         if (pods.empty())
         {
            me->answerControl(control, kCodeWrongJobState, "Job has no running pods");
            me->endControl(control);
            return;
         }

         // The pod that runs the job now, not one that the Job controller has replaced.
         const json::Object* pod = currentPodOf(pods);
         std::string podName;
         core::Error error = pod ? getPodNameFromPodObject(*pod, &podName)
                                 : core::systemError(71, "Pod is not a JSON object", ERROR_LOCATION);
         if (error)
         {
            onFailure(error);
            return;
         }

         // In a pod whose containers do not share its process namespace (one of a Job made by an
         // earlier version), the job's program may be the namespace's first process, which the
         // line's signal skips: the line would succeed with the program running on. Nothing is
         // sent, and the answer says why.
         if (mustReachProgram && !sharesProcessNamespace(*pod))
         {
            core::log::logErrorMessage("The pod " + podName + " of job " + control->jobId +
                                          " does not share its process namespace (its Job was made by an earlier "
                                          "version of the plugin): its program cannot be signalled from inside it",
                                       ERROR_LOCATION);
            me->answerControl(control, kCodeOperationFailed,
                              "Failed to perform operation: the job's program cannot be signalled in its pod, "
                              "which was started by an earlier version of the plugin");
            me->endControl(control);
            return;
         }

         me->kubernetesApi_->execPod(podName, command, onSuccess, onFailure);
      },
      onFailure);
}

void Api::showResumed(const JobPtr& job)
{
   const ptime time = now();
   boost::unique_lock<boost::mutex> lock = job->lock();
   // A job whose pod ended while the command was under way stays ended: the command did run, but
   // no later report of the cluster would take back a "Running" set now.
   if (!Job::Status::isTerminal(job->status))
      jobStatusNotifier_->updateJobStatus(lock, job, Job::Status::Running, false,
                                          stampOwnStatus(*job, Job::Status::Running, time));
}

void Api::onOperationSucceeded(const boost::shared_ptr<ControlAnswer>& control)
{
   if (control->claim())
      communicator_->sendResponse(plugins::JobControlResponse(control->requestId, nextResponseId(),
                                                              "Job command completed successfully", true));
}

void Api::onOperationFailed(const boost::shared_ptr<ControlAnswer>& control, const core::Error& error)
{
   core::log::logError(error, ERROR_LOCATION);
   answerControl(control, kCodeOperationFailed, "Failed to perform operation");
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
