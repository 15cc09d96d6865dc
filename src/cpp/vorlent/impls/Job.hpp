#ifndef VORLENT_IMPLS_JOB_HPP
#define VORLENT_IMPLS_JOB_HPP

// The one record of a job that the framework, the repository, the notifier and the back end share.
//
// Locking: id, user, tags and submissionTime are set before the job enters the repository and never
// change afterwards, so they may be read without the job's lock. Every other member that more than
// one thread can reach (status above all) is read and written only while lock() is held. The lock
// is not recursive.

#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

#include <vorlent/impls/JobRecords.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

struct Job;
typedef boost::shared_ptr<Job> JobPtr;

struct Job : boost::noncopyable
{
   struct Status
   {
      static constexpr const char* Pending = "Pending";
      static constexpr const char* Running = "Running";
      static constexpr const char* Suspended = "Suspended";
      static constexpr const char* Failed = "Failed";
      static constexpr const char* Finished = "Finished";
      static constexpr const char* Killed = "Killed";

      // "Finished", "Failed" and "Killed": a job in one of them never changes again.
      static bool isTerminal(const std::string& status)
      {
         return status == Finished || status == Failed || status == Killed;
      }
   };

   // The format of the job's times in its JSON form (UTC).
   static constexpr const char* TimeFormat = "%Y-%m-%dT%H:%M:%S%F";

   std::string id;
   std::string cluster;
   std::string name;
   std::string user;
   std::vector<std::string> queues;
   std::string workingDirectory;
   boost::optional<Container> container;
   std::string host;
   std::vector<ExposedPort> exposedPorts;
   std::vector<Mount> mounts;
   std::vector<JobConfig> config;
   std::vector<ResourceLimit> resourceLimits;
   std::string status;
   boost::optional<int> pid;
   boost::optional<int> exitCode;
   std::string command;
   std::string exe;
   std::vector<std::string> args;
   std::string stdin;
   std::vector<std::string> tags;
   std::vector<std::pair<std::string, std::string>> environment;
   std::string stdoutFile;
   std::string stderrFile;
   boost::posix_time::ptime lastUpdateTime;
   boost::posix_time::ptime submissionTime;
   boost::mutex mutex;

   // Takes the job's own lock; blocks until it is free.
   boost::unique_lock<boost::mutex> lock() { return boost::unique_lock<boost::mutex>(mutex); }

   // True when user is "*" or is exactly the job's user.
   bool userCanAccess(const std::string& user) const;

   // True when every requested tag is among the job's tags; no tags match every job.
   bool matchesTags(const std::vector<std::string>& tags) const;

   // The value of the first configuration entry named exactly name; value untouched when none.
   bool getJobConfig(const std::string& name, std::string* value) const;

   // Called with the job's lock held.
   core::json::Object toJson() const;

   // Reads a job; *job is set before anything is read and holds the partial job after a failure.
   static core::Error fromJson(const core::json::Object& object, JobPtr* job);
};

} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
