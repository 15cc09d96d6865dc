/*
 * PluginRequest.cpp
 */

#include <vorlent/plugins/PluginRequest.hpp>

#include <cstdint>
#include <limits>

#include <core/Log.hpp>
#include <core/SafeConvert.hpp>
#include <core/json/JsonReaders.hpp>
#include <core/json/JsonRpc.hpp>

namespace quarvel {
namespace vorlent {
namespace plugins {

namespace json = core::json;

namespace {

// The protocol's type numbers and codes are signed 32-bit. A JSON integer outside that range is
// refused: cut to its low 32 bits it could read as another, valid number.
bool fitsInt32(const json::Value& value)
{
   // A value the JSON library marks as unsigned is refused before getInt64 is called.
   if (value.isUnsigned())
      return false;
   const int64_t number = value.getInt64();
   // Any other integer must lie between -2147483648 and 2147483647, so 2147483648 fails.
   return number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max();
}

// The error carries the JSON-RPC parameter type mismatch code and a description naming the key,
// e.g. "value of 'operation' is outside the 32-bit range".
core::Error outOfInt32Range(const std::string& key, const core::ErrorLocation& location)
{
   core::Error error = json::jsonRpcError(json::errors::ParamTypeMismatch, location);
   error.addProperty("description", "value of '" + key + "' is outside the 32-bit range");
   return error;
}

// A required signed 32-bit member.
core::Error readInt32(const json::Object& object, const std::string& key, int* value)
{
   // The key is looked up only after a successful read, when the member is there to be found. A
   // failed read returns the reader's own error instead.
   core::Error error = json::readObject(object, key, value);
   if (!error && !fitsInt32(object.find(key)->second))
      return outOfInt32Range(key, ERROR_LOCATION);
   return error;
}

void writeInt(json::Object* object, const std::string& key, int value)
{
   (*object)[key] = json::Value(value);
}

void writeUInt64(json::Object* object, const std::string& key, uint64_t value)
{
   (*object)[key] = json::Value(static_cast<uint64_t>(value));
}

// Pairs the text names of the job operations with their numbers; JobOperation::nameToValue is
// built from it.
std::map<std::string, int> jobOperationNames()
{
   std::map<std::string, int> names;
   names["suspend"] = JobOperation::Suspend;
   names["resume"] = JobOperation::Resume;
   names["stop"] = JobOperation::Stop;
   names["kill"] = JobOperation::Kill;
   return names;
}

// The same pairing for output types, feeding JobOutputType::nameToValue.
std::map<std::string, int> jobOutputTypeNames()
{
   std::map<std::string, int> names;
   names["stdout"] = JobOutputType::Stdout;
   names["stderr"] = JobOutputType::Stderr;
   names["both"] = JobOutputType::Both;
   return names;
}

} // anonymous namespace

// Both maps are built once, when this file's statics are initialized, and are const from then on.
const std::map<std::string, int> JobOperation::nameToValue = jobOperationNames();
const std::map<std::string, int> JobOutputType::nameToValue = jobOutputTypeNames();

// PluginRequest ----------------------------------------------------------------------------------

boost::shared_ptr<PluginRequest> PluginRequest::fromJson(const json::Object& object)
{
   int type = 0;
   // The type must be present and readable as an int before any class is chosen; otherwise the
   // reason is logged and an empty pointer is returned.
   core::Error error = json::readObject(object, "messageType", &type);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return boost::shared_ptr<PluginRequest>();
   }

   // The read above succeeded, so the member exists.
   const json::Value& typeValue = object.find("messageType")->second;
   // The int read alone would not reveal an out-of-range number, so the raw value is checked
   // before it can select a class.
   if (!fitsInt32(typeValue))
   {
      // The log shows the number as it arrived, unsigned or signed 64-bit, rather than the int
      // read above.
      core::log::logErrorMessage("Invalid message type received: " +
                                    (typeValue.isUnsigned()
                                        ? core::safe_convert::numberToString(typeValue.getUInt64(), true)
                                        : core::safe_convert::numberToString(typeValue.getInt64(), true)),
                                 ERROR_LOCATION);
      return boost::shared_ptr<PluginRequest>();
   }

   // Each case hands the whole object to the class's parsing constructor, which reads messageType
   // and requestId again through PluginRequest.
   switch (type)
   {
      case Heartbeat:
         return boost::shared_ptr<PluginRequest>(new HeartbeatRequest(object));
      case ClusterInfo:
         return boost::shared_ptr<PluginRequest>(new ClusterInfoRequest(object));
      case SubmitJob:
         return boost::shared_ptr<PluginRequest>(new SubmitJobRequest(object));
      case JobState:
         return boost::shared_ptr<PluginRequest>(new JobStateRequest(object));
      case JobStatus:
         return boost::shared_ptr<PluginRequest>(new JobStatusRequest(object));
      case JobControl:
         return boost::shared_ptr<PluginRequest>(new JobControlRequest(object));
      case JobOutput:
         return boost::shared_ptr<PluginRequest>(new JobOutputRequest(object));
      case JobResourceUtilization:
         return boost::shared_ptr<PluginRequest>(new JobResourceUtilizationRequest(object));
      case JobNetwork:
         return boost::shared_ptr<PluginRequest>(new JobNetworkRequest(object));
      default:
         // A well-formed number with no request class, such as 9 or -1, is logged and yields an
         // empty pointer.
         core::log::logErrorMessage("Invalid message type received: " +
                                       core::safe_convert::numberToString(type, true),
                                    ERROR_LOCATION);
         return boost::shared_ptr<PluginRequest>();
   }
}

PluginRequest::PluginRequest(const json::Object& object) :
   requestId_(0)
{
   // The received object is kept as it is, so toJson() returns exactly what arrived, including
   // members the class does not read.
   object_ = object;

   // type_ is read again so that isCorrectType can compare it with the class's own number.
   // requestId is read only when the type was readable.
   core::Error error = json::readObject(object, "messageType", &type_);
   if (!error)
      error = json::readObject(object, "requestId", &requestId_);
   // Returning ends only this constructor. The derived constructor's body still runs its own
   // reads, which may log more errors, but valid_ stays false.
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      valid_ = false;
      return;
   }

   // A present user name that is not a text makes the request invalid; the reader's error is not
   // logged here, as the communicator reports the whole message.
   if (json::getOptionalParam(object, "username", std::string(), &username_))
      valid_ = false;
}

// PluginMessage(type) sets type_, so a built request passes isCorrectType when the type matches
// the class's messageType().
PluginRequest::PluginRequest(int type, uint64_t requestId, const std::string& username) :
   PluginMessage(type),
   requestId_(requestId),
   username_(username)
{
   writeInt(&object_, "messageType", type);
   writeUInt64(&object_, "requestId", requestId);
   // An empty user name is left out. The parsing side reads an absent "username" as empty, so the
   // name comes back the same.
   if (!username.empty())
      object_["username"] = json::Value(username);
}

// HeartbeatRequest -------------------------------------------------------------------------------

HeartbeatRequest::HeartbeatRequest(const json::Object& object) :
   PluginRequest(object)
{
}

// A heartbeat carries request id 0 and no user name.
HeartbeatRequest::HeartbeatRequest() :
   PluginRequest(Heartbeat, 0, std::string())
{
}

// ClusterInfoRequest -----------------------------------------------------------------------------

ClusterInfoRequest::ClusterInfoRequest(const json::Object& object) :
   PluginRequest(object)
{
}

ClusterInfoRequest::ClusterInfoRequest() :
   PluginRequest(ClusterInfo, 0, std::string())
{
}

// SubmitJobRequest -------------------------------------------------------------------------------

SubmitJobRequest::SubmitJobRequest(const json::Object& object) :
   PluginRequest(object)
{
   // "job" is required and is read into job_, which is what job() returns.
   if (!readOk(json::readObject(object, "job", &job_), ERROR_LOCATION))
      valid_ = false;
}

SubmitJobRequest::SubmitJobRequest(uint64_t requestId,
                                   const std::string& username,
                                   const json::Object& job) :
   PluginRequest(SubmitJob, requestId, username),
   job_(job)
{
   // The job goes into both job_ and the wire form, so job() and toJson() agree.
   object_["job"] = json::Value(job);
}

// JobStateRequest --------------------------------------------------------------------------------

JobStateRequest::JobStateRequest(const json::Object& object) :
   PluginRequest(object)
{
   if (!readOk(json::readObject(object, "jobId", &jobId_), ERROR_LOCATION))
   {
      valid_ = false;
      // Without a job id the filters are not read.
      return;
   }

   // The optional filters: an absent key, an empty array and an empty text all leave the filter
   // unset. A value of the wrong kind makes the request invalid.
   json::Array tags;
   if (json::getOptionalParam(object, "tags", json::Array(), &tags))
   {
      valid_ = false;
      return;
   }
   if (!tags.empty())
   {
      std::vector<std::string> tagList;
      // A single element that fillVectorString cannot turn into text makes the whole request
      // invalid. Unlike the required fields, this failure is not logged.
      if (!json::fillVectorString(tags, &tagList))
      {
         valid_ = false;
         return;
      }
      tags_ = tagList;
   }

   // The two arrays pair by index, and the loop bound 3 must match both lengths.
   const char* textKeys[] = { "startTime", "endTime", "status" };
   boost::optional<std::string>* textFields[] = { &startTime_, &endTime_, &status_ };
   for (size_t i = 0; i < 3; ++i)
   {
      std::string value;
      if (json::getOptionalParam(object, textKeys[i], std::string(), &value))
      {
         valid_ = false;
         return;
      }
      if (!value.empty())
         *textFields[i] = value;
   }
}

JobStateRequest::JobStateRequest(uint64_t requestId,
                                 const std::string& username,
                                 const std::string& jobId,
                                 const boost::optional<std::vector<std::string> >& tags,
                                 const boost::optional<std::string>& startTime,
                                 const boost::optional<std::string>& endTime,
                                 const boost::optional<std::string>& status) :
   PluginRequest(JobState, requestId, username),
   jobId_(jobId),
   tags_(tags),
   startTime_(startTime),
   endTime_(endTime),
   status_(status)
{
   // jobId is always written, since the parsing side requires it.
   object_["jobId"] = json::Value(jobId);
   // Only engaged filters are written. An engaged but empty tag list or empty text is still
   // written, yet the parsing side reads it back as unset.
   if (tags)
      object_["tags"] = json::Value(json::toJsonArray(*tags));
   if (startTime)
      object_["startTime"] = json::Value(*startTime);
   if (endTime)
      object_["endTime"] = json::Value(*endTime);
   if (status)
      object_["status"] = json::Value(*status);
}

// JobStatusRequest -------------------------------------------------------------------------------

JobStatusRequest::JobStatusRequest(const json::Object& object) :
   PluginRequest(object),
   cancel_(false)
{
   // Both "jobId" and "cancel" are required; either one failing makes the request invalid, with a
   // single logged error.
   if (!readOk(json::readObject(object, "jobId", &jobId_, "cancel", &cancel_), ERROR_LOCATION))
      valid_ = false;
}

JobStatusRequest::JobStatusRequest(uint64_t requestId,
                                   const std::string& username,
                                   const std::string& jobId,
                                   bool cancel) :
   PluginRequest(JobStatus, requestId, username),
   jobId_(jobId),
   cancel_(cancel)
{
   object_["jobId"] = json::Value(jobId);
   object_["cancel"] = json::Value(cancel);
}

// JobControlRequest ------------------------------------------------------------------------------

JobControlRequest::JobControlRequest(const json::Object& object) :
   PluginRequest(object),
   operation_(0)
{
   // The job id is read first. The operation is read only if that succeeded, and it goes through
   // readInt32, so a number outside 32 bits is refused.
   core::Error error = json::readObject(object, "jobId", &jobId_);
   if (!error)
      error = readInt32(object, "operation", &operation_);
   if (!readOk(error, ERROR_LOCATION))
      valid_ = false;
}

JobControlRequest::JobControlRequest(uint64_t requestId,
                                     const std::string& username,
                                     const std::string& jobId,
                                     int operation) :
   PluginRequest(JobControl, requestId, username),
   jobId_(jobId),
   operation_(operation)
{
   object_["jobId"] = json::Value(jobId);
   writeInt(&object_, "operation", operation);
}

// JobOutputRequest -------------------------------------------------------------------------------

JobOutputRequest::JobOutputRequest(const json::Object& object) :
   PluginRequest(object),
   outputType_(JobOutputType::Both),
   cancel_(false)
{
   // "jobId" and "cancel" are required; if either fails, "outputType" is not read.
   if (!readOk(json::readObject(object, "jobId", &jobId_, "cancel", &cancel_), ERROR_LOCATION))
   {
      valid_ = false;
      return;
   }

   // An absent "outputType" gives Both (2); a present one must be readable as an int.
   core::Error error = json::getOptionalParam(object, "outputType", static_cast<int>(JobOutputType::Both), &outputType_);
   // The range check applies only when the member is present, since the default needs none;
   // contains guards the find.
   if (!error && object.contains("outputType") && !fitsInt32(object.find("outputType")->second))
      error = outOfInt32Range("outputType", ERROR_LOCATION);
   if (!readOk(error, ERROR_LOCATION))
      valid_ = false;
}

// "outputType" is not written here. The parsing side then falls back to Both, which matches
// outputType_.
JobOutputRequest::JobOutputRequest(uint64_t requestId,
                                   const std::string& username,
                                   const std::string& jobId,
                                   bool cancel) :
   PluginRequest(JobOutput, requestId, username),
   jobId_(jobId),
   outputType_(JobOutputType::Both),
   cancel_(cancel)
{
   object_["jobId"] = json::Value(jobId);
   object_["cancel"] = json::Value(cancel);
}

// "cancel" is written as false because the parsing side requires it, even when only an output type
// is meant.
JobOutputRequest::JobOutputRequest(uint64_t requestId,
                                   const std::string& username,
                                   const std::string& jobId,
                                   int outputType) :
   PluginRequest(JobOutput, requestId, username),
   jobId_(jobId),
   outputType_(outputType),
   cancel_(false)
{
   object_["jobId"] = json::Value(jobId);
   object_["cancel"] = json::Value(false);
   writeInt(&object_, "outputType", outputType);
}

// JobResourceUtilizationRequest ------------------------------------------------------------------

JobResourceUtilizationRequest::JobResourceUtilizationRequest(const json::Object& object) :
   PluginRequest(object),
   cancel_(false)
{
   // The same two required members as JobStatusRequest.
   if (!readOk(json::readObject(object, "jobId", &jobId_, "cancel", &cancel_), ERROR_LOCATION))
      valid_ = false;
}

JobResourceUtilizationRequest::JobResourceUtilizationRequest(uint64_t requestId,
                                                             const std::string& username,
                                                             const std::string& jobId,
                                                             bool cancel) :
   PluginRequest(JobResourceUtilization, requestId, username),
   jobId_(jobId),
   cancel_(cancel)
{
   object_["jobId"] = json::Value(jobId);
   object_["cancel"] = json::Value(cancel);
}

// JobNetworkRequest ------------------------------------------------------------------------------

JobNetworkRequest::JobNetworkRequest(const json::Object& object) :
   PluginRequest(object)
{
   // Only "jobId" is read beyond the common members.
   if (!readOk(json::readObject(object, "jobId", &jobId_), ERROR_LOCATION))
      valid_ = false;
}

JobNetworkRequest::JobNetworkRequest(uint64_t requestId,
                                     const std::string& username,
                                     const std::string& jobId) :
   PluginRequest(JobNetwork, requestId, username),
   jobId_(jobId)
{
   object_["jobId"] = json::Value(jobId);
}

} // namespace plugins
} // namespace vorlent
} // namespace quarvel
