#ifndef VORLENT_IMPLS_JOB_REPOSITORY_HPP
#define VORLENT_IMPLS_JOB_REPOSITORY_HPP

// The table of every job that the plugin knows, by id, with the per-user access rule applied on
// every lookup. The table's lock is held only inside each operation, which takes no other lock.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

#include <vorlent/impls/Job.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

class JobRepository
{
public:
   JobRepository() = default;
   JobRepository(const JobRepository&) = delete;
   JobRepository& operator=(const JobRepository&) = delete;

   // False, with the table unchanged, when a job with the same id is already present.
   bool insertJob(JobPtr job);

   // An id that is not present changes nothing.
   void removeJob(JobPtr job);

   // The job when it exists and user may see it; otherwise empty.
   JobPtr getJobById(const std::string& id, const std::string& user) const;

   // Every job that user may see, in ascending id order (a snapshot).
   std::vector<JobPtr> jobs(const std::string& user) const;

   uint64_t numJobs() const;

   bool authUserForJob(const std::string& user, const JobPtr& job) const;

private:
   mutable boost::shared_mutex mutex_;
   std::map<std::string, JobPtr> jobs_;
};

} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
