/*
 * KubernetesJobStatusWatcher.cpp
 */

#include <vorlent/impls/kubernetes/KubernetesJobStatusWatcher.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include <core/DateTime.hpp>
#include <core/Log.hpp>
#include <core/json/JsonReaders.hpp>

#include <vorlent/impls/Util.hpp>
#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

using namespace boost::placeholders;

namespace {

// Takes a time into the latest time seen so far.
void takeLatest(const boost::posix_time::ptime& candidate, boost::posix_time::ptime* latest)
{
   if (latest->is_not_a_date_time() || *latest < candidate)
      *latest = candidate;
}

// Reads a required time stamp member and takes it into *latest. A null time, which is how the API
// server writes a time that was never set (a container whose end the kubelet did not see), says
// nothing: *latest stays as it is, and *said (when given) becomes false.
core::Error readTime(const core::json::Object& object,
                     const std::string& name,
                     boost::posix_time::ptime* latest,
                     bool* said = nullptr)
{
   if (said)
      *said = true;
   auto member = object.find(name);
   if (member != object.end() && member->second.isNull())
   {
      if (said)
         *said = false;
      return core::Success();
   }

   std::string text;
   core::Error error = core::json::readObject(object, name, &text);
   if (error)
      return error;

   boost::posix_time::ptime time;
   error = kubernetesTimeToPTime(text, &time);
   if (error)
   {
      error.addProperty("time", core::log::quoted("", text));
      return error;
   }

   takeLatest(time, latest);
   return core::Success();
}

int64_t steadyNow()
{
   return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A count with its thousands set apart: 12,345.
std::string countText(std::size_t count)
{
   std::string digits = std::to_string(count);
   for (std::size_t i = digits.size(); i > 3; i -= 3)
      digits.insert(i - 3, ",");
   return digits;
}

// Whether a pod created at `created` (metadata.creationTimestamp, in the API server's whole
// seconds) was made after `since`: in a later second, so that a pod made within the second of
// `since` counts as made before it. A time that is missing or does not parse counts as before.
bool madeAfter(const std::string& created, const boost::posix_time::ptime& since)
{
   boost::posix_time::ptime time;
   if (created.empty() || since.is_special() || kubernetesTimeToPTime(created, &time))
      return false;
   return time > boost::posix_time::ptime(since.date(), boost::posix_time::seconds(since.time_of_day().total_seconds()));
}

// The silence after which a watch with the given time-out is given up.
boost::posix_time::time_duration silenceLimit(const boost::posix_time::time_duration& timeout)
{
   return timeout + timeout / 4;
}

} // anonymous namespace

KubernetesJobStatusWatcher::KubernetesJobStatusWatcher(
   const boost::shared_ptr<JobRepository>& repository,
   const boost::shared_ptr<KubernetesApi>& api,
   const boost::shared_ptr<JobStatusNotifier>& notifier)
   : repository_(repository),
     api_(api),
     notifier_(notifier),
     retryCount_(0),
     lastActivity_(steadyNow()),
     generation_(0),
     retryPending_(false),
     retryDelay_(&KubernetesJobStatusWatcher::defaultRetryDelay),
     watchTimeout_(&KubernetesJobStatusWatcher::defaultWatchTimeout),
     streamingSince_(0),
     hasStartVersion_(false),
     followStart_(boost::posix_time::microsec_clock::universal_time()),
     replacementWait_(boost::posix_time::seconds(10))
{
   // The API client lives as long as the watcher.
   KubernetesApi* client = api_.get();
   jobLookup_ = [client](const std::string& jobId,
                         const JobStateHandler& onState,
                         const boost::function<void(const core::Error&)>& onError) {
      client->getJob(
         jobId,
         [onState](const core::json::Object& jobObject) { onState(jobStateOf(jobObject)); },
         [onState, onError](const core::Error& error) {
            if (error.getProperty("StatusCode") == "404")
               onState(JobState::Gone);
            else
               onError(error);
         });
   };
}

void KubernetesJobStatusWatcher::setJobLookup(const JobLookup& lookup)
{
   boost::lock_guard<boost::mutex> lock(podsMutex_);
   jobLookup_ = lookup;
}

void KubernetesJobStatusWatcher::setFollowStart(const boost::posix_time::ptime& start)
{
   boost::lock_guard<boost::mutex> lock(podsMutex_);
   followStart_ = start;
}

void KubernetesJobStatusWatcher::setReplacementHandler(const ReplacementHandler& handler)
{
   boost::lock_guard<boost::mutex> lock(podsMutex_);
   replacementHandler_ = handler;
}

void KubernetesJobStatusWatcher::takeRunRecord(const core::json::Object& jobObject, Job* job)
{
   if (!hasJobRun(jobObject))
      return;
   {
      boost::lock_guard<boost::mutex> lock(podsMutex_);
      pods_[job->id].ran = true;
   }
   // Its pod is gone, or the one that replaces it waits for a node or its image: the Job counts
   // such a pod as active, or none while the controller has yet to make it. The job ran, and runs
   // on as it did in a plugin that followed it all along; a Job that has ended, or is on its way
   // out, says so itself.
   if (job->status == Job::Status::Pending && jobStateOf(jobObject) == JobState::Live)
      job->status = Job::Status::Running;
}

void KubernetesJobStatusWatcher::setReplacementWait(const boost::posix_time::time_duration& wait)
{
   boost::lock_guard<boost::mutex> lock(podsMutex_);
   replacementWait_ = wait;
}

boost::posix_time::time_duration KubernetesJobStatusWatcher::defaultRetryDelay(uint32_t retryCount)
{
   if (retryCount <= 8)
      return boost::posix_time::milliseconds(100L << retryCount);
   return boost::posix_time::seconds(30);
}

void KubernetesJobStatusWatcher::setRetryDelay(const RetryDelayFunction& retryDelay)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   retryDelay_ = retryDelay ? retryDelay : RetryDelayFunction(&defaultRetryDelay);
}

boost::posix_time::time_duration KubernetesJobStatusWatcher::defaultWatchTimeout()
{
   static boost::mutex s_mutex;
   static std::mt19937 s_random{std::random_device{}()};
   boost::lock_guard<boost::mutex> lock(s_mutex);
   std::uniform_int_distribution<int> seconds(300, 600);
   return boost::posix_time::seconds(seconds(s_random));
}

void KubernetesJobStatusWatcher::setWatchTimeout(const WatchTimeoutFunction& watchTimeout)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   watchTimeout_ = watchTimeout ? watchTimeout : WatchTimeoutFunction(&defaultWatchTimeout);
}

uint64_t KubernetesJobStatusWatcher::currentGeneration() const
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   return generation_;
}

core::Error KubernetesJobStatusWatcher::initialize()
{
   // The generation is fixed before the watch starts, so that a failure reported from another
   // thread before watchPods has returned is already attributed to this watch.
   uint64_t generation;
   std::string startVersion;
   bool listed;
   boost::posix_time::time_duration timeout;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      generation = ++generation_;
      retryPending_ = false;
      listed = hasStartVersion_;
      startVersion.swap(startVersion_);
      hasStartVersion_ = false;
      timeout_ = watchTimeout_();
      timeout = timeout_;
      streamingSince_ = 0;
   }

   // The list that comes first is watched for silence as well: a list that never ends would
   // stop the watch as surely as a watch that never speaks.
   noteActivity();
   armSilenceCheck(generation, silenceLimit(timeout));

   if (listed)
   {
      startWatch(generation, startVersion);
      return core::Success();
   }

   // What the table holds before the list: a job that changes while the list is under way (one
   // just submitted above all) is not judged by a list that may not show it yet.
   // Shared, not copied: the handler is copied at every layer of the HTTP client, and the table
   // may hold many jobs.
   const boost::shared_ptr<const JobStatuses> before = boost::make_shared<const JobStatuses>(unendedJobs());
   boost::weak_ptr<KubernetesJobStatusWatcher> weakThis = shared_from_this();
   api_->getPods(
      [weakThis, generation, before](const core::json::Array& pods, const std::string& resourceVersion) {
         if (boost::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock())
            self->onPodsListed(generation, *before, pods, resourceVersion);
      },
      boost::bind(&KubernetesJobStatusWatcher::onErrorCallback, weakThis, generation, _1));
   return core::Success();
}

core::Error KubernetesJobStatusWatcher::loadPodsSync(const LiveJobs& liveJobs)
{
   const JobStatuses before = unendedJobs();
   core::Error result = core::Success();
   core::json::Array pods;
   std::string resourceVersion;
   api_->getPodsSync(
      [&pods, &resourceVersion](core::json::Array& items, const std::string& version) {
         // moved, not copied: with many jobs the list is large
         pods.swap(items);
         resourceVersion = version;
      },
      [&result](const core::Error& error) { result = error; });
   if (result)
      return result;

   reportLostJobs(applyPodList(pods, before, EndedJobs::Revise, &liveJobs), liveJobs);

   boost::lock_guard<boost::mutex> lock(mutex_);
   startVersion_ = resourceVersion;
   hasStartVersion_ = true;
   return core::Success();
}

void KubernetesJobStatusWatcher::onPodsListed(uint64_t generation,
                                              const JobStatuses& before,
                                              const core::json::Array& pods,
                                              const std::string& resourceVersion)
{
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      if (generation != generation_)
         return;
   }

   const boost::shared_ptr<const JobStatuses> withoutPods =
      boost::make_shared<const JobStatuses>(applyPodList(pods, before, EndedJobs::Keep));

   if (withoutPods->empty())
   {
      startWatch(generation, resourceVersion);
      return;
   }

   // Whether a job that has not started has lost its Job, and how a job whose pods are gone has
   // ended, only the Jobs tell.
   boost::weak_ptr<KubernetesJobStatusWatcher> weakThis = shared_from_this();
   api_->getJobs(
      [weakThis, generation, withoutPods, resourceVersion](const core::json::Array& jobObjects) {
         boost::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock();
         if (!self)
            return;
         {
            boost::lock_guard<boost::mutex> lock(self->mutex_);
            if (generation != self->generation_)
               return;
         }
         self->reportLostJobs(*withoutPods, liveJobsOf(jobObjects));
         self->startWatch(generation, resourceVersion);
      },
      boost::bind(&KubernetesJobStatusWatcher::onErrorCallback, weakThis, generation, _1));
}

KubernetesJobStatusWatcher::JobStatuses KubernetesJobStatusWatcher::unendedJobs() const
{
   JobStatuses statuses;
   for (const JobPtr& job : repository_->jobs("*"))
   {
      boost::unique_lock<boost::mutex> lock = job->lock();
      // A held job is judged by what was kept back of it; one that has no status yet, whose Job
      // the list may not show, is not judged.
      const std::string status = statusOf(*job);
      if (!status.empty() && !Job::Status::isTerminal(status))
         statuses[job->id] = status;
   }
   return statuses;
}

KubernetesJobStatusWatcher::JobStatuses KubernetesJobStatusWatcher::applyPodList(const core::json::Array& pods,
                                                                               const JobStatuses& before,
                                                                               EndedJobs endedJobs,
                                                                               const LiveJobs* liveJobs)
{
   // The newest pod of each job is known before any is handled, so that an older one listed
   // after it (the list is in name order) never speaks for the job, not even for a moment. The
   // pods of one list are told apart by all that their ages say, as they stand at one moment; the
   // pod the job had before may be gone meanwhile, unseen, and its age be out of date.
   std::map<std::string, std::vector<PodAge>> listed;
   for (const core::json::Value& pod : pods)
   {
      if (!pod.isObject())
         continue;
      const core::json::Value& metadata = pod.getObject()["metadata"];
      if (!metadata.isObject() || !metadata.getObject()["labels"].isObject())
         continue;
      const core::json::Value& jobName = metadata.getObject()["labels"].getObject()["job-name"];
      if (jobName.isString() && repository_->getJobById(jobName.getString(), "*"))
         listed[jobName.getString()].push_back(podAgeOf(pod.getObject()));
   }
   for (const auto& entry : listed)
   {
      const PodAge* newest = &entry.second.front();
      for (const PodAge& age : entry.second)
      {
         if (newest->isOlderThan(age))
            newest = &age;
      }
      uint64_t turn = 0;
      trackPod(entry.first, *newest, &turn);
      boost::lock_guard<boost::mutex> lock(podsMutex_);
      PodTrack& track = pods_[entry.first];
      for (const PodAge& age : entry.second)
      {
         if (age.name != track.current.name && track.superseded.insert(age.name).second)
            track.replacing = true;
      }
   }

   JobStatuses withoutPods = before;
   for (const core::json::Value& pod : pods)
   {
      if (!pod.isObject())
         continue;
      // The items of a list carry no kind of their own.
      core::json::Object object = pod.getObject();
      if (!object.count("kind"))
         object["kind"] = "Pod";
      core::json::Object event;
      event["type"] = "ADDED";
      event["object"] = object;

      std::string jobId;
      handlePodEvent(event, true, &jobId, endedJobs, liveJobs);
      if (!jobId.empty())
         withoutPods.erase(jobId);
   }
   return withoutPods;
}

KubernetesJobStatusWatcher::LiveJobs KubernetesJobStatusWatcher::liveJobsOf(const core::json::Array& jobObjects)
{
   LiveJobs liveJobs;
   for (const core::json::Value& item : jobObjects)
   {
      if (item.isObject())
         addLiveJob(item.getObject(), &liveJobs);
   }
   return liveJobs;
}

void KubernetesJobStatusWatcher::addLiveJob(const core::json::Object& jobObject, LiveJobs* liveJobs)
{
   if (isMarkedForDeletion(jobObject))
      return;
   const core::json::Value& metadata = jobObject["metadata"];
   if (!metadata.isObject())
      return;
   const core::json::Value& name = metadata.getObject()["name"];
   if (name.isString())
      (*liveJobs)[name.getString()] = jobEndOf(jobObject);
}

void KubernetesJobStatusWatcher::reportLostJobs(const JobStatuses& withoutPods, const LiveJobs& liveJobs)
{
   std::size_t killed = 0;
   for (const auto& entry : withoutPods)
   {
      const std::string& jobId = entry.first;
      auto live = liveJobs.find(jobId);
      const JobEnd* end = live == liveJobs.end() ? nullptr : &live->second;
      // A job whose Job is there and has not ended waits for its pod: one not started yet for
      // its first, one that ran for the replacement that the Job controller makes of a pod
      // deleted meanwhile.
      if (end && !end->ended)
      {
         if (entry.second != Job::Status::Pending)
            awaitReplacement(jobId, currentTurn(jobId));
         continue;
      }

      JobPtr job = repository_->getJobById(jobId, "*");
      if (!job)
         continue;
      boost::unique_lock<boost::mutex> jobLock = job->lock();
      // A job that changed meanwhile (ended, or killed by the plugin) is left as it is.
      if (statusOf(*job) != entry.second)
         continue;

      const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
      if (end && end->ended)
      {
         // Its pods are gone, as the garbage collector removes those of finished Jobs; the Job
         // still tells how it ended.
         util::debugLog([jobId] { return "Job ended while the pod watch was down; its pods are gone: " + jobId; });
         if (end->succeeded)
            job->exitCode = 0;
         boost::posix_time::ptime time = end->time().is_special() ? now : end->time();
         if (!job->lastUpdateTime.is_special() && time < job->lastUpdateTime)
            time = job->lastUpdateTime;
         report(jobLock, job, Job::Status::Finished, time);
         continue;
      }

      ++killed;
      util::debugLog([jobId] { return "Job lost its pods while the pod watch was down: " + jobId; });
      report(jobLock, job, Job::Status::Killed, now);
   }

   // One entry however many: at start after a long pause there may be thousands.
   if (killed == 1)
      LOG_WARNING_MESSAGE("1 job lost its pods while the pod watch was down (its id is in the debug log)");
   else if (killed > 1)
      LOG_WARNING_MESSAGE(countText(killed) +
                          " jobs lost their pods while the pod watch was down (their ids are in the debug log)");
}

void KubernetesJobStatusWatcher::startWatch(uint64_t generation, const std::string& resourceVersion)
{
   boost::posix_time::time_duration timeout;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      if (generation != generation_)
         return;
      timeout = timeout_;
      streamingSince_ = steadyNow();
   }
   noteActivity();

   // Whole seconds, rounded up, and at least one: 0 would ask for no time-out at all.
   const int64_t timeoutSeconds = std::max<int64_t>(1, (timeout.total_milliseconds() + 999) / 1000);
   boost::weak_ptr<KubernetesJobStatusWatcher> weakThis = shared_from_this();
   KubernetesApi::StreamHandle handle =
      api_->watchPods(boost::bind(&KubernetesJobStatusWatcher::onPodUpdateCallback, weakThis, _1),
                      boost::bind(&KubernetesJobStatusWatcher::onErrorCallback, weakThis, generation, _1),
                      resourceVersion,
                      timeoutSeconds);

   // The handle that loses its place is released outside the mutex: releasing it closes its
   // watch's HTTP client.
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      if (generation == generation_)
         watchHandle_.swap(handle);
   }
   handle.reset();
}

void KubernetesJobStatusWatcher::forgetJob(const std::string& jobId)
{
   // An hour on the monotonic clock: a wall clock stepped ahead would let the events of a job
   // deleted just now bring it back.
   const int64_t now = steadyNow();
   const int64_t hour = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1)).count();
   boost::unique_lock<boost::mutex> lock(mutex_);
   for (auto it = forgotten_.begin(); it != forgotten_.end();)
   {
      if (now - it->second > hour)
         it = forgotten_.erase(it);
      else
         ++it;
   }
   forgotten_[jobId] = now;
   lock.unlock();
   {
      boost::lock_guard<boost::mutex> podsLock(podsMutex_);
      pods_.erase(jobId);
   }
   boost::lock_guard<boost::mutex> heldLock(heldMutex_);
   held_.erase(jobId);
}

void KubernetesJobStatusWatcher::holdJob(const std::string& jobId)
{
   boost::lock_guard<boost::mutex> lock(heldMutex_);
   held_[jobId].clear();
}

void KubernetesJobStatusWatcher::releaseJob(boost::unique_lock<boost::mutex>& jobLock, const JobPtr& job)
{
   // The notifier lets the job go while it signals each status: a report that comes meanwhile
   // finds the job still held and is kept back behind the rest, instead of overtaking it.
   for (;;)
   {
      HeldStatus next;
      {
         boost::lock_guard<boost::mutex> lock(heldMutex_);
         auto entry = held_.find(job->id);
         if (entry == held_.end())
            return;
         if (entry->second.empty())
         {
            held_.erase(entry);
            return;
         }
         next = entry->second.front();
         entry->second.pop_front();
      }
      notifier_->updateJobStatus(jobLock, job, next.status, false, next.time);
   }
}

std::string KubernetesJobStatusWatcher::statusOf(const Job& job) const
{
   boost::lock_guard<boost::mutex> lock(heldMutex_);
   auto entry = held_.find(job.id);
   if (entry == held_.end() || entry->second.empty())
      return job.status;
   return entry->second.back().status;
}

void KubernetesJobStatusWatcher::report(boost::unique_lock<boost::mutex>& jobLock,
                                        const JobPtr& job,
                                        const char* status,
                                        const boost::posix_time::ptime& time)
{
   {
      boost::lock_guard<boost::mutex> lock(heldMutex_);
      auto entry = held_.find(job->id);
      if (entry != held_.end())
      {
         // A report of the status kept last only moves its time, as it would the job's.
         std::deque<HeldStatus>& kept = entry->second;
         if (!kept.empty() && std::string(kept.back().status) == status)
         {
            kept.back().time = time;
            return;
         }
         // An end dated before the status kept last (the Job's end by a control plane's clock
         // behind the node's, a deletion by ours) counts as of that status, as an end behind the
         // job's own last update does: told after it, it would be dropped as older, and the job
         // would never end.
         boost::posix_time::ptime at = time;
         if (!kept.empty() && Job::Status::isTerminal(status) && !at.is_special() &&
             !kept.back().time.is_special() && at < kept.back().time)
            at = kept.back().time;
         kept.push_back(HeldStatus{status, at});
         return;
      }
   }
   notifier_->updateJobStatus(jobLock, job, status, false, time);
}

bool KubernetesJobStatusWatcher::isForgotten(const std::string& jobId) const
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   return forgotten_.count(jobId) != 0;
}

boost::posix_time::ptime KubernetesJobStatusWatcher::podStatusTime(const Job& job,
                                                                   const std::string& status,
                                                                   const boost::posix_time::ptime& podTime)
{
   const bool ends = Job::Status::isTerminal(status) && !Job::Status::isTerminal(job.status);
   const bool runs = status == Job::Status::Running && job.status == Job::Status::Pending;
   if ((ends || runs) && !podTime.is_special() && !job.lastUpdateTime.is_special() && podTime < job.lastUpdateTime)
   {
      return job.lastUpdateTime;
   }
   return podTime;
}

void KubernetesJobStatusWatcher::onPodUpdate(const core::json::Object& event)
{
   // Only events of the watch itself count: a list handled at every restart must not undo the
   // back-off.
   retryCount_ = 0;
   noteActivity();
   handlePodEvent(event, true);
}

void KubernetesJobStatusWatcher::noteActivity()
{
   lastActivity_ = steadyNow();
}

void KubernetesJobStatusWatcher::armSilenceCheck(uint64_t generation, const boost::posix_time::time_duration& delay)
{
   boost::shared_ptr<boost::asio::steady_timer> timer =
      boost::make_shared<boost::asio::steady_timer>(api_->ioContext());
   timer->expires_after(core::date_time::toSteadyDuration(delay));
   boost::weak_ptr<KubernetesJobStatusWatcher> weakThis = shared_from_this();
   timer->async_wait(boost::bind(&KubernetesJobStatusWatcher::onSilenceCheckCallback, weakThis, generation, _1));

   // The timer of an earlier watch, if still waiting, is cancelled as it is released.
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (generation == generation_)
      silenceTimer_.swap(timer);
}

void KubernetesJobStatusWatcher::onSilenceCheck(uint64_t generation)
{
   boost::posix_time::time_duration limit;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      // A watch replaced or failed already is not watched any more.
      if (generation != generation_ || retryPending_)
         return;
      limit = silenceLimit(timeout_);
   }

   const boost::posix_time::time_duration silent =
      boost::posix_time::microseconds((steadyNow() - lastActivity_.load()) / 1000);
   if (silent < limit)
   {
      armSilenceCheck(generation, limit - silent);
      return;
   }

   // Given up: its connection is closed at once, and the restart follows as after any failure.
   KubernetesApi::StreamHandle handle;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      if (generation == generation_)
         watchHandle_.swap(handle);
   }
   handle.reset();
   onError(core::systemError(ETIMEDOUT,
                             "The pod watch has been silent for " + std::to_string(silent.total_milliseconds()) +
                                " ms, longer than its time-out allows; starting a new one",
                             ERROR_LOCATION),
           generation);
}

void KubernetesJobStatusWatcher::onSilenceCheckCallback(const boost::weak_ptr<KubernetesJobStatusWatcher>& weakThis,
                                                        uint64_t generation,
                                                        const boost::system::error_code& ec)
{
   if (ec == boost::asio::error::operation_aborted)
      return;
   if (boost::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock())
      self->onSilenceCheck(generation);
}

// What the watcher reads of one pod event. The event's parts are read in place: nothing of its
// tree is copied, so the event outlives this.
struct KubernetesJobStatusWatcher::PodEvent
{
   std::string type;
   const core::json::Object* object = nullptr;
   const core::json::Object* status = nullptr;
   std::string jobId;
   std::string phase;
   // the latest time the pod gives (its conditions, its containers' starts and ends)
   boost::posix_time::ptime time = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
   // the exit code of the last terminated container
   boost::optional<int> exitCode;
   // a container's end with its own time
   bool endDated = false;
   PodAge age;

   bool deleted() const { return type == "DELETED"; }
};

void KubernetesJobStatusWatcher::handlePodEvent(const core::json::Object& event,
                                                bool fetchUnknownJob,
                                                std::string* pJobId,
                                                EndedJobs endedJobs,
                                                const LiveJobs* liveJobs)
{
   PodEvent pod;
   if (!readPodOfJob(event, &pod))
      return;
   if (pJobId)
      *pJobId = pod.jobId;

   JobPtr job = jobOfPod(pod.jobId, event, fetchUnknownJob);
   if (!job || !readPodState(&pod))
      return;

   boost::unique_lock<boost::mutex> jobLock = job->lock();

   // Which pod speaks for the job.
   uint64_t turn = 0;
   const Voice voice = voiceOf(jobLock, *job, pod, endedJobs, &turn);
   if (voice != Voice::Speaks)
   {
      // Nor is a replaced pod one of the job in a list: one that shows only such pods (the pod
      // it had replaced still terminating, the newer one gone unseen) leaves the job to its Job.
      if (voice == Voice::Replaced && pJobId)
         pJobId->clear();
      return;
   }

   // What is recorded in the Job.
   recordRun(pod);

   // What this event means for the job, and what is reported.
   if (leavesJobToItsJob(*job, pod))
   {
      leaveToJob(jobLock, job, pod, turn, liveJobs);
      return;
   }
   job->exitCode = pod.exitCode;

   std::string host;
   core::Error error = core::json::getOptionalParam(*pod.status, "hostIP", std::string(), &host);
   if (error)
   {
      jobLock.unlock();
      LOG_ERROR(error);
      return;
   }
   // A pod that has ended or gone may no longer say where it ran (the kubelet's report of an
   // eviction carries no host): the job keeps the host it had.
   const char* podStatus = pod.deleted() ? Job::Status::Killed : kubernetesPhaseToJobStatus(pod.phase);
   switch (replacementStep(*job, pod, turn, podStatus))
   {
      case ReplacementStep::Reruns:
         if (rerunInReplacement(jobLock, job, pod, podStatus, host))
            return;
         break;
      case ReplacementStep::Starts:
         // The job runs on while it starts, where it was.
         if (!host.empty())
            job->host = host;
         jobLock.unlock();
         {
            const std::string& jobId = pod.jobId;
            const PodAge& age = pod.age;
            util::debugLog([jobId, age] { return "Pod " + age.name + " of job " + jobId + " replaces its pod and has yet to run"; });
         }
         return;
      case ReplacementStep::None:
         break;
   }
   reportPodStatus(jobLock, job, pod, podStatus, host);
}

bool KubernetesJobStatusWatcher::readPodOfJob(const core::json::Object& event, PodEvent* pod)
{
   core::Error error = core::json::readObject(event, "type", &pod->type, "object", &pod->object);
   if (error)
   {
      LOG_ERROR(error);
      return false;
   }

   std::string kind;
   error = core::json::readObject(*pod->object, "kind", &kind);
   if (error)
   {
      LOG_ERROR(error);
      return false;
   }
   if (kind != "Pod")
   {
      LOG_WARNING_MESSAGE(core::log::quoted("Received non pod object while watching pods: ", kind) +
                          core::log::quoted(", json: ", core::json::write(event)));
      return false;
   }

   const core::json::Object *metadata = nullptr, *labels = nullptr;
   error = core::json::readObject(*pod->object, "metadata", &metadata, "status", &pod->status);
   if (!error)
      error = core::json::readObject(*metadata, "labels", &labels);
   if (!error)
      error = core::json::readObject(*labels, "job-name", &pod->jobId);
   if (error)
   {
      LOG_ERROR(error);
      return false;
   }
   return true;
}

JobPtr KubernetesJobStatusWatcher::jobOfPod(const std::string& jobId,
                                            const core::json::Object& event,
                                            bool fetchUnknownJob)
{
   JobPtr job = repository_->getJobById(jobId, "*");
   if (job)
      return job;

   if (isForgotten(jobId))
   {
      util::debugLog([jobId] { return "Pod event of a job the plugin has deleted: " + jobId; });
   }
   else if (fetchUnknownJob)
   {
      fetchJob(jobId, event);
   }
   else
   {
      // The Job was fetched for this event and still is not in the table: it was removed
      // meanwhile, or the cluster answered with another Job. Fetching again could go on for
      // ever, so the event is dropped.
      LOG_ERROR_MESSAGE("Job mentioned by pod watch is still not in the job repo after it was "
                        "fetched: " + jobId);
   }
   return JobPtr();
}

bool KubernetesJobStatusWatcher::readPodState(PodEvent* pod)
{
   const core::json::Object& status = *pod->status;
   core::Error error = core::json::readObject(status, "phase", &pod->phase);
   if (error)
   {
      LOG_ERROR(error);
      return false;
   }

   static const core::json::Array s_noElements;
   const core::json::Array *conditions = nullptr, *containerStatuses = nullptr;
   error = core::json::getOptionalParam(status, "conditions", &conditions);
   if (error)
   {
      LOG_ERROR(error);
      conditions = &s_noElements;
   }
   error = core::json::getOptionalParam(status, "containerStatuses", &containerStatuses);
   if (error)
   {
      LOG_ERROR(error);
      containerStatuses = &s_noElements;
   }

   for (const core::json::Value& condition : *conditions)
   {
      if (!condition.isObject())
         continue;
      error = readTime(condition.getObject(), "lastTransitionTime", &pod->time);
      if (error)
      {
         LOG_ERROR(error);
         return false;
      }
   }

   for (const core::json::Value& containerStatus : *containerStatuses)
   {
      if (!containerStatus.isObject())
         continue;

      const core::json::Object *state = nullptr, *running = nullptr, *terminated = nullptr;
      error = core::json::readObject(containerStatus.getObject(), "state", &state);
      if (!error)
         error = core::json::getOptionalParam(*state, "running", &running);
      if (!error)
         error = core::json::getOptionalParam(*state, "terminated", &terminated);
      if (error)
      {
         LOG_ERROR(error);
         return false;
      }

      if (!running->empty())
      {
         error = readTime(*running, "startedAt", &pod->time);
      }
      else if (!terminated->empty())
      {
         boost::posix_time::ptime finishedAt(boost::posix_time::not_a_date_time);
         int code = 0;
         bool dated = true;
         error = readTime(*terminated, "finishedAt", &finishedAt, &dated);
         if (!error)
            error = core::json::readObject(*terminated, "exitCode", &code);
         if (!error)
         {
            // A later terminated container replaces the exit code of an earlier one.
            pod->exitCode = code;
            // A container that the kubelet lost ("ContainerStatusUnknown") ended at a moment
            // nobody knows: the pod's other times date it.
            if (dated)
            {
               takeLatest(finishedAt, &pod->time);
               pod->endDated = true;
            }
         }
      }
      // A waiting container adds nothing.

      if (error)
      {
         LOG_ERROR(error);
         return false;
      }
   }

   pod->age = podAgeOf(*pod->object);
   return true;
}

KubernetesJobStatusWatcher::Voice KubernetesJobStatusWatcher::voiceOf(boost::unique_lock<boost::mutex>& jobLock,
                                                                      const Job& job,
                                                                      const PodEvent& pod,
                                                                      EndedJobs endedJobs,
                                                                      uint64_t* turn)
{
   const std::string& jobId = pod.jobId;
   // Forgotten while its entry is still on its way out of the table (a submission that failed).
   if (isForgotten(jobId))
   {
      jobLock.unlock();
      util::debugLog([jobId] { return "Pod event of a job the plugin has deleted: " + jobId; });
      return Voice::Silent;
   }
   // A pod that a newer one has replaced speaks no more for the job.
   if (!trackPod(jobId, pod.age, turn))
   {
      jobLock.unlock();
      const std::string& type = pod.type;
      const PodAge& age = pod.age;
      util::debugLog([jobId, type, age] {
         return "Pod event " + type + " of pod " + age.name + " of job " + jobId + ", which a newer pod replaced: ignored";
      });
      return Voice::Replaced;
   }
   // An ended job stays as it ended, also while its end is kept back: its pod's deletion later on
   // is no kill, and nothing of the pod's last word changes the status, exit code or time
   // already reported.
   if (Job::Status::isTerminal(statusOf(job)) && (endedJobs == EndedJobs::Keep || pod.deleted()))
   {
      jobLock.unlock();
      const std::string& type = pod.type;
      util::debugLog([jobId, type] { return "Pod event " + type + " of job " + jobId + ", which has ended: ignored"; });
      return Voice::Silent;
   }
   return Voice::Speaks;
}

void KubernetesJobStatusWatcher::recordRun(const PodEvent& pod)
{
   // The job has run: a plugin started anew reads a pod that still waits for its node or its
   // image as the replacement of this one, not as the job's first.
   if (pod.phase == "Running" && noteRun(pod.jobId))
      writeRunRecord(pod.jobId);
}

bool KubernetesJobStatusWatcher::leavesJobToItsJob(const Job& job, const PodEvent& pod) const
{
   // The pod is gone, or fails while being deleted (its program got SIGTERM): whether that is the
   // job's end or a replacement follows, the Job tells. A pod that succeeded completes its Job
   // whatever else happens to it.
   return !Job::Status::isTerminal(statusOf(job)) && pod.phase != "Succeeded" &&
          (pod.deleted() || (pod.age.deleting && pod.phase == "Failed"));
}

void KubernetesJobStatusWatcher::leaveToJob(boost::unique_lock<boost::mutex>& jobLock,
                                            const JobPtr& job,
                                            const PodEvent& pod,
                                            uint64_t turn,
                                            const LiveJobs* liveJobs)
{
   std::string lastHost;
   core::json::getOptionalParam(*pod.status, "hostIP", std::string(), &lastHost);
   notePodEnd(pod.jobId, pod.exitCode, lastHost);
   // At a start the Jobs listed tell at once.
   if (liveJobs)
   {
      auto live = liveJobs->find(pod.jobId);
      JobState state = JobState::Gone;
      if (live != liveJobs->end())
         state = !live->second.ended ? JobState::Live
                                      : (live->second.succeeded ? JobState::Complete : JobState::Failed);
      applyJobState(jobLock, job, turn, state);
      return;
   }
   jobLock.unlock();
   lookUpJob(pod.jobId, turn);
}

KubernetesJobStatusWatcher::ReplacementStep KubernetesJobStatusWatcher::replacementStep(const Job& job,
                                                                                        const PodEvent& pod,
                                                                                        uint64_t turn,
                                                                                        const char* podStatus)
{
   // A replacement of the pod of a job that ran, now running for the first time that this run
   // sees, runs the program again: the run gives it what the job needs at its start when it
   // has seen it before it ran, or when it was made after the run began following the job (a
   // gap of the watch hid its start). A replacement made before may have had it from an earlier
   // run: writing twice is worse than not at all.
   const std::string jobStatus = statusOf(job);
   const bool jobRuns = jobStatus == Job::Status::Running || jobStatus == Job::Status::Suspended;
   bool rerun = false;
   bool replacing = false;
   {
      boost::lock_guard<boost::mutex> lock(podsMutex_);
      PodTrack& track = pods_[pod.jobId];
      replacing = track.turn == turn && track.replacing;
      if (replacing)
      {
         if (pod.phase != "Running")
            track.seenBeforeRun = true;
         else if (!track.seenRun && jobRuns &&
                  (track.seenBeforeRun ||
                   madeAfter(pod.age.created,
                             track.followedSince.is_special() ? followStart_ : track.followedSince)))
            rerun = true;
         if (pod.phase == "Running")
            track.seenRun = true;
      }
   }
   if (rerun)
      return ReplacementStep::Reruns;
   // (Only a pod that replaced another: a Job read at a start counts a pod that waits for its
   // image as active, and the job has not run.)
   if (replacing && std::string(podStatus) == Job::Status::Pending && jobRuns)
      return ReplacementStep::Starts;
   return ReplacementStep::None;
}

bool KubernetesJobStatusWatcher::rerunInReplacement(boost::unique_lock<boost::mutex>& jobLock,
                                                    const JobPtr& job,
                                                    const PodEvent& pod,
                                                    const char* podStatus,
                                                    const std::string& host)
{
   ReplacementHandler handler;
   {
      boost::lock_guard<boost::mutex> lock(podsMutex_);
      handler = replacementHandler_;
   }
   if (!handler)
      return false;
   // What the job needs at its start (its standard input) goes to the new pod again.
   job->host = host;
   report(jobLock, job, podStatus, podStatusTime(*job, podStatus, pod.time));
   jobLock.unlock();
   handler(job, pod.age.name);
   return true;
}

void KubernetesJobStatusWatcher::reportPodStatus(boost::unique_lock<boost::mutex>& jobLock,
                                                 const JobPtr& job,
                                                 const PodEvent& pod,
                                                 const char* podStatus,
                                                 const std::string& host)
{
   if (!host.empty() || !Job::Status::isTerminal(podStatus))
      job->host = host;

   if (pod.deleted())
   {
      // Now by the plugin's clock, which may lie behind the node's that dated the pod's last word.
      const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
      report(jobLock, job, Job::Status::Killed, podStatusTime(*job, Job::Status::Killed, now));
      return;
   }

   // An end that no container dates (a container the kubelet lost has no times of its own; an
   // eviction's report has no container at all) is an end all the same: as of the latest time
   // the pod gives when that is news to the job (the kubelet's conditions as it found the
   // container gone), else as of now, when it is seen, rather than as of a time the job had
   // already passed (the pod's scheduling). A job whose end is known already (read from its
   // Job at a start, the pods listed after) keeps the date of that end: as of when it is seen,
   // it would move to the moment of every start.
   boost::posix_time::ptime time = pod.time;
   if (Job::Status::isTerminal(podStatus) && !pod.endDated)
   {
      if (Job::Status::isTerminal(job->status) && !job->lastUpdateTime.is_special())
         time = job->lastUpdateTime;
      else if (time.is_not_a_date_time() || (!job->lastUpdateTime.is_special() && time <= job->lastUpdateTime))
         time = boost::posix_time::microsec_clock::universal_time();
   }
   // Any other status that the pod does not date (a pod that the Job controller has just made has
   // no times in its status yet) has no time: the job's statuses are then told whatever the pod's
   // later times are, which no clock of another machine can set back (the plugin's, which dated
   // the submission's "Pending"; the API server's, which dated the pod's creation).
   report(jobLock, job, podStatus, podStatusTime(*job, podStatus, time));
}

bool KubernetesJobStatusWatcher::trackPod(const std::string& jobId, const PodAge& age, uint64_t* turn)
{
   boost::lock_guard<boost::mutex> lock(podsMutex_);
   PodTrack& track = pods_[jobId];
   *turn = track.turn;
   if (track.superseded.count(age.name))
      return false;
   if (track.current.name == age.name)
   {
      // what it says now of its deletion and its end counts for its age too
      track.current = age;
      return true;
   }
   // A pod not seen before is a newer one: the Job controller makes a pod only once the one
   // before has ended, is being deleted or is gone, and the watch tells of pods in the order in
   // which they were made (a list, in name order, ranks its pods before any is handled). Within
   // the second of the current pod's creation nothing else of its age counts: what is known of
   // it may be out of date (a force deletion's replacement may come before its deletion, and
   // the deletion of a pod while no watch ran is never told).
   if (!track.current.name.empty() && age.created < track.current.created)
   {
      track.superseded.insert(age.name);
      track.replacing = true;
      return false;
   }
   // (A pod of a job that has run follows the one that ran, also when this plugin saw neither.)
   track.replacing = !track.current.name.empty() || track.waiting || track.ran;
   track.seenBeforeRun = false;
   track.seenRun = false;
   if (!track.current.name.empty())
      track.superseded.insert(track.current.name);
   track.current = age;
   track.exitCode = boost::none;
   track.host.clear();
   track.waiting = false;
   track.wait = boost::posix_time::time_duration();
   *turn = ++track.turn;
   return true;
}

void KubernetesJobStatusWatcher::notePodEnd(const std::string& jobId,
                                            const boost::optional<int>& exitCode,
                                            const std::string& host)
{
   boost::lock_guard<boost::mutex> lock(podsMutex_);
   PodTrack& track = pods_[jobId];
   if (exitCode)
      track.exitCode = exitCode;
   if (!host.empty())
      track.host = host;
}

uint64_t KubernetesJobStatusWatcher::currentTurn(const std::string& jobId) const
{
   boost::lock_guard<boost::mutex> lock(podsMutex_);
   auto track = pods_.find(jobId);
   return track == pods_.end() ? 0 : track->second.turn;
}

bool KubernetesJobStatusWatcher::noteRun(const std::string& jobId)
{
   boost::lock_guard<boost::mutex> lock(podsMutex_);
   PodTrack& track = pods_[jobId];
   if (track.ran)
      return false;
   track.ran = true;
   return true;
}

void KubernetesJobStatusWatcher::writeRunRecord(const std::string& jobId)
{
   {
      boost::lock_guard<boost::mutex> lock(recordsMutex_);
      records_.push_back(jobId);
      if (recordUnderWay_)
         return;
      recordUnderWay_ = true;
   }
   // Off the job's lock and the watch's: the event loop sends it (at a start, once it runs).
   postNextRunRecord();
}

void KubernetesJobStatusWatcher::postNextRunRecord()
{
   boost::weak_ptr<KubernetesJobStatusWatcher> weakThis = shared_from_this();
   boost::asio::post(api_->ioContext(), [weakThis] {
      if (boost::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock())
         self->sendNextRunRecord();
   });
}

void KubernetesJobStatusWatcher::sendNextRunRecord()
{
   std::string jobId;
   {
      boost::lock_guard<boost::mutex> lock(recordsMutex_);
      if (records_.empty())
      {
         recordUnderWay_ = false;
         return;
      }
      jobId = records_.front();
      records_.pop_front();
   }
   // The next one once this one is answered, from the event loop: never from inside the call.
   boost::weak_ptr<KubernetesJobStatusWatcher> weakThis = shared_from_this();
   auto next = [weakThis] {
      if (boost::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock())
         self->postNextRunRecord();
   };
   api_->patchJob(
      jobId, jobRanPatch(),
      [jobId, next](const core::json::Object&) {
         util::debugLog([jobId] { return "Recorded in its Job that job " + jobId + " has run"; });
         next();
      },
      [jobId, next](const core::Error& error) {
         // A Job that is gone needs no record: its job ends.
         if (error.getProperty("StatusCode") == "404")
            util::debugLog([jobId] { return "The Job of job " + jobId + " is gone: no record of its run"; });
         else
         {
            LOG_ERROR_MESSAGE("Could not record in its Job that job " + jobId +
                              " has run: a plugin started while a pod that replaces its pod waits for a node "
                              "reads it as \"Pending\"");
            LOG_ERROR(error);
         }
         next();
      });
}

void KubernetesJobStatusWatcher::lookUpJob(const std::string& jobId, uint64_t turn)
{
   JobLookup lookup;
   {
      boost::lock_guard<boost::mutex> lock(podsMutex_);
      lookup = jobLookup_;
   }
   boost::weak_ptr<KubernetesJobStatusWatcher> weakThis = shared_from_this();
   lookup(
      jobId,
      [weakThis, jobId, turn](JobState state) {
         if (boost::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock())
            self->onJobState(jobId, turn, state);
      },
      [weakThis, jobId, turn](const core::Error& error) {
         LOG_ERROR(error);
         // Asked again after a while: until then the job stays as it is.
         if (boost::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock())
            self->awaitReplacement(jobId, turn);
      });
}

void KubernetesJobStatusWatcher::onJobState(const std::string& jobId, uint64_t turn, JobState state)
{
   JobPtr job = repository_->getJobById(jobId, "*");
   if (!job)
      return;
   boost::unique_lock<boost::mutex> jobLock = job->lock();
   if (isForgotten(jobId))
      return;
   applyJobState(jobLock, job, turn, state);
}

void KubernetesJobStatusWatcher::applyJobState(boost::unique_lock<boost::mutex>& jobLock,
                                               const JobPtr& job,
                                               uint64_t turn,
                                               JobState state)
{
   const std::string jobId = job->id;
   boost::optional<int> exitCode;
   std::string host;
   {
      boost::lock_guard<boost::mutex> lock(podsMutex_);
      auto track = pods_.find(jobId);
      // Another pod has come meanwhile: it speaks for the job now.
      if (track != pods_.end() && track->second.turn != turn)
         return;
      if (track != pods_.end())
      {
         exitCode = track->second.exitCode;
         host = track->second.host;
      }
   }
   if (Job::Status::isTerminal(statusOf(*job)))
      return;

   const char* status = nullptr;
   switch (state)
   {
      case JobState::Live:
         util::debugLog([jobId] { return "The pod of job " + jobId + " went while its Job lives: waiting for its replacement"; });
         awaitReplacement(jobId, turn);
         return;
      case JobState::Gone:
         status = Job::Status::Killed;
         break;
      case JobState::Failed:
         // A pod that failed while being deleted (its program got SIGTERM) ended the job with its
         // exit code, whether its removal has been seen yet or not; one that went without an end
         // (a force deletion) killed it.
         status = exitCode ? Job::Status::Finished : Job::Status::Killed;
         break;
      case JobState::Complete:
         status = Job::Status::Finished;
         exitCode = 0;
         break;
   }
   job->exitCode = exitCode;
   if (!host.empty())
      job->host = host;
   // Now by the plugin's clock, which may lie behind the node's that dated the pod's last word.
   const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
   report(jobLock, job, status, podStatusTime(*job, status, now));
}

void KubernetesJobStatusWatcher::awaitReplacement(const std::string& jobId, uint64_t turn)
{
   boost::posix_time::time_duration wait;
   {
      boost::lock_guard<boost::mutex> lock(podsMutex_);
      PodTrack& track = pods_[jobId];
      if (track.turn != turn || track.waiting)
         return;
      track.waiting = true;
      // doubling up to twelve times the first wait (10 s: 2 min)
      track.wait = track.wait <= boost::posix_time::time_duration() ? replacementWait_
                                                                    : std::min(track.wait * 2, replacementWait_ * 12);
      wait = track.wait;
   }
   boost::shared_ptr<boost::asio::steady_timer> timer = boost::make_shared<boost::asio::steady_timer>(api_->ioContext());
   timer->expires_after(core::date_time::toSteadyDuration(wait));
   boost::weak_ptr<KubernetesJobStatusWatcher> weakThis = shared_from_this();
   // The bound handler is the timer's only owner.
   timer->async_wait([weakThis, timer, jobId, turn](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted)
         return;
      if (boost::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock())
         self->onReplacementWait(jobId, turn);
   });
}

void KubernetesJobStatusWatcher::onReplacementWait(const std::string& jobId, uint64_t turn)
{
   {
      boost::lock_guard<boost::mutex> lock(podsMutex_);
      auto track = pods_.find(jobId);
      if (track == pods_.end() || track->second.turn != turn)
         return;
      track->second.waiting = false;
   }
   JobPtr job = repository_->getJobById(jobId, "*");
   if (!job)
      return;
   {
      boost::unique_lock<boost::mutex> jobLock = job->lock();
      if (Job::Status::isTerminal(statusOf(*job)))
         return;
   }
   lookUpJob(jobId, turn);
}

void KubernetesJobStatusWatcher::fetchJob(const std::string& jobId, const core::json::Object& event)
{
   LOG_WARNING_MESSAGE("Job repo did not contain job mentioned by pod watch: " + jobId);

   // The answer keeps the watcher alive until it has been handled.
   boost::shared_ptr<KubernetesJobStatusWatcher> self = shared_from_this();
   api_->getJob(
      jobId,
      [self, jobId, event](const core::json::Object& jobObject) {
         self->onJobFetched(jobId, jobObject, event);
      },
      [](const core::Error& error) { LOG_ERROR(error); });
}

void KubernetesJobStatusWatcher::onJobFetched(const std::string& jobId,
                                              const core::json::Object& jobObject,
                                              const core::json::Object& event)
{
   // A Job on its way out (its deletion waits for its pods) is not taken in, nor one the plugin
   // deleted while it was being fetched.
   if (isMarkedForDeletion(jobObject) || isUnconfirmed(jobObject) || isForgotten(jobId))
   {
      util::debugLog([jobId] { return "Not adding job that is being deleted: " + jobId; });
      return;
   }

   JobPtr job;
   core::Error error = kubernetesJobObjectToJob(jobObject, &job);
   if (error)
   {
      error.addProperty("job", jobId);
      LOG_ERROR(error);
      return;
   }
   takeRunRecord(jobObject, job.get());
   {
      // This run follows the job from now on.
      boost::lock_guard<boost::mutex> lock(podsMutex_);
      PodTrack& track = pods_[jobId];
      if (track.followedSince.is_special())
         track.followedSince = boost::posix_time::microsec_clock::universal_time();
   }

   // A job that another answer has inserted meanwhile stays as it is. One read just now, that no
   // one has heard of yet, takes what its pod tells of its end (the Job's status has no exit code
   // of a failure).
   const bool inserted = repository_->insertJob(job);
   handlePodEvent(event, false, nullptr, inserted ? EndedJobs::Revise : EndedJobs::Keep);
}

void KubernetesJobStatusWatcher::onError(const core::Error& error, uint64_t generation)
{
   RetryDelayFunction retryDelay;
   bool restart = false;
   // how long the watch ran when it ended at its time-out, as the server ends every watch
   boost::optional<int64_t> ranItsTimeOutMs;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      if (generation == generation_ && streamingSince_ != 0)
      {
         const int64_t ran = steadyNow() - streamingSince_;
         const int64_t timeout = timeout_.total_microseconds() * 1000;
         // A watch that ran for half its time-out or more was no failure, whatever ended it.
         if (ran >= timeout / 2)
            retryCount_ = 0;
         // The server counts the time-out from when it took the request, by its own clock: an
         // end a hundredth short of it by ours is that end as well.
         if (KubernetesApi::isWatchEnd(error) && ran >= timeout - timeout / 100)
            ranItsTimeOutMs = ran / 1000000;
      }
      restart = generation == generation_ && !retryPending_;
      if (restart)
      {
         retryPending_ = true;
         retryDelay = retryDelay_;
      }
   }

   // The end of a watch at its time-out is routine; every other end is a failure.
   if (ranItsTimeOutMs)
   {
      const int64_t ranMs = *ranItsTimeOutMs;
      util::debugLog([ranMs] {
         return "The pod watch ended at its time-out after " + std::to_string(ranMs) + " ms; starting a new one";
      });
   }
   else
   {
      LOG_ERROR(error);
   }

   if (!restart)
   {
      util::debugLog([generation] {
         return "Not restarting the pod watch for a failure of watch " + std::to_string(generation) +
                ": it is replaced or a restart is pending";
      });
      return;
   }

   boost::shared_ptr<boost::asio::steady_timer> timer =
      boost::make_shared<boost::asio::steady_timer>(api_->ioContext());
   timer->expires_after(core::date_time::toSteadyDuration(retryDelay(retryCount_.load())));

   // The bound handler is the timer's only owner.
   boost::weak_ptr<KubernetesJobStatusWatcher> weakThis = shared_from_this();
   timer->async_wait(boost::bind(&KubernetesJobStatusWatcher::onRetryTimerCallback,
                                 weakThis,
                                 timer,
                                 generation,
                                 _1));
}

void KubernetesJobStatusWatcher::onRetryTimer(const boost::shared_ptr<boost::asio::steady_timer>&,
                                              uint64_t generation)
{
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      // A watch started since the failure (an explicit initialize()) has taken over.
      if (generation != generation_)
         return;
   }

   ++retryCount_;
   initialize();
}

void KubernetesJobStatusWatcher::onPodUpdateCallback(
   const boost::weak_ptr<KubernetesJobStatusWatcher>& weakThis,
   const core::json::Object& event)
{
   if (boost::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock())
      self->onPodUpdate(event);
}

void KubernetesJobStatusWatcher::onErrorCallback(
   const boost::weak_ptr<KubernetesJobStatusWatcher>& weakThis,
   uint64_t generation,
   const core::Error& error)
{
   if (boost::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock())
      self->onError(error, generation);
}

void KubernetesJobStatusWatcher::onRetryTimerCallback(
   const boost::weak_ptr<KubernetesJobStatusWatcher>& weakThis,
   const boost::shared_ptr<boost::asio::steady_timer>& timer,
   uint64_t generation,
   const boost::system::error_code& ec)
{
   if (ec == boost::asio::error::operation_aborted)
      return;
   if (boost::shared_ptr<KubernetesJobStatusWatcher> self = weakThis.lock())
      self->onRetryTimer(timer, generation);
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
