/*
 * PosixProcessInfo.cpp
 */

#include <core/system/ProcessInfo.hpp>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <exception>
#include <ostream>

#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <core/Algorithm.hpp>
#include <core/FilePath.hpp>
#include <core/FileSerializer.hpp>
#include <core/Log.hpp>
#include <core/SafeConvert.hpp>
#include <core/system/User.hpp>

namespace quarvel {
namespace core {
namespace system {

namespace {

FilePath procEntry(PidType pid, const char* name)
{
   // For example, pid 42 and "stat" give /proc/42/stat.
   return FilePath(boost::str(boost::format("/proc/%1%/%2%") % pid % name));
}

// The blank-separated fields of a stat text. The program name (second field) stands between the
// first "(" and the last ")" and may itself hold blanks, parentheses and line breaks, so it is
// taken whole and the remaining fields are split after the last ")".
std::vector<std::string> statFields(std::string stat)
{
   if (!stat.empty() && stat.back() == '\n')
      stat.pop_back();

   const std::string::size_type open = stat.find('(');
   const std::string::size_type close = stat.rfind(')');
   // Without a usable "(" before ")", the text is simply split on blanks.
   if (open == std::string::npos || close == std::string::npos || close < open)
      return algorithm::split(stat, " ");

   std::vector<std::string> fields;
   std::string pid = stat.substr(0, open);
   if (!pid.empty() && pid.back() == ' ')
      pid.pop_back();
   fields.push_back(pid);
   // For example, "42 (my prog) S 1 42 ..." gives "42", "(my prog)", "S", "1", "42", and so on.
   // The name keeps its parentheses, so ppid is fields[3] and pgrp is fields[4].
   fields.push_back(stat.substr(open, close - open + 1));

   std::string rest = stat.substr(close + 1);
   if (rest.empty())
      return fields;
   if (rest.front() == ' ')
      rest.erase(0, 1);
   for (const std::string& field : algorithm::split(rest, " "))
      fields.push_back(field);
   return fields;
}

} // anonymous namespace

// Fills pInfo from /proc/pid. The owner is the uid owning the cmdline file, exe comes from the
// first command-line argument, and ppid and pgrp come from stat. A missing file gives ENOENT; an
// empty command line or too few stat fields gives EPROTO.
Error processInfo(PidType pid, ProcessInfo* pInfo)
{
   const FilePath cmdlineFile = procEntry(pid, "cmdline");
   if (!cmdlineFile.exists())
      return systemError(ENOENT, ERROR_LOCATION);

   std::string cmdline;
   Error error = readStringFromFile(cmdlineFile, &cmdline);
   if (error)
      return error;

   boost::algorithm::trim(cmdline);
   if (cmdline.empty())
      return systemError(EPROTO, ERROR_LOCATION);

   // Arguments are separated by NUL bytes, which trim leaves in place. The text before the first
   // NUL is the program as invoked; with no NUL, the whole text is taken.
   const std::string firstArgument = cmdline.substr(0, cmdline.find('\0'));

   const FilePath statFile = procEntry(pid, "stat");
   if (!statFile.exists())
      return systemError(ENOENT, ERROR_LOCATION);

   struct stat st;
   if (::stat(cmdlineFile.absolutePath().c_str(), &st) == -1)
   {
      error = systemError(errno, ERROR_LOCATION);
      error.addProperty("path", cmdlineFile.absolutePath());
      return error;
   }

   user::User owner;
   error = user::userFromId(st.st_uid, &owner);
   if (error)
      return error;

   std::string stat;
   error = readStringFromFile(statFile, &stat);
   if (error)
      return error;

   const std::vector<std::string> fields = statFields(stat);
   if (fields.size() < 5)
   {
      return systemError(EPROTO,
                         "Expected at least 5 stat fields but read: " + std::to_string(fields.size()),
                         ERROR_LOCATION);
   }

   pInfo->pid = pid;
   // Unparsable values become -1 instead of failing the call.
   pInfo->ppid = safe_convert::stringTo<int>(fields[3], -1);
   pInfo->pgrp = safe_convert::stringTo<int>(fields[4], -1);
   pInfo->username = owner.username;
   // Only the last path component is kept, so "/usr/bin/bash" gives "bash".
   pInfo->exe = FilePath(firstArgument).filename();
   return Success();
}

// Builds info for each numeric /proc entry. It keeps those whose exe equals processName exactly
// (an empty name matches all) and that pass the filter, if one is given. Per-process failures are
// skipped, and logged unless suppressErrors. An exception ends the scan but keeps the partial list
// and still returns Success. Only an unopenable /proc is an error.
Error processInfo(const std::string& processName,
                  std::vector<ProcessInfo>* pInfos,
                  bool suppressErrors,
                  ProcessFilter filter)
{
   pInfos->clear();

   DIR* pDir = ::opendir("/proc");
   if (pDir == nullptr)
      return systemError(errno, ERROR_LOCATION);

   try
   {
      while (struct dirent* pEntry = ::readdir(pDir))
      {
         // Names such as "." or "self" convert to -1 and are skipped.
         const PidType pid = safe_convert::stringTo<int>(pEntry->d_name, -1);
         if (pid == -1)
            continue;

         ProcessInfo info;
         Error error = processInfo(pid, &info);
         if (error)
         {
            if (!suppressErrors)
               LOG_ERROR(error);
            continue;
         }

         if ((processName.empty() || processName == info.exe) && (filter.empty() || filter(info)))
            pInfos->push_back(info);
      }
   }
   catch (const std::exception& e)
   {
      LOG_ERROR_MESSAGE(std::string("Unexpected exception: ") + e.what());
   }
   catch (...)
   {
      LOG_ERROR_MESSAGE("Unknown exception");
   }

   ::closedir(pDir);
   return Success();
}

std::ostream& operator<<(std::ostream& os, const ProcessInfo& info)
{
   os << info.pid << " - " << info.username;
   return os;
}

// Works in two passes. The first makes one node per pid: the first occurrence of a pid wins and
// pids already in the map are kept. The second links each node under the node of its ppid when
// that exists. Linking waits for the second pass because a parent can come after its child in the
// list. Every node stays in the map whether or not it has a parent.
void createProcessTree(const std::vector<ProcessInfo>& processes, ProcessTreeT* pTree)
{
   for (const ProcessInfo& process : processes)
   {
      if (pTree->count(process.pid) != 0)
         continue;
      auto node = boost::make_shared<ProcessTreeNode>();
      node->data = boost::make_shared<ProcessInfo>(process);
      (*pTree)[process.pid] = node;
   }

   for (const auto& entry : *pTree)
   {
      const auto parent = pTree->find(entry.second->data->ppid);
      if (parent != pTree->end())
         parent->second->children.push_back(entry.second);
   }
}

// Depth-first, appending each child before its own descendants.
void getChildren(const boost::shared_ptr<ProcessTreeNode>& node, std::vector<ProcessInfo>* pOutput)
{
   for (const boost::shared_ptr<ProcessTreeNode>& child : node->children)
   {
      pOutput->push_back(*child->data);
      getChildren(child, pOutput);
   }
}

// Collects every descendant of pid, not only direct children, appended to pOutput. A pid missing
// from the tree gives no entries and still returns Success.
Error getChildProcesses(PidType pid, std::vector<ProcessInfo>* pOutput)
{
   if (pOutput == nullptr)
      return systemError(EINVAL, ERROR_LOCATION);

   std::vector<ProcessInfo> processes;
   // True suppresses per-process errors, since processes may exit during the scan.
   Error error = processInfo(std::string(), &processes, true);
   if (error)
      return error;

   ProcessTreeT tree;
   createProcessTree(processes, &tree);
   const auto node = tree.find(pid);
   if (node != tree.end())
      getChildren(node->second, pOutput);
   return Success();
}

Error getChildProcesses(std::vector<ProcessInfo>* pOutput)
{
   return getChildProcesses(::getpid(), pOutput);
}

Error terminateChildProcesses(PidType pid, int signal)
{
   std::vector<ProcessInfo> children;
   Error error = getChildProcesses(pid, &children);
   if (error)
      return error;

   // Parents are signalled before their children. A failed kill is logged and the loop goes on, so
   // Success is returned regardless.
   for (const ProcessInfo& child : children)
   {
      if (::kill(child.pid, signal) == -1)
         LOG_ERROR(systemError(errno, ERROR_LOCATION));
   }
   return Success();
}

Error terminateChildProcesses(int signal)
{
   return terminateChildProcesses(::getpid(), signal);
}

Error terminateChildProcesses()
{
   return terminateChildProcesses(SIGTERM);
}

// Blocks until pid is reaped, retrying after EINTR. ECHILD, meaning no such child of this process
// is left to wait for, counts as exited. Any other returned pid is reported as ENOTRECOVERABLE
// with the value attached.
Error waitForProcessExit(PidType pid)
{
   for (;;)
   {
      int status = 0;
      const PidType result = ::waitpid(pid, &status, 0);
      if (result == pid)
         return Success();
      if (result == 0)
         continue;
      if (result == -1)
      {
         if (errno == EINTR)
            continue;
         if (errno == ECHILD)
            return Success();
         return systemError(errno, ERROR_LOCATION);
      }
      Error error = systemError(ENOTRECOVERABLE, ERROR_LOCATION);
      error.addProperty("result", std::to_string(result));
      return error;
   }
}

bool isProcessRunning(PidType pid)
{
   // Signal 0 only checks existence and permission. A zombie still counts as running, while a
   // process this one may not signal (EPERM) reads as not running.
   return ::kill(pid, 0) == 0;
}

Error killProcess(PidType pid, int signal)
{
   if (::kill(pid, signal) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

Error terminateProcess(PidType pid)
{
   return killProcess(pid, SIGTERM);
}

} // namespace system
} // namespace core
} // namespace quarvel
