/*
 * PluginRequest.hpp
 *
 * The requests that the framework sends to the plugin. Each is read from the JSON object of one
 * frame; the constructors from fields are the framework's side and write exactly what the parsing
 * side accepts.
 */

#ifndef VORLENT_PLUGINS_PLUGIN_REQUEST_HPP
#define VORLENT_PLUGINS_PLUGIN_REQUEST_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <vorlent/plugins/PluginMessage.hpp>

namespace quarvel {
namespace vorlent {
namespace plugins {

// The job operations, the values of "operation".
struct JobOperation
{
   enum Value
   {
      Suspend = 0,
      Resume = 1,
      Stop = 2,
      Kill = 3
   };

   static const std::map<std::string, int> nameToValue;
};

// The job output types, the values of "outputType".
struct JobOutputType
{
   enum Value
   {
      Stdout = 0,
      Stderr = 1,
      Both = 2
   };

   static const std::map<std::string, int> nameToValue;
};

class PluginRequest : public PluginMessage
{
public:
   // The request type numbers, the values of "messageType" in a request.
   enum Type
   {
      Heartbeat = 0,
      ClusterInfo = 1,
      SubmitJob = 2,
      JobState = 3,
      JobStatus = 4,
      JobControl = 5,
      JobOutput = 6,
      JobResourceUtilization = 7,
      JobNetwork = 8
   };

   // The request of the class named by "messageType", or an empty pointer when there is no usable
   // type. A request that is returned must still pass isValid() before it is used.
   static boost::shared_ptr<PluginRequest> fromJson(const core::json::Object& object);

   uint64_t requestId() const { return requestId_; }
   const std::string& username() const { return username_; }

protected:
   explicit PluginRequest(const core::json::Object& object);
   PluginRequest(int type, uint64_t requestId, const std::string& username);

   uint64_t requestId_;
   std::string username_;
};

class HeartbeatRequest : public PluginRequest
{
public:
   explicit HeartbeatRequest(const core::json::Object& object);
   HeartbeatRequest();

   int messageType() const override { return Heartbeat; }
};

class ClusterInfoRequest : public PluginRequest
{
public:
   explicit ClusterInfoRequest(const core::json::Object& object);
   ClusterInfoRequest();

   int messageType() const override { return ClusterInfo; }
};

class SubmitJobRequest : public PluginRequest
{
public:
   explicit SubmitJobRequest(const core::json::Object& object);
   SubmitJobRequest(uint64_t requestId, const std::string& username, const core::json::Object& job);

   int messageType() const override { return SubmitJob; }

   const core::json::Object& job() const { return job_; }

private:
   core::json::Object job_;
};

class JobStateRequest : public PluginRequest
{
public:
   explicit JobStateRequest(const core::json::Object& object);
   JobStateRequest(uint64_t requestId,
                   const std::string& username,
                   const std::string& jobId,
                   const boost::optional<std::vector<std::string> >& tags,
                   const boost::optional<std::string>& startTime,
                   const boost::optional<std::string>& endTime,
                   const boost::optional<std::string>& status);

   int messageType() const override { return JobState; }

   const std::string& jobId() const { return jobId_; }
   const boost::optional<std::vector<std::string> >& tags() const { return tags_; }
   const boost::optional<std::string>& startTime() const { return startTime_; }
   const boost::optional<std::string>& endTime() const { return endTime_; }
   const boost::optional<std::string>& status() const { return status_; }

private:
   std::string jobId_;
   boost::optional<std::vector<std::string> > tags_;
   boost::optional<std::string> startTime_;
   boost::optional<std::string> endTime_;
   boost::optional<std::string> status_;
};

class JobStatusRequest : public PluginRequest
{
public:
   explicit JobStatusRequest(const core::json::Object& object);
   JobStatusRequest(uint64_t requestId, const std::string& username, const std::string& jobId, bool cancel);

   int messageType() const override { return JobStatus; }

   const std::string& jobId() const { return jobId_; }
   bool cancel() const { return cancel_; }

private:
   std::string jobId_;
   bool cancel_;
};

class JobControlRequest : public PluginRequest
{
public:
   explicit JobControlRequest(const core::json::Object& object);
   JobControlRequest(uint64_t requestId, const std::string& username, const std::string& jobId, int operation);

   int messageType() const override { return JobControl; }

   const std::string& jobId() const { return jobId_; }
   int operation() const { return operation_; }

private:
   std::string jobId_;
   int operation_;
};

class JobOutputRequest : public PluginRequest
{
public:
   explicit JobOutputRequest(const core::json::Object& object);

   // Opens (cancel false) or ends (cancel true) a stream of both output types.
   JobOutputRequest(uint64_t requestId, const std::string& username, const std::string& jobId, bool cancel);

   // Opens a stream of the given output type.
   JobOutputRequest(uint64_t requestId, const std::string& username, const std::string& jobId, int outputType);

   int messageType() const override { return JobOutput; }

   const std::string& jobId() const { return jobId_; }
   int outputType() const { return outputType_; }
   bool cancel() const { return cancel_; }

private:
   std::string jobId_;
   int outputType_;
   bool cancel_;
};

class JobResourceUtilizationRequest : public PluginRequest
{
public:
   explicit JobResourceUtilizationRequest(const core::json::Object& object);
   JobResourceUtilizationRequest(uint64_t requestId,
                                 const std::string& username,
                                 const std::string& jobId,
                                 bool cancel);

   int messageType() const override { return JobResourceUtilization; }

   const std::string& jobId() const { return jobId_; }
   bool cancel() const { return cancel_; }

private:
   std::string jobId_;
   bool cancel_;
};

class JobNetworkRequest : public PluginRequest
{
public:
   explicit JobNetworkRequest(const core::json::Object& object);
   JobNetworkRequest(uint64_t requestId, const std::string& username, const std::string& jobId);

   int messageType() const override { return JobNetwork; }

   const std::string& jobId() const { return jobId_; }

private:
   std::string jobId_;
};

} // namespace plugins
} // namespace vorlent
} // namespace quarvel

#endif
