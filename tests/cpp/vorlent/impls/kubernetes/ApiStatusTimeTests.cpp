// The times with which the back end stamps the statuses that it sets itself, played against the
// real notifier and the pod's own times, which have whole seconds.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <vorlent/impls/Job.hpp>
#include <vorlent/impls/JobStatusNotifier.hpp>
#include <vorlent/impls/kubernetes/Api.hpp>
#include <vorlent/impls/kubernetes/KubernetesJobStatusWatcher.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// One step: a pod event (status at a whole-second time) or a change the plugin makes at "now".
struct StampStep
{
   // true for a change the plugin makes itself, stamped by Api::stampOwnStatus; false for a pod
   // event, whose time goes through podStatusTime.
   bool own;
   const char* status;
   const char* time;
};

StampStep podEvent(const char* status, const char* time)
{
   return StampStep{false, status, time};
}

StampStep ownChange(const char* status, const char* now)
{
   return StampStep{true, status, now};
}

// Plays the steps on one job through a real notifier and returns its final status. Each step's
// time is first replaced by the stamp for its kind. The job's lock is held for the whole run
// because updateJobStatus is given it.
std::string playStamps(const std::vector<StampStep>& steps)
{
   boost::shared_ptr<JobStatusNotifier> notifier = boost::make_shared<JobStatusNotifier>();
   JobPtr job = boost::make_shared<Job>();
   job->id = "job";
   boost::unique_lock<boost::mutex> lock = job->lock();
   for (const StampStep& step : steps)
   {
      ptime time = time_from_string(step.time);
      // Whichever function applies, its result, not the raw time, is what the notifier compares
      // with the job's last update.
      if (step.own)
         time = Api::stampOwnStatus(*job, step.status, time);
      else
         time = KubernetesJobStatusWatcher::podStatusTime(*job, step.status, time);
      notifier->updateJobStatus(lock, job, step.status, false, time);
   }
   return job->status;
}

TEST(ApiStatusTime, OwnChangesAndPodEventsOfTheSameSecond)
{
   struct Case
   {
      const char* name;
      std::vector<StampStep> steps;
      const char* expected;
   };
   // Each case lists the steps in the order they are applied and the status the job must end with.
   // Sub-second times are the plugin's clock, and whole-second times are the pod's.
   const Case cases[] = {
      {"pod runs within the second of the submission",
       {ownChange("Pending", "2026-01-01 10:00:00.400"), podEvent("Running", "2026-01-01 10:00:00")},
       "Running"},
      {"pod ends within the second of the submission",
       {ownChange("Pending", "2026-01-01 10:00:00.400"), podEvent("Finished", "2026-01-01 10:00:00")},
       "Finished"},
      {"pod ends within the second of the resume",
       {podEvent("Running", "2026-01-01 10:00:01"), ownChange("Suspended", "2026-01-01 10:00:02.500"),
        ownChange("Running", "2026-01-01 10:00:03.200"), podEvent("Finished", "2026-01-01 10:00:03")},
       "Finished"},
      {"started, suspended, resumed and ended within one second",
       {podEvent("Running", "2026-01-01 10:00:01"), ownChange("Suspended", "2026-01-01 10:00:01.300"),
        ownChange("Running", "2026-01-01 10:00:01.600"), podEvent("Finished", "2026-01-01 10:00:01")},
       "Finished"},
      {"pod ends within the second of the suspension",
       {podEvent("Running", "2026-01-01 10:00:01"), ownChange("Suspended", "2026-01-01 10:00:02.200"),
        podEvent("Finished", "2026-01-01 10:00:02")},
       "Finished"},
      {"the running report sent again does not undo a suspension",
       {podEvent("Running", "2026-01-01 10:00:01"), ownChange("Suspended", "2026-01-01 10:00:02.500"),
        podEvent("Running", "2026-01-01 10:00:01")},
       "Suspended"},
      {"not even when the suspension came within the second of that report",
       {podEvent("Running", "2026-01-01 10:00:01"), ownChange("Suspended", "2026-01-01 10:00:01.900"),
        podEvent("Running", "2026-01-01 10:00:01")},
       "Suspended"},
      {"a running report after the resume keeps the job running",
       {podEvent("Running", "2026-01-01 10:00:01"), ownChange("Suspended", "2026-01-01 10:00:01.900"),
        ownChange("Running", "2026-01-01 10:00:02.100"), podEvent("Running", "2026-01-01 10:00:01")},
       "Running"},
      {"a running report of the suspension's own second, not yet applied, does not undo it",
       {podEvent("Running", "2026-01-01 10:00:01"), ownChange("Suspended", "2026-01-01 10:00:02.500"),
        podEvent("Running", "2026-01-01 10:00:02")},
       "Suspended"},
      {"pod ends within the second of a suspension that followed a report of that second",
       {podEvent("Running", "2026-01-01 10:00:02"), ownChange("Suspended", "2026-01-01 10:00:02.500"),
        podEvent("Finished", "2026-01-01 10:00:02")},
       "Finished"},
      {"an old end does not replace a kill",
       {podEvent("Running", "2026-01-01 10:00:01"), podEvent("Killed", "2026-01-01 10:00:03.250"),
        podEvent("Finished", "2026-01-01 10:00:02")},
       "Killed"},
      {"a suspension is never dropped, even behind the pod's clock",
       {podEvent("Running", "2026-01-01 10:00:05"), ownChange("Suspended", "2026-01-01 10:00:03.000")},
       "Suspended"},
      {"a resume is never dropped, even right behind a suspension",
       {podEvent("Running", "2026-01-01 10:00:05"), ownChange("Suspended", "2026-01-01 10:00:05.100"),
        ownChange("Running", "2026-01-01 10:00:04.000")},
       "Running"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, playStamps(c.steps)) << c.name;
}

TEST(ApiStatusTime, StampsHaveWholeSecondsUnlessTheyMustFollowTheLastUpdate)
{
   Job job;
   // With no last update, the stamp is cut to the whole second: 10:00:00.999 becomes 10:00:00.
   EXPECT_EQ(time_from_string("2026-01-01 10:00:00"),
             Api::stampOwnStatus(job, Job::Status::Pending, time_from_string("2026-01-01 10:00:00.999")));

   job.lastUpdateTime = time_from_string("2026-01-01 10:00:00");
   // With the last update at 10:00:00, a suspension at 10:00:00.700 would be cut to 10:00:00,
   // which does not follow it, so the stamp is 10:00:00.000001. At 10:00:01.700 the stamp is
   // 10:00:01.000001.
   EXPECT_EQ(time_from_string("2026-01-01 10:00:00.000001"),
             Api::stampOwnStatus(job, Job::Status::Suspended, time_from_string("2026-01-01 10:00:00.700")));
   EXPECT_EQ(time_from_string("2026-01-01 10:00:01.000001"),
             Api::stampOwnStatus(job, Job::Status::Suspended, time_from_string("2026-01-01 10:00:01.700")));

   // Here the last update is 1 microsecond past 10:00:00. A running change at 10:00:00.900 is
   // stamped 10:00:00, and the call also sets job.lastUpdateTime back to 10:00:00.
   job.lastUpdateTime = time_from_string("2026-01-01 10:00:00.000001");
   EXPECT_EQ(time_from_string("2026-01-01 10:00:00"),
             Api::stampOwnStatus(job, Job::Status::Running, time_from_string("2026-01-01 10:00:00.900")));
   EXPECT_EQ(time_from_string("2026-01-01 10:00:00"), job.lastUpdateTime);
}

TEST(ApiPrune, WhichJobsAreDue)
{
   const ptime now = time_from_string("2026-01-01 12:00:00");
   const boost::posix_time::time_duration expiry = boost::posix_time::hours(1);
   struct Case
   {
      const char* status;
      const char* lastUpdate;
      const char* submitted;
      bool expired;
   };
   // Jobs that are finished, killed, pending or failed become due once their last update is more
   // than the expiry before now; exactly the expiry is not enough. Suspended and running jobs are
   // never due.
   const Case cases[] = {
      {"Finished", "2026-01-01 10:59:59", "", true},
      {"Finished", "2026-01-01 11:00:00", "", false},  // exactly the expiry: not yet
      {"Finished", "2026-01-01 11:30:00", "", false},
      {"Killed", "2026-01-01 09:00:00", "", true},
      {"Pending", "2026-01-01 09:00:00", "", true},
      {"Suspended", "2025-01-01 09:00:00", "", false}, // its program is alive, only stopped
      {"Failed", "2026-01-01 09:00:00", "", true},
      {"Running", "2025-01-01 09:00:00", "", false},   // never while running
      // Never updated: its age counts from the submission.
      {"Pending", "", "2026-01-01 09:00:00", true},
      {"Pending", "", "2026-01-01 11:30:00", false},
      {"Pending", "", "", false},
      // Its submission is still being answered: it is no one's job to prune yet.
      {"", "", "2026-01-01 09:00:00", false},
      // The last update wins over the submission.
      {"Finished", "2026-01-01 11:30:00", "2026-01-01 09:00:00", false},
   };
   for (const Case& c : cases)
   {
      Job job;
      job.status = c.status;
      // An empty string leaves that time unset on the job.
      if (*c.lastUpdate)
         job.lastUpdateTime = time_from_string(c.lastUpdate);
      if (*c.submitted)
         job.submissionTime = time_from_string(c.submitted);
      EXPECT_EQ(c.expired, Api::jobIsExpired(job, now, expiry)) << c.status << " " << c.lastUpdate << " "
                                                                << c.submitted;
   }

   // With an expiry of 0, everything before the current second is due.
   Job job;
   job.status = Job::Status::Finished;
   job.lastUpdateTime = time_from_string("2026-01-01 11:59:59");
   // With expiry 0, a last update one second before now is due, and one at now itself is not.
   EXPECT_TRUE(Api::jobIsExpired(job, now, boost::posix_time::hours(0)));
   job.lastUpdateTime = now;
   EXPECT_FALSE(Api::jobIsExpired(job, now, boost::posix_time::hours(0)));
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
