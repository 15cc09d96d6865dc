/*
 * KubernetesObjectHelpers.cpp
 */

#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <map>
#include <sstream>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/regex.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <core/DateTime.hpp>
#include <core/Log.hpp>
#include <core/RegexUtils.hpp>
#include <core/SafeConvert.hpp>
#include <core/json/JsonReaders.hpp>
#include <core/system/Crypto.hpp>

#include <vorlent/impls/Util.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

using core::json::Array;
using core::json::Object;
using core::json::Value;

const char* const kStopLine = "kill -STOP -1";
const char* const kContinueLine = "kill -CONT -1";
const char* const kTerminateLine = "kill -TERM -1";
const char* const kPreStopLine = "kill -TERM -1; kill -CONT -1";
const std::size_t kMaxArgumentBytes = 131071;

namespace {

const char* const kTimeFormat = "%Y-%m-%dT%H:%M:%SZ";
const char* const kJobNameLabel = "job-name";
const char* const kUserTagPrefix = "USER_TAG";

// The annotation of a Job that records its suspension.
const char* const kSuspendedAnnotation = "quarvel/suspended";
const char* const kUnconfirmedAnnotation = "quarvel/unconfirmed";
// The annotation of a Job whose job has run: a pod of it was seen running.
const char* const kRanAnnotation = "quarvel/ran";

// The annotation of a Job that records the job's submission time to the microsecond: the Job's
// creation time stamp has whole seconds only, and is the cluster's clock, not the plugin's.
const char* const kSubmittedAnnotation = "quarvel/submitted";
const char* const kFractionalTimeFormat = "%Y-%m-%dT%H:%M:%S.%fZ";

// The annotation of a Job whose container's command, args and environment values are posted with
// every "$" doubled. The kubelet expands those fields before it runs the container: "$$" becomes
// "$" and "$(NAME)" the value of the container's variable NAME (or of a service's), so a text
// posted as it is would not run as the user wrote it ("$$" in a shell line would name the shell's
// parent, a trap's "$$" its own number no longer). Doubled, each "$" comes out as one and nothing
// else changes. A Job without the annotation (an older one) carries its texts as they were posted.
const char* const kDollarsDoubledAnnotation = "quarvel/dollars-doubled";

// The line that comes before a shell job's command text in its container. The pod shares its
// process namespace, so the shell is not the namespace's first process: a stop's SIGTERM, sent to
// every process of the pod, reaches it as well as the program. Without a trap dash (and mksh, for
// a compound line) would end at once, and with it the container, cutting the program's own
// shutdown short. A caught signal is set back to its default in every program the shell starts,
// so the program still gets SIGTERM as its own. dash, bash, busybox sh and mksh all take this form.
//
// Where the shell waits for a program, the trap waits too (POSIX defers it until the foreground
// command is done), and $? is that program's status: its own, or 143 when the signal ended it.
// Where the shell runs one of its own builtins (`read`, `wait`, a loop of them), the trap runs at
// once, and $? is whatever came before: `read` cut short ends 1 on dash and busybox sh, 2 on mksh
// (0 for a whole loop there), a redirection cut short 2 on dash, and the command before may have
// ended 0, so a stopped job would read as a success or as a failure of its own. Nothing in the
// trap tells these apart from a program's status, so 0, 1 and 2 end the shell with 143, as the
// signal would have; any other status is the program's own, quoted, so that an IFS of the line's
// own cannot split it.
//
// The trap runs as one group with its standard error on /dev/null: dash, bash and busybox sh
// write a line's `set -x` trace to the standard error of the moment, so none of the trap is traced
// into the job's output (mksh writes it where standard error was when `set -x` was run, and still
// traces the group's redirection and the first command). That first command saves the status (as
// $1) and sets back what the line may have set that would stop the trap half-way (errexit,
// nounset, noglob) or fill the job's output with its own lines (xtrace, verbose); the trap then
// ignores a second SIGTERM (the kubelet's, after the preStop hook's), which would run it again in
// the middle of it, sets back IFS, and takes back the PATH the container started with, which the
// line may have changed so that `sleep` is not found.
//
// The trap's text is read when the trap runs, with whatever functions and aliases the line has
// defined by then, and none of them may take its place: a line's own `sleep` would write into the
// job's output ten times a second, its own `read` or `wait` end the wait at once. Every command of
// the trap is quoted (`\set`, `\exit`, the loop's `\:`...), which no alias replaces; the special
// builtins (`set`, `trap`, `unset`, `exit`, `break`, `continue`, `:`) come before any function on
// all four shells (dash, busybox sh and bash as sh, in its POSIX mode, refuse such a function; mksh
// keeps but never calls it), and the others (`wait`, `read`, `sleep`) are run through `command`,
// which skips functions, once a function of the line named `command` has been removed (the one
// thing of the line's that a stop changes; the shell ends right after). Reserved words (`case`,
// `while`...) are never aliases.
//
// It then waits for the shell's children, and for every other process of the shell's session or
// process group: the runtime starts the container's process as the leader of both, and a program
// that a shell of its own runs (a script, `sh -c`, a subshell) stays in them, but that shell has
// no trap and ends at once, and the program, orphaned, is no child of this one. Fields 5 and 6 of
// a process's /proc stat are its group and session. The shell's `read` takes one byte per system
// call, so reading every process's stat ten times a second would cost most of a CPU in a pod of
// many processes. The trap lists the processes of /proc and looks at the first of the list: one
// that has ended or is not of the session is dropped at once and the next one looked at; while
// one of the session lives, the trap looks at it again a tenth of a second later. Once the list is
// empty, /proc is listed again for the processes that came meanwhile (the shutdown may start
// some), leaving out those listed before. When no new process is left, every process of /proc is
// looked at once more before the wait ends: a process of the session may have taken the number of
// one listed before after it ended (numbers come round again once the pod has used pid_max of
// them: 32768 by default, which a shutdown that runs a command per file can reach); one found
// alive there is waited for, and every process looked at once more after it. Each process's stat
// is read once, and once more at the end; each tenth of a second after that, the short statm of
// the one looked at tells that it still runs (all zeros once it is a zombie). A zombie is no
// longer there, but a process whose first thread has ended while others run shows the same state
// Z (and zeros in statm): its threads (field 20 of its stat) tell it from one. `sleep` takes a
// tenth of a second, or whole seconds only; an image without it waits for the shell's children only. Nothing but those processes bounds this: one that ignores
// SIGTERM keeps the job running until it is killed (a graceful deletion's grace period ends in a
// SIGKILL to every process). A line exec'd in the pod (a control, a hook) is a session of its own
// and is not waited for. A shell that is no session leader finds no other process there, and ends
// as it did before.
//
// The EXIT trap runs no command, so the shell's status stays as it is, and nothing is traced. It
// is there for the trap of SIGTERM: bash ends after a subshell `( ... )` that was its last command
// without running a trap that came during it, and mksh ends on errexit (`set -e`) without running
// one; both run a pending trap before they read the EXIT trap's text (bash, under `set -v`, still
// writes that text, a blank and a newline, as it ends). A line that sets a trap of its own on
// either replaces this one. The PATH is kept last, in a variable of the shell's own.
//
// The command text follows on the same line (earlier versions began it on a line of its own), so
// that the shell's messages give the line numbers that the text alone gives ("sh: 1: prog: not
// found"); bash still shows the whole first line in a message about its syntax.
//
// This version's trap line comes first; then those of earlier versions, which a Job of theirs
// carries before its command text.
const char* const kShellTermTraps[] = {
   "trap '{ \\set +eufvx \"$?\"; \\trap \"\" TERM; \\unset -f command; quarvel_status=$1; IFS=\" \"; "
   "PATH=${quarvel_path-$PATH}; \\command wait; quarvel_in=; quarvel_seen=\" \"; quarvel_h=; "
   "quarvel_all=; while \\:; do case $quarvel_in in \"\") for quarvel_f in /proc/[0-9]*; "
   "do quarvel_p=${quarvel_f#/proc/}; case \"$quarvel_seen$$ \" in *\" $quarvel_p \"*) ;; "
   "*) quarvel_in=\"$quarvel_in$quarvel_p \"; quarvel_seen=\"$quarvel_seen$quarvel_p \";; esac; done; "
   "case $quarvel_in$quarvel_all in \"\") quarvel_all=1; for quarvel_f in /proc/[0-9]*; "
   "do case ${quarvel_f#/proc/} in \"$$\") ;; *) quarvel_in=\"$quarvel_in${quarvel_f#/proc/} \";; esac; "
   "done;; esac; case $quarvel_in in \"\") \\break;; esac;; esac; quarvel_p=${quarvel_in%% *}; "
   "quarvel_l=; "
   "case $quarvel_p in \"$quarvel_h\") \\command read -r quarvel_l <\"/proc/$quarvel_p/statm\";; esac; "
   "case $quarvel_l in \"\"|\"0 \"*) quarvel_h=; quarvel_l=; "
   "\\command read -r quarvel_l <\"/proc/$quarvel_p/stat\"; \\set -- ${quarvel_l##*) }; "
   "case \" $3 $4 \" in *\" $$ \"*) case \"$1 ${18}\" in X*|\"Z 1\"|\"Z 0\") ;; "
   "*) quarvel_h=$quarvel_p; quarvel_all=;; esac;; esac;; esac; "
   "case $quarvel_h in \"$quarvel_p\") \\command sleep 0.1 || \\command sleep 1 || \\break; "
   "\\continue;; esac; quarvel_in=${quarvel_in#* }; done; "
   "case $quarvel_status in 0|1|2) quarvel_status=143;; esac; \\exit \"$quarvel_status\"; "
   "} 2>/dev/null' TERM; trap ' ' EXIT; "
   "quarvel_path=${PATH-/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin}; ",
   "trap '{ \\set +eufvx \"$?\"; \\trap \"\" TERM; \\unset -f command; quarvel_status=$1; IFS=\" \"; "
   "PATH=${quarvel_path-$PATH}; \\command wait; quarvel_in=; quarvel_seen=\" \"; quarvel_h=; "
   "quarvel_all=; while :; do case $quarvel_in in \"\") for quarvel_f in /proc/[0-9]*; "
   "do quarvel_p=${quarvel_f#/proc/}; case \"$quarvel_seen$$ \" in *\" $quarvel_p \"*) ;; "
   "*) quarvel_in=\"$quarvel_in$quarvel_p \"; quarvel_seen=\"$quarvel_seen$quarvel_p \";; esac; done; "
   "case $quarvel_in$quarvel_all in \"\") quarvel_all=1; for quarvel_f in /proc/[0-9]*; "
   "do case ${quarvel_f#/proc/} in \"$$\") ;; *) quarvel_in=\"$quarvel_in${quarvel_f#/proc/} \";; esac; "
   "done;; esac; case $quarvel_in in \"\") \\break;; esac;; esac; quarvel_p=${quarvel_in%% *}; "
   "quarvel_l=; "
   "case $quarvel_p in \"$quarvel_h\") \\command read -r quarvel_l <\"/proc/$quarvel_p/statm\";; esac; "
   "case $quarvel_l in \"\"|\"0 \"*) quarvel_h=; quarvel_l=; "
   "\\command read -r quarvel_l <\"/proc/$quarvel_p/stat\"; \\set -- ${quarvel_l##*) }; "
   "case \" $3 $4 \" in *\" $$ \"*) case \"$1 ${18}\" in X*|\"Z 1\"|\"Z 0\") ;; "
   "*) quarvel_h=$quarvel_p; quarvel_all=;; esac;; esac;; esac; "
   "case $quarvel_h in \"$quarvel_p\") \\command sleep 0.1 || \\command sleep 1 || \\break; "
   "\\continue;; esac; quarvel_in=${quarvel_in#* }; done; "
   "case $quarvel_status in 0|1|2) quarvel_status=143;; esac; \\exit \"$quarvel_status\"; "
   "} 2>/dev/null' TERM; trap ' ' EXIT; "
   "quarvel_path=${PATH-/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin}; ",
   "trap '{ set +eufvx \"$?\"; trap \"\" TERM; quarvel_status=$1; IFS=\" \"; PATH=${quarvel_path-$PATH}; wait; "
   "quarvel_in=; quarvel_seen=\" \"; quarvel_h=; quarvel_all=; while :; "
   "do case $quarvel_in in \"\") for quarvel_f in /proc/[0-9]*; do quarvel_p=${quarvel_f#/proc/}; "
   "case \"$quarvel_seen$$ \" in *\" $quarvel_p \"*) ;; *) quarvel_in=\"$quarvel_in$quarvel_p \"; "
   "quarvel_seen=\"$quarvel_seen$quarvel_p \";; esac; done; case $quarvel_in$quarvel_all in \"\") quarvel_all=1; "
   "for quarvel_f in /proc/[0-9]*; do case ${quarvel_f#/proc/} in \"$$\") ;; "
   "*) quarvel_in=\"$quarvel_in${quarvel_f#/proc/} \";; esac; done;; esac; case $quarvel_in in \"\") break;; esac;; "
   "esac; quarvel_p=${quarvel_in%% *}; quarvel_l=; "
   "case $quarvel_p in \"$quarvel_h\") read -r quarvel_l <\"/proc/$quarvel_p/statm\";; esac; "
   "case $quarvel_l in \"\"|\"0 \"*) quarvel_h=; quarvel_l=; "
   "read -r quarvel_l <\"/proc/$quarvel_p/stat\"; set -- ${quarvel_l##*) }; "
   "case \" $3 $4 \" in *\" $$ \"*) case \"$1 ${18}\" in X*|\"Z 1\"|\"Z 0\") ;; *) quarvel_h=$quarvel_p; quarvel_all=;; "
   "esac;; esac;; esac; case $quarvel_h in \"$quarvel_p\") sleep 0.1 || sleep 1 || break; continue;; "
   "esac; quarvel_in=${quarvel_in#* }; done; case $quarvel_status in 0|1|2) quarvel_status=143;; "
   "esac; exit \"$quarvel_status\"; } 2>/dev/null' TERM; "
   "trap ' ' EXIT; quarvel_path=${PATH-/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin}; ",
   "trap 'quarvel_status=$?; trap \"\" TERM; set +eufx; IFS=\" \"; wait; while :; do quarvel_left=; "
   "for quarvel_f in /proc/[0-9]*/stat; do case $quarvel_f in \"/proc/$$/stat\") continue;; esac; "
   "read -r quarvel_l <\"$quarvel_f\" || continue; set -- ${quarvel_l##*) }; "
   "case \" $1 $3 $4 \" in \" Z \"*|\" X \"*) ;; *\" $$ \"*) quarvel_left=1;; esac; done 2>/dev/null; "
   "case $quarvel_left in \"\") break;; esac; sleep 0.1 2>/dev/null || sleep 1 2>/dev/null || break; done; "
   "case $quarvel_status in 0|1|2) quarvel_status=143;; esac; exit \"$quarvel_status\"' TERM; "
   "trap 'exit \"$?\"' EXIT\n",
   "trap 'quarvel_status=$?; trap \"\" TERM; wait; "
   "case $quarvel_status in 0|1|2) quarvel_status=143;; esac; exit $quarvel_status' TERM\n",
   "trap 'quarvel_status=$?; trap \"\" TERM; wait; "
   "case $quarvel_status in 0|1) quarvel_status=143;; esac; exit $quarvel_status' TERM\n",
   "trap 'exit $?' TERM\n"};
const char* const kShellTermTrap = kShellTermTraps[0];

// How often one id is drawn before generation gives up. A draw fails when the random source
// reports an error, hands back the wrong number of bytes, or repeats the id handed out last.
const int kIdDrawAttempts = 3;

boost::mutex s_idMutex;
detail::RandomSource s_randomSource;
std::string s_lastId;

// One id from one draw of 16 bytes, or an error.
core::Error drawId(const detail::RandomSource& source, std::string* id)
{
   std::vector<unsigned char> bytes;
   core::Error error = source ? source(16, &bytes) : core::system::crypto::random(16, &bytes);
   if (error)
      return error;
   if (bytes.size() != 16)
      return core::systemError(EIO, "Random source gave the wrong number of bytes", ERROR_LOCATION);

   std::string encoded;
   error = core::system::crypto::base64Encode(bytes, &encoded);
   if (error)
      return error;
   if (encoded.size() != 24 || encoded.compare(22, 2, "==") != 0)
      return core::systemError(EIO, "Unexpected Base64 text of a job id", ERROR_LOCATION);

   std::string hex;
   hex.reserve(48);
   for (unsigned char c : encoded)
   {
      char digits[3];
      std::snprintf(digits, sizeof(digits), "%02x", static_cast<unsigned int>(c));
      hex += digits;
   }
   *id = hex;
   return core::Success();
}

// A new job id. A failed draw is drawn again a few times; when every draw fails, the error of the
// last one comes back as the cause and no id is handed out: a fixed or repeated id would make two
// jobs share their Kubernetes objects.
core::Error generateId(std::string* id)
{
   boost::lock_guard<boost::mutex> lock(s_idMutex);

   core::Error lastError;
   for (int attempt = 0; attempt < kIdDrawAttempts; ++attempt)
   {
      std::string candidate;
      lastError = drawId(s_randomSource, &candidate);
      if (!lastError && candidate == s_lastId)
         lastError = core::systemError(EIO, "Random source repeated the last job id", ERROR_LOCATION);
      if (!lastError)
      {
         s_lastId = candidate;
         *id = candidate;
         return core::Success();
      }
   }

   core::Error error = core::systemError(EIO, lastError, ERROR_LOCATION);
   error.addProperty("description", "Could not generate a job id");
   return error;
}

// The value of a text of decimal digits, or -1 when it exceeds limit.
long long parseCount(const std::string& digits, long long limit)
{
   long long value = 0;
   for (char c : digits)
   {
      value = value * 10 + (c - '0');
      if (value > limit)
         return -1;
   }
   return value;
}

std::string indexedName(const char* prefix, std::size_t index)
{
   return prefix + core::safe_convert::numberToString(static_cast<unsigned long>(index), true);
}

// Hands each object of the array to `read`, passing over elements of other kinds; the first
// error ends the reading.
template <typename Read>
core::Error forEachObject(const Array& elements, const Read& read)
{
   for (const Value& element : elements)
   {
      if (!element.isObject())
         continue;
      core::Error error = read(element.getObject());
      if (error)
         return error;
   }
   return core::Success();
}

// forEachObject over an optional array member; an absent member has no elements.
template <typename Read>
core::Error forEachObjectIn(const Object& object, const std::string& name, const Read& read)
{
   const Array* elements = nullptr;
   core::Error error = core::json::getOptionalParam(object, name, &elements);
   if (error)
      return error;
   return forEachObject(*elements, read);
}

core::Error readOptionalMembers(const Object&)
{
   return core::Success();
}

// Reads optional members in order, each with its default; the first error ends the reading.
template <typename T, typename... Rest>
core::Error readOptionalMembers(const Object& object,
                                const std::string& name,
                                const T& defaultValue,
                                T* value,
                                Rest... rest)
{
   core::Error error = core::json::getOptionalParam(object, name, defaultValue, value);
   if (error)
      return error;
   return readOptionalMembers(object, rest...);
}

Object volumeFor(const Mount& mount, const std::string& name)
{
   Object volume;
   volume["name"] = name;
   if (const HostMount* host = boost::get<HostMount>(&mount.source))
   {
      Object hostPath;
      hostPath["type"] = "Directory";
      hostPath["path"] = host->path;
      volume["hostPath"] = hostPath;
   }
   else if (const NfsMount* nfs = boost::get<NfsMount>(&mount.source))
   {
      Object nfsObject;
      nfsObject["server"] = nfs->host;
      nfsObject["path"] = nfs->path;
      volume["nfs"] = nfsObject;
   }
   return volume;
}

// A text as posted in a field that the kubelet expands: every "$" doubled.
std::string withDollarsDoubled(const std::string& text)
{
   return boost::algorithm::replace_all_copy(text, "$", "$$");
}

// A text read back from a field posted with its "$"s doubled: each "$$" is one "$" again. A lone
// "$" (which no posted text has) is kept as it is, as the kubelet keeps it.
std::string withDollarsUndoubled(const std::string& text)
{
   std::string result;
   result.reserve(text.size());
   for (std::size_t i = 0; i < text.size(); ++i)
   {
      result += text[i];
      if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$')
         ++i;
   }
   return result;
}

// The command text of a shell job: its command, then its args joined with blanks, as they are.
std::string shellCommandText(const Job& job)
{
   std::string commandText = job.command;
   const std::string joinedArgs = boost::algorithm::join(job.args, " ");
   if (!joinedArgs.empty())
      commandText += " " + joinedArgs;
   return commandText;
}

// Builds the one container of the pod spec.
Object containerFor(const Job& job, const Container& container)
{
   Object object;
   object["name"] = job.id + "-container";
   object["image"] = container.image;

   Array args;
   if (!job.command.empty())
   {
      object["command"] = Array{Value("/bin/sh")};
      args.push_back(Value("-c"));
      args.push_back(Value(withDollarsDoubled(kShellTermTrap + shellCommandText(job))));

      // On a graceful deletion of the pod the kubelet sends SIGTERM to the container's own
      // process alone: the shell, whose trap defers it until the program ends, so the program
      // would never get it and would run on until the grace period's SIGKILL. The kubelet runs
      // this hook first, within the grace period: it gives every process of the pod SIGTERM as a
      // stop does, and continues them, so that a suspended job shuts down too. A program that is
      // the container's own command gets the kubelet's SIGTERM itself and needs no hook (nor does
      // its image need a shell). The kubelet runs a hook's command as it is, without expanding it.
      Object exec;
      exec["command"] = Array{Value("/bin/sh"), Value("-c"), Value(kPreStopLine)};
      object["lifecycle"] = Object{{"preStop", Object{{"exec", exec}}}};
   }
   else
   {
      if (!job.exe.empty())
         object["command"] = Array{Value(withDollarsDoubled(job.exe))};
      for (const std::string& arg : job.args)
         args.push_back(Value(withDollarsDoubled(arg)));
   }

   object["stdin"] = !job.stdin.empty();
   object["stdinOnce"] = true;
   object["workingDir"] = job.workingDirectory;
   object["args"] = args;

   Array env;
   for (const auto& pair : job.environment)
   {
      Object entry;
      entry["name"] = pair.first;
      entry["value"] = withDollarsDoubled(pair.second);
      env.push_back(entry);
   }
   object["env"] = env;

   // Every exposed port, with its protocol: a published port as a host port, one without a
   // published port as a container port alone, so that the job read back from its Job knows the
   // ports its Service is to publish even before the Service exists.
   Array ports;
   for (const ExposedPort& port : job.exposedPorts)
   {
      Object entry;
      entry["containerPort"] = port.targetPort;
      if (port.publishedPort)
         entry["hostPort"] = *port.publishedPort;
      entry["protocol"] = port.protocol;
      ports.push_back(entry);
   }
   object["ports"] = ports;

   Object limits;
   for (const ResourceLimit& limit : job.resourceLimits)
   {
      if (limit.type == ResourceLimit::Type::CpuCount)
         limits["cpu"] = limit.value;
      else if (limit.type == ResourceLimit::Type::Memory)
         limits["memory"] = limit.value;
   }
   object["resources"] = Object{{"limits", limits}};

   Array volumeMounts;
   for (std::size_t i = 0; i < job.mounts.size(); ++i)
   {
      Object entry;
      entry["mountPath"] = job.mounts[i].mountPath;
      entry["name"] = indexedName("mount", i);
      entry["readOnly"] = job.mounts[i].readOnly;
      volumeMounts.push_back(entry);
   }
   object["volumeMounts"] = volumeMounts;

   return object;
}

// Applies the annotations of the pod template: tags in key order, then user, name and stdin.
void readAnnotations(const Object& annotations, Job* job)
{
   for (const auto& member : annotations)
   {
      if (!member.second.isString())
         continue;
      const std::string& key = member.first;
      const std::string& value = member.second.getString();
      if (key.compare(0, std::string(kUserTagPrefix).size(), kUserTagPrefix) == 0)
         job->tags.push_back(value);
      else if (key == "user")
         job->user = value;
      else if (key == "name")
         job->name = value;
      else if (key == "stdin")
         job->stdin = value;
   }
}

// Reads the pod spec's volumes into a table keyed by volume name. Volumes without a usable source
// are left out; a later volume of the same name replaces an earlier one.
core::Error readVolumes(const Object& podSpec, std::map<std::string, Mount>* table)
{
   return forEachObjectIn(podSpec, "volumes", [table](const Object& volume) -> core::Error {
      std::string name;
      core::Error error = core::json::readObject(volume, "name", &name);
      if (error)
         return error;

      Object hostPath;
      error = core::json::getOptionalParam(volume, "hostPath", Object(), &hostPath);
      if (error)
         return error;

      Mount mount;
      bool usable = false;
      if (!hostPath.empty())
      {
         HostMount host;
         error = core::json::readObject(hostPath, "path", &host.path);
         if (error)
            return error;
         mount.source = host;
         usable = true;
      }

      Object nfs;
      error = core::json::getOptionalParam(volume, "nfs", Object(), &nfs);
      if (error)
         return error;

      if (!usable && !nfs.empty())
      {
         NfsMount nfsMount;
         error = core::json::readObject(nfs, "server", &nfsMount.host, "path", &nfsMount.path);
         if (error)
            return error;
         mount.source = nfsMount;
         usable = true;
      }

      if (usable)
         (*table)[name] = mount;
      return core::Success();
   });
}

// The command rule: a shell job ("/bin/sh" "-c" text) comes back as its command text (without the
// trap line that comes before it, this version's or an earlier one's; a Job made by a still
// earlier version has none), any other program as exe and args, and a job without a program as
// its args alone. With dollarsDoubled, the texts were posted with every "$" doubled.
void readCommand(const Array& command, const Array& args, bool dollarsDoubled, Job* job)
{
   const auto posted = [dollarsDoubled](const std::string& text) {
      return dollarsDoubled ? withDollarsUndoubled(text) : text;
   };
   std::vector<std::string> collected;
   for (const Value& arg : args)
   {
      if (arg.isString())
         collected.push_back(posted(arg.getString()));
   }

   // A job that names only an image runs the image's own entry point with its args: keep them.
   if (command.empty())
   {
      job->args = collected;
      return;
   }
   if (!command[0].isString())
      return;

   const std::string program = posted(command[0].getString());
   if (program == "/bin/sh" && collected.size() == 2 && collected[0] == "-c")
   {
      const std::string& text = collected[1];
      job->command = text;
      for (const char* const line : kShellTermTraps)
      {
         const std::string trap = line;
         if (text.compare(0, trap.size(), trap) == 0)
         {
            job->command = text.substr(trap.size());
            break;
         }
      }
   }
   else
   {
      job->exe = program;
      job->args = collected;
   }
}

core::Error readContainer(const Object& container,
                          std::map<std::string, Mount>* volumes,
                          bool dollarsDoubled,
                          Job* job)
{
   // The API server leaves out every empty text, empty list and false value, so each of these
   // reads an absent field as its empty value.
   Array command, args;
   core::Error error = readOptionalMembers(container,
                                           "image", std::string(), &job->container->image,
                                           "workingDir", std::string(), &job->workingDirectory,
                                           "command", Array(), &command,
                                           "args", Array(), &args);
   if (error)
      return error;
   readCommand(command, args, dollarsDoubled, job);

   auto readVolumeMount = [volumes](const Object& volumeMount) -> core::Error {
      std::string name, mountPath;
      core::Error error =
         core::json::readObject(volumeMount, "name", &name, "mountPath", &mountPath);
      if (error)
         return error;

      auto it = volumes->find(name);
      if (it == volumes->end())
         return core::Success();

      bool readOnly = false;
      error = core::json::getOptionalParam(volumeMount, "readOnly", false, &readOnly);
      if (error)
         return error;
      it->second.readOnly = readOnly;
      it->second.mountPath = mountPath;
      return core::Success();
   };
   error = forEachObjectIn(container, "volumeMounts", readVolumeMount);
   if (error)
      return error;

   error = forEachObjectIn(container, "ports", [job](const Object& port) -> core::Error {
      int containerPort = 0;
      std::string protocol;
      core::Error error =
         core::json::readObject(port, "containerPort", &containerPort, "protocol", &protocol);
      if (error)
         return error;

      // A container port without a host port is one that the job's Service publishes; its
      // node port comes from the Service.
      boost::optional<int> hostPort;
      if (port.count("hostPort"))
      {
         int value = 0;
         error = core::json::readObject(port, "hostPort", &value);
         if (error)
            return error;
         hostPort = value;
      }

      job->exposedPorts.push_back(ExposedPort(containerPort, hostPort, protocol));
      return core::Success();
   });
   if (error)
      return error;

   for (const auto& entry : *volumes)
      job->mounts.push_back(entry.second);

   error = forEachObjectIn(container, "env", [job, dollarsDoubled](const Object& entry) -> core::Error {
      std::string name, value;
      core::Error error = core::json::readObject(entry, "name", &name);
      if (error)
         return error;
      // An empty value is left out by the API server.
      error = core::json::getOptionalParam(entry, "value", std::string(), &value);
      if (error)
         return error;
      job->environment.push_back(std::make_pair(name, dollarsDoubled ? withDollarsUndoubled(value) : value));
      return core::Success();
   });
   if (error)
      return error;

   const Object *resources = nullptr, *limits = nullptr;
   error = core::json::getOptionalParam(container, "resources", &resources);
   if (error)
      return error;
   error = core::json::getOptionalParam(*resources, "limits", &limits);
   if (error)
      return error;

   std::string cpu, memory;
   error = readOptionalMembers(*limits,
                               "cpu", std::string(), &cpu,
                               "memory", std::string(), &memory);
   if (error)
      return error;
   if (!cpu.empty())
      job->resourceLimits.push_back(ResourceLimit(ResourceLimit::Type::CpuCount, cpu));
   if (!memory.empty())
      job->resourceLimits.push_back(ResourceLimit(ResourceLimit::Type::Memory, memory));

   return core::Success();
}

// The status rule: a condition that tells an end decides; otherwise an active pod means "Running"
// as of the start time, since the conditions that tell no end (a Job suspended and resumed, say)
// say nothing of the pods, whose own news come after the start. Without an active pod the latest
// condition, or else the start time, dates the status. A status without either is a Job that the
// controller has not started yet.
core::Error readStatus(const Object& jobObject, Job* job)
{
   const Object* pStatus = nullptr;
   core::Error error = core::json::getOptionalParam(jobObject, "status", &pStatus);
   if (error)
      return error;
   const Object& status = *pStatus;
   const JobEnd end = jobEndOf(jobObject);

   if (!status.empty())
   {
      const Array* pConditions = nullptr;
      error = core::json::getOptionalParam(status, "conditions", &pConditions);
      if (error)
         return error;
      const Array& conditions = *pConditions;

      boost::posix_time::ptime latest(boost::posix_time::not_a_date_time);
      // Whether a condition tells an end is the Job's end (it must hold); here each condition
      // gives its time.
      auto readCondition = [&latest](const Object& condition) -> core::Error {
         std::string type, lastTransitionTime;
         core::Error error = core::json::readObject(condition, "type", &type,
                                                    "lastTransitionTime", &lastTransitionTime);
         if (error)
            return error;

         boost::posix_time::ptime time;
         error = kubernetesTimeToPTime(lastTransitionTime, &time);
         if (error)
            return error;
         if (latest.is_not_a_date_time() || latest < time)
            latest = time;
         return core::Success();
      };
      error = forEachObject(conditions, readCondition);
      if (error)
         return error;
      job->lastUpdateTime = latest;

      if (!end.ended || conditions.empty())
      {
         int active = 0;
         std::string startTime;
         error = readOptionalMembers(status, "active", 0, &active, "startTime", std::string(), &startTime);
         if (error)
            return error;
         boost::posix_time::ptime started(boost::posix_time::not_a_date_time);
         if (!startTime.empty())
         {
            error = kubernetesTimeToPTime(startTime, &started);
            if (error)
               return error;
         }
         if (active > 0)
            job->status = Job::Status::Running;
         if (active > 0 || conditions.empty())
            job->lastUpdateTime = started;
      }
   }

   // The Job's own word on its end holds also when its pods, which gave the exit code, are gone:
   // a Job that completed ran its one container to exit code 0. Of a failed Job the cluster no
   // longer knows the code; it stays unknown rather than made up.
   if (end.ended)
   {
      job->status = Job::Status::Finished;
      if (end.succeeded)
         job->exitCode = 0;
      if (!end.completionTime.is_special())
         job->lastUpdateTime = end.completionTime;
   }

   if (job->status.empty())
      job->status = Job::Status::Pending;
   return core::Success();
}

// Reads a time of the form "2019-03-04T05:06:07.123456Z" (one to nine digits of fraction, or none)
// to the microsecond; false for anything else.
bool parseFractionalTime(const std::string& text, boost::posix_time::ptime* time)
{
   static const std::size_t kSecondsLength = 19;   // "2019-03-04T05:06:07"
   if (text.size() < kSecondsLength + 1 || text.back() != 'Z')
      return false;
   boost::posix_time::ptime seconds;
   if (kubernetesTimeToPTime(text.substr(0, kSecondsLength) + "Z", &seconds))
      return false;

   const std::string rest = text.substr(kSecondsLength, text.size() - kSecondsLength - 1);
   long micros = 0;
   if (!rest.empty())
   {
      if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10)
         return false;
      std::string digits = rest.substr(1);
      for (char c : digits)
      {
         if (c < '0' || c > '9')
            return false;
      }
      digits.resize(6, '0');
      micros = std::stol(digits.substr(0, 6));
   }
   *time = seconds + boost::posix_time::microseconds(micros);
   return true;
}

// The submission time recorded in the Job, with its fraction of a second, where the record reads;
// otherwise the creation time stamp stays.
void readSubmissionTime(const Object& metadata, Job* job)
{
   const Value& annotations = metadata["annotations"];
   if (!annotations.isObject())
      return;
   const Value& record = annotations.getObject()[kSubmittedAnnotation];
   boost::posix_time::ptime submitted;
   if (record.isString() && parseFractionalTime(record.getString(), &submitted))
      job->submissionTime = submitted;
}

// A suspension recorded in the Job: a job that has not ended is "Suspended", as of just after
// the recorded second, so that its pod, which still reads as running, does not undo it.
core::Error readSuspension(const Object& metadata, Job* job)
{
   Object annotations;
   core::Error error = core::json::getOptionalParam(metadata, "annotations", Object(), &annotations);
   if (error)
      return error;
   const Value& record = annotations[kSuspendedAnnotation];
   if (!record.isString() || Job::Status::isTerminal(job->status))
      return core::Success();

   boost::posix_time::ptime suspendedAt;
   error = kubernetesTimeToPTime(record.getString(), &suspendedAt);
   if (error)
      return error;
   suspendedAt += boost::posix_time::microseconds(1);
   job->status = Job::Status::Suspended;
   if (job->lastUpdateTime.is_special() || job->lastUpdateTime < suspendedAt)
      job->lastUpdateTime = suspendedAt;
   return core::Success();
}

// One annotation of a Job's own metadata: a null value where the Job has none.
Value jobAnnotation(const Object& jobObject, const char* key)
{
   const Value& metadata = jobObject["metadata"];
   if (!metadata.isObject())
      return Value();
   const Value& annotations = metadata.getObject()["annotations"];
   if (!annotations.isObject())
      return Value();
   return annotations.getObject()[key];
}

} // anonymous namespace

std::size_t maxShellCommandBytes()
{
   return kMaxArgumentBytes - std::strlen(kShellTermTrap);
}

std::string jobArgumentProblem(const Job& job)
{
   const auto bytes = [](std::size_t count) { return core::safe_convert::numberToString(count) + " bytes"; };
   if (!job.command.empty())
   {
      const std::size_t length = shellCommandText(job).size();
      if (length > maxShellCommandBytes())
         return "command too long: the command text of a shell job (its command and args) is " + bytes(length) +
                ", at most " + bytes(maxShellCommandBytes()) + " can run";
   }
   else
   {
      if (job.exe.size() > kMaxArgumentBytes)
         return "exe too long: it is " + bytes(job.exe.size()) + ", at most " + bytes(kMaxArgumentBytes) +
                " can run";
      for (std::size_t i = 0; i < job.args.size(); ++i)
      {
         if (job.args[i].size() > kMaxArgumentBytes)
            return "argument too long: argument " + core::safe_convert::numberToString(i + 1) + " is " +
                   bytes(job.args[i].size()) + ", at most " + bytes(kMaxArgumentBytes) + " can run";
      }
   }
   for (const auto& pair : job.environment)
   {
      // the program gets it as NAME=value
      const std::size_t length = pair.first.size() + 1 + pair.second.size();
      if (length > kMaxArgumentBytes)
         return "environment variable too long: " + pair.first.substr(0, 64) + " is " + bytes(length) +
                " with its name, at most " + bytes(kMaxArgumentBytes) + " can run";
   }
   return std::string();
}

core::Error jobToKubernetesJobObject(JobPtr job, Object* object)
{
   std::string id;
   core::Error error = generateId(&id);
   if (error)
      return error;
   job->id = id;

   const Container container = job->container ? *job->container : Container();

   Object annotations;
   for (std::size_t i = 0; i < job->tags.size(); ++i)
      annotations[indexedName("USER_TAG_", i)] = job->tags[i];
   annotations["stdin"] = job->stdin;
   annotations["user"] = job->user;
   annotations["name"] = job->name;

   Object podSpec;
   podSpec["nodeName"] = job->host;
   podSpec["restartPolicy"] = "Never";
   // The pod's first process is then its pause process: the job's program, also one that its
   // container runs as its command, can be suspended and stopped by a signal sent from inside the
   // pod, which never reaches the first process of a namespace.
   podSpec["shareProcessNamespace"] = true;

   Array volumes;
   for (std::size_t i = 0; i < job->mounts.size(); ++i)
      volumes.push_back(volumeFor(job->mounts[i], indexedName("mount", i)));
   podSpec["volumes"] = volumes;
   podSpec["containers"] = Array{Value(containerFor(*job, container))};

   if (container.runAsUserId || container.runAsGroupId)
   {
      Object securityContext;
      if (container.runAsUserId)
         securityContext["runAsUser"] = *container.runAsUserId;
      if (container.runAsGroupId)
         securityContext["runAsGroup"] = *container.runAsGroupId;
      podSpec["securityContext"] = securityContext;
   }

   Object templateMetadata;
   templateMetadata["name"] = id;
   templateMetadata["annotations"] = annotations;

   Object podTemplate;
   podTemplate["metadata"] = templateMetadata;
   podTemplate["spec"] = podSpec;

   Object spec;
   spec["backoffLimit"] = 0;
   spec["template"] = podTemplate;

   (*object)["apiVersion"] = "batch/v1";
   (*object)["kind"] = "Job";
   Object metadata;
   metadata["name"] = id;
   Object jobAnnotations;
   jobAnnotations[kDollarsDoubledAnnotation] = "true";
   if (!job->submissionTime.is_special())
      jobAnnotations[kSubmittedAnnotation] = core::date_time::format(job->submissionTime, kFractionalTimeFormat);
   metadata["annotations"] = jobAnnotations;
   (*object)["metadata"] = metadata;
   (*object)["spec"] = spec;

   util::debugLog([object]() {
      return "Constructed kubernetes job: " + core::json::write(*object);
   });
   return core::Success();
}

core::Error jobToKubernetesServiceObject(JobPtr job, Object* object)
{
   std::string id;
   core::Error error = generateId(&id);
   if (error)
      return error;

   Object labels;
   labels[kJobNameLabel] = job->id;

   Object metadata;
   metadata["name"] = "service-" + id;
   metadata["labels"] = labels;

   Array ports;
   for (std::size_t i = 0; i < job->exposedPorts.size(); ++i)
   {
      const ExposedPort& port = job->exposedPorts[i];
      if (port.publishedPort)
         continue;
      Object entry;
      entry["name"] = indexedName("port", i);
      entry["protocol"] = port.protocol;
      entry["port"] = port.targetPort;
      entry["targetPort"] = port.targetPort;
      ports.push_back(entry);
   }

   Object spec;
   spec["ports"] = ports;
   spec["selector"] = labels;
   spec["clusterIP"] = "";
   spec["type"] = "NodePort";

   (*object)["apiVersion"] = "v1";
   (*object)["kind"] = "Service";
   (*object)["metadata"] = metadata;
   (*object)["spec"] = spec;
   return core::Success();
}

const char* kubernetesPhaseToJobStatus(std::string phase)
{
   if (phase == "Running")
      return Job::Status::Running;
   if (phase == "Succeeded" || phase == "Failed")
      return Job::Status::Finished;
   return Job::Status::Pending;
}

core::Error kubernetesTimeToPTime(const std::string& text, boost::posix_time::ptime* time)
{
   if (!core::date_time::parseUtcTimeFromFormatString(text, kTimeFormat, time))
      return core::systemError(EINVAL, ERROR_LOCATION);
   return core::Success();
}

double getKubernetesMultiplier(const std::string& suffix)
{
   static const std::map<std::string, double> s_multipliers = {
      {"K", 1e3},  {"M", 1e6},  {"G", 1e9},  {"T", 1e12}, {"P", 1e15}, {"E", 1e18},
      {"Ki", std::ldexp(1.0, 10)}, {"Mi", std::ldexp(1.0, 20)}, {"Gi", std::ldexp(1.0, 30)},
      {"Ti", std::ldexp(1.0, 40)}, {"Pi", std::ldexp(1.0, 50)}, {"Ei", std::ldexp(1.0, 60)},
   };

   auto it = s_multipliers.find(suffix);
   return it == s_multipliers.end() ? 0 : it->second;
}

int getKubernetesWindow(const std::string& window)
{
   // Metrics servers report the measured interval, so the seconds often carry a fraction
   // ("15.021s"); a fraction rounds up, so that the next poll finds a new window.
   static const boost::regex s_window("^(?:([\\d]+)[m])?(?:([\\d]+)(?:\\.([\\d]+))?[s]){1}$");

   boost::smatch match;
   if (!core::regex_utils::match(window, match, s_window))
      return 30;

   // A number too large for the seconds of an int is no window we know either.
   const long long limit = std::numeric_limits<int>::max();
   const long long minutes = match[1].matched ? parseCount(match[1].str(), limit) : 0;
   long long seconds = parseCount(match[2].str(), limit);
   if (seconds >= 0 && match[3].matched && match[3].str().find_first_not_of('0') != std::string::npos)
      ++seconds;
   if (minutes < 0 || seconds < 0 || minutes * 60 + seconds > limit)
      return 30;
   return static_cast<int>(minutes * 60 + seconds);
}

core::Error getPodNameFromPodObject(const Object& pod, std::string* name)
{
   Object metadata;
   core::Error error = core::json::readObject(pod, "metadata", &metadata);
   if (error)
      return error;
   return core::json::readObject(metadata, "name", name);
}

bool kubernetesQuantityToNumber(const std::string& quantity, double* value)
{
   // <sign><digits>[.<digits>] or <sign>.<digits>, then the suffix.
   std::size_t pos = 0;
   if (pos < quantity.size() && (quantity[pos] == '+' || quantity[pos] == '-'))
      ++pos;
   std::size_t digits = 0;
   while (pos < quantity.size() && std::isdigit(static_cast<unsigned char>(quantity[pos])))
      ++pos, ++digits;
   if (pos < quantity.size() && quantity[pos] == '.')
   {
      ++pos;
      while (pos < quantity.size() && std::isdigit(static_cast<unsigned char>(quantity[pos])))
         ++pos, ++digits;
   }
   if (digits == 0)
      return false;

   double number = 0;
   {
      std::istringstream stream(quantity.substr(0, pos));
      stream.imbue(std::locale::classic());
      stream >> number;
      if (stream.fail())
         return false;
   }
   // The decimal suffixes n, u, m, none and k; M to E and Ki to Ei from the memory table (whose
   // upper-case "K" is no Kubernetes suffix: kilo is "k"); else a decimal exponent e<n> or E<n>.
   const std::string suffix = quantity.substr(pos);
   double factor = 0;
   if (suffix.empty())
      factor = 1;
   else if (suffix == "n")
      factor = 1e-9;
   else if (suffix == "u")
      factor = 1e-6;
   else if (suffix == "m")
      factor = 1e-3;
   else if (suffix == "k")
      factor = 1e3;
   else if (suffix != "K" && getKubernetesMultiplier(suffix) != 0)
      factor = getKubernetesMultiplier(suffix);
   else if (suffix[0] == 'e' || suffix[0] == 'E')
   {
      std::size_t epos = 1;
      if (epos < suffix.size() && (suffix[epos] == '+' || suffix[epos] == '-'))
         ++epos;
      if (epos == suffix.size())
         return false;
      for (std::size_t i = epos; i < suffix.size(); ++i)
      {
         if (!std::isdigit(static_cast<unsigned char>(suffix[i])))
            return false;
      }
      const long long exponent = parseCount(suffix.substr(epos), 400);
      if (exponent < 0)
         return false;
      factor = std::pow(10.0, suffix[1] == '-' ? -exponent : exponent);
   }
   else
   {
      return false;
   }

   if (!std::isfinite(number * factor))
      return false;
   *value = number * factor;
   return true;
}

double kubernetesCpuToPercent(const std::string& quantity)
{
   double cores = 0;
   if (!kubernetesQuantityToNumber(quantity, &cores))
      return 0;
   return cores * 100;
}

core::Error kubernetesJobObjectToJob(const Object& jobObject, JobPtr* pJob)
{
   JobPtr job = boost::make_shared<Job>();
   job->container = Container();

   // The object is read in place throughout: none of its sub-trees is copied.
   const Object* metadata = nullptr;
   core::Error error = core::json::readObject(jobObject, "metadata", &metadata);
   if (error)
      return error;
   error = core::json::readObject(*metadata, "name", &job->id);
   if (error)
      return error;

   std::string creationTimestamp;
   error = core::json::readObject(*metadata, "creationTimestamp", &creationTimestamp);
   if (error)
      return error;
   error = kubernetesTimeToPTime(creationTimestamp, &job->submissionTime);
   if (error)
      return error;
   readSubmissionTime(*metadata, job.get());

   const Object *spec = nullptr, *podTemplate = nullptr, *templateMetadata = nullptr,
                *annotations = nullptr, *podSpec = nullptr;
   error = core::json::readObject(jobObject, "spec", &spec);
   if (error)
      return error;
   error = core::json::readObject(*spec, "template", &podTemplate);
   if (error)
      return error;
   error = core::json::readObject(*podTemplate, "metadata", &templateMetadata);
   if (error)
      return error;
   error = core::json::readObject(*templateMetadata, "annotations", &annotations);
   if (error)
      return error;
   readAnnotations(*annotations, job.get());

   error = core::json::readObject(*podTemplate, "spec", &podSpec);
   if (error)
      return error;

   std::map<std::string, Mount> volumeTable;
   error = readVolumes(*podSpec, &volumeTable);
   if (error)
      return error;

   const Object* securityContext = nullptr;
   error = core::json::getOptionalParam(*podSpec, "securityContext", &securityContext);
   if (error)
      return error;
   if (!securityContext->empty())
   {
      int runAsUser = 0, runAsGroup = 0;
      error = readOptionalMembers(*securityContext,
                                  "runAsUser", 0, &runAsUser,
                                  "runAsGroup", 0, &runAsGroup);
      if (error)
         return error;
      if (runAsUser != 0)
         job->container->runAsUserId = runAsUser;
      if (runAsGroup != 0)
         job->container->runAsGroupId = runAsGroup;
   }

   const Array* containers = nullptr;
   error = core::json::readObject(*podSpec, "containers", &containers);
   if (error)
      return error;
   if (!containers->empty() && (*containers)[0].isObject())
   {
      // Only the value this version writes marks the texts: any other leaves them as they stand.
      const Value mark = jobAnnotation(jobObject, kDollarsDoubledAnnotation);
      const bool dollarsDoubled = mark.isString() && mark.getString() == "true";
      error = readContainer((*containers)[0].getObject(), &volumeTable, dollarsDoubled, job.get());
      if (error)
         return error;
   }

   error = readStatus(jobObject, job.get());
   if (error)
      return error;

   error = readSuspension(*metadata, job.get());
   if (error)
      return error;

   *pJob = job;
   return core::Success();
}

namespace {

// A merge patch of one annotation of a Job's own metadata (a null value removes it).
Object annotationPatch(const char* key, const Value& value)
{
   Object annotations;
   annotations[key] = value;
   Object metadata;
   metadata["annotations"] = annotations;
   Object patch;
   patch["metadata"] = metadata;
   return patch;
}

} // anonymous namespace

Object jobSuspensionPatch(const boost::optional<boost::posix_time::ptime>& suspendedAt)
{
   Value record;
   if (suspendedAt)
      record = Value(core::date_time::format(*suspendedAt, kTimeFormat));
   return annotationPatch(kSuspendedAnnotation, record);
}

void markJobUnconfirmed(Object* jobObject)
{
   Object& metadata = (*jobObject)["metadata"].getObject();
   Object annotations;
   if (metadata["annotations"].isObject())
      annotations = metadata["annotations"].getObject();
   annotations[kUnconfirmedAnnotation] = "true";
   metadata["annotations"] = annotations;
}

Object jobConfirmationPatch()
{
   return annotationPatch(kUnconfirmedAnnotation, Value());
}

bool isUnconfirmed(const Object& jobObject)
{
   return jobAnnotation(jobObject, kUnconfirmedAnnotation).isString();
}

Object jobRanPatch()
{
   return annotationPatch(kRanAnnotation, Value("true"));
}

bool hasJobRun(const Object& jobObject)
{
   const Value record = jobAnnotation(jobObject, kRanAnnotation);
   return record.isString() && record.getString() == "true";
}

bool isMarkedForDeletion(const Object& jobObject)
{
   const Value& metadata = jobObject["metadata"];
   if (!metadata.isObject())
      return false;
   const Value& deletionTimestamp = metadata.getObject()["deletionTimestamp"];
   return deletionTimestamp.isString() && !deletionTimestamp.getString().empty();
}

bool PodAge::isOlderThan(const PodAge& other) const
{
   if (created != other.created)
      return created < other.created;
   if (deleting != other.deleting)
      return deleting;
   if (ended != other.ended)
      return ended;
   return name < other.name;
}

PodAge podAgeOf(const Object& pod)
{
   PodAge age;
   const Value& metadata = pod["metadata"];
   if (metadata.isObject())
   {
      const Object& fields = metadata.getObject();
      if (fields["name"].isString())
         age.name = fields["name"].getString();
      if (fields["creationTimestamp"].isString())
         age.created = fields["creationTimestamp"].getString();
   }
   age.deleting = isMarkedForDeletion(pod);
   age.ended = hasPodEnded(pod);
   return age;
}

bool isRunningPod(const Object& pod)
{
   const Value& status = pod["status"];
   return status.isObject() && status.getObject()["phase"].isString() &&
          status.getObject()["phase"].getString() == "Running";
}

const Object* currentPodOf(const Array& pods)
{
   const Object* best = nullptr;
   PodAge bestAge;
   int bestRank = -1;
   for (const Value& pod : pods)
   {
      if (!pod.isObject())
         continue;
      const Object& object = pod.getObject();
      const PodAge age = podAgeOf(object);
      const int rank = age.deleting ? 0 : (isRunningPod(object) ? 2 : 1);
      if (!best || rank > bestRank || (rank == bestRank && bestAge.isOlderThan(age)))
      {
         best = &object;
         bestAge = age;
         bestRank = rank;
      }
   }
   return best;
}

JobState jobStateOf(const Object& jobObject)
{
   if (isMarkedForDeletion(jobObject))
      return JobState::Gone;
   const JobEnd end = jobEndOf(jobObject);
   if (!end.ended)
      return JobState::Live;
   return end.succeeded ? JobState::Complete : JobState::Failed;
}

bool sharesProcessNamespace(const Object& pod)
{
   const Value& spec = pod["spec"];
   if (!spec.isObject())
      return false;
   const Value& shared = spec.getObject()["shareProcessNamespace"];
   return shared.isBool() && shared.getBool();
}

bool hasPodEnded(const Object& pod)
{
   const Value& status = pod["status"];
   if (!status.isObject())
      return false;
   const Value& phase = status.getObject()["phase"];
   return phase.isString() && (phase.getString() == "Succeeded" || phase.getString() == "Failed");
}

const char* jobEndCondition(const Value& condition)
{
   if (!condition.isObject())
      return nullptr;
   const Object& fields = condition.getObject();
   const Value& type = fields["type"];
   const Value& status = fields["status"];
   if (!type.isString() || !status.isString() || status.getString() != "True")
      return nullptr;
   if (type.getString() == "Complete")
      return "Complete";
   // A current Job controller first marks a Job that has failed as the target of a failure, and
   // adds "Failed" only once its pods have ended: no pod follows from then on.
   if (type.getString() == "Failed" || type.getString() == "FailureTarget")
      return "Failed";
   return nullptr;
}

JobEnd jobEndOf(const Object& jobObject)
{
   JobEnd end;
   const Value& statusValue = jobObject["status"];
   if (!statusValue.isObject())
      return end;
   const Object& status = statusValue.getObject();

   const Value& conditions = status["conditions"];
   if (conditions.isArray())
   {
      for (const Value& condition : conditions.getArray())
      {
         const char* type = jobEndCondition(condition);
         if (!type)
            continue;
         end.ended = true;
         end.succeeded = std::string(type) == "Complete";
         const Value& time = condition.getObject()["lastTransitionTime"];
         if (time.isString())
            kubernetesTimeToPTime(time.getString(), &end.conditionTime);
      }
   }

   // Without an ending condition, a pod counted as succeeded or failed tells the end only when
   // no other pod is active (the Job controller starts another one below its back-off limit).
   const Value& active = status["active"];
   if (!end.ended && !(active.isInteger() && active.getInt64() > 0))
   {
      for (const char* count : {"succeeded", "failed"})
      {
         const Value& value = status[count];
         if (value.isInteger() && value.getInt64() > 0)
         {
            end.ended = true;
            end.succeeded = std::string(count) == "succeeded";
            break;
         }
      }
   }

   const Value& completionTime = status["completionTime"];
   if (end.ended && end.succeeded && completionTime.isString())
      kubernetesTimeToPTime(completionTime.getString(), &end.completionTime);
   return end;
}

bool hasJobEnded(const Object& jobObject)
{
   return jobEndOf(jobObject).ended;
}

core::Error fillJobWithKubernetesServiceData(JobPtr job, const Object& service)
{
   return fillPortsWithKubernetesServiceData(service, &job->exposedPorts);
}

core::Error fillPortsWithKubernetesServiceData(const Object& service, std::vector<ExposedPort>* exposedPorts)
{
   const Object* spec = nullptr;
   const Array* ports = nullptr;
   core::Error error = core::json::readObject(service, "spec", &spec);
   if (error)
      return error;
   error = core::json::readObject(*spec, "ports", &ports);
   if (error)
      return error;

   return forEachObject(*ports, [exposedPorts](const Object& port) -> core::Error {
      int targetPort = 0, nodePort = 0;
      std::string protocol;
      core::Error error = core::json::readObject(port, "targetPort", &targetPort,
                                                 "nodePort", &nodePort,
                                                 "protocol", &protocol);
      if (error)
         return error;

      bool matched = false;
      for (ExposedPort& exposed : *exposedPorts)
      {
         if (exposed.targetPort == targetPort && !exposed.publishedPort)
         {
            exposed.publishedPort = nodePort;
            matched = true;
            break;
         }
      }
      if (!matched)
         exposedPorts->push_back(ExposedPort(targetPort, nodePort, protocol));
      return core::Success();
   });
}

namespace detail {

void setRandomSource(const RandomSource& source)
{
   boost::lock_guard<boost::mutex> lock(s_idMutex);
   s_randomSource = source;
}

} // namespace detail

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
