/*
 * Api.hpp
 *
 * The Kubernetes back end: everything behind the framework's requests that depends on the cluster.
 * It rebuilds the job table from the Jobs and Services of the namespace at start, submits jobs as
 * Kubernetes Jobs (and, once a job first runs, writes its standard input and creates the Service
 * for its unpublished ports), suspends, resumes and stops jobs through pod exec, kills them by
 * deletion, answers cluster and network questions, makes the output and resource streams, starts
 * the pod watcher and prunes expired jobs at start and then every prune interval.
 *
 * Lock order: a job's mutex, then mutex_ (the subscription handles), then the notifier's mutex;
 * a job's mutex also comes before the communicator's mutex, the repository's lock and the mutex of
 * a control request under way.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_API_HPP
#define VORLENT_IMPLS_KUBERNETES_API_HPP

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/json/Json.hpp>

#include <vorlent/impls/ApiBase.hpp>
#include <vorlent/impls/IFrameworkCommunicator.hpp>
#include <vorlent/impls/Job.hpp>
#include <vorlent/impls/JobStatusNotifier.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

class KubernetesApi;
class KubernetesJobStatusWatcher;

class Api : public ApiBase
{
public:
   // The current UTC time; tests replace it.
   typedef boost::function<boost::posix_time::ptime()> Clock;

   // Nothing contacts Kubernetes here. The scratch path is accepted and not used. An empty clock
   // is the system's UTC clock at microsecond resolution.
   Api(const std::string& apiUrl,
       const std::string& authToken,
       const core::FilePath& scratchPath,
       const boost::posix_time::time_duration& jobExpiry,
       const boost::posix_time::time_duration& pruneInterval,
       const boost::shared_ptr<IFrameworkCommunicator>& communicator,
       const Clock& clock = Clock());
   ~Api() override;

   // Starts the back end before the communicator starts: the base's start, the URL check, the
   // loading of the cluster's jobs (with one prune), the pod watcher and the prune timer. The
   // first failure is returned and nothing after it runs.
   core::Error init() override;

   // Whether a job (its lock held) is due for pruning at now: it is not "Running" and its last
   // status update (or, when it has none, its submission) lies more than expiry before now. A job
   // with neither time is never due, nor one without a status (its submission is being answered).
   static bool jobIsExpired(const Job& job,
                            const boost::posix_time::ptime& now,
                            const boost::posix_time::time_duration& expiry);

   // The time with which the plugin stamps a status that it sets itself ("Pending" at submission,
   // "Suspended" and "Running" at suspend and resume), with the job's lock held: the whole second
   // of now, as the cluster's own times have whole seconds, and never before the job's last
   // update. A "Suspended" comes strictly after the last update, so that the pod's "Running"
   // reported again cannot undo it; any other status first lowers the last update to its whole
   // second, so that a pod that ends within that second still ends the job.
   static boost::posix_time::ptime stampOwnStatus(Job& job,
                                                  const char* status,
                                                  const boost::posix_time::ptime& now);

   // The operations of the framework's base class that depend on the cluster.
   boost::shared_ptr<JobStatusNotifier> createJobStatusNotifier() override;
   boost::shared_ptr<JobRepository> createJobRepository() override;
   void getClusterInfo(uint64_t requestId) override;
   void submitJob(uint64_t requestId, JobPtr job) override;
   boost::shared_ptr<ResourceUtilizationStream> createJobResourceUtilizationStream(uint64_t requestId,
                                                                                   const JobPtr& job) override;
   boost::shared_ptr<OutputStream> createJobOutputStream(uint64_t requestId,
                                                         int outputType,
                                                         const JobPtr& job) override;
   void controlJob(uint64_t requestId, int operation, const JobPtr& job) override;
   void getJobNetwork(uint64_t requestId, const JobPtr& job) override;

   // The one-time subscriptions made at submission, keyed by "CREATE." and the job id. Saving
   // replaces (and so ends) a subscription stored under the key before.
   void saveJobSubscriptionHandle(const std::string& key,
                                  const boost::shared_ptr<JobStatusNotifier::Subscription>& handle);
   void removeJobSubscriptionHandle(const std::string& key);
   bool hasJobSubscriptionHandle(const std::string& key);

   // The bound of a control request (30 s unless set): a suspend, resume, stop or kill not
   // answered by its outcome within it is answered with error 9, counted from the request. Also
   // bounds each exec exchange, and the writing of a suspension record, which a suspend waits for.
   // A suspend so answered is taken back as it lands: its pod is continued and its record
   // removed, and its job stays "Running".
   void setControlTimeout(const boost::posix_time::time_duration& timeout);

   // Tests: the bound of each control passes when the test calls the function handed to this one
   // as the control starts, instead of after the control timeout (which still bounds each exec
   // exchange and the writing of a suspension record).
   typedef boost::function<void(const boost::function<void()>& pass)> ControlBoundTimer;
   void setControlBoundTimer(const ControlBoundTimer& timer) { controlBoundTimer_ = timer; }

   // The delay before the next attempt of a retried cluster request (the suspension record, the
   // confirmation and the removal of a submitted Job, the Service of a job's ports), given the
   // number of attempts that have failed before: 100 ms doubling to 25.6 s, then 30 s unless set.
   // Tests shorten it.
   typedef boost::function<boost::posix_time::time_duration(uint32_t failures)> RetryDelay;
   void setRetryDelay(const RetryDelay& retryDelay) { retryDelay_ = retryDelay; }

   // How long the removal of a suspension record after a resume is retried (10 minutes unless
   // set), counted as the sum of the delays between its attempts; the resume is answered once it
   // has landed (or by its bound). The continuation of the pod of a
   // suspend answered as failed, and the record of a pod that could not be continued, are retried
   // as long; so is the creation of a job's Service while the cluster refuses it access.
   void setRecordRemovalBound(const boost::posix_time::time_duration& bound) { recordRemovalBound_ = bound; }

   // Waits until no suspension record is being written (a resume's removal retried after its
   // bound answered it, the taking back of a failed suspend), at most for the bound: an orderly
   // stop lets them land, so that the next start reads each job as the framework last heard of
   // it. True when none is left.
   bool waitForRecordWrites(const boost::posix_time::time_duration& bound);

   // Lets go of the suspension records still being written, with what waits for them (which
   // holds the back end): once no thread runs the event loop any more, none of them can land.
   void abandonRecordWrites();

   // Runs one prune now (tests; the timer runs it otherwise). A job whose deletion by an earlier
   // run is still under way is not selected (nor counted in "Pruning <n> jobs") until it ends.
   void pruneExpiredJobs();

   const boost::shared_ptr<JobRepository>& jobRepository() const { return jobRepository_; }
   const boost::shared_ptr<JobStatusNotifier>& jobStatusNotifier() const { return jobStatusNotifier_; }
   const boost::shared_ptr<KubernetesApi>& kubernetesApi() const { return kubernetesApi_; }

private:
   struct FirstRun;
   struct ServiceCreation;
   struct ControlAnswer;
   struct RecordWrite;

   typedef boost::function<void(const core::Error&)> FailureHandler;
   typedef boost::function<void()> SuccessHandler;

   boost::shared_ptr<Api> self();
   boost::posix_time::ptime now() const;

   core::Error bootstrap();
   // servicesKnown: the Services were listed at start, so that a running job without published
   // ports has none.
   void resumeFirstRuns(bool servicesKnown);
   void restartPruneTimer();
   void onPruneTimer();
   static void onPruneTimerCallback(const boost::weak_ptr<Api>& api, const boost::system::error_code& ec);
   void onJobPruned(const JobPtr& job);
   // Reports "Killed" for a job whose Job and pods the plugin has deleted, unless it has ended.
   void reportGone(const JobPtr& job);
   void onJobPruneFailed(const JobPtr& job, const core::Error& error);
   // Marks the job's deletion as under way; false when one is under way already.
   bool beginDeletion(const std::string& jobId);
   // The job's deletion (by a prune or a kill) has ended, either way: what waited for it runs
   // from the event loop.
   void endPruning(const JobPtr& job);

   // Submission. armFirstRun subscribes a submitted job that has standard input or unpublished
   // ports to its first status change after "Pending"; it returns an empty pointer for a job that
   // needs neither.
   boost::shared_ptr<FirstRun> armFirstRun(const JobPtr& job);
   // The cluster has the submitted Job: it is confirmed, then the submission is answered.
   void confirmJob(uint64_t requestId, const JobPtr& job, const std::string& key);
   void onJobCreated(uint64_t requestId, const JobPtr& job);
   void onJobCreateFailed(uint64_t requestId, const JobPtr& job, const std::string& key, const core::Error& error);
   // The submission is answered as failed; a Job that the cluster may hold for it is removed.
   void onJobNotCreated(uint64_t requestId, const JobPtr& job, const std::string& key, bool mayExist);
   // Deletes the Job, its Service and its pods, retrying with back-off until they are gone.
   void removeUntilGone(const std::string& jobId, uint32_t failures = 0);
   void onFirstStatusChange(boost::shared_ptr<FirstRun> firstRun, JobPtr job);
   // Creates the Service of the job's unpublished ports (called with its lock held); with
   // lookFirst, only when the cluster has none for the job yet. The same object is sent until the
   // cluster has it: a failure that may pass (no answer, 429, 5xx; 401 and 403, which a restarted
   // API server gives, for as long as a record removal is retried) is tried again with back-off
   // for as long as the job has not ended, is not being deleted and is still in the table, and a
   // 409 tells that an attempt whose answer was lost has made it, which is then read back. The
   // node ports of the Service become the job's published ports.
   void createJobService(const JobPtr& job, bool lookFirst = false);
   void sendJobService(const boost::shared_ptr<ServiceCreation>& creation, bool lookFirst);
   void onJobServiceFailed(const boost::shared_ptr<ServiceCreation>& creation,
                           const core::Error& error,
                           bool lookNext);
   // The next attempt of a failed creation, unless the job no longer wants its Service.
   void retryJobService(const boost::shared_ptr<ServiceCreation>& creation, bool lookNext);
   // Whether the job of the Service is still to have it (logs why not): no once it has ended or
   // left the table; while its deletion is under way, the answer waits, and onDeletionEnd runs
   // once that deletion has ended (failed or not).
   enum class ServiceWant
   {
      Yes,
      No,
      AfterDeletion
   };
   ServiceWant jobServiceWanted(const boost::shared_ptr<ServiceCreation>& creation,
                                const SuccessHandler& onDeletionEnd);
   // The node ports of the Service become the job's published ports; a Service made for a job
   // that no longer wants it is removed instead. One that landed during a deletion of the job
   // (afterDeletion) is looked up again for a job that runs on.
   void publishJobService(const boost::shared_ptr<ServiceCreation>& creation,
                          const core::json::Object& service,
                          bool afterDeletion = false);
   // Deletes the Service of the name, retried with back-off while the delays add up to no more
   // than the bound of a record removal.
   void removeJobService(const std::string& jobId,
                         const std::string& name,
                         uint32_t failures = 0,
                         const boost::posix_time::time_duration& waited = boost::posix_time::time_duration(0, 0, 0));
   void sendError(uint64_t requestId, int code, const std::string& message);

   // Runs the action after the delay that the number of failures before it gives.
   void retryLater(uint32_t failures, const SuccessHandler& action);

   // Control. A control request is answered once: by its outcome, or with error 9 when the
   // bound passes first. The controls of a job that act through its pod (suspend, resume, stop)
   // run one at a time, in the order they came: each waits, within its own bound, until the one
   // before has ended, and a suspend ends only once whatever of it had to be taken back has been.
   boost::shared_ptr<ControlAnswer> startControl(uint64_t requestId, const std::string& jobId);
   void answerControl(const boost::shared_ptr<ControlAnswer>& control, int code, const std::string& message);
   // Runs the control when its job has none under way, else once those before it have ended.
   void queueControl(const boost::shared_ptr<ControlAnswer>& control, int operation, const JobPtr& job);
   void runControl(const boost::shared_ptr<ControlAnswer>& control, int operation, const JobPtr& job);
   // The control has ended: nothing of it is under way any more. Once per control.
   void endControl(const boost::shared_ptr<ControlAnswer>& control);
   // Runs the command in the job's pod, unless the bound has answered the control before the
   // command could go out (then the control ends and neither handler runs). A command that must
   // reach the job's program (a suspend's or a stop's) is not sent into a pod whose containers do
   // not share its process namespace: the control is answered with error 9 and ends, and neither
   // handler runs.
   void execInJobPod(const boost::shared_ptr<ControlAnswer>& control,
                     const JobPtr& job,
                     const std::string& command,
                     bool mustReachProgram,
                     const SuccessHandler& onSuccess,
                     const FailureHandler& onFailure);
   // The pod of a suspended job has stopped: the suspension is recorded, then answered.
   void onStopped(const boost::shared_ptr<ControlAnswer>& control, const JobPtr& job);
   // Takes back a suspend whose pod has stopped (or may have) and which has been answered as
   // failed: its record goes, its pod is continued, and then the control ends.
   void undoSuspend(const boost::shared_ptr<ControlAnswer>& control, const JobPtr& job);
   // Continues the pod of such a suspend. A failed attempt is tried again with back-off while the
   // delays add up to no more than the bound of a record removal, until the pod runs, is gone or
   // has ended, or the job has ended; a pod that could not be continued in that time is kept
   // suspended.
   void continuePod(const boost::shared_ptr<ControlAnswer>& control,
                    const JobPtr& job,
                    uint32_t failures = 0,
                    const boost::posix_time::time_duration& waited = boost::posix_time::time_duration(0, 0, 0));
   // The job of a pod that stays stopped is recorded as suspended and then shown so, as after a
   // suspend; then the control ends.
   void keepSuspended(const boost::shared_ptr<ControlAnswer>& control, const JobPtr& job);
   void onOperationFailed(const boost::shared_ptr<ControlAnswer>& control, const core::Error& error);
   void onOperationSucceeded(const boost::shared_ptr<ControlAnswer>& control);
   // The pod of a resumed job runs: the job is shown running, unless it has ended meanwhile.
   void showResumed(const JobPtr& job);
   // The time of a suspension of the job: now, and never before the job's last update, which its
   // pod's run dated by the node's clock. The suspension record read at a start then stands after
   // every time the pod gave before it stopped, however far the plugin's clock lies behind the
   // node's.
   boost::posix_time::ptime suspensionTime(const JobPtr& job);

   // The suspension record of a job's Job: writes (a time) or removes (none) it, one request at a
   // time per job, retrying failures with back-off while the delays add up to no more than the
   // bound. done learns whether the record is as wanted; a later call for the job supersedes an
   // earlier one still under way, whose done is then never called.
   void setSuspensionRecord(const std::string& jobId,
                            const boost::optional<boost::posix_time::ptime>& suspendedAt,
                            const boost::posix_time::time_duration& bound,
                            const boost::function<void(bool)>& done);
   void sendSuspensionRecord(const std::string& jobId, const boost::shared_ptr<RecordWrite>& write);
   void onSuspensionRecordSent(const std::string& jobId,
                               const boost::shared_ptr<RecordWrite>& write,
                               uint64_t version,
                               const core::Error& error);

   boost::shared_ptr<KubernetesApi> kubernetesApi_;
   boost::shared_ptr<KubernetesJobStatusWatcher> jobStatusWatcher_;
   boost::posix_time::time_duration jobExpiry_;
   boost::posix_time::time_duration pruneInterval_;
   Clock clock_;
   boost::shared_ptr<boost::asio::steady_timer> pruneTimer_;
   boost::mutex pruneTimerMutex_;
   // The ids of the jobs whose deletion (by a prune or a kill) is under way; taken last, with
   // at most a job's lock held.
   boost::mutex pruningMutex_;
   std::set<std::string> pruning_;
   // What waits for the end of a job's deletion under way, by job id; guarded by pruningMutex_.
   std::map<std::string, std::vector<SuccessHandler>> afterDeletion_;
   boost::mutex mutex_;
   std::map<std::string, boost::shared_ptr<JobStatusNotifier::Subscription>> jobSubscriptionHandles_;
   boost::posix_time::time_duration controlTimeout_;
   ControlBoundTimer controlBoundTimer_;
   RetryDelay retryDelay_;
   boost::posix_time::time_duration recordRemovalBound_;
   // The suspension records being written, by job id; taken last.
   boost::mutex recordsMutex_;
   std::map<std::string, boost::shared_ptr<RecordWrite>> records_;
   // Signalled when a record's write has ended; guarded by recordsMutex_.
   std::condition_variable_any recordsEnded_;
   // The controls through a job's pod, by job id: the first is under way, the rest wait for it.
   // Taken last.
   struct QueuedControl
   {
      boost::shared_ptr<ControlAnswer> control;
      int operation;
      JobPtr job;
   };
   boost::mutex controlsMutex_;
   std::map<std::string, std::deque<QueuedControl>> controls_;
};

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
