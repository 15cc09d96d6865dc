#ifndef VORLENT_IMPLS_JOB_RECORDS_HPP
#define VORLENT_IMPLS_JOB_RECORDS_HPP

// The sub-records of a job: its container, exposed ports, mounts, configuration entries and
// resource limits, each with its JSON form.

#include <string>

#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

// Decorates a failed read of a sub-record with the object that failed: the error's "description"
// gets " on object <name>: <compact JSON of the object>" appended. Success passes unchanged.
core::Error parseError(const std::string& objectName,
                       const core::json::Object& object,
                       const core::Error& error);

struct Container
{
   std::string image;
   boost::optional<int> runAsUserId;
   boost::optional<int> runAsGroupId;

   core::json::Object toJson() const;
   static core::Error fromJson(const core::json::Object& object, Container* container);
};

struct ExposedPort
{
   ExposedPort(int targetPort = 0,
               boost::optional<int> publishedPort = boost::none,
               const std::string& protocol = "TCP")
      : targetPort(targetPort), publishedPort(publishedPort), protocol(protocol)
   {
   }

   int targetPort;
   boost::optional<int> publishedPort;
   std::string protocol;

   core::json::Object toJson() const;
   static core::Error fromJson(const core::json::Object& object, ExposedPort* port);
};

struct HostMount
{
   std::string path;

   core::json::Object toJson() const;
   static core::Error fromJson(const core::json::Object& object, HostMount* mount);
};

struct NfsMount
{
   std::string host;
   std::string path;

   core::json::Object toJson() const;
   static core::Error fromJson(const core::json::Object& object, NfsMount* mount);
};

struct Mount
{
   std::string mountPath;
   bool readOnly = false;
   boost::variant<HostMount, NfsMount> source;

   core::json::Object toJson() const;
   static core::Error fromJson(const core::json::Object& object, Mount* mount);
};

struct JobConfig
{
   JobConfig(const std::string& name = std::string(),
             const std::string& valueType = std::string(),
             const std::string& value = std::string())
      : name(name), valueType(valueType), value(value)
   {
   }

   std::string name;
   std::string valueType;
   std::string value;

   // The value is not part of the written form.
   core::json::Object toJson() const;
   static core::Error fromJson(const core::json::Object& object, JobConfig* config);
};

struct ResourceLimit
{
   struct Type
   {
      static constexpr const char* CpuCount = "cpuCount";
      static constexpr const char* CpuTime = "cpuTime";
      static constexpr const char* Memory = "memory";
      static constexpr const char* MemorySwap = "memorySwap";
   };

   ResourceLimit(const std::string& type = std::string(), const std::string& value = std::string())
      : type(type), value(value)
   {
   }

   std::string type;
   std::string value;

   core::json::Object toJson() const;
   static core::Error fromJson(const core::json::Object& object, ResourceLimit* limit);
};

} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
