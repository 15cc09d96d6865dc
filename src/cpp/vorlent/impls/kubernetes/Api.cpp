#include <vorlent/impls/kubernetes/Api.hpp>

#include <algorithm>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <map>
#include <set>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <core/DateTime.hpp>
#include <core/Log.hpp>
#include <core/SafeConvert.hpp>
#include <core/json/JsonReaders.hpp>

#include <vorlent/impls/JobRepository.hpp>
#include <vorlent/impls/Util.hpp>
#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/KubernetesJobStatusWatcher.hpp>
#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>
#include <vorlent/impls/kubernetes/KubernetesOutputStream.hpp>
#include <vorlent/impls/kubernetes/KubernetesResourceUtilizationStream.hpp>
#include <vorlent/plugins/PluginResponse.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

namespace json = core::json;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

namespace {

// A load that a stop during start-up ended: no failure to report.
bool isStopDuringLoad(const core::Error& error)
{
   return error.code() == boost::system::error_code(125, boost::system::system_category());
}

// The failures of the start-up load that an administrator can mend, named as such (the error
// itself is logged as well): ": <what happened> (<cause>): <what to do>", or "".
std::string loadFailureReason(const core::Error& error)
{
   const std::string status = error.getProperty("StatusCode");
   if (status == "401")
      return ": the API server refused the auth token (401 Unauthorized); check auth-token";
   if (status == "403")
      return ": the auth token may not list the Jobs of the namespace quarvel (403 Forbidden); bind the "
             "Role of deploy/quarvel-vorlent-rbac.yaml to the token's account";

   const boost::system::error_code& code = error.code();
   if (code.category() == boost::asio::error::get_ssl_category() &&
       ERR_GET_REASON(static_cast<unsigned long>(code.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED)
      return ": the API server's certificate is not signed by a trusted CA or does not name the host of "
             "api-url (certificate verify failed); give the cluster's CA in SSL_CERT_FILE in the plugin's "
             "environment, or add it to the system's CA store";
   return "";
}

// Every Service of the namespace, read once at start.
const char* const kAllServicesPath = "api/v1/namespaces/quarvel/services";

// The label by which a Service names its job.
const char* const kServiceJobLabel = "job-name";

ptime utcMicrosecondClock()
{
   return boost::posix_time::microsec_clock::universal_time();
}

ptime truncateToSecond(const ptime& time)
{
   if (time.is_special())
      return time;
   return ptime(time.date(), boost::posix_time::seconds(time.time_of_day().total_seconds()));
}

// Hands the allocator's free memory back to the system.
void releaseFreeMemory()
{
#ifdef __GLIBC__
   malloc_trim(0);
#endif
}

// The job id that a Service is labelled with, or the empty text.
std::string jobIdOfService(const json::Object& service)
{
   const json::Value& metadata = service["metadata"];
   if (!metadata.isObject())
      return std::string();
   const json::Value& labels = metadata.getObject()["labels"];
   if (!labels.isObject())
      return std::string();
   const json::Value& jobId = labels.getObject()[kServiceJobLabel];
   return jobId.isString() ? jobId.getString() : std::string();
}

} // anonymous namespace

Api::Api(const std::string& apiUrl,
         const std::string& authToken,
         const core::FilePath& /*scratchPath*/,
         const time_duration& jobExpiry,
         const time_duration& pruneInterval,
         const boost::shared_ptr<IFrameworkCommunicator>& communicator,
         const Clock& clock)
   : ApiBase(communicator),
     kubernetesApi_(boost::make_shared<KubernetesApi>(communicator->ioService(), apiUrl, authToken)),
     jobExpiry_(jobExpiry),
     pruneInterval_(pruneInterval),
     clock_(clock ? clock : Clock(&utcMicrosecondClock)),
     controlTimeout_(boost::posix_time::seconds(30)),
     retryDelay_(&KubernetesJobStatusWatcher::defaultRetryDelay),
     recordRemovalBound_(boost::posix_time::minutes(10))
{
   kubernetesApi_->setExchangeTimeout(controlTimeout_);
}

void Api::setControlTimeout(const time_duration& timeout)
{
   controlTimeout_ = timeout;
   kubernetesApi_->setExchangeTimeout(timeout);
}

Api::~Api()
{
}

boost::shared_ptr<Api> Api::self()
{
   return boost::static_pointer_cast<Api>(shared_from_this());
}

ptime Api::now() const
{
   return clock_();
}

core::Error Api::init()
{
   core::Error error = ApiBase::init();
   if (error)
      return error;

   error = kubernetesApi_->initialize();
   if (error)
      return error;

   // Made before the loading, which lists the pods through it.
   jobStatusWatcher_ =
      boost::make_shared<KubernetesJobStatusWatcher>(jobRepository_, kubernetesApi_, jobStatusNotifier_);
   // A pod that replaced the job's pod runs the program again from its start: it reads the job's
   // standard input again.
   boost::weak_ptr<KubernetesApi> weakApi = kubernetesApi_;
   jobStatusWatcher_->setReplacementHandler([weakApi](const JobPtr& job, const std::string& podName) {
      boost::shared_ptr<KubernetesApi> api = weakApi.lock();
      std::string jobId, stdinText;
      {
         boost::unique_lock<boost::mutex> lock = job->lock();
         jobId = job->id;
         stdinText = job->stdin;
      }
      if (!api || stdinText.empty())
         return;
      api->writeStdinToPod(
         podName, stdinText,
         [jobId, podName]() { util::debugLog([jobId, podName]() { return "Wrote stdin to job: " + jobId + " in its new pod " + podName; }); },
         [jobId](const core::Error& error) {
            core::log::logErrorMessage("Could not write stdin for job: " + jobId, ERROR_LOCATION);
            core::log::logError(error, ERROR_LOCATION);
         });
   });

   error = bootstrap();
   if (error)
      return error;

   error = jobStatusWatcher_->initialize();
   if (error)
      return error;

   restartPruneTimer();
   return core::Success();
}

core::Error Api::bootstrap()
{
   core::Error result = core::Success();

   // The Jobs are read one at a time as the listing is parsed, and each is let go as soon as it has
   // been read: with many jobs the parsed list would be most of what the process ever holds, and
   // its many small blocks would stay resident among the jobs made from it. What is read is only
   // kept aside until the whole listing has proved good.
   struct Loaded
   {
      std::vector<JobPtr> jobs;
      std::vector<core::Error> errors;
      // Of the Jobs: which are there and which have ended.
      KubernetesJobStatusWatcher::LiveJobs liveJobs;
      // Jobs whose submission was never confirmed, to be removed.
      std::vector<std::string> unconfirmed;
      std::size_t items = 0;
   } loaded;
   bool listed = false;
   KubernetesJobStatusWatcher& watcher = *jobStatusWatcher_;
   kubernetesApi_->getJobItemsSync(
      [&loaded, &watcher](json::Object& item) {
         ++loaded.items;
         KubernetesJobStatusWatcher::addLiveJob(item, &loaded.liveJobs);
         // A Job on its way out is not the plugin's any more.
         if (isMarkedForDeletion(item))
            return;
         // Nor is one whose submission the framework never heard of as a success.
         if (isUnconfirmed(item))
         {
            const json::Value& metadata = item["metadata"];
            if (metadata.isObject() && metadata.getObject()["name"].isString())
               loaded.unconfirmed.push_back(metadata.getObject()["name"].getString());
            return;
         }
         JobPtr job;
         core::Error error = kubernetesJobObjectToJob(item, &job);
         if (error)
         {
            loaded.errors.push_back(error);
            return;
         }
         // A job that has run is "Running" while the pod that replaces its pod waits for a node.
         watcher.takeRunRecord(item, job.get());
         loaded.jobs.push_back(job);
      },
      [&listed]() { listed = true; },
      [&result](const core::Error& error) { result = error; });
   // Nothing of a listing that did not complete is kept.
   if (!listed)
      loaded = Loaded();
   if (result && !isStopDuringLoad(result))
      core::log::logErrorMessage("Could not load the jobs from the Kubernetes API at " + kubernetesApi_->apiUrl() +
                                    loadFailureReason(result),
                                 ERROR_LOCATION);

   if (!result)
   {
      for (const core::Error& error : loaded.errors)
         core::log::logError(error, ERROR_LOCATION);
      std::vector<core::Error>().swap(loaded.errors);

      std::vector<JobPtr> inserted;
      inserted.reserve(loaded.jobs.size());
      for (JobPtr& job : loaded.jobs)
      {
         if (jobRepository_->insertJob(job))
            inserted.push_back(std::move(job));
      }
      std::vector<JobPtr>().swap(loaded.jobs);

      // The Services of all jobs in one listing: one request at start however many jobs there
      // are. A job keeps the first Service labelled with its id. The ports they give are kept
      // aside as well until the listing has proved good; a failed listing leaves the jobs without
      // the node ports of their Services, which are known again at the next start.
      bool servicesKnown = false;
      if (loaded.items > 0)
      {
         std::map<std::string, JobPtr> byId;
         for (const JobPtr& job : inserted)
            byId.emplace(job->id, job);

         struct Filled
         {
            JobPtr job;
            std::vector<ExposedPort> ports;
            core::Error error;
         };
         std::vector<Filled> filled;
         std::set<std::string> served;
         bool servicesListed = false;
         kubernetesApi_->getCollectionItemsSync(
            kubernetesApi_->createApiUri(kAllServicesPath),
            [&byId, &filled, &served](json::Object& item) {
               std::string jobId = jobIdOfService(item);
               if (jobId.empty() || !served.insert(jobId).second)
                  return;
               auto job = byId.find(jobId);
               if (job == byId.end())
                  return;
               Filled entry{job->second, job->second->exposedPorts, core::Success()};
               entry.error = fillPortsWithKubernetesServiceData(item, &entry.ports);
               filled.push_back(std::move(entry));
            },
            [&servicesListed]() { servicesListed = true; },
            [](const core::Error& error) {
               core::log::logError(error, ERROR_LOCATION);
               core::log::logErrorMessage(
                  "Could not load the services of the jobs; their published ports are unknown", ERROR_LOCATION);
            });

         servicesKnown = servicesListed;
         if (servicesListed)
         {
            for (Filled& entry : filled)
            {
               entry.job->exposedPorts.swap(entry.ports);
               if (entry.error)
               {
                  // The job stays; only the ports of its Service are incomplete.
                  entry.error.addProperty("job", entry.job->id);
                  core::log::logError(entry.error, ERROR_LOCATION);
               }
            }
         }
      }
      std::vector<JobPtr>().swap(inserted);

      // Their removal runs once the communicator has started; their pods are not the plugin's.
      for (const std::string& jobId : loaded.unconfirmed)
      {
         core::log::logWarningMessage("Removing the Job of a submission that was never confirmed: " + jobId,
                                      ERROR_LOCATION);
         jobStatusWatcher_->forgetJob(jobId);
         removeUntilGone(jobId);
      }

      // Each job's status from its pods where it has any, before anyone hears of it: a Job whose
      // pod is still waiting for its image counts the pod as active. A failed listing leaves the
      // statuses to the pod watch.
      core::Error podsError = jobStatusWatcher_->loadPodsSync(loaded.liveJobs);
      if (podsError)
         core::log::logError(podsError, ERROR_LOCATION);

      resumeFirstRuns(servicesKnown);
   }

   // What the load left free goes back to the system rather than staying resident for the life
   // of the process.
   releaseFreeMemory();

   pruneExpiredJobs();
   return result;
}

void Api::resumeFirstRuns(bool servicesKnown)
{
   // Jobs submitted before the start that have not run yet get the same first-run work as a fresh
   // submission; a job already running that lacks the Service for its unpublished ports gets it
   // now (its standard input was written when it started). Where the Services could not be
   // listed, a job's ports are unpublished because its Service is unknown: it is looked up first,
   // so that no second one is made.
   for (const JobPtr& job : jobRepository_->jobs("*"))
   {
      boost::unique_lock<boost::mutex> lock = job->lock();
      if (job->status == Job::Status::Pending)
      {
         armFirstRun(job);
         continue;
      }
      if (job->status != Job::Status::Running && job->status != Job::Status::Suspended)
         continue;
      for (const ExposedPort& port : job->exposedPorts)
      {
         if (!port.publishedPort)
         {
            createJobService(job, !servicesKnown);
            break;
         }
      }
   }
}

bool Api::jobIsExpired(const Job& job, const ptime& now, const time_duration& expiry)
{
   if (job.status == Job::Status::Running)
      return false;
   // A suspended job's program is alive, only stopped: pruning it would kill it, however long it
   // has waited for its resume.
   if (job.status == Job::Status::Suspended)
      return false;
   // Its submission is still being answered: whether the job is there at all is not known yet.
   if (job.status.empty())
      return false;

   // A job read from a Job that the cluster has not started yet has no last update: its age
   // counts from its submission, so that it does not stay in the table for ever.
   ptime since = job.lastUpdateTime.is_not_a_date_time() ? job.submissionTime : job.lastUpdateTime;
   if (since.is_special() || now.is_special())
      return false;
   return now - since > expiry;
}

ptime Api::stampOwnStatus(Job& job, const char* status, const ptime& now)
{
   // Cluster times have whole seconds: a pod event of the same second as a change that the
   // plugin made must not count as older than it, or a job submitted or resumed and ended within
   // one second would never end.
   ptime time = truncateToSecond(now);
   if (job.lastUpdateTime.is_special())
      return time;

   if (std::string(status) == Job::Status::Suspended)
   {
      // The pod still reads as running. The report already applied, sent again (a watch started
      // anew lists every pod again), must not undo the suspension: it comes strictly after it.
      // Strictly after the whole second too: a "Running" of the pod from this very second, not
      // yet applied, is older as well. A pod that ends within the second still ends the job,
      // since the pod watcher lets an end win over the plugin's own stamp.
      const ptime after = std::max(job.lastUpdateTime, time) + boost::posix_time::microseconds(1);
      return after;
   }

   // Resumed (or submitted): a "Running" of the pod can no longer undo anything, so the
   // suspension's lead over the pod's own times is given up, and a pod that ends within the
   // second of the last update still counts. Never before the last update, so that the change is
   // not dropped and the job shows what the answer to the framework said.
   job.lastUpdateTime = truncateToSecond(job.lastUpdateTime);
   return time < job.lastUpdateTime ? job.lastUpdateTime : time;
}

void Api::pruneExpiredJobs()
{
   const ptime pruneTime = truncateToSecond(now());

   std::vector<JobPtr> expired;
   for (const JobPtr& job : jobRepository_->jobs("*"))
   {
      boost::unique_lock<boost::mutex> lock = job->lock();
      if (jobIsExpired(*job, pruneTime, jobExpiry_))
         expired.push_back(job);
   }

   // A job whose deletion is still under way (a run whose deletions outlast the interval, or a
   // kill) is left to that deletion: a second chain would only race the first and fail on what it
   // removed. A failed deletion ends as well, so the job is selected again by a later run.
   auto under = std::remove_if(expired.begin(), expired.end(),
                               [this](const JobPtr& job) { return !beginDeletion(job->id); });
   expired.erase(under, expired.end());

   core::log::logInfoMessage("Pruning " + core::safe_convert::numberToString(expired.size(), true) + " jobs");

   boost::shared_ptr<Api> me = self();
   for (const JobPtr& job : expired)
   {
      kubernetesApi_->fullyDeleteJob(job->id,
                                     [me, job]() { me->onJobPruned(job); },
                                     [me, job](const core::Error& error) { me->onJobPruneFailed(job, error); });
   }
}

void Api::onJobPruned(const JobPtr& job)
{
   util::debugLog([job]() { return "Pruned job " + job->id; });
   reportGone(job);
   // Events of its pods still on their way must not bring it back.
   if (jobStatusWatcher_)
      jobStatusWatcher_->forgetJob(job->id);
   jobRepository_->removeJob(job);
   // Out of the table first, so that no run selects it in between.
   endPruning(job);
}

bool Api::beginDeletion(const std::string& jobId)
{
   boost::lock_guard<boost::mutex> lock(pruningMutex_);
   return pruning_.insert(jobId).second;
}

void Api::endPruning(const JobPtr& job)
{
   std::vector<SuccessHandler> waiting;
   {
      boost::lock_guard<boost::mutex> lock(pruningMutex_);
      pruning_.erase(job->id);
      auto entry = afterDeletion_.find(job->id);
      if (entry != afterDeletion_.end())
      {
         waiting.swap(entry->second);
         afterDeletion_.erase(entry);
      }
   }
   for (const SuccessHandler& action : waiting)
      boost::asio::post(communicator_->ioService(), action);
}

void Api::reportGone(const JobPtr& job)
{
   // A job that had not ended is gone from the cluster now: report it killed, as the pod watcher
   // would on its pod's deletion, so that its output streams and status subscriptions end with
   // it instead of waiting for a job that no longer exists.
   boost::unique_lock<boost::mutex> lock = job->lock();
   if (Job::Status::isTerminal(job->status))
      return;
   ptime time = now();
   if (!job->lastUpdateTime.is_special() && time < job->lastUpdateTime)
      time = job->lastUpdateTime;
   jobStatusNotifier_->updateJobStatus(lock, job, Job::Status::Killed, false, time);
}

void Api::onJobPruneFailed(const JobPtr& job, const core::Error& error)
{
   core::log::logErrorMessage("Could not prune job: " + job->id, ERROR_LOCATION);
   core::log::logError(error, ERROR_LOCATION);
   endPruning(job);
}

void Api::restartPruneTimer()
{
   // The checks keep their pace on the monotonic clock; whether a job has expired is still told
   // by the time of day, against its update time.
   boost::shared_ptr<boost::asio::steady_timer> timer =
      boost::make_shared<boost::asio::steady_timer>(communicator_->ioService());
   timer->expires_after(core::date_time::toSteadyDuration(pruneInterval_));
   timer->async_wait(
      boost::bind(&Api::onPruneTimerCallback, boost::weak_ptr<Api>(self()), boost::placeholders::_1));

   boost::lock_guard<boost::mutex> lock(pruneTimerMutex_);
   pruneTimer_ = timer;
}

void Api::onPruneTimerCallback(const boost::weak_ptr<Api>& api, const boost::system::error_code& ec)
{
   if (ec == boost::asio::error::operation_aborted)
      return;
   boost::shared_ptr<Api> instance = api.lock();
   if (instance)
      instance->onPruneTimer();
}

void Api::onPruneTimer()
{
   pruneExpiredJobs();
   restartPruneTimer();
}

boost::shared_ptr<JobStatusNotifier> Api::createJobStatusNotifier()
{
   return boost::make_shared<JobStatusNotifier>(JobStatusNotifier::PersistenceCallback());
}

boost::shared_ptr<JobRepository> Api::createJobRepository()
{
   return boost::make_shared<JobRepository>();
}

void Api::getClusterInfo(uint64_t requestId)
{
   json::Array resourceLimits;
   resourceLimits.push_back(ResourceLimit(ResourceLimit::Type::CpuCount, std::string()).toJson());
   resourceLimits.push_back(ResourceLimit(ResourceLimit::Type::Memory, std::string()).toJson());
   communicator_->sendResponse(
      plugins::ClusterInfoResponse(requestId, nextResponseId(), true, json::Array(), json::Array(), resourceLimits));
}

void Api::getJobNetwork(uint64_t requestId, const JobPtr& job)
{
   boost::unique_lock<boost::mutex> lock = job->lock();
   communicator_->sendResponse(plugins::JobNetworkResponse(
      requestId, nextResponseId(), job->host, std::vector<std::string>(1, job->host)));
}

boost::shared_ptr<OutputStream> Api::createJobOutputStream(uint64_t requestId,
                                                           int /*outputType*/,
                                                           const JobPtr& job)
{
   boost::weak_ptr<ApiBase> weakSelf = shared_from_this();
   const std::string jobId = job->id;

   // The log is read only while the responses waiting for standard output leave room, so that a
   // framework that reads slowly holds the log in the cluster instead of in this process.
   boost::weak_ptr<IFrameworkCommunicator> weakCommunicator = communicator_;
   KubernetesApi::ReadGate readGate = [weakCommunicator](const boost::function<void()>& resume) {
      boost::shared_ptr<IFrameworkCommunicator> communicator = weakCommunicator.lock();
      return !communicator || communicator->waitForOutputRoom(resume);
   };

   return boost::make_shared<KubernetesOutputStream>(
      jobId,
      kubernetesApi_,
      boost::bind(&ApiBase::onOutputDataCallback, weakSelf, requestId, jobId, boost::placeholders::_1,
                  boost::placeholders::_2),
      boost::bind(&ApiBase::onOutputErrorCallback, weakSelf, requestId, jobId),
      readGate);
}

boost::shared_ptr<ResourceUtilizationStream> Api::createJobResourceUtilizationStream(uint64_t requestId,
                                                                                     const JobPtr& job)
{
   boost::unique_lock<boost::mutex> lock = job->lock();
   const std::string jobId = job->id;
   if (job->status != Job::Status::Running)
   {
      lock.unlock();
      util::debugLog([jobId]() { return "Not creating stream for job " + jobId + " - job is not running"; });
      sendJobNotRunningError(requestId);
      return boost::shared_ptr<ResourceUtilizationStream>();
   }

   util::debugLog([jobId]() { return "Creating stream for job " + jobId; });
   boost::weak_ptr<ApiBase> weakSelf = shared_from_this();
   return boost::make_shared<KubernetesResourceUtilizationStream>(
      jobId,
      requestId,
      kubernetesApi_,
      boost::bind(&ApiBase::onResourceDataCallback, weakSelf, requestId, jobId, boost::placeholders::_1,
                  boost::placeholders::_2, boost::placeholders::_3));
}

void Api::saveJobSubscriptionHandle(const std::string& key,
                                    const boost::shared_ptr<JobStatusNotifier::Subscription>& handle)
{
   boost::shared_ptr<JobStatusNotifier::Subscription> previous;
   boost::lock_guard<boost::mutex> lock(mutex_);
   previous = jobSubscriptionHandles_[key];
   jobSubscriptionHandles_[key] = handle;
}

void Api::removeJobSubscriptionHandle(const std::string& key)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   jobSubscriptionHandles_.erase(key);
}

bool Api::hasJobSubscriptionHandle(const std::string& key)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   return jobSubscriptionHandles_.count(key) != 0;
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
