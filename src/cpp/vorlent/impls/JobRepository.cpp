/*
 * Keeps jobs in a map by id behind a shared mutex. Insertion and removal take the mutex
 * exclusively, lookups share it, and each lookup filters through authUserForJob.
 */
#include <vorlent/impls/JobRepository.hpp>

#include <boost/thread/lock_types.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

bool JobRepository::insertJob(JobPtr job)
{
   boost::unique_lock<boost::shared_mutex> lock(mutex_);
   // emplace leaves an existing entry in place, so a duplicate id returns false without replacing
   // the stored job.
   return jobs_.emplace(job->id, job).second;
}

void JobRepository::removeJob(JobPtr job)
{
   boost::unique_lock<boost::shared_mutex> lock(mutex_);
   // Erases by id, so whatever job is stored under that id is removed, even if it is a different
   // object.
   jobs_.erase(job->id);
}

JobPtr JobRepository::getJobById(const std::string& id, const std::string& user) const
{
   boost::shared_lock<boost::shared_mutex> lock(mutex_);
   auto it = jobs_.find(id);
   if (it == jobs_.end() || !authUserForJob(user, it->second))
      return JobPtr();
   return it->second;
}

std::vector<JobPtr> JobRepository::jobs(const std::string& user) const
{
   std::vector<JobPtr> result;
   boost::shared_lock<boost::shared_mutex> lock(mutex_);
   // Only "*" is sure to see every job, so only then is the full size reserved.
   if (user == "*")
      result.reserve(jobs_.size());
   for (const auto& entry : jobs_)
   {
      if (authUserForJob(user, entry.second))
         result.push_back(entry.second);
   }
   return result;
}

uint64_t JobRepository::numJobs() const
{
   boost::shared_lock<boost::shared_mutex> lock(mutex_);
   return jobs_.size();
}

bool JobRepository::authUserForJob(const std::string& user, const JobPtr& job) const
{
   // A job's user does not change once it is in the table, so it is read without the job's lock.
   return job && job->userCanAccess(user);
}

} // namespace impls
} // namespace vorlent
} // namespace quarvel
