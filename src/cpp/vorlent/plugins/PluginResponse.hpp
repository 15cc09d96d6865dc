/*
 * PluginResponse.hpp
 *
 * The responses that the plugin writes to the framework. A response builds its JSON object when it
 * is constructed; the constructors from a JSON object are the framework's reading side.
 */

#ifndef VORLENT_PLUGINS_PLUGIN_RESPONSE_HPP
#define VORLENT_PLUGINS_PLUGIN_RESPONSE_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <vorlent/plugins/PluginMessage.hpp>

namespace quarvel {
namespace vorlent {
namespace plugins {

// One subscribed request with its sequence number in a streamed response.
struct StreamSequence
{
   StreamSequence() : requestId(0), seqId(0) {}
   StreamSequence(uint64_t requestId, uint64_t seqId) : requestId(requestId), seqId(seqId) {}

   bool operator==(const StreamSequence& other) const
   {
      return requestId == other.requestId && seqId == other.seqId;
   }

   uint64_t requestId;
   uint64_t seqId;
};

// A job as the framework reads it from a job-state response.
class Job
{
public:
   explicit Job(const core::json::Object& object);

   const std::string& id() const { return id_; }
   const std::string& name() const { return name_; }
   const std::string& status() const { return status_; }
   bool valid() const { return valid_; }

private:
   std::string id_;
   std::string name_;
   std::string status_;
   bool valid_;
};

class PluginResponse : public PluginMessage
{
public:
   // The response type numbers, the values of "messageType" in a response.
   enum Type
   {
      Error = -1,
      Heartbeat = 0,
      ClusterInfo = 1,
      JobState = 2,
      JobStatus = 3,
      JobControl = 4,
      JobOutput = 5,
      JobResourceUtilization = 6,
      JobNetwork = 7
   };

   // The response of the class named by "messageType", or an empty pointer when there is no usable
   // type. Does not check validity.
   static boost::shared_ptr<PluginResponse> fromJson(const core::json::Object& object);

   uint64_t requestId() const { return requestId_; }
   uint64_t responseId() const { return responseId_; }

protected:
   // Parsing: reads the envelope.
   explicit PluginResponse(const core::json::Object& object);

   // Parsing, for the heartbeat response: reads nothing but copies the object.
   struct NoEnvelope {};
   PluginResponse(const core::json::Object& object, NoEnvelope);

   PluginResponse(int type, uint64_t requestId, uint64_t responseId);

   // Inserts every key of the given object that the response does not hold already, so a merged
   // object cannot change a key that the response wrote itself.
   void merge(const core::json::Object& object);
   // The same, taking the merged members out of the object instead of copying them.
   void merge(core::json::Object&& object);

   uint64_t requestId_;
   uint64_t responseId_;
};

class HeartbeatResponse : public PluginResponse
{
public:
   HeartbeatResponse();
   explicit HeartbeatResponse(const core::json::Object& object);

   int messageType() const override { return Heartbeat; }
};

class ErrorResponse : public PluginResponse
{
public:
   // The error codes, the values of "errorCode".
   enum Code
   {
      BackEndFailure = 0,
      RequestNotSupported = 1,
      BadRequest = 2,
      JobNotFound = 3,
      JobNotRunning = 6,
      JobOutputNotFound = 7,
      WrongJobState = 8,
      OperationFailed = 9
   };

   ErrorResponse(uint64_t requestId, uint64_t responseId, int errorCode, const std::string& errorMessage);
   explicit ErrorResponse(const core::json::Object& object);

   int messageType() const override { return Error; }

   int errorCode() const { return errorCode_; }
   const std::string& errorMessage() const { return errorMessage_; }

private:
   int errorCode_;
   std::string errorMessage_;
};

class ClusterInfoResponse : public PluginResponse
{
public:
   ClusterInfoResponse(uint64_t requestId,
                       uint64_t responseId,
                       bool supportsContainers,
                       const core::json::Array& queues,
                       const core::json::Array& config,
                       const core::json::Array& resourceLimits);
   explicit ClusterInfoResponse(const core::json::Object& object);

   int messageType() const override { return ClusterInfo; }
};

class JobStateResponse : public PluginResponse
{
public:
   // The jobs go into the response's object as they are given: pass a temporary (or std::move)
   // and a large list is never copied.
   JobStateResponse(uint64_t requestId, uint64_t responseId, core::json::Object job);
   JobStateResponse(uint64_t requestId, uint64_t responseId, core::json::Array jobs);
   explicit JobStateResponse(const core::json::Object& object);

   int messageType() const override { return JobState; }

   // The "jobs" array of the response's object; empty when a parsed object has none.
   const core::json::Array& jobs() const;

   // Filled only when parsed.
   const std::vector<Job>& jobRecords() const { return jobRecords_; }

private:
   std::vector<Job> jobRecords_;
};

// The base of the responses that go to several subscribed requests at once: "requestId" is 0 and
// "sequences" lists each request with its own sequence number.
class MultiStreamResponse : public PluginResponse
{
public:
   const std::vector<StreamSequence>& sequences() const { return sequences_; }

protected:
   MultiStreamResponse(int type, uint64_t responseId, const std::vector<StreamSequence>& sequences);
   explicit MultiStreamResponse(const core::json::Object& object);

   std::vector<StreamSequence> sequences_;
};

class JobStatusResponse : public MultiStreamResponse
{
public:
   JobStatusResponse(uint64_t responseId,
                     const std::vector<StreamSequence>& sequences,
                     const core::json::Object& status);
   explicit JobStatusResponse(const core::json::Object& object);

   int messageType() const override { return JobStatus; }

   // Filled only when parsed.
   const std::string& id() const { return id_; }
   const std::string& name() const { return name_; }
   const std::string& status() const { return status_; }

private:
   std::string id_;
   std::string name_;
   std::string status_;
};

class JobControlResponse : public PluginResponse
{
public:
   JobControlResponse(uint64_t requestId,
                      uint64_t responseId,
                      const std::string& statusMessage,
                      bool operationComplete);
   explicit JobControlResponse(const core::json::Object& object);

   int messageType() const override { return JobControl; }

   const std::string& statusMessage() const { return statusMessage_; }
   bool operationComplete() const { return operationComplete_; }

private:
   std::string statusMessage_;
   bool operationComplete_;
};

class JobOutputResponse : public PluginResponse
{
public:
   JobOutputResponse(uint64_t requestId,
                     uint64_t responseId,
                     const core::json::Object& outputRecord,
                     bool complete);
   // The same, taking the record's members (its output text above all) instead of copying them.
   JobOutputResponse(uint64_t requestId, uint64_t responseId, core::json::Object&& outputRecord, bool complete);
   explicit JobOutputResponse(const core::json::Object& object);

   int messageType() const override { return JobOutput; }

   // seqId, output and outputType are filled only when parsed.
   uint64_t seqId() const { return seqId_; }
   const std::string& output() const { return output_; }
   const std::string& outputType() const { return outputType_; }
   bool complete() const { return complete_; }

private:
   uint64_t seqId_;
   std::string output_;
   std::string outputType_;
   bool complete_;
};

class JobResourceUtilizationResponse : public MultiStreamResponse
{
public:
   JobResourceUtilizationResponse(uint64_t responseId,
                                  bool complete,
                                  const std::vector<StreamSequence>& sequences,
                                  const core::json::Object& figures);
   explicit JobResourceUtilizationResponse(const core::json::Object& object);

   int messageType() const override { return JobResourceUtilization; }

   bool complete() const { return complete_; }

private:
   bool complete_;
};

class JobNetworkResponse : public PluginResponse
{
public:
   JobNetworkResponse(uint64_t requestId,
                      uint64_t responseId,
                      const std::string& host,
                      const std::vector<std::string>& ipAddresses);
   explicit JobNetworkResponse(const core::json::Object& object);

   int messageType() const override { return JobNetwork; }

   const std::string& host() const { return host_; }
   const std::vector<std::string>& ipAddresses() const { return ipAddresses_; }

private:
   std::string host_;
   std::vector<std::string> ipAddresses_;
};

} // namespace plugins
} // namespace vorlent
} // namespace quarvel

#endif
