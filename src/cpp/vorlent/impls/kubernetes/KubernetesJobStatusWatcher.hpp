/*
 * KubernetesJobStatusWatcher.hpp
 *
 * Drives every job status that comes from the cluster: follows the watch of all pods of the
 * namespace and, for each pod event, finds the job through the pod's label "job-name", copies the
 * pod's exit code and host address into the job and reports the status derived from the pod to
 * the job status notifier. A pod of a job that the job table lacks makes the watcher fetch the Job
 * from the cluster, add it to the table and handle the event again.
 *
 * Every watch starts with a list of the namespace's pods: each listed pod is handled as an event,
 * the jobs that lost their pods (or their Job) while no watch ran are reported as the deletion of
 * their pods would have been, and the watch then follows the changes after the list. A Job that
 * is marked for deletion, or that the plugin itself deleted, is never taken into the table.
 *
 * A time the API server writes as null (a container that the kubelet lost, "ContainerStatusUnknown")
 * says nothing; an end that no container dates counts as of the pod's latest time where that is
 * news to the job, else as of when it is seen, and leaves a job whose end is known already (read
 * from its Job at a start) the date of that end. An ended or deleted pod that names no host (an
 * eviction's report) leaves the job its host. Any other status that the pod does not date (a pod
 * just made has no times in its status) has no time, under which the notifier lets every later
 * status through, and a pod that runs runs its job that has not run yet, whatever the clocks of
 * the plugin, the control plane and the node.
 *
 * A job is its Job, not its first pod. The Job controller replaces a pod of a live Job that is
 * deleted (a drain, an eviction, preemption, a force deletion): the newest pod of a job is the one
 * that speaks for it, and the events of a pod that a newer one has replaced (its exit code 143,
 * its phase "Failed", its deletion) change nothing. A job that has run never goes back to
 * "Pending" while its replacement starts. The deletion of the job's pod, or the failure of a pod
 * being deleted, ends the job only as its Job tells (read when it happens; at a start, from the
 * Jobs listed): a Job that is gone or marked for deletion (the plugin's kill, which deletes the
 * Job first; an operator's deletion of the Job) makes it "Killed"; a failed Job (a condition
 * "Failed", or the "FailureTarget" that a current Job controller sets first, while the pod that
 * failed it is still being deleted) "Finished" with the exit code of a pod that failed while being
 * deleted (whether its removal is seen before the Job's answer or not), "Killed" when the pod went
 * without an end; a completed Job "Finished" with exit code 0; a live
 * Job starts a replacement, and the job runs on. While no replacement has come the Job is read
 * again now and then, so that a Job deleted meanwhile still ends the job. The first time the
 * watcher sees a pod of a job running it records the run in the job's Job (annotation
 * "quarvel/ran"), since the Job's status tells a first pod from a replacement in no other way: a
 * plugin started anew reads a recorded job whose pod waits for a node or its image as running,
 * awaiting its replacement, as one that saw it all does.
 *
 * Once a job has ended ("Finished", "Failed" or "Killed") nothing that the cluster reports later
 * changes it: the deletion of an ended job's pods (by the pod garbage collector, a TTL controller,
 * an operator or the plugin's own pruning) is no kill. A job whose pods went while no watch ran
 * ends as its Job's status tells (a condition "Complete" whose status is "True": "Finished" with
 * exit code 0; "Failed": "Finished"), and is "Killed" only when its Job says nothing of an end.
 *
 * When the watch fails, a new one starts after a delay chosen by the number of restarts since the
 * last event: 100 ms doubling to 25.6 s, then 30 s. Every watch carries a generation number; a
 * failure reported by a watch that is no longer the current one, or a second failure of the
 * current one, starts nothing.
 *
 * Each watch asks the server to end it after a time-out drawn from 5 to 10 minutes (so that the
 * watches of many clients do not all end together). A watch that stays silent for longer than its
 * time-out and a quarter, as one through a hung proxy or server does, is given up and replaced: a
 * server that keeps its word ends the watch before then. A watch that ran for half its time-out
 * or more before it ended starts the back-off afresh: it was no failure.
 *
 *    watcher = boost::make_shared<KubernetesJobStatusWatcher>(repository, api, notifier);
 *    watcher->initialize();
 */

#ifndef VORLENT_IMPLS_KUBERNETES_KUBERNETES_JOB_STATUS_WATCHER_HPP
#define VORLENT_IMPLS_KUBERNETES_KUBERNETES_JOB_STATUS_WATCHER_HPP

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

#include <vorlent/impls/JobRepository.hpp>
#include <vorlent/impls/JobStatusNotifier.hpp>
#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

class KubernetesJobStatusWatcher : public boost::enable_shared_from_this<KubernetesJobStatusWatcher>
{
public:
   // The delay before the next watch, given the number of restarts since the last event.
   typedef boost::function<boost::posix_time::time_duration(uint32_t retryCount)> RetryDelayFunction;

   // The time-out of the next watch.
   typedef boost::function<boost::posix_time::time_duration()> WatchTimeoutFunction;

   KubernetesJobStatusWatcher(const boost::shared_ptr<JobRepository>& repository,
                              const boost::shared_ptr<KubernetesApi>& api,
                              const boost::shared_ptr<JobStatusNotifier>& notifier);

   KubernetesJobStatusWatcher(const KubernetesJobStatusWatcher&) = delete;
   KubernetesJobStatusWatcher& operator=(const KubernetesJobStatusWatcher&) = delete;

   // 2^n x 100 ms for n from 0 to 8 (100 ms to 25.6 s), 30 s for every larger n.
   static boost::posix_time::time_duration defaultRetryDelay(uint32_t retryCount);

   // The time under which a status read from a pod is reported for the job (whose lock the caller
   // holds). A pod that has ended never runs again, so its end is news however its whole-second
   // time compares with a change the plugin stamped itself (a suspend within that second), or a
   // deletion seen by the plugin's clock with a time the node's clock gave: an end behind the
   // job's last update counts as of that update, unless the job has already ended. So is the run
   // of a job that has not run ("Pending"): the job's last update was then its submission's
   // "Pending", dated by the plugin's clock, or the start that its Job gave at a start, dated by
   // the control plane's, and neither is the node's clock that dates the run.
   static boost::posix_time::ptime podStatusTime(const Job& job,
                                                 const std::string& status,
                                                 const boost::posix_time::ptime& podTime);

   // Reads a job's Job for whether another pod follows one that went: calls onState with what
   // the Job tells (a Job that is not there is JobState::Gone), or onError when it cannot be read.
   typedef boost::function<void(JobState)> JobStateHandler;
   typedef boost::function<void(const std::string& jobId,
                                const JobStateHandler& onState,
                                const boost::function<void(const core::Error&)>& onError)>
      JobLookup;

   // Called with the job and its pod when a pod that replaced the pod of a job that had run
   // begins to run: the program runs again from its start there. Called with no lock held.
   typedef boost::function<void(const JobPtr& job, const std::string& podName)> ReplacementHandler;
   void setReplacementHandler(const ReplacementHandler& handler);

   // Takes what a job's Job records of a run (hasJobRun) into the job, before anyone hears of
   // it and before any pod of it is handled: at a start, and for a Job fetched for a pod of a job
   // the table lacked. Every pod of a job that has run is followed as the replacement of the one
   // that ran: a job that the Job shows waiting for a pod ("Pending") runs on while its Job lives,
   // and the program gets what it needs at its start again once such a pod runs.
   void takeRunRecord(const core::json::Object& jobObject, Job* job);

   // Replaces the reading of the Job (by default a GET of it); meant for tests.
   void setJobLookup(const JobLookup& lookup);

   // The moment from which this plugin run follows the jobs that it has not fetched on a pod's
   // word (by default when the watcher is made); meant for tests. A replacement made after the
   // run began following its job is the run's to give what the job needs at its start, even
   // when first seen running.
   void setFollowStart(const boost::posix_time::ptime& start);

   // How long a job whose pod went waits for its replacement before its Job is read again (by
   // default 10 s, then doubling up to 2 min); meant for tests.
   void setReplacementWait(const boost::posix_time::time_duration& wait);

   // Replaces the back-off; meant for tests, which scale it down. Call before initialize().
   void setRetryDelay(const RetryDelayFunction& retryDelay);

   // A time-out drawn evenly from 5 to 10 minutes.
   static boost::posix_time::time_duration defaultWatchTimeout();

   // Replaces the draw of the watch time-out; meant for tests. The server is asked to end the
   // watch after the time-out in whole seconds (at least 1); the silence that gives a watch up
   // is counted from the time-out itself. Call before initialize().
   void setWatchTimeout(const WatchTimeoutFunction& watchTimeout);

   // Starts a new pod watch, which becomes the current one; the previous watch is closed. Always
   // Success: failures of the watch arrive later through onError. The watch begins with a list
   // of the pods (see above), unless loadPodsSync has just listed them.
   core::Error initialize();

   // The Jobs that are there and not marked for deletion, by name, each with what its status
   // tells of its end.
   typedef std::map<std::string, JobEnd> LiveJobs;
   static LiveJobs liveJobsOf(const core::json::Array& jobObjects);
   // Takes one Job object into *liveJobs as liveJobsOf does.
   static void addLiveJob(const core::json::Object& jobObject, LiveJobs* liveJobs);

   // At start, before initialize: lists the pods on a private event loop, so that every job's
   // status comes from its pods before anyone hears of it, and reports the jobs that lost their
   // pods while no plugin ran (liveJobs: of the Jobs the table was loaded from). The next watch
   // follows the changes after this list.
   core::Error loadPodsSync(const LiveJobs& liveJobs);

   // A job that the plugin has deleted, or whose submission failed: events of its pods, also
   // those handled before it has left the table, never report it again, nor bring it back. Ends a
   // hold of the job. Called with the job's lock held where an event may still find the job in
   // the table.
   void forgetJob(const std::string& jobId);

   // A job whose submission has not been answered yet: what its pods say is kept back, without
   // telling anyone, until releaseJob. Kept back as it would be told: an ended job stays as it
   // ended, and a list after a gap of the watch judges the job by the status kept back last.
   void holdJob(const std::string& jobId);
   // Ends the hold of the job, whose lock the caller holds: reports the statuses that its pods
   // gave meanwhile, in their order. The hold stands until the last of them has been told, so
   // that a report that comes meanwhile is told after them.
   void releaseJob(boost::unique_lock<boost::mutex>& jobLock, const JobPtr& job);

   // Handles one watch event.
   void onPodUpdate(const core::json::Object& event);

   // Handles the failure of the watch of the given generation: logs it and, when that watch is the
   // current one and no restart is pending yet, arms the retry timer.
   void onError(const core::Error& error, uint64_t generation);

   // The retry delay of the watch of the given generation has passed: counts the restart and
   // starts a new watch, unless another watch has been started meanwhile.
   void onRetryTimer(const boost::shared_ptr<boost::asio::steady_timer>& timer, uint64_t generation);

   static void onPodUpdateCallback(const boost::weak_ptr<KubernetesJobStatusWatcher>& weakThis,
                                   const core::json::Object& event);

   static void onErrorCallback(const boost::weak_ptr<KubernetesJobStatusWatcher>& weakThis,
                               uint64_t generation,
                               const core::Error& error);

   static void onRetryTimerCallback(const boost::weak_ptr<KubernetesJobStatusWatcher>& weakThis,
                                    const boost::shared_ptr<boost::asio::steady_timer>& timer,
                                    uint64_t generation,
                                    const boost::system::error_code& ec);

   // Watch restarts since the last event that reached the watcher.
   uint32_t retryCount() const { return retryCount_.load(); }

   // The generation of the current watch: 0 before the first, then 1, 2, ...
   uint64_t currentGeneration() const;

private:
   // The jobs that have a status and have not ended, with their status, before a list of pods.
   typedef std::map<std::string, std::string> JobStatuses;

   // How a pod event may treat a job that has ended.
   enum class EndedJobs
   {
      // Left as they are: the usual case.
      Keep,
      // Revised from the pod, for jobs that their Jobs' status reported ended before anyone heard
      // of them (the list at start, a Job just fetched): the pod, where it is still there, gives
      // the exit code, the host and the time of the end. Its deletion is no kill either.
      Revise
   };

   // Handles one event; fetchUnknownJob says whether a job missing from the table may be fetched
   // (it may not when the event is handled again after such a fetch). Sets *jobId to the pod's
   // job when the event names one, unless a newer pod has replaced the pod.
   // liveJobs, when given (the list at start), tells synchronously what the Jobs are.
   void handlePodEvent(const core::json::Object& event,
                       bool fetchUnknownJob,
                       std::string* jobId = nullptr,
                       EndedJobs endedJobs = EndedJobs::Keep,
                       const LiveJobs* liveJobs = nullptr);

   // The steps of handlePodEvent, in their order.
   struct PodEvent;
   // Reads the event's type, its pod and the pod's job; false (logged) when it is not the event
   // of a pod of a job.
   bool readPodOfJob(const core::json::Object& event, PodEvent* pod);
   // The job of the pod from the table; none when the table lacks it, after asking for its Job
   // when fetchUnknownJob allows.
   JobPtr jobOfPod(const std::string& jobId, const core::json::Object& event, bool fetchUnknownJob);
   // Reads the pod's phase, its latest time, its exit code and its age; false (logged) when the
   // event is to be dropped.
   bool readPodState(PodEvent* pod);

   // Which pod speaks for the job: the newest one, while the job has not ended. With the job's
   // lock held; unlocks it unless the pod speaks. *turn is the turn of the job's pod track.
   enum class Voice
   {
      Speaks,
      // a newer pod has replaced it
      Replaced,
      // the job has ended or has been forgotten
      Silent
   };
   Voice voiceOf(boost::unique_lock<boost::mutex>& jobLock,
                 const Job& job,
                 const PodEvent& pod,
                 EndedJobs endedJobs,
                 uint64_t* turn);

   // What is recorded in the Job: the first run seen of a pod of the job.
   void recordRun(const PodEvent& pod);

   // What this event means for the job. The pod has gone, or fails while being deleted: the Job
   // tells whether that ends the job (at a start, liveJobs tells).
   bool leavesJobToItsJob(const Job& job, const PodEvent& pod) const;
   void leaveToJob(boost::unique_lock<boost::mutex>& jobLock,
                   const JobPtr& job,
                   const PodEvent& pod,
                   uint64_t turn,
                   const LiveJobs* liveJobs);

   // What a pod that replaced another one does to a job that runs.
   enum class ReplacementStep
   {
      // not a replacement of a running job's pod, or nothing new: the pod's status is reported
      None,
      // it begins to run: the program runs again from its start
      Reruns,
      // it has yet to run: the job runs on meanwhile
      Starts
   };
   ReplacementStep replacementStep(const Job& job, const PodEvent& pod, uint64_t turn, const char* podStatus);

   // What is reported. A replacement that begins to run: its status, then the back end hears of
   // it (with the job's lock released); false when no one listens, and nothing was done.
   bool rerunInReplacement(boost::unique_lock<boost::mutex>& jobLock,
                           const JobPtr& job,
                           const PodEvent& pod,
                           const char* podStatus,
                           const std::string& host);
   // The pod's status, host and time as the job's.
   void reportPodStatus(boost::unique_lock<boost::mutex>& jobLock,
                        const JobPtr& job,
                        const PodEvent& pod,
                        const char* podStatus,
                        const std::string& host);

   // The pods seen of one job: the newest speaks for it.
   struct PodTrack
   {
      PodAge current;
      // what the current pod said last of its end and its host
      boost::optional<int> exitCode;
      std::string host;
      // the older pods seen, whose events are ignored
      std::set<std::string> superseded;
      // counts the pods that became the current one; a decision taken for one turn is void in
      // the next
      uint64_t turn = 0;
      // a wait for a replacement is armed for this turn
      bool waiting = false;
      // the current pod replaced another one, has been seen before it ran, and has been seen run
      bool replacing = false;
      bool seenBeforeRun = false;
      bool seenRun = false;
      boost::posix_time::time_duration wait;
      // A pod of the job has run: its Job records it, or this plugin has seen one running (and
      // has asked for the record).
      bool ran = false;
      // When this run began following the job, for a job fetched on a pod's word; else
      // not-a-date-time: since the watcher's follow start.
      boost::posix_time::ptime followedSince = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
   };

   // Takes a pod of the job into its track: false when a newer pod has replaced it. *turn is the
   // track's turn afterwards.
   bool trackPod(const std::string& jobId, const PodAge& age, uint64_t* turn);
   // Records what the current pod said last.
   void notePodEnd(const std::string& jobId, const boost::optional<int>& exitCode, const std::string& host);
   uint64_t currentTurn(const std::string& jobId) const;
   // A pod of the job is seen running: true the first time, when its Job is to record the run.
   bool noteRun(const std::string& jobId);
   // Records in the job's Job that it has run; sent from the event loop, never waited for, one
   // record at a time (a start may find thousands of running jobs of an earlier version). A
   // failure is logged and changes nothing else.
   void writeRunRecord(const std::string& jobId);
   void sendNextRunRecord();
   // Posts `sendNextRunRecord` to the event loop, for as long as the watcher lives.
   void postNextRunRecord();

   // The job's current pod has gone or fails while being deleted: its Job decides.
   void lookUpJob(const std::string& jobId, uint64_t turn);
   void onJobState(const std::string& jobId, uint64_t turn, JobState state);
   // With the job's lock held.
   void applyJobState(boost::unique_lock<boost::mutex>& jobLock, const JobPtr& job, uint64_t turn, JobState state);
   // Reads the Job again after a while, unless another pod has come meanwhile.
   void awaitReplacement(const std::string& jobId, uint64_t turn);
   void onReplacementWait(const std::string& jobId, uint64_t turn);

   JobStatuses unendedJobs() const;

   // Handles each listed pod as an event; returns the jobs of `before` that have no pod in it.
   JobStatuses applyPodList(const core::json::Array& pods,
                            const JobStatuses& before,
                            EndedJobs endedJobs,
                            const LiveJobs* liveJobs = nullptr);

   // Ends the jobs without pods that have lost them: those that had run, and those not yet
   // started whose Job is gone, marked for deletion or has ended. A Job that tells of its end
   // gives "Finished" (exit code 0 when it completed) at its end time; any other is "Killed" now.
   // One summary entry counts the killed jobs; their ids go to the debug log.
   void reportLostJobs(const JobStatuses& withoutPods, const LiveJobs& liveJobs);

   // A new watch or list under way, or an event: the current watch is not silent.
   void noteActivity();

   // Arms the check of the current watch's silence, for the given generation, after delay.
   void armSilenceCheck(uint64_t generation, const boost::posix_time::time_duration& delay);

   void onSilenceCheck(uint64_t generation);

   static void onSilenceCheckCallback(const boost::weak_ptr<KubernetesJobStatusWatcher>& weakThis,
                                      uint64_t generation,
                                      const boost::system::error_code& ec);

   void onPodsListed(uint64_t generation,
                     const JobStatuses& before,
                     const core::json::Array& pods,
                     const std::string& resourceVersion);

   void startWatch(uint64_t generation, const std::string& resourceVersion);

   bool isForgotten(const std::string& jobId) const;

   // With the job's lock held: the status that the job has, or, while it is held, the one that it
   // will have once all that was kept back has been told.
   std::string statusOf(const Job& job) const;

   // With the job's lock held: reports a status of the job, or keeps it back while the job is
   // held.
   void report(boost::unique_lock<boost::mutex>& jobLock,
               const JobPtr& job,
               const char* status,
               const boost::posix_time::ptime& time);

   struct HeldStatus
   {
      // one of the constants of Job::Status
      const char* status;
      boost::posix_time::ptime time;
   };

   void fetchJob(const std::string& jobId, const core::json::Object& event);

   void onJobFetched(const std::string& jobId,
                     const core::json::Object& jobObject,
                     const core::json::Object& event);

   boost::shared_ptr<JobRepository> repository_;
   boost::shared_ptr<KubernetesApi> api_;
   boost::shared_ptr<JobStatusNotifier> notifier_;
   std::atomic<uint32_t> retryCount_;
   // The steady clock's time of the last activity of the current watch, in nanoseconds.
   std::atomic<int64_t> lastActivity_;

   // Guards the members below.
   mutable boost::mutex mutex_;
   KubernetesApi::StreamHandle watchHandle_;
   uint64_t generation_;
   bool retryPending_;
   RetryDelayFunction retryDelay_;
   WatchTimeoutFunction watchTimeout_;
   // The time-out of the current watch, and when it began streaming (not-a-date-time before).
   boost::posix_time::time_duration timeout_;
   int64_t streamingSince_;
   boost::shared_ptr<boost::asio::steady_timer> silenceTimer_;
   // Set by loadPodsSync: the resource version from which the next watch follows.
   std::string startVersion_;
   bool hasStartVersion_;
   // The jobs the plugin has deleted, with the time they were forgotten (nanoseconds of the
   // monotonic clock); an entry goes after an hour, when no event of the job's pods can still be
   // on its way.
   std::map<std::string, int64_t> forgotten_;
   JobLookup jobLookup_;
   ReplacementHandler replacementHandler_;
   // Taken with podsMutex_.
   boost::posix_time::ptime followStart_;
   boost::posix_time::time_duration replacementWait_;
   // The pods of each job; taken after a job's lock, and on its own.
   mutable boost::mutex podsMutex_;
   std::map<std::string, PodTrack> pods_;
   // The jobs whose records of a run are still to be written, and whether one is under way; taken
   // on its own.
   boost::mutex recordsMutex_;
   std::deque<std::string> records_;
   bool recordUnderWay_ = false;
   // The held jobs, each with the statuses kept back that are still to be told; taken last, after
   // a job's lock.
   mutable boost::mutex heldMutex_;
   std::map<std::string, std::deque<HeldStatus>> held_;
};

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
