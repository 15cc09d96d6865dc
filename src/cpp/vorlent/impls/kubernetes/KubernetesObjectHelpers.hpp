/*
 * KubernetesObjectHelpers.hpp
 *
 * Translation between the plugin's jobs and the Kubernetes objects that run and publish them: the
 * batch/v1 Job that runs a job, the v1 NodePort Service that publishes its unpublished ports, and
 * the way back from a Job and its Service (as the API server returns them) to a job. Also the few
 * Kubernetes texts the rest of the back end reads: pod phases, time stamps, quantity suffixes,
 * CPU quantities, metrics windows and pod names.
 *
 * Job ids are 48 lower-case hexadecimal characters: the hexadecimal form of the Base64 text of 16
 * random bytes, so every id ends in "3d3d" ("=="). A job's id is also the name of its Kubernetes
 * Job and pod template, and the value of the "job-name" label that Kubernetes puts on its pods.
 *
 * None of these functions takes a lock: the caller owns the job or holds its lock.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_KUBERNETES_OBJECT_HELPERS_HPP
#define VORLENT_IMPLS_KUBERNETES_KUBERNETES_OBJECT_HELPERS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

#include <vorlent/impls/Job.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

// The lines that suspend, resume and stop a job: run by the image's /bin/sh, they signal every
// process of the pod's shared process namespace but its first (the pause process) and the shell
// itself. "-NAME" is the one form that every shell's kill takes before "-1": dash and mksh read
// the "-1" after "-s NAME" as an option, and busybox takes no "--" there.
extern const char* const kStopLine;
extern const char* const kContinueLine;
extern const char* const kTerminateLine;
// The preStop hook of a shell job's container: the stop's line, then the resume's, so that a
// graceful deletion of its pod (an eviction, a drain) gives the program SIGTERM as a stop does,
// also when the job is suspended (a stopped process gets a SIGTERM only once continued; sent
// before the SIGCONT, it is the first thing the program meets when it runs again).
extern const char* const kPreStopLine;

// The longest text that a program is given as one argument or environment entry: the kernel
// takes at most 131,072 bytes for each (MAX_ARG_STRLEN, with its closing NUL), and a container
// whose command, args or env hold a longer one does not start (execve fails with E2BIG).
extern const std::size_t kMaxArgumentBytes;

// The longest command text (command and args) that a shell job can have: kMaxArgumentBytes less
// the line of traps that goes before it in the same argument.
std::size_t maxShellCommandBytes();

// Why the job's container could not start its program: a shell job's command text longer than
// maxShellCommandBytes(), or an exe, an argument or an environment entry ("NAME=value") longer
// than kMaxArgumentBytes, named with its length and the bound. Empty when there is none.
std::string jobArgumentProblem(const Job& job);

// Gives the job a new id (replacing any earlier one) and fills *object, passed empty, with the Job
// object that runs it. The job must have a container.
//
// Fails only when no fresh id can be drawn (see detail::RandomSource); the job's id and *object are
// then left unchanged, so a caller that posts *object anyway posts an empty object, which the API
// server refuses.
core::Error jobToKubernetesJobObject(JobPtr job, core::json::Object* object);

// Fills *object, passed empty, with the NodePort Service for the job's exposed ports that have no
// published port; the Service is named "service-" and a fresh id. The job is not changed. Fails,
// leaving *object unchanged, only when no fresh id can be drawn.
core::Error jobToKubernetesServiceObject(JobPtr job, core::json::Object* object);

// "Running" for the pod phase "Running", "Finished" for "Succeeded" and "Failed", "Pending" for
// every other text (the comparison is exact and case-sensitive).
const char* kubernetesPhaseToJobStatus(std::string phase);

// Reads a Kubernetes time stamp ("2019-03-04T05:06:07Z") as UTC into *time; a text of another
// form is system error 22 and leaves *time unchanged.
core::Error kubernetesTimeToPTime(const std::string& text, boost::posix_time::ptime* time);

// The factor of a memory quantity suffix: "K", "M", ... "E" (powers of 1000) and "Ki", "Mi", ...
// "Ei" (powers of 1024); 0 for any other text, the empty text included.
double getKubernetesMultiplier(const std::string& suffix);

// The seconds of a metrics window of the form "<minutes>m<seconds>s" or "<seconds>s" ("1m30s" is
// 90), where the seconds may carry a fraction, rounded up ("15.021s" is 16); 30 for a text of any
// other form.
int getKubernetesWindow(const std::string& window);

// *name = the pod's metadata.name; a missing or mistyped member gives the JSON reader's error and
// leaves *name unchanged.
core::Error getPodNameFromPodObject(const core::json::Object& pod, std::string* name);

// Reads a Kubernetes quantity ("250m", "12345678n", "0.5", "2", "1e3", "1Ki") as a plain number
// into *value. Accepts every suffix of the quantity grammar: n, u, m, none, k, M, G, T, P, E, the
// binary Ki to Ei, and decimal exponents e<n> / E<n>. False, leaving *value unchanged, for a text
// that is not a quantity.
bool kubernetesQuantityToNumber(const std::string& quantity, double* value);

// A CPU quantity in percent of one core (one core is 100): "250m" gives 25, "12345678n" gives
// 1.2345678, "1500u" gives 0.15, "0.5" gives 50, "2" gives 200. A text that is not a quantity
// gives 0.
double kubernetesCpuToPercent(const std::string& quantity);

// Builds a new job from a Kubernetes Job object as the API server returns it. On success *job
// holds the new job; on failure (the first missing or mistyped field, or an unreadable time) *job
// is unchanged.
//
// Fields that the API server leaves out when they hold their empty value read as that value: the
// container's "image", "workingDir", "command", "args", "ports", "volumeMounts", "env" and
// "resources", an environment entry's "value", a volume mount's "readOnly", the pod spec's
// "volumes" and "securityContext", and the status's "conditions", "active" and "startTime". A
// status that has neither conditions nor a start time (a Job that the controller has not started
// yet) reads as "Pending" with no last update time.
//
// The container's command, args and environment values of a Job marked "quarvel/dollars-doubled"
// (every Job that jobToKubernetesJobObject builds) were posted with every "$" doubled, against
// the kubelet's expansion of those fields, and read back with each "$$" as one "$"; those of an
// unmarked Job read as they stand.
core::Error kubernetesJobObjectToJob(const core::json::Object& jobObject, JobPtr* job);

// The merge patch of a Job that records its suspension at the given time (whole seconds, in the
// cluster's time format) in the Job's annotation "quarvel/suspended", or, with no time, removes
// the record. A Job read back with the record is "Suspended" unless it has ended.
core::json::Object jobSuspensionPatch(const boost::optional<boost::posix_time::ptime>& suspendedAt);

// Whether a Job object is marked for deletion (it has a deletionTimestamp): a Job deleted with
// its pods orphaned, or in the foreground, stays readable so until its pods are gone.
bool isMarkedForDeletion(const core::json::Object& jobObject);

// A submitted Job carries the annotation "quarvel/unconfirmed" until the plugin has confirmed it,
// just before it tells the framework of the job: a Job that still carries it was never announced
// (its submission failed, or the plugin stopped before answering it) and is not the plugin's.
void markJobUnconfirmed(core::json::Object* jobObject);
// The merge patch that confirms a Job.
core::json::Object jobConfirmationPatch();
bool isUnconfirmed(const core::json::Object& jobObject);

// A Job whose job has run carries the annotation "quarvel/ran" "true", written when the plugin
// first sees one of its pods running. The Job's status counts a first pod and the pod that
// replaces a deleted one alike as active, and dates neither: only the record tells a plugin
// started anew that a pod still waiting for its node or its image is a replacement, and that the
// job runs on meanwhile.
// The merge patch that records it.
core::json::Object jobRanPatch();
bool hasJobRun(const core::json::Object& jobObject);

// Whether a pod object's phase tells that it has ended ("Succeeded" or "Failed").
bool hasPodEnded(const core::json::Object& pod);

// A pod's place among the pods of its Job. The Job controller of a Job with one pod at a time
// starts a new pod only once the one before is being deleted, has gone or has ended, so a later
// pod is the one that runs the job: a pod created later is newer; within the same second (the
// API server's time stamps have whole seconds) one that is not being deleted is newer than one
// that is, then one that has not ended than one that has; the name decides the rest.
struct PodAge
{
   std::string name;
   // metadata.creationTimestamp as written ("" when missing): the texts sort as their times
   std::string created;
   // metadata.deletionTimestamp is set
   bool deleting = false;
   // the phase is "Succeeded" or "Failed"
   bool ended = false;

   bool isOlderThan(const PodAge& other) const;
};

PodAge podAgeOf(const core::json::Object& pod);

// Of a Job's pods, the one that runs the job now: the newest that is in phase "Running" and not
// being deleted, else the newest not being deleted, else the newest; nullptr when there is no pod
// object. Its controls, standard input and figures go there.
const core::json::Object* currentPodOf(const core::json::Array& pods);

// True when the pod is in phase "Running".
bool isRunningPod(const core::json::Object& pod);

// What a Job tells of whether another pod can follow one that is gone or is being deleted.
enum class JobState
{
   // there, not being deleted, not ended: the Job controller replaces a pod that goes
   Live,
   // gone, or marked for deletion: no pod follows
   Gone,
   // ended with a condition "Failed" or "FailureTarget" (or a failed pod and none active)
   Failed,
   // ended with a condition "Complete" (or a succeeded pod and none active)
   Complete
};

JobState jobStateOf(const core::json::Object& jobObject);

// Whether a pod object's containers share its process namespace (spec.shareProcessNamespace is
// true), as in the pods of every Job that jobToKubernetesJobObject builds: its first process is
// then the pause process, not the job's program. The pods of Jobs made by earlier versions do not.
bool sharesProcessNamespace(const core::json::Object& pod);

// What a Job's status tells of its end. The Job controller keeps this when the pods are gone (the
// pod garbage collector removes the pods of finished Jobs), so it is what is left of a job's end.
// The end that one of a Job's conditions tells: "Complete" or "Failed" when the condition is of
// that type and holds (its status is "True"), "Failed" too for a condition "FailureTarget" that
// holds (a current Job controller's first word on a failure, before "Failed" once the Job's pods
// have ended); nullptr for any other condition.
const char* jobEndCondition(const core::json::Value& condition);

struct JobEnd
{
   // The pod ran and ended: a condition "Complete" or "Failed" that holds, or a count of succeeded
   // or failed pods while none is active.
   bool ended = false;
   // It ended well: the condition "Complete", or without an ending condition a succeeded pod.
   bool succeeded = false;
   // status.completionTime (set on success only); not-a-date-time when missing or unreadable.
   boost::posix_time::ptime completionTime;
   // The transition time of the ending condition; not-a-date-time when there is none.
   boost::posix_time::ptime conditionTime;

   // The completion time, else the ending condition's time, else not-a-date-time.
   boost::posix_time::ptime time() const
   {
      return completionTime.is_special() ? conditionTime : completionTime;
   }
};

// Reads the end of a Job object; what is missing or mistyped counts as not said.
JobEnd jobEndOf(const core::json::Object& jobObject);

// Whether a Job object tells that its pod has run and ended (jobEndOf(jobObject).ended).
bool hasJobEnded(const core::json::Object& jobObject);

// Carries the node ports of the job's Service into the job: each Service port gives its node port
// to the first of the job's exposed ports with that target port and no published port, or, when
// there is none, is appended as a new exposed port. The first missing or mistyped field is
// returned; ports handled before it keep their changes. The caller holds the job's lock when other
// threads can reach the job.
core::Error fillJobWithKubernetesServiceData(JobPtr job, const core::json::Object& service);
// The same on a job's exposed ports.
core::Error fillPortsWithKubernetesServiceData(const core::json::Object& service, std::vector<ExposedPort>* ports);

namespace detail {

// The source of the random bytes of job ids: fills *bytes with exactly count bytes.
typedef boost::function<core::Error(uint32_t count, std::vector<unsigned char>* bytes)> RandomSource;

// Replaces the random source for tests; an empty function restores the cryptographic generator.
void setRandomSource(const RandomSource& source);

} // namespace detail

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
