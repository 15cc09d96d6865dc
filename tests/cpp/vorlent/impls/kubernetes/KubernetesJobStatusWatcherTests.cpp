/*
 * KubernetesJobStatusWatcherTests.cpp
 *
 * Pod events turned into job status, exit code and host; the watch's back-off and its reset; the
 * generations that keep a replaced watch from restarting anything; jobs fetched from the cluster.
 */

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include <core/LogCapture.hpp>
#include <core/json/Json.hpp>

#include <vorlent/impls/Job.hpp>
#include <vorlent/impls/JobRepository.hpp>
#include <vorlent/impls/JobStatusNotifier.hpp>
#include <vorlent/impls/Util.hpp>
#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/KubernetesJobStatusWatcher.hpp>

#include "KubernetesTestServers.hpp"
#include "SimClusterProcess.hpp"
#include "core/SteppedClock.hpp"
#include "vorlent/TestJson.hpp"

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using tests::SimClusterProcess;
using tests::contains;

// A pod event of the job "job1" with the given type, phase and status members (JSON text that
// follows "phase").
std::string podEvent(const std::string& type, const std::string& phase, const std::string& statusRest)
{
   return R"({"type": ")" + type + R"(", "object": {"kind": "Pod", "metadata": {"name": "job1-abcde",
      "labels": {"job-name": "job1"}}, "status": {"phase": ")" + phase + "\"" +
          (statusRest.empty() ? "" : ", " + statusRest) + "}}}";
}

// An event as the pod watch hands it on: read from its line as the watch reads it.
core::json::Object watchEvent(const std::string& text)
{
   core::json::Value event;
   EXPECT_TRUE(KubernetesApi::parseWatchEvent(text, &event)) << text;
   return event.isObject() ? event.getObject() : core::json::Object();
}

// A pod event as a cluster sends it, with all that the watcher does not read.
const char* const kFullPodEvent = R"({"type":"MODIFIED","object":{"kind":"Pod","apiVersion":"v1",
   "metadata":{"name":"job1-abcde","generateName":"job1-","namespace":"quarvel","uid":"0f4c",
   "labels":{"controller-uid":"a1b2","job-name":"job1"},
   "ownerReferences":[{"apiVersion":"batch/v1","kind":"Job","name":"job1","controller":true}],
   "managedFields":[{"manager":"kubelet","operation":"Update","time":"2024-03-01T10:00:09Z",
   "fieldsV1":{"f:status":{"f:phase":{}}}}]},
   "spec":{"containers":[{"name":"main","image":"busybox","command":["sh","-c","exit 3"]}],
   "restartPolicy":"Never","nodeName":"worker-3","priority":0},
   "status":{"phase":"Failed","conditions":[{"lastProbeTime":null,"status":"True",
   "lastTransitionTime":"2024-03-01T10:00:01Z","type":"Initialized","reason":"PodCompleted"},
   {"type":"Ready","status":"False","lastTransitionTime":"2024-03-01T10:00:06Z"}],
   "hostIP":"10.0.0.9","podIP":"10.244.3.41","podIPs":[{"ip":"10.244.3.41"}],
   "startTime":"2024-03-01T10:00:00Z","containerStatuses":[{"name":"main","ready":false,
   "restartCount":0,"image":"docker.io/library/busybox:1.36",
   "imageID":"docker.io/library/busybox@sha256:ab",
   "containerID":"containerd://cd","started":false,"lastState":{},"state":{"terminated":{
   "exitCode":3,"reason":"Error","startedAt":"2024-03-01T10:00:02Z",
   "finishedAt":"2024-03-01T10:00:05Z","containerID":"containerd://cd"}}}],
   "qosClass":"BestEffort"}}})";

// A pod whose container the kubelet lost (after a node's reboot, a restart of its runtime), as
// it reports it: terminated, "ContainerStatusUnknown", exit code 137 and no times of its own,
// which the API server keeps as null. The pod's conditions are given as JSON text.
std::string lostContainerPodEvent(const std::string& type, const std::string& conditions)
{
   return R"({"type":")" + type + R"(","object":{"kind":"Pod","apiVersion":"v1",
   "metadata":{"name":"job1-abcde","namespace":"quarvel","labels":{"controller-uid":"a1b2","job-name":"job1"}},
   "spec":{"containers":[{"name":"main","image":"busybox"}],"restartPolicy":"Never","nodeName":"worker-3",
   "shareProcessNamespace":true},
   "status":{"phase":"Failed","conditions":)" + conditions + R"(,
   "hostIP":"10.0.0.9","podIP":"10.244.3.41","podIPs":[{"ip":"10.244.3.41"}],"startTime":"2024-03-01T10:00:00Z",
   "containerStatuses":[{"name":"main","state":{"terminated":{"exitCode":137,"reason":"ContainerStatusUnknown",
   "message":"The container could not be located when the pod was terminated","startedAt":null,"finishedAt":null}},
   "lastState":{},"ready":false,"restartCount":1,"image":"docker.io/library/busybox:1.36","imageID":"",
   "started":false}],"qosClass":"BestEffort"}}})";
}

const char* const kLostContainerConditions = R"([
   {"type":"Initialized","status":"True","lastProbeTime":null,"lastTransitionTime":"2024-03-01T10:00:00Z"},
   {"type":"Ready","status":"False","lastProbeTime":null,"lastTransitionTime":"2024-03-01T10:20:00Z",
    "reason":"ContainersNotReady","message":"containers with unready status: [main]"},
   {"type":"ContainersReady","status":"False","lastProbeTime":null,"lastTransitionTime":"2024-03-01T10:20:00Z",
    "reason":"ContainersNotReady","message":"containers with unready status: [main]"},
   {"type":"PodScheduled","status":"True","lastProbeTime":null,"lastTransitionTime":"2024-03-01T10:00:00Z"}])";

// A pod evicted by its kubelet, as a kubelet of 1.20 reports it: the status it writes has the
// phase, the reason and the message alone (the start time and the scheduler's condition are
// kept), so that the API server drops the kubelet's conditions, the host and the container
// statuses.
const char* const kEvictedPodEvent = R"({"type":"MODIFIED","object":{"kind":"Pod","apiVersion":"v1",
   "metadata":{"name":"job1-abcde","namespace":"quarvel","labels":{"controller-uid":"a1b2","job-name":"job1"}},
   "spec":{"containers":[{"name":"main","image":"busybox"}],"restartPolicy":"Never","nodeName":"worker-3"},
   "status":{"phase":"Failed","reason":"Evicted",
   "message":"The node was low on resource: memory. Container main was using 1948Ki, which exceeds its request of 0. ",
   "conditions":[{"type":"PodScheduled","status":"True","lastProbeTime":null,
   "lastTransitionTime":"2024-03-01T10:00:00Z"}],"startTime":"2024-03-01T10:00:00Z"}}})";

const char* const kConditions =
   R"("conditions": [{"type": "Initialized", "lastTransitionTime": "2024-03-01T10:00:01Z"},
                     {"type": "Ready", "lastTransitionTime": "2024-03-01T10:00:02Z"}])";

// The messages of the entries at warning level or above.
std::vector<std::string> problems(const std::vector<test::CapturingLogWriter::Entry>& entries)
{
   std::vector<std::string> found;
   for (const auto& entry : entries)
   {
      if (entry.first <= core::system::WarningLevel)
         found.push_back(entry.second);
   }
   return found;
}

// ---------------------------------------------------------------------------------------------
// Events handled directly: the watch itself plays no part.

class PodEventTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      repository_ = boost::make_shared<JobRepository>();
      notifier_ = boost::make_shared<JobStatusNotifier>();
      api_ = boost::make_shared<KubernetesApi>(ioContext_, "http://127.0.0.1:9/", "token");
      ASSERT_FALSE(api_->initialize());
      watcher_ = boost::make_shared<KubernetesJobStatusWatcher>(repository_, api_, notifier_);

      job_ = boost::make_shared<Job>();
      job_->id = "job1";
      job_->user = "alice";
      job_->exitCode = 77;
      job_->host = "old-host";
      ASSERT_TRUE(repository_->insertJob(job_));

      subscription_ = notifier_->subscribeToJob("job1", [this](JobPtr) { ++signals_; });
      SetUpLookup();
      test::logCapture().take();
   }

   // The Job, when a pod's deletion asks what it tells: gone unless a test says otherwise.
   void SetUpLookup()
   {
      watcher_->setJobLookup([this](const std::string&, const KubernetesJobStatusWatcher::JobStateHandler& onState,
                                    const boost::function<void(const core::Error&)>& onError) {
         ++lookups_;
         if (lookupFails_)
            onError(core::systemError(111, "refused", ERROR_LOCATION));
         else
            onState(jobState_);
      });
   }

   std::string status()
   {
      auto lock = job_->lock();
      return job_->status;
   }

   // A new watcher, as one started anew, with the job given the status and no time or exit code.
   void StartAfresh(const std::string& status)
   {
      watcher_->forgetJob("job1");
      watcher_ = boost::make_shared<KubernetesJobStatusWatcher>(repository_, api_, notifier_);
      SetUpLookup();
      auto lock = job_->lock();
      job_->status = status;
      job_->lastUpdateTime = ptime(boost::posix_time::not_a_date_time);
      job_->exitCode.reset();
   }

   boost::asio::io_context ioContext_;
   boost::shared_ptr<JobRepository> repository_;
   boost::shared_ptr<JobStatusNotifier> notifier_;
   boost::shared_ptr<KubernetesApi> api_;
   boost::shared_ptr<KubernetesJobStatusWatcher> watcher_;
   JobPtr job_;
   boost::shared_ptr<JobStatusNotifier::Subscription> subscription_;
   std::atomic<int> signals_{0};
   JobState jobState_ = JobState::Gone;
   bool lookupFails_ = false;
   std::atomic<int> lookups_{0};
};

struct PodEventCase
{
   const char* name;
   std::string event;
   std::string status;
   std::string time;                  // empty: not-a-date-time; "now": the time of the handling
   boost::optional<int> exitCode;
   std::string host;
};

TEST_F(PodEventTest, EventsBecomeStatusTimeExitCodeAndHost)
{
   const std::vector<PodEventCase> cases = {
      {"running pod: the latest of its conditions and its running container",
       podEvent("ADDED", "Running", std::string(kConditions) + R"(, "hostIP": "10.0.0.5",
          "containerStatuses": [{"state": {"running": {"startedAt": "2024-03-01T10:00:03Z"}}}])"),
       "Running", "2024-03-01 10:00:03", boost::none, "10.0.0.5"},
      {"succeeded pod: exit code 0 and the time it finished",
       podEvent("MODIFIED", "Succeeded", std::string(kConditions) + R"(, "hostIP": "10.0.0.5",
          "containerStatuses": [{"state": {"terminated": {"finishedAt": "2024-03-01T10:00:04Z",
                                                          "exitCode": 0}}}])"),
       "Finished", "2024-03-01 10:00:04", 0, "10.0.0.5"},
      {"a condition later than the container's end gives the time",
       podEvent("MODIFIED", "Failed", R"("hostIP": "10.0.0.6",
          "conditions": [{"lastTransitionTime": "2024-03-01T11:00:00Z"}],
          "containerStatuses": [{"state": {"terminated": {"finishedAt": "2024-03-01T10:30:00Z",
                                                          "exitCode": 3}}}])"),
       "Finished", "2024-03-01 11:00:00", 3, "10.0.0.6"},
      {"the later of two terminated containers gives the exit code",
       podEvent("MODIFIED", "Failed", R"("hostIP": "10.0.0.5", "containerStatuses": [
          {"state": {"terminated": {"finishedAt": "2024-03-01T10:00:05Z", "exitCode": 1}}},
          {"state": {"terminated": {"finishedAt": "2024-03-01T10:00:04Z", "exitCode": 2}}}])"),
       "Finished", "2024-03-01 10:00:05", 2, "10.0.0.5"},
      // a status that the pod does not date has no time, whatever else the pod tells
      {"waiting containers, no conditions: the phase at no time",
       podEvent("ADDED", "Pending", R"("hostIP": "10.0.0.5", "containerStatuses": [
          {"state": {"waiting": {"reason": "ContainerCreating"}}}])"),
       "Pending", "", boost::none, "10.0.0.5"},
      {"no hostIP: the host becomes empty",
       podEvent("ADDED", "Pending", ""), "Pending", "", boost::none, ""},
      {"a pod just made, with no times in its status: the phase at no time, not as of its creation",
       R"({"type": "ADDED", "object": {"kind": "Pod", "metadata": {"name": "job1-abcde",
          "creationTimestamp": "2024-03-01T09:59:59Z", "labels": {"job-name": "job1"}},
          "status": {"phase": "Pending", "qosClass": "BestEffort"}}})",
       "Pending", "", boost::none, ""},
      {"phase Unknown is Pending", podEvent("MODIFIED", "Unknown", kConditions),
       "Pending", "2024-03-01 10:00:02", boost::none, ""},
      {"conditions of another type count as absent",
       podEvent("MODIFIED", "Running", R"("conditions": "soon", "hostIP": "10.0.0.7")"),
       "Running", "", boost::none, "10.0.0.7"},
      {"elements that are no objects are skipped",
       podEvent("MODIFIED", "Running", R"("conditions": [1, "x"], "containerStatuses": [null])"),
       "Running", "", boost::none, ""},
      {"a pod with all that a cluster sends", kFullPodEvent, "Finished", "2024-03-01 10:00:06", 3,
       "10.0.0.9"},
      {"a container the kubelet lost ends the job, dated by the pod's conditions",
       lostContainerPodEvent("MODIFIED", kLostContainerConditions), "Finished", "2024-03-01 10:20:00", 137,
       "10.0.0.9"},
      {"a container the kubelet lost, in a pod that gives no time at all, ends the job as it is seen",
       lostContainerPodEvent("MODIFIED", "[]"), "Finished", "now", 137, "10.0.0.9"},
      {"a lost container's pod deleted: Killed now",
       lostContainerPodEvent("DELETED", kLostContainerConditions), "Killed", "now", 137, "10.0.0.9"},
      {"an evicted pod ends the job, with no exit code, on the host it had",
       kEvictedPodEvent, "Finished", "2024-03-01 10:00:00", boost::none, "old-host"},
      {"a deleted pod is Killed now, whatever its phase; host and exit code still taken",
       podEvent("DELETED", "Running", std::string(kConditions) + R"(, "hostIP": "10.0.0.8",
          "containerStatuses": [{"state": {"terminated": {"finishedAt": "2024-03-01T10:00:04Z",
                                                          "exitCode": 137}}}])"),
       "Killed", "now", 137, "10.0.0.8"},
   };

   for (const PodEventCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      {
         auto lock = job_->lock();
         job_->status = "";
         job_->lastUpdateTime = ptime(boost::posix_time::not_a_date_time);
         job_->exitCode = 77;
         job_->host = "old-host";
      }
      int signalsBefore = signals_;

      ptime before = boost::posix_time::microsec_clock::universal_time();
      watcher_->onPodUpdate(watchEvent(c.event));
      ptime after = boost::posix_time::microsec_clock::universal_time();

      auto lock = job_->lock();
      EXPECT_EQ(c.status, job_->status);
      if (c.time.empty())
         EXPECT_TRUE(job_->lastUpdateTime.is_not_a_date_time()) << job_->lastUpdateTime;
      else if (c.time == "now")
         EXPECT_TRUE(before <= job_->lastUpdateTime && job_->lastUpdateTime <= after);
      else
         EXPECT_EQ(time_from_string(c.time), job_->lastUpdateTime);
      EXPECT_EQ(c.exitCode, job_->exitCode);
      EXPECT_EQ(c.host, job_->host);
      EXPECT_EQ(signalsBefore + 1, signals_);
   }
}

TEST_F(PodEventTest, AnEndThatNoContainerDatesCountsAsOfWhatThePodSaysAfterTheJobsLastUpdateElseAsSeen)
{
   // The job ran since 10:00:03. A container the kubelet lost ends as of the kubelet's conditions
   // when it found it gone (10:20:00); an evicted pod, whose only time is its scheduling, ends
   // when the eviction is seen, not back at the job's start (which would make it expire early).
   struct Case
   {
      const char* name;
      std::string event;
      const char* time;  // "now": the time of the handling
   };
   const std::vector<Case> cases = {
      {"a lost container", lostContainerPodEvent("MODIFIED", kLostContainerConditions), "2024-03-01 10:20:00"},
      {"an eviction", kEvictedPodEvent, "now"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      {
         auto lock = job_->lock();
         job_->status = Job::Status::Running;
         job_->lastUpdateTime = time_from_string("2024-03-01 10:00:03");
      }
      const ptime before = boost::posix_time::microsec_clock::universal_time();
      watcher_->onPodUpdate(watchEvent(c.event));
      const ptime after = boost::posix_time::microsec_clock::universal_time();
      auto lock = job_->lock();
      EXPECT_EQ(Job::Status::Finished, job_->status);
      if (std::string(c.time) == "now")
         EXPECT_TRUE(before <= job_->lastUpdateTime && job_->lastUpdateTime <= after) << job_->lastUpdateTime;
      else
         EXPECT_EQ(time_from_string(c.time), job_->lastUpdateTime);
   }
}

TEST_F(PodEventTest, SameStatusAgainSignalsNothingAndAnOlderEventIsIgnored)
{
   watcher_->onPodUpdate(test::object(podEvent("ADDED", "Running", kConditions)));
   watcher_->onPodUpdate(test::object(podEvent("MODIFIED", "Running", kConditions)));
   EXPECT_EQ(1, signals_);

   // An event whose time lies before the job's last update changes no status.
   watcher_->onPodUpdate(test::object(podEvent("MODIFIED", "Pending",
      R"("conditions": [{"lastTransitionTime": "2024-03-01T09:00:00Z"}])")));
   auto lock = job_->lock();
   EXPECT_EQ("Running", job_->status);
   EXPECT_EQ(1, signals_);
}

TEST_F(PodEventTest, ADeletedPodKillsItsJobWhenTheNodeDatedItsLastWordAheadOfThePluginsClock)
{
   // The node's clock runs ahead of the plugin's: the pod is deleted (by an operator, an eviction)
   // right after it was last reported, at a moment the plugin's clock puts before that report. The
   // deletion still kills the job, as of that report; so too for a job still held.
   const ptime now = boost::posix_time::microsec_clock::universal_time();
   const ptime ahead(now.date(), boost::posix_time::seconds(now.time_of_day().total_seconds() + 60));
   const std::string aheadText = boost::posix_time::to_iso_extended_string(ahead) + "Z";
   const std::string running = podEvent("MODIFIED", "Running", R"("containerStatuses": [{"state":
      {"running": {"startedAt": ")" + aheadText + R"("}}}])");
   const std::string deleted = podEvent("DELETED", "Running", R"("containerStatuses": [{"state":
      {"running": {"startedAt": ")" + aheadText + R"("}}}])");
   for (bool held : {false, true})
   {
      SCOPED_TRACE(held ? "held" : "told at once");
      {
         auto lock = job_->lock();
         job_->status.clear();
         job_->lastUpdateTime = ptime(boost::posix_time::not_a_date_time);
      }
      if (held)
         watcher_->holdJob("job1");
      watcher_->onPodUpdate(watchEvent(running));
      watcher_->onPodUpdate(watchEvent(deleted));
      auto lock = job_->lock();
      if (held)
         watcher_->releaseJob(lock, job_);
      EXPECT_EQ(Job::Status::Killed, job_->status);
      EXPECT_EQ(ahead, job_->lastUpdateTime);
   }
}

struct DroppedEventCase
{
   const char* name;
   std::string event;
   std::string logged;
};

TEST_F(PodEventTest, MalformedEventsAreLoggedAndChangeNothing)
{
   const std::string largeObject =
      R"({"object":{"kind":"Job","spec":{"env":")" + std::string(2000, 'x') + R"("}},"type":"ADDED"})";
   const std::vector<DroppedEventCase> cases = {
      {"no type", R"({"object": {"kind": "Pod"}})", "type"},
      {"no object", R"({"type": "ADDED"})", "object"},
      {"object of another type", R"({"type": "ADDED", "object": []})", "got '<Array>'"},
      {"no kind", R"({"type": "ADDED", "object": {"metadata": {}}})", "kind"},
      {"an ERROR event with a Status",
       R"({"type":"ERROR","object":{"code":410,"kind":"Status","status":"Failure"}})",
       R"(Received non pod object while watching pods: Status, json: {"object":{"code":410,"kind":"Status","status":"Failure"},"type":"ERROR"})"},
      // quoted up to 1 KiB: another kind of object may be large, and hold a job's environment
      {"a large object of another kind", largeObject,
       "Received non pod object while watching pods: Job, json: " + largeObject.substr(0, 1024) + " ... (" +
          std::to_string(largeObject.size()) + " bytes)"},
      {"no job-name label",
       R"({"type": "ADDED", "object": {"kind": "Pod", "metadata": {"labels": {"app": "x"}},
          "status": {"phase": "Running"}}})", "job-name"},
      {"no labels",
       R"({"type": "ADDED", "object": {"kind": "Pod", "metadata": {}, "status": {}}})", "labels"},
      {"no status",
       R"({"type": "ADDED", "object": {"kind": "Pod", "metadata": {"labels": {"job-name": "job1"}}}})",
       "status"},
      {"no phase",
       R"({"type": "ADDED", "object": {"kind": "Pod", "metadata": {"labels": {"job-name": "job1"}},
          "status": {"hostIP": "10.0.0.5"}}})", "phase"},
      {"a condition without its time", podEvent("ADDED", "Running", R"("conditions": [{"type": "Ready"}])"),
       "lastTransitionTime"},
      {"a time that does not parse",
       podEvent("ADDED", "Running", R"("conditions": [{"lastTransitionTime": "yesterday"}])"), "yesterday"},
      {"a container status without state",
       podEvent("ADDED", "Running", R"("containerStatuses": [{"name": "c"}])"), "state"},
      {"a terminated container without exit code",
       podEvent("ADDED", "Failed", R"("containerStatuses": [{"state": {"terminated":
          {"finishedAt": "2024-03-01T10:00:04Z"}}}])"), "exitCode"},
   };

   for (const DroppedEventCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      test::logCapture().take();
      watcher_->onPodUpdate(test::object(c.event));

      std::vector<std::string> entries = test::logCapture().take();
      EXPECT_TRUE(contains(entries, c.logged)) << tests::joined(entries);
      auto lock = job_->lock();
      EXPECT_EQ("", job_->status);
      EXPECT_EQ(77, job_->exitCode);
      EXPECT_EQ("old-host", job_->host);
   }
   EXPECT_EQ(0, signals_);
}

TEST_F(PodEventTest, AnEndedJobStaysAsItEnded)
{
   // What the cluster says of a job's pod after the job has ended: the pod garbage collector, a
   // TTL controller, an operator or the plugin's pruning deletes it; a late report of it comes
   // in with a later time.
   const std::vector<std::string> events = {
      podEvent("DELETED", "Succeeded", R"("hostIP": "10.0.0.8", "containerStatuses": [{"state":
         {"terminated": {"finishedAt": "2024-03-01T10:00:04Z", "exitCode": 0}}}])"),
      podEvent("DELETED", "Running", R"("conditions": [{"lastTransitionTime": "2024-03-01T12:00:00Z"}])"),
      podEvent("MODIFIED", "Failed", R"("hostIP": "10.0.0.9", "containerStatuses": [{"state":
         {"terminated": {"finishedAt": "2024-03-01T12:00:00Z", "exitCode": 137}}}])"),
      podEvent("MODIFIED", "Running", R"("containerStatuses": [{"state":
         {"running": {"startedAt": "2024-03-01T12:00:00Z"}}}])"),
   };
   const ptime endTime = time_from_string("2024-03-01 10:00:04");
   for (const char* ended : {Job::Status::Finished, Job::Status::Failed, Job::Status::Killed})
   {
      for (const std::string& event : events)
      {
         SCOPED_TRACE(std::string(ended) + ": " + event);
         {
            auto lock = job_->lock();
            job_->status = ended;
            job_->lastUpdateTime = endTime;
            job_->exitCode = 3;
            job_->host = "10.0.0.5";
         }
         watcher_->onPodUpdate(watchEvent(event));

         auto lock = job_->lock();
         EXPECT_EQ(ended, job_->status);
         EXPECT_EQ(endTime, job_->lastUpdateTime);
         EXPECT_EQ(3, job_->exitCode);
         EXPECT_EQ("10.0.0.5", job_->host);
      }
   }
   EXPECT_EQ(0, signals_);
}

// A pod of "job1" as the Job controller makes it: its name, its creation time, whether it is being
// deleted, its phase and what follows the phase in its status.
std::string jobPodEvent(const std::string& type,
                        const std::string& name,
                        const std::string& created,
                        bool deleting,
                        const std::string& phase,
                        const std::string& statusRest)
{
   return R"({"type": ")" + type + R"(", "object": {"kind": "Pod", "metadata": {"name": ")" + name +
          R"(", "creationTimestamp": ")" + created + "\"" +
          (deleting ? R"(, "deletionTimestamp": "2024-03-01T10:05:30Z")" : "") +
          R"(, "labels": {"job-name": "job1", "controller-uid": "a1b2"}}, "status": {"phase": ")" + phase + "\"" +
          (statusRest.empty() ? "" : ", " + statusRest) + "}}}";
}

const std::string kRunningSince = R"("hostIP": "10.0.0.5", "containerStatuses": [{"state":
   {"running": {"startedAt": "2024-03-01T10:00:03Z"}}}])";
const std::string kReplacementRunningSince = R"("hostIP": "10.0.0.6", "containerStatuses": [{"state":
   {"running": {"startedAt": "2024-03-01T10:05:40Z"}}}])";

std::string terminatedWith(const std::string& host, int exitCode, const std::string& at)
{
   return R"("hostIP": ")" + host + R"(", "containerStatuses": [{"state": {"terminated": {"finishedAt": ")" + at +
          R"(", "exitCode": )" + std::to_string(exitCode) + "}}}]";
}

// A job's pod deleted while its Job lives (a drain, an eviction, a force deletion): the Job
// controller starts another pod and the program runs again. The job is the Job: it runs on while
// the new pod starts, never reads "Pending" again, takes nothing from the old pod's end (its 143,
// its Failed phase, its deletion), and ends with the new pod. The old pod's events come in the
// orders in which a cluster sends them.
TEST_F(PodEventTest, APodThatTheJobControllerReplacesDoesNotEndTheJob)
{
   const std::string oldRunning = jobPodEvent("ADDED", "job1-aaaaa", "2024-03-01T10:00:00Z", false, "Running",
                                              kRunningSince);
   const std::string oldDeleting = jobPodEvent("MODIFIED", "job1-aaaaa", "2024-03-01T10:00:00Z", true, "Running",
                                               kRunningSince);
   const std::string oldFailed = jobPodEvent("MODIFIED", "job1-aaaaa", "2024-03-01T10:00:00Z", true, "Failed",
                                             terminatedWith("10.0.0.5", 143, "2024-03-01T10:05:31Z"));
   const std::string oldDeleted = jobPodEvent("DELETED", "job1-aaaaa", "2024-03-01T10:00:00Z", true, "Failed",
                                              terminatedWith("10.0.0.5", 143, "2024-03-01T10:05:31Z"));
   const std::string oldForceDeleted = jobPodEvent("DELETED", "job1-aaaaa", "2024-03-01T10:00:00Z", true,
                                                   "Running", kRunningSince);
   // The replacement, made in the same second as the old pod's deletion in one case.
   const std::string newAdded = jobPodEvent("ADDED", "job1-bbbbb", "2024-03-01T10:05:30Z", false, "Pending",
                                            R"("hostIP": "10.0.0.6")");
   const std::string newRunning = jobPodEvent("MODIFIED", "job1-bbbbb", "2024-03-01T10:05:30Z", false, "Running",
                                              kReplacementRunningSince);
   struct Case
   {
      const char* name;
      std::vector<std::string> events;
   };
   const std::vector<Case> cases = {
      {"eviction: the replacement comes before the old pod's end",
       {oldRunning, oldDeleting, newAdded, oldFailed, oldDeleted, newRunning}},
      {"eviction: the old pod's end comes before the replacement",
       {oldRunning, oldDeleting, oldFailed, newAdded, oldDeleted, newRunning}},
      {"eviction: the old pod's end comes after the replacement runs",
       {oldRunning, oldDeleting, newAdded, newRunning, oldFailed, oldDeleted}},
      {"force deletion: the deletion comes before the replacement", {oldRunning, oldForceDeleted, newAdded, newRunning}},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      StartAfresh(Job::Status::Pending);
      jobState_ = JobState::Live;

      std::vector<std::string> seen;
      for (const std::string& event : c.events)
      {
         watcher_->onPodUpdate(watchEvent(event));
         seen.push_back(status());
      }
      for (std::size_t i = 0; i < seen.size(); ++i)
         EXPECT_EQ(Job::Status::Running, seen[i]) << "after event " << i;
      {
         auto lock = job_->lock();
         EXPECT_EQ(boost::none, job_->exitCode);
         EXPECT_EQ("10.0.0.6", job_->host);
      }

      // The new pod's end is the job's.
      watcher_->onPodUpdate(watchEvent(jobPodEvent("MODIFIED", "job1-bbbbb", "2024-03-01T10:05:30Z", false,
                                                   "Succeeded",
                                                   terminatedWith("10.0.0.6", 0, "2024-03-01T10:07:00Z"))));
      auto lock = job_->lock();
      EXPECT_EQ(Job::Status::Finished, job_->status);
      EXPECT_EQ(0, job_->exitCode);
      EXPECT_EQ(time_from_string("2024-03-01 10:07:00"), job_->lastUpdateTime);
   }
}

// A pod force-deleted in the second it was made: its replacement has the same creation time, and
// may come before the deletion (the real Job controller takes a pod whose deletion has begun for
// gone), or be all that a list after a gap of the watch shows. Whatever the pods' names, the
// replacement speaks for the job, and the job ends with it.
TEST_F(PodEventTest, AReplacementMadeInTheSecondOfItsPodSpeaksForTheJobWhateverItsName)
{
   jobState_ = JobState::Live;
   const std::string created = "2024-03-01T10:00:00Z";
   for (const std::string& event :
        {jobPodEvent("ADDED", "job1-zzzzz", created, false, "Running", kRunningSince),
         jobPodEvent("ADDED", "job1-aaaaa", created, false, "Pending", R"("hostIP": "10.0.0.6")"),
         jobPodEvent("DELETED", "job1-zzzzz", created, true, "Running", kRunningSince),
         jobPodEvent("MODIFIED", "job1-aaaaa", created, false, "Running", kReplacementRunningSince)})
   {
      watcher_->onPodUpdate(watchEvent(event));
      EXPECT_EQ(Job::Status::Running, status());
   }
   watcher_->onPodUpdate(watchEvent(jobPodEvent("MODIFIED", "job1-aaaaa", created, false, "Succeeded",
                                                terminatedWith("10.0.0.6", 0, "2024-03-01T10:07:00Z"))));
   auto lock = job_->lock();
   EXPECT_EQ(Job::Status::Finished, job_->status);
   EXPECT_EQ(0, job_->exitCode);
}

// A pod watcher over a scripted API server that lists the pods given last, with one running job,
// "job1", that the cluster has.
struct ListedPods
{
   std::mutex mutex;
   std::vector<std::string> items;
   tests::ScriptedHttpServer server;
   boost::asio::io_context ioContext;
   boost::shared_ptr<KubernetesApi> api;
   boost::shared_ptr<JobRepository> repository = boost::make_shared<JobRepository>();
   boost::shared_ptr<KubernetesJobStatusWatcher> watcher;
   JobPtr job = boost::make_shared<Job>();
   KubernetesJobStatusWatcher::LiveJobs live;

   ListedPods()
      : server([this](const std::string&) {
           std::lock_guard<std::mutex> lock(mutex);
           std::string list = R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"7"},"items":[)";
           for (std::size_t i = 0; i < items.size(); ++i)
              list += (i ? "," : "") + items[i];
           return tests::ScriptedHttpServer::Reply(tests::httpReply(200, "OK", list + "]}"));
        })
   {
      api = boost::make_shared<KubernetesApi>(ioContext, "http://127.0.0.1:" + std::to_string(server.port()) + "/",
                                              "token");
      EXPECT_FALSE(api->initialize());
      watcher = boost::make_shared<KubernetesJobStatusWatcher>(repository, api,
                                                               boost::make_shared<JobStatusNotifier>());
      job->id = "job1";
      job->user = "alice";
      job->status = Job::Status::Running;
      EXPECT_TRUE(repository->insertJob(job));
      live["job1"] = JobEnd();
   }

   // The pods as the cluster lists them from now on, as watch events of them.
   void listed(const std::vector<std::string>& pods)
   {
      std::lock_guard<std::mutex> lock(mutex);
      items.clear();
      for (const std::string& event : pods)
         items.push_back(core::json::write(watchEvent(event)["object"]));
   }
};

TEST(PodListTest, AReplacementMadeInTheSecondOfAPodGoneUnseenSpeaksForTheJobWhateverItsName)
{
   ListedPods pods;
   const std::string created = "2024-03-01T10:00:00Z";
   pods.listed({jobPodEvent("ADDED", "job1-zzzzz", created, false, "Running", kRunningSince)});
   ASSERT_FALSE(pods.watcher->loadPodsSync(pods.live));
   // The pod went while no watch ran; its replacement ran and ended.
   pods.listed({jobPodEvent("ADDED", "job1-aaaaa", created, false, "Succeeded",
                            terminatedWith("10.0.0.6", 0, "2024-03-01T10:07:00Z"))});
   ASSERT_FALSE(pods.watcher->loadPodsSync(pods.live));
   auto lock = pods.job->lock();
   EXPECT_EQ(Job::Status::Finished, pods.job->status);
   EXPECT_EQ(0, pods.job->exitCode);
}

// A gap of the watch in which the pod that ran the job went, and its Job with it, while the pod it
// had replaced (evicted, its grace period not over yet) is still there: a list that shows only
// that older pod shows none that speaks for the job. The job's end is the Job's, as for a job
// whose pods are all gone, not "Running" for ever (the older pod's events change nothing).
TEST(PodListTest, AJobWhoseCurrentPodWentUnseenIsJudgedByItsJobThoughAnOlderPodIsListed)
{
   struct Case
   {
      const char* name;
      // the Job after the gap; none when it is gone
      boost::optional<JobEnd> end;
      std::string status;
   };
   JobEnd complete;
   complete.ended = true;
   complete.succeeded = true;
   const Case cases[] = {
      {"its Job deleted", boost::none, Job::Status::Killed},
      {"its Job complete", complete, Job::Status::Finished},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ListedPods pods;
      const std::string evicted = jobPodEvent("ADDED", "job1-aaaaa", "2024-03-01T10:00:00Z", true, "Running",
                                              kRunningSince);
      pods.listed({evicted, jobPodEvent("ADDED", "job1-bbbbb", "2024-03-01T10:05:31Z", false, "Running",
                                        kReplacementRunningSince)});
      ASSERT_FALSE(pods.watcher->loadPodsSync(pods.live));
      {
         auto lock = pods.job->lock();
         ASSERT_EQ(Job::Status::Running, pods.job->status);
      }

      // The replacement went unseen, and the Job with it or before it; the evicted pod still ends.
      pods.listed({evicted});
      pods.live.clear();
      if (c.end)
         pods.live["job1"] = *c.end;
      ASSERT_FALSE(pods.watcher->loadPodsSync(pods.live));
      auto lock = pods.job->lock();
      EXPECT_EQ(c.status, pods.job->status);
   }
}

// The program runs again from its start in a replacement of the pod of a job that ran: the back
// end hears of it once, when the new pod begins to run, so that it can give it the job's standard
// input again. Not for the job's first pod, nor for a replacement made before this run began
// following the job and first seen running (a plugin started after it began, which the plugin
// before it told).
TEST_F(PodEventTest, AReplacementThatBeginsToRunIsToldOnce)
{
   std::vector<std::string> told;
   watcher_->setReplacementHandler([&told](const JobPtr&, const std::string& pod) { told.push_back(pod); });
   jobState_ = JobState::Live;
   for (const std::string& event :
        {jobPodEvent("ADDED", "job1-aaaaa", "2024-03-01T10:00:00Z", false, "Pending", ""),
         jobPodEvent("MODIFIED", "job1-aaaaa", "2024-03-01T10:00:00Z", false, "Running", kRunningSince),
         jobPodEvent("DELETED", "job1-aaaaa", "2024-03-01T10:00:00Z", true, "Running", kRunningSince),
         jobPodEvent("ADDED", "job1-bbbbb", "2024-03-01T10:05:30Z", false, "Pending", ""),
         jobPodEvent("MODIFIED", "job1-bbbbb", "2024-03-01T10:05:30Z", false, "Running", kReplacementRunningSince),
         jobPodEvent("MODIFIED", "job1-bbbbb", "2024-03-01T10:05:30Z", false, "Running", kReplacementRunningSince),
         jobPodEvent("MODIFIED", "job1-ccccc", "2024-03-01T10:09:00Z", false, "Running", kReplacementRunningSince)})
      watcher_->onPodUpdate(watchEvent(event));
   EXPECT_EQ(std::vector<std::string>{"job1-bbbbb"}, told);
   EXPECT_EQ(Job::Status::Running, status());
}

// A replacement first seen running: a gap of the watch (its lists and watches refused while an
// API server restarts) hid its start. This run wrote the job's standard input to the pod before
// it, if anyone did; a replacement made after this run began following the job is the run's to
// write, once, as one seen before it ran is. One made before, or within the second in which the
// run began, may have had it from an earlier run, and is left as it is.
TEST_F(PodEventTest, AReplacementFirstSeenRunningIsToldOnceWhenMadeAfterTheRunBeganFollowingTheJob)
{
   struct Case
   {
      const char* name;
      const char* followStart;
      bool told;
   };
   const Case cases[] = {
      {"made after the run began", "2024-03-01 10:02:00", true},
      {"made in the second the run began", "2024-03-01 10:05:30.400", false},
      {"made before the run began", "2024-03-01 10:06:00", false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      StartAfresh(Job::Status::Running);
      watcher_->setFollowStart(time_from_string(c.followStart));
      std::vector<std::string> told;
      watcher_->setReplacementHandler([&told](const JobPtr&, const std::string& pod) { told.push_back(pod); });
      const std::string replacementRunning = jobPodEvent("ADDED", "job1-bbbbb", "2024-03-01T10:05:30Z", false,
                                                         "Running", kReplacementRunningSince);
      // The first pod ran; it went, and its replacement began to run, unseen; the replacement is
      // listed again after a later gap.
      for (const std::string& event :
           {jobPodEvent("ADDED", "job1-aaaaa", "2024-03-01T10:00:00Z", false, "Running", kRunningSince),
            replacementRunning, replacementRunning})
         watcher_->onPodUpdate(watchEvent(event));
      EXPECT_EQ(c.told ? std::vector<std::string>{"job1-bbbbb"} : std::vector<std::string>(), told);
      EXPECT_EQ(Job::Status::Running, status());
   }
}

// A job's statuses follow its pod whatever the clocks of the machines that date them: the
// plugin's (the submission's "Pending", a suspension), the API server's (a pod's creation), the
// control plane's (a Job's start, read at a start) and the node's (the kubelet's conditions, the
// container's start and end). A status that the pod does not date has no time, so that every
// later one is told; a pod that runs runs a job that has not run yet, whatever the job's last
// update; only a change the plugin made stands against the pod's older word.
TEST_F(PodEventTest, AJobsStatusesFollowItsPodWhateverTheClocks)
{
   struct Step
   {
      std::string event;
      const char* status;
      const char* time;  // "": not-a-date-time
   };
   struct Case
   {
      const char* name;
      const char* status;
      const char* time;  // the job's last update before the pod's first event; "": none
      std::vector<Step> steps;
   };
   // A pod of a node whose clock lies ten minutes behind the plugin's and the API server's; made
   // (by the API server's clock) at 10:10:00, scheduled at 10:00:00 and run from 10:00:03 by the
   // node's.
   const char* const created = "2024-03-01T10:10:00Z";
   const std::string justMade = jobPodEvent("ADDED", "job1-abcde", created, false, "Pending", "");
   const std::string scheduled = jobPodEvent("MODIFIED", "job1-abcde", created, false, "Pending",
                                             R"("hostIP": "10.0.0.5", "conditions": [{"type": "PodScheduled",
                                                "lastTransitionTime": "2024-03-01T10:00:00Z"}])");
   const std::string running = jobPodEvent("MODIFIED", "job1-abcde", created, false, "Running", kRunningSince);
   const std::string runningUndated = jobPodEvent("MODIFIED", "job1-abcde", created, false, "Running",
                                                  R"("hostIP": "10.0.0.5", "containerStatuses": [null])");
   const std::string succeeded = jobPodEvent("MODIFIED", "job1-abcde", created, false, "Succeeded",
                                             terminatedWith("10.0.0.5", 0, "2024-03-01T10:00:05Z"));
   const std::vector<Case> cases = {
      {"the API server ahead of the node: the pod's creation dates nothing",
       "", "",
       {{justMade, "Pending", ""},
        {scheduled, "Pending", "2024-03-01 10:00:00"},
        {running, "Running", "2024-03-01 10:00:03"},
        {succeeded, "Finished", "2024-03-01 10:00:05"}}},
      {"the plugin ahead of the cluster: the submission's Pending, then the pod as it is made",
       "Pending", "2024-03-01 10:10:00",
       {{justMade, "Pending", ""},
        {scheduled, "Pending", "2024-03-01 10:00:00"},
        {running, "Running", "2024-03-01 10:00:03"},
        {succeeded, "Finished", "2024-03-01 10:00:05"}}},
      {"the plugin ahead of the cluster, the pod first seen running (a gap of the watch), or a Job "
       "read at a start whose start a control plane's clock ahead of the node's dated",
       "Pending", "2024-03-01 10:10:00",
       {{running, "Running", "2024-03-01 10:10:00"},
        {succeeded, "Finished", "2024-03-01 10:10:00"}}},
      {"a Running that the pod does not date after a dated one, and one dated again",
       "Running", "2024-03-01 10:00:03",
       {{runningUndated, "Running", ""},
        {running, "Running", "2024-03-01 10:00:03"},
        {runningUndated, "Running", ""},
        {succeeded, "Finished", "2024-03-01 10:00:05"}}},
      {"a suspension by the plugin's clock ahead of the node's is not undone by the pod's run",
       "Suspended", "2024-03-01 10:10:00",
       {{running, "Suspended", "2024-03-01 10:10:00"},
        {succeeded, "Finished", "2024-03-01 10:10:00"}}},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      StartAfresh(c.status);
      {
         auto lock = job_->lock();
         job_->lastUpdateTime = *c.time ? time_from_string(c.time) : ptime(boost::posix_time::not_a_date_time);
      }
      for (std::size_t i = 0; i < c.steps.size(); ++i)
      {
         SCOPED_TRACE("event " + std::to_string(i + 1));
         const Step& step = c.steps[i];
         watcher_->onPodUpdate(watchEvent(step.event));
         auto lock = job_->lock();
         EXPECT_EQ(step.status, job_->status);
         if (*step.time)
            EXPECT_EQ(time_from_string(step.time), job_->lastUpdateTime);
         else
            EXPECT_TRUE(job_->lastUpdateTime.is_not_a_date_time()) << job_->lastUpdateTime;
      }
   }
}

// The deletion of the job's pod, or the failure of a pod being deleted, ends the job as its Job
// tells: the plugin's kill and an operator's deletion of the Job take it with them, as does a
// Job that has failed; a Job that completed (through a pod that was replaced) completes the job.
TEST_F(PodEventTest, ThePodsDeletionEndsTheJobAsItsJobTells)
{
   const std::string deleted = jobPodEvent("DELETED", "job1-aaaaa", "2024-03-01T10:00:00Z", true, "Running",
                                           kRunningSince);
   const std::string failedWhileDeleted = jobPodEvent("MODIFIED", "job1-aaaaa", "2024-03-01T10:00:00Z", true,
                                                      "Failed", terminatedWith("10.0.0.5", 143, "2024-03-01T10:05:31Z"));
   struct Case
   {
      const char* name;
      JobState jobState;
      std::string event;
      const char* status;
      boost::optional<int> exitCode;
   };
   const std::vector<Case> cases = {
      {"deleted, Job gone", JobState::Gone, deleted, Job::Status::Killed, boost::none},
      {"deleted, Job failed", JobState::Failed, deleted, Job::Status::Killed, boost::none},
      {"deleted, Job complete", JobState::Complete, deleted, Job::Status::Finished, 0},
      {"failed while deleted, Job gone", JobState::Gone, failedWhileDeleted, Job::Status::Killed, 143},
      {"failed while deleted, Job failed", JobState::Failed, failedWhileDeleted, Job::Status::Finished, 143},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      StartAfresh(Job::Status::Pending);
      jobState_ = c.jobState;
      watcher_->onPodUpdate(watchEvent(jobPodEvent("ADDED", "job1-aaaaa", "2024-03-01T10:00:00Z", false, "Running",
                                                   kRunningSince)));
      const ptime before = boost::posix_time::microsec_clock::universal_time();
      watcher_->onPodUpdate(watchEvent(c.event));
      auto lock = job_->lock();
      EXPECT_EQ(c.status, job_->status);
      EXPECT_EQ(c.exitCode, job_->exitCode);
      EXPECT_LE(before, job_->lastUpdateTime);
   }
}

// A current Job controller counts a pod being deleted as failed: with a backoffLimit of 0 an
// eviction fails the Job ("FailureTarget" while the pod shuts down, "Failed" once it is gone)
// instead of replacing the pod. The pod's failure and then its removal each ask the Job; whichever
// answer comes first, the job ends once, "Finished" with the exit code of the program that got
// SIGTERM.
TEST_F(PodEventTest, AnEvictionThatFailsTheJobEndsItOnceWhateverAnswerComesFirst)
{
   const std::string created = "2024-03-01T10:00:00Z";
   const std::string ended = terminatedWith("10.0.0.5", 143, "2024-03-01T10:05:31Z");
   for (bool laterAnswerFirst : {false, true})
   {
      SCOPED_TRACE(laterAnswerFirst ? "the removal's answer first" : "the failure's answer first");
      StartAfresh(Job::Status::Pending);
      std::vector<KubernetesJobStatusWatcher::JobStateHandler> asked;
      watcher_->setJobLookup([&asked](const std::string&, const KubernetesJobStatusWatcher::JobStateHandler& onState,
                                      const boost::function<void(const core::Error&)>&) { asked.push_back(onState); });
      for (const std::string& event : {jobPodEvent("ADDED", "job1-aaaaa", created, false, "Running", kRunningSince),
                                       jobPodEvent("MODIFIED", "job1-aaaaa", created, true, "Running", kRunningSince),
                                       jobPodEvent("MODIFIED", "job1-aaaaa", created, true, "Failed", ended),
                                       jobPodEvent("DELETED", "job1-aaaaa", created, true, "Failed", ended)})
         watcher_->onPodUpdate(watchEvent(event));
      ASSERT_EQ(2u, asked.size());
      EXPECT_EQ(Job::Status::Running, status());
      const int before = signals_;
      asked[laterAnswerFirst ? 1 : 0](JobState::Failed);
      asked[laterAnswerFirst ? 0 : 1](JobState::Failed);
      EXPECT_EQ(before + 1, signals_);
      auto lock = job_->lock();
      EXPECT_EQ(Job::Status::Finished, job_->status);
      EXPECT_EQ(143, job_->exitCode);
   }
}

// A force deletion while the Job lives, and then the Job goes before any replacement came (an
// operator deleted it; the cluster could not be asked at first): the Job is read again after a
// while, and the job ends "Killed".
TEST_F(PodEventTest, AJobWaitingForAReplacementEndsWhenItsJobGoesMeanwhile)
{
   watcher_->setReplacementWait(milliseconds(1));
   lookupFails_ = true;
   watcher_->onPodUpdate(watchEvent(jobPodEvent("ADDED", "job1-aaaaa", "2024-03-01T10:00:00Z", false, "Running",
                                                kRunningSince)));
   watcher_->onPodUpdate(watchEvent(jobPodEvent("DELETED", "job1-aaaaa", "2024-03-01T10:00:00Z", true, "Running",
                                                kRunningSince)));
   EXPECT_EQ(Job::Status::Running, status());
   // Runs the waits until the Job has been read the given number of times in all.
   auto readUntil = [this](int count) {
      for (int i = 0; i < 2000 && lookups_ < count; ++i)
      {
         ioContext_.restart();
         ioContext_.run_one_for(std::chrono::milliseconds(50));
      }
      return lookups_ >= count;
   };
   ASSERT_TRUE(readUntil(2));
   EXPECT_EQ(Job::Status::Running, status());
   // Readable again, and still there: the job runs on, waiting.
   lookupFails_ = false;
   jobState_ = JobState::Live;
   ASSERT_TRUE(readUntil(4));
   EXPECT_EQ(Job::Status::Running, status());
   jobState_ = JobState::Gone;
   ASSERT_TRUE(readUntil(5));
   EXPECT_EQ(Job::Status::Killed, status());
}

TEST_F(PodEventTest, HostIpOfAnotherTypeKeepsTheExitCodeButReportsNoStatus)
{
   watcher_->onPodUpdate(test::object(podEvent("MODIFIED", "Failed", R"("hostIP": 7,
      "containerStatuses": [{"state": {"terminated": {"finishedAt": "2024-03-01T10:00:04Z",
                                                      "exitCode": 9}}}])")));
   auto lock = job_->lock();
   EXPECT_EQ(9, job_->exitCode);
   EXPECT_EQ("old-host", job_->host);
   EXPECT_EQ("", job_->status);
   EXPECT_EQ(0, signals_);
}

// The pod events of a job whose submission is still being answered, as a short job's pod gives
// them: scheduled, running, ended with its exit code, collected.
const std::string kHeldPending = podEvent("ADDED", "Pending", R"("hostIP": "10.0.0.5",
   "conditions": [{"type": "PodScheduled", "lastTransitionTime": "2024-03-01T10:00:00Z"}])");
const std::string kHeldRunning = podEvent("MODIFIED", "Running", R"("hostIP": "10.0.0.5",
   "containerStatuses": [{"state": {"running": {"startedAt": "2024-03-01T10:00:01Z"}}}])");
const std::string kHeldRunningAgain = podEvent("MODIFIED", "Running", R"("hostIP": "10.0.0.5",
   "conditions": [{"type": "Ready", "lastTransitionTime": "2024-03-01T10:00:02Z"}],
   "containerStatuses": [{"state": {"running": {"startedAt": "2024-03-01T10:00:01Z"}}}])");
std::string heldEnd(const char* type, const char* phase, int exitCode)
{
   return podEvent(type, phase, R"("hostIP": "10.0.0.5", "containerStatuses": [{"state": {"terminated":
      {"finishedAt": "2024-03-01T10:00:03Z", "exitCode": )" + std::to_string(exitCode) + "}}}]");
}
const std::string kHeldKilledRunning = podEvent("DELETED", "Running", R"("hostIP": "10.0.0.5",
   "containerStatuses": [{"state": {"running": {"startedAt": "2024-03-01T10:00:01Z"}}}])");

// Records every status the job's subscribers hear, as the status stream reads it.
class HeldStatusTest : public PodEventTest
{
protected:
   void SetUp() override
   {
      PodEventTest::SetUp();
      {
         auto lock = job_->lock();
         job_->exitCode = boost::none;
         job_->host.clear();
      }
      told_ = notifier_->subscribeToJob("job1", [this](JobPtr job) {
         std::string status;
         {
            auto lock = job->lock();
            status = job->status;
         }
         {
            std::lock_guard<std::mutex> lock(toldMutex_);
            toldStatuses_.push_back(status);
         }
         if (onTold_)
            onTold_(status);
      });
   }

   void release()
   {
      auto lock = job_->lock();
      watcher_->releaseJob(lock, job_);
   }

   std::vector<std::string> told()
   {
      std::lock_guard<std::mutex> lock(toldMutex_);
      return toldStatuses_;
   }

   std::mutex toldMutex_;
   std::vector<std::string> toldStatuses_;
   std::function<void(const std::string&)> onTold_;
   boost::shared_ptr<JobStatusNotifier::Subscription> told_;
};

struct HeldCase
{
   const char* name;
   std::vector<std::string> events;
   std::vector<std::string> told;
   boost::optional<int> exitCode;
};

TEST_F(HeldStatusTest, WhatThePodSaidMeanwhileIsToldAtTheReleaseAndAnEndedJobStaysAsItEnded)
{
   const std::vector<HeldCase> cases = {
      {"a short job ends well and its pod is collected",
       {kHeldPending, kHeldRunning, heldEnd("MODIFIED", "Succeeded", 0), heldEnd("DELETED", "Succeeded", 0)},
       {"Pending", "Running", "Finished"}, 0},
      {"a failed job's pod is collected and reported once more",
       {kHeldRunning, heldEnd("MODIFIED", "Failed", 3), heldEnd("DELETED", "Failed", 3), kHeldRunningAgain},
       {"Running", "Finished"}, 3},
      {"a running pod deleted is a kill, and nothing of it changes the kill",
       {kHeldPending, kHeldRunning, kHeldKilledRunning, heldEnd("MODIFIED", "Failed", 137)},
       {"Pending", "Running", "Killed"}, boost::none},
      {"a status reported again is told once", {kHeldRunning, kHeldRunningAgain}, {"Running"}, boost::none},
      {"nothing reported: nothing told", {}, {}, boost::none},
   };
   for (const HeldCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      {
         auto lock = job_->lock();
         job_->status.clear();
         job_->lastUpdateTime = ptime(boost::posix_time::not_a_date_time);
         job_->exitCode = boost::none;
      }
      toldStatuses_.clear();
      watcher_->holdJob("job1");
      for (const std::string& event : c.events)
         watcher_->onPodUpdate(watchEvent(event));
      EXPECT_EQ(std::vector<std::string>(), told());

      release();
      EXPECT_EQ(c.told, told());
      auto lock = job_->lock();
      EXPECT_EQ(c.told.empty() ? std::string() : c.told.back(), job_->status);
      EXPECT_EQ(c.exitCode, job_->exitCode);
   }
}

TEST_F(HeldStatusTest, APodReportDuringTheReleaseWaitsBehindWhatWasHeld)
{
   // The notifier lets the job go while it signals each status told at the release: the pod
   // watcher's next event (the pod collected) comes in then.
   watcher_->holdJob("job1");
   for (const std::string& event : {kHeldPending, kHeldRunning, heldEnd("MODIFIED", "Succeeded", 0)})
      watcher_->onPodUpdate(watchEvent(event));
   bool collected = false;
   onTold_ = [&](const std::string&) {
      if (collected)
         return;
      collected = true;
      watcher_->onPodUpdate(watchEvent(heldEnd("DELETED", "Succeeded", 0)));
   };

   release();
   EXPECT_EQ((std::vector<std::string>{"Pending", "Running", "Finished"}), told());
   auto lock = job_->lock();
   EXPECT_EQ(Job::Status::Finished, job_->status);
   EXPECT_EQ(0, job_->exitCode);
}

TEST_F(HeldStatusTest, APodSeenPendingWithNoTimesBeforeTheSubmissionIsConfirmedLeavesTheJobWithoutATime)
{
   // The Job controller makes the pod with no times at all: its "Pending", told at the release,
   // has none, nor has the submission's answer, which takes the job as the release leaves it. The
   // pod's later statuses are told whatever their times, here those of a node whose clock lies far
   // behind the plugin's and the API server's.
   {
      auto lock = job_->lock();
      job_->status.clear();
      job_->lastUpdateTime = ptime(boost::posix_time::not_a_date_time);
   }
   watcher_->holdJob("job1");
   watcher_->onPodUpdate(watchEvent(jobPodEvent("ADDED", "job1-abcde", "2024-03-01T10:10:00Z", false, "Pending", "")));
   release();
   {
      auto lock = job_->lock();
      EXPECT_EQ(Job::Status::Pending, job_->status);
      EXPECT_TRUE(job_->lastUpdateTime.is_not_a_date_time()) << job_->lastUpdateTime;
   }

   watcher_->onPodUpdate(watchEvent(jobPodEvent("MODIFIED", "job1-abcde", "2024-03-01T10:10:00Z", false, "Running",
                                                kRunningSince)));
   EXPECT_EQ((std::vector<std::string>{"Pending", "Running"}), told());
   auto lock = job_->lock();
   EXPECT_EQ(time_from_string("2024-03-01 10:00:03"), job_->lastUpdateTime);
}

TEST_F(HeldStatusTest, AJobForgottenWhileStillInTheTableHearsNothingMore)
{
   // A submission that failed: the job is forgotten before it leaves the table, and an event of
   // its pod handled in between is no one's news.
   watcher_->holdJob("job1");
   watcher_->onPodUpdate(watchEvent(kHeldPending));
   watcher_->forgetJob("job1");
   watcher_->onPodUpdate(watchEvent(kHeldRunning));
   release();
   EXPECT_EQ(std::vector<std::string>(), told());
   auto lock = job_->lock();
   EXPECT_EQ("", job_->status);
}

// Run under libfaketime (see tests/cpp/CMakeLists.txt); skipped elsewhere. The wall clock goes
// two hours ahead (an NTP correction, a virtual machine restored from a snapshot) right after a
// job was deleted: the events of its pods, still on their way, stay no one's news.
TEST_F(PodEventTest, AJobForgottenJustBeforeTheClockStepsAheadStaysForgotten)
{
   if (!test::SteppedClock::available())
      GTEST_SKIP() << "needs libfaketime and FAKETIME_TIMESTAMP_FILE";
   const test::SteppedClock clock;
   repository_->removeJob(job_);
   watcher_->forgetJob("job1");
   clock.set("+7200");
   // another deletion, at which forgotten jobs an hour old leave the list
   watcher_->forgetJob("job2");
   test::logCapture().take();
   watcher_->onPodUpdate(watchEvent(podEvent("DELETED", "Running", "")));
   EXPECT_EQ(std::vector<std::string>(), problems(test::logCapture().takeEntries()));
}

TEST(KubernetesJobStatusWatcherBackoff, DelayDoublesFrom100MillisecondsTo25Point6ThenStaysAt30Seconds)
{
   const long expected[] = {100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000};
   for (uint32_t n = 0; n < sizeof(expected) / sizeof(expected[0]); ++n)
      EXPECT_EQ(milliseconds(expected[n]), KubernetesJobStatusWatcher::defaultRetryDelay(n)) << n;
   EXPECT_EQ(milliseconds(30000), KubernetesJobStatusWatcher::defaultRetryDelay(4000000000u));
}

// ---------------------------------------------------------------------------------------------
// The watcher against the simulated cluster.

class WatcherClusterTest : public tests::SimClusterTest
{
protected:
   void SetUp() override
   {
      SimClusterTest::SetUp();
      if (HasFatalFailure())
         return;
      repository_ = boost::make_shared<JobRepository>();
      notifier_ = boost::make_shared<JobStatusNotifier>();
      watcher_ = boost::make_shared<KubernetesJobStatusWatcher>(repository_, api_, notifier_);

      // The real back-off, a thousand times faster; the restart counts are recorded.
      watcher_->setRetryDelay([this](uint32_t retryCount) {
         std::lock_guard<std::mutex> lock(mutex_);
         retryCounts_.push_back(retryCount);
         return KubernetesJobStatusWatcher::defaultRetryDelay(retryCount) / 1000;
      });
   }

   void TearDown() override
   {
      watcher_.reset();
      SimClusterTest::TearDown();
   }

   std::vector<uint32_t> retryCounts()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return retryCounts_;
   }

   std::string status(const JobPtr& job)
   {
      auto lock = job->lock();
      return job->status;
   }

   // The watch requests received, the lists of pods left out.
   std::size_t watchRequests()
   {
      std::size_t count = 0;
      for (const core::json::Object& request : cluster_.requests("/api/v1/namespaces/quarvel/pods"))
      {
         const core::json::Value& query = request["query"];
         count += query.isString() && query.getString().find("watch") != std::string::npos;
      }
      return count;
   }

   JobPtr knownJob(const std::string& id, const char* jobStatus = Job::Status::Pending)
   {
      JobPtr job = boost::make_shared<Job>();
      job->id = id;
      job->user = "alice";
      job->status = jobStatus;
      repository_->insertJob(job);
      return job;
   }

   boost::shared_ptr<JobRepository> repository_;
   boost::shared_ptr<JobStatusNotifier> notifier_;
   boost::shared_ptr<KubernetesJobStatusWatcher> watcher_;
   std::mutex mutex_;
   std::vector<uint32_t> retryCounts_;
};

TEST_F(WatcherClusterTest, FollowsAJobFromPendingToFinishedWithExitCodeAndHost)
{
   std::string jobId = cluster_.createJob(R"({"runSeconds": 0.1, "exitCode": 3, "hostIP": "10.1.2.3"})");
   JobPtr job = knownJob(jobId);

   std::vector<std::string> seen;
   std::mutex seenMutex;
   auto subscription = notifier_->subscribeToJob(jobId, [&](JobPtr changed) {
      std::string status;
      {
         auto jobLock = changed->lock();
         status = changed->status;
      }
      std::lock_guard<std::mutex> lock(seenMutex);
      seen.push_back(status);
   });

   ASSERT_FALSE(watcher_->initialize());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return status(job) == Job::Status::Finished; }));
   // The notifier signals a change after it has let the job go: the subscriber hears of the end
   // only a little after the job shows it.
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      std::lock_guard<std::mutex> seenLock(seenMutex);
      return !seen.empty() && seen.back() == Job::Status::Finished;
   }));

   auto lock = job->lock();
   EXPECT_EQ(3, job->exitCode);
   EXPECT_EQ("10.1.2.3", job->host);
   EXPECT_FALSE(job->lastUpdateTime.is_not_a_date_time());
   EXPECT_TRUE(retryCounts().empty());
}

TEST_F(WatcherClusterTest, BacksOffWhileTheWatchFailsAndStartsAgainAfterAnEvent)
{
   std::string jobId = cluster_.createJob(R"({"hold": "running"})");
   JobPtr job = knownJob(jobId);
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));

   // Eleven watches in a row are refused, then one succeeds and reports the running pod.
   cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods", "match": "exact",
                         "method": "GET", "query": "watch", "action": "status", "status": 500,
                         "count": 11})");
   ASSERT_FALSE(watcher_->initialize());

   // Every restart lists the pods first: the running pod is reported at once.
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return status(job) == Job::Status::Running; }));
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      return watcher_->currentGeneration() == 12 && cluster_.openStreams("watch") == 1;
   }));
   EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), retryCounts());
   EXPECT_TRUE(contains(test::logCapture().take(), "watchPods: received non-streaming response"));

   // The lists do not count as events; an event of the watch resets the count.
   EXPECT_EQ(11u, watcher_->retryCount());
   cluster_.createJob();
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return watcher_->retryCount() == 0; }));

   // The event reset the count: the next failure waits the shortest delay again.
   cluster_.addStreamFault(R"({"stream": "watch", "action": "drop"})");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return watcher_->currentGeneration() == 13; }));
   std::vector<uint32_t> counts = retryCounts();
   ASSERT_EQ(12u, counts.size());
   EXPECT_EQ(0u, counts.back());
   EXPECT_TRUE(contains(test::logCapture().take(), "watchPods: connection closed"));
}

TEST_F(WatcherClusterTest, AStatusEventOfAFailingWatchResetsTheCount)
{
   // No pod: the only event that reaches the watcher is the ERROR event below.
   cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods", "match": "exact",
                         "method": "GET", "query": "watch", "action": "status", "status": 500,
                         "count": 3})");
   ASSERT_FALSE(watcher_->initialize());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      return watcher_->currentGeneration() == 4 && cluster_.openStreams("watch") == 1;
   }));

   // The cluster ends the watch with an ERROR event carrying a Status: a warning, and the count
   // starts again from 0.
   cluster_.addStreamFault(R"({"stream": "watch", "action": "error", "status": 410})");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return retryCounts().size() == 4; }));
   EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 0}), retryCounts());
   EXPECT_TRUE(contains(test::logCapture().take(),
                        "Received non pod object while watching pods: Status, json: "));
}

TEST_F(WatcherClusterTest, FailuresOfAReplacedWatchOrASecondFailureRestartNothing)
{
   ASSERT_FALSE(watcher_->initialize());
   ASSERT_EQ(1u, watcher_->currentGeneration());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("watch") == 1; }));

   // The current watch fails twice (as a stream can, with a bad line and then its transport):
   // one restart.
   core::Error failure = core::systemError(104, "injected", ERROR_LOCATION);
   boost::weak_ptr<KubernetesJobStatusWatcher> weakWatcher = watcher_;
   KubernetesJobStatusWatcher::onErrorCallback(weakWatcher, 1, failure);
   KubernetesJobStatusWatcher::onErrorCallback(weakWatcher, 1, failure);
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return watcher_->currentGeneration() == 2; }));

   // A late failure of the replaced watch changes nothing.
   KubernetesJobStatusWatcher::onErrorCallback(weakWatcher, 1, failure);
   EXPECT_EQ(1u, retryCounts().size());

   // The first watch was closed when it was replaced: one watch stays open.
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      return watchRequests() == 2 && cluster_.openStreams("watch") == 1;
   }));
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_EQ(2u, watcher_->currentGeneration());
   EXPECT_EQ(2u, watchRequests());
}

TEST_F(WatcherClusterTest, RetryTimerOfAWatcherThatIsGoneDoesNothing)
{
   watcher_->setRetryDelay([](uint32_t) { return milliseconds(20); });
   ASSERT_FALSE(watcher_->initialize());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("watch") == 1; }));
   boost::weak_ptr<KubernetesJobStatusWatcher> weakWatcher = watcher_;
   KubernetesJobStatusWatcher::onErrorCallback(weakWatcher,
                                               1,
                                               core::systemError(104, "injected", ERROR_LOCATION));
   watcher_.reset();
   EXPECT_TRUE(weakWatcher.expired());

   std::this_thread::sleep_for(std::chrono::milliseconds(100));
   EXPECT_EQ(1u, watchRequests());
}

TEST_F(WatcherClusterTest, AJobMissingFromTheTableIsFetchedAddedAndReported)
{
   std::string jobId = cluster_.createJob(R"({"hold": "running"})");
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));

   ASSERT_FALSE(watcher_->initialize());
   JobPtr job;
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      job = repository_->getJobById(jobId, "*");
      return job && status(job) == Job::Status::Running;
   }));
   EXPECT_EQ("alice", job->user);
   EXPECT_EQ("test job", job->name);
   EXPECT_TRUE(contains(test::logCapture().take(),
                        "Job repo did not contain job mentioned by pod watch: " + jobId));
}

TEST_F(WatcherClusterTest, APodWhoseJobIsBeingDeletedOrWasDeletedByThePluginIsNotTakenIn)
{
   // Deleted with its pod orphaned: the Job stays readable, marked for deletion, while the pod
   // runs on.
   std::string orphaned = cluster_.createJob(R"({"hold": "running"})");
   ASSERT_TRUE(cluster_.waitForPhase(orphaned, "Running"));
   ASSERT_EQ(200, cluster_.api("DELETE", "/apis/batch/v1/namespaces/quarvel/jobs/" + orphaned).status);
   // One the plugin deleted itself, whose pod is still on its way out.
   std::string deleted = cluster_.createJob(R"({"hold": "running"})");
   ASSERT_TRUE(cluster_.waitForPhase(deleted, "Running"));
   watcher_->forgetJob(deleted);

   ASSERT_FALSE(watcher_->initialize());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      return cluster_.requests("/apis/batch/v1/namespaces/quarvel/jobs/" + orphaned).size() >= 2 &&
             cluster_.openStreams("watch") == 1;
   }));
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_FALSE(repository_->getJobById(orphaned, "*"));
   EXPECT_FALSE(repository_->getJobById(deleted, "*"));
   EXPECT_TRUE(cluster_.requests("/apis/batch/v1/namespaces/quarvel/jobs/" + deleted).empty());
}

TEST_F(WatcherClusterTest, JobsWhosePodsWereCollectedWhileNoWatchRanEndAsTheirJobsTell)
{
   // Three running jobs end while no watch runs: two as their Jobs tell once the garbage
   // collector has taken their pods, one whose Job is gone as well.
   std::string succeeded = cluster_.createJob(R"({"hold": "running"})");
   std::string failed = cluster_.createJob(R"({"hold": "running", "exitCode": 3})");
   std::string gone = cluster_.createJob(R"({"hold": "running"})");
   for (const std::string& id : {succeeded, failed, gone})
      ASSERT_TRUE(cluster_.waitForPhase(id, "Running"));
   JobPtr succeededJob = knownJob(succeeded, Job::Status::Running);
   JobPtr failedJob = knownJob(failed, Job::Status::Running);
   JobPtr goneJob = knownJob(gone, Job::Status::Running);

   for (const std::string& id : {succeeded, failed})
   {
      cluster_.jobAction(id, "release");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] {
         return cluster_.api("GET", "/apis/batch/v1/namespaces/quarvel/jobs/" + id).body.find("conditions") !=
                std::string::npos;
      }));
      cluster_.jobAction(id, "gc");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.firstPodName(id).empty(); }));
   }
   ASSERT_EQ(200, cluster_.api("DELETE", "/apis/batch/v1/namespaces/quarvel/jobs/" + gone +
                                            "?propagationPolicy=Background").status);
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.firstPodName(gone).empty(); }));
   core::json::Value completed;
   ASSERT_TRUE(core::json::parse(cluster_.api("GET", "/apis/batch/v1/namespaces/quarvel/jobs/" + succeeded).body,
                                 &completed));
   ptime completionTime;
   ASSERT_FALSE(kubernetesTimeToPTime(
      completed.getObject()["status"].getObject()["completionTime"].getString(), &completionTime));
   test::logCapture().take();

   ASSERT_FALSE(watcher_->initialize());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("watch") == 1; }));
   {
      auto lock = succeededJob->lock();
      EXPECT_EQ(Job::Status::Finished, succeededJob->status);
      EXPECT_EQ(0, succeededJob->exitCode);
      EXPECT_EQ(completionTime, succeededJob->lastUpdateTime);
   }
   {
      // The cluster no longer knows the exit code.
      auto lock = failedJob->lock();
      EXPECT_EQ(Job::Status::Finished, failedJob->status);
      EXPECT_EQ(boost::none, failedJob->exitCode);
   }
   EXPECT_EQ(Job::Status::Killed, status(goneJob));
   std::vector<std::string> entries = test::logCapture().take();
   EXPECT_TRUE(contains(entries, "1 job lost its pods while the pod watch was down")) << tests::joined(entries);
}

TEST_F(WatcherClusterTest, AnEndThatNoContainerDatesKeepsTheEndItsJobToldAtAStart)
{
   // Two jobs failed while no plugin ran: one whose container the node lost (no times of its
   // own), one whose pod was evicted (no container at all). A start reads each job's end from its
   // Job, then lists the pods: the end stays dated as the Job told it, however often the plugin
   // starts, instead of moving to the moment of each start (which would keep the job from ever
   // expiring).
   std::vector<std::pair<std::string, JobPtr>> ended;
   for (const char* action : {"vanish", "evict"})
   {
      SCOPED_TRACE(action);
      const std::string id = cluster_.createJob(R"({"hold": "running"})");
      ASSERT_TRUE(cluster_.waitForPhase(id, "Running"));
      cluster_.jobAction(id, action);
      const std::string path = "/apis/batch/v1/namespaces/quarvel/jobs/" + id;
      ASSERT_TRUE(SimClusterProcess::waitFor(
         [&] { return cluster_.api("GET", path).body.find("\"Failed\"") != std::string::npos; }));
      core::json::Value jobObject;
      ASSERT_TRUE(core::json::parse(cluster_.api("GET", path).body, &jobObject));
      JobPtr job;
      ASSERT_FALSE(kubernetesJobObjectToJob(jobObject.getObject(), &job));
      ASSERT_EQ(Job::Status::Finished, job->status);
      ASSERT_FALSE(job->lastUpdateTime.is_special());
      ASSERT_TRUE(repository_->insertJob(job));
      ended.emplace_back(action, job);
   }

   for (int start = 0; start < 2; ++start)
   {
      ASSERT_FALSE(watcher_->loadPodsSync(KubernetesJobStatusWatcher::LiveJobs()));
      for (const auto& entry : ended)
      {
         SCOPED_TRACE(entry.first);
         JobPtr job = entry.second;
         core::json::Value jobObject;
         ASSERT_TRUE(core::json::parse(
            cluster_.api("GET", "/apis/batch/v1/namespaces/quarvel/jobs/" + job->id).body, &jobObject));
         JobPtr told;
         ASSERT_FALSE(kubernetesJobObjectToJob(jobObject.getObject(), &told));
         auto lock = job->lock();
         EXPECT_EQ(Job::Status::Finished, job->status);
         EXPECT_EQ(told->lastUpdateTime, job->lastUpdateTime);
      }
   }
}

TEST_F(WatcherClusterTest, ManyJobsThatLostTheirPodsAtStartMakeOneEntry)
{
   // Ten thousand jobs known as running, none of which the cluster still has.
   std::vector<JobPtr> jobs;
   for (int i = 0; i < 10000; ++i)
   {
      char id[49];
      std::snprintf(id, sizeof(id), "%044x3d3d", i);
      jobs.push_back(knownJob(id, Job::Status::Running));
   }
   test::logCapture().take();

   ASSERT_FALSE(watcher_->loadPodsSync(KubernetesJobStatusWatcher::LiveJobs()));

   std::vector<std::string> entries = test::logCapture().take();
   std::size_t lostEntries = 0;
   for (const std::string& entry : entries)
      lostEntries += entry.find("lost") != std::string::npos;
   EXPECT_EQ(1u, lostEntries);
   EXPECT_TRUE(contains(entries, "10,000 jobs lost their pods while the pod watch was down"));
   for (const JobPtr& job : jobs)
      ASSERT_EQ(Job::Status::Killed, status(job)) << job->id;
}

TEST_F(WatcherClusterTest, ASilentWatchIsReplaced)
{
   // The first watch sends its headers and then nothing, not even its end; the watcher asks
   // for a time-out of 1 s and gives the watch up after 1.25 s of silence. The list before the
   // watch is bounded as well: one that a busy machine slows past the bound is given up, and the
   // next start keeps the short time-out, since no watch has been asked for yet.
   watcher_->setWatchTimeout([this] { return boost::posix_time::seconds(watchRequests() == 0 ? 1 : 60); });
   cluster_.addStreamFault(R"({"stream": "watch", "action": "silent", "next": true})");
   std::string jobId = cluster_.createJob(R"({"hold": "running"})");
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
   JobPtr job = knownJob(jobId, Job::Status::Running);

   // The job ends while the watch is silent (as a rule: the bound may pass first on a busy
   // machine, and the replacement watch then tells of the end).
   ASSERT_FALSE(watcher_->initialize());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("watch") == 1; }));
   cluster_.jobAction(jobId, "release");
   ASSERT_TRUE(cluster_.waitForPhase(jobId, "Succeeded"));
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return status(job) == Job::Status::Finished; }));
   // The list that finishes the job comes before the replacement watch is asked for.
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return watchRequests() >= 2; }));

   std::vector<std::string> queries;
   for (const core::json::Object& request : cluster_.requests("/api/v1/namespaces/quarvel/pods"))
   {
      const core::json::Value& query = request["query"];
      if (query.isString() && query.getString().find("watch") != std::string::npos)
         queries.push_back(query.getString());
   }
   ASSERT_EQ(2u, queries.size());
   EXPECT_NE(std::string::npos, queries[0].find("timeoutSeconds=1")) << queries[0];
   EXPECT_NE(std::string::npos, queries[1].find("timeoutSeconds=60")) << queries[1];
   EXPECT_TRUE(contains(test::logCapture().take(), "The pod watch has been silent for"));
   // The silent watch was closed when it was given up.
   EXPECT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("watch") == 1; }));
}

TEST_F(WatcherClusterTest, AWatchThatRanItsTimeOutEndsWithoutBackingOff)
{
   // A quiet cluster: no event ever resets the count, and every watch ends at its time-out.
   watcher_->setWatchTimeout([] { return boost::posix_time::seconds(1); });
   ASSERT_FALSE(watcher_->initialize());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return retryCounts().size() >= 2; }));
   const std::vector<uint32_t> counts = retryCounts();
   EXPECT_EQ((std::vector<uint32_t>{0, 0}), std::vector<uint32_t>(counts.begin(), counts.begin() + 2));
   // Routine: nothing for the system log's warnings and errors.
   EXPECT_EQ(std::vector<std::string>(), problems(test::logCapture().takeEntries()));
}

TEST(KubernetesJobStatusWatcherTimeout, DrawnFromFiveToTenMinutes)
{
   std::set<long> seen;
   for (int i = 0; i < 200; ++i)
   {
      const long seconds = KubernetesJobStatusWatcher::defaultWatchTimeout().total_seconds();
      EXPECT_LE(300, seconds);
      EXPECT_GE(600, seconds);
      seen.insert(seconds);
   }
   EXPECT_LT(20u, seen.size());
}

TEST_F(WatcherClusterTest, JobsThatLostTheirPodsWhileNoWatchRanAreReportedEnded)
{
   // A running job whose pod was deleted (the Job controller replaced it: the job runs on in the
   // new pod), a job not started whose Job is gone, and one not started that still waits for its
   // image.
   std::string running = cluster_.createJob(R"({"hold": "running"})");
   std::string waiting = cluster_.createJob(R"({"hold": "pending"})");
   ASSERT_TRUE(cluster_.waitForPhase(running, "Running"));
   ASSERT_TRUE(cluster_.waitForPhase(waiting, "Pending"));
   JobPtr lostPod = knownJob(running, Job::Status::Running);
   JobPtr lostJob = knownJob("4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d3d3d");
   JobPtr stillWaiting = knownJob(waiting);
   const std::string pod = cluster_.firstPodName(running);
   cluster_.api("DELETE", "/api/v1/namespaces/quarvel/pods/" + pod + "?gracePeriodSeconds=0");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      const std::string name = cluster_.firstPodName(running);
      return !name.empty() && name != pod && cluster_.podPhase(running) == "Running";
   }));

   ASSERT_FALSE(watcher_->initialize());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return status(lostJob) == Job::Status::Killed; }));
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("watch") == 1; }));
   EXPECT_EQ(Job::Status::Running, status(lostPod));
   EXPECT_EQ(Job::Status::Pending, status(stillWaiting));
}

// A plugin started while the pod that replaced a force-deleted one waits for a node: the old pod
// is gone, the Job counts the new one as active. The job ran, and runs on in the new pod: it reads
// "Running" (as it does in a plugin that ran through), never "Pending", and when the new pod begins
// to run the program reruns there, so that it gets the job's standard input again. The Job's
// status counts both pods as active and dates neither: what tells them apart is the record of the
// run that the plugin which saw the first pod run wrote into the Job.
TEST_F(WatcherClusterTest, AJobWhoseReplacementWaitsForANodeAtAStartStaysRunning)
{
   const std::string id = cluster_.createJob(R"({"hold": "running"})");
   ASSERT_TRUE(cluster_.waitForPhase(id, "Running"));
   const std::string jobPath = "/apis/batch/v1/namespaces/quarvel/jobs/" + id;
   ASSERT_EQ(200, cluster_.api("PATCH", jobPath, core::json::write(jobRanPatch()), "application/merge-patch+json")
                     .status);
   ASSERT_EQ(200, cluster_.control("PUT", "/jobs/" + id + "/script", R"({"hold": "running", "bindDelay": "hold"})")
                     .status);
   const std::string pod = cluster_.firstPodName(id);
   cluster_.api("DELETE", "/api/v1/namespaces/quarvel/pods/" + pod + "?gracePeriodSeconds=0");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      const std::string name = cluster_.firstPodName(id);
      return !name.empty() && name != pod && cluster_.podPhase(id) == "Pending";
   }));

   // As the plugin reads the job from its Job at a start.
   core::json::Value jobObject;
   ASSERT_TRUE(core::json::parse(cluster_.api("GET", jobPath).body, &jobObject));
   JobPtr job;
   ASSERT_FALSE(kubernetesJobObjectToJob(jobObject.getObject(), &job));
   watcher_->takeRunRecord(jobObject.getObject(), job.get());
   repository_->insertJob(job);
   std::mutex toldMutex;
   std::vector<std::string> told;
   watcher_->setReplacementHandler([&](const JobPtr&, const std::string& podName) {
      std::lock_guard<std::mutex> lock(toldMutex);
      told.push_back(podName);
   });
   std::vector<std::string> seen;
   auto subscription = notifier_->subscribeToJob(id, [&](JobPtr j) {
      std::lock_guard<std::mutex> lock(toldMutex);
      seen.push_back(j->status);
   });
   ASSERT_FALSE(watcher_->initialize());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("watch") == 1; }));
   EXPECT_EQ(Job::Status::Running, status(job));

   cluster_.jobAction(id, "bind");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.podPhase(id) == "Running"; }));
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      std::lock_guard<std::mutex> lock(toldMutex);
      return !told.empty();
   })) << "the replacement's run was never told";
   EXPECT_EQ(Job::Status::Running, status(job));
   {
      std::lock_guard<std::mutex> lock(toldMutex);
      EXPECT_EQ(std::vector<std::string>{cluster_.firstPodName(id)}, told);
      for (const std::string& s : seen)
         EXPECT_NE(Job::Status::Pending, s);
   }
   // The Job had its record: none is written again.
   std::size_t patches = 0;
   for (const core::json::Object& request : cluster_.requests(jobPath))
      patches += request["method"].isString() && request["method"].getString() == "PATCH";
   EXPECT_EQ(1u, patches);
}

// The first sight of a pod of the job running is recorded in its Job, once: not again for later
// events of the pod, a list after a gap of the watch, a suspension that rewrites the Job's
// annotations beside it, nor a pod that replaces it. A job that has not run has no record.
TEST_F(WatcherClusterTest, TheRunOfAJobIsRecordedInItsJobOnce)
{
   const std::string id = cluster_.createJob(R"({"hold": "running"})");
   const std::string waiting = cluster_.createJob(R"({"hold": "pending"})");
   ASSERT_TRUE(cluster_.waitForPhase(waiting, "Pending"));
   JobPtr job = knownJob(id);
   knownJob(waiting);
   const std::string jobPath = "/apis/batch/v1/namespaces/quarvel/jobs/" + id;
   auto jobObject = [&](const std::string& path) {
      core::json::Value value;
      EXPECT_TRUE(core::json::parse(cluster_.api("GET", path).body, &value));
      return value.isObject() ? value.getObject() : core::json::Object();
   };
   auto patches = [&] {
      std::size_t count = 0;
      for (const core::json::Object& request : cluster_.requests("/apis/batch/v1/namespaces/quarvel/jobs/"))
         count += request["method"].isString() && request["method"].getString() == "PATCH";
      return count;
   };

   ASSERT_FALSE(watcher_->initialize());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return hasJobRun(jobObject(jobPath)); }));
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return status(job) == Job::Status::Running; }));

   // Another record beside it (as a suspension writes one) keeps it.
   ASSERT_EQ(200, cluster_.api("PATCH", jobPath,
                               core::json::write(jobSuspensionPatch(boost::posix_time::time_from_string("2026-12-15 11:00:00"))),
                               "application/merge-patch+json")
                     .status);
   ASSERT_EQ(200, cluster_.api("PATCH", jobPath, core::json::write(jobSuspensionPatch(boost::none)),
                               "application/merge-patch+json")
                     .status);
   EXPECT_TRUE(hasJobRun(jobObject(jobPath)));

   // A gap of the watch lists the running pod again; the pod is replaced and its replacement runs.
   cluster_.addStreamFault(R"({"stream": "watch", "action": "drop"})");
   ASSERT_TRUE(SimClusterProcess::waitFor(
      [&] { return watcher_->currentGeneration() >= 2 && cluster_.openStreams("watch") == 1; }));
   const std::string pod = cluster_.firstPodName(id);
   cluster_.api("DELETE", "/api/v1/namespaces/quarvel/pods/" + pod + "?gracePeriodSeconds=0");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      const std::string name = cluster_.firstPodName(id);
      return !name.empty() && name != pod && cluster_.podPhase(id) == "Running";
   }));
   cluster_.jobAction(id, "finish", R"({"exitCode": 0})");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return status(job) == Job::Status::Finished; }));

   // One record of the run (and the two of the test), none for the job that has not run.
   EXPECT_EQ(3u, patches());
   EXPECT_FALSE(hasJobRun(jobObject("/apis/batch/v1/namespaces/quarvel/jobs/" + waiting)));
   EXPECT_FALSE(contains(test::logCapture().take(), "Could not record"));
}

// A record of the run that the cluster refuses is logged, and is not tried again for the job's
// later events: the job itself goes on as before.
TEST_F(WatcherClusterTest, ARecordOfTheRunThatFailsIsLoggedAndChangesNothingElse)
{
   cluster_.addFault(R"({"path": "/apis/batch/v1/namespaces/quarvel/jobs/", "method": "PATCH",
                         "action": "status", "status": 500, "count": 1})");
   const std::string id = cluster_.createJob(R"({"hold": "running"})");
   JobPtr job = knownJob(id);
   ASSERT_FALSE(watcher_->initialize());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return status(job) == Job::Status::Running; }));
   ASSERT_TRUE(SimClusterProcess::waitFor([&] {
      return contains(test::logCapture().take(), "Could not record in its Job that job " + id + " has run");
   }));

   // A list after a gap of the watch shows the running pod again.
   cluster_.addStreamFault(R"({"stream": "watch", "action": "drop"})");
   ASSERT_TRUE(SimClusterProcess::waitFor(
      [&] { return watcher_->currentGeneration() >= 2 && cluster_.openStreams("watch") == 1; }));
   cluster_.jobAction(id, "finish", R"({"exitCode": 0})");
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return status(job) == Job::Status::Finished; }));
   std::size_t patches = 0;
   for (const core::json::Object& request : cluster_.requests("/apis/batch/v1/namespaces/quarvel/jobs/" + id))
      patches += request["method"].isString() && request["method"].getString() == "PATCH";
   EXPECT_EQ(1u, patches);
}

// The watcher with its debug entries, as enable-debug-logging has them: switched on before the
// event loop runs anything of the test and off once it has stopped.
class WatcherDebugLogTest : public WatcherClusterTest
{
protected:
   void SetUp() override
   {
      util::enableDebugLogging(true);
      WatcherClusterTest::SetUp();
   }

   void TearDown() override
   {
      WatcherClusterTest::TearDown();
      util::enableDebugLogging(false);
   }
};

TEST_F(WatcherDebugLogTest, AWatchCutEarlyIsAnErrorAndOneThatRanItsTimeOutGoesToTheDebugLog)
{
   // The first watch is ended by the server as soon as it opens, the second runs its time-out.
   // The count is the watcher's to keep: the watches go on restarting until the watcher is
   // released, after the test's body has returned.
   auto watches = std::make_shared<std::atomic<int>>(0);
   watcher_->setWatchTimeout([watches] {
      return ++*watches == 1 ? boost::posix_time::seconds(60) : boost::posix_time::seconds(1);
   });
   cluster_.addStreamFault(R"({"stream": "watch", "action": "drop", "next": true})");
   ASSERT_FALSE(watcher_->initialize());
   ASSERT_TRUE(SimClusterProcess::waitFor([&] { return retryCounts().size() >= 2; }));

   std::vector<test::CapturingLogWriter::Entry> entries = test::logCapture().takeEntries();
   const std::vector<std::string> failures = problems(entries);
   ASSERT_EQ(1u, failures.size()) << tests::joined(failures);
   EXPECT_NE(std::string::npos, failures[0].find("watchPods: connection closed")) << failures[0];
   bool routineEnd = false;
   for (const auto& entry : entries)
   {
      routineEnd |= entry.first == core::system::DebugLevel &&
                    entry.second.find("The pod watch ended at its time-out") != std::string::npos;
   }
   EXPECT_TRUE(routineEnd);
}

TEST_F(WatcherClusterTest, AJobWhoseSubmissionIsAnsweredLateEndsAsItsJobTellsAfterAWatchGap)
{
   // A job runs, ends well and loses its pod to the garbage collector while no watch runs: the
   // list after the gap shows no pod and the Job tells the end. A job whose submission is still
   // being answered has it told with the rest when it is released. The Job's end may be dated
   // before what the pod said last, as a control plane's clock behind the node's dates it: the
   // end still ends the job.
   struct Case
   {
      const char* name;
      bool held;
      bool endDatedEarly;
   };
   const Case cases[] = {
      {"held, the end dated by the cluster", true, false},
      {"held, the end dated before the pod ran", true, true},
      {"told at once, the end dated before the pod ran", false, true},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // A watcher of its own, once the one before has let its watch go.
      ASSERT_EQ(200, cluster_.control("DELETE", "/faults").status);
      watcher_.reset();
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("watch") == 0; }));
      watcher_ = boost::make_shared<KubernetesJobStatusWatcher>(repository_, api_, notifier_);
      watcher_->setRetryDelay([](uint32_t retryCount) {
         return KubernetesJobStatusWatcher::defaultRetryDelay(retryCount) / 1000;
      });
      cluster_.control("DELETE", "/requests");

      std::string jobId = cluster_.createJob(R"({"hold": "running", "gcSeconds": 0})");
      ASSERT_TRUE(cluster_.waitForPhase(jobId, "Running"));
      JobPtr job = knownJob(jobId, c.held ? "" : Job::Status::Pending);
      if (c.held)
         watcher_->holdJob(jobId);
      std::mutex toldMutex;
      std::vector<std::string> told;
      auto subscription = notifier_->subscribeToJob(jobId, [&](JobPtr changed) {
         std::string status;
         {
            auto jobLock = changed->lock();
            status = changed->status;
         }
         std::lock_guard<std::mutex> lock(toldMutex);
         told.push_back(status);
      });

      // Every watch is refused: each restart lists the pods again.
      cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods", "match": "exact", "method": "GET",
                            "query": "watch", "action": "status", "status": 500, "count": 1000000})");
      ASSERT_FALSE(watcher_->initialize());
      // A watch is asked for once the list that shows the pod running has been handled. The next
      // list is held until the pod has ended and gone, so that no list shows its end.
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return watchRequests() >= 1; }));
      cluster_.addFault(R"({"path": "/api/v1/namespaces/quarvel/pods", "match": "exact", "method": "GET",
                            "action": "hold"})");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] {
         return cluster_.control("GET", "/faults/held").body.find("\"held\": 1") != std::string::npos;
      }));
      cluster_.jobAction(jobId, "release");
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.firstPodName(jobId).empty(); }));
      if (c.endDatedEarly)
      {
         const std::string early = "2000-01-01T00:00:00Z";
         const std::string patch = R"({"status": {"completionTime": ")" + early +
                                   R"(", "conditions": [{"type": "Complete", "status": "True",
                                   "lastTransitionTime": ")" + early + R"("}]}})";
         ASSERT_EQ(200, cluster_
                           .api("PATCH", "/apis/batch/v1/namespaces/quarvel/jobs/" + jobId + "/status", patch,
                                "application/merge-patch+json")
                           .status);
      }
      ASSERT_EQ(200, cluster_.control("DELETE", "/faults").status);
      ASSERT_TRUE(SimClusterProcess::waitFor([&] { return cluster_.openStreams("watch") == 1; }));

      if (c.held)
      {
         {
            std::lock_guard<std::mutex> lock(toldMutex);
            EXPECT_EQ(std::vector<std::string>(), told);
         }
         auto lock = job->lock();
         watcher_->releaseJob(lock, job);
      }
      {
         auto lock = job->lock();
         EXPECT_EQ(Job::Status::Finished, job->status);
         EXPECT_EQ(0, job->exitCode);
      }
      std::lock_guard<std::mutex> lock(toldMutex);
      EXPECT_EQ((std::vector<std::string>{"Running", "Finished"}), told);
   }
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
