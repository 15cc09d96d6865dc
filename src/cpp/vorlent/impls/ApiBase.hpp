#ifndef VORLENT_IMPLS_API_BASE_HPP
#define VORLENT_IMPLS_API_BASE_HPP

// The base class of every back end: it registers one handler per request type with the framework
// communicator, does what every back end answers alike (finding a job for a user, the checks of a
// submitted job, job-state queries, status subscriptions, the output and resource stream tables),
// hands out response ids, and leaves the cluster work to the virtual operations below.
//
// Lock order (no handler holds a lock of its own across these):
//   the resource-stream table lock or the job status stream's lock,
//   then a job's lock, then the output-stream table lock,
//   then the notifier's mutex or a stream's own mutex,
//   then the communicator's mutex (responses are sent while any of these is held).

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>
#include <vorlent/impls/IFrameworkCommunicator.hpp>
#include <vorlent/impls/Job.hpp>
#include <vorlent/impls/JobRepository.hpp>
#include <vorlent/impls/JobStatusNotifier.hpp>
#include <vorlent/impls/JobStatusStream.hpp>
#include <vorlent/impls/OutputStream.hpp>
#include <vorlent/impls/ResourceUtilizationStream.hpp>
#include <vorlent/plugins/PluginRequest.hpp>
#include <vorlent/plugins/PluginResponse.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

class ApiBase : public boost::enable_shared_from_this<ApiBase>
{
public:
   explicit ApiBase(boost::shared_ptr<IFrameworkCommunicator> communicator);
   virtual ~ApiBase() = default;

   ApiBase(const ApiBase&) = delete;
   ApiBase& operator=(const ApiBase&) = delete;

   // Registers the eight request handlers and creates the notifier, the repository and the job
   // status stream. The object must already be owned by a shared pointer. An override calls this
   // first and returns its error, then does its own start-up.
   virtual core::Error init();

   virtual void handleGetClusterInfo(boost::shared_ptr<plugins::ClusterInfoRequest> request);
   virtual void handleSubmitJob(boost::shared_ptr<plugins::SubmitJobRequest> request);
   virtual void handleGetJobState(boost::shared_ptr<plugins::JobStateRequest> request);
   virtual void handleGetJobStatus(boost::shared_ptr<plugins::JobStatusRequest> request);
   virtual void handleControlJob(boost::shared_ptr<plugins::JobControlRequest> request);
   virtual void handleGetJobOutput(boost::shared_ptr<plugins::JobOutputRequest> request);
   virtual void handleGetJobResourceUtilization(boost::shared_ptr<plugins::JobResourceUtilizationRequest> request);
   virtual void handleGetJobNetwork(boost::shared_ptr<plugins::JobNetworkRequest> request);

protected:
   // The notifier that the whole back end shares; called once, by init.
   virtual boost::shared_ptr<JobStatusNotifier> createJobStatusNotifier() = 0;

   // The empty job table; called once, by init.
   virtual boost::shared_ptr<JobRepository> createJobRepository() = 0;

   // Answers with a ClusterInfoResponse.
   virtual void getClusterInfo(uint64_t requestId);

   // The job has been read, its user settled (never empty, never "*") and the fields that the
   // plugin owns (status, lastUpdateTime, pid, exitCode, host) cleared. Submits it; on success
   // inserts it into jobRepository_ and answers with a JobStateResponse, else with an ErrorResponse.
   virtual void submitJob(uint64_t requestId, JobPtr job);

   // A shared stream for the job, built with requestId, the communicator's event loop and
   // onResourceDataCallback bound to (weak this, requestId, job id); or an empty pointer, in which
   // case the back end has answered the request itself. Called with the resource-stream table lock
   // held; may take the job's lock.
   virtual boost::shared_ptr<ResourceUtilizationStream> createJobResourceUtilizationStream(uint64_t requestId,
                                                                                           const JobPtr& job);

   // A new output stream whose functions are onOutputDataCallback and onOutputErrorCallback bound to
   // (weak this, requestId, job id); or an empty pointer, in which case the back end has answered
   // the request itself. Called with no lock held.
   virtual boost::shared_ptr<OutputStream> createJobOutputStream(uint64_t requestId, int outputType, const JobPtr& job);

   // The job exists and the user may see it; operation is sent as received.
   virtual void controlJob(uint64_t requestId, int operation, const JobPtr& job);

   // The job exists and the user may see it; answers with a JobNetworkResponse.
   virtual void getJobNetwork(uint64_t requestId, const JobPtr& job);

   // One atomic increment of the response counter; the first id is 1.
   uint64_t nextResponseId();

   // Code 6, "The job is not currently running".
   void sendJobNotRunningError(uint64_t requestId);

   static void onOutputDataCallback(boost::weak_ptr<ApiBase> base,
                                    uint64_t requestId,
                                    const std::string& jobId,
                                    core::json::Object& output,
                                    bool complete);
   static void onOutputErrorCallback(boost::weak_ptr<ApiBase> base, uint64_t requestId, const std::string& jobId);
   static void onResourceDataCallback(const boost::weak_ptr<ApiBase>& base,
                                      uint64_t requestId,
                                      const std::string& jobId,
                                      const std::vector<plugins::StreamSequence>& sequences,
                                      core::json::Object& metrics,
                                      bool complete);

   boost::shared_ptr<JobStatusNotifier> jobStatusNotifier_;

private:
   boost::shared_ptr<JobStatusStream> jobStatusStream_;

protected:
   boost::shared_ptr<JobRepository> jobRepository_;
   boost::shared_ptr<IFrameworkCommunicator> communicator_;
   std::atomic<uint64_t> responseId_;

private:
   typedef boost::unique_lock<boost::shared_mutex> TableLock;

   bool getJob(uint64_t requestId, const std::string& jobId, const std::string& user, JobPtr* job);
   void startJobStatusStream(uint64_t requestId, const std::string& user, const std::string& jobId);
   void cancelJobStatusStream(uint64_t requestId, const std::string& user, const std::string& jobId);
   void onJobStatusData(const std::vector<plugins::StreamSequence>& sequences, core::json::Object& status);
   static void onJobStatusDataCallback(const boost::weak_ptr<ApiBase>& base,
                                       const std::vector<plugins::StreamSequence>& sequences,
                                       core::json::Object& status);

   void onOutputStatus(uint64_t requestId, const std::string& jobId, const boost::shared_ptr<bool>& started, JobPtr job);
   void onOutputData(uint64_t requestId, const std::string& jobId, core::json::Object& output, bool complete);
   void onOutputError(uint64_t requestId, const std::string& jobId);
   void onResourceData(uint64_t requestId,
                       const std::string& jobId,
                       const std::vector<plugins::StreamSequence>& sequences,
                       core::json::Object& metrics,
                       bool complete);
   void sendJobOutputNotFoundError(uint64_t requestId);
   static std::string getStreamKey(uint64_t requestId, const std::string& jobId);

   void cancelOutputStream(uint64_t requestId, const std::string& jobId, const std::string& user);
   void cancelResourceStream(uint64_t requestId, const std::string& jobId, const std::string& user);

   // Removes requestId from the stream under key (unless complete) and erases the stream when it
   // has no request left or has completed. lock must hold the table's lock exclusively. True when
   // the stream left the table.
   template <typename StreamType>
   bool cancelStream(uint64_t requestId,
                     const std::string& jobId,
                     const std::string& key,
                     const TableLock& lock,
                     std::map<std::string, boost::shared_ptr<StreamType>>& table,
                     bool complete);

   template <typename StreamType>
   void logStreamFree(const std::string& jobId);

   std::map<std::string, boost::shared_ptr<OutputStream>> outputStreams_;
   std::map<std::string, boost::shared_ptr<JobStatusNotifier::Subscription>> outputSubscriptions_;
   // The user who opened each output stream, so that only they (or "*") can cancel it.
   std::map<std::string, std::string> outputStreamUsers_;
   boost::shared_mutex outputStreamsMutex_;

   std::map<std::string, boost::shared_ptr<ResourceUtilizationStream>> resourceStreams_;
   // Per job id, the user of every request attached to its resource stream.
   std::map<std::string, std::map<uint64_t, std::string>> resourceRequestUsers_;
   boost::shared_mutex resourceStreamsMutex_;
};

} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
