/*
 * Reads and writes a job in its JSON form. fromJson builds a new job and fills it member by
 * member, using small readers for string lists, record lists and times, and it stops at the first
 * failure. toJson writes the members back as one object. It leaves out an empty cluster, unset
 * optionals and unset times. The remaining methods answer questions about a job's access, tags and
 * configuration without changing it.
 */
#include <vorlent/impls/Job.hpp>

#include <algorithm>
#include <utility>

#include <core/DateTime.hpp>
#include <core/json/JsonReaders.hpp>
#include <core/json/JsonRpc.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

namespace json = core::json;

namespace {

// Wraps a JSON-RPC error code in the JSON library's JSON-RPC category, tagged with the caller's
// location.
core::Error jsonRpcError(int code, const core::ErrorLocation& location)
{
   return core::Error(boost::system::error_code(code, json::jsonRpcCategory()), location);
}

// An optional array whose elements must all be strings; they are appended to *out.
core::Error readStringList(const json::Object& object, const std::string& key, std::vector<std::string>* out)
{
   json::Array array;
   core::Error error = json::getOptionalParam(object, key, json::Array(), &array);
   if (error)
      return error;
   // Elements before the first non-string are already appended when the type error returns, so
   // *out can end up holding part of the list.
   for (const json::Value& element : array)
   {
      if (element.type() != json::StringType)
         return jsonRpcError(json::errors::ParamTypeMismatch, ERROR_LOCATION);
      out->push_back(element.getString());
   }
   return core::Success();
}

// An optional array whose elements must all be objects, each read into a record made by
// makeRecord and appended to *out.
template <typename Record, typename MakeRecord>
core::Error readRecordList(const json::Object& object,
                           const std::string& key,
                           MakeRecord makeRecord,
                           std::vector<Record>* out)
{
   json::Array array;
   core::Error error = json::getOptionalParam(object, key, json::Array(), &array);
   if (error)
      return error;
   for (const json::Value& element : array)
   {
      if (element.type() != json::ObjectType)
         return jsonRpcError(json::errors::ParamTypeMismatch, ERROR_LOCATION);
      // makeRecord supplies the starting value that fromJson then fills in. A failing element
      // stops the loop, and the records read before it stay in *out.
      Record record = makeRecord();
      error = Record::fromJson(element.getObject(), &record);
      if (error)
         return error;
      out->push_back(record);
   }
   return core::Success();
}

// An optional time text: absent or empty leaves *time alone; anything else must parse.
core::Error readTime(const json::Object& object, const std::string& key, boost::posix_time::ptime* time)
{
   std::string text;
   core::Error error = json::getOptionalParam(object, key, std::string(), &text);
   if (error)
      return error;
   // A text that does not parse is reported as invalid JSON rather than as a type mismatch.
   if (!text.empty() && !core::date_time::parseUtcTimeFromFormatString(text, Job::TimeFormat, time))
      return jsonRpcError(json::errors::InvalidJson, ERROR_LOCATION);
   return core::Success();
}

template <typename Record>
json::Array toRecordArray(const std::vector<Record>& records)
{
   json::Array array;
   array.reserve(records.size());
   for (const Record& record : records)
      array.emplace_back(record.toJson());
   return array;
}

} // anonymous namespace

bool Job::userCanAccess(const std::string& requestUser) const
{
   // "*" grants access to every job; otherwise the two names must be equal, case included.
   return requestUser == "*" || requestUser == user;
}

bool Job::matchesTags(const std::vector<std::string>& requested) const
{
   if (requested.empty())
      return true;
   // A request with more tags than the job holds fails before any search.
   if (requested.size() > tags.size())
      return false;
   for (const std::string& tag : requested)
   {
      // Each requested tag is a linear search of the job's tags, so the cost grows with the
      // product of the two sizes.
      if (std::find(tags.begin(), tags.end(), tag) == tags.end())
         return false;
   }
   return true;
}

bool Job::getJobConfig(const std::string& configName, std::string* value) const
{
   for (const JobConfig& entry : config)
   {
      if (entry.name == configName)
      {
         *value = entry.value;
         return true;
      }
   }
   return false;
}

json::Object Job::toJson() const
{
   // The members are added in ascending key order, the order in which the object keeps them, so
   // that each one goes in at the end without a search.
   json::Object object;
   const auto add = [&object](const char* key, json::Value value) {
      object.emplace_hint(object.end(), key, std::move(value));
   };
   // Built once, on first use, and shared by every later call.
   static const std::string s_timeFormat(TimeFormat);

   add("args", json::toJsonArray(args));
   // An empty cluster is left out, while the other strings are written even when they are empty.
   if (!cluster.empty())
      add("cluster", cluster);
   add("command", command);
   add("config", toRecordArray(config));
   if (container)
      add("container", container->toJson());

   // Each pair becomes an object with name before value, which is the shape fromJson reads back.
   json::Array env;
   env.reserve(environment.size());
   for (const auto& pair : environment)
   {
      json::Object variable;
      variable.emplace_hint(variable.end(), "name", pair.first);
      variable.emplace_hint(variable.end(), "value", pair.second);
      env.emplace_back(std::move(variable));
   }
   add("environment", std::move(env));

   add("exe", exe);
   if (exitCode)
      add("exitCode", *exitCode);
   add("exposedPorts", toRecordArray(exposedPorts));
   add("host", host);
   add("id", id);
   // A not-a-date-time value means the time was never set, so the member is left out rather than
   // written as text.
   if (!lastUpdateTime.is_not_a_date_time())
      add("lastUpdateTime", core::date_time::format(lastUpdateTime, s_timeFormat));
   add("mounts", toRecordArray(mounts));
   add("name", name);
   // pid and exitCode appear only when they are set, so a job that is read back keeps them unset.
   if (pid)
      add("pid", *pid);
   add("queues", json::toJsonArray(queues));
   add("resourceLimits", toRecordArray(resourceLimits));
   add("status", status);
   add("stderrFile", stderrFile);
   add("stdin", stdin);
   add("stdoutFile", stdoutFile);
   if (!submissionTime.is_not_a_date_time())
      add("submissionTime", core::date_time::format(submissionTime, s_timeFormat));
   add("tags", json::toJsonArray(tags));
   add("user", user);
   add("workingDirectory", workingDirectory);
   return object;
}

core::Error Job::fromJson(const json::Object& object, JobPtr* jobOut)
{
   JobPtr job(new Job());
   *jobOut = job;

   // name and user are the only members whose absence is an error.
   core::Error error = json::readObject(object, "name", &job->name, "user", &job->user);
   if (error)
      return error;

   error = json::getOptionalParam(object, "id", std::string(), &job->id);
   if (error)
      return error;

   // Checking for the key first lets an explicit 0 be kept as an exit code, while an absent key
   // leaves exitCode unset. The default value alone could not tell these two cases apart.
   if (object.find("exitCode") != object.end())
   {
      int exitCode = 0;
      error = json::getOptionalParam(object, "exitCode", 0, &exitCode);
      if (error)
         return error;
      job->exitCode = exitCode;
   }

   error = json::getOptionalParam(object, "status", std::string(), &job->status);
   if (error)
      return error;

   // -1 stands for absent. Any negative pid, given or not, leaves pid unset.
   int pid = -1;
   error = json::getOptionalParam(object, "pid", -1, &pid);
   if (error)
      return error;
   if (pid >= 0)
      job->pid = pid;

   // Each step runs only while no earlier step failed, so the first failure is the one returned
   // and later members keep their defaults.
   error = json::getOptionalParam(object, "command", std::string(), &job->command);
   if (!error)
      error = json::getOptionalParam(object, "exe", std::string(), &job->exe);
   if (error)
      return error;

   json::Object containerObject;
   error = json::getOptionalParam(object, "container", json::Object(), &containerObject);
   if (error)
      return error;
   // An empty container object counts as no container.
   if (!containerObject.empty())
   {
      Container container;
      error = Container::fromJson(containerObject, &container);
      if (error)
         return error;
      job->container = container;
   }

   // This runs only after the container is read, because its image is one of the three ways to
   // name what runs. For example, a job that names only a container with an empty image fails here
   // with ParamMissing.
   if (job->command.empty() && job->exe.empty() && (!job->container || job->container->image.empty()))
   {
      error = jsonRpcError(json::errors::ParamMissing, ERROR_LOCATION);
      error.addProperty("description", "Must specify one of command, exe, or container.image");
      return error;
   }

   error = json::getOptionalParam(object, "stdoutFile", std::string(), &job->stdoutFile);
   if (!error)
      error = json::getOptionalParam(object, "stderrFile", std::string(), &job->stderrFile);
   if (!error)
      error = readTime(object, "lastUpdateTime", &job->lastUpdateTime);
   if (!error)
      error = readTime(object, "submissionTime", &job->submissionTime);
   if (!error)
      error = json::getOptionalParam(object, "stdin", std::string(), &job->stdin);
   if (!error)
      error = readStringList(object, "args", &job->args);
   if (error)
      return error;

   json::Array env;
   error = json::getOptionalParam(object, "environment", json::Array(), &env);
   if (error)
      return error;
   // Every element must be an object with both name and value. Pairs keep their input order, and
   // duplicates are kept.
   for (const json::Value& element : env)
   {
      if (element.type() != json::ObjectType)
         return jsonRpcError(json::errors::ParamTypeMismatch, ERROR_LOCATION);
      std::string name;
      std::string value;
      error = json::readObject(element.getObject(), "name", &name, "value", &value);
      if (error)
         return error;
      job->environment.emplace_back(name, value);
   }

   error = json::getOptionalParam(object, "workingDirectory", std::string(), &job->workingDirectory);
   if (!error)
      error = json::getOptionalParam(object, "host", std::string(), &job->host);
   if (!error)
      error = readStringList(object, "queues", &job->queues);
   if (!error)
      error = readRecordList(object, "exposedPorts", [] { return ExposedPort(0, boost::none, "TCP"); },
                             &job->exposedPorts);
   if (!error)
      error = readRecordList(object, "mounts", [] { return Mount(); }, &job->mounts);
   if (!error)
      error = readRecordList(object, "config", [] { return JobConfig("", "", ""); }, &job->config);
   if (!error)
      error = readRecordList(object, "resourceLimits", [] { return ResourceLimit("", ""); },
                             &job->resourceLimits);
   if (!error)
      error = readStringList(object, "tags", &job->tags);
   // The caller gets the first failure among the remaining reads, or success once every optional
   // list has been read.
   return error;
}

} // namespace impls
} // namespace vorlent
} // namespace quarvel
