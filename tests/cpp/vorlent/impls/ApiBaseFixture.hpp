/*
 * Gives ApiBase tests a communicator that keeps the registered handlers by message type and
 * records every response as JSON, plus a back end whose job, output and resource hooks are stubs.
 * dispatch parses a JSON request, finds the handler for its messageType and casts the request to
 * the concrete class that handler takes. The responses can then be read all at once or, through
 * take, only those new since the last read. StubBackEnd keeps the real job repository and status
 * notifier, records what it submits, creates and is asked to do, and has switches that make output
 * starts fail, refuse output or make resource starts fail. Its io pointer must be set before any
 * resource stream is made.
 */
#ifndef TESTS_VORLENT_IMPLS_API_BASE_FIXTURE_HPP
#define TESTS_VORLENT_IMPLS_API_BASE_FIXTURE_HPP

// A recording communicator, a stub back end with controllable streams, and helpers to drive
// ApiBase through its registered handlers with requests written as JSON.

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>

#include <vorlent/impls/ApiBase.hpp>
#include <vorlent/impls/IFrameworkCommunicator.hpp>
#include <vorlent/impls/Util.hpp>
#include <vorlent/plugins/PluginRequest.hpp>
#include <vorlent/plugins/PluginResponse.hpp>

#include "vorlent/TestJson.hpp"

namespace quarvel {
namespace test {

using namespace quarvel::vorlent;
using namespace quarvel::vorlent::impls;

class RecordingCommunicator : public IFrameworkCommunicator
{
public:
   void registerRequestHandler(RequestHandler handler) override
   {
      // The key is the variant's alternative index plus one, so alternative i serves message type
      // i + 1. This only holds while the order of RequestHandler's alternatives matches the types
      // 1 to 8 that dispatch switches on. emplace keeps the first handler for a key, so a later
      // one of the same type is dropped.
      handlers_.emplace(handler.which() + 1, handler);
   }

   void sendResponse(const plugins::PluginResponse& response) override
   {
      // Responses come from the calling threads and, for resource deliveries, from the event loop
      // thread, so the list is guarded.
      boost::lock_guard<boost::mutex> lock(mutex_);
      responses_.push_back(response.toJson());
   }

   // There is no transport: start succeeds at once and stop and waitForExit do nothing, so ApiBase
   // is driven only through dispatch.
   core::Error start() override { return core::Success(); }
   void stop() override {}
   void waitForExit() override {}

   // Parses a request and runs the handler registered for its type on the calling thread.
   void dispatch(const std::string& json)
   {
      boost::shared_ptr<plugins::PluginRequest> request = plugins::PluginRequest::fromJson(object(json));
      // ASSERT in a void function returns from dispatch, so an unreadable request fails the test
      // and reaches no handler.
      ASSERT_TRUE(request && request->isValid()) << json;
      // handlers_ is read without the lock, so every registration has to happen before dispatches
      // run on several threads.
      auto it = handlers_.find(request->messageType());
      ASSERT_NE(it, handlers_.end()) << json;
      switch (request->messageType())
      {
         // Each message type is cast to the request class its handler expects; any type outside 1
         // to 8 fails the test.
         case 1: call<plugins::ClusterInfoRequest>(it->second, request); break;
         case 2: call<plugins::SubmitJobRequest>(it->second, request); break;
         case 3: call<plugins::JobStateRequest>(it->second, request); break;
         case 4: call<plugins::JobStatusRequest>(it->second, request); break;
         case 5: call<plugins::JobControlRequest>(it->second, request); break;
         case 6: call<plugins::JobOutputRequest>(it->second, request); break;
         case 7: call<plugins::JobResourceUtilizationRequest>(it->second, request); break;
         case 8: call<plugins::JobNetworkRequest>(it->second, request); break;
         default: FAIL() << json;
      }
   }

   std::vector<core::json::Object> responses() const
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      return responses_;
   }

   // The responses sent since the last call.
   std::vector<core::json::Object> take()
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      // taken_ marks where the last take stopped. For example, after three responses and a take,
      // taken_ is 3, and two more responses make the next take return elements 3 and 4.
      std::vector<core::json::Object> taken(responses_.begin() + taken_, responses_.end());
      taken_ = responses_.size();
      return taken;
   }

   size_t numHandlers() const { return handlers_.size(); }

private:
   template <typename R>
   static void call(const RequestHandler& handler, const boost::shared_ptr<plugins::PluginRequest>& request)
   {
      // The pointer form of boost::get gives null when the variant holds another alternative, so a
      // mismatched handler fails the test instead of throwing.
      const auto* function = boost::get<boost::function<void(boost::shared_ptr<R>)>>(&handler);
      ASSERT_TRUE(function);
      (*function)(boost::static_pointer_cast<R>(request));
   }

   std::map<int, RequestHandler> handlers_;
   mutable boost::mutex mutex_;
   std::vector<core::json::Object> responses_;
   // Index of the first response that take has not yet returned.
   size_t taken_ = 0;
};

class StubOutputStream : public OutputStream
{
public:
   StubOutputStream(const OutputCallback& onOutput, const ErrorCallback& onError) : OutputStream(onOutput, onError) {}

   core::Error init() override
   {
      ++inits;
      // failInits counts down: with failInits = 1 the first init returns a system error with code
      // 5 and every later init succeeds.
      if (failInits > 0)
      {
         --failInits;
         return core::systemError(5, "cannot follow the output", ERROR_LOCATION);
      }
      return core::Success();
   }
   void endStream() override { ++ends; }
   void cleanup() override { ++cleanups; }
   // Calls the error callback, as a real source would on a failed read.
   void fail() { onError_(); }

   // Atomic, so they can be bumped and read on different threads.
   std::atomic<int> inits{0};
   std::atomic<int> ends{0};
   std::atomic<int> cleanups{0};
   // Copied from the back end's outputInitFailures when the stream is made.
   int failInits = 0;
};

class StubResourceStream : public ResourceUtilizationStream
{
public:
   StubResourceStream(uint64_t requestId, boost::asio::io_context& io, const DataCallback& onData, bool failInit)
      : ResourceUtilizationStream(requestId, io, onData), failInit_(failInit)
   {
   }

   core::Error init() override
   {
      // The failure is fixed at construction by the back end's resourceInitFails.
      return failInit_ ? core::systemError(5, "no metrics", ERROR_LOCATION) : core::Success();
   }
   void cleanup() override { ++cleanups; }

   std::atomic<int> cleanups{0};

private:
   bool failInit_;
};

class StubBackEnd : public ApiBase
{
public:
   explicit StubBackEnd(boost::shared_ptr<IFrameworkCommunicator> communicator) : ApiBase(communicator) {}

   // Puts a job straight into the repository, named "name-" plus its id, running /bin/true. The
   // submission time is left unset when the text is empty; otherwise it must be ISO extended, such
   // as "2020-01-01T10:00:00", or from_iso_extended_string throws.
   JobPtr addJob(const std::string& id,
                 const std::string& user,
                 const std::string& status,
                 const std::string& submissionTime = "",
                 const std::vector<std::string>& tags = {})
   {
      JobPtr job = boost::make_shared<Job>();
      job->id = id;
      job->name = "name-" + id;
      job->user = user;
      job->exe = "/bin/true";
      job->status = status;
      job->tags = tags;
      if (!submissionTime.empty())
         job->submissionTime = boost::posix_time::from_iso_extended_string(submissionTime);
      jobRepository_->insertJob(job);
      return job;
   }

   void setStatus(const JobPtr& job, const char* status)
   {
      // The job's lock is taken here and passed on, so the caller must not already hold it; the
      // change goes through the notifier with the current time.
      boost::unique_lock<boost::mutex> lock = job->lock();
      jobStatusNotifier_->updateJobStatus(lock, job, status, false, boost::posix_time::microsec_clock::universal_time());
   }

   boost::shared_ptr<JobRepository> repository() const { return jobRepository_; }

   // Thread-safe access to the streams made so far.
   boost::shared_ptr<StubOutputStream> outputStreamAt(size_t i)
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      return i < outputStreams.size() ? outputStreams[i] : boost::shared_ptr<StubOutputStream>();
   }
   boost::shared_ptr<StubResourceStream> resourceStreamAt(size_t i)
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      return i < resourceStreams.size() ? resourceStreams[i] : boost::shared_ptr<StubResourceStream>();
   }
   size_t numOutputStreams()
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      return outputStreams.size();
   }
   size_t numResourceStreams()
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      return resourceStreams.size();
   }
   boost::shared_ptr<JobStatusNotifier> notifier() const { return jobStatusNotifier_; }

   std::vector<JobPtr> submitted;
   // Public for the single-threaded tests; concurrent readers use the locked accessors above.
   std::vector<boost::shared_ptr<StubOutputStream>> outputStreams;
   std::vector<boost::shared_ptr<StubResourceStream>> resourceStreams;
   // Control and network calls in order, as "control <id> <operation>" and "network <id>".
   std::vector<std::string> calls;
   int outputInitFailures = 0;
   bool refuseOutput = false;
   bool resourceInitFails = false;
   // Dereferenced when a resource stream is made, so it must point at the event loop first.
   boost::asio::io_context* io = nullptr;
   // Atomic, so concurrent submissions get distinct ids: "submitted-1", "submitted-2", and so on.
   std::atomic<int> submissions{0};

protected:
   // The real notifier and repository are used, so the tests exercise ApiBase's own status, lookup
   // and subscription logic.
   boost::shared_ptr<JobStatusNotifier> createJobStatusNotifier() override
   {
      return boost::make_shared<JobStatusNotifier>();
   }

   boost::shared_ptr<JobRepository> createJobRepository() override { return boost::make_shared<JobRepository>(); }

   void submitJob(uint64_t requestId, JobPtr job) override
   {
      job->id = "submitted-" + std::to_string(++submissions);
      job->submissionTime = boost::posix_time::microsec_clock::universal_time();
      {
         boost::lock_guard<boost::mutex> lock(mutex_);
         submitted.push_back(job);
      }
      // The lock lives to the end of the method, so the Pending status, the insertion and the
      // JobStateResponse with the job's JSON all happen while the job is locked.
      boost::unique_lock<boost::mutex> lock = job->lock();
      jobStatusNotifier_->updateJobStatus(lock, job, Job::Status::Pending, false, job->submissionTime);
      jobRepository_->insertJob(job);
      communicator_->sendResponse(plugins::JobStateResponse(requestId, nextResponseId(), job->toJson()));
   }

   boost::shared_ptr<OutputStream> createJobOutputStream(uint64_t requestId, int, const JobPtr& job) override
   {
      // Answers with error 8 on its own and gives no stream.
      if (refuseOutput)
      {
         communicator_->sendResponse(plugins::ErrorResponse(requestId, nextResponseId(), 8, "refused"));
         return boost::shared_ptr<OutputStream>();
      }
      // The callbacks hold only a weak pointer, so a stream does not keep the back end alive.
      // shared_from_this also requires the back end to be owned by a shared_ptr.
      boost::weak_ptr<ApiBase> weakThis = shared_from_this();
      const std::string jobId = job->id;
      auto stream = boost::make_shared<StubOutputStream>(
         [weakThis, requestId, jobId](core::json::Object& output, bool complete) {
            onOutputDataCallback(weakThis, requestId, jobId, output, complete);
         },
         [weakThis, requestId, jobId] { onOutputErrorCallback(weakThis, requestId, jobId); });
      // With outputInitFailures = 1, every stream made while it is 1 fails its first init and
      // succeeds at its second.
      stream->failInits = outputInitFailures;
      boost::lock_guard<boost::mutex> lock(mutex_);
      outputStreams.push_back(stream);
      return stream;
   }

   boost::shared_ptr<ResourceUtilizationStream> createJobResourceUtilizationStream(uint64_t requestId,
                                                                                   const JobPtr& job) override
   {
      {
         // The status is read under the job's lock, and the inner scope releases the lock before
         // the stream is built.
         boost::unique_lock<boost::mutex> lock = job->lock();
         if (job->status != Job::Status::Running)
         {
            sendJobNotRunningError(requestId);
            return boost::shared_ptr<ResourceUtilizationStream>();
         }
      }
      boost::weak_ptr<ApiBase> weakThis = shared_from_this();
      const std::string jobId = job->id;
      // A null io would be dereferenced here.
      auto stream = boost::make_shared<StubResourceStream>(
         requestId, *io,
         [weakThis, requestId, jobId](const std::vector<plugins::StreamSequence>& sequences,
                                      core::json::Object& metrics, bool complete) {
            onResourceDataCallback(weakThis, requestId, jobId, sequences, metrics, complete);
         },
         resourceInitFails);
      boost::lock_guard<boost::mutex> lock(mutex_);
      resourceStreams.push_back(stream);
      return stream;
   }

   void controlJob(uint64_t requestId, int operation, const JobPtr& job) override
   {
      // Appended without the mutex.
      calls.push_back("control " + job->id + " " + std::to_string(operation));
      communicator_->sendResponse(plugins::JobControlResponse(requestId, nextResponseId(), "done", true));
   }

   void getJobNetwork(uint64_t requestId, const JobPtr& job) override
   {
      calls.push_back("network " + job->id);
      // The answer carries the fixed host "host" and an empty list.
      communicator_->sendResponse(plugins::JobNetworkResponse(requestId, nextResponseId(), "host", std::vector<std::string>()));
   }

private:
   // Guards submitted, outputStreams and resourceStreams.
   boost::mutex mutex_;
};

} // namespace test
} // namespace quarvel

#endif
