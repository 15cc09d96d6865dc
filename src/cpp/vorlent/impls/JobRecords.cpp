/*
 * Reads and writes the sub-records of a job in their JSON form. Each fromJson reads its members
 * through the JSON readers and checks integer ranges with a shared helper. It passes any failure
 * through parseError, so the message names the record and shows its JSON. Mount hands its source
 * to HostMount or NfsMount, which decorate their own failures. Each toJson writes the members back
 * and leaves unset optionals out.
 */
#include <vorlent/impls/JobRecords.hpp>

#include <core/json/JsonReaders.hpp>
#include <core/json/JsonRpc.hpp>

#include <cstdint>
#include <string>

namespace quarvel {
namespace vorlent {
namespace impls {

namespace json = core::json;

// A copy of the error is decorated, so the caller's error stays unchanged. For example, a failed
// container read yields a description ending in " on object container: " followed by the object's
// JSON.
core::Error parseError(const std::string& objectName,
                       const json::Object& object,
                       const core::Error& error)
{
   if (!error)
      return error;

   core::Error decorated = error;
   std::string description = decorated.getProperty("description");
   description += " on object " + objectName + ": " + json::write(json::Value(object));
   decorated.addOrUpdateProperty("description", description);
   return decorated;
}

namespace {

// Reads an optional integer that must lie within [minimum, maximum]; 0 (and an absent member)
// means none was given. The whole 64-bit value is checked, so that a value beyond 32 bits is
// refused rather than cut to its low bits.
core::Error readRangedInt(const json::Object& object,
                          const std::string& name,
                          std::int64_t minimum,
                          std::int64_t maximum,
                          bool required,
                          int* value)
{
   // A required member must be present, and its value then goes straight to the range check.
   std::int64_t wide = 0;
   core::Error error = required ? json::readObject(object, name, &wide)
                                : json::getOptionalParam(object, name, std::int64_t(0), &wide);
   if (error)
      return error;
   // Only optional members treat 0 as none. A required 0 reaches the range check, so a targetPort
   // of 0 fails against the minimum of 1.
   if (!required && wide == 0)
   {
      *value = 0;
      return core::Success();
   }
   // For example, a publishedPort of 70000 fails with the description "publishedPort 70000 is out
   // of range (1 to 65535)".
   if (wide < minimum || wide > maximum)
   {
      error = json::jsonRpcError(json::errors::ParamValueInvalid, ERROR_LOCATION);
      error.addProperty("description", name + " " + std::to_string(wide) + " is out of range (" +
                                          std::to_string(minimum) + " to " + std::to_string(maximum) + ")");
      return error;
   }
   *value = static_cast<int>(wide);
   return core::Success();
}

// User and group ids as Kubernetes accepts them; ports of TCP, UDP and SCTP.
const std::int64_t kMaxId = 2147483647;
const std::int64_t kMaxPort = 65535;

}  // anonymous namespace

// --- Container ---

json::Object Container::toJson() const
{
   json::Object object;
   // Ids are written only when set. This matches fromJson, which reads an absent id as none.
   object["image"] = json::Value(image);
   if (runAsUserId)
      object["runAsUserId"] = json::Value(*runAsUserId);
   if (runAsGroupId)
      object["runAsGroupId"] = json::Value(*runAsGroupId);
   return object;
}

core::Error Container::fromJson(const json::Object& object, Container* container)
{
   // Ids are read into locals, so the container's ids are assigned only after every read has
   // succeeded. image may already be set when a later read fails.
   int userId = 0;
   int groupId = 0;
   core::Error error = json::readObject(object, "image", &container->image);
   if (!error)
      error = readRangedInt(object, "runAsUserId", 0, kMaxId, false, &userId);
   if (!error)
      error = readRangedInt(object, "runAsGroupId", 0, kMaxId, false, &groupId);
   if (error)
      return parseError("container", object, error);

   // An id of 0 means that none was given.
   if (userId != 0)
      container->runAsUserId = userId;
   if (groupId != 0)
      container->runAsGroupId = groupId;
   return core::Success();
}

// --- ExposedPort ---

json::Object ExposedPort::toJson() const
{
   json::Object object;
   object["targetPort"] = json::Value(targetPort);
   if (publishedPort)
      object["publishedPort"] = json::Value(*publishedPort);
   object["protocol"] = json::Value(protocol);
   return object;
}

core::Error ExposedPort::fromJson(const json::Object& object, ExposedPort* port)
{
   int published = 0;
   // targetPort is required and must be 1 to 65535. protocol defaults to TCP and is accepted as
   // any string.
   core::Error error = readRangedInt(object, "targetPort", 1, kMaxPort, true, &port->targetPort);
   if (!error)
      error = json::getOptionalParam(object, "protocol", std::string("TCP"), &port->protocol);
   if (!error)
      error = readRangedInt(object, "publishedPort", 1, kMaxPort, false, &published);
   if (error)
      return parseError("exposedPort", object, error);

   // An absent or 0 published port leaves publishedPort as it was, and the job reader's factory
   // sets that to none.
   if (published != 0)
      port->publishedPort = published;
   return core::Success();
}

// --- HostMount / NfsMount ---

json::Object HostMount::toJson() const
{
   json::Object object;
   object["path"] = json::Value(path);
   return object;
}

core::Error HostMount::fromJson(const json::Object& object, HostMount* mount)
{
   // Success passes through parseError unchanged, so one call serves both outcomes.
   return parseError("hostMount", object, json::readObject(object, "path", &mount->path));
}

json::Object NfsMount::toJson() const
{
   json::Object object;
   object["host"] = json::Value(host);
   object["path"] = json::Value(path);
   return object;
}

core::Error NfsMount::fromJson(const json::Object& object, NfsMount* mount)
{
   return parseError("nfsMount", object,
                     json::readObject(object, "host", &mount->host, "path", &mount->path));
}

// --- Mount ---

namespace {

struct MountSourceWriter : boost::static_visitor<void>
{
   explicit MountSourceWriter(json::Object* object) : object_(object) {}

   // Each alternative writes its own key, so the object carries exactly one of hostMount or
   // nfsMount.
   void operator()(const HostMount& mount) const { (*object_)["hostMount"] = json::Value(mount.toJson()); }
   void operator()(const NfsMount& mount) const { (*object_)["nfsMount"] = json::Value(mount.toJson()); }

   json::Object* object_;
};

} // anonymous namespace

json::Object Mount::toJson() const
{
   json::Object object;
   object["mountPath"] = json::Value(mountPath);
   object["readOnly"] = json::Value(readOnly);
   boost::apply_visitor(MountSourceWriter(&object), source);
   return object;
}

core::Error Mount::fromJson(const json::Object& object, Mount* mount)
{
   // A failure of the path is passed on as the reader gave it.
   core::Error error = json::readObject(object, "mountPath", &mount->mountPath);
   if (error)
      return error;

   json::Object hostObject;
   json::Object nfsObject;
   // An empty object under either key reads the same as an absent one.
   error = json::getOptionalParam(object, "hostMount", json::Object(), &hostObject);
   if (!error)
      error = json::getOptionalParam(object, "nfsMount", json::Object(), &nfsObject);
   if (error)
      return parseError("mount", object, error);

   // The sub-readers decorate their own failures.
   if (!hostObject.empty())
   {
      // When both are given, hostMount is used and nfsMount is never read.
      HostMount hostMount;
      error = HostMount::fromJson(hostObject, &hostMount);
      if (error)
         return error;
      mount->source = hostMount;
   }
   else if (!nfsObject.empty())
   {
      NfsMount nfsMount;
      error = NfsMount::fromJson(nfsObject, &nfsMount);
      if (error)
         return error;
      mount->source = nfsMount;
   }
   else
   {
      // Neither source was given. This error is built by hand in the JSON-RPC category because no
      // reader failed.
      core::Error missing(boost::system::error_code(json::errors::ParamMissing, json::jsonRpcCategory()),
                          ERROR_LOCATION);
      missing.addProperty("description", "One of hostMount or nfsMount required");
      return parseError("mount", object, missing);
   }

   // readOnly is read last and defaults to false, so a failure in the source leaves it untouched.
   return parseError("mount", object, json::getOptionalParam(object, "readOnly", false, &mount->readOnly));
}

// --- JobConfig ---

json::Object JobConfig::toJson() const
{
   json::Object object;
   object["name"] = json::Value(name);
   object["valueType"] = json::Value(valueType);
   return object;
}

core::Error JobConfig::fromJson(const json::Object& object, JobConfig* config)
{
   // All three members are required, although toJson writes only name and valueType.
   return parseError("jobConfig", object,
                     json::readObject(object,
                                      "name", &config->name,
                                      "valueType", &config->valueType,
                                      "value", &config->value));
}

// --- ResourceLimit ---

json::Object ResourceLimit::toJson() const
{
   json::Object object;
   object["type"] = json::Value(type);
   object["value"] = json::Value(value);
   return object;
}

core::Error ResourceLimit::fromJson(const json::Object& object, ResourceLimit* limit)
{
   // type is accepted as any string; the Type names are not checked here.
   return parseError("resourceLimit", object,
                     json::readObject(object, "type", &limit->type, "value", &limit->value));
}

} // namespace impls
} // namespace vorlent
} // namespace quarvel
