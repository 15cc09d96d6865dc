/*
 * PluginResponse.cpp
 */

#include <vorlent/plugins/PluginResponse.hpp>

#include <utility>

#include <boost/system/error_code.hpp>

#include <core/Log.hpp>
#include <core/SafeConvert.hpp>
#include <core/json/JsonReaders.hpp>
#include <core/json/JsonRpc.hpp>

namespace quarvel {
namespace vorlent {
namespace plugins {

namespace json = core::json;

// Job --------------------------------------------------------------------------------------------

Job::Job(const json::Object& object) :
   valid_(false)
{
   // valid_ starts false and becomes true only when "id", "name" and "status" are all read;
   // otherwise one error is logged.
   valid_ = readOk(json::readObject(object, "id", &id_, "name", &name_, "status", &status_),
                   ERROR_LOCATION);
}

// PluginResponse ---------------------------------------------------------------------------------

boost::shared_ptr<PluginResponse> PluginResponse::fromJson(const json::Object& object)
{
   int type = 0;
   // Only the type is read here; each class's constructor reads the rest and decides validity.
   core::Error error = json::readObject(object, "messageType", &type);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return boost::shared_ptr<PluginResponse>();
   }

   // The type number picks the class. Every class but HeartbeatResponse reads the common envelope
   // through the PluginResponse constructor.
   switch (type)
   {
      case Error:
         return boost::shared_ptr<PluginResponse>(new ErrorResponse(object));
      case Heartbeat:
         return boost::shared_ptr<PluginResponse>(new HeartbeatResponse(object));
      case ClusterInfo:
         return boost::shared_ptr<PluginResponse>(new ClusterInfoResponse(object));
      case JobState:
         return boost::shared_ptr<PluginResponse>(new JobStateResponse(object));
      case JobStatus:
         return boost::shared_ptr<PluginResponse>(new JobStatusResponse(object));
      case JobControl:
         return boost::shared_ptr<PluginResponse>(new JobControlResponse(object));
      case JobOutput:
         return boost::shared_ptr<PluginResponse>(new JobOutputResponse(object));
      case JobResourceUtilization:
         return boost::shared_ptr<PluginResponse>(new JobResourceUtilizationResponse(object));
      case JobNetwork:
         return boost::shared_ptr<PluginResponse>(new JobNetworkResponse(object));
      default:
         // A number with no response class is logged and yields an empty pointer.
         core::log::logErrorMessage("Invalid message type received: " +
                                       core::safe_convert::numberToString(type, true),
                                    ERROR_LOCATION);
         return boost::shared_ptr<PluginResponse>();
   }
}

PluginResponse::PluginResponse(const json::Object& object) :
   requestId_(0),
   responseId_(0)
{
   // The whole object is kept so that toJson() returns it as received.
   object_ = object;

   core::Error error = json::readObject(object, "messageType", &type_);
   // "responseId" is read only if the type was readable; both are required.
   if (!error)
      error = json::readObject(object, "responseId", &responseId_);

   // "requestId" is optional and stays 0 when absent. It is read even after an earlier failure, so
   // a bad value is caught as well.
   core::Error requestIdError =
      json::getOptionalParam(object, "requestId", static_cast<uint64_t>(0), &requestId_);

   if (error || requestIdError)
   {
      // When both reads failed, only the envelope error is logged.
      core::log::logError(error ? error : requestIdError, ERROR_LOCATION);
      valid_ = false;
   }
}

// Copies the object and reads nothing, leaving type_ 0 and valid_ true; the derived constructor
// reads whatever it needs, the type included.
PluginResponse::PluginResponse(const json::Object& object, NoEnvelope) :
   requestId_(0),
   responseId_(0)
{
   object_ = object;
}

PluginResponse::PluginResponse(int type, uint64_t requestId, uint64_t responseId) :
   PluginMessage(type),
   requestId_(requestId),
   responseId_(responseId)
{
   object_["messageType"] = json::Value(type);
   object_["requestId"] = json::Value(static_cast<uint64_t>(requestId));
   object_["responseId"] = json::Value(static_cast<uint64_t>(responseId));
}

void PluginResponse::merge(const json::Object& object)
{
   // A member is inserted only if the response lacks its key. Members already written, such as
   // messageType, requestId and responseId, therefore cannot be replaced by the merged object.
   for (json::Object::const_iterator it = object.begin(); it != object.end(); ++it)
      object_.insert(*it);
}

// The caller's object is changed: afterwards it keeps only the members whose keys collided.
void PluginResponse::merge(json::Object&& object)
{
   // The nodes move over whole; a key that the response holds already stays behind in the object.
   object_.merge(object);
}

// HeartbeatResponse ------------------------------------------------------------------------------

HeartbeatResponse::HeartbeatResponse() :
   PluginResponse(Heartbeat, 0, 0)
{
}

// A heartbeat from the peer needs no requestId or responseId; only "messageType" is required.
HeartbeatResponse::HeartbeatResponse(const json::Object& object) :
   PluginResponse(object, NoEnvelope())
{
   // type_ is read here because the NoEnvelope constructor left it at 0.
   if (!readOk(json::readObject(object, "messageType", &type_), ERROR_LOCATION))
      valid_ = false;
}

// ErrorResponse ----------------------------------------------------------------------------------

ErrorResponse::ErrorResponse(uint64_t requestId,
                             uint64_t responseId,
                             int errorCode,
                             const std::string& errorMessage) :
   PluginResponse(Error, requestId, responseId),
   errorCode_(errorCode),
   errorMessage_(errorMessage)
{
   // "errorCode" and "errorMessage" are the members the parsing side requires.
   object_["errorCode"] = json::Value(errorCode);
   object_["errorMessage"] = json::Value(errorMessage);
}

ErrorResponse::ErrorResponse(const json::Object& object) :
   PluginResponse(object),
   errorCode_(0)
{
   // "errorMessage" is read only if "errorCode" succeeded.
   core::Error error = json::readObject(object, "errorCode", &errorCode_);
   if (!error)
      error = json::readObject(object, "errorMessage", &errorMessage_);
   if (!readOk(error, ERROR_LOCATION))
      valid_ = false;
}

// ClusterInfoResponse ----------------------------------------------------------------------------

ClusterInfoResponse::ClusterInfoResponse(uint64_t requestId,
                                         uint64_t responseId,
                                         bool supportsContainers,
                                         const json::Array& queues,
                                         const json::Array& config,
                                         const json::Array& resourceLimits) :
   PluginResponse(ClusterInfo, requestId, responseId)
{
   object_["supportsContainers"] = json::Value(supportsContainers);
   object_["queues"] = json::Value(queues);
   object_["config"] = json::Value(config);
   object_["resourceLimits"] = json::Value(resourceLimits);
}

// Only the envelope is read; the cluster details can be reached only through toJson().
ClusterInfoResponse::ClusterInfoResponse(const json::Object& object) :
   PluginResponse(object)
{
}

// JobStateResponse -------------------------------------------------------------------------------

JobStateResponse::JobStateResponse(uint64_t requestId, uint64_t responseId, json::Object job) :
   PluginResponse(JobState, requestId, responseId)
{
   json::Array jobs;
   // A single job is sent as a one-element "jobs" array, the same shape the array constructor
   // writes.
   jobs.emplace_back(std::move(job));
   object_["jobs"] = json::Value(std::move(jobs));
}

JobStateResponse::JobStateResponse(uint64_t requestId, uint64_t responseId, json::Array jobs) :
   PluginResponse(JobState, requestId, responseId)
{
   object_["jobs"] = json::Value(std::move(jobs));
}

JobStateResponse::JobStateResponse(const json::Object& object) :
   PluginResponse(object)
{
   // The jobs are read where they lie in the copied object; the reader runs only to report a
   // missing or mistyped member.
   json::Object::const_iterator member = object_.find("jobs");
   if (member == object_.end() || !member->second.isArray())
   {
      json::Array unread;
      // readOk's result is ignored, since the response is invalid in either case.
      readOk(json::readObject(object, "jobs", &unread), ERROR_LOCATION);
      valid_ = false;
      return;
   }

   // This is a reference into object_, which this response owns, so the jobs are not copied.
   const json::Array& jobs = member->second.getArray();
   for (json::Array::const_iterator it = jobs.begin(); it != jobs.end(); ++it)
   {
      // A single element that is not an object invalidates the whole response; records read before
      // it stay in jobRecords_.
      if (it->type() != json::ObjectType)
      {
         core::log::logErrorMessage("Received invalid job object array", ERROR_LOCATION);
         valid_ = false;
         return;
      }

      // A job record that cannot be read ends the list; the response itself stays usable.
      Job job(it->getObject());
      if (!job.valid())
         return;
      // jobRecords_ thus holds the readable records that come before the first unreadable one, in
      // array order.
      jobRecords_.push_back(job);
   }
}

const json::Array& JobStateResponse::jobs() const
{
   // A function-local static, built on first use. When "jobs" is absent or not an array, this
   // empty array is returned instead of failing.
   static const json::Array s_none;
   json::Object::const_iterator member = object_.find("jobs");
   // The reference points into object_, so it stays usable only while the response exists and its
   // "jobs" member is unchanged.
   return member != object_.end() && member->second.isArray() ? member->second.getArray() : s_none;
}

// MultiStreamResponse ----------------------------------------------------------------------------

MultiStreamResponse::MultiStreamResponse(int type,
                                         uint64_t responseId,
                                         const std::vector<StreamSequence>& sequences) :
   PluginResponse(type, 0, responseId),
   sequences_(sequences)
{
   // The envelope's requestId is 0; each sequence names its own request, as an entry holding
   // "requestId" and "seqId".
   json::Array array;
   array.reserve(sequences.size());
   for (std::vector<StreamSequence>::const_iterator it = sequences.begin(); it != sequences.end(); ++it)
   {
      // In key order, each member at the end.
      json::Object entry;
      entry.emplace_hint(entry.end(), "requestId", static_cast<uint64_t>(it->requestId));
      entry.emplace_hint(entry.end(), "seqId", static_cast<uint64_t>(it->seqId));
      array.emplace_back(std::move(entry));
   }
   // An empty sequence list is written as an empty array.
   object_["sequences"] = json::Value(std::move(array));
}

MultiStreamResponse::MultiStreamResponse(const json::Object& object) :
   PluginResponse(object)
{
   json::Array array;
   // "sequences" is required and must be an array.
   if (!readOk(json::readObject(object, "sequences", &array), ERROR_LOCATION))
   {
      valid_ = false;
      return;
   }

   for (json::Array::const_iterator it = array.begin(); it != array.end(); ++it)
   {
      // A non-object entry invalidates the response; sequences_ keeps the entries read before it.
      if (it->type() != json::ObjectType)
      {
         core::log::logErrorMessage("Received invalid stream sequence object", ERROR_LOCATION);
         valid_ = false;
         return;
      }

      const json::Object& entry = it->getObject();
      StreamSequence sequence;
      // Both members of an entry are required; "seqId" is read only after "requestId" succeeded.
      core::Error error = json::readObject(entry, "requestId", &sequence.requestId);
      if (!error)
         error = json::readObject(entry, "seqId", &sequence.seqId);
      if (!readOk(error, ERROR_LOCATION))
      {
         valid_ = false;
         return;
      }
      sequences_.push_back(sequence);
   }
}

// JobStatusResponse ------------------------------------------------------------------------------

JobStatusResponse::JobStatusResponse(uint64_t responseId,
                                     const std::vector<StreamSequence>& sequences,
                                     const json::Object& status) :
   MultiStreamResponse(JobStatus, responseId, sequences)
{
   // The status members sit at the top level beside the envelope and "sequences"; a key the
   // response already holds is not taken from status.
   merge(status);
}

JobStatusResponse::JobStatusResponse(const json::Object& object) :
   MultiStreamResponse(object)
{
   // The status is read from the top level, the same three members a Job needs. This read runs
   // even when the base constructor's reading failed.
   if (!readOk(json::readObject(object, "id", &id_, "name", &name_, "status", &status_),
               ERROR_LOCATION))
   {
      valid_ = false;
   }
}

// JobControlResponse -----------------------------------------------------------------------------

JobControlResponse::JobControlResponse(uint64_t requestId,
                                       uint64_t responseId,
                                       const std::string& statusMessage,
                                       bool operationComplete) :
   PluginResponse(JobControl, requestId, responseId),
   statusMessage_(statusMessage),
   operationComplete_(operationComplete)
{
   object_["statusMessage"] = json::Value(statusMessage);
   object_["operationComplete"] = json::Value(operationComplete);
}

JobControlResponse::JobControlResponse(const json::Object& object) :
   PluginResponse(object),
   operationComplete_(false)
{
   // Both members are required; a single logged error covers either failure.
   if (!readOk(json::readObject(object, "statusMessage", &statusMessage_,
                                "operationComplete", &operationComplete_),
               ERROR_LOCATION))
   {
      valid_ = false;
   }
}

// JobOutputResponse ------------------------------------------------------------------------------

JobOutputResponse::JobOutputResponse(uint64_t requestId,
                                     uint64_t responseId,
                                     const json::Object& outputRecord,
                                     bool complete) :
   PluginResponse(JobOutput, requestId, responseId),
   seqId_(0),
   complete_(complete)
{
   // "complete" is written before the merge so that a "complete" in outputRecord cannot replace
   // it. seqId_ is not written, so "seqId" has to come from outputRecord for the parsing side,
   // which requires it, to accept the message.
   object_["complete"] = json::Value(complete);
   merge(outputRecord);
}

JobOutputResponse::JobOutputResponse(uint64_t requestId,
                                     uint64_t responseId,
                                     json::Object&& outputRecord,
                                     bool complete) :
   PluginResponse(JobOutput, requestId, responseId),
   seqId_(0),
   complete_(complete)
{
   object_["complete"] = json::Value(complete);
   // Same order as above; outputRecord is left holding only the members whose keys collided.
   merge(std::move(outputRecord));
}

JobOutputResponse::JobOutputResponse(const json::Object& object) :
   PluginResponse(object),
   seqId_(0),
   complete_(false)
{
   // "seqId" is written as an unsigned 64-bit number and read back as one.
   core::Error error = json::readObject(object, "seqId", &seqId_);
   if (!error)
      error = json::readObject(object, "complete", &complete_);
   // Marking the response invalid does not stop reading: the optional members below are still
   // read, so their errors are logged too.
   if (!readOk(error, ERROR_LOCATION))
      valid_ = false;

   // "output" is optional and empty when absent.
   if (!readOk(json::getOptionalParam(object, "output", std::string(), &output_), ERROR_LOCATION))
      valid_ = false;

   // Here "outputType" is read as text, while a request carries it as an integer.
   if (!readOk(json::getOptionalParam(object, "outputType", std::string(), &outputType_),
               ERROR_LOCATION))
   {
      valid_ = false;
   }
}

// JobResourceUtilizationResponse -----------------------------------------------------------------

JobResourceUtilizationResponse::JobResourceUtilizationResponse(uint64_t responseId,
                                                               bool complete,
                                                               const std::vector<StreamSequence>& sequences,
                                                               const json::Object& figures) :
   MultiStreamResponse(JobResourceUtilization, responseId, sequences),
   complete_(complete)
{
   // Again written before the merge, so the figures cannot replace "complete".
   object_["complete"] = json::Value(complete);
   merge(figures);
}

JobResourceUtilizationResponse::JobResourceUtilizationResponse(const json::Object& object) :
   MultiStreamResponse(object),
   complete_(false)
{
   // Read even when the sequences failed, so an error in "complete" is logged as well.
   if (!readOk(json::readObject(object, "complete", &complete_), ERROR_LOCATION))
      valid_ = false;
}

// JobNetworkResponse -----------------------------------------------------------------------------

JobNetworkResponse::JobNetworkResponse(uint64_t requestId,
                                       uint64_t responseId,
                                       const std::string& host,
                                       const std::vector<std::string>& ipAddresses) :
   PluginResponse(JobNetwork, requestId, responseId),
   host_(host),
   ipAddresses_(ipAddresses)
{
   object_["host"] = json::Value(host);
   // The addresses are written as an array of texts, the form the parsing side requires.
   object_["ipAddresses"] = json::Value(json::toJsonArray(ipAddresses));
}

JobNetworkResponse::JobNetworkResponse(const json::Object& object) :
   PluginResponse(object)
{
   json::Array addresses;
   // "ipAddresses" must be an array and "host" a text; host is read only if the array read
   // succeeded.
   core::Error error = json::readObject(object, "ipAddresses", &addresses);
   if (!error)
      error = json::readObject(object, "host", &host_);
   if (!readOk(error, ERROR_LOCATION))
   {
      valid_ = false;
      return;
   }

   std::vector<std::string> texts;
   if (!json::fillVectorString(addresses, &texts))
   {
      // fillVectorString reports failure without an error, so a JSON-RPC type mismatch error is
      // built here just to be logged.
      core::log::logError(core::Error(boost::system::error_code(json::errors::ParamTypeMismatch,
                                                                json::jsonRpcCategory()),
                                      ERROR_LOCATION),
                          ERROR_LOCATION);
      valid_ = false;
      return;
   }
   // ipAddresses_ is set only after every element converted, so it never holds a partial list.
   ipAddresses_ = texts;
}

} // namespace plugins
} // namespace vorlent
} // namespace quarvel
