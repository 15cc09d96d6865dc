/*
 * Tests of the job <-> Kubernetes object conversion and the Kubernetes text helpers.
 */

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional/optional_io.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <core/json/Json.hpp>
#include <core/json/JsonRpc.hpp>

#include <vorlent/impls/Job.hpp>
#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>

#include "vorlent/TestJson.hpp"

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

// The line before a shell job's command text, as it stands in the posted JSON.
#define SHELL_TRAP_JSON \
   R"(trap '{ \\set +eufvx \"$?\"; \\trap \"\" TERM; \\unset -f command; quarvel_status=$1; )" \
   R"(IFS=\" \"; PATH=${quarvel_path-$PATH}; \\command wait; quarvel_in=; quarvel_seen=\" \"; )" \
   R"(quarvel_h=; quarvel_all=; while \\:; do case $quarvel_in in \"\") for quarvel_f in /proc/[0-9]*; )" \
   R"(do quarvel_p=${quarvel_f#/proc/}; case \"$quarvel_seen$$ \" in *\" $quarvel_p \"*) ;; )" \
   R"(*) quarvel_in=\"$quarvel_in$quarvel_p \"; quarvel_seen=\"$quarvel_seen$quarvel_p \";; esac; )" \
   R"(done; case $quarvel_in$quarvel_all in \"\") quarvel_all=1; for quarvel_f in /proc/[0-9]*; )" \
   R"(do case ${quarvel_f#/proc/} in \"$$\") ;; *) quarvel_in=\"$quarvel_in${quarvel_f#/proc/} \";; )" \
   R"(esac; done;; esac; case $quarvel_in in \"\") \\break;; esac;; esac; )" \
   R"(quarvel_p=${quarvel_in%% *}; quarvel_l=; )" \
   R"(case $quarvel_p in \"$quarvel_h\") \\command read -r quarvel_l <\"/proc/$quarvel_p/statm\";; )" \
   R"(esac; case $quarvel_l in \"\"|\"0 \"*) quarvel_h=; quarvel_l=; )" \
   R"(\\command read -r quarvel_l <\"/proc/$quarvel_p/stat\"; \\set -- ${quarvel_l##*) }; )" \
   R"(case \" $3 $4 \" in *\" $$ \"*) case \"$1 ${18}\" in X*|\"Z 1\"|\"Z 0\") ;; )" \
   R"(*) quarvel_h=$quarvel_p; quarvel_all=;; esac;; esac;; esac; )" \
   R"(case $quarvel_h in \"$quarvel_p\") \\command sleep 0.1 || \\command sleep 1 || \\break; )" \
   R"(\\continue;; esac; quarvel_in=${quarvel_in#* }; done; )" \
   R"(case $quarvel_status in 0|1|2) quarvel_status=143;; esac; \\exit \"$quarvel_status\"; )" \
   R"(} 2>/dev/null' TERM; trap ' ' EXIT; )" \
   R"(quarvel_path=${PATH-/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin}; )"

// The line that the version before put there, whose loop named its null command unquoted.
#define BARE_NULL_SHELL_TRAP_JSON \
   R"(trap '{ \\set +eufvx \"$?\"; \\trap \"\" TERM; \\unset -f command; quarvel_status=$1; )" \
   R"(IFS=\" \"; PATH=${quarvel_path-$PATH}; \\command wait; quarvel_in=; quarvel_seen=\" \"; )" \
   R"(quarvel_h=; quarvel_all=; while :; do case $quarvel_in in \"\") for quarvel_f in /proc/[0-9]*; )" \
   R"(do quarvel_p=${quarvel_f#/proc/}; case \"$quarvel_seen$$ \" in *\" $quarvel_p \"*) ;; )" \
   R"(*) quarvel_in=\"$quarvel_in$quarvel_p \"; quarvel_seen=\"$quarvel_seen$quarvel_p \";; esac; )" \
   R"(done; case $quarvel_in$quarvel_all in \"\") quarvel_all=1; for quarvel_f in /proc/[0-9]*; )" \
   R"(do case ${quarvel_f#/proc/} in \"$$\") ;; *) quarvel_in=\"$quarvel_in${quarvel_f#/proc/} \";; )" \
   R"(esac; done;; esac; case $quarvel_in in \"\") \\break;; esac;; esac; )" \
   R"(quarvel_p=${quarvel_in%% *}; quarvel_l=; )" \
   R"(case $quarvel_p in \"$quarvel_h\") \\command read -r quarvel_l <\"/proc/$quarvel_p/statm\";; )" \
   R"(esac; case $quarvel_l in \"\"|\"0 \"*) quarvel_h=; quarvel_l=; )" \
   R"(\\command read -r quarvel_l <\"/proc/$quarvel_p/stat\"; \\set -- ${quarvel_l##*) }; )" \
   R"(case \" $3 $4 \" in *\" $$ \"*) case \"$1 ${18}\" in X*|\"Z 1\"|\"Z 0\") ;; )" \
   R"(*) quarvel_h=$quarvel_p; quarvel_all=;; esac;; esac;; esac; )" \
   R"(case $quarvel_h in \"$quarvel_p\") \\command sleep 0.1 || \\command sleep 1 || \\break; )" \
   R"(\\continue;; esac; quarvel_in=${quarvel_in#* }; done; )" \
   R"(case $quarvel_status in 0|1|2) quarvel_status=143;; esac; \\exit \"$quarvel_status\"; )" \
   R"(} 2>/dev/null' TERM; trap ' ' EXIT; )" \
   R"(quarvel_path=${PATH-/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin}; )"

// The line that the version before put there, the command text following on its line.
#define SAME_LINE_SHELL_TRAP_JSON \
   R"(trap '{ set +eufvx \"$?\"; trap \"\" TERM; quarvel_status=$1; IFS=\" \"; )" \
   R"(PATH=${quarvel_path-$PATH}; wait; quarvel_in=; quarvel_seen=\" \"; quarvel_h=; quarvel_all=; )" \
   R"(while :; do case $quarvel_in in \"\") for quarvel_f in /proc/[0-9]*; )" \
   R"(do quarvel_p=${quarvel_f#/proc/}; case \"$quarvel_seen$$ \" in *\" $quarvel_p \"*) ;; )" \
   R"(*) quarvel_in=\"$quarvel_in$quarvel_p \"; quarvel_seen=\"$quarvel_seen$quarvel_p \";; esac; )" \
   R"(done; case $quarvel_in$quarvel_all in \"\") quarvel_all=1; for quarvel_f in /proc/[0-9]*; )" \
   R"(do case ${quarvel_f#/proc/} in \"$$\") ;; *) quarvel_in=\"$quarvel_in${quarvel_f#/proc/} \";; )" \
   R"(esac; done;; esac; case $quarvel_in in \"\") break;; esac;; esac; quarvel_p=${quarvel_in%% *}; )" \
   R"(quarvel_l=; case $quarvel_p in \"$quarvel_h\") read -r quarvel_l <\"/proc/$quarvel_p/statm\";; )" \
   R"(esac; case $quarvel_l in \"\"|\"0 \"*) quarvel_h=; quarvel_l=; )" \
   R"(read -r quarvel_l <\"/proc/$quarvel_p/stat\"; set -- ${quarvel_l##*) }; )" \
   R"(case \" $3 $4 \" in *\" $$ \"*) case \"$1 ${18}\" in X*|\"Z 1\"|\"Z 0\") ;; )" \
   R"(*) quarvel_h=$quarvel_p; quarvel_all=;; esac;; esac;; esac; )" \
   R"(case $quarvel_h in \"$quarvel_p\") sleep 0.1 || sleep 1 || break; continue;; esac; )" \
   R"(quarvel_in=${quarvel_in#* }; done; case $quarvel_status in 0|1|2) quarvel_status=143;; esac; )" \
   R"(exit \"$quarvel_status\"; } 2>/dev/null' TERM; trap ' ' EXIT; )" \
   R"(quarvel_path=${PATH-/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin}; )"

// The line that the version before that put there, on a line of its own.
#define PREVIOUS_SHELL_TRAP_JSON                                                                   \
   R"(trap 'quarvel_status=$?; trap \"\" TERM; set +eufx; IFS=\" \"; wait; while :; )"             \
   R"(do quarvel_left=; for quarvel_f in /proc/[0-9]*/stat; )"                                     \
   R"(do case $quarvel_f in \"/proc/$$/stat\") continue;; esac; )"                                 \
   R"(read -r quarvel_l <\"$quarvel_f\" || continue; set -- ${quarvel_l##*) }; )"                  \
   R"(case \" $1 $3 $4 \" in \" Z \"*|\" X \"*) ;; *\" $$ \"*) quarvel_left=1;; esac; )"           \
   R"(done 2>/dev/null; case $quarvel_left in \"\") break;; esac; )"                               \
   R"(sleep 0.1 2>/dev/null || sleep 1 2>/dev/null || break; done; )"                              \
   R"(case $quarvel_status in 0|1|2) quarvel_status=143;; esac; exit \"$quarvel_status\"' TERM; )" \
   R"(trap 'exit \"$?\"' EXIT\n)"

// The line that the version before it put there.
#define EARLIER_SHELL_TRAP_JSON                                                                    \
   R"(trap 'quarvel_status=$?; trap \"\" TERM; wait; case $quarvel_status in 0|1|2) )"             \
   R"(quarvel_status=143;; esac; exit $quarvel_status' TERM\n)"

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using core::json::Object;

// Every test job starts from this one: an image and nothing else. The goldens below are written
// against such a job, so setting more here changes what each of them must contain.
JobPtr newJob(const std::string& image = "busybox")
{
   JobPtr job = boost::make_shared<Job>();
   // Assigning a Container gives the job one; AJobWithoutContainer makes a Job directly to see
   // what the conversion writes when this step is left out.
   job->container = Container();
   job->container->image = image;
   return job;
}

// The value at a dotted path ("spec.template.spec.containers.0"); numbers index arrays.
core::json::Value at(const Object& object, const std::string& path)
{
   // Walks the path one key at a time, starting from the whole object, so an empty path gives the
   // object itself. For "spec.template.spec.containers.0" the keys are spec, template, spec,
   // containers and then 0, which indexes the containers array.
   core::json::Value value(object);
   std::string rest = path;
   while (!rest.empty())
   {
      const std::size_t dot = rest.find('.');
      const std::string key = rest.substr(0, dot);
      // The last key has no dot after it, so rest becomes empty and the loop stops once that key
      // is used.
      rest = dot == std::string::npos ? std::string() : rest.substr(dot + 1);
      if (value.isArray())
      {
         // A key met at an array must be digits: std::stoul throws std::invalid_argument on any
         // other text, and gtest reports the throw as a failure of the running test.
         const std::size_t index = std::stoul(key);
         // An index past the end gives a null value rather than reading outside the array, so a
         // golden of "null" can stand for a missing element.
         if (index >= value.getArray().size())
            return core::json::Value();
         // A new Value is built from the element before the assignment, because the element lives
         // inside the array that the assignment replaces.
         value = core::json::Value(value.getArray()[index]);
      }
      else if (value.isObject())
      {
         // The tests expect a member the object lacks to come out as a null value, which writes as
         // "null" in the goldens (see "exe: no hook").
         value = core::json::Value(value.getObject()[key]);
      }
      else
      {
         // A string, number or other scalar met before the path ends has nothing to step into, so
         // the walk gives a null value.
         return core::json::Value();
      }
   }
   return value;
}

// The compact text with the job id written as "ID".
std::string withPlaceholder(const core::json::Value& value, const std::string& id)
{
   // The random id is swapped for "ID" so goldens can be fixed text; replace_all also covers the
   // id inside longer strings, such as "ID-container" and the Service's selector.
   std::string text = core::json::write(value);
   // An empty id is skipped, so a job whose id was never set replaces nothing.
   if (!id.empty())
      boost::replace_all(text, id, "ID");
   return text;
}

// Restores the cryptographic generator when a test that replaced it ends.
struct RandomSourceGuard
{
   // Each test that swaps the source declares a guard first, so the destructor puts a default-made
   // source back even when an ASSERT returns from the test early, and the tests after it draw from
   // the usual generator again.
   ~RandomSourceGuard() { detail::setRandomSource(detail::RandomSource()); }
};

// --- job ids ---

void expectWellFormedId(const std::string& id)
{
   // The size is asserted first because substr(44) and id[i + 1] below rely on it; ASSERT_EQ
   // returns from this helper only, and the calling test goes on with its other checks. The 48
   // digits are two for each of 24 characters.
   ASSERT_EQ(48u, id.size()) << id;
   EXPECT_EQ("3d3d", id.substr(44)) << id;
   // Steps by two over the pairs; 48 being even, i + 1 stays inside the string.
   for (std::size_t i = 0; i < id.size(); i += 2)
   {
      // Each pair is the code of a Base64 character: "+" (2b) to "z" (7a).
      EXPECT_TRUE(id[i] >= '2' && id[i] <= '7') << id;
      // The second digit must be a lowercase hex digit, so an id written in capitals fails here.
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i + 1])) &&
                  !std::isupper(static_cast<unsigned char>(id[i + 1])))
         << id;
   }
}

// Two hundred conversions in a row with the default source; each gives its job a new id, checked
// for shape and against every id before it.
TEST(JobIdTest, IdsAreWellFormedAndDistinct)
{
   // insert's second member is false when the id was already in the set, which flags a repeat.
   std::set<std::string> seen;
   for (int i = 0; i < 200; ++i)
   {
      JobPtr job = newJob();
      Object object;
      // jobToKubernetesJobObject returns a core::Error that tests false on success, and it writes
      // the job's new id during the call.
      ASSERT_FALSE(jobToKubernetesJobObject(job, &object));
      expectWellFormedId(job->id);
      EXPECT_TRUE(seen.insert(job->id).second) << "repeated id " << job->id;
   }
}

TEST(JobIdTest, ConversionReplacesAnEarlierId)
{
   JobPtr job = newJob();
   // An id already set is not kept: the conversion draws a new one, and the Job's name, the pod
   // template's name and the container's name are all made from the new id.
   job->id = "old";
   Object object;
   ASSERT_FALSE(jobToKubernetesJobObject(job, &object));
   EXPECT_NE("old", job->id);
   EXPECT_EQ(job->id, at(object, "metadata.name").getString());
   EXPECT_EQ(job->id, at(object, "spec.template.metadata.name").getString());
   // The container's name is the id with "-container" after it.
   EXPECT_EQ(job->id + "-container", at(object, "spec.template.spec.containers.0.name").getString());
}

TEST(JobIdTest, ServiceNameUsesAFreshIdAndTheJobIdForSelection)
{
   JobPtr job = newJob();
   job->exposedPorts.push_back(ExposedPort(9000));
   Object jobObject, service;
   ASSERT_FALSE(jobToKubernetesJobObject(job, &jobObject));
   // The Service is converted after the Job, so the job already holds the id that the Service's
   // label and selector must name.
   ASSERT_FALSE(jobToKubernetesServiceObject(job, &service));

   const std::string name = at(service, "metadata.name").getString();
   // 56 is the 8 characters of "service-" and a 48-character id; that id is drawn fresh for the
   // Service, so it differs from the job's.
   ASSERT_EQ(56u, name.size());
   EXPECT_EQ("service-", name.substr(0, 8));
   expectWellFormedId(name.substr(8));
   EXPECT_NE(job->id, name.substr(8));
   EXPECT_EQ(job->id, at(service, "metadata.labels.job-name").getString());
   EXPECT_EQ(job->id, at(service, "spec.selector.job-name").getString());
}

// A source that fails the first `failures` draws and then gives bytes counting up from `seed`.
detail::RandomSource flakySource(int failures, unsigned char seed, int* calls)
{
   // calls is held by pointer so that every copy of the source counts into the same int; it must
   // outlive the source, which is why each test keeps it as a local declared before the source is
   // installed.
   return [failures, seed, calls](uint32_t count, std::vector<unsigned char>* bytes) {
      const int call = (*calls)++;
      // The first `failures` draws fail with EIO and leave bytes as they were.
      if (call < failures)
         return core::systemError(EIO, ERROR_LOCATION);
      bytes->assign(count, 0);
      for (uint32_t i = 0; i < count; ++i)
         (*bytes)[i] = static_cast<unsigned char>(seed + call + i);
      return core::Error(core::Success());
   };
}

TEST(JobIdTest, AFailedDrawIsDrawnAgain)
{
   RandomSourceGuard guard;
   int calls = 0;
   // Two failing draws and then good ones.
   detail::setRandomSource(flakySource(2, 0x40, &calls));

   JobPtr job = newJob();
   Object object;
   EXPECT_FALSE(jobToKubernetesJobObject(job, &object));
   // Exactly three calls: the two failed draws, each drawn again, and the one that gave the id.
   EXPECT_EQ(3, calls);
   expectWellFormedId(job->id);
}

TEST(JobIdTest, GenerationFailsLoudlyInsteadOfHandingOutAPredictableId)
{
   RandomSourceGuard guard;

   struct Case
   {
      const char* name;
      detail::RandomSource source;
   };
   // The first case's source holds a pointer to this counter, so it is declared before the cases
   // and outlives them.
   int calls = 0;
   const std::vector<Case> cases = {
      {"every draw fails", flakySource(1000, 0, &calls)},
      {"short draw",
       [](uint32_t, std::vector<unsigned char>* bytes) {
          // Gives four bytes whatever count is asked for; the test expects the conversion to
          // refuse such a short draw as it refuses a failed one.
          bytes->assign(4, 1);
          return core::Error(core::Success());
       }},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // Each case installs its own source; the guard restores the default once the loop and the
      // test end.
      detail::setRandomSource(c.source);

      JobPtr job = newJob();
      // An id and a port set beforehand let the checks see that the job keeps its id on failure
      // and that the Service conversion, which also draws a fresh id, fails as well.
      job->id = "previous";
      job->exposedPorts.push_back(ExposedPort(9000));
      Object jobObject, service;

      core::Error error = jobToKubernetesJobObject(job, &jobObject);
      EXPECT_TRUE(error.isError());
      // The error names the failure in its description and carries a cause that is itself an
      // error, for the short draw as for the failing one.
      EXPECT_EQ("Could not generate a job id", error.getProperty("description"));
      EXPECT_TRUE(error.cause().isError());
      // On failure the job keeps its old id and the object stays empty, so a caller has no
      // half-built Job to post.
      EXPECT_EQ("previous", job->id);
      EXPECT_TRUE(jobObject.empty());

      // The Service needs a fresh id of its own, so it fails with the same source and its object
      // stays empty too.
      EXPECT_TRUE(jobToKubernetesServiceObject(job, &service).isError());
      EXPECT_TRUE(service.empty());
   }
}

TEST(JobIdTest, AStuckSourceNeverRepeatsAnId)
{
   RandomSourceGuard guard;
   // Every draw gives the same bytes, so every id this source can make is the same one.
   detail::setRandomSource([](uint32_t count, std::vector<unsigned char>* bytes) {
      bytes->assign(count, 0x5a);
      return core::Error(core::Success());
   });

   JobPtr first = newJob(), second = newJob();
   Object firstObject, secondObject;
   // The first id from these bytes is accepted and has the usual shape.
   ASSERT_FALSE(jobToKubernetesJobObject(first, &firstObject));
   expectWellFormedId(first->id);
   // Drawing the same id again is refused rather than handed out twice, and the second job keeps
   // the empty id a new Job has.
   EXPECT_TRUE(jobToKubernetesJobObject(second, &secondObject).isError());
   EXPECT_TRUE(second->id.empty());
}

// --- the Job object ---

struct JobObjectCase
{
   const char* name;
   // setUp gets a job made by newJob and changes only what the case is about; the cases pass
   // captureless lambdas, which convert to this function pointer type.
   void (*setUp)(Job& job);
   const char* path;      // the part of the object compared; "" for the whole object
   const char* expected;  // compact JSON, the job id written as "ID"
};

// The two whole-object cases show every field the conversion writes; the rest each pick out one
// part, so a change to an unrelated field leaves them alone.
const JobObjectCase kJobObjectCases[] = {
   {"image only, whole object",
    [](Job& job) {
       // With only user and name set, the pod annotations still hold an empty stdin, and the
       // container gets empty args, env, ports and volume mounts, stdin false, and neither command
       // nor lifecycle.
       job.user = "alice";
       job.name = "plain";
    },
    "",
    R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"annotations":{"quarvel/dollars-doubled":"true"},)"
    R"("name":"ID"},"spec":{"backoffLimit":0,)"
    R"("template":{"metadata":{"annotations":{"name":"plain","stdin":"","user":"alice"},"name":"ID"},)"
    R"("spec":{"containers":[{"args":[],"env":[],"image":"busybox","name":"ID-container","ports":[],)"
    R"("resources":{"limits":{}},"stdin":false,"stdinOnce":true,"volumeMounts":[],"workingDir":""}],)"
    R"("nodeName":"","restartPolicy":"Never","shareProcessNamespace":true,"volumes":[]}}}})"},

   {"everything, whole object",
    [](Job& job) {
       // Sets every field the conversion reads: host becomes nodeName, tags become USER_TAG_n
       // annotations, a non-empty stdin turns the container's stdin on, and each mount gets a
       // volume named mount plus its position in the list.
       job.user = "bob";
       job.name = "Everything";
       job.host = "node-1";
       job.workingDirectory = "/work";
       job.command = "echo";
       job.args = {"a", "b c"};
       job.stdin = "line 1\nline 2\n";
       job.tags = {"t0", "t1"};
       job.environment = {{"A", "1"}, {"EMPTY", ""}};
       // Both run-as ids go into the pod's securityContext, not the container's.
       job.container->runAsUserId = 1000;
       job.container->runAsGroupId = 100;
       // The first port is published on host port 80; the second has no host port and is written
       // without a hostPort member.
       job.exposedPorts = {ExposedPort(8080, 80, "TCP"), ExposedPort(9000, boost::none, "UDP")};
       Mount host;
       host.mountPath = "/data";
       host.readOnly = true;
       // A host mount's volume is a hostPath of type Directory; its readOnly goes on the
       // container's volume mount, not on the volume.
       host.source = HostMount{"/srv/data"};
       Mount nfs;
       nfs.mountPath = "/home";
       // An NFS mount's volume names the server and the export path; an unset readOnly is written
       // as false.
       nfs.source = NfsMount{"nfs.local", "/export/home"};
       job.mounts = {host, nfs};
       // cpuCount is written as the cpu limit and memory as the memory limit, each with its text
       // unchanged.
       job.resourceLimits = {ResourceLimit("cpuCount", "2"), ResourceLimit("memory", "512Mi")};
    },
    "",
    R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"annotations":{"quarvel/dollars-doubled":"true"},)"
    R"("name":"ID"},"spec":{"backoffLimit":0,)"
    R"("template":{"metadata":{"annotations":{"USER_TAG_0":"t0","USER_TAG_1":"t1","name":"Everything",)"
    R"("stdin":"line 1\nline 2\n","user":"bob"},"name":"ID"},"spec":{"containers":[{"args":["-c",)"
    R"(")" SHELL_TRAP_JSON R"(echo a b c"],"command":["/bin/sh"],"env":[{"name":"A","value":"1"},{"name":"EMPTY","value":""}],)"
    R"("image":"busybox","lifecycle":{"preStop":{"exec":{"command":["/bin/sh","-c","kill -TERM -1; kill -CONT -1"]}}},)"
    R"("name":"ID-container","ports":[{"containerPort":8080,"hostPort":80,"protocol":"TCP"},)"
    R"({"containerPort":9000,"protocol":"UDP"}],)"
    R"("resources":{"limits":{"cpu":"2","memory":"512Mi"}},"stdin":true,"stdinOnce":true,)"
    R"("volumeMounts":[{"mountPath":"/data","name":"mount0","readOnly":true},)"
    R"({"mountPath":"/home","name":"mount1","readOnly":false}],"workingDir":"/work"}],)"
    R"("nodeName":"node-1","restartPolicy":"Never","securityContext":{"runAsGroup":100,"runAsUser":1000},)"
    R"("shareProcessNamespace":true,"volumes":[{"hostPath":{"path":"/srv/data","type":"Directory"},"name":"mount0"},)"
    R"({"name":"mount1","nfs":{"path":"/export/home","server":"nfs.local"}}]}}}})"},

   {"shell command without args",
    [](Job& job) { job.command = "echo"; },
    "spec.template.spec.containers.0.command",
    R"(["/bin/sh"])"},
   {"shell command without args: args",
    [](Job& job) { job.command = "echo"; },
    "spec.template.spec.containers.0.args",
    R"(["-c",")" SHELL_TRAP_JSON R"(echo"])"},
   {"arguments are neither quoted nor escaped",
    [](Job& job) {
       // The shell text is the command with each arg after a blank, here "printf '%s' a;b $HOME",
       // so the shell sees the quotes, splits at ";" and expands $HOME itself.
       job.command = "printf";
       job.args = {"'%s'", "a;b", "$HOME"};
    },
    "spec.template.spec.containers.0.args",
    R"(["-c",")" SHELL_TRAP_JSON R"(printf '%s' a;b $HOME"])"},
   // on a graceful deletion the kubelet's SIGTERM goes to the shell alone; the hook gives it to
   // every process of the pod first
   {"shell command: preStop hook",
    [](Job& job) { job.command = "prog"; },
    "spec.template.spec.containers.0.lifecycle",
    R"({"preStop":{"exec":{"command":["/bin/sh","-c","kill -TERM -1; kill -CONT -1"]}}})"},
   // the program that is the container's own command gets that SIGTERM itself
   {"exe: no hook",
    [](Job& job) { job.exe = "/usr/bin/env"; },
    "spec.template.spec.containers.0.lifecycle",
    "null"},
   {"image only: no hook",
    [](Job& job) { job.args = {"--flag"}; },
    "spec.template.spec.containers.0.lifecycle",
    "null"},
   {"exe with an argument: command",
    [](Job& job) {
       // An exe alone becomes the container's command and the args go unchanged into args: no
       // /bin/sh, no trap line and no preStop hook.
       job.exe = "/usr/bin/env";
       job.args = {"x"};
    },
    "spec.template.spec.containers.0.command",
    R"(["/usr/bin/env"])"},
   {"exe with an argument: args",
    [](Job& job) {
       job.exe = "/usr/bin/env";
       job.args = {"x"};
    },
    "spec.template.spec.containers.0.args",
    R"(["x"])"},
   {"command wins over exe",
    [](Job& job) {
       // With both set, the exe is ignored: the container runs /bin/sh with the trap line and
       // "ls", and gets the preStop hook of a shell job.
       job.command = "ls";
       job.exe = "/bin/true";
    },
    "spec.template.spec.containers.0",
    R"({"args":["-c",")" SHELL_TRAP_JSON R"(ls"],"command":["/bin/sh"],"env":[],"image":"busybox",)"
    R"("lifecycle":{"preStop":{"exec":{"command":["/bin/sh","-c","kill -TERM -1; kill -CONT -1"]}}},"name":"ID-container",)"
    R"("ports":[],"resources":{"limits":{}},"stdin":false,"stdinOnce":true,"volumeMounts":[],)"
    R"("workingDir":""})"},
   {"image only with args has no command",
    [](Job& job) { job.args = {"--flag"}; },
    "spec.template.spec.containers.0.command",
    "null"},
   {"twelve tags",
    [](Job& job) {
       // Tag n goes under USER_TAG_n with no zero padding, so the twelfth is USER_TAG_11; read
       // back, these keys sort as text (see TagsComeBackInKeyOrder).
       for (int i = 0; i < 12; ++i)
          job.tags.push_back("t" + std::to_string(i));
    },
    "spec.template.metadata.annotations.USER_TAG_11",
    R"("t11")"},
   {"run as user 0 and no group",
    [](Job& job) { job.container->runAsUserId = 0; },
    "spec.template.spec.securityContext",
    R"({"runAsUser":0})"},
   {"no run-as ids: no security context",
    [](Job&) {},
    "spec.template.spec.securityContext",
    "null"},
   {"limits of other types are left out; a repeated type takes the later value",
    [](Job& job) {
       // cpuTime and memorySwap have no place among the limits and are dropped; the later
       // cpuCount, 3, replaces the earlier 1.
       job.resourceLimits = {ResourceLimit("cpuCount", "1"), ResourceLimit("cpuTime", "60"),
                             ResourceLimit("memory", "1Gi"), ResourceLimit("memorySwap", "2Gi"),
                             ResourceLimit("cpuCount", "3")};
    },
    "spec.template.spec.containers.0.resources",
    R"({"limits":{"cpu":"3","memory":"1Gi"}})"},
   {"ports: every one with its protocol, a published one with its host port",
    [](Job& job) {
       // Only a port with a host port gets hostPort, but every port is written with its protocol,
       // in the job's order.
       job.exposedPorts = {ExposedPort(8080, 80, "TCP"), ExposedPort(9000, boost::none, "UDP"),
                           ExposedPort(53, 5353, "UDP")};
    },
    "spec.template.spec.containers.0.ports",
    R"([{"containerPort":8080,"hostPort":80,"protocol":"TCP"},{"containerPort":9000,"protocol":"UDP"},)"
    R"({"containerPort":53,"hostPort":5353,"protocol":"UDP"}])"},
};

// The goldens show the texts as the container runs them: every "$" of a posted text that the
// kubelet expands is doubled (see the test below), and comes out single.
TEST(JobObjectTest, GoldenObjects)
{
   // Each case starts from a fresh job, so no setting or id carries over from one case to the
   // next.
   for (const JobObjectCase& c : kJobObjectCases)
   {
      SCOPED_TRACE(c.name);
      JobPtr job = newJob();
      c.setUp(*job);
      Object object;
      ASSERT_FALSE(jobToKubernetesJobObject(job, &object));
      // An empty path compares the whole object.
      const core::json::Value value =
         std::string(c.path).empty() ? core::json::Value(object) : at(object, c.path);
      // Undoubling makes the goldens readable: a posted "$$$$", such as the trap line's own "$$"
      // doubled, compares as "$$". It runs over the annotations too, which in these cases hold no
      // "$".
      EXPECT_EQ(c.expected, boost::replace_all_copy(withPlaceholder(value, job->id), "$$", "$"));
   }
}

// The kubelet expands a container's command, args and environment values before it runs them
// ("$$" is "$", "$(NAME)" the value of the variable NAME): each is posted with every "$" doubled,
// so that it runs as the job gives it, and the Job is marked so. The working directory, the hook
// and the annotations are not expanded, and are posted as they are.
TEST(JobObjectTest, TextsTheKubeletExpandsArePostedWithEveryDollarDoubled)
{
   struct Case
   {
      const char* name;
      void (*setUp)(Job& job);
      const char* path;
      const char* expected;
   };
   // The shell case puts "$$", "$(NAME)" and a lone "$" into every text, some inside single or
   // double quotes, which change nothing of the doubling.
   const auto shell = [](Job& job) {
      job.command = R"~(echo "$$" '$$' '$(HOME)' "$(FOO)" $)~";
      job.args = {"$(FOO)x", "a$b"};
      job.environment = {{"FOO", "$(HOME)-$$"}, {"BAR", "$"}, {"EMPTY", ""}};
      // The working directory, stdin, name and tags are not expanded by the kubelet and must come
      // out exactly as set.
      job.workingDirectory = "/w/$(FOO)/$$";
      job.stdin = "$(FOO)";
      job.name = "$$";
      job.tags = {"$(FOO)"};
   };
   // The exe case doubles the exe itself and each arg; the empty arg stays empty.
   const auto exe = [](Job& job) {
      job.exe = "/opt/$(FOO)/run$";
      job.args = {"$$", "$(FOO)", "$$$(FOO)", ""};
      job.environment = {{"FOO", "x"}};
   };
   // A null expected text is checked by the code after the loop's continue instead of by a golden,
   // since that value starts with the long trap line. For the env golden, FOO's value "$(HOME)-$$"
   // is posted as "$$(HOME)-$$$$" and BAR's lone "$" as "$$".
   const Case cases[] = {
      {"shell: the trap line's own \"$$\" doubled too", shell, "spec.template.spec.containers.0.args.1",
       nullptr},
      {"shell: command", shell, "spec.template.spec.containers.0.command", R"(["/bin/sh"])"},
      {"shell: env", shell, "spec.template.spec.containers.0.env",
       R"~([{"name":"FOO","value":"$$(HOME)-$$$$"},{"name":"BAR","value":"$$"},{"name":"EMPTY","value":""}])~"},
      {"shell: working directory", shell, "spec.template.spec.containers.0.workingDir", R"~("/w/$(FOO)/$$")~"},
      {"shell: hook", shell, "spec.template.spec.containers.0.lifecycle.preStop.exec.command",
       R"(["/bin/sh","-c","kill -TERM -1; kill -CONT -1"])"},
      {"shell: annotations", shell, "spec.template.metadata.annotations",
       R"~({"USER_TAG_0":"$(FOO)","name":"$$","stdin":"$(FOO)","user":""})~"},
      {"shell: marker", shell, "metadata.annotations", R"({"quarvel/dollars-doubled":"true"})"},
      {"exe: command", exe, "spec.template.spec.containers.0.command", R"~(["/opt/$$(FOO)/run$$"])~"},
      {"exe: args", exe, "spec.template.spec.containers.0.args", R"~(["$$$$","$$(FOO)","$$$$$$(FOO)",""])~"},
      {"image only: args", [](Job& job) { job.args = {"--x=$(FOO)"}; }, "spec.template.spec.containers.0.args",
       R"~(["--x=$$(FOO)"])~"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      JobPtr job = newJob();
      c.setUp(*job);
      Object object;
      ASSERT_FALSE(jobToKubernetesJobObject(job, &object));
      const core::json::Value value = at(object, c.path);
      // Goldens here compare the text as posted, without the undoubling GoldenObjects does.
      if (c.expected)
      {
         EXPECT_EQ(c.expected, withPlaceholder(value, job->id));
         continue;
      }
      ASSERT_TRUE(value.isString());
      const std::string posted = value.getString();
      // The command text doubled and joined: "$$" becomes "$$$$", "$(HOME)" becomes "$$(HOME)",
      // the lone "$" becomes "$$", and the args "$(FOO)x" and "a$b" follow after blanks as
      // "$$(FOO)x" and "a$$b".
      const std::string text = R"~(echo "$$$$" '$$$$' '$$(HOME)' "$$(FOO)" $$ $$(FOO)x a$$b)~";
      // The trap line comes first, so the posted argument must be longer than the command text it
      // ends with.
      ASSERT_GT(posted.size(), text.size());
      EXPECT_EQ(text, posted.substr(posted.size() - text.size()));
      // the trap line: no "$" of it stands alone
      const std::string trap = posted.substr(0, posted.size() - text.size());
      // At least one "$$" of the trap line followed by a blank must appear doubled as "$$$$ ".
      EXPECT_NE(std::string::npos, trap.find("$$$$ "));
      // Removing every "$$" pair must leave no "$": an odd run such as "$$$" would leave one
      // behind, so this shows that each "$" of the trap line was doubled.
      EXPECT_EQ(std::string::npos, boost::replace_all_copy(trap, "$$", "").find('$')) << trap;
   }
}

TEST(JobObjectTest, AJobWithoutContainerStillGivesAnObject)
{
   // A Job made without newJob has no container; the conversion still succeeds and writes an empty
   // image.
   JobPtr job = boost::make_shared<Job>();
   Object object;
   ASSERT_FALSE(jobToKubernetesJobObject(job, &object));
   EXPECT_EQ(R"("")", withPlaceholder(at(object, "spec.template.spec.containers.0.image"), job->id));
}

// A shell job's trap line and command text are one argument of the container's program; the
// kernel takes at most 131,071 bytes (and the closing NUL) for each argument and environment entry.
TEST(JobObjectTest, ATextTheKernelTakesIsPassedAndALongerOneIsNamed)
{
   // The bound is for the command text alone: the trap line takes the rest of the kernel's limit
   // for one argument.
   const std::size_t bound = maxShellCommandBytes();
   JobPtr one = newJob();
   one->command = "x";
   Object posted;
   ASSERT_FALSE(jobToKubernetesJobObject(one, &posted));
   // the kernel gets the argument as the kubelet expands it: each posted "$$" one "$"
   const std::string argument =
      boost::replace_all_copy(at(posted, "spec.template.spec.containers.0.args.1").getString(), "$$", "$");
   // With the command "x" the argument is the trap line and one byte, so bound + trap + 1 =
   // kMaxArgumentBytes + 1 means bound is kMaxArgumentBytes less the trap line's length; a command
   // text of exactly bound bytes then makes an argument of exactly kMaxArgumentBytes.
   ASSERT_EQ(kMaxArgumentBytes + 1, bound + argument.size());
   struct Case
   {
      const char* name;
      std::function<void(Job&)> setUp;
      const char* problemStart;  // "" where the job can run
   };
   // problemStart is compared as a prefix of the problem text, and an empty one must mean no
   // problem at all. The first two cases make command texts of "echo " and bound - 5 x's, exactly
   // bound bytes, and one byte more.
   const std::vector<Case> cases = {
      {"a shell line at the bound", [&](Job& j) { j.command = "echo " + std::string(bound - 5, 'x'); }, ""},
      {"a shell line one byte over it", [&](Job& j) { j.command = "echo " + std::string(bound - 4, 'x'); },
       "command too long: the command text of a shell job (its command and args) is "},
      // the args join the command text with a blank each
      {"a shell line whose args take it over", [&](Job& j) {
          // The command text is "echo", a blank, bound / 2 x's, a blank and bound / 2 y's: bound +
          // 6 bytes for an even bound and bound + 5 for an odd one, over either way.
          j.command = "echo";
          j.args = {std::string(bound / 2, 'x'), std::string(bound / 2, 'y')};
       }, "command too long"},
      {"an exe's argument at the kernel's bound", [&](Job& j) {
          j.exe = "/bin/echo";
          // An exe job has no trap line, and each arg is measured on its own against the kernel's
          // limit; "a" is the first, the long one the second, named argument 2 in the message.
          j.args = {"a", std::string(kMaxArgumentBytes, 'x')};
       }, ""},
      {"an exe's argument over it", [&](Job& j) {
          j.exe = "/bin/echo";
          j.args = {"a", std::string(kMaxArgumentBytes + 1, 'x')};
       }, "argument too long: argument 2 is 131072 bytes, at most 131071 bytes can run"},
      {"an environment entry at the bound with its name", [&](Job& j) {
          j.command = "env";
          // An entry is measured as NAME=value: 3 + 1 + (kMaxArgumentBytes - 4) is exactly
          // kMaxArgumentBytes, and one more x, as in the next case, makes 131072.
          j.environment = {{"BIG", std::string(kMaxArgumentBytes - 4, 'x')}};
       }, ""},
      {"an environment entry over it", [&](Job& j) {
          j.command = "env";
          j.environment = {{"BIG", std::string(kMaxArgumentBytes - 3, 'x')}};
       }, "environment variable too long: BIG is 131072 bytes with its name, at most 131071 bytes can run"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      JobPtr job = newJob();
      c.setUp(*job);
      const std::string problem = jobArgumentProblem(*job);
      // Only the prefix is compared, which keeps the sizes out of most expected texts; the full
      // message is checked after the loop.
      EXPECT_EQ(std::string(c.problemStart), problem.substr(0, std::strlen(c.problemStart)));
      EXPECT_EQ(std::string(c.problemStart).empty(), problem.empty()) << problem;
      // For shell jobs that pass, the posted argument, undoubled as the kubelet expands it, is
      // measured against the limit directly, so the bound and the conversion cannot drift apart
      // unnoticed.
      if (!job->command.empty() && problem.empty())
      {
         // what the container's shell is given is within the kernel's bound
         Object object;
         ASSERT_FALSE(jobToKubernetesJobObject(job, &object));
         EXPECT_LE(boost::replace_all_copy(at(object, "spec.template.spec.containers.0.args.1").getString(), "$$", "$")
                      .size(),
                   kMaxArgumentBytes);
      }
   }
   JobPtr over = newJob();
   // One byte over the bound with no args; the message gives both sizes.
   over->command = std::string(bound + 1, 'x');
   EXPECT_EQ("command too long: the command text of a shell job (its command and args) is " +
                std::to_string(bound + 1) + " bytes, at most " + std::to_string(bound) + " bytes can run",
             jobArgumentProblem(*over));
}

// --- the Service object ---

struct ServiceCase
{
   const char* name;
   // The job's exposed ports, in order; only those without a published port go into the Service.
   std::vector<ExposedPort> ports;
   const char* expected;  // compact JSON, the job id written as "ID" and the Service's as "SID"
};

TEST(ServiceObjectTest, GoldenObjects)
{
   // Service ports are named port plus their position in the job's whole list, published ones
   // counted, so the UDP port, second in its list, is port1.
   const std::vector<ServiceCase> cases = {
      {"one unpublished port after a published one keeps its position in the name",
       {ExposedPort(8080, 80, "TCP"), ExposedPort(9000, boost::none, "UDP")},
       R"({"apiVersion":"v1","kind":"Service","metadata":{"labels":{"job-name":"ID"},)"
       R"("name":"service-SID"},"spec":{"clusterIP":"","ports":[{"name":"port1","port":9000,)"
       R"("protocol":"UDP","targetPort":9000}],"selector":{"job-name":"ID"},"type":"NodePort"}})"},
      {"protocol text is passed unchanged",
       {ExposedPort(1, boost::none, "tcp"), ExposedPort(2, boost::none, "SCTP")},
       R"({"apiVersion":"v1","kind":"Service","metadata":{"labels":{"job-name":"ID"},)"
       R"("name":"service-SID"},"spec":{"clusterIP":"","ports":[{"name":"port0","port":1,)"
       R"("protocol":"tcp","targetPort":1},{"name":"port1","port":2,"protocol":"SCTP",)"
       R"("targetPort":2}],"selector":{"job-name":"ID"},"type":"NodePort"}})"},
      {"no unpublished ports",
       {ExposedPort(8080, 80, "TCP")},
       R"({"apiVersion":"v1","kind":"Service","metadata":{"labels":{"job-name":"ID"},)"
       R"("name":"service-SID"},"spec":{"clusterIP":"","ports":[],"selector":{"job-name":"ID"},)"
       R"("type":"NodePort"}})"},
   };

   for (const ServiceCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      JobPtr job = newJob();
      // A fixed id shows that the Service conversion leaves the job's id as it is; only the
      // Service's own name is drawn fresh.
      job->id = "jobid";
      job->exposedPorts = c.ports;
      Object service;
      ASSERT_FALSE(jobToKubernetesServiceObject(job, &service));
      std::string text = withPlaceholder(core::json::Value(service), job->id);
      // The Service's drawn id is read back from its name after the 8 characters of "service-" and
      // written as SID.
      boost::replace_all(text, at(service, "metadata.name").getString().substr(8), "SID");
      EXPECT_EQ(c.expected, text);
      EXPECT_EQ("jobid", job->id);
   }
}

// --- Kubernetes texts ---

TEST(KubernetesTextTest, PhaseToStatus)
{
   // Only exact, case-sensitive phase texts map to Running or Finished; Succeeded and Failed both
   // become Finished, and anything else, "running" and "Running " with its blank included, reads
   // as Pending.
   const std::vector<std::pair<std::string, std::string>> cases = {
      {"Running", "Running"}, {"Succeeded", "Finished"}, {"Failed", "Finished"},
      {"Pending", "Pending"}, {"Unknown", "Pending"},    {"running", "Pending"},
      {"", "Pending"},        {"Running ", "Pending"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, kubernetesPhaseToJobStatus(c.first)) << c.first;
}

TEST(KubernetesTextTest, TimeStamps)
{
   ptime time;
   // A UTC time with a Z reads as the same instant; like the conversions, this returns an error
   // that tests false on success.
   ASSERT_FALSE(kubernetesTimeToPTime("2019-03-04T05:06:07Z", &time));
   EXPECT_EQ(time_from_string("2019-03-04 05:06:07"), time);

   // Each bad text, an impossible month 13 and a time with no date among them, fails with EINVAL
   // of the system category and leaves the output as it was.
   for (const char* bad : {"", "yesterday", "2019-13-04T05:06:07Z", "05:06:07"})
   {
      ptime untouched = time_from_string("2000-01-01 00:00:00");
      core::Error error = kubernetesTimeToPTime(bad, &untouched);
      EXPECT_EQ(EINVAL, error.code().value()) << bad;
      EXPECT_EQ(boost::system::system_category(), error.code().category()) << bad;
      EXPECT_EQ(time_from_string("2000-01-01 00:00:00"), untouched) << bad;
   }
}

TEST(KubernetesTextTest, Multipliers)
{
   // Decimal suffixes give powers of 1000 and binary ones, with i, powers of 1024, so Mi is 1024 ×
   // 1024 = 1048576. The match is exact and case-sensitive: "k", "ki", "m", "KiB" and an empty
   // suffix all give 0.
   const std::vector<std::pair<std::string, double>> cases = {
      {"K", 1e3},          {"M", 1e6},          {"G", 1e9},          {"T", 1e12},
      {"P", 1e15},         {"E", 1e18},         {"Ki", 1024.0},      {"Mi", 1048576.0},
      {"Gi", 1073741824.0}, {"Ti", 1099511627776.0}, {"Pi", 1125899906842624.0},
      {"Ei", 1152921504606846976.0}, {"k", 0}, {"", 0}, {"ki", 0}, {"m", 0}, {"KiB", 0},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, getKubernetesMultiplier(c.first)) << c.first;
}

TEST(KubernetesTextTest, Windows)
{
   // A window reads only as seconds ("90s") or minutes and seconds ("1m30s", 60 + 30 = 90); every
   // other form, such as "1m", "500ms", "1h", a bare number, an empty text or "s" with no digits,
   // falls back to 30.
   const std::vector<std::pair<std::string, int>> cases = {
      {"30s", 30}, {"1m30s", 90}, {"2m0s", 120}, {"90s", 90}, {"45s", 45}, {"0s", 0},
      {"1m", 30},  {"500ms", 30}, {"1h", 30},    {"30", 30},  {"", 30},    {"abc", 30},
      {"1h0m5s", 30}, {"s", 30},
      // Metrics servers report the measured window with a fraction: it rounds up.
      {"15.021s", 16}, {"15.000s", 15}, {"1m0.5s", 61}, {"0.25s", 1}, {"14.999999999s", 15},
      {"15.s", 30}, {".5s", 30}, {"15,5s", 30}, {"1.5m0s", 30}, {"2147483646.5s", 2147483647},
      {"2147483647.1s", 30},
      // Windows beyond the range of an int are not read as wrapped-around numbers.
      {"2147483647s", 2147483647}, {"2147483648s", 30}, {"35791394m7s", 2147483647},
      {"35791394m8s", 30}, {"99999999999999999999m1s", 30},
   };
   // A fraction needs digits on both sides of its dot and rounds up, "15.021s" to 16 and "1m0.5s"
   // to 61. Results must fit an int: "35791394m7s" is 35791394 × 60 + 7 = 2147483647, the largest
   // int, and one second more gives 30; "2147483646.5s" rounds to 2147483647, while
   // "2147483647.1s" would round past it and gives 30.
   for (const auto& c : cases)
      EXPECT_EQ(c.second, getKubernetesWindow(c.first)) << c.first;
}

TEST(KubernetesTextTest, PodName)
{
   // The name is written only on success; each object in the loop below fails with
   // ParamTypeMismatch and leaves "unchanged" in place.
   std::string name = "unchanged";
   ASSERT_FALSE(getPodNameFromPodObject(test::object(R"({"metadata":{"name":"pod-1"}})"), &name));
   EXPECT_EQ("pod-1", name);

   // Missing metadata, metadata that is an array, a missing name and a name that is a number each
   // fail.
   for (const char* bad : {R"({})", R"({"metadata":[]})", R"({"metadata":{}})",
                           R"({"metadata":{"name":7}})"})
   {
      name = "unchanged";
      core::Error error = getPodNameFromPodObject(test::object(bad), &name);
      EXPECT_EQ(core::json::errors::ParamTypeMismatch, error.code().value()) << bad;
      EXPECT_EQ("unchanged", name) << bad;
   }
}

TEST(KubernetesTextTest, CpuQuantitiesInPercentOfOneCore)
{
   // Results are percent of one core: n is 1e-9 core, u 1e-6 and m 1e-3, so "12345678n" is
   // 0.012345678 core, 1.2345678 percent, and "1500u" is 0.0015 core, 0.15 percent; a plain number
   // counts cores, "2" being 200.
   const std::vector<std::pair<std::string, double>> cases = {
      {"12345678n", 1.2345678},
      {"1000000000n", 100},
      {"0n", 0},
      {"1500u", 0.15},
      {"250m", 25},
      {"500m", 50},
      {"1", 100},
      {"2", 200},
      {"0.5", 50},
      {".25", 25},
      {"1.", 100},
      {"+1", 100},
      {"1.5e-3", 0.15},
      {"5e-1", 50},
      {"1E2", 10000},
      {"1k", 100000},
      {"0.001k", 100},
      // Texts that are not quantities read as 0.
      {"", 0},
      {"m", 0},
      {"abc", 0},
      {"1 m", 0},
      {"1mm", 0},
      {"1K", 0},
      {"1e", 0},
      {"1e1.5", 0},
      {"1.5e3m", 0},
      {"1x", 0},
      {"..5", 0},
      {"1e999", 0},
      {"1e99999999999", 0},
      {"1e-99999999999", 0},
      {"2e+2m", 0},
      {"2e+2", 20000},
   };
   // An exponent takes e or E, an optional sign and digits, but not together with a suffix
   // ("1.5e3m" and "2e+2m" give 0); a lowercase k is read, 1000 cores, though "1K" is not. Text
   // that does not read, or that overflows or underflows like "1e999", gives 0, and EXPECT_NEAR
   // allows 1e-9 for rounding.
   for (const auto& c : cases)
      EXPECT_NEAR(c.second, kubernetesCpuToPercent(c.first), 1e-9) << c.first;
}

TEST(KubernetesTextTest, QuantitiesWithBinaryAndLargeSuffixes)
{
   // Here "E" alone is the 1e18 suffix, while "E" followed by digits is an exponent, so "1E2" is
   // 100 and "1E-2" is 0.01; a leading minus is accepted.
   const std::vector<std::pair<std::string, double>> cases = {
      {"1Ki", 1024}, {"10240Ki", 10485760}, {"1Mi", 1048576}, {"2M", 2e6}, {"1E", 1e18},
      {"1Ei", 1152921504606846976.0}, {"1e2", 100}, {"1E2", 100}, {"1E-2", 0.01},
      {"-1", -1},
   };
   for (const auto& c : cases)
   {
      double value = -7;
      // Unlike the core::Error returns elsewhere, this function returns true on success, hence
      // ASSERT_TRUE; value starts at -7 so a value that was never written shows.
      ASSERT_TRUE(kubernetesQuantityToNumber(c.first, &value)) << c.first;
      EXPECT_DOUBLE_EQ(c.second, value) << c.first;
   }

   double untouched = -7;
   // An unknown suffix returns false and leaves the value at -7.
   EXPECT_FALSE(kubernetesQuantityToNumber("12q", &untouched));
   EXPECT_EQ(-7, untouched);
}

// --- Job objects back to jobs ---

// A Job object as the API server returns it, built around the given container and status.
std::string serverJob(const std::string& container,
                      const std::string& status = "{}",
                      const std::string& podSpecExtra = "",
                      const std::string& annotations = R"({"name":"n","stdin":"","user":"u"})",
                      const std::string& jobMetadataExtra = "")
{
   // jobMetadataExtra and podSpecExtra are spliced in before the next member, so each must end
   // with a comma; annotations become the pod template's, where the name, stdin, user and tags are
   // read from. Several tests also edit this text by matching its "metadata":{"name":"abc3d3d",
   // prefix, so changing that prefix breaks them.
   return R"({"apiVersion":"batch/v1","kind":"Job","metadata":{)" + jobMetadataExtra + R"("name":"abc3d3d",)"
          R"("creationTimestamp":"2024-05-06T07:08:09Z","uid":"1"},"spec":{"backoffLimit":0,)"
          R"("template":{"metadata":{"name":"abc3d3d","annotations":)" +
          annotations + R"(},"spec":{)" + podSpecExtra + R"("containers":[)" + container +
          R"(],"restartPolicy":"Never"}}},"status":)" + status + "}";
}

JobPtr convert(const std::string& text)
{
   // A failed read is reported with its summary and description, and an empty Job is returned so
   // the test's later checks fail on values instead of dereferencing a null pointer.
   JobPtr job;
   core::Error error = kubernetesJobObjectToJob(test::object(text), &job);
   EXPECT_FALSE(error) << error.summary() << " " << error.getProperty("description");
   return job ? job : boost::make_shared<Job>();
}

TEST(JobFromObjectTest, ReadsTheJobAsWritten)
{
   // The annotations give name, stdin, user and tags; any key starting USER_TAG with a string
   // value is a tag, so USER_TAGX counts, while "other" and the number under USER_TAG_1 do not.
   JobPtr job = convert(serverJob(
      R"({"image":"busybox","workingDir":"/w","command":["/usr/bin/env"],"args":["x","y"],)"
      R"("env":[{"name":"A","value":"1"}],"resources":{"limits":{"cpu":"500m","memory":"1Gi"}}})",
      "{}", R"("securityContext":{"runAsUser":1000,"runAsGroup":100},)",
      R"({"name":"n","stdin":"in","user":"u","USER_TAG_0":"a","other":"x","USER_TAGX":"b",)"
      R"("USER_TAG_1":7})"));

   // The id is the Job's metadata name, and with no submission annotation the submission time is
   // its creation time stamp.
   EXPECT_EQ("abc3d3d", job->id);
   EXPECT_EQ(time_from_string("2024-05-06 07:08:09"), job->submissionTime);
   EXPECT_EQ("n", job->name);
   EXPECT_EQ("u", job->user);
   EXPECT_EQ("in", job->stdin);
   // Key order: "USER_TAGX" sorts before "USER_TAG_0"; the number value is skipped.
   EXPECT_EQ((std::vector<std::string>{"b", "a"}), job->tags);
   ASSERT_TRUE(job->container);
   EXPECT_EQ("busybox", job->container->image);
   EXPECT_EQ(1000, job->container->runAsUserId.value_or(-1));
   EXPECT_EQ(100, job->container->runAsGroupId.value_or(-1));
   EXPECT_EQ("/w", job->workingDirectory);
   EXPECT_EQ("/usr/bin/env", job->exe);
   EXPECT_EQ((std::vector<std::string>{"x", "y"}), job->args);
   EXPECT_TRUE(job->command.empty());
   ASSERT_EQ(1u, job->environment.size());
   EXPECT_EQ("A", job->environment[0].first);
   ASSERT_EQ(2u, job->resourceLimits.size());
   // Read back, the cpu limit becomes a cpuCount limit and keeps its Kubernetes text, "500m",
   // unchanged.
   EXPECT_EQ("cpuCount", job->resourceLimits[0].type);
   EXPECT_EQ("500m", job->resourceLimits[0].value);
   EXPECT_EQ("memory", job->resourceLimits[1].type);
   EXPECT_EQ("1Gi", job->resourceLimits[1].value);
   // An empty status gives Pending with no update time; there is no nodeName, so no host, and no
   // exit code.
   EXPECT_EQ("Pending", job->status);
   EXPECT_TRUE(job->lastUpdateTime.is_not_a_date_time());
   EXPECT_TRUE(job->host.empty());
   EXPECT_FALSE(job->exitCode);
}

TEST(JobFromObjectTest, CommandRule)
{
   struct Case
   {
      const char* container;
      const char* command;
      const char* exe;
      std::vector<std::string> args;
   };
   // Each case gives a container and the command, exe and args expected back. A shell job is
   // /bin/sh with "-c" and one text; a trap line is stripped only when it opens the text and
   // matches one of the known lines whole, and only once, so a second copy or a trap ending in ";
   // " stays in the command.
   const std::vector<Case> cases = {
      {R"({"command":["/bin/sh"],"args":["-c","echo a b"]})", "echo a b", "", {}},
      // the line that traps a stop's SIGTERM goes, this version's and the one of earlier versions;
      // a Job made by a still earlier version has none, and only the whole line, once, at the
      // start, is taken for it
      {R"({"command":["/bin/sh"],"args":["-c",")" SHELL_TRAP_JSON R"(cd / && prog"]})", "cd / && prog", "", {}},
      {R"({"command":["/bin/sh"],"args":["-c",")" BARE_NULL_SHELL_TRAP_JSON R"(cd / && prog"]})", "cd / && prog", "", {}},
      {R"({"command":["/bin/sh"],"args":["-c",")" SAME_LINE_SHELL_TRAP_JSON R"(cd / && prog"]})", "cd / && prog", "",
       {}},
      {R"({"command":["/bin/sh"],"args":["-c",")" PREVIOUS_SHELL_TRAP_JSON R"(cd / && prog"]})", "cd / && prog", "",
       {}},
      {R"({"command":["/bin/sh"],"args":["-c",")" PREVIOUS_SHELL_TRAP_JSON R"(prog"],)"
       R"("lifecycle":{"preStop":{"exec":{"command":["/bin/sh","-c","kill -TERM -1; kill -CONT -1"]}}}})", "prog", "",
       {}},
      {R"({"command":["/bin/sh"],"args":["-c",")" EARLIER_SHELL_TRAP_JSON R"(cd / && prog"]})", "cd / && prog", "",
       {}},
      {R"({"command":["/bin/sh"],"args":["-c","trap 'exit $?' TERM\ncd / && prog"]})", "cd / && prog", "", {}},
      {R"({"command":["/bin/sh"],"args":["-c","trap 'quarvel_status=$?; trap \"\" TERM; wait; )"
       R"(case $quarvel_status in 0|1) quarvel_status=143;; esac; exit $quarvel_status' TERM\ncd / && prog"]})",
       "cd / && prog", "", {}},
      {R"({"command":["/bin/sh"],"args":["-c",")" EARLIER_SHELL_TRAP_JSON EARLIER_SHELL_TRAP_JSON R"(x"]})",
       "trap 'quarvel_status=$?; trap \"\" TERM; wait; case $quarvel_status in 0|1|2) quarvel_status=143;; esac; "
       "exit $quarvel_status' TERM\nx",
       "", {}},
      {R"({"command":["/bin/sh"],"args":["-c",")" SHELL_TRAP_JSON R"(trap 'exit $?' TERM\nx"]})",
       "trap 'exit $?' TERM\nx", "", {}},
      // the preStop hook of a shell job's container changes nothing of what is read back
      {R"({"command":["/bin/sh"],"args":["-c","trap 'exit $?' TERM\nprog"],)"
       R"("lifecycle":{"preStop":{"exec":{"command":["/bin/sh","-c","kill -TERM -1"]}}}})", "prog", "", {}},
      {R"({"command":["/bin/sh"],"args":["-c",")" EARLIER_SHELL_TRAP_JSON R"(prog"],)"
       R"("lifecycle":{"preStop":{"exec":{"command":["/bin/sh","-c","kill -TERM -1"]}}}})", "prog", "", {}},
      {R"({"command":["/bin/sh"],"args":["-c",")" SHELL_TRAP_JSON R"(prog"],)"
       R"("lifecycle":{"preStop":{"exec":{"command":["/bin/sh","-c","kill -TERM -1; kill -CONT -1"]}}}})", "prog", "",
       {}},
      {R"({"command":["/bin/sh"],"args":["-c","trap 'exit $?' TERM\ntrap 'exit $?' TERM\nx"]})",
       "trap 'exit $?' TERM\nx", "", {}},
      {R"({"command":["/bin/sh"],"args":["-c","trap 'exit $?' TERM; x"]})", "trap 'exit $?' TERM; x", "", {}},
      {R"({"command":["/bin/sh"],"args":["-c","echo; trap 'exit $?' TERM\n"]})", "echo; trap 'exit $?' TERM\n", "",
       {}},
      {R"({"command":["/bin/sh"],"args":["-c"]})", "", "/bin/sh", {"-c"}},
      {R"({"command":["/bin/sh"],"args":["-x","echo"]})", "", "/bin/sh", {"-x", "echo"}},
      {R"({"command":["/bin/bash"],"args":["-c","echo"]})", "", "/bin/bash", {"-c", "echo"}},
      {R"({"command":["/bin/sh"],"args":["-c",1,"ls"]})", "ls", "", {}},
      {R"({"command":["prog","ignored"],"args":[1,"a",{}]})", "", "prog", {"a"}},
      // a job that names only an image keeps its args across a restart
      {R"({"command":[],"args":["a"]})", "", "", {"a"}},
      {R"({"command":[1],"args":["a"]})", "", "", {}},
      {R"({"args":["a",2,"b"]})", "", "", {"a", "b"}},
   };
   // Non-string entries of args are skipped, so ["-c",1,"ls"] still reads as a shell job; of a
   // command with more entries only the first is the exe, and a command of [1] leaves no exe and
   // drops the args as well.
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.container);
      JobPtr job = convert(serverJob(c.container));
      // At most one of command and exe comes back: a shell text gives the command with empty exe
      // and args, anything else gives exe and args.
      EXPECT_EQ(c.command, job->command);
      EXPECT_EQ(c.exe, job->exe);
      EXPECT_EQ(c.args, job->args);
      // The image is left out by the server when empty.
      EXPECT_EQ("", job->container->image);
   }
}

// A Job marked as posted with doubled "$"s reads its command, args and environment values with
// each "$$" single again; an older Job, without the mark, reads them as they stand.
TEST(JobFromObjectTest, MarkedJobsReadTheirExpandedTextsWithDollarsUndoubled)
{
   // The mark lives in the Job's own metadata, passed as jobMetadataExtra, while the pod
   // template's annotations carry "$$" in name and stdin, which must not be undoubled.
   const std::string marked = R"("annotations":{"quarvel/dollars-doubled":"true"},)";
   // The trap line as a marked Job posts it, each "$" doubled.
   const std::string postedTrap = boost::replace_all_copy(std::string(SHELL_TRAP_JSON), "$", "$$");
   struct Case
   {
      std::string metadata;
      std::string container;
      std::string command, exe;
      std::vector<std::string> args;
      std::vector<std::pair<std::string, std::string>> environment;
      std::string workingDirectory;
   };
   // Undoubling turns each "$$" into "$" from left to right and keeps a lone "$": "$$$" reads as
   // "$$", "$$$$(A)" as "$$(A)" and "/opt/$$x$" as "/opt/$x$". The working directory "/w/$$" is
   // never doubled and reads as it stands.
   const std::vector<Case> cases = {
      {marked,
       R"({"command":["/bin/sh"],"args":["-c",")" + postedTrap + R"(echo \"$$$$\" '$$(HOME)' $$"],)"
       R"("env":[{"name":"FOO","value":"$$(HOME)-$$$$"},{"name":"EMPTY"}],"workingDir":"/w/$$"})",
       R"~(echo "$$" '$(HOME)' $)~", "", {}, {{"FOO", "$(HOME)-$$"}, {"EMPTY", ""}}, "/w/$$"},
      // a lone "$", which no posted text has, stays as the kubelet keeps it
      {marked, R"~({"command":["/opt/$$x$"],"args":["$$$","$$$$(A)","a$b"]})~", "", "/opt/$x$",
       {"$$", "$$(A)", "a$b"}, {}, ""},
      {marked, R"~({"args":["--x=$$(A)"]})~", "", "", {"--x=$(A)"}, {}, ""},
      // an older Job: the trap line of its version goes, every text as it stands
      {"", R"({"command":["/bin/sh"],"args":["-c",")" SHELL_TRAP_JSON R"(echo $$ '$(HOME)'"],)"
           R"~("env":[{"name":"FOO","value":"$$(HOME)"}]})~",
       R"(echo $$ '$(HOME)')", "", {}, {{"FOO", "$$(HOME)"}}, ""},
      {"", R"({"command":["/opt/$$x"],"args":["$$"]})", "", "/opt/$$x", {"$$"}, {}, ""},
      // another annotation is no mark
      {R"("annotations":{"quarvel/submitted":"2024-05-06T07:08:09.5Z"},)", R"({"args":["$$"]})", "", "", {"$$"}, {},
       ""},
      // nor is the mark's key with any value but the one this version writes
      {R"("annotations":{"quarvel/dollars-doubled":"false"},)", R"({"args":["$$"],"env":[{"name":"A","value":"$$"}]})",
       "", "", {"$$"}, {{"A", "$$"}}, ""},
      {R"("annotations":{"quarvel/dollars-doubled":""},)", R"({"args":["$$"]})", "", "", {"$$"}, {}, ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.metadata + c.container);
      // Every case gives "$$" as name and stdin, and its own Job metadata for the mark.
      JobPtr job = convert(serverJob(c.container, "{}", "", R"({"name":"$$","stdin":"$$","user":"u"})", c.metadata));
      EXPECT_EQ(c.command, job->command);
      EXPECT_EQ(c.exe, job->exe);
      EXPECT_EQ(c.args, job->args);
      EXPECT_EQ(c.environment, job->environment);
      EXPECT_EQ(c.workingDirectory, job->workingDirectory);
      // annotations are not expanded, and read as they stand
      EXPECT_EQ("$$", job->name);
      EXPECT_EQ("$$", job->stdin);
   }
}

// What the plugin posts comes back as the job it was, whatever "$"s its texts hold.
TEST(JobFromObjectTest, TextsWithDollarsComeBackAsSubmitted)
{
   // A posted shell job's args are joined into its command text, so the shell case sets only a
   // command; with args it would read back as one command with no args and not compare equal.
   const std::vector<std::function<void(Job&)>> setUps = {
      [](Job& job) {
         // a shell job's args join its command text
         job.command = R"~(echo "$$" '$$' '$(HOME)' "$(FOO)" $ $$$ $(FOO) $)~";
      },
      [](Job& job) {
         job.exe = "/$$/$(X)";
         job.args = {"$", "$$", "$(X)", "$$(X)", "$$$(X)", "", "x$"};
      },
      [](Job& job) { job.args = {"$(X)$"}; },
   };
   for (std::size_t i = 0; i < setUps.size(); ++i)
   {
      SCOPED_TRACE(i);
      JobPtr job = newJob();
      setUps[i](*job);
      // Each case also carries environment values and a working directory with dollars: the values
      // are doubled and undoubled, the directory goes through unchanged.
      job->environment = {{"X", "$(FOO)$$"}, {"Y", "$"}};
      job->workingDirectory = "/w/$(X)";
      Object object;
      ASSERT_FALSE(jobToKubernetesJobObject(job, &object));
      // The reader refuses a Job without a creation time stamp, which the API server would add, so
      // it is set by hand here.
      object["metadata"].getObject()["creationTimestamp"] = "2024-05-06T07:08:09Z";

      JobPtr back;
      ASSERT_FALSE(kubernetesJobObjectToJob(object, &back));
      // Equal texts show that doubling on the way out and undoubling on the way in cancel for
      // every mix of "$" here, lone ones and odd runs included, because the conversion marks the
      // object it posts.
      EXPECT_EQ(job->command, back->command);
      EXPECT_EQ(job->exe, back->exe);
      EXPECT_EQ(job->args, back->args);
      EXPECT_EQ(job->environment, back->environment);
      EXPECT_EQ(job->workingDirectory, back->workingDirectory);
   }
}

TEST(JobFromObjectTest, PortsAndServerOmittedFields)
{
   // The "junk" port and the number 5 in env are skipped, not refused; an entry of the right type
   // with a required member missing is refused instead (see
   // RefusedObjectsLeaveTheOutputUnchanged).
   JobPtr job = convert(serverJob(
      R"({"image":"i","ports":[{"containerPort":8080,"hostPort":80,"protocol":"TCP"},)"
      R"({"containerPort":53,"protocol":"UDP"},"junk"],)"
      R"("env":[{"name":"EMPTY"},{"name":"B","value":"2"},5]})"));

   ASSERT_EQ(2u, job->exposedPorts.size());
   EXPECT_EQ(8080, job->exposedPorts[0].targetPort);
   EXPECT_EQ(80, job->exposedPorts[0].publishedPort.value_or(-1));
   EXPECT_EQ("TCP", job->exposedPorts[0].protocol);
   // A container port without a host port is published by the job's Service, not by the node.
   EXPECT_EQ(53, job->exposedPorts[1].targetPort);
   EXPECT_FALSE(job->exposedPorts[1].publishedPort);
   EXPECT_EQ("UDP", job->exposedPorts[1].protocol);

   // The server leaves out an empty value: it reads back as "".
   ASSERT_EQ(2u, job->environment.size());
   EXPECT_EQ(std::make_pair(std::string("EMPTY"), std::string()), job->environment[0]);
   EXPECT_EQ(std::make_pair(std::string("B"), std::string("2")), job->environment[1]);
}

TEST(JobFromObjectTest, ARecordedSuspensionOutlastsTheRunningPod)
{
   struct Case
   {
      const char* name;
      const char* metadataExtra;
      const char* status;
      const char* expectedStatus;
      const char* expectedTime;
   };
   // A running Job and an ended one; the cases add a suspension record to the Job's metadata.
   const char* const running = R"({"active":1,"startTime":"2024-05-06T07:08:10Z"})";
   const char* const complete =
      R"({"conditions":[{"type":"Complete","status":"True","lastTransitionTime":"2024-05-06T07:09:00Z"}]})";
   // A record makes a running Job read Suspended, its update time one microsecond after the
   // recorded second when that is later than the time otherwise read, such as 07:08:30.000001
   // against a start at 07:08:10; a record at 07:08:00 leaves 07:08:10. A Job that has ended reads
   // Finished whatever the record.
   const Case cases[] = {
      {"no record", "", running, "Running", "2024-05-06 07:08:10"},
      {"suspended: just after the recorded second",
       R"("annotations":{"quarvel/suspended":"2024-05-06T07:08:30Z"},)", running, "Suspended",
       "2024-05-06 07:08:30.000001"},
      {"a record never moves the last update back",
       R"("annotations":{"quarvel/suspended":"2024-05-06T07:08:00Z"},)", running, "Suspended",
       "2024-05-06 07:08:10"},
      {"an ended job stays ended", R"("annotations":{"quarvel/suspended":"2024-05-06T07:08:30Z"},)", complete,
       "Finished", "2024-05-06 07:09:00"},
      {"a removed record (null) counts as none", R"("annotations":{"quarvel/suspended":null},)", running,
       "Running", "2024-05-06 07:08:10"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // The record goes into the Job's own metadata right after its name, by replacing text of
      // serverJob's output.
      std::string text = serverJob(R"({"image":"i"})", c.status);
      boost::replace_first(text, R"("metadata":{"name":"abc3d3d",)",
                           std::string(R"("metadata":{"name":"abc3d3d",)") + c.metadataExtra);
      JobPtr job = convert(text);
      EXPECT_EQ(c.expectedStatus, job->status);
      EXPECT_EQ(time_from_string(c.expectedTime), job->lastUpdateTime);
   }

   // A record that is not a time makes the whole read fail, unlike a bad submission record, which
   // is passed over.
   std::string bad = serverJob(R"({"image":"i"})", running);
   boost::replace_first(bad, R"("metadata":{"name":"abc3d3d",)",
                        R"("metadata":{"name":"abc3d3d","annotations":{"quarvel/suspended":"yesterday"},)");
   JobPtr job;
   EXPECT_TRUE(kubernetesJobObjectToJob(test::object(bad), &job).isError());
}

TEST(JobObjectTest, SuspensionPatchRecordsAndRemovesTheRecord)
{
   // The record is written as a whole-second UTC time; boost::none gives a null, which in a JSON
   // merge patch removes the annotation.
   EXPECT_EQ(R"({"metadata":{"annotations":{"quarvel/suspended":"2024-05-06T07:08:30Z"}}})",
             core::json::write(jobSuspensionPatch(time_from_string("2024-05-06 07:08:30"))));
   EXPECT_EQ(R"({"metadata":{"annotations":{"quarvel/suspended":null}}})",
             core::json::write(jobSuspensionPatch(boost::none)));
}

// The record of a run is one annotation of the Job, beside the others; the reading of a Job leaves
// it to the pod watcher (a job that the Job shows waiting for a pod still reads "Pending" here).
TEST(JobObjectTest, TheRecordOfARunIsAnAnnotationOfItsOwn)
{
   // Only the string "true" under quarvel/ran in the Job's own metadata counts as a run: "false",
   // a boolean true, null, a missing key, the key in the pod template, or metadata of the wrong
   // type all read as not run.
   EXPECT_EQ(R"({"metadata":{"annotations":{"quarvel/ran":"true"}}})", core::json::write(jobRanPatch()));
   struct Case
   {
      const char* job;
      bool ran;
   };
   const Case cases[] = {
      {R"({"metadata":{"annotations":{"quarvel/ran":"true","quarvel/suspended":"2024-05-06T07:08:30Z"}}})", true},
      {R"({"metadata":{"annotations":{"quarvel/ran":"false"}}})", false},
      {R"({"metadata":{"annotations":{"quarvel/ran":true}}})", false},
      {R"({"metadata":{"annotations":{"quarvel/ran":null}}})", false},
      {R"({"metadata":{"annotations":{"quarvel/suspended":"2024-05-06T07:08:30Z"}}})", false},
      // in the pod template, where the job's own annotations are, it is none
      {R"({"metadata":{},"spec":{"template":{"metadata":{"annotations":{"quarvel/ran":"true"}}}}})", false},
      {R"({"metadata":5})", false},
      {R"({})", false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.job);
      EXPECT_EQ(c.ran, hasJobRun(test::object(c.job)));
   }

   // With and without a run record the Job reads back to the same job JSON, for an empty status
   // and a running one alike, so the record changes nothing that kubernetesJobObjectToJob reads.
   for (const char* status : {"{}", R"({"active":1,"startTime":"2024-05-06T07:08:10Z"})"})
   {
      SCOPED_TRACE(status);
      const std::string plain = serverJob(R"({"image":"i"})", status);
      std::string recorded = plain;
      boost::replace_first(recorded, R"("metadata":{"name":"abc3d3d",)",
                           R"("metadata":{"name":"abc3d3d","annotations":{"quarvel/ran":"true"},)");
      // Guards the replacement: if serverJob's text stopped matching, both texts would be the same
      // and the comparison below would show nothing.
      ASSERT_NE(plain, recorded);
      EXPECT_EQ(core::json::write(convert(plain)->toJson()), core::json::write(convert(recorded)->toJson()));
   }
}

TEST(JobObjectTest, APodSharesItsProcessNamespaceOnlyWhenItsSpecSaysTrue)
{
   struct Case
   {
      const char* pod;
      bool shared;
   };
   // Only the boolean true counts; false, a missing member, the string "true", a spec that is an
   // array and no spec all read as not shared.
   const Case cases[] = {
      {R"({"spec":{"shareProcessNamespace":true}})", true},
      {R"({"spec":{"shareProcessNamespace":false}})", false},
      // a pod of a Job made by an earlier version
      {R"({"spec":{"restartPolicy":"Never"}})", false},
      {R"({"spec":{"shareProcessNamespace":"true"}})", false},
      {R"({"spec":[]})", false},
      {R"({})", false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.pod);
      EXPECT_EQ(c.shared, sharesProcessNamespace(test::object(c.pod)));
   }
}

// The pod that controls, standard input and figures go to, of a job whose pod the Job controller
// is replacing or has replaced (the list is in name order, the new pod may come first or last).
TEST(JobObjectTest, ThePodThatRunsTheJobIsTheNewestRunningOneNotBeingDeleted)
{
   // Builds one pod of the list; deleting adds a deletionTimestamp, and phase goes into status.
   auto pod = [](const std::string& name, const std::string& created, bool deleting, const std::string& phase) {
      return R"({"metadata":{"name":")" + name + R"(","creationTimestamp":")" + created + "\"" +
             (deleting ? R"(,"deletionTimestamp":"2024-03-01T10:06:00Z")" : "") + R"(},"status":{"phase":")" +
             phase + R"("}})";
   };
   struct Case
   {
      const char* name;
      std::vector<std::string> pods;
      const char* expected;  // "" for none
   };
   // A pod not being deleted wins over any pod being deleted, however new; of two pods not being
   // deleted the newer wins, and a pod being deleted is chosen only when it is the only one. Phase
   // plays no part, and no pods gives none.
   const std::vector<Case> cases = {
      {"one pod", {pod("j-a", "2024-03-01T10:00:00Z", false, "Pending")}, "j-a"},
      {"the old pod being deleted still runs, the new one starts",
       {pod("j-z", "2024-03-01T10:00:00Z", true, "Running"), pod("j-b", "2024-03-01T10:06:00Z", false, "Pending")},
       "j-b"},
      {"the new pod runs, listed before the old one",
       {pod("j-a", "2024-03-01T10:06:00Z", false, "Running"), pod("j-z", "2024-03-01T10:00:00Z", true, "Failed")},
       "j-a"},
      {"the new pod runs, listed after the old one, made in the same second",
       {pod("j-z", "2024-03-01T10:06:00Z", true, "Running"), pod("j-b", "2024-03-01T10:06:00Z", false, "Running")},
       "j-b"},
      {"only a pod being deleted", {pod("j-z", "2024-03-01T10:00:00Z", true, "Running")}, "j-z"},
      {"an old pod that ended and a newer one",
       {pod("j-b", "2024-03-01T10:06:00Z", false, "Failed"), pod("j-a", "2024-03-01T10:00:00Z", false, "Failed")},
       "j-b"},
      {"no pods", {}, ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      std::string list = "[";
      for (std::size_t i = 0; i < c.pods.size(); ++i)
         list += (i ? "," : "") + c.pods[i];
      core::json::Value pods;
      ASSERT_TRUE(core::json::parse(list + "]", &pods));
      // currentPodOf returns a pointer into pods, so pods must stay alive while current is used;
      // null stands for no pod.
      const Object* current = currentPodOf(pods.getArray());
      std::string name;
      if (current)
      {
         ASSERT_FALSE(getPodNameFromPodObject(*current, &name));
      }
      // name stays empty when there is no pod, matching the "" expected.
      EXPECT_EQ(c.expected, name);
   }
}

TEST(JobObjectTest, DeletionMarksAndEnds)
{
   struct Case
   {
      const char* job;
      bool marked;
      bool ended;
   };
   // marked is the presence of a deletionTimestamp; ended is a failed or succeeded count, or a
   // Complete or Failed condition whose status is the string "True". Statuses "False", "Unknown",
   // missing or the boolean true, a Suspended condition, an active pod and members of the wrong
   // type end nothing.
   const Case cases[] = {
      {R"({"metadata":{"name":"a"},"status":{}})", false, false},
      {R"({"metadata":{"name":"a","deletionTimestamp":"2024-05-06T07:08:30Z","finalizers":["orphan"]}})", true,
       false},
      {R"({"metadata":{"name":"a"},"status":{"active":1,"ready":0}})", false, false},
      {R"({"metadata":{"name":"a"},"status":{"failed":1}})", false, true},
      {R"({"metadata":{"name":"a"},"status":{"succeeded":1}})", false, true},
      {R"({"metadata":{"name":"a"},"status":{"conditions":[{"type":"Suspended"},{"type":"Failed","status":"True"}]}})",
       false, true},
      {R"({"metadata":{"name":"a"},"status":{"conditions":[{"type":"Complete","status":"False"},)"
       R"({"type":"Failed","status":"Unknown"},{"type":"Failed"},{"type":"Complete","status":true}]}})",
       false, false},
      {R"({"metadata":{"name":"a"},"status":{"conditions":[{"type":"Suspended"}]}})", false, false},
      {R"({"metadata":5,"status":[]})", false, false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.job);
      EXPECT_EQ(c.marked, isMarkedForDeletion(test::object(c.job)));
      EXPECT_EQ(c.ended, hasJobEnded(test::object(c.job)));
   }
}

// What a Job tells of whether another pod follows one that went. A current Job controller counts
// a pod being deleted as failed: with a backoffLimit of 0 it marks the Job as a failure's target
// at once, while the pod still shuts down, and adds "Failed" only once the pod has ended. The
// target is the Job's end already: no pod follows.
TEST(JobObjectTest, WhetherAnotherPodFollowsOneThatWent)
{
   struct Case
   {
      const char* name;
      const char* job;
      JobState state;
   };
   // Live while a pod runs or terminates without being counted; Failed at once for a FailureTarget
   // that holds, even while the pod still terminates; Complete for a held Complete; Gone whenever
   // the Job is marked for deletion, even with an active pod.
   const Case cases[] = {
      {"active", R"({"metadata":{"name":"a"},"status":{"active":1}})", JobState::Live},
      {"the pod being deleted, not counted yet", R"({"metadata":{"name":"a"},"status":{"terminating":1}})",
       JobState::Live},
      {"a failure's target while the pod shuts down",
       R"({"metadata":{"name":"a"},"status":{"failed":1,"terminating":1,"conditions":[{"type":"FailureTarget",)"
       R"("status":"True","reason":"BackoffLimitExceeded","lastTransitionTime":"2024-05-06T07:09:00Z"}]}})",
       JobState::Failed},
      {"a failure's target, then failed",
       R"({"metadata":{"name":"a"},"status":{"failed":1,"conditions":[{"type":"FailureTarget","status":"True",)"
       R"("lastTransitionTime":"2024-05-06T07:09:00Z"},{"type":"Failed","status":"True",)"
       R"("lastTransitionTime":"2024-05-06T07:09:05Z"}]}})",
       JobState::Failed},
      {"a failure's target that does not hold, with an active pod",
       R"({"metadata":{"name":"a"},"status":{"active":1,"conditions":[{"type":"FailureTarget","status":"False"}]}})",
       JobState::Live},
      {"complete", R"({"metadata":{"name":"a"},"status":{"succeeded":1,"conditions":[{"type":"Complete",)"
                   R"("status":"True"}]}})",
       JobState::Complete},
      {"marked for deletion", R"({"metadata":{"name":"a","deletionTimestamp":"2024-05-06T07:08:30Z"},)"
                              R"("status":{"active":1}})",
       JobState::Gone},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.state, jobStateOf(test::object(c.job)));
   }
   // The end's time is the latest ending condition's.
   EXPECT_EQ(time_from_string("2024-05-06 07:09:05"), jobEndOf(test::object(cases[3].job)).time());
}

TEST(JobFromObjectTest, TagsComeBackInKeyOrder)
{
   std::string annotations = R"({"name":"n","stdin":"","user":"u")";
   // Twelve tags written in order t0 to t11 come back in key order, where "USER_TAG_10" and
   // "USER_TAG_11" sort before "USER_TAG_2", so a job with more than ten tags does not keep its
   // tag order across a read.
   for (int i = 0; i < 12; ++i)
      annotations += ",\"USER_TAG_" + std::to_string(i) + "\":\"t" + std::to_string(i) + "\"";
   annotations += "}";

   JobPtr job = convert(serverJob(R"({"image":"i"})", "{}", "", annotations));
   EXPECT_EQ((std::vector<std::string>{"t0", "t1", "t10", "t11", "t2", "t3", "t4", "t5", "t6", "t7",
                                       "t8", "t9"}),
             job->tags);
}

TEST(JobFromObjectTest, SecurityContextIdsOfZeroAreNotKept)
{
   // A runAsUser of 0, which the conversion does write (see "run as user 0 and no group"), reads
   // back as no user id; the group, 1000, is kept.
   JobPtr job = convert(serverJob(R"({"image":"i"})", "{}",
                                  R"("securityContext":{"runAsUser":0,"runAsGroup":1000},)"));
   EXPECT_FALSE(job->container->runAsUserId);
   EXPECT_EQ(1000, job->container->runAsGroupId.value_or(-1));
}

TEST(JobFromObjectTest, VolumesAndMounts)
{
   // mount2's emptyDir is no source the reader knows and "junk" is no volume; both are left out
   // without an error.
   const std::string volumes =
      R"("volumes":[{"name":"mount0","hostPath":{"path":"/h","type":"Directory"}},)"
      R"({"name":"mount1","nfs":{"server":"srv","path":"/e"}},)"
      R"({"name":"mount2","emptyDir":{}},)"
      R"({"name":"mount3","hostPath":{"path":"/unmounted"}},)"
      R"({"name":"mount10","hostPath":{"path":"/ten"}},"junk"],)";
   // The mount named "nothing" has no volume and is dropped; mount3's volume has no mount and is
   // kept with an empty path; a volumeMount without readOnly reads as not read-only.
   const std::string container =
      R"({"image":"i","volumeMounts":[{"name":"mount0","mountPath":"/a","readOnly":true},)"
      R"({"name":"mount1","mountPath":"/b"},{"name":"mount2","mountPath":"/c"},)"
      R"({"name":"nothing","mountPath":"/d"},{"name":"mount10","mountPath":"/t"}]})";

   JobPtr job = convert(serverJob(container, "{}", volumes));

   // Key order: mount0, mount1, mount10, mount3; mount2 has no usable source.
   ASSERT_EQ(4u, job->mounts.size());
   EXPECT_EQ("/a", job->mounts[0].mountPath);
   EXPECT_TRUE(job->mounts[0].readOnly);
   // boost::get throws if the source holds the other mount type, which fails the test.
   EXPECT_EQ("/h", boost::get<HostMount>(job->mounts[0].source).path);

   EXPECT_EQ("/b", job->mounts[1].mountPath);
   EXPECT_FALSE(job->mounts[1].readOnly);
   EXPECT_EQ("srv", boost::get<NfsMount>(job->mounts[1].source).host);
   EXPECT_EQ("/e", boost::get<NfsMount>(job->mounts[1].source).path);

   EXPECT_EQ("/t", job->mounts[2].mountPath);
   EXPECT_EQ("/ten", boost::get<HostMount>(job->mounts[2].source).path);

   EXPECT_EQ("", job->mounts[3].mountPath);
   EXPECT_EQ("/unmounted", boost::get<HostMount>(job->mounts[3].source).path);
}

TEST(JobFromObjectTest, EmptyContainersLeaveTheContainerFieldsOut)
{
   // A Job with no backoffLimit and no pod template name still reads; with no container, the pod's
   // volume is not read either, so no mount comes back.
   const std::string text =
      R"({"metadata":{"name":"j","creationTimestamp":"2024-05-06T07:08:09Z"},"spec":{"template":)"
      R"({"metadata":{"annotations":{}},"spec":{"volumes":[{"name":"v","hostPath":{"path":"/h"}}],)"
      R"("containers":[]}}},"status":{"active":1,"startTime":"2024-05-06T07:08:10Z"}})";
   JobPtr job = convert(text);
   ASSERT_TRUE(job->container);
   EXPECT_EQ("", job->container->image);
   EXPECT_TRUE(job->mounts.empty());
   EXPECT_TRUE(job->exposedPorts.empty());
   EXPECT_TRUE(job->environment.empty());
   EXPECT_TRUE(job->resourceLimits.empty());
   // An active Job with a start time reads Running as of that start time, as in StatusRule.
   EXPECT_EQ("Running", job->status);
   EXPECT_EQ(time_from_string("2024-05-06 07:08:10"), job->lastUpdateTime);
}

TEST(JobFromObjectTest, StatusRule)
{
   struct Case
   {
      const char* name;
      const char* status;
      const char* expectedStatus;
      const char* expectedTime;  // "" for not-a-date-time
      boost::optional<int> exitCode;
   };
   // A running Job's time is its start time; otherwise it is the latest of the start time, the
   // completion time and every condition's time, whatever the condition's type or status. Finished
   // comes from a held Complete, Failed or FailureTarget condition, or a counted pod with none
   // active; exit code 0 comes only with success.
   const std::vector<Case> cases = {
      {"empty", "{}", "Pending", "", boost::none},
      {"active with a start time", R"({"active":1,"startTime":"2024-05-06T07:08:10Z"})",
       "Running", "2024-05-06 07:08:10", boost::none},
      {"not active, started", R"({"startTime":"2024-05-06T07:08:10Z","ready":0})", "Pending",
       "2024-05-06 07:08:10", boost::none},
      // A Job the controller has not started yet; the server leaves out active and startTime.
      {"not started yet", R"({"ready":0,"uncountedTerminatedPods":{}})", "Pending", "", boost::none},
      {"active zero, no start time", R"({"active":0})", "Pending", "", boost::none},
      {"complete, then a later other condition",
       R"({"conditions":[{"type":"Complete","status":"True","lastTransitionTime":"2024-05-06T07:09:00Z"},)"
       R"({"type":"SuccessCriteriaMet","status":"True","lastTransitionTime":"2024-05-06T07:10:00Z"}],)"
       R"("startTime":"2024-05-06T07:08:10Z","active":1})",
       "Finished", "2024-05-06 07:10:00", 0},
      // Of a failed Job whose pods are gone the exit code is not known any more.
      {"failed", R"({"conditions":[{"type":"Failed","status":"True","lastTransitionTime":"2024-05-06T07:09:00Z"}]})",
       "Finished", "2024-05-06 07:09:00", boost::none},
      // A current Job controller's first word on a failure, while the pod is still being deleted.
      {"a failure's target",
       R"({"conditions":[{"type":"FailureTarget","status":"True","lastTransitionTime":"2024-05-06T07:09:00Z"}],)"
       R"("startTime":"2024-05-06T07:08:10Z","failed":1,"terminating":1})",
       "Finished", "2024-05-06 07:09:00", boost::none},
      // An ending condition counts only when it holds; its time counts as any condition's.
      {"ending conditions whose status is not True",
       R"({"conditions":[{"type":"Complete","status":"False","lastTransitionTime":"2024-05-06T07:09:00Z"},)"
       R"({"type":"Failed","status":"Unknown","lastTransitionTime":"2024-05-06T07:08:00Z"},)"
       R"({"type":"Failed","lastTransitionTime":"2024-05-06T07:08:00Z"}]})",
       "Pending", "2024-05-06 07:09:00", boost::none},
      // Conditions that tell no end leave a Job with an active pod running, as of its start: its
      // pod's own news, which come after the start, still count when the pods are listed.
      {"resumed: a condition that tells no end, with an active pod",
       R"({"conditions":[{"type":"Suspended","status":"False","lastTransitionTime":"2024-05-06T07:09:00Z"}],)"
       R"("startTime":"2024-05-06T07:08:10Z","active":1})",
       "Running", "2024-05-06 07:08:10", boost::none},
      {"ending conditions whose status is not True, with an active pod",
       R"({"conditions":[{"type":"Complete","status":"False","lastTransitionTime":"2024-05-06T07:09:00Z"},)"
       R"({"type":"Failed","status":"Unknown","lastTransitionTime":"2024-05-06T07:08:00Z"}],)"
       R"("startTime":"2024-05-06T07:08:10Z","active":1})",
       "Running", "2024-05-06 07:08:10", boost::none},
      // A failed pod counted while another one is active (a back-off limit above 0): not ended.
      {"a failed pod counted and another one active",
       R"({"startTime":"2024-05-06T07:08:10Z","failed":1,"active":1})",
       "Running", "2024-05-06 07:08:10", boost::none},
      {"complete with a completion time: exit code 0 at that time",
       R"({"conditions":[{"type":"Complete","status":"True","lastTransitionTime":"2024-05-06T07:09:00Z"}],)"
       R"("startTime":"2024-05-06T07:08:10Z","completionTime":"2024-05-06T07:09:01Z","succeeded":1})",
       "Finished", "2024-05-06 07:09:01", 0},
      {"a succeeded pod counted, no condition yet",
       R"({"startTime":"2024-05-06T07:08:10Z","completionTime":"2024-05-06T07:09:01Z","succeeded":1})",
       "Finished", "2024-05-06 07:09:01", 0},
      {"a failed pod counted, no condition yet", R"({"startTime":"2024-05-06T07:08:10Z","failed":1})",
       "Finished", "2024-05-06 07:08:10", boost::none},
      {"other condition alone",
       R"({"conditions":[{"type":"Suspended","status":"True","lastTransitionTime":"2024-05-06T07:09:00Z"},"x"]})",
       "Pending", "2024-05-06 07:09:00", boost::none},
      {"earliest condition last",
       R"({"conditions":[{"type":"A","lastTransitionTime":"2024-05-06T07:09:00Z"},)"
       R"({"type":"Failed","status":"True","lastTransitionTime":"2024-05-06T07:01:00Z"}]})",
       "Finished", "2024-05-06 07:09:00", boost::none},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      JobPtr job = convert(serverJob(R"({"image":"i"})", c.status));
      EXPECT_EQ(c.expectedStatus, job->status);
      EXPECT_EQ(c.exitCode, job->exitCode);
      // An empty expectedTime stands for not-a-date-time, which time_from_string cannot read.
      if (std::string(c.expectedTime).empty())
         EXPECT_TRUE(job->lastUpdateTime.is_not_a_date_time());
      else
         EXPECT_EQ(time_from_string(c.expectedTime), job->lastUpdateTime);
   }

   // A missing status reads as an empty one.
   std::string text = serverJob(R"({"image":"i"})", "null");
   // serverJob always writes a status member, so it is cut out of the text to test a Job that has
   // none.
   boost::replace_all(text, R"(,"status":null)", "");
   JobPtr job = convert(text);
   EXPECT_EQ("Pending", job->status);
   EXPECT_TRUE(job->lastUpdateTime.is_not_a_date_time());
}

TEST(JobFromObjectTest, TheSubmissionTimeComesBackWithItsFraction)
{
   // Written with the Job, read back in place of the creation time stamp's whole second.
   JobPtr submitted = newJob();
   // A submission time with microseconds goes into the Job's annotations beside the mark, in UTC
   // with all six digits; the goldens with no submission time set carry the mark alone.
   submitted->submissionTime = time_from_string("2024-05-06 07:08:09.123456");
   Object object;
   ASSERT_FALSE(jobToKubernetesJobObject(submitted, &object));
   EXPECT_EQ(R"({"quarvel/dollars-doubled":"true","quarvel/submitted":"2024-05-06T07:08:09.123456Z"})",
             core::json::write(at(object, "metadata.annotations")));

   struct Case
   {
      const char* record;  // the annotation's JSON value
      const char* expected;
   };
   // Up to nine fraction digits are read, those past six cut to whole microseconds, and a
   // whole-second record still replaces the creation time, here 07:08:10 over 07:08:09. A dot
   // without digits, a stray letter, ten digits, text that is no time, or a number leave the
   // creation time.
   const Case cases[] = {
      {R"("2024-05-06T07:08:09.123456Z")", "2024-05-06 07:08:09.123456"},
      {R"("2024-05-06T07:08:09.5Z")", "2024-05-06 07:08:09.500000"},
      {R"("2024-05-06T07:08:09.123456789Z")", "2024-05-06 07:08:09.123456"},
      {R"("2024-05-06T07:08:10Z")", "2024-05-06 07:08:10"},
      // A record that does not read leaves the creation time stamp.
      {R"("2024-05-06T07:08:09.Z")", "2024-05-06 07:08:09"},
      {R"("2024-05-06T07:08:09.12x4Z")", "2024-05-06 07:08:09"},
      {R"("2024-05-06T07:08:09.1234567890Z")", "2024-05-06 07:08:09"},
      {R"("yesterday")", "2024-05-06 07:08:09"},
      {"7", "2024-05-06 07:08:09"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.record);
      std::string text = serverJob(R"({"image":"i"})");
      boost::replace_first(text, R"("metadata":{"name":"abc3d3d",)",
                           std::string(R"("metadata":{"name":"abc3d3d","annotations":{"quarvel/submitted":)") +
                              c.record + "},");
      EXPECT_EQ(time_from_string(c.expected), convert(text)->submissionTime);
   }
}

TEST(JobFromObjectTest, RefusedObjectsLeaveTheOutputUnchanged)
{
   struct Case
   {
      const char* name;
      std::string text;
      int code;  // 9: JSON reader, 22: time
   };
   const std::string goodContainer = R"({"image":"i"})";
   // Required members must be there, but empty ones pass: annotations of {} and containers of []
   // read, while missing ones do not, and a status that is an array fails though a missing status
   // reads as empty.
   const std::vector<Case> cases = {
      {"no metadata", R"({"spec":{}})", 9},
      {"no name", R"({"metadata":{"creationTimestamp":"2024-05-06T07:08:09Z"}})", 9},
      {"no creation time", R"({"metadata":{"name":"j"}})", 9},
      {"bad creation time", R"({"metadata":{"name":"j","creationTimestamp":"May 6"}})", 22},
      {"no spec", R"({"metadata":{"name":"j","creationTimestamp":"2024-05-06T07:08:09Z"}})", 9},
      {"no annotations",
       R"({"metadata":{"name":"j","creationTimestamp":"2024-05-06T07:08:09Z"},)"
       R"("spec":{"template":{"metadata":{},"spec":{"containers":[]}}}})",
       9},
      {"no containers",
       R"({"metadata":{"name":"j","creationTimestamp":"2024-05-06T07:08:09Z"},)"
       R"("spec":{"template":{"metadata":{"annotations":{}},"spec":{}}}})",
       9},
      {"port without protocol", serverJob(R"({"ports":[{"containerPort":80}]})"), 9},
      {"port without container port", serverJob(R"({"ports":[{"protocol":"TCP"}]})"), 9},
      {"env without name", serverJob(R"({"env":[{"value":"x"}]})"), 9},
      {"env value of another type", serverJob(R"({"env":[{"name":"A","value":1}]})"), 9},
      {"image of another type", serverJob(R"({"image":5})"), 9},
      {"volumes of another type", serverJob(goodContainer, "{}", R"("volumes":{},)"), 9},
      {"volume without name", serverJob(goodContainer, "{}", R"("volumes":[{"hostPath":{"path":"/"}}],)"), 9},
      {"host path without path", serverJob(goodContainer, "{}", R"("volumes":[{"name":"v","hostPath":{"type":"Directory"}}],)"), 9},
      {"nfs without server", serverJob(goodContainer, "{}", R"("volumes":[{"name":"v","nfs":{"path":"/"}}],)"), 9},
      {"volume mount without mount path", serverJob(R"({"volumeMounts":[{"name":"v"}]})"), 9},
      {"condition without time", serverJob(goodContainer, R"({"conditions":[{"type":"Complete"}]})"), 9},
      {"condition with a bad time",
       serverJob(goodContainer, R"({"conditions":[{"type":"Complete","lastTransitionTime":"now"}]})"), 22},
      {"bad start time", serverJob(goodContainer, R"({"active":1,"startTime":"now"})"), 22},
      {"status of another type", serverJob(goodContainer, "[]"), 9},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // previous and job point to one Job; the read must leave the pointer itself as it was, so a
      // failed read never hands back a partly filled job.
      JobPtr previous = boost::make_shared<Job>();
      JobPtr job = previous;
      core::Error error = kubernetesJobObjectToJob(test::object(c.text), &job);
      EXPECT_TRUE(error.isError()) << c.text;
      EXPECT_EQ(c.code, error.code().value()) << error.summary();
      // Compares the pointers, not the Jobs' contents.
      EXPECT_EQ(previous, job);
   }
}

// --- Service data ---

TEST(ServiceFillTest, NodePortsBecomePublishedPorts)
{
   struct Case
   {
      const char* name;
      std::vector<ExposedPort> before;
      const char* servicePorts;
      std::vector<ExposedPort> after;
   };
   // Each service port is matched by targetPort to the first exposed port with that target and no
   // published port, which takes the nodePort and keeps its own protocol; with no such port a new
   // one is appended with the service's target, node port and protocol. Entries that are not
   // objects are skipped.
   const std::vector<Case> cases = {
      {"publishes the unpublished port",
       {ExposedPort(9000, boost::none, "TCP")},
       R"([{"port":9000,"targetPort":9000,"nodePort":31000,"protocol":"TCP"}])",
       {ExposedPort(9000, 31000, "TCP")}},
      {"an already published port gets a new entry",
       {ExposedPort(9000, 80, "TCP")},
       R"([{"targetPort":9000,"nodePort":31000,"protocol":"TCP"}])",
       {ExposedPort(9000, 80, "TCP"), ExposedPort(9000, 31000, "TCP")}},
      {"an unknown port is appended",
       {},
       R"([{"targetPort":9000,"nodePort":31000,"protocol":"TCP"}])",
       {ExposedPort(9000, 31000, "TCP")}},
      {"protocol is not compared; the first free match wins",
       {ExposedPort(53, boost::none, "UDP"), ExposedPort(53, boost::none, "TCP")},
       R"([{"targetPort":53,"nodePort":30053,"protocol":"TCP"},"junk"])",
       {ExposedPort(53, 30053, "UDP"), ExposedPort(53, boost::none, "TCP")}},
      {"two ports of the same target",
       {ExposedPort(53, boost::none, "UDP"), ExposedPort(53, boost::none, "TCP")},
       R"([{"targetPort":53,"nodePort":30053,"protocol":"UDP"},)"
       R"({"targetPort":53,"nodePort":30054,"protocol":"TCP"}])",
       {ExposedPort(53, 30053, "UDP"), ExposedPort(53, 30054, "TCP")}},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      JobPtr job = newJob();
      job->exposedPorts = c.before;
      // Only spec.ports is given, and most entries leave out "port", so the reader does not need
      // it.
      const Object service = test::object(std::string(R"({"spec":{"ports":)") + c.servicePorts + "}}");
      ASSERT_FALSE(fillJobWithKubernetesServiceData(job, service));
      ASSERT_EQ(c.after.size(), job->exposedPorts.size());
      for (std::size_t i = 0; i < c.after.size(); ++i)
      {
         EXPECT_EQ(c.after[i].targetPort, job->exposedPorts[i].targetPort) << i;
         EXPECT_EQ(c.after[i].publishedPort, job->exposedPorts[i].publishedPort) << i;
         EXPECT_EQ(c.after[i].protocol, job->exposedPorts[i].protocol) << i;
      }
   }
}

TEST(ServiceFillTest, ReaderErrors)
{
   // A missing spec, a missing ports member, ports that is an object, a port without nodePort and
   // a named targetPort each fail with ParamTypeMismatch.
   const std::vector<const char*> cases = {
      R"({})",
      R"({"spec":{}})",
      R"({"spec":{"ports":{}}})",
      R"({"spec":{"ports":[{"targetPort":1,"nodePort":30001,"protocol":"TCP"},{"targetPort":2,"protocol":"TCP"}]}})",
      R"({"spec":{"ports":[{"targetPort":"http","nodePort":30001,"protocol":"TCP"}]}})",
   };
   for (const char* text : cases)
   {
      SCOPED_TRACE(text);
      JobPtr job = newJob();
      job->exposedPorts = {ExposedPort(1), ExposedPort(2)};
      core::Error error = fillJobWithKubernetesServiceData(job, test::object(text));
      EXPECT_EQ(core::json::errors::ParamTypeMismatch, error.code().value());
   }

   // Ports handled before the failing one keep their change.
   JobPtr job = newJob();
   job->exposedPorts = {ExposedPort(1), ExposedPort(2)};
   // cases[3]'s first port is filled in before its second fails: the job is changed in place as
   // ports are read, so after an error a caller cannot count on the job being as it was.
   EXPECT_TRUE(fillJobWithKubernetesServiceData(job, test::object(cases[3])).isError());
   EXPECT_EQ(30001, job->exposedPorts[0].publishedPort.value_or(-1));
   EXPECT_FALSE(job->exposedPorts[1].publishedPort);
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
